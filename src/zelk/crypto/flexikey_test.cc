/*
 * Exercises the life of a key blob, from creation through storage, detection and passphrase change
 * to removal, against an in-memory repository, a temporary keys directory and, in one test, a real
 * store's config. The fixture gives each test its own base directory, clears the passphrase
 * variables and weakens the derivation; its `create` and `detect` then set just the variable that
 * their step reads. A typical test creates a key, encrypts a small manifest with it and passes
 * that manifest to detection, which takes an encrypted object besides the blob. Errors are
 * compared as text, and questions are answered through a pseudo-terminal. Tests that depend on
 * real derivation costs unset the weakening themselves.
 */
#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/tam.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "scoped_env.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/signals.h"
#include "zelk/item.h"
#include "zelk/logger.h"
#include "zelk/repository.h"
#include "zelk/helpers/parseformat.h"
// Last: <pty.h> brings the terminal macros (CTIME and the like) that clash with item names.
#include "pty_session.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::run_in_pty;
using testing::ScopedEnv;

// A repository that holds its key blob in memory.
struct MemRepo : KeyRepository {
  // 32 bytes, written as 64 hex digits in a key file's header. Tests change it to make the same
  // object stand for another repository.
  std::string id = std::string(32, '\x5a');
  // In the repository modes this text is also the key's target, which is why tests pass
  // "/srv/repo" to load and remove.
  std::string loc = "/srv/repo";
  // Empty means that there is no key: find_key and load then throw RepoKeyNotFoundError.
  std::string blob;
  std::string repository_id() const override { return id; }
  std::string location_text() const override { return loc; }
  std::string text() const override { return "<Repository " + loc + ">"; }
  // The base name of new key files in the keys directory; a name already taken gets a numeric
  // suffix, from ".2" on.
  std::string key_filename() const override { return "srv_repo"; }
  std::string load_key() override { return blob; }
  void save_key(std::string_view k) override { blob = k; }
};

// The id under which test manifests are encrypted; decrypting them takes the same id again.
const std::string kManifestId(32, '\0');

// A file that cannot be opened reads as an empty string, so it shows up as a failed comparison and
// not as an exception.
std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The stream is closed on return, so the data is in the file before
// the code under test opens it.
void write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// The "algorithm" field of a blob text.
std::string blob_algorithm(const std::string& blob) {
  // Reads only the outer record, which is base64 around a msgpack map, so no passphrase is needed
  // to see the algorithm.
  Value v = unpackb(FlexiKey::decode_blob_text(blob));
  return EncryptedKey(v.as_map()).algorithm();
}

// Gives "Name: message". The message of a plain Error itself starts with "Error: ", hence the
// doubled "Error: Error: " in expected texts. Exceptions outside the Exception family pass through
// and fail the test.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.name()) + ": " + e.get_message();
  }
  return "no error";
}

// Keys made here point at the fixture's `repo`. Assigning a new MemRepo to it keeps the address,
// so those keys stay usable but see the new contents.
class FlexiKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zelk-flexikey-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    // Blobs written under this setting open only under it: the derived key depends on the costs
    // actually used, not on those recorded in the blob.
    env.set("ZELK_TESTONLY_WEAKEN_KDF", "1");
    env.set("ZELK_BASE_DIR", base);
    // These would override the base directory or supply a passphrase from the developer's own
    // environment.
    for (const char* v : {"ZELK_CONFIG_DIR", "ZELK_KEYS_DIR", "ZELK_SECURITY_DIR", "ZELK_KEY_FILE", "ZELK_PASSPHRASE",
                          "ZELK_PASSCOMMAND", "ZELK_PASSPHRASE_FD", "ZELK_NEW_PASSPHRASE", "ZELK_DISPLAY_PASSPHRASE"})
      env.set(v, std::nullopt);
    reset_passphrase_fd_cache_for_tests();
  }
  void TearDown() override { fs::remove_all(base); }

  std::string keys_dir() { return get_keys_dir(); }

  // A new key of `cls` for repo under `passphrase` (given as the new passphrase).
  std::unique_ptr<Key> create(const KeyClass& cls, const std::string& passphrase, const Key* other = nullptr) {
    // The variable is set for this call only, so that a later step cannot take its passphrase from
    // here by accident.
    ScopedEnv e{{"ZELK_NEW_PASSPHRASE", passphrase}};
    return FlexiKey::create(cls, &repo, KeyCreateArgs{std::string(cls.ARG_NAME), {}}, other);
  }
  std::unique_ptr<Key> detect(const KeyClass& cls, const std::string& passphrase, std::string_view manifest) {
    // With the passphrase given by the environment, a wrong one throws PassphraseWrong at once and
    // no question is asked.
    ScopedEnv e{{"ZELK_PASSPHRASE", passphrase}};
    return FlexiKey::detect(cls, &repo, manifest);
  }

  // Holds the settings of SetUp for the whole test. The ScopedEnv objects inside a test are locals
  // and end earlier, so nested changes are undone in reverse order.
  ScopedEnv env;
  std::string base;
  MemRepo repo;
};

// Takes the list from AVAILABLE_KEY_TYPES, so a newly registered class is covered without a change
// here. Classes are compared by address, each being a single object.
std::vector<const KeyClass*> blob_classes() {
  std::vector<const KeyClass*> v;
  for (const KeyClass* c : AVAILABLE_KEY_TYPES())
    if (c != &PlaintextKey) v.push_back(c);
  return v;
}

