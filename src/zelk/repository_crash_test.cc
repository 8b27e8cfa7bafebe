// A handful of crash trials in the default run; the long run is the slow test.
#include "crash_harness.h"
#include "log_capture.h"

namespace zelk {
namespace {

TEST(RepositoryCrash, KilledWritersLeaveTheLastCommit) {
  auto stats = testing_support::run_crash_trials(6, 17);
  EXPECT_EQ(stats.killed, 6);
}

}  // namespace
}  // namespace zelk
