// The repository server driven through feed(): the dispatch table and its argument checks,
// the error replies, the path rules, append-only and the input that ends the server.
#include "zelk/remote_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "scoped_env.h"
#include "zelk/constants.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/signals.h"
#include "zelk/logger.h"
#include "zelk/version.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Scans the map in order and skips keys that are not text. The result points into `map`, so it is
// valid only as long as that map: callers that pass a temporary reply use or copy the value within
// the same statement. Null means that the key is absent, and callers that dereference at once
// count on its presence.
const Value* get(const Value& map, std::string_view key) {
  for (const auto& [k, v] : map.as_map())
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

// Builds the map form of a request. "a" is sent even when there are no arguments, because the
// server treats a map without it as malformed input, not as a call with defaults.
Value request(uint64_t id, std::string_view method, Value::Map args = {}) {
  return Value(Value::Map{{Value("i"), Value(id)}, {Value("m"), Value(method)}, {Value("a"), Value(std::move(args))}});
}

// Decodes under the same "client" limits that the fuzz target applies to replies. Bytes that do
// not complete an object yield nothing here, so callers check the number of replies to notice a
// missing one.
std::vector<Value> decode_all(const std::string& out) {
  Unpacker u(limited_unpack_options("client"));
  u.feed(out);
  std::vector<Value> v;
  while (auto o = u.next()) v.push_back(*o);
  return v;
}

// Gives every test its own directory and an unrestricted server. A test that needs other
// restrictions replaces the server through make(), which also ends the previous connection; ids go
// on counting across that change.
struct Server : ::testing::Test {
  std::string dir;
  std::unique_ptr<RepositoryServer> server;
  uint64_t next_id = 0;

  void SetUp() override {
    // Logging setup belongs to the process, not to one test, so only the first fixture that finds
    // it missing performs it.
    if (!logging_configured()) {
      LoggingOptions lo;
      lo.env_var = std::nullopt;
      setup_logging(lo);
    }
    char tmpl[] = "/tmp/zelk-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The temporary directory may itself lie behind a link. The server reports resolved paths and
    // the tests compare them with strings built from `dir`, so `dir` has to be in resolved form
    // too.
    dir = fs::canonical(tmpl).string();
    // `{}` makes an empty optional here, which means no restriction. An empty vector would be the
    // opposite: a list that allows no path.
    make({}, {}, false);
  }
  void TearDown() override {
    // The server goes first, so that its repository is released while the files still exist.
    server.reset();
    fs::remove_all(dir);
  }
  void make(std::optional<std::vector<std::string>> paths, std::optional<std::vector<std::string>> repos,
            bool append_only) {
    // The new server is built before the assignment destroys the old one together with its
    // repository. Tests rely on this to open the same path again on a fresh connection.
    server = std::make_unique<RepositoryServer>(std::move(paths), std::move(repos), append_only, std::nullopt);
  }
  // Sends one map-form request and gives its reply.
  Value call(std::string_view method, Value::Map args = {}) {
    std::string out;
    // The request goes in whole, so its reply must be complete when feed() returns. A new id for
    // each call lets the check below tell this reply from any other.
    server->feed(packb(request(++next_id, method, std::move(args))), out);
    auto replies = decode_all(out);
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(get(replies.at(0), "i")->as_uint(), next_id);
    return replies.at(0);
  }
  // Only an error reply has this key, so an empty string stands for success throughout the tests.
  static std::string error_class(const Value& reply) {
    const Value* c = get(reply, "exception_class");
    return c ? c->as_str() : "";
  }
  // Names just two arguments; the others take the defaults of the method table.
  Value open_args(const std::string& path, bool create) {
    return Value(Value::Map{{Value("path"), Value(path)}, {Value("create"), Value(create)}});
  }
  Value open(const std::string& path, bool create = false) { return call("open", open_args(path, create).as_map()); }
};

// The positional form of every method, as older peers send and take it: the client's
// requests and the server's decoding both read it from the method table.
TEST(RpcMethods, PositionalFormsAndVersions) {
  struct Case {
    const char* method;
    std::vector<std::string_view> names;  // empty with positional false: no such form
    bool positional;
    const char* since;
  } cases[] = {
      {"check", {"repair"}, true, "1.0.0"},
      {"commit", {}, true, "1.0.0"},
      {"rollback", {}, true, "1.0.0"},
      {"destroy", {}, true, "1.0.0"},
      {"__len__", {}, true, "1.0.0"},
      {"list", {"limit", "marker"}, true, "1.0.0"},
      {"put", {"id", "data"}, true, "1.0.0"},
      {"get", {"id"}, true, "1.0.0"},
      {"delete", {"id"}, true, "1.0.0"},
      {"save_key", {"keydata"}, true, "1.0.0"},
      {"load_key", {}, true, "1.0.0"},
      {"break_lock", {}, true, "1.0.0"},
      {"negotiate", {"client_data"}, true, "1.0.0"},
      {"open", {"path", "create", "lock_wait", "lock", "exclusive", "append_only"}, true, "1.0.0"},
      {"info", {}, true, "2.0.0a3"},
      {"get_free_nonce", {}, true, "1.0.0"},
      {"commit_nonce_reservation", {"next_unreserved", "start_nonce"}, true, "1.0.0"},
      {"scan", {}, false, "2.0.0b3"},
      {"flags", {}, false, "2.0.0b2"},
      {"flags_many", {}, false, "2.0.0b2"},
      {"inject_exception", {}, false, "1.0.0"},
  };
  for (const auto& c : cases) {
    const RpcMethod* m = find_rpc_method(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    // Zero and -1 differ: "commit" has a positional form with no arguments (0), while "scan" has
    // no such form at all (-1).
    EXPECT_EQ(m->positional >= 0, c.positional) << c.method;
    if (c.positional) {
      EXPECT_EQ(m->positional_names(m->positional), c.names) << c.method;
    }
    // One side is made a std::string so that the text is compared; two `const char*` values would
    // be compared by address.
    EXPECT_EQ(std::string(m->since), c.since) << c.method;
    // "open" is the one method whose shorter form is accepted: it has six positional arguments but
    // needs only four. For the others every positional argument is required.
    if (std::string_view(c.method) != "open" && c.positional) {
      EXPECT_EQ(m->positional_min, m->positional) << c.method;
    }
  }
  // Servers older than 1.0.7 take "open" with its first four values.
  const RpcMethod* open = find_rpc_method("open");
  EXPECT_EQ(open->positional_names(open->positional_min),
            (std::vector<std::string_view>{"path", "create", "lock_wait", "lock"}));
  EXPECT_EQ(find_rpc_method("no_such_method"), nullptr);
}

TEST_F(Server, MapFormRoundTrip) {
  // Both ends are the same program here, so the version sent as the client's is also the one
  // expected back as the server's.
  Value::List ours;
  for (int64_t n : program_version()) ours.emplace_back(n);
  Value::Map cd{{Value("client_version"), Value(ours)}};
  Value neg = call("negotiate", {{Value("client_data"), Value(cd)}});
  EXPECT_EQ(*get(*get(neg, "r"), "server_version"), Value(ours));
  EXPECT_EQ(server->client_version(), program_version());

  Value opened = open(dir + "/repo", true);
  ASSERT_EQ(error_class(opened), "") << error_class(opened);
  EXPECT_EQ(get(opened, "r")->as_bytes().data.size(), 32u);
  std::string id(32, 'a');
  // The id and the data are wrapped in Bytes because plain strings are encoded as text, which
  // these arguments refuse. A successful put answers nil.
  EXPECT_TRUE(get(call("put", {{Value("id"), Value(Bytes(id))}, {Value("data"), Value(Bytes("payload"))}}), "r")->is_none());
  // Both this read and the count after it come before the commit, so they show that the connection
  // sees its own uncommitted objects.
  EXPECT_EQ(get(call("get", {{Value("id"), Value(Bytes(id))}}), "r")->as_bytes().data, "payload");
  EXPECT_EQ(get(call("__len__"), "r")->as_int(), 1);
  // Arguments that the method lacks are dropped (a newer client may send them).
  EXPECT_EQ(error_class(call("commit", {{Value("compact"), Value(false)}, {Value("future_option"), Value(1)}})), "");
  // The value is copied out of the reply, since the temporary that call() returns is gone after
  // this statement.
  Value listed = *get(call("list", {{Value("limit"), Value(10)}}), "r");
  ASSERT_EQ(listed.as_list().size(), 1u);
  EXPECT_EQ(listed.as_list()[0].as_bytes().data, id);
  Value info = *get(call("info"), "r");
  EXPECT_NE(get(info, "id"), nullptr);
  EXPECT_EQ(get(info, "append_only")->as_bool(), false);
}

TEST_F(Server, PositionalFormAndVeryOldClients) {
  std::string out;
  // A positional request is a list of four: a leading number, the id, the method and its argument
  // list. The reply keeps the first two and adds the error class and the result, so [1, 7,
  // "negotiate", [2]] gives [1, 7, nil, 2]. A bare number as client data is answered with that
  // number instead of a map.
  server->feed(packb(Value(Value::List{Value(1), Value(7), Value("negotiate"), Value(Value::List{Value(2)})})), out);
  auto r = decode_all(out);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], Value(Value::List{Value(1), Value(7), Value(), Value(2)}));
  // "open" with only its first four values; an error reply carries the fixed text.
  out.clear();
  server->feed(packb(Value(Value::List{Value(1), Value(8), Value("open"),
                                       Value(Value::List{Value(dir + "/none"), Value(false), Value(), Value(true)})})),
               out);
  r = decode_all(out);
  ASSERT_EQ(r.size(), 1u);
  // On failure the third element holds the class name, and the fourth holds the fixed text in
  // place of a result.
  EXPECT_EQ(r[0], Value(Value::List{Value(1), Value(8), Value("DoesNotExist"), Value(REMOTE_EXCEPTION_TEXT)}));
}

