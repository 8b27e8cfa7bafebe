// Hash indexes: the store's object index (NSIndex, legacy NSIndex1), the cache's
// chunk index (ChunkIndex), the mount's versions index, their file forms, and the
// CacheSynchronizer that counts the chunk references of a packed item stream.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/profiler.h"

namespace zelk {

constexpr std::string_view HASHINDEX_API_VERSION = "1.2_01";

// A malformed index file or item stream: wrong magic, truncation, impossible
// counts, digest mismatch. An integrity failure, so callers rebuild the index.
ZELK_ERROR_KIND(HashIndexFormatError, IntegrityError, "HashIndexFormatError", "Data integrity error: {}", true);
// More entries than one index can address (2**28 - 2).
ZELK_ERROR_KIND(HashIndexFullError, Error, "HashIndexFullError", "Hash index is full: {} entries.", false);

// Byte source for reading index files. read() returns 0 only at the end.
class IndexSource {
 public:
  virtual ~IndexSource() = default;
  virtual size_t read(char* buf, size_t n) = 0;
  // Bytes left to read when known (a regular file); lets the reader refuse a
  // short file before allocating anything.
  virtual std::optional<uint64_t> remaining() { return std::nullopt; }
};
// Byte sink for writing index files; write() writes everything or throws.
class IndexSink {
 public:
  virtual ~IndexSink() = default;
  virtual void write(const char* buf, size_t n) = 0;
};
// Sources and sinks over memory and over file descriptors (not owned).
class MemorySource : public IndexSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  size_t read(char* buf, size_t n) override;
  std::optional<uint64_t> remaining() override { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};
class StringSink : public IndexSink {
 public:
  void write(const char* buf, size_t n) override { data.append(buf, n); }
  std::string data;
};
class FdSource : public IndexSource {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  size_t read(char* buf, size_t n) override;
  std::optional<uint64_t> remaining() override;

 private:
  int fd_;  // borrowed: the caller closes it
  std::string name_;
  uint64_t consumed_ = 0;
};
class FdSink : public IndexSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  void write(const char* buf, size_t n) override;

 private:
  int fd_;  // borrowed: the caller closes it
  std::string name_;
};

namespace hashindex_detail {

// Highest number of record positions (live plus deleted) one table can hold.
constexpr uint64_t MAX_RECORDS = (uint64_t{1} << 28) - 2;
// First value word of a deleted record.
constexpr uint32_t DELETED = 0xFFFFFFFFu;

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline void store32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// Growable anonymous mapping: grows in place or moves with mremap, so large
// tables never copy and untouched capacity costs no memory.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  MappedBuffer(MappedBuffer&& o) noexcept { swap(o); }
  MappedBuffer& operator=(MappedBuffer&& o) noexcept {
    swap(o);
    return *this;
  }
  ~MappedBuffer();
  void swap(MappedBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(cap_, o.cap_);
  }
  uint8_t* data() const { return p_; }
  size_t capacity() const { return cap_; }
  // Ensures at least n bytes; contents are kept, new bytes are zero.
  void reserve(size_t n);
  void release();
  // Gives back the capacity beyond n bytes.
  void shrink(size_t n);

 private:
  uint8_t* p_ = nullptr;
  size_t cap_ = 0;
};

