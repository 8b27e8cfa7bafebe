#include "zelk/chunker.h"

#include <blake2.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <vector>

#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/profiler.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/task_pool.h"
#include "zelk/helpers/workers.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

// Reads of small pieces go through a buffer of this size; larger pieces are read
// straight into their own storage.
constexpr size_t kReadBlock = size_t{1} << 20;

inline uint32_t rotl(uint32_t v, unsigned r) {
  r &= 31;
  return r ? (v << r) | (v >> (32 - r)) : v;
}

bool all_zero(const char* p, size_t n) {
  // Word-wise OR in 4 KiB strides, so a non-zero block is rejected early.
  while (n >= 4096) {
    uint64_t acc = 0;
    for (size_t i = 0; i < 4096; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    if (acc) return false;
    p += 4096;
    n -= 4096;
  }
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Large cursor buffers (the piece reader's read-ahead block) kept per thread across
// cursors. A fresh one per file would cost an mmap, page faults while the first read fills
// fresh pages, and a munmap, which flushes the TLB of every CPU a threaded process runs on.
class BufferPool {
 public:
  static constexpr size_t kKeep = 2;  // read blocks of two cursors at once; more are freed

  ~BufferPool() {
    gone_ = true;
    for (size_t i = 0; i < count_; ++i) delete[] free_[i].p;
  }
  // A buffer of exactly n bytes, not zero-filled.
  static std::unique_ptr<uint8_t[]> take(size_t n) {
    if (!gone_) {
      BufferPool& pool = mine();
      for (size_t i = 0; i < pool.count_; ++i) {
        if (pool.free_[i].n == n) {
          std::unique_ptr<uint8_t[]> p(pool.free_[i].p);
          pool.free_[i] = pool.free_[--pool.count_];
          pool.free_[pool.count_] = Slot{};  // no second owner: the buffer is out now
          return p;
        }
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(n);
  }
  // Keeps a buffer of n bytes for the next take on this thread (or frees it).
  static void give(std::unique_ptr<uint8_t[]> p, size_t n) noexcept {
    if (!p || gone_) return;
    BufferPool& pool = mine();
    if (pool.count_ == kKeep) {
      delete[] pool.free_[0].p;  // the older kind gives way
      pool.free_[0] = pool.free_[--pool.count_];
    }
    pool.free_[pool.count_++] = Slot{p.release(), n};
  }

 private:
  struct Slot {
    uint8_t* p = nullptr;
    size_t n = 0;
  };
  static BufferPool& mine() {
    thread_local BufferPool pool;
    return pool;
  }
  Slot free_[kKeep];
  size_t count_ = 0;
  // Set once this thread's pool is destroyed (thread exit): later cursors free their own.
  static thread_local bool gone_;
};
thread_local bool BufferPool::gone_ = false;

// A buffer of a fixed size from the thread's pool, given back when dropped.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  explicit PooledBuffer(size_t n) : p_(BufferPool::take(n)), n_(n) {}
  PooledBuffer(PooledBuffer&&) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      BufferPool::give(std::move(p_), n_);
      p_ = std::move(o.p_);
      n_ = o.n_;
    }
    return *this;
  }
  ~PooledBuffer() { BufferPool::give(std::move(p_), n_); }
  uint8_t* get() const { return p_.get(); }
  uint8_t& operator[](size_t i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t n_ = 0;
};

}  // namespace

// --- pieces -------------------------------------------------------------------

Value ChunkMeta::to_value() const {
  return Value(Value::Map{{Value("allocation"), Value(allocation)}, {Value("size"), Value(size)}});
}

Chunk::Chunk(std::string bytes) : data(std::move(bytes)) {
  meta.allocation = CH_DATA;
  meta.size = static_cast<int64_t>(data.size());
}

Chunk::Chunk(std::string bytes, int allocation, int64_t size) : data(std::move(bytes)) {
  ZELK_CHECK(allocation == CH_DATA || allocation == CH_ALLOC || allocation == CH_HOLE,
             "unknown chunk allocation " + std::to_string(allocation));
  ZELK_CHECK(size >= 0, "negative chunk size");
  if (allocation == CH_DATA)
    ZELK_CHECK(static_cast<int64_t>(data.size()) == size, "data chunk size differs from its data");
  else
    ZELK_CHECK(data.empty(), "zero or hole chunk carries data");
  meta.allocation = allocation;
  meta.size = size;
}

std::string_view Chunk::bytes() const {
  if (views.empty()) return data;
  ZELK_CHECK(views.size() == 1, "piece of several views read as one");
  return views.front().bytes;
}

void Chunk::join() {
  if (views.size() < 2) return;
  data = take_string();
}

std::string Chunk::take_string() {
  if (views.empty()) return std::move(data);
  std::string out;
  out.reserve(static_cast<size_t>(meta.size));
  for (const ChunkView& v : views) out.append(v.bytes);
  views.clear();
  return out;
}

ReadFn memory_reader(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t n) -> size_t {
    size_t take = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, take);
    *pos += take;
    return take;
  };
}

