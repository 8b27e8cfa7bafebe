// The maintenance commands check, compact and config run as real processes on repositories
// that the library fills in-process: healthy and damaged stores, repair and its confirmation,
// partial checks, compaction after deletes, and reading, setting, deleting and listing config
// values with the validators' refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "cli/cli_helper.h"
#include "scoped_env.h"
#include "zelk/archive.h"
#include "zelk/cache.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// Total size of the segment files: what the repository occupies on disk.
uintmax_t data_size(const std::string& repo) {
  // Only regular files count, so the directories between them add nothing to the total.
  uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(repo + "/data"))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Fixture in which the library, inside the test process, and the zelk programs, as child
// processes, work on the same repository. The member order matters: scoped and repo are built from
// env.dir(), so env has to be declared first, and it is destroyed last, which removes the
// directory only after the environment variables are restored.
struct Maint : ::testing::Test {
  CliEnv env;
  // The library used in-process sees the same per-user directories as the programs.
  zelk::testing::ScopedEnv scoped{{"ZELK_BASE_DIR", env.dir() + "/base"},
                                  {"HOME", env.dir() + "/base"},
                                  {"XDG_CONFIG_HOME", env.dir() + "/base/.config"},
                                  {"XDG_CACHE_HOME", env.dir() + "/base/.cache"},
                                  {"ZELK_TESTONLY_WEAKEN_KDF", "1"},
                                  {"ZELK_PASSPHRASE", "secret"}};
  // Just a path at this point. The repository comes into being through rcreate() or through a
  // Repository opened with the create option.
  std::string repo = env.dir() + "/repo";

  void SetUp() override {
    // The library calls below run in this process and need its logging; ensure_logging() returns
    // at once when an earlier test has already set it up.
    ensure_logging();
  }
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    // Added after the caller's own pairs, and CliEnv::run lets the last pair of a name win, so the
    // passphrase is "secret" whatever the caller passes.
    o.env.emplace_back("ZELK_PASSPHRASE", "secret");
    return env.run(zelk_bin(), args, o);
  }
  // Goes through zelk(), so the passphrase is added here too. With no stdin_data the program finds
  // its standard input at the end at once.
  RunResult zelk_env(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> e,
                     std::string stdin_data = {}) const {
    RunOptions o;
    o.env = std::move(e);
    o.stdin_data = std::move(stdin_data);
    return zelk(args, o);
  }
  // ASSERT_EQ leaves only this helper, not the calling test; a failed creation is recorded here
  // and shows up again in whatever the test does next.
  void rcreate(const std::string& mode = "repokey-aes-ocb") {
    RunResult r = zelk({"rcreate", "-e", mode, "-r", repo});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  template <class F>
  void with_store(F&& f) {
    // Opens the repository for this one call and drops the Repository object on return, so the
    // lambda works on a freshly opened store each time. Keep runs of the zelk program outside the
    // lambda, because the store is opened for exclusive use.
    Repository::Options o;
    o.exclusive = true;
    Repository store(repo, o);
    store.with([&] { f(store); });
  }
  // Saves an archive of `files` small files through the engine; the id of the first file's chunk.
  std::string make_archive(const std::string& name, int files) {
    // Filled by reference from inside the lambda, because with_store() passes no result on. It
    // stays empty when files is 0.
    std::string first_chunk;
    with_store([&](Repository& store) {
      LocalRepositoryAccess access(store);
      auto manifest = Manifest::load(access, {Manifest::Operation::WRITE});
      LocalCache cache(*manifest);
      ArchiveOptions ao;
      ao.create = true;
      Archive a(*manifest, name, &cache, ao);
      for (int i = 0; i < files; ++i) {
        Item it{{"path", "data/" + name + "/file" + std::to_string(i)}, {"mtime", int64_t{i} * 1000},
                {"mode", 0100600}};
        // The text holds both the archive name and the number, such as "one contents of file 0",
        // so every file has its own chunk and damaging or deleting one chunk touches a single
        // file.
        std::string data = name + " contents of file " + std::to_string(i);
        // The id is computed from the plain contents with the repository's own key, so it is the
        // id under which the object is later found by damage_object() or delete_().
        std::string id = manifest->key->id_hash(data);
        if (i == 0) first_chunk = id;
        it.set_chunks({cache.add_chunk(id, StableDict(), data, a.stats)});
        it.set_size(static_cast<int64_t>(data.size()));
        a.add_item(it);
      }
      // The archive was given a pointer to the cache, so it is saved first and the cache closed
      // afterwards.
      a.save();
      cache.close();
    });
    return first_chunk;
  }
  // Flips one data byte of the stored object `id` in its segment file.
  void damage_object(const std::string& id) {
    // Finds where the object lies by scanning the segments inside with_store(), then changes the
    // file directly once the store is closed, so the library has no part in the change and cannot
    // adjust its checksums to it.
    std::string file;
    uint64_t offset = 0;
    with_store([&](Repository& store) {
      auto scan = store.scan_low_level();
      // Entries without an id are passed over. The scan does not stop at a hit, so if the id turns
      // up more than once, the last entry scanned is the one that gets damaged.
      while (auto e = scan.next())
        if (e->id && *e->id == id) {
          file = store.io().segment_filename(e->segment);
          offset = e->offset;
        }
    });
    ASSERT_FALSE(file.empty());
    // Opening for input as well as output keeps the file's contents; output alone would truncate
    // the segment.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // For an entry at offset 8 the byte changed is at 8 + 49 + 4 = 61. Damage inside the header
    // could make the entry unreadable as a whole, which is a different case from bad data.
    const std::streamoff at = static_cast<std::streamoff>(offset) + 49 + 4;  // past the PUT2 header
    f.seekg(at);
    char c = 0;
    f.get(c);
    // Reading moved the position one byte on, and a file stream needs a seek between a read and a
    // write. XOR with a value other than zero is sure to change the byte.
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x5a));
  }
};

