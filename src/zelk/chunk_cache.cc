/*
 * Moves chunk references and stored objects together, and brings a writing command to its end.
 * Dropping or storing a chunk touches both the index and the repository, with the index entry
 * holding the reference count. At the end the repository commits before the cache, and a
 * transaction object then closes the cache, rolling it back first unless the work was committed.
 */
#include "zelk/chunk_cache.h"

#include <utility>

#include "zelk/helpers/signals.h"
#include "zelk/logger.h"
#include "zelk/repoobj.h"
#include "zelk/repository.h"

namespace zelk {

namespace {
LazyLogger logger = create_logger("zelk.cache");
}  // namespace

void ChunkCache::drop_reference(ChunkIndex& chunks, RepositoryInterface& repository, std::string_view id,
                                Statistics& stats, bool wait) {
  // The size is taken here because the statistics still need it after the entry is erased.
  auto [count, size] = chunks.decref(id);
  if (count == 0) {
    chunks.erase(id);
    repository.delete_(id, wait);
    // The cast comes before the minus, so an unsigned size of 100 counts as -100 instead of
    // wrapping round.
    stats.update(-int64_t(size), true);
  } else {
    stats.update(-int64_t(size), false);
  }
}

void ChunkCache::store_new(ChunkIndex& chunks, RepositoryInterface& repository, RepoObj& repo_objs, std::string_view id,
                           const StableDict& meta, std::string_view data, int64_t size, const AddChunkOptions& o) {
  if (o.formatted && o.take) {
    ZELK_CHECK(o.take->data() == data.data() && o.take->size() == data.size(), "take must hold the data");
    // `data` views this string, so nothing below may read it after the move; only `size` is used.
    repository.put_owned(id, std::move(*o.take), o.wait);
  } else if (o.formatted) {
    repository.put(id, data, o.wait);
  } else {
    repository.put_owned(id, repo_objs.format(id, meta, data, o.compress, size, o.ctype, o.clevel), o.wait);
  }
  // The entry follows the put, so a put that throws leaves no reference to an object that was not
  // stored.
  chunks.add(id, 1, uint32_t(size));
}

void commit_repository_and_cache(RepositoryInterface& repository, ChunkCache& cache, const std::string& saved) {
  std::string index_failure, cache_failure;
  try {
    // Any other exception leaves from here, before the cache is committed.
    repository.commit(false);
  } catch (const Repository::IndexNotWritten& e) {
    index_failure = !e.args().empty() && e.args()[0].is_str() ? e.args()[0].as_str() : e.get_message();
  }
  // The cache matches what the repository committed, so it is saved even without the index.
  try {
    cache.commit();
  } catch (const Exception& e) {
    cache_failure = e.get_message();
  }
  if (index_failure.empty() && cache_failure.empty()) return;
  // With only a cache failure "disk full", "Archive x is saved" grows to "Archive x is saved, but
  // the cache was not saved (disk full). The next command resynchronises the cache with the
  // repository."
  std::string msg = saved + ", but ";
  if (!index_failure.empty()) msg += "the repository index was not written (" + index_failure + ")";
  if (!index_failure.empty() && !cache_failure.empty()) msg += " and ";
  if (!cache_failure.empty()) msg += "the cache was not saved (" + cache_failure + ")";
  msg += ". The next command ";
  if (!index_failure.empty()) msg += "rebuilds the index from the segments";
  if (!index_failure.empty() && !cache_failure.empty()) msg += " and ";
  if (!cache_failure.empty()) msg += "resynchronises the cache with the repository";
  throw CommittedWithWarning(msg + ".");
}

CacheTransaction::~CacheTransaction() {
  if (!cache_) return;
  ChunkCache* cache = std::exchange(cache_, nullptr);
  // Both steps are tried; what they throw stays here, as nothing may leave a destructor (a
  // transaction left behind is rolled back when the cache is opened next).
  for (void (ChunkCache::*step)() : {&ChunkCache::rollback, &ChunkCache::close}) {
    try {
      (cache->*step)();
    } catch (const Exception& e) {
      logger.debug("Cache rollback after a failure: %s", e.get_message());
    } catch (const std::exception& e) {
      logger.debug("Cache rollback after a failure: %s", std::string(e.what()));
    } catch (const SignalException& e) {
      // Not lost: the next check raises it again.
      flag_signal(e.signum());
    } catch (...) {
    }
  }
}

void CacheTransaction::close(bool committed) {
  if (!cache_) return;
  // If this throws, `cache_` is still set, so the destructor tries the rollback again and closes.
  if (!committed) cache_->rollback();
  // The pointer is cleared before close() runs, so a close that throws is not repeated by the
  // destructor.
  std::exchange(cache_, nullptr)->close();
}

}  // namespace zelk
