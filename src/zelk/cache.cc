/*
 * Keeps the local cache of a repository: a chunks index with reference counts, an optional files
 * cache, and a config holding the integrity data of both. Opening takes the lock, creates the
 * cache if its config is absent, undoes an unfinished transaction and loads the indexes. The first
 * chunk operation that changes counts begins a transaction by copying the current files aside;
 * commit writes new ones and retires the copies, while rollback puts them back. If the manifest
 * has changed or the index is damaged, a sync recounts references from the archives' metadata,
 * reusing per-archive indexes where it can.
 */
#include "zelk/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zelk/adhoc_cache.h"
#include "zelk/constants.h"
#include "zelk/crypto/file_integrity.h"
#include "zelk/crypto/integrity_index_io.h"
#include "zelk/crypto/low_level.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/profiler.h"
#include "zelk/progress.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/yes_no.h"
#include "zelk/locking.h"
#include "zelk/logger.h"
#include "zelk/platform/base.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"
#include "zelk/object_cache.h"

namespace zelk {

using cache_files::remove_tree;
using cache_files::save_text;

namespace {

LazyLogger logger = create_logger("zelk.cache");

// ---- small durable-file helpers ----


bool is_dir(const std::string& p) {
  // A failed stat gives false, so callers cannot tell a missing path from one that could not be
  // examined.
  struct ::stat st;
  return os::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}


// Copies src to dst (created or truncated) and syncs it.
void copy_file_synced(const std::string& src, const std::string& dst) {
  platform::FileDescriptor in(os::open_or_throw(src, O_RDONLY), src);
  platform::FileDescriptor out(os::open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666), dst);
  if (!out) throw_os_error(errno, dst);
  naming_file(dst, [&] {
    // Copies in blocks of up to 1 << 20 = 1048576 bytes, so memory use does not grow with the
    // file; an empty read marks the end.
    while (true) {
      std::string buf = naming_file(src, [&] { return os::read_up_to(in.get(), 1 << 20); });
      if (buf.empty()) break;
      os::write_all(out.get(), buf);
    }
    // begin_txn() renames the directory holding this copy into place afterwards, so the data has
    // to be on disk before that rename can make it count as a pre-image.
    os::fsync_or_throw(out.get());
  });
  in.reset();
  out.close();
}

// Copies src over dst atomically.
void restore_file(const std::string& src, const std::string& dst) {
  // The source is copied, not moved, so a rollback cut off halfway can run again from the same
  // pre-images.
  platform::FileDescriptor in(os::open_or_throw(src, O_RDONLY), src);
  platform::SaveFile out(dst, true);
  while (true) {
    std::string buf = naming_file(src, [&] { return os::read_up_to(in.get(), 1 << 20); });
    if (buf.empty()) break;
    out.write(buf);
  }
  out.commit();
}


// Unlike make_cache_dir(), an existing directory is an error here: the callers have just removed
// it or expect it to be absent.
void make_dir(const std::string& p) {
  if (os::mkdir(p, 0777) != 0) throw_os_error(errno, p);
}




ChunkIndex read_chunks(const std::string& path, const std::optional<std::string>& idata) {
  struct ::stat st;
  if (os::stat(path, &st) != 0) throw_os_error(errno, path);
  // A directory is reported as EISDIR so that do_open() can stop with advice to the user; counted
  // as damage, it would lead to a rebuild that could not replace it with a file.
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  IntegrityCheckedFile f(path, false, std::string("chunks"), idata);
  IntegrityIndexSource src(f, uint64_t(st.st_size));
  ChunkIndex ix = ChunkIndex::read(src);
  f.close();
  return ix;
}

// Replaces the index atomically; returns the integrity data.
std::string write_chunks(const ChunkIndex& ix, const std::string& path) {
  // The caller must store the returned data in the config's integrity map under "chunks" and save
  // the config. Otherwise the next read_chunks() would check the new file against the data of the
  // old one.
  return save_integrity_checked(
      path,
      [&](IntegrityCheckedFile& f) {
        IntegrityIndexSink sink(f);
        ix.write(sink);
      },
      std::string("chunks"));
}

// An index without integrity data (a new or discarded cache), replaced atomically.
void save_plain_chunks(const ChunkIndex& ix, const std::string& path) {
  // The caller must see to it that the config holds no integrity data for an earlier chunks file;
  // wipe_cache() drops that entry before it calls this.
  StringSink sink;
  ix.write(sink);
  save_text(path, sink.data);
}




}  // namespace

// ---- Cache factory ----

