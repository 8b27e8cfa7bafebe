/*
 * Turns Values into MessagePack bytes and back, checking encoded input against limits before the
 * library builds objects from it. Decoding runs in stages: scan_value walks the headers to find
 * where a value ends and adds up its cost, check_cost compares that with the allowance,
 * decode_complete has the library parse those bytes, and to_value copies the result into a Value.
 * Unpacker and ValueScanner keep the scan state between calls, so data may arrive in parts.
 * Library objects point into the input bytes, so convert them before that memory changes.
 */
#include "zelk/helpers/msgpack_codec.h"

#include <algorithm>
#include <cstring>

#include "zelk/constants.h"
#include "zelk/helpers/text.h"

namespace zelk {

// ---- timestamps ------------------------------------------------------------

Timestamp int_to_timestamp(int64_t ns) {
  // Division truncates toward zero, so ns = -1 first gives s = 0 and rem = -1; the correction
  // below turns that into -1 s and 999999999 ns.
  int64_t s = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {  // floor division for times before the epoch
    rem += 1000000000;
    s -= 1;
  }
  return {s, static_cast<uint32_t>(rem)};
}

int64_t timestamp_to_int(const Timestamp& ts) {
  int64_t r;
  // The order of the tests matters: the addition reads r only after the multiplication has filled
  // it without overflow.
  if (ts.nanoseconds > 999999999 || __builtin_mul_overflow(ts.seconds, int64_t{1000000000}, &r) ||
      __builtin_add_overflow(r, static_cast<int64_t>(ts.nanoseconds), &r))
    throw UnpackException("timestamp out of range");
  return r;
}

// ---- StableDict ordering -----------------------------------------------------

std::optional<int> compare_stable_keys(const Value& a, const Value& b) {
  if (a.is_str() && b.is_str()) return compare_code_points(a.as_str(), b.as_str());
  if (a.is_bytes() && b.is_bytes()) {
    const std::string &x = a.as_bytes().data, &y = b.as_bytes().data;
    int c = x.compare(y);  // char_traits<char> compares as unsigned bytes
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.is_int() && b.is_int()) {
    // Integers come in two kinds, so signs are compared first: two negative keys go through
    // as_int, two non-negative ones through as_uint. -1 against 18446744073709551615 is decided by
    // sign alone, with no conversion that could wrap.
    bool an = a.kind() == Value::Kind::Int && a.as_int() < 0;
    bool bn = b.kind() == Value::Kind::Int && b.as_int() < 0;
    if (an != bn) return an ? -1 : 1;
    if (an) return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
    return a.as_uint() < b.as_uint() ? -1 : (a.as_uint() > b.as_uint() ? 1 : 0);
  }
  return std::nullopt;
}

namespace {

// For callers that treat keys without a common order as a programming error: the missing result
// becomes a failed check.
int must_compare(const Value& a, const Value& b) {
  auto c = compare_stable_keys(a, b);
  ZELK_CHECK(c.has_value(), "StableDict keys must be all texts, all bytes or all integers");
  return *c;
}

// Sorts and drops duplicates (last wins); `fail` reports keys without a common order.
template <class Fail>
void sort_entries(std::vector<std::pair<Value, Value>>& m, Fail fail) {
  // Comparing with the first key is enough, since keys that share its kind share an order with
  // each other. This must come before the sort, whose comparator dereferences the optional, so
  // `fail` has to throw.
  for (size_t i = 1; i < m.size(); ++i)
    if (!compare_stable_keys(m[0].first, m[i].first)) fail();
  // The loop above does not run for a single entry; comparing its key with itself still rejects a
  // kind without an order, such as None.
  if (m.size() == 1 && !compare_stable_keys(m[0].first, m[0].first)) fail();
  // Stability keeps equal keys in input order, which the pass below needs for the last value to
  // win.
  std::stable_sort(m.begin(), m.end(), [](const auto& x, const auto& y) {
    return *compare_stable_keys(x.first, y.first) < 0;
  });
  // w counts the entries kept so far. For a:1, a:2, b:3 the second entry overwrites the value of
  // the first, b moves to index 1 and the size becomes 2. The w++ != r test avoids moving an entry
  // onto itself.
  size_t w = 0;
  for (size_t r = 0; r < m.size(); ++r) {
    if (w > 0 && *compare_stable_keys(m[w - 1].first, m[r].first) == 0)
      m[w - 1].second = std::move(m[r].second);
    else if (w++ != r)
      m[w - 1] = std::move(m[r]);
  }
  m.resize(w);
}

}  // namespace

StableDict::StableDict(const Value::Map& m) : entries_(m) {
  sort_entries(entries_, [] { ZELK_CHECK(false, "StableDict keys must be all texts, all bytes or all integers"); });
}

void sort_map_stable(Value::Map& m) {
  sort_entries(m, [] { throw UnpackException("map keys must be all texts, all bytes or all integers"); });
}

// Binary search for the first entry whose key is not less than `key`; returns size() when there is
// none. The caller must compare keys afterwards to learn whether it was found.
size_t StableDict::lower_bound(const Value& key) const {
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (must_compare(entries_[mid].first, key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void StableDict::set(Value key, Value value) {
  // lower_bound compares nothing in an empty dict, so a first key is compared with itself here;
  // otherwise a key without an order would get in and later comparisons would fail.
  if (!entries_.empty()) must_compare(entries_.front().first, key);
  else ZELK_CHECK(compare_stable_keys(key, key).has_value(), "StableDict key must be text, bytes or an integer");
  size_t i = lower_bound(key);
  if (i < entries_.size() && must_compare(entries_[i].first, key) == 0)
    entries_[i].second = std::move(value);
  else
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(i), {std::move(key), std::move(value)});
}

const Value* StableDict::find(const Value& key) const {
  // A key of another kind is simply absent, not an error. Without this test lower_bound would fail
  // its check on such a key.
  if (entries_.empty() || !compare_stable_keys(entries_.front().first, key)) return nullptr;
  size_t i = lower_bound(key);
  if (i < entries_.size() && must_compare(entries_[i].first, key) == 0) return &entries_[i].second;
  return nullptr;
}

const Value& StableDict::at(const Value& key) const {
  const Value* v = find(key);
  ZELK_CHECK(v != nullptr, "StableDict has no such key");
  return *v;
}

bool StableDict::erase(const Value& key) {
  if (!find(key)) return false;
  // find() has succeeded, so lower_bound gives the index of exactly this key.
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(lower_bound(key)));
  return true;
}

// ---- packing -------------------------------------------------------------------

Packer::Packer() : pk_(sink_) { sink_.out = &own_; }

void Packer::timestamp(const Timestamp& ts) {
  char b[12];
  auto put32 = [](char* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
  };
  auto put64 = [](char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
  };
  // Picks the shortest layout that fits. 5 s and 0 ns take 4 bytes, 00 00 00 05; 5 s and 1 ns take
  // 8; negative seconds or those from 2^34 on take 12.
  if (ts.seconds >= 0 && (ts.seconds >> 34) == 0) {
    if (ts.nanoseconds == 0 && (ts.seconds >> 32) == 0) {
      put32(b, static_cast<uint32_t>(ts.seconds));
      ext(TIMESTAMP_EXT_TYPE, std::string_view(b, 4));
    } else {
      // Seconds fill the low 34 bits and nanoseconds the 30 above them, which is enough as long as
      // nanoseconds stay within 0..999999999.
      put64(b, (uint64_t{ts.nanoseconds} << 34) | static_cast<uint64_t>(ts.seconds));
      ext(TIMESTAMP_EXT_TYPE, std::string_view(b, 8));
    }
  } else {
    // Here the nanoseconds come first, then the seconds as a 64-bit two's complement number, so
    // times before the epoch keep their sign.
    put32(b, ts.nanoseconds);
    put64(b + 4, static_cast<uint64_t>(ts.seconds));
    ext(TIMESTAMP_EXT_TYPE, std::string_view(b, 12));
  }
}

// Writes the type byte and the eight bytes of the double, most significant first, straight to the
// sink. 1.0 becomes cb 3f f0 and six zero bytes, so a whole number is still a float when read
// back.
void Packer::floating(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char b[9];
  b[0] = static_cast<char>(0xcb);
  for (int i = 8; i >= 1; --i, bits >>= 8) b[i] = static_cast<char>(bits & 0xff);
  sink_.out->append(b, 9);
}

void Packer::ext(int8_t type, std::string_view data) {
  check_length(data.size());
  // The library takes an extension as two calls, header then body, and both must be given the same
  // size.
  pk_.pack_ext(data.size(), type);
  pk_.pack_ext_body(data.data(), static_cast<uint32_t>(data.size()));
}

void Packer::value(const Value& v) { value_at(v, 1); }

void Packer::value_at(const Value& v, unsigned depth) {
  switch (v.kind()) {
    case Value::Kind::None: return nil();
    case Value::Kind::Bool: return boolean(v.as_bool());
    case Value::Kind::Int: return integer(v.as_int());
    case Value::Kind::UInt: return uinteger(v.as_uint());
    case Value::Kind::Float: return floating(v.as_float());
    case Value::Kind::Str: return str(v.as_str());
    case Value::Kind::Bytes: return bin(v.as_bytes().data);
    case Value::Kind::List:
    case Value::Kind::Map: break;
  }
  // Scalars have returned by now, so the limit counts containers only: with the default of 128, a
  // scalar inside the 128th nested container still packs, while a 129th container throws. The
  // decoder's scanner counts the same way.
  if (depth > UnpackOptions{}.max_depth) throw PackException("value nested too deeply");
  if (v.kind() == Value::Kind::List) {
    const auto& l = v.as_list();
    // The largest array and map headers hold a 32-bit count, so a longer container cannot be
    // expressed.
    if (l.size() > 0xffffffffu) throw PackException("array too long");
    array_header(l.size());
    for (const auto& e : l) value_at(e, depth + 1);
  } else {
    const auto& m = v.as_map();
    if (m.size() > 0xffffffffu) throw PackException("map too long");
    map_header(m.size());
    for (const auto& [k, e] : m) {
      value_at(k, depth + 1);
      value_at(e, depth + 1);
    }
  }
}

// Redirects the sink to `out` for one value and puts the old target back on success and on
// failure. A failure also cuts `out` back to its earlier size, so what the caller had there
// remains and no half-written value follows it.
void Packer::pack_into(std::string& out, const Value& v) {
  std::string* prev = sink_.out;
  sink_.out = &out;
  size_t mark = out.size();
  try {
    value(v);
  } catch (...) {
    out.resize(mark);
    sink_.out = prev;
    throw;
  }
  sink_.out = prev;
}

std::string Packer::pack(const Value& v) {
  std::string out;
  pack_into(out, v);
  return out;
}

std::string packb(const Value& v) {
  Packer p;
  return p.pack(v);
}

// The value is encoded completely before `write` runs, so the function gets it in one call, or is
// not called when encoding throws.
void pack(const Value& v, const std::function<void(std::string_view)>& write) { write(packb(v)); }

// ---- decoding --------------------------------------------------------------------

namespace {

struct Limits {
  size_t buffer;
  uint32_t str, bin, ext, array, map, depth;
  size_t cost_per_byte, cost_base;
};

// Replaces zeros by working limits. With max_buffer_size 0 the buffer bound is 2147483647, and
// each length limit left at 0 takes that number too. A depth of 0 becomes 1, while zero costs stay
// zero and mean no bound.
Limits effective_limits(const UnpackOptions& o) {
  size_t buf = o.max_buffer_size ? o.max_buffer_size : MAX_BUFFER_SIZE_DEFAULT;
  uint32_t derived = static_cast<uint32_t>(std::min<size_t>(buf, 0xffffffffu));
  auto pick = [&](uint32_t v) { return v ? v : derived; };
  return {buf, pick(o.max_str_len), pick(o.max_bin_len), pick(o.max_ext_len), pick(o.max_array_len),
          pick(o.max_map_len), o.max_depth ? o.max_depth : 1, o.cost_per_byte, o.cost_base};
}

msgpack::unpack_limit library_limits(const Limits& l) {
  // The scanner enforces these first; the library's own checks are a second line.
  return msgpack::unpack_limit(l.array, l.map, l.str, l.bin, l.ext, size_t{l.depth} + 1);
}

// Strings, bytes and extensions reference the decoder's buffer instead of being copied.
bool reference_everything(msgpack::type::object_type, std::size_t, void*) { return true; }

// The most significant byte comes first, so 01 2c reads as 300. n must be at most 8, or the upper
// bytes are shifted out.
uint64_t read_be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One step of the header scanner: how a value starting at a byte is laid out.
struct Head {
  size_t header = 1;   // bytes of the header (incl. the type byte, ext type)
  int len_bytes = 0;   // bytes of a length/count field after the type byte
  int kind = 0;        // 0 scalar, 1 str, 2 bin, 3 ext, 4 array, 5 map
  uint64_t fixed = 0;  // count/length/payload when known from the type byte
};

// Maps a type byte to a layout without reading further. 0x93 gives an array with fixed = 3; 0xda
// gives a string whose length is in the next two bytes, so its header is 3 bytes long.
Head classify(unsigned char b) {
  Head h;
  if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return h;
  if (b >= 0x80 && b <= 0x8f) return {1, 0, 5, uint64_t(b & 0x0f)};
  if (b >= 0x90 && b <= 0x9f) return {1, 0, 4, uint64_t(b & 0x0f)};
  if (b >= 0xa0 && b <= 0xbf) return {1, 0, 1, uint64_t(b & 0x1f)};
  switch (b) {
    case 0xc4: return {2, 1, 2, 0};
    case 0xc5: return {3, 2, 2, 0};
    case 0xc6: return {5, 4, 2, 0};
    case 0xc7: return {3, 1, 3, 0};
    case 0xc8: return {4, 2, 3, 0};
    case 0xc9: return {6, 4, 3, 0};
    // Numbers have their payload counted in `header`: 0xcb is one type byte and eight of payload,
    // so the scanner passes the whole value as a 9-byte header.
    case 0xca: return {5, 0, 0, 0};
    case 0xcb: return {9, 0, 0, 0};
    case 0xcc: return {2, 0, 0, 0};
    case 0xcd: return {3, 0, 0, 0};
    case 0xce: return {5, 0, 0, 0};
    case 0xcf: return {9, 0, 0, 0};
    case 0xd0: return {2, 0, 0, 0};
    case 0xd1: return {3, 0, 0, 0};
    case 0xd2: return {5, 0, 0, 0};
    case 0xd3: return {9, 0, 0, 0};
    // These extensions have no length field. The two header bytes are the type byte and the ext
    // type, and `fixed` is the payload length, 4 for 0xd6.
    case 0xd4: return {2, 0, 3, 1};
    case 0xd5: return {2, 0, 3, 2};
    case 0xd6: return {2, 0, 3, 4};
    case 0xd7: return {2, 0, 3, 8};
    case 0xd8: return {2, 0, 3, 16};
    case 0xd9: return {2, 1, 1, 0};
    case 0xda: return {3, 2, 1, 0};
    case 0xdb: return {5, 4, 1, 0};
    case 0xdc: return {3, 2, 4, 0};
    case 0xdd: return {5, 4, 4, 0};
    case 0xde: return {3, 2, 5, 0};
    case 0xdf: return {5, 4, 5, 0};
    default: break;  // 0xc1
  }
  throw UnpackException("unpack error: invalid type byte 0xc1");
}

// Scans one complete value from `pos` on, resuming with `stack`. Returns true
// when a value ends at `pos` (the stack is then empty), false when more data is
// needed (pos stays at the start of the unfinished header). `cost` grows by what
// decoding each element passed will cost.
bool scan_value(std::string_view buf, size_t& pos, std::vector<uint64_t>& stack, const Limits& lim,
                uint64_t& cost) {
  // Uses an explicit stack instead of recursion. Each entry is the number of elements still
  // missing from one open container, innermost last, which is what lets a scan stop and resume.
  const uint64_t per_element = decoding_cost_per_element();
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  const size_t end = buf.size();
  for (;;) {
    if (pos >= end) return false;
    Head h = classify(p[pos]);
    // Returning before pos, stack or cost change means the next call reads this header afresh once
    // more bytes are there.
    if (end - pos < h.header) return false;
    uint64_t n = h.len_bytes ? read_be(p + pos + 1, h.len_bytes) : h.fixed;
    // Lengths are checked as soon as the header is complete, so an oversized string is refused
    // without waiting for its payload.
    switch (h.kind) {
      case 1:
        if (n > lim.str) throw UnpackException("str length " + std::to_string(n) + " exceeds the limit");
        break;
      case 2:
        if (n > lim.bin) throw UnpackException("bin length " + std::to_string(n) + " exceeds the limit");
        break;
      case 3:
        if (n > lim.ext) throw UnpackException("ext length " + std::to_string(n) + " exceeds the limit");
        break;
      case 4:
        if (n > lim.array) throw UnpackException("array length " + std::to_string(n) + " exceeds the limit");
        break;
      case 5:
        if (n > lim.map) throw UnpackException("map length " + std::to_string(n) + " exceeds the limit");
        break;
      default: break;
    }
    if (h.kind >= 1 && h.kind <= 3) {
      // Comparing by subtraction avoids adding a length from the input to pos. pos stays on the
      // header when the payload is cut off, so its cost is not counted twice on resuming.
      if (end - pos - h.header < n) return false;
      pos += h.header + n;
      cost += per_element + n;
    } else {
      pos += h.header;
      cost += per_element;
      if ((h.kind == 4 || h.kind == 5) && n > 0) {
        if (stack.size() + 1 > lim.depth) throw UnpackException("nesting depth exceeds the limit");
        // A map of n pairs holds 2 * n elements, keys and values counted singly. n has at most 32
        // bits, so doubling it in 64 bits cannot overflow.
        stack.push_back(h.kind == 5 ? 2 * n : n);
        continue;
      }
      // Empty containers are finished at once and never pushed, but they still count as a level.
      if ((h.kind == 4 || h.kind == 5) && stack.size() + 1 > lim.depth)
        throw UnpackException("nesting depth exceeds the limit");
    }
    // One element finished: close every container it completes.
    for (;;) {
      // For 92 01 91 02 the outer array pushes 2, and 01 lowers it to 1. The inner array pushes 1;
      // 02 lowers that to 0 and pops it, which in turn completes the outer one, so the scan ends
      // there.
      if (stack.empty()) return true;
      if (--stack.back() > 0) break;
      stack.pop_back();
    }
  }
}

// A value whose decoding would cost more than its size allows is refused before it is built:
// a few bytes per element would otherwise make a peer's small message take gigabytes.
void check_cost(const Limits& lim, size_t len, uint64_t cost) {
  if (lim.cost_per_byte == 0) return;
  // With the peer constants, a 100-byte message may cost 4 * 100 + 67108864 = 67109264 bytes.
  uint64_t allowed = static_cast<uint64_t>(lim.cost_per_byte) * len + lim.cost_base;
  if (cost > allowed)
    throw UnpackException("decoding a value of " + std::to_string(len) + " bytes would take " + std::to_string(cost) +
                          " bytes, more than the " + std::to_string(allowed) + " allowed");
}

// The object returned has its arrays and maps in `zone` and its strings in `data`, so both must
// outlive it. Library exceptions are turned into UnpackException, the type the callers here
// handle.
MsgObject decode_complete(const char* data, size_t len, msgpack::zone& zone, const Limits& lim) {
  try {
    return msgpack::unpack(zone, data, len, reference_everything, nullptr, library_limits(lim));
  } catch (const std::exception& e) {
    throw UnpackException(std::string("unpack error: ") + e.what());
  }
}

Value to_value(const MsgObject& o, bool stable, unsigned depth) {
  using T = msgpack::type::object_type;
  switch (o.type) {
    case T::NIL: return Value();
    case T::BOOLEAN: return Value(o.via.boolean);
    case T::POSITIVE_INTEGER: return Value(o.via.u64);
    case T::NEGATIVE_INTEGER: return Value(o.via.i64);
    // The library keeps both float widths in f64, so one accessor serves for either.
    case T::FLOAT32:
    case T::FLOAT64: return Value(o.via.f64);
    case T::STR: return Value(std::string(o.via.str.ptr, o.via.str.size));
    case T::BIN: return Value(Bytes(std::string(o.via.bin.ptr, o.via.bin.size)));
    // An extension becomes a two-element list of type and payload bytes. Timestamps are no
    // exception; object_to_timestamp is the way to read one as a time.
    case T::EXT: {
      Value::List pair;
      pair.emplace_back(static_cast<int64_t>(o.via.ext.type()));
      pair.emplace_back(Bytes(std::string(o.via.ext.data(), o.via.ext.size)));
      return Value(std::move(pair));
    }
    case T::ARRAY: {
      // Bounds the recursion of this function even when the options allow a greater max_depth.
      if (depth > 4096) throw UnpackException("nesting depth exceeds the limit");
      Value::List l;
      l.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) l.push_back(to_value(o.via.array.ptr[i], stable, depth + 1));
      return Value(std::move(l));
    }
    case T::MAP: {
      if (depth > 4096) throw UnpackException("nesting depth exceeds the limit");
      Value::Map m;
      m.reserve(o.via.map.size);
      for (uint32_t i = 0; i < o.via.map.size; ++i)
        m.emplace_back(to_value(o.via.map.ptr[i].key, stable, depth + 1),
                       to_value(o.via.map.ptr[i].val, stable, depth + 1));
      // Nested maps were already sorted by the recursive calls, so sorting here completes this
      // level.
      if (stable) sort_map_stable(m);
      return Value(std::move(m));
    }
  }
  throw UnpackException("unpack error: unknown object type");
}

}  // namespace

Value object_to_value(const MsgObject& o, bool stable_maps) { return to_value(o, stable_maps, 1); }

size_t decoding_cost_per_element() { return sizeof(MsgObject) + sizeof(Value); }

// Reads back the three layouts that Packer::timestamp writes. Anything else, including another
// payload size, gives nullopt rather than an exception.
std::optional<Timestamp> object_to_timestamp(const MsgObject& o) {
  if (o.type != msgpack::type::EXT || o.via.ext.type() != TIMESTAMP_EXT_TYPE) return std::nullopt;
  const auto* d = reinterpret_cast<const unsigned char*>(o.via.ext.data());
  switch (o.via.ext.size) {
    case 4: return Timestamp{static_cast<int64_t>(read_be(d, 4)), 0};
    case 8: {
      uint64_t v = read_be(d, 8);
      uint32_t ns = static_cast<uint32_t>(v >> 34);
      // The 30-bit field can hold up to 1073741823, more than the nanoseconds of one second, so
      // the range has to be checked.
      if (ns > 999999999) return std::nullopt;
      return Timestamp{static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1)), ns};
    }
    case 12: {
      uint32_t ns = static_cast<uint32_t>(read_be(d, 4));
      if (ns > 999999999) return std::nullopt;
      return Timestamp{static_cast<int64_t>(read_be(d + 4, 8)), ns};
    }
    default: return std::nullopt;
  }
}

