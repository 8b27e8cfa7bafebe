// The remote client: its command line, the remote line handler, the upload limiter, the
// version gate, and the engine against a local `zelk serve` (the "__testsuite__" host):
// error mapping, pipelined writes, asynchronous errors, preloading and lost connections.
#include "zelk/remote.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "scoped_env.h"
#include "zelk/repository.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

void ensure_logging() {
  if (!logging_configured()) {
    LoggingOptions lo;
    lo.env_var = std::nullopt;
    setup_logging(lo);
  }
}

TEST(RemoteCommandLine, Table) {
  testing::ScopedEnv env{{"ZELK_RSH", std::nullopt}, {"ZELK_REMOTE_PATH", std::nullopt}};
  struct Case {
    const char* location;
    RemoteArgs args;
    Level level;
    std::optional<std::string> rsh_env;
    std::vector<std::string> words;
  };
  RemoteArgs plain;
  RemoteArgs topics;
  topics.debug_topics = {"repository", "zelk.cache", "zelk.repository.x"};
  RemoteArgs quoted;
  quoted.remote_path = "/opt/zelk; rm -rf /";
  quoted.storage_quota = "5G";
  RemoteArgs rsh;
  rsh.rsh = "ssh -o 'ProxyJump=jump host'";
  Case cases[] = {
      {"ssh://u@h:2222/./repo", plain, Level::WARNING, "ssh -i key",
       {"ssh", "-i", "key", "-p", "2222", "--", "u@h", "zelk", "serve"}},
      {"ssh://h/repo", topics, Level::DEBUG, std::nullopt,
       {"ssh", "--", "h", "zelk", "serve", "--debug", "--debug-topic=zelk.debug.repository",
        "--debug-topic=zelk.repository.x"}},
      {"ssh://[::1]:22/repo", plain, Level::INFO, std::nullopt, {"ssh", "-p", "22", "--", "::1", "zelk", "serve", "--info"}},
      {"ssh://h/repo", quoted, Level::ERROR, std::nullopt,
       {"ssh", "--", "h", "'/opt/zelk; rm -rf /'", "serve", "--error", "--storage-quota=5G"}},
      {"ssh://h/repo", rsh, Level::CRITICAL, "ignored when --rsh is given",
       {"ssh", "-o", "ProxyJump=jump host", "--", "h", "zelk", "serve", "--critical"}},
      {"ssh://__testsuite__/tmp/repo", plain, Level::INFO, std::nullopt, {"/self/zelk", "serve", "--info"}},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv e{{"ZELK_RSH", c.rsh_env}};
    EXPECT_EQ(remote_command_line(Location(c.location), c.args, c.level, "/self/zelk"), c.words) << c.location;
  }
  // A remote path names the program of the local test server, and placeholders are filled.
  RemoteArgs own;
  own.remote_path = "/build/zelk";
  EXPECT_EQ(remote_command_line(Location("ssh://__testsuite__/r"), own, Level::WARNING, "/self/zelk"),
            (std::vector<std::string>{"/build/zelk", "serve"}));
  // Destinations that ssh would read as options never get that far.
  EXPECT_THROW(Location("ssh://-oProxyCommand=x/repo"), Error);
  EXPECT_THROW(Location("ssh://-u@h/repo"), Error);
  Location forged("ssh://h/repo");
  forged.host_stored = "-oProxyCommand=touch /tmp/x";
  EXPECT_THROW(remote_command_line(forged, plain, Level::WARNING, "/self/zelk"), Error);
}

// Captures records as "LEVEL name message".
struct Records {
  std::shared_ptr<Handler> h;
  std::ostringstream out;
  struct H : Handler {
    std::ostringstream* o;
    void write_line(const std::string& line) override { *o << line << "\n"; }
  };
  Records() {
    ensure_logging();
    auto hh = std::make_shared<H>();
    hh->o = &out;
    hh->formatter = std::make_shared<LineFormatter>("%(levelname)s %(name)s %(message)s");
    h = hh;
    create_logger("").addHandler(h);
    create_logger("").setLevel(Level::DEBUG);
  }
  ~Records() { create_logger("").removeHandler(h); }
  std::string take() {
    std::string s = out.str();
    out.str("");
    return s;
  }
};

