/*
 * Runs zelk::Repository against real directories under /tmp and checks both the objects read back
 * and the files left on disk. The fixture creates an empty repository for each test; a test then
 * opens it, changes it, exits and opens it again, so that the later open sees what reached the
 * disk. In a fresh repository the first transaction puts its objects in segment 0 and its COMMIT
 * entry in segment 1, the next uses 2 and 3, and the index, hints and integrity files are named
 * after the COMMIT segment. An open repository holds its lock until exit(), so opens are paired
 * with exits. Log messages collect in a shared capture that take_log() returns and empties, hence
 * the calls just before an observed step.
 */
#include "zelk/repository.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "cli/v1repo_helper.h"
#include "log_capture.h"
#include "store_test_helpers.h"
#include "zelk/checksums.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/constants.h"
#include "zelk/crypto/file_integrity.h"
#include "zelk/locking.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing_support::take_log;
using testing_support::id_of;
using testing_support::message_of;
using testing_support::slurp;
using testing_support::spit;

// Gives each test its own temporary directory with a freshly created, empty repository in the
// subdirectory repo. Tests may put further paths beside it in tmp, since TearDown removes the
// whole tree.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/zelk-repo-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    path = tmp + "/repo";
    Repository::Options o;
    o.create = true;
    o.exclusive = true;
    Repository r(path, o);
    r.enter();
    r.exit();
    // Drops whatever the creation logged, so that a test which inspects the log sees its own
    // messages.
    take_log();
  }
  void TearDown() override { fs::remove_all(tmp); }
  // Returns the repository already entered, so the caller has to call exit() before another open
  // can take a conflicting lock. True asks for an exclusive lock, false for a shared one that
  // refuses writes, and nullopt for a shared one that is upgraded when a transaction starts.
  std::unique_ptr<Repository> open_repo(std::optional<bool> exclusive = true) {
    Repository::Options o;
    o.exclusive = exclusive;
    auto r = std::make_unique<Repository>(path, o);
    r->enter();
    return r;
  }
  // Writes the objects as one transaction and releases the lock. Each call with a small amount of
  // data uses two segment numbers, so successive calls on a new repository give the transaction
  // ids 1, 3, 5.
  void put_and_commit(const std::vector<std::pair<int, std::string>>& objs) {
    auto r = open_repo();
    for (auto& [n, d] : objs) r->put(id_of(n), d);
    r->commit();
    r->exit();
  }
  // Looks at the top level of the repository, not below data. Directory order is unspecified, so
  // the names are sorted to make them comparable with a literal list.
  std::vector<std::string> names_with_prefix(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string tmp, path;
};

TEST_F(RepositoryTest, NewRepositoryConfigText) {
  std::string cfg = slurp(path + "/config");
  auto idpos = cfg.find("id = ");
  ASSERT_NE(idpos, std::string::npos);
  // The id differs for each repository, so it is cut out here and inserted into the expected text
  // below. The label "id = " is 5 characters long and the id is 64 hex digits.
  std::string id = cfg.substr(idpos + 5, 64);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cfg,
            "[repository]\nversion = 2\nsegments_per_dir = 1000\nmax_segment_size = 524288000\nappend_only = 0\n"
            "storage_quota = 0\nadditional_free_space = 0\nid = " + id + "\n\n");
  EXPECT_EQ(slurp(path + "/README"), std::string(REPOSITORY_README));
  EXPECT_TRUE(fs::is_directory(path + "/data"));
  EXPECT_TRUE(Repository::is_repository(path));
  EXPECT_FALSE(Repository::is_repository(tmp));
  auto r = open_repo();
  EXPECT_EQ(r->id_str(), id);
  EXPECT_EQ(r->version(), 2);
  EXPECT_EQ(r->len(), 0u);
  // Creation commits nothing, so there is no transaction id yet, which is distinct from an id of
  // 0.
  EXPECT_EQ(r->get_transaction_id(), std::nullopt);
  r->exit();
}

TEST_F(RepositoryTest, CreateRefusals) {
  // Creates a repository and closes it at once; a refusal leaves the lambda as an exception, from
  // which message_of takes the text.
  auto create = [&](const std::string& p, bool parents = false) {
    Repository::Options o;
    o.create = true;
    o.exclusive = true;
    o.make_parent_dirs = parents;
    Repository r(p, o);
    r.enter();
    r.exit();
  };
  // An existing directory is acceptable as long as it is empty; a single file in it is enough for
  // a refusal.
  fs::create_directory(tmp + "/empty");
  create(tmp + "/empty");
  fs::create_directory(tmp + "/full");
  spit(tmp + "/full/x", "x");
  EXPECT_EQ(message_of<Repository::PathAlreadyExists>([&] { create(tmp + "/full"); }),
            "There is already something at " + tmp + "/full.");
  // The target does not exist here, but it lies inside a repository. The message names the
  // enclosing repository, which shows that the parent directories are examined too.
  EXPECT_EQ(message_of<Repository::AlreadyExists>([&] { create(path + "/data/sub"); }),
            "A repository already exists at " + path + ".");
  EXPECT_EQ(message_of<Repository::AlreadyExists>([&] { create(path); }),
            "A repository already exists at " + path + ".");
  EXPECT_EQ(message_of<Repository::ParentPathDoesNotExist>([&] { create(tmp + "/a/b/c"); }),
            "The parent path of the repo directory [" + tmp + "/a/b/c] does not exist.");
  // The same path that was just refused succeeds once make_parent_dirs allows a and a/b to be
  // created.
  create(tmp + "/a/b/c", true);
  EXPECT_TRUE(Repository::is_repository(tmp + "/a/b/c"));
}