Unpacker::Unpacker(UnpackOptions opts) : opts_(opts) {}
Unpacker::Unpacker(ReadFn source, UnpackOptions opts) : opts_(opts), source_(std::move(source)) {}

// Position, stack and cost describe one partly scanned value and must be reset together: leftover
// counts would make the next value seem to belong to an old container.
void Unpacker::reset_scan() {
  scan_pos_ = start_;
  stack_.clear();
  scan_cost_ = 0;
}

// Appending or erasing moves the bytes that objects from an earlier next_object point into, so
// those objects must not be used after this call.
void Unpacker::feed(std::string_view data) {
  ZELK_CHECK(!source_, "feed() on an unpacker that reads a stream");
  Limits lim = effective_limits(opts_);
  // The first test keeps the subtraction in the second from wrapping. On BufferFull nothing has
  // been added.
  if (data.size() > lim.buffer || buffered() > lim.buffer - data.size())
    throw UnpackException("BufferFull");
  // Erasing shifts the remaining bytes, so it waits until at least half the buffer is decoded or
  // the append would outgrow the capacity.
  if (start_ > 0 && (start_ >= buf_.size() / 2 || buf_.size() + data.size() > buf_.capacity())) {
    // Drop decoded bytes before growing; the scanner position moves along.
    buf_.erase(0, start_);
    scan_pos_ -= start_;
    start_ = 0;
  }
  buf_.append(data);
}

