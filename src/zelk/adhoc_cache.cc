/*
 * Answers whether a chunk is already stored from an index held in memory and filled from the
 * repository's own object listing. The first chunk operation outside a transaction fills that
 * index through begin_txn, and lookups then read it until commit or rollback ends the transaction.
 * add_chunk lets seen_chunk decide between storing the data and taking one more reference. Sizes
 * enter the index as callers supply them, since the listing yields ids alone.
 */
#include "zelk/adhoc_cache.h"

#include <chrono>

#include "zelk/constants.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/logger.h"

namespace zelk {

namespace {
LazyLogger logger = create_logger("zelk.cache");
}

// The members are references into what the manifest points to, so its repository, key and
// repo_objs must be set beforehand and outlive this cache.
AdHocCache::AdHocCache(Manifest& m, bool /*warn_if_unencrypted*/, std::optional<double> lock_wait, bool iec_)
    : manifest(m),
      repository(*m.repository),
      key(*m.key),
      repo_objs(*m.repo_objs),
      security_manager(*m.repository),
      iec(iec_) {
  security_manager.assert_secure(manifest, key, nullptr, true, lock_wait);
  logger.warning("Note: --no-cache-sync is an experimental feature.");
}

void AdHocCache::begin_txn() {
  txn_active = true;
  // Taken before the listing and compared with it afterwards, so an object added or removed in
  // between makes the check below fail.
  size_t num_chunks = repository.len();
  // Room for the listing plus what this run adds.
  chunks = ChunkIndex(double(num_chunks) * 1.1);
  ProgressIndicatorPercent pi(int64_t(num_chunks), 5, 0, "Downloading chunk list... %3.0f%%",
                              "cache.download_chunks");
  auto t0 = std::chrono::steady_clock::now();
  int64_t num_requests = 0;
  std::optional<std::string> marker;
  while (true) {
    std::vector<std::string> result = repository.list(size_t(LIST_SCAN_LIMIT), marker);
    ++num_requests;
    if (result.empty()) break;
    pi.show(std::nullopt, int64_t(result.size()));
    // The last id of a page is where the next request resumes. Only an empty page ends the loop,
    // so two filled pages cost three requests.
    marker = result.back();
    // Listed objects are never deleted through this cache: their count stays unlimited.
    for (const auto& id : result) chunks.set(id, ChunkIndexEntry{ChunkIndex::MAX_VALUE, 0});
  }
  ZELK_CHECK(chunks.size() == num_chunks, "repository listing does not match its object count");
  // Must follow the size check: the listing includes the manifest, and dropping it earlier would
  // leave the index one short of the count.
  chunks.discard(MANIFEST_ID());  // the manifest is no chunk
  double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Keeps the rate below from dividing by zero.
  if (duration == 0) duration = 0.01;
  pi.finish();
  logger.debug("AdHocCache: downloaded %d chunk IDs in %.2f s (%d requests), ~%s/s", int64_t(num_chunks), duration,
               num_requests, format_file_size(double(num_chunks) * 34 / duration));
}

void AdHocCache::commit() {
  if (!txn_active) return;
  // Saved before the flag is cleared, so a throwing save leaves the transaction active.
  security_manager.save(manifest, key);
  txn_active = false;
}

// Forgets the index only; objects already written to the repository are not touched here.
void AdHocCache::rollback() {
  txn_active = false;
  chunks = ChunkIndex();
}

ChunkListEntry AdHocCache::add_chunk(std::string_view id, const StableDict& meta, std::string_view data,
                                     Statistics& stats, const AddChunkOptions& o) {
  if (o.overwrite) throw InternalError("AdHocCache does not permit overwrites — trying to use it for recreate?");
  if (!txn_active) begin_txn();
  std::optional<int64_t> size = o.size;
  // Only data still to be compressed has its own length as the chunk size; for compressed data the
  // caller must supply it.
  if (!size && o.compress) size = int64_t(data.size());
  if (!size) throw Error("when giving compressed data for a chunk, the uncompressed size must be given also");
  ZELK_CHECK(*size >= 0 && *size <= int64_t(UINT32_MAX), "chunk size out of range");
  // Passing the size lets a listed entry learn it before chunk_incref reads it back.
  if (seen_chunk(id, size)) return chunk_incref(id, stats, size);
  store_new(chunks, repository, repo_objs, id, meta, data, *size, o);
  stats.update(*size, true);
  return ChunkListEntry(id, uint64_t(*size));
}

uint32_t AdHocCache::seen_chunk(std::string_view id, std::optional<int64_t> size) {
  if (!txn_active) begin_txn();
  auto e = chunks.get(id);
  if (!e) return 0;
  // A listed chunk's size is unknown until a caller tells it; no collision check is possible.
  if (e->refcount && size && *size > 0 && e->size == 0) {
    ZELK_CHECK(*size <= int64_t(UINT32_MAX), "chunk size out of range");
    // The count is written back unchanged. Once a size is recorded, a later caller's different
    // size does not replace it.
    chunks.set(id, ChunkIndexEntry{e->refcount, uint32_t(*size)});
  }
  return e->refcount;
}

ChunkListEntry AdHocCache::chunk_incref(std::string_view id, Statistics& stats, std::optional<int64_t> size) {
  if (!txn_active) begin_txn();
  auto [count, stored] = chunks.incref(id);
  (void)count;
  // The recorded size wins over the caller's: an entry at 0 with 4096 passed counts 4096, but one
  // recorded as 5000 counts 5000.
  int64_t s = stored ? int64_t(stored) : size.value_or(0);
  ZELK_CHECK(s > 0, "chunk_incref of a chunk whose size is unknown");
  stats.update(s, false);
  return ChunkListEntry(id, uint64_t(s));
}

void AdHocCache::chunk_decref(std::string_view id, Statistics& stats, bool wait) {
  if (!txn_active) begin_txn();
  drop_reference(chunks, repository, id, stats, wait);
}

std::pair<bool, std::optional<std::vector<std::string>>> AdHocCache::file_known_and_unchanged(std::string_view,
                                                                                              std::string_view,
                                                                                              const struct ::stat&) {
  create_logger("zelk.debug.files_cache").debug("UNKNOWN: files cache not implemented");
  return {false, std::nullopt};
}

// Nothing to remember, since file_known_and_unchanged never looks anything up.
void AdHocCache::memorize_file(std::string_view, std::string_view, const struct ::stat&,
                               const std::vector<std::string>&) {}

std::string AdHocCache::stats_text() const {
  std::string unique = std::to_string(chunks.summarize().unique_chunks);
  // Right-aligns the count: "1234" gets 16 spaces. With the 12-character label and 4 spaces it
  // ends at column 36, as does the heading (23 + 13).
  if (unique.size() < 20) unique.insert(0, 20 - unique.size(), ' ');
  return "All archives:" + std::string(16, ' ') + "unknown" + std::string(14, ' ') + "unknown" + std::string(14, ' ') +
         "unknown\n\n" + std::string(23, ' ') + "Unique chunks" + std::string(9, ' ') + "Total chunks\n" +
         "Chunk index:" + std::string(4, ' ') + unique + std::string(13, ' ') + "unknown";
}

}  // namespace zelk