TEST(RemoteLines, Table) {
  Records rec;
  create_logger("zelk.output.progress").setLevel(Level::INFO);
  struct Case {
    std::string line;
    std::string record;  // what the loggers got (the root handler sees every record)
    std::string err;     // what was written straight to standard error
  } cases[] = {
      {"$LOG WARNING zelk.repository Remote: x\n", "WARNING zelk.repository Remote: x\n", ""},
      {"$LOG INFO Remote: from an older server  \n", "INFO root Remote: from an older server\n", ""},
      {"$LOG NOLEVEL zelk.x message\n", "CRITICAL zelk.x message\n", ""},
      {R"({"type": "log_message", "levelname": "ERROR", "name": "zelk.archiver", "message": "boom"})",
       "ERROR zelk.archiver Remote: boom\n", ""},
      {R"({"type": "log_message", "levelname": "nonsense", "name": "zelk.a", "message": "m"})",
       "CRITICAL zelk.a Remote: m\n", ""},
      {R"({"type": "strange", "message": "m"})",
       "WARNING zelk.remote Dropped remote log message with unknown type 'strange': {\"type\": \"strange\", "
       "\"message\": \"m\"}\n",
       ""},
      {R"({"type": "progress_message", "message": "50%"})", "", "Remote: 50%\r"},
      {R"({"type": "progress_percent", "finished": true})", "", ""},
      {"some ssh banner\n", "", "Remote: some ssh banner\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    handle_remote_line(c.line, err);
    EXPECT_EQ(rec.take(), c.record) << c.line;
    EXPECT_EQ(err.str(), c.err) << c.line;
  }
  // Without progress output, progress lines are dropped.
  create_logger("zelk.output.progress").setLevel(Level::WARNING);
  std::ostringstream err;
  handle_remote_line(R"({"type": "progress_message", "message": "50%"})", err);
  EXPECT_EQ(err.str(), "");
  for (const char* bad : {"{not json", "{\"a\": 1} trailing", "[1, 2]"}) {
    if (bad[0] != '{') continue;
    EXPECT_THROW(handle_remote_line(bad, err), Error) << bad;
  }
}

// Lines the client does not decode as JSON: nested past the bound (decoding would recurse that
// deep), longer than a line may be, or only the start of a cut line. They show as text.
TEST(RemoteLines, UndecodedLinesShowAsText) {
  Records rec;
  const std::string deep = "{\"a\":" + std::string(30000, '[') + std::string(30000, ']') + "}\n";
  const std::string nested_ok = "{\"type\": \"log_message\", \"levelname\": \"INFO\", \"name\": \"zelk.n\", \"message\": "
                                "\"m\", \"x\": " + std::string(MAX_REMOTE_JSON_DEPTH - 1, '[') +
                                std::string(MAX_REMOTE_JSON_DEPTH - 1, ']') + ", \"s\": \"[[[[\"}";
  std::string long_json = "{\"type\": \"log_message\", \"message\": \"" + std::string(MAX_REMOTE_LINE, 'm') + "\"}\n";
  struct Case {
    std::string line;
    bool whole;
    std::string record, err;
  } cases[] = {
      {deep, true, "", "Remote: " + deep},
      {long_json, true, "", "Remote: " + long_json},
      {"{\"type\": \"log_mes", false, "", "Remote: {\"type\": \"log_mes\n"},
      {"$LOG ERROR zelk.x cut", false, "", "Remote: $LOG ERROR zelk.x cut\n"},
      {nested_ok, true, "INFO zelk.n Remote: m\n", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    handle_remote_line(c.line, err, c.whole);
    EXPECT_EQ(rec.take(), c.record) << c.line.substr(0, 40);
    EXPECT_TRUE(err.str() == c.err) << c.line.substr(0, 40);
  }
}

// A server that names ever new loggers does not make the client keep a logger for each: past
// the bound, records come to the top logger; names it met before keep their own.
TEST(RemoteLines, LoggerNamesFromTheServerAreBounded) {
  Records rec;
  std::ostringstream err;
  handle_remote_line("$LOG INFO zelk.kept before\n", err);
  EXPECT_EQ(rec.take(), "INFO zelk.kept before\n");
  size_t own = 0, top = 0;
  for (size_t i = 0; i < 2 * MAX_REMOTE_LOGGERS; ++i) {
    handle_remote_line("$LOG INFO zelk.flood" + std::to_string(i) + " m\n", err);
    std::string r = rec.take();
    if (r == "INFO zelk.flood" + std::to_string(i) + " m\n") {
      EXPECT_EQ(top, 0u) << "a new name got a logger after names were refused: " << r;
      ++own;
    } else {
      EXPECT_EQ(r, "INFO root m\n");
      ++top;
    }
  }
  EXPECT_LE(own, MAX_REMOTE_LOGGERS);
  EXPECT_GE(top, MAX_REMOTE_LOGGERS);
  handle_remote_line(R"({"type": "log_message", "levelname": "INFO", "name": "zelk.kept", "message": "after"})", err);
  EXPECT_EQ(rec.take(), "INFO zelk.kept Remote: after\n");
  // A name longer than a logger name may be never gets one.
  handle_remote_line("$LOG INFO zelk." + std::string(MAX_REMOTE_LOGGER_NAME, 'a') + " m\n", err);
  EXPECT_EQ(rec.take(), "INFO root m\n");
}

// CR LF is one line end, also when a read ends between the two.
TEST(RemoteLines, SplitterKeepsCrLfTogether) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // the last one may come from the end of the stream
  } cases[] = {
      {{"a\r\nb\n"}, {"a\r\n", "b\n"}},
      {{"a\r", "\nb\r\n"}, {"a\r\n", "b\r\n"}},
      {{"a", "\r", "\n"}, {"a\r\n"}},
      {{"50%\r60%\r", "done\n"}, {"50%\r", "60%\r", "done\n"}},
      {{"a\n\nb"}, {"a\n", "\n", "b"}},
      {{"last\r"}, {"last\r"}},
  };
  for (const auto& c : cases) {
    RemoteLineSplitter split;
    std::vector<std::string> got;
    for (const auto& p : c.pieces)
      for (auto& l : split.feed(p)) {
        EXPECT_FALSE(l.cut);
        got.push_back(l.text);
      }
    if (auto rest = split.finish()) got.push_back(*rest);
    EXPECT_EQ(got, c.lines) << c.pieces.front();
    EXPECT_FALSE(split.finish().has_value());
  }
}

