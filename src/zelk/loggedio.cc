#include "zelk/loggedio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "zelk/checksums.h"
#include "zelk/constants.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/time.h"
#include "zelk/helpers/workers.h"
#include "zelk/logger.h"
#include "zelk/platform/base.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"
#include "zelk/store_os.h"

namespace zelk {

namespace {

LazyLogger& logger() {
  static LazyLogger l = create_logger("zelk.repository");
  return l;
}

uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// "size, tag": the five header bytes the checksums cover.
std::string size_tag(uint32_t size, uint8_t tag) {
  std::string s;
  put_le32(s, size);
  s += static_cast<char>(tag);
  return s;
}

// The 49-byte header of a PUT2 entry for `id` and `data`.
std::string put2_header(std::string_view id, std::string_view data) {
  auto size = static_cast<uint32_t>(data.size() + 49);
  std::string st = size_tag(size, TAG_PUT2);
  std::string eh = entry_hash({st, id, data});
  uint32_t crc = crc32(eh, crc32(id, crc32(st)));
  std::string head;
  head.reserve(49);
  put_le32(head, crc);
  head += st;
  head.append(id);
  head += eh;
  return head;
}

std::string where(uint64_t segment, uint64_t offset) {
  return "[segment " + std::to_string(segment) + ", offset " + std::to_string(offset) + "]";
}

std::string short_read(const char* what, uint64_t segment, uint64_t offset, uint64_t expected, uint64_t got) {
  return std::string(what) + " " + where(segment, offset) + ": expected " + std::to_string(expected) + ", got " +
         std::to_string(got) + " bytes";
}

// Decimal digits only, within the segment number range.
std::optional<uint64_t> parse_number(const std::string& name) {
  if (name.empty() || name.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > MAX_SEGMENT_NUMBER) return std::nullopt;
  return v;
}

std::vector<std::pair<uint64_t, std::string>> numbered_entries(const std::string& dir, uint64_t lo, uint64_t hi,
                                                               bool reverse) {
  std::vector<std::pair<uint64_t, std::string>> out;
  std::vector<std::string> names;
  try {
    names = storeos::listdir(dir);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT || e.error_number() == ENOTDIR) return out;
    throw;
  }
  for (auto& n : names) {
    auto v = parse_number(n);
    if (v && *v >= lo && *v <= hi) out.emplace_back(*v, dir + "/" + n);
  }
  std::sort(out.begin(), out.end());
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

size_t header_size(uint8_t tag) {
  switch (tag) {
    case TAG_PUT2:
      return 49;
    case TAG_PUT:
    case TAG_DELETE:
      return 41;
    case TAG_COMMIT:
      return 9;
  }
  throw InternalError("unsupported tag: " + std::to_string(tag));
}

std::string entry_hash(std::initializer_list<std::string_view> pieces) {
  StreamingXXH64 h;
  for (auto p : pieces) h.update(p);
  return h.digest();
}

// The segment being written: a SyncFile, and whether anything was written since its last sync.
struct LoggedIO::WriteFile {
  explicit WriteFile(std::string path) : file(std::move(path), std::nullopt, true) {}
  platform::SyncFile file;
  bool dirty = false;

  void write(std::string_view a, std::string_view b) {
    file.write(a);
    if (!b.empty()) file.write(b);
    dirty = true;
  }
  void sync() {
    if (!dirty) return;
    file.sync();
    dirty = false;
  }
};

// Writes handed-over puts in order on a thread of its own, so that the caller's thread (the
// walk of a create, the main thread of a transfer) does neither the entry's XXH64 nor the
// kernel's copy of the data. After a failure it writes nothing more: the segment is unusable
// until the uncommitted segments are cleaned up.
class LoggedIO::Writer {
 public:
  // Signals are for the caller's thread, which turns them into exceptions at safe points.
  Writer() : thread_(start_thread_without_signals([this] { run(); })) {}
  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the entry, waiting while more than kQueuedBytes wait before it; raises an
  // earlier failure instead.
  void push(WriteFile* file, std::string_view id, std::string data) {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return failure_ || bytes_ == 0 || bytes_ + data.size() <= kQueuedBytes; });
    if (failure_) std::rethrow_exception(failure_);
    bytes_ += data.size();
    queue_.push_back(Job{file, std::string(id), std::move(data)});
    lock.unlock();
    work_cv_.notify_one();
  }

