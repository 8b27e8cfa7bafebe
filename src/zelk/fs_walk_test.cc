/*
 * Checks the walk by building small trees in a temporary directory, walking them and comparing
 * processor calls, status lines and warnings. One set of tests runs against a recording processor
 * whose behaviour is scripted per file. The other uses real processors with a local repository and
 * cache and looks at the items they produce. The fixtures change into the temporary directory, so
 * walked paths are relative and the old working directory must be restored afterwards. Calls,
 * statuses and warnings pile up across walkers within one test, so tests that walk repeatedly
 * clear what they compare again.
 */
#include "zelk/fs_walk.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "repo_fixture.h"
#include "scoped_env.h"
#include "testsupport.h"
#include "zelk/archive_processors.h"
#include "zelk/cache.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/signals.h"
#include "zelk/platform/linux.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing_support::take_log;

// Records every processor call; `script` decides per path what a call does.
class RecordingProcessors : public WalkProcessors {
 public:
  using Behaviour = std::function<std::optional<char>(bool last_try)>;
  // One "<operation> <path>" entry per recorded call, in call order. Retries of a scripted file
  // add an entry each, so use `tries` when just the number of attempts matters.
  std::vector<std::string> calls;
  // Consulted by process_file alone; an entry for a directory, fifo, device or symlink path has no
  // effect.
  std::map<std::string, Behaviour> script;
  // Counts process_file calls per path. Clearing `calls` does not reset it, so a second walk in
  // the same test adds to the earlier count.
  std::map<std::string, int> tries;
  // Directories whose item cannot be made: process_dir_with_fd throws for them, while process_dir
  // ignores this set.
  std::set<std::string> dir_failures;
  Statistics st;

  std::optional<char> process_dir_with_fd(const std::string& path, int, const struct ::stat& s) override {
    EXPECT_TRUE(S_ISDIR(s.st_mode));
    // Throws before recording, so a failed directory leaves no entry in `calls`.
    if (dir_failures.count(path)) throw BackupError("no directory item");
    return record("dir_fd", path, 'd');
  }
  std::optional<char> process_dir(const std::string& path, std::optional<int>, const std::string&,
                                  const struct ::stat&) override {
    return record("dir", path, 'd');
  }
  std::optional<char> process_fifo(const std::string& path, std::optional<int>, const std::string&,
                                   const struct ::stat&) override {
    return record("fifo", path, 'f');
  }
  std::optional<char> process_dev(const std::string& path, std::optional<int>, const std::string&,
                                  const struct ::stat&, char t) override {
    // The device type letter becomes both part of the operation name and the returned status.
    return record(std::string("dev_") + t, path, t);
  }
  std::optional<char> process_symlink(const std::string& path, std::optional<int>, const std::string&,
                                      const struct ::stat&) override {
    return record("symlink", path, 's');
  }
  std::optional<char> process_file(const std::string& path, std::optional<int>, const std::string&,
                                   const struct ::stat&, int flags, bool last_try) override {
    ++tries[path];
    auto it = script.find(path);
    // Anything that is neither flags_normal nor flags_special is recorded as "file_follow", the
    // form expected for a symlink whose target is read.
    std::string op = flags == flags_normal ? "file" : flags == flags_special ? "file_special" : "file_follow";
    if (it != script.end()) {
      // Recorded before the behaviour runs, because a behaviour may throw and the attempt should
      // still be visible.
      calls.push_back(op + " " + path);
      return it->second(last_try);
    }
    // An unscripted file returns no status. That is why ordinary files are missing from the
    // expected status lists of the tests using this class, although their calls are expected.
    return record(op, path, std::nullopt);
  }
  Statistics& stats() override { return st; }

 private:
  std::optional<char> record(const std::string& op, const std::string& path, std::optional<char> status) {
    calls.push_back(op + " " + path);
    return status;
  }
};

// Status lines as "<letter> <path>" and warnings, in the order reported.
WalkReporter recording_reporter(std::vector<std::string>& statuses, std::vector<std::string>& warnings) {
  // The lambdas hold references to both vectors, so these must outlive the reporter and any walker
  // that was given it.
  WalkReporter r;
  r.print_file_status = [&statuses](std::optional<char> s, const std::string& p) {
    // A call with no status adds nothing, so a missing line does not tell whether the walk stayed
    // silent or reported none.
    if (s) statuses.push_back(std::string(1, *s) + " " + p);
  };
  r.print_warning = [&warnings](const std::string& t) { warnings.push_back(t); };
  return r;
}

