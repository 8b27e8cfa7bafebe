/*
 * Checks items and other stored records against their msgpack form: values are built or packed by
 * hand, decoded, and compared with the original and often with the exact bytes. A second group
 * feeds such bytes to the streaming decoder in pieces of several lengths and expects the result of
 * decoding them whole, refusals included. The last group compares pairs of items and reads the
 * resulting change texts and JSON. Small builders supply ids, items and chunk contents, and no
 * test depends on state left by another.
 */
#include "zelk/item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "zelk/constants.h"
#include "testsupport.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/parseformat.h"

using namespace zelk;

namespace {

// A chunk id has to be 32 bytes long, or ChunkListEntry refuses it. Repeating one character gives
// such an id, and two ids differ exactly when their characters do.
std::string id32(char c) { return std::string(32, c); }

// Holds values at the edges of the stored form: a path byte that is not valid UTF-8, a time before
// the epoch (-1), a zero time, zero flags, and xattrs out of name order, one of them empty. The
// size 15 is the sum of the two chunks, 10 + 5.
Item full_item() {
  Item it;
  it.set_path("dir/f\xff");
  it.set_mode(S_IFREG | 0644);
  it.set_uid(1000);
  it.set_gid(100);
  it.set_user("u");
  it.set_group("g");
  it.set_mtime(1700000000123456789);
  it.set_atime(-1);
  it.set_ctime(0);
  it.set_chunks({ChunkListEntry(id32('a'), 10), ChunkListEntry(id32('b'), 5)});
  it.set_size(15);
  it.set_hlid(std::string(16, '\x01'));
  it.set_xattrs({{"user.z", "v"}, {"user.a", ""}});
  it.set_acl_access("user::rw-\n");
  it.set_bsdflags(0);
  return it;
}

}  // namespace

TEST(Item, RoundTripAndStoredForm) {
  Item it = full_item();
  std::string packed = it.pack();
  Item back = Item::unpack(packed);
  EXPECT_EQ(back, it);
  EXPECT_EQ(back.pack(), packed);
  EXPECT_EQ(back.path(), "dir/f\xff");
  EXPECT_EQ(back.atime(), -1);
  // The xattrs were set as user.z, user.a and come back sorted by name, so index 0 is user.a.
  EXPECT_EQ(back.xattrs()[0], (std::pair<std::string, std::string>{"user.a", ""}));
  // The known answer of a small item: fixmap 3, path str, mtime timestamp64, chunks [[bin32, 7]].
  Item small{{"path", "a"}, {"mtime", int64_t{1500000000}}};
  // Chunks are set after mtime yet stand before it in the expected bytes: packing follows a fixed
  // key order, not the order of assignment.
  small.set_chunks({ChunkListEntry(id32('\0'), 7)});
  // The time splits into 1 s and 500000000 ns. A timestamp64 keeps the nanoseconds in its upper 30
  // bits and the seconds in the lower 34, so 500000000 << 2 gives 77359400 and the second gives
  // 00000001.
  EXPECT_EQ(bin_to_hex(small.pack()),
            "83a470617468a161a66368756e6b739192c420" + bin_to_hex(id32('\0')) + "07a56d74696d65d7ff7735940000000001");
  // Times are timestamps, text keys str, byte keys bin.
  Value generic = unpackb(it.pack());
  for (const auto& [k, v] : generic.as_map()) {
    if (k == Value("mtime")) {
      // Generic decoding knows no field types, so a timestamp appears as the list [-1, data]; -1
      // is the msgpack extension type for timestamps.
      EXPECT_EQ(v.as_list()[0], Value(-1));
    }
    if (k == Value("hlid") || k == Value("acl_access")) {
      EXPECT_TRUE(v.is_bytes());
    }
    if (k == Value("path") || k == Value("user")) {
      EXPECT_TRUE(v.is_str());
    }
    if (k == Value("xattrs")) {
      EXPECT_TRUE(v.as_map()[0].second.is_none());  // empty value as nil
    }
  }
}

