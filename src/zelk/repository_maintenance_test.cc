// Compaction, free space, quota and append-only mode of the store; check and repair,
// segment recovery and the low-level scan.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "crash_harness.h"
#include "log_capture.h"
#include "store_test_helpers.h"
#include "zelk/checksums.h"
#include "zelk/constants.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/platform/os.h"
#include "zelk/repository.h"
#include "zelk/store_os.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing_support::set_repository_config;
using testing_support::take_log;
using testing_support::id_of;
using testing_support::message_of;
using testing_support::slurp;
using testing_support::spit;

// Reproducible pseudo-random data: the same seed and length give the same bytes. Each step takes
// the top byte of the generator state, because the low bits of such a generator repeat after short
// periods.
std::string blob(uint64_t seed, size_t len) {
  std::string s(len, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
  for (auto& c : s) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// Relative path -> contents of every file under data/.
std::map<std::string, std::string> data_files(const std::string& repo) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(repo + "/data"))
    if (e.is_regular_file()) out[fs::relative(e.path(), repo).string()] = slurp(e.path().string());
  return out;
}

uint64_t data_bytes(const std::string& repo) {
  uint64_t n = 0;
  for (const auto& [name, content] : data_files(repo)) n += content.size();
  return n;
}

// Gives each test a fresh repository in a temporary directory of its own. Tests work in sessions
// (open_repo to exit), edit the files on disk between or during them, and compare the store with a
// model map of id to data.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-maint-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    path = tmp + "/repo";
    make(path);
    // Drops what creating the repository logged, so that the first take_log() of a test returns
    // its own messages.
    take_log();
  }
  void TearDown() override {
    // The free-space figure is not part of the fixture object; without the reset a test that
    // stopped early would pass its fake value on to the next one.
    storeos::set_free_space_for_tests(std::nullopt);
    fs::remove_all(tmp);
  }
  static void make(const std::string& p, bool append_only = false) {
    testing_support::create_repository(p, append_only);
  }
  // enter() is called by hand, so the caller has to end the session with exit() before it opens
  // the same path again.
  std::unique_ptr<Repository> open_repo(const std::string& p = {}) {
    Repository::Options o;
    o.exclusive = true;
    auto r = std::make_unique<Repository>(p.empty() ? path : p, o);
    r->enter();
    return r;
  }
  void commit_objects(const std::vector<std::pair<int, std::string>>& objs, const std::string& p = {}) {
    auto r = open_repo(p);
    for (auto& [n, d] : objs) r->put(id_of(n), d);
    r->commit();
    r->exit();
  }
  // The rfind at position 0 is a starts-with test. Hints and integrity files stay; with no index
  // left, the next session has to rebuild it from the segments.
  void remove_index_files(const std::string& p) {
    for (const auto& e : fs::directory_iterator(p))
      if (e.path().filename().string().rfind("index.", 0) == 0) fs::remove(e.path());
  }
  // The repository holds exactly `model`.
  void expect_state(Repository& r, const std::map<std::string, std::string>& model) {
    // The count comes first because the loop looks up the model's ids and would not notice an
    // extra object. A failed ASSERT leaves this helper, not the calling test.
    ASSERT_EQ(r.len(), model.size());
    for (const auto& [id, data] : model) {
      ASSERT_TRUE(r.contains(id)) << bin_to_hex(id);
      ASSERT_EQ(r.get(id), data) << bin_to_hex(id);
    }
  }
  // After the index files are removed, the replay from the segments alone gives `model`.
  void expect_replayed_state(const std::string& p, const std::map<std::string, std::string>& model) {
    remove_index_files(p);
    auto r = open_repo(p);
    expect_state(*r, model);
    EXPECT_TRUE(r->check());
    r->exit();
  }
  // Counts entries as they lie in the segments, superseded puts and old DELETEs included, so it
  // shows what compaction really removed. A tag that never occurs reads as 0 through the map's
  // operator[].
  std::map<uint8_t, int> tag_counts(Repository& r) {
    std::map<uint8_t, int> n;
    auto scan = r.scan_low_level();
    while (auto e = scan.next()) ++n[e->tag];
    return n;
  }
  int64_t quota_use(Repository& r) {
    for (auto& [k, v] : r.info())
      if (k.as_str() == "storage_quota_use") return v.as_int();
    // No real use is negative, so a missing key cannot pass for a valid figure.
    return -1;
  }
  std::string tmp, path;
};

// ---- compaction ----