// --- buzhash table ----------------------------------------------------------------

std::array<uint32_t, 256> buzhash_table(int32_t seed) {
  // 16 BLAKE2b-512 blocks over label || seed (4 bytes little-endian) || block number give
  // the 1024 table bytes; entry i is bytes 4i..4i+3, little-endian.
  static constexpr std::string_view label = "zelk-chunker-buzhash-table";
  uint32_t useed = static_cast<uint32_t>(seed);
  std::string msg(label);
  for (int i = 0; i < 4; ++i) msg.push_back(static_cast<char>((useed >> (8 * i)) & 0xff));
  msg.push_back('\0');
  unsigned char bytes[1024];
  for (int j = 0; j < 16; ++j) {
    msg.back() = static_cast<char>(j);
    int rc = blake2b(bytes + 64 * j, msg.data(), nullptr, 64, msg.size(), 0);
    ZELK_CHECK(rc == 0, "blake2b failed");
  }
  std::array<uint32_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
           uint32_t(bytes[4 * i + 3]) << 24;
  return t;
}

uint32_t buzhash(std::string_view data, int32_t seed) {
  auto t = buzhash_table(seed);
  uint32_t h = 0;
  for (unsigned char b : data) h = rotl(h, 1) ^ t[b];
  return h;
}

// --- configuration --------------------------------------------------------------

struct Chunker::Config {
  enum class Algo { Buzhash, Fixed, Fail };
  ChunkerParams params;
  Algo algo = Algo::Buzhash;
  // buzhash
  std::array<uint32_t, 256> table{};      // T[b]: what byte b adds to the window
  std::array<uint32_t, 256> table_out{};  // rotl(T[b], window): what b takes out again
  uint64_t min_size = 0, max_size = 0, window = 0;
  uint32_t mask = 0;
  // fixed and fail
  uint64_t block = 0, header = 0;
  std::string map;
};

Chunker::Chunker(std::shared_ptr<const Config> config, bool sparse)
    : config_(std::move(config)), sparse_(sparse), time_(std::make_shared<double>(0.0)) {}

const ChunkerParams& Chunker::params() const { return config_->params; }

Chunker get_chunker(const ChunkerParams& params, int32_t seed, bool sparse) {
  auto c = std::make_shared<Chunker::Config>();
  c->params = params;
  if (params.algo == CH_BUZHASH) {
    c->algo = Chunker::Config::Algo::Buzhash;
    if (params.min_exp < 0 || params.min_exp > params.max_exp || params.max_exp > 23)
      throw ValueError("buzhash chunk size exponents must satisfy 0 <= min <= max <= 23");
    if (params.mask_bits < 0 || params.mask_bits > 32)
      throw ValueError("buzhash mask bits must be between 0 and 32");
    if (params.window_size < 1 || params.window_size > BUZHASH_MAX_WINDOW)
      throw ValueError("buzhash window size must be between 1 and " + std::to_string(BUZHASH_MAX_WINDOW));
    c->min_size = uint64_t{1} << params.min_exp;
    c->max_size = uint64_t{1} << params.max_exp;
    c->window = static_cast<uint64_t>(params.window_size);
    c->mask = params.mask_bits == 32 ? 0xffffffffu : (uint32_t{1} << params.mask_bits) - 1;
    c->table = buzhash_table(seed);
    for (int b = 0; b < 256; ++b) c->table_out[b] = rotl(c->table[b], static_cast<unsigned>(c->window % 32));
  } else if (params.algo == CH_FIXED || params.algo == CH_FAIL) {
    using Algo = Chunker::Config::Algo;
    c->algo = params.algo == CH_FIXED ? Algo::Fixed : Algo::Fail;
    if (params.block_size < 1 || params.block_size > MAX_DATA_SIZE)
      throw ValueError("block_size must be between 1 and MAX_DATA_SIZE [" + std::to_string(MAX_DATA_SIZE) + "]");
    c->block = static_cast<uint64_t>(params.block_size);
    if (c->algo == Algo::Fixed) {
      if (params.header_size < 0 || params.header_size > MAX_DATA_SIZE)
        throw ValueError("header_size must be between 0 and MAX_DATA_SIZE [" + std::to_string(MAX_DATA_SIZE) + "]");
      c->header = static_cast<uint64_t>(params.header_size);
    } else {
      for (char ch : params.fail_map) {
        char u = (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;
        if (u != 'R' && u != 'Z' && u != 'H' && u != 'E')
          throw ValueError("fail chunker map may only hold the letters R, Z, H and E");
        c->map.push_back(u);
      }
    }
  } else {
    throw ValueError("unknown chunker algorithm: " + params.algo);
  }
  return Chunker(std::move(c), sparse);
}

// --- waiting for input ------------------------------------------------------------

namespace {
thread_local BeforeReadWait* innermost_wait = nullptr;
thread_local double wait_work_seconds = 0;

// Reads of these never wait for a writer.
bool never_waits(int fd) {
  struct ::stat st {};
  return os::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode));
}

