/*
 * Converts item and metadata records between MessagePack bytes, generic Values and typed fields,
 * compares two items, and decodes a stream of packed items that arrives in pieces. Known keys are
 * found in a table and stored under their index, with a presence bit or an optional; unknown keys
 * stay as packed bytes and are written back after the known ones, so that unpacking and packing
 * again does not lose them. Item and the schema records share the helpers for type errors, integer
 * ranges and these raw entries. The stream unpacker collects fed bytes in one buffer, decodes a
 * value that is already complete in one go, and reads an incomplete map step by step with its
 * chunk lists held apart from the rest. An answer of false from it means that more input is needed
 * before the next item.
 */
#include "zelk/item.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

#include "zelk/constants.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/repr.h"

namespace zelk {

namespace {

using OT = msgpack::type::object_type;

// The names go into error messages. MessagePack objects keep non-negative and negative integers
// under separate types, and both are reported as int.
const char* object_kind(const MsgObject& o) {
  switch (o.type) {
    case OT::NIL: return "nil";
    case OT::BOOLEAN: return "bool";
    case OT::POSITIVE_INTEGER:
    case OT::NEGATIVE_INTEGER: return "int";
    case OT::FLOAT32:
    case OT::FLOAT64: return "float";
    case OT::STR: return "str";
    case OT::BIN: return "bytes";
    case OT::ARRAY: return "list";
    case OT::MAP: return "dict";
    case OT::EXT: return "ext";
  }
  return "unknown";
}

// The stored form's name for none: the item records are MessagePack.
const char* value_kind(const Value& v) { return v.is_none() ? "nil" : type_name(v); }

// Never returns, so callers may read the object's union member straight after a failed check
// without a return of their own.
[[noreturn]] void type_error(std::string_view rec, std::string_view key, std::string_view want,
                             std::string_view got) {
  throw ItemTypeError(std::string(rec) + " key '" + std::string(key) + "': expected " + std::string(want) +
                      ", got " + std::string(got));
}

// Text and bytes are accepted alike throughout the reading code; the field's own type decides how
// the value is written again.
bool is_string_object(const MsgObject& o) { return o.type == OT::STR || o.type == OT::BIN; }

// An integer object as int64; ItemValueError beyond that range.
int64_t object_int(const MsgObject& o, std::string_view rec, std::string_view key) {
  if (o.type == OT::NEGATIVE_INTEGER) return o.via.i64;
  if (o.type != OT::POSITIVE_INTEGER) type_error(rec, key, "int", object_kind(o));
  // A non-negative integer is held unsigned, so 9223372036854775807 passes and 9223372036854775808
  // is refused here instead of turning negative in the cast below.
  if (o.via.u64 > static_cast<uint64_t>(INT64_MAX))
    throw ItemValueError(std::string(rec) + " key '" + std::string(key) + "': integer out of range");
  return static_cast<int64_t>(o.via.u64);
}

// Counterpart of object_int for generic Values, with the same two errors: a wrong kind is a type
// error, an integer of kind UInt is out of range.
int64_t value_int(const Value& v, std::string_view rec, std::string_view key) {
  if (!v.is_int()) type_error(rec, key, "int", value_kind(v));
  if (v.kind() == Value::Kind::UInt)
    throw ItemValueError(std::string(rec) + " key '" + std::string(key) + "': integer out of range");
  return v.as_int();
}

// Turns the codec's range error into an item error that names the key, so that callers meet one
// family of exceptions for bad fields.
int64_t timestamp_ns(const Timestamp& ts, std::string_view key) {
  try {
    return timestamp_to_int(ts);
  } catch (const UnpackException&) {
    throw ItemValueError("Item key '" + std::string(key) + "': timestamp out of range");
  }
}

// The packed form of a text key (for unknown keys and their lookup).
std::string packed_key(std::string_view name) {
  // Raw entries are compared by these bytes, so each name must be packed in the same way when it
  // is stored and when it is looked up. A key that arrived as bytes is therefore stored as text:
  // "ab" becomes a2 61 62 in both cases.
  std::string out;
  Packer p;
  p.begin(out);
  p.str(name);
  return out;
}

// Drops repeated unknown keys: each keeps its first position and its last value
// (as a map would). Sorting indices keeps hostile maps of many keys cheap.
void dedupe_raw(RawEntries& r) {
  // Worked example: the entries a=1, b=2, a=3 give the sorted indices 0, 2, 1. Index 0 is kept and
  // takes the value 3 from index 2, which is marked as dropped; b then starts a new group. The
  // result is a=3, b=2.
  auto& e = r.entries;
  if (e.size() < 2) return;
  std::vector<size_t> idx(e.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // The sort must be stable: within equal keys the indices stay in input order, which makes the
  // first one the kept position and the last one the final value.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return e[a].first < e[b].first; });
  std::vector<bool> drop(e.size(), false);
  bool any = false;
  size_t keep = idx[0];
  for (size_t i = 1; i < idx.size(); ++i) {
    if (e[idx[i]].first != e[keep].first) {
      keep = idx[i];
      continue;
    }
    e[keep].second = std::move(e[idx[i]].second);
    drop[idx[i]] = any = true;
  }
  if (!any) return;
  size_t w = 0;
  for (size_t i = 0; i < e.size(); ++i)
    if (!drop[i]) {
      // The check on w avoids moving an entry onto itself.
      if (w != i) e[w] = std::move(e[i]);
      ++w;
    }
  e.resize(w);
}

// Does not look for an entry of the same name; code that adds entries in a loop calls dedupe_raw
// afterwards. The value is encoded again into its own string, so the entry does not depend on the
// memory of the decoded object.
void add_raw(RawEntries& r, std::string_view key, const MsgObject& val) {
  std::string k = packed_key(key), v;
  Packer p;
  p.begin(v);
  p.object(val);
  r.entries.emplace_back(std::move(k), std::move(v));
}

void add_raw(RawEntries& r, std::string_view key, const Value& val) {
  r.entries.emplace_back(packed_key(key), packb(val));
}

// The pointer leads into the entries and holds until they are changed. Null means that there is no
// such key.
const std::string* find_raw(const RawEntries& r, std::string_view key) {
  std::string k = packed_key(key);
  for (const auto& [pk, pv] : r.entries)
    if (pk == k) return &pv;
  return nullptr;
}

// Stops at the first match, which is enough because dedupe_raw leaves one entry for each name.
bool erase_raw(RawEntries& r, std::string_view key) {
  std::string k = packed_key(key);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it)
    if (it->first == k) {
      r.entries.erase(it);
      return true;
    }
  return false;
}

// Undoes packed_key. A key that does not decode as text is read as bytes.
std::string raw_key_name(const std::string& packed) {
  Value k = unpackb(packed);
  return k.is_str() ? k.as_str() : k.as_bytes().data;
}

// A map key as a name: text, or bytes as older writers stored them.
std::string_view object_key(const MsgObject& k, std::string_view rec) {
  // The returned view refers to the object's own data and must not outlive it.
  if (!is_string_object(k)) throw ItemTypeError(std::string(rec) + " keys must be str, got " + object_kind(k));
  return object_bytes(k);
}

const std::string& value_key(const Value& k, std::string_view rec) {
  if (k.is_str()) return k.as_str();
  if (k.is_bytes()) return k.as_bytes().data;
  throw ItemTypeError(std::string(rec) + " keys must be str, got " + value_kind(k));
}

// The type selects both storage and encoding. Text, OptText and Bytes share the string slots, Int
// and Time the integer slots. OptText differs from Text in reading nil as an absent field, and
// Time differs from Int in being packed as a timestamp.
enum class IT : uint8_t { Text, OptText, Bytes, Int, Time, Bool, Chunks, Xattrs };
struct ItemKeyInfo {
  std::string_view name;
  IT type;
};
// In enum order; this is also the packing order.
constexpr ItemKeyInfo ITEM_INFO[Item::N_KEYS] = {
    {"path", IT::Text},      {"source", IT::Text},       {"target", IT::Text},
    {"rdev", IT::Int},       {"chunks", IT::Chunks},     {"chunks_healthy", IT::Chunks},
    {"hardlink_master", IT::Bool}, {"hlid", IT::Bytes},  {"mode", IT::Int},
    {"user", IT::OptText},   {"group", IT::OptText},     {"uid", IT::Int},
    {"gid", IT::Int},        {"mtime", IT::Time},        {"atime", IT::Time},
    {"ctime", IT::Time},     {"birthtime", IT::Time},    {"size", IT::Int},
    {"xattrs", IT::Xattrs},  {"bsdflags", IT::Int},      {"acl_nfs4", IT::Bytes},
    {"acl_access", IT::Bytes}, {"acl_default", IT::Bytes}, {"acl_extended", IT::Bytes},
    {"part", IT::Int},       {"nlink", IT::Int},
};

// A Key is used directly as an index into ITEM_INFO and the value slots and as a bit number in the
// presence mask. A row out of place would give a field the type and name of another, so the order
// is checked while compiling.
constexpr bool item_info_follows_key_names() {
  for (int i = 0; i < Item::N_KEYS; ++i)
    if (ITEM_INFO[i].name != Item::KEY_NAMES[i]) return false;
  return true;
}
static_assert(item_info_follows_key_names(), "ITEM_INFO must list the keys in enum order");

// The answer -1 marks an unknown key, which the decoding paths keep as a raw entry and set()
// refuses.
int item_key_index(std::string_view name) {
  for (int i = 0; i < Item::N_KEYS; ++i)
    if (ITEM_INFO[i].name.size() == name.size() && ITEM_INFO[i].name == name) return i;
  return -1;
}

ChunkListEntry chunk_from_object(const MsgObject& e, std::string_view key) {
  // Older writers stored a third element (the compressed size); it is dropped.
  if (e.type != OT::ARRAY || e.via.array.size < 2 || e.via.array.size > 3)
    type_error("Item", key, "[id, size] entries", object_kind(e));
  const MsgObject& id = e.via.array.ptr[0];
  // Only the kind is checked here; the length of the id is checked by the ChunkListEntry
  // constructor.
  if (!is_string_object(id)) type_error("Item", key, "bytes chunk id", object_kind(id));
  int64_t size = object_int(e.via.array.ptr[1], "Item", key);
  // Must come before the cast to unsigned below, where -1 would become 18446744073709551615.
  if (size < 0) throw ItemValueError("Item key '" + std::string(key) + "': negative chunk size");
  return ChunkListEntry(object_bytes(id), static_cast<uint64_t>(size));
}

// Keeps the same rules as chunk_from_object for a generic Value: two or three elements, the third
// ignored, an id given as bytes or text, and a size that is not negative.
ChunkListEntry chunk_from_value(const Value& e, std::string_view key) {
  if (e.kind() != Value::Kind::List || e.as_list().size() < 2 || e.as_list().size() > 3)
    type_error("Item", key, "[id, size] entries", value_kind(e));
  const Value& id = e.as_list()[0];
  if (!id.is_bytes() && !id.is_str()) type_error("Item", key, "bytes chunk id", value_kind(id));
  int64_t size = value_int(e.as_list()[1], "Item", key);
  if (size < 0) throw ItemValueError("Item key '" + std::string(key) + "': negative chunk size");
  return ChunkListEntry(id.is_bytes() ? id.as_bytes().data : id.as_str(), static_cast<uint64_t>(size));
}

// Leaves the list sorted by name with each name once, the last value winning. For a=1, a=2, b=3
// the first entry stays, the second puts its value 2 into it, and b moves down to position 1, so
// that a=2, b=3 remain.
void sort_xattrs(XattrList& x) {
  // Stability decides which duplicate wins: equal names stay in input order, so the later value
  // overwrites the earlier one in the loop below.
  std::stable_sort(x.begin(), x.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t w = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (w > 0 && x[w - 1].first == x[i].first)
      x[w - 1].second = std::move(x[i].second);
    else if (w++ != i)
      x[w - 1] = std::move(x[i]);
  }
  x.resize(w);
}

}  // namespace

// Text is taken byte for byte. None is refused here, so callers that allow it must handle it
// first.
Bytes want_bytes(const Value& v) {
  if (v.is_bytes()) return v.as_bytes();
  if (v.is_str()) return Bytes(v.as_str());
  throw ItemTypeError(std::string("expected bytes or str, got ") + value_kind(v));
}

ChunkListEntry::ChunkListEntry(std::string_view id, uint64_t size) : size_(size) {
  // The length is checked before the copy, which reads exactly as many bytes as the fixed-size id
  // holds.
  if (id.size() != id_.size())
    throw ItemValueError("chunk id must be 32 bytes, got " + std::to_string(id.size()));
  std::memcpy(id_.data(), id.data(), id_.size());
}

// ---- Item --------------------------------------------------------------------

std::vector<uint32_t> order_by_id(const ChunkList& chunks) {
  // Sorts positions and leaves the list alone, since the order of the chunks is the order of the
  // file's contents. Ids c, a, b give the order 1, 2, 0.
  std::vector<uint32_t> order(chunks.size());
  // Positions are kept in 32 bits, so the list must not have more than 2^32 entries.
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&chunks](uint32_t a, uint32_t b) { return chunks[a].id() < chunks[b].id(); });
  return order;
}

