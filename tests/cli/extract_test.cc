// The extract command as a real process, on archives built here item by item: selection by
// PATH and strip count, unmatched PATHs, dry runs, standard output, the late directory
// attributes (read-only directories still filled), a symbolic link that would lead an item
// outside the destination, and a missing archive; plus the pending-directory stack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "repo_fixture.h"
#include "zelk/archive.h"
#include "zelk/archiver/extract_cmd.h"
#include "zelk/cache.h"
#include "zelk/helpers/tar.h"
#include "zelk/logger.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // a sanitizer keeps freed memory: peak sizes mean nothing
#else
constexpr bool kMeasuresMemory = true;
#endif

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
  bool wrong_id = false;  // contents stored under the id of other data: they fail their check
  // A listing that lies: the chunk list `repeat` times over, every entry listing `listed`
  // bytes when given, and the item declaring `declared` bytes when given.
  int repeat = 1;
  std::optional<uint64_t> listed = std::nullopt;
  std::optional<int64_t> declared = std::nullopt;
};
Entry file(std::string path, mode_t mode, std::string data) { return {std::move(path), S_IFREG | mode, std::move(data), ""}; }
Entry dir(std::string path, mode_t mode, int64_t mtime) { return {std::move(path), S_IFDIR | mode, "", "", mtime}; }
Entry symlink_to(std::string path, std::string target) { return {std::move(path), S_IFLNK | 0777, "", std::move(target)}; }

class ExtractCli : public testing_support::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    ensure_logging();
    make_repo("none");
    repo_path = base + "/repo";
  }

  // Stores `entries` as the archive `name` (in this order), as a backup would; contents in
  // chunks of `chunk_size` bytes (0: one chunk per file).
  void build(const std::string& name, const std::vector<Entry>& entries, size_t chunk_size = 0) {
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
          const size_t step = chunk_size ? chunk_size : std::max<size_t>(e.data.size(), 1);
          for (size_t at = 0; at < e.data.size(); at += step) {
            std::string piece = e.data.substr(at, step);
            std::string id = manifest->key->id_hash(e.wrong_id ? piece + "!" : piece);
            ChunkListEntry c = cache.add_chunk(id, StableDict{}, piece, a.stats);
            chunks.push_back(e.listed ? ChunkListEntry(c.id(), *e.listed) : c);
          }
          ChunkList listing;
          for (int r = 0; r < e.repeat; ++r) listing.insert(listing.end(), chunks.begin(), chunks.end());
          it.set_chunks(std::move(listing));
          it.set_size(e.declared ? *e.declared : static_cast<int64_t>(e.data.size()));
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

  // Runs zelk with `args` in the directory `cwd` (made when missing), `env` added.
  RunResult zelk_in(const std::string& cwd, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}, int timeout_seconds = 30) {
    fs::create_directories(cwd);
    std::vector<std::string> sh = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd, zelk_bin()};
    sh.insert(sh.end(), args.begin(), args.end());
    RunOptions o;
    o.env = {{"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}, {"ZELK_REPO", repo_path}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.timeout_seconds = timeout_seconds;
    return cli.run("/bin/sh", sh, o);
  }
  // Extracts with one worker and with four into fresh destinations, each prepared by
  // `prepare`; the runs (destination shown as DEST) and the trees left.
  // Without `contents`, the trees give the files' sizes only (not read: they may be large).
  std::pair<std::vector<RunResult>, std::vector<std::vector<std::string>>> one_and_four(
      const std::string& tag, std::vector<std::string> args,
      const std::function<void(const std::string&)>& prepare = {}, bool contents = true) {
    std::vector<RunResult> runs;
    std::vector<std::vector<std::string>> trees;
    for (const char* workers : {"1", "4"}) {
      std::string dest = base + "/" + tag + workers;
      fs::create_directories(dest);
      if (prepare) prepare(dest);
      runs.push_back(zelk_in(dest, args, {{"ZELK_WORKERS", workers}}));
      for (std::string* text : {&runs.back().err, &runs.back().out})
        for (size_t at; (at = text->find(dest)) != std::string::npos;) text->replace(at, dest.size(), "DEST");
      trees.push_back(tree_state(dest, contents));
    }
    return {runs, trees};
  }
  // The two runs of one_and_four ended at the same failure: exit 2 with `error`, the list up
  // to `failing` and not `next`, and the same messages up to the trace, whose frames are those
  // of the thread that met the failure.
  static void expect_same_abort(const std::vector<RunResult>& runs, const std::string& error,
                                const std::string& failing, const std::string& next) {
    EXPECT_EQ(runs[0].exit_code, 2) << runs[0].err;
    EXPECT_TRUE(has(runs[0].err, error)) << runs[0].err;
    EXPECT_TRUE(has(runs[0].err, failing + "\n")) << runs[0].err;
    EXPECT_FALSE(has(runs[0].err, next + "\n")) << runs[0].err;
    EXPECT_EQ(runs[1].exit_code, runs[0].exit_code);
    auto head = [](const std::string& err) { return err.substr(0, err.find("Traceback")); };
    EXPECT_EQ(head(runs[1].err), head(runs[0].err));
  }
  // Everything a destination holds: path, type, mode, mtime (archived or "now"), the
  // contents (or link target) as size and digest (without `contents`: a file's size only),
  // and the allocated blocks of big files (holes) as "sparse" or "dense".
  static std::vector<std::string> tree_state(const std::string& dir, bool contents = true) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct ::stat st;
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      const bool reg = S_ISREG(st.st_mode);
      std::string what = reg && contents     ? read_file(e.path())
                         : S_ISLNK(st.st_mode) ? fs::read_symlink(e.path()).string()
                                               : "";
      const std::string shown = reg && !contents ? std::to_string(st.st_size)
                                                 : std::to_string(what.size()) + ":" +
                                                       std::to_string(std::hash<std::string>()(what));
      int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      std::string holes;
      if (reg && st.st_size > (1 << 20)) holes = int64_t(st.st_blocks) * 512 < st.st_size / 2 ? " sparse" : " dense";
      out.push_back(fs::relative(e.path(), dir).string() + " " + std::to_string(st.st_mode) + " " +
                    (mtime < 1'700'000'000'000'000'000 ? std::to_string(mtime) : "now") + " " + shown + holes);
    }
    std::sort(out.begin(), out.end());
    return out;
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