// Gives each test an empty directory as working directory, plus one matcher, one recorder and one
// reporter shared by all walkers the test makes.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    // getcwd returns the buffer itself on success, hence the comparison with `oldcwd`. The
    // directory is saved before the chdir so that TearDown can go back to it.
    ASSERT_EQ(::getcwd(oldcwd, sizeof oldcwd), oldcwd);
    ASSERT_EQ(::chdir(base.c_str()), 0);
    // Multiplies the retry pauses by zero, so a file that fails all its tries does not slow the
    // test. Tests about the pauses themselves override this value.
    env.set("ZELK_TESTONLY_RETRY_PAUSE_SCALE", "0");
    reporter = recording_reporter(statuses, warnings);
    take_log();
  }
  void TearDown() override {
    // Leaves the temporary tree before deleting it, so the process is not left in a removed
    // working directory.
    EXPECT_EQ(::chdir(oldcwd), 0);
    fs::remove_all(base);
  }
  void file(const std::string& rel, const std::string& data = "x") {
    // A bare name such as "f" has an empty parent path; "." is passed instead, since there is no
    // directory to create.
    fs::create_directories(fs::path(rel).parent_path().empty() ? "." : fs::path(rel).parent_path());
    std::ofstream(rel) << data;
  }
  void dir(const std::string& rel) { fs::create_directories(rel); }
  // Each call makes a walker with an empty skip set, while patterns added to the shared matcher
  // stay in force. A dry run gets no processors at all, so any attempt to use them there would
  // dereference null.
  std::unique_ptr<FilesystemWalker> walker(WalkOptions o = {}) {
    return std::make_unique<FilesystemWalker>(matcher, o, o.dry_run ? nullptr : &procs, reporter);
  }
  // A --pattern line and an --exclude value, in command-line order.
  void pattern(const std::string& line) {
    PatternOptions po;
    po.add_pattern_line(line);
    matcher.add_inclexcl(po.patterns);
  }
  void exclude(const std::string& text) { matcher.add_inclexcl({parse_exclude_pattern(text)}); }
  // Entry names of `rel` in the order the walk visits them.
  std::vector<std::string> order(const std::string& rel) {
    // Inode order depends on the file system, so tests with several siblings derive their
    // expectation from this listing, or sort both sides, instead of fixing an order.
    std::vector<std::string> names;
    for (auto& e : scandir_inorder(rel)) names.push_back(e.name);
    return names;
  }

  std::string base;
  char oldcwd[4096];
  testing::ScopedEnv env;
  PatternMatcher matcher{true};
  RecordingProcessors procs;
  WalkReporter reporter;
  std::vector<std::string> statuses, warnings;
};

