/*
 * Checks the retention planning on made-up archive lists, without a repository. archives() builds
 * the input from time texts, plan_prune decides, and render() flattens the plan into short
 * strings, so one comparison covers order, rule and number together. The fixture pins the time
 * zone, because periods are cut in local time and the expected results would otherwise depend on
 * the machine.
 */
#include "zelk/archiver/prune.h"

#include "zelk/helpers/parseformat.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <time.h>

#include <string>
#include <vector>

#include "scoped_env.h"

// GCC 12 reports the destruction of the rule maps in the brace-initialised case table as a use
// of uninitialised memory (a false positive of that release).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zelk {
namespace {

// Archives named by their UTC time text; the id is the name.
std::vector<ArchiveInfo> archives(const std::vector<std::string>& times) {
  std::vector<ArchiveInfo> out;
  // The rules record kept archives by id, so the times in one list must differ, or two archives
  // would share one record.
  for (const auto& t : times) out.push_back({t, t, parse_timestamp(t)});
  return out;
}

// "name=rule#n" for kept, "name=ckpt" for a kept checkpoint, "name=-" for deleted; newest first.
std::vector<std::string> render(const std::vector<PruneDecision>& plan) {
  std::vector<std::string> out;
  for (const auto& d : plan) {
    // The "[oldest]" mark is part of the rule text, so such an archive renders as
    // "daily[oldest]#2".
    std::string s = d.archive.name + "=";
    if (d.kind == PruneDecision::Keep)
      s += d.rule + "#" + std::to_string(d.number);
    else if (d.kind == PruneDecision::KeepCheckpoint)
      s += "ckpt";
    else
      s += "-";
    out.push_back(s);
  }
  return out;
}

class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override { use_tz("UTC0"); }
  void use_tz(const std::string& tz) {
    // Changing the variable alone may leave the C library on the zone it read earlier; tzset makes
    // it read TZ again.
    env.set("TZ", tz);
    ::tzset();
  }
  void TearDown() override { ::tzset(); }
  zelk::testing::ScopedEnv env;
};

