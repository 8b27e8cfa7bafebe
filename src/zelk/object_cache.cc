/*
 * Serves repository objects either straight through or from files in a temporary directory.
 * cache_if_remote picks the wrapper and, for a decrypted cache, supplies the functions that decode
 * an object and turn it into a checksummed record. In RepositoryCache a fetched object goes
 * through the transform, then the pack function, then into a file named after its key; a later
 * read takes the way back through unpack. entries_ records which files count as present and size
 * is the sum of their lengths, and the two must change together. Cursors use the wrapper's entries
 * and its repository, so they are valid only while both exist.
 */
#include "zelk/object_cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "zelk/checksums.h"
#include "zelk/compress.h"
#include "zelk/constants.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/logger.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

LazyLogger logger = create_logger("zelk.remote");

constexpr uint64_t MAX_SIZE_LIMIT = uint64_t{2} << 30;  // 2 GiB
// 4 bytes csize, 8 bytes digest, 1 byte ctype and 1 byte clevel; the compressed data starts at
// offset 14.
constexpr size_t RECORD_HEADER = 14;

// Gives every damaged record the same error. Being noreturn, it lets callers go on without a
// return value after it.
[[noreturn]] void corrupted_cache() { throw IntegrityError("detected corrupted data in metadata cache"); }

