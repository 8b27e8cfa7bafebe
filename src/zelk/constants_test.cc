/*
 * Pins derived limits, list sizes and the parsed version, and runs both start-up checks on the
 * host.
 */
#include "zelk/constants.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(Constants, Values) {
  // 4294967296 - 20971528 = 4273995768, where 20971528 is 20971479 + 41 + 8.
  EXPECT_EQ(MAX_SEGMENT_SIZE_LIMIT, 4273995768);
  EXPECT_EQ(MAX_OBJECT_SIZE, 20971528);
  EXPECT_EQ(ITEM_KEYS().size(), 25u);
  EXPECT_EQ(ARCHIVE_KEYS().size(), 21u);
  EXPECT_EQ(DASHES.size(), 78u);
  EXPECT_EQ(CACHE_TAG_CONTENTS.size(), 43u);
  EXPECT_EQ(version_release(), std::make_tuple(2, 0, 0));
  EXPECT_NO_THROW(check_extension_modules());
  EXPECT_NO_THROW(check_platform_features());
}

}  // namespace
}  // namespace zelk