TEST(Item, ConvertsWhatOlderWritersStored) {
  // Byte keys, text stored as bin, bytes stored as str, a nil user, 3-element
  // chunk entries and integer times.
  Value::Map m;
  m.emplace_back(Bytes("path"), Bytes("p"));
  m.emplace_back(Bytes("hlid"), std::string("h"));
  m.emplace_back(Bytes("user"), Value());
  m.emplace_back(Bytes("mtime"), int64_t{42});
  // Reading keeps the id and the size 3 and drops the third element, 2.
  m.emplace_back(Bytes("chunks"), Value::List{Value::List{Bytes(id32('c')), 3, 2}});
  m.emplace_back(Bytes("hardlink_master"), false);
  std::string packed = packb(Value(m));
  // The same map goes in by both routes, as packed bytes and directly, and both have to apply the
  // same conversions.
  for (const Item& it : {Item::unpack(packed), Item(m)}) {
    EXPECT_EQ(it.path(), "p");
    EXPECT_EQ(it.get("path"), Value("p"));
    EXPECT_EQ(it.get("hlid"), Value(Bytes("h")));
    // A stored nil counts as an absent field, not as a present empty one.
    EXPECT_FALSE(it.has_user());
    EXPECT_EQ(it.mtime(), 42);
    EXPECT_EQ(it.chunks()[0], ChunkListEntry(id32('c'), 3));
    EXPECT_FALSE(it.hardlink_master());
  }
  // A generically decoded timestamp ([-1, data]) converts too.
  Item g(unpackb(full_item().pack()).as_map());
  EXPECT_EQ(g.mtime(), 1700000000123456789);
}

TEST(Item, TypeAndValueChecks) {
  // The tested key is added after a valid path, so a refusal can only come from that key's value.
  auto map_with = [](std::string key, Value v) {
    Value::Map m{{"path", "x"}};
    m.emplace_back(std::move(key), std::move(v));
    return packb(Value(m));
  };
  std::string bad_ts;
  {
    Packer p;
    p.begin(bad_ts);
    p.map_header(1);
    p.str("mtime");
    // Msgpack timestamps carry 4, 8 or 12 data bytes. Five bytes under type -1 are the right kind
    // of value with broken contents, hence a value error and not a type error.
    p.ext(-1, "12345");
  }
  // type_error selects the exception that is due: true for a value of the wrong kind, such as text
  // for mtime, false for the right kind with an unacceptable value, such as 2^63 for uid, one
  // above the int64 maximum.
  struct Case {
    const char* name;
    std::string packed;
    bool type_error;
  } cases[] = {
      {"path int", packb(Value(Value::Map{{"path", 1}})), true},
      {"mtime text", map_with("mtime", "now"), true},
      {"mode float", map_with("mode", 1.0), true},
      {"uid beyond int64", map_with("uid", uint64_t{1} << 63), false},
      {"chunk id 31 bytes", map_with("chunks", Value::List{Value::List{Bytes(std::string(31, 'x')), 1}}), false},
      {"chunk entry not a list", map_with("chunks", Value::List{1}), true},
      {"negative chunk size", map_with("chunks", Value::List{Value::List{Bytes(id32('x')), -1}}), false},
      {"xattr value int", map_with("xattrs", Value::Map{{Bytes("n"), 1}}), true},
      {"hardlink_master int", map_with("hardlink_master", 1), true},
      {"malformed timestamp", bad_ts, false},
      {"not a map", packb(Value(Value::List{1})), true},
      {"int key", packb(Value(Value::Map{{1, 1}})), true},
  };
  for (const auto& c : cases) {
    try {
      Item::unpack(c.packed);
      // Reached only when unpack accepts the bytes. An exception of a third kind is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << c.name;
    } catch (const ItemTypeError&) {
      EXPECT_TRUE(c.type_error) << c.name;
    } catch (const ItemValueError&) {
      EXPECT_FALSE(c.type_error) << c.name;
    }
  }
  Item it;
  EXPECT_THROW(it.set("mode", "rw"), ItemTypeError);
  EXPECT_THROW(it.set("no_such_key", 1), ItemKeyError);
}

