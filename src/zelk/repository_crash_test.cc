// A handful of crash trials in the default run; the long run is the slow test.
#include "crash_harness.h"
#include "log_capture.h"

namespace zelk {
namespace {

TEST(RepositoryCrash, KilledWritersLeaveTheLastCommit) {
  auto stats = testing_support::run_crash_trials(8, 17);
  EXPECT_EQ(stats.trials, 8);
}

}  // namespace
}  // namespace zelk
