// Archive names as real processes: a name that listings would take for a checkpoint is
// refused wherever a user names a new archive, while the checkpoints the program makes
// itself are listed, transferred and renamed as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct ArchiveNames : ::testing::Test {
  CliEnv env;
  std::string repo;
  void SetUp() override {
    repo = path("repo");
    fs::create_directories(path("tree"));
    std::ofstream(path("tree/a.txt")) << "alpha\n";
    ok({"rcreate", "-e", "none", "-r", repo});
    ok({"create", "-r", repo, "base", "tree"});
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  RunResult zelk(const std::vector<std::string>& args) const { return env.run(zelk_bin(), args); }
  void ok(const std::vector<std::string>& args) const {
    RunResult r = zelk(args);
    ASSERT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << "\n" << r.err;
  }
  std::string names(const std::string& r) const {
    RunResult l = zelk({"rlist", "--consider-checkpoints", "--short", "--sort-by", "name", "-r", r});
    EXPECT_EQ(l.exit_code, 0) << l.err;
    return l.out;
  }
};

TEST_F(ArchiveNames, NamesListingsTakeForCheckpointsAreRefused) {
  ok({"export-tar", "-r", repo, "base", path("base.tar")});
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {"monthly.checkpoint", {"create", "-r", repo, "monthly.checkpoint", "tree"}},
      {"x.checkpoint.3", {"create", "-r", repo, "x.checkpoint.3", "tree"}},
      // Listings hide every name that holds the word, not only the ones checkpoints get.
      {"db.checkpointed", {"create", "--dry-run", "-r", repo, "db.checkpointed", "tree"}},
      {"a.checkpoint", {"rename", "-r", repo, "base", "a.checkpoint"}},
      {"c.checkpoint", {"recreate", "-r", repo, "--target", "c.checkpoint", "-a", "base", "--comment", "x"}},
      {"b.checkpoint", {"import-tar", "-r", repo, "b.checkpoint", path("base.tar")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.name);
    RunResult r = zelk(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(has(r.err, "Invalid archive name: \"" + c.name +
                               "\" [names holding \".checkpoint\" are left to checkpoint archives, which listings "
                               "hide]\n"))
        << r.err;
  }
  EXPECT_EQ(names(repo), "base\n");
  RunResult ck = zelk({"check", "-r", repo});
  EXPECT_EQ(ck.exit_code, 0) << ck.err;
  // The same commands take an ordinary name.
  ok({"rename", "-r", repo, "base", "monthly"});
  ok({"import-tar", "-r", repo, "imported", path("base.tar")});
  EXPECT_EQ(names(repo), "imported\nmonthly\n");
}

// A checkpoint left by an interrupted create keeps its name: it is listed on request,
// transferred, and can be renamed to an ordinary name.
TEST_F(ArchiveNames, CheckpointsTheProgramMakesAreKept) {
  // The content command fails after enough data for checkpoints: no archive, its checkpoint stays.
  RunResult r = zelk({"create", "-r", repo, "--checkpoint-volume", "1", "--chunker-params", "fixed,65536",
                      "--content-from-command", "cut", "--", "sh", "-c", "head -c 300000 /dev/zero; exit 3"});
  ASSERT_EQ(r.exit_code, 2) << r.err;
  ASSERT_EQ(names(repo), "base\ncut.checkpoint\n");
  const std::string dst = path("dst");
  ok({"rcreate", "-e", "none", "--other-repo", repo, "-r", dst});
  ok({"transfer", "--other-repo", repo, "-r", dst});
  EXPECT_EQ(names(dst), "base\ncut.checkpoint\n");
  ok({"rename", "-r", dst, "cut.checkpoint", "cut-partial"});
  EXPECT_EQ(names(dst), "base\ncut-partial\n");
}

}  // namespace
}  // namespace zelk::test