TEST_F(MaintenanceTest, ThresholdIsStrictlyExceeded) {
  // Segment 0 is exactly 1000 bytes: magic, put X (49 + d1), put Y (49 + d2); overwriting
  // X makes 49 + d1 of it freeable.
  for (int d1 : {51, 52}) {
    SCOPED_TRACE(d1);
    std::string p = tmp + "/t" + std::to_string(d1);
    make(p);
    // The two lengths add up to 894, so the file stays at 8 + 49 + 49 + 894 = 1000 bytes for both
    // values of d1.
    commit_objects({{1, std::string(d1, 'x')}, {2, std::string(894 - d1, 'y')}}, p);
    ASSERT_EQ(fs::file_size(p + "/data/0/0"), 1000u);
    auto r = open_repo(p);
    r->put(id_of(1), "new");
    take_log();
    r->commit(true, 0.1);
    std::string log = take_log();
    EXPECT_NE(log.find("Compaction started (threshold is 10%)."), std::string::npos) << log;
    // 49 + 51 = 100 bytes are exactly 10% and leave the segment alone; 49 + 52 = 101 bytes are
    // 10.1% and get it compacted.
    if (d1 == 51) {
      EXPECT_NE(log.find("Not compacting segment 0 (maybe freeable: 10.00% [100 bytes])"), std::string::npos) << log;
      EXPECT_TRUE(fs::exists(p + "/data/0/0"));
    } else {
      // The usage count is 1 because object 2 still lives in the segment; it must be copied before
      // the file goes.
      EXPECT_NE(log.find("Compacting segment 0 with usage count 1 (maybe freeable: 10.10% [101 bytes])"),
                std::string::npos)
          << log;
      EXPECT_FALSE(fs::exists(p + "/data/0/0"));
    }
    expect_state(*r, {{id_of(1), "new"}, {id_of(2), std::string(894 - d1, 'y')}});
    r->exit();
  }
}

TEST_F(MaintenanceTest, CompactingASupersededPutFreesItsBytes) {
  commit_objects({{1, blob(1, 1000)}});
  commit_objects({{2, "two"}});
  // A segment listed in the hints but gone from disk is dropped with a warning (the
  // commit-only segment 1 is older than the last commit, so nothing depends on it).
  fs::remove(path + "/data/0/1");
  auto r = open_repo();
  int64_t before = quota_use(*r);
  // Segment 0 held just this object, so after the overwrite 1049 of its 1057 bytes are freeable.
  r->put(id_of(1), "one");
  take_log();
  r->commit(true, 0.1);
  std::string log = take_log();
  EXPECT_NE(log.find("Segment 1 not found, but listed in compaction data"), std::string::npos) << log;
  EXPECT_NE(log.find("Compaction freed about " + format_file_size(49 + 1000) + " repository space."),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(path + "/data/0/0"));
  // The new put adds 49 + 3 = 52 bytes and the compacted one gives back 1049, so the use falls by
  // 997.
  EXPECT_EQ(quota_use(*r), before + 49 + 3 - (49 + 1000));
  expect_state(*r, {{id_of(1), "one"}, {id_of(2), "two"}});
  r->exit();
}

TEST_F(MaintenanceTest, CompactionKeepsLiveObjectsAndFreesDeletedOnes) {
  set_repository_config(path, {{"max_segment_size", "60000"}});
  std::map<std::string, std::string> model;
  {
    auto r = open_repo();
    for (int i = 0; i < 60; ++i) {
      std::string d = blob(static_cast<uint64_t>(i), i % 7 == 0 ? 40000 : 1000 + 97 * static_cast<size_t>(i));
      r->put(id_of(i), d);
      model[id_of(i)] = d;
    }
    r->put(MANIFEST_ID(), "manifest 1");  // wants a segment of its own
    model[MANIFEST_ID()] = "manifest 1";
    r->commit();
    r->exit();
  }
  uint64_t full = data_bytes(path);
  // Counts the data of deleted objects without their entry headers, which makes the size limit
  // below a little easier to meet.
  uint64_t deleted = 0;
  {
    auto r = open_repo();
    for (int i = 0; i < 60; i += 2) {
      deleted += model[id_of(i)].size();
      r->delete_(id_of(i));
      model.erase(id_of(i));
    }
    // Id 1 is odd, so the loop above left it alive and this put supersedes a stored entry.
    r->put(id_of(1), "overwritten");
    model[id_of(1)] = "overwritten";
    r->put(MANIFEST_ID(), "manifest 2");
    model[MANIFEST_ID()] = "manifest 2";
    r->commit(true, 0.1);
    expect_state(*r, model);
    r->exit();
  }
  // Segments with no more than 10% garbage are not compacted, so a tenth of the deleted bytes may
  // remain.
  EXPECT_LT(data_bytes(path), full - deleted * 9 / 10);
  auto r = open_repo();
  expect_state(*r, model);
  EXPECT_TRUE(r->check());
  r->exit();
  expect_replayed_state(path, model);
}

// The copies themselves fill more than one segment here. Before old segments can be deleted, the
// copies made so far must be committed, which the log shows as an intermediate commit.
TEST_F(MaintenanceTest, CopiesBeyondTheSegmentLimitCommitInBetween) {
  // Limit 0 puts every entry into a segment of its own; neither that nor the manifest
  // (which always wants a new segment) may make the retry after a full segment loop.
  for (const char* limit : {"10000", "0"}) {
    SCOPED_TRACE(limit);
    std::string p = tmp + "/l" + limit;
    make(p);
    set_repository_config(p, {{"max_segment_size", limit}});
    std::map<std::string, std::string> model;
    {
      auto r = open_repo(p);
      for (int i = 0; i < 30; ++i) {
        model[id_of(i)] = blob(static_cast<uint64_t>(i), 3000);
        r->put(id_of(i), model[id_of(i)]);
        if (i == 10) r->put(MANIFEST_ID(), "m");
      }
      r->commit();
      r->delete_(id_of(0));
      model.erase(id_of(0));
      // Deletes every third object, which spreads the garbage over the segments. The 20 survivors
      // take about 61000 bytes, six times the larger limit, so they cannot be copied into one
      // segment.
      for (int i = 3; i < 30; i += 3) {
        r->delete_(id_of(i));
        model.erase(id_of(i));
      }
      r->put(MANIFEST_ID(), "manifest");
      model[MANIFEST_ID()] = "manifest";
      take_log();
      r->commit(true, 0.1);
      std::string log = take_log();
      EXPECT_NE(log.find("complete_xfer: Wrote intermediate commit at segment"), std::string::npos);
      EXPECT_NE(log.find("complete_xfer: Deleting unused segment"), std::string::npos);
      expect_state(*r, model);
      r->exit();
    }
    expect_replayed_state(p, model);
  }
}