// Contents written on workers: the same tree, list lines, warnings (in the same order) and
// exit code as with one thread, also for paths met twice, an item inside a directory
// already left, files of many chunks (several pieces, with holes when sparse), files that
// fail to open and a file replaced by a link.
TEST_F(ExtractCli, WorkersGiveTheTreeAndOutputOfTheOneThreadLoop) {
  std::vector<Entry> entries;
  for (int d = 0; d < 12; ++d) {
    std::string dn = "d" + std::to_string(d);
    entries.push_back(dir(dn, d % 3 ? 0755 : 0555, 1'500'000'000'000'000'000 + d));
    for (int f = 0; f < 15; ++f)
      entries.push_back(file(dn + "/f" + std::to_string(f), 0600 + f, std::string(100 * f + d, char('a' + f))));
  }
  entries.push_back(file("twice", 0644, "first"));
  entries.push_back(file("twice", 0600, "second"));
  entries.push_back(file("d1/late", 0644, "into a directory already left"));
  std::string big;
  for (int i = 0; i < 11; ++i) big += std::string(1 << 20, i % 3 ? char('0' + i) : '\0');
  entries.push_back(file("big", 0644, big + "tail"));
  entries.push_back(file("d2/after-big", 0644, "small"));
  entries.push_back(file("link-or-file", 0644, "a file first"));
  entries.push_back(symlink_to("link-or-file", "twice"));
  build("many", entries, 512 << 10);
  release();

  // Non-empty directories where files go: each such item fails with a warning.
  auto blockers = [](const std::string& dest) {
    for (const char* p : {"d0/f3", "d4/f0", "d4/f9", "d11/f14"}) fs::create_directories(dest + "/" + p + "/x");
  };
  for (bool sparse : {false, true}) {
    std::vector<std::string> args = {"extract", "--list", "many"};
    if (sparse) args.insert(args.begin() + 1, "--sparse");
    auto [runs, trees] = one_and_four(sparse ? "sparse" : "dense", args, blockers);
    EXPECT_EQ(runs[0].exit_code, 1) << runs[0].err;
    EXPECT_TRUE(has(runs[0].err, "d4/f9: open: ")) << runs[0].err;
    EXPECT_EQ(runs[1].exit_code, runs[0].exit_code);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(trees[1], trees[0]);
    std::string dest4 = base + (sparse ? "/sparse4" : "/dense4");
    EXPECT_EQ(read_file(dest4 + "/twice"), "second");
    EXPECT_EQ(read_file(dest4 + "/big"), big + "tail");
    EXPECT_TRUE(fs::is_symlink(dest4 + "/link-or-file"));
  }
}

