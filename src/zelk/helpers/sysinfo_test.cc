/*
 * Matches the whole report against one regular expression, then checks the SSH command line and
 * the values of ZELK_SHOW_SYSINFO that silence it. The environment belongs to the process, so the
 * test clears both variables first and removes what it set.
 */
#include "zelk/helpers/sysinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "zelk/constants.h"

namespace zelk {
namespace {

TEST(Sysinfo, ReportLinesAndSwitchOff) {
  unsetenv("ZELK_SHOW_SYSINFO");
  unsetenv("SSH_ORIGINAL_COMMAND");
  // The apostrophe makes repr quote this argument with double quotes, as the expected argv line
  // shows.
  set_sysinfo_argv({"zelk", "it's"});
  std::string r = sysinfo();
  // Escaped, the dots of the version match only themselves.
  const std::string version = std::regex_replace(std::string(VERSION), std::regex("\\."), "\\.");
  EXPECT_TRUE(std::regex_search(r, std::regex("^Platform: Linux .+\nLinux: Unknown Linux  \nZelk: " + version +
                                              "  C\\+\\+: "
                                              "GNU C\\+\\+ [0-9.]+ msgpack: [0-9.]+ fuse: None \\[.*\\]\nPID: [0-9]+  CWD: "
                                              ".+\nargv: \\['zelk', \"it's\"\\]\nSSH_ORIGINAL_COMMAND: None\n$")))
      << r;
  setenv("SSH_ORIGINAL_COMMAND", "zelk serve", 1);
  EXPECT_NE(sysinfo().find("SSH_ORIGINAL_COMMAND: 'zelk serve'\n"), std::string::npos);
  unsetenv("SSH_ORIGINAL_COMMAND");
  for (const char* off : {"no", "NO", "No"}) {
    setenv("ZELK_SHOW_SYSINFO", off, 1);
    EXPECT_EQ(sysinfo(), "");
  }
  setenv("ZELK_SHOW_SYSINFO", "yes", 1);
  EXPECT_NE(sysinfo(), "");
  unsetenv("ZELK_SHOW_SYSINFO");
}

}  // namespace
}  // namespace zelk
