// Long crash run: writers that commit with compaction (small segments, so that copies
// span intermediate commits) are killed at random points; every committed object must
// survive, a full check must find nothing, and a replay from the segments alone must
// never bring a deleted object back.
#include "crash_harness.h"
#include "log_capture.h"

namespace zelk {
namespace {

TEST(RepositoryCompactCrashSlow, OneHundredFiftyKilledCompactions) {
  auto stats = testing_support::run_crash_trials(150, 9090, testing_support::compaction_trials());
  EXPECT_EQ(stats.killed, 150);
  std::cout << "trials " << stats.trials << ", killed " << stats.killed << ", completed " << stats.completed
            << "\n";
}

}  // namespace
}  // namespace zelk
