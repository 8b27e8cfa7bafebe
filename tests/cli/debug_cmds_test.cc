// The debug commands against small real repositories: dump layouts (golden texts with the
// run-dependent values masked), raw object get/put/delete/refcount, the search and the
// segment-level dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted. The numbering checks in the
// dump tests rely on this, because names with zero-padded counters then come back in counter
// order. Subdirectories are listed by name but not entered.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Values that differ between runs: times, host, user, command line, ids of records with times.
std::string mask(std::string s) {
  // The raw strings need the delimiter re because the pattern itself contains a closing
  // parenthesis followed by a quote, which would end a plain raw string. The key is kept through
  // $1 and just the value is replaced, so a key that is missing or renamed still shows up as a
  // difference from the golden text.
  s = std::regex_replace(s, std::regex(R"re("(time|time_end|timestamp)": "[^"]*")re"), "\"$1\": \"T\"");
  s = std::regex_replace(s, std::regex(R"re("(ctime|mtime|atime)": [0-9]+)re"), "\"$1\": 0");
  s = std::regex_replace(s, std::regex(R"re("(hostname|username|command_line|user|group)": "[^"]*")re"),
                         "\"$1\": \"X\"");
  s = std::regex_replace(s, std::regex(R"re("(uid|gid)": [0-9]+)re"), "\"$1\": 0");
  // Matches the JSON escape of the byte 0x7f followed by a run of hex digits, the text form of
  // binary ids and digests. The prefix is kept, so a golden text still proves that the value was
  // written in that form.
  s = std::regex_replace(s, std::regex(R"re(\\u007f[0-9a-f]+)re"), "\\u007fHEX");
  return s;
}

// googletest builds a new fixture object for each test, so every test starts from its own CliEnv
// and a newly created, unencrypted repository.
struct Debug : ::testing::Test {
  CliEnv env;
  std::string repo;
  // The order matters: zelk() passes repo in the environment and runs in the out directory, so
  // both must be set up before rcreate. The repository directory itself is left for rcreate to
  // make. A failed assertion here keeps the test body from running.
  void SetUp() override {
    repo = path("repo");
    fs::create_directories(path("tree"));
    fs::create_directories(path("out"));
    // The name is the UTF-8 form of an e with an acute accent, bytes c3 a9. The temporary stream
    // closes at the end of the statement, so the 12 bytes of content are on disk before any
    // command reads them. Several tests search for exactly this text.
    std::ofstream(path("tree/caf\xc3\xa9.txt")) << "hello world\n";
    ASSERT_EQ(zelk({"rcreate", "-e", "none"}).exit_code, 0);
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  // The options are taken by value, so the additions stay out of the caller's copy. Unless a test
  // sets cwd, commands run in the out directory, which is why relative names such as blob or
  // doc.json are later read back from there.
  RunResult zelk(std::vector<std::string> args, RunOptions o = {}) const {
    o.env.insert(o.env.begin(), {"ZELK_REPO", repo});
    o.env.insert(o.env.begin(), {"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"});
    if (o.cwd.empty()) o.cwd = path("out");
    return env.run(zelk_bin(), args, o);
  }
  // A fatal assertion inside a helper returns from the helper alone: the failure is recorded, but
  // the calling test carries on.
  void archive(const std::string& name) {
    RunResult r = zelk({"create", name, path("tree")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Reading the paths from an empty standard input gives an archive with no items, which keeps the
  // golden document short.
  void empty_archive(const std::string& name) {
    RunOptions o;
    o.stdin_data = "";
    RunResult r = zelk({"create", "--paths-from-stdin", name}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_F(Debug, DumpArchiveOfAnEmptyArchiveAndTheManifest) {
  empty_archive("empty");
  RunResult r = zelk({"debug", "dump-archive", "empty", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compares the whole masked document, including key order and indentation. A new metadata field
  // or a changed default chunker setting therefore has to be entered here as well.
  EXPECT_EQ(mask(r.out),
            "{\n"
            "    \"_name\": \"empty\",\n"
            "    \"_manifest_entry\":\n"
            "    {\n"
            "        \"id\": \"\\u007fHEX\",\n"
            "        \"time\": \"T\"\n"
            "    },\n"
            "    \"_meta\":\n"
            "    {\n"
            "        \"chunker_params\": [\n"
            "            \"buzhash\",\n"
            "            19,\n"
            "            23,\n"
            "            21,\n"
            "            4095\n"
            "        ],\n"
            "        \"command_line\": \"X\",\n"
            "        \"comment\": \"\",\n"
            "        \"hostname\": \"X\",\n"
            "        \"item_ptrs\": [],\n"
            "        \"name\": \"empty\",\n"
            "        \"nfiles\": 0,\n"
            "        \"size\": 0,\n"
            "        \"tam\": {\n"
            "            \"hmac\": \"\\u007fHEX\",\n"
            "            \"salt\": \"\\u007fHEX\",\n"
            "            \"type\": \"HKDF_HMAC_SHA512\"\n"
            "        },\n"
            "        \"time\": \"T\",\n"
            "        \"time_end\": \"T\",\n"
            "        \"username\": \"X\",\n"
            "        \"version\": 2\n"
            "    },\n"
            "    \"_items\": [\n"
            "\n"
            "    ]\n"
            "}\n");
  // The same document goes to a file; a missing archive is Archive.DoesNotExist.
  ASSERT_EQ(zelk({"debug", "dump-archive", "empty", "doc.json"}).exit_code, 0);
  // Compared without masking: the times and ids come from the stored archive, so two dumps of it
  // must agree byte for byte.
  EXPECT_EQ(read_file(path("out/doc.json")), r.out);
  RunResult missing = zelk({"debug", "dump-archive", "nosuch", "-"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(has(missing.err, "Archive nosuch does not exist")) << missing.err;

  RunResult m = zelk({"debug", "dump-manifest", "-"});
  ASSERT_EQ(m.exit_code, 0) << m.err;
  std::string man = mask(m.out);
  // The start and the end of the manifest are checked separately, which leaves whatever stands
  // between config and version open.
  EXPECT_TRUE(man.starts_with("{\n    \"archives\": {\n        \"empty\": {\n            \"id\": \"\\u007fHEX\",\n"
                              "            \"time\": \"T\"\n        }\n    },\n    \"config\": {},\n"))
      << man;
  EXPECT_TRUE(has(man, "\n    \"version\": 1\n}\n")) << man;
}

TEST_F(Debug, DumpArchiveItemsAreJsonReadyAndAscii) {
  archive("a1");
  RunResult r = zelk({"debug", "dump-archive", "a1", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The non-ASCII name as a JSON escape; a file's chunk list with the bytes id made text.
  EXPECT_TRUE(has(r.out, "caf\\u00e9.txt\"")) << r.out;
  EXPECT_TRUE(has(r.out, "\"chunks\": [\n            [\n                \"\\u007f")) << r.out;
  // The loop variable has to be unsigned. With a signed char, bytes from 0x80 up would be negative
  // and pass the comparison.
  for (unsigned char c : r.out) ASSERT_LT(c, 0x80);
  size_t items = r.out.find("\"_items\": [\n");
  // Must be fatal, since substr below throws when given npos.
  ASSERT_NE(items, std::string::npos);
  // Two items (the two directories above the file are in the archive too) separated by ",\n".
  EXPECT_TRUE(has(r.out.substr(items), "\n    },\n    {\n")) << r.out;

  RunResult d = zelk({"debug", "dump-archive-items", "a1"});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  std::vector<std::string> names = files_in(path("out"));
  // The earlier dump went to standard output, so the directory holds nothing but what this command
  // wrote. The size is asserted before names[0] is used.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("000000_[0-9a-f]{64}\\.items"))) << names[0];
  EXPECT_EQ(d.out, "Dumping " + names[0] + "\nDone.\n");
  // The plaintext of the item stream: packed item maps holding the path.
  EXPECT_TRUE(has(read_file(path("out/" + names[0])), "caf\xc3\xa9.txt"));
}

TEST_F(Debug, DumpHintsKeepsItsKeyOrderAndChangesNothing) {
  archive("a1");
  // One line per entry below the repository, with the size added for regular files. Comparing two
  // listings reveals files that were added, removed or resized, but not a rewrite that keeps the
  // size.
  auto listing = [&] {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(repo))
      all.push_back(e.path().string() + " " + (e.is_regular_file() ? std::to_string(fs::file_size(e.path())) : ""));
    std::sort(all.begin(), all.end());
    return all;
  };
  auto before = listing();
  RunResult r = zelk({"debug", "dump-hints", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t s = r.out.find("\"segments\""), c = r.out.find("\"compact\""), q = r.out.find("\"storage_quota_use\""),
         sh = r.out.find("\"shadow_index\"");
  // One check is enough for all four positions. npos is the largest size_t, so a missing segments,
  // compact or storage_quota_use makes one of the comparisons below false, while a missing
  // shadow_index would make the last one true.
  ASSERT_NE(sh, std::string::npos) << r.out;
  EXPECT_TRUE(s < c && c < q && q < sh) << r.out;
  EXPECT_TRUE(r.out.starts_with("{\n    \"segments\": {\n        \"")) << r.out;
  EXPECT_EQ(listing(), before);
}

TEST_F(Debug, PutGetDeleteAndRefcountObjects) {
  archive("a1");
  std::ofstream(path("out/blob")) << "abc";
  RunResult put = zelk({"debug", "put-obj", "blob"});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  // The id is the SHA-256 digest of the bytes.
  const std::string id = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(put.out, "object " + id + " put.\n");
  RunResult get = zelk({"debug", "get-obj", id, "back"});
  EXPECT_EQ(get.out, "object " + id + " fetched.\n");
  EXPECT_EQ(read_file(path("out/back")), read_file(path("out/blob")));

  // Ids of any other form than 64 hex digits are refused per id, never looked up.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Covers an id that is far too short, one byte short (62 digits), one byte long (66 digits), and
  // one of the right length made of non-hex characters. A refused id still leaves the exit code at
  // 0, so the message is what tells the cases apart.
  for (const std::string& bad : {std::string("abc"), id.substr(0, 62), id + "00", std::string(64, 'g')}) {
    RunResult g = zelk({"debug", "get-obj", bad, "x"});
    EXPECT_EQ(g.exit_code, 0);
    EXPECT_EQ(g.out, "object id " + bad + " is invalid.\n");
    RunResult rc = zelk({"debug", "refcount-obj", bad});
    EXPECT_EQ(rc.out, "object id " + bad + " is invalid.\n");
  }
  // Upper-case digits are accepted and find the same object, and the message repeats the id as it
  // was typed.
  EXPECT_EQ(zelk({"debug", "get-obj", upper, "x"}).out, "object " + upper + " fetched.\n");

  // The raw object is no chunk of the cache; the manifest's chunk list has archive chunks.
  RunResult rc = zelk({"debug", "refcount-obj", id});
  EXPECT_EQ(rc.out, "object " + id + " not found [info from chunks cache].\n");

  // Counts the files in the first data directory. A commit that writes a new segment raises the
  // number, so it shows whether a command changed the repository.
  auto segments = [&] { return files_in(repo + "/data/0").size(); };
  size_t n0 = segments();
  // A valid and an invalid id in one call: the bad one is reported without stopping the deletion
  // of the other.
  RunResult del = zelk({"debug", "delete-obj", id, "xyz"});
  EXPECT_EQ(del.out, "object " + id + " deleted.\nobject id xyz is invalid.\nDone.\n");
  size_t n1 = segments();
  EXPECT_GT(n1, n0);
  // Gone now: reported, and no new commit.
  RunResult again = zelk({"debug", "delete-obj", id});
  EXPECT_EQ(again.out, "object " + id + " not found.\nDone.\n");
  EXPECT_EQ(segments(), n1);
  EXPECT_EQ(zelk({"debug", "get-obj", id, "x"}).out, "object " + id + " not found.\n");
}

TEST_F(Debug, DeleteObjMakesTheCacheResynchronise) {
  archive("a1");
  std::ofstream(path("out/blob")) << "some bytes";
  RunResult put = zelk({"debug", "put-obj", "blob"});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  // The output begins with "object ", which is 7 characters, and the 64 hex digits of the id
  // follow.
  std::string id = put.out.substr(7, 64);
  ASSERT_EQ(zelk({"debug", "delete-obj", id}).exit_code, 0);
  // The cache config no longer claims to match the manifest.
  std::string cfg;
  // Looks for the cache's config anywhere below the test directory. The repository has a file of
  // the same name, so paths containing /repo/ are skipped. If nothing is found, cfg stays empty
  // and the next assertion reports it.
  for (const auto& e : fs::recursive_directory_iterator(env.dir()))
    if (e.path().filename() == "config" && e.path().string().find("/repo/") == std::string::npos) cfg = read_file(e.path());
  ASSERT_FALSE(cfg.empty());
  EXPECT_TRUE(has(cfg, "\nmanifest = \n")) << cfg;
  // The next command resynchronises quietly (no integrity warning, exit 0).
  RunResult next = zelk({"create", "a2", path("tree")});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.err, "");
}

TEST_F(Debug, DumpRepoObjsLiveAndGhost) {
  archive("a1");
  RunResult live = zelk({"debug", "dump-repo-objs"});
  ASSERT_EQ(live.exit_code, 0) << live.err;
  std::vector<std::string> names = files_in(path("out"));
  ASSERT_GE(names.size(), 4u);  // file chunk, item stream, item pointers, archive record, manifest
  for (size_t i = 0; i < names.size(); ++i) {
    // The counter starts at 0 and has no gaps, so the sorted name at position i must begin with i
    // padded to eight digits, for example 00000002_ for the third.
    char num[32];
    std::snprintf(num, sizeof num, "%08zu_", i);
    EXPECT_TRUE(names[i].starts_with(num)) << names[i];
    EXPECT_TRUE(std::regex_match(names[i], std::regex("[0-9]{8}_[0-9a-f]{64}\\.obj"))) << names[i];
  }
  // The file's plaintext is among them.
  bool found = false;
  for (const auto& n : names) found |= read_file(path("out/" + n)) == "hello world\n";
  EXPECT_TRUE(found);
  EXPECT_TRUE(live.out.ends_with("Done.\n"));

  // Files of the live dump would otherwise be counted with the ghost entries. The directory is
  // made again because it is the working directory of the next command.
  fs::remove_all(path("out"));
  fs::create_directories(path("out"));
  RunResult ghost = zelk({"debug", "dump-repo-objs", "--ghost"});
  ASSERT_EQ(ghost.exit_code, 0) << ghost.err;
  names = files_in(path("out"));
  size_t puts = 0, dels = 0, commits = 0;
  // Ghost names carry the counter, segment, offset and kind of an entry, and an id follows for
  // puts and deletes but not for commits. regex_match needs the full name to fit, so a name
  // belongs to at most one kind.
  std::regex put_re("[0-9]{8}_[0-9]+_[0-9]+_put_[0-9a-f]{64}\\.obj"), del_re("[0-9]{8}_[0-9]+_[0-9]+_del_[0-9a-f]{64}\\.obj"),
      commit_re("[0-9]{8}_[0-9]+_[0-9]+_commit\\.obj");
  std::string put_name;
  for (const auto& n : names) {
    if (std::regex_match(n, put_re)) ++puts, put_name = n;
    if (std::regex_match(n, del_re)) {
      ++dels;
      EXPECT_EQ(fs::file_size(path("out/" + n)), 0u);
    }
    if (std::regex_match(n, commit_re)) {
      ++commits;
      EXPECT_EQ(fs::file_size(path("out/" + n)), 0u);
    }
  }
  // rcreate's manifest and commit, create's objects, the old manifest's delete, the commit.
  EXPECT_GE(puts, 5u);
  EXPECT_GE(dels, 1u);
  EXPECT_EQ(commits, 2u);
  // Together with the exclusive patterns, this sum shows that no file of another form was written.
  EXPECT_EQ(puts + dels + commits, names.size());

  // --segment and --offset pick the one entry of that name.
  std::smatch m;
  // The match results point into put_name, so that string must stay unchanged while m is in use.
  // The groups are segment, offset and id. In the narrowed dump the counter starts again, so the
  // single file begins with 00000000.
  ASSERT_TRUE(std::regex_match(put_name, m, std::regex("[0-9]{8}_([0-9]+)_([0-9]+)_put_([0-9a-f]{64})\\.obj")));
  fs::remove_all(path("out"));
  fs::create_directories(path("out"));
  RunResult one = zelk({"debug", "dump-repo-objs", "--ghost", "--segment", m[1], "--offset", m[2]});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(files_in(path("out")),
            std::vector<std::string>{"00000000_" + std::string(m[1]) + "_" + std::string(m[2]) + "_put_" +
                                     std::string(m[3]) + ".obj"});
}

// After the key moved from its key file into the repository, the oldest objects still carry
// the key-file type byte, and a replayed index lists them first: the object dumps and the
// search find the key where the manifest says it is now.
TEST_F(Debug, ObjectDumpsAfterTheKeyMoved) {
  const std::string moved = path("moved");
  RunOptions pass;
  pass.env = {{"ZELK_PASSPHRASE", "secret"}};
  // Adds -r to each command because zelk() still puts the fixture's own repository into the
  // environment. The passphrase goes through the environment too.
  auto on_moved = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-r", moved});
    return zelk(args, pass);
  };
  // The archive has to be created before the key moves, so that its objects are written while the
  // key file is in use. Moving the key first would leave out the case under test.
  ASSERT_EQ(on_moved({"rcreate", "-e", "keyfile-aes-ocb"}).exit_code, 0);
  ASSERT_EQ(on_moved({"create", "a1", path("tree")}).exit_code, 0);
  ASSERT_EQ(on_moved({"key", "change-location", "repokey"}).exit_code, 0);
  // Without the index, hints and integrity files, the next command has to rebuild its index by
  // replaying the segments.
  for (const auto& e : fs::directory_iterator(moved)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("index.") || name.starts_with("hints.") || name.starts_with("integrity."))
      fs::remove(e.path());
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"debug", "dump-repo-objs"}, {"debug", "dump-repo-objs", "--ghost"}, {"debug", "search-repo-objs", "str:world"}}) {
    // The last argument differs in each of the three runs, so a failure message names the run it
    // came from.
    SCOPED_TRACE(args.back());
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    RunResult r = on_moved(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("Done.\n")) << r.out;
    if (args[1] == "search-repo-objs") {
      EXPECT_TRUE(has(r.out, "b'world'")) << r.out;
    } else {
      bool found = false;
      for (const auto& n : files_in(path("out"))) found |= read_file(path("out/" + n)) == "hello world\n";
      EXPECT_TRUE(found);
    }
  }
}

TEST_F(Debug, SearchRepoObjs) {
  archive("a1");
  RunResult r = zelk({"debug", "search-repo-objs", "str:world"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A hit is split into the bytes before, the match and the bytes after, first in hex and then as
  // text: 68656c6c6f20 is "hello " and 0a is the newline, which together make up the 12-byte file.
  // The leading number and the id vary, hence the search by pattern.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("[0-9]+ [0-9a-f]{64} #1: 68656c6c6f20 776f726c64 0a == "
                                                  "b'hello ' b'world' b'\\\\n'\n")))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Done.\n"));
  RunResult hex = zelk({"debug", "search-repo-objs", "hex:776f726c64"});
  // 776f726c64 is "world" in hex, so both notations must give identical output.
  EXPECT_EQ(hex.out, r.out);
  // In turn: no prefix, a character that is not a hex digit, an odd number of digits, and an empty
  // term in either notation.
  for (const char* bad : {"world", "hex:77x", "hex:777", "str:", "hex:"}) {
    RunResult b = zelk({"debug", "search-repo-objs", bad});
    EXPECT_EQ(b.exit_code, 2) << bad;
    EXPECT_TRUE(has(b.err, "search term needs to be hex:123abc or str:foobar style")) << bad << b.err;
  }
}

TEST_F(Debug, InfoAndConvertProfileErrors) {
  RunResult r = zelk({"debug", "info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The process id is printed as a tuple of a quoted, non-empty string, a number and 0, and it has
  // to end the output.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nProcess ID: \\('[^']+', [0-9]+, 0\\)\n$"))) << r.out;
  std::ofstream(path("out/junk")) << "not a profile";
  RunResult c = zelk({"debug", "convert-profile", "junk", "native.zprof"});
  EXPECT_EQ(c.exit_code, 2);
  EXPECT_TRUE(has(c.err, "is not a zelk execution profile")) << c.err;
  // Without a subcommand the group lists its commands and counts as a success.
  RunResult group = zelk({"debug"});
  EXPECT_EQ(group.exit_code, 0);
  EXPECT_TRUE(has(group.out, "dump-archive-items")) << group.out;
}

}  // namespace
}  // namespace zelk::test
