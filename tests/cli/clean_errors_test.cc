// Ordinary mistakes with the files a user names (a missing input, an output in a missing
// directory, a directory where a file belongs, a reader that went away) end with the OS error's
// one line naming the file and exit code 2; the trace is there at debug level only. Faults of
// the program itself still end as "Local Exception" with their trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct CleanErrors : ::testing::Test {
  CliEnv env;
  void SetUp() override {
    fs::create_directories(path("tree"));
    std::ofstream(path("tree/a.txt")) << std::string(300000, 'a');
    ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", "repo"}).exit_code, 0);
    ASSERT_EQ(zelk({"rcreate", "-e", "keyfile-aes-ocb", "-r", "krepo"}).exit_code, 0);
    RunResult c = zelk({"create", "-r", "repo", "a1", "tree"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    o.env.emplace_back("ZELK_PASSPHRASE", "secret");
    o.env.emplace_back("ZELK_KEYS_DIR", path("keys"));
    return env.run(zelk_bin(), args, o);
  }
};

TEST_F(CleanErrors, MistakesWithNamedFilesEndInOneLine) {
  const std::string enoent = "[Errno 2] No such file or directory: ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // the whole of standard error
    std::vector<std::pair<std::string, std::string>> env = {};
    bool close_stdout = false;
  };
  const std::string missing_key = path("nokey");
  const std::vector<Case> cases = {
      {"import-tar of a missing file", {"import-tar", "-r", "repo", "t1", "no.tar"}, enoent + "'no.tar'"},
      {"key import of a directory", {"key", "import", "-r", "repo", "tree"}, "[Errno 21] Is a directory: 'tree'"},
      {"key export into a missing directory", {"key", "export", "-r", "repo", "nodir/key"}, enoent + "'nodir/key'"},
      {"paper key export into a missing directory",
       {"key", "export", "--paper", "-r", "repo", "nodir/key"},
       enoent + "'nodir/key'"},
      {"export-tar into a missing directory",
       {"export-tar", "-r", "repo", "a1", "nodir/a.tar"},
       enoent + "'nodir/a.tar'"},
      {"dump-archive into a missing directory",
       {"debug", "dump-archive", "-r", "repo", "a1", "nodir/a.json"},
       enoent + "'nodir/a.json'"},
      {"put-obj of a missing file", {"debug", "put-obj", "-r", "repo", "nofile"}, enoent + "'nofile'"},
      {"ZELK_KEY_FILE naming a missing file",
       {"rlist", "-r", "krepo"},
       enoent + "'" + missing_key + "'",
       {{"ZELK_KEY_FILE", missing_key}}},
      {"a missing --rsh program",
       {"rlist", "-r", "ssh://user@host/repo", "--rsh", "/no/such/rsh"},
       enoent + "'/no/such/rsh'"},
      {"export-tar to standard output that was closed",
       {"export-tar", "-r", "repo", "a1", "-"},
       "[Errno 32] Broken pipe: '-'",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    o.env = c.env;
    o.close_stdout = c.close_stdout;
    RunResult r = zelk(c.args, o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.line + "\n");
    // The trace is still to be had when asked for.
    std::vector<std::string> debug = c.args;
    debug.push_back("--debug");
    RunResult d = zelk(debug, o);
    EXPECT_EQ(d.exit_code, 2);
    EXPECT_TRUE(has(d.err, c.line + "\n")) << d.err;
    EXPECT_TRUE(has(d.err, "Traceback")) << d.err;
  }
}

// convert-profile's parser opens its files: a missing INPUT is a usage error of that argument,
// and nothing is written.
TEST_F(CleanErrors, ConvertProfileOfAMissingInputIsAUsageError) {
  RunResult r = zelk({"debug", "convert-profile", "noprofile", "out.prof"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "usage: zelk debug convert-profile ")) << r.err;
  EXPECT_TRUE(has(r.err, "error: argument INPUT: can't open 'noprofile': [Errno 2] No such file or directory: "
                         "'noprofile'\n"))
      << r.err;
  EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
  EXPECT_FALSE(fs::exists(path("out.prof")));

  // And with files that open, the profile of a real run converts.
  RunResult p = zelk({"rlist", "-r", "repo", "--debug-profile", "run.prof"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  RunResult c = zelk({"debug", "convert-profile", "run.prof", "run.native"});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_GT(fs::file_size(path("run.native")), 0u);
}

// Not mistakes with a named file: these keep their trace.
TEST_F(CleanErrors, FaultsOfTheProgramKeepTheirTrace) {
  const std::vector<std::vector<std::string>> runs = {
      {"list", "-r", "repo", "a1", "--format", "{nosuch}"},
      {"rlist", "-r", "repo", "--debug-profile", "nodir/p.prof"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    RunResult r = zelk(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.err, "Local Exception\nTraceback")) << r.err;
  }
}

}  // namespace
}  // namespace zelk::test