bool nothing_to_read(int fd) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  // Data, the writer's end closed, or an error: the read returns at once. A failed poll
  // (EINTR) counts as waiting: the work then only runs early.
  return ::poll(&p, 1, 0) <= 0;
}

// await_input for a descriptor known to be of a kind that can wait: the work runs, and the
// wait (helpers/signals) lets a signal that comes during the work end it.
void await_waiting_kind(int fd, const WaitWork& work) {
  if (nothing_to_read(fd)) wait_readable(fd, work);
}
}  // namespace

void await_input(int fd, const WaitWork& work) {
  if (!never_waits(fd)) await_waiting_kind(fd, work);
}

BeforeReadWait::BeforeReadWait(WaitWork work) : work_(std::move(work)), outer_(innermost_wait) {
  innermost_wait = this;
}

BeforeReadWait::~BeforeReadWait() { innermost_wait = outer_; }

BeforeReadWait* BeforeReadWait::current() { return innermost_wait; }

double BeforeReadWait::seconds() { return wait_work_seconds; }

bool BeforeReadWait::run() {
  const auto t0 = std::chrono::steady_clock::now();
  struct Add {
    std::chrono::steady_clock::time_point t0;
    ~Add() { wait_work_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
  } add{t0};
  try {
    return work_();
  } catch (...) {
    failure_ = std::current_exception();
    throw Failed{};
  }
}

void BeforeReadWait::rethrow() const {
  if (failure_) std::rethrow_exception(failure_);
  throw InternalError("no failure kept before a read wait");
}

// --- cursor ---------------------------------------------------------------------

ChunkCursor::ChunkCursor(std::unique_ptr<Source> source, std::shared_ptr<double> chunking_time)
    : source_(std::move(source)), time_(std::move(chunking_time)) {}

std::optional<Chunk> ChunkCursor::next() {
  ZELK_PROFILE_SCOPE("chunker.next");
  ZELK_CHECK(!failed_, "chunk cursor used after a failure");
  ZELK_CHECK(source_ != nullptr, "chunk cursor moved from");
  // Time is added on every exit, signal exceptions included (they are not std::exception).
  // Work done before a read wait is not chunking.
  struct Timer {
    double* total;
    bool* failed;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    double waited0 = BeforeReadWait::seconds();
    bool ok = false;
    ~Timer() {
      *total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() -
                (BeforeReadWait::seconds() - waited0);
      if (!ok) *failed = true;
    }
  } timer{time_.get(), &failed_};
  auto piece = source_->next();
  timer.ok = true;
  return piece;
}

namespace {

// The input of one cursor: a descriptor or a stream. Every read first checks for
// signals; EINTR (handlers are installed without SA_RESTART) checks and retries.
class Input {
 public:
  Input(ReadFn fn, int fd) : fn_(std::move(fn)), fd_(fd) {}
  int fd() const { return fd_; }
  bool at_end() const { return eof_; }

  // One read of up to n bytes; 0 at the end (and ever after).
  size_t read_some(char* buf, size_t n) {
    if (eof_ || n == 0) return 0;
    check_signals();
    size_t r;
    if (fd_ >= 0) {
      // Input that may stall (a pipe, say): what the reader holds is dealt with before
      // the read waits, not only once the input goes on.
      if (may_wait()) {
        await_waiting_kind(fd_, [] {
          BeforeReadWait* w = BeforeReadWait::current();
          return w && w->run();
        });
      }
      while (true) {
        ssize_t got = os::read(fd_, buf, n);
        if (got >= 0) {
          r = static_cast<size_t>(got);
          break;
        }
        if (errno != EINTR) throw OSError::for_fd(errno, fd_);
        check_signals();
      }
    } else {
      r = fn_(buf, n);
      ZELK_CHECK(r <= n, "stream read returned more bytes than asked for");
    }
    if (r == 0) eof_ = true;
    return r;
  }

  [[noreturn]] void fail(int err) const {
    if (fd_ >= 0) throw OSError::for_fd(err, fd_);
    throw OSError(err);
  }

 private:
  // Whether the descriptor is of a kind whose reads can wait (asked once).
  bool may_wait() {
    if (!kind_known_) {
      kind_known_ = true;
      may_wait_ = !never_waits(fd_);
    }
    return may_wait_;
  }

  ReadFn fn_;
  int fd_;  // borrowed: the caller closes it
  bool eof_ = false;
  bool kind_known_ = false, may_wait_ = false;
};

// Sequential reads of whole pieces. Pieces of kReadBlock bytes or more are read straight
// into their own storage; smaller ones are served from a read-ahead buffer. `pos()` is
// the logical input offset (from the descriptor's offset when the cursor started).
class PieceReader {
 public:
  PieceReader(Input& in, uint64_t start) : in_(in), pos_(start), fd_offset_(start) {}

  uint64_t pos() const { return pos_; }
  uint64_t fd_offset() const { return fd_offset_; }

  // Reads up to n bytes (fewer only at the end) into a new string.
  std::string read_piece(size_t n) {
    std::string out;
    out.resize(n);
    size_t got = take_buffered(out.data(), n);
    while (got < n) {
      size_t need = n - got;
      if (need >= kReadBlock) {
        size_t r = in_.read_some(out.data() + got, need);
        if (r == 0) break;
        fd_offset_ += r;
        got += r;
      } else {
        if (!buf_) buf_ = PooledBuffer(kReadBlock);
        size_t r = in_.read_some(reinterpret_cast<char*>(buf_.get()), kReadBlock);
        if (r == 0) break;
        fd_offset_ += r;
        blen_ = r;
        bpos_ = 0;
        got += take_buffered(out.data() + got, need);
      }
    }
    out.resize(got);
    pos_ += got;
    return out;
  }

  // Skips n bytes that are known to be there (a hole of a descriptor).
  void skip(uint64_t n) {
    size_t buffered = blen_ - bpos_;
    if (n <= buffered) {
      bpos_ += n;
    } else {
      blen_ = bpos_ = 0;
      uint64_t to = pos_ + n;
      if (os::lseek(in_.fd(), static_cast<off_t>(to), SEEK_SET) < 0) in_.fail(errno);
      fd_offset_ = to;
    }
    pos_ += n;
  }

 private:
  size_t take_buffered(char* dst, size_t n) {
    size_t take = std::min(n, blen_ - bpos_);
    if (take) std::memcpy(dst, buf_.get() + bpos_, take);
    bpos_ += take;
    return take;
  }

  Input& in_;
  uint64_t pos_;
  uint64_t fd_offset_;
  PooledBuffer buf_;
  size_t bpos_ = 0, blen_ = 0;
};

// Data and hole ranges of a descriptor, asked for lazily with SEEK_DATA / SEEK_HOLE.
// Descriptors that cannot answer (pipes, file systems without support) count as all data.
class HoleMap {
 public:
  struct Range {
    bool hole = false;
    uint64_t end = 0;       // exclusive
    bool to_eof = false;    // a hole that runs to the end of the file
  };

  HoleMap(Input& in, bool enabled) : in_(in), enabled_(enabled && in.fd() >= 0) {}

  // The range that holds `pos`; `fd_offset` is restored afterwards.
  Range at(uint64_t pos, uint64_t fd_offset) {
    if (!enabled_) return Range{false, UINT64_MAX, false};
    if (pos >= start_ && pos < cur_.end) return cur_;
    int fd = in_.fd();
    start_ = pos;
    off_t d = os::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (d < 0) {
      int err = errno;
      if (err == ENXIO) {
        // No data at or after pos: a hole up to the end of the file, or the end itself.
        struct ::stat st {};
        if (os::fstat(fd, &st) < 0) in_.fail(errno);
        uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        cur_ = pos < size ? Range{true, size, true} : Range{false, UINT64_MAX, false};
      } else if (err == EINVAL || err == ESPIPE || err == EOPNOTSUPP || err == ENOTSUP) {
        enabled_ = false;
        cur_ = Range{false, UINT64_MAX, false};
      } else {
        in_.fail(err);
      }
    } else if (static_cast<uint64_t>(d) > pos) {
      cur_ = Range{true, static_cast<uint64_t>(d), false};
    } else {
      off_t h = os::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
      if (h < 0) in_.fail(errno);
      // A hole that appeared since SEEK_DATA: read the piece; the next one asks again.
      uint64_t end = static_cast<uint64_t>(h) > pos ? static_cast<uint64_t>(h) : pos + 1;
      cur_ = Range{false, end, false};
    }
    if (os::lseek(fd, static_cast<off_t>(fd_offset), SEEK_SET) < 0) in_.fail(errno);
    return cur_;
  }

 private:
  Input& in_;
  bool enabled_;
  uint64_t start_ = 0;
  Range cur_{false, 0, false};
};

// Where a descriptor's reading starts, for hole queries; nullopt when it cannot seek.
std::optional<uint64_t> seek_offset(const Input& in) {
  if (in.fd() < 0) return std::nullopt;
  off_t off = os::lseek(in.fd(), 0, SEEK_CUR);
  if (off < 0) return std::nullopt;
  return static_cast<uint64_t>(off);
}

// ("fixed", block, header): a header piece, then blocks. With `sparse`, blocks inside a
// hole are CH_HOLE (not read) and blocks read as all zeros are CH_ALLOC.
class FixedSource : public ChunkCursor::Source {
 public:
  FixedSource(std::shared_ptr<const Chunker::Config> c, bool sparse, ReadFn fn, int fd)
      : c_(std::move(c)),
        sparse_(sparse),
        in_(std::move(fn), fd),
        start_(sparse ? seek_offset(in_) : std::nullopt),
        reader_(in_, start_.value_or(0)),
        holes_(in_, start_.has_value()),
        header_pending_(c_->header > 0) {}

  std::optional<Chunk> next() override {
    if (done_) return std::nullopt;
    uint64_t len = header_pending_ ? c_->header : c_->block;
    uint64_t pos = reader_.pos();
    if (sparse_) {
      HoleMap::Range r = holes_.at(pos, reader_.fd_offset());
      if (r.hole && (pos + len <= r.end || r.to_eof)) {
        uint64_t n = std::min(len, r.end - pos);
        reader_.skip(n);
        header_pending_ = false;
        if (n < len) done_ = true;
        return Chunk(std::string(), CH_HOLE, static_cast<int64_t>(n));
      }
    }
    std::string data = reader_.read_piece(len);
    header_pending_ = false;
    if (data.size() < len) done_ = true;
    if (data.empty()) return std::nullopt;
    if (sparse_ && all_zero(data.data(), data.size()))
      return Chunk(std::string(), CH_ALLOC, static_cast<int64_t>(data.size()));
    return Chunk(std::move(data));
  }

 private:
  std::shared_ptr<const Chunker::Config> c_;
  bool sparse_;
  Input in_;
  std::optional<uint64_t> start_;
  PieceReader reader_;
  HoleMap holes_;
  bool header_pending_;
  bool done_ = false;
};

// ("fail", block, map): block i follows letter i of the map (the rest of the input
// follows "R"): R a data block, Z an allocated-zeros block, H a hole block (both read and
// dropped), E a read failure (EIO) that does not advance.
class FailSource : public ChunkCursor::Source {
 public:
  FailSource(std::shared_ptr<const Chunker::Config> c, ReadFn fn, int fd)
      : c_(std::move(c)), in_(std::move(fn), fd), reader_(in_, 0) {}

  std::optional<Chunk> next() override {
    char letter = index_ < c_->map.size() ? c_->map[index_] : 'R';
    if (letter == 'E') in_.fail(EIO);
    std::string data = reader_.read_piece(c_->block);
    if (data.empty()) return std::nullopt;
    ++index_;
    if (letter == 'R') return Chunk(std::move(data));
    return Chunk(std::string(), letter == 'Z' ? CH_ALLOC : CH_HOLE, static_cast<int64_t>(data.size()));
  }

 private:
  std::shared_ptr<const Chunker::Config> c_;
  Input in_;
  PieceReader reader_;
  size_t index_ = 0;
};

// Read blocks of the content-defined chunker, shared by the cursors of one thread and the
// pieces that view them (which may be dropped on any thread). A block goes back to its pool
// when its last user lets go, so that a file, small or large, costs no fresh mapping.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  static constexpr unsigned kShift = 22;  // 4 MiB blocks
  static constexpr size_t kSize = size_t{1} << kShift;
  // Free blocks kept: what a cursor of the largest pieces and the pieces in flight behind it use.
  static constexpr size_t kKeep = 8;

  ~BlockPool() {
    for (char* p : free_) delete[] p;
  }
  static std::shared_ptr<BlockPool> mine() {
    thread_local std::shared_ptr<BlockPool> pool = std::make_shared<BlockPool>();
    return pool;
  }
  // A block of kSize bytes, not zero-filled, with room for its cut map behind them (one bit a
  // byte; its pages are only touched where a map is made).
  static constexpr size_t kAlloc = kSize + kSize / 8;
  std::shared_ptr<char> take() {
    char* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        p = free_.back();
        free_.pop_back();
      }
    }
    if (!p) p = new char[kAlloc];
    return std::shared_ptr<char>(p, [self = shared_from_this()](char* b) { self->give(b); });
  }

 private:
  void give(char* p) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < kKeep) {
        free_.push_back(p);
        return;
      }
    }
    delete[] p;
  }
  std::mutex mutex_;
  std::vector<char*> free_;
};