TEST_F(Server, ErrorReplyKeysAndInvalidMethod) {
  Value r = call("no_such_method");
  std::vector<std::string> keys;
  // Collects the keys in the order of the reply, so that a key added, lost or moved against
  // ERROR_REPLY_KEYS fails the test.
  for (const auto& [k, v] : r.as_map()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(ERROR_REPLY_KEYS), std::end(ERROR_REPLY_KEYS)));
  EXPECT_EQ(error_class(r), "InvalidRPCMethod");
  EXPECT_EQ(*get(r, "exception_args"), Value(Value::List{Value("no_such_method")}));
  EXPECT_EQ(*get(r, "exception_short"), Value(Value::List{Value("RPC method no_such_method is not valid")}));
  // The flag is false for the program's own Error kinds; the "divide" case of the next test shows
  // the other value.
  EXPECT_FALSE(get(r, "exception_trace")->as_bool());
  EXPECT_FALSE(get(r, "sysinfo")->as_str().empty());
  // A store operation before open fails, and the server goes on.
  EXPECT_EQ(error_class(call("__len__")), "Error");
  EXPECT_EQ(error_class(open(dir + "/repo", true)), "");
}

TEST_F(Server, InjectedExceptions) {
  struct Case {
    const char* kind;
    const char* cls;
    Value::List args;
  } cases[] = {
      {"DoesNotExist", "DoesNotExist", {Value("test string")}},
      {"AlreadyExists", "AlreadyExists", {Value("test string")}},
      {"CheckNeeded", "CheckNeeded", {Value("test string")}},
      {"IntegrityError", "IntegrityError", {Value("test string")}},
      {"PathNotAllowed", "PathNotAllowed", {Value("foo")}},
      {"ObjectNotFound", "ObjectNotFound", {Value("test string"), Value("test string2")}},
      {"InvalidRPCMethod", "InvalidRPCMethod", {Value("test string")}},
      {"divide", "ZeroDivisionError", {Value("integer division or modulo by zero")}},
  };
  for (const auto& c : cases) {
    Value r = call("inject_exception", {{Value("kind"), Value(c.kind)}});
    EXPECT_EQ(error_class(r), c.cls) << c.kind;
    // The arguments are compared as a whole list, so their number and order count too:
    // ObjectNotFound has to carry both strings.
    EXPECT_EQ(*get(r, "exception_args"), Value(c.args)) << c.kind;
  }
  // A kind that the server does not know raises nothing and answers nil. The test for split input
  // uses this as a request that needs no repository.
  EXPECT_TRUE(get(call("inject_exception", {{Value("kind"), Value("other")}}), "r")->is_none());
  // Not an Error kind: the traceback flag is set and the short form names the class.
  Value d = call("inject_exception", {{Value("kind"), Value("divide")}});
  EXPECT_TRUE(get(d, "exception_trace")->as_bool());
  EXPECT_EQ(get(d, "exception_short")->as_list()[0].as_str(), "ZeroDivisionError: integer division or modulo by zero");
}

