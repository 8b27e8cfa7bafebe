#include "zelk/helpers/yes_no.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/signals.h"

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

// Runs `ask` in a child whose standard input is a pipe (with `sig` handled by `handler`),
// feeding it through `step`, and gives what the child answered: "yes", "no", or the number of
// the signal that ended the question. The child is killed if a step fails or it hangs.
struct StdinChild {
  StdinChild(int sig, void (*handler)(int), const std::function<bool()>& ask) {
    int res[2];
    if (::pipe(feed) != 0 || ::pipe(res) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(feed[0], 0);
      ::close(feed[1]);
      ScopedSignalHandler h(sig, handler);
      std::string r;
      try {
        r = ask() ? "yes" : "no";
      } catch (const SignalException& e) {
        r = "signal " + std::to_string(e.signum());
      }
      ssize_t n = ::write(res[1], r.data(), r.size());
      ::_exit(n == static_cast<ssize_t>(r.size()) ? 0 : 1);
    }
    ::close(res[1]);
    result = res[0];
  }
  ~StdinChild() {
    for (int fd : {feed[0], feed[1], result}) ::close(fd);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  void send(const std::string& s) { ASSERT_EQ(::write(feed[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // True once the child has taken everything sent and sleeps with no signal pending.
  bool waiting_for_input() const {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      int queued = -1;
      if (::ioctl(feed[0], FIONREAD, &queued) != 0 || queued != 0) continue;
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      bool asleep = false, pending = false;
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:")) asleep = line.find("S (sleeping)") != std::string::npos;
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
          pending = pending || std::stoull(line.substr(7), nullptr, 16) != 0;
      }
      if (asleep && !pending) return true;
    }
    return false;
  }
  // The child's answer; "timeout" when it gives none within 10 seconds.
  std::string answer() const {
    std::string got;
    char buf[64];
    struct pollfd p {result, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      ssize_t n = ::read(result, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
    return "timeout";
  }
  pid_t pid;
  int feed[2];
  int result;
};

YesOptions quiet_stdin(bool def = false) {
  YesOptions o;
  static std::ostringstream sink;
  o.ofile = &sink;
  o.json = false;
  o.default_ = def;
  return o;
}

TEST_F(YesTest, ReadsStandardInputByDefault) {
  // A bad answer, a good one, an unterminated last line, then the end of input.
  StdinChild c(SIGUSR1, flagging_handler, [] {
    YesOptions o = quiet_stdin();
    std::ostringstream err;
    o.ofile = &err;
    o.invalid_msg = "invalid";
    bool first = yes(o) && err.str() == "invalid\n";
    bool second = yes(quiet_stdin());
    bool third = yes(quiet_stdin(true));
    return first && second && third;
  });
  c.send("maybe\ny\n1");
  ::close(c.feed[1]);
  c.feed[1] = -1;
  EXPECT_EQ(c.answer(), "yes");
}

TEST_F(YesTest, StopSignalJustBeforeTheReadEndsTheQuestion) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The pipe's writer stays open: a read that missed the signal would wait for ever.
    StdinChild c(sig, raising_handler, [sig] {
      ::raise(sig);  // recorded now, raised by no check yet
      return yes(quiet_stdin(true));
    });
    EXPECT_EQ(c.answer(), "signal " + std::to_string(sig));
  }
}

TEST_F(YesTest, ReportingSignalWhileWaitingKeepsTheQuestion) {
  StdinChild c(SIGUSR1, flagging_handler, [] { return yes(quiet_stdin()); });
  ASSERT_TRUE(c.waiting_for_input()) << c.answer();
  ASSERT_EQ(::kill(c.pid, SIGUSR1), 0);
  ASSERT_TRUE(c.waiting_for_input()) << c.answer();
  c.send("Y");
  ASSERT_TRUE(c.waiting_for_input()) << c.answer();
  ASSERT_EQ(::kill(c.pid, SIGUSR1), 0);
  ASSERT_TRUE(c.waiting_for_input()) << c.answer();
  c.send("es\n");
  EXPECT_EQ(c.answer(), "yes");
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
