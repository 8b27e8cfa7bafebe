/*
 * Exercises the manifest's path through a repository and the in-memory archive list it carries.
 * The ManifestTest cases first call make_repo(), then change the fixture's manifest, write() it,
 * commit the repository and read it back with Manifest::load, so a check on the loaded object
 * covers what was really stored. Some cases bypass write() and put a hand-built object under
 * MANIFEST_ID() to control which fields and which authentication record it has. The ArchivesTest
 * cases need no repository: they fill an Archives directly and compare the names, and so the
 * order, that its selection methods return.
 */
#include "zelk/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "repo_fixture.h"
#include "zelk/constants.h"
#include "zelk/crypto/tam.h"
#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/msgpack.h"

namespace zelk {
namespace {

using testing_support::RepoFixture;
using Op = Manifest::Operation;

// Gives a 32-byte id of one repeated character, so ids sort by that character: id_of('1') comes
// before id_of('2').
std::string id_of(char c) { return std::string(32, c); }

class ManifestTest : public RepoFixture {};

TEST_F(ManifestTest, WriteThenLoadRoundTrips) {
  make_repo();
  // a1 goes in before a0, so the name order expected after loading cannot come from insertion
  // order. The two calls also cover both ways to give a time, a DateTime and an ISO string.
  manifest->archives.set("a1", id_of('1'), utc_time(1700000000, 5));
  manifest->archives.set("a0", id_of('0'), std::string_view("2023-01-02T03:04:05.678901+00:00"));
  manifest->item_keys.insert("x_extra");
  manifest->write();
  repo->commit();
  // The pattern demands exactly six fraction digits and an explicit +00:00. With that fixed width,
  // comparing two timestamps as strings also compares them as times.
  ASSERT_TRUE(std::regex_match(*manifest->timestamp,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
  auto m = Manifest::load(*access, {Op::READ});
  EXPECT_TRUE(m->tam_verified);
  EXPECT_EQ(m->id, manifest->id);
  EXPECT_EQ(m->id_str().size(), 64u);
  EXPECT_EQ(m->timestamp, manifest->timestamp);
  EXPECT_EQ(m->archives.names(), (std::vector<std::string>{"a0", "a1"}));  // name order after load
  EXPECT_EQ(m->archives.get("a1").ts, utc_time(1700000000, 5));
  EXPECT_EQ(m->archives.get("a0").id, id_of('0'));
  EXPECT_TRUE(m->item_keys.count("x_extra"));
  // The test never inserted "path"; it is there because the loaded set also holds the standard
  // keys, not only x_extra.
  EXPECT_TRUE(m->item_keys.count("path"));
  EXPECT_THROW(m->archives.get("nope"), KeyError);
  EXPECT_TRUE(tam_required(repo->id()));  // an AEAD key requires the TAM
}

// The stored "item_keys" is the whole set, ITEM_KEYS included, sorted; a stored list of the
// extra keys alone loads to the same set.
TEST_F(ManifestTest, ItemKeysAreStoredAsTheWholeSet) {
  make_repo();
  manifest->item_keys.insert("x_extra");
  manifest->write();
  repo->commit();
  // A std::set iterates in sorted order without duplicates, so comparing the stored list with it
  // checks order and uniqueness as well as content.
  std::set<std::string> want(ITEM_KEYS().begin(), ITEM_KEYS().end());
  want.insert("x_extra");
  // Reads the raw list out of the repository object instead of calling Manifest::load, because
  // loading completes the set and would hide what was stored. A record without "item_keys" gives
  // an empty vector, which fails the comparison.
  auto stored_item_keys = [&] {
    Value rec = unpackb(manifest->repo_objs->parse(MANIFEST_ID(), repo->get(MANIFEST_ID())).second);
    std::vector<std::string> out;
    for (const auto& [k, v] : rec.as_map())
      if (k.is_str() && k.as_str() == "item_keys")
        for (const Value& e : v.as_list()) out.push_back(e.as_str());
    return out;
  };
  EXPECT_EQ(stored_item_keys(), std::vector<std::string>(want.begin(), want.end()));

  // Builds a manifest whose "item_keys" holds only the extra key. It goes through
  // pack_and_authenticate_metadata, so the load below can still report it as verified.
  StableDict d;
  d.set(Value("version"), Value(1));
  d.set(Value("archives"), Value(Value::Map{}));
  d.set(Value("config"), Value(Value::Map{}));
  d.set(Value("item_keys"), Value(Value::List{Value("x_extra")}));
  d.set(Value("timestamp"), Value("2023-01-02T03:04:05.678901+00:00"));
  repo->put(MANIFEST_ID(), manifest->repo_objs->format(MANIFEST_ID(), StableDict(),
                                                       manifest->key->pack_and_authenticate_metadata(d)));
  repo->commit();
  auto m = Manifest::load(*access, {Op::READ});
  EXPECT_TRUE(m->tam_verified);
  EXPECT_EQ(m->item_keys, want);
  // Writing the loaded manifest turns the one-entry list into the whole set, so the short form
  // does not persist past the next write.
  m->write();
  repo->commit();
  EXPECT_EQ(stored_item_keys(), std::vector<std::string>(want.begin(), want.end()));
}

TEST_F(ManifestTest, MissingManifestIsNoManifestError) {
  make_repo();
  repo->delete_(MANIFEST_ID());
  repo->commit();
  EXPECT_THROW(Manifest::load(*access, {Op::READ}), NoManifestError);
}

// Flags are grouped by operation: the config requires the unknown feature x for "write" only. A
// load for READ therefore succeeds and can report the requirement, while adding Op::WRITE to the
// same call makes it throw.
TEST_F(ManifestTest, FeatureFlagsCheckedPerOperation) {
  make_repo();
  manifest->config.emplace_back(
      Value("feature_flags"),
      Value(Value::Map{{Value("write"), Value(Value::Map{{Value("mandatory"), Value(Value::List{Value("x")})}})}}));
  manifest->write();
  repo->commit();
  auto m = Manifest::load(*access, {Op::READ});
  EXPECT_EQ(m->get_all_mandatory_features(), (std::map<std::string, std::set<std::string>>{{"write", {"x"}}}));
  // Caught by hand instead of with EXPECT_THROW because the message text is compared too.
  try {
    Manifest::load(*access, {Op::READ, Op::WRITE});
    FAIL() << "no error";
  } catch (const MandatoryFeatureUnsupported& e) {
    EXPECT_EQ(e.get_message(),
              "Unsupported repository feature(s) ['x']. A newer version of zelk is required to access this "
              "repository.");
  }
}

TEST_F(ManifestTest, TimestampsStrictlyIncrease) {
  make_repo();
  manifest->write();
  std::string t1 = *manifest->timestamp;
  manifest->write();
  // Two writes in a row can fall into the same clock reading, yet the second timestamp must be
  // greater, not equal. The string comparison is valid because both have the same fixed-width
  // format.
  EXPECT_GT(*manifest->timestamp, t1);
  // A previous timestamp a day ahead (the clock went back): the next is one microsecond later.
  DateTime ahead = utcnow().add_days(1);
  manifest->timestamp = isoformat(ahead);
  manifest->write();
  EXPECT_EQ(*manifest->timestamp, isoformat(ahead.add_microseconds(1)));
}

// The marker is a file outside the repository that tam_required() reports on. Three loads are
// checked: a verified manifest that drops the requirement, an unverified one that claims it, and
// an unverified one that lacks it. Only the first may change the marker.
TEST_F(ManifestTest, TamMarkerFollowsVerifiedManifestOnly) {
  make_repo("none");
  std::string marker = tam_required_file(repo->id());
  // A verified manifest without "tam_required" removes the marker.
  { std::ofstream(marker).put('\0'); }
  ASSERT_TRUE(tam_required(repo->id()));
  // The requirement is cleared in the config and on the key before writing, so that the stored
  // manifest does not carry "tam_required".
  manifest->config.clear();
  manifest->key->tam_required = false;
  manifest->write();
  repo->commit();
  auto m = Manifest::load(*access, {Op::READ});
  EXPECT_TRUE(m->tam_verified);
  EXPECT_FALSE(tam_required(repo->id()));

  // An unverified one (no "tam" record) changes the marker in neither direction.
  StableDict d;
  d.set(Value("version"), Value(1));
  d.set(Value("archives"), Value(Value::Map{}));
  d.set(Value("config"), Value(Value::Map{{Value("tam_required"), Value(true)}}));
  d.set(Value("item_keys"), Value(Value::List{}));
  d.set(Value("timestamp"), Value("2023-01-02T03:04:05.678901+00:00"));
  // Packed with plain packb, not pack_and_authenticate_metadata, so the object has no "tam" record
  // although its config says tam_required is true.
  std::string obj = manifest->repo_objs->format(MANIFEST_ID(), StableDict(), packb(d.to_value()));
  repo->put(MANIFEST_ID(), obj);
  repo->commit();
  // The marker is taken away first, so one created on the word of the unverified config would show
  // up in the check after the load.
  std::filesystem::remove(marker);
  // This pointer shares the fixture's key object, and both remaining loads are given it. With
  // tam_required false on it, a manifest without a "tam" record loads and is reported through
  // tam_verified instead of failing.
  auto key = std::shared_ptr<Key>(manifest->key);
  key->tam_required = false;
  auto m2 = Manifest::load(*access, {Op::READ}, key);
  EXPECT_FALSE(m2->tam_verified);
  EXPECT_FALSE(tam_required(repo->id()));
  { std::ofstream(marker).put('\0'); }
  // The opposite direction: the marker exists again and the config no longer asks for it. Being
  // unverified, this manifest must leave the marker in place.
  d.set(Value("config"), Value(Value::Map{}));
  repo->put(MANIFEST_ID(), manifest->repo_objs->format(MANIFEST_ID(), StableDict(), packb(d.to_value())));
  repo->commit();
  auto m3 = Manifest::load(*access, {Op::READ}, key);
  EXPECT_FALSE(m3->tam_verified);
  EXPECT_TRUE(tam_required(repo->id()));
}

// ---- archive list ----

Archives sample() {
  // Insertion order (b, a, c, ...) differs from name, id and time order, so each sort gives a
  // result of its own. b and c share the time 2000 to force a tie, and x.checkpoint.1 has the
  // earliest time although it is inserted last.
  Archives a;
  a.set("b", id_of('2'), utc_time(2000));
  a.set("a", id_of('3'), utc_time(1000));
  a.set("c", id_of('1'), utc_time(2000));
  a.set("x.checkpoint", id_of('4'), utc_time(3000));
  a.set("x.checkpoint.1", id_of('5'), utc_time(500));
  return a;
}

std::vector<std::string> names(const std::vector<ArchiveInfo>& l) {
  std::vector<std::string> n;
  for (const auto& i : l) n.push_back(i.name);
  return n;
}

// Runs one selection per table row on the same list. Without sort_by the result keeps insertion
// order, which is why many expected lists start with b.
TEST(ArchivesTest, ListSelection) {
  Archives a = sample();
  struct Case {
    const char* what;
    ArchiveListOptions o;
    std::vector<std::string> want;
  };
  // Starts from default options and lets the row change only the fields it is about.
  auto opt = [](auto f) {
    ArchiveListOptions o;
    f(o);
    return o;
  };
  // Worked rows: sorting by ts then name gives 500, 1000, then b before c at 2000, then 3000.
  // "first 2" takes b and a from insertion order, and "last 9" of five entries gives all five. The
  // sample times lie in January 1970, so older than a month matches everything and newer than a
  // day nothing.
  std::vector<Case> cases = {
      {"bare list: all, checkpoints included", {}, {"b", "a", "c", "x.checkpoint", "x.checkpoint.1"}},
      {"no checkpoints", opt([](auto& o) { o.consider_checkpoints = false; }), {"b", "a", "c"}},
      {"sort ts then name", opt([](auto& o) { o.sort_by = {"ts", "name"}; }),
       {"x.checkpoint.1", "a", "b", "c", "x.checkpoint"}},
      {"sort id", opt([](auto& o) { o.sort_by = {"id"}; }), {"c", "b", "a", "x.checkpoint", "x.checkpoint.1"}},
      {"first 2", opt([](auto& o) { o.first = 2; }), {"b", "a"}},
      {"last 2", opt([](auto& o) { o.last = 2; }), {"x.checkpoint", "x.checkpoint.1"}},
      {"last 9", opt([](auto& o) { o.last = 9; }), {"b", "a", "c", "x.checkpoint", "x.checkpoint.1"}},
      {"reverse", opt([](auto& o) { o.reverse = true; o.consider_checkpoints = false; }), {"c", "a", "b"}},
      {"literal name", opt([](auto& o) { o.match = "a"; }), {"a"}},
      {"literal is whole name", opt([](auto& o) { o.match = "x.checkpoint"; }), {"x.checkpoint"}},
      {"sh prefix", opt([](auto& o) { o.match = "sh:x.*"; }), {"x.checkpoint", "x.checkpoint.1"}},
      {"re", opt([](auto& o) { o.match = "re:[ab]"; }), {"b", "a"}},
      {"match_end open", opt([](auto& o) { o.match = "x.check"; o.match_end = ""; }),
       {"x.checkpoint", "x.checkpoint.1"}},
      {"older 1m: all are older", opt([](auto& o) { o.older = "1m"; }),
       {"b", "a", "c", "x.checkpoint", "x.checkpoint.1"}},
      {"newer 1d: none", opt([](auto& o) { o.newer = "1d"; }), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(a.list(c.o)), c.want) << c.what;
}

TEST(ArchivesTest, DateFiltersCountCheckpoints) {
  Archives a;
  // One reading of the clock serves all entries, so the distances between them are exact.
  DateTime now = utcnow();
  a.set("old", id_of('1'), now.add_days(-40));
  a.set("mid", id_of('2'), now.add_days(-20));
  a.set("new.checkpoint", id_of('3'), now.add_days(-1));
  a.set("new", id_of('4'), now.add_days(-3));
  ArchiveListOptions o;
  o.older = "1m";  // every archive newer than one month is dropped
  // Only the entry 40 days back lies more than a month ago; the one at 20 days is dropped.
  EXPECT_EQ(names(a.list(o)), (std::vector<std::string>{"old"}));
  o = {};
  o.newest = "5d";  // relative to the newest archive, a checkpoint
  o.consider_checkpoints = false;
  // The newest entry is 1 day old, so a 5-day window reaches back to 6 days: new at 3 days is
  // inside, mid at 20 days is not. The checkpoint that anchors the window is then left out of the
  // result.
  EXPECT_EQ(names(a.list(o)), (std::vector<std::string>{"new"}));
  o = {};
  // The window runs forward from the oldest entry: 40 days ago plus 25 days ends 15 days ago,
  // which takes in old and mid but neither of the newer two.
  o.oldest = "25d";
  EXPECT_EQ(names(a.list(o)), (std::vector<std::string>{"old", "mid"}));
  Archives recent;
  recent.set("r", id_of('1'), now.add_days(-2));
  o = {};
  o.older = "1m";
  // When no entry is old enough the result is an empty list, not an error.
  EXPECT_TRUE(recent.list(o).empty());
}

TEST(ArchivesTest, ListConsidering) {
  Archives a = sample();
  ArchiveListArgs args;
  // Default arguments leave checkpoints out, unlike a bare ArchiveListOptions, which keeps them.
  EXPECT_EQ(names(a.list_considering(args)), (std::vector<std::string>{"b", "a", "c"}));
  // The comma-separated string names the keys in order of priority; "timestamp" here gives the
  // same order as "ts" in the options.
  args.sort_by = "timestamp,name";
  args.consider_checkpoints = true;
  EXPECT_EQ(names(a.list_considering(args)),
            (std::vector<std::string>{"x.checkpoint.1", "a", "b", "c", "x.checkpoint"}));
  Archives f;
  f.set("foo-1", id_of('1'), utc_time(1));
  f.set("xfoo-1", id_of('2'), utc_time(2));
  ArchiveListArgs m;
  m.match_archives = "sh:foo-*";
  // The pattern has to match from the start of the name, so xfoo-1 is not selected.
  EXPECT_EQ(names(f.list_considering(m)), (std::vector<std::string>{"foo-1"}));
  // A single name and a match pattern exclude each other; giving both is an error even though
  // foo-1 would satisfy both.
  m.name = "foo-1";
  EXPECT_THROW(f.list_considering(m), Error);
}

TEST(ArchivesTest, SetEraseAndRawDict) {
  Archives a = sample();
  a.set("a", id_of('9'), utc_time(7));  // replaces in place
  EXPECT_EQ(a.names()[1], "a");
  EXPECT_EQ(a.get("a").id, id_of('9'));
  // Many insertions followed by as many erasures: the remaining entries must keep their relative
  // order and still be found by name.
  for (int i = 0; i < 200; ++i) a.set("t" + std::to_string(i), id_of('t'), utc_time(i));
  for (int i = 0; i < 200; ++i) a.erase("t" + std::to_string(i));
  a.erase("b");
  EXPECT_FALSE(a.contains("b"));
  // Erasing a name that is no longer there raises KeyError instead of passing silently.
  EXPECT_THROW(a.erase("b"), KeyError);
  EXPECT_EQ(a.names(), (std::vector<std::string>{"a", "c", "x.checkpoint", "x.checkpoint.1"}));
  Value::Map raw = a.get_raw_dict();
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[0].first.as_str(), "a");
  Archives b;
  b.set_raw_dict(raw);
  EXPECT_EQ(b.get("c").ts, utc_time(2000));
  // The entry has a five-byte id and a time that is no timestamp; such raw data is refused with
  // IntegrityError.
  Value::Map bad = {{Value("n"), Value(Value::Map{{Value("id"), Value(Bytes("short"))}, {Value("time"), Value("x")}})}};
  EXPECT_THROW(b.set_raw_dict(bad), IntegrityError);
}

}  // namespace
}  // namespace zelk