TEST_F(WalkTest, DirectoryItemFirstStatusAfterContentsInInodeOrder) {
  file("t/f1");
  file("t/sub/f2");
  file("t/f3");
  fs::create_symlink("f1", "t/link");
  ASSERT_EQ(::mkfifo("t/fifo", 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // A socket address holds a short path only (108 bytes on Linux). The 21 characters of the
  // temporary directory plus "/t/sock" and the terminator take 29.
  std::string sp = base + "/t/sock";
  memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);

  walker()->walk_path_argument("t", false);
  ::close(sock);

  std::vector<std::string> want_calls{"dir_fd t"}, want_status;
  for (const auto& n : order("t")) {
    std::string p = "t/" + n;
    // The subdirectory's calls sit in its place among its siblings: its own item, then its
    // contents. Its status line also lands there, because f2 reports none.
    if (n == "sub") {
      want_calls.push_back("dir_fd t/sub");
      want_calls.push_back("file t/sub/f2");
      want_status.push_back("d t/sub");
    } else if (n == "link") {
      want_calls.push_back("symlink " + p);
      want_status.push_back("s " + p);
    } else if (n == "fifo") {
      want_calls.push_back("fifo " + p);
      want_status.push_back("f " + p);
    } else if (n != "sock") {  // a socket is neither stored nor listed
      want_calls.push_back("file " + p);
    }
  }
  // The top directory was the first call but is the last status, since a directory is reported
  // after its children.
  want_status.push_back("d t");
  EXPECT_EQ(procs.calls, want_calls);
  EXPECT_EQ(statuses, want_status);
  // Two directories are counted, t and t/sub.
  EXPECT_EQ(procs.st.files_stat('d'), 2);
  EXPECT_EQ(procs.st.files_stat('s'), 1);
  EXPECT_EQ(procs.st.files_stat('f'), 1);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(WalkTest, CurrentFileRecordNamesThePathBeingWalked) {
  file("t/f");
  std::string seen;
  procs.script["t/f"] = [&seen](bool) -> std::optional<char> {
    // The record has to be sampled from inside the processor call; once the walk has ended it is
    // empty again, as the last check shows.
    seen = InfoActivity::current();
    return std::nullopt;
  };
  walker()->walk_path_argument("t", false);
  EXPECT_EQ(seen, "t/f 0 B/0 B");
  EXPECT_EQ(InfoActivity::current(), "");
}

TEST_F(WalkTest, PathArgumentsAreNormalisedAndJoined) {
  EXPECT_EQ(walk_normpath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(walk_normpath("./"), ".");
  EXPECT_EQ(walk_normpath("/./x"), "/x");
  // The ".." is resolved on the text alone: neither a nor b exists here.
  EXPECT_EQ(walk_normpath("a/../b"), "b");
  EXPECT_EQ(walk_join(".", "x"), "x");
  EXPECT_EQ(walk_join("/", "x"), "/x");
  EXPECT_EQ(walk_join("a/b", "x"), "a/b/x");

  file("d/f");
  // The argument is normalised before it is walked, so items are named "d" and "d/f" without the
  // "./" or the doubled slash.
  walker()->walk_path_argument("./d//", false);
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd d", "file d/f"}));
  procs.calls.clear();
  ASSERT_EQ(::chdir("d"), 0);
  walker()->walk_path_argument(".", false);
  // Children of "." are joined without a prefix, giving "f" rather than "./f".
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd .", "file f"}));
}

TEST_F(WalkTest, SkipSetLeavesOutRepositoryCacheAndRepeatedArguments) {
  file("t/keep");
  file("t/repo/data");
  file("t/cache/chunks");
  // One walker is kept for both walks because the skip set belongs to it; a fresh one would store
  // t again.
  auto w = walker();
  w->skip_path("t/repo");
  w->skip_path("t/cache");
  w->skip_path("t/does-not-exist");  // ignored
  w->walk_path_argument("t", false);
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t", "file t/keep"}));
  // Objects in the skip set get no "-" line, unlike those excluded by a pattern, so t is the one
  // status here.
  EXPECT_EQ(statuses, (std::vector<std::string>{"d t"}));

  // The same object again, under another name: left out without a status line.
  statuses.clear();
  procs.calls.clear();
  // The match is made on inode and device, so another spelling of the same directory is recognised
  // as well.
  w->walk_path_argument("./t/", false);
  EXPECT_TRUE(procs.calls.empty());
  EXPECT_TRUE(statuses.empty());
}

TEST_F(WalkTest, SubdirectoryBeforeItsParentIsStoredOnceAfterItTwice) {
  file("p/c/f");
  {
    auto w = walker();
    // After this walk p/c itself is in the skip set. The following walk of p meets it as a child
    // and leaves it out with its contents.
    w->walk_path_argument("p/c", false);
    w->walk_path_argument("p", false);
  }
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd p/c", "file p/c/f", "dir_fd p"}));
  procs.calls.clear();
  {
    auto w = walker();
    // Walking p adds p alone to the skip set, not what lies below it, so the later argument p/c is
    // stored a second time.
    w->walk_path_argument("p", false);
    w->walk_path_argument("p/c", false);
  }
  EXPECT_EQ(procs.calls,
            (std::vector<std::string>{"dir_fd p", "dir_fd p/c", "file p/c/f", "dir_fd p/c", "file p/c/f"}));
}

TEST_F(WalkTest, PatternExclusionAndRecursion) {
  file("t/ex/keep.txt");
  file("t/ex/drop.o");
  file("t/nr/inner");
  file("t/top.o");
  // "-" (Exclude) still descends into the directory, --exclude (ExcludeNoRecurse) does not.
  pattern("+ t/ex/keep.txt");
  // This line covers the contents of t/ex too, so the "+" line for keep.txt has to be added before
  // it to take effect.
  pattern("- t/ex");
  exclude("*.o");
  exclude("t/nr");
  walker()->walk_path_argument("t", false);
  std::sort(procs.calls.begin(), procs.calls.end());
  // keep.txt is stored although its directory t/ex has no item: an excluded directory that is
  // still descended into is listed but not stored itself.
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t", "file t/ex/keep.txt"}));
  std::vector<std::string> s = statuses;
  std::sort(s.begin(), s.end());
  // t/nr/inner has no line at all, because its directory was never listed. drop.o was reached and
  // rejected, so it has its own mark.
  EXPECT_EQ(s, (std::vector<std::string>{"- t/ex", "- t/ex/drop.o", "- t/nr", "- t/top.o", "d t"}));
  // Exclusion marks are not counted; only the stored directory is.
  EXPECT_EQ(procs.st.files_stats, (std::map<char, int64_t>{{'d', 1}}));
}

TEST_F(WalkTest, ExcludedTopLevelFileIsNotStatted) {
  exclude("missing");
  // Calls rec_walk directly because walk_path_argument stats its path first and would warn about
  // the missing file. Here the pattern decides before any stat, so the path is marked "-" without
  // a warning.
  walker()->rec_walk("missing", AT_FDCWD, "missing", std::nullopt);
  EXPECT_EQ(statuses, (std::vector<std::string>{"- missing"}));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(WalkTest, CacheTagAndExcludeIfPresent) {
  file("t/cache/CACHEDIR.TAG", cache_tag_file_contents());
  file("t/cache/data");
  // A cache tag counts by its contents, not just its name. This directory is therefore stored like
  // any other, with the fake tag as an ordinary file.
  file("t/fake/CACHEDIR.TAG", "signature: nope");
  file("t/marked/.nobackup");
  file("t/marked/data");
  WalkOptions o;
  o.exclude_caches = true;
  o.exclude_if_present = {".nobackup"};
  walker(o)->walk_path_argument("t", false);
  // Without keep_exclude_tags a tagged directory leaves neither an item nor its tag file, just the
  // "-" line.
  std::sort(procs.calls.begin(), procs.calls.end());
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t", "dir_fd t/fake", "file t/fake/CACHEDIR.TAG"}));
  std::vector<std::string> s = statuses;
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (std::vector<std::string>{"- t/cache", "- t/marked", "d t", "d t/fake"}));

  // Keeping the tags: the directory item and its tag files, nothing else; still "-".
  procs.calls.clear();
  statuses.clear();
  o.keep_exclude_tags = true;
  walker(o)->walk_path_argument("t/cache", false);
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t/cache", "file t/cache/CACHEDIR.TAG"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"- t/cache"}));
  // The "-" of a tagged directory is reported but not counted, even though the directory's item
  // was stored.
  EXPECT_EQ(procs.st.files_stat('-'), 0);

  // The tag file still goes through the patterns.
  procs.calls.clear();
  statuses.clear();
  // The directory is still recognised as tagged by the file's presence, but the tag file is now
  // excluded. It gets its own "-" line ahead of the directory's, and the directory's item is
  // stored alone.
  exclude("*.nobackup");
  walker(o)->walk_path_argument("t/marked", false);
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t/marked"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"- t/marked/.nobackup", "- t/marked"}));
}

TEST_F(WalkTest, TaggedDirectoryInsideExcludedDirectoryGetsOneMark) {
  file("t/ex/c/CACHEDIR.TAG", cache_tag_file_contents());
  file("t/ex/c/data");
  pattern("- t/ex");
  WalkOptions o;
  o.exclude_caches = true;
  o.keep_exclude_tags = true;
  walker(o)->walk_path_argument("t", false);
  // keep_exclude_tags has no effect below an excluded directory: t/ex/c is not taken by the
  // patterns, so neither its item nor its tag file is stored.
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t"}));
  // t/ex/c qualifies for a mark twice, as excluded and as tagged, and must still get one line.
  EXPECT_EQ(statuses, (std::vector<std::string>{"- t/ex", "- t/ex/c", "d t"}));
}

TEST_F(WalkTest, NoDumpFlag) {
  file("t/dumped");
  file("t/nodump");
  try {
    // Not every file system supports inode flags, and setting them can fail; the test is then
    // skipped instead of failing.
    platform::set_flags("t/nodump", platform::UF_NODUMP);
  } catch (const OSError& e) {
    GTEST_SKIP() << "inode flags not settable here: " << e.get_message();
  }
  struct ::stat st {};
  ASSERT_EQ(::lstat("t/nodump", &st), 0);
  // Reads the flag back, in case the file system accepted the call without keeping the flag.
  if (!(platform::get_flags("t/nodump", st) & platform::UF_NODUMP)) GTEST_SKIP() << "no nodump flag here";
  WalkOptions o;
  walker(o)->walk_path_argument("t", false);
  // Without exclude_nodump the flag is ignored and the file is stored as usual.
  EXPECT_EQ(procs.tries["t/nodump"], 1);
  procs.calls.clear();
  statuses.clear();
  o.exclude_nodump = true;
  walker(o)->walk_path_argument("t", false);
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t", "file t/dumped"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"- t/nodump", "d t"}));
}

TEST_F(WalkTest, DeviceRestrictionDecision) {
  EXPECT_TRUE(walk_may_descend(5, std::nullopt));
  EXPECT_TRUE(walk_may_descend(5, 5));
  EXPECT_FALSE(walk_may_descend(6, 5));
}

// /dev usually has mounts below it (/dev/pts, /dev/shm); a dry run walks it harmlessly.
TEST_F(WalkTest, OneFileSystemStoresForeignMountAsEmptyDirectory) {
  struct ::stat dev {}, pts {};
  // The test needs a mount point whose device differs from that of /dev; without one there is no
  // boundary to check.
  if (::lstat("/dev", &dev) != 0 || ::lstat("/dev/pts", &pts) != 0 || dev.st_dev == pts.st_dev)
    GTEST_SKIP() << "no mount below /dev";
  WalkOptions o;
  o.dry_run = true;
  pattern("+ /dev/pts");
  // Drops everything else in /dev without descending, so the walk stays small. It must follow the
  // "+" line, or it would exclude /dev/pts as well.
  pattern("! /dev/*");
  walker(o)->walk_path_argument("/dev", true);
  auto has = [&](const std::string& line) { return std::count(statuses.begin(), statuses.end(), line) > 0; };
  EXPECT_TRUE(has("+ /dev/pts"));
  EXPECT_TRUE(has("+ /dev"));
  // rfind with position 0 matches at the start only, so this looks for entries below the mount.
  // The mount point itself is expected, its contents are not.
  for (const auto& s : statuses) EXPECT_EQ(s.rfind("+ /dev/pts/", 0), std::string::npos) << s;

  statuses.clear();
  // Without the device restriction the same patterns do yield entries below /dev/pts. This shows
  // that their absence above came from the restriction.
  walker(o)->walk_path_argument("/dev", false);
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                          [](const std::string& s) { return s.rfind("+ /dev/pts/", 0) == 0; }));
}

TEST_F(WalkTest, DryRunReportsPlusAndStoresNothing) {
  file("t/a");
  file("t/sub/b");
  WalkOptions o;
  o.dry_run = true;
  walker(o)->walk_path_argument("t", false);
  std::vector<std::string> s = statuses;
  std::sort(s.begin(), s.end());
  // A dry run reports "+" for ordinary files too, because the status does not come from a
  // processor. The directory's line still comes last.
  EXPECT_EQ(s, (std::vector<std::string>{"+ t", "+ t/a", "+ t/sub", "+ t/sub/b"}));
  EXPECT_EQ(statuses.back(), "+ t");
}

TEST_F(WalkTest, ReadSpecialReadsFifosAndLinksToThem) {
  file("t/plain");
  ASSERT_EQ(::mkfifo("t/fifo", 0600), 0);
  fs::create_symlink("fifo", "t/to_fifo");
  fs::create_symlink("plain", "t/to_plain");
  fs::create_symlink("nowhere", "t/dangling");
  WalkOptions o;
  o.read_special = true;
  walker(o)->walk_path_argument("t", false);
  std::sort(procs.calls.begin(), procs.calls.end());
  // With read_special the fifo is read as a file and a link to it is followed. A link to a regular
  // file and a dangling link remain symlink items. The recorder opens nothing, so the fifo cannot
  // block the test.
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t", "file t/plain", "file_follow t/to_fifo",
                                                   "file_special t/fifo", "symlink t/dangling",
                                                   "symlink t/to_plain"}));
}

