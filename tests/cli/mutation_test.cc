// Round after round of random changes to a tree, each round backed up at once (often within
// the same second as the change): every archive must extract to exactly the tree it was made
// from. This is the files cache's contract: a change it does not trust to be absent is read.
// The changes include the ones a cache keyed on times and sizes could miss: same-size rewrites
// with the old modification time put back, swaps of equal files by renaming, replacements.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "tree_diff.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using tree_diff_detail::pattern;
using tree_diff_detail::set_times;
using tree_diff_detail::write_file;

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

class Mutator {
 public:
  Mutator(std::string root, unsigned seed) : root_(std::move(root)), gen_(seed) {}

  void seed_tree() {
    fs::create_directories(root_ + "/d1/d2");
    fs::create_directories(root_ + "/e");
    for (int i = 0; i < 40; ++i) new_file();
  }

  // A handful of random changes.
  void round() {
    int n = 3 + int(gen_() % 8);
    for (int i = 0; i < n; ++i) change();
  }

 private:
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }

  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file() && !e.is_symlink()) out.push_back(fs::relative(e.path(), root_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string pick() {
    auto f = files();
    return f.empty() ? std::string() : f[gen_() % f.size()];
  }
  size_t size() {
    switch (gen_() % 4) {
      case 0: return gen_() % 64;
      case 1: return 1000 + gen_() % 5000;
      case 2: return 20000 + gen_() % 200000;
      default: return 500000 + gen_() % 1500000;
    }
  }
  std::string dir() {
    static const char* dirs[] = {"", "d1/", "d1/d2/", "e/"};
    return dirs[gen_() % 4];
  }
  void new_file() { write_file(p(dir() + "f" + std::to_string(next_++)), pattern(size(), uint32_t(gen_()))); }

  void change() {
    std::string f = pick();
    if (f.empty()) return new_file();
    struct ::stat st {};
    ::lstat(p(f).c_str(), &st);
    switch (gen_() % 9) {
      case 0:
        new_file();
        break;
      case 1: {  // same size, one byte different, old times put back
        if (st.st_size == 0) break;
        int fd = ::open(p(f).c_str(), O_WRONLY);
        off_t at = off_t(gen_() % uint64_t(st.st_size));
        char c = char(gen_() | 1);
        ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
        ::close(fd);
        set_times(p(f), ns_of(st.st_atim), ns_of(st.st_mtim));
        break;
      }
      case 2: {  // rewritten in full with the same size
        write_file(p(f), pattern(size_t(st.st_size), uint32_t(gen_())));
        break;
      }
      case 3: {  // appended to
        int fd = ::open(p(f).c_str(), O_WRONLY | O_APPEND);
        std::string more = pattern(1 + gen_() % 3000, uint32_t(gen_()));
        ASSERT_EQ(::write(fd, more.data(), more.size()), ssize_t(more.size()));
        ::close(fd);
        break;
      }
      case 4:  // truncated
        ASSERT_EQ(::truncate(p(f).c_str(), st.st_size / 2), 0);
        break;
      case 5:  // removed
        fs::remove(p(f));
        break;
      case 6: {  // swapped with another file through renames (sizes and times travel along)
        std::string g = pick();
        if (g == f) break;
        fs::rename(p(f), p(f) + ".swap");
        fs::rename(p(g), p(f));
        fs::rename(p(f) + ".swap", p(g));
        break;
      }
      case 7: {  // replaced by a new file of the same size and times
        std::string tmp = p(f) + ".new";
        write_file(tmp, pattern(size_t(st.st_size), uint32_t(gen_())));
        set_times(tmp, ns_of(st.st_atim), ns_of(st.st_mtim));
        fs::rename(tmp, p(f));
        break;
      }
      default: {  // moved elsewhere under a new name
        fs::rename(p(f), p(dir() + "m" + std::to_string(next_++)));
        break;
      }
    }
  }

  std::string root_;
  std::mt19937_64 gen_;
  int next_ = 0;
};

struct Mutation : ::testing::Test {
  CliEnv env;
  std::string path(const std::string& n) const { return env.dir() + "/" + n; }
  RunResult zelk(const std::vector<std::string>& args) const {
    RunOptions o;
    o.env.push_back({"ZELK_PASSPHRASE", "pw"});
    o.timeout_seconds = 120;
    return env.run(zelk_bin(), args, o);
  }
};

TEST_F(Mutation, EveryArchiveExtractsToTheTreeItWasMadeFrom) {
  const std::string repo = path("repo"), tree = path("tree");
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", repo}).exit_code, 0);
  Mutator m(tree, 20261215);
  m.seed_tree();
  DiffOptions opts;
  opts.atime = false;  // the snapshot is taken before create reads the files
  std::vector<TreeSnapshot> made;
  const int rounds = 8;
  for (int i = 0; i < rounds; ++i) {
    if (i > 0) m.round();
    made.push_back(snapshot_tree(tree));
    // Relative paths: the archives hold "tree/...".
    RunResult c = zelk({"create", "-r", repo, "r" + std::to_string(i), "tree"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
  }
  for (int i = 0; i < rounds; ++i) {
    std::string dest = path("x" + std::to_string(i));
    fs::create_directories(dest);
    RunOptions o;
    o.env = {{"ZELK_PASSPHRASE", "pw"}};
    o.cwd = dest;
    RunResult x = env.run(zelk_bin(), {"extract", "-r", repo, "r" + std::to_string(i)}, o);
    ASSERT_EQ(x.exit_code, 0) << x.err;
    auto d = diff_snapshots(made[size_t(i)], snapshot_tree(dest + "/tree"), opts);
    EXPECT_TRUE(d.empty()) << "archive r" << i << ":\n" << format_diff(d);
  }
  RunResult ck = zelk({"check", "--verify-data", "-r", repo});
  EXPECT_EQ(ck.exit_code, 0) << ck.err;
}

}  // namespace
}  // namespace zelk::test
