#include "zelk/hashindex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// The table hash runs on every probe: inlined, it folds to a few instructions
// for the fixed key sizes.
#define XXH_INLINE_ALL
#include <xxhash.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <new>

#include "zelk/helpers/parseformat.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"

namespace zelk {

// ---- sources and sinks ----------------------------------------------------

size_t MemorySource::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

size_t FdSource::read(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = os::read(fd_, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, name_);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  consumed_ += got;
  return got;
}

std::optional<uint64_t> FdSource::remaining() {
  struct stat st;
  if (os::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t pos = os::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || pos > st.st_size) return std::nullopt;
  return static_cast<uint64_t>(st.st_size - pos);
}

void FdSink::write(const char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = os::write(fd_, buf, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, name_);
    }
    buf += r;
    n -= static_cast<size_t>(r);
  }
}

namespace {

platform::FileDescriptor open_read(const std::string& path) {
  int fd;
  do fd = os::open(path, O_RDONLY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, path);
  return platform::FileDescriptor(fd, path);
}

template <class F>
void write_to_path(const std::string& path, F&& body) {
  int fd;
  do fd = os::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, path);
  platform::FileDescriptor owned(fd, path);
  FdSink sink(fd, path);
  body(sink);
  owned.close();
}

}  // namespace

namespace hashindex_detail {

// ---- mapped buffer ----------------------------------------------------------

MappedBuffer::~MappedBuffer() { release(); }

void MappedBuffer::release() {
  if (p_) ::munmap(p_, cap_);
  p_ = nullptr;
  cap_ = 0;
}

void MappedBuffer::shrink(size_t n) {
  size_t want = (n + 4095) & ~size_t{4095};
  if (!p_ || want >= cap_) return;
  if (want == 0) {
    release();
    return;
  }
  if (::mremap(p_, cap_, want, 0) != MAP_FAILED) cap_ = want;
}

void MappedBuffer::reserve(size_t n) {
  if (n <= cap_) return;
  constexpr size_t HUGE = size_t{2} << 20;
  // Large tables are probed at random: 2 MiB alignment lets them sit on huge
  // pages, which saves most TLB misses.
  const bool huge = n >= HUGE;
  const size_t unit = huge ? HUGE : 4096;
  size_t want = (n + unit - 1) / unit * unit;
  size_t span = want + (huge ? HUGE : 0);
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  uint8_t* base = static_cast<uint8_t*>(raw);
  if (huge) {
    uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + HUGE - 1) & ~(HUGE - 1));
    if (aligned > base) ::munmap(base, static_cast<size_t>(aligned - base));
    size_t tail = static_cast<size_t>(base + span - (aligned + want));
    if (tail) ::munmap(aligned + want, tail);
    base = aligned;
    ::madvise(base, want, MADV_HUGEPAGE);
  }
  if (p_) {
    // Move the old pages over the start of the new range: no copying.
    if (::mremap(p_, cap_, cap_, MREMAP_MAYMOVE | MREMAP_FIXED, base) == MAP_FAILED) {
      std::memcpy(base, p_, cap_);
      ::munmap(p_, cap_);
    }
  }
  p_ = base;
  cap_ = want;
}

// ---- table ------------------------------------------------------------------

namespace {
constexpr uint32_t MAX_POS_BITS = 28;

// Load factor limit of the slot table: 9/10.
inline bool over_load(size_t live, size_t nslots) { return live * 10 > nslots * 9; }

// Key comparison without a library call: the record load is the one cache
// miss of a lookup, and a plain compare lets the CPU overlap it with the next.
inline bool same_key(const uint8_t* a, const uint8_t* b, size_t ks) {
  uint64_t x = 0;
  for (size_t i = 0; i < ks; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, a + i, 8);
    std::memcpy(&v, b + i, 8);
    x |= u ^ v;
  }
  return x == 0;
}

// Bit j of the result: slot s[j] (j < 8) carries `tag`; bit j of *empty: s[j] is
// free. One compare for the whole step keeps the probe free of data-dependent
// branches, so the CPU runs ahead into the next lookup instead of stalling on a
// mispredicted slot test.
inline uint32_t match_group(const uint32_t* s, uint32_t tag, int pos_bits, uint32_t* empty) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
  const __m128i sh = _mm_cvtsi32_si128(pos_bits);
  const __m128i t = _mm_set1_epi32(static_cast<int>(tag));
  const __m128i z = _mm_setzero_si128();
  auto bits = [](__m128i v) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(v))); };
  *empty = bits(_mm_cmpeq_epi32(a, z)) | bits(_mm_cmpeq_epi32(b, z)) << 4;
  return bits(_mm_cmpeq_epi32(_mm_srl_epi32(a, sh), t)) | bits(_mm_cmpeq_epi32(_mm_srl_epi32(b, sh), t)) << 4;
#else
  uint32_t m = 0, e = 0;
  for (int j = 0; j < 8; ++j) {
    m |= static_cast<uint32_t>((s[j] >> pos_bits) == tag) << j;
    e |= static_cast<uint32_t>(s[j] == 0) << j;
  }
  *empty = e;
  return m;