  // Waits until everything queued is written (or dropped after a failure); the failure, if any.
  std::exception_ptr wait_idle() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return bytes_ == 0 && !busy_; });
    return failure_;
  }

  // Forgets a failure once its segment is gone.
  void clear_failure() {
    std::lock_guard lock(mu_);
    failure_ = nullptr;
  }

 private:
  // Two of the largest pieces (8 MiB). With 8 MiB in all, the walk of a 1 GiB create of large
  // files waited 0.1-0.17 s for the writer, which lags behind in bursts: the walk stores the
  // pieces its workers finished together. 32 MiB removed that wait but raised the peak RSS by
  // about 10 MB.
  static constexpr size_t kQueuedBytes = size_t{16} << 20;

  struct Job {
    WriteFile* file;
    std::string id;
    std::string data;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      bool failed = failure_ != nullptr;
      lock.unlock();
      std::exception_ptr error;
      if (!failed) {
        try {
          job.file->write(put2_header(job.id, job.data), job.data);
        } catch (...) {
          error = std::current_exception();
        }
      }
      size_t n = job.data.size();
      job = Job{};
      lock.lock();
      if (error && !failure_) failure_ = error;
      bytes_ -= n;
      busy_ = false;
      idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<Job> queue_;
  size_t bytes_ = 0;  // queued and being written
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once the members it uses exist
};

LoggedIO::LoggedIO(std::string path, uint64_t limit, uint64_t segments_per_dir, size_t capacity, Writes writes)
    : path_(std::move(path)),
      limit_(limit),
      segments_per_dir_(segments_per_dir),
      capacity_(capacity),
      writes_(writes),
      fds_(capacity, [](std::pair<double, platform::FileDescriptor>& v) {
        storeos::fadvise_dontneed(v.second.get());
        v.second.reset();
      }) {
  ZELK_CHECK(segments_per_dir_ > 0, "segments_per_dir must be positive");
  last_sweep_ = monotonic();
}

LoggedIO::~LoggedIO() {
  writer_.reset();  // drops what it still holds: nothing uncommitted outlives this anyway
  write_file_.reset();
  fds_.clear();
}

std::string LoggedIO::segment_filename(uint64_t segment) const {
  return path_ + "/data/" + std::to_string(segment / segments_per_dir_) + "/" + std::to_string(segment);
}

std::vector<std::pair<uint64_t, std::string>> LoggedIO::segment_iterator(std::optional<uint64_t> start,
                                                                         std::optional<uint64_t> end,
                                                                         bool reverse) const {
  uint64_t lo = start.value_or(reverse ? MAX_SEGMENT_NUMBER : 0);
  uint64_t hi = end.value_or(reverse ? 0 : MAX_SEGMENT_NUMBER);
  if (reverse) std::swap(lo, hi);
  std::vector<std::pair<uint64_t, std::string>> out;
  if (lo > hi) return out;
  for (auto& [dnum, dpath] : numbered_entries(path_ + "/data", lo / segments_per_dir_, hi / segments_per_dir_,
                                              reverse)) {
    (void)dnum;
    for (auto& e : numbered_entries(dpath, lo, hi, reverse)) out.push_back(std::move(e));
  }
  return out;
}

std::optional<uint64_t> LoggedIO::get_latest_segment() const {
  auto segs = segment_iterator(std::nullopt, std::nullopt, true);
  if (segs.empty()) return std::nullopt;
  return segs.front().first;
}

std::optional<uint64_t> LoggedIO::get_segments_transaction_id() {
  for (auto& [seg, p] : segment_iterator(std::nullopt, std::nullopt, true)) {
    (void)p;
    if (is_committed_segment(seg)) return seg;
  }
  return std::nullopt;
}

bool LoggedIO::is_committed_segment(uint64_t segment) {
  std::string fn = segment_filename(segment);
  auto st = storeos::stat(fn);
  if (!st || st->st_size < 9) return false;
  {
    platform::FileDescriptor fd(storeos::open(fn, O_RDONLY), fn);
    char tail[9];
    storeos::lseek(fd.get(), -9, SEEK_END);
    size_t got = storeos::read_full(fd.get(), tail, 9);
    fd.reset();
    if (got != 9 || std::string_view(tail, 9) != COMMIT_ENTRY) return false;
  }
  bool seen_commit = false;
  try {
    auto it = iter_objects(segment);
    SegmentEntry e;
    while (it.next(e)) {
      if (e.tag == TAG_COMMIT)
        seen_commit = true;
      else if (seen_commit)
        return false;
    }
  } catch (const IntegrityError&) {
    return false;
  }
  return seen_commit;
}

