// Create-side processors: turn file-system objects into items of an archive being written.
// Owns MetadataCollector (stat and extended metadata), cached_hash (ids with the all-zero
// cache), ChunksProcessor (a file's pieces, checkpoints, ".zelk_part" items) and
// FilesystemObjectProcessors (one operation per file type, hard links, files-cache reuse).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/backup_errors.h"
#include "zelk/cache.h"
#include "zelk/chunker.h"
#include "zelk/crypto/key.h"
#include "zelk/fs_prefetch.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/value.h"
#include "zelk/item.h"

namespace zelk {

// The archive's operations, handed in by whoever owns the archive.
using AddItemFn = std::function<void(Item& item, bool show_progress, Statistics* stats)>;
using CheckpointFn = std::function<void()>;
// Prints one per-item status line ("A", "M", "U", "d", ...) for a path.
using FileStatusPrinter = std::function<void(const std::string& status, const std::string& path)>;
// A lazy sequence of pieces: the next piece, or none at the end.
using ChunkIter = std::function<std::optional<Chunk>()>;
// Stores one piece and returns its chunk-list entry (with the reference it took).
using ChunkProcessorFn = std::function<ChunkListEntry(const Chunk& chunk)>;

// What MetadataCollector leaves out; everything is collected by default.
using MetadataCollectorOptions = MetadataSwitches;

// Turns stat results and extended metadata into item entries (keys of Item).
class MetadataCollector : public MetadataSwitches {
 public:
  explicit MetadataCollector(const MetadataCollectorOptions& options = {});

  // mode, mtime, atime, ctime (birthtime where the stat has one), uid, gid, and unless
  // numeric_ids the user and group names that exist. Times are clamped nanoseconds.
  Value::Map stat_simple_attrs(const struct ::stat& st) const;
  // The same entries set on `item` directly (no map in between: once per file).
  void set_simple_attrs(Item& item, const struct ::stat& st) const;
  // bsdflags, xattrs (sorted by name) and ACL texts, each unless switched off; read from
  // `fd` when given, else from `path` without following links. Throws BackupOSError.
  // With `ahead` (read ahead of the walk, ext_ok), its flags and attributes are used and
  // only an ACL that may exist is read (through `fd` or `path`).
  Value::Map stat_ext_attrs(const struct ::stat& st, const std::string& path, std::optional<int> fd = std::nullopt,
                            const PrefetchedFile* ahead = nullptr) const;
  // Both maps, simple attributes first.
  Value::Map stat_attrs(const struct ::stat& st, const std::string& path, std::optional<int> fd = std::nullopt) const;
};

// The id of a piece and the bytes it stands for. `data` views the chunk's bytes or the
// shared zero buffer, so it lives as long as the chunk (or the process).
struct HashedChunk {
  std::string id;
  std::string_view data;
};
// Data pieces: key.id_hash(data). Zero runs and holes (at most MAX_DATA_SIZE bytes): the id of
// that many zero bytes, from the calling thread's cache of 10 ids per (id-hash function, size).
// Throws InternalError "unexpected allocation type" for any other kind or an oversized run.
HashedChunk cached_hash(const Chunk& chunk, const Key& key);
// Test-only: how many all-zero ids this thread computed (cache misses) so far, and a reset.
int64_t cached_hash_zero_misses();
void cached_hash_clear_for_tests();

// Checkpoint and reply settings of a ChunksProcessor.
struct ChunksProcessorOptions {
  double checkpoint_interval = 0;  // seconds; 0: off
  int64_t checkpoint_volume = 0;   // bytes; 0: off
  bool rechunkify = false;
  std::function<void()> poll_replies = {};  // optional: fetches one finished repository reply without waiting
  // Ids and compression of a file's data pieces on this many threads (1: on the caller's),
  // with the codec whose compressor the store would use; stores stay on the caller's thread.
  unsigned workers = 1;
  const RepoObj* repo_objs = nullptr;
};

class TaskPool;
class RepoObj;
struct PreparedPiece;

// Stores the pieces of one file at a time through the chunk cache and writes checkpoints
// with ".zelk_part" items while a long file is read.
class ChunksProcessor {
 public:
  ChunksProcessor(Key& key, ChunkCache& cache, AddItemFn add_item, CheckpointFn prepare_checkpoint,
                  CheckpointFn write_checkpoint, ChunksProcessorOptions options = {});
  ~ChunksProcessor();
  ChunksProcessor(const ChunksProcessor&) = delete;
  ChunksProcessor& operator=(const ChunksProcessor&) = delete;

