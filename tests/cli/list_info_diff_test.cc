// The archive commands list, info and diff run as real processes on archives written
// by testprog_make_archive: item formats and JSON lines, archive details as text and
// JSON, and every kind of change diff reports, as text and as JSON lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/cli_helper.h"
#include "tree_diff.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds small archives from JSON descriptions and checks the exact text, JSON and exit codes that
// list, info and diff give for them. The fixture creates an encrypted repository before each test;
// make() then feeds a description to the archive maker on standard input, and zelk() runs the
// command line tool against the same repository through shared environment settings. The file(),
// node(), tree() and make_pair() helpers produce the descriptions, so the sizes and times expected
// in the tests come from the values written there. The last test instead lets the create command
// read real files from disk.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Times in the descriptions are integer nanoseconds since the epoch, so one second is 1000000000
// and offsets are written as multiples of kSec.
constexpr int64_t kSec = 1000000000;
constexpr int64_t T0 = 1700000000 * kSec;  // Tue, 2023-11-14 22:13:20 UTC

// googletest constructs a new fixture object for each test, so archive names such as a1 or A can
// be reused between tests without clashing.
class ArchiveCmds : public ::testing::Test {
 public:
  void SetUp() override {
    // The path must be assigned before the first zelk() call, because opts() copies it into
    // ZELK_REPO. A fatal failure in SetUp makes googletest skip the test body, so no test runs
    // without a repository.
    repo = env.dir() + "/repo";
    RunResult r = zelk({"rcreate", "-e", "repokey-blake2-chacha20-poly1305", "-r", repo});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Gathers what each child process needs: its standard input, the passphrase and the repository,
  // so commands name neither. TZ is pinned to UTC because the expected listings contain literal
  // times with a +0000 offset.
  RunOptions opts(std::string stdin_data = {}) const {
    RunOptions o;
    o.stdin_data = std::move(stdin_data);
    o.env = {{"ZELK_PASSPHRASE", "secret"}, {"TZ", "UTC"}, {"ZELK_REPO", repo}};
    return o;
  }
  RunResult zelk(const std::vector<std::string>& args) const { return env.run(zelk_bin(), args, opts()); }
  // Passes the repository and archive name as arguments and the serialized description on standard
  // input. The assertion is fatal only to this helper: if the maker fails, make() returns and the
  // calling test carries on with its next statement.
  void make(const std::string& name, const json& desc) const {
    RunResult r = env.run(testprog("make_archive"), {repo, name}, opts(desc.dump()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  CliEnv env;
  std::string repo;
};

// Describes a regular file: the leading 0100000 in the octal mode is the file type and 0644 the
// permissions. A braced list of plain strings such as {"hello ", "world"} becomes a JSON array,
// one element per chunk, so the file's size is the sum of the string lengths.
json file(const std::string& path, json chunks, int64_t mtime = T0) {
  return {{"path", path}, {"mode", 0100644}, {"user", "alice"}, {"group", "staff"}, {"uid", 1000}, {"gid", 50},
          {"mtime", mtime}, {"chunks", std::move(chunks)}};
}
// Describes an item without chunks. The caller supplies the type bits in the mode, for example
// 040755 for a directory or 0120777 for a symbolic link, and adds a target for links.
json node(const std::string& path, int64_t mode) {
  return {{"path", path}, {"mode", mode}, {"user", "alice"}, {"group", "staff"}, {"uid", 1000}, {"gid", 50},
          {"mtime", T0}};
}

// A small tree: a directory, two files sharing a chunk, a symbolic link and a hard link.
json tree() {
  json link = node("d/l", 0120777);
  link["target"] = "f";
  json f = file("d/f", {"hello ", "world"});
  f["hlid"] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  json g = file("d/g", {"hello ", "hello ", "again"});
  g["hlid"] = f["hlid"];
  return {{"items", {node("d", 040755), f, g, link}}, {"timestamp", "2023-11-14T22:13:20"}};
}

TEST_F(ArchiveCmds, ListFormatsPathsAndPatterns) {
  make("a1", tree());
  RunResult r = zelk({"list", "a1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Sizes are sums of chunk lengths: d/f is "hello " plus "world", 6 + 5 = 11, and d/g is 6 + 6 +
  // 5 = 17, with the repeated chunk counted twice. The directory and the link have no chunks and
  // show 0.
  EXPECT_EQ(r.out,
            "drwxr-xr-x alice  staff         0 Tue, 2023-11-14 22:13:20 +0000 d\n"
            "-rw-r--r-- alice  staff        11 Tue, 2023-11-14 22:13:20 +0000 d/f\n"
            "-rw-r--r-- alice  staff        17 Tue, 2023-11-14 22:13:20 +0000 d/g\n"
            "lrwxrwxrwx alice  staff         0 Tue, 2023-11-14 22:13:20 +0000 d/l -> f\n");
  EXPECT_EQ(zelk({"list", "--short", "a1"}).out, "d\nd/f\nd/g\nd/l\n");
  // PATH arguments select by prefix; patterns exclude; a PATH matching nothing is not reported.
  EXPECT_EQ(zelk({"list", "--short", "a1", "d/f", "d/l"}).out, "d/f\nd/l\n");
  EXPECT_EQ(zelk({"list", "--short", "-e", "d/g", "a1"}).out, "d\nd/f\nd/l\n");
  RunResult none = zelk({"list", "--short", "a1", "nothing"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  // The explicit length 4 keeps the trailing NUL in the expected string; building it from the
  // literal alone would stop at "d/f".
  EXPECT_EQ(zelk({"list", "--format", "{path}{NUL}", "a1", "d/f"}).out, std::string("d/f\0", 4));
  // Doubled braces stand for literal ones, so {{path}} prints as {path} and is not replaced. The
  // type of a regular file is "-", and the precision .4 cuts the hlid to its first four
  // characters, 0011.
  EXPECT_EQ(zelk({"list", "--format", "{{path}} {type}{hlid:.4}{NL}", "a1", "d/g"}).out, "{path} -0011\n");
  // The exclusion d/? drops the three entries inside d and leaves the directory itself. It has 0
  // chunks, and both hash keys expand to nothing, which leaves the two separating spaces before
  // the newline.
  EXPECT_EQ(zelk({"list", "--format", "{path} {num_chunks} {xxh64:.4} {sha256}{NL}", "a1", "d", "-e", "d/?"}).out, "d 0  \n");
  // This is the SHA-256 of "hello world", so the hash covers the whole content across the chunk
  // boundary, not single chunks.
  EXPECT_EQ(zelk({"list", "--format", "{sha256}{NL}", "a1", "d/f"}).out,
            "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9\n");

  RunResult bad = zelk({"list", "--format", "{nosuchkey}", "a1"});
  EXPECT_EQ(bad.exit_code, 2);
  RunResult missing = zelk({"list", "nosuch"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(has(missing.err, "Archive nosuch does not exist")) << missing.err;
}

// The repository caches below a cache directory (the directory itself is made at start-up).
int caches_in(const std::string& d) {
  int n = 0;
  // Iterating over a path that does not exist would throw, so a missing directory counts as 0.
  // Plain files are ignored, since is_directory() adds 1 only for subdirectories.
  if (fs::exists(d))
    for (auto& e : fs::directory_iterator(d)) n += e.is_directory();
  return n;
}

TEST_F(ArchiveCmds, ListDeduplicatedSizeOpensTheCacheOnlyWhenAsked) {
  make("a1", tree());
  const std::string cache_dir = env.dir() + "/fresh-cache";
  RunOptions o = opts();
  // make() ran with the plain opts(), without this setting, so writing the archive does not name
  // this directory. What appears in it comes from the two list runs below.
  o.env.emplace_back("ZELK_CACHE_DIR", cache_dir);
  RunResult plain = env.run(zelk_bin(), {"list", "--short", "a1"}, o);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(caches_in(cache_dir), 0);
  // "hello " occurs once in d/f and twice in d/g (three references): it counts in neither;
  // "world" and "again" are each referenced once.
  RunResult d = env.run(zelk_bin(), {"list", "--format", "{path} {dsize} {unique_chunks}{NL}", "a1", "d/f", "d/g"}, o);
  ASSERT_EQ(d.exit_code, 0) << d.err;
  EXPECT_EQ(d.out, "d/f 5 1\nd/g 5 1\n");
  EXPECT_EQ(caches_in(cache_dir), 1);
}

TEST_F(ArchiveCmds, ListJsonLines) {
  make("a1", tree());
  RunResult r = zelk({"list", "--json-lines", "a1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  // Fatal, because the indexes 1 and 3 used below would otherwise read past the end. The lines
  // follow archive order: d, d/f, d/g, d/l.
  ASSERT_EQ(lines.size(), 4u);
  json f = json::parse(lines[1]);
  EXPECT_EQ(f["path"], "d/f");
  EXPECT_EQ(f["type"], "-");
  EXPECT_EQ(f["mode"], "-rw-r--r--");
  EXPECT_EQ(f["uid"], 1000);
  EXPECT_EQ(f["user"], "alice");
  EXPECT_EQ(f["healthy"], true);
  EXPECT_EQ(f["size"], 11);
  EXPECT_EQ(f["mtime"], "2023-11-14T22:13:20.000000+00:00");
  EXPECT_FALSE(f.contains("extra"));
  EXPECT_FALSE(f.contains("health"));
  EXPECT_EQ(json::parse(lines[3])["target"], "f");
  // Insertion order on one line, path first.
  EXPECT_EQ(lines[0].rfind("{\"path\": \"d\", ", 0), 0u) << lines[0];
}

TEST_F(ArchiveCmds, InfoTextBlocksAndJson) {
  json one = tree();
  one["comment"] = "first one";
  make("a1", one);
  make("a2", {{"items", {file("x", {"xyz"})}}, {"timestamp", "2023-11-15T00:00:00"}});
  make("a3.checkpoint", {{"items", {file("y", {"partial"})}}, {"timestamp", "2023-11-16T00:00:00"}});

  RunResult r = zelk({"info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Three blocks, one empty line between two of them, none at the end; checkpoints included.
  std::vector<std::string> blocks;
  size_t pos = 0;
  // Each block ends with its own newline followed by an empty line. Taking at + 1 - pos characters
  // keeps the block's newline, and moving to at + 2 skips the separator. The remainder after the
  // last separator is pushed separately.
  for (size_t at; (at = r.out.find("\n\n", pos)) != std::string::npos; pos = at + 2) blocks.push_back(r.out.substr(pos, at + 1 - pos));
  blocks.push_back(r.out.substr(pos));
  ASSERT_EQ(blocks.size(), 3u) << r.out;
  EXPECT_NE(r.out.substr(r.out.size() - 2), "\n\n");
  const std::string& b1 = blocks[0];
  EXPECT_EQ(b1.rfind("Archive name: a1\nArchive fingerprint: ", 0), 0u) << b1;
  EXPECT_TRUE(has(b1, "\nComment: first one\nHostname: "));
  // The seconds of the end time are left open, while the start is compared in full because the
  // description fixes it.
  EXPECT_TRUE(has(b1, "\nTime (start): Tue, 2023-11-14 22:13:20 +0000\nTime (end): Tue, 2023-11-14 22:13:"));
  EXPECT_TRUE(has(b1, "\nDuration: "));
  EXPECT_TRUE(has(b1, "\nCommand line: "));
  // The count covers all four described items, including the directory and the link. The original
  // size is 11 + 17 = 28 bytes.
  EXPECT_TRUE(has(b1, "\nNumber of files: 4\nOriginal size: 28 B\nDeduplicated size: "));
  EXPECT_EQ(lines_of(b1).size(), 12u);
  EXPECT_TRUE(has(blocks[2], "Archive name: a3.checkpoint\n"));
  EXPECT_TRUE(has(blocks[1], "Number of files: 1\nOriginal size: 3 B\nDeduplicated size: ")) << blocks[1];
  // The chunk "xyz" occurs in no other archive here, so a2 must own a deduplicated size above
  // zero.
  EXPECT_FALSE(has(blocks[1], "Deduplicated size: 0 B")) << blocks[1];

  // a3.checkpoint has the latest timestamp of the three, so --last 1 picks it.
  EXPECT_EQ(lines_of(zelk({"info", "--last", "1"}).out)[0], "Archive name: a3.checkpoint");
  // a2 was made without a comment, yet its block has the same 12 lines as that of a1, so the line
  // count does not depend on a comment being set.
  EXPECT_EQ(lines_of(zelk({"info", "-a", "a2"}).out).size(), 12u);

  // The shell-style pattern a[12] matches a1 and a2 but not a3.checkpoint, hence two entries.
  RunResult j = zelk({"info", "--json", "-a", "sh:a[12]"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  json doc = json::parse(j.out);
  ASSERT_EQ(doc["archives"].size(), 2u);
  json a1 = doc["archives"][0];
  EXPECT_EQ(a1["name"], "a1");
  EXPECT_EQ(a1["comment"], "first one");
  EXPECT_EQ(a1["start"], "2023-11-14T22:13:20.000000+00:00");
  EXPECT_TRUE(a1["duration"].is_number());
  EXPECT_EQ(a1["stats"]["original_size"], 28);
  EXPECT_EQ(a1["stats"]["nfiles"], 4);
  EXPECT_TRUE(a1["stats"]["deduplicated_size"].is_number_integer());
  EXPECT_EQ(a1["id"].get<std::string>().size(), 64u);
  EXPECT_TRUE(doc.contains("cache"));
  EXPECT_TRUE(doc["repository"].contains("id"));
  EXPECT_EQ(doc["encryption"]["mode"], "repokey-blake2-chacha20-poly1305");
}

// The pair of archives holding every kind of change.
void make_pair(const ArchiveCmds& t, void (ArchiveCmds::*mk)(const std::string&, const json&) const,
               json params2) {
  // Names shared by both archives each isolate one difference, such as only the link target, only
  // the owner or only the mode; "same" is the control that must never be reported.
  json link1 = node("link", 0120777), link2 = node("link", 0120777);
  link1["target"] = "old";
  link2["target"] = "new";
  json owner2 = file("owner", {"o"});
  owner2["user"] = "bob";
  json ctime1 = file("ctime", {"c"}), ctime2 = file("ctime", {"c"});
  ctime1["ctime"] = T0;
  ctime2["ctime"] = T0 + kSec;
  json mode2 = file("mode", {"m"});
  mode2["mode"] = 0100755;
  // Ten items here against fourteen in B: eight names are shared and seven of those differ, six
  // exist only in B and two only in A, which gives the 15 diff lines the tests count.
  json a = {{"items",
             {file("same", {"s"}), file("content", {"aaaa", "bbbbbb"}), link1, file("mode", {"m"}),
              file("owner", {"o"}), ctime1, file("mtime", {"t"}), file("removed", {"rrr"}), node("removed_dir", 040755),
              file("zz_type", {"q"})}},
            {"timestamp", "2023-11-14T22:13:20"}};
  json blk = node("added_blk", 060600), chr = node("added_chr", 020600);
  json added_link = node("added_link", 0120777);
  added_link["target"] = "x";
  json b = {{"items",
             {file("same", {"s"}), file("content", {"aaaa", "ccc"}), link2, mode2, owner2, ctime2,
              file("mtime", {"t"}, T0 + 2 * kSec), node("zz_type", 040755), file("added", {"12345"}),
              node("added_dir", 040755), added_link, chr, blk, node("added_fifo", 010644)}},
            {"timestamp", "2023-11-14T22:13:21"}};
  // A discarded value means that the key is left out of B altogether, whereas a JSON null is
  // written as an explicit null. The tests rely on this difference: the first gives a diff without
  // warnings, the second one with them.
  if (!params2.is_discarded()) b["chunker_params"] = params2;
  (t.*mk)("A", a);
  (t.*mk)("B", b);
}

TEST_F(ArchiveCmds, DiffEveryChangeKindAsTextAndJsonLines) {
  make_pair(*this, &ArchiveCmds::make, json(json::value_t::discarded));
  RunResult r = zelk({"diff", "A", "B"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Without --sort, changed items come first, then added ones in B's order, then removed ones. For
  // content, the chunk "aaaa" is in both versions and cancels out, leaving "ccc" as 3 bytes added
  // and "bbbbbb" as 6 removed. A file that became a directory shows as a mode change.
  EXPECT_EQ(r.out,
            "+3 B -6 B           content\n"
            "changed link        link\n"
            "[-rw-r--r-- -> -rwxr-xr-x] mode\n"
            "[alice:staff -> bob:staff] owner\n"
            "[ctime: 2023-11-14T22:13:20.000000+00:00 -> 2023-11-14T22:13:21.000000+00:00] ctime\n"
            "[mtime: 2023-11-14T22:13:20.000000+00:00 -> 2023-11-14T22:13:22.000000+00:00] mtime\n"
            "[-rw-r--r-- -> drwxr-xr-x] zz_type\n"
            "added 5 B           added\n"
            "added directory     added_dir\n"
            "added link          added_link\n"
            "added chrdev        added_chr\n"
            "added blkdev        added_blk\n"
            "added fifo          added_fifo\n"
            "removed 3 B         removed\n"
            "removed directory   removed_dir\n");

  RunResult j = zelk({"diff", "--json-lines", "A", "B"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  std::vector<std::string> lines = lines_of(j.out);
  ASSERT_EQ(lines.size(), 15u);
  // Compared as text to pin key order and spacing; the comparisons below use parsed values and do
  // not depend on either.
  EXPECT_EQ(lines[0], "{\"path\": \"content\", \"changes\": [{\"type\": \"modified\", \"added\": 3, \"removed\": 6}]}");
  std::map<std::string, json> by_path;
  for (const std::string& l : lines) {
    json o = json::parse(l);
    by_path[o["path"]] = o["changes"];
  }
  EXPECT_EQ(by_path["link"], json::parse(R"([{"type": "changed link"}])"));
  EXPECT_EQ(by_path["mode"], json::parse(R"([{"type": "mode", "old_mode": "-rw-r--r--", "new_mode": "-rwxr-xr-x"}])"));
  EXPECT_EQ(by_path["owner"], json::parse(R"([{"type": "owner", "old_user": "alice", "old_group": "staff",
                                                "new_user": "bob", "new_group": "staff"}])"));
  EXPECT_EQ(by_path["ctime"][0]["type"], "ctime");
  EXPECT_EQ(by_path["mtime"], json::parse(R"([{"type": "mtime", "old_mtime": "2023-11-14T22:13:20.000000+00:00",
                                                "new_mtime": "2023-11-14T22:13:22.000000+00:00"}])"));
  EXPECT_EQ(by_path["added"], json::parse(R"([{"type": "added", "size": 5}])"));
  EXPECT_EQ(by_path["removed"], json::parse(R"([{"type": "removed", "size": 3}])"));
  for (auto [path, kind] : std::vector<std::pair<std::string, std::string>>{
           {"added_dir", "directory"}, {"added_link", "link"}, {"added_chr", "chrdev"}, {"added_blk", "blkdev"},
           {"added_fifo", "fifo"}})
    EXPECT_EQ(by_path[path], json::array({{{"type", "added " + kind}}})) << path;
  EXPECT_EQ(by_path["removed_dir"][0]["type"], "removed directory");
  EXPECT_FALSE(by_path.count("same"));

  // --sort orders by path text: a path only in A is not printed last.
  std::vector<std::string> sorted = lines_of(zelk({"diff", "--sort", "A", "B"}).out);
  ASSERT_EQ(sorted.size(), 15u);
  EXPECT_TRUE(has(sorted[0], " added"));
  EXPECT_TRUE(has(sorted.back(), " zz_type"));
  // The last three by path are removed, removed_dir and zz_type, so "removed", which exists only
  // in A, sits third from the end.
  EXPECT_TRUE(has(sorted[sorted.size() - 3], " removed"));

  // PATH arguments and patterns select; a PATH matching nothing is warned about (exit 1).
  EXPECT_EQ(zelk({"diff", "A", "B", "mode"}).out, "[-rw-r--r-- -> -rwxr-xr-x] mode\n");
  // The pattern hides the six added entries, so 15 - 6 = 9 lines remain.
  EXPECT_EQ(lines_of(zelk({"diff", "-e", "added*", "A", "B"}).out).size(), 9u);
  RunResult unmatched = zelk({"diff", "A", "B", "mode", "nothing"});
  EXPECT_EQ(unmatched.exit_code, 1);
  EXPECT_TRUE(has(unmatched.err, "Include pattern 'nothing' never matched.")) << unmatched.err;

  RunResult missing = zelk({"diff", "A", "nosuch"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(has(missing.err, "Archive nosuch does not exist")) << missing.err;
}

TEST_F(ArchiveCmds, DiffWithoutStoredChunkerParamsWarnsAndComparesContents) {
  make_pair(*this, &ArchiveCmds::make, json(nullptr));
  const std::string warning =
      "--chunker-params might be different between archives, diff will be slow.\n"
      "If you know for certain that they are the same, pass --same-chunker-params to override this check.\n";
  RunResult r = zelk({"diff", "A", "B", "content", "same"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, warning)) << r.err;
  // With content comparison the change is detected but no byte counts are given, unlike the "+3 B
  // -6 B" from comparing chunk ids. "same" was selected too and prints nothing, as its contents
  // are equal.
  EXPECT_EQ(r.out, "modified            content\n");
  EXPECT_EQ(zelk({"diff", "--json-lines", "A", "B", "content"}).out,
            "{\"path\": \"content\", \"changes\": [{\"type\": \"modified\"}]}\n");
  // The warning and exit code stand even when nothing differs.
  RunResult same = zelk({"diff", "A", "B", "same"});
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_EQ(same.out, "");
  // The override compares chunk ids again.
  RunResult forced = zelk({"diff", "--same-chunker-params", "A", "B", "content"});
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_EQ(forced.out, "+3 B -6 B           content\n");
}

TEST_F(ArchiveCmds, DiffWithOtherChunkerParamsWarns) {
  // The items are those of the other diff tests; B merely records explicit parameters that A's
  // description does not have, and that is enough to trigger the warning and exit code 1.
  make_pair(*this, &ArchiveCmds::make, json::parse(R"(["buzhash", 10, 23, 16, 4095])"));
  RunResult r = zelk({"diff", "--numeric-ids", "A", "B", "content"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "diff will be slow")) << r.err;
  EXPECT_EQ(r.out, "modified            content\n");
}

// Uses lstat, so a symbolic link would be described itself and not its target. The check is
// non-fatal because googletest's fatal assertions need a function returning void; on failure the
// zeroed struct is returned.
struct ::stat stat_of(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Archives made by the create command from a directory tree: listed, described and compared.
TEST_F(ArchiveCmds, CreatedArchivesListInfoAndDiff) {
  const std::string dir = env.dir() + "/";
  // Opening an existing file truncates it in place, so a rewrite keeps its inode. The temporary
  // stream is closed at the end of the statement, so the data is written out before the next
  // command reads the file.
  auto write = [&](const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(dir + rel).parent_path());
    std::ofstream(dir + rel, std::ios::binary) << data;
  };
  write("tree/a.txt", "alpha\n");
  write("tree/sub/b.txt", std::string(5000, 'b'));
  // b.txt is made the newest file, so that the files cache remembers a.txt.
  testing_support::write_newest_file(dir + "tree", "sub/b.txt", std::string(5000, 'b'));
  ASSERT_EQ(zelk({"create", "one", "tree"}).exit_code, 0);
  write("tree/sub/b.txt", std::string(6000, 'c'));
  write("tree/new.txt", "new\n");
  // The byte 0xff can never occur in valid UTF-8. The hexadecimal escape ends at the dot, which is
  // not a hexadecimal digit.
  write("tree/bad\xff.txt", "bad\n");
  // Same size and inode, new contents: only the change time tells the files cache.
  write("tree/a.txt", "ALPHA\n");
  RunResult c2 = zelk({"create", "--list", "two", "tree"});
  ASSERT_EQ(c2.exit_code, 0) << c2.err;
  EXPECT_TRUE(has(c2.err, "M tree/a.txt\n")) << c2.err;

  // The walk visits a directory's entries in inode order; on a busy file system a file made
  // later can get the lower number.
  const std::string a = "tree/a.txt\n", sub = "tree/sub\ntree/sub/b.txt\n";
  RunResult l = zelk({"list", "--short", "one"});
  ASSERT_EQ(l.exit_code, 0) << l.err;
  // The expected order is computed from the real inode numbers: either a.txt or the sub directory
  // comes first, but b.txt directly follows its directory in both cases.
  bool a_first = stat_of(dir + "tree/a.txt").st_ino < stat_of(dir + "tree/sub").st_ino;
  EXPECT_EQ(l.out, "tree\n" + (a_first ? a + sub : sub + a));
  EXPECT_EQ(zelk({"list", "--format", "{path} {size}{NL}", "one", "tree/sub/b.txt"}).out, "tree/sub/b.txt 5000\n");

  RunResult i = zelk({"info", "-a", "one"});
  ASSERT_EQ(i.exit_code, 0) << i.err;
  EXPECT_TRUE(has(i.out, "Archive name: one\n"));
  // Only a.txt and b.txt are counted; the directories tree and tree/sub are not, unlike in the
  // archives made from descriptions.
  EXPECT_TRUE(has(i.out, "\nNumber of files: 2\n")) << i.out;

  // Both archives carry the default chunker parameters: chunk ids are compared, no warning.
  RunResult d = zelk({"diff", "--sort", "one", "two", "-e", "*/tree"});
  EXPECT_EQ(d.exit_code, 0) << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(has(d.out, "added 4 B           tree/new.txt\n")) << d.out;
  // A name that is not UTF-8 shows "?" for its bad byte, as in every text output.
  EXPECT_TRUE(has(d.out, "added 4 B           tree/bad?.txt\n")) << d.out;
  // The 5000 "b" bytes were replaced by 6000 "c" bytes, so nothing is shared and both full sizes
  // are reported.
  EXPECT_TRUE(has(d.out, "+6.00 kB -5.00 kB")) << d.out;
  // Its times changed too, so a.txt's line lists those after the sizes.
  std::vector<std::string> a_lines;
  // " tree/a.txt" is 11 characters with its leading space. The length test comes first, because
  // size() - 11 is unsigned and would wrap around on a shorter line.
  for (const std::string& line : lines_of(d.out))
    if (line.size() > 11 && line.compare(line.size() - 11, 11, " tree/a.txt") == 0) a_lines.push_back(line);
  ASSERT_EQ(a_lines.size(), 1u) << d.out;
  // "alpha" and "ALPHA" with their newlines are 6 bytes each, so the whole content counts as both
  // added and removed although the size is unchanged.
  EXPECT_EQ(a_lines[0].rfind("+6 B -6 B [ctime: ", 0), 0u) << d.out;
}

}  // namespace
}  // namespace zelk::test
