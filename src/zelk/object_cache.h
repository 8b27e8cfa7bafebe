// Repository object caches for readers that fetch the same objects many times in one run:
// a pass-through wrapper for a local repository and a wrapper that keeps fetched objects
// (optionally decrypted, LZ4-compressed) in files of a private temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelk/repository_interface.h"
#include "zelk/repoobj.h"

namespace zelk {

// What a wrapper hands out: the object's stored size and its content (the stored object
// itself, or its plaintext when the wrapper decrypts).
struct CachedObject {
  int64_t csize = 0;
  std::string data;
  bool operator==(const CachedObject&) const = default;
};

// (object id, stored object, read_data) -> value. Default: the stored object unchanged.
using CacheTransform = std::function<CachedObject(std::string_view id, std::string data, bool read_data)>;
// value -> bytes of the cache file, and back. Default: the data unchanged.
using CachePack = std::function<std::string(const CachedObject&)>;
using CacheUnpack = std::function<CachedObject(std::string bytes)>;

// Reads pass through to the wrapped repository (not owned, never closed here).
class RepositoryNoCache {
 public:
  using Cursor = std::function<std::optional<CachedObject>()>;
  explicit RepositoryNoCache(RepositoryInterface& repository, CacheTransform transform = {});
  virtual ~RepositoryNoCache() = default;
  RepositoryNoCache(const RepositoryNoCache&) = delete;
  RepositoryNoCache& operator=(const RepositoryNoCache&) = delete;

  // The value of one object; errors of the repository propagate unchanged.
  virtual CachedObject get(std::string_view id, bool read_data = true);
  // The values of `ids` one by one, in order. The cursor must not outlive the wrapper.
  virtual Cursor get_many(std::vector<std::string> ids, bool read_data = true, bool cache = true);
  virtual void log_instrumentation() {}
  // End of the scope; leaves the wrapped repository open.
  virtual void close() {}

  RepositoryInterface& repository;

 protected:
  CachedObject transform(std::string_view id, std::string data, bool read_data) const;
  CacheTransform transform_;
};

// Keeps fetched objects in files of its own directory ("zelk-cache-" + random characters in
// the temporary directory, mode 0700) for the rest of the run, within a limit that follows
// the free disk space. A full disk never fails a read: the object is handed out uncached.
class RepositoryCache : public RepositoryNoCache {
 public:
  // Free bytes of the file system that holds `dir` (tests substitute their own figure).
  using FreeSpace = std::function<uint64_t(const std::string& dir)>;
  // Creates the cache directory (OSError when it cannot).
  RepositoryCache(RepositoryInterface& repository, CacheTransform transform = {}, CachePack pack = {},
                  CacheUnpack unpack = {}, FreeSpace free_space = {});
  ~RepositoryCache() override;

  CachedObject get(std::string_view id, bool read_data = true) override;
  Cursor get_many(std::vector<std::string> ids, bool read_data = true, bool cache = true) override;
  void log_instrumentation() override;
  // Logs the instrumentation line, forgets the entries and removes the directory; idempotent.
  void close() override;

  // A quarter of the free space, at most 2 GiB.
  static uint64_t size_limit_for(uint64_t free_bytes);
  uint64_t query_size_limit();
  // Drops arbitrary entries until the size is at most 90 % of a freshly queried limit.
  void backoff();
  // One byte (1: read with data, 0: metadata only), then the 32-byte id.
  static std::string prefixed_key(std::string_view id, bool read_data);
  // The entry's file: the prefixed key in 66 lowercase hex digits, in the cache directory.
  std::string key_filename(std::string_view pkey) const;
  size_t entries() const { return entries_.size(); }
  bool cached(std::string_view id, bool read_data) const { return entries_.count(prefixed_key(id, read_data)) != 0; }

  std::string basedir;
  uint64_t size_limit = 0;
  uint64_t size = 0;
  uint64_t hits = 0, misses = 0, slow_misses = 0, evictions = 0, enospc = 0;
  double slow_lat = 0.0;

 private:
  // Transforms and (with `cache`) stores one fetched object; gives the value in every case.
  CachedObject add_entry(std::string_view id, std::string data, bool cache, bool read_data);
  CachedObject read_entry(const std::string& pkey);

  CachePack pack_;
  CacheUnpack unpack_;
  FreeSpace free_space_;
  std::unordered_map<std::string, uint64_t> entries_;  // prefixed key -> file length
  bool closed_ = false;
};

// The decrypted-cache record: csize (u32, native byte order), XXH64 (big-endian) of the
// compressed data, ctype, clevel, then the plaintext compressed with LZ4.
std::string pack_decrypted_record(const CachedObject& value);
// IntegrityError "detected corrupted data in metadata cache" on a digest mismatch or a short
// or undecodable record.
CachedObject unpack_decrypted_record(std::string_view record);

struct ObjectCacheOptions {
  // With a codec, values are (csize, plaintext) and cache files are decrypted-cache records;
  // it cannot be combined with transform, pack or unpack (Error).
  RepoObj* decrypted_cache = nullptr;
  CacheTransform transform;
  CachePack pack;
  CacheUnpack unpack;
  // Cache even when the repository is local.
  bool force_cache = false;
  RepositoryCache::FreeSpace free_space;
};

// A RepositoryCache for a remote repository (or with force_cache), else a pass-through
// RepositoryNoCache with the same transform. The wrapper borrows `repository`.
std::unique_ptr<RepositoryNoCache> cache_if_remote(RepositoryInterface& repository,
                                                   const ObjectCacheOptions& options = {});

}  // namespace zelk
