// CacheSynchronizer: a small streaming MessagePack scanner. It understands just
// enough structure to find each item's "chunks" list and skips everything else
// without decoding it, so pieces may be split at any byte.
#include <algorithm>

#include "zelk/hashindex.h"

namespace zelk {

namespace {
// Longest token that must be seen whole: a 5-byte str/bin header plus a 32-byte id.
constexpr size_t MAX_TOKEN = 48;
// Bounds the containers open inside an item. Without it, a run of one-element lists would add a
// frame to stack_ for each input byte.
constexpr size_t MAX_DEPTH = 512;

// Reads n bytes with the most significant first, so 01 2c gives 300. The caller must have checked
// that the bytes are present, and n may be at most 8.
inline uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

CacheSynchronizer::CacheSynchronizer(ChunkIndex& index) : index_(index) { stack_.reserve(16); }

void CacheSynchronizer::fail(const std::string& why) {
  failed_ = true;
  throw HashIndexFormatError("cache sync: " + why);
}

// Called when one element of the innermost container is complete.
void CacheSynchronizer::end_element() {
  // Finishing the last element of a container also finishes that container as one element of its
  // parent, so the loop climbs until a container still has elements left. Empty containers are
  // never pushed, so left is at least 1 here.
  while (!stack_.empty()) {
    Ctx& c = stack_.back();
    // The cap keeps pos from wrapping to 0 in a very long entry, where a later element would then
    // be taken for the id.
    if (c.kind == Frame::ChunkEntry && c.pos < 255) ++c.pos;
    if (--c.left > 0) return;
    Frame k = c.kind;
    stack_.pop_back();
    if (k == Frame::ChunkEntry) add_ref(id_, entry_size_);
  }
}

void CacheSynchronizer::add_ref(const uint8_t* id, uint64_t size) {
  // The id is copied because it may lie in pending_, which feed() clears before the batch is
  // flushed.
  std::memcpy(batch_ids_[nbatch_], id, 32);
  batch_sizes_[nbatch_] = static_cast<uint32_t>(size);
  if (++nbatch_ == BATCH) flush();
}

void CacheSynchronizer::flush() {
  if (nbatch_ == 0) return;
  const uint8_t* keys[BATCH];
  uint32_t ones[BATCH];
  for (size_t j = 0; j < nbatch_; ++j) keys[j] = batch_ids_[j], ones[j] = 1;
  size_t n = nbatch_;
  // Emptied before the call, so a throw from add_counts cannot leave the same references queued
  // for a second count.
  nbatch_ = 0;
  index_.add_counts(keys, ones, batch_sizes_, n);
}

void CacheSynchronizer::feed(std::string_view piece) {
  if (failed_) fail("fed after a failure");
  // References found in a piece reach the index before feed() returns.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(piece.data());
  size_t n = piece.size();
  if (!pending_.empty()) {
    size_t old = pending_.size();
    // A saved token is shorter than MAX_TOKEN, so this many new bytes complete it whenever the
    // piece has them.
    size_t take = std::min(n, 2 * MAX_TOKEN);
    pending_.append(reinterpret_cast<const char*>(p), take);
    // Stopping at old means only tokens that begin in the saved bytes are parsed here. With 3
    // bytes saved of a 7-byte key, parse returns 7 and the piece resumes at its fifth byte.
    size_t used = parse(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size(), old, false);
    if (used < old) {
      // Still incomplete: the piece was too short to finish the token.
      pending_.erase(0, used);
      flush();
      return;
    }
    pending_.clear();
    p += used - old;
    n -= used - old;
  }
  size_t used = parse(p, n, n, true);
  if (used < n) pending_.assign(reinterpret_cast<const char*>(p + used), n - used);
  flush();
}

size_t CacheSynchronizer::parse(const uint8_t* p, size_t n, size_t stop_after, bool) {
  size_t i = 0;
  while (i < n && i < stop_after) {
    // The rest of a long payload whose header was already read. It may span many pieces, and the
    // element counts as complete only when its last byte has passed.
    if (skip_ > 0) {
      uint64_t k = std::min<uint64_t>(skip_, n - i);
      i += static_cast<size_t>(k);
      skip_ -= k;
      if (skip_ == 0) end_element();
      continue;
    }
    Frame ctx = stack_.empty() ? Frame::Skip : stack_.back().kind;
    bool top = stack_.empty();

    // Fast path for the common chunk-list entry [bin8(32), uint].
    if (!top && ctx == Frame::ChunkList && n - i >= 40 && p[i] == 0x92 && p[i + 1] == 0xc4 && p[i + 2] == 32) {
      // The size follows 1 list byte, 2 id header bytes and 32 id bytes. The 40 bytes required
      // above cover the longest size form taken here, 5 bytes.
      const uint8_t* s = p + i + 35;
      uint64_t size;
      size_t sl;
      if (*s < 0x80) size = *s, sl = 1;
      else if (*s == 0xcc) size = s[1], sl = 2;
      else if (*s == 0xcd) size = be(s + 1, 2), sl = 3;
      else if (*s == 0xce) size = be(s + 1, 4), sl = 5;
      else sl = 0, size = 0;
      // Other size forms fall through to the general path, which does the type and range checks.
      if (sl) {
        add_ref(p + i + 3, size);
        i += 35 + sl;
        // No ChunkEntry frame was pushed, so this counts the whole entry as one element of the
        // chunk list.
        end_element();
        continue;
      }
    }

    uint8_t b = p[i];
    size_t avail = n - i;
    // Classify the token: header length, then what it is.
    enum { Scalar, Int, Neg, Str, Ext, Arr, Map, Bad } type = Bad;
    size_t hl = 1;
    uint64_t val = 0;  // int value, payload length or element count
    if (b <= 0x7f) type = Int, val = b;
    else if (b <= 0x8f) type = Map, val = b & 0x0f;
    else if (b <= 0x9f) type = Arr, val = b & 0x0f;
    else if (b <= 0xbf) type = Str, val = b & 0x1f;
    else if (b >= 0xe0) type = Neg;
    else {
      switch (b) {
        case 0xc0: case 0xc2: case 0xc3: type = Scalar; break;
        case 0xc4: case 0xd9: type = Str, hl = 2; break;
        case 0xc5: case 0xda: type = Str, hl = 3; break;
        case 0xc6: case 0xdb: type = Str, hl = 5; break;
        case 0xc7: type = Ext, hl = 3; break;
        case 0xc8: type = Ext, hl = 4; break;
        case 0xc9: type = Ext, hl = 6; break;
        case 0xca: type = Scalar, hl = 5; break;
        case 0xcb: type = Scalar, hl = 9; break;
        case 0xcc: type = Int, hl = 2; break;
        case 0xcd: type = Int, hl = 3; break;
        case 0xce: type = Int, hl = 5; break;
        case 0xcf: type = Int, hl = 9; break;
        case 0xd0: type = Neg, hl = 2; break;
        case 0xd1: type = Neg, hl = 3; break;
        case 0xd2: type = Neg, hl = 5; break;
        case 0xd3: type = Neg, hl = 9; break;
        // The fixed-size extensions count as scalars because hl covers their type byte and payload
        // too, here 1 + 1 + 1.
        case 0xd4: type = Scalar, hl = 3; break;
        case 0xd5: type = Scalar, hl = 4; break;
        case 0xd6: type = Scalar, hl = 6; break;
        case 0xd7: type = Scalar, hl = 10; break;
        case 0xd8: type = Scalar, hl = 18; break;
        case 0xdc: type = Arr, hl = 3; break;
        case 0xdd: type = Arr, hl = 5; break;
        case 0xde: type = Map, hl = 3; break;
        case 0xdf: type = Map, hl = 5; break;
        default: fail("invalid MessagePack byte 0xc1");
      }
    }
    // Returning the token's start leaves it unconsumed, so feed() saves it and parses it again
    // with more bytes.
    if (avail < hl) return i;
    if (hl > 1 && type != Scalar && type != Neg) {
      // An extension header ends with a type byte that is not part of the length, so 0xc7 with hl
      // 3 has one length byte.
      size_t lb = (type == Ext) ? hl - 2 : hl - 1;
      val = be(p + i + 1, static_cast<int>(lb));
    }

    if (top) {
      if (type != Map) fail("an item is not a map");
      ++items_;
      i += hl;
      next_is_chunks_ = false;
      // Keys and values are counted separately, so an even count left means a key comes next: a
      // map of 2 runs 4 key, 3 value, 2 key, 1 value.
      if (val > 0) stack_.push_back({Frame::ItemMapKey, 0, val * 2});
      continue;
    }
    // The reference is invalid once stack_ grows or shrinks, so nothing may use it after push_back
    // or end_element.
    Ctx& c = stack_.back();
    // What this element means in its container.
    bool is_key = ctx == Frame::ItemMapKey && c.left % 2 == 0;
    bool is_chunks_value = ctx == Frame::ItemMapKey && !is_key && next_is_chunks_;
    if (is_key) next_is_chunks_ = false;

    if (is_key && type == Str && val == 6) {
      // The name is compared whole, so a key cut by the end of a piece waits for the next one.
      if (avail < hl + 6) return i;
      next_is_chunks_ = std::memcmp(p + i + hl, "chunks", 6) == 0;
      i += hl + 6;
      end_element();
      continue;
    }
    if (is_chunks_value) {
      next_is_chunks_ = false;
      if (type != Arr) fail("\"chunks\" is not a list");
      i += hl;
      if (val == 0) end_element();
      else stack_.push_back({Frame::ChunkList, 0, val});
      if (stack_.size() > MAX_DEPTH) fail("nesting too deep");
      continue;
    }
    if (ctx == Frame::ChunkList) {
      // At least two elements guarantee that id_ and entry_size_ are both set for this entry
      // before end_element adds the reference.
      if (type != Arr || val < 2) fail("a chunk list entry is not an [id, size] list");
      i += hl;
      stack_.push_back({Frame::ChunkEntry, 0, val});
      if (stack_.size() > MAX_DEPTH) fail("nesting too deep");
      continue;
    }
    if (ctx == Frame::ChunkEntry && c.pos == 0) {
      if (type != Str || val != 32) fail("a chunk id is not 32 bytes");
      if (avail < hl + 32) return i;
      std::memcpy(id_, p + i + hl, 32);
      i += hl + 32;
      end_element();
      continue;
    }
    if (ctx == Frame::ChunkEntry && c.pos == 1) {
      if (type != Int) fail("a chunk size is not a non-negative integer");
      if (hl > 1) val = be(p + i + 1, static_cast<int>(hl - 1));
      if (val > 0xFFFFFFFFu) fail("a chunk size is out of range");
      // Must be set before end_element, which closes a two-element entry at once and reads it.
      // Further elements are skipped below.
      entry_size_ = val;
      i += hl;
      end_element();
      continue;
    }
    // Anything else is skipped structurally.
    switch (type) {
      case Str:
      case Ext: {
        i += hl;
        uint64_t have = n - i;
        if (val <= have) {
          i += static_cast<size_t>(val);
          end_element();
        } else {
          // With 100 of 300 payload bytes at hand, 200 are left to skip. An exact fit takes the
          // branch above, so skip_ is never 0 while an element is open.
          skip_ = val - have;
          i = n;
        }
        break;
      }
      case Arr:
      case Map:
        i += hl;
        if (type == Map) val *= 2;
        if (val == 0) {
          end_element();
        } else {
          stack_.push_back({Frame::Skip, 0, val});
          if (stack_.size() > MAX_DEPTH) fail("nesting too deep");
        }
        break;
      default:
        i += hl;
        end_element();
        break;
    }
  }
  return i;
}

}  // namespace zelk