TEST(Item, PresenceAndGenericAccess) {
  Item it{{"path", "p"}};
  // An absent field throws from the typed getter and from the generic get alike. Passing a default
  // to get avoids that, and the default is returned without being stored, so contains stays false.
  EXPECT_THROW(it.size(), ItemKeyError);
  EXPECT_THROW(it.get("size"), ItemKeyError);
  EXPECT_EQ(it.get("size", 7), Value(7));
  EXPECT_FALSE(it.contains("size"));
  it.update({{"size", 3}, {"mode", 0755}});
  EXPECT_EQ(it.size(), 3);
  it.del("size");
  EXPECT_FALSE(it.has_size());
  EXPECT_THROW(it.del("size"), ItemKeyError);
  EXPECT_EQ(it.keys(), (std::vector<std::string>{"path", "mode"}));
  EXPECT_EQ(it.as_dict(), Value(Value::Map{{"path", "p"}, {"mode", 0755}}));
}

TEST(Item, UnknownKeysAreKeptAndPackedBack) {
  std::string packed;
  Packer p;
  p.begin(packed);
  p.map_header(3);
  p.str("path");
  p.str("p");
  p.str("future");
  p.ext(5, "xyz");
  p.str("other");
  p.bin("b");
  Item it = Item::unpack(packed);
  EXPECT_TRUE(it.contains("future"));
  // The extension is exposed as the list [type, data], yet packing has to write the extension
  // again and not a list, or the byte comparison below fails.
  EXPECT_EQ(it.get("future"), Value(Value::List{5, Bytes("xyz")}));
  EXPECT_EQ(it.pack(), packed);
  it.del("other");
  EXPECT_FALSE(it.contains("other"));
}

TEST(Item, SizesAndPlaceholders) {
  Item it{{"path", "p"}};
  EXPECT_EQ(it.get_size(), 0);
  it.set_chunks({ChunkListEntry(id32('a'), 4), ChunkListEntry(id32('b'), 6)});
  // With no stored size the chunks are added up, 4 + 6, and the plain call leaves the item
  // unchanged.
  EXPECT_EQ(it.get_size(), 10);
  EXPECT_FALSE(it.has_size());
  // A stored size wins over the chunk sum, so 99 is returned although the chunks give 10. With
  // both arguments true the sum is taken anew and replaces the stored value.
  it.set_size(99);
  EXPECT_EQ(it.get_size(), 99);
  EXPECT_EQ(it.get_size(true, true), 10);
  EXPECT_EQ(it.size(), 10);
  Item d = Item::create_deleted("gone");
  EXPECT_TRUE(d.is_deleted());
  EXPECT_EQ(d.path(), "gone");
  auto [id, size] = it.chunks()[1];
  EXPECT_EQ(id, id32('b'));
  EXPECT_EQ(size, 6u);
  EXPECT_THROW(ChunkListEntry("short", 1), ItemValueError);
}

TEST(Item, TruncatedAndGarbageStreams) {
  std::string packed = full_item().pack();
  // Every proper prefix is incomplete: a clean UnpackException, never a crash.
  for (size_t n = 0; n < packed.size(); ++n) EXPECT_THROW(Item::unpack(packed.substr(0, n)), UnpackException) << n;
  // A stream of items cut anywhere decodes once the rest is fed.
  std::string stream = packed + packed;
  // The cuts fall after the first byte, one byte before the first item ends, and three bytes into
  // the second item.
  for (size_t cut : {size_t{1}, packed.size() - 1, packed.size() + 3}) {
    Unpacker u;
    u.feed(stream.substr(0, cut));
    std::vector<Item> got;
    MsgObject o;
    while (u.next_object(o)) got.push_back(Item::from_object(o));
    u.feed(stream.substr(cut));
    while (u.next_object(o)) got.push_back(Item::from_object(o));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], full_item());
  }
  EXPECT_THROW(Item::unpack("\xc1"), UnpackException);
  // The value's header claims 2^32 - 1 bytes and none follow, so this is incomplete input. The 11
  // bytes are one for the map, five for the key and five for the header.
  EXPECT_THROW(Item::unpack(std::string("\x81\xa4path\xdb\xff\xff\xff\xff", 11)), UnpackException);
}