// Content-defined pieces. The input is read into a row of fixed-size blocks that reaches
// from the window before the current piece to the last byte read; positions are absolute
// stream offsets. A piece is copied out of the blocks once, or (with views) handed on as
// views of them. With views, a regular file that fills a first block is read ahead on
// threads of the cursor's own; with cores to spare they are a few, each reading a block and
// finding all its cut candidates (a cut map), so that this thread neither reads nor rolls
// the hash. A block read ahead is taken over (signals checked first) when the search
// reaches it, and a read failure behind the bytes read before it comes out there, after the
// pieces those bytes make.
//
// H(p) is the hash of the window ending at stream offset p: the XOR over the last
// `window` bytes b_j (fewer at the stream's start) of rotl(T[b_j], p-1-j). A piece that
// starts at s ends at the first p in [s+min, s+max] with (H(p) & mask) == 0, else at
// s+max, or at the end of the input. H(p) depends on the window's bytes alone, so a block's
// candidates can be found apart from the pieces, given the window before the block.
class BuzhashSource : public ChunkCursor::Source {
 public:
  static constexpr unsigned kShift = BlockPool::kShift;
  static constexpr uint64_t kBlock = BlockPool::kSize;
  static constexpr uint64_t kMask = kBlock - 1;
  // Larger windows are rolled on this thread: a block's map would first read that much again.
  static constexpr uint64_t kMaxMappedWindow = uint64_t{1} << 20;