// Answers the repair question through the environment, so the tests that are not about the
// question need no standard input.
const std::vector<std::pair<std::string, std::string>> kYes{{"ZELK_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES"}};

TEST_F(Maint, CheckHealthyRepositoryAndOptionConflicts) {
  rcreate();
  make_archive("one", 20);
  make_archive("two", 5);
  // The last entry shows that --older goes together with --repository-only, unlike the archive
  // filters in the conflict table below.
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{
           {}, {"--verify-data"}, {"--repository-only"}, {"--archives-only"}, {"--repository-only", "--older", "1d"}}) {
    std::vector<std::string> args = {"check", "--info", "-r", repo};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = zelk(args);
    SCOPED_TRACE(::testing::PrintToString(extra));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Only the first option of each list is looked at, so a new entry must put --repository-only
    // or --archives-only first. An empty list or --verify-data expects both parts to run.
    const bool repo_part = extra.empty() || extra[0] != "--archives-only";
    const bool archive_part = extra.empty() || extra[0] != "--repository-only";
    // Compared with the flag instead of just expected, so the message must also be absent when its
    // part was left out. Both lines need --info to be seen.
    EXPECT_EQ(has(r.err, "Finished full repository check, no problems found."), repo_part) << r.err;
    EXPECT_EQ(has(r.err, "Archive consistency check complete, no problems found."), archive_part) << r.err;
  }
  // With only the first of two archives checked, an object used by the other would look orphaned,
  // so that step has to be skipped, and the program says so.
  RunResult filtered = zelk({"check", "--info", "--archives-only", "--first", "1", "-r", repo});
  EXPECT_EQ(filtered.exit_code, 0) << filtered.err;
  EXPECT_TRUE(has(filtered.err, "Orphaned objects check skipped (needs all archives checked).")) << filtered.err;
  // Each option switches the other part off, so together they leave nothing to do. That is a
  // success without any "Starting" line, not a usage error.
  RunResult nothing = zelk({"check", "--info", "--repository-only", "--archives-only", "-r", repo});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_FALSE(has(nothing.err, "Starting")) << nothing.err;

  const std::string contradicts =
      "--repository-only contradicts --first, --last, -a / --match-archives and --verify-data arguments.";
  // Option pairs that must be refused with exit code 2. The first four share one message,
  // whichever archive option is the cause.
  const std::vector<std::pair<std::vector<std::string>, std::string>> conflicts = {
      {{"--repository-only", "--verify-data"}, contradicts},
      {{"--repository-only", "--first", "1"}, contradicts},
      {{"--repository-only", "--last", "1"}, contradicts},
      {{"--repository-only", "-a", "sh:o*"}, contradicts},
      {{"--max-duration", "5"}, "--repository-only is required for --max-duration support."},
  };
  for (const auto& [extra, message] : conflicts) {
    std::vector<std::string> args = {"check", "-r", repo};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = zelk(args);
    SCOPED_TRACE(::testing::PrintToString(extra));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.err, message)) << r.err;
  }
}

