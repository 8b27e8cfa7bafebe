// Typed records over MessagePack maps: file-system items, archive, manifest and
// key records, chunk-list entries and the comparison of two items. Owns the key
// sets' types, their conversions from older writers and the packed form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/value.h"

namespace zelk {

// A decoded map does not fit a record: a wrong type or an impossible value.
// Not an Error kind: uncaught, it ends the run as an unexpected failure.
class ItemFormatError : public virtual Exception {
 public:
  explicit ItemFormatError(std::string msg) { args_ = {Value(std::move(msg))}; }
  std::string get_message() const override { return args_[0].as_str(); }
};
class ItemTypeError : public ItemFormatError {
 public:
  using ItemFormatError::ItemFormatError;
  std::string_view name() const override { return "TypeError"; }
};
class ItemValueError : public ItemFormatError {
 public:
  using ItemFormatError::ItemFormatError;
  std::string_view name() const override { return "ValueError"; }
};
// Reading a key the record does not hold (callers test presence first).
class ItemKeyError : public virtual Exception {
 public:
  explicit ItemKeyError(std::string msg) { args_ = {Value(std::move(msg))}; }
  std::string_view name() const override { return "AttributeError"; }
  std::string get_message() const override { return args_[0].as_str(); }
};

// Bytes unchanged; text becomes its bytes (surrogate escapes undone). Else ItemTypeError.
Bytes want_bytes(const Value& v);

// The metadata a command leaves out of the items it makes or does not restore from them;
// nothing is left out by default.
struct MetadataSwitches {
  bool noatime = false, noctime = false, nobirthtime = false, numeric_ids = false;
  bool noflags = false, noacls = false, noxattrs = false;
};

// One chunk of a file's contents: its 32-byte object id and plaintext size.
// Immutable; packed as a two-element array; usable with structured bindings.
class ChunkListEntry {
 public:
  ChunkListEntry() = default;
  // Throws ItemValueError unless `id` is 32 bytes.
  ChunkListEntry(std::string_view id, uint64_t size);
  std::string_view id() const { return {id_.data(), id_.size()}; }
  uint64_t size() const { return size_; }
  bool operator==(const ChunkListEntry&) const = default;
  template <size_t I>
  auto get() const {
    if constexpr (I == 0) return id();
    else return size_;
  }

 private:
  std::array<char, 32> id_{};
  uint64_t size_ = 0;
};
using ChunkList = std::vector<ChunkListEntry>;
// The positions of a list's entries ordered by id (equal ids in list order): what counting
// or finding entries by id needs, at 4 bytes per entry (a set of ids costs ten times that).
std::vector<uint32_t> order_by_id(const ChunkList& chunks);

// Extended attributes: name -> value (bytes), kept sorted by name.
using XattrList = std::vector<std::pair<std::string, std::string>>;

// Unknown keys of a decoded record, kept in their packed form and packed back
// unchanged after the known keys.
struct RawEntries {
  std::vector<std::pair<std::string, std::string>> entries;  // packed key, packed value
  bool operator==(const RawEntries&) const = default;
};

// One file-system object. Times are integer nanoseconds, packed as timestamps.
class Item {
 public:
  enum Key : uint8_t {
    PATH, SOURCE, TARGET, RDEV, CHUNKS, CHUNKS_HEALTHY, HARDLINK_MASTER, HLID, MODE, USER, GROUP,
    UID, GID, MTIME, ATIME, CTIME, BIRTHTIME, SIZE, XATTRS, BSDFLAGS, ACL_NFS4, ACL_ACCESS,
    ACL_DEFAULT, ACL_EXTENDED, PART, NLINK, N_KEYS
  };
  // The packed name of each key, in enum order (the packing order). The field accessors and
  // the type table check themselves against it when compiled, so reordering the keys cannot
  // swap two fields of the same type.
  static constexpr std::array<std::string_view, N_KEYS> KEY_NAMES = {
      "path", "source", "target", "rdev", "chunks", "chunks_healthy", "hardlink_master", "hlid", "mode",
      "user", "group", "uid", "gid", "mtime", "atime", "ctime", "birthtime", "size", "xattrs", "bsdflags",
      "acl_nfs4", "acl_access", "acl_default", "acl_extended", "part", "nlink"};