ChunkList Item::take_chunks() {
  // Hands the list over without copying it. The member is then given a fresh list, because a
  // moved-from one has no specified contents, and drop() clears the presence bit. If no chunks
  // were set, the result is an empty list.
  ChunkList c = std::move(chunks_);
  chunks_ = ChunkList();
  drop(CHUNKS);
  return c;
}

// The view points into the constant table and stays valid for the whole run.
std::string_view Item::key_name(Key k) { return ITEM_INFO[k].name; }

// Presence is kept apart from the value, so that a size of 0 or an empty path differs from a
// missing one.
void Item::need(Key k) const {
  if (!(present_ & (1u << k)))
    throw ItemKeyError("'Item' object has no attribute '" + std::string(ITEM_INFO[k].name) + "'");
}

// Resets the stored value along with the bit, so that no old contents remain behind an absent
// field. Dropping an absent field changes nothing.
void Item::drop(Key k) {
  present_ &= ~(1u << k);
  switch (ITEM_INFO[k].type) {
    case IT::Chunks: (k == CHUNKS ? chunks_ : chunks_healthy_).clear(); break;
    case IT::Xattrs: xattrs_.clear(); break;
    case IT::Text:
    case IT::OptText:
    case IT::Bytes: s_[k].clear(); break;
    case IT::Bool: hardlink_master_ = false; break;
    case IT::Int:
    case IT::Time: i_[k] = 0; break;
  }
}

// Sorts and removes duplicates before storing, so that the same attributes pack to the same bytes
// whatever order they came in.
void Item::set_xattrs(XattrList x) {
  sort_xattrs(x);
  xattrs_ = std::move(x);
  mark(XATTRS);
}

// Reads a decoded object into the storage of the field. The presence bit is set at the very end,
// after the checks, since each failed check leaves by an exception.
void Item::set_from_object(Key k, const MsgObject& o) {
  const auto& info = ITEM_INFO[k];
  switch (info.type) {
    case IT::OptText:
      // Returns without marking the key, so a nil name equals an absent one. If the same map gave
      // a name earlier, that name is removed.
      if (o.type == OT::NIL) return drop(k);  // older writers: no name known
      [[fallthrough]];
    case IT::Text:
    case IT::Bytes:
      if (!is_string_object(o)) type_error("Item", info.name, info.type == IT::Bytes ? "bytes" : "str", object_kind(o));
      // Works for BIN objects too: the str and bin members of the msgpack union have the same
      // layout, a size and a pointer.
      s_[k].assign(o.via.str.ptr, o.via.str.size);
      break;
    case IT::Int: i_[k] = object_int(o, "Item", info.name); break;
    case IT::Time:
      // Two stored forms are accepted: the timestamp extension, converted to nanoseconds, and a
      // plain integer, taken as nanoseconds unchanged.
      if (o.type == OT::EXT) {
        auto ts = object_to_timestamp(o);
        if (!ts) throw ItemValueError("Item key '" + std::string(info.name) + "': malformed timestamp");
        i_[k] = timestamp_ns(*ts, info.name);
      } else if (o.type == OT::POSITIVE_INTEGER || o.type == OT::NEGATIVE_INTEGER) {
        i_[k] = object_int(o, "Item", info.name);
      } else {
        type_error("Item", info.name, "timestamp", object_kind(o));
      }
      break;
    case IT::Bool:
      if (o.type != OT::BOOLEAN) type_error("Item", info.name, "bool", object_kind(o));
      hardlink_master_ = o.via.boolean;
      break;
    case IT::Chunks: {
      if (o.type != OT::ARRAY) type_error("Item", info.name, "list", object_kind(o));
      ChunkList& c = k == CHUNKS ? chunks_ : chunks_healthy_;
      // The list is filled in place, so an entry that is refused leaves it partly filled. In
      // from_object the whole Item is discarded in that case.
      c.clear();
      c.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) c.push_back(chunk_from_object(o.via.array.ptr[i], info.name));
      break;
    }
    case IT::Xattrs: {
      if (o.type != OT::MAP) type_error("Item", info.name, "dict", object_kind(o));
      xattrs_.clear();
      xattrs_.reserve(o.via.map.size);
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        if (!is_string_object(kv.key)) type_error("Item", info.name, "bytes names", object_kind(kv.key));
        // Nil stands for an empty value. pack_into writes an empty value as nil again, so the two
        // agree.
        if (kv.val.type == OT::NIL)
          xattrs_.emplace_back(std::string(object_bytes(kv.key)), std::string());
        else if (is_string_object(kv.val))
          xattrs_.emplace_back(std::string(object_bytes(kv.key)), std::string(object_bytes(kv.val)));
        else
          type_error("Item", info.name, "bytes values", object_kind(kv.val));
      }
      sort_xattrs(xattrs_);
      break;
    }
  }
  mark(k);
}