#endif
}

inline uint32_t empty_group(const uint32_t* s) {
  uint32_t e;
  match_group(s, 0, 31, &e);
  return e;
}
}  // namespace

// Runs f with the key size as a compile-time constant for the sizes in use, so
// hashing and key comparison fold to straight-line code.
template <class F>
[[gnu::always_inline]] inline auto with_key_size(size_t ks, F&& f) {
  if (ks == 32) return f(std::integral_constant<size_t, 32>{});
  if (ks == 16) return f(std::integral_constant<size_t, 16>{});
  return f(ks);
}

uint64_t Table::hash(const uint8_t* key) const {
  return with_key_size(ks_, [&](auto ks) { return XXH3_64bits(key, ks); });
}

template <class KS>
[[gnu::always_inline]] inline size_t Table::probe_at(const uint8_t* key, size_t i, uint32_t tag, bool* found,
                                                     KS ks) const {
  const uint32_t* s = slots();
  const size_t mask = nslots_ - 1;
  for (;;) {
    uint32_t empty;
    uint32_t m = match_group(s + i, tag, pos_bits_, &empty);
    // A key lies before the first free slot of its run; a free slot (word 0) can
    // also match a zero tag, which this cuts off too.
    if (empty) m &= (empty & (0u - empty)) - 1;
    while (m) {
      size_t j = i + static_cast<size_t>(std::countr_zero(m));
      if (same_key(record(slot_pos(s[j])), key, ks)) {
        *found = true;
        return j & mask;
      }
      m &= m - 1;
    }
    if (empty) {
      *found = false;
      return (i + static_cast<size_t>(std::countr_zero(empty))) & mask;
    }
    i = (i + GROUP) & mask;
  }
}

size_t Table::probe(const uint8_t* key, uint64_t h, bool* found) const {
  return with_key_size(ks_, [&](auto ks) { return probe(key, h, found, ks); });
}

int64_t Table::find(const uint8_t* key) const {
  if (nslots_ == 0) return -1;
  return with_key_size(ks_, [&](auto ks) -> int64_t {
    bool found;
    size_t i = probe(key, XXH3_64bits(key, ks), &found, ks);
    return found ? static_cast<int64_t>(slot_pos(slots()[i])) : -1;
  });
}

void Table::grow_records(size_t need) {
  if (need <= reccap_) return;
  if (need > MAX_RECORDS) throw HashIndexFullError(static_cast<uint64_t>(live_));
  size_t cap = std::max<size_t>({need, reccap_ + reccap_ / 2, 64});
  cap = std::min<size_t>(cap, MAX_RECORDS);
  recs_.reserve(cap * rs_);
  reccap_ = recs_.capacity() / rs_;
}

namespace {
// Records hashed and placed per round of a bulk load or rehash: a quarter of
// the records (8 bytes each: 2 bytes a record of temporary memory), so the slot
// table is swept about four times, and at least enough that small tables take
// one round.
inline size_t place_batch(uint64_t records) {
  return static_cast<size_t>(std::max<uint64_t>(records / 4, uint64_t{1} << 18));
}
// Slots per bucket of the home-slot sort (a bucket's slots stay in the L1/L2
// cache while its records are placed) and the most buckets.
constexpr int BUCKET_SLOT_BITS = 13, MAX_BUCKET_BITS = 12;
// Bytes read per piece of a bulk load: small enough to stay in the cache
// between the read and the passes over it.
constexpr size_t IO_PIECE = size_t{1} << 20;
// Smallest slot table whose placement sorts by home slot (4 MiB of slots).
constexpr size_t SORT_MIN_SLOTS = size_t{1} << 20;
// Entries ahead whose slots a placement loop prefetches.
constexpr size_t PLACE_AHEAD = 32;
}  // namespace

namespace {
// Orders a[0, n) in place by bucket(a[j]) < nb (an American flag sort: each
// misplaced entry is swapped straight into the next free place of its bucket);
// end[b] gets the end of bucket b.
template <class B>
void flag_sort(uint64_t* a, size_t n, size_t nb, B bucket, size_t* end) {
  size_t head[64];
  std::fill(end, end + nb, 0);
  for (size_t j = 0; j < n; ++j) ++end[bucket(a[j])];
  size_t sum = 0;
  for (size_t b = 0; b < nb; ++b) head[b] = sum, sum += end[b], end[b] = sum;
  for (size_t b = 0; b < nb; ++b) {
    while (head[b] < end[b]) {
      uint64_t v = a[head[b]];
      size_t d = bucket(v);
      while (d != b) {
        // Each bucket fills front to back: fetch its next lines ahead of time.
        __builtin_prefetch(a + std::min(head[d] + 16, n - 1), 1);
        std::swap(v, a[head[d]++]);
        d = bucket(v);
      }
      a[head[b]++] = v;
    }
  }
}
}  // namespace

