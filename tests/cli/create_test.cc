// The create command run as a real process: status letters and the files cache, dry runs,
// statistics and JSON, streams from standard input and from commands, path lists, the skip
// set, unreadable files, deduplication, Ctrl-C checkpoints and the command's failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "cli/cli_helper.h"
#include "tree_diff.h"
#include "zelk/archive.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Counts matches that may overlap, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa". An empty needle matches at each position and once at the end, so the
// loop still ends.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The seed fixes the bytes, so a test sees the same contents on each run. Different seeds give
// unrelated data, which keeps files from sharing chunks by accident; a test that wants duplicates
// has to write the same contents on purpose.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Parent directories are made first because an ofstream does not create them. An existing file is
// replaced, not appended to.
void write_file(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// What the tests need of an archived item. A size of -1 means the item has no chunk list at all,
// as opposed to 0 for a list that adds up to nothing.
struct StoredItem {
  int64_t mode = 0;
  int64_t size = -1;
  bool has_user = false;
};

// Gives each test its own environment directory, an unencrypted repository and a small tree.
// Commands run as separate processes that share this environment, so whatever one run leaves in
// the repository or the cache is there for the next. Paths given to create are relative to the
// environment directory; path() turns such a name into an absolute one for the test's own file
// access.
struct Create : ::testing::Test {
  CliEnv env;
  std::string repo;
  void SetUp() override {
    ensure_logging();
    repo = path("repo");
    ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
    write_file(path("tree/a.txt"), "alpha\n");
    write_file(path("tree/sub/b.bin"), random_bytes(100000, 1));
    testing_support::write_newest_file(path("tree"), "newest", "n");
  }
  // The options come by value, so the variables added here do not leak into the caller's copy.
  // They are appended after those a test has set. The fixed time zone keeps timestamps independent
  // of the machine.
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    o.env.push_back({"TZ", "UTC"});
    o.env.push_back({"ZELK_TESTONLY_RETRY_PAUSE_SCALE", "0"});
    return env.run(zelk_bin(), args, o);
  }
  // Puts the subcommand and the repository in front and keeps the order of the rest, so arguments
  // after a "--" still reach the content or path command unchanged.
  std::vector<std::string> create(std::vector<std::string> args) const {
    std::vector<std::string> v{"create", "-r", repo};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  // Asks for checkpoints too, so a test that compares the whole list also proves that no
  // checkpoint was left behind. The names keep the order rlist prints them in, and the comparisons
  // depend on it.
  std::vector<std::string> archive_names() const {
    RunResult r = zelk({"rlist", "--consider-checkpoints", "--short", "-r", repo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }
  // The items of an archive by path, read through the library.
  std::map<std::string, StoredItem> items(const std::string& name) const {
    // Keyed by path, so the archive's item order is lost, and of two items with the same path the
    // later one wins. Tests that care about order or repeated items must look at the log or a dump
    // instead. No passphrase is supplied here, which suits the fixture's repository because it is
    // created with "-e none".
    std::map<std::string, StoredItem> out;
    Repository store(repo, {});
    store.with([&] {
      LocalRepositoryAccess access(store);
      auto manifest = Manifest::load(access, Manifest::NO_OPERATION_CHECK);
      Archive archive(*manifest, name);
      auto next = archive.iter_items();
      // The iterator is a callable that hands out one item per call and a false value after the
      // last.
      while (auto item = next()) {
        StoredItem s;
        s.mode = item->mode();
        if (item->has_chunks()) {
          // Leaves the -1 default behind before summing, so an empty file reports 0 while a
          // directory without chunks stays at -1.
          s.size = 0;
          for (const auto& c : item->chunks()) s.size += static_cast<int64_t>(c.size());
        }
        s.has_user = item->has_user();
        out[item->path()] = s;
      }
    });
    return out;
  }
  // Adds up the regular files at any depth below the data directory. Tests compare two readings,
  // since creating the repository may already have written something there.
  int64_t segment_bytes() const {
    int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(repo + "/data"))
      if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
    return n;
  }
};

// For runs on repositories whose key needs a passphrase. Creation and later use must both get
// these options, or the passphrases would not match.
RunOptions with_passphrase() {
  RunOptions o;
  o.env.push_back({"ZELK_PASSPHRASE", "pw"});
  return o;
}

RunOptions input(std::string data) {
  RunOptions o;
  o.stdin_data = std::move(data);
  return o;
}

// Runs the same tree four times against one repository and one cache. The order matters: the first
// run has to fill the files cache before the second can report "U", and the last one switches the
// cache off to get "A" back for an unchanged file.
TEST_F(Create, FilesCacheTurnsAddedIntoUnchanged) {
  RunResult r1 = zelk(create({"--list", "a1", "tree"}));
  ASSERT_EQ(r1.exit_code, 0) << r1.err;
  EXPECT_TRUE(has(r1.err, "A tree/a.txt\n")) << r1.err;
  EXPECT_TRUE(has(r1.err, "A tree/sub/b.bin\n")) << r1.err;
  EXPECT_TRUE(has(r1.err, "d tree/sub\n")) << r1.err;
  EXPECT_TRUE(has(r1.err, "d tree\n")) << r1.err;
  RunResult r2 = zelk(create({"--list", "a2", "tree"}));
  ASSERT_EQ(r2.exit_code, 0) << r2.err;
  EXPECT_TRUE(has(r2.err, "U tree/a.txt\n")) << r2.err;
  EXPECT_TRUE(has(r2.err, "U tree/sub/b.bin\n")) << r2.err;
  // --filter shows only the letters asked for.
  RunResult r3 = zelk(create({"--list", "--filter", "d", "a3", "tree"}));
  ASSERT_EQ(r3.exit_code, 0) << r3.err;
  EXPECT_FALSE(has(r3.err, "tree/a.txt")) << r3.err;
  EXPECT_TRUE(has(r3.err, "d tree\n")) << r3.err;
  // Without the files cache every file is read again.
  RunResult r4 = zelk(create({"--list", "--files-cache", "disabled", "a4", "tree"}));
  ASSERT_EQ(r4.exit_code, 0) << r4.err;
  EXPECT_TRUE(has(r4.err, "A tree/a.txt\n")) << r4.err;
  // Looks into a2, the run that reported "U": a file that was not read again must still carry its
  // complete chunk list, so its chunk sizes have to add up to the full 100000 bytes.
  auto stored = items("a2");
  ASSERT_TRUE(stored.count("tree/sub/b.bin"));
  EXPECT_EQ(stored["tree/sub/b.bin"].size, 100000);
  EXPECT_EQ(archive_names(), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
}

// Two ways to leave something out: a pattern that hits a file, and a marker file that drops the
// directory holding it. The directory goes with its contents, so neither tree/tagged nor
// tree/tagged/inner may be stored, while b.bin shows that the rest of the tree is.
TEST_F(Create, ExclusionOptions) {
  write_file(path("tree/tagged/.nobackup"), "");
  write_file(path("tree/tagged/inner"), "i");
  RunResult r = zelk(create({"--list", "-e", "*.txt", "--exclude-if-present", ".nobackup", "e1", "tree"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "- tree/a.txt\n")) << r.err;
  EXPECT_TRUE(has(r.err, "- tree/tagged\n")) << r.err;
  auto stored = items("e1");
  EXPECT_FALSE(stored.count("tree/a.txt"));
  EXPECT_FALSE(stored.count("tree/tagged"));
  EXPECT_FALSE(stored.count("tree/tagged/inner"));
  EXPECT_TRUE(stored.count("tree/sub/b.bin"));
}

TEST_F(Create, DryRunStoresNothing) {
  // Taken after rcreate, so the later comparison is about bytes added by the dry run and does not
  // expect an empty data directory.
  int64_t before = segment_bytes();
  RunResult r = zelk(create({"--dry-run", "--list", "--json", "a1", "tree", "-"}), input("data"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "+ tree/a.txt\n")) << r.err;
  EXPECT_TRUE(has(r.err, "+ tree\n")) << r.err;
  EXPECT_TRUE(has(r.err, "+ stdin\n")) << r.err;
  EXPECT_EQ(r.out, "");  // no statistics document in a dry run
  EXPECT_EQ(segment_bytes(), before);
  EXPECT_TRUE(archive_names().empty());
  // A content command is not started in a dry run.
  RunResult c = zelk(create({"-n", "--list", "--content-from-command", "a1", "--", "sh", "-c", "touch started"}));
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_TRUE(has(c.err, "+ stdin\n")) << c.err;
  // The command would run touch with a relative name, so the file would turn up in the environment
  // directory, the same place where "tree" is found.
  EXPECT_FALSE(fs::exists(path("started")));
  // --stats under --dry-run is dropped with a warning.
  RunResult s = zelk(create({"-n", "--stats", "a1", "tree"}));
  EXPECT_EQ(s.exit_code, 0) << s.err;
  EXPECT_TRUE(has(s.err, "Ignoring --stats")) << s.err;
}

TEST_F(Create, JsonDocumentAndStatsText) {
  RunResult r = zelk(create({"--json", "--comment", "first", "--timestamp", "2024-03-04T05:06:07", "j1", "tree"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["archive"]["name"], "j1");
  // rfind with position 0 is a prefix test, so a fraction or a zone offset after the seconds does
  // not matter.
  EXPECT_TRUE(std::string(doc["archive"]["start"]).rfind("2024-03-04T05:06:07", 0) == 0) << doc.dump();
  // The three files are a.txt, sub/b.bin and newest; directories are not counted.
  EXPECT_EQ(doc["archive"]["stats"]["nfiles"], 3);
  // 6 bytes of "alpha\n", 100000 of b.bin and 1 of newest make 100007. It is a lower bound, which
  // leaves room for anything else counted in the size.
  EXPECT_GE(doc["archive"]["stats"]["original_size"], 100007);
  EXPECT_EQ(doc["encryption"]["mode"], "none");
  EXPECT_TRUE(doc["cache"].contains("path"));
  EXPECT_TRUE(doc["repository"].contains("id"));
  RunResult s = zelk(create({"--stats", "s1", "tree"}));
  ASSERT_EQ(s.exit_code, 0) << s.err;
  // The text form of the statistics goes to standard error, so standard output stays empty unless
  // JSON was asked for.
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(has(s.err, "Archive name: s1")) << s.err;
  EXPECT_TRUE(has(s.err, "Number of files: 3")) << s.err;
  // The ad-hoc cache serves as well.
  RunResult a = zelk(create({"--no-cache-sync", "--json", "n1", "tree"}));
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(json::parse(a.out)["archive"]["stats"]["nfiles"], 3);
}

TEST_F(Create, StandardInputWithNameAndMode) {
  RunResult r = zelk(create({"--list", "--stdin-name", "dir/data.raw", "--stdin-mode", "0640", "s1", "-"}),
                     input("stream content"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "i dir/data.raw\n")) << r.err;
  auto stored = items("s1");
  ASSERT_TRUE(stored.count("dir/data.raw"));
  // The option gives permission bits only; the stored mode also has the regular file type, so the
  // stream extracts as a plain file.
  EXPECT_EQ(stored["dir/data.raw"].mode, S_IFREG | 0640);
  // "stream content" is 6 + 1 + 7 = 14 bytes.
  EXPECT_EQ(stored["dir/data.raw"].size, 14);
  EXPECT_FALSE(stored["dir/data.raw"].has_user);
  // Names that extraction could never place beneath its destination are refused up front.
  for (const char* bad : {"/etc/passwd", "..", "../up", "a/../../b", "a/.."}) {
    RunResult refused = zelk(create({"--stdin-name", bad, "s2", "-"}), input("x"));
    EXPECT_EQ(refused.exit_code, 2) << bad << ": " << refused.err;
    EXPECT_TRUE(has(refused.err, "argument --stdin-name: Invalid stdin name")) << refused.err;
  }
  // Only s1 is listed, so none of the refused names left an archive s2 behind.
  EXPECT_EQ(zelk({"rlist", "-r", repo, "--short"}).out, "s1\n");
}

TEST_F(Create, ContentFromCommand) {
  RunResult ok = zelk(create({"--content-from-command", "c1", "--", "sh", "-c", "printf hello"}));
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(items("c1")["stdin"].size, 5);
  // The command never sees the passphrase.
  RunOptions o;
  o.env = {{"ZELK_PASSPHRASE", "topsecret"}, {"ZELK_PASSCOMMAND", "echo x"}};
  // grep -c prints 0 but exits with status 1 when nothing matches. Without "|| true" that status
  // would make the create fail, as the c3 run below does.
  RunResult env_run = zelk(create({"--content-from-command", "c2", "--", "sh", "-c",
                                   "env | grep -c 'ZELK_PASS' || true"}), o);
  ASSERT_EQ(env_run.exit_code, 0) << env_run.err;
  EXPECT_EQ(items("c2")["stdin"].size, 2);  // "0\n"
  // A failing command leaves no archive.
  RunResult bad = zelk(create({"--content-from-command", "c3", "--", "sh", "-c", "echo data; exit 1"}));
  EXPECT_EQ(bad.exit_code, 2) << bad.err;
  EXPECT_TRUE(has(bad.err, "Command 'sh' exited with status 1")) << bad.err;
  RunResult missing = zelk(create({"--content-from-command", "c4", "--", "/nonexistent/prog"}));
  EXPECT_EQ(missing.exit_code, 2) << missing.err;
  EXPECT_TRUE(has(missing.err, "Failed to execute command: ")) << missing.err;
  // Covers both failures at once: neither c3 nor c4 exists, not even as a checkpoint.
  EXPECT_EQ(archive_names(), (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(Create, PathsFromStdinWithNulDelimiter) {
  write_file(path("cr\r"), "x");
  // Joined from pieces because a std::string built from one literal would stop at its first NUL.
  // The records are "tree/a.txt", an empty one between the two NULs, "cr\r" and "tree/sub"; the
  // last has no delimiter after it and must still be read. The option spells the delimiter as a
  // backslash and a zero, since a process argument cannot contain a NUL.
  std::string list = std::string("tree/a.txt") + '\0' + '\0' + "cr\r" + '\0' + "tree/sub";
  RunResult r = zelk(create({"--list", "--paths-from-stdin", "--paths-delimiter", "\\0", "p1"}), input(list));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto stored = items("p1");
  EXPECT_TRUE(stored.count("tree/a.txt"));
  EXPECT_TRUE(stored.count("cr\r")) << "a CR in a NUL-separated name survives";
  EXPECT_TRUE(stored.count("tree/sub"));
  EXPECT_FALSE(stored.count("tree/sub/b.bin")) << "listed directories are not descended into";
  EXPECT_TRUE(has(r.err, "d .\n")) << r.err;  // the empty record
  // Newline lists read CR LF as LF; a failed stat is a warning with "E".
  RunResult n = zelk(create({"--list", "--paths-from-stdin", "p2"}), input("tree/a.txt\r\nmissing\n"));
  EXPECT_EQ(n.exit_code, 1) << n.err;
  EXPECT_TRUE(has(n.err, "E missing\n")) << n.err;
  // Found under the name without a CR, so the line ending was stripped, and the missing neighbour
  // did not keep this file out of the archive.
  EXPECT_TRUE(items("p2").count("tree/a.txt"));
  // The same list from a command.
  RunResult c = zelk(create({"--paths-from-command", "p3", "--", "sh", "-c", "echo tree/a.txt"}));
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_TRUE(items("p3").count("tree/a.txt"));
}

TEST_F(Create, SameObjectTwiceAndOwnDirectoriesAreSkipped) {
  RunResult r = zelk(create({"--list", "t1", "tree", "./tree"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Matches the end of the line, so it would count the file under either spelling of its
  // directory. One hit means the second argument added nothing.
  EXPECT_EQ(count(r.err, "a.txt\n"), 1u) << r.err;
  // The whole test directory holds the repository and the cache: neither is stored.
  RunResult all = zelk(create({"t2", "."}));
  ASSERT_EQ(all.exit_code, 0) << all.err;
  auto stored = items("t2");
  EXPECT_TRUE(stored.count("tree/a.txt"));
  // The cache lies below base, and leaving it out must not take the parent directory with it.
  EXPECT_TRUE(stored.count("base"));
  for (const auto& [p, item] : stored) {
    // A path that starts with "repo" gives position 0, so this rejects the repository directory
    // and everything in it. A test file whose name begins with "repo" would trip it too.
    EXPECT_NE(p.rfind("repo", 0), 0u) << p;
    EXPECT_FALSE(has(p, ".cache/zelk/")) << p;
  }
}

TEST_F(Create, UnreadableFileIsAnError) {
  RunResult r;
  // Removing the permission bits does not stop root, so the two users need different files.
  // /proc/self/mem can be stat'ed and opened, but reading from offset 0 fails because nothing is
  // mapped there.
  if (geteuid() == 0) {
    // Root reads every mode; this file fails to read for anyone.
    r = zelk(create({"--list", "--paths-from-stdin", "u1"}), input("/proc/self/mem\n"));
    EXPECT_TRUE(has(r.err, "E /proc/self/mem\n")) << r.err;
  } else {
    write_file(path("tree/locked"), "secret");
    fs::permissions(path("tree/locked"), fs::perms::none);
    r = zelk(create({"--list", "u1", "tree"}));
    EXPECT_TRUE(has(r.err, "E tree/locked\n")) << r.err;
  }
  // One unreadable file lowers the result to a warning, exit code 1, and the archive is still
  // committed.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(archive_names(), std::vector<std::string>{"u1"});
}

TEST_F(Create, SecondArchiveOfSameTreeAddsAlmostNothing) {
  write_file(path("tree/big"), random_bytes(3000000, 7));
  ASSERT_EQ(zelk(create({"d1", "tree"})).exit_code, 0);
  int64_t first = segment_bytes();
  // With the files cache off, the second run has to read and chunk every file again. The small
  // growth therefore comes from recognising chunks already stored, not from skipping unchanged
  // files.
  ASSERT_EQ(zelk(create({"--files-cache", "disabled", "d2", "tree"})).exit_code, 0);
  int64_t growth = segment_bytes() - first;
  // The random 3000000 bytes do not compress, so the first archive must take more than that. The
  // limit of 30000 for the second is one percent of it and leaves room for the new archive's
  // metadata.
  EXPECT_GT(first, 3000000);
  EXPECT_LT(growth, 30000) << "first " << first;
}

// Worker threads make the archive one thread makes, in every kind of key: the same items
// in the same order with the same chunk lists, the same status lines, and every stored
// object decrypts and matches its id. Many small files, duplicates, zero runs, hard links,
// and files of many pieces; the threaded run stores first, the one-thread run re-reads.
TEST_F(Create, WorkersMakeTheArchiveOneThreadMakes) {
  // A fixed seed makes the mix repeatable. About a quarter of the drawn sizes go up to 199999
  // bytes and the others up to 5999. Every seventh file, from i = 3 on, gets the same short text
  // instead, which makes 43 duplicates among the 300.
  std::mt19937 gen(5);
  for (int i = 0; i < 300; ++i) {
    size_t n = gen() % 4 == 0 ? gen() % 200000 : gen() % 6000;
    std::string data = i % 7 == 3 ? std::string("same contents\n") : random_bytes(n, unsigned(i));
    write_file(path("mix/d" + std::to_string(i % 9) + "/f" + std::to_string(i)), data);
  }
  // 3000000 random bytes, 500000 zeros and 900000 random bytes: 4400000 in all, with a long zero
  // run between two stretches that share nothing.
  write_file(path("mix/big"), random_bytes(3000000, 11) + std::string(500000, '\0') + random_bytes(900000, 12));
  write_file(path("mix/empty"), "");
  ASSERT_EQ(::link(path("mix/d1/f1").c_str(), path("mix/hard").c_str()), 0);
  // The target is relative to mix, where the loop has already made d1/f1 from i = 1.
  fs::create_symlink("d1/f1", path("mix/link"));
  // Keeps only the item list of the dump, because fields such as the archive name differ between
  // the two runs. Arrays keep their order when written out as text, so comparing the strings also
  // compares the order of items and of chunks.
  auto items_of = [&](const std::string& r, const std::string& name) {
    RunResult d = zelk({"debug", "dump-archive", "-r", r, name, "-"}, with_passphrase());
    EXPECT_EQ(d.exit_code, 0) << d.err;
    return json::parse(d.out, nullptr, false)["_items"].dump();
  };
  for (const char* mode : {"repokey-aes-ocb", "repokey-blake2-chacha20-poly1305", "authenticated", "none"}) {
    SCOPED_TRACE(mode);
    std::string r = path(std::string("repo-") + mode);
    ASSERT_EQ(zelk({"rcreate", "-e", mode, "-r", r}, with_passphrase()).exit_code, 0);
    std::vector<RunResult> runs;
    // Both runs go to the same repository under the names w4 and w1, so the chunk ids they record
    // can be compared directly.
    for (const char* workers : {"4", "1"}) {
      RunOptions o = with_passphrase();
      o.env.push_back({"ZELK_WORKERS", workers});
      // The files cache must be off here: otherwise the second run would report "U" where the
      // first reported "A", and would copy chunk lists instead of computing them.
      runs.push_back(zelk({"create", "--list", "--files-cache", "disabled", "--chunker-params", "buzhash,10,16,12,4095",
                           "-r", r, std::string("w") + workers, "mix"},
                          o));
      EXPECT_EQ(runs.back().exit_code, 0) << runs.back().err;
    }
    EXPECT_EQ(runs[0].out, runs[1].out);
    // Compares the whole log as one string, so status lines that come out in another order fail as
    // well.
    EXPECT_EQ(runs[0].err, runs[1].err);
    // The loop's 300 files plus big and empty can give 302 such lines, so passing 300 shows that
    // the equal logs above were not merely equally empty.
    EXPECT_GT(count(runs[0].err, "A mix/"), 300u) << runs[0].err;
    std::string four = items_of(r, "w4");
    // Guards the next comparison: two dumps without items would also be equal.
    EXPECT_GT(four.size(), 30000u);
    EXPECT_EQ(four, items_of(r, "w1"));
    RunResult ck = zelk({"check", "--verify-data", "-r", r}, with_passphrase());
    EXPECT_EQ(ck.exit_code, 0) << ck.err;
  }
}

TEST_F(Create, CtrlCLeavesCheckpointAndExitTwo) {
  RunOptions o;
  // The first 300000 bytes make four whole pieces of 65536 (262144) with 37856 bytes left over, so
  // the checkpoint has data to hold. The one-second sleep gives the signal time to arrive before
  // the remaining 2000000 bytes complete the next piece.
  o.signals = {SIGINT};
  o.timeout_seconds = 60;
  // The command tells the test (through zelk's own standard output) when it is running,
  // then keeps sending data after the interrupt, which the next chunk answers with a checkpoint.
  const std::string script =
      "head -c 300000 /dev/urandom; echo ready > /proc/$PPID/fd/1; sleep 1; head -c 2000000 /dev/urandom";
  RunResult r = zelk(create({"--chunker-params", "fixed,65536", "--content-from-command", "k1", "--", "sh", "-c",
                             script}),
                     o);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "Got Ctrl-C / SIGINT.")) << r.err;
  // The exact list shows that the checkpoint is there and that the interrupted create did not also
  // commit k1.
  EXPECT_EQ(archive_names(), std::vector<std::string>{"k1.checkpoint"});
  auto stored = items("k1.checkpoint");
  EXPECT_TRUE(stored.count("stdin.zelk_part")) << stored.size();
  // The checkpoint is a complete archive: every chunk reads back and the repository checks clean.
  RunResult ex = zelk({"extract", "--dry-run", "-r", repo, "k1.checkpoint"});
  EXPECT_EQ(ex.exit_code, 0) << ex.err;
  RunResult ck = zelk({"check", "--verify-data", "-r", repo});
  EXPECT_EQ(ck.exit_code, 0) << ck.err;
}

// Each failure must end with exit code 2 and a message naming its cause. The first create has to
// succeed, because it takes the name that the second one collides with.
TEST_F(Create, CommandFailures) {
  ASSERT_EQ(zelk(create({"x1", "tree"})).exit_code, 0);
  RunResult dup = zelk(create({"x1", "tree"}));
  EXPECT_EQ(dup.exit_code, 2);
  EXPECT_TRUE(has(dup.err, "Archive x1 already exists")) << dup.err;

  // Written out in full because create() would insert the fixture's repository.
  RunResult missing = zelk({"create", "-r", path("nowhere"), "x", "tree"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(has(missing.err, "Repository " + path("nowhere") + " does not exist.")) << missing.err;

  {
    // The lock is held by the test process itself through the library, so the create meets a live
    // holder in another process. The short --lock-wait bounds how long it tries before giving up.
    Repository::Options lo;
    lo.exclusive = true;
    Repository holder(repo, lo);
    holder.enter();
    RunResult locked = zelk(create({"--lock-wait", "1", "x2", "tree"}));
    EXPECT_EQ(locked.exit_code, 2);
    EXPECT_TRUE(has(locked.err, "Failed to create/acquire the lock")) << locked.err;
    holder.exit();
  }

  std::string enc = path("enc");
  RunOptions good;
  good.env = {{"ZELK_PASSPHRASE", "right"}};
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", enc}, good).exit_code, 0);
  RunOptions wrong;
  wrong.env = {{"ZELK_PASSPHRASE", "wrong"}};
  RunResult bad = zelk({"create", "-r", enc, "e1", "tree"}, wrong);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(has(bad.err, "is incorrect")) << bad.err;
  // The same command with the right passphrase succeeds, so the failure above came from the
  // passphrase alone and did not use up the name e1.
  EXPECT_EQ(zelk({"create", "-r", enc, "e1", "tree"}, good).exit_code, 0);
}

TEST_F(Create, ParseTimeChecks) {
  // Arguments that follow "create -r repo"; "n" stands where the archive name goes and "p" where a
  // PATH goes. No file p exists, but a missing path would only be a warning with exit code 1, so
  // exit code 2 shows that the command stopped on its options. The repeated options are refused
  // even when both values are the same, as with "default" twice.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--paths-from-stdin", "n", "p"}, "Must not pass PATH with --paths-from-stdin."},
      {{"--content-from-command", "n"}, "No command given."},
      {{"--paths-from-command", "n"}, "No command given."},
      {{"n"}, "Need at least one PATH argument."},
      {{"--progress", "--list", "n", "p"}, "Options --progress and --list do not play nicely together."},
      {{"--filter", "A", "--filter", "M", "n", "p"}, "There can be only one."},
      {{"--files-cache", "ctime,size", "--files-cache", "mtime,size", "n", "p"}, "There can be only one."},
      {{"--chunker-params", "default", "--chunker-params", "default", "n", "p"}, "There can be only one."},
  };
  for (const auto& c : cases) {
    RunResult r = zelk(create(c.args));
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
}

}  // namespace
}  // namespace zelk::test
