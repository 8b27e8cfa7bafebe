// The extract command as a real process, on archives built here item by item: selection by
// PATH and strip count, unmatched PATHs, dry runs, standard output, the late directory
// attributes (read-only directories still filled), a symbolic link that would lead an item
// outside the destination, and a missing archive; plus the pending-directory stack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "repo_fixture.h"
#include "zelk/archive.h"
#include "zelk/archiver/extract_cmd.h"
#include "zelk/cache.h"
#include "zelk/logger.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

Item dir_item(const std::string& path) {
  Item i;
  i.set_path(path);
  i.set_mode(S_IFDIR | 0755);
  return i;
}

TEST(PendingDirectories, PlainTextPrefixKeepsSiblingPendingUntilBothAreLeft) {
  PendingDirectories dirs;
  dirs.push(dir_item("a"));
  EXPECT_TRUE(dirs.leave_for("a/x").empty());
  // "ab" starts with "a": a stays pending beneath ab.
  EXPECT_TRUE(dirs.leave_for("ab").empty());
  dirs.push(dir_item("ab"));
  dirs.push(dir_item("ab/c"));
  std::vector<Item> left = dirs.leave_for("ab/d");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path(), "ab/c");
  left = dirs.leave_for("b");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].path(), "ab");
  EXPECT_EQ(left[1].path(), "a");
  EXPECT_TRUE(dirs.empty());
  EXPECT_THROW(dirs.pop(), InternalError);
}

