// The transfer command run as a real process: between related repositories of the current
// format (only missing chunks copied, reruns skip, dry runs write nothing), its refusals
// (unrelated keys, unknown or unfitting upgraders) with the destination unchanged, and the
// upgrade of a version-1 repository made by the test-only writer. Deleting what was
// transferred gives the destination back its earlier objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "cli/cli_helper.h"
#include "cli/v1repo_helper.h"
#include "scoped_env.h"
#include "tree_diff.h"
#include "zelk/archive.h"
#include "zelk/compress.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/time.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"
#include "zelk/repository_interface.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::DiffOptions;
using testing_support::format_diff;
using testing_support::snapshot_tree;
using testing_support::TreeSnapshot;

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    // The in-process inspections below use the library's store, which logs.
    ensure_logging();
  }

  // `env` adds to (or replaces) the variables below.
  RunResult zelk(const std::vector<std::string>& args, const std::string& repo = "dst", std::string cwd = "",
                 const std::vector<std::pair<std::string, std::string>>& env = {}) const {
    if (cwd.empty()) cwd = work;
    fs::create_directories(cwd);
    RunOptions o;
    o.env = {{"ZELK_PASSPHRASE", "secret"},
             {"ZELK_REPO", path(repo)},
             {"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"},
             {"TZ", "UTC"}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.cwd = cwd;
    o.timeout_seconds = 120;
    return cli.run(zelk_bin(), args, o);
  }
  std::string path(const std::string& name) const { return cli.dir() + "/" + name; }
  void ok(const std::vector<std::string>& args, const std::string& repo = "dst") const {
    RunResult r = zelk(args, repo);
    ASSERT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << "\n" << r.out << r.err;
  }
  RunResult transfer(std::vector<std::string> extra = {}, const std::string& src = "src") const {
    std::vector<std::string> a = {"transfer", "--other-repo", path(src)};
    a.insert(a.end(), extra.begin(), extra.end());
    return zelk(a);
  }

  // What must stay the same when a run writes nothing: the last transaction and every object.
  struct RepoState {
    std::optional<uint64_t> txn;
    std::set<std::string> ids;
    bool operator==(const RepoState&) const = default;
  };
  RepoState state(const std::string& repo = "dst") const {
    RepoState s;
    Repository::Options o;
    o.exclusive = true;
    Repository r(path(repo), o);
    r.enter();
    LocalRepositoryAccess a(r);
    for (const std::string& id : a.list()) s.ids.insert(id);
    s.txn = r.get_transaction_id();
    r.exit();
    return s;
  }

  std::vector<std::string> names(const std::string& repo = "dst") const {
    RunResult r = zelk({"rlist", "--short"}, repo);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TreeSnapshot extracted(const std::string& archive, const std::string& repo, const std::string& sub) const {
    std::string dest = path("x-" + repo + "-" + archive);
    fs::remove_all(dest);
    RunResult r = zelk({"extract", archive}, repo, dest);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return snapshot_tree(dest + "/" + sub);
  }

  void expect_check_clean(const std::string& repo = "dst") const {
    RunResult r = zelk({"check", "--verify-data"}, repo);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // Deleting the transferred archives and compacting leaves exactly the objects of `before`.
  void expect_delete_restores(const RepoState& before, const std::string& pattern) const {
    ok({"delete", "-a", pattern});
    ok({"compact"});
    EXPECT_EQ(state().ids, before.ids) << "objects left over or lost after deleting the transferred archives";
    expect_check_clean();
  }

  CliEnv cli;
  const std::string work = cli.dir() + "/work";
};

// Two archives of the shared fixture tree (hard links, symlinks, holes, xattrs...) between
// repositories of different AEAD keys; the destination already holds an archive of its own
// that shares chunks with them.
TEST_F(Transfer, RelatedRepositories) {
  const std::string tree = work + "/tree";
  fs::create_directories(tree);
  testing_support::FixtureInfo info = testing_support::build_fixture_tree(tree);
  ok({"rcreate", "-e", "repokey-aes-ocb"}, "src");
  ok({"create", "a1", "tree"}, "src");
  testing_support::tree_diff_detail::write_file(tree + "/added", std::string(300000, 'x') + "added");
  ok({"create", "a2", "tree"}, "src");
  ok({"rcreate", "-e", "repokey-chacha20-poly1305", "--other-repo", path("src")});
  ok({"create", "own", "tree/regular"});
  const RepoState before = state();

  RunResult dry = transfer({"--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_TRUE(has(dry.out, "a1: incomplete, transfer_size: ")) << dry.out;
  EXPECT_TRUE(has(dry.out, "a2: incomplete, transfer_size: ")) << dry.out;
  EXPECT_EQ(state(), before) << "a dry run wrote to the destination";

  RunResult r = transfer();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "a1: copying archive to destination repo...\na1: finished. transfer_size: ")) << r.out;
  EXPECT_TRUE(has(r.out, "a2: copying archive to destination repo...\na2: finished. transfer_size: ")) << r.out;
  // The added file is the only new content of a2.
  EXPECT_TRUE(has(r.out, "a2: finished. transfer_size: 300.0")) << r.out;
  // Listed by time: the transferred archives keep the source's times.
  EXPECT_EQ(names(), (std::vector<std::string>{"a1", "a2", "own"}));

  const RepoState after = state();
  RunResult again = transfer();
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "a1: archive is already present in destination repo, skipping.\n"
            "a2: archive is already present in destination repo, skipping.\n");
  RunResult dry2 = transfer({"-n"});
  ASSERT_EQ(dry2.exit_code, 0) << dry2.err;
  EXPECT_EQ(dry2.out, "a1: completed\na2: completed\n");
  EXPECT_EQ(state(), after);

  // The archive filters select source archives.
  RunResult one = transfer({"-n", "-a", "sh:*2"});
  EXPECT_EQ(one.out, "a2: completed\n");

  DiffOptions opts;
  opts.acls = info.acls;
  opts.xattrs = info.xattrs;
  opts.atime = false;  // extraction reads the links' targets
  for (const std::string a : {"a1", "a2"}) {
    SCOPED_TRACE(a);
    auto d = testing_support::diff_snapshots(extracted(a, "src", "tree"), extracted(a, "dst", "tree"), opts);
    EXPECT_TRUE(d.empty()) << format_diff(d);
  }
  RunResult src_times = zelk({"rlist", "--format", "{archive} {time} {comment}{NL}"}, "src");
  RunResult dst_times = zelk({"rlist", "--format", "{archive} {time} {comment}{NL}", "-a", "sh:a*"});
  EXPECT_EQ(dst_times.out, src_times.out);
  expect_check_clean();

  expect_delete_restores(before, "sh:a*");
}

// Refusals end with exit code 2 before anything is written to the destination.
TEST_F(Transfer, RefusalsLeaveTheDestinationUnchanged) {
  const std::string tree = work + "/tree";
  fs::create_directories(tree);
  testing_support::tree_diff_detail::write_file(tree + "/f", "contents\n");
  ok({"rcreate", "-e", "repokey-aes-ocb"}, "src");
  ok({"create", "a1", "tree"}, "src");
  ok({"rcreate", "-e", "repokey-aes-ocb", "--other-repo", path("src")}, "related");
  ok({"rcreate", "-e", "repokey-blake2-aes-ocb"}, "blake2");
  ok({"rcreate", "-e", "repokey-aes-ocb"}, "unrelated");

  struct Case {
    std::string dst;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blake2", {"--other-repo", path("src")},
       "You must keep the same ID hash ([HMAC-]SHA256 or BLAKE2b) or deduplication will break. Use a related "
       "repository!"},
      {"unrelated", {"--other-repo", path("src")},
       "You must use the same chunker secret or deduplication will break. Use a related repository!"},
      {"related", {}, "missing source repository, please use --other-repo or ZELK_OTHER_REPO env var!"},
      {"related", {"--other-repo", path("src"), "--upgrader", "Frob"}, "No such upgrader: Frob"},
      // Version-1 layouts read into version-2 data would cut two bytes off every chunk.
      {"related", {"--other-repo", path("src"), "--upgrader", "From12To20"},
       "The upgrader From12To20 is for version 1 repositories, but the source repository has version 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RepoState before = state(c.dst);
    std::vector<std::string> args = {"transfer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zelk(args, c.dst);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(state(c.dst), before);
  }
}

// Wrong passphrases and damaged keys give the errors of unlocking the source first and the
// destination after it, whichever of the two fails (the two key derivations run at once).
TEST_F(Transfer, KeyFailuresComeSourceFirst) {
  const std::string tree = work + "/tree";
  fs::create_directories(tree);
  testing_support::tree_diff_detail::write_file(tree + "/f", "contents\n");
  const std::vector<std::pair<std::string, std::string>> src_pass = {{"ZELK_PASSPHRASE", "src-pass"}};
  auto setup = [&](const std::vector<std::string>& args, const std::string& repo,
                   std::vector<std::pair<std::string, std::string>> env) {
    RunResult r = zelk(args, repo, "", env);
    ASSERT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << "\n" << r.out << r.err;
  };
  setup({"rcreate", "-e", "keyfile-aes-ocb"}, "src", src_pass);
  setup({"create", "a1", "tree"}, "src", src_pass);
  setup({"rcreate", "-e", "repokey-chacha20-poly1305", "--other-repo", path("src")}, "dst", src_pass);
  setup({"key", "change-passphrase"}, "dst", {{"ZELK_PASSPHRASE", "src-pass"}, {"ZELK_NEW_PASSPHRASE", "dst-pass"}});
  std::string key_file;
  for (const auto& e : fs::recursive_directory_iterator(cli.dir() + "/base"))
    if (e.is_regular_file() && read_file(e.path().string()).starts_with("ZELK_KEY ")) key_file = e.path().string();
  ASSERT_FALSE(key_file.empty());
  const std::string key_text = read_file(key_file);
  const std::string damaged = path("damaged.key"), missing = path("missing.key");
  testing_support::tree_diff_detail::write_file(damaged, key_text.substr(0, key_text.find('\n') + 1) + "@@@@\n");

  const std::string wrong =
      "passphrase supplied in ZELK_PASSPHRASE, by ZELK_PASSCOMMAND or via ZELK_PASSPHRASE_FD is incorrect.";
  const std::string unsupported = "Your zelk key is stored in an unsupported format. Try using a newer version of zelk.";
  struct Case {
    std::string what, dst, passphrase, key_file, error;
  };
  const std::vector<Case> cases = {
      {"source passphrase wrong", "dst", "dst-pass", "", wrong},
      {"destination passphrase wrong", "dst", "src-pass", "", wrong},
      {"both passphrases wrong", "dst", "other", "", wrong},
      {"source passphrase wrong, no destination", "nope", "dst-pass", "", wrong},
      {"no destination", "nope", "src-pass", "", "Repository " + path("nope") + " does not exist."},
      {"source key damaged", "dst", "dst-pass", damaged, unsupported},
      {"source key damaged, destination passphrase wrong", "dst", "src-pass", damaged, unsupported},
      {"source key missing, destination passphrase wrong", "dst", "src-pass", missing,
       "[Errno 2] No such file or directory: '" + missing + "'"},
  };
  const RepoState before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> env = {{"ZELK_PASSPHRASE", c.passphrase}};
    if (!c.key_file.empty()) env.emplace_back("ZELK_KEY_FILE", c.key_file);
    RunResult r = zelk({"transfer", "--other-repo", path("src")}, c.dst, "", env);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
  }
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(path("nope")));
}

