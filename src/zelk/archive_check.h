// The archive checker: key identification, object verification, manifest load or
// rebuild, the reference rebuild over the archives (with the resynchronising item
// reader and the healing of file chunk lists) and the orphan pass. Owns its chunk index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelk/crypto/key.h"
#include "zelk/hashindex.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/item.h"
#include "zelk/manifest.h"
#include "zelk/repoobj.h"

namespace zelk {

// True when `d` begins like a packed map (fixmap or map16) whose first key is one of
// `keys_serialized` (each a packed text, type byte included). Reads only the bytes present.
bool valid_msgpacked_dict(std::string_view d, const std::vector<std::string>& keys_serialized);

// The decoder options of item streams read by the checker: sorted maps and explicit
// bounds on buffered data, lengths and nesting, so damaged data cannot make it allocate
// more than the data present warrants.
UnpackOptions robust_unpack_options();

// A streaming decoder that, after resync(), skips bytes until it finds a packed map that
// starts with an allowed item key, decodes and passes the validator; decoding then goes
// on from there. A decoding failure resynchronises by itself, searching from the byte after
// the damaged value's start, so the data that follows it is not lost. Resync buffering is
// bounded by the options' max_buffer_size.
class RobustUnpacker {
 public:
  using Validator = std::function<bool(const Value&)>;
  // `item_keys`: the allowed key names (packed here as texts).
  RobustUnpacker(Validator validator, const std::vector<std::string>& item_keys,
                 UnpackOptions opts = robust_unpack_options());

  // Drops buffered data; the next objects come only after a new sync point.
  void resync();
  // Resynchronising: buffers `data`; otherwise feeds the decoder. UnpackException when the
  // decoder's buffer bound would be exceeded; the unpacker is then resynchronising.
  void feed(std::string_view data);
  // The next object, or nullopt when no complete one is available. Outside resync a
  // malformed stream throws UnpackException (for the caller to report); the unpacker is
  // then resynchronising from the byte after the damaged value's start.
  std::optional<Value> next();
  bool resynchronising() const { return resync_; }

 private:
  Validator validator_;
  std::vector<std::string> keys_;
  size_t probe_len_ = 0;  // bytes valid_msgpacked_dict may need to decide for good
  UnpackOptions opts_;
  std::unique_ptr<Unpacker> unpacker_;
  bool resync_ = false;
  std::string buf_;  // resync: data not yet rejected for good
  // Outside resync: the data fed to the decoder from pending_off_ on is not decoded yet.
  std::string pending_;
  size_t pending_off_ = 0;
  void cap_buffer();
  void resync_after_damage(std::string_view more);
};

// What the check command passes (the archive filters as the command line gives them).
struct ArchiveCheckOptions {
  bool verify_data = false;
  bool repair = false;
  std::optional<std::string> match;  // -a / --match-archives
  std::string sort_by;               // comma-separated; the command passes "ts" by default
  int64_t first = 0, last = 0;
  std::optional<std::string> older, newer, oldest, newest;
};

// The check command's choices after its confirmation prompt.
struct CheckRunOptions {
  bool repo_only = false;      // --repository-only
  bool archives_only = false;  // --archives-only
  int64_t max_duration = 0;    // --max-duration (repository check only)
  ArchiveCheckOptions archives;  // --verify-data, --repair and the archive filters
};
// The store-level check: (repair, max_duration) -> no problem found (Repository::check).
using RepositoryCheckFn = std::function<bool(bool repair, int64_t max_duration)>;

// Runs the checks as the check command does once repair is confirmed: refuses contradicting
// options (error logged, result 2), runs the repository check unless archives_only (a problem
// there gives 1 without the archive check), then the archive check unless repo_only (a problem
// gives 1). Returns the exit code.
int run_check(RepositoryInterface& repository, const CheckRunOptions& opts, const RepositoryCheckFn& repository_check);

class ArchiveChecker {
 public:
  ArchiveChecker();
  ~ArchiveChecker();
  ArchiveChecker(const ArchiveChecker&) = delete;
  ArchiveChecker& operator=(const ArchiveChecker&) = delete;

  // Checks (and with repair rewrites) everything above the store. True when no problem
  // was found or when repairing; false otherwise. Key identification failures, records of
  // an unknown version and repository failures outside the reported cases propagate.
  bool check(RepositoryInterface& repository, const ArchiveCheckOptions& opts = {});

  // The reference rebuild over the chosen archives (called by check).
  void rebuild_refcounts(const ArchiveCheckOptions& opts);
  // Compares an item's chunks with its healthy list, replacing missing chunks by
  // all-zero ones and healing entries whose chunk is present again; counts references.
  void verify_file_chunks(std::string_view archive_name, Item& item);
  // Counts one reference to `id`. A new id needs `object` (its stored bytes, made only when
  // repairing, to be put into the repository); InternalError without it.
  void add_reference(std::string_view id, uint64_t size, const std::function<std::string()>& object = {});

  bool error_found = false;
  std::unordered_set<std::string> possibly_superseded;
  bool check_all = true;
  bool repair = false;
  RepositoryInterface* repository = nullptr;
  ChunkIndex chunks;
  std::shared_ptr<Key> key;
  std::unique_ptr<RepoObj> repo_objs;
  std::unique_ptr<Manifest> manifest;

 private:
  void init_chunks();
  std::shared_ptr<Key> identify_key();
  // The key class that the manifest object's type byte names, or null when there is none to read.
  const KeyClass* manifest_key_class();
  void verify_data();
  std::unique_ptr<Manifest> rebuild_manifest();
  void orphan_chunks_check();
  void mark_as_possibly_superseded(std::string_view id);
  // The id of a stream piece after counting (and when repairing, storing) it.
  std::string write_stream_piece(std::string_view piece);
  // The id of the all-zero chunk of `size` bytes, after counting one reference to it.
  std::string replacement_chunk(uint64_t size);
  // The opened plaintext of a fetched object; IntegrityError for damage.
  std::string open_object(std::string_view id, std::string_view cdata) const;
  // The stream piece ids of an archive's item_ptrs chunks. A pointer chunk that is missing
  // or unreadable stands for IDS_PER_CHUNK unknown pieces (std::nullopt): a missing run.
  std::vector<std::optional<std::string>> stream_piece_ids(const std::string& archive_name,
                                                           const Value::List& item_ptrs);
  // Calls `sink` for every item the damage-tolerant reader recovers from the pieces `ids`.
  void robust_items(const std::vector<std::optional<std::string>>& ids, const std::function<void(Item)>& sink);
  void rebuild_archive(const ArchiveInfo& info, size_t i, size_t n);

  std::vector<std::string> item_keys_;  // the manifest's item keys, in order
  std::unordered_map<uint64_t, std::string> zero_ids_;  // size -> id of the all-zero chunk
};

}  // namespace zelk