std::unique_ptr<ChunkCache> Cache::open(Manifest& manifest, const Options& options) {
  // Without permission for an ad-hoc cache the local one is used even when it is out of date, and
  // its constructor syncs it if o.sync is set. With permission, the local cache is chosen only if
  // its recorded manifest id equals the current one, which spares a long sync.
  if (!options.permit_adhoc_cache) return std::make_unique<LocalCache>(manifest, options);
  CacheConfig cc(*manifest.repository, options.path, options.lock_wait);
  if (cc.exists()) {
    cc.open();
    bool in_sync = cc.manifest_id == manifest.id;
    // The config was opened only to look at the manifest id; LocalCache opens its own instance.
    cc.close();
    if (in_sync) {
      logger.debug("Cache: choosing local cache (in sync)");
      return std::make_unique<LocalCache>(manifest, options);
    }
  }
  logger.debug("Cache: choosing ad-hoc cache (local cache does not exist or is not in sync)");
  return std::make_unique<AdHocCache>(manifest, options.warn_if_unencrypted, options.lock_wait, options.iec);
}

void Cache::break_lock(RepositoryInterface& repository, std::optional<std::string> path) {
  Lock(cache_dir(repository, path) + "/lock", true).break_lock();
}

void Cache::destroy(RepositoryInterface& repository, std::optional<std::string> path) {
  std::string dir = cache_dir(repository, path);
  std::string config = dir + "/config";
  // A directory without a config is left untouched here. The config is unlinked before the tree,
  // so a removal that is cut off leaves something create() recognises as leftovers and clears.
  if (path_exists(config)) {
    if (os::unlink(config) != 0) throw_os_error(errno, config);
    remove_tree(dir);
  }
}

// ---- LocalCache ----

LocalCache::LocalCache(Manifest& m, const Cache::Options& o)
    : manifest(m),
      repository(*m.repository),
      key(*m.key),
      repo_objs(*m.repo_objs),
      progress(o.progress),
      cache_mode(o.cache_mode),
      iec(o.iec),
      path(cache_dir(*m.repository, o.path)),
      security_manager(*m.repository) {
  // Both are validated before anything is read or written.
  files_name_ = files_cache_name();
  // Mode 'd' turns the files cache off, so the configured lifetime is not even looked up; commit()
  // uses ttl_ only when files is set.
  ttl_ = cache_mode.find('d') == std::string::npos ? files_cache_ttl() : 20;
  cache_config = std::make_unique<CacheConfig>(repository, path, o.lock_wait);
  // The directory holds the lock, so it is made first; whether the cache in it is complete is
  // decided under the lock, where a cache another process is making has been finished.
  make_cache_dir();
  // The lock is taken before exists() is asked, so two processes starting together cannot both
  // decide to create the cache.
  cache_config->acquire_lock();
  if (!cache_config->exists()) {
    // This check comes before create(), so if it throws, no new cache has been written.
    security_manager.assert_access_unknown(o.warn_if_unencrypted, manifest, key);
    create();
  }
  open();
  // The destructor does not run for an object whose constructor throws, so the cache is closed
  // here by hand before the exception goes on.
  try {
    security_manager.assert_secure(manifest, key, cache_config.get(), o.warn_if_unencrypted, o.lock_wait);
    if (!check_cache_compatibility()) wipe_cache();
    update_compatibility();
    // A damaged chunks index is rebuilt even where no sync was asked for: it must not be used.
    if ((o.sync && manifest.id != cache_config->manifest_id) || chunks_damaged_) {
      // sync() begins a transaction if none is active, which is what lets the following commit()
      // write anything at all.
      sync();
      commit();
    }
  } catch (...) {
    close();
    throw;
  }
}

// An exception leaving a destructor would end the program, so failures of close() are dropped.
// Nothing is committed here: changes not yet committed are lost, and the next open restores the
// pre-images.
LocalCache::~LocalCache() {
  try {
    close();
  } catch (const Exception&) {
  }
}

void LocalCache::make_cache_dir() {
  std::error_code ec;
  // The error code is not examined, because a missing parent makes the mkdir below fail and that
  // failure is reported with the path.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Another process may make it at the same moment.
  if (os::mkdir(path, 0777) != 0 && errno != EEXIST) throw_os_error(errno, path);
  // Whatever else stands there is not ours to replace.
  if (!is_dir(path)) throw Error(path + " Does not look like a Zelk cache");
}

void LocalCache::create() {
  // The configuration is written last when a cache is made and removed first when one is
  // destroyed: without it, what is here was left by an interrupted run and goes, all but
  // the lock's own entries (held by this process and waited on by others).
  std::error_code ec;
  // The names are collected before anything is deleted, since it is unspecified whether a
  // directory iterator notices entries removed while it is running.
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) throw_os_error(ec.value(), path);
  bool leftovers = false;
  for (const auto& name : names)
    if (!name.starts_with("lock.")) {
      remove_tree(path + "/" + name);
      leftovers = true;
    }
  if (leftovers) logger.debug("Cache directory %s had no config: removed what an interrupted run left", path);
  save_text(path + "/README", CACHE_README);
  save_plain_chunks(ChunkIndex(), path + "/chunks");
  make_dir(path + "/chunks.archive.d");
  save_text(path + "/" + files_name_, "");
  // Last: its presence says the cache is complete (a half-made one is made anew on open).
  cache_config->create();
  // Makes the new directory entries durable, the config's among them.
  platform::sync_dir(path);
}

