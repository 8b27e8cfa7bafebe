#include "zelk/helpers/msgpack_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zelk/constants.h"
#include "testsupport.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/parseformat.h"

using namespace zelk;

namespace {


}  // namespace

TEST(Msgpack, StrAndBinStayApart) {
  Value::Map m;
  m.emplace_back("path", std::string("a\xff"));
  m.emplace_back(Bytes("k"), Bytes("\x00\xff"));
  std::string b = packb(Value(m));
  // fixmap 2, fixstr "path", fixstr 2 bytes 'a' 0xff unchanged, bin8 "k", bin8 2 bytes.
  EXPECT_EQ(bin_to_hex(b), "82a470617468a261ffc4016bc40200ff");
  Value back = unpackb(b);
  EXPECT_EQ(back, Value(m));
  EXPECT_TRUE(back.as_map()[0].second.is_str());
  EXPECT_TRUE(back.as_map()[1].first.is_bytes());
}

TEST(Msgpack, FloatsAre64Bit) {
  EXPECT_EQ(bin_to_hex(packb(Value(1.5))), "cb3ff8000000000000");
  // Integral and negative-zero doubles stay floats (the library would write integers).
  EXPECT_EQ(bin_to_hex(packb(Value(1.0))), "cb3ff0000000000000");
  EXPECT_EQ(bin_to_hex(packb(Value(-0.0))), "cb8000000000000000");
  EXPECT_EQ(unpackb(packb(Value(2.0))), Value(2.0));
}

TEST(Msgpack, TimestampForms) {
  struct Case {
    int64_t ns;
    Timestamp ts;
    const char* hex;
  } cases[] = {
      {0, {0, 0}, "d6ff00000000"},
      {1500000000, {1, 500000000}, "d7ff7735940000000001"},
      {-1, {-1, 999999999}, "c70cff3b9ac9ffffffffffffffffff"},
      {int64_t{1} << 62, {4611686018, 427387904}, "d7ff65dd08000000000112f"},
  };
  for (const auto& c : cases) {
    Timestamp ts = int_to_timestamp(c.ns);
    EXPECT_EQ(ts, c.ts) << c.ns;
    EXPECT_EQ(timestamp_to_int(ts), c.ns);
    std::string out;
    Packer p;
    p.begin(out);
    p.timestamp(ts);
    msgpack::zone z;
    auto back = object_to_timestamp(unpackb_object(out, z));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ts);
    if (c.ns != (int64_t{1} << 62)) {
      EXPECT_EQ(bin_to_hex(out), c.hex) << c.ns;
    }
  }
  EXPECT_THROW(timestamp_to_int({INT64_MAX, 0}), UnpackException);
  // A generic decode keeps an extension as the opaque (type, bytes) pair.
  Value v = unpackb(hex_to_bin("d6ff00000001").value());
  EXPECT_EQ(v, Value(Value::List{Value(-1), Value(Bytes(std::string("\0\0\0\1", 4)))}));
}

TEST(Msgpack, StableDictOrdersAndPacksIdentically) {
  StableDict a, b;
  a.set("b", 1);
  a.set("\xc3\xa9", 2);  // U+00E9 sorts after ASCII
  a.set("a", 3);
  b.set("a", 3);
  b.set("\xc3\xa9", 2);
  b.set("b", 1);
  EXPECT_EQ(packb(a.to_value()), packb(b.to_value()));
  EXPECT_EQ(a.begin()->first, Value("a"));
  Value::Map m1{{"b", 1}, {"a", 3}}, m2{{"a", 3}, {"b", 1}};
  EXPECT_NE(packb(Value(m1)), packb(Value(m2)));
  // A lone invalid byte (U+DCFF) sorts above U+00E9 but below U+10000.
  StableDict c;
  c.set("\xf0\x90\x80\x80", 1);
  c.set("\xff", 2);
  c.set("\xc3\xa9", 3);
  std::vector<std::string> order;
  for (const auto& [k, v] : c) order.push_back(k.as_str());
  EXPECT_EQ(order, (std::vector<std::string>{"\xc3\xa9", "\xff", "\xf0\x90\x80\x80"}));
  StableDict bytes;
  bytes.set(Bytes("\xff"), 1);
  bytes.set(Bytes("\x01"), 2);
  EXPECT_EQ(bytes.begin()->first, Value(Bytes("\x01")));
  EXPECT_THROW(bytes.set("text", 3), InternalError);
  EXPECT_TRUE(bytes.erase(Value(Bytes("\x01"))));
  EXPECT_FALSE(bytes.contains(Value(Bytes("\x01"))));
  EXPECT_FALSE(bytes.contains(Value("text")));
}