TEST_F(Maint, DamagedSegmentIsReportedThenRepaired) {
  rcreate();
  const std::string chunk = make_archive("one", 10);
  damage_object(chunk);

  RunResult found = zelk({"check", "--info", "-r", repo});
  // Exit code 1 stands for a check that ran and found damage; 2 is what refused or failed runs
  // return in these tests.
  EXPECT_EQ(found.exit_code, 1) << found.err;
  EXPECT_TRUE(has(found.err, "Data integrity error")) << found.err;
  EXPECT_TRUE(has(found.err, "Finished full repository check, errors found.")) << found.err;
  // A failed repository check skips the archive check.
  EXPECT_FALSE(has(found.err, "Starting archive consistency check")) << found.err;

  // The repair drops the damaged object and the archive part then puts zeros in its place. The
  // file's contents are lost, but the result counts as success with exit code 0.
  RunResult repaired = zelk_env({"check", "--repair", "-r", repo}, kYes);
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_TRUE(has(repaired.err, "This is a potentially dangerous function.\n")) << repaired.err;
  EXPECT_TRUE(has(repaired.err, "Replacing with all-zero chunk.")) << repaired.err;

  // Reads the data of every object again, so a leftover of the damaged entry or a reference to a
  // missing chunk would show here.
  RunResult after = zelk({"check", "--verify-data", "-r", repo});
  EXPECT_EQ(after.exit_code, 0) << after.err;
}

// A repair that stops with an error commits nothing of the archive level: whatever it put or
// deleted before the error is rolled back, so every object reads back as it was.
TEST_F(Maint, FailingRepairLeavesEveryObjectAsItWas) {
  // A keyfile mode keeps the key outside the repository, which lets the first half of the test
  // take it away by renaming a directory.
  rcreate("keyfile-aes-ocb");
  const std::string lost = make_archive("one", 10);
  with_store([&](Repository& store) {
    // Deletes the chunk behind the archive's back. The archive still refers to it, which gives the
    // archive part of the repair something to replace.
    store.delete_(lost);
    store.commit();
  });
  // Snapshot of every object id with its stored bytes. Comparing two of them finds added, deleted
  // and changed objects alike.
  auto objects = [&] {
    std::map<std::string, std::string> all;
    with_store([&](Repository& store) {
      for (const auto& id : store.list()) all[id] = store.get(id);
    });
    return all;
  };

  // No key: the repair ends before the archive level starts.
  const std::string keys = env.dir() + "/base/.config/keys";
  // Moved aside, not deleted, because the second half needs the same key again.
  fs::rename(keys, env.dir() + "/keys.away");
  const auto before = objects();
  RunResult r = zelk_env({"check", "--repair", "-r", repo}, kYes);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "No key file for repository")) << r.err;
  EXPECT_EQ(objects(), before);
  fs::rename(env.dir() + "/keys.away", keys);

  // An archive record of an unknown version ends the walk after the missing chunk of the
  // first archive got its replacement.
  with_store([&](Repository& store) {
    LocalRepositoryAccess access(store);
    // The record is packed, authenticated and stored with the repository's real key, so the only
    // thing wrong with it is version 3. Otherwise the repair could stumble over its authentication
    // and never reach the version check.
    auto manifest = Manifest::load(access, {Manifest::Operation::WRITE});
    StableDict rec;
    for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{
             {"version", Value(3)}, {"name", Value("later")}, {"item_ptrs", Value(Value::List{})},
             {"command_line", Value("zelk create")}, {"time", Value("2999-01-01T00:00:00.000000+00:00")}})
      rec.set(Value(k), v);
    std::string packed = manifest->key->pack_and_authenticate_metadata(rec, TAM_CONTEXT_ARCHIVE);
    std::string id = manifest->key->id_hash(packed);
    access.put(id, manifest->repo_objs->format(id, StableDict(), packed));
    // The date far in the future places this archive behind "one", so the repair has already
    // replaced the missing chunk when it meets the bad record.
    manifest->archives.set("later", id, std::string_view("2999-01-01T00:00:00.000000+00:00"));
    // The manifest is written before the commit, so the record and the entry that names it become
    // permanent together.
    manifest->write();
    store.commit();
  });
  // Taken anew, because the added record and manifest make the first snapshot outdated.
  const auto stored = objects();
  r = zelk_env({"check", "--repair", "--info", "-r", repo}, kYes);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // This message proves that the repair had changed something before it failed. Without it, equal
  // snapshots could just mean that it stopped too early to touch anything.
  EXPECT_TRUE(has(r.err, "Replacing with all-zero chunk.")) << r.err;
  EXPECT_TRUE(has(r.err, "Unknown archive metadata version")) << r.err;
  EXPECT_EQ(objects(), stored);
}