// Items fed in pieces of every size, an item of many chunks among them: each decodes as it
// does whole, chunk entries of every stored form included, and packs back to its bytes.
TEST(ItemStreamUnpacker, PiecesOfAnySizeDecodeAsWholeItems) {
  Item many{{"path", "big"}, {"mtime", int64_t{7}}};
  ChunkList chunks, healthy;
  // The sizes take msgpack integers of different widths: i = 0 gives 0 in one byte, i = 1 gives
  // 977 in 16 bits, i = 68 gives 66436 in 32 bits. Entries therefore differ in length, and piece
  // edges fall at shifting places in them.
  for (uint64_t i = 0; i < 3000; ++i) chunks.emplace_back(id32(char(i)), i * 977 % 70000);
  chunks.emplace_back(id32('z'), uint64_t(MAX_DATA_SIZE));  // a size beyond 16 bits
  for (uint64_t i = 0; i < 40; ++i) healthy.emplace_back(id32(char('A' + i)), i);
  many.set_chunks(chunks);
  many.set_chunks_healthy(healthy);
  // The stored size need not equal the chunk sum, but it may not be below the number of entries;
  // 12345 is above the 3001 chunks.
  many.set_size(12345);
  // Older forms: a 3-element entry and a text id; the entry keeps id and size.
  Value::Map older{{"path", "old"}, {"mtime", 1}};
  older.emplace_back("chunks", Value::List{Value::List{Bytes(id32('c')), 3, 2}, Value::List{id32('d'), 4}});
  const std::vector<std::string> packed = {full_item().pack(), many.pack(), packb(Value(older)),
                                           Item{{"path", "e"}, {"mtime", 0}}.pack()};
  std::string stream;
  for (const auto& p : packed) stream += p;
  // A packed entry with a size below 128 is 36 bytes long: one for the list, two for the id's
  // header, 32 for the id and one for the size.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{36}, size_t{4096}, stream.size()}) {
    ItemStreamUnpacker u;
    std::vector<Item> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      u.feed(std::string_view(stream).substr(at, piece));
      // Draining until false matters for the count below: a large piece can complete several items
      // at once, and any not yet taken would still be buffered.
      while (u.next(got)) {
      }
      if (at + piece < stream.size()) {
        size_t whole = 0;
        // Items come out in stream order, so the lengths of the first got.size() entries add up to
        // the bytes consumed. The rest belongs to the unfinished item: five bytes into the second
        // item, buffered() is 5.
        for (size_t i = 0; i < got.size(); ++i) whole += packed[i].size();
        EXPECT_EQ(u.buffered(), std::min(at + piece, stream.size()) - whole) << piece;
      }
    }
    EXPECT_EQ(u.buffered(), 0u);
    ASSERT_EQ(got.size(), packed.size()) << piece;
    for (size_t i = 0; i < packed.size(); ++i) EXPECT_EQ(got[i], Item::unpack(packed[i])) << piece << " " << i;
    EXPECT_EQ(got[1].pack(), packed[1]);
    EXPECT_EQ(got[1].chunks(), chunks);
    EXPECT_EQ(got[2].chunks()[1], ChunkListEntry(id32('d'), 4));
  }
  // What the whole decoding refuses, the streamed one refuses too.
  Value::Map bad{{"path", "x"}};
  bad.emplace_back("chunks", Value::List{Value::List{Bytes(id32('c')), -1}});
  Value::Map not_list{{"path", "x"}, {"chunks", 5}};
  Value::Map bad_time{{"path", "x"}, {"mtime", "yesterday"}};
  // It is passed over whole: the item after it decodes.
  const std::string after = Item{{"path", "after"}, {"mtime", 3}}.pack();
  for (const std::string& b : {packb(Value(bad)), packb(Value(not_list)), packb(Value(bad_time)),
                               packb(Value(Value::List(20, Value(int64_t{7}))))}) {
    ItemStreamUnpacker u;
    std::vector<Item> got;
    // Each of these values is longer than eight bytes, so the first call has to wait for more
    // input and not throw.
    u.feed(b.substr(0, 8));
    EXPECT_FALSE(u.next(got));
    u.feed(b.substr(8) + after);
    // The call that throws also has to move past the bad value, or the next call would meet the
    // same bytes again.
    EXPECT_THROW(u.next(got), ItemFormatError);
    ASSERT_TRUE(u.next(got));
    EXPECT_EQ(got.back().path(), "after");
    EXPECT_EQ(u.buffered(), 0u);
  }
}