TEST_F(RepositoryTest, OpenChecksTheConfiguration) {
  std::string good = slurp(path + "/config");
  // Returns the good configuration with one value replaced. The tail starts at the newline that
  // ended the old value, so the other lines stay as they were; the key has to be present in the
  // text.
  auto with = [&](const std::string& key, const std::string& value) {
    std::string cfg = good;
    auto p = cfg.find(key + " = ");
    auto e = cfg.find('\n', p);
    return cfg.substr(0, p) + key + " = " + value + cfg.substr(e);
  };
  // Writes the given configuration, tries to open the repository and returns either the error's
  // name and message or "<opened>". With nullopt the file system is left as it is. The written
  // configuration stays on disk, which the blocks below rely on.
  auto open_msg = [&](std::optional<std::string> cfg) {
    if (cfg) spit(path + "/config", *cfg);
    try {
      open_repo()->exit();
    } catch (const Error& e) {
      return std::string(e.qualname()) + ": " + e.get_message();
    }
    return std::string("<opened>");
  };
  std::string cfgerr = "Repository.InvalidRepositoryConfig: " + path + " does not have a valid configuration. Check repo config [";
  EXPECT_EQ(open_msg(with("version", "3")),
            cfgerr + "repository version 3 is not supported by this zelk version].");
  // The limit itself is already refused: the check is "greater or equal", so the largest accepted
  // value is one less.
  EXPECT_EQ(open_msg(with("max_segment_size", "4273995768")), cfgerr + "max_segment_size >= 4273995768].");
  EXPECT_EQ(open_msg(with("segments_per_dir", "0")), cfgerr + "segments_per_dir must be at least 1].");
  EXPECT_EQ(open_msg(with("version", "two")), cfgerr + "invalid version: two].");
  EXPECT_EQ(open_msg("[other]\nx = 1\n"), cfgerr + "no repository section found].");
  // A size may carry a decimal suffix: 500M is read as 500 * 1000 * 1000 = 500000000, as the next
  // block confirms on the configuration left behind by this call.
  EXPECT_EQ(open_msg(with("max_segment_size", "500M")), "<opened>");
  {
    auto r = open_repo();
    EXPECT_EQ(r->max_segment_size(), 500000000u);
    EXPECT_FALSE(r->append_only());
    r->exit();
  }
  // Called for its side effect of writing the configuration; the result is checked by the open
  // that follows.
  open_msg(with("append_only", "yes"));
  {
    auto r = open_repo();
    EXPECT_TRUE(r->append_only());
    r->exit();
  }
  spit(path + "/config", good);
  {
    // The file says append_only = 0 again, so the mode seen here comes from the option, which can
    // switch it on without changing the configuration.
    Repository::Options o;
    o.append_only = true;
    Repository r(path, o);
    r.enter();
    EXPECT_TRUE(r.append_only());
    r.exit();
  }
  // A directory without a config file is an invalid repository, whereas a path with nothing at it
  // is a missing one; the two cases raise different errors.
  fs::remove(path + "/config");
  EXPECT_EQ(open_msg(std::nullopt), "Repository.InvalidRepository: " + path + " is not a valid repository. Check repo config.");
  EXPECT_EQ(message_of<Repository::DoesNotExist>([&] { Repository(tmp + "/nope").enter(); }),
            "Repository " + tmp + "/nope does not exist.");
}

TEST_F(RepositoryTest, KeyBlobIsAMultiLineValue) {
  std::string blob = "BORG_KEY 0123456789abcdef\nhqlhbGdvcml0aG2mc2hhMjU2pGRhdGHaAZ7+\n\nlast line ==";
  {
    auto r = open_repo();
    r->save_key(blob);
    r->exit();
  }
  std::string cfg = slurp(path + "/config");
  // Continuation lines are stored with a leading tab. The empty line inside the blob becomes a
  // line holding just a tab, which keeps it apart from the truly empty line that ends the section.
  EXPECT_NE(cfg.find("key = BORG_KEY 0123456789abcdef\n\thqlhbGdvcml0aG2mc2hhMjU2pGRhdGHaAZ7+\n\t\n\tlast line ==\n\n"),
            std::string::npos);
  // Saving the key rewrites the configuration, and no backup copy may remain beside it.
  EXPECT_FALSE(fs::exists(path + "/config.old"));
  auto r = open_repo();
  EXPECT_EQ(r->load_key(), blob);
  r->exit();
  // A configuration parsed and written again is unchanged.
  EXPECT_EQ(format_config(parse_config(cfg)), cfg);
}

TEST_F(RepositoryTest, NonceReservation) {
  auto r = open_repo();
  EXPECT_EQ(r->get_free_nonce(), std::nullopt);
  // The second argument is the value the caller believes is stored, with nullopt for no
  // reservation yet. The new value is written as 16 hex digits.
  r->commit_nonce_reservation(0x1234, std::nullopt);
  EXPECT_EQ(slurp(path + "/nonce"), "0000000000001234");
  EXPECT_EQ(r->get_free_nonce(), 0x1234u);
  // The stored value is 0x1234 and not the expected 0x1000, so the reservation is refused and the
  // file keeps its content. Without this comparison two writers could reserve overlapping nonces.
  EXPECT_THROW(r->commit_nonce_reservation(0x2000, 0x1000), InternalError);
  EXPECT_EQ(slurp(path + "/nonce"), "0000000000001234");
  r->commit_nonce_reservation(0x2000, 0x1234);
  EXPECT_EQ(r->get_free_nonce(), 0x2000u);
  r->exit();
  auto shared = open_repo(false);
  // Even reading the nonce requires an exclusive lock, because a value read under a shared one
  // could be outdated by the time it is used.
  EXPECT_THROW(shared->get_free_nonce(), InternalError);
  shared->exit();
}