// Each case gives its times newest first and runs with the zone at UTC. An empty `expected` marks
// the checkpoint case, which is filled in inside the loop.
TEST_F(PruneTest, RetentionRuleTable) {
  struct Case {
    const char* what;
    std::vector<std::string> times;
    PruneRules rules;
    std::vector<std::string> expected;  // newest first
  };
  // Runs from March 10 down to March 1, with a zero put before one-digit days.
  std::vector<std::string> ten_days;
  for (int d = 10; d >= 1; --d) ten_days.push_back("2021-03-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "T12:00:00");
  std::vector<std::string> ten_expected;
  // The first seven, March 10 to 4, become daily#1 to daily#7. The last three are deleted: once
  // the count is reached, no extra oldest archive is kept.
  for (int i = 0; i < 10; ++i) ten_expected.push_back(ten_days[i] + (i < 7 ? "=daily#" + std::to_string(i + 1) : "=-"));

  // In the stacked case, secondly takes the two newest archives. Monthly finds March 2021 spent by
  // them and moves on to June 2020; yearly then finds 2021 and 2020 spent and takes 2019 as its
  // #1. It wanted two, but the oldest archive is already kept, so no "[oldest]" entry follows.
  std::vector<Case> cases = {
      {"ten days, keep 7", ten_days, {std::nullopt, {{"daily", 7}}}, ten_expected},
      {"three days, keep 7: the oldest is a period of its own, no [oldest]",
       {"2021-03-03T10:00:00", "2021-03-02T10:00:00", "2021-03-01T10:00:00"},
       {std::nullopt, {{"daily", 7}}},
       {"2021-03-03T10:00:00=daily#1", "2021-03-02T10:00:00=daily#2", "2021-03-01T10:00:00=daily#3"}},
      {"same day twice: the older is kept as [oldest]",
       {"2021-03-01T18:00:00", "2021-03-01T08:00:00"},
       {std::nullopt, {{"daily", 7}}},
       {"2021-03-01T18:00:00=daily#1", "2021-03-01T08:00:00=daily[oldest]#2"}},
      {"hourly takes the day's newest; daily skips that day without counting it",
       {"2021-03-02T10:00:00", "2021-03-02T09:00:00", "2021-03-01T12:00:00", "2021-02-28T12:00:00"},
       {std::nullopt, {{"hourly", 1}, {"daily", 1}}},
       {"2021-03-02T10:00:00=hourly#1", "2021-03-02T09:00:00=-", "2021-03-01T12:00:00=daily#1",
        "2021-02-28T12:00:00=-"}},
      {"ISO weeks: Sunday 2021-01-03 belongs to 2020-53",
       {"2021-01-04T12:00:00", "2021-01-03T12:00:00", "2020-12-29T12:00:00"},
       {std::nullopt, {{"weekly", -1}}},
       {"2021-01-04T12:00:00=weekly#1", "2021-01-03T12:00:00=weekly#2", "2020-12-29T12:00:00=-"}},
      {"negative count: newest of every day, never [oldest]",
       {"2021-03-02T10:00:00", "2021-03-02T09:00:00", "2021-03-01T12:00:00", "2021-03-01T11:00:00"},
       {std::nullopt, {{"daily", -1}}},
       {"2021-03-02T10:00:00=daily#1", "2021-03-02T09:00:00=-", "2021-03-01T12:00:00=daily#2",
        "2021-03-01T11:00:00=-"}},
      {"keep-last counts seconds; rules stack in table order",
       {"2021-03-02T10:00:02", "2021-03-02T10:00:01", "2021-03-01T10:00:00", "2020-06-01T10:00:00",
        "2019-06-01T10:00:00"},
       {std::nullopt, {{"secondly", 2}, {"monthly", 1}, {"yearly", 2}}},
       {"2021-03-02T10:00:02=secondly#1", "2021-03-02T10:00:01=secondly#2", "2021-03-01T10:00:00=-",
        "2020-06-01T10:00:00=monthly#1", "2019-06-01T10:00:00=yearly#1"}},
      {"the newest checkpoint is kept, other checkpoints go and take no part in the rules",
       {"2021-03-03T10:00:00", "2021-03-02T10:00:00", "2021-03-01T10:00:00"},
       {std::nullopt, {{"daily", 7}}},
       {}},
  };
  // By non-const reference, since the checkpoint case writes its expected result into the table.
  for (auto& c : cases) {
    auto list = archives(c.times);
    if (c.expected.empty()) {  // the checkpoint case: rename the archives
      // Name and id change together, to keep the helper's rule that they are equal. The plain
      // archive "c" is the oldest here and still gets daily#1, which shows that the two
      // checkpoints used up nothing.
      list[0].name = list[0].id = "a.checkpoint";
      list[1].name = list[1].id = "b.checkpoint.12";
      list[2].name = list[2].id = "c";
      c.expected = {"a.checkpoint=ckpt", "b.checkpoint.12=-", "c=daily#1"};
    }
    // Given order must not matter.
    std::reverse(list.begin(), list.end());
    EXPECT_EQ(render(plan_prune(list, c.rules)), c.expected) << c.what;
  }
}

// Two days before `now` is 2021-03-08T12:00:00 exactly: the archive at that instant goes, the one
// a microsecond later stays.
TEST_F(PruneTest, KeepWithinIsStrictAndMonthsAreThirtyOneDays) {
  DateTime now = parse_timestamp("2021-03-10T12:00:00");
  auto list = archives({"2021-03-08T12:00:00.000001", "2021-03-08T12:00:00", "2021-02-07T12:00:01",
                        "2021-02-07T12:00:00"});
  EXPECT_EQ(render(plan_prune(list, {interval("2d"), {}}, now)),
            (std::vector<std::string>{"2021-03-08T12:00:00.000001=within#1", "2021-03-08T12:00:00=-",
                                      "2021-02-07T12:00:01=-", "2021-02-07T12:00:00=-"}));
  EXPECT_EQ(interval("1m"), 31 * 24);
  auto month = render(plan_prune(list, {interval("1m"), {}}, now));
  // February 2021 has 28 days, so 31 days before March 10 is February 7. One second past that
  // limit is kept, as number 3 after the two March archives.
  EXPECT_EQ(month[2], "2021-02-07T12:00:01=within#3");
  EXPECT_EQ(month[3], "2021-02-07T12:00:00=-");
}

// The texts reach different branches of prune_within. 9223372036854775807H overflows when
// multiplied by 3600 and makes the window unbounded, while 2562047788015H still fits, at about
// 9.2e15 seconds, and goes through the ordinary comparison.
TEST_F(PruneTest, WindowsPastTheTimeRangeKeepEverything) {
  DateTime now = parse_timestamp("2021-03-10T12:00:00");
  auto list = archives({"2021-03-08T12:00:00", "1971-01-01T00:00:00", "0001-01-01T00:00:00"});
  for (const char* text : {"999999y", "99999999y", "2562047788015H", "9223372036854775807H", "1052896351239129y"}) {
    auto plan = render(plan_prune(list, {interval(text), {}}, now));
    EXPECT_EQ(plan, (std::vector<std::string>{"2021-03-08T12:00:00=within#1", "1971-01-01T00:00:00=within#2",
                                              "0001-01-01T00:00:00=within#3"}))
        << text;
  }
}

// The same list is planned in two zones. In UTC the first two archives lie on January 2 and
// January 1, which uses up the count of 2 and drops December 31.
TEST_F(PruneTest, PeriodsFollowTheLocalZone) {
  auto list = archives({"2021-01-02T00:30:00", "2021-01-01T23:30:00", "2020-12-31T12:00:00"});
  PruneRules rules{std::nullopt, {{"daily", 2}}};
  EXPECT_EQ(render(plan_prune(list, rules)),
            (std::vector<std::string>{"2021-01-02T00:30:00=daily#1", "2021-01-01T23:30:00=daily#2",
                                      "2020-12-31T12:00:00=-"}));
  // POSIX zone texts count westward, so "JST-9" is nine hours ahead of UTC. The first two archives
  // become 09:30 and 08:30 on January 2; the older one is dropped and December 31 becomes daily#2.
  use_tz("JST-9");
  EXPECT_EQ(render(plan_prune(list, rules)),
            (std::vector<std::string>{"2021-01-02T00:30:00=daily#1", "2021-01-01T23:30:00=-",
                                      "2020-12-31T12:00:00=daily#2"}));
}

// Needs no fixture, as neither function under test looks at a time.
TEST(PruneRulesTest, ZeroCountsAreNoRuleAndCheckpointNames) {
  EXPECT_FALSE((PruneRules{std::nullopt, {{"daily", 0}}}.any()));
  EXPECT_TRUE((PruneRules{std::nullopt, {{"daily", -1}}}.any()));
  // A window of 0 hours counts as a rule because it is present, unlike a periodic count of 0.
  EXPECT_TRUE((PruneRules{0, {}}.any()));
  // The refused names miss by little: a dot without digits, a letter after the digits, a longer
  // word, and no leading dot.
  for (auto [name, is] : std::vector<std::pair<const char*, bool>>{{"x.checkpoint", true},
                                                                  {"x.checkpoint.3", true},
                                                                  {"x.checkpoint.", false},
                                                                  {"x.checkpoint.3a", false},
                                                                  {"x.checkpointy", false},
                                                                  {"checkpoint", false}})
    EXPECT_EQ(is_checkpoint_name(name), is) << name;
}

}  // namespace
}  // namespace zelk