bool Unpacker::fill_from_source() {
  if (!source_ || source_eof_) return false;
  Limits lim = effective_limits(opts_);
  if (buffered() >= lim.buffer) throw UnpackException("BufferFull");
  // Reads no more than the buffer bound leaves room for: with a bound of 100 and 60 bytes waiting,
  // at most 40 are requested.
  size_t want = std::min(opts_.read_size ? opts_.read_size : size_t{1} << 20, lim.buffer - buffered());
  if (start_ > 0) {
    buf_.erase(0, start_);
    scan_pos_ -= start_;
    start_ = 0;
  }
  size_t old = buf_.size();
  // The source writes directly into the enlarged tail, which is then cut to what it delivered;
  // min() holds that to the space offered.
  buf_.resize(old + want);
  size_t got = source_(buf_.data() + old, want);
  buf_.resize(old + std::min(got, want));
  // The end is remembered, so the source is not called again after it has returned 0.
  if (got == 0) source_eof_ = true;
  return got > 0;
}

bool Unpacker::next_object_buffered(MsgObject& out) {
  Limits lim = effective_limits(opts_);
  if (scan_pos_ < start_) reset_scan();
  // On false the scan state stays as it is, and the next call goes on from there with the newly
  // added bytes.
  if (!scan_value(buf_, scan_pos_, stack_, lim, scan_cost_)) return false;
  size_t begin = start_, len = scan_pos_ - start_;
  uint64_t cost = scan_cost_;
  // The value counts as consumed from here on, but its bytes stay in buf_ until the next feed or
  // fill, so decoding from `begin` still works.
  start_ = scan_pos_;
  stack_.clear();
  scan_cost_ = 0;
  check_cost(lim, len, cost);
  // Frees the storage of the previous object: only the latest one from this unpacker may be in
  // use.
  zone_.clear();
  out = decode_complete(buf_.data() + begin, len, zone_, lim);
  return true;
}

