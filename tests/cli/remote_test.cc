// Commands on ssh:// repositories served by a local `zelk serve` (the "__testsuite__" host),
// and a forced serve command as an ssh key would run it (restrictions, append-only).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/remote_workflow.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

TEST(RemoteCommands, WholeLifeThroughTheLocalServer) {
  CliEnv env;
  std::string repo = env.dir() + "/repo";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}}};
  remote_workflow(env, zelk, repo);
}

TEST(RemoteCommands, ConfigIsRefusedWithoutCache) {
  CliEnv env;
  std::string repo = env.dir() + "/repo";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}}};
  ASSERT_EQ(zelk({"rcreate", "-e", "none"}).exit_code, 0);
  RunResult r = zelk({"config", "append_only"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
}

// A full disk on the server after its commit entry is durable: the archive is saved, and the
// client reports the warning (exit 1) as a local create would, not a failed backup.
TEST(RemoteCommands, IndexNotWrittenOnTheServerIsAWarning) {
  CliEnv env;
  std::string repo = env.dir() + "/repo", src = env.dir() + "/src";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}}};
  fs::create_directory(src);
  std::ofstream(src + "/f") << "data";
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  RemoteRun faulty{env, zelk.url,
                   {{"ZELK_REMOTE_PATH", testprog("faultzelk")},
                    {"ZELK_TESTPROG_FAULTS", "fail:write:" + repo + "/index.:ENOSPC:1:-1"},
                    {"ZELK_TESTONLY_RETRY_PAUSE_SCALE", "0"}}};
  RunResult r = faulty({"create", "a1", src});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "a1 is saved, but the repository index was not written")) << r.err;
  EXPECT_TRUE(has(r.err, "No space left on device: '" + repo + "/index.")) << r.err;
  r = zelk({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"list", "--short", "a1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "f\n")) << r.out;
}

// The key commands reach the repository's stored key through the server.
TEST(RemoteCommands, KeyCommands) {
  CliEnv env;
  std::string repo = env.dir() + "/repo", keys = env.dir() + "/keys", src = env.dir() + "/src";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}, {"ZELK_KEYS_DIR", keys}}};
  fs::create_directory(src);
  std::ofstream(src + "/f") << "data";
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  ASSERT_EQ(zelk({"create", "a1", src}).exit_code, 0);
  RunResult r = zelk({"key", "export", env.dir() + "/exported"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"key", "change-location", "keyfile"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(keys) && !fs::is_empty(keys));
  ASSERT_EQ(zelk({"create", "a2", src}).exit_code, 0);
  r = zelk({"key", "change-location", "repokey"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(keys));
  r = zelk({"key", "change-passphrase"}, {{"ZELK_NEW_PASSPHRASE", "other"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"check", "--verify-data"}, {{"ZELK_PASSPHRASE", "other"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The backup opens only with the passphrase it was made with.
  r = zelk({"key", "import", env.dir() + "/exported"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"list", "--short", "a2"});  // the imported blob has the first passphrase
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A stand-in for ssh with a forced command in authorized_keys: the client's command goes
// into SSH_ORIGINAL_COMMAND and the key's own command runs instead.
std::string forced_ssh(const CliEnv& env, const std::string& forced) {
  std::string path = env.dir() + "/forced-ssh";
  std::ofstream f(path);
  f << "#!/bin/sh\n"
       "while [ \"$1\" != \"--\" ]; do shift; done\n"
       "shift 2\n"
       "SSH_ORIGINAL_COMMAND=\"$*\" exec "
    << forced << "\n";
  f.close();
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(RemoteCommands, ForcedAppendOnlyServeRestrictedToADirectory) {
  CliEnv env;
  std::string allowed = env.dir() + "/allowed";
  fs::create_directory(allowed);
  std::string rsh = forced_ssh(env, zelk_bin() + " serve --restrict-to-path " + allowed + " --append-only");
  std::vector<std::pair<std::string, std::string>> e{{"ZELK_RSH", rsh}};

  RemoteRun outside{env, "ssh://host" + env.dir() + "/outside", e};
  RunResult r = outside({"rcreate", "-e", "none"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Repository path not allowed: " + env.dir() + "/outside")) << r.err;
  EXPECT_FALSE(fs::exists(env.dir() + "/outside"));

  std::string repo = allowed + "/repo";
  RemoteRun zelk{env, "ssh://host" + repo, e};
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  std::string src = env.dir() + "/src";
  fs::create_directory(src);
  for (int i = 0; i < 20; ++i) std::ofstream(src + "/f" + std::to_string(i)) << std::string(10000 + i, 'a' + i % 26);
  r = zelk({"create", "a1", src});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"create", "a2", src});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto before = segment_files(repo);
  ASSERT_FALSE(before.empty());
  // Deleting, pruning and compacting cannot remove committed data.
  zelk({"delete", "-a", "a1"});
  zelk({"prune", "--keep-last", "1"});
  zelk({"compact"});
  auto after = segment_files(repo);
  for (const auto& [path, content] : before) {
    ASSERT_TRUE(after.count(path)) << path << " was removed";
    EXPECT_EQ(after[path], content) << path << " was changed";
  }
  // The client cannot lift the restrictions with its own command line.
  std::vector<std::pair<std::string, std::string>> sneaky = e;
  sneaky.emplace_back("ZELK_REMOTE_PATH", "zelk serve --restrict-to-path / #");
  RemoteRun escape{env, "ssh://host" + env.dir() + "/escape", sneaky};
  r = escape({"rcreate", "-e", "none"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(fs::exists(env.dir() + "/escape"));
}

}  // namespace
}  // namespace zelk::test