// Copies made on worker threads give the destination what one thread gives: the same items and
// chunk lists, archive statistics and cache references, and a clean check. The 4 KiB pieces
// repeat within a file and across files, so that a chunk comes again while its first copy is
// still on its way. A source object that does not decrypt fails the same way with workers as
// without, and leaves the destination as it was.
TEST_F(Transfer, WorkersStoreWhatOneThreadStores) {
  const std::string tree = work + "/tree";
  fs::create_directories(tree);
  uint64_t seed = 88172645463325252ull;
  auto block = [&] {
    std::string b(4096, '\0');
    for (char& c : b) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      c = static_cast<char>(seed);
    }
    return b;
  };
  const std::string a = block();
  std::string rep, twin, unique;
  for (int i = 0; i < 60; ++i) rep += a + block();
  for (int i = 0; i < 100; ++i) twin += block();
  for (int i = 0; i < 150; ++i) unique += block();
  using testing_support::tree_diff_detail::write_file;
  write_file(tree + "/rep", rep);
  write_file(tree + "/twin1", twin);
  write_file(tree + "/twin2", twin);
  write_file(tree + "/small", "small\n");
  ok({"rcreate", "-e", "repokey-aes-ocb"}, "src");
  ok({"create", "--chunker-params", "fixed,4096", "a1", "tree"}, "src");
  write_file(tree + "/unique", unique + a);
  ok({"create", "--chunker-params", "fixed,4096", "a2", "tree"}, "src");

  const std::vector<std::pair<std::string, std::string>> one = {{"ZELK_WORKERS", "1"}},
                                                         many = {{"ZELK_WORKERS", "4"}};
  auto transfer_into = [&](const std::string& dst, const std::vector<std::pair<std::string, std::string>>& env) {
    ok({"rcreate", "-e", "repokey-chacha20-poly1305", "--other-repo", path("src")}, dst);
    return zelk({"transfer", "--other-repo", path("src")}, dst, "", env);
  };
  RunResult r1 = transfer_into("one", one), r4 = transfer_into("many", many);
  ASSERT_EQ(r1.exit_code, 0) << r1.err;
  ASSERT_EQ(r4.exit_code, 0) << r4.err;
  EXPECT_EQ(r4.out, r1.out);
  auto doc = [&](const std::vector<std::string>& args, const std::string& repo) {
    RunResult r = zelk(args, repo);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  };
  for (const std::string name : {"a1", "a2"}) {
    SCOPED_TRACE(name);
    json items = doc({"debug", "dump-archive", name, "-"}, "one")["_items"];
    ASSERT_TRUE(items.is_array());
    EXPECT_EQ(doc({"debug", "dump-archive", name, "-"}, "many")["_items"], items);
    json stats = doc({"info", "--json", "-a", name}, "one")["archives"][0]["stats"];
    ASSERT_FALSE(stats.is_null());
    EXPECT_EQ(doc({"info", "--json", "-a", name}, "many")["archives"][0]["stats"], stats);
  }
  json cache_stats = doc({"rinfo", "--json"}, "one")["cache"]["stats"];
  ASSERT_FALSE(cache_stats.is_null());
  EXPECT_EQ(doc({"rinfo", "--json"}, "many")["cache"]["stats"], cache_stats);
  expect_check_clean("one");
  expect_check_clean("many");

  // A data piece of the source damaged inside its envelope (the store's own checks pass), then
  // (the first mended) another one damaged in its segment entry, which the store's read finds:
  // on the workers that read comes out as it does on one thread.
  std::vector<std::string> big;
  {
    Repository::Options o;
    Repository store(path("src"), o);
    store.enter();
    LocalRepositoryAccess access(store);
    for (const std::string& id : access.list())
      if (store.get(id).size() > 4096) big.push_back(id);
    store.exit();
  }
  ASSERT_GT(big.size(), 100u);
  std::sort(big.begin(), big.end());
  // Rewrites one object: `damage` is given the stored bytes (envelope) or, with `in_segment`,
  // the bytes of its segment file.
  auto damage_object = [&](const std::string& id, bool in_segment, const std::function<void(std::string&)>& damage) {
    Repository::Options o;
    o.exclusive = true;
    Repository store(path("src"), o);
    store.enter();
    if (!in_segment) {
      std::string obj = store.get(id);
      damage(obj);
      store.put(id, obj);
      store.commit(false);
    } else {
      std::optional<Repository::LowLevelEntry> found;
      auto scan = store.scan_low_level();
      while (auto e = scan.next())
        if (e->id == id && e->tag == TAG_PUT2) found = e;
      ASSERT_TRUE(found.has_value());
      const std::string seg = store.io().segment_filename(found->segment);
      std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
      // Flipped, not overwritten: a fixed byte is already there in one run of 256.
      const std::streamoff at = std::streamoff(found->offset + 49 + 100);
      f.seekg(at);
      const char was = char(f.get());
      f.seekp(at);
      f.put(char(was ^ 0x5a));
      ASSERT_TRUE(f.good());
    }
    store.exit();
  };
  auto put_object = [&](const std::string& id, const std::string& obj) {
    Repository::Options o;
    o.exclusive = true;
    Repository store(path("src"), o);
    store.enter();
    store.put(id, obj);
    store.commit(false);
    store.exit();
  };
  const std::string envelope_id = big[big.size() / 2], entry_id = big[big.size() / 3];
  // The item stream piece of a2: the last object stored before its item_ptrs chunk and its
  // record (the manifest aside).
  std::string piece_id;
  {
    Repository::Options o;
    Repository store(path("src"), o);
    store.enter();
    std::vector<std::string> puts;
    auto scan = store.scan_low_level();
    while (auto e = scan.next())
      if (e->tag == TAG_PUT2 && *e->id != std::string(32, '\0')) puts.push_back(*e->id);
    ASSERT_GE(puts.size(), 3u);
    piece_id = puts[puts.size() - 3];
    store.exit();
  }
  std::string original, original_entry;
  damage_object(envelope_id, false, [&](std::string& obj) {
    original = obj;
    obj[obj.size() - 100] ^= 1;
  });
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"envelope", "IntegrityError: Data integrity error: Chunk " + bin_to_hex(envelope_id) +
                       ": Could not decrypt [Authentication failed]"},
      {"entry", "IntegrityError: Data integrity error: Segment entry hash mismatch [segment "},
      {"items", "IntegrityError: Data integrity error: Chunk " + bin_to_hex(piece_id) +
                    ": Could not decrypt [Authentication failed]"}};
  for (const auto& [kind, error] : damages) {
    SCOPED_TRACE(kind);
    if (kind == "entry") {
      put_object(envelope_id, original);
      damage_object(entry_id, false, [&](std::string& obj) { original_entry = obj; });
      damage_object(entry_id, true, {});
    } else if (kind == "items") {
      put_object(entry_id, original_entry);
      damage_object(piece_id, false, [&](std::string& obj) { obj[obj.size() / 2] ^= 1; });
    }
    std::vector<RunResult> failed;
    for (const auto& env : {one, many}) {
      const std::string dst = "damaged-" + kind + env[0].second;
      ok({"rcreate", "-e", "repokey-chacha20-poly1305", "--other-repo", path("src")}, dst);
      failed.push_back(zelk({"transfer", "--other-repo", path("src")}, dst, "", env));
    }
    // The archives before the damaged one are committed, that one is not, in both (the archive
    // records' ids differ: they hold the time of the transfer).
    const RepoState s1 = state("damaged-" + kind + "1"), s4 = state("damaged-" + kind + "4");
    EXPECT_EQ(s4.txn, s1.txn);
    EXPECT_EQ(s4.ids.size(), s1.ids.size());
    EXPECT_EQ(names("damaged-" + kind + "4"), names("damaged-" + kind + "1"));
    EXPECT_LT(names("damaged-" + kind + "1").size(), 2u) << failed[0].out << failed[0].err;
    EXPECT_NE(failed[0].exit_code, 0);
    EXPECT_EQ(failed[1].exit_code, failed[0].exit_code);
    EXPECT_EQ(failed[1].out, failed[0].out);
    // The same error (the traces beside it show other threads and process ids).
    auto error_line = [](const std::string& err) {
      std::istringstream in(err);
      for (std::string l; std::getline(in, l);)
        if (l.starts_with("IntegrityError: ")) return l;
      return std::string();
    };
    EXPECT_TRUE(error_line(failed[0].err).starts_with(error)) << failed[0].err;
    EXPECT_EQ(error_line(failed[1].err), error_line(failed[0].err)) << failed[1].err;
  }
}

