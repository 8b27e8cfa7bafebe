/*
 * Tests the reservation rules against an in-memory repository and against real local ones. The
 * fixture points the security directory at a fresh temporary directory, so the local record starts
 * out missing and tests can plant or read its text directly. Call counters on the fake show when a
 * reservation did no repository access, and its hook changes the record between a read and the
 * commit. The later tests go through Key::encrypt to show that a failed reservation stops
 * encryption and that successive keys continue above earlier ranges.
 */
#include "zelk/crypto/nonces.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scoped_env.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/repository_interface.h"
#include "zelk/repository.h"

namespace zelk {
namespace fake {
// What the remote client raises for a server without the counter calls.
ZELK_ERROR_KIND(InvalidRPCMethod, Error, "InvalidRPCMethod", "RPC method {} is not valid", false);
}  // namespace fake

namespace {

namespace fs = std::filesystem;

// Repository double holding one counter record with the same compare-and-set rule as the local
// file. Both counters go up before any throw, so a count of zero proves that the call was never
// made.
struct FakeRepo : KeyRepository {
  std::optional<uint64_t> record;
  int gets = 0, commits = 0;
  bool old_server = false;
  std::function<void()> between;  // runs after a get: another client reserving
  std::string repository_id() const override { return std::string(32, '\x42'); }
  std::string location_text() const override { return "/fake"; }
  std::string key_filename() const override { return "fake"; }
  std::string load_key() override { return ""; }
  void save_key(std::string_view) override {}
  std::optional<uint64_t> get_free_nonce() override {
    ++gets;
    if (old_server) throw fake::InvalidRPCMethod(std::string("get_free_nonce"));
    // Copied before the hook runs: the caller gets the old value while the record moves on, which
    // makes its commit fail.
    auto r = record;
    if (between) between();
    return r;
  }
  void commit_nonce_reservation(uint64_t next, std::optional<uint64_t> start) override {
    ++commits;
    if (old_server) throw fake::InvalidRPCMethod(std::string("commit_nonce_reservation"));
    if (record != start) throw InternalError(NONCE_MISMATCH_TEXT);
    record = next;
  }
};

struct Nonces : ::testing::Test {
  std::string dir;
  std::unique_ptr<testing::ScopedEnv> env;
  FakeRepo repo;
  std::string local_file;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zelk-nonces-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    env = std::make_unique<testing::ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{"ZELK_SECURITY_DIR", dir}});
    // Has to match the path NonceManager builds: the security directory, the repository id in
    // hexadecimal, then "nonce".
    local_file = dir + "/" + bin_to_hex(repo.repository_id()) + "/nonce";
  }
  void TearDown() override { fs::remove_all(dir); }
  void write_local(const std::string& text) {
    // A test may plant a record before any manager has asked for the directory.
    fs::create_directories(fs::path(local_file).parent_path());
    std::ofstream(local_file) << text;
  }
  // Runs f(store, path) on a new local repository, exclusively locked.
  template <class F>
  void with_new_repository(F&& f) {
    const std::string path = dir + "/repo";
    Repository::Options o;
    o.create = true;
    o.exclusive = true;
    Repository store(path, o);
    store.with([&] { f(store, path); });
  }
  // Gives an empty string when the file is missing, so use fs::exists to tell that from an empty
  // record.
  std::string read_local() const {
    std::ifstream f(local_file);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

constexpr uint64_t R = NONCE_SPACE_RESERVATION;

TEST_F(Nonces, FirstReservationThenNoIoWhileItFits) {
  NonceManager nm(&repo, 10);
  EXPECT_EQ(nm.ensure_reservation(10, 3), 10u);
  EXPECT_EQ(repo.record, 10 + 3 + R);
  EXPECT_EQ(read_local(), format_nonce_record(10 + 3 + R));
  // The literal pins the text format independently of format_nonce_record: 10 + 3 + 2^28 is
  // 0x1000000d, padded to 16 digits.
  EXPECT_EQ(read_local(), "000000001000000d");
  EXPECT_EQ(repo.gets, 1);
  EXPECT_EQ(repo.commits, 1);
  // Inside the held range nothing is read or written: a damaged local record goes unseen.
  write_local("not hex");
  EXPECT_EQ(nm.ensure_reservation(13, 100), 13u);
  // Exactly the last five values of the range: a request that ends at the reserved end still fits.
  EXPECT_EQ(nm.ensure_reservation(10 + 3 + R - 5, 5), 10 + 3 + R - 5);
  EXPECT_EQ(repo.gets, 1);
  EXPECT_EQ(repo.commits, 1);
  // One block past the end makes a new range that starts at the old end.
  write_local(format_nonce_record(10 + 3 + R));
  // Five values are left and six are wanted, so the five are skipped, not split across ranges. The
  // valid record had to be put back first because this call reads it.
  EXPECT_EQ(nm.ensure_reservation(10 + 3 + R - 5, 6), 10 + 3 + R);
  EXPECT_EQ(repo.record, 10 + 3 + R + 6 + R);
  EXPECT_EQ(repo.gets, 2);
}

TEST_F(Nonces, StartIsTheLargestRecord) {
  struct Case {
    std::optional<uint64_t> repo, local;
    uint64_t manifest, want;
  };
  // The cases let the repository win, then the local record, then the manifest with the
  // repository's record missing, then the repository with the local one missing.
  for (const Case& c : {Case{5000, 4000, 10, 5000}, Case{4000, 5000, 10, 5000}, Case{std::nullopt, 7, 10, 10},
                        Case{7, std::nullopt, 3, 7}}) {
    repo.record = c.repo;
    // Without this the end written by the previous case, above 2^28, would win over the small
    // numbers here.
    fs::remove(local_file);
    if (c.local) write_local(format_nonce_record(*c.local));
    // A new manager for each case, since a held range would itself count as a candidate for the
    // start.
    NonceManager nm(&repo, c.manifest);
    EXPECT_EQ(nm.ensure_reservation(c.manifest, 1), c.want);
    EXPECT_EQ(repo.record, c.want + 1 + R);
    EXPECT_EQ(read_local(), format_nonce_record(c.want + 1 + R));
  }
}

TEST_F(Nonces, LocalRecordWidths) {
  NonceManager nm(&repo, 0);
  struct Case {
    const char* text;
    std::optional<uint64_t> value;  // none: refused
  };
  // Width does not matter, only an even digit count and the value: "0ff" has three digits, sixteen
  // "f" digits are 2^64 - 1, and the last case is 2^64.
  for (const Case& c : {Case{"ff", 255}, Case{"00ff", 255}, Case{"0000000000000000000000ff", 255},
                        Case{"00000000000000ff", 255}, Case{"fffffffffffffffe", 0xfffffffffffffffeULL},
                        Case{"0ff", std::nullopt}, Case{"", std::nullopt}, Case{"zz", std::nullopt},
                        Case{"ffffffffffffffff", std::nullopt}, Case{"010000000000000000", std::nullopt}}) {
    write_local(c.text);
    if (c.value)
      EXPECT_EQ(nm.get_local_free_nonce(), c.value) << c.text;
    else
      EXPECT_THROW(nm.get_local_free_nonce(), InternalError) << c.text;
  }
  fs::remove(local_file);
  // A missing file is no record, whereas the empty file above is refused.
  EXPECT_EQ(nm.get_local_free_nonce(), std::nullopt);
}

TEST_F(Nonces, NoWrapAround) {
  repo.record = MAX_REPRESENTABLE_NONCE - R;
  NonceManager nm(&repo, 0);
  // The start would be MAX - R, but one block needs a start below MAX - R - 1. The check comes
  // before either commit, so the count stays zero.
  EXPECT_THROW(nm.ensure_reservation(0, 1), InternalError);
  EXPECT_EQ(repo.commits, 0);
  NonceManager huge(&repo, 0);
  repo.record.reset();
  // Needs the separate bound on blocks: MAX - R - (MAX - 1) would wrap to a huge number and let a
  // start of 0 pass.
  EXPECT_THROW(huge.ensure_reservation(0, MAX_REPRESENTABLE_NONCE - 1), InternalError);
}

TEST_F(Nonces, ChangedRecordEndsWithNothingEncrypted) {
  Key key(RepoKey, &repo);
  key.init_from_random_data();
  key.init_ciphers();
  // Another client reserves between our read and our commit.
  repo.record = 50;
  // The reservation reads 50, the hook makes it 57, and the commit that expects 50 is refused.
  repo.between = [&] { repo.record = *repo.record + 7; };
  std::string out = "untouched";
  try {
    out = key.encrypt(std::string(32, 'i'), "secret data");
    ADD_FAILURE() << "encrypted despite a changed record";
  } catch (const InternalError& e) {
    EXPECT_NE(e.get_message().find(NONCE_MISMATCH_TEXT), std::string::npos);
  }
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(repo.record, 57u);
  // The repository is committed first, so its refusal leaves the local record unwritten.
  EXPECT_FALSE(fs::exists(local_file));

  // The local record is compared the same way.
  repo.between = nullptr;
  NonceManager nm(&repo, 0);
  write_local(format_nonce_record(5));
  EXPECT_THROW(nm.commit_local_nonce_reservation(100, 4), InternalError);
  // Claiming that there was no record is a mismatch too when one exists.
  EXPECT_THROW(nm.commit_local_nonce_reservation(100, std::nullopt), InternalError);
  EXPECT_EQ(read_local(), format_nonce_record(5));
}

TEST_F(Nonces, OldServerFallsBackToTheLocalRecord) {
  repo.old_server = true;
  NonceManager nm(&repo, 10);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(nm.ensure_reservation(10, 2), 10u);
  // This nonce equals the held end, so no value is left and a second reservation is forced. It
  // must work from the local record without asking the server again.
  EXPECT_EQ(nm.ensure_reservation(10 + 2 + R, 2), 10 + 2 + R);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Please upgrade to zelk version 1.1+ on the server for safer AES-CTR nonce handling.\n");
  EXPECT_EQ(repo.gets, 1);
  EXPECT_EQ(repo.commits, 0);
  EXPECT_EQ(read_local(), format_nonce_record(10 + 2 + R + 2 + R));
}

TEST_F(Nonces, LegacyKeyOnALocalRepository) {
  with_new_repository([&](Repository& store, const std::string& path) {
    LocalRepositoryAccess access(store);
    uint64_t end = 0;
    // Each run makes a new Key with no range in memory, so only the stored records can carry the
    // first run's end over to the second.
    for (int run = 0; run < 2; ++run) {
      Key key(Blake2RepoKey, &access);
      key.init_from_random_data();
      key.init_ciphers();
      std::string id(32, 'i');
      std::string env = key.encrypt(id, "hello");
      EXPECT_EQ(key.decrypt(id, env), "hello");
      // A second run starts above the first run's reservation.
      std::string iv = env.substr(33, 8);
      // The envelope is a type byte, a 32-byte MAC and then the 8-byte counter, hence offset 33.
      EXPECT_GE(low_level::bytes_to_long(iv), end);
      end = *store.get_free_nonce();
      // "hello" fills one cipher block, so the recorded end is the counter used plus 1 plus R.
      EXPECT_EQ(end, low_level::bytes_to_long(iv) + 1 + R);
    }
    std::ifstream f(path + "/nonce");
    std::string text;
    f >> text;
    EXPECT_EQ(text, format_nonce_record(end));
  });
}

// The repository's record reads back at any width while its value fits 64 bits; a longer value
// is refused as an invalid file (no reservation could follow it anyway), and 2^64 − 1 stops the
// next reservation with nothing encrypted and the record unchanged: the counter never wraps.
TEST_F(Nonces, RepositoryRecordBound) {
  with_new_repository([&](Repository& store, const std::string& path) {
    struct Case {
      const char* text;
      std::optional<uint64_t> value;  // none: refused
    };
    // Unlike the local record, 2^64 - 1 reads back here; it is the range check in
    // ensure_reservation that stops it below.
    for (const Case& c : {Case{"0000000000000000000000001234", 0x1234}, Case{"1234", 0x1234},
                          Case{"ffffffffffffffff", MAX_REPRESENTABLE_NONCE}, Case{"10000000000000000", std::nullopt},
                          Case{"", std::nullopt}, Case{"12g4", std::nullopt}}) {
      SCOPED_TRACE(c.text);
      std::ofstream(path + "/nonce", std::ios::trunc) << c.text;
      if (c.value)
        EXPECT_EQ(store.get_free_nonce(), c.value);
      else
        EXPECT_THROW(store.get_free_nonce(), Error);
    }
    std::ofstream(path + "/nonce", std::ios::trunc) << "ffffffffffffffff";
    LocalRepositoryAccess access(store);
    Key key(RepoKey, &access);
    key.init_from_random_data();
    key.init_ciphers();
    // The start becomes 2^64 - 1, which leaves no room for even one block and the reservation.
    EXPECT_THROW(key.encrypt(std::string(32, 'i'), "secret"), InternalError);
    std::ifstream f(path + "/nonce");
    std::string text;
    f >> text;
    EXPECT_EQ(text, "ffffffffffffffff");
  });
}

}  // namespace
}  // namespace zelk