TEST_F(FlexiKeyTest, EveryModeCreatesLoadsRefusesAndChangesPassphrase) {
  // Both share the prefix "pass-", so one search of the log at the end of the test catches a leak
  // of either.
  const std::string p1 = "pass-ALPHA-first", p2 = "pass-OMEGA-second";
  for (const KeyClass* cls : blob_classes()) {
    SCOPED_TRACE(cls->class_name);
    // A repository-mode class earlier in the loop leaves its blob behind, and the key-file classes
    // below expect none.
    repo.blob.clear();
    std::unique_ptr<Key> key;
    {
      // key_creator reaches the blob code through its registration.
      ScopedEnv e{{"ZELK_NEW_PASSPHRASE", p1}};
      key = key_creator(&repo, KeyCreateArgs{std::string(cls->ARG_NAME), {}}, nullptr);
    }
    // Must be fatal, since the target is dereferenced right after.
    ASSERT_TRUE(key->target);
    if (cls->STORAGE == KeyBlobStorage::KEYFILE) {
      EXPECT_EQ(*key->target, keys_dir() + "/srv_repo");
      EXPECT_TRUE(repo.blob.empty());
    } else {
      EXPECT_EQ(*key->target, "/srv/repo");
      EXPECT_EQ(blob_algorithm(repo.blob), "argon2 chacha20-poly1305");
    }
    // Carries the class's type byte, which key_factory reads below, and serves to check that later
    // loaded keys can still decrypt.
    std::string manifest = key->encrypt(kManifestId, "manifest bytes");

    EXPECT_THROW(detect(*cls, p2, manifest), PassphraseWrong);
    std::unique_ptr<Key> loaded;
    {
      // key_factory finds the class by the envelope's type byte and the blob code by registration.
      ScopedEnv e{{"ZELK_PASSPHRASE", p1}};
      // The manifest is already the bare data, so the extraction step hands it back unchanged.
      loaded = key_factory(&repo, manifest, [](std::string_view d) { return d; });
    }
    ASSERT_TRUE(loaded->is(*cls));
    EXPECT_EQ(loaded->crypt_key, key->crypt_key);
    EXPECT_EQ(loaded->id_key, key->id_key);
    EXPECT_EQ(loaded->chunk_seed, key->chunk_seed);
    EXPECT_EQ(loaded->repository_id, repo.id);
    // A newly created key demands the manifest's authentication in its own record, with no marker
    // file needed.
    EXPECT_TRUE(loaded->tam_required);
    EXPECT_EQ(loaded->logically_encrypted, cls->logically_encrypted);
    EXPECT_EQ(loaded->encrypted_key_algorithm, "argon2 chacha20-poly1305");
    EXPECT_EQ(loaded->decrypt(kManifestId, manifest), "manifest bytes");
    EXPECT_EQ(loaded->target, key->target);

    {
      // Only ZELK_PASSPHRASE (the current one) and the new one in ZELK_NEW_PASSPHRASE.
      ScopedEnv e{{"ZELK_PASSPHRASE", p1}, {"ZELK_NEW_PASSPHRASE", p2}};
      FlexiKey::change_passphrase(*loaded);
    }
    // The change wraps the same key material anew under p2. That is why p1 fails here while the
    // manifest encrypted before the change still decrypts below.
    EXPECT_THROW(detect(*cls, p1, manifest), PassphraseWrong);
    auto again = detect(*cls, p2, manifest);
    EXPECT_EQ(again->id_key, key->id_key);
    EXPECT_EQ(again->decrypt(kManifestId, manifest), "manifest bytes");
    // Without this the next key-file class would find the name taken and get "srv_repo.2", failing
    // the target check above.
    if (cls->STORAGE == KeyBlobStorage::KEYFILE) fs::remove(*key->target);
  }
  EXPECT_NE(testing_support::captured_log().str().find("Key in \"" + keys_dir() + "/srv_repo\" created."), std::string::npos);
  EXPECT_NE(testing_support::captured_log().str().find("Key in \"<Repository /srv/repo>\" created."), std::string::npos);
  EXPECT_EQ(testing_support::captured_log().str().find("pass-"), std::string::npos);
}

TEST_F(FlexiKeyTest, PassphraseChangeNeverKeepsTheOldOneSilently) {
  auto key = create(CHPORepoKey, "old-pass");
  // The captured log also holds the output of earlier tests; slicing from this offset keeps their
  // lines out of the result.
  size_t log_start = testing_support::captured_log().str().size();
  ScopedEnv e{{"ZELK_PASSPHRASE", "old-pass"}, {"ZELK_DISPLAY_PASSPHRASE", "no"}};
  // Only ZELK_PASSPHRASE set: the new passphrase is asked for, and the log says why.
  auto change = [&] {
    // Error, usable passphrases and log travel back as one string with "|" between them, as the
    // result of a terminal run is text.
    std::string err = error_text([&] { FlexiKey::change_passphrase(*key); });
    // A fresh key, so both attempts depend on the stored blob and not on material already held by
    // `key`.
    Key probe(CHPORepoKey, &repo);
    bool old_opens = FlexiKey::load(probe, "/srv/repo", Passphrase("old-pass"));
    bool new_opens = FlexiKey::load(probe, "/srv/repo", Passphrase("fresh-pass"));
    return err + "|" + (old_opens ? "old" : "") + (new_opens ? "new" : "") + "|" + testing_support::captured_log().str().substr(log_start);
  };
  const std::string warning =
      "are not used as the new one; set ZELK_NEW_PASSPHRASE or enter the new passphrase.";
  auto r = run_in_pty(change, {{"Enter new passphrase: ", "fresh-pass\n"}, {"again: ", "fresh-pass\n"}});
  ASSERT_FALSE(r.timed_out) << r.terminal;
  // "no error" has 8 characters, so the first bar is at index 8. Searching from 9 finds the second
  // at 12, and the first 13 characters are "no error|new|".
  EXPECT_EQ(r.result.substr(0, r.result.find('|', 9) + 1), "no error|new|");
  EXPECT_NE(r.result.find(warning), std::string::npos) << r.result;
  // Without an answer the change fails; the old passphrase still opens the key.
  r = run_in_pty(change, {{"Enter new passphrase: ", "\x04"}});
  // This run sent Ctrl-D, the end of input, in place of a passphrase. It starts from the old blob
  // again although the first run changed it: changes made inside a terminal run do not reach this
  // process's `repo`.
  ASSERT_FALSE(r.timed_out);
  // 20 is the length of "NoPassphraseFailure:"; the message after it is left unchecked.
  EXPECT_EQ(r.result.substr(0, 20), "NoPassphraseFailure:");
  EXPECT_NE(r.result.find("|old|"), std::string::npos) << r.result;
}