// ---- version 1 ----

constexpr int64_t kMtime = 1600000000123456789;

Value::Map v1_item(std::initializer_list<std::pair<const char*, Value>> kv) {
  Value::Map m;
  for (const auto& [k, v] : kv) m.emplace_back(Value(k), v);
  return m;
}

struct V1Fixture {
  std::string file1 = std::string(70000, 'a') + "first file";
  std::string chunk2 = "a second chunk of the first file, kept by zlib in the old headerless form";
  std::string obf = std::string(5000, 'o') + "obfuscated";
  std::string obfz = std::string(3000, 'z') + "obfuscated zlib";
  std::string obf_id, obfz_id;
};

// A version-1 repository: a directory, a hard-link master and its slave, a symlink whose
// target is in `source`, files in each stored layout (nil user and group, an unknown key),
// and a part file that must not arrive.
V1Fixture write_v1_fixture(const std::string& repo, const std::string& mode) {
  V1Fixture f;
  V1RepoWriter w(repo, mode);
  const Value uid(int64_t(::getuid())), gid(int64_t(::getgid())), t(kMtime), none;
  Value c1 = w.put_chunk(f.file1, V1Layout::Plain, "lz4");
  Value c2 = w.put_chunk(f.chunk2, V1Layout::LegacyZlib);
  Value c3 = w.put_chunk(f.obf, V1Layout::Obfuscated, "zstd");
  Value c4 = w.put_chunk(f.obfz, V1Layout::ObfuscatedZlib);
  Value c5 = w.put_chunk("stored without compression", V1Layout::Plain, "none");
  f.obf_id = c3.as_list()[0].as_bytes().data;
  f.obfz_id = c4.as_list()[0].as_bytes().data;
  std::vector<Value::Map> items = {
      v1_item({{"path", Value("tree")}, {"mode", Value(int64_t(S_IFDIR | 0755))}, {"uid", uid}, {"gid", gid},
               {"user", none}, {"group", none}, {"mtime", t}, {"atime", t}}),
      v1_item({{"path", Value("tree/file1")}, {"mode", Value(int64_t(S_IFREG | 0644))}, {"uid", uid}, {"gid", gid},
               {"user", none}, {"group", none}, {"mtime", t}, {"atime", t}, {"hardlink_master", Value(true)},
               {"chunks", Value(Value::List{c1, c2})}, {"nlink", Value(int64_t(2))}}),
      v1_item({{"path", Value("tree/link1")}, {"mode", Value(int64_t(S_IFREG | 0644))}, {"uid", uid}, {"gid", gid},
               {"user", none}, {"group", none}, {"mtime", t}, {"atime", t}, {"source", Value("tree/file1")}}),
      v1_item({{"path", Value("tree/sym")}, {"mode", Value(int64_t(S_IFLNK | 0777))}, {"uid", uid}, {"gid", gid},
               {"mtime", t}, {"source", Value("file1")}}),
      v1_item({{"path", Value("tree/obf")}, {"mode", Value(int64_t(S_IFREG | 0600))}, {"uid", uid}, {"gid", gid},
               {"mtime", t}, {"atime", t}, {"hardlink_master", Value(false)}, {"chunks", Value(Value::List{c3, c4, c5})}}),
      v1_item({{"path", Value("tree/big.zelk_part")}, {"mode", Value(int64_t(S_IFREG | 0644))}, {"uid", uid},
               {"gid", gid}, {"mtime", t}, {"part", Value(int64_t(1))}, {"chunks", Value(Value::List{c5})}}),
  };
  Value::Map record = {
      {Value("cmdline"), Value(Value::List{Value("zelk"), Value("create"), Value("::a1"), Value("my tree")})},
      {Value("hostname"), Value("oldhost")},
      {Value("username"), Value("olduser")},
      {Value("time"), Value("2020-09-13T12:26:40.123456")},
      {Value("time_end"), Value("2020-09-13T12:26:41.000001")},
      {Value("chunker_params"), Value(Value::List{Value(19), Value(23), Value(21), Value(4095)})},
      {Value("comment"), Value("from version 1")},
  };
  w.add_archive("a1", items, record);
  w.finish();
  return f;
}

