/*
 * Drives the logging library through its public calls and compares the text it produces. The usual
 * path is setup_logging with an in-memory stream, then a handle from create_logger, then a check
 * of what reached the stream. Configuration is global to the process, so it is reset around the
 * tests that use it. The two formatter tests need none of that and pass hand-built records
 * straight to format.
 */
#include "zelk/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "zelk/helpers/errors.h"

namespace zelk {
namespace {

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logger levels survive a second set-up, so without this reset a level set in one test would
    // leak into the next.
    reset_logging_for_tests();
    // setup() leaves env_var at its default, so a value inherited from the shell would make it
    // read a file and print extra lines.
    unsetenv("ZELK_LOGGING_CONF");
  }
  // The installed handler writes to the member `out`, which dies with the fixture, so the global
  // configuration must let go of it first.
  void TearDown() override { reset_logging_for_tests(); }
  void setup(std::string level = "warning", bool serve = false, bool json = false) {
    LoggingOptions o;
    o.stream = &out;
    o.level = std::move(level);
    o.is_serve = serve;
    o.json = json;
    setup_logging(o);
  }
  std::ostringstream out;
};

// Creating a handle early is legal and only the logging call throws. That is what lets other code
// keep handles at namespace scope.
TEST_F(LoggingTest, LoggingBeforeSetupIsAProgrammingError) {
  LazyLogger l = create_logger("zelk.early");
  try {
    l.warning("too early");
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.get_message(), "tried to call a logger before setup_logging() was called");
  }
  // A handle created before set-up works after it.
  setup();
  l.warning("now fine");
  EXPECT_EQ(out.str(), "now fine\n");
}

TEST_F(LoggingTest, PlainAndServerLineFormats) {
  setup("info");
  create_logger("zelk.repository").warning("plain %s %d", "text", 5);
  create_logger("zelk.repository").info("100%");  // no arguments: not a template
  create_logger("zelk.repository").info("%d items", "many");  // a mismatch still logs
  EXPECT_EQ(out.str(), "plain text 5\n100%\n%d items [arguments: 'many']\n");
  // str() returns everything written so far, so the stream is emptied before the next format is
  // checked.
  out.str("");
  setup("info", true);
  // With an argument present the text is a template and %% shrinks to one %, unlike the bare
  // "100%" above.
  create_logger("zelk.repository").warning("disk %d%% full", 90);
  create_logger("zelk.remote").info("hello");
  EXPECT_EQ(out.str(), "$LOG WARNING zelk.repository Remote: disk 90% full\n$LOG INFO zelk.remote Remote: hello\n");
  // JSON wins over the server text format.
  out.str("");
  setup("info", true, true);
  create_logger("zelk.remote").info("j");
  EXPECT_TRUE(logging_json());
  // The time is the current clock, so only the start is compared. rfind with position 0 acts as a
  // starts-with test.
  EXPECT_EQ(out.str().rfind("{\"type\": \"log_message\", \"time\": ", 0), 0u);
}

TEST(JsonFormatterTest, KeyOrderAndOptionalKeys) {
  JsonFormatter f;
  EXPECT_EQ(f.format({Level::ERROR, "zelk.archiver", 1765800000.25, "x", "Repository.DoesNotExist"}),
            "{\"type\": \"log_message\", \"time\": 1765800000.25, \"message\": \"x\", \"levelname\": \"ERROR\", "
            "\"name\": \"zelk.archiver\", \"msgid\": \"Repository.DoesNotExist\"}");
  EXPECT_EQ(f.format({Level::INFO, "zelk.cache", 2.0, "", ""}),
            "{\"type\": \"log_message\", \"time\": 2.0, \"message\": \"\", \"levelname\": \"INFO\", \"name\": \"zelk.cache\"}");
  EXPECT_EQ(f.format({Level::WARNING, "zelk", 3.5, "caf\xc3\xa9 \"q\"", ""}),
            "{\"type\": \"log_message\", \"time\": 3.5, \"message\": \"caf\\u00e9 \\\"q\\\"\", \"levelname\": \"WARNING\", "
            "\"name\": \"zelk\"}");
}

TEST(LineFormatterTest, Fields) {
  LineFormatter f("%(asctime)s [%(levelname)s] %(name)s: %(message)s %% %(unknown)s");
  std::string line = f.format({Level::DEBUG, "root", 1765800000.5, "m", ""});
  // Date and time are matched by shape only, but the half second must appear as ",500". %% becomes
  // one % and an unknown field stays as written.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,500 \[DEBUG\] root: m % %\(unknown\)s)")))
      << line;
}

