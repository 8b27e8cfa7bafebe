// A handful of crash trials of compacting writers in the default run; the long run is
// the slow test.
#include "crash_harness.h"
#include "log_capture.h"

namespace zelk {
namespace {

// Runs the compacting writer once to its end, without a kill, to show that this workload really
// copies segments, commits in between and drops DELETE entries.
TEST(RepositoryCompactCrash, TheWorkloadCompactsAcrossIntermediateCommits) {
  char tmpl[] = "/tmp/zelk-cwork-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string repo = dir + "/repo";
  testing_support::create_repository(repo);
  // The same segment limit as in the trials, so what the log shows holds for them too.
  testing_support::set_repository_config(
      repo, {{"max_segment_size", std::to_string(*testing_support::compaction_trials().max_segment_size)}});
  // Drops the messages of the setup, so that the searches below see the writer's alone.
  testing_support::take_log();
  testing_support::compacting_writer(repo, 23, 0, 12, dir + "/progress");
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("Compacting segment"), std::string::npos);
  EXPECT_NE(log.find("complete_xfer: Wrote intermediate commit"), std::string::npos);
  EXPECT_NE(log.find("Dropping DEL"), std::string::npos);
  EXPECT_EQ(testing_support::verify_repository(repo, 23, 12), 12);
  std::filesystem::remove_all(dir);
}

TEST(RepositoryCompactCrash, KilledCompactionsLeaveTheLastCommit) {
  auto stats = testing_support::run_crash_trials(8, 23, testing_support::compaction_trials());
  EXPECT_EQ(stats.killed, 8);
}

}  // namespace
}  // namespace zelk