  BuzhashSource(std::shared_ptr<const Chunker::Config> c, ReadFn fn, int fd, bool views)
      : c_(std::move(c)), in_(std::move(fn), fd), views_(views), pool_(BlockPool::mine()) {}
  // The reads under way finish (the descriptor is the caller's) before anything goes.
  ~BuzhashSource() override { reader_.reset(); }

  std::optional<Chunk> next() override {
    const uint64_t s = start_;
    const uint64_t p0 = s + c_->min_size;
    while (end_ < p0 && refill()) {
    }
    if (end_ <= s) return std::nullopt;
    if (end_ < p0) return emit(end_);  // the input ended inside the minimum size

    const uint64_t limit = s + c_->max_size;
    const uint32_t mask = c_->mask;
    // Every cut in [p0, c) has been tried; c <= limit. h is H(c) when `rolled`.
    uint64_t c = p0;
    bool rolled = false;
    uint32_t h = 0;
    while (true) {
      if (c > end_) {
        if (!refill()) return emit(end_);
        continue;
      }
      if (const uint64_t* map = cut_map(c - 1)) {
        // Byte c - 1 lies in a mapped block: its candidates up to the block's end are known.
        const uint64_t hi = std::min({limit, end_, ((((c - 1) >> kShift) + 1) << kShift)});
        if (uint64_t q = first_mapped_cut(map, c, hi)) return emit(q);
        if (hi == limit) return emit(limit);
        c = hi + 1;
        rolled = false;
        continue;
      }
      if (!rolled) {
        // The window ending at c, built afresh: it depends on the bytes only, so cut
        // points after a change come back in step with the old ones.
        const uint64_t w = c_->window;
        h = 0;
        for (uint64_t j = c > w ? c - w : 0; j < c; ++j) h = rotl(h, 1) ^ c_->table[at(j)];
        rolled = true;
      }
      if ((h & mask) == 0 || c == limit) return emit(c);
      if (c == end_ && !refill()) return emit(c);
      // Rolls over byte c and on, up to the next mapped block.
      const uint64_t stop = std::min({end_, limit, next_mapped(c)});
      if (stop == c) {
        ++c;  // byte c is mapped: so is the cut after it
        rolled = false;
        continue;
      }
      uint64_t p = c;
      if (scan(p, stop, h)) return emit(p);
      c = stop;
    }
  }

