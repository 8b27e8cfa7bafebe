// The archive removal commands delete, rename and prune run as real processes against
// repositories whose archives (with shared and unique chunks, at chosen times) are made
// in-process through the archive engine; reference counts are checked against the store.
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "scoped_env.h"
#include "testsupport.h"
#include "zelk/archiver/archiver.h"
#include "zelk/helpers/signals.h"
#include "zelk/archive.h"
#include "zelk/cache.h"
#include "zelk/constants.h"
#include "zelk/helpers/time.h"
#include "zelk/item.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk::test {
namespace {

// Exercises the removal commands end to end: the fixture makes an unencrypted repository with the
// program itself, fills it in-process, runs a command on it, then reopens it to compare the
// surviving names and reference counts with what the archives still need. Preparation and
// inspection both go through `with_repo`, which ends its session before the next command starts.
// Expected rule numbers and orders follow from the archive times, so a change to a time can change
// several expectations. The Ctrl-C test differs: it runs the command line inside the test process,
// where the signal can be raised before the command begins.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// 2026-03-01 12:00:00 UTC.
constexpr int64_t kBase = 1772366400;
// With UTC on both sides there are no clock changes, so adding this moves noon to the next noon
// and gives each step its own calendar day.
constexpr int64_t kDay = 86400;

// A --list line of prune up to the archive name: the message padded to 40 columns, a blank.
std::string listed(const std::string& message, const std::string& name) {
  // "Would prune:" has 12 characters and gets 28 blanks; a message of 40 or more is left uncut.
  // The blank after the name keeps a search for "web" from being met by "webshop".
  std::string m = message;
  if (m.size() < 40) m.resize(40, ' ');
  return m + " " + name + " ";
}

struct ArchiveSpec {
  std::string name;
  int64_t time;  // seconds since the epoch, UTC
};

// Owns the temporary environment, the repository path inside it and the changed environment
// variables of the test process. Tests call `add_archives` first, then run a command, then check
// `names` and `expect_references_exact`.
struct Removal : ::testing::Test {
  CliEnv env;
  std::string repo;
  std::unique_ptr<zelk::testing::ScopedEnv> scoped;