// An item that aborts the run: with workers too, what came before it is done and reported,
// and nothing after it is written.
TEST_F(ExtractCli, WorkersStopAtAnAbortingItemAsTheOneThreadLoopDoes) {
  std::vector<Entry> bad;
  for (int f = 0; f < 40; ++f) bad.push_back(file("b/f" + std::to_string(f), 0644, std::string(f * 1000, 'x')));
  bad.insert(bad.begin() + 30, file("../escape", 0644, "no"));
  build("bad", bad, 4096);
  release();
  auto [runs, trees] = one_and_four("bad", {"extract", "bad"},
                                    [](const std::string& dest) { fs::create_directories(dest + "/b/f7/x"); });
  EXPECT_EQ(runs[0].exit_code, 2) << runs[0].err;
  EXPECT_TRUE(has(runs[0].err, "b/f7: open: ")) << runs[0].err;
  EXPECT_TRUE(has(runs[0].err, "Path should be relative and local")) << runs[0].err;
  EXPECT_EQ(runs[1].exit_code, runs[0].exit_code);
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_EQ(trees[1], trees[0]);
  EXPECT_FALSE(fs::exists(base + "/bad4/b/f31"));
}

// A chunk that fails its check on a worker aborts the run there: the same messages, list
// lines and exit code as with one thread (files the loop had opened beyond it may stay).
TEST_F(ExtractCli, WorkersReportAChunkFailingItsCheckInOrder) {
  std::vector<Entry> entries;
  for (int f = 0; f < 40; ++f) entries.push_back(file("c/f" + std::to_string(f), 0644, std::string(f * 3000 + 1, 'y')));
  entries[20].wrong_id = true;
  build("damaged", entries, 8192);
  release();
  auto [runs, trees] = one_and_four("damaged", {"extract", "--list", "damaged"});
  expect_same_abort(runs, "id verification failed", "c/f20", "c/f21");
  EXPECT_EQ(read_file(base + "/damaged4/c/f19"), std::string(19 * 3000 + 1, 'y'));
}

// A stored object damaged in its segment: with workers the decoding worker reads it (a local
// store), and the run still ends as with one thread, the loop reading it.
TEST_F(ExtractCli, WorkersReportAnObjectDamagedInItsSegmentInOrder) {
  std::vector<Entry> entries;
  uint32_t x = 12345;
  std::string noise;  // incompressible, so that its bytes stand in the segment as they are
  while (noise.size() < 6000) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  for (int f = 0; f < 30; ++f)
    entries.push_back(file("s/f" + std::to_string(f), 0644, f == 12 ? noise : std::string(f * 2000 + 1, 'z')));
  build("hurt", entries, 8192);
  release();
  bool flipped = false;
  for (const auto& e : fs::recursive_directory_iterator(repo_path + "/data")) {
    if (!e.is_regular_file()) continue;
    std::string seg = read_file(e.path());
    size_t at = seg.find(noise.substr(3000, 64));
    if (at == std::string::npos) continue;
    seg[at + 10] = static_cast<char>(seg[at + 10] ^ 0x01);
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << seg;
    flipped = true;
  }
  ASSERT_TRUE(flipped);
  auto [runs, trees] = one_and_four("hurt", {"extract", "--list", "hurt"});
  expect_same_abort(runs, "Segment entry hash mismatch", "s/f12", "s/f13");
  EXPECT_EQ(read_file(base + "/hurt4/s/f11"), std::string(11 * 2000 + 1, 'z'));
}

// A file of many pieces, decoded on four workers but written by one at a time in order: the
// same file as one worker gives, holes and all, beside small files handed out meanwhile.
TEST_F(ExtractCli, WorkersGiveAFileOfManyPiecesAsOneWorkerDoes) {
  std::string big;
  for (int i = 0; i < 400; ++i) big += std::string(64 << 10, i % 7 == 3 ? '\0' : char('A' + i % 23));
  std::vector<Entry> entries = {file("first", 0644, "before"), file("big", 0640, big + "end"),
                                file("after", 0600, "behind it")};
  build("pieces", entries, 64 << 10);
  release();
  for (const char* sparse : {"--sparse", "--list"}) {
    auto [runs, trees] = one_and_four(std::string("pieces") + (sparse[2] == 's' ? "s" : "d"), {"extract", sparse, "pieces"});
    EXPECT_EQ(runs[0].exit_code, 0) << runs[0].err;
    EXPECT_EQ(runs[1].exit_code, 0) << runs[1].err;
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(trees[1], trees[0]);
    EXPECT_EQ(read_file(base + "/pieces" + (sparse[2] == 's' ? "s" : "d") + "4/big"), big + "end");
  }
}