template <class F>
void Table::by_home(uint64_t* a, size_t n, F&& place) const {
  // A slot table that the caches hold gains nothing from the sort.
  if (nslots_ < SORT_MIN_SLOTS) return place(a, n);
  const int bits = std::countr_zero(nslots_);
  const int shift = std::max(std::min(bits, BUCKET_SLOT_BITS), bits - MAX_BUCKET_BITS);
  const int nbits = bits - shift;
  // Two rounds of at most 64 buckets: few enough write streams for the cache to
  // hold; each part of the first round is sorted further and placed while it is
  // in the cache.
  const int hi = std::min(nbits, 6), lo = nbits - hi;
  size_t end[64];
  flag_sort(a, n, size_t{1} << hi, [&](uint64_t v) { return static_cast<size_t>(v >> 32 >> (shift + lo)); }, end);
  const size_t lmask = (size_t{1} << lo) - 1;
  size_t start = 0;
  for (size_t b = 0; b < (size_t{1} << hi); ++b) {
    size_t sub[64];
    if (lo)
      flag_sort(a + start, end[b] - start, size_t{1} << lo,
                [&](uint64_t v) { return static_cast<size_t>(v >> 32 >> shift) & lmask; }, sub);
    place(a + start, end[b] - start);
    start = end[b];
  }
}

void Table::rehash(size_t nslots, size_t positions) {
  MappedBuffer ns;
  ns.reserve((nslots + GROUP) * 4);
  slots_.swap(ns);
  ns.release();
  nslots_ = nslots;
  // Positions up to twice the slot count fit without another rehash; the bits
  // they leave free all go to the tag, which settles most probes at the first
  // candidate.
  pos_bits_ = static_cast<int>(std::min<uint32_t>(
      MAX_POS_BITS,
      static_cast<uint32_t>(std::max(std::bit_width(nslots), std::bit_width(std::max(nrec_, positions)) + 1))));
  pos_mask_ = (uint32_t{1} << pos_bits_) - 1;
  if (live_ == 0) return;
  const size_t mask = nslots - 1;
  uint32_t* s = slots();
  // Slots are written in home-slot order, a batch at a time, so the writes sweep
  // the table instead of landing at random (cache and TLB misses).
  const size_t cap = std::min(live_, place_batch(live_));
  MappedBuffer buf;  // on huge pages, like the table: the sort reaches all over it
  buf.reserve(cap * sizeof(uint64_t));
  uint64_t* pairs = reinterpret_cast<uint64_t*>(buf.data());
  for (size_t pos = 0; pos < nrec_;) {
    size_t k = 0;
    for (; k < cap && pos < nrec_; ++pos) {
      if (is_deleted(pos)) continue;
      uint64_t h = hash(record(pos));
      pairs[k++] = (static_cast<uint64_t>(h & mask) << 32) | slot_word(h, pos);
    }
    by_home(pairs, k, [&](const uint64_t* p, size_t m) {
      for (size_t j = 0; j < m; ++j) {
        if (j + PLACE_AHEAD < m) __builtin_prefetch(&s[p[j + PLACE_AHEAD] >> 32], 1);
        size_t i = static_cast<size_t>(p[j] >> 32);
        uint32_t e;
        while ((e = empty_group(s + i)) == 0) i = (i + GROUP) & mask;
        set_slot((i + static_cast<size_t>(std::countr_zero(e))) & mask, static_cast<uint32_t>(p[j]));
      }
    });
  }
}

void Table::reserve_slots(size_t live) {
  size_t ns = std::max<size_t>(nslots_, 16);
  while (over_load(live, ns)) ns *= 2;
  if (ns != nslots_) rehash(ns);
}

void Table::reserve(size_t n) {
  if (n > MAX_RECORDS) throw HashIndexFullError(static_cast<uint64_t>(n));
  reserve_slots(n);
  grow_records(nrec_ + (n > live_ ? n - live_ : 0));
}

size_t Table::place_appended(uint64_t* hs, size_t n) {
  size_t ns = std::max<size_t>(nslots_, 16);
  while (over_load(live_ + n, ns)) ns *= 2;
  if (ns != nslots_ || nrec_ + n > pos_mask_) rehash(ns, nrec_ + n);
  const size_t mask = nslots_ - 1;
  for (size_t j = 0; j < n; ++j)
    hs[j] = (static_cast<uint64_t>(hs[j] & mask) << 32) | slot_word(hs[j], nrec_ + j);
  nrec_ += n;
  live_ += n;
  uint32_t* s = slots();
  bool dup = false;
  with_key_size(ks_, [&](auto ks) {
    by_home(hs, n, [&](const uint64_t* p, size_t m) {
      for (size_t j = 0; j < m; ++j) {
        if (j + PLACE_AHEAD < m) __builtin_prefetch(&s[p[j + PLACE_AHEAD] >> 32], 1);
        const uint32_t w = static_cast<uint32_t>(p[j]);
        bool found;
        size_t i = probe_at(record(slot_pos(w)), static_cast<size_t>(p[j] >> 32), w >> pos_bits_, &found, ks);
        if (found) dup = true;
        else set_slot(i, w);
      }
    });
  });
  return dup ? first_duplicate() : SIZE_MAX;
}