  // Replaces item.chunks with the entries of the pieces of `chunk_iter`, stored one by one
  // (by `chunk_processor` when given), with a checkpoint check after each. Pieces may be views
  // (Chunk::views); `chunk_processor` gets them with at most one view. What chunk_iter
  // or the cache throws propagates; the entries stored so far stay in item.chunks.
  void process_file_chunks(Item& item, ChunkCache& cache, Statistics& stats, bool show_progress,
                           const ChunkIter& chunk_iter, const ChunkProcessorFn& chunk_processor = {});
  // Writes a part file when a Ctrl-C checkpoint request, the interval or the volume is due;
  // returns whether it did.
  bool maybe_checkpoint(Item& item);
  // prepare_checkpoint, then a copy of `item` with its size from the chunks so far and the
  // path + ".zelk_part" (sharing the chunks, no references of its own), then write_checkpoint.
  void write_part_file(const Item& item);

  // Whole small files on the workers. Everything below runs on the walking thread; what is
  // queued is stored and finished there, in queue order.
  // Whether one-piece files can be handed to workers (workers exist for this key and codec).
  bool can_spread();
  // Queues a file that has been read whole: its one piece (none for an empty file) is
  // prepared on a worker; once everything queued before is done, it is stored with the
  // checkpoint test as process_file_chunks would, then `finish(item)` runs (the item with its
  // chunk list). May finish earlier entries and waits while the queue is over its bounds.
  void defer_file(Item item, std::optional<Chunk> piece, Statistics& stats, bool show_progress,
                  std::function<void(Item&)> finish);
  // Runs `step` after everything queued (at once when nothing is).
  void in_order(std::function<void()> step);
  // Finishes everything queued, in order. Called before any other store or reference change.
  void drain();
  // Hands on what is queued and finishes, in order, what is ready, without waiting; returns
  // whether anything is left (for the walk while its input waits).
  bool store_ready();

  Key& key;
  ChunkCache& cache;
  AddItemFn add_item;
  CheckpointFn prepare_checkpoint;
  CheckpointFn write_checkpoint;
  bool rechunkify;
  double checkpoint_interval;
  double last_checkpoint;  // monotonic seconds
  int64_t checkpoint_volume;
  int64_t current_volume = 0;
  int64_t last_volume_checkpoint = 0;
  std::function<void()> poll_replies;

 private:
  bool checkpoint_due(bool& sigint) const;
  void checkpoint(const Item& item, bool sigint);
  // Whether this file's data pieces may be prepared on workers (made when first needed).
  TaskPool* workers_for(const ChunkProcessorFn& chunk_processor);

  // A data piece's id and stored form, made on a worker (with its own encryptor).
  PreparedPiece prepare_piece(std::string_view data) const;
  // Stores a piece the one-thread way, or one prepared on a worker; returns its entry.
  ChunkListEntry store_piece(ChunkCache& cache, const Chunk& chunk, Statistics& stats);
  ChunkListEntry store_prepared(ChunkCache& cache, PreparedPiece& piece, Statistics& stats);
  // After a piece is stored: its entry joins the list, the volume and progress follow, and a
  // due checkpoint is written with the list so far.
  void piece_stored(Item& item, ChunkList& chunks, ChunkListEntry entry, Statistics& stats, bool show_progress);
  // The two ways of process_file_chunks: each piece stored before the next is read, or the
  // pieces prepared on the workers and stored in order. They throw what reading or storing does.
  struct FileStore;
  void store_in_turn(FileStore& f, const ChunkIter& chunk_iter);
  void store_pipelined(FileStore& f, const ChunkIter& chunk_iter, TaskPool& workers);
  struct Deferred;
  void pump();
  void submit_open_batch();
  void finish_front();

