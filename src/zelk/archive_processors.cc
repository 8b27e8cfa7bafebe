#include "zelk/archive_processors.h"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "zelk/constants.h"
#include "zelk/helpers/lrucache.h"
#include "zelk/helpers/profiler.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/task_pool.h"
#include "zelk/helpers/time.h"
#include "zelk/logger.h"
#include "zelk/platform/linux.h"
#include "zelk/platform/os.h"
#include "zelk/platform/posix.h"
#include "zelk/repoobj.h"
#include "zelk/xattr.h"

namespace zelk {

namespace {

LazyLogger logger = create_logger("zelk.archive");

// Nanoseconds, saturated: file systems with 64-bit seconds can hold times beyond int64 ns.
int64_t timespec_ns(const struct timespec& ts) {
  constexpr int64_t LIMIT_S = INT64_MAX / 1000000000LL - 1;
  if (ts.tv_sec > LIMIT_S) return INT64_MAX;
  if (ts.tv_sec < -LIMIT_S) return INT64_MIN;
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void put(Value::Map& m, const char* key, Value v) { m.emplace_back(Value(key), std::move(v)); }

// The all-zero ids, keyed by the id-hash identity of a key and the run length. One per
// thread: the cache has no lock, and zero runs and holes are stored on the walking thread
// (workers prepare only data pieces), so that thread's cache is the one that fills.
struct ZeroIdCache {
  LRUCache<std::string, std::string> ids{10, nullptr};
  int64_t misses = 0;
};
ZeroIdCache& zero_ids() {
  thread_local ZeroIdCache c;
  return c;
}

// Two keys with the same class, id-hash kind and id key compute the same ids.
std::string zero_cache_key(const Key& key, int64_t size) {
  std::string k;
  k.push_back(char(key.TYPE()));
  k.push_back(char(key.cls().id_hash));
  k.append(reinterpret_cast<const char*>(&size), sizeof size);
  k += key.id_key;
  return k;
}

// Pieces of a descriptor, each read inside backup_io("read").
ChunkIter read_labelled(ChunkCursor cursor) {
  auto c = std::make_shared<ChunkCursor>(std::move(cursor));
  return [c]() { return backup_io("read").run([&] { return c->next(); }); };
}

// The same file in the same state: no write, attribute change or replacement in between.
bool same_file_state(const struct ::stat& a, const struct ::stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct ::stat fstat_labelled(int fd, const char* op) {
  return backup_io(op).run([&] {
    struct ::stat st;
    if (os::fstat(fd, &st) != 0) throw OSError::for_fd(errno, fd);
    return st;
  });
}

std::string readlink_at(const std::string& path, std::optional<int> parent_fd, const std::optional<std::string>& name) {
  bool rel = parent_fd && name && !name->empty();
  if ((rel ? name->find('\0') : path.find('\0')) != std::string::npos) throw OSError(EINVAL, path);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = rel ? os::readlinkat(*parent_fd, *name, buf.data(), buf.size())
                    : os::readlink(path, buf.data(), buf.size());
    if (n < 0) throw OSError(errno, path);
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string current_dir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    if (errno != ERANGE) throw OSError(errno);
    buf.resize(buf.size() * 2);
  }
}

// The absolute path as the files cache knows it (no normalisation, like a plain join).
std::string join_cwd(const std::string& cwd, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (cwd.empty() || cwd.back() == '/') return cwd + path;
  return cwd + "/" + path;
}

// Drops the references an item took, without waiting for the repository.
void release_chunks(ChunkCache& cache, Statistics& stats, const Item& item) {
  if (!item.has_chunks()) return;
  for (const auto& c : item.chunks()) cache.chunk_decref(c.id(), stats, false);
}

// Runs `body`; a per-file failure first gives back the chunk references the item took.
template <class Body>
void releasing_chunks_on_failure(ChunkCache& cache, Statistics& stats, const Item& item, Body&& body) {
  try {
    body();
  } catch (const BackupFailure&) {
    release_chunks(cache, stats, item);
    throw;
  }
}

}  // namespace

// ---- MetadataCollector ----

MetadataCollector::MetadataCollector(const MetadataCollectorOptions& o) : MetadataSwitches(o) {}

Value::Map MetadataCollector::stat_simple_attrs(const struct ::stat& st) const {
  Value::Map m;
  put(m, "mode", int64_t(st.st_mode));
  put(m, "mtime", safe_ns(timespec_ns(st.st_mtim)));
  if (!noatime) put(m, "atime", safe_ns(timespec_ns(st.st_atim)));
  if (!noctime) put(m, "ctime", safe_ns(timespec_ns(st.st_ctim)));
  // struct stat on Linux carries no birth time, so there is none to record.
  put(m, "uid", int64_t(st.st_uid));
  put(m, "gid", int64_t(st.st_gid));
  if (!numeric_ids) {
    if (auto user = platform::uid2user(st.st_uid)) put(m, "user", *user);
    if (auto group = platform::gid2group(st.st_gid)) put(m, "group", *group);
  }
  return m;
}

void MetadataCollector::set_simple_attrs(Item& item, const struct ::stat& st) const {
  item.set_mode(int64_t(st.st_mode));
  item.set_mtime(safe_ns(timespec_ns(st.st_mtim)));
  if (!noatime) item.set_atime(safe_ns(timespec_ns(st.st_atim)));
  if (!noctime) item.set_ctime(safe_ns(timespec_ns(st.st_ctim)));
  item.set_uid(int64_t(st.st_uid));
  item.set_gid(int64_t(st.st_gid));
  if (!numeric_ids) {
    if (auto user = platform::uid2user(st.st_uid)) item.set_user(std::move(*user));
    if (auto group = platform::gid2group(st.st_gid)) item.set_group(std::move(*group));
  }
}

Value::Map MetadataCollector::stat_ext_attrs(const struct ::stat& st, const std::string& path,
                                             std::optional<int> fd, const PrefetchedFile* ahead) const {
  Value::Map m;
  if (ahead && !ahead->ext_ok) ahead = nullptr;
  if (!noflags) {
    uint32_t flags = ahead ? ahead->bsd_flags : backup_io("extended stat (flags)").run([&] {
      return platform::get_flags(path, st, fd);
    });
    put(m, "bsdflags", int64_t(flags));
  }
  if (!noxattrs) {
    auto xs = ahead ? ahead->xattrs : backup_io("extended stat (xattrs)").run([&] {
      return fd ? xattr::get_all(*fd) : xattr::get_all(path, false);
    });
    std::erase_if(xs, [](const auto& x) { return xattr::is_acl_attribute(x.first.data); });
    std::sort(xs.begin(), xs.end(), [](const auto& a, const auto& b) { return a.first.data < b.first.data; });
    Value::Map xm;
    for (auto& [name, value] : xs) xm.emplace_back(Value(std::move(name)), Value(std::move(value)));
    put(m, "xattrs", std::move(xm));
  }
  if (!noacls && !(ahead && ahead->no_acl && !S_ISDIR(st.st_mode))) {
    platform::AclMap acl;
    backup_io("extended stat (ACLs)").run([&] { platform::acl_get(path, acl, st, numeric_ids, fd); });
    for (auto& [k, v] : acl) m.emplace_back(Value(k), Value(std::move(v)));
  }
  return m;
}

Value::Map MetadataCollector::stat_attrs(const struct ::stat& st, const std::string& path,
                                         std::optional<int> fd) const {
  Value::Map m = stat_simple_attrs(st);
  Value::Map ext = stat_ext_attrs(st, path, fd);
  m.insert(m.end(), std::make_move_iterator(ext.begin()), std::make_move_iterator(ext.end()));
  return m;
}

// ---- cached_hash ----

HashedChunk cached_hash(const Chunk& chunk, const Key& key) {
  int alloc = chunk.meta.allocation;
  if (alloc == CH_DATA) return {key.id_hash(chunk.bytes()), chunk.bytes()};
  if (alloc != CH_ALLOC && alloc != CH_HOLE) throw InternalError("unexpected allocation type");
  int64_t size = chunk.meta.size;
  ZELK_CHECK(size >= 0 && size <= MAX_DATA_SIZE, "all-zero piece larger than the zero buffer");
  std::string_view data = zeros().substr(0, size_t(size));
  auto& cache = zero_ids();
  std::string ck = zero_cache_key(key, size);
  if (auto hit = cache.ids.get(ck)) return {hit->get(), data};
  ++cache.misses;
  std::string id = key.id_hash(data);
  cache.ids.set(ck, id);
  return {std::move(id), data};
}

int64_t cached_hash_zero_misses() { return zero_ids().misses; }
void cached_hash_clear_for_tests() {
  zero_ids().ids.clear();
  zero_ids().misses = 0;
}

// A data piece made ready for the store: its id and either the finished stored object
// (`formatted`) or its compressed bytes with their metadata (encrypted when stored).
struct PreparedPiece {
  std::string id;
  std::string cdata;
  bool formatted = false;
  CompressionMeta c;
  StableDict meta;
  int64_t size = 0;
  double hashing_time = 0;
};

namespace {

// The first pieces of a file: two, or fewer at its end, or one and the read failure after it.
struct LeadingPieces {
  std::optional<Chunk> first, second;
  std::exception_ptr read_error;
  bool whole() const { return !second && !read_error; }
};

// Which failures of reading the second piece are kept until the first piece is stored.
enum class KeptFailures { per_file, all };

// Reads the leading pieces; a read failure after the first piece is kept (the first is stored
// before it surfaces, as the one-thread loop does). With per_file, anything but a per-file
// failure (signals) propagates at once.
LeadingPieces read_leading_pieces(const ChunkIter& pieces, KeptFailures kept = KeptFailures::per_file) {
  LeadingPieces lead;
  lead.first = pieces();
  if (!lead.first) return lead;
  try {
    lead.second = pieces();
  } catch (const BackupFailure&) {
    lead.read_error = std::current_exception();
  } catch (...) {
    if (kept == KeptFailures::per_file) throw;
    lead.read_error = std::current_exception();
  }
  return lead;
}


// A piece read but not stored yet: a data piece on its way through the workers, or any
// other piece (zero runs, holes: their ids come from this thread's all-zero cache) kept as is.
struct PendingPiece {
  std::optional<Chunk> kept;
  std::future<PreparedPiece> prepared;
  size_t bytes = 0;
};

// Pieces read ahead of the store at most, per worker, and their bytes: 8 MiB per worker, 16 MiB
// in all. The walking thread stores in order, so it waits for the oldest piece: with 8 MiB in
// all (a single largest piece of the default chunker fills that) it waited most of the time once
// the chunker no longer copied or read on that thread. A 1 GiB create of large files on 4
// workers took 1.7 s with 8 MiB, 1.6 s with 16 MiB and 1.1-1.6 s with 32 MiB; but 32 MiB raised
// the first create's peak RSS on a real tree by about 40 MB (from 0.4 to 0.6 of restic's), 16 MiB
// by about 15 MB. A byte in flight is held as read (in the chunker's blocks) and as prepared.
constexpr size_t kPiecesPerWorker = 3;
constexpr size_t kPipelineBytesPerWorker = size_t{8} << 20;
constexpr size_t kPipelineBytesMost = size_t{16} << 20;

// Whole small files queued at most (entries, and bytes of their pieces), and the pieces
// and bytes that go to a worker as one task (so the hand-over costs little per file).
constexpr size_t kQueueEntries = 2048;
constexpr size_t kQueueBytes = size_t{16} << 20;
constexpr size_t kBatchPieces = 32;
constexpr size_t kBatchBytes = size_t{1} << 20;

// Pieces of several small files, prepared by one worker in one go.
struct PieceBatch {
  std::vector<std::string> data;
  std::vector<PreparedPiece> out;
  std::exception_ptr error;
  std::promise<void> done;
  std::shared_future<void> ready{done.get_future().share()};
  size_t bytes = 0;
  bool submitted = false;
};

// A queued small file (its piece in a batch, or kept here) or a step of the walk.
struct DeferredEntry {
  std::shared_ptr<PieceBatch> batch;
  size_t index = 0;
  std::optional<Chunk> kept;
  bool has_piece = false;
  Item item;
  Statistics* stats = nullptr;
  bool show_progress = false;
  std::function<void(Item&)> finish;
  std::function<void()> step;
  size_t bytes = 0;
};

}  // namespace

struct ChunksProcessor::Deferred {
  std::deque<DeferredEntry> entries;
  size_t bytes = 0;
  std::shared_ptr<PieceBatch> open;  // still filling: not handed to a worker yet
  bool finishing = false;
};

// ---- ChunksProcessor ----

ChunksProcessor::ChunksProcessor(Key& key, ChunkCache& cache, AddItemFn add_item, CheckpointFn prepare_checkpoint,
                                 CheckpointFn write_checkpoint, ChunksProcessorOptions options)
    : key(key),
      cache(cache),
      add_item(std::move(add_item)),
      prepare_checkpoint(std::move(prepare_checkpoint)),
      write_checkpoint(std::move(write_checkpoint)),
      rechunkify(options.rechunkify),
      checkpoint_interval(options.checkpoint_interval),
      last_checkpoint(monotonic()),
      checkpoint_volume(options.checkpoint_volume),
      poll_replies(std::move(options.poll_replies)),
      workers_wanted_(options.workers),
      repo_objs_(options.repo_objs) {}

ChunksProcessor::~ChunksProcessor() {
  // Workers first: their tasks use the encryptors and the codec. What is still queued is
  // dropped unstored (no reference was taken for it).
  workers_.reset();
  deferred_.reset();
}

TaskPool* ChunksProcessor::workers_for(const ChunkProcessorFn& chunk_processor) {
  // One thread where asked for, for a caller's own store and for version-1 objects (their
  // envelope is the compressed data itself).
  if (workers_wanted_ <= 1 || chunk_processor || !repo_objs_ || !repo_objs_->compressor ||
      dynamic_cast<const RepoObj1*>(repo_objs_))
    return nullptr;
  if (!workers_) {
    // One encryptor per worker, made here; none for a key whose envelopes stay on this thread.
    encryptors_ = key.make_encryptors(workers_wanted_);
    workers_ = std::make_unique<TaskPool>(workers_wanted_);
  }
  return workers_.get();
}

PreparedPiece ChunksProcessor::prepare_piece(std::string_view data) const {
  PreparedPiece r;
  double started = monotonic();
  r.id = key.id_hash(data);
  r.hashing_time = monotonic() - started;
  r.size = int64_t(data.size());
  if (KeyEncryptor* enc = worker_encryptor(encryptors_)) {
    // The object as the store call would format it (the envelopes by this worker's own
    // cipher context); the walking thread only decides whether to store it.
    r.cdata = repo_objs_->format(*enc, r.id, StableDict(), data);
    r.formatted = true;
    return r;
  }
  r.c = compression_meta_from(StableDict());
  r.cdata = repo_objs_->compressor->compress(r.c, data);
  compression_meta_into(r.meta, r.c);
  return r;
}

ChunkListEntry ChunksProcessor::store_piece(ChunkCache& cache, const Chunk& chunk, Statistics& stats) {
  double started = monotonic();
  HashedChunk h = cached_hash(chunk, key);
  stats.hashing_time += monotonic() - started;
  ChunkListEntry e = cache.add_chunk(h.id, StableDict(), h.data, stats, {.wait = false});
  if (poll_replies) poll_replies();
  return e;
}

ChunkListEntry ChunksProcessor::store_prepared(ChunkCache& cache, PreparedPiece& r, Statistics& stats) {
  stats.hashing_time += r.hashing_time;
  AddChunkOptions o;
  o.wait = false;
  o.compress = false;
  o.formatted = r.formatted;
  if (r.formatted) o.take = &r.cdata;  // stored and then dropped: the store may keep it instead of a copy
  o.size = r.size;
  o.ctype = r.c.ctype;
  o.clevel = r.c.clevel;
  ChunkListEntry e = cache.add_chunk(r.id, r.meta, r.cdata, stats, o);
  if (poll_replies) poll_replies();
  return e;
}

void ChunksProcessor::piece_stored(Item& item, ChunkList& chunks, ChunkListEntry e, Statistics& stats,
                                   bool show_progress) {
  chunks.push_back(std::move(e));
  current_volume += int64_t(chunks.back().size());
  if (show_progress) stats.show_progress(item.path(), false, nullptr, 0.2);
  bool sigint = false;
  if (checkpoint_due(sigint)) {
    item.set_chunks(chunks);
    checkpoint(item, sigint);
  }
}

// One file's pieces as they are stored: by the caller's processor or into the cache, each
// entry then added to the list built aside.
struct ChunksProcessor::FileStore {
  ChunksProcessor& p;
  Item& item;
  ChunkCache& cache;
  Statistics& stats;
  bool show_progress;
  const ChunkProcessorFn& chunk_processor;
  ChunkList& chunks;