// A listing that lies about its chunks' sizes: four workers write the file one worker
// writes and end with the same size inconsistency, and cannot be made to hold more than
// their budget. 60 references to one chunk of 20 MB (about the most a chunk may hold), each
// listed with 0 bytes, extract in little memory; chunks listed larger than they are land
// where one worker puts them, not where the listing says.
TEST_F(ExtractCli, WorkersWriteWhatOneWorkerWritesWhateverTheListedSizes) {
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string name, data;
    int repeat;
    uint64_t listed;
    bool sparse;
  };
  const std::vector<Case> cases = {{"zeros", std::string(20'000'000, '\0'), 60, 0, true},
                                   {"text", text, 12, 3 << 20, false}};
  for (const Case& c : cases) {
    Entry lies = file(c.name, 0644, c.data);
    lies.repeat = c.repeat;
    lies.listed = c.listed;
    lies.declared = 60'000;
    build(c.name, {file("before", 0644, "first"), lies, file("after", 0644, "last")});
  }
  release();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"extract", c.name};
    if (c.sparse) args.insert(args.begin() + 1, "--sparse");
    auto [runs, trees] = one_and_four(c.name, args, {}, /*contents=*/c.data.size() < (8 << 20));
    const std::string report = c.name + ": Size inconsistency detected: size 60000, chunks size " +
                               std::to_string(int64_t(c.repeat) * int64_t(c.data.size()));
    for (const RunResult& run : runs) {
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_TRUE(has(run.err, report)) << run.err;
    }
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(trees[1], trees[0]) << c.name;
    if (kMeasuresMemory) {
      EXPECT_LT(runs[1].max_rss_kb, 256 << 10) << c.name;
    }
    EXPECT_EQ(read_file(base + "/" + c.name + "4/after"), "last");
  }
}

// The readers of a file's chunk list keep it compact: an item of a million references (to
// a hundred distinct chunks) is extracted, exported as tar and listed with its chunk counts
// in little more than its list (40 bytes per reference), not in copies of every id as text.
TEST_F(ExtractCli, ReadersOfAMillionChunkReferencesKeepTheListCompact) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += "chunk " + std::to_string(100 + i) + "\n";  // 10 bytes each
  Entry refs = file("refs", 0644, data);
  refs.repeat = 10'000;
  refs.declared = int64_t(data.size()) * refs.repeat;
  build("refs", {refs}, 10);
  release();
  const std::string dest = base + "/refs";
  struct Step {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Step> steps = {{"extract", {"extract", "refs"}},
                                   {"export-tar", {"export-tar", "refs", "/dev/null"}},
                                   {"list", {"list", "refs", "--format", "{path} {num_chunks}{NL}"}}};
  for (const Step& s : steps) {
    // A million objects read one by one: far longer than other runs on a busy machine.
    RunResult r = zelk_in(dest, s.args, {{"ZELK_WORKERS", "1"}}, 900);
    ASSERT_EQ(r.exit_code, 0) << s.name << ": " << r.err;
    if (kMeasuresMemory) {
      EXPECT_LT(r.max_rss_kb, 150 << 10) << s.name;
    }
  }
  EXPECT_EQ(fs::file_size(dest + "/refs"), uint64_t(refs.declared.value()));
  RunResult l = zelk_in(dest, {"list", "refs", "--format", "{num_chunks}{NL}"});
  EXPECT_EQ(l.out, "1000000\n");
}