TEST_F(Server, WronglyTypedArgumentsNeverReachTheStore) {
  // With a repository open, a refusal below can only come from the argument checks. Without one, a
  // store call would fail with "Error" and prove nothing about them.
  ASSERT_EQ(error_class(open(dir + "/repo", true)), "");
  std::string id(32, 'b');
  Value bid{Bytes(id)};
  // Many rows sit just past a limit: 31 bytes for a 32-byte id, MAX_OBJECT_SIZE + 1 bytes of data,
  // 2^32 for a 32-bit mask, two integers where a state has three. The path with a NUL is built
  // with its explicit length 4, as it would otherwise end after "/a".
  struct Case {
    const char* method;
    Value::Map args;
  } cases[] = {
      {"put", {{Value("id"), Value(Bytes(std::string(31, 'b')))}, {Value("data"), Value(Bytes("x"))}}},
      {"put", {{Value("id"), Value(id)}, {Value("data"), Value(Bytes("x"))}}},  // text, not bytes
      {"put", {{Value("id"), bid}, {Value("data"), Value("text")}}},
      {"put", {{Value("id"), bid}}},  // no data
      {"put", {{Value("id"), bid}, {Value("data"), Value(Bytes(std::string(MAX_OBJECT_SIZE + 1, 'x')))}}},
      {"get", {{Value("id"), Value(5)}}},
      {"get", {{Value("id"), bid}, {Value("read_data"), Value(1)}}},
      {"delete", {{Value("id"), Value()}}},
      {"list", {{Value("limit"), Value(-1)}}},
      {"list", {{Value("marker"), Value(Bytes("short"))}}},
      {"flags", {{Value("id"), bid}, {Value("mask"), Value(int64_t{1} << 32)}}},
      {"flags_many", {{Value("ids"), Value(Value::List{bid, Value(Bytes("x"))})}}},
      {"scan", {{Value("limit"), Value(1)}, {Value("state"), Value(Value::List{Value(1), Value(2)})}}},
      {"commit", {{Value("threshold"), Value(2.0)}}},
      {"check", {{Value("max_duration"), Value("soon")}}},
      {"commit_nonce_reservation", {{Value("next_unreserved"), Value(-5)}}},
      {"open", {{Value("path"), Value(7)}}},
      {"open", {{Value("path"), Value(std::string("/a\0b", 4))}}},
      {"open", {{Value("path"), Value(dir + "/x")}, {Value("create"), Value("yes")}}},
      {"open", {{Value("path"), Value(dir + "/x")}, {Value("lock_wait"), Value(-1)}}},
  };
  for (auto& c : cases) {
    // call() expects exactly one reply, so each row also shows that a bad argument is answered and
    // does not end the connection.
    Value r = call(c.method, c.args);
    EXPECT_EQ(error_class(r), "InvalidRPCArgument") << c.method;
  }
  // Nothing was stored, and the repository of the connection is still the first one.
  EXPECT_EQ(get(call("__len__"), "r")->as_int(), 0);
  // Two of the refused opens name this path correctly and fail on another argument, so the checks
  // must finish before anything is created.
  EXPECT_FALSE(fs::exists(dir + "/x"));
}