void LocalCache::open() {
  if (!is_dir(path)) throw Error(path + " Does not look like a Zelk cache");
  // Cleared before the config is opened, so that a close() after a failure further on really
  // closes it instead of returning early.
  closed_ = false;
  cache_config->open();
  rollback();
}

// Loads the state in memory from the files in place. rollback() ends with this call, so counts
// changed since the last commit are replaced by those on disk. A chunks index that is missing or
// fails its integrity check becomes an empty one with chunks_damaged_ set, and the constructor or
// commit() then rebuilds it. Other OS errors are passed on, because they do not show that the
// index itself is bad.
void LocalCache::do_open() {
  cache_config->load();
  auto it = cache_config->integrity.find("chunks");
  std::string damage;
  try {
    chunks = read_chunks(path + "/chunks",
                         it == cache_config->integrity.end() ? std::nullopt : std::optional<std::string>(it->second));
  } catch (const IntegrityError& e) {
    damage = e.get_message();
  } catch (const OSError& e) {
    if (e.error_number() == EISDIR)
      throw Error(path + "/chunks is a directory, not the cache's chunks index. Remove it, or run \"zelk rdelete "
                  "--cache-only\" to remove the cache; the next command rebuilds it.");
    if (e.error_number() != ENOENT) throw;
    damage = e.get_message();
  }
  chunks_damaged_ = !damage.empty();
  if (chunks_damaged_) {
    logger.warning("The chunks index of the cache is damaged (%s); it is rebuilt from the repository.", damage);
    set_ec(EXIT_WARNING);
    chunks = ChunkIndex();
  }
  if (cache_mode.find('d') != std::string::npos) {
    // A null files pointer is how the rest of the class knows that the files cache is off; the
    // lookup, memorize, commit and wipe code each test it.
    files.reset();
  } else {
    files = std::make_unique<FilesCache>(cache_mode);
    auto fi = cache_config->integrity.find(files_name_);
    files->load(path + "/" + files_name_,
                fi == cache_config->integrity.end() ? std::nullopt : std::optional<std::string>(fi->second));
  }
}

void LocalCache::close() {
  if (closed_) return;
  closed_ = true;
  if (cache_config) cache_config->close();
}

void LocalCache::begin_txn() {
  std::string tmp = path + "/txn.tmp";
  std::string active = path + "/txn.active";
  ZELK_CHECK(!path_exists(tmp), "txn.tmp exists at transaction begin");
  make_dir(tmp);
  // One indicator for the whole operation: its texts and its end share one operation number.
  std::optional<ProgressIndicatorMessage> pi;
  if (progress) pi.emplace("cache.begin_transaction");
  if (pi) pi->output("Initializing cache transaction: Reading config");
  copy_file_synced(path + "/config", tmp + "/config");
  if (pi) pi->output("Initializing cache transaction: Reading chunks");
  // A missing file is saved as an empty one, so that rollback() finds a chunks file to restore in
  // every txn.active.
  if (path_exists(path + "/chunks"))
    copy_file_synced(path + "/chunks", tmp + "/chunks");
  else
    save_plain_chunks(ChunkIndex(), tmp + "/chunks");
  if (pi) pi->output("Initializing cache transaction: Reading files");
  if (path_exists(path + "/" + files_name_))
    copy_file_synced(path + "/" + files_name_, tmp + "/" + files_name_);
  else
    save_text(tmp + "/" + files_name_, "");
  platform::sync_dir(tmp);
  // The pre-images are durable before they become the transaction's.
  if (os::rename(tmp, active) != 0) throw_os_error(errno, tmp);
  platform::sync_dir(path);
  txn_active = true;
  if (pi) pi->finish();
}

