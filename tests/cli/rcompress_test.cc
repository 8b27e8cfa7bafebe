// rcompress as users run it: every object stored again with the wanted compression (and
// size obfuscation), a second run finding nothing to do, the statistics report, and a
// Ctrl-C that commits what was done and stops; the repository stays whole throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/rewrite_fixture.h"
#include "scoped_env.h"
#include "testsupport.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/rcompress_cmd.h"
#include "zelk/manifest.h"
#include "zelk/helpers/signals.h"

namespace zelk::test {
namespace {

// The number after "<label>: " in a report.
int64_t figure(const std::string& report, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("\n" + label + ": (-?[0-9]+)\n"))) return -1;
  return std::stoll(m[1]);
}

class RCompress : public RewriteFixture {
 protected:
  RunResult rcompress(const std::string& spec) { return zelk({"rcompress", "-s", "-C", spec}); }
};

TEST_F(RCompress, StoresEveryObjectAgainOnceAndKeepsTheRepositoryWhole) {
  create("one");
  create("two", {"--chunker-params", "fixed,65536", "-C", "zlib,5"});
  const auto tree = testing_support::snapshot_tree(src);
  const auto before = archives();
  const size_t objects = object_count();
  RunResult r = rcompress("zstd,3");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 22), "\nRecompression stats:\n") << r.out;
  EXPECT_TRUE(has(r.out, "\nFound chunks stats (before processing):\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\nlz4: ")) << r.out;
  EXPECT_TRUE(has(r.out, "\nzlib,5: ")) << r.out;
  EXPECT_TRUE(has(r.out, "\nProcessed chunks stats (after processing):\nzstd,3: ")) << r.out;
  EXPECT_EQ(figure(r.out, "Total"), int64_t(objects));  // the first Total: every object was looked at
  EXPECT_EQ(figure(r.out, "Candidates for recompression"), int64_t(objects));  // the manifest too
  EXPECT_EQ(figure(r.out, "Recompressed and rewritten"), int64_t(objects));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nChange: -?[0-9]+ bytes == [0-9]+\\.[0-9]{2}%\n"))) << r.out;

  // Nothing left to do: only the manifest is put again; the report is still whole.
  r = rcompress("zstd,3");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(figure(r.out, "Candidates for recompression"), 0) << r.out;
  EXPECT_TRUE(has(r.out, "\nSize: previously 0 -> now 0 bytes.\nChange: 0 bytes == n/a\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\nProcessed chunks stats (after processing):\nRecompressed and rewritten: 0\n"
                         "Kept as is: 0\nTotal: 0\n"))
      << r.out;

  EXPECT_EQ(archives(), before);  // same ids: objects keep their ids
  EXPECT_EQ(object_count(), objects);
  expect_verifies();
  for (const std::string name : {"one", "two"}) EXPECT_EQ(extract_diff(name, tree), "") << name;
  expect_no_leaked_references();
}

TEST_F(RCompress, ObfuscationAndAutomaticChoice) {
  create("one");
  const auto tree = testing_support::snapshot_tree(src);
  // "auto" stores the random file uncompressed: those objects stay candidates on every run,
  // are recompressed, keep their key and count as kept.
  RunResult r = rcompress("auto,zstd,10");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = rcompress("auto,zstd,10");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const int64_t none = figure(r.out, "none");
  EXPECT_GT(none, 0) << r.out;
  EXPECT_EQ(figure(r.out, "Candidates for recompression"), none) << r.out;
  EXPECT_EQ(figure(r.out, "Kept as is"), none) << r.out;
  EXPECT_EQ(figure(r.out, "Recompressed and rewritten"), 0) << r.out;

  // An obfuscating wrapper around "auto": what it stored counts as done on the next run
  // (again but for what "auto" leaves uncompressed).
  r = rcompress("obfuscate,2,auto,zstd,3");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "\nobfuscate,2,zstd,3: ")) << r.out;
  r = rcompress("obfuscate,2,auto,zstd,3");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(figure(r.out, "Candidates for recompression"), figure(r.out, "obfuscate,2,none")) << r.out;
  EXPECT_EQ(figure(r.out, "Recompressed and rewritten"), 0) << r.out;

  // Back to plain compression: the padding and its record go.
  r = rcompress("zstd,3");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = rcompress("zstd,3");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(has(r.out, "obfuscate")) << r.out;
  EXPECT_EQ(figure(r.out, "Candidates for recompression"), 0) << r.out;
  expect_verifies();
  EXPECT_EQ(extract_diff("one", tree), "");
  expect_no_leaked_references();
}

// Every live object's compression key and plaintext, read through the library; with `ivs`,
// also the (session id, IV) of each of its AEAD envelopes.
std::map<std::string, std::pair<CompressionKey, std::string>> stored_objects(
    const std::string& repo, std::vector<std::string>* ivs = nullptr) {
  zelk::testing::ScopedEnv scoped;
  scoped.set("ZELK_PASSPHRASE", "secret");
  scoped.set("ZELK_TESTONLY_WEAKEN_KDF", "1");
  std::map<std::string, std::pair<CompressionKey, std::string>> out;
  Repository store(repo, {});
  store.with([&] {
    LocalRepositoryAccess access(store);
    auto manifest = Manifest::load(access, Manifest::NO_OPERATION_CHECK);
    for (const std::string& id : store.list()) {
      const std::string cdata = store.get(id);
      auto [meta, data] = manifest->repo_objs->parse(id, cdata);
      out[id] = {compression_key_of(meta), std::move(data)};
      if (!ivs) continue;
      const size_t l = static_cast<unsigned char>(cdata[0]) | size_t(static_cast<unsigned char>(cdata[1])) << 8;
      for (std::string_view env : {std::string_view(cdata).substr(2, l), std::string_view(cdata).substr(2 + l)})
        ivs->emplace_back(env.substr(2, 30));  // IV and session id
    }
  });
  return out;
}

