/*
 * Checks the version-1 conversion, the archive records and the upgrader table without a
 * repository. The upgraders get a null cache, which suffices because no item here is a slave whose
 * master has chunks, the one case that needs it. Chunks are put together byte by byte and items
 * from literal maps, then compared with the expected result or with the expected exception.
 */
#include "zelk/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "zelk/compress.h"
#include "zelk/helpers/errors.h"

namespace zelk {
namespace {

// Most significant byte first, as in the inner length field: be32(9) is 00 00 00 09.
std::string be32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
  return out;
}

int64_t meta_int(const StableDict& m, const char* k) { return m.at(Value(k)).as_int(); }

// The three version-1 layouts become a payload without the 2-byte header; obfuscation keeps
// its padding length with psize telling where the payload ends.
TEST(UpgraderFrom12To20, CompressedChunkLayouts) {
  // The raw stream without a type byte in front serves as the headerless legacy layout.
  std::string zlib = Compressor::create(Compressor::ID_ZLIB, 6)->raw_compress("zlib data");
  std::string lz4_header = std::string("\x01\xff", 2);
  struct Case {
    const char* what;
    std::string in, payload;
    int ctype;
    std::optional<size_t> padding;
  };
  const std::vector<Case> cases = {
      {"plain lz4", lz4_header + "PAYLOAD", "PAYLOAD", Compressor::ID_LZ4, {}},
      {"plain none, empty payload", std::string("\x00\xff", 2), "", Compressor::ID_NONE, {}},
      {"legacy zlib", zlib, zlib, Compressor::ID_ZLIB, {}},
      {"obfuscated plain", std::string("\x04\x6e", 2) + be32(9) + lz4_header + "PAYLOAD" + std::string(5, '\0'),
       "PAYLOAD", Compressor::ID_LZ4, 5},
      {"obfuscated zlib, no padding", std::string("\x04\x6e", 2) + be32(uint32_t(zlib.size())) + zlib, zlib,
       Compressor::ID_ZLIB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpgraderFrom12To20 u(nullptr);
    StableDict in;
    // Set to the full input length, header included, to show that the upgrade replaces it: for
    // plain lz4, 9 goes in and 7 comes out.
    in.set(Value("csize"), Value(int64_t(c.in.size())));
    auto [meta, data] = u.upgrade_compressed_chunk(in, c.in);
    EXPECT_EQ(data, c.payload + std::string(c.padding.value_or(0), '\0'));
    EXPECT_EQ(meta_int(meta, "ctype"), c.ctype);
    EXPECT_EQ(meta_int(meta, "clevel"), Compressor::NO_LEVEL);
    EXPECT_EQ(meta_int(meta, "csize"), int64_t(data.size()));
    EXPECT_EQ(meta.contains(Value("psize")), c.padding.has_value());
    if (c.padding) {
      EXPECT_EQ(meta_int(meta, "psize"), int64_t(c.payload.size()));
    }
    EXPECT_FALSE(meta.contains(Value("olevel")));
  }
  for (std::string bad : {std::string("\x01", 1), std::string("\x04\x6e\x00", 3),
                          std::string("\x04\x6e", 2) + be32(10) + "short", std::string("\x07\xff", 2) + "x",
                          std::string("\x04\x6e", 2) + be32(2) + std::string("\x04\x6e", 2)}) {
    UpgraderFrom12To20 u(nullptr);
    EXPECT_THROW(u.upgrade_compressed_chunk(StableDict(), bad), IntegrityError) << bad.size();
  }
}

TEST(UpgraderFrom12To20, ItemsKeepWhitelistedKeys) {
  UpgraderFrom12To20 u(nullptr);
  u.new_archive(nullptr);
  // A symlink carries `source` just as a hard-link slave does. Its mode must keep it off the slave
  // path, so no hlid may appear among the resulting keys.
  Item sym{{"path", Value("a/sym")}, {"mode", Value(int64_t(S_IFLNK | 0777))}, {"mtime", Value(int64_t(5))},
           {"source", Value("target file")}, {"nlink", Value(int64_t(1))}, {"hardlink_master", Value(false)}};
  Item out = sym;
  u.upgrade_item(out);
  // nlink and hardlink_master are gone, source has become target, and size was added by the
  // upgrade.
  EXPECT_EQ(out.keys(), (std::vector<std::string>{"path", "target", "mode", "mtime", "size"}));
  EXPECT_EQ(out.target(), "target file");
  EXPECT_EQ(out.size(), 0);

  // A master with chunks: hlid of its own path, size from the chunks; unknown keys dropped.
  Item master(Value::Map{{Value("path"), Value("a/f")}, {Value("mode"), Value(int64_t(S_IFREG | 0644))},
                         {Value("mtime"), Value(int64_t(1))}, {Value("hardlink_master"), Value(true)},
                         {Value("chunks"), Value(Value::List{Value(Value::List{Value(Bytes(std::string(32, 'c'))),
                                                                              Value(int64_t(7))})})},
                         {Value("some_old_key"), Value("x")}});
  out = master;
  u.upgrade_item(out);
  EXPECT_EQ(out.hlid(), hardlink_id_from_path("a/f").data);
  // The single chunk entry has size 7, and the size is the sum over the list.
  EXPECT_EQ(out.size(), 7);
  EXPECT_FALSE(out.contains("hardlink_master"));
  EXPECT_FALSE(out.contains("some_old_key"));

  // A slave whose master had no chunk list takes none and needs no cache.
  Item empty_master{{"path", Value("b/m")}, {"mode", Value(int64_t(S_IFIFO | 0644))}, {"mtime", Value(int64_t(1))},
                    {"hardlink_master", Value(true)}};
  // Has to run before the slave and on the same upgrader, as the remembered entry is all that
  // connects the two.
  u.upgrade_item(empty_master);
  Item slave{{"path", Value("b/s")}, {"mode", Value(int64_t(S_IFIFO | 0644))}, {"mtime", Value(int64_t(1))},
             {"source", Value("b/m")}};
  out = slave;
  // Had the master left a chunk list, the check for a non-null archive and cache would fail here.
  u.upgrade_item(out);
  EXPECT_EQ(out.hlid(), hardlink_id_from_path("b/m").data);
  EXPECT_FALSE(out.has_source());
  EXPECT_FALSE(out.has_chunks());

  // Mode is missing too, but it counts as 0 and raises no error; the absent mtime does.
  Item no_mtime{{"path", Value("no/mtime")}};
  EXPECT_THROW(u.upgrade_item(no_mtime), Error);
}

TEST(Upgraders, ArchiveMetadata) {
  // version, name and nfiles must not reach the result. chunker_params starts with a text, so no
  // algorithm name is inserted.
  ArchiveItem old{{"version", Value(1)},
                  {"name", Value("n")},
                  {"time", Value("2020-01-02T03:04:05.000006")},
                  {"cmdline", Value(Value::List{Value("zelk"), Value("it's")})},
                  {"recreate_cmdline", Value(Value::List{Value("zelk"), Value("recreate")})},
                  {"chunker_params", Value(Value::List{Value("fixed"), Value(4096), Value(0)})},
                  {"nfiles", Value(3)}};
  Value::Map m = UpgraderFrom12To20(nullptr).upgrade_archive_metadata(old);
  // The apostrophe in it's closes the quoted part, is quoted by itself and opens a new one, so
  // that a shell reads the joined line back as the same arguments.
  EXPECT_EQ(Value(m), Value(Value::Map{
                          {Value("chunker_params"), Value(Value::List{Value("fixed"), Value(4096), Value(0)})},
                          {Value("time"), Value("2020-01-02T03:04:05.000006+00:00")},
                          {Value("command_line"), Value("zelk 'it'\"'\"'s'")},
                          {Value("recreate_command_line"), Value("zelk recreate")},
                      }));

  // version, name and size are not among the keys NoOp carries over, so three of the six remain.
  ArchiveItem cur{{"version", Value(2)}, {"name", Value("n")}, {"time", Value("t")}, {"command_line", Value("c")},
                  {"size", Value(5)}, {"comment", Value("")}};
  EXPECT_EQ(Value(UpgraderNoOp(nullptr).upgrade_archive_metadata(cur)),
            Value(Value::Map{{Value("command_line"), Value("c")}, {Value("time"), Value("t")}, {Value("comment"), Value("")}}));
}

TEST(Upgraders, Table) {
  ASSERT_NE(find_upgrader("NoOp"), nullptr);
  ASSERT_NE(find_upgrader("From12To20"), nullptr);
  EXPECT_EQ(find_upgrader("NoOp")->source_version, 2);
  EXPECT_EQ(find_upgrader("From12To20")->source_version, 1);
  // Names are compared with their case, so this spelling finds nothing.
  EXPECT_EQ(find_upgrader("noop"), nullptr);
  // The temporary owner returned by make lives to the end of the full expression, so the raw
  // pointer is still valid during the cast.
  EXPECT_NE(dynamic_cast<UpgraderFrom12To20*>(find_upgrader("From12To20")->make(nullptr).get()), nullptr);
}

}  // namespace
}  // namespace zelk