TEST_F(RepositoryTest, PutGetDeleteCommit) {
  put_and_commit({{1, "one"}, {2, "two"}, {3, std::string(100000, 'z')}});
  // The single transaction so far has its COMMIT entry in segment 1, so all three auxiliary files
  // carry that number.
  EXPECT_EQ(names_with_prefix("index."), std::vector<std::string>{"index.1"});
  EXPECT_EQ(names_with_prefix("hints."), std::vector<std::string>{"hints.1"});
  EXPECT_EQ(names_with_prefix("integrity."), std::vector<std::string>{"integrity.1"});
  auto r = open_repo();
  EXPECT_EQ(r->get_transaction_id(), 1u);
  EXPECT_EQ(r->len(), 3u);
  EXPECT_EQ(r->get(id_of(1)), "one");
  EXPECT_EQ(r->get(id_of(3)).size(), 100000u);
  EXPECT_TRUE(r->contains(id_of(2)));
  EXPECT_EQ(message_of<Repository::ObjectNotFound>([&] { r->get(id_of(9)); }),
            "Object with key " + bin_to_hex(id_of(9)) + " not found in repository " + path + ".");
  // Results come in the order of the request, not in storage order, and nullopt marks the end.
  auto many = r->get_many({id_of(2), id_of(1)});
  EXPECT_EQ(many.next(), "two");
  EXPECT_EQ(many.next(), "one");
  EXPECT_EQ(many.next(), std::nullopt);
  // Overwriting writes DELETE then PUT2; the old segment becomes freeable.
  r->put(id_of(1), "uno");
  // A PUT2 entry takes 49 bytes besides its data, so superseding "one" frees 49 + 3 = 52 bytes in
  // segment 0.
  EXPECT_EQ(r->compact_map().at(0), 49 + 3);
  // The DELETE entry takes 41 bytes and counts as freeable itself, in segment 2 where it was
  // written.
  EXPECT_EQ(r->compact_map().at(2), 41);
  EXPECT_EQ(r->get(id_of(1)), "uno");
  r->delete_(id_of(2));
  // The shadow index remembers which segments still hold a put of a deleted object; object 2 was
  // stored in segment 0.
  EXPECT_EQ(r->shadow_index().at(id_of(2)), std::vector<uint64_t>{0});
  // Deleting an unknown object must fail before anything is appended, so the write position is
  // compared across the call.
  uint64_t before = r->io().offset();
  EXPECT_THROW(r->delete_(id_of(42)), Repository::ObjectNotFound);
  EXPECT_EQ(r->io().offset(), before);
  r->commit();
  EXPECT_EQ(r->len(), 2u);
  EXPECT_FALSE(r->contains(id_of(2)));
  auto info = r->info();
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[0].first.as_str(), "id");
  EXPECT_EQ(info[0].second.as_bytes().data, r->id());
  EXPECT_EQ(info[1].second.as_int(), 2);
  EXPECT_EQ(info[4].first.as_str(), "storage_quota_use");
  // Superseded and deleted puts still count while their segments have not been compacted: three
  // original puts plus the new one give 147 + 100006 + 52 = 100205 bytes.
  EXPECT_EQ(info[4].second.as_int(), 3 * 49 + 3 + 3 + 100000 + 49 + 3);
  r->exit();
  // The commit replaces the auxiliary files of transaction 1 instead of adding to them.
  EXPECT_EQ(names_with_prefix("index."), std::vector<std::string>{"index.3"});
}

TEST_F(RepositoryTest, ListScanAndFlags) {
  std::vector<std::pair<int, std::string>> objs;
  // Stored objects begin with a 16-bit metadata length and the metadata.
  for (int i = 0; i < 20; ++i) objs.emplace_back(i, std::string("\x02\x00", 2) + "md" + std::to_string(i));
  put_and_commit(objs);
  {
    auto r = open_repo();
    r->put(id_of(5), std::string("\x00\x00", 2));  // supersedes the first put of 5
    r->commit();
    r->exit();
  }
  auto r = open_repo();
  auto all = r->list();
  EXPECT_EQ(all.size(), 20u);
  // The marker is exclusive: listing continues with the object after all[4], which is the sixth
  // one.
  auto after = r->list(std::nullopt, all[4]);
  EXPECT_EQ(after, std::vector<std::string>(all.begin() + 5, all.end()));
  EXPECT_EQ(r->list(3).size(), 3u);
  std::vector<std::string> scanned;
  std::optional<Repository::ScanState> st;
  // Scans with a limit of one and feeds each returned state into the next call, so every step has
  // to resume correctly. An empty batch ends the scan.
  for (;;) {
    auto [ids, next] = r->scan(1, st);
    if (ids.empty()) break;
    scanned.insert(scanned.end(), ids.begin(), ids.end());
    st = next;
  }
  // A scan follows the order of the log. The first put of 5 is skipped because a later segment
  // supersedes it, so 5 comes last, after 0 to 4 and 6 to 19.
  std::vector<std::string> expect;
  for (int i = 0; i < 20; ++i)
    if (i != 5) expect.push_back(id_of(i));
  expect.push_back(id_of(5));
  EXPECT_EQ(scanned, expect);
  EXPECT_EQ(r->flags(id_of(1)), 0u);
  // The two numbers are a mask and a value: the bits in the mask take the given value and the
  // resulting flags are returned. The listing below uses the same pair as a filter.
  EXPECT_EQ(r->flags(id_of(1), 0x1, 0x1), 0x1u);
  EXPECT_EQ(r->list(std::nullopt, std::nullopt, 0x1, 0x1), std::vector<std::string>{id_of(1)});
  EXPECT_EQ(r->flags_many({id_of(1), id_of(2)}), (std::vector<uint32_t>{1, 0}));
  r->exit();
}