  Item() = default;
  // From keyword values, e.g. Item{{"path", "a"}, {"mtime", 0}}; each value is type-checked.
  Item(std::initializer_list<std::pair<std::string_view, Value>> kw);
  // From a decoded map (internal_dict); throws ItemTypeError/ItemValueError.
  explicit Item(const Value::Map& internal_dict);
  // From a decoded library object (the fast path of item streams).
  static Item from_object(const MsgObject& o);
  // Unpacks one packed item map.
  static Item unpack(std::string_view packed);
  // A placeholder for `path` missing from one side of a comparison.
  static Item create_deleted(std::string path);

  bool operator==(const Item&) const = default;

  // Generic access by key name (the key sets of the record plus unknown keys).
  bool contains(std::string_view key) const;
  Value get(std::string_view key) const;  // throws ItemKeyError when absent
  Value get(std::string_view key, Value dflt) const;
  void set(std::string_view key, const Value& v);  // type-checked
  void del(std::string_view key);
  void update(const Value::Map& m);
  // The present keys in packing order.
  std::vector<std::string> keys() const;
  // The entries as a Value map for inspection and JSON: times as integer ns,
  // chunks as [id, size] lists. Pack with pack()/pack_into(), not through this.
  Value as_dict() const;
  // Appends the packed map (the stored form) to `out`. `between`, when given, is called now
  // and then while a long chunk list is packed; it may take bytes from the front of `out`.
  void pack_into(Packer& p, std::string& out, const std::function<void()>& between = {}) const;
  std::string pack() const;