// Accepts a generic Value under the rules of set_from_object. Each new value is converted
// completely before it is stored, so a value that is refused leaves the field as it was.
void Item::set_from_value(Key k, const Value& v) {
  const auto& info = ITEM_INFO[k];
  switch (info.type) {
    case IT::OptText:
      if (v.is_none()) return drop(k);
      [[fallthrough]];
    case IT::Text:
    case IT::Bytes:
      if (v.is_str()) s_[k] = v.as_str();
      else if (v.is_bytes()) s_[k] = v.as_bytes().data;
      else type_error("Item", info.name, info.type == IT::Bytes ? "bytes" : "str", value_kind(v));
      break;
    case IT::Int: i_[k] = value_int(v, "Item", info.name); break;
    case IT::Time:
      if (v.is_int()) {
        i_[k] = value_int(v, "Item", info.name);
      } else if (v.kind() == Value::Kind::List && v.as_list().size() == 2 && v.as_list()[0] == Value(-1) &&
                 v.as_list()[1].is_bytes()) {
        // A timestamp extension decoded generically: [-1, data].
        std::string packed;
        // The extension is packed again and read through object_to_timestamp, so that the
        // timestamp formats are understood in one place. The packed string and the zone must both
        // live until the conversion is done, as the object may refer to them.
        Packer p;
        p.begin(packed);
        p.ext(TIMESTAMP_EXT_TYPE, v.as_list()[1].as_bytes().data);
        msgpack::zone z;
        auto ts = object_to_timestamp(unpackb_object(packed, z));
        if (!ts) throw ItemValueError("Item key '" + std::string(info.name) + "': malformed timestamp");
        i_[k] = timestamp_ns(*ts, info.name);
      } else {
        type_error("Item", info.name, "int nanoseconds", value_kind(v));
      }
      break;
    case IT::Bool:
      if (v.kind() != Value::Kind::Bool) type_error("Item", info.name, "bool", value_kind(v));
      hardlink_master_ = v.as_bool();
      break;
    case IT::Chunks: {
      if (v.kind() != Value::Kind::List) type_error("Item", info.name, "list", value_kind(v));
      // Built aside and moved in once all entries have passed, unlike the in-place filling for
      // decoded objects.
      ChunkList c;
      c.reserve(v.as_list().size());
      for (const auto& e : v.as_list()) c.push_back(chunk_from_value(e, info.name));
      (k == CHUNKS ? chunks_ : chunks_healthy_) = std::move(c);
      break;
    }
    case IT::Xattrs: {
      if (v.kind() != Value::Kind::Map) type_error("Item", info.name, "dict", value_kind(v));
      XattrList x;
      for (const auto& [name, val] : v.as_map()) {
        if (!name.is_bytes() && !name.is_str()) type_error("Item", info.name, "bytes names", value_kind(name));
        // Checked before want_bytes is called, so that the error names the record and key; the
        // message of want_bytes has neither.
        if (!val.is_none() && !val.is_bytes() && !val.is_str())
          type_error("Item", info.name, "bytes values", value_kind(val));
        x.emplace_back(want_bytes(name).data, val.is_none() ? std::string() : want_bytes(val).data);
      }
      sort_xattrs(x);
      xattrs_ = std::move(x);
      break;
    }
  }
  mark(k);
}

// Goes through set(), so an unknown name throws here, while the map constructor below keeps it as
// a raw entry.
Item::Item(std::initializer_list<std::pair<std::string_view, Value>> kw) {
  for (const auto& [k, v] : kw) set(k, v);
}

// Keys may be text or bytes and both spellings reach the same field; if both occur, the later one
// in the map wins.
Item::Item(const Value::Map& internal_dict) {
  for (const auto& [k, v] : internal_dict) {
    const std::string& name = value_key(k, "Item");
    int idx = item_key_index(name);
    if (idx >= 0) set_from_value(static_cast<Key>(idx), v);
    else add_raw(extra_, name, v);
  }
  // Needed even though the map's keys differ as Values: the text x and the bytes x are packed to
  // the same raw key.
  dedupe_raw(extra_);
}

// The finished Item owns all its data: strings and chunk ids are copied, and unknown values are
// packed into strings. The decoded object and its zone may go away afterwards.
Item Item::from_object(const MsgObject& o) {
  if (o.type != OT::MAP) throw ItemTypeError(std::string("Item: expected a dict, got ") + object_kind(o));
  Item it;
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    std::string_view name = object_key(kv.key, "Item");
    int idx = item_key_index(name);
    if (idx >= 0) it.set_from_object(static_cast<Key>(idx), kv.val);
    else add_raw(it.extra_, name, kv.val);
  }
  dedupe_raw(it.extra_);
  return it;
}

Item Item::unpack(std::string_view packed) {
  // The zone owns the memory of the decoded object and must last until from_object has copied what
  // it keeps.
  msgpack::zone z;
  return from_object(unpackb_object(packed, z));
}

// Makes the marker for a file missing on one side of a comparison, which ItemDiff reports as added
// or removed. The mark itself is not packed.
Item Item::create_deleted(std::string path) {
  Item it;
  it.set_path(std::move(path));
  it.deleted_ = true;
  return it;
}

bool Item::contains(std::string_view key) const {
  int idx = item_key_index(key);
  if (idx >= 0) return present_ & (1u << idx);
  return find_raw(extra_, key) != nullptr;
}

// Returns a copy. Times come back as integer nanoseconds, and an unknown key is decoded from its
// packed bytes at each call.
Value Item::get(std::string_view key) const {
  int idx = item_key_index(key);
  if (idx < 0) {
    const std::string* raw = find_raw(extra_, key);
    if (!raw) throw ItemKeyError("'Item' object has no attribute '" + std::string(key) + "'");
    return unpackb(*raw);
  }
  Key k = static_cast<Key>(idx);
  need(k);
  switch (ITEM_INFO[k].type) {
    case IT::Text:
    case IT::OptText: return Value(s_[k]);
    case IT::Bytes: return Value(Bytes(s_[k]));
    case IT::Int:
    case IT::Time: return Value(i_[k]);
    case IT::Bool: return Value(hardlink_master_);
    // Gives [id, size] lists, the form that set_from_value accepts, so the result can be set on
    // another Item.
    case IT::Chunks: {
      Value::List l;
      for (const auto& c : (k == CHUNKS ? chunks_ : chunks_healthy_))
        l.emplace_back(Value::List{Value(Bytes(c.id())), Value(c.size())});
      return Value(std::move(l));
    }
    case IT::Xattrs: {
      Value::Map m;
      for (const auto& [n, v] : xattrs_) m.emplace_back(Value(Bytes(n)), Value(Bytes(v)));
      return Value(std::move(m));
    }
  }
  return Value();
}

Value Item::get(std::string_view key, Value dflt) const { return contains(key) ? get(key) : std::move(dflt); }

// Refuses unknown names, so that a misspelt key is an error and not one more raw entry.
void Item::set(std::string_view key, const Value& v) {
  int idx = item_key_index(key);
  if (idx < 0) throw ItemKeyError("'Item' object has no attribute '" + std::string(key) + "'");
  set_from_value(static_cast<Key>(idx), v);
}

