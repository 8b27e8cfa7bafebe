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

#include "zelk/files_cache.h"
#include "zelk/hashindex.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/item.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"
#include "zelk/statistics.h"

namespace zelk {

class Lock;
class CacheConfig;

// The error kinds of the cache and the factory that picks the cache to use.
class ChunkCache;
class Cache {
 public:
  ZELK_ERROR_KIND(RepositoryIDNotUnique, Error, "Cache.RepositoryIDNotUnique",
                  "Cache is newer than repository - do you have multiple, independently updated repos with same ID?",
                  false);
  ZELK_ERROR_KIND(RepositoryReplay, Error, "Cache.RepositoryReplay",
                  "Cache, or information obtained from the security directory is newer than repository - this is "
                  "either an attack or unsafe (multiple repos with same ID)",
                  false);
  ZELK_ERROR_KIND(CacheInitAbortedError, Error, "Cache.CacheInitAbortedError", "Cache initialization aborted", false);
  ZELK_ERROR_KIND(RepositoryAccessAborted, Error, "Cache.RepositoryAccessAborted", "Repository access aborted",
                  false);
  ZELK_ERROR_KIND(EncryptionMethodMismatch, Error, "Cache.EncryptionMethodMismatch",
                  "Repository encryption method changed since last access, refusing to continue", false);
  ZELK_ERROR_KIND(KeyMaterialMismatch, Error, "Cache.KeyMaterialMismatch",
                  "Repository key differs from the key seen at this repository before, refusing to continue - "
                  "this is either an attack or the repository was replaced (if you trust it, remove the security "
                  "records in {})",
                  false);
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

// `path` when given, else the per-user cache directory's subdirectory named by the repository id.
std::string cache_dir(RepositoryInterface& repository, const std::optional<std::string>& path = std::nullopt);

// The per-repository security records "location", "key-type", "manifest-timestamp".
class SecurityManager {
 public:
  explicit SecurityManager(RepositoryInterface& repository);
  // Removes the repository's security directory (or `path`) with everything in it.
  static void destroy(RepositoryInterface& repository, std::optional<std::string> path = std::nullopt);
  bool known() const;
  bool key_matches(const Key& key) const;
  // Writes location, key-type, key-fingerprint (not for an unencrypted key) and
  // manifest-timestamp, each atomically.
  void save(const Manifest& manifest, const Key& key);
  void assert_location_matches(CacheConfig* cache_config);
  void assert_key_type(const Key& key, CacheConfig* cache_config);
  void assert_no_manifest_replay(const Manifest& manifest, const Key& key, CacheConfig* cache_config);
  void assert_access_unknown(bool warn_if_unencrypted, const Manifest& manifest, const Key& key);
  // All checks; without a cache configuration the repository's own is consulted under its lock.
  void assert_secure(const Manifest& manifest, const Key& key, CacheConfig* cache_config = nullptr,
                     bool warn_if_unencrypted = true, std::optional<double> lock_wait = std::nullopt);

  RepositoryInterface& repository;
  std::string dir;
  std::string key_type_file, location_file, manifest_ts_file, key_fingerprint_file;
};

// 64 lowercase hex digits naming a key's material (crypt_key, id_key) without revealing it:
// SHA-256 of a fixed label and both keys, each with its length (docs/formats.md).
std::string key_fingerprint(const Key& key);

// SecurityManager(repository).assert_secure with the manifest's key.
void assert_secure(RepositoryInterface& repository, const Manifest& manifest,
                   std::optional<double> lock_wait = std::nullopt);
// The repository's canonical location when `cache_location` is its old home-relative form.
std::string recanonicalize_relative_location(const std::string& cache_location, RepositoryInterface& repository);

// The cache configuration file ("config", INI) and the cache lock. Scope: close() releases.
class CacheConfig {
 public:
  CacheConfig(RepositoryInterface& repository, std::optional<std::string> path = std::nullopt,
              std::optional<double> lock_wait = std::nullopt);
  ~CacheConfig();
  CacheConfig(const CacheConfig&) = delete;
  CacheConfig& operator=(const CacheConfig&) = delete;

