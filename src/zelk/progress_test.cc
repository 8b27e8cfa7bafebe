/*
 * Checks throttling, text fitting, JSON records and handler sharing of the progress indicators by
 * reading what they print. Each test first builds a ProgressEnv, which diverts std::cerr into a
 * string, sets or clears COLUMNS, sets up logging afresh and picks the progress logger's level;
 * indicators come after it, as they take their mode from that state. The tests then compare raw
 * text, where an update ends in a carriage return, or parse the lines as JSON. All this state is
 * process-wide, so the fixture's destructor resets it.
 */
#include "zelk/progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zelk/helpers/errors.h"
#include "zelk/logger.h"

using namespace zelk;

namespace {

// Logging set up as the driver does it, with standard error captured.
struct ProgressEnv {
  std::ostringstream err;
  std::streambuf* saved;
  explicit ProgressEnv(bool json, bool progress, const char* columns = "40") {
    // std::cerr writes to `err` until the destructor restores the saved buffer. Members are
    // destroyed after that body, so the stream does not point at a dead buffer.
    saved = std::cerr.rdbuf(err.rdbuf());
    if (columns) ::setenv("COLUMNS", columns, 1);
    else ::unsetenv("COLUMNS");
    reset_logging_for_tests();
    LoggingOptions lo;
    lo.stream = &std::cerr;
    lo.env_var = std::nullopt;
    lo.json = json;
    setup_logging(lo);
    // This must come before an indicator is built, since `emit` is fixed in its constructor.
    create_logger("zelk.output.progress").setLevel(progress ? Level::INFO : Level::WARNING);
  }
  ~ProgressEnv() {
    std::cerr.rdbuf(saved);
    ::unsetenv("COLUMNS");
    reset_logging_for_tests();
  }
  std::string text() const { return err.str(); }
  std::vector<nlohmann::ordered_json> records() const {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(err.str());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }
};

}  // namespace

TEST(ProgressPercent, ThrottlesByStep) {
  ProgressEnv env(false, true, nullptr);
  // The percentage is taken before the step is counted, so updates come at 0, 5, ... 95, which
  // makes 20. The last call stands at 199 of 200, or 99.5, and does not reach 100.
  ProgressIndicatorPercent pi(200, 5, 0, "%3.0f%%");
  for (int i = 0; i < 200; ++i) pi.show();
  EXPECT_EQ(pi.counter, 200);
  std::string t = env.text();
  size_t updates = 0;
  for (char c : t) updates += c == '\r';
  EXPECT_EQ(updates, 20u);
  EXPECT_EQ(t.substr(0, 10), "  0%\r  5%\r");
  EXPECT_NE(t.find(" 95%\r"), std::string::npos);

  // A jump raises the trigger by one step only, so updates follow until it caught up.
  ProgressIndicatorPercent jump(100, 10, 0);
  // The trigger goes 0, 10, 20, 30, 40 over these four calls while the percentages are 0, 50, 51
  // and 52, so each call is still due.
  EXPECT_TRUE(jump.progress(0));
  EXPECT_TRUE(jump.progress(50));
  EXPECT_TRUE(jump.progress(51));
  EXPECT_TRUE(jump.progress(52));
  EXPECT_EQ(jump.trigger_at, 40);
  ProgressIndicatorPercent unset;
  EXPECT_THROW(unset.progress(), InternalError);
}

TEST(ProgressPercent, TextLinesJustifyAndFitTheInfo) {
  ProgressEnv env(false, true, "30");
  // The text before the path takes 19 columns, which leaves 11 of the 30 for the path; hence the
  // shortened form with dots.
  ProgressIndicatorPercent pi(10, 0.1, 0, "%5.1f%% Extracting: %s", "extract");
  pi.show(std::nullopt, 1, std::vector<std::string>{"a/very/long/path/name/that/does/not/fit.txt"});
  std::string line = env.text();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\r');
  line.pop_back();
  EXPECT_EQ(line.size(), 30u) << line;
  EXPECT_EQ(line.substr(0, 19), "  0.0% Extracting: ");
  EXPECT_NE(line.find("..."), std::string::npos) << line;
  env.err.str("");
  pi.finish();
  EXPECT_EQ(env.text(), std::string(30, ' ') + "\r");  // clears the line
  EXPECT_EQ(justify_to_terminal_size("ab"), "ab" + std::string(28, ' '));
  EXPECT_EQ(justify_to_terminal_size(std::string(40, 'x')), std::string(40, 'x'));  // never cut
}

