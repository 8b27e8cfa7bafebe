// The MessagePack encoder and streaming decoder, and the bridge to the library's own objects.
// Only the code that writes or reads records itself includes this (it brings in the library).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <msgpack.hpp>

#include "zelk/helpers/msgpack.h"

namespace zelk {

static_assert(std::is_same_v<MsgObject, msgpack::object>, "helpers/msgpack_fwd.h names another library type");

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
  using ReadFn = UnpackReadFn;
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
  uint64_t scan_cost_ = 0;        // decoding cost of the elements scanned so far
  msgpack::zone zone_;
};

// Decodes exactly one value, as a library object in `zone` referencing `data`.
MsgObject unpackb_object(std::string_view data, msgpack::zone& zone, const UnpackOptions& opts = {});

// Finds where one value ends in data that comes in pieces, without decoding it, looking at
// each byte once: a value spread over many pieces costs its length, not its length times
// the number of pieces (as measuring it afresh after each piece would).
class ValueScanner {
 public:
  explicit ValueScanner(const UnpackOptions& opts = {});
  // Scans on through `more`, which follows the bytes consumed so far (those not consumed
  // are given again, with what came after them). Returns the bytes consumed: whole elements
  // only, so an element whose header or payload is incomplete waits to be given whole.
  // Throws UnpackException on malformed data or a value over the limits.
  size_t scan(std::string_view more);
  // The value has ended with the last byte consumed.
  bool done() const { return done_; }
  // Starts on a new value.
  void reset();

 private:
  UnpackOptions opts_;
  std::vector<uint64_t> stack_;
  uint64_t cost_ = 0;
  bool done_ = false;
};

}  // namespace zelk