// Open-addressing core: records (key || value) live densely in insertion order;
// a slot table of 32-bit words (record position + 1 in the low bits, hash tag bits
// above it: as many as the positions leave free, at least 4) finds them by linear
// probing, eight slots compared at a time. Deleting marks the record and frees its
// slot (backward shift), so the order of the remaining records never changes.
class Table {
 public:
  Table(size_t key_size, size_t value_size) : ks_(key_size), rs_(key_size + value_size) {}
  size_t key_size() const { return ks_; }
  size_t record_size() const { return rs_; }
  size_t size() const { return live_; }
  size_t records() const { return nrec_; }  // live plus deleted positions
  uint8_t* record(size_t pos) const { return recs_.data() + pos * rs_; }
  bool is_deleted(size_t pos) const { return load32(record(pos) + ks_) == DELETED; }
  // Position of key, or -1.
  int64_t find(const uint8_t* key) const;
  // Value of key, or nullptr.
  uint8_t* lookup(const uint8_t* key) const {
    int64_t p = find(key);
    return p < 0 ? nullptr : record(static_cast<size_t>(p)) + ks_;
  }
  // Values of n keys (nullptr where absent). Fetches the memory of a batch of
  // lookups together, so their cache misses overlap instead of queueing.
  void lookup_many(const uint8_t* const* keys, size_t n, uint8_t** values) const;
  // Value of key; a new record has a zero value and sets `created`.
  uint8_t* insert(const uint8_t* key, bool* created);
  bool erase(const uint8_t* key);
  void clear();
  // Room for n live records without regrowing.
  void reserve(size_t n);
  // Drops deleted records (order kept) and spare memory; returns records dropped.
  size_t compact();
  // Appends the n records of a file that fill(dst, k) writes k at a time (it
  // throws when its source runs short), dropping deleted ones. `sized`: n is
  // verified against the file's length, so the record array is sized once and
  // the slots for `expect_live` entries. Returns the key of the first record
  // (in order) whose key was already present, after which the table is empty;
  // an empty string when there is none. For the file readers in hashindex.cc.
  template <class Fill>
  std::string bulk_append(uint64_t n, bool sized, uint64_t expect_live, Fill&& fill);
  // Adds refs to the first value word of each key (saturating at `max`),
  // creating missing entries with value words (refs, size); in order.
  void add_counts(const uint8_t* const* keys, const uint32_t* refs, const uint32_t* sizes, size_t n, uint32_t max);
  size_t memory_bytes() const { return (nslots_ ? nslots_ + GROUP : 0) * 4 + nrec_ * rs_; }

 private:
  // Slots compared per probe step; the table keeps a copy of its first GROUP slots
  // after the last, so a step never wraps.
  static constexpr size_t GROUP = 8;
  uint64_t hash(const uint8_t* key) const;
  // Slot holding key (*found) or the free slot where it belongs.
  size_t probe(const uint8_t* key, uint64_t h, bool* found) const;
  template <class KS>
  [[gnu::always_inline]] size_t probe(const uint8_t* key, uint64_t h, bool* found, KS ks) const {
    return probe_at(key, static_cast<size_t>(h) & (nslots_ - 1), static_cast<uint32_t>(h >> (32 + pos_bits_)),
                    found, ks);
  }
  // The same from home slot i with the given tag.
  template <class KS>
  size_t probe_at(const uint8_t* key, size_t i, uint32_t tag, bool* found, KS ks) const;
  void set_slot(size_t i, uint32_t w) {
    slots()[i] = w;
    if (i < GROUP) slots()[nslots_ + i] = w;
  }
  uint32_t slot_word(uint64_t h, size_t pos) const {
    return static_cast<uint32_t>(h >> (32 + pos_bits_) << pos_bits_) | static_cast<uint32_t>(pos + 1);
  }
  size_t slot_pos(uint32_t w) const { return (w & pos_mask_) - 1; }
  uint8_t* insert_hashed(const uint8_t* key, uint64_t h, bool* created);
  // Hashes a batch of keys and prefetches what their lookups will touch.
  void prefetch_batch(const uint8_t* const* keys, uint64_t* hs, size_t n) const;
  // New slot table of nslots slots whose position field also fits `positions`.
  void rehash(size_t nslots, size_t positions = 0);
  // Grows the slot table, if need be, for `live` entries.
  void reserve_slots(size_t live);
  // Orders (home slot << 32 | slot word) pairs in place by the high bits of the
  // home slot and hands them to place(pairs, n) in ascending parts, so that
  // writing them in turn sweeps the slot table once.
  template <class F>
  void by_home(uint64_t* pairs, size_t n, F&& place) const;
  // Gives slots to the n records from position nrec_ on, whose key hashes are
  // hs (overwritten), in home-slot order; the first position (in order) whose key
  // came before, or SIZE_MAX.
  size_t place_appended(uint64_t* hs, size_t n);
  // Rebuilds the slots in record order up to the first record whose key came
  // before; its position.
  size_t first_duplicate();
  void grow_records(size_t need);
  uint32_t* slots() const { return reinterpret_cast<uint32_t*>(slots_.data()); }