TEST_F(WalkTest, FailingFileIsRetriedNineTimesThenError) {
  file("t/bad");
  procs.script["t/bad"] = [](bool) -> std::optional<char> {
    throw BackupOSError("open", OSError(EIO, "t/bad"));
  };
  walker()->walk_path_argument("t", false);
  EXPECT_EQ(procs.tries["t/bad"], WALK_MAX_TRIES);
  std::string log = take_log();
  std::vector<std::string> retry_lines;
  std::istringstream in(log);
  // Collects just the retry messages. Ten tries leave nine gaps between them, hence nine lines.
  for (std::string line; std::getline(in, line);)
    if (line.find(", slept ") != std::string::npos) retry_lines.push_back(line);
  ASSERT_EQ(retry_lines.size(), 9u) << log;
  EXPECT_EQ(retry_lines[0], "t/bad: open: [Errno 5] Input/output error: 't/bad', slept 0.001s, next: retry: 1 of 9...");
  // Try 1 gives 0.001 * 10^0.5 = 0.00316, printed as 0.003; try 8 gives 0.001 * 10^4 = 10 seconds.
  // The pause is logged unscaled, although the scale is 0 here.
  EXPECT_NE(retry_lines[1].find("slept 0.003s, next: retry: 2 of 9..."), std::string::npos);
  EXPECT_NE(retry_lines[8].find("slept 10.000s, next: retry: 9 of 9..."), std::string::npos);
  // Only the final failure is a warning of the run.
  EXPECT_EQ(warnings, (std::vector<std::string>{"t/bad: open: [Errno 5] Input/output error: 't/bad'"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"E t/bad", "d t"}));
  EXPECT_EQ(procs.st.files_stat('E'), 1);

  double total = 0;
  // Sums the formula over ten tries, a geometric series with ratio 10^0.5: 0.001 * (10^5 - 1) /
  // (3.1623 - 1) is about 46.25, within the tolerance.
  for (int i = 0; i < WALK_MAX_TRIES; ++i) total += walk_retry_pause(i);
  EXPECT_NEAR(total, 46.2, 0.05);
  EXPECT_NEAR(walk_retry_pause(9), 31.623, 0.001);
}