size_t Table::first_duplicate() {
  // Rare (a damaged file): rebuild the slots in record order, which finds the
  // first record whose key came before.
  std::memset(slots(), 0, (nslots_ + GROUP) * 4);
  for (size_t pos = 0; pos < nrec_; ++pos) {
    if (is_deleted(pos)) continue;
    bool found;
    uint64_t h = hash(record(pos));
    size_t i = probe(record(pos), h, &found);
    if (found) return pos;
    set_slot(i, slot_word(h, pos));
  }
  ZELK_CHECK(false, "hash index lost a duplicate key");
}

template <class Fill>
std::string Table::bulk_append(uint64_t n, bool sized, uint64_t expect_live, Fill&& fill) {
  if (sized) {
    reserve_slots(live_ + static_cast<size_t>(expect_live));
    grow_records(nrec_ + static_cast<size_t>(n));
  } else {
    reserve(static_cast<size_t>(std::min<uint64_t>(n, 1u << 16)));
  }
  // Records are read straight into the free tail of the record array, squeezed
  // and hashed while they are in the cache, and placed a batch at a time.
  const size_t per_piece = std::max<size_t>(1, IO_PIECE / rs_);
  const size_t batch = place_batch(n);
  MappedBuffer buf;  // key hashes of the batch, on huge pages like the table
  if (sized) buf.reserve(static_cast<size_t>(std::min<uint64_t>(n, batch)) * sizeof(uint64_t));
  size_t pending = 0;
  uint64_t done = 0;
  while (done < n) {
    size_t k = static_cast<size_t>(std::min<uint64_t>({per_piece, n - done, batch - pending}));
    if ((pending + k) * sizeof(uint64_t) > buf.capacity())  // unsized: grows with the data that arrived
      buf.reserve(std::min(std::max(buf.capacity() * 2, (pending + k) * sizeof(uint64_t)), batch * sizeof(uint64_t)));
    uint64_t* hs = reinterpret_cast<uint64_t*>(buf.data());
    grow_records(nrec_ + pending + k);
    uint8_t* dst = record(nrec_ + pending);
    fill(dst, k);
    done += k;
    size_t live = 0;
    with_key_size(ks_, [&](auto ks) {
      for (size_t j = 0; j < k; ++j) {
        uint8_t* r = dst + j * rs_;
        if (load32(r + ks) == DELETED) continue;
        uint8_t* to = dst + live * rs_;
        if (to != r) std::memmove(to, r, rs_);
        hs[pending + live++] = XXH3_64bits(to, ks);
      }
    });
    pending += live;
    if (pending == batch || (done == n && pending)) {
      size_t dup = place_appended(reinterpret_cast<uint64_t*>(buf.data()), pending);
      pending = 0;
      if (dup != SIZE_MAX) {
        std::string key(reinterpret_cast<const char*>(record(dup)), ks_);
        clear();
        return key;
      }
    }
  }
  return {};
}

void Table::prefetch_batch(const uint8_t* const* keys, uint64_t* hs, size_t n) const {
  for (size_t j = 0; j < n; ++j) {
    hs[j] = hash(keys[j]);
    if (nslots_) __builtin_prefetch(&slots()[static_cast<size_t>(hs[j]) & (nslots_ - 1)]);
  }
  if (!nslots_) return;
  for (size_t j = 0; j < n; ++j) {
    const uint32_t* g = slots() + (static_cast<size_t>(hs[j]) & (nslots_ - 1));
    uint32_t empty;
    uint32_t m = match_group(g, static_cast<uint32_t>(hs[j] >> (32 + pos_bits_)), pos_bits_, &empty);
    if (empty) m &= (empty & (0u - empty)) - 1;
    if (m) __builtin_prefetch(record(slot_pos(g[std::countr_zero(m)])));
  }
}

void Table::lookup_many(const uint8_t* const* keys, size_t n, uint8_t** values) const {
  constexpr size_t B = 16;
  uint64_t hs[B];
  for (size_t base = 0; base < n; base += B) {
    size_t k = std::min(B, n - base);
    if (nslots_ == 0) {
      std::fill(values + base, values + base + k, nullptr);
      continue;
    }
    prefetch_batch(keys + base, hs, k);
    for (size_t j = 0; j < k; ++j) {
      bool found;
      size_t i = probe(keys[base + j], hs[j], &found);
      values[base + j] = found ? record(slot_pos(slots()[i])) + ks_ : nullptr;
    }
  }
}

