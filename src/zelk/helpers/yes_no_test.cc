#include "zelk/helpers/yes_no.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <sstream>

namespace zelk {
namespace {

class YesTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("ZELK_TEST_ANSWER"); }
  void TearDown() override { unsetenv("ZELK_TEST_ANSWER"); }

  // Options that read `answers` (then end of input) and write into `out`.
  YesOptions opts(std::deque<std::string> answers) {
    YesOptions o;
    o.ofile = &out;
    o.json = false;
    auto q = std::make_shared<std::deque<std::string>>(std::move(answers));
    o.input = [this, q]() -> std::optional<std::string> {
      ++reads;
      if (q->empty()) return std::nullopt;
      std::string a = q->front();
      q->pop_front();
      return a;
    };
    return o;
  }
  std::ostringstream out;
  int reads = 0;
};

TEST_F(YesTest, AnswerSets) {
  struct Case {
    const char* answer;
    bool def;
    bool result;
  } cases[] = {{"y", false, true},   {"YES", false, true}, {"1", false, true},   {"n", true, false},
               {"No", true, false},  {"0", true, false},   {"", true, true},     {"", false, false},
               {"d", true, true},    {"DEFAULT", false, false}};
  for (const auto& c : cases) {
    auto o = opts({c.answer});
    o.default_ = c.def;
    EXPECT_EQ(yes(o), c.result) << c.answer;
  }
  // Answers are not trimmed.
  auto o = opts({" y", "y"});
  o.invalid_msg = "Invalid answer.";
  EXPECT_TRUE(yes(o));
  EXPECT_EQ(out.str(), "Invalid answer.\n");
}

TEST_F(YesTest, EndOfInputTakesTheDefault) {
  auto o = opts({});
  o.msg = "Continue? ";
  o.false_msg = "Aborting.";
  EXPECT_FALSE(yes(o));
  EXPECT_EQ(out.str(), "Continue? Aborting.\n");
  out.str("");
  auto t = opts({});
  t.default_ = true;
  t.true_msg = "Going on.";
  EXPECT_TRUE(yes(t));
  EXPECT_EQ(out.str(), "Going on.\n");
  // Custom sets whose answers at the end of input are not accepted end, not loop.
  auto c = opts({});
  c.truish = {"YES"};
  c.falsish = {};
  c.defaultish = {};
  EXPECT_FALSE(yes(c));
}

TEST_F(YesTest, EnvironmentAnswers) {
  setenv("ZELK_TEST_ANSWER", "yes", 1);
  auto o = opts({});
  o.env_var_override = "ZELK_TEST_ANSWER";
  o.msg = "Q? ";
  o.true_msg = "ok";
  EXPECT_TRUE(yes(o));
  EXPECT_EQ(out.str(), "Q? yes (from ZELK_TEST_ANSWER)\nok\n");
  EXPECT_EQ(reads, 0);

  // Set but empty is an answer too: the default one.
  setenv("ZELK_TEST_ANSWER", "", 1);
  auto e = opts({"y"});
  e.env_var_override = "ZELK_TEST_ANSWER";
  EXPECT_FALSE(yes(e));
  EXPECT_EQ(reads, 0);

  // Invalid answer from the environment: then the terminal is asked.
  out.str("");
  setenv("ZELK_TEST_ANSWER", "maybe", 1);
  auto r = opts({"y"});
  r.env_var_override = "ZELK_TEST_ANSWER";
  r.msg = "Q? ";
  r.invalid_msg = "Invalid answer, try again.";
  r.retry_msg = "Again? ";
  EXPECT_TRUE(yes(r));
  EXPECT_EQ(out.str(), "Q? maybe (from ZELK_TEST_ANSWER)\nInvalid answer, try again.\nAgain? ");
  EXPECT_EQ(reads, 1);
}

TEST_F(YesTest, NoPromptAndNoRetry) {
  auto o = opts({"y"});
  o.prompt = false;
  o.default_ = true;
  EXPECT_TRUE(yes(o));
  EXPECT_EQ(reads, 0);
  auto n = opts({"bogus", "y"});
  n.retry = false;
  EXPECT_FALSE(yes(n));
  EXPECT_EQ(reads, 1);
  // Only "YES" confirms the dangerous questions.
  auto d = opts({"yes"});
  d.truish = {"YES"};
  d.retry = false;
  EXPECT_FALSE(yes(d));
}

TEST_F(YesTest, ReadsStandardInputByDefault) {
  std::istringstream in("maybe\ny\n");
  auto* old = std::cin.rdbuf(in.rdbuf());
  YesOptions o;
  o.ofile = &out;
  o.json = false;
  o.invalid_msg = "invalid";
  bool r = yes(o);
  std::istringstream eof("");
  std::cin.rdbuf(eof.rdbuf());
  std::cin.clear();
  YesOptions d;
  d.ofile = &out;
  d.json = false;
  d.default_ = true;
  bool r2 = yes(d);
  std::cin.rdbuf(old);
  std::cin.clear();
  EXPECT_TRUE(r);
  EXPECT_TRUE(r2);
  EXPECT_EQ(out.str(), "invalid\n");
}

TEST_F(YesTest, JsonQuestionRecords) {
  std::ostringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  setenv("ZELK_TEST_ANSWER", "n", 1);
  auto o = opts({});
  o.json = true;
  o.msg = "Q?";
  o.env_var_override = "ZELK_TEST_ANSWER";
  o.false_msg = "Aborting.";
  bool r = yes(o);
  auto p = opts({"x", ""});
  p.json = true;
  p.msgid = "Some.Question";
  p.invalid_msg = "bad";
  p.retry_msg = "again?";
  p.default_msg = "default taken";
  bool r2 = yes(p);
  std::cerr.rdbuf(old);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "{\"type\": \"question_prompt\", \"msgid\": \"ZELK_TEST_ANSWER\", \"message\": \"Q?\"}\n"
            "{\"env_var\": \"ZELK_TEST_ANSWER\", \"type\": \"question_env_answer\", \"msgid\": \"ZELK_TEST_ANSWER\", "
            "\"message\": \"n (from ZELK_TEST_ANSWER)\"}\n"
            "{\"type\": \"question_accepted_false\", \"msgid\": \"ZELK_TEST_ANSWER\", \"message\": \"Aborting.\"}\n"
            "{\"type\": \"question_invalid_answer\", \"msgid\": \"Some.Question\", \"message\": \"bad\"}\n"
            "{\"type\": \"question_prompt_retry\", \"msgid\": \"Some.Question\", \"message\": \"again?\"}\n"
            "{\"type\": \"question_accepted_default\", \"msgid\": \"Some.Question\", \"message\": \"default taken\"}\n");
  // Without a message id or answer variable, msgid is null.
  std::ostringstream err2;
  old = std::cerr.rdbuf(err2.rdbuf());
  auto q = opts({"y"});
  q.json = true;
  q.true_msg = "ok";
  yes(q);
  std::cerr.rdbuf(old);
  EXPECT_EQ(err2.str(), "{\"type\": \"question_accepted_true\", \"msgid\": null, \"message\": \"ok\"}\n");
}

}  // namespace
}  // namespace zelk
