/*
 * Drives the files cache through its public calls: entries are put or memorized, looked up against
 * an altered stat, saved and loaded again. The ageing test needs that round trip, because a load
 * adds one to an entry's age and a save decides which entries stay. Stats are made up in memory,
 * so lookups need no real files, while saved caches go to a temporary directory made afresh for
 * each test. The log and the environment belong to the whole process, so the tests that use them
 * drain the log first or change variables only for a scope.
 */
#include "zelk/files_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "scoped_env.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/time.h"

namespace zelk {
namespace {

// A 32-byte key, as the table's records require, used both as path hash and as chunk id. Three
// bytes carry the number, so keys are distinct for 0 to 16777215.
std::string h(int i) {
  std::string s(32, 'h');
  s[0] = char(i);
  s[1] = char(i >> 8);
  s[2] = char(i >> 16);
  return s;
}

// The fixed nanosecond parts differ, so ctime and mtime stay apart even with equal seconds: a
// ctime of 3 s is recorded as 3000000123.
struct ::stat file_stat(ino_t ino, off_t size, time_t ctime_s, time_t mtime_s = 0) {
  struct ::stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_ino = ino;
  st.st_size = size;
  st.st_ctim = {ctime_s, 123};
  st.st_mtim = {mtime_s, 456};
  return st;
}

class FilesCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-filescache-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path() { return dir + "/files"; }
  std::string dir;
};

TEST_F(FilesCacheTest, LookupPerMode) {
  // (mode, change applied to the stat, expected known, expected unchanged)
  struct Case {
    const char* mode;
    const char* change;
    bool known, unchanged;
  };
  std::vector<Case> cases = {
      {"cis", "none", true, true},    {"cis", "inode", true, false},  {"cs", "inode", true, true},
      {"cis", "size", true, false},   {"cis", "ctime", true, false},  {"cis", "mtime", true, true},
      {"ims", "mtime", true, false},  {"ims", "ctime", true, true},   {"ms", "inode", true, true},
      {"s", "ctime", true, true},     {"s", "size", true, false},     {"cr", "none", false, false},
      {"mr", "none", false, false},   {"cis", "unknown", false, false}, {"cis", "dir", false, false},
  };
  for (const auto& c : cases) {
    // A new cache for each case, since a successful lookup changes the entry it finds.
    FilesCache fc(c.mode);
    struct ::stat st = file_stat(10, 100, 1000, 2000);
    fc.memorize_file("/p", h(1), st, {h(9)});
    std::string ch = c.change;
    std::string key = h(1);
    if (ch == "inode") st.st_ino = 11;
    if (ch == "size") st.st_size = 101;
    // One nanosecond is enough to make the file count as changed.
    if (ch == "ctime") st.st_ctim.tv_nsec += 1;
    if (ch == "mtime") st.st_mtim.tv_nsec += 1;
    if (ch == "unknown") key = h(2);
    // The key is still in the table here, so the answer "not known" has to come from the file
    // type.
    if (ch == "dir") st.st_mode = S_IFDIR | 0755;
    auto [known, ids] = fc.file_known_and_unchanged("/p", key, st);
    EXPECT_EQ(known, c.known) << c.mode << " " << c.change;
    EXPECT_EQ(ids.has_value(), c.unchanged) << c.mode << " " << c.change;
    if (ids) {
      EXPECT_EQ(*ids, std::vector<std::string>{h(9)});
    }
  }
  // "cr": every file is read again, but its entry is recorded for a later "cs" run.
  FilesCache fc("cr");
  fc.memorize_file("/p", h(1), file_stat(1, 2, 3), {});
  ASSERT_TRUE(fc.get(h(1)));
  EXPECT_EQ(fc.get(h(1))->cmtime, 3000000123);
}

TEST_F(FilesCacheTest, UnchangedLookupRefreshesInodeAndAge) {
  FilesCache fc("cs");
  // The cmtime equals the ctime of the stat below (1 s and 123 ns) and the sizes agree, so in mode
  // "cs" the entry matches although the inode went from 10 to 99.
  fc.put(h(1), FileCacheEntry{5, 10, 100, 1000000123, {h(7)}});
  auto [known, ids] = fc.file_known_and_unchanged("/p", h(1), file_stat(99, 100, 1));
  ASSERT_TRUE(ids);
  EXPECT_EQ(fc.get(h(1))->age, 0u);
  EXPECT_EQ(fc.get(h(1))->inode, 99u);
}

TEST_F(FilesCacheTest, TimesClampedAlikeOnBothSides) {
  // A file dated before the epoch or far beyond the clamped range stays "unchanged".
  for (time_t t : {time_t(-5), time_t(INT64_MAX / 1000000000 + 10), time_t(1) << 40}) {
    FilesCache fc("cis");
    struct ::stat st = file_stat(1, 1, t);
    fc.memorize_file("/p", h(1), st, {h(3)});
    auto [known, ids] = fc.file_known_and_unchanged("/p", h(1), st);
    EXPECT_TRUE(ids.has_value()) << t;
    // Clamping the stored value again must not alter it, so it was already in range when recorded.
    EXPECT_EQ(fc.get(h(1))->cmtime, safe_ns(fc.get(h(1))->cmtime)) << t;
  }
}

TEST_F(FilesCacheTest, AgeingTtlAndNewestCmtimeRule) {
  {
    FilesCache fc("cis");
    fc.put(h(1), FileCacheEntry{19, 1, 1, 1, {}});  // dropped: 20 after the next load
    fc.put(h(2), FileCacheEntry{18, 2, 2, 2, {}});  // kept with age 19
    fc.put(h(3), FileCacheEntry{1, 3, 3, 3, {}});
    fc.save(path(), 20);
  }
  FilesCache fc("cis");
  fc.load(path(), std::nullopt);
  EXPECT_EQ(fc.size(), 3u);
  EXPECT_EQ(fc.get(h(1))->age, 20u);
  // This run: h(4) memorized with the run's newest ctime is not saved; h(5) older is.
  fc.memorize_file("/4", h(4), file_stat(4, 4, 500), {});
  fc.memorize_file("/5", h(5), file_stat(5, 5, 400), {});
  EXPECT_EQ(fc.newest_cmtime(), 500000000123);
  // The newest cmtime is 500 s, which h(4) equals and h(5), at 400 s, stays below. h(1) has
  // reached the TTL with age 20, while h(2) has age 19 and passes.
  std::string idata = fc.save(path(), 20);
  FilesCache back("cis");
  back.load(path(), idata);
  EXPECT_FALSE(back.get(h(1)));
  EXPECT_EQ(back.get(h(2))->age, 20u);  // stored as 19, one more load
  EXPECT_TRUE(back.get(h(3)));
  EXPECT_FALSE(back.get(h(4)));
  EXPECT_EQ(back.get(h(5))->age, 1u);
  // No file memorized: every entry seen in this run (age 0) is saved.
  FilesCache seen("cis");
  // A cmtime this close to the largest int64_t is saved only if no lower limit applies when
  // nothing was memorized.
  seen.put(h(6), FileCacheEntry{0, 6, 6, INT64_MAX - 1, {}});
  seen.save(path(), 20);
  FilesCache s2("cis");
  s2.load(path(), std::nullopt);
  EXPECT_TRUE(s2.get(h(6)));
  // A small TTL drops entries that reach it.
  FilesCache t("cis");
  t.put(h(7), FileCacheEntry{2, 7, 7, 7, {}});
  t.save(path(), 2);
  FilesCache t2("cis");
  t2.load(path(), std::nullopt);
  EXPECT_FALSE(t2.get(h(7)));
}

TEST_F(FilesCacheTest, StoredFormIsAMessagePackStream) {
  FilesCache fc("cis");
  fc.put(h(1), FileCacheEntry{0, 70000, 5, 1700000000123456789, {h(8), h(9)}});
  fc.save(path(), 20);
  std::ifstream f(path(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  Value v = unpackb(ss.str());
  // One file gives two items, the path hash and then its entry, side by side in one flat list.
  ASSERT_EQ(v.as_list().size(), 2u);
  EXPECT_EQ(v.as_list()[0].as_bytes().data, h(1));
  const auto& e = v.as_list()[1].as_list();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].as_int(), 0);
  EXPECT_EQ(e[1].as_int(), 70000);
  EXPECT_EQ(e[2].as_int(), 5);
  EXPECT_EQ(e[4].as_list().size(), 2u);
  // Known answer of one packed entry: fixarray 5, ages and sizes, a 64-bit timestamp, chunk ids.
  std::string p = FilesCache::pack_entry(FileCacheEntry{1, 2, 3, 4000000005, {}});
  // The timestamp keeps nanoseconds in the upper 30 bits and seconds in the lower 34: 4000000005
  // is 4 s and 5 ns, and 5 shifted left by 2 gives 0x14 in the first word. The length is passed
  // because the text contains zero bytes.
  EXPECT_EQ(p, std::string("\x95\x01\x02\x03\xd7\xff\x00\x00\x00\x14\x00\x00\x00\x04\x90", 15));
  EXPECT_EQ(FilesCache::unpack_entry(p)->cmtime, 4000000005);
}

TEST_F(FilesCacheTest, BadFilesWarnAndLeaveEmpty) {
  struct Case {
    std::string content;
    bool corrupt_digest;
    const char* warning;
  };
  FilesCache good("cis");
  good.put(h(1), FileCacheEntry{0, 1, 1, 1, {}});
  std::string idata = good.save(path(), 20);
  std::ifstream f(path(), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string valid = ss.str();
  std::string flipped = valid;
  flipped[5] ^= 1;  // inside the path hash: still well-formed
  // The first is cut short; the second is well-formed MessagePack but a list of three integers,
  // not of hashes and entries. Only the third needs the integrity data to be noticed.
  std::vector<Case> cases = {
      {valid.substr(0, valid.size() - 2), false, "The files cache seems invalid."},
      {"\x93\x01\x02\x03", false, "The files cache seems invalid."},
      {flipped, true, "The files cache is corrupted."},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the load.
    std::ofstream(path(), std::ios::binary) << c.content;
    testing_support::take_log();
    FilesCache fc("cis");
    fc.load(path(), c.corrupt_digest ? std::optional<std::string>(idata) : std::nullopt);
    EXPECT_EQ(fc.size(), 0u) << c.warning;
    std::string log = testing_support::take_log();
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    EXPECT_NE(log.find("Continuing without files cache - expect lower performance."), std::string::npos);
  }
  std::filesystem::remove(path());
  FilesCache fc("cis");
  testing_support::take_log();
  fc.load(path(), std::nullopt);
  EXPECT_NE(testing_support::take_log().find("The files cache can't be read."), std::string::npos);
}

TEST_F(FilesCacheTest, NamesAndTtlFromEnvironment) {
  testing::ScopedEnv e{{"ZELK_FILES_CACHE_SUFFIX", std::nullopt}, {"ZELK_FILES_CACHE_TTL", std::nullopt}};
  EXPECT_EQ(files_cache_name(), "files");
  EXPECT_EQ(files_cache_ttl(), 20);
  // Overrides the outer scope's values; the scopes end in reverse order.
  testing::ScopedEnv e2{{"ZELK_FILES_CACHE_SUFFIX", "a"}, {"ZELK_FILES_CACHE_TTL", "7"}};
  EXPECT_EQ(files_cache_name(), "files.a");
  EXPECT_EQ(files_cache_ttl(), 7);
  // The last one, DEL, lies above the printable characters, so a test for codes below 32 alone
  // would let it through.
  for (const char* bad : {"x/y", "a..b", "k=v", "a:b", "[s", "t\tb", "\x7f"}) {
    testing::ScopedEnv e3{{"ZELK_FILES_CACHE_SUFFIX", bad}};
    EXPECT_THROW(files_cache_name(), Error) << bad;
  }
  // The whole text must be a number: "20d" is refused despite its leading digits, and an empty
  // value does not mean the default.
  for (const char* bad : {"", "x", "1.5", "20d"}) {
    testing::ScopedEnv e4{{"ZELK_FILES_CACHE_TTL", bad}};
    EXPECT_THROW(files_cache_ttl(), Error) << bad;
  }
  std::ofstream(dir + "/files.zz") << "";
  EXPECT_EQ(discover_files_cache_name(dir), std::optional<std::string>("files.zz"));
  // A directory that does not exist gives no name instead of an exception.
  EXPECT_EQ(discover_files_cache_name(dir + "/none"), std::nullopt);
}

}  // namespace
}  // namespace zelk