  size_t ks_, rs_;
  size_t live_ = 0, nrec_ = 0, reccap_ = 0;
  size_t nslots_ = 0;  // power of two, or 0 before the first insert
  int pos_bits_ = 28;  // width of the position field, set by rehash()
  uint32_t pos_mask_ = (1u << 28) - 1;
  MappedBuffer recs_, slots_;
};

struct FileHeaderInfo {
  uint8_t kind;
  uint8_t key_size;
  uint8_t value_size;
  bool compact;
  uint64_t nrecords;
  uint64_t nlive;
};

void write_v2(const Table& t, uint8_t kind, bool compact, IndexSink& out);
// Reads a v2 file into an empty table; kind must match.
void read_v2(Table& t, uint8_t kind, bool permit_compact, IndexSource& in);
void write_v1(const Table& t, IndexSink& out);
void read_v1(Table& t, IndexSource& in);
uint64_t v2_size(const Table& t, bool compact);
std::string key_hex(std::string_view key);

}  // namespace hashindex_detail

// Which file layout `path` holds: 2 (current) or 1 (legacy). Throws
// HashIndexFormatError for anything else, OSError when it cannot be read.
int hashindex_variant(const std::string& path);

struct NSIndexEntry {
  uint32_t segment;
  uint32_t offset;
  uint32_t size;
  bool operator==(const NSIndexEntry&) const = default;
};
struct NSIndex1Entry {
  uint32_t segment;
  uint32_t offset;
  bool operator==(const NSIndex1Entry&) const = default;
};
struct ChunkIndexEntry {
  uint32_t refcount;
  uint32_t size;
  bool operator==(const ChunkIndexEntry&) const = default;
};
struct FuseVersionsEntry {
  uint32_t version;
  std::string hash;  // 16 bytes
  bool operator==(const FuseVersionsEntry&) const = default;
};

// Shared surface of the index classes. Keys are byte strings of the index's key
// size (a wrong length is an InternalError); views handed out by iteration stay
// valid until the index is next modified.
template <class Derived, class Entry, size_t KS, size_t VS>
class IndexBase {
 public:
  static constexpr size_t KEY_SIZE = KS;
  IndexBase() : t_(KS, VS) {}
  IndexBase(IndexBase&&) noexcept = default;
  IndexBase& operator=(IndexBase&&) noexcept = default;

