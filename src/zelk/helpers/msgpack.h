// The MessagePack policy layer: every encoding and decoding goes through here.
// Owns the str/bin split, the timestamp extension, StableDict ordering, and the
// bounded streaming decoder whose limits keep peer, manifest and key data in check. The
// encoder and the decoder themselves, which need the library's headers, are in
// helpers/msgpack_codec.h: include that only where records are written or read field by field.
// Both are implemented in helpers/msgpack_codec.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack_fwd.h"
#include "zelk/helpers/value.h"

namespace zelk {

class Packer;    // helpers/msgpack_codec.h
class Unpacker;  // helpers/msgpack_codec.h
// Reads up to n bytes into the buffer; returns 0 at the end of the stream.
using UnpackReadFn = std::function<size_t(char* buf, size_t n)>;

// Any failure while encoding; args()[0] is the underlying failure's text.
class PackException : public virtual Exception {
 public:
  explicit PackException(std::string what) { args_ = {Value(std::move(what))}; }
  std::string_view name() const override { return "PackException"; }
  std::string get_message() const override { return args_[0].as_str(); }
};

// Any failure while decoding (malformed data, a limit exceeded, a full buffer).
class UnpackException : public virtual Exception {
 public:
  explicit UnpackException(std::string what) { args_ = {Value(std::move(what))}; }
  std::string_view name() const override { return "UnpackException"; }
  std::string get_message() const override { return args_[0].as_str(); }
};

// The buffered data holds no complete value yet (streaming callers feed more).
// Deliberately not an UnpackException.
class OutOfData : public virtual Exception {
 public:
  OutOfData() { args_ = {Value("OutOfData")}; }
  std::string_view name() const override { return "OutOfData"; }
  std::string get_message() const override { return "OutOfData"; }
};

// A MessagePack timestamp: whole seconds since the epoch and 0..999999999 ns.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const Timestamp&) const = default;
};
// seconds = floor(ns / 1e9), nanoseconds = ns - seconds * 1e9.
Timestamp int_to_timestamp(int64_t ns);
// seconds * 1e9 + nanoseconds; throws UnpackException when that leaves int64.
int64_t timestamp_to_int(const Timestamp& ts);
constexpr int8_t TIMESTAMP_EXT_TYPE = -1;

// Orders two map keys for StableDict: texts by code point, bytes by byte value,
// integers by value. Returns <0, 0, >0; nullopt when the keys are of different
// kinds or of a kind that has no stable order.
std::optional<int> compare_stable_keys(const Value& a, const Value& b);

// A map whose entries iterate, and so pack, in ascending key order. All keys
// are texts, all bytes, or all integers; mixing them is an InternalError.
class StableDict {
 public:
  using Entry = std::pair<Value, Value>;
  StableDict() = default;
  // From a map; duplicate keys keep the last value. Throws InternalError on mixed keys.
  explicit StableDict(const Value::Map& m);
  void set(Value key, Value value);
  const Value* find(const Value& key) const;
  bool contains(const Value& key) const { return find(key) != nullptr; }
  // Value for `key`; throws InternalError when absent.
  const Value& at(const Value& key) const;
  bool erase(const Value& key);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  // The entries as a Value map, in ascending key order.
  Value to_value() const { return Value(Value::Map(entries_)); }
  bool operator==(const StableDict&) const = default;

 private:
  size_t lower_bound(const Value& key) const;
  std::vector<Entry> entries_;  // sorted by key
};

// Sorts a map's entries as StableDict does and drops duplicate keys (last wins).
// Throws UnpackException when the keys have no common stable order.
void sort_map_stable(Value::Map& m);

// Encodes one value to bytes with a fresh Packer.
std::string packb(const Value& v);
// Encodes one value onto a writable stream (a function taking the bytes).
void pack(const Value& v, const std::function<void(std::string_view)>& write);

// Limits and forms of a decoder. A limit of 0 is derived from max_buffer_size.
struct UnpackOptions {
  // Most bytes of buffered, not yet decoded data; 0 means the largest bound (2^31 - 1).
  size_t max_buffer_size = 0;
  uint32_t max_str_len = 0, max_bin_len = 0, max_ext_len = 0;
  uint32_t max_array_len = 0, max_map_len = 0;
  // Most nested arrays and maps around a value (top level counts as 1).
  uint32_t max_depth = 128;
  // Maps decode with StableDict order (sorted keys, duplicates dropped).
  bool stable_maps = false;
  // Arrays stand for immutable records (remote protocol). Decoded values are
  // Value::List either way; callers that must not change them hold them const.
  bool use_list = true;
  // Bytes read per call from a stream source.
  size_t read_size = 1024 * 1024;
  // What decoding one value may cost (its decoded elements and their bytes, see
  // decoding_cost_per_element) at most: cost_per_byte times its encoded size plus cost_base.
  // A value over it is refused before anything is built. 0: no such bound.
  size_t cost_per_byte = 0;
  size_t cost_base = 0;
};
constexpr size_t MAX_BUFFER_SIZE_DEFAULT = 0x7fffffff;

// Decodes exactly one value from bytes (trailing data is an UnpackException).
Value unpackb(std::string_view data, const UnpackOptions& opts = {});
// Length of the first complete value at the start of `data`, or 0 when `data` holds only
// the beginning of one. Throws UnpackException on malformed data or a value over the limits.
size_t first_value_length(std::string_view data, const UnpackOptions& opts = {});
// Decodes one value from a stream source read to its end.
Value unpack(const UnpackReadFn& source, const UnpackOptions& opts = {});

// What one decoded element (a scalar, a container, a map key or value) costs beside the bytes
// of its payload: the library's object and the Value built from it.
size_t decoding_cost_per_element();

// The decoding bound of a peer's messages ("server" and "client" kinds); stored formats
// ("manifest", "key") have none.
constexpr size_t PEER_COST_PER_BYTE = 4;
constexpr size_t PEER_COST_BASE = 64 * 1024 * 1024;

// Options of the bounded decoder for "server", "client", "manifest" or "key";
// any other kind is an InternalError.
UnpackOptions limited_unpack_options(std::string_view kind);
// A bounded streaming decoder for data a peer, a manifest or a key blob supplies.
std::unique_ptr<Unpacker> get_limited_unpacker(std::string_view kind);
// 3 * max(BUFSIZE, MAX_OBJECT_SIZE): the buffer bound of every limited kind.
size_t limited_buffer_size();

// The library's version numbers (major, minor, revision).
std::vector<int> msgpack_version_numbers();
// True for the library versions this program is written for (4.x from 4.1).
bool is_supported_msgpack();
// The library is header-only and compiled into the program: never slow.
bool is_slow_msgpack();

}  // namespace zelk