// The tree the fixture's archive holds, made on disk.
void write_expected_tree(const std::string& root, const V1Fixture& f) {
  using testing_support::tree_diff_detail::set_times;
  using testing_support::tree_diff_detail::write_file;
  fs::create_directories(root + "/tree");
  write_file(root + "/tree/file1", f.file1 + f.chunk2, 0644);
  ASSERT_EQ(::link((root + "/tree/file1").c_str(), (root + "/tree/link1").c_str()), 0);
  ASSERT_EQ(::symlink("file1", (root + "/tree/sym").c_str()), 0);
  write_file(root + "/tree/obf", f.obf + f.obfz + "stored without compression", 0600);
  for (const char* p : {"/tree/file1", "/tree/obf", "/tree/sym", "/tree"}) set_times(root + p, kMtime, kMtime);
}

class TransferV1 : public Transfer, public ::testing::WithParamInterface<std::string> {};

TEST_P(TransferV1, UpgradesVersion1Repository) {
  const std::string mode = GetParam();
  const V1Fixture f = write_v1_fixture(path("src"), mode);
  ok({"rcreate", "-e", mode == "none" ? "none" : "repokey-aes-ocb", "--other-repo", path("src")});
  const RepoState before = state();

  RunResult noop = transfer();
  EXPECT_EQ(noop.exit_code, 2) << noop.out << noop.err;
  EXPECT_TRUE(has(noop.err, "To transfer from a zelk 1.x repo, you need to use: --upgrader=From12To20")) << noop.err;
  EXPECT_EQ(state(), before);

  RunResult dry = transfer({"--upgrader", "From12To20", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_TRUE(has(dry.out, "a1: incomplete, transfer_size: ")) << dry.out;
  EXPECT_EQ(state(), before);

  RunResult r = transfer({"--upgrader=From12To20"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "a1: finished. transfer_size: ")) << r.out;
  expect_check_clean();

  const std::string expected = path("expected");
  write_expected_tree(expected, f);
  DiffOptions opts;
  opts.atime = false;
  auto d = testing_support::diff_snapshots(snapshot_tree(expected + "/tree"), extracted("a1", "dst", "tree"), opts);
  EXPECT_TRUE(d.empty()) << format_diff(d);

  RunResult ls = zelk({"list", "a1", "--format", "{path} {hlid} {num_chunks} {target}{NL}"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  const std::string hlid = bin_to_hex(hardlink_id_from_path("tree/file1").data);
  EXPECT_EQ(ls.out,
            "tree  0 \n"
            "tree/file1 " + hlid + " 2 \n"
            "tree/link1 " + hlid + " 2 \n"
            "tree/sym  0 file1\n"
            "tree/obf  3 \n");

  // The record and the stored chunks as the destination holds them.
  {
    zelk::testing::ScopedEnv env{{"ZELK_BASE_DIR", path("inspect")}, {"ZELK_PASSPHRASE", "secret"},
                                 {"ZELK_TESTONLY_WEAKEN_KDF", "1"}};
    Repository::Options o;
    o.exclusive = true;
    Repository repo(path("dst"), o);
    repo.enter();
    LocalRepositoryAccess access(repo);
    auto manifest = Manifest::load(access, Manifest::NO_OPERATION_CHECK);
    Archive a(*manifest, "a1");
    EXPECT_EQ(a.metadata.time(), "2020-09-13T12:26:40.123456+00:00");
    EXPECT_EQ(a.metadata.time_end(), "2020-09-13T12:26:41.000001+00:00");
    EXPECT_EQ(a.metadata.command_line(), "zelk create ::a1 'my tree'");
    EXPECT_EQ(a.metadata.comment(), "from version 1");
    EXPECT_EQ(a.metadata.hostname(), "oldhost");
    EXPECT_EQ(a.metadata.get("chunker_params"),
              Value(Value::List{Value("buzhash"), Value(19), Value(23), Value(21), Value(4095)}));
    EXPECT_EQ(manifest->archives.get("a1").ts, parse_timestamp("2020-09-13T12:26:40.123456+00:00"));
    for (const auto& [id, padding, plain] : {std::tuple{f.obf_id, 77, f.obf}, std::tuple{f.obfz_id, 13, f.obfz}}) {
      std::string cdata = access.get(id);
      StableDict meta = manifest->repo_objs->parse_meta(id, cdata);
      auto [m, stored] = manifest->repo_objs->parse(id, cdata, false);
      const int64_t csize = meta.at(Value("csize")).as_int();
      EXPECT_EQ(csize, int64_t(stored.size()));
      EXPECT_EQ(meta.at(Value("psize")).as_int(), csize - padding);
      EXPECT_EQ(stored.substr(stored.size() - padding), std::string(padding, '\0'));
      EXPECT_EQ(meta.at(Value("clevel")).as_int(), Compressor::NO_LEVEL);
      EXPECT_FALSE(meta.contains(Value("olevel")));
      EXPECT_EQ(manifest->repo_objs->parse(id, cdata).second, plain);
    }
    repo.exit();
  }

  // The slave's references are released with the archive, no more and no fewer.
  expect_delete_restores(before, "sh:a1");
}

INSTANTIATE_TEST_SUITE_P(Modes, TransferV1, ::testing::Values("repokey", "none"));

}  // namespace
}  // namespace zelk::test