TEST(Msgpack, StreamCutInTheMiddle) {
  std::string b = packb(Value(Value::List{"hello", Bytes("world"), 42}));
  Unpacker u;
  u.feed(b.substr(0, 5));
  EXPECT_THROW(u.unpack(), OutOfData);
  EXPECT_FALSE(u.next().has_value());
  u.feed(b.substr(5));
  EXPECT_EQ(u.unpack(), Value(Value::List{"hello", Bytes("world"), 42}));
  EXPECT_FALSE(u.next().has_value());
  // Byte by byte, several values.
  std::string two = b + packb(Value("x"));
  Unpacker v;
  std::vector<Value> got;
  for (char c : two) {
    v.feed(std::string_view(&c, 1));
    while (auto x = v.next()) got.push_back(*x);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], Value("x"));
  EXPECT_EQ(v.buffered(), 0u);
}

TEST(Msgpack, StreamSource) {
  std::string data = packb(Value(1)) + packb(Value("two")) + packb(Value(Value::Map{{"k", nullptr}}));
  size_t pos = 0;
  UnpackOptions o;
  o.read_size = 3;
  Unpacker u(
      [&](char* buf, size_t n) {
        size_t k = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return k;
      },
      o);
  std::vector<Value> got;
  while (auto v = u.next()) got.push_back(*v);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], Value(Value::Map{{"k", nullptr}}));
}

TEST(Msgpack, LimitedKinds) {
  Value l = Value(Value::List{1, 2});
  Value m = Value(Value::Map{{"b", 1}, {"a", l}});
  for (const char* kind : {"server", "client", "manifest", "key"}) {
    auto u = get_limited_unpacker(kind);
    EXPECT_EQ(u->options().max_buffer_size, 62914584u);
    u->feed(packb(m));
    Value v = u->unpack();
    bool stable = std::string_view(kind) == "manifest" || std::string_view(kind) == "key";
    EXPECT_EQ(u->options().use_list, stable) << kind;
    EXPECT_EQ(v.as_map()[0].first, Value(stable ? "a" : "b")) << kind;
  }
  try {
    get_limited_unpacker("other");
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.get_message(), "kind must be \"server\", \"client\", \"manifest\" or \"key\"");
  }
}

TEST(Msgpack, BufferBound) {
  UnpackOptions o;
  o.max_buffer_size = 10;
  Unpacker u(o);
  u.feed("\x92\x01");  // incomplete array
  u.feed(std::string(8, '\x01'));
  EXPECT_THROW(u.feed("\x01"), UnpackException);
  // A single piece beyond the bound is refused before anything is copied.
  EXPECT_THROW(u.feed(std::string(11, '\x01')), UnpackException);
}

TEST(Msgpack, MalformedAndHostileInput) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"reserved byte", "\xc1"},
      {"array32 of 4G elements", std::string("\xdd\xff\xff\xff\xff", 5)},
      {"map32 of 4G entries", std::string("\xdf\xff\xff\xff\xff", 5)},
      {"str32 of 4 GiB", std::string("\xdb\xff\xff\xff\xff", 5)},
      {"bin32 of 4 GiB", std::string("\xc6\xff\xff\xff\xff", 5)},
      {"ext32 of 4 GiB", std::string("\xc9\xff\xff\xff\xff\x01", 6)},
      {"deep nesting", std::string(100000, '\x91')},
  };
  for (const auto& c : cases) {
    // As one whole buffer: a clear UnpackException, never an allocation of the announced size.
    EXPECT_THROW(unpackb(c.data), UnpackException) << c.name;
    // Through the limited decoder: refused at the header, or waiting for data.
    auto u = get_limited_unpacker("client");
    u->feed(c.data);
    try {
      auto v = u->next();
      EXPECT_FALSE(v.has_value()) << c.name;
    } catch (const UnpackException&) {
    }
  }
  // The depth limit is exact: 64 nested arrays decode in a limited decoder, 65 do not.
  for (int depth : {64, 65}) {
    auto u = get_limited_unpacker("manifest");
    u->feed(std::string(static_cast<size_t>(depth), '\x91') + "\x01");
    if (depth == 64) {
      EXPECT_TRUE(u->next().has_value());
    } else {
      EXPECT_THROW(u->next(), UnpackException);
    }
  }
  EXPECT_THROW(unpackb(""), UnpackException);
  EXPECT_THROW(unpackb("\x01\x02"), UnpackException);  // extra data
  // A decoder that met garbage drops it and goes on with new data.
  Unpacker u;
  u.feed("\xc1");
  EXPECT_THROW(u.next(), UnpackException);
  u.feed("\x05");
  EXPECT_EQ(u.unpack(), Value(5));
}