void LocalCache::commit() {
  ZELK_PROFILE_SCOPE("cache.commit");
  // Without a transaction nothing is written, and that includes the files cache: entries memorized
  // without any chunk operation or sync are not saved by this call.
  if (!txn_active) return;
  // An index found damaged by a later rollback is never saved as it stands.
  if (chunks_damaged_) sync();
  security_manager.save(manifest, key);
  std::optional<ProgressIndicatorMessage> pi;
  if (progress) pi.emplace("cache.commit");
  // The files cache and the chunks index are written before the config, because the config stores
  // the integrity data that writing them returns.
  if (files) {
    if (pi) pi->output("Saving files cache");
    cache_config->integrity[files_name_] = files->save(path + "/" + files_name_, ttl_);
  }
  if (pi) pi->output("Saving chunks cache");
  cache_config->integrity["chunks"] = write_chunks(chunks, path + "/chunks");
  if (pi) pi->output("Saving cache config");
  cache_config->save(&manifest, &key);
  platform::sync_dir(path);
  std::string tmp = path + "/txn.tmp";
  // This rename ends the transaction. Until it happens the next open finds txn.active and goes
  // back to the old files, even if all the new ones were written; hence the directory sync before
  // it.
  if (os::rename(path + "/txn.active", tmp) != 0) throw_os_error(errno, path + "/txn.active");
  platform::sync_dir(path);
  remove_tree(tmp);
  txn_active = false;
  if (pi) pi->finish();
}

void LocalCache::rollback() {
  std::string tmp = path + "/txn.tmp";
  std::string active = path + "/txn.active";
  // A txn.tmp is either a begin that never finished or the retired copies of a completed commit or
  // rollback. In each case the files in place are the valid ones, so it is deleted unread.
  if (path_exists(tmp)) remove_tree(tmp);
  if (path_exists(active)) {
    // A saved config that is junk (a torn copy) must never replace the real one: then the
    // transaction is dropped as it stands, and the integrity data of the config in place
    // tells whether chunks and files still match it (else they are rebuilt).
    bool saved_config_ok = false;
    // A config that parses but has no "cache" section is treated like one that cannot be read.
    try {
      ConfigFile saved = parse_config(os::read_file(active + "/config"));
      saved_config_ok = std::any_of(saved.begin(), saved.end(), [](const auto& sec) { return sec.first == "cache"; });
    } catch (const Exception&) {
    }
    if (saved_config_ok) {
      restore_file(active + "/config", path + "/config");
      restore_file(active + "/chunks", path + "/chunks");
      // The saved files cache is found by looking in the transaction, since its name may differ
      // from files_name_ if another run used other settings.
      if (auto name = discover_files_cache_name(active)) restore_file(active + "/" + *name, path + "/" + *name);
    } else {
      logger.warning("Discarding a cache transaction whose saved config is unreadable: %s", active + "/config");
    }
    // The restored files must be durable before txn.active is given up, as it holds the only other
    // copy. A crash before the rename just repeats the restore on the next open.
    platform::sync_dir(path);
    if (os::rename(active, tmp) != 0) throw_os_error(errno, active);
    platform::sync_dir(path);
    remove_tree(tmp);
  }
  txn_active = false;
  do_open();
}

// Returns false when the index cannot be relied on by this program. An ignored feature that is now
// supported means the index was built without regard to it; a mandatory feature that is not
// supported means the index depends on something unknown here. For example, if "x" was recorded as
// ignored and is now in the supported set, the cache is wiped.
bool LocalCache::check_cache_compatibility() const {
  const auto& supported = Manifest::SUPPORTED_REPO_FEATURES();
  for (const auto& f : cache_config->ignored_features)
    if (supported.count(f)) return false;
  for (const auto& f : cache_config->mandatory_features)
    if (!supported.count(f)) return false;
  return true;
}

void LocalCache::wipe_cache() {
  logger.warning("Discarding incompatible cache and forcing a cache rebuild");
  std::string archive_d = path + "/chunks.archive.d";
  // The directory is recreated only if it was there. ChunksIndexSync takes its presence as the
  // switch for keeping per-archive indexes, so an absent one has to stay absent.
  if (path_exists(archive_d)) {
    remove_tree(archive_d);
    make_dir(archive_d);
  }
  chunks = ChunkIndex();
  save_text(path + "/" + files_name_, "");
  // The emptied files no longer match their integrity data.
  cache_config->drop_integrity(files_name_);
  cache_config->drop_integrity("chunks");
  save_plain_chunks(chunks, path + "/chunks");
  if (files) files->clear();
  // Forgetting the manifest id makes the cache look out of date, so the constructor's comparison
  // leads to a sync if o.sync is set.
  cache_config->manifest_id.clear();
  cache_config->ignored_features.clear();
  cache_config->mandatory_features.clear();
  cache_config->set("cache", "manifest", "");
  cache_config->set("cache", "ignored_features", "");
  cache_config->set("cache", "mandatory_features", "");
  cache_config->save();
}

// Sorts the repository's mandatory features into supported and ignored ones for a later
// check_cache_compatibility(). The sets only grow here and are changed in memory; they reach the
// disk with the next save of the config.
void LocalCache::update_compatibility() {
  const auto& supported = Manifest::SUPPORTED_REPO_FEATURES();
  for (const auto& [op, feats] : manifest.get_all_mandatory_features())
    for (const auto& f : feats) {
      if (supported.count(f))
        cache_config->mandatory_features.insert(f);
      else
        cache_config->ignored_features.insert(f);
    }
}