TEST_F(FlexiKeyTest, Sha256BlobStaysSha256) {
  auto key = create(CHPORepoKey, "pw");
  // Overwrites the Argon2 blob with the same key material wrapped by PBKDF2, standing in for a
  // repository that already uses the older algorithm.
  FlexiKey::save(*key, *key->target, Passphrase("pw"), KEY_ALGORITHM_PBKDF2);
  EXPECT_EQ(blob_algorithm(repo.blob), "sha256");
  std::string manifest = key->encrypt(kManifestId, "m");
  auto loaded = detect(CHPORepoKey, "pw", manifest);
  EXPECT_EQ(loaded->encrypted_key_algorithm, "sha256");
  // Loading recorded the blob's algorithm in encrypted_key_algorithm, and the change reuses it: a
  // new passphrase does not turn a "sha256" blob into an Argon2 one.
  FlexiKey::change_passphrase(*loaded, Passphrase("pw2"));
  EXPECT_EQ(blob_algorithm(repo.blob), "sha256");
  EXPECT_EQ(detect(CHPORepoKey, "pw2", manifest)->crypt_key, key->crypt_key);
}

TEST_F(FlexiKeyTest, KeyFileFormatAndLenientBlobReading) {
  auto key = create(AESOCBKeyfileKey, "pw");
  std::string text = read(*key->target);
  // 9 characters, 64 hex digits and a line feed, 74 bytes in all. The search matches a file to its
  // repository by this line.
  std::string header = "ZELK_KEY " + bin_to_hex(repo.id) + "\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  ASSERT_EQ(text.back(), '\n');
  // Drops the header and the file's last line feed, which save adds; blob_text itself ends without
  // one.
  std::string blob = text.substr(header.size(), text.size() - header.size() - 1);
  std::istringstream lines(blob);
  std::vector<std::string> ls;
  for (std::string l; std::getline(lines, l);) ls.push_back(l);
  // With a single line the loop below would check nothing, as it leaves out the last line, which
  // may be shorter.
  ASSERT_GT(ls.size(), 1u);
  for (size_t i = 0; i + 1 < ls.size(); ++i) EXPECT_EQ(ls[i].size(), 70u);
  EXPECT_LE(ls.back().size(), 70u);
  struct ::stat st;
  ASSERT_EQ(::stat(key->target->c_str(), &st), 0);
  // The mask removes the file type bits. Group and others must have no access, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Other line widths and a trailing line feed read back.
  std::string flat;
  for (const auto& l : ls) flat += l;
  std::string rewrapped;
  // 64 columns and CRLF line ends differ from what the writer makes, so reading back proves that
  // the decoder skips line breaks wherever they fall. substr shortens the last piece by itself.
  for (size_t i = 0; i < flat.size(); i += 64) rewrapped += flat.substr(i, 64) + "\r\n";
  write(*key->target, header + rewrapped + "\n");
  std::string manifest = key->encrypt(kManifestId, "m");
  EXPECT_EQ(detect(AESOCBKeyfileKey, "pw", manifest)->crypt_key, key->crypt_key);
}

TEST_F(FlexiKeyTest, KeyFileSearch) {
  Key probe(CHPOKeyfileKey, &repo);
  // No blob has been loaded into this key, so the id has to be filled in by hand before the
  // search.
  probe.repository_id = repo.id;
  EXPECT_EQ(error_text([&] { FlexiKey::find_key(probe); }),
            "KeyfileNotFoundError: No key file for repository /srv/repo found in " + keys_dir() + ".");
  // Files of other repositories and non-key files in the keys directory are skipped.
  write(keys_dir() + "/other", "ZELK_KEY " + bin_to_hex(std::string(32, '\x01')) + "\nxx\n");
  write(keys_dir() + "/junk", "not a key file");
  // The two stray files use other names, so the new key still gets the plain "srv_repo".
  auto key = create(CHPOKeyfileKey, "pw");
  EXPECT_EQ(FlexiKey::find_key(probe), keys_dir() + "/srv_repo");

  // ZELK_KEY_FILE names the file: no fallback to the keys directory.
  {
    // The header is well formed but names the id of 32 bytes 0x01, so this is a mismatch; the junk
    // file below has no such header and is invalid instead.
    ScopedEnv e{{"ZELK_KEY_FILE", keys_dir() + "/other"}};
    EXPECT_EQ(error_text([&] { FlexiKey::find_key(probe); }),
              "KeyfileMismatchError: Mismatch between repository /srv/repo and key file " + keys_dir() + "/other.");
  }
  {
    ScopedEnv e{{"ZELK_KEY_FILE", keys_dir() + "/junk"}};
    EXPECT_EQ(error_text([&] { FlexiKey::find_key(probe); }),
              "KeyfileInvalidError: Invalid key file for repository /srv/repo found in " + keys_dir() + "/junk.");
  }
  {
    ScopedEnv e{{"ZELK_KEY_FILE", base + "/missing"}};
    EXPECT_EQ(error_text([&] { FlexiKey::find_key(probe); }),
              "OSError: [Errno 2] No such file or directory: '" + base + "/missing'");
  }
  {
    // Relative to the working directory, made absolute.
    std::string cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the next step;
    // TearDown also deletes this directory tree.
    fs::current_path(keys_dir());
    ScopedEnv e{{"ZELK_KEY_FILE", "srv_repo"}};
    std::string found = FlexiKey::find_key(probe);
    fs::current_path(cwd);
    EXPECT_EQ(found, keys_dir() + "/srv_repo");
  }
  // A subdirectory ends the search with the system's error.
  fs::remove(keys_dir() + "/srv_repo");
  // The matching key file has just been removed. Otherwise a match could end the search before it
  // reached the subdirectory, depending on the listing order.
  fs::create_directory(keys_dir() + "/subdir");
  EXPECT_EQ(error_text([&] { FlexiKey::find_key(probe); }),
            "OSError: [Errno 21] Is a directory: '" + keys_dir() + "/subdir'");
}