  bool exists() const;
  // Writes a new configuration; it must not exist yet.
  void create();
  // Takes the cache lock (exclusive, waiting up to lock_wait), then load().
  void open();
  // Reads and checks the file (Error for a foreign or wrong-version file, lock released).
  void load();
  // With a manifest: its id, timestamp, feature lists and integrity data; with a key: its type.
  void save(const Manifest* manifest = nullptr, const Key* key = nullptr);
  void close();
  // Sets one value of the file's in-memory form (written by the next save).
  void set(const std::string& section, const std::string& key, const std::string& value);
  // Forgets a file's integrity data (in memory and in the file's next save).
  void drop_integrity(const std::string& name);
  // The file's in-memory form as last loaded (with the changes since), written by the next save.
  ConfigFile& ini() { return ini_; }

  RepositoryInterface& repository;
  std::string path;
  std::string config_path;
  std::unique_ptr<Lock> lock;
  std::optional<double> lock_wait;
  std::string id;
  std::string manifest_id;  // bytes; empty when none
  std::optional<std::string> timestamp;
  std::optional<std::string> key_type;
  std::set<std::string> ignored_features, mandatory_features;
  std::map<std::string, std::string> integrity;
  std::optional<std::string> previous_location;

 private:
  std::string get(const std::string& section, const std::string& key, const std::string& dflt = {}) const;
  bool has_section(const std::string& section) const;
  ConfigFile ini_;
};

// How ChunkCache::add_chunk stores a piece; the defaults store it compressed and wait.
struct AddChunkOptions {
  bool overwrite = false;  // store again although the id is known
  bool wait = true;        // wait for the repository's reply
  bool compress = true;    // false: `data` is compressed already and `size` must be given
  std::optional<int64_t> size = std::nullopt;  // the uncompressed size (default: data's size when compressing)
  std::optional<int> ctype = std::nullopt, clevel = std::nullopt;
  bool formatted = false;  // `data` is the finished stored object (`size` must be given)
};

// What the archive engine needs of a chunk cache (the local cache; later also the ad-hoc one).
class ChunkCache {
 public:
  virtual ~ChunkCache() = default;
  virtual ChunkListEntry add_chunk(std::string_view id, const StableDict& meta, std::string_view data,
                                   Statistics& stats, const AddChunkOptions& options) = 0;
  // add_chunk with the default options (implementations bring it in with a using-declaration).
  ChunkListEntry add_chunk(std::string_view id, const StableDict& meta, std::string_view data, Statistics& stats) {
    return add_chunk(id, meta, data, stats, AddChunkOptions{});
  }
  virtual uint32_t seen_chunk(std::string_view id, std::optional<int64_t> size = std::nullopt) = 0;
  virtual ChunkListEntry chunk_incref(std::string_view id, Statistics& stats,
                                      std::optional<int64_t> size = std::nullopt) = 0;
  virtual void chunk_decref(std::string_view id, Statistics& stats, bool wait = true) = 0;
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
};

// A writing command's changes are committed in the repository, but a later step of the
// commit failed; the next command rebuilds what is missing. A warning (exit code 1).
class CommittedWithWarning : public Error {
 public:
  using Error::Error;
  std::string_view name() const override { return "CommittedWithWarning"; }
  std::string_view tmpl() const override { return "{}"; }
  int exit_code() const override { return EXIT_WARNING; }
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

class LocalCache : public ChunkCache {
 public:
  // Opens (creating when missing) the cache of manifest.repository, runs the security and
  // compatibility checks, and (with sync, or when the chunks index is damaged) synchronises.
  LocalCache(Manifest& manifest, const Cache::Options& options = {});
  ~LocalCache() override;
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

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
  ChunkListEntry add_chunk(std::string_view id, const StableDict& meta, std::string_view data, Statistics& stats,
                           const AddChunkOptions& options) override;
  uint32_t seen_chunk(std::string_view id, std::optional<int64_t> size = std::nullopt) override;
  ChunkListEntry chunk_incref(std::string_view id, Statistics& stats,
                              std::optional<int64_t> size = std::nullopt) override;
  void chunk_decref(std::string_view id, Statistics& stats, bool wait = true) override;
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
  void do_open();
  void progress_message(const std::string& msgid, const std::string& text);
  bool chunks_damaged_ = false;  // the chunks file failed to read: the index must be rebuilt
  int64_t ttl_;
  std::string files_name_;
  bool closed_ = false;
};

}  // namespace zelk