TEST_F(Server, MalformedInputEndsTheServer) {
  auto ends = [&](const std::string& bytes) {
    // A new server for each input, so that no bytes kept from the previous one come before these.
    make({}, {}, false);
    std::string out;
    bool threw = false;
    try {
      server->feed(bytes, out);
    } catch (const UnexpectedRPCDataFormatFromClient& e) {
      threw = true;
      EXPECT_EQ(e.get_message(), "Zelk " + std::string(VERSION) + ": Got unexpected RPC data format from client.");
    }
    EXPECT_TRUE(threw);
    // Malformed input gets no reply at all, unlike a wrong argument, which is answered with
    // InvalidRPCArgument.
    EXPECT_TRUE(out.empty());
  };
  ends(packb(Value(5)));
  ends(packb(Value(Value::Map{{Value("i"), Value(1)}, {Value("m"), Value("get")}})));  // no "a"
  ends(packb(Value(Value::Map{{Value("i"), Value("x")}, {Value("m"), Value("get")}, {Value("a"), Value(Value::Map{})}})));
  ends(packb(Value(Value::List{Value(1), Value(1), Value("scan"), Value(Value::List{})})));  // no positional form
  // One value where "put" needs two, and below one where "open" needs at least four. In the
  // positional form a missing argument is a format error, not an argument error.
  ends(packb(Value(Value::List{Value(1), Value(1), Value("put"), Value(Value::List{Value(Bytes("x"))})})));
  ends(packb(Value(Value::List{Value(1), Value(1), Value("open"), Value(Value::List{Value("/x")})})));
  ends(std::string("\xc1\xc1\xc1", 3));  // a byte MessagePack never uses
  // A header that announces more than the server ever buffers is refused at once.
  ends(std::string("\xc6\xff\xff\xff\xff", 5));
  // This header announces 4294967295 list elements, where the one before announces as many bytes.
  // Both must fail although only five bytes have arrived, instead of being kept as a request cut
  // short.
  ends(std::string("\xdd\xff\xff\xff\xff", 5));

  // A request cut short is kept until the rest comes.
  make({}, {}, false);
  std::string full = packb(request(1, "inject_exception", {{Value("kind"), Value("other")}}));
  std::string out;
  // The first part lacks the last three bytes. It must neither throw nor answer, and the second
  // call completes it from the bytes that the server kept.
  server->feed(std::string_view(full).substr(0, full.size() - 3), out);
  EXPECT_TRUE(out.empty());
  server->feed(std::string_view(full).substr(full.size() - 3), out);
  EXPECT_EQ(decode_all(out).size(), 1u);
}