  ChunkListEntry store(const Chunk& chunk) {
    if (chunk_processor) return chunk_processor(chunk);
    return p.store_piece(cache, chunk, stats);
  }
  void stored(ChunkListEntry e) { p.piece_stored(item, chunks, std::move(e), stats, show_progress); }
};

void ChunksProcessor::process_file_chunks(Item& item, ChunkCache& cache, Statistics& stats, bool show_progress,
                                          const ChunkIter& chunk_iter, const ChunkProcessorFn& chunk_processor) {
  // Small files queued before this one are stored first, in order.
  drain();
  item.set_chunks({});
  if (rechunkify && item.has_chunks_healthy()) item.del_chunks_healthy();
  // Built aside and handed to the item at checkpoints and at the end, so that a long
  // file costs no quadratic copying; on a failure the item holds what was stored.
  ChunkList chunks;
  FileStore f{*this, item, cache, stats, show_progress, chunk_processor, chunks};
  TaskPool* workers = workers_for(chunk_processor);
  try {
    if (workers) store_pipelined(f, chunk_iter, *workers);
    else store_in_turn(f, chunk_iter);
  } catch (...) {
    item.set_chunks(std::move(chunks));
    throw;
  }
  item.set_chunks(std::move(chunks));
}

void ChunksProcessor::store_in_turn(FileStore& f, const ChunkIter& chunk_iter) {
  while (auto chunk = chunk_iter()) {
    chunk->join();
    f.stored(f.store(*chunk));
  }
}

void ChunksProcessor::store_pipelined(FileStore& f, const ChunkIter& chunk_iter, TaskPool& workers) {
  // The pieces are read in order, their ids and compressed bytes made on the workers, and
  // each is stored here, in order, once ready: the same dedup decisions, store calls,
  // checkpoints and chunk list as store_in_turn. Only a file of two pieces or more uses them.
  std::deque<PendingPiece> window;
  size_t window_bytes = 0;
  auto submit = [&](Chunk chunk) {
    PendingPiece p;
    if (chunk.meta.allocation != CH_DATA) {
      p.kept = std::move(chunk);
    } else {
      p.bytes = size_t(chunk.meta.size);
      // A piece that spans read blocks is joined there too, off this thread; its blocks are
      // reused once the worker is done with it.
      p.prepared = workers.submit([this, chunk = std::move(chunk)]() mutable {
        chunk.join();
        PreparedPiece r = prepare_piece(chunk.bytes());
        chunk = Chunk();
        return r;
      });
    }
    window_bytes += p.bytes;
    window.push_back(std::move(p));
  };
  auto store_front = [&] {
    PendingPiece p = std::move(window.front());
    window.pop_front();
    window_bytes -= p.bytes;
    if (p.kept) {
      f.stored(f.store(*p.kept));
      return;
    }
    PreparedPiece r = p.prepared.get();
    f.stored(store_prepared(f.cache, r, f.stats));
  };
  const size_t max_pieces = kPiecesPerWorker * workers.size();
  const size_t max_bytes = std::min(kPipelineBytesPerWorker * workers.size(), kPipelineBytesMost);
  // While a read of input that stalls (a pipe) waits, the pieces read so far are stored as
  // they become ready, and a due checkpoint written, as the one-thread loop has done by then;
  // not once the input goes on. A piece still being prepared does not hold up the input.
  auto front_ready = [&] {
    const PendingPiece& p = window.front();
    return p.kept || p.prepared.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  BeforeReadWait before_wait([&] {
    while (!window.empty() && front_ready()) store_front();
    return !window.empty();
  });
  bool reading = false;
  try {
    LeadingPieces lead = read_leading_pieces(chunk_iter, KeptFailures::all);
    if (lead.first && !lead.second) {
      // One piece (or a failure after it): nothing to overlap, so no hand-over.
      lead.first->join();
      f.stored(f.store(*lead.first));
      if (lead.read_error) std::rethrow_exception(lead.read_error);
    } else if (lead.first) {
      submit(std::move(*lead.first));
      submit(std::move(*lead.second));
      while (true) {
        while (!window.empty() && (window.size() >= max_pieces || window_bytes >= max_bytes)) store_front();
        reading = true;
        std::optional<Chunk> chunk = chunk_iter();
        reading = false;
        if (!chunk) break;
        submit(std::move(*chunk));
      }
      while (!window.empty()) store_front();
    }
  } catch (const BeforeReadWait::Failed&) {
    // Storing before the wait failed: that failure passes as it is, never as a read failure.
    window.clear();
    before_wait.rethrow();
  } catch (...) {
    // A failure of reading: the pieces read before it are stored first, as store_in_turn
    // stores each piece before it reads the next (a failure while storing them wins).
    if (reading && !window.empty()) {
      try {
        while (!window.empty()) store_front();
      } catch (...) {
        window.clear();
        throw;
      }
    }
    window.clear();
    throw;
  }
}

bool ChunksProcessor::can_spread() { return workers_for({}) != nullptr; }

void ChunksProcessor::defer_file(Item item, std::optional<Chunk> piece, Statistics& stats, bool show_progress,
                                 std::function<void(Item&)> finish) {
  ZELK_CHECK(workers_, "small files are queued only with workers");
  if (!deferred_) deferred_ = std::make_unique<Deferred>();
  Deferred& d = *deferred_;
  DeferredEntry e;
  e.item = std::move(item);
  e.stats = &stats;
  e.show_progress = show_progress;
  e.finish = std::move(finish);
  if (piece) {
    e.has_piece = true;
    if (piece->meta.allocation != CH_DATA) {
      e.kept = std::move(*piece);
    } else {
      if (!d.open) d.open = std::make_shared<PieceBatch>();
      e.batch = d.open;
      e.index = d.open->data.size();
      e.bytes = size_t(piece->meta.size);
      d.open->bytes += e.bytes;
      d.open->data.push_back(piece->take_string());
    }
  }
  d.bytes += e.bytes;
  d.entries.push_back(std::move(e));
  if (d.open && (d.open->data.size() >= kBatchPieces || d.open->bytes >= kBatchBytes)) submit_open_batch();
  pump();
}

void ChunksProcessor::in_order(std::function<void()> step) {
  if (!deferred_ || deferred_->entries.empty()) {
    step();
    return;
  }
  DeferredEntry e;
  e.step = std::move(step);
  deferred_->entries.push_back(std::move(e));
  pump();
}

void ChunksProcessor::submit_open_batch() {
  std::shared_ptr<PieceBatch> b = std::move(deferred_->open);
  b->submitted = true;
  b->out.resize(b->data.size());
  // The batch reports through its own promise; the pool's future is not needed.
  (void)workers_->submit([this, b] {
    try {
      for (size_t i = 0; i < b->data.size(); ++i) {
        b->out[i] = prepare_piece(b->data[i]);
        std::string().swap(b->data[i]);
      }
    } catch (...) {
      b->error = std::current_exception();
    }
    b->done.set_value();
  });
}

void ChunksProcessor::pump() {
  Deferred& d = *deferred_;
  // A Ctrl-C asks for a checkpoint at the next stored piece: everything queued goes now.
  bool all = sig_int().action_triggered();
  while (!d.entries.empty()) {
    DeferredEntry& front = d.entries.front();
    bool must = all || d.entries.size() > kQueueEntries || d.bytes > kQueueBytes;
    if (front.batch && !must) {
      if (!front.batch->submitted) break;
      if (front.batch->ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
    }
    finish_front();
  }
}

bool ChunksProcessor::store_ready() {
  if (!deferred_) return false;
  if (deferred_->open) submit_open_batch();
  pump();
  return !deferred_->entries.empty();
}

void ChunksProcessor::drain() {
  if (!deferred_) return;
  while (!deferred_->entries.empty()) finish_front();
}

void ChunksProcessor::finish_front() {
  Deferred& d = *deferred_;
  ZELK_CHECK(!d.finishing, "queued files finished from within a queued file");
  DeferredEntry e = std::move(d.entries.front());
  d.entries.pop_front();
  d.bytes -= e.bytes;
  d.finishing = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{d.finishing};
  if (e.batch && !e.batch->submitted) submit_open_batch();
  try {
    if (e.step) {
      e.step();
      return;
    }
    if (rechunkify && e.item.has_chunks_healthy()) e.item.del_chunks_healthy();
    e.item.set_chunks({});
    ChunkList chunks;
    if (e.has_piece) {
      ChunkListEntry c;
      if (e.kept) {
        c = store_piece(cache, *e.kept, *e.stats);
      } else {
        e.batch->ready.wait();
        if (e.batch->error) std::rethrow_exception(e.batch->error);
        PreparedPiece r = std::move(e.batch->out[e.index]);
        c = store_prepared(cache, r, *e.stats);
      }
      piece_stored(e.item, chunks, std::move(c), *e.stats, e.show_progress);
    }
    e.item.set_chunks(std::move(chunks));
    e.finish(e.item);
  } catch (const BackupFailure& err) {
    // Never mistaken for a failure of the file the walk is at: this file would be lost.
    throw InternalError("queued file " + e.item.path() + ": " + err.get_message());
  }
}

bool ChunksProcessor::checkpoint_due(bool& sigint) const {
  sigint = sig_int().action_triggered();
  return sigint || (checkpoint_interval > 0 && monotonic() - last_checkpoint > checkpoint_interval) ||
         (checkpoint_volume > 0 && current_volume - last_volume_checkpoint >= checkpoint_volume);
}

void ChunksProcessor::checkpoint(const Item& item, bool sigint) {
  if (sigint) logger.info("checkpoint requested: starting checkpoint creation...");
  write_part_file(item);
  last_checkpoint = monotonic();
  last_volume_checkpoint = current_volume;
  if (sigint) {
    sig_int().action_completed();
    logger.info("checkpoint requested: finished checkpoint creation!");
  }
}

bool ChunksProcessor::maybe_checkpoint(Item& item) {
  bool sigint = false;
  if (!checkpoint_due(sigint)) return false;
  checkpoint(item, sigint);
  return true;
}

void ChunksProcessor::write_part_file(const Item& item) {
  if (prepare_checkpoint) prepare_checkpoint();
  Item part = item;
  part.get_size(true, true);
  part.set_path(item.path() + ".zelk_part");
  add_item(part, false, nullptr);
  if (write_checkpoint) write_checkpoint();
}

// ---- FilesystemObjectProcessors ----

FilesystemObjectProcessors::FilesystemObjectProcessors(MetadataCollector& metadata_collector, ChunkCache& cache,
                                                       Key& key, AddItemFn add_item,
                                                       ProcessFileChunksFn process_file_chunks,
                                                       const ChunkerParams& chunker_params,
                                                       FilesystemObjectProcessorsOptions options)
    : metadata_collector(metadata_collector),
      cache(cache),
      key(key),
      add_item(std::move(add_item)),
      process_file_chunks(std::move(process_file_chunks)),
      show_progress(options.show_progress),
      print_file_status(options.file_status_printer
                            ? std::move(options.file_status_printer)
                            : FileStatusPrinter([](const std::string&, const std::string&) {})),
      stats(options.log_json, options.iec),
      cwd(current_dir()),
      chunker(get_chunker(chunker_params, key.chunk_seed, options.sparse)),
      spread_(options.spread) {}

FilesystemObjectProcessors::ProcessFileChunksFn FilesystemObjectProcessors::bind(ChunksProcessor& chunks_processor) {
  return [&chunks_processor](Item& item, ChunkCache& cache, Statistics& stats, bool show_progress,
                             const ChunkIter& chunk_iter) {
    chunks_processor.process_file_chunks(item, cache, stats, show_progress, chunk_iter);
  };
}

std::optional<std::string> FilesystemObjectProcessors::create_helper(const std::string& path,
                                                                     const struct ::stat& st,
                                                                     std::optional<std::string> status,
                                                                     bool hardlinkable, const Body& body) {
  Item item;
  item.set_path(make_path_safe(path));
  HardLinkKey hl_key{uint64_t(st.st_ino), uint64_t(st.st_dev)};
  bool first_member = false;
  std::optional<ChunkList> hl_chunks;
  if (hardlinkable && st.st_nlink > 1) {
    // The group's members share one chunk list: the queue is emptied, and this item
    // is made and added at once.
    if (spread_) spread_->drain();
    status = "h";
    auto known = hlm.retrieve(hl_key);
    if (!known) first_member = true;
    else hl_chunks = std::move(*known);
    item.set_hlid(hardlink_id_from_inode(hl_key.first, hl_key.second).data);
  }
  handed_over_ = false;
  body(item, status, hl_chunks ? &*hl_chunks : nullptr);
  if (handed_over_) return status;  // the queue adds it, in walk order
  if (first_member) {
    add_item(item, true, &stats);
    hlm.remember(hl_key, item.has_chunks() ? std::optional<ChunkList>(item.chunks()) : std::nullopt);
  } else if (spread_) {
    spread_->in_order([this, item = std::move(item)]() mutable { add_item(item, true, &stats); });
  } else {
    add_item(item, true, &stats);
  }
  return status;
}

std::optional<std::string> FilesystemObjectProcessors::process_dir_with_fd(const std::string& path, int fd,
                                                                           const struct ::stat& st) {
  return create_helper(path, st, "d", false, [&](Item& item, std::optional<std::string>&, const ChunkList*) {
    item.update(metadata_collector.stat_attrs(st, path, fd));
  });
}

std::optional<std::string> FilesystemObjectProcessors::process_dir(const std::string& path,
                                                                   std::optional<int> parent_fd,
                                                                   const std::optional<std::string>& name,
                                                                   const struct ::stat& st) {
  return create_helper(path, st, "d", false, [&](Item& item, std::optional<std::string>&, const ChunkList*) {
    OsOpen f(flags_dir, path, parent_fd, name, true, "dir_open");
    struct ::stat cur = stat_update_check(st, fstat_labelled(f.fd(), "fstat"));
    item.update(metadata_collector.stat_attrs(cur, path, f.fd()));
  });
}

std::optional<std::string> FilesystemObjectProcessors::process_fifo(const std::string& path,
                                                                    std::optional<int> parent_fd,
                                                                    const std::optional<std::string>& name,
                                                                    const struct ::stat& st) {
  return create_helper(path, st, "f", true, [&](Item& item, std::optional<std::string>&, const ChunkList*) {
    OsOpen f(flags_normal, path, parent_fd, name, true);
    struct ::stat cur = stat_update_check(st, fstat_labelled(f.fd(), "fstat"));
    item.update(metadata_collector.stat_attrs(cur, path, f.fd()));
  });
}

std::optional<std::string> FilesystemObjectProcessors::process_dev(const std::string& path,
                                                                   std::optional<int> parent_fd,
                                                                   const std::optional<std::string>& name,
                                                                   const struct ::stat& st,
                                                                   const std::string& dev_type) {
  return create_helper(path, st, dev_type, true, [&](Item& item, std::optional<std::string>&, const ChunkList*) {
    struct ::stat fresh = backup_io("stat").run([&] { return os_stat(path, parent_fd, name.value_or(""), false); });
    struct ::stat cur = stat_update_check(st, fresh);
    item.set_rdev(int64_t(cur.st_rdev));
    item.update(metadata_collector.stat_attrs(cur, path));
  });
}

std::optional<std::string> FilesystemObjectProcessors::process_symlink(const std::string& path,
                                                                       std::optional<int> parent_fd,
                                                                       const std::optional<std::string>& name,
                                                                       const struct ::stat& st) {
  return create_helper(path, st, "s", true, [&](Item& item, std::optional<std::string>&, const ChunkList*) {
    item.set_target(backup_io("readlink").run([&] { return readlink_at(path, parent_fd, name); }));
    item.update(metadata_collector.stat_attrs(st, path));
  });
}

std::optional<std::string> FilesystemObjectProcessors::process_pipe(const std::string& path, ChunkCache& cache,
                                                                    int fd, mode_t mode,
                                                                    const std::optional<std::string>& user,
                                                                    const std::optional<std::string>& group) {
  print_file_status("i", path);
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  if (user) {
    uid = platform::user2uid(user);
    if (!uid) throw Error("no such user: " + *user);
  }
  if (group) {
    gid = platform::group2gid(group);
    if (!gid) throw Error("no such group: " + *group);
  }
  int64_t t = int64_t(::time(nullptr)) * 1000000000LL;
  Item item;
  item.set_path(path);
  item.set_mode(int64_t((mode & 0107777) | 0100000));
  item.set_mtime(t);
  item.set_atime(t);
  item.set_ctime(t);
  if (user) item.set_user(*user);
  if (group) item.set_group(*group);
  if (uid) item.set_uid(int64_t(*uid));
  if (gid) item.set_gid(int64_t(*gid));
  releasing_chunks_on_failure(cache, stats, item, [&] {
    process_file_chunks(item, cache, stats, show_progress, read_labelled(chunker.chunkify({}, fd, true)));
  });
  item.get_size(true);
  stats.nfiles += 1;
  add_item(item, true, &stats);
  return std::nullopt;
}

// What the steps of process_file share for one regular file.
struct FilesystemObjectProcessors::FileRun {
  const std::string& path;
  std::optional<int> parent_fd;
  const std::optional<std::string>& name;
  const struct ::stat& st;  // the walker's
  ChunkCache& cache;
  int flags;
  bool last_try;
  std::unique_ptr<PrefetchedFile> ahead;  // what was read ahead, while its metadata serves the item
  std::optional<OsOpen> f{};              // open once the contents are read (or without read-ahead)
  std::optional<InfoActivity> activity{}; // SIGUSR1 shows how far into the file the read has come
  struct ::stat cur {};                   // the first stat, which the item's metadata come from
  bool special = false;                   // a device or FIFO read as contents
  std::string hashed_path{}, path_hash{}; // the files cache's key (not for special files)
};

namespace {

// The leading pieces again, then their read failure, then the rest of `rest`.
ChunkIter replay_then(LeadingPieces lead, ChunkIter rest) {
  auto replay = std::make_shared<std::vector<std::optional<Chunk>>>();
  replay->push_back(std::move(lead.first));
  if (lead.second) replay->push_back(std::move(lead.second));
  return [replay, read_error = lead.read_error, next = std::move(rest), at = size_t(0)]() mutable
         -> std::optional<Chunk> {
    if (at < replay->size()) return std::move((*replay)[at++]);
    if (read_error) std::rethrow_exception(std::exchange(read_error, nullptr));
    return next();
  };
}

std::vector<std::string> chunk_ids_of(const Item& item) {
  std::vector<std::string> ids;
  ids.reserve(item.chunks().size());
  for (const auto& c : item.chunks()) ids.emplace_back(c.id());
  return ids;
}

bool ctime_differs(const struct ::stat& a, const struct ::stat& b) {
  return a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec;
}

}  // namespace

std::optional<std::string> FilesystemObjectProcessors::process_file(const std::string& path,
                                                                    std::optional<int> parent_fd,
                                                                    const std::optional<std::string>& name,
                                                                    const struct ::stat& st, int flags,
                                                                    bool last_try,
                                                                    std::unique_ptr<PrefetchedFile> ahead) {
  ZELK_PROFILE_SCOPE("create.process_file");
  // A FIFO's open waits for a writer and its reads for data: what is queued is stored first,
  // so that its checkpoints do not wait with it.
  if (spread_ && is_special(st.st_mode)) spread_->drain();
  if (ahead && !read_ahead_serves(*ahead)) ahead.reset();
  return create_helper(path, st, std::nullopt, true,
                       [&](Item& item, std::optional<std::string>& status, const ChunkList* hl_chunks) {
    FileRun run{path, parent_fd, name, st, cache, flags, last_try, std::move(ahead)};
    take_first_stat(run, item);
    releasing_chunks_on_failure(cache, stats, item, [&] {
      if (hl_chunks) {
        reuse_hardlink_chunks(run, item, *hl_chunks);
      } else if (store_contents(run, item, status)) {
        return;  // queued: the queue finishes and adds the item
      }
      std::optional<int> fd;
      if (run.f) fd = run.f->fd();
      item.update(metadata_collector.stat_ext_attrs(run.cur, path, fd, run.ahead.get()));
      item.get_size(true);
      stats.nfiles += 1;  // only once nothing can fail any more
    });
  });
}

bool FilesystemObjectProcessors::read_ahead_serves(const PrefetchedFile& ahead) const {
  // Opened and stated, its flags and attributes read, and no ACL to read (the only one
  // that needs the descriptor).
  return ahead.opened && ahead.ext_ok && (metadata_collector.noacls || ahead.no_acl);
}

struct ::stat FilesystemObjectProcessors::open_for_reading(FileRun& run) {
  run.f.emplace(run.flags, run.path, run.parent_fd, run.name, true);
  run.activity.emplace([&path = run.path, fd = run.f->fd()] { return backup_file_report(path, fd); });
  return fstat_labelled(run.f->fd(), "fstat");
}

void FilesystemObjectProcessors::take_first_stat(FileRun& run, Item& item) {
  // With the read-ahead the file was opened, stated and closed on a worker: the item is
  // made from that stat, and the file is opened again only when its contents are read.
  run.cur = stat_update_check(run.st, run.ahead ? run.ahead->fst : open_for_reading(run));
  metadata_collector.set_simple_attrs(item, run.cur);
  run.special = is_special(run.cur.st_mode);
  // Contents read from a device or FIFO are stored (and extracted) as a regular file.
  if (run.special) item.set_mode(int64_t(S_IFREG | (run.cur.st_mode & 07777)));
}

void FilesystemObjectProcessors::reuse_hardlink_chunks(FileRun& run, Item& item, const ChunkList& hl_chunks) {
  ChunkList chunks;
  chunks.reserve(hl_chunks.size());
  for (const auto& c : hl_chunks) chunks.push_back(run.cache.chunk_incref(c.id(), stats, int64_t(c.size())));
  item.set_chunks(std::move(chunks));
}

bool FilesystemObjectProcessors::store_contents(FileRun& run, Item& item, std::optional<std::string>& status) {
  status = files_cache_status(run, item);
  if (!item.has_chunks() && run.ahead) reopen_after_read_ahead(run);
  print_file_status(*status, run.path);
  if (!item.has_chunks()) {
    switch (read_contents(run, item, status)) {
      case ContentsRead::queued: return true;
      case ContentsRead::changed: return false;  // "C": the walker reports and counts it
      case ContentsRead::stored: break;
    }
  }
  stats.files_stats[(*status)[0]] += 1;
  status.reset();  // printed above
  return false;
}

std::string FilesystemObjectProcessors::files_cache_status(FileRun& run, Item& item) {
  if (run.special) return "A";  // never known to the files cache
  run.hashed_path = join_cwd(cwd, run.path);
  double started = monotonic();
  run.path_hash = key.id_hash(run.hashed_path);
  stats.hashing_time += monotonic() - started;
  auto [known, ids] = run.cache.file_known_and_unchanged(run.hashed_path, run.path_hash, run.cur);
  if (!ids) return known ? "M" : "A";
  return reuse_cached_chunks(run, item, *ids) ? "U" : "M";
}

bool FilesystemObjectProcessors::reuse_cached_chunks(FileRun& run, Item& item, const std::vector<std::string>& ids) {
  // Queued files may store chunks this list needs, and the references are taken now.
  if (spread_) spread_->drain();
  if (!std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return run.cache.seen_chunk(id) != 0; }))
    return false;
  ChunkList chunks;
  chunks.reserve(ids.size());
  for (const auto& id : ids) chunks.push_back(run.cache.chunk_incref(id, stats));
  item.set_chunks(std::move(chunks));
  return true;
}

void FilesystemObjectProcessors::reopen_after_read_ahead(FileRun& run) {
  // Read from a descriptor of the very file that was stated: anything else means it
  // changed since (and the walk tries again, as for a change while reading).
  struct ::stat fresh = open_for_reading(run);
  if (!same_file_state(run.cur, fresh)) throw BackupError("file changed while we read it!");
  // Flags and attributes are read after the contents, as without read-ahead.
  run.ahead.reset();
}

FilesystemObjectProcessors::ContentsRead FilesystemObjectProcessors::read_contents(
    FileRun& run, Item& item, std::optional<std::string>& status) {
  // Views of the read blocks: a piece is copied (if at all) where it is prepared.
  ChunkIter pieces = read_labelled(chunker.chunkify({}, run.f->fd(), true));
  if (spread_ && !run.special && run.st.st_nlink <= 1 && spread_->can_spread()) {
    // A file of at most one piece is read whole here and queued: its piece is made ready on
    // a worker while the walk goes on, and it is stored and added in turn.
    LeadingPieces lead = read_leading_pieces(pieces);
    if (lead.whole()) {
      queue_small_file(run, item, status, std::move(lead.first));
      return ContentsRead::queued;
    }
    // More pieces (or a failure after the first): the usual way, from what was read.
    pieces = replay_then(std::move(lead), std::move(pieces));
  }
  process_file_chunks(item, run.cache, stats, show_progress, pieces);
  // The second stat is taken for special files too (its failure is theirs as well).
  const bool changed = changed_while_read(run) && !run.special;
  if (changed) {
    if (!run.last_try) throw BackupError("file changed while we read it!");
    status = "C";
    return ContentsRead::changed;
  }
  if (!run.special) run.cache.memorize_file(run.hashed_path, run.path_hash, run.cur, chunk_ids_of(item));
  return ContentsRead::stored;
}

bool FilesystemObjectProcessors::changed_while_read(FileRun& run) {
  stats.chunking_time = chunker.chunking_time();
  return ctime_differs(run.cur, fstat_labelled(run.f->fd(), "fstat2"));
}

void FilesystemObjectProcessors::queue_small_file(FileRun& run, Item& item, std::optional<std::string>& status,
                                                  std::optional<Chunk> piece) {
  const bool changed = changed_while_read(run);
  if (changed && !run.last_try) throw BackupError("file changed while we read it!");
  Value::Map ext = metadata_collector.stat_ext_attrs(run.cur, run.path, run.f->fd());
  const char letter = (*status)[0];
  if (changed) status = "C";
  else status.reset();  // printed above
  spread_->defer_file(std::move(item), std::move(piece), stats, show_progress,
                      [this, hashed_path = run.hashed_path, path_hash = run.path_hash, cur = run.cur, changed,
                       letter, ext = std::move(ext)](Item& item) mutable {
                        if (!changed) {
                          cache.memorize_file(hashed_path, path_hash, cur, chunk_ids_of(item));
                          stats.files_stats[letter] += 1;
                        }
                        item.update(std::move(ext));
                        item.get_size(true);
                        stats.nfiles += 1;
                        add_item(item, true, &stats);
                      });
  handed_over_ = true;
}

}  // namespace zelk
