/*
 * Remembers the size, inode, time and chunk ids of regular files by path hash, so that a caller
 * can reuse the chunk list of an unchanged file. Entries live as packed MessagePack records in one
 * byte arena; offsets_ maps a slot number to its record, and the hash table table_ maps a key to
 * its slot. Call load first, since it empties the cache and makes the entries it reads one older.
 * Then file_known_and_unchanged sets a match back to age 0, memorize_file stores new contents, and
 * save writes out what is recent enough to keep.
 */
#include "zelk/files_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zelk/crypto/file_integrity.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/time.h"
#include "zelk/logger.h"
#include "zelk/platform/base.h"
#include "zelk/platform/dir.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

LazyLogger logger = create_logger("zelk.cache");
LazyLogger fc_logger = create_logger("zelk.debug.files_cache");

constexpr size_t KEY = 32;
// Bytes asked for per read in load, and the amount of unread data it tries to keep buffered.
constexpr size_t BLOCK = 65536;

// ---- a minimal, bounds-checked MessagePack reader and writer for the entry layout ----

void put_uint(std::string& out, uint64_t v) {
  // Appends the low n bytes, highest first. 300 falls under 65536 and becomes 0xcd 0x01 0x2c,
  // while 100 is the single byte 0x64.
  auto be = [&](int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  if (v < 128) {
    out.push_back(char(v));
  } else if (v < 256) {
    out.push_back(char(0xcc));
    be(1);
  } else if (v < 65536) {
    out.push_back(char(0xcd));
    be(2);
  } else if (v <= 0xffffffffu) {
    out.push_back(char(0xce));
    be(4);
  } else {
    out.push_back(char(0xcf));
    be(8);
  }
}

void put_be(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// The timestamp extension in its shortest form.
void put_timestamp(std::string& out, int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder. Borrowing a
  // second repairs it: -1 ns becomes sec -1 and nsec 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  if (sec >= 0 && (uint64_t(sec) >> 34) == 0) {
    if (nsec == 0 && (uint64_t(sec) >> 32) == 0) {
      out.push_back(char(0xd6));
      out.push_back(char(0xff));
      put_be(out, uint64_t(sec), 4);
    } else {
      out.push_back(char(0xd7));
      out.push_back(char(0xff));
      // nsec is below 2^30, so it fits in the upper 30 bits above 34 bits of seconds.
      put_be(out, (uint64_t(nsec) << 34) | uint64_t(sec), 8);
    }
  } else {
    out.push_back(char(0xc7));
    out.push_back(char(12));
    out.push_back(char(0xff));
    // Negative seconds and those from 2^34 up need the 12-byte body.
    put_be(out, uint64_t(nsec), 4);
    put_be(out, uint64_t(sec), 8);
  }
}

// Reads from [p, end): every get returns false when the bytes run out or do not fit.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  bool short_ = false;  // ran out of bytes (more may come)

  // Sets short_ only when bytes are lacking, so load can tell a cut-off element, which more input
  // may complete, from a malformed one.
  bool need(size_t n) {
    if (size_t(end - p) < n) {
      short_ = true;
      return false;
    }
    return true;
  }
  // Does no bounds check: the caller must first have had need confirm n bytes.
  uint64_t be(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    p += n;
    return v;
  }
  bool get_uint(uint64_t& v) {
    if (!need(1)) return false;
    unsigned char c = *p;
    if (c < 0x80) {
      v = c;
      ++p;
      return true;
    }
    int n = 0;
    bool is_signed = false;
    switch (c) {
      case 0xcc: n = 1; break;
      case 0xcd: n = 2; break;
      case 0xce: n = 4; break;
      case 0xcf: n = 8; break;
      case 0xd0: n = 1; is_signed = true; break;
      case 0xd1: n = 2; is_signed = true; break;
      case 0xd2: n = 4; is_signed = true; break;
      case 0xd3: n = 8; is_signed = true; break;
      default: return false;
    }
    if (!need(1 + size_t(n))) return false;
    ++p;
    v = be(n);
    // The top bit of an n-byte signed value is its sign: 0xd0 0xff is -1 and is refused, 0xd0 0x05
    // reads as 5.
    if (is_signed && (v >> (8 * n - 1)) & 1) return false;  // negative
    return true;
  }
  bool get_timestamp(int64_t& ns) {
    if (!need(2)) return false;
    int64_t sec;
    uint64_t nsec;
    if (p[0] == 0xd6 && p[1] == 0xff) {
      if (!need(6)) return false;
      p += 2;
      sec = int64_t(be(4));
      nsec = 0;
    } else if (p[0] == 0xd7 && p[1] == 0xff) {
      if (!need(10)) return false;
      p += 2;
      uint64_t v = be(8);
      nsec = v >> 34;
      sec = int64_t(v & ((uint64_t(1) << 34) - 1));
    } else if (p[0] == 0xc7) {
      if (!need(3)) return false;
      // The header is checked before the full 15 bytes are demanded, so a wrong type is not taken
      // for a short read.
      if (p[1] != 12 || p[2] != 0xff) return false;
      if (!need(15)) return false;
      p += 3;
      nsec = be(4);
      sec = int64_t(be(8));
    } else {
      return false;
    }
    if (nsec >= 1000000000) return false;
    // 64-bit seconds times 10^9 can exceed int64_t, so the sum is made in 128 bits and times out
    // of range are refused.
    __int128 v = __int128(sec) * 1000000000 + __int128(nsec);
    if (v > INT64_MAX || v < INT64_MIN) return false;
    ns = int64_t(v);
    return true;
  }
  bool get_array(uint32_t& n) {
    if (!need(1)) return false;
    unsigned char c = *p;
    // Up to 15 elements the count sits in the low four bits: 0x95 is an array of 5.
    if ((c & 0xf0) == 0x90) {
      n = c & 0x0f;
      ++p;
      return true;
    }
    if (c == 0xdc) {
      if (!need(3)) return false;
      ++p;
      n = uint32_t(be(2));
      return true;
    }
    if (c == 0xdd) {
      if (!need(5)) return false;
      ++p;
      n = uint32_t(be(4));
      return true;
    }
    return false;
  }
  // A 32-byte binary; sets *out to its start.
  bool get_id(const unsigned char*& out) {
    if (!need(2)) return false;
    if (p[0] != 0xc4 || p[1] != KEY) return false;
    if (!need(2 + KEY)) return false;
    // Points into the caller's buffer without copying, so it holds only until that buffer is
    // changed or freed.
    out = p + 2;
    p += 2 + KEY;
    return true;
  }
};