TEST_F(LoggingTest, PropagationAndLevels) {
  setup("warning");
  create_logger("zelk.output.list").setLevel(Level::INFO);
  create_logger("zelk.output.list").info("A file");
  create_logger("zelk.cache").info("not shown");
  create_logger("zelk.cache").warning("shown");
  create_logger("zelk.cache.sub").error("child of cache");
  EXPECT_EQ(out.str(), "A file\nshown\nchild of cache\n");
  // A level on a parent applies to children without their own level.
  out.str("");
  create_logger("zelk.cache").setLevel(Level::ERROR);
  create_logger("zelk.cache.sub").warning("quiet");
  create_logger("zelk.cache.sub").getChild("deeper").error("loud");
  EXPECT_EQ(out.str(), "loud\n");
  // Neither "deeper" nor "zelk.cache.sub" has its own level, so the search climbs to the ERROR set
  // on zelk.cache.
  EXPECT_EQ(create_logger("zelk.cache.sub.deeper").effectiveLevel(), Level::ERROR);
}

// Loggers below zelk.debug ignore the root's debug level and need a level of their own. The extra
// first line in the output is the set-up's own debug notice.
TEST_F(LoggingTest, DebugTopicsStayQuietUntilEnabled) {
  setup("debug");
  create_logger("zelk.debug.files_cache").debug("hidden");
  create_logger("zelk.archiver").debug("visible");
  EXPECT_EQ(out.str(), "using builtin fallback logging configuration\nvisible\n");
  reset_logging_for_tests();
  out.str("");
  setup("warning");
  create_logger("zelk.debug.files_cache").setLevel(Level::DEBUG);
  create_logger("zelk.debug.files_cache").debug("topic line");
  EXPECT_EQ(out.str(), "topic line\n");
}

// Collects each formatted line in memory. The line arrives without its newline, as the comparison
// with "50%" shows.
class CaptureHandler : public Handler {
 public:
  std::vector<std::string> lines;

 protected:
  void write_line(const std::string& l) override { lines.push_back(l); }
};

TEST_F(LoggingTest, NonPropagatingLoggerKeepsItsRecords) {
  setup("warning");
  auto own = std::make_shared<CaptureHandler>();
  LazyLogger progress = create_logger("zelk.output.progress");
  progress.setLevel(Level::INFO);
  progress.setPropagate(false);
  progress.addHandler(own);
  progress.info("50%");
  EXPECT_EQ(own->lines, std::vector<std::string>{"50%"});
  EXPECT_EQ(out.str(), "");
}

TEST_F(LoggingTest, SecondSetupReplacesTheHandlerAndKeepsLoggerLevels) {
  std::ostringstream first;
  LoggingOptions o;
  o.stream = &first;
  o.level = "warning";
  auto h1 = setup_logging(o);
  create_logger("zelk.output.stats").setLevel(Level::INFO);
  auto h2 = setup_logging([&] {
    LoggingOptions p;
    p.stream = &out;
    p.level = "warning";
    return p;
  }());
  ASSERT_TRUE(h1 && h2);
  // Both pointers are still held here, so the difference cannot be hidden by a reused address.
  EXPECT_NE(h1, h2);
  create_logger("zelk.output.stats").info("stats line");
  EXPECT_EQ(first.str(), "");
  EXPECT_EQ(out.str(), "stats line\n");
}

TEST_F(LoggingTest, MessageIdTravelsWithTheRecord) {
  setup("warning", false, true);
  // The message id goes in front of the template and takes no part in filling its placeholders.
  create_logger("zelk.archiver").error(MsgId{"Repository.DoesNotExist"}, "Repository %s does not exist.", "/r");
  std::string s = out.str();
  EXPECT_NE(s.find("\"message\": \"Repository /r does not exist.\", \"levelname\": \"ERROR\", \"name\": "
                   "\"zelk.archiver\", \"msgid\": \"Repository.DoesNotExist\"}\n"),
            std::string::npos)
      << s;
}

struct ConfCase {
  const char* name;
  std::string text;
  std::string error_part;  // "" when the file is valid
};