TEST_F(Maint, RepairNeedsTheExactAnswerYes) {
  rcreate("none");
  struct Case {
    // When this is empty, the question is answered from standard input.
    std::vector<std::pair<std::string, std::string>> env;
    std::string stdin_data;
    std::string message;  // "" when the refusal is silent
  };
  const std::string var = "ZELK_CHECK_I_KNOW_WHAT_I_AM_DOING";
  // Only "YES" in capitals is accepted. An answer of no, or none at all, gives "Aborting.";
  // anything else is called invalid, except an empty variable, which is refused without a word.
  const std::vector<Case> refused = {
      {{{var, "no"}}, "", "Aborting."},
      {{{var, "yes"}}, "", "Invalid answer, aborting."},
      {{{var, ""}}, "", ""},
      {{}, "y\n", "Invalid answer, aborting."},
      {{}, "", "Aborting."},  // end of input
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.env.empty() ? "stdin " + c.stdin_data : c.env[0].second);
    RunResult r = zelk_env({"check", "--repair", "--info", "-r", repo}, c.env, c.stdin_data);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(has(r.err, "Type 'YES' if you understand this and want to continue: ")) << r.err;
    if (!c.message.empty()) {
      // The search respects case, so "Aborting." does not match inside "Invalid answer, aborting."
      // and the two refusals stay distinct.
      EXPECT_TRUE(has(r.err, c.message + "\n")) << r.err;
    }
    // This means something only because --info is given: the accepted run below uses the same
    // options and does print the line.
    EXPECT_FALSE(has(r.err, "Starting repository check")) << r.err;
  }
  RunResult typed = zelk_env({"check", "--repair", "--info", "-r", repo}, {}, "YES\n");
  EXPECT_EQ(typed.exit_code, 0) << typed.err;
  EXPECT_TRUE(has(typed.err, "Starting repository check")) << typed.err;

  // The question comes first; only then is the combination refused.
  RunResult no = zelk_env({"check", "--repair", "--max-duration", "5", "-r", repo}, {{var, "no"}});
  EXPECT_EQ(no.exit_code, 2);
  EXPECT_FALSE(has(no.err, "--max-duration")) << no.err;
  RunResult yes = zelk_env({"check", "--repair", "--max-duration", "5", "-r", repo}, kYes);
  EXPECT_EQ(yes.exit_code, 2);
  EXPECT_TRUE(has(yes.err, "--repair does not allow --max-duration argument.")) << yes.err;
}

TEST_F(Maint, RepairInAppendOnlyModeIsAClearError) {
  rcreate("none");
  // Set through the program, after creation. The repair below is confirmed with kYes, so its
  // refusal comes from the append-only mode and not from the question.
  ASSERT_EQ(zelk({"config", "-r", repo, "append_only", "1"}).exit_code, 0);
  RunResult r = zelk_env({"check", "--repair", "-r", repo}, kYes);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, repo + " is in append-only mode")) << r.err;
  EXPECT_FALSE(has(r.err, "Traceback")) << r.err;
  EXPECT_FALSE(has(r.err, "Local Exception")) << r.err;
  // A check without repair only reads, so it still works in this mode, and it shows that the
  // refused repair left the repository sound.
  EXPECT_EQ(zelk({"check", "-r", repo}).exit_code, 0);
}

