// recreate as users run it: exclusions by pattern and tag file, no-op runs, rechunking,
// recompression, dry runs and --target; after each rewrite the data verifies, every archive
// extracts as its tree and no chunk reference is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/rewrite_fixture.h"

namespace zelk::test {
namespace {

// Makes small archives with the fixture, runs the command on them and compares path lists, archive
// metadata and extracted trees from before and after. A rewrite without --target replaces an
// archive under its own name, so whatever a test compares with must be read before the run. The
// helper here computes the expected path list by dropping each named path and everything below it.
// Several tests finish by verifying the data and looking for leaked chunk references, which an
// extraction alone would not reveal.
std::vector<std::string> without(std::vector<std::string> all, const std::set<std::string>& removed) {
  std::erase_if(all, [&](const std::string& p) {
    // The slash is added before the prefix comparison so that only true children match: "src/a"
    // drops src/a and src/a/f but would keep a sibling such as src/ab.
    for (const std::string& r : removed)
      if (p == r || p.rfind(r + "/", 0) == 0) return true;
    return false;
  });
  return all;
}

class Recreate : public RewriteFixture {};

TEST_F(Recreate, ExclusionDropsExactlyThoseItemsAndKeepsNameAndTime) {
  create("one", {"--comment", "first"});
  // One snapshot serves both archives, since src does not change between the two create calls. The
  // same holds for the path list read from "one".
  const auto tree = testing_support::snapshot_tree(src);
  create("two");
  const auto before = archives();
  const std::vector<std::string> all = paths("one");
  // Without -a the command works on every archive, here in creation order. Stdout carries just the
  // progress lines, while the item list goes to stderr.
  RunResult r = zelk({"recreate", "-e", "src/a", "-e", "*/text", "--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Processing one\nProcessing two\n");
  EXPECT_TRUE(has(r.err, "- src/a/f\n")) << r.err;
  EXPECT_TRUE(has(r.err, "A src/b/big\n")) << r.err;
  EXPECT_TRUE(has(r.err, "d src/b\n")) << r.err;
  const auto after = archives();
  ASSERT_EQ(after.size(), 2u);
  for (const std::string name : {"one", "two"}) {
    SCOPED_TRACE(name);
    // A new id proves that the archive was really rewritten. Time and comment must survive that,
    // both the set comment of "one" and the unset one of "two".
    EXPECT_NE(after.at(name).id, before.at(name).id);
    EXPECT_EQ(after.at(name).time, before.at(name).time);
    EXPECT_EQ(after.at(name).comment, before.at(name).comment);
    EXPECT_EQ(paths(name), without(all, {"src/a", "src/b/text"}));
    EXPECT_EQ(extract_diff(name, tree, {"src/a", "src/b/text"}), "");
  }
  // PATH arguments keep only what lies below them.
  r = zelk({"recreate", "-a", "one", "src/b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // src/b/text is missing because the first run already removed it. The parent src goes as well,
  // as it does not lie below the given path.
  EXPECT_EQ(paths("one"), (std::vector<std::string>{"src/b", "src/b/big"}));
  expect_verifies();
  expect_no_leaked_references();
}

TEST_F(Recreate, TagFiles) {
  create("src1");
  const std::vector<std::string> all = paths("src1");
  struct Case {
    std::vector<std::string> options;
    std::set<std::string> removed;
  };
  // With --keep-exclude-tags the directory and its tag file stay and the other content goes, so
  // just src/cache/junk disappears. The option --exclude-if-present adds up when repeated: "junk"
  // then acts as a second tag name and takes src/cache with it.
  const std::vector<Case> cases = {
      // The directory of a valid CACHEDIR.TAG goes, one without the signature stays.
      {{"--exclude-caches"}, {"src/cache"}},
      {{"--exclude-caches", "--keep-exclude-tags"}, {"src/cache/junk"}},
      {{"--exclude-if-present", ".nobackup"}, {"src/tagged"}},
      {{"--exclude-if-present", ".nobackup", "--keep-exclude-tags"}, {"src/tagged/x"}},
      {{"--exclude-if-present", ".nobackup", "--exclude-if-present", "junk"}, {"src/tagged", "src/cache"}},
      {{"--exclude-if-present", "nothing-has-this"}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Writing to a new target each time, case0 to case5, leaves src1 as it was, so every case
    // starts from the same full list.
    const std::string target = "case" + std::to_string(n++);
    SCOPED_TRACE(target);
    std::vector<std::string> args = {"recreate", "-a", "src1", "--target", target};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = zelk(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(paths(target), without(all, c.removed));
  }
  EXPECT_EQ(paths("src1"), all);
  expect_verifies();
  expect_no_leaked_references();
}

TEST_F(Recreate, TagFoundInOneArchiveDoesNotExcludeInTheNext) {
  create("tagged");
  rewrite_fs::remove(src + "/cache/CACHEDIR.TAG");
  create("untagged");
  const std::vector<std::string> untagged = paths("untagged");
  // Sorting by name puts "tagged" ahead of "untagged". The order matters: a tag remembered from
  // the first archive could only do harm in one processed later.
  RunResult r = zelk({"recreate", "--exclude-caches", "--sort-by", "name"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Processing tagged\nProcessing untagged\n");
  // The prefix has no trailing slash, so it covers the directory entry itself as well as its
  // contents.
  for (const std::string& p : paths("tagged")) EXPECT_NE(p.rfind("src/cache", 0), 0u) << p;
  // The second archive has no tag of its own: it is left as it was.
  EXPECT_EQ(paths("untagged"), untagged);
  EXPECT_TRUE(has(zelk({"recreate", "--info", "--exclude-caches", "-a", "untagged"}).err,
                  "Skipped archive untagged: Nothing to do. Archive was not processed."));
}

TEST_F(Recreate, NothingToDoKeepsEveryArchive) {
  create("one");
  const auto before = archives();
  // None of these gives a reason to rewrite: a timestamp alone is not one, the default chunker
  // parameters match those of the archive, and the tag name occurs nowhere.
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"--timestamp", "2020-01-02T03:04:05"},
      {"--chunker-params", "default"},
      {"--exclude-if-present", "nothing-has-this"},
  };
  for (const auto& extra : runs) {
    std::vector<std::string> args = {"recreate", "--info"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The first two arguments are the same in every run, so args[2] is the option that tells the
    // runs apart, if there is one.
    SCOPED_TRACE(args.size() > 2 ? args[2] : "no options");
    RunResult r = zelk(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Skipped archive one: Nothing to do. Archive was not processed.")) << r.err;
    EXPECT_EQ(archives(), before);
  }
}

TEST_F(Recreate, CommentAndTimestamp) {
  create("one", {"--comment", "old"});
  const auto before = archives();
  // The timestamp takes effect here, unlike in a run that has nothing else to do, because the new
  // comment already forces a rewrite.
  RunResult r = zelk({"recreate", "--comment", "new {now:%Y}", "--timestamp", "2020-01-02T03:04:05"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto after = archives();
  EXPECT_NE(after.at("one").id, before.at("one").id);
  // Just the fixed part is compared, since the year depends on when the test runs.
  EXPECT_EQ(after.at("one").comment.substr(0, 4), "new ");
  EXPECT_TRUE(has(after.at("one").time, "2020-01-02 03:04:05")) << after.at("one").time;
}

TEST_F(Recreate, RechunkToFixedBlocksExtractsIdentical) {
  create("one");
  const auto tree = testing_support::snapshot_tree(src);
  const int64_t chunks_before = chunk_count("one");
  RunResult r = zelk({"recreate", "--chunker-params", "fixed,65536", "--info", "--stats"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The summary goes to the log at info level, not to the stats output.
  EXPECT_TRUE(has(r.err, "Archive name: one\n")) << r.err;
  EXPECT_TRUE(has(r.err, "Number of files: ")) << r.err;
  const int64_t chunks_after = chunk_count("one");
  // 700000 bytes and 400 kB of text in 64 KiB blocks: 11 + 7 pieces, and one per small file.
  EXPECT_NE(chunks_after, chunks_before);
  // 700000 / 65536 is 10.7 and 400000 / 65536 is 6.1, so rounding up gives 11 + 7 = 18. The small
  // files come on top, which makes this a lower bound.
  EXPECT_GE(chunks_after, 18);
  RunResult info = zelk({"info", "-a", "one", "--json"});
  // The archive has to record its parameters, since the two runs below depend on them: one to find
  // nothing to cut, the other to keep them.
  EXPECT_TRUE(has(info.out, "\"fixed\"")) << info.out;
  EXPECT_EQ(extract_diff("one", tree), "");
  // Equal parameters: nothing to cut again.
  r = zelk({"recreate", "--chunker-params", "fixed,65536", "--info"});
  EXPECT_TRUE(has(r.err, "Skipped archive one: Nothing to do.")) << r.err;
  // A plain rewrite keeps the parameters the chunks were cut with.
  r = zelk({"recreate", "-e", "src/a"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(zelk({"info", "-a", "one", "--json"}).out, "\"fixed\""));
  expect_verifies();
  expect_no_leaked_references();
}

TEST_F(Recreate, RecompressTwicePutsNothingTheSecondTime) {
  for (const std::string spec : {"zstd,3", "auto,zstd,10"}) {
    SCOPED_TRACE(spec);
    // Gives "azstd" and "aauto", so the second round creates its own archive instead of meeting
    // the name of the first.
    const std::string name = "a" + spec.substr(0, 4);
    create(name);
    const auto tree = testing_support::snapshot_tree(src);
    // Growth between readings is measured, not the total, because the second round starts with the
    // data of the first already stored.
    const int64_t s0 = segment_bytes();
    RunResult r = zelk({"recreate", "-a", name, "--recompress", "-C", spec});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const int64_t s1 = segment_bytes();
    // The random file alone is 700000 bytes: rewritten once.
    EXPECT_GT(s1 - s0, 700000);
    r = zelk({"recreate", "-a", name, "--recompress", "-C", spec});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Only the new archive's records and item stream.
    EXPECT_LT(segment_bytes() - s1, 20000);
    // "always" stores every chunk again.
    const int64_t s2 = segment_bytes();
    r = zelk({"recreate", "-a", name, "--recompress", "always", "-C", spec});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GT(segment_bytes() - s2, 700000);
    EXPECT_EQ(extract_diff(name, tree), "");
  }
  expect_verifies();
  expect_no_leaked_references();
}

TEST_F(Recreate, DryRunListsAndCommitsNothing) {
  create("one");
  const auto before = archives();
  // The transaction id also reveals a commit that would leave the archive list looking the same.
  const auto txn = transaction_id();
  RunResult r = zelk({"recreate", "-n", "--list", "-e", "src/a", "--recompress", "-C", "zstd,1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "- src/a\n- src/a/f\n")) << r.err;
  // In a dry run kept items are marked "+", where a real run prints a status such as "A".
  EXPECT_TRUE(has(r.err, "+ src/b/big\n")) << r.err;
  EXPECT_FALSE(has(r.err, "A src/")) << r.err;
  EXPECT_EQ(transaction_id(), txn);
  EXPECT_EQ(archives(), before);
  r = zelk({"recreate", "-n", "--list", "--filter", "-", "-e", "src/a"});
  EXPECT_TRUE(has(r.err, "- src/a/f\n")) << r.err;
  EXPECT_FALSE(has(r.err, "+ ")) << r.err;
}

TEST_F(Recreate, TargetAndLeftOverTemporaryArchive) {
  create("one");
  create("two");
  const auto before = archives();
  // Two archives match when -a is absent, and one target name cannot hold both, so the command
  // must refuse before it changes anything.
  RunResult r = zelk({"recreate", "--target", "new", "-e", "src/a"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "--target: Need to specify single archive")) << r.err;
  EXPECT_EQ(archives(), before);
  // With one archive the source stays.
  r = zelk({"recreate", "--target", "new", "-a", "one", "-e", "src/a"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names(), (std::set<std::string>{"one", "two", "new"}));
  EXPECT_EQ(archives().at("one"), before.at("one"));
  // A target name that exists, and a temporary archive left by an interrupted run.
  r = zelk({"recreate", "--target", "two", "-a", "one", "-e", "src/a"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Archive two already exists")) << r.err;
  // Produces the left-over by hand: "two.recreate" is the name under which an in-place rewrite of
  // "two" builds its temporary archive.
  r = zelk({"recreate", "--target", "two.recreate", "-a", "two", "-e", "src/b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The pattern matches both "two" and "two.recreate", which shows that the latter is passed over
  // as a source and still blocks the rewrite.
  r = zelk({"recreate", "-a", "sh:two*", "-e", "src/a"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "Processing two\n");  // the temporary archive itself is never a source
  EXPECT_TRUE(has(r.err, "Archive two.recreate already exists")) << r.err;
  EXPECT_EQ(archives().at("two"), before.at("two"));
  // A failure at a later archive keeps the rewrites of the earlier ones of the run.
  const auto one_before = archives().at("one");
  // "one" comes before "two", so its rewrite is complete when the run fails on the existing
  // temporary name.
  r = zelk({"recreate", "-e", "src/a"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Archive two.recreate already exists")) << r.err;
  EXPECT_NE(archives().at("one").id, one_before.id);
  // "two" still holds the full tree of the same source, so its list stands for what "one"
  // contained before the exclusion.
  EXPECT_EQ(paths("one"), without(paths("two"), {"src/a"}));
  EXPECT_EQ(archives().at("two"), before.at("two"));
  expect_verifies();
  expect_no_leaked_references();
}

TEST_F(Recreate, VolumeCheckpointsLeaveOnlyTheFinalArchive) {
  create("one");
  const auto tree = testing_support::snapshot_tree(src);
  // Cutting into fixed blocks makes new chunks to store, and the 700000 byte file alone exceeds
  // the checkpoint volume three times, so checkpoints fall in the middle of the run.
  RunResult r = zelk({"recreate", "--chunker-params", "fixed,65536", "--checkpoint-volume", "200000", "--info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names(), (std::set<std::string>{"one"}));
  EXPECT_EQ(extract_diff("one", tree), "");
  expect_verifies();
  expect_no_leaked_references();
}

}  // namespace
}  // namespace zelk::test