TEST_F(WalkTest, FileChangedOnEveryReadIsAcceptedOnLastTry) {
  file("t/busy");
  procs.script["t/busy"] = [](bool last_try) -> std::optional<char> {
    // Rejects the first nine tries and accepts the tenth, which is the one told that it is the
    // last.
    if (!last_try) throw BackupError("file changed while we read it!");
    return 'C';
  };
  walker()->walk_path_argument("t", false);
  EXPECT_EQ(procs.tries["t/busy"], WALK_MAX_TRIES);
  EXPECT_EQ(statuses, (std::vector<std::string>{"C t/busy", "d t"}));
  // The object is stored with status "C" and still causes a warning, so the run does not pass as
  // fully successful.
  EXPECT_EQ(warnings, (std::vector<std::string>{"t/busy: file changed while we backed it up"}));
  EXPECT_EQ(procs.st.files_stat('C'), 1);
}

TEST_F(WalkTest, RetryTakesAFreshStatAndStopsWhenTheObjectVanishes) {
  file("t/gone");
  procs.script["t/gone"] = [](bool) -> std::optional<char> {
    // Removes the file during the first try. The stat taken before the second try then fails, so
    // the processor is called once and the warning names the stat, not the original failure.
    fs::remove("t/gone");
    throw BackupError("file changed while we read it!");
  };
  walker()->walk_path_argument("t", false);
  EXPECT_EQ(procs.tries["t/gone"], 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "t/gone: stat: [Errno 2] No such file or directory: 't/gone'");
  EXPECT_EQ(statuses.front(), "E t/gone");
}

TEST_F(WalkTest, DirectoryFailuresMakeTheWholeDirectoryAnError) {
  file("t/a/inner");
  file("t/b/inner");
  file("t/c/inner");
  // a: its descriptor cannot be examined; b: its item cannot be made.
  auto plan = std::make_shared<os::FaultPlan>();
  plan->fail(os::Op::Fstat, "a", EIO, 1, -1);  // descriptors are known by the name opened
  procs.dir_failures.insert("t/b");
  {
    // The faults apply within this block only, so the checks after it are unaffected.
    os::ScopedFaultPlan scoped(plan);
    walker()->walk_path_argument("t", false);
  }
  std::vector<std::string> calls = procs.calls;
  std::sort(calls.begin(), calls.end());
  // Neither a/inner nor b/inner is visited: a directory that cannot be examined or stored is not
  // descended into, while its sibling c is walked normally.
  EXPECT_EQ(calls, (std::vector<std::string>{"dir_fd t", "dir_fd t/c", "file t/c/inner"}));
  std::vector<std::string> s = statuses;
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (std::vector<std::string>{"E t/a", "E t/b", "d t", "d t/c"}));
  ASSERT_EQ(warnings.size(), 2u);
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings[0].rfind("t/a: fstat: [Errno 5] Input/output error", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1], "t/b: no directory item");
  EXPECT_EQ(procs.st.files_stat('E'), 2);
}

TEST_F(WalkTest, UnreadableTopLevelPathIsAWarningWithoutStatus) {
  walker()->walk_path_argument("nothing/here", false);
  // The parent directory "nothing" is opened first, so that is the name in the error. For "absent"
  // the parent is the working directory, which opens, and the stat fails instead. Neither case
  // reports an "E" status.
  EXPECT_EQ(warnings, (std::vector<std::string>{"nothing/here: open: [Errno 2] No such file or directory: 'nothing'"}));
  EXPECT_TRUE(statuses.empty());
  warnings.clear();
  walker()->walk_path_argument("absent", false);
  EXPECT_EQ(warnings, (std::vector<std::string>{"absent: stat: [Errno 2] No such file or directory: 'absent'"}));
}

TEST_F(WalkTest, ListedPathsAreStoredWithoutDescending) {
  file("d/inner");
  file("f");
  auto w = walker();
  w->process_listed_path("d/");
  w->process_listed_path("f");
  w->process_listed_path("missing");
  // The directory goes through process_dir, not process_dir_with_fd, and d/inner is never reached.
  // The trailing slash of "d/" is gone from the stored path.
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir d", "file f"}));
  // A missing listed path gets an "E" line and is counted, unlike a missing PATH argument, which
  // gives a warning alone.
  EXPECT_EQ(statuses, (std::vector<std::string>{"d d", "E missing"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"missing: stat: [Errno 2] No such file or directory: 'missing'"}));
  EXPECT_EQ(procs.st.files_stat('E'), 1);
}

// ---- Ctrl-C and signals ----

class WalkSignalTest : public WalkTest {
 protected:
  // The Ctrl-C state is shared by the whole process. It is reset before and after each test so
  // that a stop requested here cannot end the walk of another test.
  void SetUp() override {
    WalkTest::SetUp();
    sig_int().reset_for_tests();
    reset_signals_for_tests();
  }
  void TearDown() override {
    sig_int().reset_for_tests();
    reset_signals_for_tests();
    WalkTest::TearDown();
  }
};