// A line past the bound comes out cut once, as soon as it reaches the bound (never in the
// middle of a character); its rest, line end included, is dropped, and the next line is whole.
TEST(RemoteLines, SplitterCutsOverlongLines) {
  const std::string big(3 * MAX_REMOTE_LINE, 'x');
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<RemoteLine> lines;
  } cases[] = {
      {"in reads of 32 KiB, no end for long",
       {},
       {{std::string(MAX_REMOTE_LINE, 'x'), true}, {"next\n", false}}},
      {"a character across the bound",
       {std::string(MAX_REMOTE_LINE - 1, 'a') + e_acute + "rest\n"},
       {{std::string(MAX_REMOTE_LINE - 1, 'a'), true}},
      },
      {"CR at the end of a read, its LF in the next",
       {big + "\r", "\nnext\n"},
       {{std::string(MAX_REMOTE_LINE, 'x'), true}, {"next\n", false}}},
      {"a line of exactly the bound", {std::string(MAX_REMOTE_LINE - 1, 'y') + "\n"},
       {{std::string(MAX_REMOTE_LINE - 1, 'y') + "\n", false}}},
  };
  for (size_t at = 0; at < big.size(); at += 32768) cases[0].pieces.push_back(big.substr(at, 32768));
  cases[0].pieces.push_back("more\nnext\n");
  for (const auto& c : cases) {
    RemoteLineSplitter split;
    std::vector<RemoteLine> got;
    for (const auto& p : c.pieces)
      for (auto& l : split.feed(p)) got.push_back(std::move(l));
    EXPECT_FALSE(split.finish().has_value()) << c.name;
    ASSERT_EQ(got.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].cut, c.lines[i].cut) << c.name << " " << i;
      EXPECT_TRUE(got[i].text == c.lines[i].text) << c.name << " " << i << ": " << got[i].text.size();
    }
  }
  // A stream that ends inside a cut line leaves nothing more.
  RemoteLineSplitter split;
  EXPECT_EQ(split.feed(big).size(), 1u);
  EXPECT_FALSE(split.finish().has_value());
}

