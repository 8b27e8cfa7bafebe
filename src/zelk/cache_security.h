// What every chunk cache checks before it is used: the per-repository security records
// (outside the cache directory), and the cache configuration with its lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zelk/helpers/errors.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk {

class Lock;
class CacheConfig;

// Small durable-file steps shared by the caches.
namespace cache_files {
// Replaces `path` atomically (temporary file, sync, rename, directory sync).
void save_text(const std::string& path, std::string_view text);
void remove_tree(const std::string& p);
}  // namespace cache_files

// The cache's error kinds (named "Cache.*"; `Cache` inherits them).
struct CacheErrors {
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
  // Takes the cache lock only (the cache directory must exist).
  void acquire_lock();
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

}  // namespace zelk
