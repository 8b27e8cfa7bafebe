// The client's per-repository cache: security records (SecurityManager, outside the cache
// directory), the cache configuration with its lock, and the local cache (chunks index,
// files cache, pre-image transactions) that keeps chunk references, repository and statistics in step.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/cache_security.h"
#include "zelk/chunk_cache.h"
#include "zelk/files_cache.h"
#include "zelk/hashindex.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/item.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"
#include "zelk/statistics.h"

namespace zelk {

// The factory that picks the cache to use (and, inherited, the cache error kinds).
class Cache : public CacheErrors {
 public:
  struct Options {
    std::optional<std::string> path;
    bool sync = true;
    bool warn_if_unencrypted = true;
    bool progress = false;
    std::optional<double> lock_wait;
    bool permit_adhoc_cache = false;
    std::string cache_mode = "d";
    bool iec = false;
  };
  // The local cache, or (permit_adhoc_cache, and the local cache missing or not in sync) an AdHocCache.
  static std::unique_ptr<ChunkCache> open(Manifest& manifest, const Options& options);
  // Removes the cache lock whoever holds it.
  static void break_lock(RepositoryInterface& repository, std::optional<std::string> path = std::nullopt);
  // Removes the cache directory when its config exists (config first, then the tree).
  static void destroy(RepositoryInterface& repository, std::optional<std::string> path = std::nullopt);
};

class LocalCache : public ChunkCache {
 public:
  // Opens (creating when missing) the cache of manifest.repository, runs the security and
  // compatibility checks, and (with sync, or when the chunks index is damaged) synchronises.
  LocalCache(Manifest& manifest, const Cache::Options& options = {});
  ~LocalCache() override;
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

  // Fills the cache directory (made and locked by the caller) with a new cache; what an
  // interrupted creation left there goes first.
  void create();
  void open();
  void close() override;
  void begin_txn();
  void commit() override;
  void rollback() override;
  bool check_cache_compatibility() const;
  void wipe_cache();
  void update_compatibility();
  // Rebuilds the chunks index from the archives of the manifest (inside a transaction; the
  // caller commits), keeping one index per archive in chunks.archive.d when that exists.
  // Repository and codec errors, and unknown record versions, propagate.
  void sync();

  using ChunkCache::add_chunk;
  using ChunkCache::chunk_decref;
  using ChunkCache::chunk_incref;
  using ChunkCache::seen_chunk;
  ChunkListEntry add_chunk(std::string_view id, const StableDict& meta, std::string_view data, Statistics& stats,
                           const AddChunkOptions& options) override;
  uint32_t seen_chunk(std::string_view id, std::optional<int64_t> size) override;
  ChunkListEntry chunk_incref(std::string_view id, Statistics& stats, std::optional<int64_t> size) override;
  void chunk_decref(std::string_view id, Statistics& stats, bool wait) override;
  std::pair<bool, std::optional<std::vector<std::string>>> file_known_and_unchanged(
      std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st) override;
  void memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st,
                     const std::vector<std::string>& ids) override;
  ChunkIndex& chunk_index() override { return chunks; }

  // total_size (sum of the archives' sizes, from `archive_size`), unique_size, total_unique_chunks,
  // total_chunks; and the four-line text form.
  struct Stats {
    int64_t total_size, unique_size, total_unique_chunks, total_chunks;
  };
  Stats stats(const std::function<int64_t(const ArchiveInfo&)>& archive_size) const;
  std::string stats_text(const Stats& s) const;

  Manifest& manifest;
  RepositoryInterface& repository;
  Key& key;
  RepoObj& repo_objs;
  bool progress;
  std::string cache_mode;
  bool iec;
  bool txn_active = false;
  std::string path;
  SecurityManager security_manager;
  std::unique_ptr<CacheConfig> cache_config;
  ChunkIndex chunks;
  std::unique_ptr<FilesCache> files;  // null when the mode has "d"

 private:
  // Makes the cache directory unless it exists; Error when something else stands there.
  void make_cache_dir();
  void do_open();
  bool chunks_damaged_ = false;  // the chunks file failed to read: the index must be rebuilt
  int64_t ttl_;
  std::string files_name_;
  bool closed_ = false;
};

}  // namespace zelk