  size_t size() const { return t_.size(); }
  size_t len() const { return t_.size(); }
  bool contains(std::string_view key) const {
    ZELK_PROFILE_SCOPE("hashindex.lookup");
    return t_.lookup(k(key)) != nullptr;
  }
  // The entry; KeyError when absent.
  Entry at(std::string_view key) const {
    const uint8_t* v = t_.lookup(k(key));
    if (!v) throw KeyError(hashindex_detail::key_hex(key));
    return Derived::decode(v);
  }
  Entry operator[](std::string_view key) const { return at(key); }
  std::optional<Entry> get(std::string_view key) const {
    ZELK_PROFILE_SCOPE("hashindex.lookup");
    const uint8_t* v = t_.lookup(k(key));
    if (!v) return std::nullopt;
    return Derived::decode(v);
  }
  Entry get(std::string_view key, const Entry& dflt) const { return get(key).value_or(dflt); }
  // The entries of n keys (absent ones empty), looked up as one batch: the fast
  // form for callers that hold many keys at once.
  void get_many(const std::string_view* keys, size_t n, std::optional<Entry>* out) const {
    constexpr size_t B = 32;
    const uint8_t* ks[B];
    uint8_t* vs[B];
    for (size_t base = 0; base < n; base += B) {
      size_t m = std::min(B, n - base);
      for (size_t j = 0; j < m; ++j) ks[j] = k(keys[base + j]);
      t_.lookup_many(ks, m, vs);
      for (size_t j = 0; j < m; ++j)
        out[base + j] = vs[j] ? std::optional<Entry>(Derived::decode(vs[j])) : std::nullopt;
    }
  }
  void set(std::string_view key, const Entry& e) {
    Derived::check(e);
    bool created;
    uint8_t* v = t_.insert(k(key), &created);
    Derived::encode(v, e, created);
  }
  // Removes the entry; KeyError when absent.
  void erase(std::string_view key) {
    if (!t_.erase(k(key))) throw KeyError(hashindex_detail::key_hex(key));
    compact_ = false;
  }
  bool discard(std::string_view key) {
    bool r = t_.erase(k(key));
    if (r) compact_ = false;
    return r;
  }
  // Removes and returns the entry; KeyError when absent.
  Entry pop(std::string_view key) {
    Entry e = at(key);
    erase(key);
    return e;
  }
  Entry pop(std::string_view key, const Entry& dflt) {
    auto e = get(key);
    if (!e) return dflt;
    erase(key);
    return *e;
  }
  void clear() {
    t_.clear();
    compact_ = false;
  }

  // Cursor over (key, entry) in the index's own order (insertion order).
  class Cursor {
   public:
    explicit Cursor(const Derived& ix, size_t pos = 0) : ix_(&ix), pos_(pos) {}
    std::optional<std::pair<std::string_view, Entry>> next() {
      const auto& t = ix_->t_;
      while (pos_ < t.records()) {
        size_t p = pos_++;
        if (t.is_deleted(p)) continue;
        const uint8_t* r = t.record(p);
        if (!ix_->selected(r + KS)) continue;
        return std::make_pair(std::string_view(reinterpret_cast<const char*>(r), KS), Derived::decode(r + KS));
      }
      return std::nullopt;
    }

   protected:
    const Derived* ix_;
    size_t pos_;
  };
  Cursor iteritems() const { return Cursor(static_cast<const Derived&>(*this)); }
  // Every (key, entry) pair, in order.
  std::vector<std::pair<std::string, Entry>> items() const {
    std::vector<std::pair<std::string, Entry>> out;
    out.reserve(size());
    auto c = iteritems();
    while (auto kv = c.next()) out.emplace_back(std::string(kv->first), kv->second);
    return out;
  }

  // Current-layout file form; `write(path)` creates or truncates the file.
  void write(IndexSink& out) const { hashindex_detail::write_v2(t_, Derived::KIND, compact_, out); }
  void write(const std::string& path) const;
  // Bytes of the written form.
  uint64_t written_size() const { return hashindex_detail::v2_size(t_, compact_); }
  size_t memory_bytes() const { return t_.memory_bytes(); }
  void reserve(size_t n) { t_.reserve(n); }

 protected:
  bool selected(const uint8_t*) const { return true; }
  static const uint8_t* k(std::string_view key) {
    ZELK_CHECK(key.size() == KS, "hash index key of wrong length");
    return reinterpret_cast<const uint8_t*>(key.data());
  }
  static Derived read_impl(IndexSource& in, bool permit_compact) {
    Derived d;
    hashindex_detail::read_v2(d.t_, Derived::KIND, permit_compact, in);
    return d;
  }
  hashindex_detail::Table t_;
  bool compact_ = false;
};

class NSIndex : public IndexBase<NSIndex, NSIndexEntry, 32, 16> {
 public:
  static constexpr uint8_t KIND = 1;
  static constexpr uint32_t MAX_VALUE = 0xFFFFFFFEu;  // highest segment number
  static NSIndex read(IndexSource& in) { return read_impl(in, false); }
  static NSIndex read(const std::string& path);