TEST_F(LoggingTest, ConfigurationFiles) {
  // The process id keeps test runs that go on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("zelk-logconf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string logfile = (dir / "x.log").string();
  const std::string good =
      "# comment\n[loggers]\nkeys=root, cache\n[handlers]\nkeys=file\n[formatters]\nkeys=f\n"
      "[logger_root]\nlevel=WARNING\nhandlers=file\n"
      "[logger_cache]\nqualname=zelk.cache\nlevel=DEBUG\nhandlers=\n"
      "[handler_file]\nclass=FileHandler\nfilename=" + logfile + "\nmode=w\nlevel=INFO\nformatter=f\n"
      "[formatter_f]\nformat=%(levelname)s:%(name)s:%(message)s\n";
  const std::vector<ConfCase> cases = {
      {"valid", good, ""},
      {"missing section", "[loggers]\nkeys=root\n[handlers]\nkeys=\n", "missing section [formatters]"},
      {"bad class", "[loggers]\nkeys=root\n[handlers]\nkeys=h\n[formatters]\nkeys=\n[logger_root]\nhandlers=h\n"
                    "[handler_h]\nclass=SocketHandler\n", "unknown handler class SocketHandler in [handler_h]"},
      {"bad level", "[loggers]\nkeys=root\n[handlers]\nkeys=\n[formatters]\nkeys=\n[logger_root]\nlevel=LOUD\n",
       "unknown level LOUD in [logger_root]"},
      {"no root", "[loggers]\nkeys=x\n[handlers]\nkeys=\n[formatters]\nkeys=\n", "[loggers] must list root"},
      {"garbage", "not an ini file\n", "line 1: option outside a section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_logging_for_tests();
    out.str("");
    std::string path = (dir / "log.conf").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // setup_logging reads it.
    std::ofstream(path) << c.text;
    LoggingOptions o;
    o.stream = &out;
    o.level = "warning";
    o.conf_fname = path;
    o.env_var = std::nullopt;
    auto h = setup_logging(o);
    EXPECT_TRUE(logging_configured());
    if (c.error_part.empty()) {
      // A valid file replaces the built-in handler, so there is none to return and nothing may
      // reach `out`.
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(logging_formatter(), nullptr);
      // The logger's DEBUG level lets this through to the root's file handler, which drops it at
      // INFO. zelk.repository has no level of its own and takes WARNING from the root.
      create_logger("zelk.cache").debug("dropped by the handler level");
      create_logger("zelk.cache").info("cache info");
      create_logger("zelk.repository").info("below root level");
      create_logger("zelk.repository").error("repo error");
      std::ifstream in(logfile);
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(log, "INFO:zelk.cache:cache info\nERROR:zelk.repository:repo error\n");
      EXPECT_EQ(out.str(), "");
    } else {
      // A bad file is reported but not fatal: the built-in handler takes over and logging counts
      // as configured.
      EXPECT_NE(h, nullptr);
      EXPECT_EQ(out.str(), "setup_logging for \"" + path + "\" failed with \"" + c.error_part + "\".\n");
      create_logger("zelk.archiver").warning("still logging");
      // 14 is the length of "still logging" plus its newline.
      EXPECT_EQ(out.str().substr(out.str().size() - 14), "still logging\n");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(LoggingTest, EnvironmentVariableNamesTheFile) {
  setenv("ZELK_LOGGING_CONF", "/nonexistent/zelk-logging.conf", 1);
  // At level debug both notices appear, the failure first and then the fallback.
  setup("debug");
  EXPECT_EQ(out.str(),
            "setup_logging for \"/nonexistent/zelk-logging.conf\" failed with \"[Errno 2] No such file or directory: "
            "'/nonexistent/zelk-logging.conf'\".\nusing builtin fallback logging configuration\n");
  unsetenv("ZELK_LOGGING_CONF");
}

TEST_F(LoggingTest, ExceptionAppendsTheTrace) {
  setup("warning");
  try {
    throw Error("bad thing");
  } catch (const Error&) {
    // The exception is not passed in, so this call must be made inside the catch block, where the
    // current exception can be fetched.
    create_logger("zelk.archiver").exception("while %s", "working");
  }
  std::string s = out.str();
  EXPECT_EQ(s.rfind("while working\nTraceback (most recent call last):\n", 0), 0u) << s;
  EXPECT_NE(s.find("Error: bad thing\n"), std::string::npos);
}

// Text is split at both \n and \r\n and is never used as a template, so "100% done" survives.
// Propagation is off, which keeps copies out of setup_out.
TEST(LogMulti, EachLineIsOneRecordInOrder) {
  reset_logging_for_tests();
  std::ostringstream setup_out, out;
  LoggingOptions o;
  o.stream = &setup_out;
  o.env_var = std::nullopt;
  o.level = "debug";
  setup_logging(o);
  auto lg = create_logger("zelk.test.multi");
  auto h = std::make_shared<StreamHandler>(&out);
  lg.setPropagate(false);
  lg.addHandler(h);
  log_multi({"first\nsecond\r\nthird", "100% done"}, Level::WARNING, &lg);
  log_multi({"quiet"}, Level::DEBUG, &lg);
  EXPECT_EQ(out.str(), "first\nsecond\nthird\n100% done\nquiet\n");
  // Both handlers point at local streams, so they are detached before the test returns.
  lg.removeHandler(h);
  reset_logging_for_tests();
}

}  // namespace
}  // namespace zelk