TEST_F(FlexiKeyTest, NewKeyFileNamesAndExistingFiles) {
  write(keys_dir() + "/srv_repo", "taken");
  // With the plain name and ".2" both taken, the next candidate ".3" is used. The taken files hold
  // no key, so their mere existence counts.
  write(keys_dir() + "/srv_repo.2", "taken");
  auto key = create(CHPOKeyfileKey, "pw");
  EXPECT_EQ(*key->target, keys_dir() + "/srv_repo.3");
  // Gives the file just made and not ".4": an existing key file of this repository comes before a
  // new name.
  EXPECT_EQ(FlexiKey::get_existing_or_new_target(*key, {}), keys_dir() + "/srv_repo.3");

  ScopedEnv e{{"ZELK_KEY_FILE", keys_dir() + "/srv_repo"}};
  // The new id makes this a repository without any key file, so the refusal rests only on the
  // named file being there.
  repo.id = std::string(32, '\x77');
  EXPECT_EQ(error_text([&] { create(CHPOKeyfileKey, "pw"); }),
            "Error: Error: Aborting because key in \"" + keys_dir() + "/srv_repo\" already exists.");
  // The check comes before any write: a refused creation must not truncate somebody's only copy of
  // a key.
  EXPECT_EQ(read(keys_dir() + "/srv_repo"), "taken");
}

TEST_F(FlexiKeyTest, RepositoryKeysAndLogicalEncryption) {
  Key probe(CHPORepoKey, &repo);
  EXPECT_EQ(error_text([&] { FlexiKey::find_key(probe); }),
            "RepoKeyNotFoundError: No key entry found in the config of repository /srv/repo.");
  EXPECT_THROW(FlexiKey::load(probe, "/srv/repo", Passphrase("x")), RepoKeyNotFoundError);

  // An empty passphrase opens without a prompt; such a key is not logically encrypted.
  auto key = create(CHPORepoKey, "");
  std::string manifest = key->encrypt(kManifestId, "m");
  auto r = run_in_pty(
      [&] {
        // Called directly, as the fixture's `detect` would set ZELK_PASSPHRASE. In a terminal any
        // question would appear in r.terminal, which must stay empty.
        auto k = FlexiKey::detect(CHPORepoKey, &repo, manifest);
        return std::string(k->logically_encrypted ? "encrypted" : "not encrypted");
      },
      {});
  EXPECT_EQ(r.result, "not encrypted");
  EXPECT_EQ(r.terminal, "");
  // A variable that is set but empty counts as a given, empty passphrase, unlike one that is
  // unset.
  EXPECT_TRUE(detect(CHPORepoKey, "", manifest)->passphrase->empty());

  create(CHPORepoKey, "pw");
  // The manifest comes from the earlier key with other material, and detection still succeeds: it
  // opens the blob but does not authenticate the manifest. Callers find a mismatch only when they
  // decrypt.
  EXPECT_TRUE(detect(CHPORepoKey, "pw", manifest)->logically_encrypted);
  // The authenticated modes are never logically encrypted.
  auto auth = create(AuthenticatedKey, "pw");
  EXPECT_FALSE(auth->logically_encrypted);
  EXPECT_FALSE(detect(AuthenticatedKey, "pw", auth->encrypt(kManifestId, "m"))->logically_encrypted);

  // In repository mode removal stores an empty blob, the same state as a repository that never had
  // a key.
  FlexiKey::remove(*auth, "/srv/repo");
  EXPECT_TRUE(repo.blob.empty());
}

TEST_F(FlexiKeyTest, PromptsThreeTimes) {
  auto key = create(CHPORepoKey, "right");
  std::string manifest = key->encrypt(kManifestId, "m");
  auto run = [&](std::vector<testing::PtyStep> steps) {
    return run_in_pty(
        [&] {
          return error_text([&] {
            auto k = FlexiKey::detect(CHPORepoKey, &repo, manifest);
            // Success is thrown as an Error too, so both outcomes leave the terminal run in the
            // one text form of error_text.
            throw Error(k->passphrase->reveal() == "right" ? "opened" : "wrong key");
          });
        },
        steps);
  };
  const std::string prompt = "Enter passphrase for key /srv/repo: ";
  // A wrong answer leads to another question and the second one opens the key, so a retry starts
  // afresh with the new passphrase.
  auto r = run({{prompt, "wrong\n"}, {prompt, "right\n"}});
  ASSERT_FALSE(r.timed_out) << r.terminal;
  EXPECT_EQ(r.result, "Error: Error: opened");
  // Exactly three answers are scripted. A fourth question would go unanswered and show up as a
  // timeout.
  r = run({{prompt, "a\n"}, {prompt, "b\n"}, {prompt, "c\n"}});
  ASSERT_FALSE(r.timed_out) << r.terminal;
  EXPECT_EQ(r.result, "PasswordRetriesExceeded: exceeded the maximum password retries");
}