// A chunk list no writer makes is refused as damage, whole or in pieces, and the decoder
// hands out nothing of the item: more entries than the declared size has bytes (a chunk
// holds at least one), or an entry of more than a chunk can hold.
TEST(ItemStreamUnpacker, ChunkListsNoWriterMakesAreRefused) {
  // listed is the size given to each entry, size the one stored for the whole item, and healthy
  // puts the long list in chunks_healthy.
  struct Case {
    const char* name;
    size_t entries;
    int64_t size;
    uint64_t listed;
    bool healthy;
    bool refused;
  };
  // The limit compares the number of entries with the stored size, not with the sum of their
  // sizes: 60 entries of size 0 pass under 60000, while 5001 entries of one byte fail under 5000.
  const Case cases[] = {{"one byte each", 5000, 5000, 1, false, false},
                        {"listed as nothing, size to spare", 60, 60000, 0, false, false},
                        {"empty list of an empty file", 0, 0, 0, false, false},
                        {"most a chunk holds", 3, 3 * MAX_DATA_SIZE, uint64_t(MAX_DATA_SIZE), false, false},
                        {"more entries than bytes", 5001, 5000, 1, false, true},
                        {"entries for an empty file", 60, 0, 0, false, true},
                        {"healthy list too long", 5001, 5000, 1, true, true},
                        {"an entry beyond a chunk", 3, 3 * MAX_DATA_SIZE, uint64_t(MAX_DATA_SIZE) + 1, false, true}};
  for (const Case& c : cases) {
    Item it{{"path", "f"}, {"mtime", 1}};
    ChunkList list;
    for (size_t i = 0; i < c.entries; ++i) list.emplace_back(id32(char(i)), c.listed);
    if (c.healthy) {
      // The plain list keeps just two entries, well within the limits, so a refusal here comes
      // from the healthy list.
      it.set_chunks(ChunkList(list.begin(), list.begin() + 2));
      it.set_chunks_healthy(list);
    } else {
      it.set_chunks(list);
    }
    it.set_size(c.size);
    const std::string stream = it.pack() + Item{{"path", "next"}, {"mtime", 2}}.pack();
    for (size_t piece : {stream.size(), size_t{100}}) {
      ItemStreamUnpacker u;
      std::vector<Item> got;
      bool threw = false;
      // The feeding loop is inside the try, so the first refusal ends it and the valid second item
      // is not reached. That is why a refused case expects no items at all, not one.
      try {
        for (size_t at = 0; at < stream.size(); at += piece) {
          u.feed(std::string_view(stream).substr(at, piece));
          while (u.next(got)) {
          }
        }
      } catch (const IntegrityError& e) {
        threw = true;
        EXPECT_TRUE(std::string(e.what()).find("item 'f': ") != std::string::npos) << e.what();
      }
      EXPECT_EQ(threw, c.refused) << c.name << " " << piece;
      EXPECT_EQ(got.size(), c.refused ? 0u : 2u) << c.name << " " << piece;
    }
  }
}