// Random puts, overwrites and deletes, committed with and without compaction at various
// thresholds: the state always matches the model, also after a replay from the segments
// alone (a deleted object never comes back), the incrementally kept quota use equals the
// replayed one, and DELETE entries do not pile up.
TEST_F(MaintenanceTest, ChurnNeverResurrectsDeletedObjectsAndStaysBounded) {
  set_repository_config(path, {{"max_segment_size", "20000"}});
  // The fixed seed keeps the sequence of operations the same from run to run.
  std::mt19937_64 rng(5);
  std::map<std::string, std::string> model;
  const double thresholds[] = {0.0, 0.1, 0.3, 0.6};
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    auto r = open_repo();
    int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // Just 25 different ids, so overwrites, deletes and puts of formerly deleted ids come up
      // often.
      std::string id = id_of(static_cast<int>(rng() % 25));
      // The random number is drawn before the model is asked. An id that is absent falls through
      // to a put, so delete_ is never called for a missing object.
      if (rng() % 10 < 4 && model.count(id)) {
        r->delete_(id);
        model.erase(id);
      } else {
        std::string d = blob(rng(), rng() % 3000);
        r->put(id, d);
        model[id] = d;
      }
    }
    // Compacts in about two of three commits, so garbage and DELETE entries also build up over
    // several transactions before a compaction meets them.
    r->commit(rng() % 3 != 0, thresholds[rng() % 4]);
    expect_state(*r, model);
    int64_t use = quota_use(*r);
    r->exit();
    // Every fourth round, 20 times in all, the index is thrown away. A DELETE dropped too early
    // would show here as an object that is back, and a wrong running quota as a difference from
    // the recomputed one.
    if (round % 4 == 3) {
      remove_index_files(path);
      r = open_repo();
      expect_state(*r, model);  // replayed from the segments
      EXPECT_EQ(quota_use(*r), use);
      r->exit();
    }
  }
  // Two compacting commits with threshold 0: the first drops every superseded put and
  // every DELETE older than the last index; the second also those it had to keep.
  uint64_t live = 0;
  // An entry costs 49 bytes of header plus its data; the quota counts the same way, so this sum
  // can be compared with it exactly.
  for (auto& [id, d] : model) live += 49 + d.size();
  auto r = open_repo();
  r->commit(true, 0.0);
  r->commit(true, 0.0);
  auto tags = tag_counts(*r);
  EXPECT_EQ(tags[TAG_DELETE], 0);
  // As many puts as live objects means that no superseded put is left.
  EXPECT_EQ(tags[TAG_PUT2], static_cast<int>(model.size()));
  // Beyond the live entries, one segment limit (20000) and 1000 bytes more are allowed, for
  // segment magics and commit entries among other things.
  EXPECT_LT(data_bytes(path), live + 20000 + 1000);
  EXPECT_EQ(quota_use(*r), static_cast<int64_t>(live));
  expect_state(*r, model);
  EXPECT_TRUE(r->check());
  r->exit();
}

// A DELETE may go only when no older put of its id can be replayed and an index already records
// the deletion. The first compacting commit fulfils the first condition, the second commit both.
TEST_F(MaintenanceTest, DeleteEntriesAreKeptUntilStableAndNothingOlderRemains) {
  commit_objects({{1, "one"}, {2, "two"}});
  auto r = open_repo();
  r->delete_(id_of(1));
  take_log();
  r->commit(true, 0.0);
  // Its put is gone, but the DELETE is newer than the last index: kept (copied).
  EXPECT_EQ(tag_counts(*r)[TAG_DELETE], 1);
  // This take_log() also empties the log, so the message found further down must come from the
  // second commit.
  EXPECT_EQ(take_log().find("Dropping DEL"), std::string::npos);
  r->commit(true, 0.0);
  EXPECT_EQ(tag_counts(*r)[TAG_DELETE], 0);
  EXPECT_NE(take_log().find("Dropping DEL for id " + bin_to_hex(id_of(1)) + " - seg "), std::string::npos);
  r->exit();
  expect_replayed_state(path, {{id_of(2), "two"}});
}

