/*
 * Walks one marker through absent, present and replaced by a directory, in a temporary security
 * directory set through the environment.
 */
#include "zelk/crypto/tam.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace zelk {
namespace {

TEST(TamRequired, MarkerInSecurityDir) {
  char dir[] = "/tmp/zelk-tamXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  setenv("ZELK_SECURITY_DIR", dir, 1);
  std::string id(32, '\xab');
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  std::string f = tam_required_file(id);
  EXPECT_EQ(f, std::string(dir) + "/" + hex + "/tam_required");
  EXPECT_FALSE(tam_required(id));
  // The stream creates no directories, so this relies on tam_required_file having made the parent.
  std::ofstream(f).close();
  EXPECT_TRUE(tam_required(id));
  unlink(f.c_str());
  ASSERT_EQ(mkdir(f.c_str(), 0700), 0);  // a directory is no marker
  EXPECT_FALSE(tam_required(id));
  // Innermost first, because rmdir removes only empty directories.
  rmdir(f.c_str());
  rmdir((std::string(dir) + "/" + hex).c_str());
  rmdir(dir);
  unsetenv("ZELK_SECURITY_DIR");
}

}  // namespace
}  // namespace zelk