bool Unpacker::next_object(MsgObject& out) {
  try {
    for (;;) {
      // Buffered bytes are tried before the source is read. False means that more must be fed or,
      // with a source, that the stream has ended, possibly inside a value.
      if (next_object_buffered(out)) return true;
      if (!fill_from_source()) return false;
    }
  } catch (const UnpackException&) {
    // A malformed value cannot be skipped reliably: drop what is buffered.
    start_ = buf_.size();
    reset_scan();
    throw;
  }
}

std::optional<Value> Unpacker::next() {
  MsgObject o;
  if (!next_object(o)) return std::nullopt;
  // The conversion copies strings and bytes, so the Value stays valid after later feeds and reads.
  return object_to_value(o, opts_.stable_maps);
}

Value Unpacker::unpack() {
  auto v = next();
  // Unlike a decoding error, this leaves the buffered bytes and the scan state in place, so a
  // caller can feed the rest and call again.
  if (!v) throw OutOfData();
  return std::move(*v);
}

// The result refers to `data` and `zone`, and the caller must keep both alive. Incomplete input,
// trailing bytes and excessive cost are refused before the library parses anything.
MsgObject unpackb_object(std::string_view data, msgpack::zone& zone, const UnpackOptions& opts) {
  Limits lim = effective_limits(opts);
  if (data.size() > lim.buffer) throw UnpackException("BufferFull");
  std::vector<uint64_t> stack;
  size_t pos = 0;
  uint64_t cost = 0;
  if (!scan_value(data, pos, stack, lim, cost)) throw UnpackException("unpack error: incomplete input");
  if (pos != data.size()) throw UnpackException("unpack error: extra data");
  check_cost(lim, pos, cost);
  return decode_complete(data.data(), data.size(), zone, lim);
}