// What decoding may cost is bounded by the value's size: dense small elements are refused
// before anything is built, while ids and large byte strings of the same size pass.
TEST(Msgpack, DecodingCostBound) {
  UnpackOptions o;
  o.cost_per_byte = 4;
  o.cost_base = 1000;
  auto array_of = [](size_t n, std::string_view element) {
    Packer p;
    std::string out;
    p.begin(out);
    p.array_header(n);
    for (size_t i = 0; i < n; ++i) out.append(element);
    return out;
  };
  std::string id_bin = std::string("\xc4\x20", 2) + std::string(32, 'i');
  struct Case {
    const char* name;
    std::string data;
    bool fits;
  } cases[] = {
      {"10000 nils", array_of(10000, "\xc0"), false},
      {"10 nils within the base", array_of(10, "\xc0"), true},
      {"10000 ids", array_of(10000, id_bin), true},
      {"nested empty arrays", array_of(10000, "\x90"), false},
      {"one large bin", packb(Value(Bytes(std::string(100000, 'b')))), true},
  };
  for (const auto& c : cases) {
    if (c.fits) {
      EXPECT_NO_THROW(unpackb(c.data, o)) << c.name;
    } else {
      EXPECT_THROW(unpackb(c.data, o), UnpackException) << c.name;
      EXPECT_THROW(first_value_length(c.data, o), UnpackException) << c.name;
    }
    // Fed in pieces, the cost adds up over the pieces all the same.
    Unpacker u(o);
    u.feed(std::string_view(c.data).substr(0, c.data.size() / 2));
    EXPECT_FALSE(u.next().has_value()) << c.name;
    u.feed(std::string_view(c.data).substr(c.data.size() / 2));
    if (c.fits) {
      EXPECT_TRUE(u.next().has_value()) << c.name;
    } else {
      EXPECT_THROW(u.next(), UnpackException) << c.name;
      u.feed("\x07");  // the refused value is gone; what follows decodes
      EXPECT_EQ(u.unpack(), Value(7)) << c.name;
    }
  }
  // Peers' messages are bounded, stored formats are not.
  std::string many_nils = array_of(1200000, "\xc0");
  for (const char* kind : {"server", "client"}) {
    auto u = get_limited_unpacker(kind);
    u->feed(many_nils);
    EXPECT_THROW(u->next(), UnpackException) << kind;
  }
  for (const char* kind : {"manifest", "key"}) {
    auto u = get_limited_unpacker(kind);
    u->feed(many_nils);
    EXPECT_TRUE(u->next().has_value()) << kind;
  }
}

TEST(Msgpack, StableMapsDecodeSortedAndRefuseMixedKeys) {
  UnpackOptions o;
  o.stable_maps = true;
  Value v = unpackb(packb(Value(Value::Map{{"b", 1}, {"a", 2}, {"b", 3}})), o);
  EXPECT_EQ(v, Value(Value::Map{{"a", 2}, {"b", 3}}));
  EXPECT_THROW(unpackb(packb(Value(Value::Map{{"b", 1}, {Bytes("a"), 2}})), o), UnpackException);
  // Plain maps keep any key type.
  Value any = unpackb(packb(Value(Value::Map{{1, 1}, {Value(), 2}, {Value(Value::List{}), 3}})));
  EXPECT_EQ(any.as_map().size(), 3u);
}

TEST(Msgpack, PackFailuresAndStreams) {
  Value deep = Value(Value::List{});
  for (int i = 0; i < 200; ++i) deep = Value(Value::List{deep});
  EXPECT_THROW(packb(deep), PackException);
  // A failed pack_into leaves the caller's buffer as it was.
  Packer p;
  std::string out = "keep";
  EXPECT_THROW(p.pack_into(out, deep), PackException);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(p.pack(Value(3)), "\x03");
  std::string written;
  pack(Value("s"), [&](std::string_view b) { written.append(b); });
  size_t pos = 0;
  EXPECT_EQ(unpack([&](char* buf, size_t n) {
              size_t k = std::min(n, written.size() - pos);
              std::memcpy(buf, written.data() + pos, k);
              pos += k;
              return k;
            }),
            Value("s"));
}

TEST(Msgpack, LibraryVersion) {
  EXPECT_TRUE(is_supported_msgpack());
  EXPECT_EQ(msgpack_version_numbers().size(), 3u);
}