// Values that span many pieces (an unknown key's long list, nested containers, a long text,
// chunk entries of an older form, a value that is no item) decode as they do whole, each
// piece read once whatever the number of pieces.
TEST(ItemStreamUnpacker, ValuesSpreadOverManyPiecesDecodeAsWhole) {
  Value::List ints, nested, older;
  // Values up to 127 fit in one msgpack byte and 128 to 199 need two, so piece edges can also fall
  // inside an integer.
  for (int64_t i = 0; i < 300000; ++i) ints.emplace_back(i % 200);
  for (int i = 0; i < 2000; ++i) nested.emplace_back(Value::List{Value::List{i, "x"}, Value::Map{{"k", i}}});
  for (int i = 0; i < 3000; ++i) older.emplace_back(Value::List{Bytes(id32(char(i))), i, 7});
  Value::Map m{{"path", "p"}, {"mtime", 1}};
  m.emplace_back("ints", ints);
  m.emplace_back("chunks", older);
  m.emplace_back("nested", nested);
  m.emplace_back("text", std::string(300000, 't'));
  // A length of 70000 does not fit in 16 bits, so this key needs the header with a 32-bit length.
  m.emplace_back(std::string(70000, 'k'), "a long key");
  // The entry sizes run from 0 to 2999 and add up to 4498500, which is also far above the 3000
  // entries.
  m.emplace_back("size", 3000 * 2999 / 2);
  const std::string item = packb(Value(m)), tail = Item{{"path", "after"}, {"mtime", 2}}.pack();
  const Item whole = Item::unpack(item);
  ASSERT_EQ(whole.chunks().size(), 3000u);
  // A value that is no map, spread over pieces too: refused once it is complete.
  const std::string other = packb(Value(ints));
  for (size_t piece : {size_t{4096}, size_t{333}}) {
    ItemStreamUnpacker u;
    std::vector<Item> got;
    // The large item comes twice with a small one between, so state left over from the first would
    // show in the last.
    const std::string stream = item + tail + item;
    for (size_t at = 0; at < stream.size(); at += piece) {
      u.feed(std::string_view(stream).substr(at, piece));
      while (u.next(got)) {
      }
    }
    EXPECT_EQ(u.buffered(), 0u);
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0], whole);
    // The comparison is with the packing of whole, not with the input bytes, because the 3-element
    // chunk entries are written back with two.
    EXPECT_EQ(got[0].pack(), whole.pack());
    EXPECT_EQ(got[1].path(), "after");
    EXPECT_EQ(got[2], whole);

    ItemStreamUnpacker v;
    bool refused = false;
    // Every piece but the last has to return false: the list is refused at its end, not at its
    // first byte, and the loop stops there.
    for (size_t at = 0; at < other.size() && !refused; at += piece) {
      v.feed(std::string_view(other).substr(at, piece));
      if (at + piece < other.size()) {
        EXPECT_FALSE(v.next(got));
      } else {
        EXPECT_THROW(v.next(got), ItemFormatError);
        refused = true;
      }
    }
    EXPECT_TRUE(refused);
  }
}