 private:
  const uint8_t* block_of(uint64_t pos) const {
    return reinterpret_cast<const uint8_t*>(blocks_[(pos >> kShift) - first_].data.get());
  }
  uint8_t at(uint64_t pos) const { return block_of(pos)[pos & kMask]; }

  // The cut map of the block that holds byte b, if it has one: bit i of block k is set when
  // (H(k * kBlock + i + 1) & mask) == 0.
  const uint64_t* cut_map(uint64_t b) const {
    const uint64_t i = (b >> kShift) - first_;
    if (i >= blocks_.size() || !blocks_[i].mapped) return nullptr;
    return reinterpret_cast<const uint64_t*>(blocks_[i].data.get() + kBlock);
  }
  // The first offset at or after byte b that lies in a mapped block held now, or none.
  uint64_t next_mapped(uint64_t b) const {
    for (uint64_t i = (b >> kShift) - first_; i < blocks_.size(); ++i)
      if (blocks_[i].mapped) return std::max(b, (first_ + i) << kShift);
    return UINT64_MAX;
  }
  // The first cut in [c, hi] by the map of the block that holds bytes c - 1 to hi - 1, or 0.
  static uint64_t first_mapped_cut(const uint64_t* map, uint64_t c, uint64_t hi) {
    const uint64_t base = ((c - 1) >> kShift) << kShift;
    const uint64_t first = c - 1 - base, last = hi - 1 - base;  // byte offsets in the block
    uint64_t wi = first >> 6;
    uint64_t word = map[wi] & (~uint64_t{0} << (first & 63));
    while (true) {
      if (word) {
        const uint64_t bit = (wi << 6) + static_cast<uint64_t>(__builtin_ctzll(word));
        return bit <= last ? base + bit + 1 : 0;
      }
      if (++wi > (last >> 6)) return 0;
      word = map[wi];
    }
  }

  // A block read ahead: its bytes (fewer than a block only at the end of the input or
  // before `error`), and whether its cut map was made.
  struct Ahead {
    std::shared_ptr<char> block;
    size_t len = 0;
    bool mapped = false;
    std::exception_ptr error;
  };