// detect() in two steps gives the same key and the same errors: those of the blob at once,
// a wrong passphrase from finish(). The passphrase command runs once; without any passphrase
// source the questions are left to detect().
TEST_F(FlexiKeyTest, DetectionBegunAhead) {
  auto key = create(AESOCBKeyfileKey, "right");
  std::string manifest = key->encrypt(kManifestId, "m");
  // Each call starts a new detection from the current environment and the current key file.
  auto begin = [&] { return FlexiKey::begin_detect(AESOCBKeyfileKey, &repo, manifest); };
  EXPECT_EQ(begin(), nullptr);

  const std::string runs = base + "/runs";
  {
    // Leaves one line in the `runs` file per execution and prints the passphrase, so the file's
    // content counts how often the command ran.
    ScopedEnv e{{"ZELK_PASSCOMMAND", "sh -c 'echo run >> " + runs + "; echo right'"}};
    std::unique_ptr<PendingKey> pending = begin();
    ASSERT_NE(pending, nullptr);
    std::unique_ptr<Key> k = pending->finish();
    EXPECT_EQ(k->crypt_key, key->crypt_key);
    EXPECT_EQ(k->id_key, key->id_key);
    EXPECT_EQ(k->target, key->target);
    EXPECT_EQ(k->encrypted_key_algorithm, "argon2 chacha20-poly1305");
    EXPECT_EQ(k->passphrase->reveal(), "right");
    EXPECT_EQ(k->decrypt(kManifestId, manifest), "m");
    // Starting and finishing must share one result of the command; a second execution would leave
    // "run\nrun\n".
    EXPECT_EQ(read(runs), "run\n");
  }
  auto both_ways = [&](const std::string& passphrase) {
    ScopedEnv e{{"ZELK_PASSPHRASE", passphrase}};
    // The error may come from begin() or from finish(). Callers of the two-step form must see the
    // same text as from detect() either way.
    std::string ahead = error_text([&] { begin()->finish(); });
    EXPECT_EQ(ahead, error_text([&] { FlexiKey::detect(AESOCBKeyfileKey, &repo, manifest); }));
    return ahead;
  };
  EXPECT_EQ(both_ways("wrong"), "PassphraseWrong: passphrase supplied in ZELK_PASSPHRASE, by ZELK_PASSCOMMAND or via "
                                "ZELK_PASSPHRASE_FD is incorrect.");
  {
    // Dropped unfinished: the derivation is waited for (no signal is on its way).
    ScopedEnv e{{"ZELK_PASSPHRASE", "right"}};
    // The temporary is destroyed at the end of this statement, which is the unfinished drop being
    // tested.
    EXPECT_NE(begin(), nullptr);
  }
  const std::string text = read(*key->target);
  // Keeps the header line with its line feed, so the search still accepts the file and the failure
  // comes from decoding the blob.
  write(*key->target, text.substr(0, text.find('\n') + 1) + "@@@ not base64 !\n");
  EXPECT_EQ(both_ways("right"),
            "UnsupportedKeyFormatError: Your zelk key is stored in an unsupported format. Try using a newer version "
            "of zelk.");
  fs::remove(*key->target);
  EXPECT_EQ(both_ways("right"), "KeyfileNotFoundError: No key file for repository /srv/repo found in " + keys_dir() + ".");
}

TEST_F(FlexiKeyTest, RelatedKeys) {
  auto other = create(CHPORepoKey, "shared");
  // Asks for fresh encryption keys in the related repository; the parts needed for deduplication
  // are copied all the same.
  other->copy_crypt_key = false;
  // Keeps a copy of the first repository's state, as `repo` is about to become the second one. The
  // plaintext key below is built on it.
  MemRepo first = repo;
  repo = MemRepo{};
  repo.id = std::string(32, '\x33');
  // No passphrase source at all: the other key's passphrase is reused without a question.
  auto key = FlexiKey::create(AuthenticatedKey, &repo, {}, other.get());
  // Chunk ids and chunk boundaries depend on these two, so they must be equal for data to
  // deduplicate between the repositories.
  EXPECT_EQ(key->id_key, other->id_key);
  EXPECT_EQ(key->chunk_seed, other->chunk_seed);
  EXPECT_NE(key->crypt_key, other->crypt_key);
  EXPECT_NO_THROW(detect(AuthenticatedKey, "shared", key->encrypt(kManifestId, "m")));
  other->copy_crypt_key = true;
  // Copying works between different ciphers, here from ChaCha20-Poly1305 to AES-OCB, as both
  // classes use the same id hash.
  EXPECT_EQ(FlexiKey::create(AESOCBRepoKey, &repo, {}, other.get())->crypt_key, other->crypt_key);

  // Emptied so that the last check can prove that none of the three refused creations saved
  // anything.
  repo.blob.clear();
  Key plain(PlaintextKey, &first);
  EXPECT_EQ(error_text([&] { FlexiKey::create(AuthenticatedKey, &repo, {}, &plain); }),
            "Error: Error: Copying key material from an unencrypted repository is not possible.");
  EXPECT_EQ(error_text([&] { FlexiKey::create(RepoKey, &repo, {}, other.get()); }),
            "Error: Error: Copying key material to an AES-CTR based mode is insecure and unsupported.");
  EXPECT_EQ(error_text([&] { FlexiKey::create(Blake2CHPORepoKey, &repo, {}, other.get()); }),
            "Error: Error: You must keep the same ID hash (HMAC-SHA256 or BLAKE2b) or deduplication will break.");
  EXPECT_TRUE(repo.blob.empty());
}

// A related key without a copied crypt_key gets new material of its own class's form: for the
// BLAKE2b modes 32 random bytes, a 128-byte MAC key of 64 random and 64 zero bytes (160 in all).
// The 64-byte form that related BLAKE2b keys used to get still opens and encrypts.
TEST_F(FlexiKeyTest, RelatedKeysGetCryptKeyMaterialOfTheirClass) {
  // A related pair: `other` supplies the id key and the passphrase, and `cls` decides the form of
  // the new crypt_key.
  struct Case {
    const KeyClass* other;
    const KeyClass* cls;
    size_t crypt_key_size;
  };
  for (const Case& c : {Case{&Blake2CHPORepoKey, &Blake2CHPORepoKey, 160},
                        Case{&Blake2CHPORepoKey, &Blake2AESOCBRepoKey, 160},
                        Case{&Blake2AESOCBRepoKey, &Blake2AuthenticatedKey, 160}, Case{&CHPORepoKey, &AESOCBRepoKey, 64}}) {
    SCOPED_TRACE(c.cls->class_name);
    // Starts each case from the default id and no blob, so nothing carries over from the case
    // before.
    repo = MemRepo{};
    auto other = create(*c.other, "shared");
    repo = MemRepo{};
    repo.id = std::string(32, '\x33');
    auto key = FlexiKey::create(*c.cls, &repo, {}, other.get());
    // Fatal, because substr(96) below would throw on a shorter key.
    ASSERT_EQ(key->crypt_key.size(), c.crypt_key_size);
    if (c.crypt_key_size == 160) {
      EXPECT_EQ(key->crypt_key.substr(96), std::string(64, '\0'));
    }
    // Compares only the leading part. In the 160-byte form bytes 0 to 95 are random, and the zero
    // tail from 96 on is the same in each key.
    EXPECT_NE(key->crypt_key.substr(0, 64), other->crypt_key.substr(0, 64));
    EXPECT_EQ(key->id_key, other->id_key);
    auto again = detect(*c.cls, "shared", key->encrypt(kManifestId, "m"));
    EXPECT_EQ(again->crypt_key, key->crypt_key);
  }
  // A BLAKE2b key record with a 64-byte crypt_key, as related keys were made before.
  KeyRecord rec;
  rec.set("version", Value(2));
  rec.set("repository_id", Value(Bytes(repo.id)));
  rec.set("crypt_key", Value(Bytes(std::string(64, 'c'))));
  // The BLAKE2b id key has the padded form of 64 key bytes and 64 zero bytes, 128 in all.
  rec.set("id_key", Value(Bytes(std::string(64, 'i') + std::string(64, '\0'))));
  rec.set("chunk_seed", Value(7));
  rec.set("tam_required", Value(true));
  repo.blob = FlexiKey::blob_text(FlexiKey::encrypt_key_file(rec.pack(), Passphrase("pw"), KEY_ALGORITHM_ARGON2));
  Key old(Blake2CHPORepoKey, &repo);
  ASSERT_TRUE(FlexiKey::load(old, "/srv/repo", Passphrase("pw")));
  EXPECT_EQ(old.crypt_key, std::string(64, 'c'));
  // load fills in the key material only. The ciphers must be set up before encrypt or decrypt;
  // detect does this by itself.
  old.init_ciphers();
  const std::string id(32, 'x');
  EXPECT_EQ(old.decrypt(id, old.encrypt(id, "data")), "data");
}

