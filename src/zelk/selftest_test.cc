/*
 * Exercises the built-in self test through three entry points: the start-up step
 * Archiver::prerun_checks, run_selftest, which returns a verdict, and selftest, which ends the
 * process on failure. Each test fixes ZELK_SELFTEST through a ScopedEnv and reads back the logged
 * text through a LogCapture. The failure cases alter copies of the list from selftest_checks(), so
 * that each list differs from the real one in a single entry.
 */
#include "zelk/selftest.h"

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "scoped_log_capture.h"
#include "zelk/archiver/archiver.h"

namespace zelk {
namespace {

using testing::ScopedEnv;
using testing_support::LogCapture;

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

LazyLogger logger = create_logger("zelk.selftest");

TEST(SelfTest, StartUpChecksRunAll38) {
  ScopedEnv env{{"ZELK_SELFTEST", std::nullopt}};
  LogCapture log;
  Archiver::prerun_checks(logger, false);
  Archiver::prerun_checks(logger, true);  // server mode runs it too
  std::string text = log.text();
  EXPECT_TRUE(has(text, "38 self tests completed in ")) << text;
  EXPECT_FALSE(has(text, "FAILED")) << text;
  EXPECT_FALSE(has(text, "mismatch")) << text;
}

TEST(SelfTest, DisabledRunsNothing) {
  ScopedEnv env{{"ZELK_SELFTEST", "disabled"}};
  LogCapture log;
  bool ran = false;
  SelfTestCheck check;
  check.name = "x";
  // Captures ran by reference, so the copy of the check placed in the vector would still set this
  // variable.
  check.run = [&] { ran = true; };
  std::vector<SelfTestCheck> checks{check};
  // Disabled counts as success: the result is true although a list of one check would otherwise
  // fail the comparison with 38.
  EXPECT_TRUE(run_selftest(logger, checks));
  EXPECT_FALSE(ran);
  std::string text = log.text();
  EXPECT_TRUE(text.ends_with("\nzelk selftest disabled via ZELK_SELFTEST env variable\n")) << text;
  EXPECT_FALSE(has(text, "self test")) << text;
}

TEST(SelfTest, CountMismatchAndFailuresStopTheProgram) {
  ScopedEnv env{{"ZELK_SELFTEST", std::nullopt}};
  auto fewer = selftest_checks();
  // Drops an entry without breaking another, so the count is the only thing wrong: 37 != 38.
  fewer.pop_back();
  auto broken = selftest_checks();
  broken[3].run = [] { throw SelfTestFailure{"deliberately broken"}; };
  auto raising = selftest_checks();
  raising[0].run = [] { throw std::runtime_error("boom"); };
  auto skipping = selftest_checks();
  // A skipped check is not counted as run: the list still has 38 entries, yet 37 is reported and
  // the run fails.
  skipping[1].skip_reason = "not here";
  struct Case {
    const char* what;
    // Points at one of the lists above, which must outlive the table.
    const std::vector<SelfTestCheck>* checks;
    std::vector<std::string> lines;
  } cases[] = {
      {"37 passed, none failed", &fewer,
       {"self test count (37 != 38) mismatch, either test discovery is broken or a test was added without updating "
        "zelk.selftest\n"}},
      {"a failing check", &broken, {"self test " + broken[3].test_name() + " FAILED:\ndeliberately broken\n"}},
      {"a raising check", &raising, {"self test " + raising[0].test_name() + " FAILED:\nboom\n"}},
      {"a skipped check", &skipping,
       {"self test " + skipping[1].test_name() + " skipped: not here\n", "self test count (37 != 38) mismatch"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_FALSE(run_selftest(logger, *c.checks)) << c.what;
    std::string text = log.text();
    for (const auto& l : c.lines) EXPECT_TRUE(has(text, l)) << c.what << "\n" << text;
    EXPECT_TRUE(has(text, "self test failed\nCould be a bug either in Zelk, the package / distribution you use, your "
                          "OS or your hardware.\n"))
        << c.what << "\n" << text;
    EXPECT_FALSE(has(text, "self tests completed")) << c.what;
  }
  // The start-up step ends the process with exit code 2.
  EXPECT_EXIT(
      {
        LogCapture log;
        selftest(logger, broken);
      },
      ::testing::ExitedWithCode(2), "");
  // EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program.
  EXPECT_EXIT(
      {
        LogCapture log;
        selftest(logger, fewer);
      },
      ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace zelk