TEST_F(RepositoryTest, IndexAndHintsAreRebuiltFromTheSegments) {
  put_and_commit({{1, "one"}, {2, "two"}});
  put_and_commit({{3, "three"}});
  // Number of live objects check_all expects; it grows with each object added in the loop below.
  int count = 3;
  // Opens the repository anew so that the index comes from disk and not from memory, verifies the
  // contents and returns the transaction id.
  auto check_all = [&] {
    auto r = open_repo();
    EXPECT_EQ(r->get(id_of(1)), "one");
    EXPECT_EQ(r->get(id_of(3)), "three");
    EXPECT_EQ(r->len(), static_cast<size_t>(count));
    auto t = r->get_transaction_id();
    r->exit();
    return *t;
  };
  // Missing index: replayed from the beginning.
  fs::remove(path + "/index.3");
  EXPECT_EQ(check_all(), 3u);
  // Reading was enough to write the rebuilt index back, so the next open need not replay the log
  // again.
  EXPECT_TRUE(fs::exists(path + "/index.3"));
  // Damaged index and hints: detected by their integrity data, rebuilt.
  for (std::string kind : {"index.", "hints."}) {
    auto r = open_repo();
    std::string name = kind + std::to_string(*r->get_transaction_id());
    r->exit();
    std::string data = slurp(path + "/" + name);
    // Flips one bit in the middle, which leaves the size unchanged, so the damage has to be
    // noticed through the content.
    data[data.size() / 2] ^= 0x20;
    spit(path + "/" + name, data);
    take_log();
    check_all();
    // The ids are 13 and 14 in the two passes, new objects each time, so count can rise by exactly
    // one.
    r = open_repo();
    r->put(id_of(10 + count), "more");  // a write transaction reads the hints
    r->commit();
    ++count;
    r->exit();
    std::string log = take_log();
    EXPECT_NE(log.find(kind == "index." ? "Repository index missing or corrupted, trying to recover from"
                                        : "Repository hints file missing or corrupted, trying to recover"),
              std::string::npos)
        << log;
    take_log();
    check_all();
    // The commit above wrote fresh index and hints files, so another open must find nothing to
    // repair.
    EXPECT_EQ(take_log().find("corrupted"), std::string::npos);
  }
  // A crash after the COMMIT entry but before the index files: replayed.
  uint64_t before;
  {
    auto r = open_repo();
    before = *r->get_transaction_id();
    r->put(id_of(5), "five");
    // Appends the COMMIT entry directly, bypassing commit(), so no index or hints are written for
    // this transaction. The rollback then discards the state in memory.
    r->io().write_commit();
    r->rollback();
    r->exit();
  }
  auto r = open_repo();
  // The object went to segment before + 1 and the COMMIT entry to before + 2. The newer COMMIT
  // wins over the older index, and replay brings object 5 back.
  EXPECT_EQ(r->get_transaction_id(), before + 2);
  EXPECT_EQ(r->get(id_of(5)), "five");
  r->exit();
}

TEST_F(RepositoryTest, MissingHintsForeignIntegrityVersionAndGarbageIndex) {
  put_and_commit({{1, "one"}});
  // Starts a write transaction, because that is what reads the hints, then reads back through a
  // new open. Returns the new transaction id, which names the auxiliary files to damage next.
  auto write_then_read = [&] {
    {
      auto r = open_repo();
      r->put(id_of(2), "two");
      r->commit();
      r->exit();
    }
    auto r = open_repo();
    EXPECT_EQ(r->get(id_of(1)), "one");
    EXPECT_EQ(r->get(id_of(2)), "two");
    uint64_t t = *r->get_transaction_id();
    r->exit();
    return t;
  };
  take_log();
  fs::remove(path + "/hints.1");
  uint64_t t = write_then_read();
  EXPECT_NE(take_log().find("Repository hints file missing or corrupted"), std::string::npos);
  // Integrity data of another version: a warning, the files are read unverified.
  spit(path + "/integrity." + std::to_string(t), std::string("\x81\xa7version\x03", 10));
  t = write_then_read();
  EXPECT_NE(take_log().find("Unknown integrity data version 3 in"), std::string::npos);
  // An index file of no known layout counts as corrupted.
  spit(path + "/index." + std::to_string(t), "garbage that is no index file at all");
  // The write has to recover from the segments alone, and the message gives the unknown layout as
  // the cause.
  write_then_read();
  EXPECT_NE(take_log().find("Repository index missing or corrupted, trying to recover from: unrecognised index"),
            std::string::npos);
}