// Adds one reference to a chunk, storing it first if it is new or if overwrite is set. A chunk
// with refcount 3 and no overwrite is merely counted up to 4 and its data is ignored. With
// overwrite it is stored again, and the statistics do not count it as unique because its refcount
// was not 0.
ChunkListEntry LocalCache::add_chunk(std::string_view id, const StableDict& meta, std::string_view data,
                                     Statistics& stats, const AddChunkOptions& o) {
  ZELK_PROFILE_SCOPE("cache.add_chunk");
  if (!txn_active) begin_txn();
  std::optional<int64_t> size = o.size;
  // Only uncompressed input reveals the plaintext size by its length. For data that is already
  // compressed the caller must pass the size, or a new chunk is refused below.
  if (!size && o.compress) size = int64_t(data.size());
  uint32_t refcount = seen_chunk(id, size);
  if (refcount && !o.overwrite) return chunk_incref(id, stats);
  if (!size) throw Error("when giving compressed data for a new chunk, the uncompressed size must be given also");
  // The index keeps chunk sizes as 32-bit numbers, so a larger value could not be recorded
  // correctly.
  ZELK_CHECK(*size >= 0 && *size <= int64_t(UINT32_MAX), "chunk size out of range");
  store_new(chunks, repository, repo_objs, id, meta, data, *size, o);
  stats.update(*size, refcount == 0);
  return ChunkListEntry(id, uint64_t(*size));
}

// Returns the reference count, or 0 for an id not in the index. Sizes are compared only if the
// caller gives one and the stored one is not 0; with 4096 stored and 5000 given it throws, since
// equal ids must mean equal content.
uint32_t LocalCache::seen_chunk(std::string_view id, std::optional<int64_t> size) {
  ZELK_PROFILE_SCOPE("cache.seen_chunk");
  auto e = chunks.get(id);
  if (!e) return 0;
  if (size && e->size && int64_t(e->size) != *size)
    throw InternalError("chunk has same id [" + repr_bytes(id) + "], but different size (stored: " +
                        std::to_string(e->size) + " new: " + std::to_string(*size) + ")!");
  return e->refcount;
}

// The chunk must already be in the index. The size argument is ignored: the size for the
// statistics and the returned entry comes from the index.
ChunkListEntry LocalCache::chunk_incref(std::string_view id, Statistics& stats, std::optional<int64_t>) {
  ZELK_PROFILE_SCOPE("cache.chunk_incref");
  if (!txn_active) begin_txn();
  auto [count, size] = chunks.incref(id);
  (void)count;
  stats.update(int64_t(size), false);
  return ChunkListEntry(id, size);
}

void LocalCache::chunk_decref(std::string_view id, Statistics& stats, bool wait) {
  ZELK_PROFILE_SCOPE("cache.chunk_decref");
  // The transaction must begin before the count changes, so that the old index is saved first.
  if (!txn_active) begin_txn();
  drop_reference(chunks, repository, id, stats, wait);
}

std::pair<bool, std::optional<std::vector<std::string>>> LocalCache::file_known_and_unchanged(
    std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st) {
  ZELK_PROFILE_SCOPE("cache.file_known_and_unchanged");
  // With the files cache off each file counts as unknown, so the caller gets no chunk ids to
  // reuse. The log line is limited to regular files.
  if (!files) {
    if (S_ISREG(st.st_mode)) create_logger("zelk.debug.files_cache").debug("UNKNOWN: files cache disabled");
    return {false, std::nullopt};
  }
  return files->file_known_and_unchanged(hashed_path, path_hash, st);
}

void LocalCache::memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st,
                               const std::vector<std::string>& ids) {
  ZELK_PROFILE_SCOPE("cache.memorize_file");
  if (!files) {
    if (S_ISREG(st.st_mode))
      create_logger("zelk.debug.files_cache").debug("FILES-CACHE-NOUPDATE: files cache disabled");
    return;
  }
  files->memorize_file(hashed_path, path_hash, st, ids);
}

// Combines two sources: the total size is summed over the manifest's archives through the
// callback, whereas the unique size and both chunk counts come from the chunks index.
LocalCache::Stats LocalCache::stats(const std::function<int64_t(const ArchiveInfo&)>& archive_size) const {
  ChunkIndexSummary s = chunks.summarize();
  int64_t total = 0;
  for (const auto& a : manifest.archives.list()) total += archive_size(a);
  return Stats{total, int64_t(s.unique_size), int64_t(s.unique_chunks), int64_t(s.chunks)};
}