void LoggedIO::cleanup(std::optional<uint64_t> transaction_id) {
  // Uncommitted segments are deleted next, so an unfinished write file is dropped unsynced.
  if (writer_) {
    (void)writer_->wait_idle();
    writer_->clear_failure();
  }
  if (write_file_) {
    write_file_.reset();  // closed without reporting: its segment goes next
    offset_ = 0;
  }
  write_error_.reset();
  segment_ = transaction_id ? *transaction_id + 1 : 0;
  int count = 0;
  for (auto& [seg, p] : segment_iterator(std::nullopt, std::nullopt, true)) {
    (void)p;
    if (transaction_id && seg <= *transaction_id) break;
    delete_segment(seg);
    ++count;
  }
  logger().debug("Cleaned up %d uncommitted segment files (== everything after segment %d).", count,
                 transaction_id ? static_cast<int64_t>(*transaction_id) : int64_t{-1});
}

void LoggedIO::check_write_error() const {
  if (write_error_) throw *write_error_;
}

LoggedIO::Writer* LoggedIO::writer() {
  if (!writer_decided_) {
    writer_decided_ = true;
    // One worker asks for one thread.
    bool wanted = writes_ == Writes::Thread || (writes_ == Writes::Auto && worker_threads() > 1);
    if (wanted) {
      try {
        writer_ = std::make_unique<Writer>();
      } catch (const std::system_error&) {
        // No thread to be had: the puts are written here.
      }
    }
  }
  return writer_.get();
}

void LoggedIO::settle_writes(bool quiet) {
  if (!writer_) return;
  std::exception_ptr failure = writer_->wait_idle();
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const OSError& e) {
    if (!write_error_) write_error_ = e;
    if (!quiet) throw;
  }
}

void LoggedIO::flush_writes() { settle_writes(false); }

int LoggedIO::get_write_fd(bool no_new, bool want_new, bool raise_full) {
  check_write_error();
  // Only an open segment can be full: a retry after SegmentFull (or a manifest entry,
  // which wants a segment of its own) goes into the fresh segment and never raises again.
  if (!no_new && write_file_ && (want_new || offset_ > limit_)) {
    if (raise_full) throw SegmentFull();
    close_segment();
    check_write_error();  // a handed-over put of the closed segment may have failed
  }
  if (!write_file_) {
    if (segment_ > LAST_USABLE_SEGMENT) throw SegmentNumbersExhausted(path_, segment_, LAST_USABLE_SEGMENT);
    std::string dir = path_ + "/data/" + std::to_string(segment_ / segments_per_dir_);
    if (segment_ % segments_per_dir_ == 0 || !storeos::stat(dir)) {
      if (!storeos::stat(dir)) {
        storeos::mkdir(dir);
        storeos::sync_dir(path_ + "/data");
      }
    }
    write_file_ = std::make_unique<WriteFile>(segment_filename(segment_));
    offset_ = 0;
    write_raw(SEGMENT_MAGIC);
    offset_ = SEGMENT_MAGIC.size();
    drop_fd(segment_);
  }
  return write_file_->file.fileno();
}

void LoggedIO::write_raw(std::string_view a, std::string_view b) {
  try {
    write_file_->write(a, b);
  } catch (const OSError& e) {
    // The file may now hold part of an entry, and earlier buffered entries may be
    // lost: the segment is unusable until cleanup.
    write_error_ = e;
    throw;
  }
}

void LoggedIO::sync_write_file() {
  if (!write_file_) return;
  flush_writes();
  check_write_error();
  try {
    write_file_->sync();
  } catch (const OSError& e) {
    write_error_ = e;
    throw;
  }
}