// Hints of version 1 hold the live puts per segment and the segments to recount. The upgrade
// recounts those from the log (a segment without live puts frees its whole file, any other
// the entries that the index does not point to), drops missing segments and starts the
// quota use and the shadow index empty; the next commit writes version 2.
TEST_F(RepositoryTest, VersionOneHintsAreUpgradedByRecountingTheirSegments) {
  // Objects as the codec stores them: an empty metadata prefix, then the data.
  auto object = [](const std::string& data) { return std::string(2, '\0') + data; };
  // Lengths matter for the sums below: with their two-byte prefix the objects take 4, 2 and 6
  // bytes.
  put_and_commit({{1, object("aa")}, {2, object("")}, {3, object("live")}});  // segment 0, its commit in 1
  {
    auto r = open_repo();
    r->put(id_of(1), object("cccc"));  // DELETE and PUT2 in segment 2
    r->delete_(id_of(2));        // another DELETE there
    r->commit();                 // segment 3
    r->exit();
  }
  // Old hints may come with or without integrity data, and the upgrade has to give the same result
  // for both.
  for (bool with_integrity : {true, false}) {
    SCOPED_TRACE(with_integrity);
    test::store_hints_as_version1(path, with_integrity, [](Value::Map& hints) {
      auto ints = [](std::vector<std::pair<int, int>> pairs) {
        Value::Map m;
        for (auto [k, v] : pairs) m.emplace_back(Value(k), Value(v));
        return Value(std::move(m));
      };
      // Segment 7 is gone; segment 2 is not listed for a recount.
      hints = {{Value("version"), Value(1)},
               {Value("segments"), ints({{0, 1}, {1, 0}, {2, 1}, {3, 0}, {7, 2}})},
               {Value("compact"), ints({{0, 5}, {1, 5}, {3, 5}, {7, 5}})}};
    });
    take_log();
    auto r = open_repo();
    // Loads the hints as a write transaction would, without writing anything, so the upgraded maps
    // can be inspected before a commit changes them.
    r->prepare_txn(r->get_transaction_id());
    // Segment 7 has no file and is dropped although the hints claimed two live puts in it.
    EXPECT_EQ(r->segments(), (std::map<uint64_t, int64_t>{{0, 1}, {1, 0}, {2, 1}, {3, 0}}));
    // The made-up values of 5 are replaced by real counts. Segment 0 frees the old puts of 1 and
    // 2, 53 + 51 = 104 bytes, while object 3 is still live. Segments 1 and 3 hold just a COMMIT
    // entry, so their whole 17 bytes are free: 8 before the first entry and 9 for the entry.
    // Segment 2 was not listed and gets no count.
    EXPECT_EQ(r->compact_map(), (std::map<uint64_t, int64_t>{{0, 49 + 4 + 49 + 2}, {1, 17}, {3, 17}}));
    EXPECT_EQ(r->storage_quota_use(), 0);
    EXPECT_TRUE(r->shadow_index().empty());
    std::string log = take_log();
    for (const char* line : {"Upgrading from v1 hints.3", "Rebuilding sparse info for segment 0",
                             "Rebuilding sparse info for segment 7", "Upgrade to v2 hints complete"})
      EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
    EXPECT_EQ(log.find("corrupted"), std::string::npos) << log;
    // Nothing of the upgrade reaches the disk here, so the hints are still version 1 when the
    // final put and commit below upgrade them for good.
    r->rollback();
    r->exit();
  }
  auto r = open_repo();
  r->put(id_of(4), "four");
  r->commit();
  EXPECT_EQ(r->get(id_of(1)), object("cccc"));
  r->exit();
  // Skips the first byte of the file and compares the 9 bytes of the version key and its value,
  // which is now 2.
  EXPECT_EQ(slurp(path + "/hints.5").substr(1, 9), std::string("\xa7version\x02", 9));
}

TEST_F(RepositoryTest, UncommittedSegmentsAreCleanedByTheNextWrite) {
  put_and_commit({{1, "one"}});
  {
    auto r = open_repo();
    r->put(id_of(2), "two");
    // Closing puts segment 2 on disk without a COMMIT entry, and the rollback does not remove it
    // again.
    r->io().close_segment();  // an uncommitted segment left behind as by a crash
    r->rollback();
    r->exit();
  }
  ASSERT_TRUE(fs::exists(path + "/data/0/2"));
  {
    auto r = open_repo();
    EXPECT_FALSE(r->contains(id_of(2)));
    EXPECT_EQ(r->get(id_of(1)), "one");
    r->exit();
  }
  EXPECT_TRUE(fs::exists(path + "/data/0/2"));  // reading does not clean up
  put_and_commit({{3, "three"}});
  EXPECT_FALSE(fs::exists(path + "/data/0/2.x"));
  auto r = open_repo();
  // Object 2 would reappear here if its leftover segment were taken for part of the new
  // transaction.
  EXPECT_FALSE(r->contains(id_of(2)));
  EXPECT_EQ(r->get(id_of(3)), "three");
  r->exit();
}

// The leftover segment is number 0 and no transaction was ever committed, so cleaning up cannot
// start from a last COMMIT. The next write still has to discard it.
TEST_F(RepositoryTest, CrashedFirstTransaction) {
  {
    auto r = open_repo();
    r->put(id_of(1), "lost");
    r->io().close_segment();
    r->rollback();
    r->exit();
  }
  ASSERT_TRUE(fs::exists(path + "/data/0/0"));
  put_and_commit({{2, "kept"}});
  auto r = open_repo();
  EXPECT_EQ(r->get(id_of(2)), "kept");
  EXPECT_FALSE(r->contains(id_of(1)));
  r->exit();
}