  // The masked flags of key; with a value, sets the masked bits to it first
  // and returns the new masked flags. KeyError when absent.
  uint32_t flags(std::string_view key, uint32_t mask = 0xFFFFFFFFu, std::optional<uint32_t> value = std::nullopt);
  // Entries after `marker` (KeyError when it is absent) whose flags masked by
  // `mask` equal `value`; mask 0 and value 0 select all.
  class FilterCursor : public Cursor {
   public:
    FilterCursor(const NSIndex& ix, size_t pos, uint32_t mask, uint32_t value)
        : Cursor(ix, pos), mask_(mask), value_(value) {}
    std::optional<std::pair<std::string_view, NSIndexEntry>> next();

   private:
    uint32_t mask_, value_;
  };
  FilterCursor iteritems(std::optional<std::string_view> marker = std::nullopt, uint32_t mask = 0,
                         uint32_t value = 0) const;
  // Byte length of the written form.
  uint64_t size_written() const { return written_size(); }

  static NSIndexEntry decode(const uint8_t* v) {
    using namespace hashindex_detail;
    return {load32(v), load32(v + 4), load32(v + 8)};
  }
  static void encode(uint8_t* v, const NSIndexEntry& e, bool) {
    using namespace hashindex_detail;
    store32(v, e.segment);
    store32(v + 4, e.offset);
    store32(v + 8, e.size);  // flags (v + 12) are kept; a new entry's are 0
  }
  static void check(const NSIndexEntry& e) { ZELK_CHECK(e.segment <= MAX_VALUE, "segment number too large"); }
  friend class IndexBase<NSIndex, NSIndexEntry, 32, 16>;
};

// The legacy object index: entries lack the size; only the v1 layout.
class NSIndex1 : public IndexBase<NSIndex1, NSIndex1Entry, 32, 8> {
 public:
  static constexpr uint8_t KIND = 1;
  static constexpr uint32_t MAX_VALUE = 0xFFFFFFFEu;
  static NSIndex1 read(IndexSource& in);
  static NSIndex1 read(const std::string& path);
  void write(IndexSink& out) const { hashindex_detail::write_v1(t_, out); }
  void write(const std::string& path) const;

  static NSIndex1Entry decode(const uint8_t* v) {
    using namespace hashindex_detail;
    return {load32(v), load32(v + 4)};
  }
  static void encode(uint8_t* v, const NSIndex1Entry& e, bool) {
    using namespace hashindex_detail;
    store32(v, e.segment);
    store32(v + 4, e.offset);
  }
  static void check(const NSIndex1Entry& e) { ZELK_CHECK(e.segment <= MAX_VALUE, "segment number too large"); }
};

struct ChunkIndexSummary {
  uint64_t size;           // sum of count x size
  uint64_t unique_size;    // sum of sizes
  uint64_t unique_chunks;  // number of entries
  uint64_t chunks;         // sum of counts
};
struct ChunkIndexStats {
  uint64_t unique_chunks;  // entries counted here as often as in the master
  uint64_t unique_size;    // their summed size
};

class ChunkIndex : public IndexBase<ChunkIndex, ChunkIndexEntry, 32, 8> {
 public:
  static constexpr uint8_t KIND = 2;
  // The count that stands for infinity: increments and decrements keep it.
  static constexpr uint32_t MAX_VALUE = 0xFFFFFFFEu;
  ChunkIndex() = default;
  // With room for `usable` entries.
  explicit ChunkIndex(double usable);
  static ChunkIndex read(IndexSource& in, bool permit_compact = false) { return read_impl(in, permit_compact); }
  static ChunkIndex read(const std::string& path, bool permit_compact = false);