// Parses an entry; with `ids` null the chunk ids are only checked.
bool read_entry(Reader& r, FileCacheEntry& e, std::vector<std::string>* ids) {
  uint32_t n;
  if (!r.get_array(n) || n != 5) return false;
  if (!r.get_uint(e.age) || !r.get_uint(e.inode) || !r.get_uint(e.size) || !r.get_timestamp(e.cmtime)) return false;
  uint32_t nids;
  if (!r.get_array(nids)) return false;
  if (ids) ids->reserve(nids);
  for (uint32_t i = 0; i < nids; ++i) {
    const unsigned char* id;
    if (!r.get_id(id)) return false;
    if (ids) ids->emplace_back(reinterpret_cast<const char*>(id), KEY);
  }
  return true;
}

// Takes the first 8 key bytes as the hash without mixing them, so keys should be evenly spread
// there, as digests are. Host byte order will do, because the table is not saved.
uint64_t load_key_hash(const char* key) {
  uint64_t h;
  std::memcpy(&h, key, 8);
  return h;
}

// Records start at arbitrary arena offsets, so the length is moved with memcpy and not through an
// aligned pointer. It exists only in memory; save leaves it out of the stream.
void put_u32le(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get_u32le(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Nanoseconds of a stat time, clamped like every stored time so that both sides compare alike.
int64_t stat_ns(const struct timespec& t) {
  __int128 v = __int128(t.tv_sec) * 1000000000 + t.tv_nsec;
  if (v > INT64_MAX) v = INT64_MAX;
  // Times before 1970 all become 0 and so compare equal to one another.
  if (v < 0) v = 0;
  return safe_ns(int64_t(v));
}

bool bad_suffix(std::string_view s) {
  if (s.find('/') != s.npos || s.find("..") != s.npos || s.find('=') != s.npos || s.find(':') != s.npos ||
      s.find('[') != s.npos)
    return true;
  // Unsigned, because bytes from 0x80 up could be negative as plain char and pass for control
  // characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string files_cache_name() {
  const char* s = std::getenv("ZELK_FILES_CACHE_SUFFIX");
  if (!s || !*s) return "files";
  // The name becomes a file name and a key of the cache configuration's integrity section.
  if (bad_suffix(s))
    throw Error("Invalid ZELK_FILES_CACHE_SUFFIX " + repr_text(s) +
                ": it must not contain \"/\", \"..\", \"=\", \":\", \"[\" or control characters.");
  return std::string("files.") + s;
}

// Returns the first match in listing order, or nothing if the directory can't be opened, has no
// match or fails while being read.
std::optional<std::string> discover_files_cache_name(const std::string& directory) {
  auto d = platform::DirListing::try_open(directory);
  if (!d) return std::nullopt;
  try {
    while (auto e = d->next())
      if (e->name == "files" || e->name.rfind("files.", 0) == 0) return std::move(e->name);
  } catch (const OSError&) {
  }
  return std::nullopt;
}

// Blanks around the number are dropped, so " 30 " gives 30. Zero and negative values pass, and
// save then keeps no entry with an age above 0.
int64_t files_cache_ttl() {
  const char* s = std::getenv("ZELK_FILES_CACHE_TTL");
  if (!s) return 20;
  std::string_view v = s;
  size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
  if (b != v.npos) v = v.substr(b, e - b + 1);
  // strtoll does not reset errno on success, so it is cleared here for an overflow to be
  // recognized.
  errno = 0;
  char* endp = nullptr;
  std::string t(v);
  long long n = std::strtoll(t.c_str(), &endp, 10);
  // Empty text needs its own test: strtoll would stop at the terminator and look successful.
  if (t.empty() || errno != 0 || *endp != '\0')
    throw Error("Invalid ZELK_FILES_CACHE_TTL " + repr_text(s) + ": an integer is required.");
  return n;
}

// ---- FilesCache ----

FilesCache::FilesCache(std::string mode) : mode_(std::move(mode)) {}

void FilesCache::clear() {
  arena_.clear();
  arena_.shrink_to_fit();
  arena_used_ = 0;
  offsets_.clear();
  offsets_.shrink_to_fit();
  table_.clear();
  table_.shrink_to_fit();
  count_ = 0;
  newest_cmtime_.reset();
}

// Counts capacity, so room not yet used and bytes left behind by replace are included.
size_t FilesCache::memory_bytes() const {
  return arena_.capacity() + offsets_.capacity() * sizeof(uint64_t) + table_.capacity() * sizeof(uint32_t);
}

// Makes room for n bytes past arena_used_. This may move the arena, so pointers into it must be
// taken again afterwards. Growing by half keeps repeated appends cheap: size 8192 with 8000 used
// and n 300 grows to 16384.
void FilesCache::reserve_bytes(size_t n) {
  if (arena_used_ + n <= arena_.size()) return;
  size_t want = std::max(arena_used_ + n, arena_.size() + arena_.size() / 2 + 4096);
  arena_.resize(want);
}

// Linear probing from the hash bucket until the key or an empty bucket turns up. It ends because
// insert keeps at least half of the buckets empty. The key must have 32 readable bytes.
std::optional<uint32_t> FilesCache::find_slot(std::string_view key) const {
  if (table_.empty()) return std::nullopt;
  // Stands in for a modulo, as the bucket count is a power of two: 1024 at first, then doubled.
  size_t mask = table_.size() - 1;
  for (size_t i = load_key_hash(key.data()) & mask;; i = (i + 1) & mask) {
    uint32_t s = table_[i];
    // Buckets hold the slot number plus 1, so that 0 can mean empty.
    if (s == 0) return std::nullopt;
    if (std::memcmp(record(s - 1), key.data(), KEY) == 0) return s - 1;
  }
}

// nbuckets must be a power of two above the number of records, or probing could go on forever. The
// keys are distinct, so none are compared.
void FilesCache::rehash(size_t nbuckets) {
  std::vector<uint32_t> t(nbuckets, 0);
  size_t mask = nbuckets - 1;
  for (uint32_t s = 0; s < offsets_.size(); ++s) {
    size_t i = load_key_hash(record(s)) & mask;
    while (t[i] != 0) i = (i + 1) & mask;
    t[i] = s + 1;
  }
  table_ = std::move(t);
}

// A record of equal length is overwritten in place. Otherwise the new one is appended and the
// offset moved to it, while the old bytes stay unused until clear. The slot number does not
// change, so table_ stays valid. Neither view may point into the arena, which reserve_bytes can
// move.
void FilesCache::replace(uint32_t slot, std::string_view key, std::string_view packed) {
  char* rec = arena_.data() + offsets_[slot];
  if (get_u32le(rec + KEY) == packed.size()) {
    std::memcpy(rec + KEY + 4, packed.data(), packed.size());
    return;
  }
  reserve_bytes(KEY + 4 + packed.size());
  rec = arena_.data() + arena_used_;
  std::memcpy(rec, key.data(), KEY);
  put_u32le(rec + KEY, uint32_t(packed.size()));
  std::memcpy(rec + KEY + 4, packed.data(), packed.size());
  offsets_[slot] = arena_used_;
  arena_used_ += KEY + 4 + packed.size();
}

void FilesCache::insert(std::string_view key, std::string_view packed) {
  ZELK_CHECK(key.size() == KEY, "files cache key must be 32 bytes");
  if (auto s = find_slot(key)) {
    replace(*s, key, packed);
    return;
  }
  // Load factor at most 1/2 keeps probes short.
  if ((count_ + 1) * 2 > table_.size()) {
    offsets_.reserve(offsets_.size() + 1);
    // The entry about to be added is counted too: with 1024 buckets the 513th gives 1026 and
    // doubles the table to 2048. An empty table gets its first 1024 buckets here.
    rehash(std::max<size_t>(1024, table_.size() * 2));
  }
  reserve_bytes(KEY + 4 + packed.size());
  char* rec = arena_.data() + arena_used_;
  std::memcpy(rec, key.data(), KEY);
  put_u32le(rec + KEY, uint32_t(packed.size()));
  std::memcpy(rec + KEY + 4, packed.data(), packed.size());
  offsets_.push_back(arena_used_);
  arena_used_ += KEY + 4 + packed.size();
  uint32_t slot = uint32_t(offsets_.size() - 1);
  size_t mask = table_.size() - 1;
  // Probes only now, since a rehash changes the buckets. find_slot found no such key, so the first
  // empty bucket will do.
  size_t i = load_key_hash(key.data()) & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = slot + 1;
  ++count_;
}

// Writes an array of five: age, inode, size, time and ids. An id takes 34 bytes, two of header and
// 32 of content. load relies on the age coming first to exchange it without encoding the rest
// again.
std::string FilesCache::pack_entry(const FileCacheEntry& e) {
  std::string out;
  out.reserve(32 + e.chunk_ids.size() * 34);
  out.push_back(char(0x95));
  put_uint(out, e.age);
  put_uint(out, e.inode);
  put_uint(out, e.size);
  put_timestamp(out, e.cmtime);
  size_t n = e.chunk_ids.size();
  if (n < 16) {
    out.push_back(char(0x90 | n));
  } else if (n < 65536) {
    out.push_back(char(0xdc));
    put_be(out, n, 2);
  } else {
    out.push_back(char(0xdd));
    put_be(out, n, 4);
  }
  for (const auto& id : e.chunk_ids) {
    ZELK_CHECK(id.size() == KEY, "chunk id must be 32 bytes");
    out.push_back(char(0xc4));
    out.push_back(char(KEY));
    out += id;
  }
  return out;
}

std::optional<FileCacheEntry> FilesCache::unpack_entry(std::string_view packed) {
  Reader r{reinterpret_cast<const unsigned char*>(packed.data()),
           reinterpret_cast<const unsigned char*>(packed.data() + packed.size())};
  FileCacheEntry e;
  // Bytes left over after the entry make it invalid too.
  if (!read_entry(r, e, &e.chunk_ids) || r.p != r.end) return std::nullopt;
  return e;
}

// Returns a decoded copy and leaves the stored age as it is.
std::optional<FileCacheEntry> FilesCache::get(std::string_view path_hash) const {
  auto s = find_slot(path_hash);
  if (!s) return std::nullopt;
  const char* rec = record(*s);
  return unpack_entry(std::string_view(rec + KEY + 4, get_u32le(rec + KEY)));
}

void FilesCache::put(std::string_view path_hash, const FileCacheEntry& e) { insert(path_hash, pack_entry(e)); }

// The stream is a row of two-element arrays, key and entry, with no total in front. It may end
// only between elements.
void FilesCache::load(const std::string& path, const std::optional<std::string>& integrity_data) {
  clear();
  logger.debug("Reading files cache ...");
  fc_logger.debug("FILES-CACHE-LOAD: starting...");
  std::string name = path.substr(path.rfind('/') + 1);
  std::string failure;
  try {
    struct ::stat st;
    if (os::stat(path, &st) == 0 && st.st_size > 0) {
      // Records take about as many bytes as the stream's elements: reserve once.
      arena_.resize(size_t(st.st_size) + size_t(st.st_size) / 64 + 4096);
    }
    IntegrityCheckedFile f(path, false, name, integrity_data);
    std::string buf;
    size_t pos = 0;
    bool eof = false;
    std::string packed;
    while (true) {
      if (!eof && buf.size() - pos < BLOCK) {
        // Moves the unread rest to the front. Pointers into buf become invalid, so the reader
        // below is built anew on each pass.
        buf.erase(0, pos);
        pos = 0;
        std::string got = f.read(int64_t(BLOCK));
        if (got.empty()) eof = true;
        buf += got;
      }
      if (pos == buf.size()) {
        if (eof) break;
        continue;
      }
      Reader r{reinterpret_cast<const unsigned char*>(buf.data() + pos),
               reinterpret_cast<const unsigned char*>(buf.data() + buf.size())};
      uint32_t n = 0;
      const unsigned char* key = nullptr;
      FileCacheEntry e;
      const unsigned char* entry_start = nullptr;
      const unsigned char* after_age = nullptr;
      bool ok = r.get_array(n) && n == 2 && r.get_id(key);
      if (ok) {
        entry_start = r.p;
        uint32_t n5;
        ok = r.get_array(n5) && n5 == 5 && r.get_uint(e.age);
        after_age = r.p;
        (void)entry_start;
      }
      if (ok) {
        // Works on a copy so that r stays just behind the age. The shortage flag is handed back to
        // r for the test that decides whether to read on.
        Reader rest = r;
        ok = rest.get_uint(e.inode) && rest.get_uint(e.size) && rest.get_timestamp(e.cmtime);
        uint32_t nids = 0;
        ok = ok && rest.get_array(nids);
        for (uint32_t i = 0; ok && i < nids; ++i) {
          const unsigned char* id;
          ok = rest.get_id(id);
        }
        r.short_ = rest.short_;
        if (ok) {
          // Raises the age and copies the bytes behind it unchanged. The entry may grow by this:
          // age 127 is 0x7f, 128 is 0xcc 0x80.
          packed.clear();
          packed.push_back(char(0x95));
          put_uint(packed, e.age + 1);
          packed.append(reinterpret_cast<const char*>(after_age), size_t(rest.p - after_age));
          insert(std::string_view(reinterpret_cast<const char*>(key), KEY), packed);
          pos = size_t(reinterpret_cast<const char*>(rest.p) - buf.data());
          continue;
        }
      }
      if (r.short_ && !eof) {
        // An element longer than what is buffered: read on.
        std::string got = f.read(int64_t(BLOCK));
        if (got.empty()) eof = true;
        buf += got;
        continue;
      }
      failure = "seems invalid";
      // Ends in a handler below that clears the cache, so the records inserted so far are dropped
      // as well.
      throw Error("unexpected element in the files cache stream");
    }
    // Stays inside the try, so that an error thrown on closing also discards the loaded entries.
    f.close();
  } catch (const IntegrityError& e) {
    if (failure.empty()) failure = "is corrupted";
    logger.warning("The files cache " + failure + ". [" + std::string(e.get_message()) + "]");
    logger.warning("Continuing without files cache - expect lower performance.");
    clear();
    return;
  } catch (const OSError& e) {
    logger.warning("The files cache can't be read. [" + e.get_message() + "]");
    logger.warning("Continuing without files cache - expect lower performance.");
    clear();
    return;
  } catch (const Error& e) {
    logger.warning("The files cache seems invalid. [" + e.get_message() + "]");
    logger.warning("Continuing without files cache - expect lower performance.");
    clear();
    return;
  }
  offsets_.shrink_to_fit();
  fc_logger.debug("FILES-CACHE-LOAD: finished, %d entries loaded.", int64_t(count_));
}

std::string FilesCache::save(const std::string& path, int64_t ttl) {
  // If nothing was memorized there is no newest time, and INT64_MAX lets age 0 entries with any
  // earlier time through.
  int64_t newest = newest_cmtime_.value_or(INT64_MAX);
  fc_logger.debug("FILES-CACHE-SAVE: starting...");
  std::string name = path.substr(path.rfind('/') + 1);
  size_t kept = 0;
  std::string idata = save_integrity_checked(
      path,
      [&](IntegrityCheckedFile& f) {
        std::string out;
        out.reserve(1 << 20);
        // Goes by slots and not through the arena, so bytes abandoned by replace are not written.
        for (uint64_t off : offsets_) {
          const char* rec = arena_.data() + off;
          uint32_t len = get_u32le(rec + KEY);
          const char* packed = rec + KEY + 4;
          Reader r{reinterpret_cast<const unsigned char*>(packed), reinterpret_cast<const unsigned char*>(packed + len)};
          FileCacheEntry e;
          uint32_t n5;
          if (!(r.get_array(n5) && r.get_uint(e.age) && r.get_uint(e.inode) && r.get_uint(e.size) &&
                r.get_timestamp(e.cmtime)))
            continue;
          // Age 0 means stored or matched since load. A file changed again within the newest
          // timestamp could look unchanged next time, so entries from that time on are dropped:
          // with newest 500, 499 stays and 500 goes. Files not seen last while their age is below
          // ttl: with 20, age 19 stays and 20 goes.
          bool keep = (e.age == 0 && e.cmtime < newest) || (e.age > 0 && int64_t(e.age) < ttl);
          if (!keep) continue;
          out.push_back(char(0x92));
          out.push_back(char(0xc4));
          out.push_back(char(KEY));
          out.append(rec, KEY);
          out.append(packed, len);
          ++kept;
          // Writes in pieces of about 1 MiB to bound the buffer; the write after the loop sends
          // the rest.
          if (out.size() >= (1 << 20)) {
            f.write(out);
            out.clear();
          }
        }
        f.write(out);
      },
      name);
  fc_logger.debug("FILES-CACHE-KILL: removed all old entries with age >= TTL [%d]", ttl);
  fc_logger.debug("FILES-CACHE-KILL: removed all current entries with newest cmtime %d", newest);
  fc_logger.debug("FILES-CACHE-SAVE: finished, %d remaining entries saved.", int64_t(kept));
  return idata;
}

// The first value tells whether the path has a usable entry, the second holds the chunk ids only
// if the file is unchanged. So a changed file gives true without ids. Letters in mode_ choose the
// comparisons: s size, i inode, c ctime, m mtime. hashed_path serves only the log.
std::pair<bool, std::optional<std::vector<std::string>>> FilesCache::file_known_and_unchanged(
    std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st) {
  using R = std::pair<bool, std::optional<std::vector<std::string>>>;
  if (!S_ISREG(st.st_mode)) return R{false, std::nullopt};
  bool dbg = fc_logger.isEnabledFor(Level::DEBUG);
  if (mode_.find('d') != std::string::npos) {
    if (dbg) fc_logger.debug("UNKNOWN: files cache disabled");
    return R{false, std::nullopt};
  }
  // Unlike d, r blocks only the lookup: memorize_file still stores the fresh result.
  if (mode_.find('r') != std::string::npos) {
    if (dbg) fc_logger.debug("UNKNOWN: rechunking enforced");
    return R{false, std::nullopt};
  }
  auto slot = find_slot(path_hash);
  std::optional<FileCacheEntry> e;
  if (slot) {
    const char* rec = record(*slot);
    e = unpack_entry(std::string_view(rec + KEY + 4, get_u32le(rec + KEY)));
  }
  if (!e) {
    if (dbg) fc_logger.debug("UNKNOWN: no file metadata in cache for: %r", Bytes(std::string(hashed_path)));
    return R{false, std::nullopt};
  }
  auto has = [&](char c) { return mode_.find(c) != std::string::npos; };
  auto changed = [&](const char* what) {
    if (dbg) fc_logger.debug(std::string("KNOWN-CHANGED: file ") + what + " has changed: %r",
                             Bytes(std::string(hashed_path)));
    return R{true, std::nullopt};
  };
  if (has('s') && e->size != uint64_t(st.st_size)) return changed("size");
  if (has('i') && e->inode != uint64_t(st.st_ino)) return changed("inode number");
  if (has('c') && e->cmtime != stat_ns(st.st_ctim)) return changed("ctime");
  if (has('m') && e->cmtime != stat_ns(st.st_mtim)) return changed("mtime");
  // Without i in the mode a new inode number is no change, so the stored one is brought up to
  // date.
  e->inode = uint64_t(st.st_ino);
  // A match counts as seen in this run, so save judges it by its time and no longer by ttl.
  e->age = 0;
  replace(*slot, path_hash, pack_entry(*e));  // the slot just found: no second lookup
  return R{true, std::move(e->chunk_ids)};
}

void FilesCache::memorize_file(std::string_view hashed_path, std::string_view path_hash, const struct ::stat& st,
                               const std::vector<std::string>& ids) {
  if (!S_ISREG(st.st_mode)) return;
  if (mode_.find('d') != std::string::npos) {
    fc_logger.debug("FILES-CACHE-NOUPDATE: files cache disabled");
    return;
  }
  // With "s" alone no time is named: the ctime is recorded (the safer of the two).
  bool use_mtime = mode_.find('c') == std::string::npos && mode_.find('m') != std::string::npos;
  // The entry does not say which time it holds, so a cache written with c and read with m compares
  // ctime to mtime.
  int64_t cmtime = use_mtime ? stat_ns(st.st_mtim) : stat_ns(st.st_ctim);
  FileCacheEntry e{0, uint64_t(st.st_ino), uint64_t(st.st_size), cmtime, ids};
  insert(path_hash, pack_entry(e));
  // save uses this as its cutoff. Only files stored here raise it, not those matched by
  // file_known_and_unchanged.
  newest_cmtime_ = std::max(newest_cmtime_.value_or(cmtime), cmtime);
  if (fc_logger.isEnabledFor(Level::DEBUG))
    fc_logger.debug("FILES-CACHE-UPDATE: put %r [has %s] <- %r",
                    "FileCacheEntry(age=0, inode=" + std::to_string(e.inode) + ", size=" + std::to_string(e.size) +
                        ", cmtime=" + std::to_string(cmtime) + ", chunk_ids=[" + std::to_string(ids.size()) +
                        " entries])",
                    use_mtime ? "mtime" : "ctime", Bytes(std::string(hashed_path)));
}

}  // namespace zelk