  unsigned workers_wanted_;
  const RepoObj* repo_objs_;
  std::vector<std::unique_ptr<KeyEncryptor>> encryptors_;  // per worker; outlives the workers
  std::unique_ptr<TaskPool> workers_;
  std::unique_ptr<Deferred> deferred_;
};

// Display and reading settings of FilesystemObjectProcessors.
struct FilesystemObjectProcessorsOptions {
  bool show_progress = false;
  bool sparse = false;  // holes become hole pieces
  bool log_json = false, iec = false;
  FileStatusPrinter file_status_printer = {};  // optional
  // Optional: the ChunksProcessor behind process_file_chunks, when it may take whole small
  // files to its workers (the caller then drains it before saving the archive).
  ChunksProcessor* spread = nullptr;
};

// One operation per file type; each opens the object without following links (and without
// updating its access time), checks it against the walker's stat, builds one item and adds it.
// Per-file failures are BackupError / BackupOSError; then no item is added and every chunk
// reference taken for it has been dropped again.
class FilesystemObjectProcessors {
 public:
  // Same arguments as ChunksProcessor::process_file_chunks (the cursor is wrapped for "read").
  using ProcessFileChunksFn = std::function<void(Item& item, ChunkCache& cache, Statistics& stats, bool show_progress,
                                                 const ChunkIter& chunk_iter)>;
  // (inode, device) of a hard-link group -> the first member's chunk list (absent: none).
  using HardLinkKey = std::pair<uint64_t, uint64_t>;
  using HardLinkMap = HardLinkManager<HardLinkKey, std::optional<ChunkList>>;

  // Throws ValueError for chunker parameters the chunker cannot run with.
  FilesystemObjectProcessors(MetadataCollector& metadata_collector, ChunkCache& cache, Key& key, AddItemFn add_item,
                             ProcessFileChunksFn process_file_chunks, const ChunkerParams& chunker_params,
                             FilesystemObjectProcessorsOptions options = {});
  // process_file_chunks bound to a ChunksProcessor (which must outlive the result).
  static ProcessFileChunksFn bind(ChunksProcessor& chunks_processor);

  // Each returns the status letter for the walker to print, or none when printed already.
  // parent_fd with name opens relative to the parent directory; otherwise `path` is used.
  std::optional<std::string> process_dir_with_fd(const std::string& path, int fd, const struct ::stat& st);
  std::optional<std::string> process_dir(const std::string& path, std::optional<int> parent_fd,
                                         const std::optional<std::string>& name, const struct ::stat& st);
  std::optional<std::string> process_fifo(const std::string& path, std::optional<int> parent_fd,
                                          const std::optional<std::string>& name, const struct ::stat& st);
  // dev_type is "b" or "c".
  std::optional<std::string> process_dev(const std::string& path, std::optional<int> parent_fd,
                                         const std::optional<std::string>& name, const struct ::stat& st,
                                         const std::string& dev_type);
  std::optional<std::string> process_symlink(const std::string& path, std::optional<int> parent_fd,
                                             const std::optional<std::string>& name, const struct ::stat& st);
  // A regular-file item from a stream (fd not owned); prints "i" itself and returns none.
  // Throws Error "no such user: <name>" / "no such group: <name>" for unknown names.
  std::optional<std::string> process_pipe(const std::string& path, ChunkCache& cache, int fd, mode_t mode,
                                          const std::optional<std::string>& user = std::nullopt,
                                          const std::optional<std::string>& group = std::nullopt);
  // A regular file (or a device / FIFO read as contents). Prints and returns none for
  // A, M and U; returns "h" for a later hard-link member and "C" for a file that changed
  // while read on the last try; otherwise such a change throws BackupError
  // "file changed while we read it!". `ahead` is what was read ahead of the walk for this
  // very name (opened with flags_normal, stated, closed again); its stat and metadata are
  // used, and the file is opened again only when its contents are read.
  std::optional<std::string> process_file(const std::string& path, std::optional<int> parent_fd,
                                          const std::optional<std::string>& name, const struct ::stat& st,
                                          int flags = flags_normal, bool last_try = false,
                                          std::unique_ptr<PrefetchedFile> ahead = nullptr);