  // Adds `refs` references (saturating at MAX_VALUE), creating the entry with `size`.
  void add(std::string_view key, uint32_t refs, uint32_t size);
  // New (count, size); KeyError when absent.
  std::pair<uint32_t, uint32_t> incref(std::string_view key);
  std::pair<uint32_t, uint32_t> decref(std::string_view key);
  // Adds other's counts into this index.
  void merge(const ChunkIndex& other);
  // Drops deleted records; returns the bytes the written form shrinks by.
  uint64_t compact();
  ChunkIndexSummary summarize() const;
  // KeyError when an id here is missing from master.
  ChunkIndexStats stats_against(const ChunkIndex& master) const;

  static ChunkIndexEntry decode(const uint8_t* v) {
    using namespace hashindex_detail;
    return {load32(v), load32(v + 4)};
  }
  static void encode(uint8_t* v, const ChunkIndexEntry& e, bool) {
    using namespace hashindex_detail;
    store32(v, e.refcount);
    store32(v + 4, e.size);
  }
  static void check(const ChunkIndexEntry& e) { ZELK_CHECK(e.refcount <= MAX_VALUE, "refcount above MAX_VALUE"); }
  // Adds one reference from raw bytes (the synchroniser's fast path).
  void add_raw(const uint8_t* key, uint32_t refs, uint32_t size);
  // add() for n raw keys in order, in prefetched batches.
  void add_counts(const uint8_t* const* keys, const uint32_t* refs, const uint32_t* sizes, size_t n) {
    t_.add_counts(keys, refs, sizes, n, MAX_VALUE);
  }
};

class FuseVersionsIndex : public IndexBase<FuseVersionsIndex, FuseVersionsEntry, 16, 20> {
 public:
  static constexpr uint8_t KIND = 3;
  static constexpr uint32_t MAX_VALUE = 0xFFFFFFFEu;
  static FuseVersionsIndex read(IndexSource& in) { return read_impl(in, false); }

  static FuseVersionsEntry decode(const uint8_t* v) {
    return {hashindex_detail::load32(v), std::string(reinterpret_cast<const char*>(v + 4), 16)};
  }
  static void encode(uint8_t* v, const FuseVersionsEntry& e, bool) {
    hashindex_detail::store32(v, e.version);
    std::memcpy(v + 4, e.hash.data(), 16);
  }
  static void check(const FuseVersionsEntry& e) {
    ZELK_CHECK(e.version <= MAX_VALUE, "version number too large");
    ZELK_CHECK(e.hash.size() == 16, "contents id must be 16 bytes");
  }
};

// Streaming counter of chunk references: feed() takes successive pieces of a
// packed item stream (items are maps; their "chunks" arrays hold [id, size, ...]
// entries) split anywhere, and adds one reference per entry to the index.
// Malformed data throws HashIndexFormatError; the synchroniser is then unusable.
class CacheSynchronizer {
 public:
  explicit CacheSynchronizer(ChunkIndex& index);
  void feed(std::string_view piece);
  uint64_t num_items() const { return items_; }

 private:
  enum class Frame : uint8_t { ItemMapKey, ItemMapValue, ChunkList, ChunkEntry, Skip };
  struct Ctx {
    Frame kind;
    uint8_t pos;     // element index within a chunk entry (saturating)
    uint64_t left;   // elements (map: keys + values) still to come
  };
  size_t parse(const uint8_t* p, size_t n, size_t stop_after, bool final_piece);
  [[noreturn]] void fail(const std::string& why);
  void end_element();

  ChunkIndex& index_;
  std::vector<Ctx> stack_;
  std::string pending_;   // an incomplete token carried to the next piece
  uint64_t skip_ = 0;     // payload bytes of a skipped string still to come
  bool next_is_chunks_ = false;
  bool failed_ = false;
  void flush();
  uint8_t id_[32];
  uint64_t entry_size_ = 0;
  // References collected during one feed(), added in order in prefetched batches.
  static constexpr size_t BATCH = 32;
  uint8_t batch_ids_[BATCH][32];
  uint32_t batch_sizes_[BATCH];
  size_t nbatch_ = 0;
  void add_ref(const uint8_t* id, uint64_t size);
  uint64_t items_ = 0;
};

}  // namespace zelk