TEST(ProgressPercent, NothingShownWithoutProgress) {
  ProgressEnv text_env(false, false);
  {
    ProgressIndicatorPercent pi(10);
    pi.show();
    ProgressIndicatorMessage m("cache.commit");
    m.output("Saving files cache");
    m.finish();
  }
  EXPECT_EQ(text_env.text(), "");
}

TEST(ProgressJson, RecordsAndOperationNumbers) {
  ProgressEnv env(true, true);
  ProgressIndicatorMessage m("cache.commit");
  ProgressIndicatorPercent p(4, 50, 0, "%5.1f%% Extracting: %s", "extract");
  // Operation numbers follow the order of construction, and nothing is built between m and p.
  EXPECT_EQ(p.id, m.id + 1);
  EXPECT_TRUE(m.json);
  EXPECT_TRUE(m.emit);
  m.output("Saving files cache");
  p.show(std::nullopt, 1, std::vector<std::string>{"a/long/path/kept/in/full/in/json/records"});
  p.finish();
  auto recs = env.records();
  ASSERT_EQ(recs.size(), 3u) << env.text();
  std::vector<std::string> keys;
  for (auto it = recs[0].begin(); it != recs[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "operation", "msgid", "type", "finished", "time"}));
  EXPECT_EQ(recs[0]["message"], "Saving files cache");
  EXPECT_EQ(recs[0]["type"], "progress_message");
  EXPECT_EQ(recs[0]["finished"], false);
  keys.clear();
  for (auto it = recs[1].begin(); it != recs[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "current", "total", "info", "operation", "msgid", "type",
                                            "finished", "time"}));
  EXPECT_EQ(recs[1]["message"], "  0.0% Extracting: a/long/path/kept/in/full/in/json/records");
  // `current` is already 1 while the message still says 0.0%.
  EXPECT_EQ(recs[1]["current"], 1);
  EXPECT_EQ(recs[1]["total"], 4);
  EXPECT_EQ(recs[1]["info"][0], "a/long/path/kept/in/full/in/json/records");
  EXPECT_EQ(recs[1]["msgid"], "extract");
  EXPECT_EQ(recs[1]["operation"], p.id);
  keys.clear();
  for (auto it = recs[2].begin(); it != recs[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"operation", "msgid", "type", "finished", "time"}));
  EXPECT_EQ(recs[2]["finished"], true);
  EXPECT_TRUE(recs[2]["time"].is_number_float());
  // The compact text: ", " and ": ".
  EXPECT_NE(env.text().find("{\"message\": \"Saving files cache\", \"operation\": "), std::string::npos);
}

TEST(ProgressJson, NoRecordsWithoutProgress) {
  ProgressEnv env(true, false);
  ProgressIndicatorPercent p(2, 5, 0, "%3.0f%%", "x");
  EXPECT_FALSE(p.emit);
  p.show();
  p.finish();
  EXPECT_EQ(env.text(), "");
}

TEST(ProgressHandler, SharedWhileIndicatorsLiveAndTextStaysTextAfterSwitch) {
  ProgressEnv env(false, true, nullptr);
  auto lg = create_logger("zelk.output.progress");
  {
    ProgressIndicatorMessage a;
    ProgressIndicatorMessage b;
    // The second indicator finds a handler in place and shares it; the handler goes when both are
    // destroyed.
    EXPECT_EQ(lg.handlerCount(), 1u);
    a.output("one");
    b.output("two");
  }
  EXPECT_EQ(lg.handlerCount(), 0u);
  EXPECT_EQ(env.text(), "one\rtwo\r");  // not passed on to the top logger's handler
}