TEST(Records, SchemaRecords) {
  // ArchiveItem from a plain map with older byte strings.
  Value::Map am{{"version", 2},
                {"name", Bytes("a1")},
                {"item_ptrs", Value::List{Bytes(id32('i'))}},
                {"cmdline", Value::List{Bytes("zelk"), "create"}},
                {"command_line", "zelk create"},
                {"time", "2023-05-01T10:20:30.123456+00:00"},
                {"tam", Value::Map{{"type", "HKDF_HMAC_SHA512"}}}};
  ArchiveItem a(am);
  EXPECT_EQ(a.name(), "a1");
  EXPECT_EQ(a.cmdline(), (Value::List{"zelk", "create"}));
  EXPECT_TRUE(a.contains("tam"));
  EXPECT_FALSE(a.has_comment());
  EXPECT_THROW(a.comment(), ItemKeyError);
  // Memory for the decoded object belongs to the zone, so the zone has to live at least as long as
  // the object is read.
  msgpack::zone za;
  ArchiveItem back = ArchiveItem::from_object(unpackb_object(a.pack(), za));
  EXPECT_EQ(back, a);
  // Text is not converted to a number, even when it spells one.
  EXPECT_THROW(ArchiveItem({{"version", "2"}}), ItemTypeError);

  // ManifestItem: archive and config maps in StableDict order, packed that way.
  ManifestItem m{{"version", 1},
                 {"archives", Value::Map{{"b", Value::Map{{"time", "t"}, {"id", Bytes(id32('b'))}}},
                                         {"a", Value::Map{{"id", Bytes(id32('a'))}, {"time", "t"}}}}},
                 {"config", Value::Map{{"tam_required", true}}},
                 {"item_keys", Value::List{"path"}}};
  // The archives were given as b, a and are sorted on construction, before any packing.
  EXPECT_EQ(m.archives()[0].first, Value("a"));
  msgpack::zone z;
  ManifestItem m2 = ManifestItem::from_object(unpackb_object(m.pack(), z));
  EXPECT_EQ(m2, m);
  // Nested maps of a decoded manifest come sorted as well.
  EXPECT_EQ(m2.archives()[1].second.as_map()[0].first, Value("id"));

  // Key: chunk_seed is signed 32 bits.
  KeyRecord k{{"version", 2}, {"repository_id", Bytes(id32('r'))}, {"crypt_key", Bytes(std::string(64, 'c'))},
        {"id_key", Bytes(id32('k'))}, {"chunk_seed", -5}, {"tam_required", true}};
  EXPECT_EQ(KeyRecord::from_object(unpackb_object(k.pack(), z)), k);
  EXPECT_EQ(k.chunk_seed(), -5);
  // 2^31 is one above the largest signed 32-bit value, 2147483647, so the kind is right and the
  // range is wrong.
  EXPECT_THROW(k.set_chunk_seed(int64_t{1} << 31), ItemValueError);
  // An integer is not taken for a bool, not even 1.
  EXPECT_THROW(k.set_tam_required(1), ItemTypeError);

  EncryptedKey e{{"version", 1}, {"algorithm", "argon2 chacha20-poly1305"}, {"salt", Bytes(std::string(16, 's'))},
                 {"data", Bytes("d")}, {"argon2_time_cost", 3}, {"argon2_memory_cost", 65536},
                 {"argon2_parallelism", 4}, {"argon2_type", "id"}};
  EncryptedKey e2 = EncryptedKey::from_object(unpackb_object(e.pack(), z));
  EXPECT_EQ(e2, e);
  EXPECT_FALSE(e2.has_hash());
  EXPECT_EQ(e2.argon2_memory_cost(), 65536);
}

TEST(Records, WantBytes) {
  EXPECT_EQ(want_bytes(Value(Bytes("\x01"))), Bytes("\x01"));
  // Text turns into the same bytes unchanged, with no check that it is valid UTF-8.
  EXPECT_EQ(want_bytes(Value("\xff")), Bytes("\xff"));
  EXPECT_THROW(want_bytes(Value(1)), ItemTypeError);
}

namespace {

// Hands out the pieces one per call, then nullopt on each further call. The position sits in
// shared state, so copies of the source advance together and a used source cannot be replayed;
// each comparison needs a new one.
ChunkSource source_of(std::vector<std::string> pieces) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(pieces), 0);
  return [state]() -> std::optional<std::string> {
    if (state->second >= state->first.size()) return std::nullopt;
    return state->first[state->second++];
  };
}

// Builds a regular file whose stored size is the sum of its chunks. Owner and times are the same
// on each call, so two such files differ in their chunks alone.
Item file(std::vector<ChunkListEntry> chunks) {
  Item it{{"path", "f"}, {"mode", S_IFREG | 0644}, {"mtime", 0}, {"uid", 1}, {"gid", 1}};
  it.set_chunks(std::move(chunks));
  it.get_size(true);
  return it;
}