TEST(RemoteLines, JsonLoggingReemitsRecords) {
  std::ostringstream log;
  LoggingOptions lo;
  lo.env_var = std::nullopt;
  lo.json = true;
  lo.level = "info";
  lo.stream = &log;
  setup_logging(lo);
  std::ostringstream err;
  handle_remote_line(R"({"type": "log_message", "levelname": "WARNING", "name": "zelk.x", "message": "w", "time": 1})",
                     err);
  EXPECT_EQ(err.str(), R"({"type": "log_message", "levelname": "WARNING", "name": "zelk.x", "message": "Remote: w", "time": 1})"
                       "\n");
  err.str("");
  // Below the effective level: logged (and dropped) locally, nothing re-emitted.
  handle_remote_line(R"({"type": "log_message", "levelname": "DEBUG", "name": "zelk.x", "message": "d"})", err);
  EXPECT_EQ(err.str(), "");
  handle_remote_line("plain\n", err);
  EXPECT_NE(log.str().find("Remote: plain"), std::string::npos);
  lo.json = false;
  lo.stream = nullptr;
  setup_logging(lo);
}

TEST(UploadLimiter, FakeClock) {
  double now = 100.0;
  double slept = 0;
  SleepingBandwidthLimiter lim(1000 * 1024, [&] { return now; }, [&](double s) {
    slept += s;
    now += s;
  });
  EXPECT_EQ(lim.allowance(1 << 20), 102400u);
  lim.consumed(102400);
  now += 0.05;
  // The quota is used up: wait for the rest of the period, then one allowance.
  EXPECT_EQ(lim.allowance(1 << 20), 102400u);
  EXPECT_NEAR(slept, 0.05, 1e-9);
  lim.consumed(102400);
  // A pause refills once per call, and never beyond two allowances.
  now += 10;
  EXPECT_EQ(lim.allowance(1 << 20), 102400u);
  now += 0.2;
  EXPECT_EQ(lim.allowance(1 << 20), 204800u);
  now += 10;
  EXPECT_EQ(lim.allowance(1 << 20), 204800u);
  EXPECT_EQ(lim.allowance(10), 10u);
  EXPECT_NEAR(slept, 0.05, 1e-9);
  SleepingBandwidthLimiter unlimited(0);
  EXPECT_FALSE(unlimited.limited());
  EXPECT_EQ(unlimited.allowance(1 << 30), size_t{1} << 30);
}

