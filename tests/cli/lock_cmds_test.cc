// with-lock and break-lock run as real processes: the child's status as the exit code,
// its environment, the lock held while it runs, and stale locks of another host removed.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli_helper.h"
#include "zelk/constants.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct Locks : ::testing::Test {
  CliEnv env;
  std::string repo;
  void SetUp() override {
    repo = path("repo");
    fs::create_directories(path("tree"));
    std::ofstream(path("tree/a.txt")) << "alpha\n";
    ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
    ASSERT_EQ(zelk({"create", "-r", repo, "a1", "tree"}).exit_code, 0);
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    o.env.insert(o.env.begin(), {"ZELK_PASSPHRASE", "secret"});
    o.env.insert(o.env.begin(), {"ZELK_CACHE_DIR", path("cache")});
    o.env.insert(o.env.begin(), {"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"});
    return env.run(zelk_bin(), args, o);
  }
  RunResult sh(const std::string& script) const { return zelk({"with-lock", "-r", repo, "sh", "-c", script}); }
  // Leaves an exclusive lock at `lock_path` held by a process of another host that died.
  void stale_foreign_lock(const std::string& lock_path) const {
    RunOptions o;
    o.env = {{"ZELK_HOST_ID", "elsewhere@1"}};
    RunResult r = env.run(testprog("lock"), {lock_path, "exclusive", "none", "unlink", "1"}, o);
    ASSERT_TRUE(has(r.out, "locked")) << r.out << r.err;
    ASSERT_FALSE(fs::is_empty(lock_path + ".exclusive"));
  }
};

TEST_F(Locks, WithLockGivesTheChildsStatus) {
  EXPECT_EQ(sh("exit 0").exit_code, 0);
  EXPECT_EQ(sh("exit 3").exit_code, 3);
  EXPECT_EQ(sh("kill -9 $$").exit_code, 128 + 9);
  RunResult missing = zelk({"with-lock", "-r", repo, path("no-such-program")});
  EXPECT_EQ(missing.exit_code, 2);
  // The repository was committed each time and is still sound.
  RunResult ck = zelk({"check", "-r", repo});
  EXPECT_EQ(ck.exit_code, 0) << ck.err;
  EXPECT_EQ(zelk({"create", "-r", repo, "a2", "tree"}).exit_code, 0);
}

// SIGTERM and SIGHUP for with-lock reach its command, which the user asked to end: with-lock
// waits for it, commits, releases the lock and ends with 128 + the signal, whatever the
// command's own status.
TEST_F(Locks, WithLockPassesSigtermAndSighupOnToItsCommand) {
  struct Case {
    int signal;
    std::string script;
    int code;
    std::string message;
  };
  const std::string sleeper = "echo ready; exec sleep 600";
  for (const Case& c : {Case{SIGTERM, sleeper, 143, "Received SIGTERM"}, Case{SIGHUP, sleeper, 129, "Received SIGHUP."},
                        Case{SIGTERM, "trap 'exit 0' TERM; echo ready; while :; do sleep 0.1; done", 143,
                             "Received SIGTERM"}}) {
    SCOPED_TRACE(c.script);
    RunOptions o;
    o.signals = {c.signal};
    o.timeout_seconds = 20;
    RunResult r = zelk({"with-lock", "-r", repo, "sh", "-c", c.script}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_FALSE(fs::exists(repo + "/lock.exclusive"));
    EXPECT_FALSE(fs::exists(repo + "/lock.roster"));
  }
  RunResult ck = zelk({"check", "-r", repo});
  EXPECT_EQ(ck.exit_code, 0) << ck.err;
  EXPECT_EQ(zelk({"create", "--lock-wait", "1", "-r", repo, "a2", "tree"}).exit_code, 0);
}

TEST_F(Locks, WithLockHelpShowsItsExampleWithoutALoneColonLine) {
  RunResult h = zelk({"with-lock", "--help"});
  ASSERT_EQ(h.exit_code, 0) << h.err;
  EXPECT_TRUE(has(h.out, "For example:\n\n    $ zelk -r /mnt/zelkrepo with-lock rsync")) << h.out;
  EXPECT_FALSE(has(h.out, "\n:\n")) << h.out;
}

TEST_F(Locks, WithLockChildEnvironmentAndLock) {
  // The child runs a create of its own: it must time out on the lock held for it.
  std::string script = "echo \"version=$ZELK_VERSION pass=${ZELK_PASSPHRASE-unset}\"; \"$0\" create --lock-wait 1 -r \"$1\" "
                       "inner tree; echo \"inner=$?\"";
  RunResult r = zelk({"with-lock", "-r", repo, "sh", "-c", script, zelk_bin(), repo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "version=" + std::string(VERSION) + " pass=unset")) << r.out;
  EXPECT_TRUE(has(r.out, "inner=2")) << r.out;
  EXPECT_TRUE(has(r.err, "Failed to create/acquire the lock")) << r.err;
}

TEST_F(Locks, BreakLockRemovesForeignStaleLocks) {
  stale_foreign_lock(repo + "/lock");
  std::string cache;
  for (const auto& e : fs::directory_iterator(path("cache")))
    if (e.is_directory()) cache = e.path().string();
  ASSERT_FALSE(cache.empty());
  stale_foreign_lock(cache + "/lock");
  EXPECT_EQ(zelk({"create", "--lock-wait", "1", "-r", repo, "a2", "tree"}).exit_code, 2);
  ASSERT_EQ(zelk({"break-lock", "-r", repo}).exit_code, 0);
  EXPECT_FALSE(fs::exists(repo + "/lock.exclusive"));
  EXPECT_FALSE(fs::exists(cache + "/lock.exclusive"));
  RunResult c = zelk({"create", "--lock-wait", "1", "-r", repo, "a2", "tree"});
  EXPECT_EQ(c.exit_code, 0) << c.err;
}

}  // namespace
}  // namespace zelk
