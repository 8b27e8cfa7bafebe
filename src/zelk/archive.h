// The archive engine: the item metadata stream (ChunkBuffer / CacheChunkBuffer cut packed items
// into stored pieces; item_ptrs chunks list them; DownloadPipeline reads them back) and the
// Archive lifecycle (create, checkpoints, save, load, statistics, rename, delete, comparison).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/backup_errors.h"
#include "zelk/cache.h"
#include "zelk/chunker.h"
#include "zelk/extract.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/stream_readers.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/time.h"
#include "zelk/item.h"
#include "zelk/manifest.h"
#include "zelk/repoobj.h"

namespace zelk {

class PatternMatcher;

// A reference to drop is missing from the chunks index: the transaction must not go on.
ZELK_ERROR_KIND(ChunksIndexError, Error, "ChunksIndexError",
                "Chunk ID {} missing from chunks index, corrupted chunks index - aborting transaction.", false);

// Packs items into one growing buffer and cuts it into stream pieces with the items chunker
// (seeded by the key's chunk_seed). Pieces are stored by write_chunk; their ids collect in `chunks`.
class ChunkBuffer {
 public:
  static constexpr size_t BUFFER_SIZE = 8388608;
  // Stores one piece and returns its id (the archive checker's own writer).
  using WriteChunkFn = std::function<std::string(std::string_view piece)>;

  // `write_fn`: what write_chunk does in a plain ChunkBuffer (none: not implemented).
  explicit ChunkBuffer(Key& key, const ChunkerParams& chunker_params = items_chunker_params(),
                       WriteChunkFn write_fn = {});
  virtual ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  // Appends the packed item; cuts the buffer once it holds more than BUFFER_SIZE bytes.
  void add(const Item& item);
  // Cuts the buffer; unless `flush`, a last piece of several is kept back for the next cut.
  void flush(bool flush = false);
  bool is_full() const { return buffer.size() > BUFFER_SIZE; }
  // Stores one piece, returns its id. InternalError ("not implemented") without a writer.
  virtual std::string write_chunk(std::string_view piece);
  // Remembers the number of pieces written so far.
  void save_chunks_state();
  // Removes and returns the ids written since save_chunks_state (InternalError without one).
  std::vector<std::string> restore_chunks_state();

  std::string buffer;
  std::unique_ptr<Packer> packer;  // reused for every item
  std::vector<std::string> chunks;
  Key& key;
  Chunker chunker;
  std::optional<size_t> saved_chunks_len;

 private:
  WriteChunkFn write_fn_;
};

// A ChunkBuffer that stores its pieces through the chunk cache without waiting for the
// repository's reply (one non-blocking poll per piece).
class CacheChunkBuffer : public ChunkBuffer {
 public:
  // All references are borrowed and must outlive the buffer.
  CacheChunkBuffer(ChunkCache& cache, Key& key, Statistics& stats, RepositoryInterface& repository,
                   const ChunkerParams& chunker_params = items_chunker_params());
  std::string write_chunk(std::string_view piece) override;