TEST(VersionGate, Table) {
  auto v = parse_version;
  auto m = [](std::initializer_list<std::pair<const char*, Value>> kv) {
    Value::Map out;
    for (const auto& [k, val] : kv) out.emplace_back(Value(k), val);
    return out;
  };
  struct Case {
    VersionTuple server;
    const char* op;
    Value::Map args;
    const char* refused;  // nullptr: allowed
  } cases[] = {
      {v("2.0.0b2"), "scan", {}, "Zelk server is too old for scan. Required version 2.0.0b3"},
      {v("2.0.0b3"), "scan", {}, nullptr},
      {v("2.0.0b1"), "list", m({{"mask", Value(0)}, {"value", Value(0)}}), nullptr},
      {v("2.0.0b1"), "list", m({{"mask", Value(1)}, {"value", Value(0)}}),
       "Zelk server is too old for list mask=1. Required version 2.0.0b2"},
      {v("1.1.0"), "open", m({{"make_parent_dirs", Value(true)}}),
       "Zelk server is too old for open make_parent_dirs=True. Required version 1.1.9"},
      {v("1.0.6"), "open", m({{"append_only", Value(false)}}), nullptr},
      {v("1.0.8"), "info", {}, "Zelk server is too old for info. Required version 2.0.0a3"},
      {v("1.1.0"), "commit", m({{"compact", Value(false)}, {"threshold", Value(0.5)}}), nullptr},
      {v("1.1.0"), "check", m({{"max_duration", Value(5)}}),
       "Zelk server is too old for check max_duration=5. Required version 1.2.0a4"},
      {v("2.0.0b1"), "flags", {}, "Zelk server is too old for flags. Required version 2.0.0b2"},
      {v("0.9.0"), "put", {}, "Zelk server is too old for put. Required version 1.0.0"},
  };
  for (const auto& c : cases) {
    try {
      RemoteRepository::check_version(c.server, c.op, c.args);
      EXPECT_EQ(c.refused, nullptr) << c.op;
    } catch (const RPCServerOutdated& e) {
      ASSERT_NE(c.refused, nullptr) << c.op << ": " << e.get_message();
      EXPECT_EQ(e.get_message(), c.refused);
    }
  }
}

TEST(UnexpectedData, TextAndHexForms) {
  std::string text(200, 'x');
  EXPECT_EQ(unexpected_data_text(text), std::string(128, 'x'));
  std::string bin(30, '\xff');
  std::string hex = unexpected_data_text(bin);
  std::istringstream lines(hex);
  std::string line;
  size_t words = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 48u);
    words += (line.size() + 1) / 3;
  }
  EXPECT_EQ(words, 30u);
  EXPECT_EQ(hex.substr(0, 5), "FF FF");
}