void Table::add_counts(const uint8_t* const* keys, const uint32_t* refs, const uint32_t* sizes, size_t n,
                       uint32_t max) {
  constexpr size_t B = 16;
  uint64_t hs[B];
  for (size_t base = 0; base < n; base += B) {
    size_t k = std::min(B, n - base);
    prefetch_batch(keys + base, hs, k);
    for (size_t j = 0; j < k; ++j) {
      bool created;
      uint8_t* v = insert_hashed(keys[base + j], hs[j], &created);
      uint32_t r = refs[base + j];
      if (created) {
        store32(v, std::min(r, max));
        store32(v + 4, sizes[base + j]);
      } else {
        uint32_t c = load32(v);
        if (c != max) {
          uint64_t sum = uint64_t{c} + r;
          store32(v, sum >= max ? max : static_cast<uint32_t>(sum));
        }
      }
    }
  }
}

uint8_t* Table::insert(const uint8_t* key, bool* created) { return insert_hashed(key, hash(key), created); }

uint8_t* Table::insert_hashed(const uint8_t* key, uint64_t h, bool* created) {
  if (nslots_ == 0) rehash(16);
  bool found;
  size_t i = probe(key, h, &found);
  if (found) {
    *created = false;
    return record(slot_pos(slots()[i])) + ks_;
  }
  // Many deleted records: squeeze them out before the positions run short.
  if (nrec_ >= MAX_RECORDS && nrec_ > live_) {
    compact();
    return insert_hashed(key, h, created);
  }
  grow_records(nrec_ + 1);
  size_t pos = nrec_++;
  uint8_t* r = record(pos);
  std::memcpy(r, key, ks_);
  std::memset(r + ks_, 0, rs_ - ks_);
  ++live_;
  if (over_load(live_, nslots_)) {
    rehash(nslots_ * 2);
  } else if (pos + 1 > pos_mask_) {
    rehash(nslots_);  // positions outgrew their field (many deletions): widen it
  } else {
    set_slot(i, slot_word(h, pos));
  }
  *created = true;
  return r + ks_;
}

bool Table::erase(const uint8_t* key) {
  if (nslots_ == 0) return false;
  bool found;
  size_t i = probe(key, hash(key), &found);
  if (!found) return false;
  const size_t mask = nslots_ - 1;
  uint32_t* s = slots();
  store32(record(slot_pos(s[i])) + ks_, DELETED);
  --live_;
  // Backward-shift deletion keeps every probe chain unbroken without tombstone slots.
  size_t hole = i;
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    uint32_t w = s[j];
    if (w == 0) break;
    size_t home = static_cast<size_t>(hash(record(slot_pos(w)))) & mask;
    // Move w into the hole when its home lies cyclically outside (hole, j].
    bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      set_slot(hole, w);
      hole = j;
    }
  }
  set_slot(hole, 0);
  // Deleted records beyond the live ones: reclaim their positions.
  if (nrec_ > 1024 && (nrec_ - live_) * 2 > nrec_) compact();
  return true;
}

void Table::clear() {
  recs_.release();
  slots_.release();
  live_ = nrec_ = reccap_ = nslots_ = 0;
  pos_bits_ = MAX_POS_BITS;
  pos_mask_ = (uint32_t{1} << MAX_POS_BITS) - 1;
}

size_t Table::compact() {
  size_t w = 0;
  for (size_t r = 0; r < nrec_; ++r) {
    if (is_deleted(r)) continue;
    if (w != r) std::memcpy(record(w), record(r), rs_);
    ++w;
  }
  size_t dropped = nrec_ - w;
  nrec_ = w;
  // Release spare record capacity (the mapping shrinks in place).
  recs_.shrink(std::max<size_t>(nrec_, 64) * rs_);
  reccap_ = recs_.capacity() / rs_;
  size_t ns = 16;
  while (over_load(live_, ns)) ns *= 2;
  rehash(ns);
  return dropped;
}

// ---- file forms ------------------------------------------------------------

std::string key_hex(std::string_view key) { return bin_to_hex(key); }

