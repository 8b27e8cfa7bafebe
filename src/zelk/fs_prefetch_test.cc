#include "zelk/fs_prefetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zelk/xattr.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class PrefetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-prefetch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    dirfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
  }
  void TearDown() override {
    ::close(dirfd);
    fs::remove_all(base);
  }
  std::string at(const std::string& name) const { return base + "/" + name; }
  void spit(const std::string& name, const std::string& data) { std::ofstream(at(name)) << data; }
  PrefetchOptions opts(unsigned threads, size_t budget = 64, size_t ahead = 32) {
    PrefetchOptions o;
    o.threads = threads;
    o.budget = budget;
    o.ahead = ahead;
    return o;
  }

  std::string base;
  int dirfd = -1;
};

TEST_F(PrefetchTest, ReadsWhatTheWalkWouldAndOpensOnlyRegularFiles) {
  spit("f", "data");
  bool have_xattrs = ::setxattr(at("f").c_str(), "user.k", "v", 1, 0) == 0;
  fs::create_directory(at("d"));
  ASSERT_EQ(::mkfifo(at("p").c_str(), 0600), 0);
  fs::create_symlink("f", at("l"));
  spit("skipped", "x");
  spit("gone", "x");
  // Listed as regular files, then replaced by a FIFO and by a link before the walk gets there.
  ASSERT_EQ(::mkfifo(at("now_p").c_str(), 0600), 0);
  fs::create_symlink("f", at("now_l"));
  std::vector<ScanEntry> entries;
  for (auto [n, type] : {std::pair{"f", DT_REG}, {"d", DT_DIR}, {"p", DT_FIFO}, {"l", DT_LNK}, {"skipped", DT_REG},
                         {"gone", DT_REG}, {"now_p", DT_REG}, {"now_l", DT_REG}})
    entries.push_back({n, at(n), std::nullopt, static_cast<unsigned char>(type)});
  fs::remove(at("gone"));  // listed, then deleted before the walk gets there

  PrefetchOptions o = opts(2);
  o.wait = true;
  FilePrefetcher pf(o);
  FilePrefetcher::Window w(&pf, dirfd, entries, {true, true, true, true, false, true, true, true});
  auto f = w.take(0);
  ASSERT_TRUE(f);
  struct ::stat st;
  ASSERT_EQ(::lstat(at("f").c_str(), &st), 0);
  EXPECT_EQ(f->lst.st_ino, st.st_ino);
  ASSERT_TRUE(f->opened);
  EXPECT_EQ(f->fst.st_ino, st.st_ino);
  EXPECT_EQ(f->fst.st_ctim.tv_nsec, st.st_ctim.tv_nsec);
  EXPECT_TRUE(f->ext_ok);
  EXPECT_TRUE(f->no_acl);
  EXPECT_EQ(f->xattrs, xattr::get_all(at("f"), false));
  if (have_xattrs) {
    EXPECT_EQ(f->xattrs.size(), 1u);
  }

  for (size_t j : {1, 2, 3}) {
    auto o = w.take(j);
    ASSERT_TRUE(o) << j;
    EXPECT_FALSE(o->opened) << j;  // a directory, a FIFO and a link are only stated
    EXPECT_EQ(o->lst.st_mode & S_IFMT, j == 1 ? S_IFDIR : j == 2 ? S_IFIFO : S_IFLNK) << j;
  }
  EXPECT_FALSE(w.take(4));  // not wanted
  EXPECT_FALSE(w.take(5));  // stat failed: the walk stats it itself and reports
  for (size_t j : {6, 7}) {
    // What the name is now counts, not what the listing said.
    auto o = w.take(j);
    ASSERT_TRUE(o) << j;
    EXPECT_FALSE(o->opened) << j;
    EXPECT_EQ(o->lst.st_mode & S_IFMT, j == 6 ? S_IFIFO : S_IFLNK) << j;
  }
}

TEST_F(PrefetchTest, WindowsNestWithinTheBudgetAndKeepNoDescriptorOpen) {
  std::vector<ScanEntry> outer, inner;
  for (int i = 0; i < 40; ++i) {
    std::string n = "o" + std::to_string(i);
    spit(n, n);
    outer.push_back({n, at(n), std::nullopt, i % 2 ? DT_REG : DT_UNKNOWN});
    n = "i" + std::to_string(i);
    spit(n, n);
    inner.push_back({n, at(n), std::nullopt, DT_REG});
  }
  const size_t before = open_fds();
  // Waiting for every entry, and leaving those not started yet to the walk.
  // Also with workers that wait awake for more work.
  struct Run {
    unsigned threads;
    bool wait;
    unsigned spin_us;
  };
  for (auto [threads, wait, spin_us] : {Run{1, true, 0}, {3, true, 0}, {1, false, 0}, {3, false, 0}, {3, false, 200},
                                        {2, true, 1000}}) {
    PrefetchOptions o = opts(threads, 6, 4);
    o.wait = wait;
    o.spin_us = spin_us;
    FilePrefetcher pf(o);
    {
      FilePrefetcher::Window w(&pf, dirfd, outer, std::vector<bool>(outer.size(), true));
      size_t got = 0;
      for (size_t j = 0; j < outer.size(); ++j) {
        if (j == 0 && !wait) {
          // The first entry of a listing is the walk's own: nothing waits for a worker there.
          EXPECT_FALSE(w.take(0));
          continue;
        }
        if (j == 5) {
          // A subdirectory is walked in the middle of the outer listing, and left half-way.
          FilePrefetcher::Window in(&pf, dirfd, inner, std::vector<bool>(inner.size(), true));
          for (size_t k = 0; k < 20; ++k) {
            auto r = in.take(k);
            if (r) {
              EXPECT_EQ(r->lst.st_ino, r->fst.st_ino);
              ++got;
            }
            EXPECT_LE(open_fds(), before + threads) << k;  // one being read per worker at most
          }
        }
        auto r = w.take(j);
        if (r) {
          EXPECT_TRUE(r->opened);
          EXPECT_EQ(r->fst.st_size, off_t(outer[j].name.size()));
          ++got;
        }
        EXPECT_LE(open_fds(), before + threads) << j;
      }
      if (wait) {
        EXPECT_GT(got, outer.size()) << threads;
      }
      // Left with results read but never taken (a walk ended by an error).
      FilePrefetcher::Window left(&pf, dirfd, inner, std::vector<bool>(inner.size(), true));
      (void)left.take(0);
    }
    EXPECT_EQ(open_fds(), before) << threads;
  }
  // Without a prefetcher a window reads nothing.
  FilePrefetcher::Window none(nullptr, dirfd, outer, std::vector<bool>(outer.size(), true));
  EXPECT_FALSE(none.take(0));
}

}  // namespace
}  // namespace zelk