ValueScanner::ValueScanner(const UnpackOptions& opts) : opts_(opts) {}

void ValueScanner::reset() {
  stack_.clear();
  cost_ = 0;
  done_ = false;
}

// Returns how many bytes of `more` were passed. A header or payload cut off at the end is not
// passed, so the caller must present those bytes again with more behind them: a3 61 62 gives 0,
// and a3 61 62 63 then gives 4. After a complete value, reset() must come first.
size_t ValueScanner::scan(std::string_view more) {
  ZELK_CHECK(!done_, "ValueScanner: scanning past the end of the value");
  size_t pos = 0;
  done_ = scan_value(more, pos, stack_, effective_limits(opts_), cost_);
  return pos;
}

size_t first_value_length(std::string_view data, const UnpackOptions& opts) {
  Limits lim = effective_limits(opts);
  std::vector<uint64_t> stack;
  size_t pos = 0;
  uint64_t cost = 0;
  // 0 cannot be mistaken for a length, since a complete value has at least its type byte.
  if (!scan_value(data, pos, stack, lim, cost)) return 0;
  check_cost(lim, pos, cost);
  return pos;
}

Value unpackb(std::string_view data, const UnpackOptions& opts) {
  // The zone must live until the conversion is done; the returned Value no longer needs it.
  msgpack::zone zone;
  return object_to_value(unpackb_object(data, zone, opts), opts.stable_maps);
}

