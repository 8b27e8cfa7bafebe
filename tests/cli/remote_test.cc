// Commands on ssh:// repositories served by a local `zelk serve` (the "__testsuite__" host),
// and a forced serve command as an ssh key would run it (restrictions, append-only).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/remote_workflow.h"
#include "zelk/constants.h"
#include "zelk/helpers/msgpack_codec.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

TEST(RemoteCommands, WholeLifeThroughTheLocalServer) {
  CliEnv env;
  std::string repo = env.dir() + "/repo";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}}};
  remote_workflow(env, zelk, repo);
}

TEST(RemoteCommands, ConfigIsRefusedWithoutCache) {
  CliEnv env;
  std::string repo = env.dir() + "/repo";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}}};
  ASSERT_EQ(zelk({"rcreate", "-e", "none"}).exit_code, 0);
  RunResult r = zelk({"config", "append_only"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
}

// A full disk on the server after its commit entry is durable: the archive is saved, and the
// client reports the warning (exit 1) as a local create would, not a failed backup.
TEST(RemoteCommands, IndexNotWrittenOnTheServerIsAWarning) {
  CliEnv env;
  std::string repo = env.dir() + "/repo", src = env.dir() + "/src";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}}};
  fs::create_directory(src);
  std::ofstream(src + "/f") << "data";
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  RemoteRun faulty{env, zelk.url,
                   {{"ZELK_REMOTE_PATH", testprog("faultzelk")},
                    {"ZELK_TESTPROG_FAULTS", "fail:write:" + repo + "/index.:ENOSPC:1:-1"},
                    {"ZELK_TESTONLY_RETRY_PAUSE_SCALE", "0"}}};
  RunResult r = faulty({"create", "a1", src});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "a1 is saved, but the repository index was not written")) << r.err;
  EXPECT_TRUE(has(r.err, "No space left on device: '" + repo + "/index.")) << r.err;
  r = zelk({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"list", "--short", "a1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "f\n")) << r.out;
}

// The key commands reach the repository's stored key through the server.
TEST(RemoteCommands, KeyCommands) {
  CliEnv env;
  std::string repo = env.dir() + "/repo", keys = env.dir() + "/keys", src = env.dir() + "/src";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}, {"ZELK_KEYS_DIR", keys}}};
  fs::create_directory(src);
  std::ofstream(src + "/f") << "data";
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  ASSERT_EQ(zelk({"create", "a1", src}).exit_code, 0);
  RunResult r = zelk({"key", "export", env.dir() + "/exported"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"key", "change-location", "keyfile"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(keys) && !fs::is_empty(keys));
  ASSERT_EQ(zelk({"create", "a2", src}).exit_code, 0);
  r = zelk({"key", "change-location", "repokey"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(keys));
  r = zelk({"key", "change-passphrase"}, {{"ZELK_NEW_PASSPHRASE", "other"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"check", "--verify-data"}, {{"ZELK_PASSPHRASE", "other"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The backup opens only with the passphrase it was made with.
  r = zelk({"key", "import", env.dir() + "/exported"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"list", "--short", "a2"});  // the imported blob has the first passphrase
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A stand-in for ssh with a forced command in authorized_keys: the client's command goes
// into SSH_ORIGINAL_COMMAND and the key's own command runs instead.
std::string forced_ssh(const CliEnv& env, const std::string& forced) {
  std::string path = env.dir() + "/forced-ssh";
  std::ofstream f(path);
  f << "#!/bin/sh\n"
       "while [ \"$1\" != \"--\" ]; do shift; done\n"
       "shift 2\n"
       "SSH_ORIGINAL_COMMAND=\"$*\" exec "
    << forced << "\n";
  f.close();
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(RemoteCommands, ForcedAppendOnlyServeRestrictedToADirectory) {
  CliEnv env;
  std::string allowed = env.dir() + "/allowed";
  fs::create_directory(allowed);
  std::string rsh = forced_ssh(env, zelk_bin() + " serve --restrict-to-path " + allowed + " --append-only");
  std::vector<std::pair<std::string, std::string>> e{{"ZELK_RSH", rsh}};

  RemoteRun outside{env, "ssh://host" + env.dir() + "/outside", e};
  RunResult r = outside({"rcreate", "-e", "none"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Repository path not allowed: " + env.dir() + "/outside")) << r.err;
  EXPECT_FALSE(fs::exists(env.dir() + "/outside"));

  std::string repo = allowed + "/repo";
  RemoteRun zelk{env, "ssh://host" + repo, e};
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  std::string src = env.dir() + "/src";
  fs::create_directory(src);
  for (int i = 0; i < 20; ++i) std::ofstream(src + "/f" + std::to_string(i)) << std::string(10000 + i, 'a' + i % 26);
  r = zelk({"create", "a1", src});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"create", "a2", src});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto before = segment_files(repo);
  ASSERT_FALSE(before.empty());
  // Deleting, pruning and compacting cannot remove committed data.
  zelk({"delete", "-a", "a1"});
  zelk({"prune", "--keep-last", "1"});
  zelk({"compact"});
  auto after = segment_files(repo);
  for (const auto& [path, content] : before) {
    ASSERT_TRUE(after.count(path)) << path << " was removed";
    EXPECT_EQ(after[path], content) << path << " was changed";
  }
  // The client cannot lift the restrictions with its own command line.
  std::vector<std::pair<std::string, std::string>> sneaky = e;
  sneaky.emplace_back("ZELK_REMOTE_PATH", "zelk serve --restrict-to-path / #");
  RemoteRun escape{env, "ssh://host" + env.dir() + "/escape", sneaky};
  r = escape({"rcreate", "-e", "none"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(fs::exists(env.dir() + "/escape"));
}

// A peak resident size bound means nothing under a sanitizer, which keeps freed memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
constexpr long kPeakLimitKb = 256 * 1024;

// What a client of this program sends first: negotiate, in the positional form.
std::string negotiate_request() {
  Value::List version{Value(2), Value(0), Value(0), Value(-3), Value(5)};
  Value::Map cd{{Value("client_version"), Value(std::move(version))}};
  return packb(Value(Value::List{Value(1), Value(1), Value("negotiate"), Value(Value::List{Value(std::move(cd))})}));
}

// A map-form request whose arguments, already encoded, follow as `encoded_args` (a map).
std::string map_request(uint64_t id, std::string_view method, std::string_view encoded_args) {
  Packer p;
  std::string out;
  p.begin(out);
  p.map_header(3);
  p.str("i");
  p.uinteger(id);
  p.str("m");
  p.str(method);
  p.str("a");
  p.raw(encoded_args);
  return out;
}

// Encoded argument map {name: array of `n` copies of the encoded `element`} plus `more`.
std::string array_args(std::string_view name, size_t n, std::string_view element, const Value::Map& more = {}) {
  Packer p;
  std::string out;
  p.begin(out);
  p.map_header(1 + more.size());
  p.str(name);
  p.array_header(n);
  out.reserve(out.size() + n * element.size());
  for (size_t i = 0; i < n; ++i) out.append(element);
  for (const auto& [k, v] : more) {
    p.value(k);
    p.value(v);
  }
  return out;
}

std::vector<Value> replies_of(const std::string& out) {
  Unpacker u(limited_unpack_options("client"));
  u.feed(out);
  std::vector<Value> v;
  while (auto o = u.next()) v.push_back(std::move(*o));
  return v;
}

const Value* entry(const Value& map, std::string_view key) {
  for (const auto& [k, v] : map.as_map())
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

RunResult serve_with(const CliEnv& env, const std::vector<std::string>& serve_args, std::string input) {
  signal(SIGPIPE, SIG_IGN);  // a server that ends early must fail the test, not end it
  RunOptions o;
  o.stdin_data = std::move(input);
  o.timeout_seconds = 120;
  std::vector<std::string> args{"serve"};
  args.insert(args.end(), serve_args.begin(), serve_args.end());
  return env.run(zelk_bin(), args, o);
}

RunResult serve_on_a_pipe(const CliEnv& env, const std::string& allowed, std::string input) {
  return serve_with(env, {"--restrict-to-path", allowed, "--append-only"}, std::move(input));
}

// A link inside the allowed directory to a repository elsewhere stays out of reach, also
// behind a missing component and ".." (which the client's own location parser would tidy
// away, so the requests are written here as a hostile client would send them).
TEST(RemoteServe, LinksOutOfTheAllowedDirectoryAreRefused) {
  CliEnv env;
  std::string allowed = env.dir() + "/allowed", elsewhere = env.dir() + "/elsewhere";
  fs::create_directory(allowed);
  ASSERT_EQ(env.run(zelk_bin(), {"rcreate", "--repo", elsewhere, "-e", "none"}).exit_code, 0);
  fs::create_directory_symlink(elsewhere, allowed + "/lnkrepo");
  std::string input = negotiate_request();
  uint64_t msgid = 1;
  const std::pair<std::string, bool> opens[] = {
      {allowed + "/x/../lnkrepo", false}, {allowed + "/lnkrepo", false}, {allowed + "/x/../lnkrepo/sub", true}};
  for (const auto& [path, create] : opens) {
    Value::Map open{{Value("path"), Value(path)}, {Value("create"), Value(create)},
                    {Value("make_parent_dirs"), Value(true)}};
    input += map_request(++msgid, "open", packb(Value(std::move(open))));
  }
  auto roster_before = read_file(elsewhere + "/lock.roster");
  RunResult r = serve_on_a_pipe(env, allowed, std::move(input));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Value> replies = replies_of(r.out);
  ASSERT_EQ(replies.size(), 4u) << r.err;
  for (size_t i = 1; i < replies.size(); ++i) {
    const Value* cls = entry(replies[i], "exception_class");
    ASSERT_NE(cls, nullptr) << i;
    EXPECT_EQ(cls->as_str(), "PathNotAllowed") << i;
  }
  EXPECT_EQ(read_file(elsewhere + "/lock.roster"), roster_before);
  EXPECT_FALSE(fs::exists(elsewhere + "/sub"));
}

// A client that goes on sending past the server's quota: every put after the one that exceeded
// it is refused, and nothing of the doomed transaction stays on disk once it ends, by a commit
// or by the end of the connection.
TEST(RemoteServe, PutsPastTheQuotaLeaveNothingBehind) {
  CliEnv env;
  std::string repo = env.dir() + "/repo";
  ASSERT_EQ(env.run(zelk_bin(), {"rcreate", "--repo", repo, "-e", "none"}).exit_code, 0);
  const auto before = segment_files(repo);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "connection closed");
    std::string input = negotiate_request();
    Value::Map open{{Value("path"), Value(repo)}, {Value("exclusive"), Value(true)}};
    input += map_request(2, "open", packb(Value(std::move(open))));
    for (uint64_t i = 0; i < 200; ++i) {
      Value::Map a{{Value("id"), Value(Bytes(std::string(31, 'i') + static_cast<char>(i)))},
                   {Value("data"), Value(Bytes(std::string(1 << 20, 'd')))}};
      input += map_request(3 + i, "put", packb(Value(std::move(a))));
    }
    if (commit) input += map_request(203, "commit", packb(Value(Value::Map{})));
    RunResult r = serve_with(env, {"--storage-quota", "20M"}, std::move(input));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Value> replies = replies_of(r.out);
    ASSERT_EQ(replies.size(), commit ? 203u : 202u) << r.err;
    size_t refused = 0;
    for (size_t k = 2; k < replies.size(); ++k) {
      const Value* cls = entry(replies[k], "exception_class");
      if (cls && cls->as_str() == "StorageQuotaExceeded") ++refused;
    }
    EXPECT_EQ(refused, commit ? 182u : 181u);  // puts 20 to 200, and the commit
    const auto now = segment_files(repo);
    EXPECT_TRUE(now == before) << now.size() << " segment files, " << before.size() << " before";
  }
}

// A request of 24 MB that would decode to a Value per byte (six arrays of 4,000,000 nils as
// the id of a get) ends the server before open, whatever the restrictions, without the memory.
TEST(RemoteServe, RequestsCostlierThanTheirSizeEndTheServer) {
  CliEnv env;
  std::string allowed = env.dir() + "/allowed";
  fs::create_directory(allowed);
  Packer p;
  std::string args;
  p.begin(args);
  p.map_header(1);
  p.str("id");
  p.array_header(6);
  for (int k = 0; k < 6; ++k) {
    p.array_header(4000000);
    args.append(4000000, '\xc0');
  }
  RunResult r = serve_on_a_pipe(env, allowed, negotiate_request() + map_request(2, "get", args));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "Got unexpected RPC data format from client.")) << r.err;
  EXPECT_EQ(replies_of(r.out).size(), 1u);  // negotiate only
  if (kMeasuresMemory) {
    EXPECT_LT(r.max_rss_kb, kPeakLimitKb);
  }
}

// The largest legal requests still pass: puts of MAX_DATA_SIZE and MAX_OBJECT_SIZE bytes (the
// store refuses the second with an error reply) and a flags_many of 1,000,000 ids.
TEST(RemoteServe, LargestLegalRequestsPass) {
  CliEnv env;
  std::string allowed = env.dir() + "/allowed";
  fs::create_directory(allowed);
  auto put = [](uint64_t msgid, char idbyte, size_t size) {
    Value::Map a{{Value("id"), Value(Bytes(std::string(32, idbyte)))},
                 {Value("data"), Value(Bytes(std::string(size, 'd')))}};
    return map_request(msgid, "put", packb(Value(std::move(a))));
  };
  Value::Map open{{Value("path"), Value(allowed + "/repo")}, {Value("create"), Value(true)}};
  std::string id_bin = std::string("\xc4\x20", 2) + std::string(32, 'a');
  std::string input = negotiate_request() + map_request(2, "open", packb(Value(std::move(open)))) +
                      put(3, 'a', MAX_DATA_SIZE) + put(4, 'b', MAX_OBJECT_SIZE) +
                      map_request(5, "flags_many", array_args("ids", 1000000, id_bin, {{Value("mask"), Value(1)}}));
  RunResult r = serve_on_a_pipe(env, allowed, std::move(input));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<Value> replies = replies_of(r.out);
  ASSERT_EQ(replies.size(), 5u) << r.err;
  for (size_t i : {1, 2, 4}) EXPECT_EQ(entry(replies[i], "exception_class"), nullptr) << i;
  EXPECT_NE(entry(replies[3], "exception_class"), nullptr);  // too large for a segment entry
  EXPECT_EQ(entry(replies[4], "r")->as_list().size(), 1000000u);
}

// Replies under ids the client never sent (or answered already) end the command at once:
// one under a wrong id would otherwise leave its request waiting forever, and stray ones
// would be kept for nobody.
TEST(RemoteCommands, RepliesToIdsNeverSentEndTheClient) {
  struct Case {
    const char* mode;
    bool measure;
  } cases[] = {{"info-stray", false}, {"big-stray", true}, {"open-twice", false}, {"big-open", true}};
  for (const auto& c : cases) {
    CliEnv env;
    RemoteRun zelk{env, "ssh://host/repo", {{"ZELK_RSH", testprog("stray_server") + " " + c.mode}}};
    RunResult r = zelk({"rinfo"});
    EXPECT_FALSE(r.timed_out) << c.mode;
    EXPECT_EQ(r.exit_code, 2) << c.mode << r.err;
    EXPECT_TRUE(has(r.err, "Got unexpected RPC data format from server:")) << c.mode << r.err;
    if (c.measure && kMeasuresMemory) {
      EXPECT_LT(r.max_rss_kb, kPeakLimitKb) << c.mode;
    }
  }
}

// An open reply of 61 MB that is not an id: the message shows the first 128 characters of its
// printed form, and printing it does not cost a multiple of the reply (each zero byte prints as
// four characters).
TEST(RemoteCommands, AHugeUnexpectedReplyIsShownByItsStart) {
  CliEnv env;
  RemoteRun zelk{env, "ssh://host/repo", {{"ZELK_RSH", testprog("stray_server") + " big-open"}}};
  RunResult r = zelk({"rinfo"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  std::string shown = "[b'";
  while (shown.size() < 128) shown += "\\x00";
  shown.resize(128);
  EXPECT_TRUE(has(r.err, "Got unexpected RPC data format from server:\n" + shown + "\n")) << r.err.substr(0, 2000);
  if (kMeasuresMemory) {
    EXPECT_LT(r.max_rss_kb, kPeakLimitKb);
  }
}

// What the server's side writes on its standard error before the server starts (a login
// banner, say) is shown as text when it is not a record this client decodes; a line without
// an end is shown up to the line bound, its rest dropped, and the command goes on.
TEST(RemoteCommands, StrangeServerStderrIsShownWithinBounds) {
  const std::string deep = "{\"a\":" + std::string(30000, '[') + std::string(30000, ']') + "}\n";
  const std::string cut_note = "The server sent a line longer than 1048576 bytes; the rest of that line is dropped.";
  struct Case {
    const char* name;
    std::string noise;
    std::string shown;  // expected on the client's standard error
    size_t cuts;
  } cases[] = {
      {"a JSON line of depth 30000", deep, "Remote: " + deep, 0},
      {"10 MB without a line end", std::string(10000000, 'x'), "Remote: " + std::string(1048576, 'x') + "\n", 1},
      {"40 MB without a line end", std::string(40000000, 'y'), "Remote: " + std::string(1048576, 'y') + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliEnv env;
    std::string noise = env.dir() + "/noise", rsh = env.dir() + "/noisy-ssh";
    std::ofstream(noise) << c.noise;
    std::ofstream(rsh) << "#!/bin/sh\ncat " << noise << " >&2\nexec " << zelk_bin() << " serve\n";
    fs::permissions(rsh, fs::perms::owner_all);
    RemoteRun zelk{env, "ssh://host" + env.dir() + "/repo", {{"ZELK_RSH", rsh}}};
    RunResult r = zelk({"rcreate", "-e", "none"});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
    EXPECT_TRUE(has(r.err, c.shown)) << r.err.substr(0, 2000);
    size_t cuts = 0;
    for (size_t at = r.err.find(cut_note); at != std::string::npos; at = r.err.find(cut_note, at + 1)) ++cuts;
    EXPECT_EQ(cuts, c.cuts);
    EXPECT_LT(r.err.size(), c.shown.size() + 4096);
    if (kMeasuresMemory) {
      EXPECT_LT(r.max_rss_kb, 200 * 1024);
    }
  }
}

// create and import-tar, each into a repository of its own, so that the data is sent.
TEST(RemoteCommands, CreateStatsCountTheTrafficBothWays) {
  CliEnv env;
  std::string repo = env.dir() + "/repo", src = env.dir() + "/src", tar = env.dir() + "/a1.tar";
  RemoteRun zelk{env, "ssh://__testsuite__" + repo, {{"ZELK_REMOTE_PATH", zelk_bin()}}};
  RemoteRun other{env, "ssh://__testsuite__" + env.dir() + "/other", {{"ZELK_REMOTE_PATH", zelk_bin()}}};
  fs::create_directory(src);
  std::string data(100000, '\0');
  uint32_t x = 1;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);  // does not compress
  std::ofstream(src + "/f") << data;
  ASSERT_EQ(zelk({"rcreate", "-e", "none"}).exit_code, 0);
  ASSERT_EQ(other({"rcreate", "-e", "none"}).exit_code, 0);
  auto expect_traffic = [](const RunResult& r) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("Bytes read from remote: (\\d+)\n"))) << r.err;
    EXPECT_GT(std::stoll(m[1]), 0);
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("Bytes sent to remote: (\\d+)\n"))) << r.err;
    EXPECT_GT(std::stoll(m[1]), 100000);
  };
  {
    SCOPED_TRACE("create");
    expect_traffic(zelk({"create", "--stats", "a1", src}));
  }
  ASSERT_EQ(zelk({"export-tar", "a1", tar}).exit_code, 0);
  {
    SCOPED_TRACE("import-tar");
    expect_traffic(other({"import-tar", "--stats", "a1", tar}));
  }
}

// A line the server side ends with CR LF (an ssh banner, say) shows as one line.
TEST(RemoteCommands, CrLfEndsOneRemoteLine) {
  CliEnv env;
  std::string repo = env.dir() + "/repo";
  std::string rsh = env.dir() + "/banner-ssh";
  std::ofstream(rsh) << "#!/bin/sh\nprintf 'banner\\r\\n' >&2\nexec " << zelk_bin() << " serve\n";
  fs::permissions(rsh, fs::perms::owner_all);
  RemoteRun zelk{env, "ssh://host" + repo, {{"ZELK_RSH", rsh}}};
  RunResult r = zelk({"rcreate", "-e", "none"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Remote: banner\r\n")) << r.err;
  size_t lines = 0;
  for (size_t at = r.err.find("Remote: "); at != std::string::npos; at = r.err.find("Remote: ", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << r.err;
}

}  // namespace
}  // namespace zelk::test
