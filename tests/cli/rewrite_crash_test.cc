// A few kills of recreate and rcompress at random moments (more in rewrite_crash_slowtest).
#include "cli/rewrite_crash.h"

namespace zelk::test {
namespace {

TEST_F(RewriteCrash, RecreateKilledLosesNoArchive) { run_trials(Kind::recreate, 2, 31); }
TEST_F(RewriteCrash, RCompressKilledLosesNoArchive) { run_trials(Kind::rcompress, 2, 31); }

}  // namespace
}  // namespace zelk::test
