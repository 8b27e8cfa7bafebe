/*
 * Pins the exact text and JSON that the archive and item formatters, the key help, the JSON dump
 * helpers and the debug-dump conversion produce. Expected strings are compared byte for byte, so a
 * change in spacing, key order or escaping shows up as a failure. The formatter cases run under a
 * fixture that sets the time zone to UTC, because times are rendered in local time. Archive
 * metadata comes from a counting lambda, and item contents and reference counts come from two
 * in-memory maps reached through the closures of `ListArchive`.
 */
#include "zelk/archiver/formatters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "zelk/helpers/json.h"

namespace zelk {
namespace {

// The zone is set for the whole process and is not restored afterwards. `tzset` makes the C
// library take up the new TZ; without both calls the expected "+0000" and "22:13:20" would depend
// on the machine.
struct UtcZone : ::testing::Test {
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

std::string id32(char c) { return std::string(32, c); }

// The 5 is a microsecond part: JSON shows it as ".000005", while the default text form of a time
// drops it. Entries made with the same `idc` share an id even when their names differ.
ArchiveListEntry entry(const std::string& name, char idc = 'a') { return {name, id32(idc), utc_time(1700000000, 5)}; }

using ArchiveFormatterTest = UtcZone;

// 'a' is byte 0x61, so the 32-byte id prints as "61" repeated 32 times, 64 digits in all.
const std::string kHexA = [] {
  std::string h;
  for (int i = 0; i < 32; ++i) h += "61";
  return h;
}();

TEST_F(ArchiveFormatterTest, FormatsFixedAndArchiveKeys) {
  struct Case {
    std::string format;
    std::string expected;
  };
  // A spec applies to the rendered value: `>6` pads "arch" to "  arch", and `.8` cuts the hex id
  // to its first 8 digits. Doubled braces come out as single literal ones.
  const std::vector<Case> cases = {
      {"{archive}{NUL}", std::string("arch") + '\0'},
      {"{{archive}} {archive}", "{archive} arch"},
      {"{name:>6}|{id:.8}{TAB}{time}", "  arch|61616161\tTue, 2023-11-14 22:13:20 +0000"},
      {"{start:%Y}{SPACE}{CR}{LF}", "2023 \r\n"},
      {DEFAULT_ARCHIVE_FORMAT, "arch                                 Tue, 2023-11-14 22:13:20 +0000 [" + kHexA + "]\n"},
      {SHORT_ARCHIVE_FORMAT, "arch\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // The `{}` is an empty loader, and calling an empty `std::function` throws, so these cases
    // also show that such formats never ask for metadata.
    EXPECT_EQ(ArchiveFormatter(c.format, {}).format_item(entry("arch")), c.expected);
  }
  // An archive name with braces is a value, never a template.
  EXPECT_EQ(ArchiveFormatter("{archive}", {}).format_item(entry("a{NL}b")), "a{NL}b");
}

// The loader's result is kept per archive id: the second entry with id 'a' leaves the count at 1,
// and id 'b' raises it to 2. The host name ends in 0xff, which is not valid UTF-8 and is shown as
// "?".
TEST_F(ArchiveFormatterTest, MetadataLoadedOncePerArchiveAndJsonSafe) {
  int loads = 0;
  ArchiveMetaLoader loader = [&](const ArchiveListEntry&) {
    ++loads;
    return ArchiveMetaInfo{"host\xff", "user", "a comment", "zelk create x", utc_time(1700000100)};
  };
  ArchiveFormatter f("{hostname} {username} {comment} {end:%H:%M:%S} {command_line}", loader);
  EXPECT_EQ(f.format_item(entry("a")), "host? user a comment 22:15:00 zelk create x");
  f.format_item(entry("a"));
  EXPECT_EQ(loads, 1);
  f.format_item(entry("b", 'b'));
  EXPECT_EQ(loads, 2);
  // In JSON mode the basic keys appear although the format names just `hostname`, while the unused
  // `username` stays out. A value that is not valid UTF-8 gets a second key with its raw bytes in
  // base64, so "host\xff" survives as "aG9zdP8=".
  ArchiveFormatter j("{hostname}", loader, true);
  EXPECT_EQ(j.format_item(entry("a")),
            "{\"name\": \"a\", \"archive\": \"a\", \"id\": \"" + kHexA + "\", \"time\": \"2023-11-14T22:13:20.000005+00:00\", \"start\": \"2023-11-14T22:13:20.000005+00:00\", "
                   "\"hostname\": \"host?\", \"hostname_b64\": \"aG9zdP8=\"}\n");
  // No loader is needed for formats without metadata keys.
  EXPECT_EQ(ArchiveFormatter("{archive}", {}).format_item(entry("x")), "x");
  // Construction and formatting both stand inside the macro, so an unknown key may be rejected at
  // either point.
  EXPECT_THROW(ArchiveFormatter("{nokey}", {}).format_item(entry("x")), std::invalid_argument);
}

TEST(ArchiveFormatterHelp, KeysHelp) {
  EXPECT_EQ(ArchiveFormatter::keys_help(),
            "- archive: archive name\n- name: alias of \"archive\"\n- comment: archive comment\n"
            "- id: internal ID of the archive\n\n- start: time (start) of creation of the archive\n"
            "- time: alias of \"start\"\n- end: time (end) of creation of the archive\n"
            "- command_line: command line which was used to create the archive\n\n"
            "- hostname: hostname of host on which this archive was created\n"
            "- username: username of user who created this archive\n");
  EXPECT_EQ(BaseFormatter::keys_help().substr(0, 40), "- NEWLINE: OS dependent line separator\n-");
  std::string ih = ItemFormatter::keys_help();
  EXPECT_EQ(ih.substr(0, 16), "- type\n- mode\n- ");
  EXPECT_NE(ih.find("\n- xxh64: XXH64 checksum of this file (note: this is NOT a cryptographic hash!)\n\n"),
            std::string::npos);
}

// A tiny archive: chunk X = "hello ", Y = "world"; refcounts configurable.
struct ItemFixture : UtcZone {
  // X is referenced twice, which is how often `file()` lists it, so by default each chunk of that
  // file belongs to it alone.
  std::map<std::string, std::string> store = {{id32('X'), "hello "}, {id32('Y'), "world"}};
  std::map<std::string, uint64_t> refs = {{id32('X'), 2}, {id32('Y'), 1}};
  // The closures capture `this` and look into the maps when called. A formatter must therefore not
  // outlive the fixture, and an id missing from a map makes `at` throw.
  ListArchive archive() {
    return {"arch", "abcd", [this](const std::string& id) { return store.at(id); },
            [this](const std::string& id) { return refs.at(id); }};
  }
  // The contents are "hello hello world". Size, group and ctime stay unset so that the fallbacks
  // are exercised: 6 + 6 + 5 = 17 bytes, the gid "100" as group, and mtime in place of ctime.
  ListItem file() {
    ListItem it;
    it.path = "home/f";
    it.mode = S_IFREG | 0644;
    it.uid = 1000;
    it.gid = 100;
    it.user = "alice";
    it.chunks = ChunkList{{id32('X'), 6}, {id32('X'), 6}, {id32('Y'), 5}};
    it.mtime = 1700000000LL * 1000000000LL + 123456789;
    return it;
  }
};

TEST_F(ItemFixture, ItemKeys) {
  ListItem f = file();
  ListItem link;
  link.path = "l";
  link.target = "dest";
  link.mode = S_IFLNK | 0777;
  link.mtime = 0;
  ListItem dir;
  dir.path = "d";
  dir.mode = S_IFDIR | 01755;
  dir.user = std::nullopt;
  ListItem hardlinked = file();
  hardlinked.hlid = std::string("hi");
  struct Case {
    ListItem item;
    std::string format;
    std::string expected;
  };
  // The directory has no chunk list, so its digests are empty and its chunk count is 0. Its
  // missing uid prints as "None" but its missing user as empty text. The 123456789 ns of the
  // file's mtime round to ".123457", and the raw hlid "hi" prints as hex 6869.
  const std::vector<Case> cases = {
      {f, "{type}{mode} {user:6}|{group:6}|{size:8} {path}{extra}|{archivename} {archiveid}",
       "--rw-r--r-- alice |100   |      17 home/f|arch abcd"},
      {link, "{mode} {path}{extra} {target}", "lrwxrwxrwx l -> dest dest"},
      {dir, "{mode}|{user}|{uid}|{md5}|{xxh64}|{num_chunks}", "drwxr-xr-t||None|||0"},
      {f, "{dsize} {unique_chunks} {num_chunks}", "17 3 3"},
      {f, "{md5}", "ab601f45df5aa186ddee1d2ddb1c33c8"},
      {f, "{sha256}", "1324b38f74bf8b138258fcf2500d78fc73eb780abf0812902a0b13f884f2a4d6"},
      {f, "{xxh64}", "2003bdbacb850d57"},
      {f, "{mtime} {isomtime} {ctime:%Y}", "Tue, 2023-11-14 22:13:20 +0000 2023-11-14T22:13:20.123457+00:00 2023"},
      {f, "{health} {hlid} {flags}", "healthy  None"},
      {hardlinked, "{hlid}|{extra}|", "6869||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    ItemFormatter fm(archive(), c.format);
    EXPECT_EQ(fm.format_item(c.item), c.expected);
  }
}

// With 3 references against 2 occurrences in this file, X is also held elsewhere. That leaves Y: 5
// bytes and 1 chunk.
TEST_F(ItemFixture, DsizeCountsChunksWhoseRefcountIsThisItemsOccurrences) {
  refs[id32('X')] = 3;  // referenced elsewhere too: not unique to this item
  ItemFormatter fm(archive(), "{dsize} {unique_chunks}");
  EXPECT_EQ(fm.format_item(file()), "5 1");
  EXPECT_TRUE(ItemFormatter::format_needs_cache("{path} {dsize}"));
  EXPECT_FALSE(ItemFormatter::format_needs_cache(DEFAULT_ITEM_FORMAT));
}

// An empty chunk list differs from an absent one: the digests are computed over zero bytes instead
// of being left empty.
TEST_F(ItemFixture, EmptyFileDigestsAreOfEmptyInput) {
  ListItem e = file();
  e.chunks = ChunkList{};
  ItemFormatter fm(archive(), "{md5} {xxh64}");
  EXPECT_EQ(fm.format_item(e), "d41d8cd98f00b204e9800998ecf8427e ef46db3751d8e999");
}

// Keys such as `uid` and `healthy` are emitted although the format lacks them, while its `extra`
// and `NL` do not appear. `size` and `mtime` are present because the format uses them.
TEST_F(ItemFixture, JsonLines) {
  ListItem f = file();
  f.path = "bad\xff";
  ItemFormatter fm(archive(), DEFAULT_ITEM_FORMAT, true);
  EXPECT_EQ(fm.format_item(f),
            "{\"path\": \"bad?\", \"path_b64\": \"YmFk/w==\", \"target\": \"\", \"hlid\": \"\", \"type\": \"-\", "
            "\"mode\": \"-rw-r--r--\", \"uid\": 1000, \"gid\": 100, \"user\": \"alice\", \"group\": \"100\", "
            "\"healthy\": true, \"flags\": null, \"size\": 17, \"mtime\": \"2023-11-14T22:13:20.123457+00:00\"}\n");
}

TEST(JsonOutput, DumpPrintAndHead) {
  Value v(Value::Map{{Value("b"), Value(1)}, {Value("a"), Value(Value::List{Value("\xc3\xa9")})}});
  EXPECT_EQ(json_dump(v), "{\n    \"a\": [\n        \"\\u00e9\"\n    ],\n    \"b\": 1\n}");
  testing::internal::CaptureStdout();
  json_print(Value(Value::Map{{Value("b"), Value(2)}, {Value("a"), Value(1)}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\n    \"a\": 1,\n    \"b\": 2\n}\n");
  // This is a plain TEST without the UTC fixture, so it has to set the zone itself before a time
  // is rendered.
  setenv("TZ", "UTC", 1);
  tzset();
  Value head = basic_json_data({"00ff", "/repo", utc_time(0), "repokey-aes-ocb", std::nullopt},
                               json_local_cache("/c", Value(Value::Map{})));
  EXPECT_EQ(json_line(head),
            "{\"repository\": {\"id\": \"00ff\", \"location\": \"/repo\", \"last_modified\": "
            "\"1970-01-01T00:00:00.000000+00:00\"}, \"encryption\": {\"mode\": \"repokey-aes-ocb\"}, "
            "\"cache\": {\"path\": \"/c\", \"stats\": {}}}");
}

TEST(JsonOutput, PrepareDumpDict) {
  // The literal "\x7f" "A" is split because A is a hex digit and would otherwise join the escape.
  // The explicit length 4 keeps the leading zero bytes, which would end a C string at once. Those
  // four bytes are big-endian 5 seconds, hence 5000000000 ns.
  Value in(Value::Map{
      {Value(Bytes("k")), Value(Bytes(std::string("\x7f" "A")))},
      {Value("t"), Value(Bytes("abc"))},
      {Value("l"), Value(Value::List{Value(Bytes(std::string("\xff"))), Value(Value::Map{{Value("x"), Value(Bytes("y"))}})})},
      {Value("ts"), Value(Value::List{Value(-1), Value(Bytes(std::string("\x00\x00\x00\x05", 4)))})},
  });
  Value out = prepare_dump_dict(in);
  EXPECT_EQ(json_line(out), "{\"k\": \"\\u007f7f41\", \"t\": \"abc\", \"l\": [\"\\u007fff\", {\"x\": \"y\"}], \"ts\": 5000000000}");
}

}  // namespace
}  // namespace zelk
