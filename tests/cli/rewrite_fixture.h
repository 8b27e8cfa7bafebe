// Shared set-up of the tests of the rewriting commands (recreate, rcompress): a source tree
// with tag files, an encrypted repository, runs of the real program, and the checks that
// must hold after every rewrite (data verifies, every archive extracts as its tree, and
// deleting everything leaves only the manifest).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "tree_diff.h"
#include "zelk/logger.h"
#include "zelk/repository.h"

namespace zelk::test {

namespace rewrite_fs = std::filesystem;

class RewriteFixture : public ::testing::Test {
 protected:
  CliEnv cli;
  std::string work = cli.dir() + "/work";
  std::string src = work + "/src";
  std::string repo = cli.dir() + "/repo";
  std::string base = cli.dir() + "/base";

  void SetUp() override {
    ensure_logging();
    rewrite_fs::create_directories(work);
    build_tree();
    RunResult r = zelk({"rcreate", "--encryption", "repokey-aes-ocb"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // src/a/f (text), src/b/big (random, several chunks), src/b/text (compressible),
  // src/cache (a valid CACHEDIR.TAG), src/fake (a CACHEDIR.TAG without the signature),
  // src/tagged (a ".nobackup" tag), src/link.
  void build_tree() {
    using testing_support::tree_diff_detail::write_file;
    rewrite_fs::create_directories(src + "/a");
    rewrite_fs::create_directories(src + "/b");
    rewrite_fs::create_directories(src + "/cache");
    rewrite_fs::create_directories(src + "/fake");
    rewrite_fs::create_directories(src + "/tagged");
    write_file(src + "/a/f", "hello\n");
    write_file(src + "/b/big", testing_support::tree_diff_detail::pattern(700000, 7));
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + " of some text\n";
    write_file(src + "/b/text", text);
    write_file(src + "/cache/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n# a cache\n");
    write_file(src + "/cache/junk", "junk\n");
    write_file(src + "/fake/CACHEDIR.TAG", "not a signature at all, but long enough to compare\n");
    write_file(src + "/fake/kept", "kept\n");
    write_file(src + "/tagged/.nobackup", "");
    write_file(src + "/tagged/x", "x\n");
    ::symlink("a/f", (src + "/link").c_str());
  }

  RunOptions options() const {
    RunOptions o;
    o.timeout_seconds = 120;
    o.env = {{"ZELK_PASSPHRASE", "secret"}, {"ZELK_REPO", repo}, {"ZELK_BASE_DIR", base}, {"TZ", "UTC"}};
    o.cwd = work;
    return o;
  }
  RunResult zelk(const std::vector<std::string>& args) const { return cli.run(zelk_bin(), args, options()); }
  RunResult zelk_in(const std::string& cwd, const std::vector<std::string>& args) const {
    RunOptions o = options();
    o.cwd = cwd;
    return cli.run(zelk_bin(), args, o);
  }
  void create(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(name);
    args.push_back("src");
    RunResult r = zelk(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  struct ArchiveRow {
    std::string id, time, comment;
    bool operator==(const ArchiveRow&) const = default;
  };
  // name -> (id, time, comment), checkpoints included.
  std::map<std::string, ArchiveRow> archives() const {
    RunResult r = zelk({"rlist", "--consider-checkpoints", "--format", "{archive}|{id}|{time}|{comment}{NL}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, ArchiveRow> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream ls(line);
      for (std::string x; std::getline(ls, x, '|');) f.push_back(x);
      f.resize(4);
      out[f[0]] = {f[1], f[2], f[3]};
    }
    return out;
  }
  std::set<std::string> names() const {
    std::set<std::string> s;
    for (const auto& [n, row] : archives()) s.insert(n);
    return s;
  }
  // The archive's paths in stream order.
  std::vector<std::string> paths(const std::string& archive) const {
    RunResult r = zelk({"list", archive, "--format", "{path}{NL}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Number of chunks over all files of an archive.
  int64_t chunk_count(const std::string& archive) const {
    RunResult r = zelk({"list", archive, "--format", "{num_chunks}{NL}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int64_t n = 0;
    std::istringstream in(r.out);
    for (int64_t x; in >> x;) n += x;
    return n;
  }

  // Extracts `archive` and compares it with `expected` (the source tree as snapshot at
  // creation) less the archive paths ("src/...") under `removed`; returns the differences.
  std::string extract_diff(const std::string& archive, const testing_support::TreeSnapshot& expected,
                           const std::set<std::string>& removed = {}) const {
    const std::string dest = cli.dir() + "/dest";
    rewrite_fs::remove_all(dest);
    rewrite_fs::create_directories(dest);
    RunResult r = zelk_in(dest, {"extract", archive});
    if (r.exit_code != 0) return "extract " + archive + " failed: " + r.err;
    testing_support::TreeSnapshot want = expected;
    for (auto it = want.entries.begin(); it != want.entries.end();) {
      bool gone = false;
      for (const std::string& r : removed) {
        const std::string p = r.substr(4);  // below "src/"
        gone = gone || it->first == p || it->first.rfind(p + "/", 0) == 0;
      }
      it = gone ? want.entries.erase(it) : std::next(it);
    }
    testing_support::DiffOptions opts;
    opts.atime = false;
    opts.xattrs = false;
    opts.acls = false;
    return testing_support::format_diff(
        testing_support::diff_snapshots(want, testing_support::snapshot_tree(dest + "/src"), opts));
  }

  // Live objects of the store.
  size_t object_count() const {
    Repository::Options o;
    o.exclusive = true;
    o.lock_wait = 20;
    Repository r(repo, o);
    return r.with([&] { return r.len(); });
  }
  std::optional<uint64_t> transaction_id() const {
    Repository::Options o;
    o.exclusive = true;
    o.lock_wait = 20;
    Repository r(repo, o);
    return r.with([&] { return r.get_transaction_id(); });
  }
  // Bytes in the segment files.
  int64_t segment_bytes() const {
    int64_t n = 0;
    for (const auto& e : rewrite_fs::recursive_directory_iterator(repo + "/data"))
      if (e.is_regular_file()) n += int64_t(e.file_size());
    return n;
  }

  void expect_verifies() const {
    RunResult check = zelk({"check", "--verify-data"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }
  // Deleting every archive and compacting leaves the manifest alone: no reference leaked.
  void expect_no_leaked_references() const {
    RunResult del = zelk({"delete", "--consider-checkpoints", "-a", "sh:*"});
    ASSERT_EQ(del.exit_code, 0) << del.err;
    RunResult compact = zelk({"compact"});
    ASSERT_EQ(compact.exit_code, 0) << compact.err;
    EXPECT_EQ(object_count(), 1u);
  }
};

}  // namespace zelk::test