int LoggedIO::get_fd(uint64_t segment) {
  double now = monotonic();
  if (now - last_sweep_ > FD_MAX_AGE / 8) {
    last_sweep_ = now;
    std::vector<uint64_t> old;
    for (auto& [seg, v] : fds_.items())
      if (now - v->first > FD_MAX_AGE) old.push_back(seg);
    for (auto s : old) drop_fd(s);
  }
  // Only the segment being written needs its buffered entries flushed for a separate read
  // descriptor to see them; reads of other segments (compaction copying while it reads)
  // must not sync the write file each time. After a failed write the open segment cannot
  // be synced; other segments stay readable.
  if (segment == segment_ && write_file_ && !write_error_) sync_write_file();
  if (auto hit = fds_.get(segment)) {
    hit->get().first = now;
    return hit->get().second.get();
  }
  int fd = storeos::open(segment_filename(segment), O_RDONLY);
  fds_.set(segment, {now, platform::FileDescriptor(fd)});
  return fd;
}

void LoggedIO::drop_fd(uint64_t segment) {
  if (fds_.contains(segment)) fds_.erase(segment);
}

void LoggedIO::close_segment() {
  if (!write_file_) return;
  // A failed write is remembered (the segment is dropped below); any other failure is raised.
  settle_writes(true);
  auto wf = std::move(write_file_);
  ++segment_;
  offset_ = 0;
  if (write_error_) return;  // dropped unsynced: it cannot be committed anyway
  try {
    wf->file.close();
  } catch (const OSError& e) {
    write_error_ = e;
    throw;
  }
}

void LoggedIO::delete_segment(uint64_t segment) {
  drop_fd(segment);
  std::string fn = segment_filename(segment);
  try {
    storeos::safe_unlink(fn);
  } catch (const OSError& e) {
    if (e.error_number() != ENOENT) throw;
  }
}

bool LoggedIO::segment_exists(uint64_t segment) const {
  auto st = storeos::stat(segment_filename(segment));
  return st && st->st_size > 0;
}

uint64_t LoggedIO::segment_size(uint64_t segment) const {
  std::string fn = segment_filename(segment);
  auto st = storeos::stat(fn);
  if (!st) throw_os_error(ENOENT, fn);
  return static_cast<uint64_t>(st->st_size);
}

namespace {

// Reads a segment through a window; the descriptor is fetched from the cache for each
// read, since the cache may close it while a consumer works.
class WindowSource : public LoggedIO::ByteSource {
 public:
  WindowSource(LoggedIO& io, uint64_t segment, std::string& buf, uint64_t& buf_pos, size_t window)
      : io_(io), segment_(segment), buf_(buf), buf_pos_(buf_pos), window_(window) {}
  std::string_view take(uint64_t pos, size_t n) override {
    if (pos >= buf_pos_ && pos + n <= buf_pos_ + buf_.size())
      return std::string_view(buf_).substr(static_cast<size_t>(pos - buf_pos_), n);
    size_t want = std::max(n, window_);
    buf_.resize(want);
    size_t got = storeos::pread_full(io_.get_fd(segment_), buf_.data(), want, pos);
    buf_.resize(got);
    buf_pos_ = pos;
    return std::string_view(buf_).substr(0, std::min(n, got));
  }
  uint64_t file_size() override {
    return static_cast<uint64_t>(storeos::fstat(io_.get_fd(segment_)).st_size);
  }

 private:
  LoggedIO& io_;
  uint64_t segment_;
  std::string& buf_;
  uint64_t& buf_pos_;
  size_t window_;
};

}  // namespace