namespace {

constexpr char MAGIC2[8] = {'Z', 'E', 'L', 'K', 'H', 'I', 'X', '2'};
constexpr char MAGIC1[8] = {'Z', 'E', 'L', 'K', 'H', 'I', 'X', '1'};
constexpr size_t HEADER2 = 32, TRAILER2 = 8, HEADER1 = 16;
constexpr size_t IO_CHUNK = size_t{1} << 20;
constexpr uint8_t FLAG_COMPACT = 1;

const char* kind_name(uint8_t k) {
  switch (k) {
    case 1: return "NSIndex";
    case 2: return "ChunkIndex";
    case 3: return "FuseVersionsIndex";
    default: return "unknown";
  }
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

[[noreturn]] void bad(const std::string& why) { throw HashIndexFormatError("hash index file: " + why); }

// Reads exactly n bytes; false when the source ends first.
bool read_full(IndexSource& in, uint8_t* buf, size_t n, size_t* got = nullptr) {
  size_t have = 0;
  while (have < n) {
    size_t r = in.read(reinterpret_cast<char*>(buf) + have, n - have);
    if (r == 0) break;
    have += r;
  }
  if (got) *got = have;
  return have == n;
}

// Streams records of a table to out, XXH64-hashing everything, skipping deleted
// records when `live_only`.
void emit_records(const Table& t, bool live_only, IndexSink& out, XXH64_state_t* st) {
  const size_t rs = t.record_size();
  if (!live_only || t.records() == t.size()) {
    // The memory image is the file image: write it in large pieces.
    const size_t per = std::max<size_t>(1, IO_CHUNK / rs);
    for (size_t p = 0; p < t.records(); p += per) {
      size_t n = std::min(per, t.records() - p) * rs;
      const uint8_t* src = t.record(p);
      if (st) XXH64_update(st, src, n);
      out.write(reinterpret_cast<const char*>(src), n);
    }
    return;
  }
  std::vector<uint8_t> buf(IO_CHUNK - IO_CHUNK % rs);
  size_t fill = 0;
  for (size_t p = 0; p < t.records(); ++p) {
    if (t.is_deleted(p)) continue;
    std::memcpy(buf.data() + fill, t.record(p), rs);
    fill += rs;
    if (fill == buf.size()) {
      if (st) XXH64_update(st, buf.data(), fill);
      out.write(reinterpret_cast<const char*>(buf.data()), fill);
      fill = 0;
    }
  }
  if (fill) {
    if (st) XXH64_update(st, buf.data(), fill);
    out.write(reinterpret_cast<const char*>(buf.data()), fill);
  }
}

struct XxhState {
  XXH64_state_t* s = XXH64_createState();
  XxhState() {
    if (!s) throw std::bad_alloc();
    XXH64_reset(s, 0);
  }
  ~XxhState() { XXH64_freeState(s); }
};

// Reads nrec records into t, dropping deleted ones.
// `sized`: nrec was checked against the source's length.
void ingest(Table& t, IndexSource& in, uint64_t nrec, uint64_t nlive, bool sized, XXH64_state_t* st,
            const char* form) {
  const size_t rs = t.record_size();
  uint64_t done = 0;
  std::string dup = t.bulk_append(nrec, sized, nlive, [&](uint8_t* dst, size_t k) {
    size_t got;
    if (!read_full(in, dst, k * rs, &got))
      bad(std::string("truncated ") + form + " data: " + std::to_string(done + got / rs) + " of " +
          std::to_string(nrec) + " entries present");
    if (st) XXH64_update(st, dst, k * rs);
    done += k;
  });
  if (!dup.empty()) bad("duplicate key " + key_hex(dup));
}

}  // namespace

uint64_t v2_size(const Table& t, bool compact) {
  return HEADER2 + static_cast<uint64_t>(compact ? t.size() : t.records()) * t.record_size() + TRAILER2;
}

void write_v2(const Table& t, uint8_t kind, bool compact, IndexSink& out) {
  uint8_t h[HEADER2] = {};
  std::memcpy(h, MAGIC2, 8);
  h[8] = kind;
  h[9] = static_cast<uint8_t>(t.key_size());
  h[10] = static_cast<uint8_t>(t.record_size() - t.key_size());
  h[11] = compact ? FLAG_COMPACT : 0;
  put64(h + 16, compact ? t.size() : t.records());
  put64(h + 24, t.size());
  XxhState st;
  XXH64_update(st.s, h, sizeof h);
  out.write(reinterpret_cast<const char*>(h), sizeof h);
  emit_records(t, compact, out, st.s);
  XXH64_canonical_t c;
  XXH64_canonicalFromHash(&c, XXH64_digest(st.s));
  out.write(reinterpret_cast<const char*>(c.digest), sizeof c.digest);
}

void read_v2(Table& t, uint8_t kind, bool permit_compact, IndexSource& in) {
  uint8_t h[HEADER2];
  size_t got;
  read_full(in, h, 8, &got);
  if (got < 8 || std::memcmp(h, MAGIC2, 8) != 0) {
    if (got == 8 && std::memcmp(h, MAGIC1, 8) == 0) bad("legacy layout, expected the current one");
    bad("unknown format (wrong magic)");
  }
  if (!read_full(in, h + 8, HEADER2 - 8)) bad("truncated header");
  if (h[8] != kind)
    bad(std::string("holds a ") + kind_name(h[8]) + ", expected a " + kind_name(kind));
  if (h[9] != t.key_size() || h[10] != t.record_size() - t.key_size()) bad("wrong key or value size");
  if ((h[11] & ~FLAG_COMPACT) != 0 || h[12] || h[13] || h[14] || h[15]) bad("unknown flags");
  bool compact = h[11] & FLAG_COMPACT;
  if (compact && !permit_compact) bad("compact index where a full index is required");
  uint64_t nrec = get64(h + 16), nlive = get64(h + 24);
  if (nrec > MAX_RECORDS || nlive > nrec || (compact && nlive != nrec))
    bad("impossible entry count " + std::to_string(nlive) + "/" + std::to_string(nrec));
  auto rem = in.remaining();
  if (rem) {
    uint64_t need = nrec * t.record_size() + TRAILER2;
    if (*rem < need) bad("truncated: " + std::to_string(*rem) + " bytes for " + std::to_string(nrec) + " entries");
    if (*rem > need) bad("trailing data after the entries");
  }
  XxhState st;
  XXH64_update(st.s, h, HEADER2);
  ingest(t, in, nrec, nlive, rem.has_value(), st.s, "entry");
  if (t.size() != nlive) bad("entry count mismatch");
  uint8_t tr[TRAILER2];
  if (!read_full(in, tr, TRAILER2)) bad("truncated digest");
  XXH64_canonical_t c;
  XXH64_canonicalFromHash(&c, XXH64_digest(st.s));
  if (std::memcmp(tr, c.digest, 8) != 0) bad("digest mismatch");
  uint8_t extra;
  if (in.read(reinterpret_cast<char*>(&extra), 1) != 0) bad("trailing data after the entries");
}

void write_v1(const Table& t, IndexSink& out) {
  uint8_t h[HEADER1] = {};
  std::memcpy(h, MAGIC1, 8);
  store32(h + 8, static_cast<uint32_t>(t.size()));
  h[12] = static_cast<uint8_t>(t.key_size());
  h[13] = static_cast<uint8_t>(t.record_size() - t.key_size());
  out.write(reinterpret_cast<const char*>(h), sizeof h);
  emit_records(t, true, out, nullptr);
}

void read_v1(Table& t, IndexSource& in) {
  uint8_t h[HEADER1];
  size_t got;
  read_full(in, h, 8, &got);
  if (got < 8 || std::memcmp(h, MAGIC1, 8) != 0) bad("unknown format (wrong magic)");
  if (!read_full(in, h + 8, HEADER1 - 8)) bad("truncated header");
  if (h[12] != t.key_size() || h[13] != t.record_size() - t.key_size()) bad("wrong key or value size");
  if (h[14] || h[15]) bad("unknown flags");
  uint64_t n = load32(h + 8);
  if (n > MAX_RECORDS) bad("impossible entry count " + std::to_string(n));
  auto rem = in.remaining();
  if (rem) {
    uint64_t need = n * t.record_size();
    if (*rem < need) bad("truncated: " + std::to_string(*rem) + " bytes for " + std::to_string(n) + " entries");
    if (*rem > need) bad("trailing data after the entries");
  }
  ingest(t, in, n, n, rem.has_value(), nullptr, "entry");
  if (t.size() != n) bad("entry count mismatch");
  uint8_t extra;
  if (in.read(reinterpret_cast<char*>(&extra), 1) != 0) bad("trailing data after the entries");
}

}  // namespace hashindex_detail