  ChunkCache& cache;
  Statistics& stats;
  RepositoryInterface& repository;
};

// Hands a formatted object to the archive checker: (id, plaintext size, stored bytes).
using AddReferenceFn = std::function<void(const std::string& id, size_t size, const std::string& cdata)>;

// Writes the item_ptrs chunks (3 piece ids each) and returns their ids in order. Stores through
// `cache` with `stats` (waiting) when both are given, else through `add_reference`; with neither
// it throws InternalError (not implemented).
std::vector<std::string> archive_put_items(const std::vector<std::string>& chunk_ids, RepoObj& repo_objs,
                                           ChunkCache* cache = nullptr, Statistics* stats = nullptr,
                                           const AddReferenceFn& add_reference = {});

// The archive metadata record stored under `id` as it stands (version 1 with `items`, or 2
// with `item_ptrs`), read through the manifest's codec and decoded with bounds: what every
// reader of records uses. IntegrityError "Unknown archive metadata version" for another
// version; IntegrityError for a record that does not decode.
ArchiveItem load_archive_record(Manifest& manifest, std::string_view id);

// The stream piece ids of an archive record: its item_ptrs chunks fetched and concatenated
// (version 2), or its `items` list (version 1). IntegrityError for malformed pointer chunks and
// for a record that lists its pieces both ways or not at all.
std::vector<std::string> archive_get_items(const ArchiveItem& metadata, RepoObj& repo_objs,
                                           RepositoryInterface& repository);

// Decodes an item metadata stream from its plaintext pieces, given in order; needs no
// repository. Decoding failures propagate (UnpackException, ItemFormatError, IntegrityError).
class ItemStreamDecoder {
 public:
  // `refuse_damaged_lists`: see ItemStreamUnpacker.
  explicit ItemStreamDecoder(bool refuse_damaged_lists = true);
  ~ItemStreamDecoder();
  ItemStreamDecoder(const ItemStreamDecoder&) = delete;
  ItemStreamDecoder& operator=(const ItemStreamDecoder&) = delete;
  // Appends the items that `piece` completes to `out`, those that `keep` (if given) keeps.
  void feed(std::string_view piece, std::vector<Item>& out, const std::function<bool(Item&)>& keep = {});
  // After the last piece: IntegrityError when the stream ends inside an item.
  void finish() const;

 private:
  std::unique_ptr<ItemStreamUnpacker> unpacker_;
};

// Reads streams and contents back: plaintexts of objects, items of a stream. Borrows both.
class DownloadPipeline {
 public:
  DownloadPipeline(RepositoryInterface& repository, RepoObj& repo_objs);
  // The plaintexts of `ids`, lazily and in order, from one get_many. Codec errors propagate.
  RepositoryInterface::ObjectCursor fetch_many(std::vector<std::string> ids, bool is_preloaded = false);
  // The plaintexts of a chunk list's chunks, lazily and in order, a slice of ids at a time
  // (fetch_chunk_list). `chunks` must outlive the cursor.
  RepositoryInterface::ObjectCursor fetch_chunks(const ChunkList& chunks, bool is_preloaded = false);
  // The items of the stream made of pieces `ids`, lazily and in order, those passing `filter`;
  // with `preload`, the chunks of kept items are announced (a hard-link group once), and the
  // caller must then fetch all of them with is_preloaded=true.
  // Decoding failures propagate (UnpackException, ItemFormatError, IntegrityError).
  std::function<std::optional<Item>()> unpack_many(std::vector<std::string> ids,
                                                   std::function<bool(const Item&)> filter = {},
                                                   bool preload = false);

  RepositoryInterface& repository;
  RepoObj& repo_objs;
};

// Construction arguments of an Archive besides manifest, name and cache.
struct ArchiveOptions : MetadataSwitches {
  bool create = false;
  bool progress = false;
  ChunkerParams chunker_params = default_chunker_params();
  // Given together or not at all.
  std::optional<DateTime> start;
  std::optional<double> start_monotonic;
  std::optional<DateTime> end;
  bool log_json = false;
  bool iec = false;
};

// What save() takes besides the name; every field is optional.
struct SaveOptions {
  std::optional<std::string> comment;
  std::optional<DateTime> timestamp;
  const Statistics* stats = nullptr;
  // Keys of ARCHIVE_KEYS that replace the ones built by save.
  Value::Map additional_metadata;
  // False: the archive is stored and entered in the manifest in memory only; the caller writes
  // the manifest and commits later (one commit for several changes of one transaction).
  bool commit = true;
};

// One archive: in create mode items are added and the archive saved; in read mode it is loaded
// by name from the manifest. Borrows the manifest (key, codec, repository) and the cache.
class Archive {
 public:
  ZELK_ERROR_KIND(DoesNotExist, Error, "Archive.DoesNotExist", "Archive {} does not exist", false);
  ZELK_ERROR_KIND(AlreadyExists, Error, "Archive.AlreadyExists", "Archive {} already exists", false);
  using IncompatibleFilesystemEncodingError = zelk::IncompatibleFilesystemEncodingError;