uint64_t LoggedIO::read_entry(ByteSource& src, uint64_t segment, uint64_t offset, uint32_t acceptable_tags,
                              bool read_data, SegmentEntry& out) {
  std::string hdr(src.take(offset, 9));
  if (hdr.size() < 9)
    throw IntegrityError("Invalid segment entry header " + where(segment, offset) + ": expected 9 bytes, got " +
                         std::to_string(hdr.size()) + " bytes");
  uint32_t crc = le32(hdr, 0);
  uint32_t size = le32(hdr, 4);
  auto tag = static_cast<uint8_t>(hdr[8]);
  std::string_view st = std::string_view(hdr).substr(4, 5);
  if (size > MAX_OBJECT_SIZE)
    throw IntegrityError("Invalid segment entry size " + std::to_string(size) + " - too big " +
                         where(segment, offset));
  if (size < 9)
    throw IntegrityError("Invalid segment entry size " + std::to_string(size) + " - too small " +
                         where(segment, offset));
  if (tag > TAG_PUT2)
    throw IntegrityError("Invalid segment entry header, did not get a known tag " + where(segment, offset));
  if (!(acceptable_tags & (1u << tag)))
    throw IntegrityError("Invalid segment entry header, did not get acceptable tag " + where(segment, offset));
  size_t hs = header_size(tag);
  // An entry shorter than its own header is damage, never a negative data length.
  if (size < hs)
    throw IntegrityError("Invalid segment entry size " + std::to_string(size) + " - too small " +
                         where(segment, offset));
  auto crc_mismatch = [&] {
    throw IntegrityError("Segment entry header checksum mismatch " + where(segment, offset));
  };
  out.tag = tag;
  out.offset = offset;
  out.size = size - hs;
  out.id.reset();
  out.data.reset();
  if (tag == TAG_COMMIT) {
    if (crc32(st) != crc) crc_mismatch();
    return size;
  }
  std::string id(src.take(offset + 9, 32));
  if (id.size() < 32) throw IntegrityError(short_read("Segment entry key short read", segment, offset, 32, id.size()));
  std::string eh;
  if (tag == TAG_DELETE) {
    if (crc32(id, crc32(st)) != crc) crc_mismatch();
    out.id = std::move(id);
    return size;
  }
  if (tag == TAG_PUT2) {
    eh = std::string(src.take(offset + 41, ENTRY_HASH_SIZE));
    if (eh.size() < ENTRY_HASH_SIZE)
      throw IntegrityError(short_read("Segment entry hash short read", segment, offset, ENTRY_HASH_SIZE, eh.size()));
    if (crc32(eh, crc32(id, crc32(st))) != crc) crc_mismatch();
  }
  uint64_t data_pos = offset + hs;
  uint64_t length = size - hs;
  if (!read_data) {
    uint64_t used = 0;
    if (tag == TAG_PUT2) {
      // The metadata prefix must lie inside this entry's data.
      auto ml = src.take(data_pos, static_cast<size_t>(std::min<uint64_t>(2, length)));
      if (ml.size() < 2)
        throw IntegrityError(short_read("Segment entry meta length short read", segment, offset, 2, ml.size()));
      std::string meta(ml);
      uint64_t mlen = static_cast<unsigned char>(meta[0]) | static_cast<uint64_t>(static_cast<unsigned char>(meta[1])) << 8;
      auto mv = src.take(data_pos + 2, static_cast<size_t>(std::min<uint64_t>(mlen, length - 2)));
      if (mv.size() < mlen)
        throw IntegrityError(short_read("Segment entry meta short read", segment, offset, mlen, mv.size()));
      meta.append(mv);
      used = 2 + mlen;
      out.data = std::move(meta);
    }
    uint64_t rest = length - used;
    uint64_t pos = data_pos + used;
    uint64_t fsize = src.file_size();
    uint64_t seeked = fsize > pos ? std::min(rest, fsize - pos) : 0;
    if (seeked < rest)
      throw IntegrityError("Segment entry data short seek " + where(segment, offset) + ": expected " +
                           std::to_string(rest) + ", got " + std::to_string(seeked) + " bytes");
  } else {
    auto dv = src.take(data_pos, static_cast<size_t>(length));
    if (dv.size() < length)
      throw IntegrityError(short_read("Segment entry data short read", segment, offset, length, dv.size()));
    if (tag == TAG_PUT2) {
      if (entry_hash({st, id, dv}) != eh)
        throw IntegrityError("Segment entry hash mismatch " + where(segment, offset));
    } else if (crc32(dv, crc32(id, crc32(st))) != crc) {
      crc_mismatch();
    }
    out.data = std::string(dv);
  }
  out.id = std::move(id);
  return size;
}

SegmentEntryIterator::SegmentEntryIterator(LoggedIO& io, uint64_t segment, uint64_t offset, bool read_data)
    : io_(&io), segment_(segment), offset_(offset), read_data_(read_data) {}