TEST_F(Maint, PartialCheckResumesAfterTheLastCheckedSegment) {
  rcreate("none");
  make_archive("one", 3);
  make_archive("two", 3);
  // Poses as an earlier partial check that stopped after segment 1, so the next one has to go on
  // at segment 2.
  ASSERT_EQ(zelk({"config", "-r", repo, "last_segment_checked", "1"}).exit_code, 0);
  // 600 seconds is far more than this small repository needs, so the run reaches the last segment
  // and does not stop for lack of time.
  RunResult r = zelk({"check", "--info", "--repository-only", "--max-duration", "600", "-r", repo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Skipping to segments >= 2")) << r.err;
  EXPECT_TRUE(has(r.err, "Finished partial repository check, no problems found.")) << r.err;
  // Having reached the end, the next partial check starts from the beginning again.
  RunResult gone = zelk({"config", "-r", repo, "last_segment_checked"});
  // Exit code 1 says the key is absent: the completed run has removed it, and so the run after it
  // starts at segment 0.
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_TRUE(has(gone.err, "No option 'last_segment_checked' in section: 'repository'")) << gone.err;
  RunResult again = zelk({"check", "--info", "--repository-only", "--max-duration", "600", "-r", repo});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(has(again.err, "Skipping to segments >= 0")) << again.err;
}

TEST_F(Maint, CompactFreesTheSpaceOfDeletedObjects) {
  rcreate("none");
  std::vector<std::string> ids;
  // The fixed seed makes the ids and data the same on every run. Random ids of 32 bytes do not
  // collide in practice, so there are 40 separate objects.
  std::mt19937_64 rng(7);
  with_store([&](Repository& store) {
    for (int i = 0; i < 40; ++i) {
      std::string id(32, '\0'), data(50000, '\0');
      for (auto& c : id) c = static_cast<char>(rng());
      for (auto& c : data) c = static_cast<char>(rng());
      store.put(id, data);
      ids.push_back(id);
    }
    store.commit();
  });
  with_store([&](Repository& store) {
    // The deletes are committed in a session of their own, after the data is already on disk. They
    // release no space by themselves.
    for (const auto& id : ids) store.delete_(id);
    store.commit();
  });
  const uintmax_t before = data_size(repo);
  // Makes sure that the 40 * 50000 = 2000000 bytes are still there after the deletes; otherwise
  // the shrinking expected below would prove nothing.
  ASSERT_GT(before, 40u * 50000u);

  // Nothing saves more than 100%: the segments stay.
  RunResult none = zelk({"compact", "--threshold", "100", "-r", repo});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  // Greater or equal, because the run may leave the repository slightly larger but must not drop a
  // segment.
  EXPECT_GE(data_size(repo), before);

  RunResult r = zelk({"compact", "--info", "-r", repo});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Compaction freed about")) << r.err;
  // 100000 bytes is the size of two of the 40 objects, which leaves room for the bookkeeping but
  // not for data that was not freed.
  EXPECT_LT(data_size(repo), 100000u);
  EXPECT_EQ(zelk({"check", "--repository-only", "-r", repo}).exit_code, 0);
}

TEST_F(Maint, CompactWithoutManifestFails) {
  Repository::Options o;
  o.create = true;
  o.exclusive = true;
  Repository store(repo, o);
  // Entering and leaving with() creates the repository and nothing more. The manifest is written
  // by rcreate, which is not used here, so compact has none to load.
  store.with([] {});
  RunResult r = zelk({"compact", "-r", repo});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "not found in repository")) << r.err;
}