// One archived object as the test builds it.
struct Entry {
  std::string path;
  mode_t mode;
  std::string data;    // regular files
  std::string target;  // symbolic links
  int64_t mtime = 1'600'000'000'123'456'789;
};
Entry file(std::string path, mode_t mode, std::string data) { return {std::move(path), S_IFREG | mode, std::move(data), ""}; }
Entry dir(std::string path, mode_t mode, int64_t mtime) { return {std::move(path), S_IFDIR | mode, "", "", mtime}; }
Entry symlink_to(std::string path, std::string target) { return {std::move(path), S_IFLNK | 0777, "", std::move(target)}; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ExtractCli : public testing_support::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    if (!logging_configured()) {
      LoggingOptions lo;
      lo.env_var = std::nullopt;
      setup_logging(lo);
    }
    make_repo("none");
    repo_path = base + "/repo";
  }

  // Stores `entries` as the archive `name` (in this order), as a backup would.
  void build(const std::string& name, const std::vector<Entry>& entries) {
    Cache::Options co;
    co.path = base + "/cache";
    co.warn_if_unencrypted = false;
    LocalCache cache(*manifest, co);
    ArchiveOptions ao;
    ao.create = true;
    {
      Archive a(*manifest, name, &cache, ao);
      for (const Entry& e : entries) {
        Item it;
        it.set_path(e.path);
        it.set_mode(e.mode);
        it.set_mtime(e.mtime);
        if (S_ISREG(e.mode)) {
          ChunkList chunks;
          if (!e.data.empty())
            chunks.push_back(cache.add_chunk(manifest->key->id_hash(e.data), StableDict{}, e.data, a.stats));
          it.set_chunks(chunks);
          it.set_size(static_cast<int64_t>(e.data.size()));
        }
        if (S_ISLNK(e.mode)) it.set_target(e.target);
        a.add_item(it, false);
      }
      a.save();
    }
    cache.close();
  }
  // Lets the program at the repository (the fixture holds its lock until then), and makes
  // the repository known to it (so that later runs give no first-access warning).
  void release() {
    manifest.reset();
    access.reset();
    if (repo) repo->exit();
    repo.reset();
    RunResult r = zelk_in(base, {"rlist"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Runs zelk with `args` in the directory `cwd` (made when missing).
  RunResult zelk_in(const std::string& cwd, std::vector<std::string> args) {
    fs::create_directories(cwd);
    std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd, zelk_bin()};
    sh.insert(sh.end(), args.begin(), args.end());
    RunOptions o;
    o.env = {{"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}, {"ZELK_REPO", repo_path}};
    return cli.run("/bin/sh", sh, o);
  }
  std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A directory, a read-only directory with a file, and a sibling whose name begins like it.
  void build_tree_archive() {
    build("arch", {dir("d", 0755, 1'500'000'000'000'000'001), dir("d/ro", 0555, 1'500'000'000'000'000'002),
                   file("d/ro/f", 0640, "hello"), dir("d/ro2", 0500, 1'500'000'000'000'000'003),
                   file("d/ro2/g", 0600, "world"), file("top", 0644, "top file")});
    release();
  }

  CliEnv cli;
  std::string repo_path;
};

TEST_F(ExtractCli, DirectoryAttributesAreSetAfterTheirContents) {
  build_tree_archive();
  std::string dest = base + "/dest";
  RunResult r = zelk_in(dest, {"extract", "arch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dest + "/d/ro/f"), "hello");
  EXPECT_EQ(read_file(dest + "/d/ro2/g"), "world");
  EXPECT_EQ(read_file(dest + "/top"), "top file");
  struct Want {
    std::string path;
    mode_t mode;
    int64_t mtime;
  };
  for (const Want& w : std::vector<Want>{{"d", 0755, 1'500'000'000'000'000'001},
                                         {"d/ro", 0555, 1'500'000'000'000'000'002},
                                         {"d/ro2", 0500, 1'500'000'000'000'000'003},
                                         {"d/ro/f", 0640, 1'600'000'000'123'456'789}}) {
    struct ::stat st;
    ASSERT_EQ(::lstat((dest + "/" + w.path).c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    // A time set before the contents were written would have been moved by them.
    EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, w.mtime) << w.path;
  }
}

TEST_F(ExtractCli, SelectionByPathAndStripComponents) {
  build_tree_archive();
  // One stripped component: the one-component items are skipped silently.
  std::string s1 = base + "/strip1";
  RunResult r = zelk_in(s1, {"extract", "--strip-components", "1", "arch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing(s1), (std::vector<std::string>{"ro", "ro/f", "ro2", "ro2/g"}));
  struct ::stat st;
  ASSERT_EQ(::stat((s1 + "/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);

  // A PATH selects a subtree (path prefix, whole components).
  std::string sel = base + "/sel";
  r = zelk_in(sel, {"extract", "arch", "d/ro"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listing(sel), (std::vector<std::string>{"d", "d/ro", "d/ro/f"}));

  // A PATH that matches nothing: a warning, exit code 1, nothing written.
  std::string none = base + "/none";
  r = zelk_in(none, {"extract", "arch", "d/nosuch", "top"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "Include pattern 'd/nosuch' never matched.")) << r.err;
  EXPECT_FALSE(has(r.err, "'top'")) << r.err;
  EXPECT_EQ(listing(none), std::vector<std::string>{"top"});
  std::string nothing = base + "/nothing";
  r = zelk_in(nothing, {"extract", "arch", "nosuch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(listing(nothing).empty());

  // Exclusion options come before the PATHs.
  std::string ex = base + "/ex";
  r = zelk_in(ex, {"extract", "-e", "d/ro2", "arch", "d"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(listing(ex), (std::vector<std::string>{"d", "d/ro", "d/ro/f"}));
}

TEST_F(ExtractCli, DryRunListsAndCreatesNothingAndStdoutWritesContents) {
  build_tree_archive();
  std::string dry = base + "/dry";
  RunResult r = zelk_in(dry, {"extract", "--dry-run", "--list", "arch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "d\nd/ro\nd/ro/f\nd/ro2\nd/ro2/g\ntop\n");
  EXPECT_TRUE(listing(dry).empty());

  std::string out = base + "/out";
  r = zelk_in(out, {"extract", "--stdout", "arch", "d"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "helloworld");
  EXPECT_TRUE(listing(out).empty());

  // Progress: the size pass and the indicators; the result is the same tree.
  std::string prog = base + "/prog";
  r = zelk_in(prog, {"extract", "--progress", "arch", "top"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Calculating total archive size for the progress indicator")) << r.err;
  EXPECT_EQ(read_file(prog + "/top"), "top file");
}

TEST_F(ExtractCli, SymlinkInParentNeverLeadsOutsideTheDestination) {
  std::string outside = base + "/outside";
  fs::create_directories(outside);
  build("evil", {symlink_to("a", outside), file("a/x", 0644, "pwned"), file("b", 0644, "fine")});
  release();
  std::string dest = base + "/dest";
  RunResult r = zelk_in(dest, {"extract", "evil"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "a/x: ")) << r.err;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_symlink(dest + "/a"));
  EXPECT_EQ(read_file(dest + "/b"), "fine");
}

TEST_F(ExtractCli, MissingArchiveIsAnError) {
  build_tree_archive();
  RunResult r = zelk_in(base + "/dest", {"extract", "nosuch"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Archive nosuch does not exist")) << r.err;
  r = zelk_in(base + "/dest", {"extract", "--repo", base + "/norepo", "arch"});
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace zelk::test
