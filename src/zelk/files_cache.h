// The files cache: for every regular file a recent backup stored, its inode, size,
// ctime or mtime and chunk ids, keyed by the id hash of its absolute path. Owns the
// packed in-memory table, its loading (with ageing) and saving (TTL and newest-cmtime rule).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"

namespace zelk {

// "files", or "files.<suffix>" when ZELK_FILES_CACHE_SUFFIX is set and not empty.
// Error when the suffix holds "/", "..", "=", ":", "[" or a control character.
std::string files_cache_name();
// The first entry of `directory` named "files" or starting with "files."; none when absent.
std::optional<std::string> discover_files_cache_name(const std::string& directory);
// ZELK_FILES_CACHE_TTL as an integer (default 20); Error when it is not an integer.
int64_t files_cache_ttl();

// One decoded entry of the files cache.
struct FileCacheEntry {
  uint64_t age = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t cmtime = 0;  // nanoseconds
  std::vector<std::string> chunk_ids;
};

class FilesCache {
 public:
  // `mode`: the files-cache mode letters ("cis", "ims", "cs", "ms", "cr", "mr", "s"; not "d").
  explicit FilesCache(std::string mode);

  // Replaces the table by the file's entries, each one older by one load. A damaged,
  // unreadable or invalid file is warned about and leaves the table empty.
  void load(const std::string& path, const std::optional<std::string>& integrity_data);
  // Writes the entries that survive ageing (see docs/design.md) through the integrity-checked
  // writer (temporary name, synced, renamed over `path`); returns the integrity data.
  std::string save(const std::string& path, int64_t ttl);

  // (known, chunk ids when unchanged). `st` is the stat of the open file.
  std::pair<bool, std::optional<std::vector<std::string>>> file_known_and_unchanged(std::string_view hashed_path,
                                                                                     std::string_view path_hash,
                                                                                     const struct ::stat& st);
  // Records a regular file read in full in this run.
  void memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st,
                     const std::vector<std::string>& ids);

  size_t size() const { return count_; }
  std::optional<FileCacheEntry> get(std::string_view path_hash) const;
  // Stores a packed-from-fields entry (tests and tools).
  void put(std::string_view path_hash, const FileCacheEntry& e);
  std::optional<int64_t> newest_cmtime() const { return newest_cmtime_; }
  // Bytes held by the table (capacity, not only use).
  size_t memory_bytes() const;
  void clear();

  // The entry's packed form, and back (IntegrityError-free: nullopt when malformed).
  static std::string pack_entry(const FileCacheEntry& e);
  static std::optional<FileCacheEntry> unpack_entry(std::string_view packed);

 private:
  const char* record(uint32_t slot) const { return arena_.data() + offsets_[slot]; }
  std::optional<uint32_t> find_slot(std::string_view key) const;
  void insert(std::string_view key, std::string_view packed);
  void replace(uint32_t slot, std::string_view key, std::string_view packed);  // a live slot's entry
  void rehash(size_t nbuckets);
  void reserve_bytes(size_t n);

  std::string mode_;
  // Records (32-byte key, 4-byte little-endian length, packed entry) appended to one arena;
  // offsets_ holds each live key's record in map order; table_ maps hash -> slot + 1.
  std::vector<char> arena_;
  size_t arena_used_ = 0;
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> table_;
  size_t count_ = 0;
  std::optional<int64_t> newest_cmtime_;
};

}  // namespace zelk