using namespace hashindex_detail;

int hashindex_variant(const std::string& path) {
  platform::FileDescriptor fd = open_read(path);
  FdSource src(fd.get(), path);
  uint8_t m[8];
  size_t got;
  read_full(src, m, 8, &got);
  if (got == 8 && std::memcmp(m, MAGIC2, 8) == 0) return 2;
  if (got == 8 && std::memcmp(m, MAGIC1, 8) == 0) return 1;
  bad("unknown format (wrong magic)");
}

template <class D, class E, size_t KS, size_t VS>
void IndexBase<D, E, KS, VS>::write(const std::string& path) const {
  write_to_path(path, [&](IndexSink& s) { write(s); });
}
template class IndexBase<NSIndex, NSIndexEntry, 32, 16>;
template class IndexBase<NSIndex1, NSIndex1Entry, 32, 8>;
template class IndexBase<ChunkIndex, ChunkIndexEntry, 32, 8>;
template class IndexBase<FuseVersionsIndex, FuseVersionsEntry, 16, 20>;

// ---- NSIndex ------------------------------------------------------------------

NSIndex NSIndex::read(const std::string& path) {
  platform::FileDescriptor fd = open_read(path);
  FdSource src(fd.get(), path);
  return read(src);
}

uint32_t NSIndex::flags(std::string_view key, uint32_t mask, std::optional<uint32_t> value) {
  uint8_t* v = t_.lookup(k(key));
  if (!v) throw KeyError(key_hex(key));
  uint32_t f = load32(v + 12);
  if (value) {
    f = (f & ~mask) | (*value & mask);
    store32(v + 12, f);
  }
  return f & mask;
}

std::optional<std::pair<std::string_view, NSIndexEntry>> NSIndex::FilterCursor::next() {
  const auto& t = ix_->t_;
  while (pos_ < t.records()) {
    size_t p = pos_++;
    if (t.is_deleted(p)) continue;
    const uint8_t* r = t.record(p);
    if ((load32(r + 32 + 12) & mask_) != value_) continue;
    return std::make_pair(std::string_view(reinterpret_cast<const char*>(r), 32), decode(r + 32));
  }
  return std::nullopt;
}

