// A commit whose cache save fails leaves what it committed standing. When that commit is not
// the command's last (a checkpoint, an archive of a transfer or a recreate with more to come),
// the command ends there with an error that says what was not done; run again, it completes.
#include <gtest/gtest.h>

#include "cli/create_faults_fixture.h"

namespace zelk::test {
namespace {

// The cache's chunk index is written at every commit and at no other time of these runs.
const char* const kChunksFull = "fail:write:@chunks:ENOSPC:1:-1";

TEST_F(CreateFaults, CheckpointWhoseCacheSaveFailsEndsTheCreateWithAnError) {
  good_create("a1");
  write_file(path("tree/more"), random_bytes(400000, 7));
  RunResult r = faulty(with_cache(kChunksFull, cache_part()),
                       create({"--checkpoint-volume", "100000", "--files-cache", "disabled", "a2", "tree"}));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "Archive a2.checkpoint is saved, but the cache was not saved")) << r.err;
  EXPECT_TRUE(has(r.err, "The archive a2 was not finished: only its checkpoint a2.checkpoint is saved. Run the "
                         "command again to complete it.\n"))
      << r.err;
  EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
  EXPECT_EQ(checked_archives(), (std::set<std::string>{"a1", "a2.checkpoint"}));

  good_create("a2");
  EXPECT_EQ(checked_archives(), (std::set<std::string>{"a1", "a2", "a2.checkpoint"}));
  for (const std::string name : {"a1", "a2"}) EXPECT_TRUE(extracted(name) == saved[name]) << name;
}

TEST_F(CreateFaults, TransferStopsWithAnErrorWhenACacheSaveFailsBeforeTheLastArchive) {
  const std::string src = path("src");
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", src}).exit_code, 0);
  auto src_create = [&](const std::string& name) {
    RunResult r = zelk({"create", "-r", src, name, "tree"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    saved[name] = read_tree(path("tree"));
  };
  src_create("s1");
  write_file(path("tree/second"), random_bytes(50000, 9));
  src_create("s2");
  good_create("own");
  const std::vector<std::string> transfer{"transfer", "-r", repo, "--other-repo", src};

  RunResult r = faulty(with_cache(kChunksFull, cache_part()), transfer);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "Archive s1 is saved, but the cache was not saved")) << r.err;
  EXPECT_TRUE(has(r.err, "1 more archive was not transferred: run transfer again to copy the rest.\n")) << r.err;
  EXPECT_FALSE(has(r.out, "s2: copying")) << r.out;
  EXPECT_EQ(checked_archives(), (std::set<std::string>{"own", "s1"}));

  RunResult again = zelk(transfer);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(has(again.out, "s1: archive is already present in destination repo, skipping.")) << again.out;
  EXPECT_TRUE(has(again.out, "s2: finished.")) << again.out;
  expect_intact();

  // When the failing commit is the last one, the work is done: a warning.
  write_file(path("tree/third"), random_bytes(50000, 10));
  src_create("s3");
  RunResult last = faulty(with_cache(kChunksFull, cache_part()), transfer);
  EXPECT_EQ(last.exit_code, 1) << last.err;
  EXPECT_TRUE(has(last.err, "Archive s3 is saved, but the cache was not saved")) << last.err;
  EXPECT_FALSE(has(last.err, "not transferred")) << last.err;
  expect_intact();
}

// Each recreated archive is committed before the next one starts.
TEST_F(CreateFaults, RecreateStopsWithAnErrorWhenACacheSaveFailsBeforeTheLastArchive) {
  good_create("r1");
  good_create("r2");
  const std::vector<std::string> recreate{"recreate", "-r", repo, "-e", "tree/a.txt"};
  RunResult r = faulty(with_cache(kChunksFull, cache_part()), recreate);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "The recreated archives are committed, but the cache was not saved")) << r.err;
  EXPECT_TRUE(has(r.err, "Archive r2 and those after it were not recreated: run recreate again to process the "
                         "rest.\n"))
      << r.err;
  Tree without = read_tree(path("tree"));
  without.erase("a.txt");
  EXPECT_TRUE(extracted("r1") == without);
  EXPECT_TRUE(extracted("r2") == saved["r2"]) << "r2 was changed";

  RunResult again = zelk(recreate);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  saved["r1"] = saved["r2"] = without;
  expect_intact();
}

// A Ctrl-C during the first of three deletions asks for a checkpoint and a stop; that
// checkpoint's cache save fails. Two archives were never tried: an error, not a warning.
TEST_F(CreateFaults, DeletionCheckpointWhoseCacheSaveFailsEndsTheRunWithAnError) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"delete", {"delete", "-r", repo, "-a", "sh:d*"}},
      {"prune", {"prune", "-r", repo, "--keep-last", "1"}}};
  for (const auto& [command, args] : runs) {
    SCOPED_TRACE(command);
    for (const std::string name : {"d1", "d2", "d3", "d4"}) good_create(name);
    RunOptions o;
    o.env.push_back({"ZELK_TESTONLY_SIGNAL_AT", "delete-archive:SIGINT"});
    RunResult r = faulty(with_cache(kChunksFull, cache_part()), args, o);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(has(r.err, "The deletions are committed, but the cache was not saved")) << r.err;
    const std::string rest = command == "delete" ? "3 more archives were not deleted: run delete again to delete the rest.\n"
                                                 : "2 more archives were not deleted: run prune again to delete the rest.\n";
    EXPECT_TRUE(has(r.err, rest)) << r.err;
    EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
    // delete goes by name, prune from the newest.
    const std::set<std::string> left = command == "delete" ? std::set<std::string>{"d2", "d3", "d4"}
                                                           : std::set<std::string>{"d1", "d2", "d4"};
    EXPECT_EQ(checked_archives(), left);

    RunResult again = zelk(args);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    saved.clear();
    if (command == "prune") saved["d4"] = read_tree(path("tree"));
    expect_intact();
    if (command == "prune") {
      ASSERT_EQ(zelk({"delete", "-r", repo, "-a", "d4"}).exit_code, 0);
    }
  }
}

}  // namespace
}  // namespace zelk::test