// Flips the lowest bit of each byte of the first entry in turn, header and data alike. Each
// position has to raise an error for object 1. Object 2 stays readable, since it is located
// through the index and not by walking over the damaged entry.
TEST_F(RepositoryTest, CorruptedEntriesNeverReturnWrongData) {
  put_and_commit({{1, "payload-one"}, {2, "payload-two"}});
  std::string seg = path + "/data/0/0";
  std::string good = slurp(seg);
  // The first entry covers bytes 8 .. 8 + 49 + 11.
  for (size_t i = 8; i < 8 + 49 + 11; ++i) {
    // Starts from the intact copy each time, so exactly one byte is wrong per pass.
    std::string bad = good;
    bad[i] ^= 0x01;
    spit(seg, bad);
    auto r = open_repo();
    EXPECT_THROW(r->get(id_of(1)), IntegrityError) << "byte " << i;
    EXPECT_EQ(r->get(id_of(2)), "payload-two");
    r->exit();
  }
}

TEST_F(RepositoryTest, StorageQuotaDoomsTheTransaction) {
  Repository::Options o;
  o.exclusive = true;
  o.storage_quota = 1000000;
  Repository r(path, o);
  r.enter();
  r.put(id_of(1), std::string(600000, 'a'));
  // The first put uses 600049 bytes and fits; the second would bring the total to 1200098, shown
  // as 1.20 MB.
  std::string msg = message_of<Repository::StorageQuotaExceeded>([&] { r.put(id_of(2), std::string(600000, 'b')); });
  EXPECT_EQ(msg, "The storage quota (1.00 MB) has been exceeded (1.20 MB). Try deleting some archives.");
  // The refused put dooms the transaction, so the commit fails as well and the first object is not
  // stored either.
  EXPECT_THROW(r.commit(), Repository::StorageQuotaExceeded);
  EXPECT_EQ(r.get_transaction_id(), std::nullopt);
  // Releases the lock explicitly, as the next repository object opens the same path in the same
  // scope.
  r.exit();
  // The scope helper rolls the doomed transaction back and releases the lock.
  Repository s(path, o);
  EXPECT_THROW(s.with([&] {
    s.put(id_of(1), std::string(600000, 'a'));
    s.put(id_of(2), std::string(600000, 'b'));
  }),
               Repository::StorageQuotaExceeded);
  // Opening succeeds only if with() released the lock when the exception passed through it, and
  // the length of 0 shows that the first put was rolled back.
  Repository t(path, o);
  EXPECT_EQ(t.with([&] { return t.len(); }), 0u);
}

// Once a put exceeds the quota, later puts of the transaction write nothing, and the doomed
// transaction's segments go when it ends (by its commit, a rollback or the scope's exit, with
// an error or without a commit), as after a full disk: a client that keeps sending cannot fill
// the disk.
TEST_F(RepositoryTest, ADoomedTransactionWritesNoMoreAndLeavesNothing) {
  put_and_commit({{1000, "committed"}});
  // Maps each file below data to its size; comparing two such maps reveals added, removed and
  // resized segments.
  auto data_files = [&] {
    std::map<std::string, uintmax_t> files;
    for (const auto& e : fs::recursive_directory_iterator(path + "/data"))
      if (e.is_regular_file()) files[e.path().string()] = e.file_size();
    return files;
  };
  const auto committed = data_files();
  const std::string mib(1 << 20, 'q');
  const int64_t quota = 20000000;
  enum class End { Commit, Rollback, ScopeExitWithError, ScopeExit };
  // Every way of ending starts from the same committed state, which the check at the bottom of the
  // loop re-establishes as a condition for the next pass.
  for (End end : {End::Commit, End::Rollback, End::ScopeExitWithError, End::ScopeExit}) {
    SCOPED_TRACE(static_cast<int>(end));
    Repository::Options o;
    o.exclusive = true;
    o.storage_quota = quota;
    Repository r(path, o);
    r.enter();
    int refused = 0, first_refused = -1;
    // Offers 200 MiB against a quota of 20 MB and keeps sending after the refusal, as a client
    // that ignores errors would.
    for (int i = 0; i < 200; ++i) {
      try {
        r.put(id_of(i == 150 ? 1000 : i), mib);  // one of them supersedes a committed object
      } catch (const Repository::StorageQuotaExceeded&) {
        if (first_refused < 0) first_refused = i;
        ++refused;
      }
    }
    // Each put costs 1048576 + 49 = 1048625 bytes and the committed object 58. After 19 puts,
    // numbers 0 to 18, the total is 19923933; the next would reach 20972558 and is refused.
    EXPECT_EQ(first_refused, 19);
    EXPECT_EQ(refused, 200 - 19);
    uintmax_t written = 0;
    // Counts growth beyond the committed files, so their own size does not use up the allowance.
    for (const auto& [name, size] : data_files()) written += size - (committed.count(name) ? committed.at(name) : 0);
    // Allows for one object beyond the quota and a little for entry and segment headers; writing
    // the refused puts as well would go far past it.
    EXPECT_LE(written, static_cast<uintmax_t>(quota) + mib.size() + 4096);
    switch (end) {
      case End::Commit:
        EXPECT_THROW(r.commit(), Repository::StorageQuotaExceeded);
        r.exit();
        break;
      case End::Rollback:
        r.rollback();
        r.exit();
        break;
      case End::ScopeExitWithError:
        r.exit(std::make_exception_ptr(Error("the client went away")));
        break;
      case End::ScopeExit:
        r.exit();
        break;
    }
    // Sizes and names must match the start exactly, so neither a leftover segment nor an appended
    // entry goes unnoticed.
    EXPECT_EQ(data_files(), committed);
    auto again = open_repo();
    EXPECT_EQ(again->get(id_of(1000)), "committed");
    EXPECT_FALSE(again->contains(id_of(0)));
    again->exit();
  }
  // The next transaction writes and commits as usual.
  put_and_commit({{1, "after"}});
  auto r = open_repo();
  EXPECT_EQ(r->get(id_of(1)), "after");
  EXPECT_EQ(r->get(id_of(1000)), "committed");
  r->exit();
}

