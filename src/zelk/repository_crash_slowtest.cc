/*
 * Runs 250 crash trials of the default writers and fails unless more than 150 were killed, as
 * writers that finish would test little.
 */
#include "crash_harness.h"
#include "log_capture.h"

namespace zelk {
namespace {

TEST(RepositoryCrashSlow, TwoHundredFiftyKilledWriters) {
  auto stats = testing_support::run_crash_trials(250, 4242);
  EXPECT_EQ(stats.trials, 250);
  EXPECT_GT(stats.killed, 150);
  std::cout << "trials " << stats.trials << ", killed " << stats.killed << ", completed " << stats.completed
            << "\n";
}

}  // namespace
}  // namespace zelk
