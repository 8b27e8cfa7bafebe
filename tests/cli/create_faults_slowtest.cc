// More rows of the create fault tables of create_faults_test.cc: every file the repository
// and the local cache write on the way, with a full disk or an I/O error.
#include <gtest/gtest.h>

#include "cli/create_faults_fixture.h"

namespace zelk::test {
namespace {

TEST_F(CreateFaults, MoreFaultsInAFirstCreate) {
  expect_first_create_faults_handled(
      *this, {
                 {"the new cache's first file", "fail:write:@README:ENOSPC:1:-1", 2, false, false},
                 {"segment syncs", "fail:fsync:repo/data/:ENOSPC:1:-1", 2, true, false},
                 {"the cache lock", "fail:write:@lock.roster:ENOSPC:1:-1", 2, false, false},
                 {"one segment write", "fail:write:repo/data/:EIO:2:1", 2, false, false},
             });
}

TEST_F(CreateFaults, MoreFaultsInLaterCreates) {
  expect_later_create_faults_handled(
      *this, {
                 {"segment syncs", "fail:fsync:repo/data/:ENOSPC:1:-1", 2, true, false},
                 {"cache pre-images", "fail:write:@txn.tmp/:ENOSPC:1:-1", 2, false, false},
                 // The repository commit stands; the cache is behind it until a create gets through.
                 {"chunks cache at commit", "fail:write:@chunks-:ENOSPC:1:-1", 1, false, true},
                 // A chunk index of an archive that cannot be cached is only fetched again later.
                 {"archive indexes at the catch-up", "fail:write:@chunks.archive.d/:ENOSPC:1:-1", 0, false, true},
                 // The commit entry is durable, the index is not: the next open replays it.
                 {"index at commit", "fail:write:repo/index.:ENOSPC:1:-1", 1, false, true},
                 {"integrity sync at commit", "fail:fsync:repo/integrity.:ENOSPC:1:-1", 1, false, true},
                 {"one index write", "fail:write:repo/index.:EIO:1:1", 1, false, true},
                 // Behind again; then the catch-up itself meets the faults.
                 {"files cache at commit", "fail:write:@files-:ENOSPC:1:-1", 1, false, true},
                 {"files cache at the catch-up", "fail:write:@files-:ENOSPC:1:-1", 2, false, false},
                 {"one cache write at the catch-up", "fail:write:@chunks-:EIO:1:1", 2, false, false},
             });
}

}  // namespace
}  // namespace zelk::test