  MetadataCollector& metadata_collector;
  ChunkCache& cache;
  Key& key;
  AddItemFn add_item;
  ProcessFileChunksFn process_file_chunks;
  bool show_progress;
  FileStatusPrinter print_file_status;
  HardLinkMap hlm;
  Statistics stats;
  std::string cwd;
  Chunker chunker;

 private:
  ChunksProcessor* spread_;
  bool handed_over_ = false;  // the body queued its item with `spread_`
  // The item scope: body(item, status, hl_chunks) fills the item and may change the status;
  // when it returns, the item is added and a first hard-link member is remembered.
  using Body = std::function<void(Item& item, std::optional<std::string>& status, const ChunkList* hl_chunks)>;
  std::optional<std::string> create_helper(const std::string& path, const struct ::stat& st,
                                           std::optional<std::string> status, bool hardlinkable, const Body& body);

  // The steps of process_file; a FileRun holds what they share for one file.
  struct FileRun;
  enum class ContentsRead { stored, changed, queued };
  // Whether the read-ahead saw the file whole: opened, stated, its metadata read, no ACL left to read.
  bool read_ahead_serves(const PrefetchedFile& ahead) const;
  // Opens the file to read (SIGUSR1 then reports on it) and returns its fstat. BackupOSError.
  struct ::stat open_for_reading(FileRun& run);
  // The item's simple metadata from the read-ahead's stat or a fresh one, checked against the
  // walker's (BackupError); a special file becomes a regular-file item.
  void take_first_stat(FileRun& run, Item& item);
  // A later hard-link member: the first member's chunk list, one more reference per chunk.
  void reuse_hardlink_chunks(FileRun& run, Item& item, const ChunkList& hl_chunks);
  // The files-cache decision, then the contents read and stored unless reused; prints and counts
  // A, M and U (status then none) and sets "C" for a change accepted on the last try. Returns
  // true when the item was queued with the workers (they add it).
  bool store_contents(FileRun& run, Item& item, std::optional<std::string>& status);
  // "U" with the files cache's chunk list reused, "M" for a known file, else "A"; sets the
  // files-cache key of a file that is not special.
  std::string files_cache_status(FileRun& run, Item& item);
  // Takes one more reference on each id and sets them as the item's chunks when every one is
  // still in the chunks index; false (nothing taken) otherwise.
  bool reuse_cached_chunks(FileRun& run, Item& item, const std::vector<std::string>& ids);
  // Opens a read-ahead file for its contents; BackupError when it is no longer as stated.
  void reopen_after_read_ahead(FileRun& run);
  // Reads the contents from the open file into the item's chunks (a small one queued with the
  // workers), with the change check and files-cache update; BackupError for a change unless last_try.
  ContentsRead read_contents(FileRun& run, Item& item, std::optional<std::string>& status);
  // Takes the chunking time, then fstats again ("fstat2"): whether the ctime moved since the first stat.
  bool changed_while_read(FileRun& run);
  // Hands a file read whole (one piece or none) to the workers' queue, which stores, remembers
  // and adds it in walk order; the change check and the extended metadata are done here first.
  void queue_small_file(FileRun& run, Item& item, std::optional<std::string>& status, std::optional<Chunk> piece);
};

}  // namespace zelk