// Stores a handmade key record (packed) as the repository's blob under passphrase "pw".
void store_record(MemRepo& repo, const std::string& packed, std::string_view algorithm = KEY_ALGORITHM_ARGON2) {
  // The inverse of loading: wrap the packed record under the passphrase, then turn it into base64
  // lines. This bypasses save, so records can be stored that no key object would write.
  repo.blob = FlexiKey::blob_text(FlexiKey::encrypt_key_file(packed, Passphrase("pw"), algorithm));
}

TEST_F(FlexiKeyTest, TamRequiredFallsBackToTheMarker) {
  KeyRecord rec;
  rec.set("version", Value(2));
  rec.set("repository_id", Value(Bytes(repo.id)));
  rec.set("crypt_key", Value(Bytes(std::string(64, 'c'))));
  rec.set("id_key", Value(Bytes(std::string(32, 'i'))));
  // The record ends here on purpose, without tam_required, so that loading has to consult the
  // marker file.
  rec.set("chunk_seed", Value(7));
  store_record(repo, rec.pack());
  Key key(CHPORepoKey, &repo);
  ASSERT_TRUE(FlexiKey::load(key, "/srv/repo", Passphrase("pw")));
  EXPECT_FALSE(key.tam_required);
  // An empty file is enough, as only its existence counts. The same blob now loads with the
  // requirement switched on.
  write(tam_required_file(repo.id), "");
  ASSERT_TRUE(FlexiKey::load(key, "/srv/repo", Passphrase("pw")));
  EXPECT_TRUE(key.tam_required);
  EXPECT_EQ(key.chunk_seed, 7);
  // A wrong passphrase is a result of false, not an exception; exceptions are kept for blobs that
  // cannot be read.
  EXPECT_FALSE(FlexiKey::load(key, "/srv/repo", Passphrase("other")));
}

TEST_F(FlexiKeyTest, UnsupportedFormats) {
  Key key(CHPORepoKey, &repo);
  auto load = [&] { return error_text([&] { FlexiKey::load(key, "/srv/repo", Passphrase("pw")); }); };
  const std::string unsupported =
      "UnsupportedKeyFormatError: Your zelk key is stored in an unsupported format. Try using a newer version of "
      "zelk.";
  KeyRecord rec;
  // This is the version of the inner key record. The blob around it opens normally, so the refusal
  // comes after decryption.
  rec.set("version", Value(3));
  rec.set("repository_id", Value(Bytes(repo.id)));
  rec.set("crypt_key", Value(Bytes(std::string(64, 'c'))));
  rec.set("id_key", Value(Bytes(std::string(32, 'i'))));
  rec.set("chunk_seed", Value(7));
  rec.set("tam_required", Value(true));
  store_record(repo, rec.pack());
  EXPECT_EQ(load(), unsupported);

  // The inner record may be version 1 as well as 2.
  rec.set("version", Value(1));
  store_record(repo, rec.pack(), KEY_ALGORITHM_PBKDF2);
  EXPECT_EQ(load(), "no error");
  EXPECT_EQ(key.encrypted_key_algorithm, "sha256");

  auto blob_with = [&](const char* field, Value v) {
    // Changes one field of the outer record and leaves the encrypted data as it was. The checks
    // under test look at these fields before deriving anything, so the data need not match them.
    Value m = unpackb(FlexiKey::decode_blob_text(repo.blob));
    EncryptedKey ek(m.as_map());
    ek.set(field, std::move(v));
    return FlexiKey::blob_text(ek.pack());
  };
  std::string good = repo.blob;
  // Costs beyond the ceilings are refused before any derivation: at full cost the one above
  // the ceiling would take a while and then only report a wrong passphrase.
  ScopedEnv full_cost{{"ZELK_TESTONLY_WEAKEN_KDF", std::nullopt}};
  struct Case {
    const char* field;
    Value value;
    std::string error;
  };
  // A cost above a ceiling says which, and which limit: a newer version would not help.
  auto too_costly = [](const char* field, const char* value, const char* limit) {
    return std::string("KeyDerivationCostError: The key's ") + field + " of " + value + " exceeds the limit of " +
           limit + " that this program accepts.";
  };
  // Values that make no sense, such as 0 iterations, count as an unsupported format. Only a value
  // above a ceiling gets the cost error, here at one more than the limit.
  for (const Case& c : std::vector<Case>{
           {"version", Value(2), unsupported},
           {"algorithm", Value("rot13"), unsupported},
           {"iterations", Value(0), unsupported},
           {"iterations", Value(MAX_PBKDF2_ITERATIONS + 1), too_costly("iterations", "10000001", "10000000")}}) {
    // blob_with edits the current repo.blob, so the good one is put back after each case;
    // otherwise the changes would pile up.
    repo.blob = blob_with(c.field, c.value);
    EXPECT_EQ(load(), c.error) << c.field;
    repo.blob = good;
  }
  // Argon2 parameters beyond what any writer stores are refused before any allocation.
  store_record(repo, rec.pack());
  // The argon2_ fields belong to an Argon2 blob, so the base for the next cases is replaced.
  good = repo.blob;
  // The memory cost of 2^40 would become 0 if it were cut to 32 bits, so the ceiling must be
  // applied to the 64-bit value. UINT32_MAX still fits the library's parameter type but is far
  // above 64.
  for (const Case& c : std::vector<Case>{
           {"argon2_memory_cost", Value(int64_t{1} << 40),
            too_costly("argon2_memory_cost", "1099511627776", "4194304")},
           {"argon2_time_cost", Value(MAX_ARGON2_TIME_COST + 1), too_costly("argon2_time_cost", "65", "64")},
           {"argon2_time_cost", Value(int64_t{UINT32_MAX}), too_costly("argon2_time_cost", "4294967295", "64")},
           {"argon2_parallelism", Value(256), too_costly("argon2_parallelism", "256", "255")},
           {"argon2_parallelism", Value(0), unsupported},
           {"argon2_type", Value("x"), unsupported}}) {
    repo.blob = blob_with(c.field, c.value);
    EXPECT_EQ(load(), c.error) << c.field;
    repo.blob = good;
  }
  repo.blob = "@@@ not base64 !";
  EXPECT_EQ(load(), unsupported);
  // Valid base64 this time, so decoding succeeds and the refusal comes from the msgpack layer.
  repo.blob = FlexiKey::blob_text("\x93\x01\x02\x03");  // not a map
  EXPECT_EQ(load(), unsupported);
}