  // Create mode: AlreadyExists when the manifest lists `name` (needs a cache to add items).
  // Read mode: DoesNotExist when it does not; otherwise loads the record.
  Archive(Manifest& manifest, std::string name, ChunkCache* cache = nullptr, const ArchiveOptions& opts = {});
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Loads the record `id` (load_archive_record) and the ids of its stream pieces.
  void load(const std::string& id);

  // Derived values of a loaded archive.
  DateTime ts() const;
  DateTime ts_end() const;
  std::string fpr() const;  // the id in lowercase hex
  std::string duration() const;
  // name, id, start, end (local ISO 8601 texts), duration, stats, command_line (and, when
  // loaded, hostname, username, comment, chunker_params). A loaded archive needs a cache.
  Value info();
  // The six-line text form of create's --stats.
  std::string str() const;
  // "Archive('name')".
  std::string repr() const;

  // The ids of the archive's item stream pieces, in order (IntegrityError for a damaged list).
  std::vector<std::string> stream_pieces() const;
  // The archive's items passing `filter`, lazily.
  std::function<std::optional<Item>()> iter_items(std::function<bool(const Item&)> filter = {},
                                                  bool preload = false);
  // Shows progress (throttled) when asked and enabled, then buffers the item.
  void add_item(Item& item, bool show_progress = true, Statistics* stats = nullptr);
  // Flushes every buffered item and remembers the number of pieces written.
  void prepare_checkpoint();
  // Saves and commits the archive under its checkpoint name, then takes the checkpoint out again.
  void write_checkpoint();
  // Saves (see docs/design.md for the order), commits the repository and the cache; returns the record.
  // AlreadyExists when the manifest lists the name; Error "... - archive too big" for an oversized record.
  ArchiveItem save(std::optional<std::string> name = std::nullopt, const SaveOptions& opts = {});

  // Statistics of the stored archive; the deduplicated size only with want_unique.
  Statistics calc_stats(ChunkCache& cache, bool want_unique = true);
  // Rewrites the record with one field changed (no new tag); the caller writes the manifest.
  void set_meta(const std::string& key, const Value& value);
  // AlreadyExists when the manifest lists `name`; the caller writes the manifest.
  void rename(const std::string& name);
  // Drops every reference of the archive and its manifest entry; `forced` > 0 tolerates damage.
  // ChunksIndexError for an id missing from the chunks index. The caller writes the manifest.
  void delete_(Statistics& stats, bool progress = false, int forced = 0);

  // (path, comparison) pairs of two archives' items selected by `matcher`, lazily.
  using DiffCursor = std::function<std::optional<std::pair<std::string, ItemDiff>>()>;
  // `matcher` and both archives must outlive the cursor; `fmt` renders the diff texts.
  static DiffCursor compare_archives_iter(Archive& archive1, Archive& archive2, PatternMatcher& matcher,
                                          bool can_compare_chunk_ids = false, ItemDiff::Formatters fmt = {});

  // Restores one item below `cwd` (or reads it: dry run, stdout); see extract.h.
  void extract_item(const Item& item, const ExtractOptions& options = {});
  // What extraction needs of this archive: destination, switches and the content reader.
  ExtractSource extract_source();

  std::string cwd;
  Manifest& manifest;
  Key& key;
  RepoObj& repo_objs;
  RepositoryInterface& repository;
  ChunkCache* cache;
  Statistics stats;
  bool iec;
  bool show_progress;
  std::string name;
  std::optional<std::string> comment;
  MetadataSwitches switches;
  ChunkerParams chunker_params;
  DateTime start;
  double start_monotonic;
  DateTime end;
  DownloadPipeline pipeline;
  bool create;
  std::unique_ptr<CacheChunkBuffer> items_buffer;  // create mode
  std::string checkpoint_name;                     // create mode
  std::string id;                                  // 32 bytes once loaded or saved
  ArchiveItem metadata;                            // with `items` = all stream piece ids

 private:
  void decref(std::string_view id, Statistics& stats);
};

// The program's argument vector as the kernel holds it (the recorded command line).
std::vector<std::string> process_argv();

// A reader of an item's contents whose chunks the archive's pipeline fetches as they are read.
// `item` must outlive the reader.
ChunkIteratorFileWrapper open_item(Archive& archive, const Item& item);

}  // namespace zelk
