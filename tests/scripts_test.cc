// The set-up scripts of the README as they run on a fresh machine, with cmake, ctest and the
// package query replaced by stubs that log their arguments: what each script builds, and
// that the demo says what it is about to build before it builds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli_helper.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct Scripts : ::testing::Test {
  CliEnv env;
  std::string stubs = env.dir() + "/stubs", log = env.dir() + "/calls.log", build = env.dir() + "/build";

  void SetUp() override {
    fs::create_directories(stubs);
    fs::create_directories(build);
    // Each stub logs its command line; cmake also says on stdout where in the output it ran.
    stub("cmake", "echo \"cmake $*\" >> \"$STUB_LOG\"\necho \"[cmake $1]\"\n");
    stub("ctest", "echo \"ctest $*\" >> \"$STUB_LOG\"\n");
    stub("dpkg-query", "echo 'install ok installed'\n");  // every package is there: no apt
  }
  void stub(const std::string& name, const std::string& body) {
    const std::string path = stubs + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  RunResult run(const std::string& script) const {
    RunOptions o;
    const char* path = std::getenv("PATH");
    o.env = {{"PATH", stubs + ":" + (path ? path : "/usr/bin:/bin")}, {"STUB_LOG", log}, {"ZELK_BUILD_DIR", build}};
    return env.run(std::string(ZELK_SOURCE_DIR) + "/scripts/" + script, {}, o);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(Scripts, DemoBuildsOnlyTheProgramAndSaysSoFirst) {
  // The stub builds nothing, so the demo stops where it would first run the program.
  RunResult r = run("demo");
  EXPECT_NE(r.exit_code, 0);
  const std::vector<std::string> c = calls();
  ASSERT_EQ(c.size(), 2u) << read_file(log);
  EXPECT_TRUE(c[0].starts_with("cmake -S . -B " + build + " ")) << c[0];
  EXPECT_TRUE(c[1].starts_with("cmake --build " + build + " -j")) << c[1];
  EXPECT_TRUE(c[1].ends_with(" --target zelk")) << c[1];
  // Before anything is built it tells what it builds, and where the tests are.
  const size_t first_cmake = r.out.find("[cmake");
  ASSERT_NE(first_cmake, std::string::npos) << r.out;
  const std::string before = r.out.substr(0, first_cmake);
  EXPECT_TRUE(has(before, "builds the zelk program")) << before;
  EXPECT_TRUE(has(before, "scripts/test builds and runs them")) << before;
}

TEST_F(Scripts, TestBuildsEverythingAndRunsEveryLabel) {
  RunResult r = run("test");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> c = calls();
  ASSERT_EQ(c.size(), 3u) << read_file(log);
  EXPECT_TRUE(has(c[0], " -DZELK_WERROR=ON")) << c[0];
  EXPECT_TRUE(c[1].starts_with("cmake --build " + build + " -j")) << c[1];
  EXPECT_FALSE(has(c[1], "--target")) << c[1];
  EXPECT_TRUE(c[2].starts_with("ctest ")) << c[2];
  EXPECT_FALSE(has(c[2], " -L")) << c[2];
}

}  // namespace
}  // namespace zelk::test