  void SetUp() override {
    ensure_logging();
    // The in-process side shares the programs' per-user directories (security records, cache).
    scoped = std::make_unique<zelk::testing::ScopedEnv>();
    testing_support::isolate_zelk_env(*scoped, env.dir() + "/base");
    // The C library reads TZ again only on `tzset`, hence the call after the change. Child
    // processes get the same zone through `RunOptions`.
    scoped->set("TZ", "UTC");
    ::tzset();
    repo = env.dir() + "/repo";
    // `with_repo` opens an existing repository, so this must succeed first; a fatal failure here
    // keeps the test body from running.
    RunResult r = zelk({"rcreate", "-e", "none"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void TearDown() override {
    // The environment object goes before `tzset`, so that the C library reads the zone as it
    // stands without the override.
    scoped.reset();
    ::tzset();
  }
  // The repository option goes last, behind any positional arguments such as the two names of
  // `rename`. `args` is a copy, so a caller's list stays as it was. The method may share its name
  // with the namespace because lookup before `::` ignores functions.
  RunResult zelk(std::vector<std::string> args) const {
    args.push_back("-r");
    args.push_back(repo);
    RunOptions o;
    o.env = {{"TZ", "UTC"}};
    return env.run(zelk_bin(), args, o);
  }
  // Runs `f` on the repository opened exclusively, with its manifest and chunk cache. The three
  // references are valid only during the call; nothing taken from them by reference may outlive
  // it. Calls must not be nested, since each one opens the same repository exclusively.
  template <class F>
  void with_repo(F&& f) {
    Repository::Options o;
    o.exclusive = true;
    Repository store(repo, o);
    store.with([&] {
      LocalRepositoryAccess access(store);
      std::unique_ptr<Manifest> manifest = Manifest::load(access, Manifest::NO_OPERATION_CHECK);
      // Locals are destroyed in reverse order, so the cache goes before the manifest it was opened
      // on, and the manifest before the access object.
      std::unique_ptr<ChunkCache> cache = Cache::open(*manifest, {});
      f(access, *manifest, *cache);
      // A fatal assertion inside `f` returns from `f` alone, so this line is still reached; an
      // exception would skip it.
      cache->close();
    });
  }
  // Each archive holds a file with one chunk all archives share and one of its own.
  void add_archives(const std::vector<ArchiveSpec>& specs) {
    with_repo([&](LocalRepositoryAccess&, Manifest& manifest, ChunkCache& cache) {
      for (const ArchiveSpec& s : specs) {
        ArchiveOptions ao;
        ao.create = true;
        Archive a(manifest, s.name, &cache, ao);
        Item it;
        it.set_path("data/file");
        it.set_mode(0100644);
        // Item times are in nanoseconds. The product for 2026 is about 1.77e18 and fits in a
        // signed 64-bit integer, whose limit is about 9.2e18.
        it.set_mtime(s.time * 1000000000);
        ChunkList chunks;
        // The id is a hash of the data, so "shared contents" gives the same id in each archive.
        // For a1 and a2 that chunk ends up with two references, and each "own contents" chunk with
        // one.
        for (const std::string& data : {std::string("shared contents"), "own contents of " + s.name}) {
          chunks.push_back(cache.add_chunk(manifest.key->id_hash(data), StableDict(), data, a.stats));
        }
        it.set_chunks(chunks);
        a.add_item(it);
        // The explicit timestamp puts the archive at the chosen time rather than the present, and
        // the prune rules and the oldest or newest order depend on it.
        SaveOptions so;
        so.timestamp = utc_time(s.time);
        a.save(std::nullopt, so);
      }
    });
  }
  // Reopens the repository on each call, so it reports what a command committed. The set makes
  // comparisons independent of the manifest's order.
  std::set<std::string> names() {
    std::set<std::string> out;
    with_repo([&](LocalRepositoryAccess&, Manifest& m, ChunkCache&) {
      for (const std::string& n : m.archives.names()) out.insert(n);
    });
    return out;
  }
  // The store holds exactly the manifest and the objects the listed archives reference, and
  // the chunks index counts exactly their references.
  void expect_references_exact() {
    // Recounts the references from the archives themselves and compares them with the index. With
    // a1, a2 and b1 present, the shared chunk must count 3 and each own chunk 1. With no archives
    // left, the wanted map is empty and the store may hold the manifest alone.
    with_repo([&](LocalRepositoryAccess& access, Manifest& manifest, ChunkCache& cache) {
      std::map<std::string, uint32_t> want;
      for (const std::string& n : manifest.archives.names()) {
        Archive a(manifest, n, &cache);
        // The archive's own record is a counted object as well, with one reference from the
        // manifest.
        ++want[a.id];
        // The item list may be reached through pointer chunks; these are counted in addition to
        // the item chunks they lead to.
        if (a.metadata.has_item_ptrs())
          for (const Value& p : a.metadata.item_ptrs()) ++want[p.as_bytes().data];
        for (const Value& p : a.metadata.items()) ++want[p.as_bytes().data];
        auto next = a.iter_items();
        while (auto item = next())
          if (item->has_chunks())
            for (const ChunkListEntry& c : item->chunks()) ++want[std::string(c.id())];
      }
      std::map<std::string, uint32_t> have;
      // Entries are copied whatever their count, so one left behind with a count of zero also
      // makes the maps differ.
      for (auto& [k, e] : cache.chunk_index().items()) have[k] = e.refcount;
      EXPECT_EQ(have, want);
      std::set<std::string> stored;
      for (const std::string& id : access.list(std::nullopt, std::nullopt)) stored.insert(id);
      // The manifest has no entry in the chunks index, so it is added to the expected ids here and
      // not to `want`.
      std::set<std::string> expected{MANIFEST_ID()};
      for (auto& [k, v] : want) expected.insert(k);
      EXPECT_EQ(stored, expected);
    });
  }
};

// `daily("d", 4)` gives d0 to d3 at noon on four successive days, d0 being the oldest.
std::vector<ArchiveSpec> daily(const std::string& prefix, int n, int64_t first = kBase) {
  std::vector<ArchiveSpec> out;
  for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), first + i * kDay});
  return out;
}

TEST_F(Removal, DeleteReleasesEveryReference) {
  add_archives({{"a1", kBase}, {"a2", kBase + 10}, {"b1", kBase + 20}});
  expect_references_exact();
  RunResult one = zelk({"delete", "--list", "-a", "a1"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_TRUE(has(one.err, "Deleting archive: a1 ")) << one.err;
  EXPECT_TRUE(has(one.err, "(1/1)")) << one.err;
  EXPECT_EQ(names(), (std::set<std::string>{"a2", "b1"}));
  expect_references_exact();

  RunResult all = zelk({"delete", "--stats", "-a", "sh:*"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // The minus sign matters: deletion reports the change in size, so freed space is negative.
  EXPECT_TRUE(has(all.err, "Deduplicated size: -")) << all.err;
  EXPECT_TRUE(names().empty());
  // Nothing is referenced any more and the store holds the manifest alone.
  expect_references_exact();
}

TEST_F(Removal, DeleteSelectionRefusalsAndDryRun) {
  add_archives({{"a1", kBase}, {"a2", kBase + 10}, {"x.checkpoint", kBase + 20}});
  // An age filter alone does not count as a selection and is refused, whereas `--last` further
  // down is accepted without `-a`.
  RunResult refused = zelk({"delete", "--older", "1d"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(has(refused.err, "Aborting: if you really want to delete all archives, please use -a 'sh:*' or just "
                               "delete the whole repository (might be much faster)."))
      << refused.err;
  // Nothing selected: a quiet success.
  RunResult none = zelk({"delete", "-a", "nomatch"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.err, "");

  RunResult dry = zelk({"delete", "-n", "--list", "-a", "sh:*"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // The pattern matches three names, but x.checkpoint is left out unless `--consider-checkpoints`
  // is given.
  EXPECT_EQ(count_of(dry.err, "Would delete archive: "), 2u) << dry.err;
  // The name column is 36 wide: "a1" plus 34 blanks. The archive id follows as 64 hex digits, and
  // (1/2) counts the selected archives only.
  EXPECT_TRUE(std::regex_search(dry.err, std::regex("Would delete archive: a1 {34} .*2026.* \\[[0-9a-f]{64}\\] \\(1/2\\)")))
      << dry.err;
  RunResult with_cp = zelk({"delete", "-n", "--list", "--consider-checkpoints", "-a", "sh:*"});
  EXPECT_EQ(count_of(with_cp.err, "Would delete archive: "), 3u) << with_cp.err;
  EXPECT_EQ(names(), (std::set<std::string>{"a1", "a2", "x.checkpoint"}));

  // --first and --last select by position; the checkpoint interval 0 commits once at the end.
  RunResult last = zelk({"delete", "--last", "1", "-c", "0", "--list"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  // x.checkpoint is newer than a2, yet a2 is the one deleted: checkpoints are left out before
  // positions are counted.
  EXPECT_EQ(names(), (std::set<std::string>{"a1", "x.checkpoint"}));
  expect_references_exact();
}

// Runs one command line in this process with a first Ctrl-C already received.
int run_after_ctrl_c(const std::vector<std::string>& argv) {
  int rc;
  {
    // The handler must be in place before `raise`, because the default action of SIGINT would end
    // the test process.
    SigIntScope manager;
    ::raise(SIGINT);
    Archiver archiver;
    ParsedArgs args = archiver.parse_args(argv);
    rc = archiver.run(args);
  }
  // The signal state belongs to the whole process. Without the resets, a later call or test would
  // start with this Ctrl-C still pending.
  sig_int().reset_for_tests();
  reset_signals_for_tests();
  return rc;
}

TEST_F(Removal, FirstCtrlCCommitsTheArchiveInProgressAndStops) {
  add_archives(daily("d", 4));
  EXPECT_EQ(run_after_ctrl_c({"zelk", "delete", "-a", "sh:d*", "-r", repo}), 2);
  // The first archive (oldest first) was deleted and committed; the rest stay.
  EXPECT_EQ(names(), (std::set<std::string>{"d1", "d2", "d3"}));
  expect_references_exact();
  // `--keep-last 1` protects d3, which leaves d2 and d1 to prune.
  EXPECT_EQ(run_after_ctrl_c({"zelk", "prune", "--keep-last", "1", "-r", repo}), 2);
  // Newest first: d2 is pruned and committed, d1 stays.
  EXPECT_EQ(names(), (std::set<std::string>{"d1", "d3"}));
  expect_references_exact();
}

TEST_F(Removal, CheckpointIntervalZeroCommitsOnceAtTheEnd) {
  add_archives(daily("d", 5));
  // Opens the repository separately and returns its last committed transaction id, or 0 if there
  // is none.
  auto txn = [&] {
    Repository::Options o;
    o.exclusive = true;
    Repository store(repo, o);
    return store.with([&] { return store.get_transaction_id().value_or(0); });
  };
  uint64_t t0 = txn();
  ASSERT_EQ(zelk({"delete", "-a", "d0"}).exit_code, 0);
  uint64_t t1 = txn();
  ASSERT_EQ(zelk({"delete", "-c", "0", "-a", "sh:d*"}).exit_code, 0);
  uint64_t t2 = txn();
  // Four deletions cost as many commits as one.
  EXPECT_GT(t1, t0);
  // Compares differences, not fixed ids, so the test does not depend on how far one commit
  // advances the id. The first step is one deletion, the second is d1 to d4.
  EXPECT_EQ(t2 - t1, t1 - t0);
  EXPECT_TRUE(names().empty());
}

TEST_F(Removal, DeleteForcedTwiceDropsManifestEntriesOnly) {
  add_archives({{"a1", kBase}, {"a2", kBase + 10}});
  RunResult dry = zelk({"delete", "--info", "--force", "--force", "-n", "--list", "-a", "a1"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_TRUE(has(dry.err, "Would delete: a1 ")) << dry.err;
  EXPECT_TRUE(has(dry.err, "Finished dry-run.")) << dry.err;
  EXPECT_EQ(names().size(), 2u);

  RunResult forced = zelk({"delete", "--force", "--force", "--list", "-a", "a1"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_TRUE(has(forced.err, "Deleted archive: a1 ")) << forced.err;
  EXPECT_TRUE(has(forced.err, "Done. Run \"zelk check --repair\" to clean up the mess.")) << forced.err;
  EXPECT_EQ(names(), (std::set<std::string>{"a2"}));
  // The archive's objects stay behind as orphans.
  with_repo([&](LocalRepositoryAccess& access, Manifest&, ChunkCache&) {
    // Had a1 been released, a2 would leave five objects, pointer chunks aside: the manifest, its
    // record, one item chunk, the shared chunk and its own. For the same reason
    // `expect_references_exact` cannot be used in this test, as it would find the orphans.
    EXPECT_GT(access.list(std::nullopt, std::nullopt).size(), 5u);
  });

  // Three times is the ordinary path again: references are released.
  RunResult thrice = zelk({"delete", "--force", "--force", "--force", "--list", "-a", "a2"});
  ASSERT_EQ(thrice.exit_code, 0) << thrice.err;
  EXPECT_TRUE(has(thrice.err, "Deleting archive: a2 ")) << thrice.err;
  EXPECT_TRUE(names().empty());
}

TEST_F(Removal, RenameKeepsContentsAndRefusesExistingName) {
  add_archives({{"a1", kBase}, {"a2", kBase + 10}});
  RunResult clash = zelk({"rename", "a1", "a2"});
  EXPECT_EQ(clash.exit_code, 2) << clash.err;
  EXPECT_TRUE(has(clash.err, "Archive a2 already exists")) << clash.err;
  EXPECT_EQ(names(), (std::set<std::string>{"a1", "a2"}));

  RunResult missing = zelk({"rename", "nope", "x"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_TRUE(has(missing.err, "Archive nope does not exist")) << missing.err;

  RunResult ok = zelk({"rename", "a1", "renamed-{now:%Y}"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  std::set<std::string> after = names();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_FALSE(after.count("a1"));
  // "renamed-2" fits any year from 2000 to 2999, while a placeholder left unexpanded would
  // continue with a brace and fail.
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const std::string& n) { return n.starts_with("renamed-2"); }));
  // The old record is gone, the new one is referenced once.
  expect_references_exact();
}

TEST_F(Removal, PruneKeepDailyListsRulesAndDryRunDeletesNothing) {
  std::vector<ArchiveSpec> specs = daily("day", 10);
  specs.push_back({"other", kBase + 5 * kDay + 60});  // not matched by -a
  add_archives(specs);

  RunResult dry = zelk({"prune", "-n", "--list", "--keep-daily", "7", "-a", "sh:day*"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // Rule numbers count from the newest archive: #1 is day9 and #7 is day3, which leaves day2, day1
  // and day0 to prune.
  for (int k = 1; k <= 7; ++k) {
    std::string line = listed("Keeping archive (rule: daily #" + std::to_string(k) + "):", "day" + std::to_string(10 - k));
    EXPECT_TRUE(has(dry.err, line)) << line << "\n" << dry.err;
  }
  EXPECT_EQ(count_of(dry.err, "Would prune:"), 3u) << dry.err;
  EXPECT_TRUE(has(dry.err, listed("Would prune:", "day0"))) << dry.err;
  EXPECT_FALSE(has(dry.err, "other")) << dry.err;
  // The [oldest] mark belongs to a rule that runs out of periods before its count is reached; here
  // ten days fill all seven places.
  EXPECT_FALSE(has(dry.err, "[oldest]")) << dry.err;
  EXPECT_EQ(names().size(), 11u);

  RunResult real = zelk({"prune", "--list", "--stats", "-d", "7", "-a", "sh:day*"});
  ASSERT_EQ(real.exit_code, 0) << real.err;
  EXPECT_TRUE(has(real.err, "Pruning archive (1/3):")) << real.err;
  EXPECT_TRUE(has(real.err, "Pruning archive (3/3):")) << real.err;
  EXPECT_TRUE(has(real.err, "Deduplicated size: -")) << real.err;
  std::set<std::string> kept = names();
  EXPECT_EQ(kept, (std::set<std::string>{"day3", "day4", "day5", "day6", "day7", "day8", "day9", "other"}));
  expect_references_exact();
}

TEST_F(Removal, PruneCheckpointsAndOldest) {
  // Two archives on day 0, one on day 1, then a newer checkpoint and an older one.
  add_archives({{"s-early", kBase},
                {"s-late", kBase + 3600},
                {"s-next", kBase + kDay},
                {"s.checkpoint", kBase + 30},
                {"s.checkpoint.1", kBase + kDay + 60}});
  RunResult r = zelk({"prune", "--list", "--keep-daily", "7", "-a", "sh:s*"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A checkpoint is kept only if it is newer than the newest regular archive. s.checkpoint.1 is 60
  // seconds later than s-next, while s.checkpoint lies a day back and is pruned.
  EXPECT_TRUE(has(r.err, listed("Keeping checkpoint archive:", "s.checkpoint.1"))) << r.err;
  EXPECT_TRUE(has(r.err, listed("Keeping archive (rule: daily #1):", "s-next"))) << r.err;
  // Within a day the newest archive represents it, so s-late takes day 0 and s-early is passed
  // over.
  EXPECT_TRUE(has(r.err, listed("Keeping archive (rule: daily #2):", "s-late"))) << r.err;
  // Two days cannot fill seven places, so the oldest archive is kept as an extra #3.
  EXPECT_TRUE(has(r.err, listed("Keeping archive (rule: daily[oldest] #3):", "s-early"))) << r.err;
  EXPECT_TRUE(has(r.err, listed("Pruning archive (1/1):", "s.checkpoint"))) << r.err;
  EXPECT_EQ(names(), (std::set<std::string>{"s-early", "s-late", "s-next", "s.checkpoint.1"}));
  expect_references_exact();

  // A plain name pattern takes in that archive's checkpoints, and nothing else.
  add_archives({{"web", kBase + 2 * kDay}, {"web.checkpoint", kBase + 3 * kDay}, {"webshop", kBase + 4 * kDay}});
  RunResult web = zelk({"prune", "-n", "--list", "--keep-last", "5", "-a", "web"});
  ASSERT_EQ(web.exit_code, 0) << web.err;
  EXPECT_TRUE(has(web.err, listed("Keeping checkpoint archive:", "web.checkpoint"))) << web.err;
  // `--keep-last` is reported under the name of the "secondly" rule.
  EXPECT_TRUE(has(web.err, listed("Keeping archive (rule: secondly #1):", "web"))) << web.err;
  EXPECT_FALSE(has(web.err, "webshop")) << web.err;
  EXPECT_FALSE(has(web.err, "s-next")) << web.err;
}

TEST_F(Removal, PruneRefusals) {
  add_archives({{"a1", kBase}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A count of 0 is treated like no rule at all, so the second case gets the same refusal as the
  // first; the two cases check different parts of one message.
  const std::vector<Case> cases = {
      {{"prune"}, "At least one of the \"keep-within\", \"keep-last\""},
      {{"prune", "--keep-daily", "0"}, "settings must be specified."},
      {{"prune", "--keep-daily", "1", "--older", "1d"}, "prune does not support --older"},
      {{"prune", "--keep-daily", "1", "--newest", "2m"}, "prune does not support --newest"},
      {{"prune", "--keep-within", "2x"}, "argument --keep-within:"},
      {{"prune", "--keep-daily", "1", "--first", "1"}, "unrecognized arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = zelk(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
  }
  EXPECT_EQ(names(), (std::set<std::string>{"a1"}));
  // --keep-within keeps what is newer than the window; the archive above is from 2026-03-01.
  RunResult within = zelk({"prune", "-n", "--list", "--keep-within", "100y"});
  EXPECT_EQ(within.exit_code, 0) << within.err;
  EXPECT_TRUE(has(within.err, "Keeping archive (rule: within #1):")) << within.err;
}

TEST_F(Removal, ArchivesOfCreateArePrunedThenDeletedCompletely) {
  const std::string tree = env.dir() + "/tree";
  std::filesystem::create_directories(tree + "/sub");
  std::string big;
  // Fixed text that repeats every 26 characters: i = 0, 1, 2 give a, p, e. The largest product,
  // 199999 * 7919, is about 1.58e9 and fits in a 32-bit int.
  for (int i = 0; i < 200000; ++i) big += char('a' + (i * 7919 % 26));
  for (int day = 1; day <= 4; ++day) {
    // The temporary stream is closed at the end of the statement, so the data is on disk before
    // `create` reads it. This file has the same contents each day, while the other one grows from
    // about 5000 to 20000 characters.
    std::ofstream(tree + "/same.txt") << big;
    std::ofstream(tree + "/sub/changing.txt") << "version " << day << "\n" << big.substr(0, 5000 * day);
    RunResult c = zelk({"create", "--timestamp", "2026-03-0" + std::to_string(day) + "T12:00:00",
                        "host-" + std::to_string(day), tree});
    ASSERT_EQ(c.exit_code, 0) << c.err;
  }
  RunResult pruned = zelk({"prune", "--list", "--keep-daily", "2", "-a", "sh:host-*"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_TRUE(has(pruned.err, listed("Keeping archive (rule: daily #1):", "host-4"))) << pruned.err;
  EXPECT_TRUE(has(pruned.err, listed("Keeping archive (rule: daily #2):", "host-3"))) << pruned.err;
  // host-2 is pruned first and host-1 second, newest first as in the Ctrl-C test.
  EXPECT_TRUE(has(pruned.err, listed("Pruning archive (2/2):", "host-1"))) << pruned.err;
  EXPECT_EQ(names(), (std::set<std::string>{"host-3", "host-4"}));
  expect_references_exact();
  ASSERT_EQ(zelk({"delete", "-a", "sh:*"}).exit_code, 0);
  EXPECT_TRUE(names().empty());
  expect_references_exact();
}

}  // namespace
}  // namespace zelk::test