// Takes the sequence that drops a DELETE in the test above, but edits the hints so that they no
// longer vouch for their list of superseded puts.
TEST_F(MaintenanceTest, HintsWithoutTheCompletenessMarkKeepUnlistedDeletes) {
  commit_objects({{1, "one"}, {2, "two"}});
  {
    auto r = open_repo();
    r->delete_(id_of(1));
    r->commit(true, 0.0);
    r->exit();
  }
  // Hints of an older writer: no mark, no shadow entries.
  auto r = open_repo();
  uint64_t t = *r->get_transaction_id();
  r->exit();
  std::string hints_path = path + "/hints." + std::to_string(t);
  // The hints are one msgpack map. It is copied entry by entry, leaving out the mark and emptying
  // the shadow index, while the other keys keep their values.
  Value hints = unpackb(slurp(hints_path));
  Value::Map m;
  for (auto& [k, v] : hints.as_map()) {
    if (k.as_str() == "shadow_index_complete") continue;
    m.emplace_back(k, k.as_str() == "shadow_index" ? Value(Value::Map{}) : v);
  }
  spit(hints_path, packb(Value(std::move(m))));
  // The integrity file was made for the hints before the edit, so it has to go with them.
  fs::remove(path + "/integrity." + std::to_string(t));
  r = open_repo();
  r->commit(true, 0.0);
  r->commit(true, 0.0);
  // Without the mark, an id missing from the shadow index does not prove that its old puts are
  // gone. Keeping the DELETE costs a few bytes; dropping it could bring the object back.
  EXPECT_EQ(tag_counts(*r)[TAG_DELETE], 1);  // copied forward, never dropped
  r->exit();
  expect_replayed_state(path, {{id_of(2), "two"}});
}

// The disk fills up at a different write in each round. Afterwards the store must hold either the
// whole old state or the whole new one, never a mixture.
TEST_F(MaintenanceTest, FullDiskDuringCompactionKeepsEveryCommittedObject) {
  set_repository_config(path, {{"max_segment_size", "8000"}});
  std::map<std::string, std::string> before, after;
  for (int i = 0; i < 20; ++i) before[id_of(i)] = blob(static_cast<uint64_t>(i), 2500);
  {
    auto r = open_repo();
    for (auto& [id, d] : before) r->put(id, d);
    r->commit();
    r->exit();
  }
  for (int nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE(nth);
    after = before;
    auto r = open_repo();
    // The start index rotates with nth: round 1 takes ids 1, 4, 7 and so on, round 2 takes 2, 5,
    // 8, round 3 takes 0, 3, 6. Ids that an earlier committed round removed are skipped.
    for (int i = nth % 3; i < 20; i += 3) {
      if (!after.count(id_of(i))) continue;
      r->delete_(id_of(i));
      after.erase(id_of(i));
    }
    r->put(id_of(100 + nth), "new");
    after[id_of(100 + nth)] = "new";
    // The fault plan lives inside the try block, so it is already gone when the handler calls
    // exit(), and cleaning up there can write again.
    try {
      auto plan = std::make_shared<os::FaultPlan>();
      plan->fail(os::Op::Write, "/data/", ENOSPC, nth, -1);
      os::ScopedFaultPlan scope(plan);
      r->commit(true, 0.0);
      r->exit();
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), ENOSPC);
      r->exit(std::current_exception());
    }
    r = open_repo();
    // An error from commit() does not tell whether the transaction took effect, since compaction
    // can fail on either side of the commit entry. The object new in this round tells which model
    // applies.
    bool committed = r->contains(id_of(100 + nth));
    expect_state(*r, committed ? after : before);
    EXPECT_TRUE(r->check());
    r->exit();
    // After a round that did not commit, the next one starts from the old model again.
    if (committed) before = after;
  }
}

TEST_F(MaintenanceTest, HintsCarryTheShadowIndexCompletenessMark) {
  // This transaction is number 1 because its commit entry is in segment 1. The quota figure 52
  // below is 49 header bytes plus the three of the data.
  commit_objects({{1, "one"}});
  // version 2, segments {0: 1, 1: 0}, compact {1: 9}, storage_quota_use 52,
  // shadow_index {}, shadow_index_complete true.
  EXPECT_EQ(bin_to_hex(slurp(path + "/hints.1")),
            "86a776657273696f6e02a87365676d656e74738200010100a7636f6d70616374810109b173746f726167655f71756f74"
            "615f75736534ac736861646f775f696e64657880b5736861646f775f696e6465785f636f6d706c657465c3");
}

// ---- append-only mode ----