struct Client : ::testing::Test {
  std::string dir, repo;
  RemoteArgs args;
  void SetUp() override {
    ensure_logging();
    ::signal(SIGPIPE, SIG_IGN);  // as the program's start-up does
    char tmpl[] = "/tmp/zelk-remote-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    repo = dir + "/repo";
    args.remote_path = ZELK_BIN;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::unique_ptr<RemoteRepository> connect(bool create = false, RemoteArgs a = {}) {
    if (!a.remote_path) a.remote_path = args.remote_path;
    return std::make_unique<RemoteRepository>(Location("ssh://__testsuite__" + repo), create, true, 1.0, true, false,
                                              false, a);
  }
  static std::string id(int n) {
    std::string s(32, '\0');
    s[0] = static_cast<char>(n & 255);
    s[1] = static_cast<char>(n >> 8);
    return s;
  }
};

TEST_F(Client, ErrorMapping) {
  auto r = connect(true);
  std::string loc = "ssh://__testsuite__" + repo;
  auto raised = [&](const char* kind) -> std::pair<std::string, std::string> {
    try {
      r->call("inject_exception", {{Value("kind"), Value(kind)}});
    } catch (const RemoteRepository::RPCError& e) {
      return {"RPCError:" + e.exception_class(), e.get_message()};
    } catch (const Error& e) {
      return {std::string(e.qualname()), e.get_message()};
    }
    return {"", ""};
  };
  struct Case {
    const char* kind;
    std::string qualname, message;
  } cases[] = {
      {"DoesNotExist", "Repository.DoesNotExist", "Repository " + loc + " does not exist."},
      {"AlreadyExists", "Repository.AlreadyExists", "A repository already exists at " + loc + "."},
      {"CheckNeeded", "Repository.CheckNeeded", "Inconsistency detected. Please run \"zelk check " + loc + "\"."},
      {"IntegrityError", "IntegrityError", "Data integrity error: test string"},
      {"PathNotAllowed", "PathNotAllowed", "Repository path not allowed: foo"},
      {"ObjectNotFound", "Repository.ObjectNotFound", "Object with key test string not found in repository " + loc + "."},
      {"InvalidRPCMethod", "InvalidRPCMethod", "RPC method test string is not valid"},
      {"divide", "RPCError:ZeroDivisionError", "ZeroDivisionError: integer division or modulo by zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(raised(c.kind), std::make_pair(c.qualname, c.message)) << c.kind;
  try {
    r->call("inject_exception", {{Value("kind"), Value("divide")}});
  } catch (const RemoteRepository::RPCError& e) {
    EXPECT_TRUE(e.traceback());
    EXPECT_NE(e.exception_full().find("ZeroDivisionError"), std::string::npos);
    EXPECT_NE(e.sysinfo().find("Zelk"), std::string::npos);
  }
  EXPECT_THROW(r->get(id(1)), Repository::ObjectNotFound);
  r->exit();
}

// A store whose segment numbers are used up refuses the next transaction; the client raises
// that as the store's own kind, naming the repository as this side does.
TEST_F(Client, SegmentNumbersExhaustedIsTheStoresOwnKind) {
  auto r = connect(true);
  r->put(id(1), "data");
  r->commit(false);
  r->exit();
  r.reset();
  // Renumber the segments so that the last one committed is the last usable one; the state
  // files name the old numbers, so they go and a replay rebuilds them.
  const uint64_t last = 4294967294u;
  std::vector<uint64_t> numbers;
  for (const auto& e : fs::recursive_directory_iterator(repo + "/data"))
    if (e.is_regular_file()) numbers.push_back(std::stoull(e.path().filename().string()));
  std::sort(numbers.begin(), numbers.end());
  ASSERT_FALSE(numbers.empty());
  auto segment_path = [&](uint64_t n) { return repo + "/data/" + std::to_string(n / 1000) + "/" + std::to_string(n); };
  fs::create_directories(fs::path(segment_path(last)).parent_path());
  for (size_t i = 0; i < numbers.size(); ++i) fs::rename(segment_path(numbers[i]), segment_path(last - (numbers.size() - 1 - i)));
  for (const auto& e : fs::directory_iterator(repo)) {
    std::string name = e.path().filename().string();
    for (const char* kind : {"index.", "hints.", "integrity."})
      if (name.rfind(kind, 0) == 0) fs::remove(e.path());
  }
  r = connect();
  EXPECT_EQ(r->get(id(1)), "data");
  try {
    r->put(id(2), "more");
    r->commit(false);
    FAIL() << "a transaction beyond the last segment number was accepted";
  } catch (const Repository::SegmentNumbersExhausted& e) {
    EXPECT_EQ(e.get_message(), "Repository ssh://__testsuite__" + repo +
                                   " has used up its segment numbers: segment 4294967295 lies beyond the last usable "
                                   "one (4294967294).");
  }
}

TEST_F(Client, PipelinedWritesAndAsynchronousErrors) {
  auto r = connect(true);
  uint64_t before = r->msgid();
  for (int i = 0; i < 1000; ++i) r->put(id(i), "data " + std::to_string(i), false);
  EXPECT_EQ(r->msgid() - before, 1000u);
  // Nothing is stored for successful writes: no value, at once, even with replies outstanding.
  EXPECT_FALSE(r->async_response(false).has_value());
  EXPECT_FALSE(r->async_response(true).has_value());
  r->commit(false);
  EXPECT_EQ(r->len(), 1000u);
  EXPECT_EQ(r->get(id(999)), "data 999");
  // A write that fails without being awaited surfaces at the next async_response.
  auto bad = r->call_many("put", {{{Value("id"), Value(Bytes("short"))}, {Value("data"), Value(Bytes("x"))}}}, false);
  while (bad->next()) {
  }
  try {
    while (r->async_response(true)) {
    }
    FAIL() << "the failed put was not reported";
  } catch (const RemoteRepository::RPCError& e) {
    EXPECT_EQ(e.exception_class(), "InvalidRPCArgument");
  }
  EXPECT_FALSE(r->async_response(true).has_value());
  EXPECT_GT(r->tx_bytes(), 1000u * 32);
  EXPECT_GT(r->rx_bytes(), 0u);
  r->exit();
}

TEST_F(Client, PreloadedGetsSendNoNewRequests) {
  auto r = connect(true);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(id(i));
    r->put(id(i), std::string(1000, static_cast<char>('a' + i % 26)));
  }
  r->commit(false);
  r->preload(ids);
  uint64_t before = r->msgid();
  auto cursor = r->get_many(ids, true, true);
  int n = 0;
  while (auto v = cursor()) {
    EXPECT_EQ(*v, std::string(1000, static_cast<char>('a' + n % 26)));
    ++n;
  }
  EXPECT_EQ(n, 300);
  EXPECT_EQ(r->msgid() - before, 300u);  // the preload requests themselves, nothing more
  // A cursor dropped early leaves the connection usable.
  {
    auto partial = r->get_many(ids);
    EXPECT_TRUE(partial().has_value());
  }
  EXPECT_EQ(r->get(id(5)), std::string(1000, 'f'));
  r->exit();
}

// A reader of many small preloaded objects must not pay a round trip per object: preloads go
// out ahead of the one being read, but never more than MAX_INFLIGHT unclaimed ones, and they go
// out in batches (not one more per object claimed).
TEST_F(Client, PreloadsGoOutAheadWithinABound) {
  auto r = connect(true);
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) {
    ids.push_back(id(i));
    r->put(id(i), std::string(100, static_cast<char>('a' + i % 26)));
  }
  r->commit(false);
  r->preload(ids);
  uint64_t before = r->msgid();
  auto cursor = r->get_many(ids, true, true);
  size_t n = 0, most_ahead = 0, refills = 0;
  uint64_t last = before;
  while (auto v = cursor()) {
    EXPECT_EQ(*v, std::string(100, static_cast<char>('a' + n % 26)));
    ++n;
    if (n == 1) {
      EXPECT_GE(r->msgid() - before, 10u);
    }
    most_ahead = std::max<size_t>(most_ahead, r->msgid() - before - n);
    if (r->msgid() != last) ++refills;
    last = r->msgid();
  }
  EXPECT_EQ(n, 400u);
  EXPECT_EQ(r->msgid() - before, 400u);
  EXPECT_LE(most_ahead, MAX_INFLIGHT);
  EXPECT_GE(most_ahead, 50u);  // small objects: the window opens up to its count bound
  EXPECT_LE(refills, 20u);
  r->exit();
}

// A write without waiting, with an upload buffer, while preloads are pending (a rewrite that
// reads and stores at once): the write returns once queued instead of spinning forever.
TEST_F(Client, UnwaitedWriteWithUploadBufferBesidePendingPreloads) {
  RemoteArgs a;
  a.upload_buffer = 1;
  auto r = connect(true, a);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(id(i));
    r->put(id(i), "x");
  }
  r->commit(false);
  r->preload(ids);
  r->put(id(1000), std::string(1000, 'y'), false);
  r->put(id(1001), std::string(1000, 'z'), false);
  auto cursor = r->get_many(ids, true, true);
  size_t n = 0;
  while (cursor()) ++n;
  EXPECT_EQ(n, 300u);
  EXPECT_EQ(r->get(id(1001)), std::string(1000, 'z'));
  r->exit();
}

