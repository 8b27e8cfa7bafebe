#include "zelk/version.h"

#include <gtest/gtest.h>

#include "zelk/constants.h"

namespace zelk {
namespace {

TEST(Version, ParseAndFormat) {
  struct Case {
    const char* text;
    VersionTuple tuple;
    const char* formatted;
  } cases[] = {
      {"1.2.3", {1, 2, 3, -1}, "1.2.3"},
      {"2.0.0b5", {2, 0, 0, -3, 5}, "2.0.0b5"},
      {"1.2.0a4", {1, 2, 0, -4, 4}, "1.2.0a4"},
      {"1.2.3rc11", {1, 2, 3, -2, 11}, "1.2.3rc11"},
      {"1.2.3.dev4", {1, 2, 3, -1}, "1.2.3"},  // what follows the pattern is ignored
      {"1.2.3b", {1, 2, 3, -1}, "1.2.3"},      // a mark without its number is no mark
      {"10.20.30+local", {10, 20, 30, -1}, "10.20.30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.tuple) << c.text;
    EXPECT_EQ(format_version(c.tuple), c.formatted) << c.text;
  }
}

// The one place the release is written out: every other test compares with VERSION.
TEST(Version, ProgramVersion) {
  EXPECT_EQ(VERSION, "2.0.0b5");
  EXPECT_EQ(program_version(), (VersionTuple{2, 0, 0, -3, 5}));
}

TEST(Version, InvalidTexts) {
  for (const char* t : {"", "1", "1.2", "a.b.c", "v1.2.3", "1..3", " 1.2.3"}) {
    try {
      parse_version(t);
      FAIL() << t;
    } catch (const InvalidVersion& e) {
      EXPECT_EQ(e.get_message(), std::string("Invalid version string ") + t);
    }
  }
}

TEST(Version, Ordering) {
  // Each text sorts strictly before the next.
  const char* order[] = {"1.0.6", "1.0.7", "1.2.0a0", "1.2.0a8", "1.2.0b1", "1.2.0rc1", "1.2.0",
                         "2.0.0a3", "2.0.0b1", "2.0.0b2", "2.0.0b3", "2.0.0b5", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_LT(parse_version(order[i]), parse_version(order[i + 1])) << order[i] << " < " << order[i + 1];
  // A prefix is smaller than its extensions.
  EXPECT_LT((VersionTuple{1, 2, 3}), (VersionTuple{1, 2, 3, -1}));
}

}  // namespace
}  // namespace zelk