std::vector<std::string> texts(const ItemDiff& d) {
  std::vector<std::string> r;
  for (const auto& c : d.changes()) r.push_back(c.text);
  return r;
}

}  // namespace

TEST(ItemDiffTest, Changes) {
  Item f1 = file({ChunkListEntry(id32('a'), 10), ChunkListEntry(id32('b'), 5)});
  Item f2 = file({ChunkListEntry(id32('a'), 10), ChunkListEntry(id32('c'), 7)});
  // The last argument true lets chunk ids stand for contents, so no sources are needed and null
  // ones are passed.
  EXPECT_TRUE(ItemDiff(f1, f1, nullptr, nullptr, true).equal());
  ItemDiff mod(f1, f2, nullptr, nullptr, true);
  // Chunk a is in both files and does not count. Chunk c brings 7 bytes and chunk b takes 5 away.
  EXPECT_EQ(texts(mod), (std::vector<std::string>{"+7 B -5 B"}));
  EXPECT_EQ(mod.changes()[0].json, Value(Value::Map{{"type", "modified"}, {"added", 7}, {"removed", 5}}));

  // By contents: equal bytes with other chunk boundaries are equal; other bytes are not.
  Item g1 = file({ChunkListEntry(id32('x'), 4)});
  Item g2 = file({ChunkListEntry(id32('y'), 2), ChunkListEntry(id32('z'), 2)});
  EXPECT_TRUE(ItemDiff(g1, g2, source_of({"abcd"}), source_of({"ab", "cd"}), false).equal());
  // With contents read instead of ids, the change is reported without byte counts.
  EXPECT_EQ(texts(ItemDiff(g1, g2, source_of({"abcd"}), source_of({"ab", "cX"}), false)),
            (std::vector<std::string>{"modified"}));

  Item d = Item::create_deleted("f");
  // A deleted placeholder on the left turns the whole file into an addition of 10 + 5 bytes; on
  // the right, into a removal of the same size.
  EXPECT_EQ(texts(ItemDiff(d, f1, nullptr, nullptr, true)), (std::vector<std::string>{"added 15 B"}));
  EXPECT_EQ(ItemDiff(f1, d, nullptr, nullptr, true).changes()[0].json,
            Value(Value::Map{{"type", "removed"}, {"size", 15}}));
  Item dir{{"path", "d"}, {"mode", S_IFDIR | 0755}, {"mtime", 0}};
  EXPECT_EQ(texts(ItemDiff(Item::create_deleted("d"), dir, nullptr, nullptr, true)),
            (std::vector<std::string>{"added directory"}));

  Item f3 = f1;
  // The leading 4 is the setuid bit, shown as s in place of the owner's x.
  f3.set_mode(S_IFREG | 04755);
  f3.set_uid(2);
  f3.set_mtime(1000000000);
  ItemDiff meta(f1, f3, nullptr, nullptr, true);
  // The chunks are untouched, so only metadata is listed, in the order mode, owner, mtime. No
  // names are set, so the owner is shown by its numbers, and 1000000000 ns is one second after the
  // epoch.
  EXPECT_EQ(texts(meta), (std::vector<std::string>{"[-rw-r--r-- -> -rwsr-xr-x]", "[1:1 -> 2:1]",
                                                   "[mtime: 1970-01-01T00:00:00.000000+00:00 -> "
                                                   "1970-01-01T00:00:01.000000+00:00]"}));
  Item l1{{"path", "l"}, {"mode", S_IFLNK | 0777}, {"target", "a"}, {"mtime", 0}};
  Item l2 = l1;
  l2.set_target("b");
  // A new target gives one change whose text names neither the old target nor the new one.
  EXPECT_EQ(texts(ItemDiff(l1, l2, nullptr, nullptr, true)), (std::vector<std::string>{"changed link"}));
}
