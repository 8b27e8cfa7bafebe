// The ad-hoc chunk cache: no files on disk; each transaction lists every object id of the
// repository and treats listed objects as chunks of unlimited reference count and unknown
// size, so that archives can be added without resynchronising a persistent cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/cache_security.h"
#include "zelk/chunk_cache.h"

namespace zelk {

class AdHocCache : public ChunkCache {
 public:
  // Runs the security checks (Cache error kinds); warn_if_unencrypted is accepted, not used.
  AdHocCache(Manifest& manifest, bool warn_if_unencrypted = true, std::optional<double> lock_wait = std::nullopt,
             bool iec = false);

  // overwrite is a programming error (InternalError); a known chunk (listed or added in this
  // transaction) gets a reference instead of being stored again.
  using ChunkCache::add_chunk;
  using ChunkCache::chunk_decref;
  using ChunkCache::chunk_incref;
  using ChunkCache::seen_chunk;
  ChunkListEntry add_chunk(std::string_view id, const StableDict& meta, std::string_view data, Statistics& stats,
                           const AddChunkOptions& options) override;
  // The count, 0 without an entry; a listed entry learns `size`.
  uint32_t seen_chunk(std::string_view id, std::optional<int64_t> size) override;
  // KeyError for an unknown id; InternalError when neither the entry nor the caller knows the size.
  ChunkListEntry chunk_incref(std::string_view id, Statistics& stats, std::optional<int64_t> size) override;
  // Listed chunks keep their unlimited count and are never deleted.
  void chunk_decref(std::string_view id, Statistics& stats, bool wait) override;
  // Always unknown: every file is read again.
  std::pair<bool, std::optional<std::vector<std::string>>> file_known_and_unchanged(
      std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st) override;
  void memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st,
                     const std::vector<std::string>& ids) override;
  // Lists the repository into a new index (MANIFEST_ID left out).
  void begin_txn();
  // Saves the security records; the next chunk operation lists the repository again.
  void commit() override;
  void rollback() override;
  void close() override {}
  ChunkIndex& chunk_index() override { return chunks; }

  // The four-line summary (only the unique chunk count is known), without a final newline.
  std::string stats_text() const;

  Manifest& manifest;
  RepositoryInterface& repository;
  Key& key;
  RepoObj& repo_objs;
  bool txn_active = false;
  SecurityManager security_manager;
  ChunkIndex chunks;  // meaningful while a transaction is active (and after its commit)
  bool iec;
  static constexpr std::string_view cache_mode = "d";
};

}  // namespace zelk