  // Reads once into the last block (a new one when it is full), after letting go of the
  // blocks wholly before the current window; false at the end of the input.
  bool refill() {
    const uint64_t w = c_->window;
    uint64_t keep = start_ > w ? start_ - w : 0;
    while (!blocks_.empty() && ((first_ + 1) << kShift) <= keep && ((first_ + 1) << kShift) <= end_) {
      blocks_.pop_front();
      ++first_;
    }
    if (ahead_error_) std::rethrow_exception(std::exchange(ahead_error_, nullptr));
    if (ahead_eof_) return false;
    if (blocks_.empty()) first_ = end_ >> kShift;
    if (end_ == (first_ + blocks_.size()) << kShift) {
      if (!ahead_.empty()) return take_ahead();
      blocks_.push_back({pool_->take(), false});
    }
    size_t off = static_cast<size_t>(end_ & kMask);
    size_t r = in_.read_some(blocks_.back().data.get() + off, kBlock - off);
    end_ += r;
    if (r > 0 && (end_ & kMask) == 0 && may_read_ahead()) top_up();
    return r > 0;
  }

  // Whether this input is read ahead: asked once, when a first block is full. Pipes and
  // devices are read here: a read that may block for long stays interruptible by the
  // signals this thread checks. ZELK_WORKERS=1 keeps to one thread.
  bool may_read_ahead() {
    if (!ahead_checked_) {
      ahead_checked_ = true;
      struct ::stat st {};
      ahead_on_ = views_ && in_.fd() >= 0 && worker_threads() > 1 &&
                  os::fstat(in_.fd(), &st) == 0 && S_ISREG(st.st_mode);
      if (ahead_on_) {
        // Blocks ahead are read at their own offsets, on several threads at once.
        const off_t now = os::lseek(in_.fd(), 0, SEEK_CUR);
        ahead_on_ = now >= static_cast<off_t>(end_);
        next_at_ = now;
        size_hint_ = st.st_size;
        // With cores to spare the cut candidates are found there too, which takes two
        // readers to keep ahead of the walk (one that maps made a 1 GiB file's create half
        // again as slow; a third gained 5 % for 4.5 MB more in flight). On fewer cores, where
        // the work only moves, one reader reads and this thread rolls the hash, as mapping
        // costs a scan of each piece's minimum size too.
        map_ = worker_threads() >= 4 && c_->window <= kMaxMappedWindow;
        ahead_depth_ = map_ ? 2 : 1;
        if (ahead_on_) reader_ = std::make_unique<TaskPool>(ahead_depth_);
      }
    }
    return ahead_on_;
  }

  // Keeps blocks on their way: one at the least, more while the file's size (when it was
  // opened) says there are more. Each is read whole at its offset, then mapped if asked.
  void top_up() {
    while (ahead_.size() < ahead_depth_ && (ahead_.empty() || next_at_ < size_hint_)) {
      const off_t at = next_at_;
      next_at_ += static_cast<off_t>(kBlock);
      ahead_.push_back(reader_->submit(
          [fd = in_.fd(), at, c = map_ ? c_ : nullptr, block = pool_->take()]() mutable {
            Ahead a;
            a.block = std::move(block);
            try {
              a.len = os::pread_full_or_throw(fd, a.block.get(), kBlock, static_cast<uint64_t>(at));
            } catch (const OSError&) {
              a.error = std::current_exception();
            }
            if (c && a.len > 0) {
              a.mapped = map_cuts(*c, fd, at, reinterpret_cast<const uint8_t*>(a.block.get()), a.len,
                                  reinterpret_cast<uint64_t*>(a.block.get() + kBlock));
            }
            return a;
          }));
    }
  }