// A known key that is not present fails both tests and reaches the throw, as does an unknown key
// without a raw entry.
void Item::del(std::string_view key) {
  int idx = item_key_index(key);
  if (idx >= 0 && (present_ & (1u << idx))) return drop(static_cast<Key>(idx));
  if (idx < 0 && erase_raw(extra_, key)) return;
  throw ItemKeyError("'Item' object has no attribute '" + std::string(key) + "'");
}

// Applied pair by pair without undoing: if one pair is refused, those before it stay set.
void Item::update(const Value::Map& m) {
  for (const auto& [k, v] : m) set(value_key(k, "Item"), v);
}

// Known keys come first in enum order, then the unknown ones in stored order, which is also the
// order used for packing.
std::vector<std::string> Item::keys() const {
  std::vector<std::string> r;
  for (int i = 0; i < N_KEYS; ++i)
    if (present_ & (1u << i)) r.emplace_back(ITEM_INFO[i].name);
  for (const auto& [k, v] : extra_.entries) r.push_back(raw_key_name(k));
  return r;
}

// Raw entries are decoded here, both key and value. The result can be given to the map constructor
// to build an equal set of fields.
Value Item::as_dict() const {
  Value::Map m;
  for (int i = 0; i < N_KEYS; ++i)
    if (present_ & (1u << i)) m.emplace_back(Value(std::string(ITEM_INFO[i].name)), get(ITEM_INFO[i].name));
  for (const auto& [k, v] : extra_.entries) m.emplace_back(unpackb(k), unpackb(v));
  return Value(std::move(m));
}

void Item::pack_into(Packer& p, std::string& out, const std::function<void()>& between) const {
  p.begin(out);
  // MessagePack states the number of pairs before the pairs, so this count must match what the two
  // loops below write: one for each presence bit and one for each raw entry. A field skipped later
  // without lowering the count would spoil the whole map.
  p.map_header(static_cast<size_t>(__builtin_popcount(present_)) + extra_.entries.size());
  for (int i = 0; i < N_KEYS; ++i) {
    if (!(present_ & (1u << i))) continue;
    const auto& info = ITEM_INFO[i];
    p.str(info.name);
    switch (info.type) {
      case IT::Text:
      case IT::OptText: p.str(s_[i]); break;
      case IT::Bytes: p.bin(s_[i]); break;
      case IT::Int: p.integer(i_[i]); break;
      case IT::Time: p.timestamp(int_to_timestamp(i_[i])); break;
      case IT::Bool: p.boolean(hardlink_master_); break;
      case IT::Chunks: {
        const ChunkList& c = i == CHUNKS ? chunks_ : chunks_healthy_;
        p.array_header(c.size());
        for (size_t k = 0; k < c.size(); ++k) {
          p.array_header(2);
          p.bin(c[k].id());
          p.uinteger(c[k].size());
          // Calls the hook after each full 4096 entries, so that long lists can give way to other
          // work; 10000 entries give two calls. The map in the output is still unfinished at that
          // moment.
          if (between && k % 4096 == 4095) between();
        }
        break;
      }
      case IT::Xattrs:
        p.map_header(xattrs_.size());
        for (const auto& [n, v] : xattrs_) {
          p.bin(n);
          // An empty value is written as nil, which the reading code turns back into an empty
          // string.
          if (v.empty()) p.nil();
          else p.bin(v);
        }
        break;
    }
  }
  for (const auto& [k, v] : extra_.entries) {
    // Key and value are already in packed form and are copied unchanged.
    p.raw(k);
    p.raw(v);
  }
}

std::string Item::pack() const {
  std::string out;
  Packer p;
  pack_into(p, out);
  return out;
}

// Uses the stored size unless from_chunks asks for the sum; chunks of 100 and 50 bytes give 150,
// and an item without chunks gives 0. With memorize the computed sum is stored, replacing an
// existing size when from_chunks is set.
int64_t Item::get_size(bool memorize, bool from_chunks) {
  if (has_size() && !from_chunks) return i_[SIZE];
  int64_t total = 0;
  if (has_chunks())
    for (const auto& c : chunks_) total += static_cast<int64_t>(c.size());
  if (memorize) set_size(total);
  return total;
}

// ---- schema records ------------------------------------------------------------

namespace {
// Every map inside a StableDict field is held in StableDict order too.
void sort_nested_maps(Value& v) {
  // Goes down through list elements and map values before sorting the map itself. An
  // UnpackException from the sorting passes through to convert(), which adds the record and key
  // names.
  if (v.kind() == Value::Kind::List) {
    for (auto& e : v.as_list()) sort_nested_maps(e);
  } else if (v.kind() == Value::Kind::Map) {
    for (auto& [k, e] : v.as_map()) sort_nested_maps(e);
    sort_map_stable(v.as_map());
  }
}
}  // namespace

// Values are kept in the schema's order, so one index serves both vectors. The record holds a
// pointer to the schema, which must therefore outlive it; the schema functions below return static
// objects for this.
SchemaRecord::SchemaRecord(std::string_view record_name, const std::vector<FieldSpec>& schema, bool stable_maps)
    : record_name_(record_name), schema_(&schema), stable_maps_(stable_maps), vals_(schema.size()) {}

int SchemaRecord::index_of(std::string_view key) const {
  for (size_t i = 0; i < schema_->size(); ++i)
    if ((*schema_)[i].name == key) return static_cast<int>(i);
  return -1;
}

// Checks a value against its field and brings it into the declared kind, so that vals_ holds one
// representation whatever the input used. It works on its own copy, so a failure does not touch
// the record.
Value SchemaRecord::convert(size_t idx, Value v) const {
  const FieldSpec& f = (*schema_)[idx];
  auto fail = [&](std::string_view want, const Value& got) { type_error(record_name_, f.name, want, value_kind(got)); };
  switch (f.type) {
    case FieldType::Text:
      // Text and bytes are interchangeable on input, here and in the Bytes case, and are converted
      // to the kind that the field declares.
      if (v.is_bytes()) return Value(v.as_bytes().data);
      if (!v.is_str()) fail("str", v);
      return v;
    case FieldType::Bytes:
      if (v.is_str()) return Value(Bytes(v.as_str()));
      if (!v.is_bytes()) fail("bytes", v);
      return v;
    case FieldType::Int:
    case FieldType::Int32: {
      int64_t i = value_int(v, record_name_, f.name);
      // For Int32, 2147483647 passes and 2147483648 is refused; a plain Int takes the full signed
      // 64-bit range.
      if (f.type == FieldType::Int32 && (i < INT32_MIN || i > INT32_MAX))
        throw ItemValueError(std::string(record_name_) + " key '" + std::string(f.name) +
                             "': value out of the signed 32-bit range");
      return Value(i);
    }
    case FieldType::Bool:
      if (v.kind() != Value::Kind::Bool) fail("bool", v);
      return v;
    case FieldType::TextList:
    case FieldType::BytesList: {
      if (v.kind() != Value::Kind::List) fail("list", v);
      bool text = f.type == FieldType::TextList;
      // Elements are converted in place, and a single element of another kind refuses the whole
      // list.
      for (auto& e : v.as_list()) {
        if (e.is_str() || e.is_bytes()) {
          if (text && e.is_bytes()) e = Value(e.as_bytes().data);
          if (!text && e.is_str()) e = Value(Bytes(e.as_str()));
        } else {
          type_error(record_name_, f.name, text ? "list of str" : "list of bytes", value_kind(e));
        }
      }
      return v;
    }
    case FieldType::List:
      if (v.kind() != Value::Kind::List) fail("list", v);
      return v;
    case FieldType::Map:
    case FieldType::StableMap:
      if (v.kind() != Value::Kind::Map) fail("dict", v);
      // Only StableMap fields are sorted. Since the sorting reaches nested maps, equal contents
      // are packed alike at all depths.
      if (f.type == FieldType::StableMap) {
        try {
          sort_nested_maps(v);
        } catch (const UnpackException& e) {
          throw ItemTypeError(std::string(record_name_) + " key '" + std::string(f.name) + "': " + e.get_message());
        }
      }
      return v;
  }
  return v;
}

// Known keys are converted and stored, with a later spelling of the same key winning; the others
// become raw entries and are freed of duplicates at the end.
void SchemaRecord::init_from_map(const Value::Map& m) {
  for (const auto& [k, v] : m) {
    const std::string& name = value_key(k, record_name_);
    int idx = index_of(name);
    if (idx >= 0) vals_[idx] = convert(idx, v);
    else add_raw(extra_, name, v);
  }
  dedupe_raw(extra_);
}

