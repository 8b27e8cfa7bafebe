// Many kills of recreate and rcompress at random moments (a few run in rewrite_crash_test).
#include "cli/rewrite_crash.h"

namespace zelk::test {
namespace {

TEST_F(RewriteCrash, RecreateKilledManyTimes) { run_trials(Kind::recreate, 16, 1031); }
TEST_F(RewriteCrash, RCompressKilledManyTimes) { run_trials(Kind::rcompress, 16, 1031); }

}  // namespace
}  // namespace zelk::test