std::string LocalCache::stats_text(const Stats& s) const {
  auto f = [&](int64_t v) { return format_file_size(double(v), 2, false, iec); };
  return "Original size: " + f(s.total_size) + "\nDeduplicated size: " + f(s.unique_size) +
         "\nUnique chunks: " + std::to_string(s.total_unique_chunks) +
         "\nTotal chunks: " + std::to_string(s.total_chunks) + "\n";
}

// ---- chunks index synchronisation ----

namespace {

// The archive id an entry of chunks.archive.d names (ID or ID.compact), if any.
std::optional<std::string> cached_archive_id(const std::string& name) {
  std::string_view h;
  // An id of 32 bytes is 64 hex digits, and ".compact" adds 8 characters, hence 72. Other lengths,
  // such as those of integrity side files, are no index.
  if (name.size() == 64)
    h = name;
  else if (name.size() == 72 && name.ends_with(".compact"))
    h = std::string_view(name).substr(0, 64);
  else
    return std::nullopt;
  std::string id = hex_to_bin(h).value_or("");
  if (id.size() != 32) return std::nullopt;
  return id;
}

// Removes a file and then its integrity side file; a missing file ends the pair silently.
void unlink_with_integrity(const std::string& file) {
  if (os::unlink(file) != 0) {
    if (errno == ENOENT) return;
    throw_os_error(errno, file);
  }
  std::string side = DetachedIntegrityCheckedFile::integrity_file_path(file);
  if (os::unlink(side) != 0 && errno != ENOENT) throw_os_error(errno, side);
}

ChunkIndex read_detached_index(const std::string& path, bool permit_compact) {
  struct ::stat st;
  if (os::stat(path, &st) != 0) throw_os_error(errno, path);
  DetachedIntegrityCheckedFile f(path, false);
  IntegrityIndexSource src(f, uint64_t(st.st_size));
  ChunkIndex ix = ChunkIndex::read(src, permit_compact);
  f.close();
  return ix;
}

// Checks that every element is a byte string of 32 bytes before it is used as an object id, so
// malformed metadata ends as an IntegrityError and not as a lookup with a bad key.
std::vector<std::string> id_list(const Value::List& l, const char* what) {
  std::vector<std::string> out;
  out.reserve(l.size());
  for (const auto& v : l) {
    if (!v.is_bytes() || v.as_bytes().data.size() != 32) throw IntegrityError(std::string("malformed ") + what);
    out.push_back(v.as_bytes().data);
  }
  return out;
}

uint32_t plain_size(const CachedObject& o) {
  ZELK_CHECK(o.data.size() <= UINT32_MAX, "object plaintext too large");
  return uint32_t(o.data.size());
}

// One resynchronisation: the per-archive indexes of chunks.archive.d and the merged master.
class ChunksIndexSync {
 public:
  // Whether chunks.archive.d exists decides the mode: with it, each archive gets its own index
  // that is kept and merged; without it, archives are counted straight into the master.
  ChunksIndexSync(LocalCache& cache, RepositoryNoCache& decrypted)
      : cache_(cache), decrypted_(decrypted), archive_d_(cache.path + "/chunks.archive.d") {
    do_cache_ = is_dir(archive_d_);
  }