void SchemaRecord::init_from_object(const MsgObject& o) {
  if (o.type != OT::MAP) throw ItemTypeError(std::string(record_name_) + ": expected a dict, got " + object_kind(o));
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    std::string_view name = object_key(kv.key, record_name_);
    int idx = index_of(name);
    if (idx < 0) {
      // Unknown values are packed straight from the decoded object and not turned into a Value, so
      // they need not pass the conversion rules that apply below.
      add_raw(extra_, name, kv.val);
      continue;
    }
    Value v;
    try {
      v = object_to_value(kv.val, stable_maps_);
    } catch (const UnpackException& e) {
      // The codec's message does not say where the value stood, so the record and key names are
      // put in front of it.
      throw ItemTypeError(std::string(record_name_) + " key '" + std::string(name) + "': " + e.get_message());
    }
    vals_[idx] = convert(idx, std::move(v));
  }
  dedupe_raw(extra_);
}

// The reference leads into the record and holds until that field is set again or deleted.
const Value& SchemaRecord::need(size_t idx) const {
  if (!vals_[idx])
    throw ItemKeyError("'" + std::string(record_name_) + "' object has no attribute '" +
                       std::string((*schema_)[idx].name) + "'");
  return *vals_[idx];
}

bool SchemaRecord::contains(std::string_view key) const {
  int idx = index_of(key);
  return idx >= 0 ? vals_[idx].has_value() : find_raw(extra_, key) != nullptr;
}

Value SchemaRecord::get(std::string_view key) const {
  int idx = index_of(key);
  if (idx >= 0) return need(idx);
  const std::string* raw = find_raw(extra_, key);
  if (!raw)
    throw ItemKeyError("'" + std::string(record_name_) + "' object has no attribute '" + std::string(key) + "'");
  return unpackb(*raw);
}

Value SchemaRecord::get(std::string_view key, Value dflt) const { return contains(key) ? get(key) : std::move(dflt); }

// The conversion runs before the assignment, so a refused value leaves the old one in place.
void SchemaRecord::set(std::string_view key, Value v) {
  int idx = index_of(key);
  if (idx < 0)
    throw ItemKeyError("'" + std::string(record_name_) + "' object has no attribute '" + std::string(key) + "'");
  vals_[idx] = convert(idx, std::move(v));
}

// Known fields are emptied, which makes them absent for contains(), keys() and packing; unknown
// ones are removed from the raw entries.
void SchemaRecord::del(std::string_view key) {
  int idx = index_of(key);
  if (idx >= 0 && vals_[idx]) {
    vals_[idx].reset();
    return;
  }
  if (idx < 0 && erase_raw(extra_, key)) return;
  throw ItemKeyError("'" + std::string(record_name_) + "' object has no attribute '" + std::string(key) + "'");
}

// Pairs before a refused one stay applied, as in Item::update.
void SchemaRecord::update(const Value::Map& m) {
  for (const auto& [k, v] : m) set(value_key(k, record_name_), v);
}

std::vector<std::string> SchemaRecord::keys() const {
  std::vector<std::string> r;
  for (size_t i = 0; i < vals_.size(); ++i)
    if (vals_[i]) r.emplace_back((*schema_)[i].name);
  for (const auto& [k, v] : extra_.entries) r.push_back(raw_key_name(k));
  return r;
}

Value SchemaRecord::as_dict() const {
  Value::Map m;
  for (size_t i = 0; i < vals_.size(); ++i)
    if (vals_[i]) m.emplace_back(Value(std::string((*schema_)[i].name)), *vals_[i]);
  for (const auto& [k, v] : extra_.entries) m.emplace_back(unpackb(k), unpackb(v));
  return Value(std::move(m));
}

void SchemaRecord::pack_into(Packer& p, std::string& out) const {
  size_t n = extra_.entries.size();
  // Adds 1 for each field present, so that the header below announces exactly the pairs that are
  // written.
  for (const auto& v : vals_) n += v.has_value();
  p.begin(out);
  p.map_header(n);
  // Written in schema order and not in the order of setting, so equal records give equal bytes for
  // their known fields.
  for (size_t i = 0; i < vals_.size(); ++i) {
    if (!vals_[i]) continue;
    p.str((*schema_)[i].name);
    p.value(*vals_[i]);
  }
  for (const auto& [k, v] : extra_.entries) {
    p.raw(k);
    p.raw(v);
  }
}

std::string SchemaRecord::pack() const {
  std::string out;
  Packer p;
  pack_into(p, out);
  return out;
}

namespace {

// The order of the rows is the packing order, so moving one changes the bytes of newly packed
// records. The static object is built at first use and stays in place, as records keep a pointer
// to it.
const std::vector<FieldSpec>& archive_schema() {
  using F = FieldType;
  static const std::vector<FieldSpec> s = {
      {"version", F::Int},           {"name", F::Text},         {"hostname", F::Text},
      {"username", F::Text},         {"time", F::Text},         {"time_end", F::Text},
      {"items", F::BytesList},       {"item_ptrs", F::BytesList}, {"comment", F::Text},
      {"chunker_params", F::List},   {"command_line", F::Text}, {"recreate_command_line", F::Text},
      {"cmdline", F::TextList},      {"recreate_cmdline", F::TextList}, {"recreate_source_id", F::Bytes},
      {"recreate_args", F::TextList}, {"recreate_partial_chunks", F::List}, {"size", F::Int},
      {"nfiles", F::Int},            {"size_parts", F::Int},    {"nfiles_parts", F::Int},
  };
  return s;
}

// The two map fields are StableMap, so their nested maps are sorted when they are set or read.
const std::vector<FieldSpec>& manifest_schema() {
  using F = FieldType;
  static const std::vector<FieldSpec> s = {
      {"version", F::Int}, {"archives", F::StableMap}, {"timestamp", F::Text},
      {"config", F::StableMap}, {"item_keys", F::TextList},
  };
  return s;
}

// The seed is the one field here limited to 32 bits; the version takes any signed 64-bit integer.
const std::vector<FieldSpec>& key_schema() {
  using F = FieldType;
  static const std::vector<FieldSpec> s = {
      {"version", F::Int}, {"repository_id", F::Bytes}, {"crypt_key", F::Bytes},
      {"id_key", F::Bytes}, {"chunk_seed", F::Int32}, {"tam_required", F::Bool},
  };
  return s;
}

const std::vector<FieldSpec>& encrypted_key_schema() {
  using F = FieldType;
  static const std::vector<FieldSpec> s = {
      {"version", F::Int},          {"algorithm", F::Text},         {"salt", F::Bytes},
      {"iterations", F::Int},       {"hash", F::Bytes},             {"data", F::Bytes},
      {"argon2_time_cost", F::Int}, {"argon2_memory_cost", F::Int}, {"argon2_parallelism", F::Int},
      {"argon2_type", F::Text},
  };
  return s;
}

}  // namespace