TEST_F(RepositoryTest, FullDiskDuringPutAndCommit) {
  put_and_commit({{1, "committed"}});
  // Describes one injected failure: the operation, a part of the path it applies to, and which
  // matching call fails.
  struct Case {
    const char* name;
    os::Op op;
    const char* part;
    int nth;
  };
  // The cases follow the stages of a transaction: data, the data segment's sync, the COMMIT
  // entry's sync, then index and hints. The order matters, because the index case leaves object 2
  // committed, and an earlier stage run after it would no longer find object 2 absent.
  for (auto c : {Case{"put", os::Op::Write, "/data/", 2}, Case{"commit segment", os::Op::Fdatasync, "/data/", 1},
                 Case{"commit entry", os::Op::Fdatasync, "/data/", 2},
                 Case{"index file", os::Op::Write, "index.", 1}, Case{"hints file", os::Op::Write, "hints.", 1}}) {
    SCOPED_TRACE(c.name);
    // Reads the segment list directly, without opening the repository, so that counting cannot
    // trigger any recovery or cleanup.
    size_t segments_before = LoggedIO(path, 1u << 30, 1000).segment_iterator().size();
    Repository::Options o;
    o.exclusive = true;
    // Declared outside the try block so that the handlers can still call exit() on it.
    auto r = std::make_unique<Repository>(path, o);
    try {
      auto plan = std::make_shared<os::FaultPlan>();
      plan->fail(c.op, c.part, ENOSPC, c.nth, -1);
      // Lives inside the try block, so unwinding ends the injected faults before a handler runs,
      // and the cleanup in exit() does not meet them.
      os::ScopedFaultPlan scope(plan);
      r->enter();
      for (int i = 2; i < 40; ++i) r->put(id_of(i), std::string(50000, 'x'));
      r->commit();
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), ENOSPC);
      r->exit(std::current_exception());
    } catch (const Repository::IndexNotWritten& e) {
      // Past the COMMIT entry the failure is a warning, naming the cause.
      EXPECT_EQ(e.exit_code(), EXIT_WARNING);
      EXPECT_NE(e.get_message().find("No space left on device"), std::string::npos);
      r->exit(std::current_exception());
    }
    // Nothing of the failed transaction stays behind; the repository opens cleanly.
    auto segs = LoggedIO(path, 1u << 30, 1000).segment_iterator();

    // The segment list was taken just before this open, because the put and commit below add
    // segments of their own.
    auto again = open_repo();
    EXPECT_EQ(again->get(id_of(1)), "committed");
    // The COMMIT entry is the commit point: a failure after it (writing the index
    // files) leaves the transaction committed, and the next open rebuilds the index.
    bool after_commit_entry = std::string(c.name) == "index file" || std::string(c.name) == "hints file";
    // Object 2 belongs to the failed transaction, so its presence tells on which side of the
    // commit point the failure fell.
    EXPECT_EQ(again->contains(id_of(2)), after_commit_entry);
    again->put(id_of(50), "after");
    again->commit();
    EXPECT_EQ(again->get(id_of(50)), "after");
    again->exit();
    if (!after_commit_entry) {
      EXPECT_EQ(segs.size(), segments_before) << "uncommitted segments were not removed";
    }
  }
}

TEST_F(RepositoryTest, GetIsOneRead) {
  put_and_commit({{1, std::string(5000, 'a')}, {2, std::string(70000, 'b')}, {3, ""}});
  auto plan = std::make_shared<os::FaultPlan>();
  os::ScopedFaultPlan scope(plan);  // no rules: counts the calls
  auto r = open_repo();
  r->get(id_of(3));  // loads the index, opens the segment
  for (int n : {1, 2, 3}) {
    // Forgets the calls made so far, so that each count covers a single get.
    plan->log.clear();
    EXPECT_EQ(r->get(id_of(n)).size(), n == 1 ? 5000u : n == 2 ? 70000u : 0u);
    // One read for 5000, 70000 and 0 data bytes alike rules out a separate read for the entry
    // header. No open means that the segment file is kept open between gets.
    EXPECT_EQ(plan->calls(os::Op::Read), 1) << n;
    EXPECT_EQ(plan->calls(os::Op::Open), 0) << n;
  }
  r->exit();
}

TEST_F(RepositoryTest, CheckNeededWithoutCommittedSegments) {
  put_and_commit({{1, "one"}});
  // Removes the segments but leaves the index of transaction 1, which now refers to a commit that
  // no longer exists. Replay has nothing to work from, so a check is demanded.
  fs::remove_all(path + "/data/0");
  auto r = open_repo();
  EXPECT_EQ(message_of<Repository::CheckNeeded>([&] { r->get(id_of(1)); }),
            "Inconsistency detected. Please run \"zelk check " + path +
                "\" - although likely this is \"beyond repair\".");
  r->exit();
}