Value unpack(const Unpacker::ReadFn& source, const UnpackOptions& opts) {
  Limits lim = effective_limits(opts);
  std::string data;
  char tmp[65536];
  for (;;) {
    size_t got = source(tmp, sizeof tmp);
    if (got == 0) break;
    // data never grows past the bound, so the subtraction cannot wrap, and reading stops at the
    // first block that would exceed it.
    if (got > lim.buffer - data.size()) throw UnpackException("BufferFull");
    data.append(tmp, got);
  }
  return unpackb(data, opts);
}

// The cast precedes the multiplication, so the product is computed in size_t.
size_t limited_buffer_size() { return 3 * static_cast<size_t>(std::max(BUFSIZE, MAX_OBJECT_SIZE)); }

UnpackOptions limited_unpack_options(std::string_view kind) {
  UnpackOptions o;
  if (kind == "server" || kind == "client") {
    o.use_list = false;
  } else if (kind == "manifest" || kind == "key") {
    o.stable_maps = true;
  } else {
    throw InternalError("kind must be \"server\", \"client\", \"manifest\" or \"key\"");
  }
  o.max_buffer_size = limited_buffer_size();
  // Strings and byte strings may fill the buffer (a put of MAX_OBJECT_SIZE
  // bytes); element counts stay far above every legitimate list (archives of a
  // manifest, ids of a listing) but keep the library's per-element allocation small.
  o.max_str_len = o.max_bin_len = o.max_ext_len = static_cast<uint32_t>(o.max_buffer_size);
  o.max_array_len = o.max_map_len = 4 * 1024 * 1024;
  // Half the default depth: a value nested 65 to 128 levels deep can be packed here but is refused
  // by these kinds.
  o.max_depth = 64;
  // stable_maps doubles as the mark of the stored kinds, as the branches above set it for those
  // alone. A new kind that sets it would also go without the cost bound.
  if (!o.stable_maps) {
    // A peer's message may cost at most PEER_COST_PER_BYTE times its size, plus a base for
    // small messages of many elements. The costliest legal messages per byte are lists of ids
    // (a flags_many request of 1,000,000 ids, a list or scan reply): under 3 bytes per byte;
    // the base takes a flags_many reply of 1,000,000 small integers.
    o.cost_per_byte = PEER_COST_PER_BYTE;
    o.cost_base = PEER_COST_BASE;
  }
  return o;
}

std::unique_ptr<Unpacker> get_limited_unpacker(std::string_view kind) {
  return std::make_unique<Unpacker>(limited_unpack_options(kind));
}

std::vector<int> msgpack_version_numbers() {
  // The macros are fixed at compile time, so these are the numbers of the headers the program was
  // built with.
  return {MSGPACK_VERSION_MAJOR, MSGPACK_VERSION_MINOR, MSGPACK_VERSION_REVISION};
}

bool is_supported_msgpack() {
  auto v = msgpack_version_numbers();
  return v[0] == 4 && v[1] >= 1;
}

bool is_slow_msgpack() { return false; }

}  // namespace zelk