// Writes the constructors and from_object for each record class. The stringised class name becomes
// the record name in error messages. The keyword constructor uses set() and refuses unknown names;
// the map constructor and from_object keep them as raw entries.
#define ZELK_RECORD_CTORS(Cls, schema, stable)                                             \
  Cls::Cls() : SchemaRecord(#Cls, schema(), stable) {}                                     \
  Cls::Cls(std::initializer_list<std::pair<std::string_view, Value>> kw) : Cls() {         \
    for (const auto& [k, v] : kw) set(k, v);                                               \
  }                                                                                        \
  Cls::Cls(const Value::Map& m) : Cls() { init_from_map(m); }                              \
  Cls Cls::from_object(const MsgObject& o) {                                               \
    Cls r;                                                                                 \
    r.init_from_object(o);                                                                 \
    return r;                                                                              \
  }
// ArchiveItem alone has the stable-maps flag off; the flag is handed to object_to_value when a
// record is read from a decoded object.
ZELK_RECORD_CTORS(ArchiveItem, archive_schema, false)
ZELK_RECORD_CTORS(ManifestItem, manifest_schema, true)
ZELK_RECORD_CTORS(KeyRecord, key_schema, true)
ZELK_RECORD_CTORS(EncryptedKey, encrypted_key_schema, true)
#undef ZELK_RECORD_CTORS

// ---- ItemDiff --------------------------------------------------------------------

namespace {

std::string default_size(int64_t n) { return std::to_string(n) + " B"; }

// Writes UTC with microseconds, cutting off the rest: 1500000000 ns gives
// 1970-01-01T00:00:01.500000+00:00. If gmtime_r cannot represent the time, the plain number is
// returned.
std::string default_time(int64_t ns) {
  Timestamp ts = int_to_timestamp(ns);
  time_t t = static_cast<time_t>(ts.seconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return std::to_string(ns);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%06u+00:00", ts.nanoseconds / 1000);
  return buf;
}

// Null means no special kind: a regular file, a type without a word here such as a socket, or an
// item without a mode. Callers must test for it.
const char* kind_word(const Item& it) {
  if (!it.has_mode()) return nullptr;
  switch (it.mode() & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFLNK: return "link";
    case S_IFCHR: return "chrdev";
    case S_IFBLK: return "blkdev";
    case S_IFIFO: return "fifo";
    default: return nullptr;
  }
}

// Having chunks is enough, even without a mode. A file without a chunk list still counts if its
// mode says regular.
bool is_regular(const Item& it) { return it.has_chunks() || (it.has_mode() && (it.mode() & S_IFMT) == S_IFREG); }

// Compares two chunk streams as one byte sequence each (boundaries may differ).
bool same_contents(ChunkSource& a, ChunkSource& b) {
  // Holds one chunk of each stream with a read position and compares the overlap. For "ab", "c"
  // against "a", "bc" it compares a, then b, then c, and both streams end together.
  std::string x, y;
  size_t xi = 0, yi = 0;
  bool xend = false, yend = false;
  for (;;) {
    // A loop and not a single test, since a chunk may be empty and the next one must then be
    // fetched. A source without a function counts as an empty stream.
    while (!xend && xi == x.size()) {
      auto c = a ? a() : std::nullopt;
      if (!c) xend = true;
      else x = std::move(*c), xi = 0;
    }
    while (!yend && yi == y.size()) {
      auto c = b ? b() : std::nullopt;
      if (!c) yend = true;
      else y = std::move(*c), yi = 0;
    }
    // All bytes before this point were equal, so the streams match only if both are used up; one
    // that ends early is a prefix of the other.
    if (xend || yend) return xend && yend;
    size_t n = std::min(x.size() - xi, y.size() - yi);
    if (std::memcmp(x.data() + xi, y.data() + yi, n) != 0) return false;
    xi += n;
    yi += n;
  }
}

// Falls back from the name to the id in decimal, and to an empty text when neither is known.
std::string owner_text(const std::string* name, int64_t id, bool has_id) {
  if (name) return *name;
  return has_id ? std::to_string(id) : std::string();
}

}  // namespace

ItemDiff::ItemDiff(const Item& item1, const Item& item2, ChunkSource chunks1, ChunkSource chunks2,
                   bool can_compare_chunk_ids, Formatters fmt)
    : fmt_(std::move(fmt)) {
  // The default formatters must be in place before compute(), which calls them while it builds the
  // texts.
  if (!fmt_.size) fmt_.size = default_size;
  if (!fmt_.time) fmt_.time = default_time;
  compute(item1, item2, chunks1, chunks2, can_compare_chunk_ids);
}

// Adds changes in a fixed order: contents, link target, mode, owner, then times. A file present on
// one side gives a single added or removed record and nothing else; two deleted sides give none.
void ItemDiff::compute(const Item& a, const Item& b, ChunkSource& c1, ChunkSource& c2, bool by_ids) {
  auto add = [&](Value::Map m, std::string text) { changes_.push_back({Value(std::move(m)), std::move(text)}); };
  if (a.is_deleted() || b.is_deleted()) {
    if (a.is_deleted() && b.is_deleted()) return;
    const Item& present = a.is_deleted() ? b : a;
    std::string verb = a.is_deleted() ? "added" : "removed";
    if (const char* w = kind_word(present)) {
      std::string t = verb + " " + w;
      add({{"type", t}}, t);
    } else {
      // Without a stored size, the sizes of the chunks are summed.
      int64_t size = present.has_size() ? present.size() : 0;
      if (present.has_chunks() && !present.has_size())
        for (const auto& c : present.chunks()) size += static_cast<int64_t>(c.size());
      add({{"type", verb}, {"size", size}}, verb + " " + fmt_.size(size));
    }
    return;
  }
  // Contents of regular files.
  if (is_regular(a) && is_regular(b)) {
    // Stands in for an absent chunk list, so that an empty file and a regular item without chunks
    // compare as equal.
    static const ChunkList none;
    const ChunkList& ca = a.has_chunks() ? a.chunks() : none;
    const ChunkList& cb = b.has_chunks() ? b.chunks() : none;
    if (by_ids) {
      // Compares the ids in file order, so a mere reordering counts as modified although it adds
      // and removes 0 bytes.
      bool differ = ca.size() != cb.size() ||
                    !std::equal(ca.begin(), ca.end(), cb.begin(),
                                [](const auto& x, const auto& y) { return x.id() == y.id(); });
      if (differ) {
        const std::vector<uint32_t> oa = order_by_id(ca), ob = order_by_id(cb);
        // The bytes of the entries of `x` whose ids `y` lacks, both walked in id order.
        auto missing = [](const ChunkList& x, const std::vector<uint32_t>& ox, const ChunkList& y,
                          const std::vector<uint32_t>& oy) {
          int64_t sum = 0;
          size_t j = 0;
          // Both lists are walked by rising id, so j only moves forward. It stays put on a match,
          // so that repeated ids in x all find their partner.
          for (uint32_t i : ox) {
            while (j < oy.size() && y[oy[j]].id() < x[i].id()) ++j;
            if (j == oy.size() || y[oy[j]].id() != x[i].id()) sum += static_cast<int64_t>(x[i].size());
          }
          return sum;
        };
        // Example: old chunks p (10 bytes) and q (20), new chunks q (20) and r (5) give added 5
        // and removed 10. Entries of a missing id are counted as often as they occur.
        const int64_t added = missing(cb, ob, ca, oa), removed = missing(ca, oa, cb, ob);
        add({{"type", "modified"}, {"added", added}, {"removed", removed}},
            "+" + fmt_.size(added) + " -" + fmt_.size(removed));
      }
    } else {
      auto size_of = [](const Item& it, const ChunkList& c) {
        if (it.has_size()) return it.size();
        int64_t s = 0;
        for (const auto& e : c) s += static_cast<int64_t>(e.size());
        return s;
      };
      // When ids cannot be compared, the sizes are tried first; the chunk streams are read only if
      // these are equal. No byte counts are given, as only a difference is known.
      if (size_of(a, ca) != size_of(b, cb) || !same_contents(c1, c2)) add({{"type", "modified"}}, "modified");
    }
  }
  // Symbolic link targets.
  const char* ka = kind_word(a);
  const char* kb = kind_word(b);
  // Both pointers are tested first, because building a string_view from a null pointer is
  // undefined.
  bool links = ka && kb && std::string_view(ka) == "link" && std::string_view(kb) == "link";
  // A missing target is treated as an empty one, so two links without a target do not differ.
  if (links && a.get("target", Value("")) != b.get("target", Value(""))) add({{"type", "changed link"}}, "changed link");
  // Mode.
  if (a.has_mode() && b.has_mode() && a.mode() != b.mode()) {
    // The whole mode is compared, file type bits included, so a regular file that became a link
    // shows up here.
    std::string ma = mode_text(a.mode()), mb = mode_text(b.mode());
    add({{"type", "mode"}, {"old_mode", ma}, {"new_mode", mb}}, "[" + ma + " -> " + mb + "]");
  }
  // Owner: names where both sides have them, else numeric ids.
  auto side = [](const Item& it, bool user) {
    bool has_name = user ? it.has_user() : it.has_group();
    const std::string* name = has_name ? &(user ? it.user() : it.group()) : nullptr;
    bool has_id = user ? it.has_uid() : it.has_gid();
    int64_t id = has_id ? (user ? it.uid() : it.gid()) : 0;
    return std::make_tuple(name, id, has_id);
  };
  // The name decides when both sides have one, and a changed id alone is then no change. Otherwise
  // the ids are compared: root with uid 0 against no name with uid 0 is equal, while an id on one
  // side alone counts as a difference.
  auto differs = [&](bool user) {
    auto [na, ia, ha] = side(a, user);
    auto [nb, ib, hb] = side(b, user);
    if (na && nb) return *na != *nb;
    return ha != hb || ia != ib;
  };
  if (differs(true) || differs(false)) {
    // One record covers user and group together, so both are filled in even if only one has
    // changed.
    auto [nua, iua, hua] = side(a, true);
    auto [nga, iga, hga] = side(a, false);
    auto [nub, iub, hub] = side(b, true);
    auto [ngb, igb, hgb] = side(b, false);
    std::string ua = owner_text(nua, iua, hua), ga = owner_text(nga, iga, hga);
    std::string ub = owner_text(nub, iub, hub), gb = owner_text(ngb, igb, hgb);
    add({{"type", "owner"}, {"old_user", ua}, {"old_group", ga}, {"new_user", ub}, {"new_group", gb}},
        "[" + ua + ":" + ga + " -> " + ub + ":" + gb + "]");
  }
  // Change and modification times.
  for (Item::Key k : {Item::CTIME, Item::MTIME}) {
    std::string name(Item::key_name(k));
    // A time missing on either side is not reported, as there is nothing to set against it.
    if (!a.contains(name) || !b.contains(name)) continue;
    int64_t ta = a.get(name).as_int(), tb = b.get(name).as_int();
    if (ta == tb) continue;
    std::string fa = fmt_.time(ta), fb = fmt_.time(tb);
    add({{"type", name}, {"old_" + name, fa}, {"new_" + name, fb}}, "[" + name + ": " + fa + " -> " + fb + "]");
  }
}


// ---- ItemStreamUnpacker ------------------------------------------------------------------

namespace {

// Item maps as the archive engine reads them: arrays as immutable records.
const UnpackOptions& item_stream_options() {
  // Built once at first use. The same options go to measuring, scanning and decoding, so that all
  // three treat a value alike.
  static const UnpackOptions o = [] {
    UnpackOptions u;
    u.use_list = false;
    return u;
  }();
  return o;
}

// Takes at most 8 bytes, the width of the result; 01 00 gives 256.
uint64_t big_endian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A container header at the start of `d`: its length in bytes and its element count.
struct Header {
  size_t length = 0;  // 0: `d` is too short to tell (or holds no such header)
  uint64_t count = 0;
};
// The MessagePack codes of a container kind: the fix form's high nibble, the 16- and 32-bit forms.
struct Container {
  unsigned char fix, c16, c32;
};
constexpr Container kMap{0x80, 0xde, 0xdf}, kArray{0x90, 0xdc, 0xdd};
bool starts(std::string_view d, Container c) {
  // Reads the first byte unchecked, so the view must not be empty.
  const auto b = static_cast<unsigned char>(d[0]);
  return (b & 0xf0) == c.fix || b == c.c16 || b == c.c32;
}
Header header(std::string_view d, Container c) {
  if (d.empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  // Examples: 83 as a map gives length 1 and count 3, and de 01 00 gives length 3 and count 256.
  // When the first byte matches but the length bytes are cut off, the empty result at the end
  // tells the caller to wait.
  if ((p[0] & 0xf0) == c.fix) return {1, uint64_t(p[0] & 0x0f)};
  if (p[0] == c.c16 && d.size() >= 3) return {3, big_endian(p + 1, 2)};
  if (p[0] == c.c32 && d.size() >= 5) return {5, big_endian(p + 1, 4)};
  return {};
}

// The chunk-list key that a complete packed key names, or -1.
int chunk_list_key(std::string_view key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  std::string_view name;
  // The short text form has its length in the first byte; the d9 and c4 forms have one length byte
  // after it. For other forms the name stays empty and the answer is -1, so the value takes the
  // generic path.
  if ((p[0] & 0xe0) == 0xa0) name = key.substr(1);
  else if ((p[0] == 0xd9 || p[0] == 0xc4) && key.size() >= 2) name = key.substr(2);
  if (name == Item::KEY_NAMES[Item::CHUNKS]) return Item::CHUNKS;
  if (name == Item::KEY_NAMES[Item::CHUNKS_HEALTHY]) return Item::CHUNKS_HEALTHY;
  return -1;
}

// The entry at the start of `d` in the form every writer of this program uses ([bin 32,
// unsigned int below 2^32]): its length, or 0 for anything else, or when incomplete.
size_t plain_chunk_entry(std::string_view d, uint64_t& size) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  // Byte 0 opens an array of two, bytes 1 and 2 announce 32 bytes, bytes 3 to 34 are the id and
  // byte 35 begins the size. The length test comes first, so that none of these is read past the
  // end.
  if (d.size() < 36 || p[0] != 0x92 || p[1] != 0xc4 || p[2] != 32) return 0;
  const unsigned char b = p[35];
  size_t len = 0;
  if (b <= 0x7f) {
    size = b;
    return 36;
  }
  if (b == 0xcc) len = 1;
  else if (b == 0xcd) len = 2;
  else if (b == 0xce) len = 4;
  else return 0;
  // Example: a size of 300 is stored as cd 01 2c, which makes len 2 and the entry 38 bytes long.
  // If the last bytes are still to come, the caller gets 0 and goes on with the scanner.
  if (d.size() < 36 + len) return 0;
  size = big_endian(p + 36, len);
  return 36 + len;
}

// A chunk holds 1 to MAX_DATA_SIZE bytes: a list of more entries than the item's declared
// size has bytes, or an entry of more, is damage.
void check_chunk_lists(const Item& item) {
  const std::string what = "item " + (item.has_path() ? repr_text(item.path()) : std::string("without a path"));
  for (const bool healthy : {false, true}) {
    if (!(healthy ? item.has_chunks_healthy() : item.has_chunks())) continue;
    const ChunkList& list = healthy ? item.chunks_healthy() : item.chunks();
    const char* key = healthy ? "chunks_healthy" : "chunks";
    // A negative size counts as 0 here. Four entries for a size of 3 are refused; an item without
    // a size skips this test and has only its entry sizes checked.
    if (item.has_size() && static_cast<uint64_t>(std::max<int64_t>(item.size(), 0)) < list.size())
      throw IntegrityError(what + ": " + std::to_string(list.size()) + " " + key + " entries for a size of " +
                           std::to_string(item.size()) + " bytes");
    for (const ChunkListEntry& e : list)
      if (e.size() > static_cast<uint64_t>(MAX_DATA_SIZE))
        throw IntegrityError(what + ": a " + key + " entry of " + std::to_string(e.size()) +
                             " bytes, more than a chunk can hold");
  }
}

// The check above on the item just decoded at the end of `out`, which a refusal takes out
// again: no reader ever holds a damaged list.
void check_chunk_lists(std::vector<Item>& out) {
  try {
    check_chunk_lists(out.back());
  } catch (const IntegrityError&) {
    out.pop_back();
    throw;
  }
}

}  // namespace

// Holds the place where reading stopped. At most one of in_other and in_map is set; with neither,
// the unpacker stands between two values. Inside a map, in_list and in_element likewise exclude
// each other, so a call of next() can resume in the middle of a key, value or list entry.
struct ItemStreamUnpacker::State {
  bool check_lists = true;
  std::string buf;
  size_t pos = 0;  // first byte of `buf` not yet consumed
  msgpack::zone zone;
  // Measures the values that arrive in pieces, each byte once (measuring a value afresh after
  // every piece would cost its length times the number of pieces).
  ValueScanner scanner{item_stream_options()};
  // Something other than a map, incomplete at the start of `buf` (from `pos`): the bytes of
  // it scanned so far. It is decoded whole once complete.
  bool in_other = false;
  size_t other_scanned = 0;
  // An item map read on as it comes.
  bool in_map = false;
  uint64_t pairs_left = 0;
  bool value_next = false;  // the pair's key is read, its value not yet
  int key = -1;             // the chunk-list key of that pair, or -1
  bool in_element = false;  // a key or value of the map (but a chunk list) is being scanned
  // Kept as an offset, because the string may move in memory while it grows.
  size_t element_start = 0;  // where it starts in `rest`
  uint64_t entries_left = 0;
  bool in_list = false;
  bool in_entry = false;  // a chunk-list entry of another form than the plain one is being scanned
  std::string entry;      // its bytes so far
  ChunkList list;
  std::optional<ChunkList> lists[2];  // chunks, chunks_healthy: read apart from the rest
  std::string rest;                   // the map packed without them (empty lists in their place)
  size_t consumed = 0;                // bytes of the map consumed from `buf`
  std::exception_ptr refused;         // why the map is no item, thrown once it has ended

  // The view points into the buffer and is void after feed() or compact(); take() does not move
  // the bytes.
  std::string_view avail() const { return std::string_view(buf).substr(pos); }
  void take(size_t n) {
    pos += n;
    // Counted because compact() forgets these bytes while the item they belong to is still
    // unfinished, and buffered() has to report them.
    if (in_map) consumed += n;
  }
  void compact() {
    buf.erase(0, pos);
    pos = 0;
  }
  // Reads on in the map; true when it has ended.
  bool read_map();
};

// Each round handles one step: a key or ordinary value is copied into rest, while the array under
// a chunk-list key is read into list. When input runs out it returns false with the flags as they
// are, and the next call goes on from there.
bool ItemStreamUnpacker::State::read_map() {
  const UnpackOptions& opts = item_stream_options();
  for (;;) {
    std::string_view d = avail();
    if (in_list) {
      for (; entries_left > 0; --entries_left) {
        d = avail();
        uint64_t size = 0;
        if (!in_entry) {
          // The usual entry form is read directly without the scanner. The function answers 0 for
          // an entry cut short, which then goes the slower way below.
          if (size_t n = plain_chunk_entry(d, size)) {
            list.emplace_back(d.substr(3, 32), size);
            take(n);
            continue;
          }
          // Tested before an entry is begun, so that the next call can try the plain form again on
          // fresh input.
          if (d.empty()) return false;
          in_entry = true;
          entry.clear();
          // The scanner is shared by list entries and map elements and must be reset before each
          // new value.
          scanner.reset();
        }
        const size_t n = scanner.scan(d);
        // The bytes are copied out of the buffer, so an entry split over several pieces is whole
        // in one string when it is decoded.
        entry.append(d.substr(0, n));
        take(n);
        if (!scanner.done()) return false;
        in_entry = false;
        // The object decoded for the previous entry is no longer in use, so its memory can be
        // given back; otherwise it would pile up over a long list.
        zone.clear();
        try {
          list.push_back(chunk_from_object(unpackb_object(entry, zone, opts), Item::KEY_NAMES[key]));
        } catch (const ItemFormatError&) {
          // The map is read to its end first, so that the item is passed over whole.
          if (!refused) refused = std::current_exception();
        }
      }
      // Reached at once for a list of no entries, which is therefore stored as an empty list and
      // not as an absent one.
      in_list = false;
      value_next = false;
      lists[key == Item::CHUNKS ? 0 : 1] = std::move(list);
      // Begins a fresh list after the move, so that nothing is assumed about the old object's
      // contents.
      list = ChunkList();
      --pairs_left;
      continue;
    }
    if (in_element) {
      const size_t n = scanner.scan(d);
      rest.append(d.substr(0, n));
      take(n);
      if (!scanner.done()) return false;
      in_element = false;
      if (value_next) {
        // A chunk list that is not an array: the generic decoding says what is wrong with it;
        // a later one of the same key replaces an earlier one, as there.
        if (key >= 0) lists[key == Item::CHUNKS ? 0 : 1].reset();
        value_next = false;
        --pairs_left;
      } else {
        // The key now lies complete at the end of rest, which is what chunk_list_key needs.
        key = chunk_list_key(std::string_view(rest).substr(element_start));
        value_next = true;
      }
      continue;
    }
    // Tested before the check for empty input: a map whose last byte was also the last in the
    // buffer ends now and does not wait for more.
    if (pairs_left == 0) return true;
    if (d.empty()) return false;
    if (value_next && key >= 0 && starts(d, kArray)) {
      const Header h = header(d, kArray);
      // The array's length bytes are still incomplete. Nothing has been taken, so the next call
      // looks at the same bytes again.
      if (h.length == 0) return false;
      // Writes an empty array in place of the list, which keeps the number of pairs in rest right.
      // next() puts the real list into the finished item.
      rest.push_back(static_cast<char>(0x90));
      take(h.length);
      in_list = true;
      entries_left = h.count;
      list.clear();
      // Reserved whole, so that a long list is never copied while it grows; only the pages
      // that entries fill are touched, and a bogus count reserves no more than this.
      list.reserve(static_cast<size_t>(std::min<uint64_t>(h.count, uint64_t{1} << 24)));
      continue;
    }
    in_element = true;
    element_start = rest.size();
    scanner.reset();
  }
}

ItemStreamUnpacker::ItemStreamUnpacker(bool refuse_damaged_lists) : st_(std::make_unique<State>()) {
  st_->check_lists = refuse_damaged_lists;
}
// Defined here because destroying the unique_ptr needs the complete State type.
ItemStreamUnpacker::~ItemStreamUnpacker() = default;

// Only appends; decoding happens in next(), which should be called until it returns false.
void ItemStreamUnpacker::feed(std::string_view data) { st_->buf.append(data); }

// Counts the unread bytes plus those already taken from the buffer for a map that has not ended.
size_t ItemStreamUnpacker::buffered() const { return (st_->in_map ? st_->consumed : 0) + st_->avail().size(); }

// Appends one item and returns true, or returns false when more input is needed. If a value is no
// valid item or its lists are refused, the exception comes after its bytes were taken and nothing
// stays appended, so a further call goes on with the value after it.
bool ItemStreamUnpacker::next(std::vector<Item>& out) {
  State& s = *st_;
  const UnpackOptions& opts = item_stream_options();
  // Makes the item right in its place in `out` (through the conversion): no move.
  struct Decoded {
    const MsgObject& obj;
    operator Item() const { return Item::from_object(obj); }
  };
  if (s.in_other) {
    // Decoded whole once complete (to fail as a whole decoding would).
    std::string_view d = s.avail();
    // Only the bytes that are new since the last call are scanned. The offset counts from the read
    // position and stays right when compact() moves that position to 0.
    s.other_scanned += s.scanner.scan(d.substr(s.other_scanned));
    if (!s.scanner.done()) return s.compact(), false;
    s.in_other = false;
    const size_t n = std::exchange(s.other_scanned, 0);
    s.zone.clear();
    MsgObject o = unpackb_object(d.substr(0, n), s.zone, opts);
    s.take(n);  // passed over even when it is no item, as by any decoder
    out.emplace_back(Decoded{o});
    if (s.check_lists) check_chunk_lists(out);
    return true;
  }
  if (!s.in_map) {
    std::string_view d = s.avail();
    if (d.empty()) return s.compact(), false;
    // The fast path for a value that lies complete in the buffer; a length of 0 means that it does
    // not.
    if (const size_t n = first_value_length(d, opts)) {
      s.zone.clear();
      MsgObject o = unpackb_object(d.substr(0, n), s.zone, opts);
      s.take(n);  // passed over even when it is no item, as by any decoder
      out.emplace_back(Decoded{o});
      if (s.check_lists) check_chunk_lists(out);
      // Erasing moves all the bytes behind the erased part, so doing it for each item would be
      // slow with a full buffer. It waits until 1 MiB has been consumed, and comes after the
      // decoding because the object may point into the buffer.
      if (s.pos >= (size_t{1} << 20)) s.compact();
      return true;
    }
    // Incomplete: anything but a map waits whole, as any decoder would.
    if (!starts(d, kMap)) {
      s.in_other = true;
      s.other_scanned = 0;
      s.scanner.reset();
      // Calls itself once: in_other is now set, so the call takes the first branch.
      return next(out);
    }
    const Header h = header(d, kMap);
    if (h.length == 0) return s.compact(), false;
    s.in_map = true;
    s.consumed = 0;
    s.pairs_left = h.count;
    s.value_next = false;
    // The original header is kept, because rest will hold the same number of pairs as the map
    // itself.
    s.rest.assign(d.substr(0, h.length));
    s.take(h.length);
  }
  if (!s.read_map()) return s.compact(), false;
  // From here on the state is cleared before anything can throw, so that a refused item leaves the
  // unpacker ready for the next value.
  s.in_map = false;
  std::string rest = std::move(s.rest);
  s.rest.clear();
  std::optional<ChunkList> chunks = std::move(s.lists[0]), healthy = std::move(s.lists[1]);
  // A moved-from optional still counts as holding a value. Without these resets the next item
  // would be given empty lists it does not have.
  s.lists[0].reset();
  s.lists[1].reset();
  // The stored error is cleared as it is thrown, so it is not raised again for the next item.
  if (s.refused) std::rethrow_exception(std::exchange(s.refused, nullptr));
  s.zone.clear();
  MsgObject o = unpackb_object(rest, s.zone, opts);
  Item& item = out.emplace_back(Decoded{o});
  // Replaces the empty list that was decoded from rest. This must come before the check below,
  // which has to see the real entries.
  if (chunks) item.set_chunks(std::move(*chunks));
  if (healthy) item.set_chunks_healthy(std::move(*healthy));
  if (s.check_lists) check_chunk_lists(out);
  return true;
}

}  // namespace zelk