// bsdtar's member order: a directory's own subdirectories come right after it, their
// contents later, after a sibling's. Each directory is left before its contents arrive and
// must still end with the member's mtime; a read-only one must still take them.
TEST_F(ExtractCli, DirectoriesEnteredAgainGetTheirAttributesAtTheEnd) {
  release();
  struct Member {
    std::string name;
    char type;
    int64_t mode;
    std::string data;
  };
  const std::vector<Member> members = {
      {"top", tar::DIRTYPE, 0755, ""},       {"top/a", tar::DIRTYPE, 0555, ""},
      {"top/b", tar::DIRTYPE, 0700, ""},     {"top/a/deep", tar::DIRTYPE, 0755, ""},
      {"top/a/f", tar::REGTYPE, 0644, "f"},  {"top/b/g", tar::REGTYPE, 0600, "g"},
      {"top/a/deep/h", tar::REGTYPE, 0644, "h"}, {"top/z", tar::REGTYPE, 0644, "z"}};
  std::string tar_data;
  tar::Writer w([&](const char* b, size_t n) { tar_data.append(b, n); }, tar::Format::GNU);
  for (size_t i = 0; i < members.size(); ++i) {
    tar::Member m;
    m.name = members[i].name;
    m.type = members[i].type;
    m.mode = members[i].mode;
    m.mtime = 1'500'000'000 + int64_t(i);
    m.size = int64_t(members[i].data.size());
    w.add(m);
    w.write_data(members[i].data.data(), members[i].data.size());
  }
  w.close();
  std::ofstream(base + "/bsd.tar", std::ios::binary) << tar_data;
  RunResult r = zelk_in(base, {"import-tar", "bsd", base + "/bsd.tar"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto [runs, trees] = one_and_four("bsd", {"extract", "bsd"});
  for (const RunResult& run : runs) EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(trees[1], trees[0]);
  for (const char* workers : {"1", "4"}) {
    const std::string dest = base + "/bsd" + workers;
    for (size_t i = 0; i < members.size(); ++i) {
      struct ::stat st;
      ASSERT_EQ(::lstat((dest + "/" + members[i].name).c_str(), &st), 0) << members[i].name;
      EXPECT_EQ(st.st_mode & 07777, members[i].mode) << members[i].name << " with " << workers;
      EXPECT_EQ(int64_t(st.st_mtim.tv_sec), 1'500'000'000 + int64_t(i)) << members[i].name << " with " << workers;
    }
    EXPECT_EQ(read_file(dest + "/top/a/deep/h"), "h");
  }
}

// Owner and group names that no account can have, from a tar stream: far too long (the
// system's name services may abort the process on those) or holding a NUL byte (which a
// lookup would cut at "root"). They count as unknown: the numeric ids are restored.
TEST_F(ExtractCli, OwnerNamesNoAccountCanHaveGiveTheNumericIds) {
  release();
  const std::string huge_user(5 << 20, 'u'), huge_group(5 << 20, 'g');
  const std::string nul_name("root\0junk", 9);
  struct Owner {
    std::string name, uname, gname;
    int64_t uid, gid;
  };
  const std::vector<Owner> owners = {{"huge", huge_user, huge_group, 1234, 5678},
                                     {"nul", nul_name, nul_name, 2345, 6789},
                                     {"limit", std::string(257, 'r'), std::string(257, 'r'), 3456, 7890}};
  std::string tar_data;
  tar::Writer w([&](const char* b, size_t n) { tar_data.append(b, n); }, tar::Format::PAX);
  for (const Owner& o : owners) {
    tar::Member m;
    m.name = o.name;
    m.mode = 0640;
    m.mtime = 1'500'000'000;
    m.uid = o.uid;
    m.gid = o.gid;
    m.uname = o.uname;
    m.gname = o.gname;
    // Given as records in any case: a NUL byte stands in no header field.
    m.pax = {{"uname", o.uname}, {"gname", o.gname}};
    m.size = 4;
    w.add(m);
    w.write_data("data", 4);
  }
  w.close();
  std::ofstream(base + "/owners.tar", std::ios::binary) << tar_data;
  RunResult r = zelk_in(base, {"import-tar", "owners", base + "/owners.tar"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  RunResult l = zelk_in(base, {"list", "owners", "--format", "{path} {user:.8} {uid}{NL}"});
  ASSERT_EQ(l.exit_code, 0) << l.err;
  EXPECT_TRUE(has(l.out, "huge uuuuuuuu 1234\n")) << l.out;  // the names are stored as given

  for (const char* workers : {"1", "4"}) {
    const std::string dest = base + "/owners" + workers;
    r = zelk_in(dest, {"extract", "owners"}, {{"ZELK_WORKERS", workers}});
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << " " << r.err.substr(0, 2000);
    for (const Owner& o : owners) {
      struct ::stat st;
      ASSERT_EQ(::lstat((dest + "/" + o.name).c_str(), &st), 0) << o.name;
      EXPECT_EQ(read_file(dest + "/" + o.name), "data");
      if (::geteuid() != 0) continue;  // only root restores owners
      EXPECT_EQ(st.st_uid, uid_t(o.uid)) << o.name;
      EXPECT_EQ(st.st_gid, gid_t(o.gid)) << o.name;
    }
  }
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