bool SegmentEntryIterator::next(SegmentEntry& out) {
  WindowSource src(*io_, segment_, buf_, buf_pos_, 1 << 16);
  if (!started_) {
    started_ = true;
    if (offset_ == 0) {
      auto m = src.take(0, SEGMENT_MAGIC.size());
      if (m != SEGMENT_MAGIC)
        throw IntegrityError("Invalid segment magic [segment " + std::to_string(segment_) + ", offset 0]");
      offset_ = SEGMENT_MAGIC.size();
    }
  }
  if (src.take(offset_, 1).empty()) return false;
  uint32_t all = (1u << TAG_PUT) | (1u << TAG_DELETE) | (1u << TAG_COMMIT) | (1u << TAG_PUT2);
  uint64_t size = LoggedIO::read_entry(src, segment_, offset_, all, read_data_, out);
  offset_ += size;
  return true;
}

std::string LoggedIO::read(uint64_t segment, uint64_t offset, std::string_view id, bool read_data,
                           std::optional<uint64_t> expected_size) {
  if (segment == segment_ && write_file_) sync_write_file();
  if (expected_size && read_data) {
    if (std::optional<std::string> data = read_sound_put2(get_fd(segment), offset, id, *expected_size))
      return std::move(*data);
  }
  // With the size known, header and data come in one read.
  std::string buf;
  uint64_t buf_pos = offset;
  size_t first = expected_size && read_data ? static_cast<size_t>(49 + *expected_size) : 4096;
  buf.resize(first);
  buf.resize(storeos::pread_full(get_fd(segment), buf.data(), first, offset));
  WindowSource src(*this, segment, buf, buf_pos, 4096);
  SegmentEntry e;
  read_entry(src, segment, offset, (1u << TAG_PUT) | (1u << TAG_PUT2), read_data, e);
  if (*e.id != id)
    throw IntegrityError("Invalid segment entry header, is not for wanted id " + where(segment, offset));
  if (expected_size && *expected_size != e.size)
    throw IntegrityError("size from repository index: " + std::to_string(*expected_size) +
                         " != size from entry header: " + std::to_string(e.size));
  return e.data ? std::move(*e.data) : std::string();
}

// Header and data in one read into two buffers: extraction reads every object once, and
// copying each out of a buffer of the whole entry was a tenth of the reading thread's work.
std::optional<std::string> LoggedIO::read_sound_put2(int fd, uint64_t offset, std::string_view id, uint64_t size) {
  constexpr size_t hs = 49;
  if (hs + size > MAX_OBJECT_SIZE) return std::nullopt;
  char hdr[hs];
  std::string data(static_cast<size_t>(size), '\0');
  if (storeos::pread2_full(fd, hdr, hs, data.data(), data.size(), offset) != hs + data.size())
    return std::nullopt;
  const std::string_view h(hdr, hs);
  const std::string_view st = h.substr(4, 5), hid = h.substr(9, 32), eh = h.substr(41, ENTRY_HASH_SIZE);
  if (static_cast<uint8_t>(hdr[8]) != TAG_PUT2 || le32(h, 4) != hs + size || hid != id ||
      crc32(eh, crc32(hid, crc32(st))) != le32(h, 0) || entry_hash({st, hid, data}) != eh)
    return std::nullopt;
  return data;
}

namespace {
// What every put must be: at most MAX_DATA_SIZE bytes under a 32-byte id.
void check_put(std::string_view id, size_t size) {
  if (size > static_cast<size_t>(MAX_DATA_SIZE))
    throw IntegrityError("More than allowed put data [" + std::to_string(size) + " > " +
                         std::to_string(MAX_DATA_SIZE) + "]");
  ZELK_CHECK(id.size() == 32, "object ids are 32 bytes");
}
}  // namespace

std::pair<uint64_t, uint64_t> LoggedIO::write_put(std::string_view id, std::string_view data, bool raise_full) {
  check_put(id, data.size());
  flush_writes();
  get_write_fd(false, id == MANIFEST_ID(), raise_full);
  uint64_t entry_offset = offset_;
  write_raw(put2_header(id, data), data);
  offset_ += data.size() + 49;
  return {segment_, entry_offset};
}

std::pair<uint64_t, uint64_t> LoggedIO::write_put_owned(std::string_view id, std::string data, bool raise_full) {
  Writer* w = writer();
  if (!w) return write_put(id, data, raise_full);
  check_put(id, data.size());
  get_write_fd(false, id == MANIFEST_ID(), raise_full);
  uint64_t entry_offset = offset_;
  uint64_t size = data.size() + 49;
  try {
    w->push(write_file_.get(), id, std::move(data));
  } catch (const OSError& e) {
    if (!write_error_) write_error_ = e;
    throw;
  }
  offset_ += size;
  return {segment_, entry_offset};
}