  // The cut map of the len bytes at file offset `at` (the stream's offset kBlock or later),
  // with the window before them read again; false when that window cannot be had.
  static bool map_cuts(const Chunker::Config& c, int fd, off_t at, const uint8_t* in, size_t len, uint64_t* map) {
    const size_t w = static_cast<size_t>(c.window);
    thread_local std::vector<uint8_t> before;
    before.resize(w);
    try {
      const uint64_t from = static_cast<uint64_t>(at) - w;
      if (os::pread_full_or_throw(fd, reinterpret_cast<char*>(before.data()), w, from) != w) return false;
    } catch (const OSError&) {
      return false;
    }
    const uint32_t* T = c.table.data();
    const uint32_t* TO = c.table_out.data();
    const uint32_t mask = c.mask;
    std::memset(map, 0, (len + 63) / 64 * 8);
    uint32_t h = 0;
    for (size_t j = 0; j < w; ++j) h = rotl(h, 1) ^ T[before[j]];
    // The bytes leaving the window come from before the block, then from the block itself.
    auto roll = [&](const uint8_t* out, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        h = rotl(h, 1) ^ (TO[out[i]] ^ T[in[i]]);
        if ((h & mask) == 0) map[i >> 6] |= uint64_t{1} << (i & 63);
      }
    };
    roll(before.data(), 0, std::min(w, len));
    if (len > w) roll(in - w, w, len);
    return true;
  }

  // Takes over the next block read ahead, and keeps the reads going while blocks are full.
  bool take_ahead() {
    check_signals();
    Ahead a = ahead_.front().get();
    ahead_.pop_front();
    if (a.len > 0) {
      blocks_.push_back({std::move(a.block), a.mapped});
      end_ += a.len;
    }
    if (a.len == kBlock) {
      top_up();
    } else {
      if (a.error) ahead_error_ = a.error;
      else ahead_eof_ = true;
      // The reads past the end are over before the caller may close the descriptor.
      for (auto& f : ahead_) f.wait();
      ahead_.clear();
    }
    if (a.len == 0 && ahead_error_) std::rethrow_exception(std::exchange(ahead_error_, nullptr));
    return a.len > 0;
  }

  // Rolls the hash from p towards stop; true with p at the cut when one is found.
  bool scan(uint64_t& p_io, uint64_t stop, uint32_t& h_io) {
    const uint32_t* T = c_->table.data();
    const uint32_t* TO = c_->table_out.data();
    const uint32_t mask = c_->mask;
    const uint64_t w = c_->window;
    uint64_t p = p_io;
    uint32_t h = h_io;
    bool found = false;
    while (p < stop && !found) {
      if (p < w) {
        // The stream's first window: nothing leaves it yet.
        h = rotl(h, 1) ^ T[at(p)];
        ++p;
        found = (h & mask) == 0;
        continue;
      }
      // A stretch in which neither the incoming nor the outgoing byte leaves its block.
      size_t ioff = static_cast<size_t>(p & kMask);
      size_t ooff = static_cast<size_t>((p - w) & kMask);
      size_t n = static_cast<size_t>(std::min<uint64_t>(stop - p, std::min(kBlock - ioff, kBlock - ooff)));
      const uint8_t* in = block_of(p) + ioff;
      const uint8_t* out = block_of(p - w) + ooff;
      size_t i = 0;
      for (; i < n; ++i) {
        h = rotl(h, 1) ^ (TO[out[i]] ^ T[in[i]]);
        if ((h & mask) == 0) {
          ++i;
          found = true;
          break;
        }
      }
      p += i;
    }
    p_io = p;
    h_io = h;
    return found;
  }

  Chunk emit(uint64_t cut) {
    Chunk out;
    out.meta.allocation = CH_DATA;
    out.meta.size = static_cast<int64_t>(cut - start_);
    if (!views_) out.data.reserve(static_cast<size_t>(cut - start_));
    for (uint64_t pos = start_; pos < cut;) {
      size_t off = static_cast<size_t>(pos & kMask);
      size_t n = static_cast<size_t>(std::min<uint64_t>(cut - pos, kBlock - off));
      const std::shared_ptr<char>& b = blocks_[(pos >> kShift) - first_].data;
      if (views_) out.views.push_back(ChunkView{b, std::string_view(b.get() + off, n)});
      else out.data.append(b.get() + off, n);
      pos += n;
    }
    start_ = cut;
    return out;
  }

  std::shared_ptr<const Chunker::Config> c_;
  Input in_;
  bool views_;
  std::shared_ptr<BlockPool> pool_;
  struct Held {
    std::shared_ptr<char> data;
    bool mapped = false;  // whether its cut map was made
  };
  std::deque<Held> blocks_;  // block i covers [(first_ + i) * kBlock, ...)
  uint64_t first_ = 0;
  uint64_t start_ = 0;  // stream offset where the next piece starts
  uint64_t end_ = 0;    // stream offset up to which the blocks hold data
  bool ahead_checked_ = false, ahead_on_ = false, ahead_eof_ = false;
  std::exception_ptr ahead_error_;  // met by the read-ahead behind the bytes taken over
  std::deque<std::future<Ahead>> ahead_;
  off_t next_at_ = 0;        // file offset of the next block to read ahead
  off_t size_hint_ = 0;      // the file's size when read-ahead began
  unsigned ahead_depth_ = 0;  // blocks on their way at most, one reader each
  bool map_ = false;          // whether the readers also make cut maps
  std::unique_ptr<TaskPool> reader_;
};

}  // namespace

ChunkCursor Chunker::chunkify(ReadFn stream, int fd, bool views) const {
  ZELK_CHECK(fd >= 0 || stream != nullptr, "chunkify needs a stream or a descriptor");
  using Algo = Config::Algo;
  std::unique_ptr<ChunkCursor::Source> src;
  switch (config_->algo) {
    case Algo::Buzhash:
      src = std::make_unique<BuzhashSource>(config_, std::move(stream), fd, views);
      break;
    case Algo::Fixed:
      src = std::make_unique<FixedSource>(config_, sparse_, std::move(stream), fd);
      break;
    case Algo::Fail:
      src = std::make_unique<FailSource>(config_, std::move(stream), fd);
      break;
  }
  return ChunkCursor(std::move(src), time_);
}

}  // namespace zelk