TEST_F(RCompress, WorkerThreadsStoreWhatOneThreadStores) {
  for (const std::string mode : {"repokey-aes-ocb", "authenticated-blake2"}) {
    SCOPED_TRACE(mode);
    if (mode != "repokey-aes-ocb") {
      repo = cli.dir() + "/repo-" + mode;
      RunResult r = zelk({"rcreate", "--encryption", mode});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Pieces of 4 KiB: several batches, so that reading runs ahead across batch boundaries.
    create("one", {"--chunker-params", "fixed,4096"});
    // "auto" leaves random data uncompressed: those objects stay candidates and are kept.
    create("two", {"-C", "auto,zstd,3", "--files-cache", "disabled"});
    const auto tree = testing_support::snapshot_tree(src);
    const std::string saved = cli.dir() + "/saved-" + mode;
    save_trees({repo}, saved);
    std::map<std::string, std::pair<CompressionKey, std::string>> want;
    std::string want_report;
    for (const char* workers : {"1", "3", "8"}) {
      SCOPED_TRACE(workers);
      restore_trees({repo}, saved);
      RunOptions o = options();
      o.env.emplace_back("ZELK_WORKERS", workers);
      RunResult r = cli.run(zelk_bin(), {"rcompress", "-s", "-C", "auto,zstd,3"}, o);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      ASSERT_GT(figure(r.out, "Recompressed and rewritten"), 250) << r.out;
      ASSERT_GT(figure(r.out, "Kept as is"), 0) << r.out;
      std::vector<std::string> ivs;
      auto got = stored_objects(repo, mode == "repokey-aes-ocb" ? &ivs : nullptr);
      // Envelopes made on several threads: no IV is used twice in a session.
      if (mode == "repokey-aes-ocb") {
        EXPECT_EQ(ivs.size(), 2 * got.size());
      }
      std::sort(ivs.begin(), ivs.end());
      EXPECT_EQ(std::adjacent_find(ivs.begin(), ivs.end()), ivs.end());
      if (want.empty()) {
        want = std::move(got);
        want_report = r.out;
        continue;
      }
      EXPECT_EQ(r.out, want_report);
      EXPECT_TRUE(got == want);
    }
    expect_verifies();
    for (const std::string name : {"one", "two"}) EXPECT_EQ(extract_diff(name, tree), "") << name;
  }
}

TEST_F(RCompress, FullDiskWhileWorkersRunEndsCleanly) {
  create("one", {"--chunker-params", "fixed,65536"});
  const auto tree = testing_support::snapshot_tree(src);
  const size_t objects = object_count();
  ASSERT_GT(objects, 20u);
  // The disk fills up after a few rewritten objects, with more on the worker threads.
  RunOptions o = options();
  o.env.emplace_back("ZELK_WORKERS", "4");
  o.env.emplace_back("ZELK_TESTPROG_FAULTS", "fail:write:/data/:ENOSPC:10:-1");
  RunResult r = cli.run(testprog("faultzelk"), {"rcompress", "-C", "zstd,3"}, o);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
  expect_verifies();
  EXPECT_EQ(extract_diff("one", tree), "");
  // Nothing of the failed run was committed: a new run does all of it.
  r = rcompress("zstd,3");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(figure(r.out, "Recompressed and rewritten"), int64_t(objects)) << r.out;
  expect_verifies();
  expect_no_leaked_references();
}

TEST_F(RCompress, CtrlCCommitsTheFirstBatchAndStops) {
  // Small pieces, so that the candidates fill several batches of 100.
  create("one", {"--chunker-params", "fixed,4096"});
  const auto tree = testing_support::snapshot_tree(src);
  const size_t objects = object_count();
  ASSERT_GT(objects, 250u);
  const auto txn = transaction_id();
  int rc;
  {
    zelk::testing::ScopedEnv scoped;
    testing_support::isolate_zelk_env(scoped, base);
    SigIntScope manager;
    ::raise(SIGINT);
    Archiver archiver;
    ParsedArgs args = archiver.parse_args({"zelk", "rcompress", "-C", "zstd,3", "-r", repo});
    rc = archiver.run(args);
  }
  sig_int().reset_for_tests();
  reset_signals_for_tests();
  EXPECT_EQ(rc, 2);
  // Committed (with compaction), holding the first batch.
  ASSERT_TRUE(txn && transaction_id());
  EXPECT_GT(*transaction_id(), *txn);
  RunResult r = rcompress("zstd,3");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(figure(r.out, "Candidates for recompression"), int64_t(objects) - 100) << r.out;
  expect_verifies();
  EXPECT_EQ(extract_diff("one", tree), "");
}

}  // namespace
}  // namespace zelk::test