TEST_F(WalkSignalTest, WalkStopsAfterTheRequestedCheckpoint) {
  for (int i = 0; i < 5; ++i) file("t/f" + std::to_string(i));
  std::vector<std::string> names = order("t");
  ScopedSignalHandler keep(SIGINT, raising_handler);
  SigIntScope scope;
  // The first file's chunking answers the Ctrl-C with a checkpoint.
  procs.script["t/" + names[0]] = [](bool) -> std::optional<char> {
    ::raise(SIGINT);
    // Asking and then reporting completion plays the part of a checkpoint. It is the completed
    // action that makes the walk stop before the second file.
    EXPECT_TRUE(sig_int().action_triggered());
    sig_int().action_completed();
    return std::nullopt;
  };
  walker()->walk_path_argument("t", false);
  EXPECT_EQ(procs.calls, (std::vector<std::string>{"dir_fd t", "file t/" + names[0]}));
  // Nothing visited after the stop is reported; the directory already stored keeps its line.
  EXPECT_EQ(statuses, (std::vector<std::string>{"d t"}));
  // The request stays set after the walk, so the caller can still see that it was interrupted.
  EXPECT_TRUE(bool(sig_int()));
}

TEST_F(WalkSignalTest, CtrlCRequestCutsTheRetryPauses) {
  env.set("ZELK_TESTONLY_RETRY_PAUSE_SCALE", std::nullopt);  // real pauses (46 s) unless cut
  file("t/bad");
  ScopedSignalHandler keep(SIGINT, raising_handler);
  SigIntScope scope;
  ::raise(SIGINT);
  procs.script["t/bad"] = [](bool) -> std::optional<char> { throw BackupError("boom"); };
  auto t0 = std::chrono::steady_clock::now();
  walker()->walk_path_argument("t", false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // A request that no checkpoint has answered shortens the pauses but does not stop the walk: all
  // ten tries are made and the file ends as an error.
  EXPECT_EQ(procs.tries["t/bad"], WALK_MAX_TRIES);
  EXPECT_EQ(statuses.front(), "E t/bad");
}

TEST_F(WalkSignalTest, SigTermEndsARetryPause) {
  env.set("ZELK_TESTONLY_RETRY_PAUSE_SCALE", "100");  // the first pause alone would be 0.1 s, the third 1 s
  file("t/bad");
  ScopedSignalHandler term(SIGTERM, raising_handler);
  // The signal is sent once the first try has failed, so it lands in (or just before) the pause.
  std::atomic<bool> failed_once{false};
  procs.script["t/bad"] = [&failed_once](bool) -> std::optional<char> {
    failed_once = true;
    throw BackupError("boom");
  };
  // The signal must reach the walking thread, whose pause it is to end, so the helper thread
  // targets it explicitly.
  pthread_t self = ::pthread_self();
  std::thread killer([self, &failed_once] {
    while (!failed_once) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::pthread_kill(self, SIGTERM);
  });
  // SigTerm passes through the walk as an exception rather than becoming an "E" status.
  // EXPECT_THROW lets the test go on afterwards, so the helper thread is still joined.
  EXPECT_THROW(walker()->walk_path_argument("t", false), SigTerm);
  killer.join();
  EXPECT_LT(procs.tries["t/bad"], WALK_MAX_TRIES);
}

// ---- with the real processors, a local repository and its cache ----

class RealWalkTest : public testing_support::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    ASSERT_EQ(::getcwd(oldcwd, sizeof oldcwd), oldcwd);
    make_repo("none");
    Cache::Options co;
    // The repository is created unencrypted on purpose, so the cache's warning about that is
    // switched off.
    co.warn_if_unencrypted = false;
    cache = std::make_unique<LocalCache>(*manifest, co);
    ASSERT_EQ(::chdir(base.c_str()), 0);
    env.set("ZELK_TESTONLY_RETRY_PAUSE_SCALE", "0");
    sig_int().reset_for_tests();
    reporter = recording_reporter(statuses, warnings);
    fs::create_directories("data");
  }
  void TearDown() override {
    sig_int().reset_for_tests();
    // Released from user to used: the walker points to the adapter, the adapter refers to the
    // processors, and these use the chunk processing and the cache. The fixture's own parts go
    // last.
    walk.reset();
    adapter.reset();
    fso.reset();
    chunks.reset();
    // The cache is rolled back explicitly before it is destroyed, ending its open transaction
    // without saving.
    if (cache) cache->rollback();
    cache.reset();
    EXPECT_EQ(::chdir(oldcwd), 0);
    RepoFixture::TearDown();
  }
  // `after_read` runs after each file's contents were stored (to change the file meanwhile).
  void make(WalkOptions o = {}, std::function<void()> after_read = {}) {
    Key& key = *manifest->key;
    chunks = std::make_unique<ChunksProcessor>(
        key, *cache, [this](Item& i, bool, Statistics*) { parts.push_back(i); }, [] {},
        [this] { ++checkpoints; });
    auto pfc = FilesystemObjectProcessors::bind(*chunks);
    // Wraps the chunking step, so the callback runs when the contents have been read but before
    // the processor has finished with the file.
    if (after_read)
      pfc = [pfc, after_read](Item& item, ChunkCache& c, Statistics& s, bool sp, const ChunkIter& it) {
        pfc(item, c, s, sp, it);
        after_read();
      };
    // Items are collected in memory instead of being added to an archive. The processors print
    // into the same `statuses` vector as the walker, so its order covers both sources.
    fso = std::make_unique<FilesystemObjectProcessors>(
        collector, *cache, key, [this](Item& i, bool, Statistics*) { items.push_back(i); }, pfc,
        ChunkerParams("fixed,4096,0"),
        FilesystemObjectProcessorsOptions{.file_status_printer = [this](const std::string& s, const std::string& p) { statuses.push_back(s + " " + p); }});
    adapter = walk_processors(*fso);
    walk = std::make_unique<FilesystemWalker>(matcher, o, adapter.get(), reporter);
  }
  std::vector<std::string> item_paths() const {
    std::vector<std::string> r;
    for (const auto& i : items) r.push_back(i.path());
    return r;
  }
  void spit(const std::string& p, size_t n, char c = 'x') { std::ofstream(p, std::ios::binary) << std::string(n, c); }

  char oldcwd[4096];
  testing::ScopedEnv env;
  PatternMatcher matcher{true};
  WalkReporter reporter;
  MetadataCollector collector;
  std::unique_ptr<LocalCache> cache;
  std::unique_ptr<ChunksProcessor> chunks;
  std::unique_ptr<FilesystemObjectProcessors> fso;
  std::unique_ptr<WalkProcessors> adapter;
  std::unique_ptr<FilesystemWalker> walk;
  std::vector<Item> items, parts;
  std::vector<std::string> statuses, warnings;
  int checkpoints = 0;
};

