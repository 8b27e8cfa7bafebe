// Attacks by whoever controls a repository's storage, run against the built program: a
// rolled-back repository under a new id, a repository swapped for one with an empty-passphrase
// key, and a key blob whose derivation would take for ever.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cli/cli_helper.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/item.h"
#include "zelk/logger.h"
#include "zelk/repository.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file below `dir` with its contents: what a refused command must leave as it was.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
  return out;
}

std::string config_id(const std::string& repo) {
  std::smatch m;
  std::string cfg = read_file(repo + "/config");
  EXPECT_TRUE(std::regex_search(cfg, m, std::regex("\nid = ([0-9a-f]{64})\n")));
  return m[1];
}

struct Security : ::testing::Test {
  CliEnv env;
  // The user's passphrase; the unencrypted-access question is answered yes, so that only
  // the checks under test can refuse.
  RunResult zelk(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> extra = {},
                 RunOptions o = {}) const {
    o.env = {{"ZELK_PASSPHRASE", "secret"}, {"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}};
    for (auto& kv : extra) o.env.push_back(std::move(kv));
    return env.run(zelk_bin(), args, o);
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  void SetUp() override {
    fs::create_directories(path("src"));
    std::ofstream(path("src/f")) << "data";
  }
  void backup(const std::string& repo, const std::string& name) {
    RunResult r = zelk({"create", "-r", repo, name, path("src")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

struct ModeCase {
  const char* mode;
  bool keyfile;
};
const ModeCase kModes[] = {{"repokey-aes-ocb", false},
                           {"repokey-blake2-chacha20-poly1305", false},
                           {"authenticated", false},
                           {"keyfile-aes-ocb", true}};

TEST_F(Security, RollbackUnderANewIdIsRefused) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    const std::string repo = path(std::string("r-") + c.mode), old = repo + ".old";
    ASSERT_EQ(zelk({"rcreate", "-e", c.mode, "-r", repo}).exit_code, 0);
    backup(repo, "a");
    fs::copy(repo, old, fs::copy_options::recursive);
    backup(repo, "b");
    // The attacker puts the older copy back and gives it a new id.
    fs::remove_all(repo);
    fs::rename(old, repo);
    ASSERT_EQ(zelk({"config", "-r", repo, "id", std::string(64, 'e')}).exit_code, 0);
    const auto before = snapshot(repo);
    for (const char* cmd : {"create", "rlist"}) {
      std::vector<std::string> args = {cmd, "-r", repo};
      if (std::string(cmd) == "create") args.insert(args.end(), {"c", path("src")});
      RunResult r = zelk(args);
      EXPECT_EQ(r.exit_code, 2) << cmd << ": " << r.err;
      // A key file is found by the repository id, so those modes find none.
      EXPECT_TRUE(has(r.err, c.keyfile ? "No key file for repository" : "newer than repository")) << r.err;
    }
    EXPECT_EQ(snapshot(repo), before);
  }
}

TEST_F(Security, ChangedIdOfACurrentRepositoryStillWorks) {
  const std::string repo = path("r");
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", repo}).exit_code, 0);
  backup(repo, "a");
  ASSERT_EQ(zelk({"config", "-r", repo, "id", std::string(64, 'e')}).exit_code, 0);
  RunResult l = zelk({"list", "-r", repo, "a"});
  EXPECT_EQ(l.exit_code, 0) << l.err;
  backup(repo, "b");
  EXPECT_TRUE(has(zelk({"rlist", "-r", repo}).out, "\nb ")) << "b is listed";
}

TEST_F(Security, RepositorySwappedForOneWithAnEmptyPassphraseKeyIsRefused) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    const std::string repo = path(std::string("v-") + c.mode), evil = repo + ".evil";
    ASSERT_EQ(zelk({"rcreate", "-e", c.mode, "-r", repo}).exit_code, 0);
    backup(repo, "a");
    // Made elsewhere (its own records and keys), then given the victim's id.
    const std::vector<std::pair<std::string, std::string>> attacker = {{"ZELK_PASSPHRASE", ""},
                                                                       {"ZELK_BASE_DIR", path("attacker")}};
    ASSERT_EQ(zelk({"rcreate", "-e", c.mode, "-r", evil}, attacker).exit_code, 0);
    ASSERT_EQ(zelk({"config", "-r", evil, "id", config_id(repo)}, attacker).exit_code, 0);
    fs::remove_all(repo);
    fs::rename(evil, repo);
    const auto before = snapshot(repo);
    // The empty passphrase is tried before any prompt: the swapped key opens at once.
    RunResult r = zelk({"create", "-r", repo, "c", path("src")}, {{"ZELK_PASSPHRASE", ""}});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    if (!c.keyfile) {
      EXPECT_TRUE(has(r.err, "Repository key differs from the key seen")) << r.err;
    }
    EXPECT_EQ(snapshot(repo), before);
  }
}

// A blob at the cost ceilings takes seconds to derive; SIGTERM ends the command at once with
// its own exit code (the derivation runs beside the thread that serves the signal).
TEST_F(Security, SigtermDuringADerivationAtTheCeiling) {
  ensure_logging();
  const std::string repo = path("slow");
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-chacha20-poly1305", "-r", repo}).exit_code, 0);
  struct Blob {
    const char* algorithm;
    EncryptedKey rec;
  };
  const std::string salt(32, 's');
  const std::vector<Blob> blobs = {
      {"argon2", EncryptedKey{{"version", Value(1)},
                              {"algorithm", Value(KEY_ALGORITHM_ARGON2)},
                              {"salt", Value(Bytes(salt.substr(0, 16)))},
                              {"data", Value(Bytes(std::string(64, 'd')))},
                              {"argon2_time_cost", Value(MAX_ARGON2_TIME_COST)},
                              {"argon2_memory_cost", Value(65536)},
                              {"argon2_parallelism", Value(4)},
                              {"argon2_type", Value("id")}}},
      {"pbkdf2", EncryptedKey{{"version", Value(1)},
                              {"algorithm", Value(KEY_ALGORITHM_PBKDF2)},
                              {"salt", Value(Bytes(salt))},
                              {"iterations", Value(MAX_PBKDF2_ITERATIONS)},
                              {"hash", Value(Bytes(std::string(32, 'h')))},
                              {"data", Value(Bytes(std::string(64, 'd')))}}},
  };
  for (const Blob& b : blobs) {
    SCOPED_TRACE(b.algorithm);
    {
      Repository::Options o;
      o.exclusive = true;
      Repository store(repo, o);
      store.with([&] { store.save_key(FlexiKey::blob_text(b.rec.pack())); });
    }
    RunOptions o;
    o.signals = {SIGTERM};
    o.signal_after_each = {"Verified integrity of"};  // the store is open: the key comes next
    o.timeout_seconds = 60;                           // only a hang
    RunResult r = zelk({"--debug", "rlist", "-r", repo}, {{"ZELK_TESTONLY_WEAKEN_KDF", "0"}}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.signaled) << r.err;
    EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
  }
}

}  // namespace
}  // namespace zelk::test
