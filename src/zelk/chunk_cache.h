// The interface through which the archive engine keeps chunk references: the local cache and
// the ad-hoc one implement it. Also the commit step and the transaction scope of writing commands.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/hashindex.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/item.h"
#include "zelk/repository_interface.h"
#include "zelk/statistics.h"

namespace zelk {

// How ChunkCache::add_chunk stores a piece; the defaults store it compressed and wait.
struct AddChunkOptions {
  bool overwrite = false;  // store again although the id is known
  bool wait = true;        // wait for the repository's reply
  bool compress = true;    // false: `data` is compressed already and `size` must be given
  std::optional<int64_t> size = std::nullopt;  // the uncompressed size (default: data's size when compressing)
  std::optional<int> ctype = std::nullopt, clevel = std::nullopt;
  bool formatted = false;  // `data` is the finished stored object (`size` must be given)
  // With formatted: the string `data` views, which the store may take over (it is left empty).
  std::string* take = nullptr;
};

// What the archive engine needs of a chunk cache (the local cache; later also the ad-hoc one).
class RepoObj;

class ChunkCache {
 public:
  virtual ~ChunkCache() = default;
  virtual ChunkListEntry add_chunk(std::string_view id, const StableDict& meta, std::string_view data,
                                   Statistics& stats, const AddChunkOptions& options) = 0;
  // add_chunk with the default options.
  ChunkListEntry add_chunk(std::string_view id, const StableDict& meta, std::string_view data, Statistics& stats) {
    return add_chunk(id, meta, data, stats, AddChunkOptions{});
  }
  // The short forms below give the usual arguments; implementations override the full forms
  // only (and bring the short ones in with using-declarations), so that no virtual function
  // has a default argument that could differ between the interface and an implementation.
  virtual uint32_t seen_chunk(std::string_view id, std::optional<int64_t> size) = 0;
  uint32_t seen_chunk(std::string_view id) { return seen_chunk(id, std::nullopt); }
  virtual ChunkListEntry chunk_incref(std::string_view id, Statistics& stats, std::optional<int64_t> size) = 0;
  ChunkListEntry chunk_incref(std::string_view id, Statistics& stats) { return chunk_incref(id, stats, std::nullopt); }
  virtual void chunk_decref(std::string_view id, Statistics& stats, bool wait) = 0;
  void chunk_decref(std::string_view id, Statistics& stats) { chunk_decref(id, stats, true); }
  virtual std::pair<bool, std::optional<std::vector<std::string>>> file_known_and_unchanged(
      std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st) = 0;
  virtual void memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st,
                             const std::vector<std::string>& ids) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual void close() = 0;
  virtual ChunkIndex& chunk_index() = 0;

 protected:
  // One reference less; at zero the entry goes and the object is deleted from the repository.
  static void drop_reference(ChunkIndex& chunks, RepositoryInterface& repository, std::string_view id,
                             Statistics& stats, bool wait);
  // A new object in the store (formatted here unless the options say it is already) and its
  // entry with one reference.
  static void store_new(ChunkIndex& chunks, RepositoryInterface& repository, RepoObj& repo_objs, std::string_view id,
                        const StableDict& meta, std::string_view data, int64_t size, const AddChunkOptions& options);
};

// A writing command's changes are committed in the repository, but a later step of the
// commit failed; the next command rebuilds what is missing. A warning (exit code 1).
class CommittedWithWarning : public Error {
 public:
  using Error::Error;
  std::string_view name() const override { return "CommittedWithWarning"; }
  std::string_view qualname() const override { return "CommittedWithWarning"; }
  std::string_view tmpl() const override { return "{}"; }
  int exit_code() const override { return EXIT_WARNING; }
};

// A CommittedWithWarning that ends a command before its work is done: what stands is saved,
// but the rest was never tried, so this is an error (exit code 2). The message is the
// warning's, then a line saying what was not done and how to finish it.
class StoppedAfterCommit : public Error {
 public:
  StoppedAfterCommit(const CommittedWithWarning& e, const std::string& not_done)
      : Error(e.get_message() + "\n" + not_done) {}
  std::string_view name() const override { return "StoppedAfterCommit"; }
  std::string_view qualname() const override { return "StoppedAfterCommit"; }
  std::string_view tmpl() const override { return "{}"; }
};

// The commit step of writing commands: the repository (without compaction), then the cache.
// `saved` names what stands once the repository's COMMIT is durable ("Archive x is saved");
// a failure after that point throws CommittedWithWarning, earlier ones propagate.
void commit_repository_and_cache(RepositoryInterface& repository, ChunkCache& cache, const std::string& saved);

// One command's cache transaction. The normal path ends with close(), which may throw. Left
// without it (a failure or a signal passing), the destructor rolls the cache back and closes it
// without throwing, so that what is passing reaches the caller unchanged.
class CacheTransaction {
 public:
  explicit CacheTransaction(ChunkCache& cache) : cache_(&cache) {}
  ~CacheTransaction();
  CacheTransaction(const CacheTransaction&) = delete;
  CacheTransaction& operator=(const CacheTransaction&) = delete;
  // Rolls back what was not committed (nothing when `committed`), then closes the cache.
  void close(bool committed);

 private:
  ChunkCache* cache_;  // null once closed
};

}  // namespace zelk