TEST_F(RealWalkTest, TreeBecomesItemsWithStatusesAndCounts) {
  fs::create_directories("data/sub");
  spit("data/a", 5000, 'a');
  spit("data/sub/b", 100, 'b');
  spit("data/hl1", 10, 'h');
  fs::create_hard_link("data/hl1", "data/hl2");
  fs::create_symlink("a", "data/link");
  make();
  walk->walk_path_argument("data", false);
  EXPECT_TRUE(warnings.empty());

  std::vector<std::string> paths = item_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "data");
  auto pos = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  // Items run parent before contents, the opposite of the status lines checked below.
  EXPECT_LT(pos("data/sub"), pos("data/sub/b"));
  // Seven items: data, sub, a, sub/b, hl1, hl2 and link. Each hard link name gets an item of its
  // own.
  EXPECT_EQ(paths.size(), 7u);
  // Status lines: contents before their directory, the directory last.
  EXPECT_EQ(statuses.back(), "d data");
  auto spos = [&](const std::string& s) { return std::find(statuses.begin(), statuses.end(), s) - statuses.begin(); };
  EXPECT_LT(spos("A data/sub/b"), spos("d data/sub"));
  // Added files are a, sub/b and whichever of hl1 and hl2 is met first; the other name counts as
  // "h". All four count towards nfiles.
  EXPECT_EQ(fso->stats.files_stat('A'), 3);
  EXPECT_EQ(fso->stats.files_stat('h'), 1);
  EXPECT_EQ(fso->stats.files_stat('d'), 2);
  EXPECT_EQ(fso->stats.files_stat('s'), 1);
  EXPECT_EQ(fso->stats.nfiles, 4);
}