std::pair<uint64_t, uint64_t> LoggedIO::write_delete(std::string_view id, bool raise_full) {
  ZELK_CHECK(id.size() == 32, "object ids are 32 bytes");
  flush_writes();
  get_write_fd(false, id == MANIFEST_ID(), raise_full);
  std::string st = size_tag(41, TAG_DELETE);
  std::string head;
  put_le32(head, crc32(id, crc32(st)));
  head += st;
  head.append(id);
  write_raw(head);
  offset_ += 41;
  return {segment_, 41};
}

uint64_t LoggedIO::write_commit(bool intermediate) {
  flush_writes();
  if (intermediate) {
    get_write_fd(true);
    sync_write_file();
    write_raw(COMMIT_ENTRY);
    offset_ += COMMIT_ENTRY.size();
    uint64_t seg = segment_;
    close_segment();
    return seg;
  }
  get_write_fd(false, true);
  uint64_t seg = segment_;
  try {
    write_raw(COMMIT_ENTRY);
    offset_ += COMMIT_ENTRY.size();
    close_segment();
  } catch (const OSError&) {
    // A commit that may not be durable must not count: the segment holds nothing else.
    write_file_.reset();
    delete_segment(seg);
    throw;
  }
  return seg;
}

namespace {

// Whether the bytes at `pos` hold a whole entry that passes every check the reader makes.
// Returns the entry size, or 0 for no entry.
uint64_t valid_entry_at(std::string_view file, uint64_t pos) {
  std::string_view rest = file.substr(static_cast<size_t>(pos));
  if (rest.size() < 9) return 0;
  uint32_t crc = le32(rest, 0);
  uint32_t size = le32(rest, 4);
  auto tag = static_cast<uint8_t>(rest[8]);
  if (size > MAX_OBJECT_SIZE || size < 9 || size > rest.size() || tag > MAX_TAG_ID) return 0;
  std::string_view entry = rest.substr(0, size);
  std::string_view st = entry.substr(4, 5);
  switch (tag) {
    case TAG_PUT2: {
      if (size < 49) return 0;
      std::string_view id = entry.substr(9, 32), eh = entry.substr(41, ENTRY_HASH_SIZE);
      if (crc32(entry.substr(4, 45)) != crc) return 0;
      if (entry_hash({st, id, entry.substr(49)}) != eh) return 0;
      return size;
    }
    case TAG_PUT:
      if (size < 41) return 0;
      return crc32(entry.substr(4)) == crc ? size : 0;
    case TAG_DELETE:
    case TAG_COMMIT:
      // Only the exact sizes: the reader checks no bytes beyond them.
      if (size != header_size(tag)) return 0;
      return crc32(entry.substr(4)) == crc ? size : 0;
  }
  return 0;
}

}  // namespace

void LoggedIO::recover_segment(uint64_t segment, const std::string& filename) {
  logger().info("Attempting to recover %s", filename);
  drop_fd(segment);
  platform::FileDescriptor fd(storeos::open(filename, O_RDONLY), filename);
  struct stat st = storeos::fstat(fd.get());
  auto size = static_cast<uint64_t>(st.st_size);
  if (size < SEGMENT_MAGIC.size() + 9) {
    fd.reset();
    platform::SaveFile out(filename, true);
    out.write(SEGMENT_MAGIC);
    out.commit();
    return;
  }
  void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  int map_errno = errno;
  fd.reset();
  if (map == MAP_FAILED) throw_os_error(map_errno, filename);
  struct Unmap {
    void* p;
    size_t n;
    ~Unmap() { ::munmap(p, n); }
  } unmap{map, static_cast<size_t>(size)};
  std::string_view file(static_cast<const char*>(map), static_cast<size_t>(size));
  platform::SaveFile out(filename, true);
  out.write(SEGMENT_MAGIC);
  uint64_t pos = 0;
  while (size - pos >= 9) {
    uint64_t n = valid_entry_at(file, pos);
    if (n == 0) {
      ++pos;
      continue;
    }
    out.write(file.substr(static_cast<size_t>(pos), static_cast<size_t>(n)));
    pos += n;
  }
  out.commit();
}

void LoggedIO::close() {
  close_segment();
  fds_.clear();
}

}  // namespace zelk