  // The content size: `size`, or (absent, or from_chunks) the sum of the chunk sizes.
  int64_t get_size(bool memorize = false, bool from_chunks = false);
  bool is_deleted() const { return deleted_; }

#define ZELK_ITEM_FIELD(T, name, KEY, slot)                          \
  static_assert(KEY_NAMES[KEY] == #name, "field " #name " uses another key's index"); \
  const T& name() const { return need(KEY), slot[KEY]; }            \
  bool has_##name() const { return present_ & (1u << KEY); }        \
  void set_##name(T v) { slot[KEY] = std::move(v); mark(KEY); }     \
  void del_##name() { drop(KEY); }
  ZELK_ITEM_FIELD(std::string, path, PATH, s_)
  ZELK_ITEM_FIELD(std::string, source, SOURCE, s_)
  ZELK_ITEM_FIELD(std::string, target, TARGET, s_)
  ZELK_ITEM_FIELD(std::string, hlid, HLID, s_)
  ZELK_ITEM_FIELD(std::string, user, USER, s_)
  ZELK_ITEM_FIELD(std::string, group, GROUP, s_)
  ZELK_ITEM_FIELD(std::string, acl_nfs4, ACL_NFS4, s_)
  ZELK_ITEM_FIELD(std::string, acl_access, ACL_ACCESS, s_)
  ZELK_ITEM_FIELD(std::string, acl_default, ACL_DEFAULT, s_)
  ZELK_ITEM_FIELD(std::string, acl_extended, ACL_EXTENDED, s_)
  ZELK_ITEM_FIELD(int64_t, rdev, RDEV, i_)
  ZELK_ITEM_FIELD(int64_t, mode, MODE, i_)
  ZELK_ITEM_FIELD(int64_t, uid, UID, i_)
  ZELK_ITEM_FIELD(int64_t, gid, GID, i_)
  ZELK_ITEM_FIELD(int64_t, mtime, MTIME, i_)
  ZELK_ITEM_FIELD(int64_t, atime, ATIME, i_)
  ZELK_ITEM_FIELD(int64_t, ctime, CTIME, i_)
  ZELK_ITEM_FIELD(int64_t, birthtime, BIRTHTIME, i_)
  ZELK_ITEM_FIELD(int64_t, size, SIZE, i_)
  ZELK_ITEM_FIELD(int64_t, bsdflags, BSDFLAGS, i_)
  ZELK_ITEM_FIELD(int64_t, part, PART, i_)
  ZELK_ITEM_FIELD(int64_t, nlink, NLINK, i_)
#undef ZELK_ITEM_FIELD
  const ChunkList& chunks() const { return need(CHUNKS), chunks_; }
  bool has_chunks() const { return present_ & (1u << CHUNKS); }
  void set_chunks(ChunkList c) { chunks_ = std::move(c); mark(CHUNKS); }
  void del_chunks() { drop(CHUNKS); }
  // Moves the chunk list out (without copying it); the item keeps none.
  ChunkList take_chunks();
  const ChunkList& chunks_healthy() const { return need(CHUNKS_HEALTHY), chunks_healthy_; }
  bool has_chunks_healthy() const { return present_ & (1u << CHUNKS_HEALTHY); }
  void set_chunks_healthy(ChunkList c) { chunks_healthy_ = std::move(c); mark(CHUNKS_HEALTHY); }
  void del_chunks_healthy() { drop(CHUNKS_HEALTHY); }
  static_assert(KEY_NAMES[CHUNKS] == "chunks" && KEY_NAMES[CHUNKS_HEALTHY] == "chunks_healthy" &&
                KEY_NAMES[HARDLINK_MASTER] == "hardlink_master");
  bool hardlink_master() const { return need(HARDLINK_MASTER), hardlink_master_; }
  bool has_hardlink_master() const { return present_ & (1u << HARDLINK_MASTER); }
  void set_hardlink_master(bool b) { hardlink_master_ = b; mark(HARDLINK_MASTER); }
  void del_hardlink_master() { drop(HARDLINK_MASTER); }
  // Sorted by name; set_xattrs sorts (duplicate names keep the last value).
  const XattrList& xattrs() const { return need(XATTRS), xattrs_; }
  bool has_xattrs() const { return present_ & (1u << XATTRS); }
  void set_xattrs(XattrList x);
  void del_xattrs() { drop(XATTRS); }

  static std::string_view key_name(Key k);
  const RawEntries& unknown_keys() const { return extra_; }

 private:
  void need(Key k) const;
  void mark(Key k) { present_ |= 1u << k; }
  void drop(Key k);
  void set_from_object(Key k, const MsgObject& o);
  void set_from_value(Key k, const Value& v);

  uint32_t present_ = 0;
  bool deleted_ = false;
  bool hardlink_master_ = false;
  std::array<std::string, N_KEYS> s_{};
  std::array<int64_t, N_KEYS> i_{};
  ChunkList chunks_, chunks_healthy_;
  XattrList xattrs_;
  RawEntries extra_;
};

// Decodes a stream of packed item maps fed piece by piece; an item may straddle pieces.
// A complete item is decoded whole. A map still incomplete at the end of the data fed is
// read on as its bytes come: its chunk lists straight into their compact form, the rest of
// it kept packed until the map ends. An item of millions of chunks so costs its list and a
// piece of data, not its whole packed form and a decoded tree besides.
class ItemStreamUnpacker {
 public:
  // Without `refuse_damaged_lists`, chunk lists no writer makes are handed out too (for a
  // reader that must see every reference, as deleting an archive must).
  explicit ItemStreamUnpacker(bool refuse_damaged_lists = true);
  ~ItemStreamUnpacker();
  ItemStreamUnpacker(const ItemStreamUnpacker&) = delete;
  ItemStreamUnpacker& operator=(const ItemStreamUnpacker&) = delete;
  void feed(std::string_view data);
  // Decodes the next complete item in place at the end of `out`; false when the data fed
  // so far completes none. Throws UnpackException (malformed data), IntegrityError for a
  // chunk list no writer makes (more entries than the item's declared size has bytes, or
  // an entry of more than MAX_DATA_SIZE bytes: a chunk holds 1 to MAX_DATA_SIZE), and what
  // Item::from_object throws.
  bool next(std::vector<Item>& out);
  // Bytes fed and not yet decoded into an item (those of an unfinished one).
  size_t buffered() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The field types of the schema-driven records below.
enum class FieldType : uint8_t { Text, Bytes, Int, Int32, Bool, TextList, BytesList, List, Map, StableMap };
struct FieldSpec {
  std::string_view name;
  FieldType type;
};

// A record of a fixed key set with typed values held as Values; the base of
// ArchiveItem, ManifestItem, KeyRecord and EncryptedKey (one record each per archive,
// manifest or key blob, so no per-field tuning is needed).
class SchemaRecord {
 public:
  bool contains(std::string_view key) const;
  Value get(std::string_view key) const;  // throws ItemKeyError when absent
  Value get(std::string_view key, Value dflt) const;
  void set(std::string_view key, Value v);  // type-checked and converted
  void del(std::string_view key);
  void update(const Value::Map& m);
  std::vector<std::string> keys() const;
  Value as_dict() const;
  // Packs the known keys in schema order, then unknown keys as they came.
  void pack_into(Packer& p, std::string& out) const;
  std::string pack() const;
  const RawEntries& unknown_keys() const { return extra_; }
  bool operator==(const SchemaRecord&) const = default;