TEST_F(MaintenanceTest, AppendOnlyNeverRemovesOrChangesACommittedSegment) {
  std::string p = tmp + "/ao";
  make(p, true);
  commit_objects({{1, "one"}, {2, blob(2, 5000)}, {3, "three"}}, p);
  commit_objects({{4, "four"}}, p);
  auto committed = data_files(p);
  // An uncommitted leftover is still cleaned up by the next transaction.
  {
    auto r = open_repo(p);
    r->put(id_of(9), "lost");
    // Closing the segment brings the put to disk without a commit entry. The rollback leaves the
    // file there in this mode, which explains the one extra file counted next.
    r->io().close_segment();
    r->rollback();
    r->exit();
  }
  ASSERT_EQ(data_files(p).size(), committed.size() + 1);
  auto r = open_repo(p);
  r->delete_(id_of(1));
  r->delete_(id_of(2));
  r->put(id_of(3), "drei");
  take_log();
  // Threshold 0 would compact the most, and segment 0 has garbage by now, so a missing compaction
  // is due to the mode alone.
  r->commit(true, 0.0);
  std::string log = take_log();
  EXPECT_EQ(log.find("check_free_space: Few segments"), std::string::npos);  // no room reserved for copies
  EXPECT_EQ(log.find("Compaction"), std::string::npos);
  r->commit(true, 0.0);
  r->put(id_of(5), "five");
  r->compact_segments(0.0);  // a direct call is refused quietly, too
  r->commit(true, 0.0);
  auto now = data_files(p);
  for (const auto& [name, content] : committed) {
    ASSERT_TRUE(now.count(name)) << name << " was removed";
    EXPECT_EQ(now[name], content) << name << " was changed";
  }
  EXPECT_EQ(now.size(), committed.size() + 5);  // two data segments and three commit segments
  expect_state(*r, {{id_of(3), "drei"}, {id_of(4), "four"}, {id_of(5), "five"}});
  EXPECT_TRUE(r->check());
  EXPECT_EQ(message_of<Repository::AppendOnlyMode>([&] { r->check(true); }), p + " is in append-only mode");
  r->exit();
  std::string transactions = slurp(p + "/transactions");
  // One line per commit: two from the setup and three from this session. The rolled-back
  // transaction leaves none.
  EXPECT_EQ(std::count(transactions.begin(), transactions.end(), '\n'), 5);
  EXPECT_NE(transactions.find("transaction 1, UTC time "), std::string::npos);
}

// ---- free space ----

TEST_F(MaintenanceTest, InsufficientFreeSpaceRollsBackBeforeTheCommit) {
  commit_objects({{1, "one"}});
  auto files = data_files(path);
  auto r = open_repo();
  // The data is much larger than the 1000 bytes reported as free below, so the check must fail
  // whatever reserve it adds.
  r->put(id_of(2), blob(2, 20000));
  storeos::set_free_space_for_tests(1000);
  take_log();
  std::string msg = message_of<Repository::InsufficientFreeSpaceError>([&] { r->commit(); });
  // The required size depends on the store's own reserves, so just the text before it (59
  // characters) and after it (22) is compared.
  EXPECT_EQ(msg.substr(0, 59), "Insufficient free space to complete transaction (required: ") << msg;
  EXPECT_EQ(msg.substr(msg.size() - 22), ", available: 1.00 kB).") << msg;
  std::string log = take_log();
  EXPECT_NE(log.find("check_free_space: Required bytes "), std::string::npos) << log;
  EXPECT_NE(log.find(", free bytes 1000"), std::string::npos) << log;
  EXPECT_EQ(data_files(path), files);  // the transaction's segment is gone already
  storeos::set_free_space_for_tests(std::nullopt);
  EXPECT_FALSE(r->transaction_active());
  expect_state(*r, {{id_of(1), "one"}});
  r->exit();
  // Additional free space configured beyond what the disk has: every commit fails.
  set_repository_config(path, {{"additional_free_space", "1000000000000000000"}});
  // The fake figure was reset above, so this session is measured against the real disk.
  r = open_repo();
  r->put(id_of(3), "three");
  EXPECT_THROW(r->commit(), Repository::InsufficientFreeSpaceError);
  r->exit();
  EXPECT_EQ(data_files(path), files);
  set_repository_config(path, {{"additional_free_space", "0"}});
  // An unreadable free-space figure only warns.
  r = open_repo();
  r->put(id_of(4), "four");
  {
    auto plan = std::make_shared<os::FaultPlan>();
    // EIO is error number 5, hence the [Errno 5] in the warning; the commit goes through without a
    // figure.
    plan->fail(os::Op::Statvfs, "", EIO, 1, -1);
    os::ScopedFaultPlan scope(plan);
    take_log();
    r->commit();
  }
  EXPECT_NE(take_log().find("Failed to check free space before committing: [Errno 5]"), std::string::npos);
  expect_state(*r, {{id_of(1), "one"}, {id_of(4), "four"}});
  r->exit();
}