TEST_F(RealWalkTest, ReadAheadChangesNoItemAndNoStatus) {
  fs::create_directories("data/sub/deeper");
  for (int i = 0; i < 30; ++i) spit("data/f" + std::to_string(i), size_t(100 + i), char('a' + i % 26));
  for (int i = 0; i < 10; ++i) spit("data/sub/g" + std::to_string(i), 5000, 'g');
  spit("data/sub/deeper/h", 10, 'h');
  spit("data/skip.o", 10);
  spit("data/changed", 300, 'c');
  fs::create_hard_link("data/f1", "data/sub/hl");
  fs::create_symlink("f0", "data/link");
  ASSERT_EQ(::mkfifo("data/fifo", 0600), 0);
  ::setxattr("data/f2", "user.one", "1", 1, 0);  // where the file system has them
  ::setxattr("data/sub/g3", "user.two", "22", 2, 0);
  try {
    platform::acl_set("data/f3", {{"acl_access", Bytes{"user::rw-\nuser:0:r--\ngroup::r--\nmask::r--\nother::---\n"}}},
                      true);
  } catch (const OSError&) {
    // no ACLs on this file system
  }
  matcher.add_inclexcl({parse_exclude_pattern("*.o")});

  // With the files cache on, so that unchanged files take their metadata from the read-ahead.
  cache->rollback();
  // The fixture's cache was made with default options, so it is rolled back and replaced by one
  // with a cache mode set.
  Cache::Options co;
  co.warn_if_unencrypted = false;
  co.cache_mode = "cis";
  cache = std::make_unique<LocalCache>(*manifest, co);
  // Rebuilds the processors and walker for each run but keeps the cache, so a later run knows the
  // files of the earlier ones.
  auto run = [&](bool ahead) {
    items.clear();
    statuses.clear();
    make();
    PrefetchOptions po;
    po.threads = 2;
    po.budget = 5;  // less than one directory: windows share it
    po.ahead = 3;
    po.wait = true;
    FilePrefetcher prefetcher(po);
    if (ahead) walk->set_prefetcher(&prefetcher);
    walk->walk_path_argument("data", false);
    // The walker holds a plain pointer to the prefetcher, which is destroyed when this function
    // returns, so the walker has to go first.
    walk.reset();
    std::vector<std::string> packed;
    // Comparing the packed form covers all the metadata an item stores, not just its path.
    for (const auto& i : items) packed.push_back(i.pack());
    return std::pair{packed, statuses};
  };
  // A file changed before each compared run is read again by both, with the same result
  // but its ctime, which the items leave out here.
  collector.noctime = true;
  auto change = [&] {
    testing_support::change_until_ctime_moves("data/changed", [&] {
      spit("data/changed", 300, 'C');
      // Sets the access time to 1000 s and the modification time to 2000 s. Both compared runs
      // then see the same size, contents and times except for ctime, which has to move so that the
      // file is read again.
      struct timespec ts[2] = {{1000, 0}, {2000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, "data/changed", ts, 0), 0);
    });
  };
  run(false);  // the files cache learns the files
  change();
  auto [with_items, with_statuses] = run(true);
  change();
  auto [without_items, without_statuses] = run(false);
  EXPECT_EQ(with_statuses, without_statuses);
  EXPECT_EQ(with_items, without_items);
  // These three checks make sure the comparison covered an unchanged file, a modified one and an
  // excluded one; equal lists alone would not show that.
  EXPECT_NE(std::find(with_statuses.begin(), with_statuses.end(), "U data/f2"), with_statuses.end());
  EXPECT_NE(std::find(with_statuses.begin(), with_statuses.end(), "M data/changed"), with_statuses.end());
  EXPECT_NE(std::find(with_statuses.begin(), with_statuses.end(), "- data/skip.o"), with_statuses.end());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(RealWalkTest, ListedPathsBecomeSingleItems) {
  fs::create_directories("data/sub");
  spit("data/sub/inner", 10);
  spit("data/f", 10);
  make();
  walk->process_listed_path("data/sub");
  walk->process_listed_path("data/f");
  // data/sub/inner is missing from the items: a listed directory is stored by itself.
  EXPECT_EQ(item_paths(), (std::vector<std::string>{"data/sub", "data/f"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"d data/sub", "A data/f"}));
  EXPECT_EQ(fso->stats.files_stat('d'), 1);
  EXPECT_EQ(fso->stats.files_stat('A'), 1);
}

TEST_F(RealWalkTest, RepositoryAndCacheDirectoriesAreNeverStored) {
  spit("data/f", 10);
  make();
  walk->skip_path(get_cache_dir());
  // The repository lies directly below the directory walked, so without this the walk would come
  // across it.
  walk->skip_path(base + "/repo");
  walk->walk_path_argument(".", false);
  EXPECT_TRUE(warnings.empty());
  std::vector<std::string> paths = item_paths();
  // Shows that the walk did reach ordinary files, so the loop below does not pass merely because
  // nothing was stored.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "data/f"), 1);
  for (const auto& p : paths) {
    EXPECT_NE(p.rfind("repo", 0), 0u) << p;
    EXPECT_NE(p.rfind(".cache", 0), 0u) << p;
  }
}

TEST_F(RealWalkTest, FileChangingOnEveryReadIsKeptWithC) {
  spit("data/busy", 8192);
  int n = 0;
  make({}, [&n] {
    // Alternates the mode between 0604 and 0600, so each chmod is a real change, and repeats until
    // the ctime differs. A single change could fall within the same clock tick and go unnoticed.
    testing_support::change_until_ctime_moves("data/busy",
                                              [&n] { ASSERT_EQ(::chmod("data/busy", (n++ % 2) ? 0600 : 0604), 0); });
  });
  walk->walk_path_argument("data/busy", false);
  // "A" is printed on each of the ten tries, before the outcome is known. The counts below record
  // the final "C" alone.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "A data/busy"), WALK_MAX_TRIES);
  EXPECT_EQ(statuses.back(), "C data/busy");
  EXPECT_EQ(warnings, (std::vector<std::string>{"data/busy: file changed while we backed it up"}));
  EXPECT_EQ(fso->stats.files_stat('C'), 1);
  EXPECT_EQ(fso->stats.files_stat('A'), 0);
  // The nine rejected tries leave no item behind; the file is stored once.
  EXPECT_EQ(item_paths(), (std::vector<std::string>{"data/busy"}));
}

TEST_F(RealWalkTest, UnreadableFileEndsAsErrorAfterTenTries) {
  spit("data/bad", 5000);
  spit("data/good", 5000, 'g');
  auto plan = std::make_shared<os::FaultPlan>();
  plan->fail(os::Op::Read, "bad", EIO, 1, -1);
  make();
  {
    os::ScopedFaultPlan scoped(plan);
    walk->walk_path_argument("data", false);
  }
  // Each try fails at its first read, so ten tries make exactly ten reads of this file.
  EXPECT_EQ(plan->calls(os::Op::Read, "bad"), WALK_MAX_TRIES);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "E data/bad"), 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("data/bad: read: [Errno 5] Input/output error", 0), 0u) << warnings[0];
  std::vector<std::string> paths = item_paths();
  // The failed file leaves no item, and the rest of the directory is stored whichever of the two
  // files comes first.
  EXPECT_EQ(paths, (std::vector<std::string>{"data", "data/good"}));
  EXPECT_EQ(fso->stats.files_stat('E'), 1);
}

TEST_F(RealWalkTest, CtrlCStopsTheWalkAfterTheCheckpoint) {
  // Each file spans three 4096-byte blocks, so the pending Ctrl-C can be answered by a checkpoint
  // inside the first file.
  for (int i = 0; i < 4; ++i) spit("data/f" + std::to_string(i), 3 * 4096, char('a' + i));
  std::vector<std::string> names;
  for (auto& e : scandir_inorder("data")) names.push_back(e.name);
  ScopedSignalHandler keep(SIGINT, raising_handler);
  SigIntScope scope;
  make();
  ::raise(SIGINT);
  walk->walk_path_argument("data", false);
  EXPECT_EQ(checkpoints, 1);
  ASSERT_EQ(parts.size(), 1u);
  // The checkpoint stores what was read so far as a separate part item, which arrives through its
  // own callback and not among the finished items.
  EXPECT_EQ(parts[0].path(), "data/" + names[0] + ".zelk_part");
  // The file being read when the checkpoint was written is finished; nothing after it.
  EXPECT_EQ(item_paths(), (std::vector<std::string>{"data", "data/" + names[0]}));
  // The request was answered by the checkpoint, and this is the state in which the walk stops.
  EXPECT_TRUE(sig_int().action_done());
}

}  // namespace
}  // namespace zelk