 protected:
  // stable_maps: nested maps of decoded values are held in StableDict order.
  SchemaRecord(std::string_view record_name, const std::vector<FieldSpec>& schema, bool stable_maps);
  void init_from_map(const Value::Map& m);
  void init_from_object(const MsgObject& o);
  const Value& need(size_t idx) const;
  int64_t int_at(size_t i) const { return need(i).as_int(); }
  const std::string& text_at(size_t i) const { return need(i).as_str(); }
  const std::string& bytes_at(size_t i) const { return need(i).as_bytes().data; }
  bool bool_at(size_t i) const { return need(i).as_bool(); }
  const Value::List& list_at(size_t i) const { return need(i).as_list(); }
  const Value::Map& map_at(size_t i) const { return need(i).as_map(); }

 private:
  int index_of(std::string_view key) const;
  Value convert(size_t idx, Value v) const;

  std::string_view record_name_;
  const std::vector<FieldSpec>* schema_;
  bool stable_maps_;
  std::vector<std::optional<Value>> vals_;
  RawEntries extra_;
};

#define ZELK_RECORD_FIELD(Ret, name, idx, at)              \
  Ret name() const { return at(idx); }                     \
  bool has_##name() const { return contains(#name); }      \
  void set_##name(Value v) { set(#name, std::move(v)); }   \
  void del_##name() { del(#name); }

// The archive metadata record (ARCHIVE_KEYS).
class ArchiveItem : public SchemaRecord {
 public:
  ArchiveItem();
  ArchiveItem(std::initializer_list<std::pair<std::string_view, Value>> kw);
  // From a decoded map (internal_dict) or a plain map alike.
  explicit ArchiveItem(const Value::Map& m);
  static ArchiveItem from_object(const MsgObject& o);
  ZELK_RECORD_FIELD(int64_t, version, 0, int_at)
  ZELK_RECORD_FIELD(const std::string&, name, 1, text_at)
  ZELK_RECORD_FIELD(const std::string&, hostname, 2, text_at)
  ZELK_RECORD_FIELD(const std::string&, username, 3, text_at)
  ZELK_RECORD_FIELD(const std::string&, time, 4, text_at)
  ZELK_RECORD_FIELD(const std::string&, time_end, 5, text_at)
  ZELK_RECORD_FIELD(const Value::List&, items, 6, list_at)
  ZELK_RECORD_FIELD(const Value::List&, item_ptrs, 7, list_at)
  ZELK_RECORD_FIELD(const std::string&, comment, 8, text_at)
  ZELK_RECORD_FIELD(const Value::List&, chunker_params, 9, list_at)
  ZELK_RECORD_FIELD(const std::string&, command_line, 10, text_at)
  ZELK_RECORD_FIELD(const std::string&, recreate_command_line, 11, text_at)
  ZELK_RECORD_FIELD(const Value::List&, cmdline, 12, list_at)
  ZELK_RECORD_FIELD(const Value::List&, recreate_cmdline, 13, list_at)
  ZELK_RECORD_FIELD(const std::string&, recreate_source_id, 14, bytes_at)
  ZELK_RECORD_FIELD(const Value::List&, recreate_args, 15, list_at)
  ZELK_RECORD_FIELD(const Value::List&, recreate_partial_chunks, 16, list_at)
  ZELK_RECORD_FIELD(int64_t, size, 17, int_at)
  ZELK_RECORD_FIELD(int64_t, nfiles, 18, int_at)
  ZELK_RECORD_FIELD(int64_t, size_parts, 19, int_at)
  ZELK_RECORD_FIELD(int64_t, nfiles_parts, 20, int_at)
};

// The manifest record.
class ManifestItem : public SchemaRecord {
 public:
  ManifestItem();
  ManifestItem(std::initializer_list<std::pair<std::string_view, Value>> kw);
  explicit ManifestItem(const Value::Map& m);
  static ManifestItem from_object(const MsgObject& o);
  ZELK_RECORD_FIELD(int64_t, version, 0, int_at)
  ZELK_RECORD_FIELD(const Value::Map&, archives, 1, map_at)  // sorted by name
  ZELK_RECORD_FIELD(const std::string&, timestamp, 2, text_at)
  ZELK_RECORD_FIELD(const Value::Map&, config, 3, map_at)  // sorted by key
  ZELK_RECORD_FIELD(const Value::List&, item_keys, 4, list_at)
};

// The plaintext key record inside a key blob (the record type `Key`; named
// KeyRecord because `Key` is the key object of crypto/key.h).
class KeyRecord : public SchemaRecord {
 public:
  KeyRecord();
  KeyRecord(std::initializer_list<std::pair<std::string_view, Value>> kw);
  explicit KeyRecord(const Value::Map& m);
  static KeyRecord from_object(const MsgObject& o);
  ZELK_RECORD_FIELD(int64_t, version, 0, int_at)
  ZELK_RECORD_FIELD(const std::string&, repository_id, 1, bytes_at)
  ZELK_RECORD_FIELD(const std::string&, crypt_key, 2, bytes_at)
  ZELK_RECORD_FIELD(const std::string&, id_key, 3, bytes_at)
  ZELK_RECORD_FIELD(int64_t, chunk_seed, 4, int_at)  // signed 32 bits
  ZELK_RECORD_FIELD(bool, tam_required, 5, bool_at)
};

// The packed form of a key blob (passphrase-protected key record).
class EncryptedKey : public SchemaRecord {
 public:
  EncryptedKey();
  EncryptedKey(std::initializer_list<std::pair<std::string_view, Value>> kw);
  explicit EncryptedKey(const Value::Map& m);
  static EncryptedKey from_object(const MsgObject& o);
  ZELK_RECORD_FIELD(int64_t, version, 0, int_at)
  ZELK_RECORD_FIELD(const std::string&, algorithm, 1, text_at)
  ZELK_RECORD_FIELD(const std::string&, salt, 2, bytes_at)
  ZELK_RECORD_FIELD(int64_t, iterations, 3, int_at)
  ZELK_RECORD_FIELD(const std::string&, hash, 4, bytes_at)
  ZELK_RECORD_FIELD(const std::string&, data, 5, bytes_at)
  ZELK_RECORD_FIELD(int64_t, argon2_time_cost, 6, int_at)
  ZELK_RECORD_FIELD(int64_t, argon2_memory_cost, 7, int_at)
  ZELK_RECORD_FIELD(int64_t, argon2_parallelism, 8, int_at)
  ZELK_RECORD_FIELD(const std::string&, argon2_type, 9, text_at)
};
#undef ZELK_RECORD_FIELD

// A lazy sequence of plaintext content chunks: returns the next chunk, or
// nullopt at the end. Called only when contents must be compared.
using ChunkSource = std::function<std::optional<std::string>()>;

// The comparison of two items of the same path (either may be a deleted placeholder).
class ItemDiff {
 public:
  struct Change {
    Value json;        // a map with "type" first
    std::string text;  // the short text form
  };
  // Renders sizes and times in the texts; the defaults print plain numbers
  // and UTC ISO times, the diff command passes its own.
  struct Formatters {
    std::function<std::string(int64_t)> size;
    std::function<std::string(int64_t ns)> time;
  };

  // Compares at once; the chunk sources are read only when contents must be compared.
  ItemDiff(const Item& item1, const Item& item2, ChunkSource chunks1, ChunkSource chunks2,
           bool can_compare_chunk_ids, Formatters fmt = {});
  bool equal() const { return changes_.empty(); }
  const std::vector<Change>& changes() const { return changes_; }

 private:
  void compute(const Item& a, const Item& b, ChunkSource& c1, ChunkSource& c2, bool by_ids);
  Formatters fmt_;
  std::vector<Change> changes_;
};

}  // namespace zelk

template <>
struct std::tuple_size<zelk::ChunkListEntry> : std::integral_constant<size_t, 2> {};
template <>
struct std::tuple_element<0, zelk::ChunkListEntry> {
  using type = std::string_view;
};
template <>
struct std::tuple_element<1, zelk::ChunkListEntry> {
  using type = uint64_t;
};