// A repository that could not be completed must leave nothing behind, or a later attempt to create
// it would find a half-made one in its place.
TEST_F(MaintenanceTest, NoHalfMadeRepositoryOnANearlyFullDisk) {
  // The first commit of a repository created in this run finds too little space.
  for (bool append_only : {false, true}) {
    SCOPED_TRACE(append_only);
    std::string p = tmp + (append_only ? "/new-ao" : "/new");
    Repository::Options o;
    o.create = true;
    o.exclusive = true;
    o.append_only = append_only;
    Repository r(p, o);
    r.enter();
    r.put(id_of(1), "key and manifest");
    storeos::set_free_space_for_tests(100);
    take_log();
    try {
      r.commit();
      ADD_FAILURE() << "no error";
    } catch (const Repository::InsufficientFreeSpaceError&) {
      // By the end of exit(), which is told of the error, the directory created in this session is
      // gone.
      r.exit(std::current_exception());
    }
    storeos::set_free_space_for_tests(std::nullopt);
    EXPECT_NE(take_log().find("Not enough free space to initialize repository at this location."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(p));
  }
  // The disk runs full while the repository files are written.
  int k = 0;
  for (const char* file : {"README", "config"}) {
    for (bool existing_dir : {false, true}) {
      SCOPED_TRACE(std::string(file) + (existing_dir ? " existing" : " new"));
      // The counter gives each combination of file and directory state a path of its own.
      std::string p = tmp + "/full" + std::to_string(k++);
      if (existing_dir) fs::create_directory(p);
      Repository::Options o;
      o.create = true;
      o.exclusive = true;
      Repository r(p, o);
      {
        auto plan = std::make_shared<os::FaultPlan>();
        plan->fail(os::Op::Write, file, ENOSPC, 1, -1);
        os::ScopedFaultPlan scope(plan);
        EXPECT_THROW(r.enter(), OSError);
      }
      // A directory that enter() made itself is removed again; one that was there before stays,
      // but must be empty.
      EXPECT_EQ(fs::exists(p), existing_dir);
      if (existing_dir) {
        EXPECT_TRUE(fs::is_empty(p));
      }
    }
  }
}

// ---- check and repair ----

TEST_F(MaintenanceTest, CheckFindsAndRepairsADamagedEntry) {
  // With 49 + 100 = 149 bytes per entry, the three puts start at offsets 8, 157 and 306 of segment
  // 0.
  commit_objects({{1, std::string(100, 'a')}, {2, std::string(100, 'b')}, {3, std::string(100, 'c')}});
  commit_objects({{4, "four"}});
  auto r = open_repo();
  take_log();
  EXPECT_TRUE(r->check());
  std::string log = take_log();
  EXPECT_NE(log.find("Starting repository check"), std::string::npos);
  EXPECT_NE(log.find("Index object count match."), std::string::npos);
  EXPECT_NE(log.find("Finished full repository check, no problems found."), std::string::npos);
  r->exit();
  // Flip one data byte of the second entry (offset 8 + 149).
  std::string seg = path + "/data/0/0";
  std::string good = slurp(seg);
  std::string bad = good;
  // Offset 216 lies in the data of object 2, ten bytes after its header, so the entry keeps a
  // readable length and fails on its hash.
  bad[157 + 49 + 10] ^= 0x01;
  spit(seg, bad);
  r = open_repo();
  EXPECT_FALSE(r->check());
  log = take_log();
  EXPECT_NE(log.find("Data integrity error: Segment entry hash mismatch [segment 0, offset 157]"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Finished full repository check, errors found."), std::string::npos);
  EXPECT_EQ(slurp(seg), bad);  // a check without repair writes nothing
  // Repair reports success although object 2 is lost: the result says that the store is consistent
  // again, not that the data came back.
  EXPECT_TRUE(r->check(true));
  log = take_log();
  EXPECT_NE(log.find("Attempting to recover " + seg), std::string::npos);
  EXPECT_NE(log.find("Finished full repository check, errors found and repaired."), std::string::npos);
  expect_state(*r, {{id_of(1), std::string(100, 'a')}, {id_of(3), std::string(100, 'c')}, {id_of(4), "four"}});
  EXPECT_TRUE(r->check());
  r->exit();
  // A truncated segment: the entries before the cut survive.
  std::string now = slurp(seg);
  spit(seg, now.substr(0, now.size() - 30));
  r = open_repo();
  EXPECT_FALSE(r->check());
  // The repair closed the gap left by object 2, so object 3 now starts at 157 and is the entry
  // that the cut shortens.
  EXPECT_NE(take_log().find("Segment entry data short read [segment 0, offset 157]"), std::string::npos);
  EXPECT_TRUE(r->check(true));
  expect_state(*r, {{id_of(1), std::string(100, 'a')}, {id_of(4), "four"}});
  EXPECT_TRUE(r->check());
  r->exit();
}

TEST_F(MaintenanceTest, RecoverSegmentKeepsEveryValidEntry) {
  // Uses the segment writer directly, without a Repository, so that recover_segment() can be
  // tested on a file with a known layout.
  LoggedIO io(path, 1u << 30, 1000);
  io.write_put(id_of(1), "first entry");
  io.write_delete(id_of(7));
  io.write_put(id_of(2), "second entry");
  io.write_commit(true);
  io.close();
  std::string seg = path + "/data/0/0";
  std::string good = slurp(seg);
  // Junk between entries (some of it looking like a header) is skipped.
  std::string junk = std::string("\x00\x00\x00\x00\x31\x00\x00\x00\x03", 9) + "junk!";
  // The first put takes 49 + 11 bytes after the magic, so the DELETE entry begins at offset 68.
  size_t second = 8 + 49 + 11;
  spit(seg, good.substr(0, second) + junk + good.substr(second));
  io.recover_segment(0, seg);
  EXPECT_EQ(slurp(seg), good);
  // A damaged entry goes, the rest stays.
  std::string bad = good;
  // Offset 60 is in the data of the first put. Recovery must resume at offset 68, so the expected
  // file is the magic plus the rest from there.
  bad[8 + 49 + 3] ^= 0x40;
  spit(seg, bad);
  io.recover_segment(0, seg);
  EXPECT_EQ(slurp(seg), std::string(SEGMENT_MAGIC) + good.substr(second));
  // Shorter than one entry: only the magic is left.
  spit(seg, "ZELK_SEG\x01\x02");
  io.recover_segment(0, seg);
  EXPECT_EQ(slurp(seg), std::string(SEGMENT_MAGIC));
}

TEST_F(MaintenanceTest, CheckReportsAMissingIndexAndRepairWritesIt) {
  commit_objects({{1, "one"}});
  commit_objects({{2, "two"}});
  // Each commit writes a data segment and a commit segment, so the second transaction is number 3
  // and this is the latest index.
  fs::remove(path + "/index.3");
  auto r = open_repo();
  take_log();
  // The index can be rebuilt from the segments, so its loss alone does not fail a check; without
  // repair it is reported and not written.
  EXPECT_TRUE(r->check());
  EXPECT_NE(take_log().find("Repository index of transaction 3 is missing"), std::string::npos);
  EXPECT_FALSE(fs::exists(path + "/index.3"));
  EXPECT_TRUE(r->check(true));
  EXPECT_TRUE(fs::exists(path + "/index.3"));
  expect_state(*r, {{id_of(1), "one"}, {id_of(2), "two"}});
  r->exit();
}

TEST_F(MaintenanceTest, IndexEntriesThatDifferFromTheLogAreWarnings) {
  commit_objects({{1, "one"}, {2, "two"}});
  auto r = open_repo();
  NSIndex ix = r->open_index(1);
  // Gives object 2 a wrong offset: it really starts at 8 + 49 + 3 = 60, as the rebuilt index
  // shows.
  ix.set(id_of(2), NSIndexEntry{0, 999, 3});
  r->exit();
  // Written after the session has ended; the integrity file, made for the old index, is removed
  // with it.
  ix.write(path + "/index.1");
  fs::remove(path + "/integrity.1");
  r = open_repo();
  take_log();
  EXPECT_TRUE(r->check());
  std::string log = take_log();
  EXPECT_NE(log.find("ID: " + bin_to_hex(id_of(2)) + " rebuilt index: (0, 60, 3)       committed index: (0, 999, 3)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ID: " + bin_to_hex(id_of(1))), std::string::npos);
  EXPECT_NE(log.find("no problems found"), std::string::npos);
  r->exit();
}

// Goes through a store that never had a commit: an empty one fails the check, while one with
// uncommitted entries can be made valid by repair.
TEST_F(MaintenanceTest, CheckWithoutAnyCommit) {
  {
    auto r = open_repo();
    take_log();
    EXPECT_FALSE(r->check());
    EXPECT_NE(take_log().find("This repository contains no valid data."), std::string::npos);
    r->put(id_of(1), "one");
    r->put(id_of(2), "two");
    r->io().close_segment();  // written, never committed, no index
    r->rollback();
    r->exit();
  }
  auto r = open_repo();
  EXPECT_TRUE(r->check());
  EXPECT_NE(take_log().find("no problems found"), std::string::npos);
  // Repair adds a commit in a new segment 1, and with it the two puts that were never committed
  // become live objects.
  EXPECT_TRUE(r->check(true));
  EXPECT_NE(take_log().find("Adding commit tag to segment 0"), std::string::npos);
  EXPECT_EQ(slurp(path + "/data/0/1"), std::string(SEGMENT_MAGIC) + std::string(COMMIT_ENTRY));
  expect_state(*r, {{id_of(1), "one"}, {id_of(2), "two"}});
  r->exit();
}

TEST_F(MaintenanceTest, RepairKeepsTheLastTransactionWhenItsCommitIsDamaged) {
  commit_objects({{1, "one"}});
  commit_objects({{2, "two"}});
  // With this commit lost, the newest valid one is in segment 1, although an index for transaction
  // 3 exists.
  spit(path + "/data/0/3", std::string(SEGMENT_MAGIC));  // the last commit segment lost its COMMIT
  auto r = open_repo();
  take_log();
  EXPECT_FALSE(r->check());
  EXPECT_NE(take_log().find("Index of transaction 3 is newer than the last committed segment (1)"),
            std::string::npos);
  // Repair adds a commit after segment 3 instead of going back to transaction 1, so object 2
  // survives.
  EXPECT_TRUE(r->check(true));
  EXPECT_NE(take_log().find("Adding commit tag to segment 3"), std::string::npos);
  expect_state(*r, {{id_of(1), "one"}, {id_of(2), "two"}});
  EXPECT_TRUE(r->check());
  r->exit();
}

TEST_F(MaintenanceTest, PartialChecksResumeWhereTheyStopped) {
  set_repository_config(path, {{"max_segment_size", "1000"}});
  std::vector<std::pair<int, std::string>> objs;
  for (int i = 0; i < 6; ++i) objs.emplace_back(i, blob(static_cast<uint64_t>(i), 2000));
  commit_objects(objs);  // segments 0 .. 5 hold one object each, 6 the commit
  // Reads the saved position from the config file, or "none" when the key is absent. 23 is the
  // length of the searched text, so the result runs from there to the end of the line.
  auto last_checked = [&] {
    std::string cfg = slurp(path + "/config");
    auto at = cfg.find("last_segment_checked = ");
    return at == std::string::npos ? std::string("none") : cfg.substr(at + 23, cfg.find('\n', at) - at - 23);
  };
  auto r = open_repo();
  take_log();
  // The time limit is so short that it has run out after the first segment; each such call moves
  // the position on by one.
  EXPECT_TRUE(r->check(false, 1e-9));
  std::string log = take_log();
  EXPECT_NE(log.find("Skipping to segments >= 0"), std::string::npos);
  EXPECT_NE(log.find("Finished partial segment check, last segment checked is 0"), std::string::npos);
  EXPECT_NE(log.find("Finished partial repository check, no problems found."), std::string::npos);
  EXPECT_EQ(last_checked(), "0");
  EXPECT_TRUE(r->check(false, 1e-9));
  log = take_log();
  EXPECT_NE(log.find("Skipping to segments >= 1"), std::string::npos);
  EXPECT_NE(log.find("last segment checked is 1"), std::string::npos);
  EXPECT_EQ(last_checked(), "1");
  // This limit is never reached, so the run goes from segment 2 to the end and the saved position
  // is removed.
  EXPECT_TRUE(r->check(false, 1e9));
  log = take_log();
  EXPECT_NE(log.find("Skipping to segments >= 2"), std::string::npos);
  EXPECT_NE(log.find("Finished segment check at segment 6"), std::string::npos);
  EXPECT_EQ(last_checked(), "none");
  // Damage found by a partial run; a full run starts from the beginning.
  EXPECT_TRUE(r->check(false, 1e-9));
  EXPECT_EQ(last_checked(), "0");
  std::string seg = path + "/data/0/3";
  std::string bad = slurp(seg);
  // Byte 100 is in the data of the object in segment 3, as the data begins at 8 + 49 = 57.
  bad[100] ^= 1;
  spit(seg, bad);
  // Resumes at segment 1 and so comes across the damage. Having reached the end, it clears the
  // position even though it failed.
  EXPECT_FALSE(r->check(false, 1e9));
  EXPECT_NE(take_log().find("Segment entry hash mismatch [segment 3, offset 8]"), std::string::npos);
  // Starts again at segment 0 and stops there, so the damage in segment 3 goes unseen and the
  // result is true.
  EXPECT_TRUE(r->check(false, 1e-9));
  EXPECT_EQ(last_checked(), "0");
  // A full check ignores the saved position, meets the damage and removes the position.
  EXPECT_FALSE(r->check());
  EXPECT_EQ(last_checked(), "none");
  // Repair cannot be combined with a time limit.
  EXPECT_THROW(r->check(true, 1), InternalError);
  r->exit();
}

TEST_F(MaintenanceTest, LowLevelScanSeesEveryEntryAndSkipsDamage) {
  commit_objects({{1, "one"}, {2, "two"}, {3, "three"}});
  {
    auto r = open_repo();
    r->delete_(id_of(1));
    r->commit();
    r->exit();
  }
  auto r = open_repo();
  std::vector<std::tuple<uint8_t, uint64_t, uint64_t>> seen;
  auto scan = r->scan_low_level();
  while (auto e = scan.next()) seen.emplace_back(e->tag, e->segment, e->offset);
  // Puts of 49 + 3 bytes follow each other at 8, 60 and 112. The put of object 1 is still listed
  // after its deletion, because the scan reads the log and not the index.
  std::vector<std::tuple<uint8_t, uint64_t, uint64_t>> want = {
      {TAG_PUT2, 0, 8}, {TAG_PUT2, 0, 60}, {TAG_PUT2, 0, 112}, {TAG_COMMIT, 1, 8}, {TAG_DELETE, 2, 8},
      {TAG_COMMIT, 3, 8}};
  EXPECT_EQ(seen, want);
  // Given a segment and an offset, the scan returns the single entry there and then ends.
  auto one = r->scan_low_level(0, 60);
  auto e = one.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->id, id_of(2));
  EXPECT_EQ(*e->data, "two");
  EXPECT_FALSE(one.next());
  r->exit();
  std::string seg = path + "/data/0/0";
  std::string bad = slurp(seg);
  // Changes the first data byte of object 2, so the header stays readable and the hash no longer
  // matches.
  bad[60 + 49] ^= 1;
  spit(seg, bad);
  r = open_repo();
  seen.clear();
  take_log();
  auto damaged = r->scan_low_level();
  while (auto x = damaged.next()) seen.emplace_back(x->tag, x->segment, x->offset);
  // The scan gives up on the rest of a damaged segment: the put at 112 is missing although it is
  // intact, and reading goes on with segment 1.
  want = {{TAG_PUT2, 0, 8}, {TAG_COMMIT, 1, 8}, {TAG_DELETE, 2, 8}, {TAG_COMMIT, 3, 8}};
  EXPECT_EQ(seen, want);
  EXPECT_NE(take_log().find("Segment 0 (" + seg +
                            ") has IntegrityError(s) [Data integrity error: Segment entry hash mismatch [segment 0, "
                            "offset 60]] - skipping."),
            std::string::npos);
  r->exit();
}

}  // namespace
}  // namespace zelk