  // Builds a complete index from the manifest's archive list. Stale per-archive indexes are
  // deleted first, then each archive is read from its cached index or fetched, and added to the
  // master. With no archives the result is an empty index.
  ChunkIndex create_master_idx() {
    logger.debug("Synchronizing chunks index...");
    std::set<std::string> cached_ids = cached_archives();
    std::vector<ArchiveInfo> archives = cache_.manifest.archives.list();
    std::set<std::string> archive_ids;
    for (const auto& a : archives) {
      // An id listed twice would be processed twice below and its references counted double.
      ZELK_CHECK(archive_ids.insert(a.id).second, "the manifest lists an archive id under two names");
    }
    int64_t fresh = 0, stale = 0;
    // With cached ids A and B and archives B and C, fresh is 1 (B), stale is 1 (A) and 2 - 1 = 1
    // archive (C) needs fetching.
    for (const auto& id : archive_ids) fresh += cached_ids.count(id);
    for (const auto& id : cached_ids) stale += !archive_ids.count(id);
    logger.info("Cached archive chunk indexes: %d fresh, %d stale, %d need fetching.", fresh, stale,
                int64_t(archive_ids.size()) - fresh);
    for (const auto& id : cached_ids)
      if (!archive_ids.count(id)) cleanup_cached_archive(id);
    ChunkIndex master;
    if (!archives.empty()) {
      // The number of objects in the repository serves as the initial capacity, so the master need
      // not grow step by step while archives are merged.
      size_t capacity = cache_.repository.len();
      bool master_made = false;
      if (do_cache_) {
        master = ChunkIndex(double(capacity));
        master_made = true;
      }
      ProgressIndicatorPercent pi(int64_t(archives.size()), 0.1, 0,
                                  "%3.0f%% Syncing chunks index. Processing archive %s.", "cache.sync");
      for (const auto& a : archives) {
        pi.show(std::nullopt, 1, std::vector<std::string>{remove_surrogates(a.name)});
        if (do_cache_) {
          std::optional<ChunkIndex> idx;
          // An unreadable cached index comes back empty-handed, and the archive is then fetched as
          // if it had never been cached.
          if (cached_ids.count(a.id)) idx = read_archive_index(a.id, a.name);
          if (!idx) {
            logger.info("Fetching and building archive index for %s.", a.name);
            idx.emplace();
            fetch_and_build_idx(a.id, *idx);
          }
          logger.debug("Merging into master chunks index.");
          master.merge(*idx);
        } else {
          if (!master_made) {
            master = ChunkIndex(double(capacity));
            master_made = true;
          }
          logger.info("Fetching archive index for %s.", a.name);
          fetch_and_build_idx(a.id, master);
        }
      }
      pi.finish();
      logger.debug("Chunks index sync: processed %s (%d chunks) of metadata.",
                   format_file_size(double(processed_bytes_)), int64_t(processed_chunks_));
      logger.debug("Chunks index sync: compact chunks.archive.d storage saved %s bytes.",
                   format_file_size(double(compact_saved_)));
    }
    logger.debug("Chunks index sync done.");
    return master;
  }

 private:
  std::string mkpath(std::string_view id, std::string_view suffix = {}) const {
    return archive_d_ + "/" + bin_to_hex(id) + std::string(suffix);
  }

  // Ids with a cached index; indexes left half-written by an interrupted sync are removed.
  std::set<std::string> cached_archives() {
    std::set<std::string> ids;
    if (!do_cache_) return ids;
    for (const auto& e : scandir_inorder(archive_d_)) {
      // "<id>.tmp" from older versions, "<id>.compact-<owner><random>.tmp" from SaveFile; the cache
      // lock is held, so no other process is writing one.
      bool leftover = e.name.ends_with(".tmp") && e.name.size() >= 68 &&
                      (e.name.size() == 68 || std::string_view(e.name).substr(64).starts_with(".compact-")) &&
                      hex_to_bin(std::string_view(e.name).substr(0, 64)).value_or("").size() == 32;
      // The shortest such name is 64 hex digits plus ".tmp", 68 characters. Files that do not fit
      // either pattern are left alone.
      if (leftover) {
        if (os::unlink(archive_d_ + "/" + e.name) != 0 && errno != ENOENT)
          throw_os_error(errno, archive_d_ + "/" + e.name);
        continue;
      }
      if (auto id = cached_archive_id(e.name)) ids.insert(*id);
    }
    return ids;
  }

  void cleanup_cached_archive(std::string_view id, bool cleanup_compact = true) {
    unlink_with_integrity(mkpath(id));
    if (cleanup_compact) unlink_with_integrity(mkpath(id, ".compact"));
  }

  // Counts one archive's references into idx: one for the metadata object, one for each pointer
  // chunk, one for each item chunk, and those the synchronizer finds inside the items. A version 2
  // archive with one pointer chunk naming three item chunks gives 1 + 1 + 3 = 5 references before
  // file contents. The sizes recorded are plaintext sizes.
  void fetch_and_build_idx(const std::string& archive_id, ChunkIndex& idx) {
    CachedObject rec = decrypted_.get(archive_id);
    idx.add(archive_id, 1, plain_size(rec));
    Value v = unpackb(rec.data);
    if (v.kind() != Value::Kind::Map) throw IntegrityError("archive metadata is not a map");
    ArchiveItem archive(v.as_map());
    // Metadata without a version is treated as version 0 and so refused.
    int64_t version = archive.has_version() ? archive.version() : 0;
    if (version != 1 && version != 2) throw Error("Unknown archive metadata version");
    std::vector<std::string> items;
    if (version == 1) {
      items = id_list(archive.items(), "archive item list");
    } else {
      std::vector<std::string> ptrs = id_list(archive.item_ptrs(), "archive item_ptrs");
      auto cursor = decrypted_.get_many(ptrs);
      for (const auto& ptr : ptrs) {
        // The loop pairs each object with its id by position, so it relies on get_many()
        // delivering in the order of the ids it was given.
        std::optional<CachedObject> o = cursor();
        ZELK_CHECK(o.has_value(), "fewer item_ptrs chunks than asked for");
        idx.add(ptr, 1, plain_size(*o));
        Value ids = unpackb(o->data);
        if (ids.kind() != Value::Kind::List) throw IntegrityError("malformed item_ptrs chunk");
        std::vector<std::string> part = id_list(ids.as_list(), "item_ptrs chunk");
        items.insert(items.end(), part.begin(), part.end());
      }
      cursor();
    }
    // One synchronizer takes in the whole item stream, chunk after chunk in list order.
    CacheSynchronizer sync(idx);
    auto cursor = decrypted_.get_many(items);
    for (const auto& item_id : items) {
      check_signals();  // a resync of many archives can take long: let SIGTERM and Ctrl-C end it
      std::optional<CachedObject> o = cursor();
      ZELK_CHECK(o.has_value(), "fewer item stream chunks than asked for");
      idx.add(item_id, 1, plain_size(*o));
      processed_bytes_ += o->data.size();
      ++processed_chunks_;
      sync.feed(o->data);
    }
    cursor();
    // Without per-archive caching idx is the shared master, which must not be saved under the id
    // of a single archive.
    if (do_cache_) write_archive_index(archive_id, idx);
  }