TEST_F(Client, ScopeExitWithAnErrorRollsBack) {
  auto r = connect(true);
  r->commit(false);
  r->put(id(1), "uncommitted");
  r->exit(std::make_exception_ptr(Error("failed")));
  auto again = connect();
  EXPECT_EQ(again->len(), 0u);
  again->exit();
}

// Calls the store refuses for the way the repository was opened come back as plain errors
// that say why, not as a failure of the program (a peer's request is no bug of ours).
TEST_F(Client, RefusedCallsAreClearErrors) {
  auto open = [&](bool exclusive, bool append_only) {
    return std::make_unique<RemoteRepository>(Location("ssh://__testsuite__" + repo), !fs::exists(repo), exclusive,
                                              1.0, true, append_only, false, args);
  };
  struct Case {
    const char* name;
    bool exclusive, append_only;
    std::function<void(RemoteRepository&)> call;
    std::string cls, message;
  } cases[] = {
      {"get_free_nonce with a shared lock", false, false, [](RemoteRepository& r) { r.get_free_nonce(); },
       "ExclusiveLockRequired", "get_free_nonce needs the exclusive lock of the repository (open it with exclusive=True)"},
      {"commit_nonce_reservation with a shared lock", false, false,
       [](RemoteRepository& r) { r.commit_nonce_reservation(100, std::nullopt); }, "ExclusiveLockRequired",
       "commit_nonce_reservation needs the exclusive lock of the repository (open it with exclusive=True)"},
      {"destroy in append-only mode", true, true, [](RemoteRepository& r) { r.destroy(); }, "AppendOnlyMode",
       repo + " is in append-only mode"},
      {"repair in append-only mode", true, true, [](RemoteRepository& r) { r.check(true); }, "AppendOnlyMode",
       repo + " is in append-only mode"},
  };
  for (const auto& c : cases) {
    auto r = open(c.exclusive, c.append_only);
    try {
      c.call(*r);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const RemoteRepository::RPCError& e) {
      EXPECT_EQ(e.exception_class(), c.cls) << c.name;
      EXPECT_FALSE(e.traceback()) << c.name;
      EXPECT_EQ(e.get_message(), c.message) << c.name;
    }
    r->exit();
  }
  EXPECT_TRUE(fs::exists(repo + "/config"));
  // The store's own refusals, for a local caller.
  Repository::Options o;
  o.append_only = true;
  o.exclusive = true;
  Repository local(repo, o);
  local.enter();
  EXPECT_THROW(local.destroy(), Repository::AppendOnlyMode);
  EXPECT_THROW(local.check(true), Repository::AppendOnlyMode);
  local.exit();
}

