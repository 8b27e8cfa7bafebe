// The MessagePack policy layer: every encoding and decoding goes through here.
// Owns the str/bin split, the timestamp extension, StableDict ordering, and the
// bounded streaming decoder whose limits keep peer, manifest and key data in check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/value.h"

namespace zelk {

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

// The library object a low-level decode yields; it references the decoder's
// buffer and zone and stays valid until the decoder's next call.
using MsgObject = msgpack::object;

// The encoder with the program's policy: Str as str, Bytes as bin, doubles in
// 64-bit form, maps in their own order. Reusable; pack() returns fresh bytes.
class Packer {
 public:
  Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Encodes one value to bytes. Throws PackException (for example on nesting
  // deeper than the decoders accept, which no decoder could read back).
  std::string pack(const Value& v);
  // Appends the encoding of `v` to `out` (no intermediate copy).
  void pack_into(std::string& out, const Value& v);

  // Low-level writers for typed records; they append to the target set by
  // begin(). Keep the counts in array/map headers right: nothing checks them.
  void begin(std::string& out) { sink_.out = &out; }
  void nil() { pk_.pack_nil(); }
  void boolean(bool b) { b ? pk_.pack_true() : pk_.pack_false(); }
  void integer(int64_t i) { pk_.pack_int64(i); }
  void uinteger(uint64_t u) { pk_.pack_uint64(u); }
  // Always the 64-bit form: the library would write integral doubles as integers.
  void floating(double d);
  void str(std::string_view s) {
    check_length(s.size());
    pk_.pack_str(static_cast<uint32_t>(s.size()));
    pk_.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  }
  void bin(std::string_view b) {
    check_length(b.size());
    pk_.pack_bin(static_cast<uint32_t>(b.size()));
    pk_.pack_bin_body(b.data(), static_cast<uint32_t>(b.size()));
  }
  void array_header(size_t n) { pk_.pack_array(static_cast<uint32_t>(n)); }
  void map_header(size_t n) { pk_.pack_map(static_cast<uint32_t>(n)); }
  // The timestamp extension in the shortest standard form.
  void timestamp(const Timestamp& ts);
  void ext(int8_t type, std::string_view data);
  // Already encoded MessagePack bytes, copied as they are.
  void raw(std::string_view encoded) { sink_.out->append(encoded); }
  void value(const Value& v);
  // A decoded library object, packed with its own types (str, bin, ext kept).
  void object(const MsgObject& o) { pk_.pack(o); }

 private:
  struct Sink {
    std::string* out = nullptr;
    void write(const char* p, size_t n) { out->append(p, n); }
  };
  void value_at(const Value& v, unsigned depth);
  // MessagePack lengths are 32-bit; longer data cannot be expressed.
  static void check_length(size_t n) {
    if (n > 0xffffffffu) throw PackException("data too long for MessagePack: " + std::to_string(n) + " bytes");
  }
  std::string own_;
  Sink sink_;
  msgpack::packer<Sink> pk_;
};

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
};
constexpr size_t MAX_BUFFER_SIZE_DEFAULT = 0x7fffffff;

// Converts a decoded library object to a Value. str -> Str, bin -> Bytes, any
// extension (the timestamp too) -> the opaque pair [type code, Bytes of data].
Value object_to_value(const MsgObject& o, bool stable_maps);
// The timestamp in a decoded extension object, or nullopt when `o` is no
// (well-formed) timestamp extension.
std::optional<Timestamp> object_to_timestamp(const MsgObject& o);
inline std::string_view object_bytes(const MsgObject& o) { return {o.via.str.ptr, o.via.str.size}; }

// A streaming decoder over data fed piece by piece, or pulled from a stream
// source. Only complete values are handed to the library, after a scan that
// checks every header against the limits, so no header can make it allocate
// more than the data present warrants.
class Unpacker {
 public:
  // Reads up to n bytes into the buffer; returns 0 at the end of the stream.
  using ReadFn = std::function<size_t(char* buf, size_t n)>;
  explicit Unpacker(UnpackOptions opts = {});
  Unpacker(ReadFn source, UnpackOptions opts = {});
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Adds data; throws UnpackException ("BufferFull") when the not yet decoded
  // data would exceed max_buffer_size. Only for decoders without a source.
  void feed(std::string_view data);
  // The next value. Throws OutOfData when no complete value is buffered (after
  // reading the source dry), UnpackException on malformed data.
  Value unpack();
  // The next value, or nullopt when the data runs out (iteration).
  std::optional<Value> next();
  // Low-level form of next(): the next value as a library object, valid until the next call.
  bool next_object(MsgObject& out);
  // Bytes buffered and not yet decoded.
  size_t buffered() const { return buf_.size() - start_; }
  const UnpackOptions& options() const { return opts_; }

 private:
  enum class Scan { Complete, Incomplete };
  Scan scan();
  bool next_object_buffered(MsgObject& out);
  bool fill_from_source();
  void reset_scan();

  UnpackOptions opts_;
  ReadFn source_;
  bool source_eof_ = false;
  std::string buf_;
  size_t start_ = 0;     // first byte not yet decoded
  size_t scan_pos_ = 0;  // scanner position (absolute in buf_)
  std::vector<uint64_t> stack_;  // elements still expected per open container
  msgpack::zone zone_;
};

// Decodes exactly one value from bytes (trailing data is an UnpackException).
Value unpackb(std::string_view data, const UnpackOptions& opts = {});
// Decodes exactly one value, as a library object in `zone` referencing `data`.
MsgObject unpackb_object(std::string_view data, msgpack::zone& zone, const UnpackOptions& opts = {});
// Length of the first complete value at the start of `data`, or 0 when `data` holds only
// the beginning of one. Throws UnpackException on malformed data or a value over the limits.
size_t first_value_length(std::string_view data, const UnpackOptions& opts = {});
// Decodes one value from a stream source read to its end.
Value unpack(const Unpacker::ReadFn& source, const UnpackOptions& opts = {});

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