NSIndex::FilterCursor NSIndex::iteritems(std::optional<std::string_view> marker, uint32_t mask,
                                         uint32_t value) const {
  size_t start = 0;
  if (marker) {
    int64_t p = t_.find(k(*marker));
    if (p < 0) throw KeyError(key_hex(*marker));
    start = static_cast<size_t>(p) + 1;
  }
  return FilterCursor(*this, start, mask, value);
}

// ---- NSIndex1 -------------------------------------------------------------------

NSIndex1 NSIndex1::read(IndexSource& in) {
  NSIndex1 d;
  read_v1(d.t_, in);
  return d;
}
NSIndex1 NSIndex1::read(const std::string& path) {
  platform::FileDescriptor fd = open_read(path);
  FdSource src(fd.get(), path);
  return read(src);
}
void NSIndex1::write(const std::string& path) const {
  write_to_path(path, [&](IndexSink& s) { write(s); });
}

// ---- ChunkIndex -------------------------------------------------------------------

ChunkIndex::ChunkIndex(double usable) {
  if (usable > 0) t_.reserve(static_cast<size_t>(std::min<double>(usable, static_cast<double>(MAX_RECORDS))));
}

ChunkIndex ChunkIndex::read(const std::string& path, bool permit_compact) {
  platform::FileDescriptor fd = open_read(path);
  FdSource src(fd.get(), path);
  return read(src, permit_compact);
}

namespace {
inline uint32_t sat_add(uint32_t a, uint32_t b) {
  if (a == ChunkIndex::MAX_VALUE) return a;
  uint64_t s = uint64_t{a} + b;
  return s >= ChunkIndex::MAX_VALUE ? ChunkIndex::MAX_VALUE : static_cast<uint32_t>(s);
}
}  // namespace

void ChunkIndex::add_raw(const uint8_t* key, uint32_t refs, uint32_t size) {
  bool created;
  uint8_t* v = t_.insert(key, &created);
  if (created) {
    store32(v, std::min(refs, MAX_VALUE));
    store32(v + 4, size);
  } else {
    store32(v, sat_add(load32(v), refs));
  }
}

void ChunkIndex::add(std::string_view key, uint32_t refs, uint32_t size) { add_raw(k(key), refs, size); }

std::pair<uint32_t, uint32_t> ChunkIndex::incref(std::string_view key) {
  uint8_t* v = t_.lookup(k(key));
  if (!v) throw KeyError(key_hex(key));
  uint32_t c = sat_add(load32(v), 1);
  store32(v, c);
  return {c, load32(v + 4)};
}

std::pair<uint32_t, uint32_t> ChunkIndex::decref(std::string_view key) {
  uint8_t* v = t_.lookup(k(key));
  if (!v) throw KeyError(key_hex(key));
  uint32_t c = load32(v);
  ZELK_CHECK(c > 0, "decref of a chunk with no references");
  if (c != MAX_VALUE) store32(v, --c);
  return {c, load32(v + 4)};
}

void ChunkIndex::merge(const ChunkIndex& other) {
  const auto& o = other.t_;
  constexpr size_t B = 64;
  const uint8_t* keys[B];
  uint32_t refs[B], sizes[B];
  size_t k = 0;
  for (size_t p = 0; p < o.records(); ++p) {
    if (o.is_deleted(p)) continue;
    const uint8_t* r = o.record(p);
    keys[k] = r, refs[k] = load32(r + 32), sizes[k] = load32(r + 36);
    if (++k == B) add_counts(keys, refs, sizes, k), k = 0;
  }
  add_counts(keys, refs, sizes, k);
}

uint64_t ChunkIndex::compact() {
  uint64_t before = written_size();
  t_.compact();
  compact_ = true;
  return before - written_size();
}

ChunkIndexSummary ChunkIndex::summarize() const {
  ChunkIndexSummary s{0, 0, 0, 0};
  for (size_t p = 0; p < t_.records(); ++p) {
    if (t_.is_deleted(p)) continue;
    const uint8_t* v = t_.record(p) + 32;
    uint64_t c = load32(v), sz = load32(v + 4);
    s.size += c * sz;
    s.unique_size += sz;
    s.unique_chunks += 1;
    s.chunks += c;
  }
  return s;
}

ChunkIndexStats ChunkIndex::stats_against(const ChunkIndex& master) const {
  ChunkIndexStats s{0, 0};
  constexpr size_t B = 64;
  const uint8_t* keys[B];
  uint8_t* mvs[B];
  size_t p = 0;
  while (p < t_.records()) {
    size_t k = 0;
    for (; p < t_.records() && k < B; ++p)
      if (!t_.is_deleted(p)) keys[k++] = t_.record(p);
    master.t_.lookup_many(keys, k, mvs);
    for (size_t j = 0; j < k; ++j) {
      const uint8_t* r = keys[j];
      if (!mvs[j]) throw KeyError(key_hex(std::string_view(reinterpret_cast<const char*>(r), 32)));
      if (load32(mvs[j]) == load32(r + 32)) {
        s.unique_chunks += 1;
        s.unique_size += load32(r + 36);
      }
    }
  }
  return s;
}

}  // namespace zelk