// Meeting a server of the oldest kind changes how this one connection sends "open"; another
// connection of the process (a transfer between two repositories) still sends all values.
TEST_F(Client, AnOldServerChangesOnlyItsOwnConnection) {
  auto stray = [](const char* mode) {
    RemoteArgs a;
    a.rsh = std::string(ZELK_TEST_BIN_DIR) + "/testprog_stray_server " + mode;
    return a;
  };
  auto open_via = [](const RemoteArgs& a) {
    RemoteRepository r(Location("ssh://host/repo"), false, true, 1.0, true, true, false, a);
  };
  EXPECT_THROW(open_via(stray("old-server")), RPCServerOutdated);  // opened with four values, then info
  try {
    open_via(stray("echo-open"));
    FAIL() << "the stand-in server refuses every open";
  } catch (const RemoteRepository::RPCError& e) {
    EXPECT_EQ(e.exception_class(), "['/repo', False, 1.0, True, True, True]");
  }
}

TEST_F(Client, LostConnectionsAreClearErrors) {
  auto r = connect(true);
  ::kill(r->child_pid(), SIGKILL);
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) r->put(id(i), std::string(100000, 'x'));
        r->commit(false);
      },
      ConnectionClosed);
  r.reset();
  RemoteArgs gone;
  gone.remote_path = "/bin/false";
  try {
    connect(false, gone);
    FAIL();
  } catch (const ConnectionClosedWithHint& e) {
    EXPECT_EQ(e.get_message(), "Connection closed by remote host. Is zelk working on the server?");
  }
}

}  // namespace
}  // namespace zelk