// Every file below the repository with its content, lock files aside.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Lock files change with each open and exit and would hide the comparison that matters.
    if (rel.rfind("lock", 0) == 0) continue;
    // Directories are recorded too, so that an added or removed empty one shows up as a
    // difference.
    out[rel] = e.is_regular_file() ? slurp(e.path().string()) : std::string("<dir>");
  }
  return out;
}

TEST_F(RepositoryTest, LostOrDamagedLastCommitNeedsACheckAndChangesNothing) {
  put_and_commit({{1, "one"}});
  put_and_commit({{2, "two"}});
  std::string last;
  // Finds the segment with the highest number, which holds the last COMMIT entry. The names are
  // compared as numbers, since as text "10" would sort before "9".
  for (auto& e : fs::directory_iterator(path + "/data/0"))
    if (last.empty() || std::stoul(e.path().filename().string()) > std::stoul(fs::path(last).filename().string()))
      last = e.path().string();
  const std::string commit_segment = slurp(last);
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"removed", [&] { fs::remove(last); }},
      {"commit entry damaged", [&] { spit(last, commit_segment.substr(0, commit_segment.size() - 1) + "\x01"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    auto before = contents(path);
    // Covers a plain shared lock and one that may be upgraded. With either, both reading and
    // writing have to stop before they alter anything.
    for (std::optional<bool> exclusive : {std::optional<bool>(false), std::optional<bool>()}) {
      auto r = open_repo(exclusive);
      EXPECT_THROW(r->get(id_of(1)), Repository::CheckNeeded);
      EXPECT_THROW(r->put(id_of(3), "three"), Repository::CheckNeeded);
      r->exit(std::make_exception_ptr(Error("done")));
    }
    EXPECT_EQ(contents(path), before) << "a command changed the repository";
    // Restores the segment so that the next kind of damage starts from an intact repository.
    spit(last, commit_segment);
  }
  // The repair keeps the newest transaction when its COMMIT entry is lost.
  fs::remove(last);
  auto r = open_repo();
  // Without repair the check just reports the problem by returning false; with true as argument it
  // repairs and returns true.
  EXPECT_FALSE(r->check());
  EXPECT_TRUE(r->check(true));
  EXPECT_EQ(r->get(id_of(1)), "one");
  // The data segment of the second transaction is still there and only its COMMIT entry was lost,
  // so the repair can keep object 2.
  EXPECT_EQ(r->get(id_of(2)), "two");
  r->exit();
}

TEST_F(RepositoryTest, DestroyAndAppendOnly) {
  {
    Repository::Options o;
    o.exclusive = true;
    o.append_only = true;
    Repository r(path, o);
    r.enter();
    r.put(id_of(1), "x");
    r.commit();
    // In append-only mode each commit adds a line with its transaction id and time to this log.
    EXPECT_NE(slurp(path + "/transactions").find("transaction 1, UTC time "), std::string::npos);
    EXPECT_THROW(r.destroy(), Repository::AppendOnlyMode);
    r.exit();
  }
  // The mode was set by an option and not stored in the configuration, so a plain open is allowed
  // to destroy the repository.
  auto r = open_repo();
  r->destroy();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(RepositoryTest, LockExcludesAndCanBeBroken) {
  auto holder = open_repo();
  EXPECT_TRUE(fs::is_directory(path + "/lock.exclusive"));
  // Another process (another identity) tries to open: 0 when it timed out, 1 when it opened.
  auto try_in_child = [&](bool exclusive) {
    // The child is a copy of this process, including the test framework and the holder object. It
    // therefore leaves through _exit, which skips destructors and exit handlers that belong to the
    // parent.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Stays 2 if anything other than a lock timeout goes wrong, so an unexpected error cannot
      // pass for either expected result.
      int rc = 2;
      try {
        Repository::Options o;
        o.exclusive = exclusive;
        // Gives up at once instead of waiting for a lock that the parent keeps during the whole
        // attempt.
        o.lock_wait = 0;
        Repository other(path, o);
        other.enter();
        other.exit();
        rc = 1;
      } catch (const LockTimeout&) {
        rc = 0;
      } catch (...) {
      }
      ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and is reported as -1, which matches no
    // expectation.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(try_in_child(true), 0);
  // An exclusive lock keeps out shared openers as well as exclusive ones.
  EXPECT_EQ(try_in_child(false), 0);
  holder->break_lock();
  EXPECT_FALSE(fs::exists(path + "/lock.exclusive"));
  EXPECT_EQ(try_in_child(true), 1);
  EXPECT_THROW(holder->exit(), LockErrorT);  // its lock was broken meanwhile
}

TEST_F(RepositoryTest, SharedLockUpgradesForATransaction) {
  put_and_commit({{1, "one"}});
  // With nullopt the repository starts under a shared lock, and the put upgrades it to an
  // exclusive one for the transaction.
  auto r = open_repo(std::nullopt);
  r->put(id_of(2), "two");
  r->commit();
  r->exit();
  auto s = open_repo(false);
  EXPECT_EQ(s->get(id_of(2)), "two");
  // An explicit false forbids that upgrade, so the write is refused although no other process
  // holds a lock.
  EXPECT_THROW(s->put(id_of(3), "three"), InternalError);
  s->exit();
}

}  // namespace
}  // namespace zelk