TEST_F(Server, PathRestrictions) {
  fs::create_directories(dir + "/data");
  // A path rule covers whole components below a directory: "/data" allows "/data/x" but not
  // "/datax", which merely shares its text. A repository rule allows that exact path and nothing
  // below it. When both are given a path must pass both, so the last row fails although it lies
  // under "/data".
  struct Case {
    std::optional<std::vector<std::string>> paths, repos;
    std::string path;
    bool allowed;
  } cases[] = {
      {std::vector<std::string>{dir + "/data"}, std::nullopt, dir + "/data/x", true},
      {std::vector<std::string>{dir + "/data/"}, std::nullopt, dir + "/data/x", true},
      {std::vector<std::string>{dir + "/data"}, std::nullopt, dir + "/datax", false},
      {std::vector<std::string>{dir + "/data"}, std::nullopt, dir + "/data/../other", false},
      {std::nullopt, std::vector<std::string>{dir + "/data/x"}, dir + "/data/x", true},
      {std::nullopt, std::vector<std::string>{dir + "/data/x"}, dir + "/data/x/y", false},
      {std::vector<std::string>{dir + "/data"}, std::vector<std::string>{dir + "/data/y"}, dir + "/data/x", false},
  };
  for (const auto& c : cases) {
    make(c.paths, c.repos, false);
    // Earlier rows create this repository, and creating it again would fail for a reason other
    // than the restrictions. It is removed after make(), when the server that had it open is gone.
    fs::remove_all(dir + "/data/x");
    Value r = open(c.path, true);
    if (c.allowed) {
      EXPECT_EQ(error_class(r), "") << c.path;
    } else {
      EXPECT_EQ(error_class(r), "PathNotAllowed") << c.path;
      // The refusal names the resolved path, not the one that was sent: "/data/../other" is
      // reported as "/other" under `dir`.
      EXPECT_EQ(get(r, "exception_args")->as_list()[0].as_str(), RepositoryServer::resolve_path(c.path));
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
  // A symbolic link into the allowed directory does not lead out of it.
  fs::create_directory_symlink(dir, dir + "/data/up");
  make(std::vector<std::string>{dir + "/data"}, std::nullopt, false);
  // "up" points to `dir`, so the path resolves to `dir`/escaped, beside the allowed directory,
  // although its text starts with it.
  EXPECT_EQ(error_class(open(dir + "/data/up/escaped", true)), "PathNotAllowed");
}

// No mix of missing components, "." and ".." reaches a link unresolved: every path is
// checked as the store would follow it, so a link inside the allowed tree leads nowhere else.
TEST_F(Server, RestrictionsSeeThroughEveryLink) {
  std::string a = dir + "/allowed", outside = dir + "/outside";
  fs::create_directories(a + "/sub");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, a + "/link");
  // A relative target counts from the directory that holds the link, so this one also leads to
  // `outside`.
  fs::create_directory_symlink("../outside", a + "/rel");
  fs::create_directory_symlink(a + "/sub", a + "/inner");
  Repository::Options o;
  o.create = true;
  Repository(outside + "/existing", o).with([] {});
  fs::create_directory_symlink(outside + "/existing", a + "/lnkrepo");
  // Lists what lies under `dir` but not below the allowed directory. The iterator does not follow
  // directory links, so a file created through a link shows up under its real path. The names are
  // sorted because the order of iteration is unspecified.
  auto outside_tree = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string p = e.path().string();
      if (p.rfind(a + "/", 0) != 0) names.push_back(p);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = outside_tree();
  // Dropping ".." by text alone would get some rows wrong. In "x/../link/../r5" the missing "x"
  // cancels out, "link" leads to `outside`, and the parent of that is `dir`, so the result is
  // `dir`/r5; by text it would be r5 inside the allowed tree.
  struct Case {
    std::string path;
    bool create, parents;
    std::string refused_as;  // the resolved path in the refusal; empty: allowed
  } cases[] = {
      {a + "/link/repo", true, false, outside + "/repo"},
      {a + "/link/repo", true, true, outside + "/repo"},
      {a + "/nonexistent/../link/repo", true, false, outside + "/repo"},
      {a + "/nonexistent/../link/repo", true, true, outside + "/repo"},
      {a + "/a/b/../../link/r2", true, false, outside + "/r2"},
      {a + "/a/b/../../link/r2", true, true, outside + "/r2"},
      {a + "/x/./../link/r3", true, false, outside + "/r3"},
      {a + "/x/./../link/r3", true, true, outside + "/r3"},
      {a + "/x/../rel/deep/r4", true, true, outside + "/deep/r4"},
      {a + "/x/../lnkrepo", false, false, outside + "/existing"},
      {a + "/x/../link/../r5", true, true, dir + "/r5"},
      {a + "/new/../sub/r6", true, false, ""},
      {a + "/x/../inner/r7", true, false, ""},
      {a + "/p/q/r8", true, true, ""},
  };
  for (const auto& c : cases) {
    make(std::vector<std::string>{a}, std::nullopt, false);
    Value r = call("open", {{Value("path"), Value(c.path)},
                            {Value("create"), Value(c.create)},
                            {Value("make_parent_dirs"), Value(c.parents)}});
    if (c.refused_as.empty()) {
      EXPECT_EQ(error_class(r), "") << c.path;
    } else {
      EXPECT_EQ(error_class(r), "PathNotAllowed") << c.path << " parents=" << c.parents;
      if (const Value* args = get(r, "exception_args"); args && !args->as_list().empty()) {
        EXPECT_EQ(args->as_list()[0].as_str(), c.refused_as) << c.path;
      }
    }
    // Compared after allowed rows as well, so that a permitted open may not leave anything outside
    // either, not even a parent directory.
    EXPECT_EQ(outside_tree(), before) << c.path << " parents=" << c.parents;
  }
  EXPECT_TRUE(fs::exists(a + "/sub/r6/config"));
  // r7 was requested through "inner", a link to "sub", so it must appear in "sub".
  EXPECT_TRUE(fs::exists(a + "/sub/r7/config"));
  EXPECT_TRUE(fs::exists(a + "/p/q/r8/config"));
  // A repository restriction compares the path the store would open.
  make(std::nullopt, std::vector<std::string>{a + "/r9"}, false);
  // By text this path shortens to the permitted r9, but past the link it is `dir`/r9. The last
  // open shows that a missing component alone does no harm.
  EXPECT_EQ(error_class(open(a + "/missing/../link/../r9", true)), "PathNotAllowed");
  EXPECT_FALSE(fs::exists(dir + "/r9"));
  EXPECT_EQ(error_class(open(a + "/missing/../r9", true)), "");
}

TEST_F(Server, PathResolution) {
  testing::ScopedEnv env{{"ZELK_BASE_DIR", dir}};
  EXPECT_EQ(RepositoryServer::resolve_path("/~/repo"), dir + "/repo");
  // The working directory belongs to the whole process and `dir` is deleted after the test, so the
  // old one is kept and restored.
  std::string cwd = fs::current_path().string();
  fs::current_path(dir);
  EXPECT_EQ(RepositoryServer::resolve_path("/./sub/repo"), dir + "/sub/repo");
  fs::current_path(cwd);
  // With the base directory variable unset, "/~/" falls back to HOME. The "home" directory was
  // never created: resolving does not need the path to exist.
  testing::ScopedEnv home{{"ZELK_BASE_DIR", std::nullopt}, {"HOME", dir + "/home"}};
  EXPECT_EQ(RepositoryServer::resolve_path("/~/repo"), dir + "/home/repo");
}

TEST_F(Server, AppendOnlyServer) {
  make({}, {}, true);
  Value created = open(dir + "/repo", true);
  ASSERT_EQ(error_class(created), "");
  EXPECT_FALSE(get(*get(call("info"), "r"), "append_only")->as_bool());  // a new repository opens normally
  EXPECT_EQ(error_class(call("save_key", {{Value("keydata"), Value(Bytes("k1"))}})), "");
  // A fresh server opens the same repository, now as an existing one, and only then does
  // append-only apply. The first key had to be saved before this step.
  make({}, {}, true);
  ASSERT_EQ(error_class(open(dir + "/repo")), "");
  EXPECT_TRUE(get(*get(call("info"), "r"), "append_only")->as_bool());
  // The key cannot be replaced through an append-only server.
  EXPECT_EQ(error_class(call("save_key", {{Value("keydata"), Value(Bytes("evil"))}})), "Error");
  EXPECT_EQ(get(call("load_key"), "r")->as_bytes().data, "k1");
}

TEST_F(Server, SecondOpenReleasesTheFirst) {
  ASSERT_EQ(error_class(open(dir + "/a", true)), "");
  ASSERT_EQ(error_class(call("open", {{Value("path"), Value(dir + "/b")}, {Value("create"), Value(true)},
                                      {Value("exclusive"), Value(true)}})),
            "");
  // The first repository's lock is gone: a local writer gets in at once.
  Repository::Options o;
  // An exclusive lock with no waiting time fails at once if the server still holds any lock on the
  // first repository.
  o.exclusive = true;
  o.lock_wait = 0;
  Repository local(dir + "/a", o);
  EXPECT_NO_THROW(local.with([] {}));
}

TEST_F(Server, SignalDuringACallIsAnsweredThenEndsTheServer) {
  Repository::Options o;
  o.create = true;
  Repository(dir + "/repo", o).with([] {});
  // Another process holds the lock, so that the open waits (a safe point for signals).
  int ready[2];
  // The child writes to this pipe once it holds the lock, and the parent reads before it sends its
  // request. Otherwise the server might take the lock first and never wait.
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    Repository::Options x;
    x.exclusive = true;
    Repository r(dir + "/repo", x);
    // enter() without a matching leave keeps the lock held for as long as the child lives.
    r.enter();
    (void)!write(ready[1], "x", 1);
    // The server is in its lock wait once its own attempt, a prepared lock directory beside
    // ours, shows in the repository.
    auto server_waits = [&] {
      for (const auto& e : fs::directory_iterator(dir + "/repo")) {
        std::string n = e.path().filename().string();
        if (n.rfind("lock.exclusive.", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) return true;
      }
      return false;
    };
    while (!server_waits()) usleep(5000);
    // Sent only after the waiting attempt is visible, so the signal arrives during the call and
    // not before it.
    kill(getppid(), SIGTERM);
    // Longer than the server's lock wait of 5 seconds, so the open cannot succeed by getting the
    // lock; the parent normally kills the child well before.
    sleep(30);
    // Leaves without running the destructors and the test framework's exit code that the child
    // copied from the parent.
    _exit(0);
  }
  char c;
  // Installed after the fork, so only the parent has it, and in time, because the child sends
  // nothing until the server waits.
  ScopedSignalHandler term(SIGTERM, raising_handler);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::string out;
  EXPECT_THROW(server->feed(packb(request(1, "open",
                                          {{Value("path"), Value(dir + "/repo")},
                                           {Value("exclusive"), Value(true)},
                                           {Value("lock_wait"), Value(5)}})),
                            out),
               SigTerm);
  // The reply was appended to `out` before the exception left feed(), so it can still be decoded
  // after the throw.
  auto r = decode_all(out);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(error_class(r[0]), "SigTerm");
  // Ends the child's long sleep; waitpid then collects it so that no zombie process remains.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  reset_signals_for_tests();
}

}  // namespace
}  // namespace zelk