TEST_F(Maint, ConfigReadSetDeleteAndList) {
  rcreate("none");
  auto get = [&](const std::string& name) { return zelk({"config", "-r", repo, name}); };
  RunResult ao = get("append_only");
  EXPECT_EQ(ao.exit_code, 0) << ao.err;
  EXPECT_EQ(ao.out, "0\n");
  // A name may carry its section in front; "repository." is what a bare name stands for as well.
  EXPECT_EQ(get("repository.segments_per_dir").out, "1000\n");
  EXPECT_EQ(zelk({"config", "--bypass-lock", "-r", repo, "max_segment_size"}).out, "524288000\n");
  // An empty VALUE reads.
  EXPECT_EQ(zelk({"config", "-r", repo, "append_only", ""}).out, "0\n");

  RunResult set = zelk({"config", "-r", repo, "max_segment_size", "100M"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  // The value comes back as it was typed, not turned into a number of bytes.
  EXPECT_EQ(get("max_segment_size").out, "100M\n");
  ASSERT_EQ(zelk({"config", "-r", repo, "additional_free_space", "1M"}).exit_code, 0);
  ASSERT_EQ(zelk({"config", "-r", repo, "last_segment_checked", "3"}).exit_code, 0);

  std::string id = get("id").out;
  // 64 hex digits and the newline. The newline stays in id, which is why the expected listings
  // below put the next key right after it.
  ASSERT_EQ(id.size(), 65u);
  RunResult list = zelk({"config", "--list", "-r", repo});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "[repository]\nversion = 2\nsegments_per_dir = 1000\nmax_segment_size = 100M\n"
                      "storage_quota = 0\nadditional_free_space = 1M\nappend_only = 0\nid = " + id +
                          "last_segment_checked = 3\n");

  // Deleting: the key goes; missing keys then list their defaults.
  for (const char* key : {"additional_free_space", "storage_quota", "append_only"})
    ASSERT_EQ(zelk({"config", "-d", "-r", repo, key}).exit_code, 0) << key;
  // The store cannot open a repository without these.
  for (const char* key : {"max_segment_size", "segments_per_dir", "id"}) {
    RunResult r = zelk({"config", "-d", "-r", repo, key});
    EXPECT_EQ(r.exit_code, 2) << key;
    EXPECT_TRUE(has(r.err, std::string("Invalid name: the repository cannot do without ") + key)) << r.err;
  }
  RunResult missing = get("additional_free_space");
  // Reading a key that is not set gives exit code 1, while a refused change gives 2.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(has(missing.err, "No option 'additional_free_space' in section: 'repository'")) << missing.err;
  RunResult defaults = zelk({"config", "-l", "-r", repo});
  // The two deleted numbers appear as 0 again, but append_only now reads False, the form of its
  // default, where the stored value was 0. last_segment_checked was not deleted and keeps its 3.
  EXPECT_EQ(defaults.out, "[repository]\nversion = 2\nsegments_per_dir = 1000\nmax_segment_size = 100M\n"
                          "storage_quota = 0\nadditional_free_space = 0\nappend_only = False\nid = " + id +
                              "last_segment_checked = 3\n");
  // Deleting what is not there changes nothing.
  const std::string before = read_file(repo + "/config");
  // storage_quota was already deleted above, so this is a second delete; the file must stay the
  // same byte for byte.
  EXPECT_EQ(zelk({"config", "-d", "-r", repo, "storage_quota"}).exit_code, 0);
  EXPECT_EQ(read_file(repo + "/config"), before);

  // The part before the dot is taken as the section, so the complaint is about the section and not
  // about the key.
  RunResult section = get("nosuch.key");
  EXPECT_EQ(section.exit_code, 1);
  EXPECT_TRUE(has(section.err, "No section: 'nosuch'")) << section.err;
  RunResult noname = zelk({"config", "-r", repo});
  EXPECT_EQ(noname.exit_code, 2);
  EXPECT_TRUE(has(noname.err, "No config key name was provided.")) << noname.err;
  EXPECT_EQ(zelk({"config", "-d", "-l", "-r", repo, "id"}).exit_code, 2);
  // The repository still opens after all this.
  EXPECT_EQ(zelk({"check", "--repository-only", "-r", repo}).exit_code, 0);
}

TEST_F(Maint, ConfigValidatorsRefuseBeforeSaving) {
  rcreate("repokey-aes-ocb");
  const std::string before = read_file(repo + "/config");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Refusals by value, by name and by section. A quota of 0 is refused although a new repository
  // stores 0, and the second id has the right length but one character that is no hex digit.
  const std::vector<Case> cases = {
      {{"max_segment_size", "5G"}, "Invalid value: max_segment_size >= 4273995768"},
      {{"max_segment_size", "lots"}, "Invalid value"},
      {{"max_segment_size", "-1"}, "Invalid value"},
      {{"storage_quota", "5M"}, "Invalid value: storage_quota < 10M"},
      {{"storage_quota", "0"}, "Invalid value: storage_quota < 10M"},
      {{"additional_free_space", "1X"}, "Invalid value"},
      {{"append_only", "yes"}, "Invalid value"},
      {{"append_only", "2"}, "Invalid value"},
      {{"segments_per_dir", "ten"}, "Invalid value"},
      {{"segments_per_dir", "0"}, "Invalid value"},
      {{"last_segment_checked", "1.5"}, "Invalid value"},
      {{"id", "abcd"}, "Invalid value, must be 64 hex digits"},
      {{"id", std::string(63, 'a') + "g"}, "Invalid value, must be 64 hex digits"},
      {{"version", "3"}, "Invalid name"},
      {{"key", "x"}, "Invalid name"},
      {{"repository.sub.key", "1"}, "Invalid name"},
      {{"cache.previous_location", "/x"}, "Invalid section"},
      {{"-d", "key"}, "Invalid name"},
      {{"-d", "other.id"}, "Invalid section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"config", "-r", repo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zelk(args);
    EXPECT_EQ(r.exit_code, 2);
    // The newline pins the end of the message, so a plain "Invalid value" does not match the
    // longer text that the id cases expect.
    EXPECT_TRUE(has(r.err, c.message + "\n")) << r.err;
    // Ended as an unexpected failure, as the validators' refusals are meant to.
    EXPECT_TRUE(has(r.err, "Local Exception\n")) << r.err;
  }
  // Compared once after all cases: a single one that saved anything would show here.
  EXPECT_EQ(read_file(repo + "/config"), before);
  // Every key can be read, the stored key too; the listing never shows it.
  RunResult key = zelk({"config", "-r", repo, "key"});
  EXPECT_EQ(key.exit_code, 0) << key.err;
  // The length is enough to tell that a real key was printed, and no key text has to appear in the
  // test.
  EXPECT_GT(key.out.size(), 100u);
  EXPECT_FALSE(has(zelk({"config", "-l", "-r", repo}).out, "key ="));
  ASSERT_EQ(zelk({"config", "-r", repo, "storage_quota", "1G"}).exit_code, 0);
  // The newlines on both sides make this match a whole line of the listing. 1G passes the lower
  // bound that 5M missed.
  EXPECT_TRUE(has(zelk({"config", "-l", "-r", repo}).out, "\nstorage_quota = 1G\n"));
}

TEST_F(Maint, ConfigOfTheCache) {
  rcreate("none");
  RunResult info = zelk({"rinfo", "--json", "-r", repo});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  // The cache directory is taken from the program's own answer, so the test need not know how its
  // name is formed.
  const std::string cache_config = std::string(nlohmann::json::parse(info.out)["cache"]["path"]) + "/config";

  RunResult loc = zelk({"config", "--cache", "-r", repo, "previous_location"});
  EXPECT_EQ(loc.exit_code, 0) << loc.err;
  EXPECT_EQ(loc.out, repo + "\n");
  RunResult list = zelk({"config", "--cache", "--list", "-r", repo});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(has(list.out, "[cache]\n")) << list.out;
  EXPECT_TRUE(has(list.out, "\nprevious_location = " + repo + "\n")) << list.out;

  // With --cache a bare name belongs to the cache section, so here "repository." is the wrong
  // section, just as "cache." is without the option.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"version", "2"}, "Invalid name"},
           {{"repository.id", "00"}, "Invalid section"},
           {{"-d", "manifest"}, "Invalid name"}}) {
    std::vector<std::string> a = {"config", "--cache", "-r", repo};
    a.insert(a.end(), args.begin(), args.end());
    RunResult r = zelk(a);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_TRUE(has(r.err, message)) << r.err;
  }
  // previous_location can be changed, and the new directory need not exist. The file is read
  // directly to see that the cache's config was written and not the repository's.
  RunResult set = zelk({"config", "--cache", "-r", repo, "cache.previous_location", env.dir() + "/moved"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_TRUE(has(read_file(cache_config), "previous_location = " + env.dir() + "/moved\n"));
}

}  // namespace
}  // namespace zelk::test