  // A failed write only costs the caching of this archive: the next sync fetches it again.
  void write_archive_index(std::string_view archive_id, ChunkIndex& idx) {
    // This compacts the caller's index in place, and that same index is merged into the master
    // afterwards.
    compact_saved_ += idx.compact();
    try {
      // cached_archives() cleared the directory's leftovers at the start of the sync: one scan
      // per written index would make a sync of many archives quadratic.
      save_integrity_checked(
          mkpath(archive_id, ".compact"),
          [&](IntegrityCheckedFile& f) {
            IntegrityIndexSink sink(f);
            idx.write(sink);
          },
          std::nullopt, true, false);
    } catch (const Exception& e) {
      logger.debug("Could not cache the chunk index of archive %s: %s", bin_to_hex(archive_id), e.get_message());
    }
  }

  // Tries the compact file first and falls back to the plain one only if the compact one is
  // missing. Any other failure, or both files missing, goes to corrupted(), which makes the caller
  // fetch the archive.
  std::optional<ChunkIndex> read_archive_index(std::string_view archive_id, const std::string& name) {
    logger.info("Reading cached archive chunk index for %s", name);
    std::optional<ChunkIndex> idx;
    bool converted = false;
    try {
      try {
        idx = read_detached_index(mkpath(archive_id, ".compact"), true);
      } catch (const OSError& e) {
        if (e.error_number() != ENOENT) throw;
      }
      if (!idx) {
        idx = read_detached_index(mkpath(archive_id), false);
        converted = true;
      }
    } catch (const IntegrityError& e) {
      return corrupted(archive_id, name, e.get_message());
    } catch (const OSError& e) {
      return corrupted(archive_id, name, e.get_message());
    }
    if (converted) {
      logger.debug("Found non-compact index for %s, converting to compact.", name);
      // The index is already in memory, so both old files can go before the compact one is
      // written; if that write fails, a later sync has to fetch the archive again.
      cleanup_cached_archive(archive_id);
      write_archive_index(archive_id, *idx);
    } else {
      cleanup_cached_archive(archive_id, false);  // an older form beside the compact one is obsolete
    }
    return idx;
  }

  // Deletes the bad files so that the next sync does not meet them again, and sets the warning
  // exit code although the run goes on. The return value lets callers report and give up in one
  // statement.
  std::nullopt_t corrupted(std::string_view archive_id, const std::string& name, const std::string& why) {
    logger.error("Cached archive chunk index of %s is corrupted: %s", name, why);
    cleanup_cached_archive(archive_id);
    set_ec(EXIT_WARNING);
    return std::nullopt;
  }

  LocalCache& cache_;
  RepositoryNoCache& decrypted_;
  std::string archive_d_;
  bool do_cache_ = false;
  uint64_t processed_bytes_ = 0, processed_chunks_ = 0, compact_saved_ = 0;
};

}  // namespace

void LocalCache::sync() {
  ZELK_PROFILE_SCOPE("cache.sync");
  // Commands that only checked for writing must still be able to read the archives.
  manifest.check_repository_compatibility({Manifest::Operation::READ});
  // The transaction begins before the rebuild, so the files on disk are copied aside before a
  // commit can replace them.
  if (!txn_active) begin_txn();
  ObjectCacheOptions o;
  o.decrypted_cache = &repo_objs;
  std::unique_ptr<RepositoryNoCache> decrypted = cache_if_remote(repository, o);
  // The new index is assigned only when complete. If building it throws, chunks keeps its former
  // content and chunks_damaged_ its former value, so a damaged index is still not taken for a good
  // one.
  chunks = ChunksIndexSync(*this, *decrypted).create_master_idx();
  chunks_damaged_ = false;
  decrypted->close();
}

}  // namespace zelk