uint64_t statvfs_free(const std::string& dir) {
  struct ::statvfs st;
  if (os::statvfs(dir, &st) != 0) throw_os_error(errno, dir);
  // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize. Both are
  // widened before the multiplication so that the product is computed in 64 bits.
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

// A TMPDIR that is set but empty counts as unset; otherwise the cache directory would land in the
// root directory.
std::string temp_dir_base() {
  const char* t = ::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

CachedObject identity_transform(std::string_view, std::string data, bool) {
  // The size is taken before data is moved away.
  int64_t n = int64_t(data.size());
  return CachedObject{n, std::move(data)};
}

}  // namespace

// ---- RepositoryNoCache ----

RepositoryNoCache::RepositoryNoCache(RepositoryInterface& repo, CacheTransform transform)
    : repository(repo), transform_(std::move(transform)) {}

CachedObject RepositoryNoCache::transform(std::string_view id, std::string data, bool read_data) const {
  // An empty transform_ has to be tested for, since calling an empty std::function throws.
  return transform_ ? transform_(id, std::move(data), read_data) : identity_transform(id, std::move(data), read_data);
}

CachedObject RepositoryNoCache::get(std::string_view id, bool read_data) {
  return transform(id, repository.get(id, read_data), read_data);
}

RepositoryNoCache::Cursor RepositoryNoCache::get_many(std::vector<std::string> ids, bool read_data, bool) {
  // The position lives behind a shared_ptr because the cursor is a copyable std::function: copies
  // then advance together. The ids are copied here, before the next line moves them into the
  // repository's own cursor.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(ids, 0);
  RepositoryInterface::ObjectCursor inner = repository.get_many(std::move(ids), read_data);
  return [this, state, inner, read_data]() mutable -> std::optional<CachedObject> {
    auto& [keys, pos] = *state;
    if (pos >= keys.size()) return std::nullopt;
    std::optional<std::string> data = inner();
    ZELK_CHECK(data.has_value(), "repository gave fewer objects than asked for");
    // The position advances only after a reply has arrived, and each reply is paired with the id
    // at the same place in the request.
    return transform(keys[pos++], std::move(*data), read_data);
  };
}

// ---- RepositoryCache ----

RepositoryCache::RepositoryCache(RepositoryInterface& repo, CacheTransform transform, CachePack pack,
                                 CacheUnpack unpack, FreeSpace free_space)
    : RepositoryNoCache(repo, std::move(transform)),
      pack_(std::move(pack)),
      unpack_(std::move(unpack)),
      free_space_(free_space ? std::move(free_space) : FreeSpace(statvfs_free)) {
  std::string tmpl = temp_dir_base() + "/zelk-cache-XXXXXX";
  // mkdtemp makes the directory with mode 0700: the cached objects stay private.
  if (!os::mkdtemp(tmpl)) throw_os_error(errno, tmpl);
  // mkdtemp replaced the X characters in tmpl in place, so it now holds the real path.
  basedir = tmpl;
  // A constructor that throws never gets its destructor run, so the new directory must be removed
  // here. The error_code form keeps a failed removal from replacing the original exception.
  try {
    size_limit = query_size_limit();
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(basedir, ec);
    throw;
  }
}

// Cleans up when close() was not called. Unlike close(), it logs nothing and drops a removal
// error, because an exception leaving a destructor ends the program.
RepositoryCache::~RepositoryCache() {
  if (closed_) return;
  closed_ = true;
  entries_.clear();
  std::error_code ec;
  std::filesystem::remove_all(basedir, ec);
}

// The division rounds down: 1003 free bytes give 250. The cap takes effect above 8 GiB of free
// space.
uint64_t RepositoryCache::size_limit_for(uint64_t free_bytes) { return std::min(free_bytes / 4, MAX_SIZE_LIMIT); }

uint64_t RepositoryCache::query_size_limit() { return size_limit_for(free_space_(basedir)); }

// The leading byte keeps a metadata-only value from being returned for a read that wants the data;
// the same id can have both entries at once.
std::string RepositoryCache::prefixed_key(std::string_view id, bool read_data) {
  std::string k(1, read_data ? '\x01' : '\x00');
  k.append(id);
  return k;
}

// Ids are arbitrary bytes, so they are written in hex: a slash or a zero byte could not be part of
// a file name.
std::string RepositoryCache::key_filename(std::string_view pkey) const { return basedir + "/" + bin_to_hex(pkey); }

void RepositoryCache::backoff() {
  // Asked again each time, because the free space changes while the cache runs, also through the
  // cache's own files.
  size_limit = query_size_limit();
  // Stopping at 90 % leaves room before the next eviction. With a limit of 1000, entries are
  // dropped until size is at most 900.
  uint64_t target = uint64_t(double(size_limit) * 0.9);
  while (size > target && !entries_.empty()) {
    auto it = entries_.begin();
    // The file name is built before the erase, which destroys the key that it->first refers to.
    std::string file = key_filename(it->first);
    // The minimum keeps the unsigned size from wrapping below zero.
    size -= std::min(size, it->second);
    entries_.erase(it);
    os::unlink(file);  // already gone is fine: the entry is forgotten either way
    ++evictions;
  }
}

// The cursor calls this only after finding the key absent from entries_, so adding the file length
// to size counts each file once.
CachedObject RepositoryCache::add_entry(std::string_view id, std::string data, bool cache, bool read_data) {
  // The transform runs first, so an object it rejects by throwing never reaches the cache.
  CachedObject value = transform(id, std::move(data), read_data);
  if (!cache) return value;
  std::string pkey = prefixed_key(id, read_data);
  std::string packed = pack_ ? pack_(value) : value.data;
  std::string file = key_filename(pkey);
  int fd = os::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = 0;
  if (fd < 0) {
    // Saved at once, since a later call may overwrite errno.
    err = errno;
  } else {
    try {
      os::write_all(fd, packed);
      os::close_or_throw(fd);
      // Marks the descriptor as closed.
      fd = -1;
    } catch (const OSError& e) {
      // An error without a number becomes EIO, because err must be non-zero for the failure branch
      // below to be taken.
      err = e.error_number() ? e.error_number() : EIO;
      if (fd >= 0) os::close(fd);
    }
  }
  if (err) {
    os::unlink(file);  // a partly written file must not be read back later
    // Only a full disk is tolerated: it is counted, space is freed and the value is returned
    // without an entry. Other errors reach the caller.
    if (err != ENOSPC) throw_os_error(err, file);
    ++enospc;
    backoff();
    return value;
  }
  size += packed.size();
  entries_[pkey] = packed.size();
  // The new entry is already registered and may itself be evicted here; the returned value is held
  // in memory and does not depend on the file.
  if (size > size_limit) backoff();
  return value;
}

// Expects a key that is in entries_. A hit is counted once the file has been read, before
// unpacking, and without an unpack function csize is simply the file length.
CachedObject RepositoryCache::read_entry(const std::string& pkey) {
  std::string bytes = os::read_file(key_filename(pkey));
  ++hits;
  if (unpack_) return unpack_(std::move(bytes));
  int64_t n = int64_t(bytes.size());
  return CachedObject{n, std::move(bytes)};
}

RepositoryCache::Cursor RepositoryCache::get_many(std::vector<std::string> ids, bool read_data, bool cache) {
  struct State {
    std::vector<std::string> keys;
    size_t pos = 0;
    std::vector<std::string> to_get;  // keys fetched in the batch, in order
    size_t fetched = 0;
    RepositoryInterface::ObjectCursor batch;
    bool drained = false;
  };
  auto st = std::make_shared<State>();
  st->keys = std::move(ids);
  // Selects what to fetch by the state of the cache now, repeats included. For uncached ids a, b,
  // a the batch asks for all three; if a is cached on its first use, its third reply is not needed
  // and is discarded later.
  for (const auto& k : st->keys)
    if (!entries_.count(prefixed_key(k, read_data))) st->to_get.push_back(k);
  st->batch = repository.get_many(st->to_get, read_data);
  return [this, st, read_data, cache]() -> std::optional<CachedObject> {
    if (st->pos >= st->keys.size()) {
      // What the batch still holds (keys served from the cache in the meantime) is consumed,
      // so that a pipelining repository is left without pending replies.
      if (!st->drained) {
        // Set before the loop, so further calls after the end return at once.
        st->drained = true;
        while (st->fetched < st->to_get.size()) {
          st->batch();
          ++st->fetched;
        }
      }
      return std::nullopt;
    }
    const std::string& key = st->keys[st->pos++];
    std::string pkey = prefixed_key(key, read_data);
    // Looked up again at read time, because entries may have been added or evicted since the batch
    // was chosen.
    if (entries_.count(pkey)) return read_entry(pkey);
    // Replies come in request order, so those ahead of the wanted key belong to keys already
    // served from the cache and are dropped. With ids a, b, a, c, the second a is a hit, and
    // asking for c skips its reply.
    while (st->fetched < st->to_get.size()) {
      const std::string& k = st->to_get[st->fetched++];
      std::optional<std::string> data = st->batch();
      ZELK_CHECK(data.has_value(), "repository gave fewer objects than asked for");
      if (k == key) {
        CachedObject v = add_entry(key, std::move(*data), cache, read_data);
        ++misses;
        return v;
      }
    }
    // Evicted since the batch was started: fetched alone.
    auto t0 = std::chrono::steady_clock::now();
    std::string data = repository.get(key, read_data);
    // Times only the single fetch, not the transform or the file write that follow.
    slow_lat += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    CachedObject v = add_entry(key, std::move(data), cache, read_data);
    ++slow_misses;
    return v;
  };
}

CachedObject RepositoryCache::get(std::string_view id, bool read_data) {
  // Uses an existing entry, but passes cache as false, so a single read never adds one.
  Cursor c = get_many({std::string(id)}, read_data, false);
  std::optional<CachedObject> v = c();
  ZELK_CHECK(v.has_value(), "no object from a batch of one");
  // The second call reaches the end of the cursor and consumes whatever reply the batch still
  // holds.
  c();
  return std::move(*v);
}

void RepositoryCache::log_instrumentation() {
  logger.debug(
      "RepositoryCache: current items %d, size %s / %s, %d hits, %d misses, %d slow misses (+%.1fs), %d evictions, "
      "%d ENOSPC hit",
      int64_t(entries_.size()), format_file_size(double(size)), format_file_size(double(size_limit)), int64_t(hits),
      int64_t(misses), int64_t(slow_misses), slow_lat, int64_t(evictions), int64_t(enospc));
}

void RepositoryCache::close() {
  if (closed_) return;
  // Logged before the entries are cleared, so the line shows the final item count.
  log_instrumentation();
  closed_ = true;
  entries_.clear();
  std::error_code ec;
  std::filesystem::remove_all(basedir, ec);
  // Reports a failed removal, which the destructor would ignore. closed_ is already set, so the
  // destructor does not try again.
  if (ec) throw_os_error(ec.value(), basedir);
}

// ---- decrypted-cache records ----

std::string pack_decrypted_record(const CachedObject& value) {
  CompressionMeta meta;
  const Compressor& lz4 = LZ4_COMPRESSOR();
  // compress also fills meta with the type and level that go into bytes 12 and 13.
  std::string compressed = lz4.compress(meta, value.data);
  // The record has four bytes for csize; a larger or negative value would be cut off by the cast
  // below.
  ZELK_CHECK(value.csize >= 0 && value.csize <= int64_t(UINT32_MAX), "csize out of range");
  uint32_t csize = uint32_t(value.csize);
  std::string out(RECORD_HEADER, '\0');
  std::memcpy(out.data(), &csize, 4);  // machine byte order, as the record layout says
  // Taken over the compressed bytes, so a reader can detect damage before decompressing.
  std::string digest = xxh64(compressed);
  std::memcpy(out.data() + 4, digest.data(), 8);
  out[12] = char(uint8_t(meta.ctype));
  out[13] = char(uint8_t(meta.clevel));
  out += compressed;
  return out;
}

CachedObject unpack_decrypted_record(std::string_view record) {
  // Must come first: the code below reads fixed offsets up to 13. A record of exactly 14 bytes
  // passes and has empty compressed data.
  if (record.size() < RECORD_HEADER) corrupted_cache();
  uint32_t csize;
  std::memcpy(&csize, record.data(), 4);
  std::string_view compressed = record.substr(RECORD_HEADER);
  if (xxh64(compressed) != record.substr(4, 8)) corrupted_cache();
  uint8_t ctype = uint8_t(record[12]);
  uint8_t clevel = uint8_t(record[13]);
  std::unique_ptr<Compressor> c;
  try {
    // An unknown ctype shows up as std::invalid_argument and is turned into the same
    // IntegrityError as a wrong digest.
    c = Compressor::create(ctype, clevel);
  } catch (const std::invalid_argument&) {
    corrupted_cache();
  }
  // MAX_DATA_SIZE is passed as the bound on the decompressed size.
  std::string plain = c->raw_decompress(compressed, size_t(MAX_DATA_SIZE), false);
  return CachedObject{int64_t(csize), std::move(plain)};
}

// ---- the factory ----

std::unique_ptr<RepositoryNoCache> cache_if_remote(RepositoryInterface& repository,
                                                   const ObjectCacheOptions& options) {
  CacheTransform transform = options.transform;
  CachePack pack = options.pack;
  CacheUnpack unpack = options.unpack;
  if (options.decrypted_cache) {
    // The codec supplies all three functions itself, so a caller's own would be silently
    // overwritten.
    if (transform || pack || unpack) throw Error("decrypted_cache and pack/unpack/transform are incompatible");
    // Captured as a raw pointer, so the codec must live as long as the wrapper and its cursors.
    RepoObj* repo_objs = options.decrypted_cache;
    transform = [repo_objs](std::string_view id, std::string data, bool read_data) {
      // Without data only the metadata is parsed and the content stays empty. A negative recorded
      // csize falls back to the length of the object at hand.
      if (!read_data) {
        CompressionMeta c = compression_meta_from(repo_objs->parse_meta(id, data));
        return CachedObject{c.csize >= 0 ? c.csize : int64_t(data.size()), std::string()};
      }
      auto [meta, plain] = repo_objs->parse(id, data);
      CompressionMeta c = compression_meta_from(meta);
      return CachedObject{c.csize >= 0 ? c.csize : int64_t(data.size()), std::move(plain)};
    };
    pack = pack_decrypted_record;
    unpack = [](std::string bytes) { return unpack_decrypted_record(bytes); };
  }
  if (repository.is_remote() || options.force_cache)
    return std::make_unique<RepositoryCache>(repository, std::move(transform), std::move(pack), std::move(unpack),
                                             options.free_space);
  // pack and unpack have no use here as nothing is stored, but the transform still applies, so
  // callers get the same values from either wrapper.
  return std::make_unique<RepositoryNoCache>(repository, std::move(transform));
}

}  // namespace zelk