// A signal during a derivation at the ceiling ends it at the next check, not when it is done.
TEST(FlexiKeyKdf, SignalEndsALongDerivation) {
  // With the weakening on, PBKDF2 would do a single iteration and there would be nothing to
  // interrupt.
  ScopedEnv e{{"ZELK_TESTONLY_WEAKEN_KDF", std::nullopt}};
  // A flag left by an earlier test would end the calibration run below at once.
  reset_signals_for_tests();
  // What half of the derivation costs on this machine, now: a signal handled only when the
  // derivation ends would take at least twice that.
  auto start = std::chrono::steady_clock::now();
  // Runs 5,000,000 iterations to the end, as a measure that adapts to the machine and its present
  // load.
  FlexiKey::pbkdf2(Passphrase("p"), "salt", MAX_PBKDF2_ITERATIONS / 2, 32);
  const auto half_cost = std::chrono::steady_clock::now() - start;
  std::thread sender([] {
    // The delay lets the derivation get under way, so the signal arrives in its middle and not
    // before it starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag_signal(SIGTERM);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(FlexiKey::pbkdf2(Passphrase("p"), "salt", MAX_PBKDF2_ITERATIONS, 32), SigTerm);
  const auto interrupted = std::chrono::steady_clock::now() - start;
  // The thread must be joined before the reset, so that it cannot raise the flag afterwards, and
  // before it goes out of scope, which would end the program.
  sender.join();
  reset_signals_for_tests();
  // If half the work takes 2 s, a prompt reaction comes shortly after 0.1 s and passes, while
  // waiting for the end would take about 4 s and fail.
  EXPECT_LT(interrupted, half_cost) << "the signal waited for the derivation to end";
}

// Fixed answers guard against a change in how the libraries are called, which round trips would
// miss because both directions would change together. The first vector asks for 64 bytes, two
// SHA-256 blocks, so joining the blocks is checked too.
TEST(FlexiKeyKdf, KnownAnswers) {
  ScopedEnv e{{"ZELK_TESTONLY_WEAKEN_KDF", std::nullopt}};
  // RFC 7914 section 11 (PBKDF2-HMAC-SHA256, c = 1) and the usual c = 4096 vector.
  EXPECT_EQ(bin_to_hex(FlexiKey::pbkdf2(Passphrase("passwd"), "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(bin_to_hex(FlexiKey::pbkdf2(Passphrase("password"), "salt", 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // The reference implementation's example: Argon2i, t=2, m=65536, p=4.
  EXPECT_EQ(bin_to_hex(FlexiKey::argon2(Passphrase("password"), 24, "somesalt", 2, 65536, 4, "i")),
            "45d7ac72e76f242b20b77b9bf9bf9d5915894e669a24e6c6");
  // The type is text taken from the blob; anything but "i", "d" or "id" is an error and has no
  // default.
  EXPECT_THROW(FlexiKey::argon2(Passphrase("p"), 32, "somesalt", 1, 8, 1, "x"), InternalError);
}

// Blobs written with the nominal parameters: they pin the key file and blob formats and
// need the full-cost derivations to open.
TEST_F(FlexiKeyTest, NominalCostKnownAnswerBlobs) {
  ScopedEnv e{{"ZELK_TESTONLY_WEAKEN_KDF", std::nullopt}};
  // In the form of a whole file: header line, base64 lines and a last line feed. The repository
  // blob below has neither the header nor the last line feed.
  const std::string keyfile =
      "ZELK_KEY abababababababababababababababababababababababababababababababab\n"
      "iKd2ZXJzaW9uAalhbGdvcml0aG24YXJnb24yIGNoYWNoYTIwLXBvbHkxMzA1pHNhbHTEEF\n"
      "afDOyr2HwJSzaht2EznhikZGF0YcTbXEmlcmGXtI3d5qPCpxi74ThcnHqaPQwM6DgzSloc\n"
      "yooVaKXXpiVNnF7KJjc5I2MyRMDESg/+N60qzM1CQLXvfa0jCSAwp6BdGAUBxzOvRlZ3/d\n"
      "CIJlmuk8/F8l43n/H4AhoWqqS8lsUTC4JX4X1j5IekgLiDZHkZvpSGzFw3ErFmTFiRig+J\n"
      "VPjSad36tUPTMFSov0bW5kGlnh6Rj3lHpbMa2cIONke9dy33wXBKEk85/sFb7L8+IH9ABo\n"
      "kylKDGNA+f/J5DVCCWX7dbgcEpEPc8oU+cIai6hzvlsGFyZ29uMl90aW1lX2Nvc3QDsmFy\n"
      "Z29uMl9tZW1vcnlfY29zdM4AAQAAsmFyZ29uMl9wYXJhbGxlbGlzbQSrYXJnb24yX3R5cG\n"
      "WiaWQ=\n";
  const std::string repoblob =
      "hqd2ZXJzaW9uAalhbGdvcml0aG2mc2hhMjU2pHNhbHTEICrMd8xTWxmqW8fAs76wc7kji4\n"
      "vZ6DlXE+5/JoXUYE/Aqml0ZXJhdGlvbnPOAAGGoKRoYXNoxCBkmg9Qq6wLRgC7H/IwceuP\n"
      "MzLWALCN7WblQ2gYWYs8DqRkYXRhxMvfpxvAK68Qp9sC7vYZ0GqMPu6yZJiebyvPcR8I7N\n"
      "v3NByAgVkjf0rjsXlhfPcR1z4IHEdZF95aSNSHwwyEi2GSF4vw8WYn21ti7qteo8rhicEi\n"
      "P5w87kN9RYkSZZ+cgFzQ5YdFTuB2hhkYZgqL0ABjCAkGeuXFoC19pdVwPcZJGZEPgnbsVF\n"
      "fCrFab0oRtqg5GVHo5QUFG9C7AOshm6P2xPD05R0rCXvHMttHUgQvKN3MB9juY4c/DslO7\n"
      "hJvIYuaBMoE6G7QInlbsDg==";
  // Bytes 0 to 63 for the crypt key and 0x40 to 0x5f for the id key: no byte occurs twice, so a
  // shifted or swapped field cannot go unnoticed.
  std::string ck, ik;
  for (int i = 0; i < 64; ++i) ck.push_back(static_cast<char>(i));
  for (int i = 0; i < 32; ++i) ik.push_back(static_cast<char>(0x40 + i));
  // Must equal the id in the key file's header, 64 digits of repeated "ab".
  repo.id = std::string(32, '\xab');
  write(keys_dir() + "/kat", keyfile);
  Key k1(CHPOKeyfileKey, &repo);
  ASSERT_TRUE(FlexiKey::load(k1, keys_dir() + "/kat", Passphrase("zelk-kat")));
  EXPECT_EQ(k1.encrypted_key_algorithm, "argon2 chacha20-poly1305");
  EXPECT_EQ(k1.crypt_key, ck);
  EXPECT_EQ(k1.id_key, ik);
  // A negative seed checks that the field is read as a signed number.
  EXPECT_EQ(k1.chunk_seed, -12345);
  EXPECT_TRUE(k1.tam_required);
  repo.blob = repoblob;
  Key k2(CHPORepoKey, &repo);
  ASSERT_TRUE(FlexiKey::load(k2, "/srv/repo", Passphrase("zelk-kat")));
  EXPECT_EQ(k2.encrypted_key_algorithm, "sha256");
  EXPECT_EQ(k2.crypt_key, ck);
  EXPECT_FALSE(k2.tam_required);
  // Weakened derivations do not open nominal blobs.
  ScopedEnv weak{{"ZELK_TESTONLY_WEAKEN_KDF", "1"}};
  // The recorded costs are ignored while the weakening is on, so another key is derived and the
  // blob's integrity check fails, exactly as for a wrong passphrase.
  EXPECT_FALSE(FlexiKey::load(k2, "/srv/repo", Passphrase("zelk-kat")));
}

// The local store as the key's repository: the blob lives in its config file.
struct StoreKeyRepository : KeyRepository {
  // Holds a reference only, so the adapter, and each key that points at it, must not outlive the
  // Repository. The tests create both inside `with`.
  explicit StoreKeyRepository(Repository& r) : repo(r) {}
  std::string repository_id() const override { return repo.id(); }
  std::string location_text() const override { return repo.path(); }
  std::string key_filename() const override { return "store"; }
  std::string load_key() override { return repo.load_key(); }
  void save_key(std::string_view k) override { repo.save_key(k); }
  Repository& repo;
};

TEST_F(FlexiKeyTest, RepositoryKeyInTheStoreConfig) {
  std::string path = base + "/repo";
  // Kept outside the block so that later openings can be compared with what the first one created.
  std::string manifest, crypt_key;
  {
    Repository::Options o;
    // The two openings that save a key also ask for exclusive access; the last one only reads and
    // uses the default options.
    o.create = true;
    o.exclusive = true;
    Repository r(path, o);
    r.with([&] {
      StoreKeyRepository kr(r);
      ScopedEnv e{{"ZELK_NEW_PASSPHRASE", "store-pass"}};
      auto key = FlexiKey::create(Blake2CHPORepoKey, &kr, {}, nullptr);
      manifest = key->encrypt(kManifestId, "m");
      crypt_key = key->crypt_key;
    });
  }
  // The blob's line feeds are stored as continuation lines that begin with a tab, and the decoder
  // skips both characters when the value is read back.
  EXPECT_NE(read(path + "/config").find("\n\t"), std::string::npos);  // a multi-line value
  Repository::Options ex;
  ex.exclusive = true;
  // A new object on the same path has to read the blob from disk, which shows that it was really
  // saved.
  Repository r(path, ex);
  r.with([&] {
    StoreKeyRepository kr(r);
    ScopedEnv e{{"ZELK_PASSPHRASE", "store-pass"}};
    auto key = FlexiKey::detect(Blake2CHPORepoKey, &kr, manifest);
    EXPECT_EQ(key->crypt_key, crypt_key);
    EXPECT_EQ(key->decrypt(kManifestId, manifest), "m");
    ScopedEnv n{{"ZELK_NEW_PASSPHRASE", "changed"}};
    FlexiKey::change_passphrase(*key);
  });
  // Opens the store a third time to show that the blob under the changed passphrase was written
  // too, with the same key material inside.
  Repository r2(path, Repository::Options{});
  r2.with([&] {
    StoreKeyRepository kr(r2);
    ScopedEnv e{{"ZELK_PASSPHRASE", "changed"}};
    EXPECT_EQ(FlexiKey::detect(Blake2CHPORepoKey, &kr, manifest)->crypt_key, crypt_key);
  });
}

}  // namespace
}  // namespace zelk
