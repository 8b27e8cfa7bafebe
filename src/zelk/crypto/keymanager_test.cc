#include "zelk/crypto/keymanager.h"

#include <gtest/gtest.h>

#include <sstream>

#include "zelk/crypto/flexikey.h"
#include "zelk/helpers/parseformat.h"
#include "paper_key_typing.h"
#include "pty_session.h"
#include "scoped_env.h"

namespace zelk {
namespace {

using test::join_lines;
using test::typed_lines;
using testing::run_in_pty;
using testing::ScopedEnv;

struct FakeRepo : KeyRepository {
  std::string id = std::string(32, '\x5a');
  std::string stored;
  int saves = 0;
  std::string repository_id() const override { return id; }
  std::string location_text() const override { return "/fake/repo"; }
  std::string key_filename() const override { return "fake_repo"; }
  std::string load_key() override { return stored; }
  void save_key(std::string_view k) override {
    stored = std::string(k);
    ++saves;
  }
};

const std::string kRepoKeyManifest(1, '\x11');

// The passphrase sources of the tests: ZELK_PASSPHRASE alone, and cheap derivations.
struct PassphraseEnv {
  ScopedEnv env{{"ZELK_TESTONLY_WEAKEN_KDF", "1"}, {"ZELK_PASSCOMMAND", std::nullopt},
                {"ZELK_PASSPHRASE_FD", std::nullopt}, {"ZELK_PASSPHRASE", "pw"}};
};

// A key blob of a new key for the repository `id`, under `passphrase`.
std::string real_blob(const std::string& id, const std::string& passphrase) {
  FakeRepo holder;
  holder.id = id;
  Key key(identify_key(kRepoKeyManifest), &holder);
  key.repository_id = id;
  key.init_from_random_data();
  FlexiKey::save(key, holder.location_text(), Passphrase(passphrase), KEY_ALGORITHM_ARGON2);
  return holder.stored;
}

// `blob` with one Base64 character in the middle of the encrypted data changed.
std::string damaged(std::string blob) {
  char& c = blob[blob.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return blob;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}


TEST(KeyManager, PaperKeyLayout) {
  FakeRepo repo;
  KeyManager km(&repo, kRepoKeyManifest);
  std::string binary(40, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i);
  km.keyblob = base64_encode(binary);
  auto lines = lines_of(km.paperkey_text());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "To restore key use zelk key import --paper /path/to/repo");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "ZELK PAPER KEY v1");
  std::string c = sha256_truncated(binary, 12);
  std::string k = sha256_truncated("3/5a5a5a5a5a5a5a5a5a/" + c, 2);
  EXPECT_EQ(lines[3], "id: 3 / 5a5a5a 5a5a5a 5a5a5a / " + c.substr(0, 6) + " " + c.substr(6) + " - " + k);
  EXPECT_EQ(lines[4].substr(0, 4 + 41), " 1: 000102 030405 060708 090a0b 0c0d0e 0f1011");
  // The last line holds 4 bytes: a group of six digits and one of two.
  EXPECT_EQ(lines[6].substr(0, 4 + 9), " 3: 242526 27");
  std::string third = std::string("\x00\x03", 2) + binary.substr(36);
  EXPECT_EQ(lines[6], " 3: 242526 27 - " + sha256_truncated(third, 2));
}

TEST(KeyManager, QrPageHasTheKeyBeforeEveryTextareaEnd) {
  FakeRepo repo;
  KeyManager km(&repo, kRepoKeyManifest);
  km.keyblob = "QUJD";
  km.page_template = "<p><textarea></textarea><textarea>x</textarea></p>";
  std::string key = "ZELK_KEY " + bin_to_hex(repo.id) + "\nQUJD\n";
  EXPECT_EQ(km.qr_page(), "<p><textarea>" + key + "</textarea><textarea>x" + key + "</textarea></p>");
  // The shipped template has one text area, and nothing that loads from elsewhere.
  std::string_view t = paperkey_template();
  EXPECT_NE(t.find("</textarea>"), std::string_view::npos);
  EXPECT_EQ(t.find("</textarea>"), t.rfind("</textarea>"));
  EXPECT_EQ(t.find("<script"), std::string_view::npos);
  EXPECT_EQ(t.find("http"), std::string_view::npos);
}

TEST(KeyManager, UnencryptedAndUnknownModes) {
  FakeRepo repo;
  EXPECT_THROW(KeyManager(&repo, std::string(1, '\x02')), UnencryptedRepo);
  EXPECT_THROW(KeyManager(&repo, std::string(1, '\x08')), UnsupportedPayloadError);
  KeyManager km(&repo, kRepoKeyManifest);
  EXPECT_THROW(km.load_keyblob(), RepoKeyNotFoundError);
}

TEST(KeyManager, KeyFileImportChecksHeaderAndBlob) {
  PassphraseEnv pe;
  FakeRepo repo;
  KeyManager km(&repo, kRepoKeyManifest);
  std::string header = "ZELK_KEY " + bin_to_hex(repo.id) + "\n";
  std::string upper = header;
  for (size_t i = 9; i < 73; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string blob = real_blob(repo.id, "pw");
  EXPECT_THROW(km.import_keyfile_text("hello world\n" + blob), NotAZelkKeyFile);
  EXPECT_THROW(km.import_keyfile_text(upper + blob), RepoIdMismatch);
  EXPECT_THROW(km.import_keyfile_text("ZELK_KEY " + std::string(64, '0') + "\n" + blob), RepoIdMismatch);
  // A damaged blob, or none, never replaces the stored key.
  EXPECT_THROW(km.import_keyfile_text(header + "bm90IGEga2V5\n"), NotAZelkKeyFile);
  EXPECT_THROW(km.import_keyfile_text(header), NotAZelkKeyFile);
  EXPECT_THROW(km.import_keyfile_text(header + blob.substr(0, blob.size() / 2)), NotAZelkKeyFile);
  // The key inside must be this repository's, whatever the header says.
  EXPECT_THROW(km.import_keyfile_text(header + real_blob(std::string(32, '\x11'), "pw")), RepoIdMismatch);
  EXPECT_EQ(repo.saves, 0);
  km.import_keyfile_text(header + blob + "\n");
  EXPECT_EQ(repo.saves, 1);
  // Stored as imported: the blob is not encrypted again.
  EXPECT_EQ(repo.stored, blob + "\n");
}

// Runs `import` in a child whose terminal answers `steps`: "stored" or the error's message,
// then "|" and the number of saves.
std::string at_terminal(FakeRepo& repo, const std::function<void()>& import, const std::vector<testing::PtyStep>& steps,
                        std::string* terminal = nullptr) {
  auto r = run_in_pty(
      [&] {
        std::string outcome = "stored";
        try {
          import();
        } catch (const Error& e) {
          outcome = e.get_message();
        }
        return outcome + "|" + std::to_string(repo.saves);
      },
      steps);
  EXPECT_FALSE(r.timed_out) << r.terminal;
  if (terminal) *terminal = r.terminal;
  return r.result;
}

const std::string kBackupPrompt = "Enter passphrase for the key backup: ";

TEST(KeyManager, BackupThatTheEnvironmentDoesNotOpenIsAskedForAtTheTerminal) {
  PassphraseEnv pe;  // ZELK_PASSPHRASE is "pw": the passphrase of now, not of the backup
  FakeRepo repo;
  const std::string header = "ZELK_KEY " + bin_to_hex(repo.id) + "\n", blob = real_blob(repo.id, "then");
  const std::string& prompt = kBackupPrompt;
  auto import = [&](const std::string& text) {
    return [&repo, text] { KeyManager(&repo, kRepoKeyManifest).import_keyfile_text(text); };
  };
  std::string terminal;
  // A backup made before a passphrase change opens with its own passphrase.
  EXPECT_EQ(at_terminal(repo, import(header + blob), {{prompt, "wrong\n"}, {prompt, "then\n"}}), "stored|1");
  // A damaged one opens with none: three questions, then nothing is stored.
  EXPECT_EQ(at_terminal(repo, import(header + damaged(blob)), {{prompt, "then\n"}, {prompt, "then\n"}, {prompt, "pw\n"}},
                        &terminal),
            KeyBackupUnusable().get_message() + "|0");
  size_t asked = 0;
  for (size_t at = terminal.find(prompt); at != std::string::npos; at = terminal.find(prompt, at + 1)) ++asked;
  EXPECT_EQ(asked, 3u) << terminal;
}

struct PaperImport : ::testing::Test {
  PassphraseEnv pe;
  FakeRepo repo;
  std::string blob_text = real_blob(repo.id, "pw");
  std::vector<std::string> typed;
  std::string out;
  void SetUp() override {
    KeyManager src(&repo, kRepoKeyManifest);
    src.keyblob = blob_text;
    typed = typed_lines(src.paperkey_text());
    ASSERT_GE(typed.size(), 4u);
  }
  KeyManager::PaperImport run(const std::string& input) {
    KeyManager km(&repo, kRepoKeyManifest);
    std::istringstream in(input);
    std::ostringstream o;
    auto r = km.import_paperkey(in, o);
    out = o.str();
    return r;
  }
};

TEST_F(PaperImport, TypedLinesWithOrWithoutBlanksStoreTheSameBlob) {
  std::vector<std::string> squeezed, spread;
  for (const auto& l : typed) {
    std::string s, w;
    for (char c : l)
      if (c != ' ') {
        s.push_back(c);
        w += std::string(1, c) + "  ";
      }
    squeezed.push_back(s);
    spread.push_back(" " + w);
  }
  for (const auto& input : {join_lines(typed), join_lines(squeezed), join_lines(spread)}) {
    repo.stored.clear();
    ASSERT_EQ(run(input), KeyManager::PaperImport::Stored) << out;
    EXPECT_EQ(FlexiKey::decode_blob_text(repo.stored), FlexiKey::decode_blob_text(blob_text));
    // Base64 lines of 70 characters with a final line feed.
    EXPECT_EQ(repo.stored.find('\n'), 70u);
    EXPECT_EQ(repo.stored.back(), '\n');
  }
  EXPECT_TRUE(out.starts_with("Note: No line editing available due to missing readline support\n"));
}

TEST_F(PaperImport, RejectedLinesAreAskedForAgain) {
  std::vector<std::string> in = typed;
  std::string bad2 = typed[2];
  bad2.back() = bad2.back() == '0' ? '1' : '0';  // wrong checksum on data line 2
  std::string id_no_dash = typed[0];
  id_no_dash.erase(id_no_dash.find('-'), 1);
  std::vector<std::string> input = {"1/2-3-4", id_no_dash, "1/2-" + sha256_truncated("1/2", 2),
                                    typed[0] + "0", typed[0], typed[1], bad2, "zz-00", typed[2]};
  input.insert(input.end(), typed.begin() + 3, typed.end());
  ASSERT_EQ(run(join_lines(input)), KeyManager::PaperImport::Stored) << out;
  for (const char* msg : {"each line must contain exactly one '-', try again",
                          "the id line must contain exactly three '/', try again",
                          "line checksum did not match, try same line again", "line checksum did not match, try line 2 again",
                          "only characters 0-9 and a-f and '-' are valid, try again"})
    EXPECT_NE(out.find(msg), std::string::npos) << msg << "\n" << out;
  // Line 1 was kept: after the bad line 2 the next prompt is line 2 again, never line 1.
  EXPECT_EQ(out.find(" 1: ", out.find("try line 2 again")), std::string::npos);
  EXPECT_EQ(FlexiKey::decode_blob_text(repo.stored), FlexiKey::decode_blob_text(blob_text));
}

TEST_F(PaperImport, OverallChecksumMismatchStartsAgain) {
  // Two keys of this repository: data lines of the second under the id line of the first.
  KeyManager other(&repo, kRepoKeyManifest);
  other.keyblob = real_blob(repo.id, "pw");
  auto typed2 = typed_lines(other.paperkey_text());
  std::vector<std::string> input = {typed[0]};
  input.insert(input.end(), typed2.begin() + 1, typed2.begin() + static_cast<long>(typed.size()));
  input.push_back("");
  input.push_back("y");
  ASSERT_EQ(run(join_lines(input)), KeyManager::PaperImport::Aborted) << out;
  EXPECT_NE(out.find("The overall checksum did not match, retry or enter a blank line to abort."), std::string::npos);
  EXPECT_EQ(repo.saves, 0);
}

TEST_F(PaperImport, AbortEndOfInputAndForeignKeys) {
  EXPECT_EQ(run(""), KeyManager::PaperImport::InputEnded);
  EXPECT_NE(out.find("\n - aborted\n"), std::string::npos);
  EXPECT_EQ(run(join_lines({typed[0], typed[1]})), KeyManager::PaperImport::InputEnded);
  EXPECT_EQ(run("\n"), KeyManager::PaperImport::InputEnded);
  EXPECT_EQ(run("\ny\n"), KeyManager::PaperImport::Aborted);
  EXPECT_NE(out.find("Abort import? [yN]:"), std::string::npos);
  // "no" goes on with the empty answer, which then fails as a line without '-'.
  EXPECT_EQ(run("\nn\n"), KeyManager::PaperImport::InputEnded);
  EXPECT_NE(out.find("each line must contain exactly one '-'"), std::string::npos);
  EXPECT_EQ(repo.saves, 0);

  FakeRepo foreign;
  foreign.id = std::string(32, '\x11');
  KeyManager km(&foreign, kRepoKeyManifest);
  std::istringstream in(join_lines(typed));
  std::ostringstream o;
  EXPECT_THROW(km.import_paperkey(in, o), RepoIdMismatch);
  EXPECT_EQ(foreign.saves, 0);
}

TEST_F(PaperImport, DamagedKeyWithMatchingChecksumsStoresNothing) {
  // A paper key printed from a damaged blob: every checksum matches, the key does not open.
  KeyManager src(&repo, kRepoKeyManifest);
  src.keyblob = damaged(blob_text);
  const std::string input = join_lines(typed_lines(src.paperkey_text()));
  const std::vector<testing::PtyStep> answers(3, {kBackupPrompt, "pw\n"});
  EXPECT_EQ(at_terminal(repo, [&] { run(input); }, answers), KeyBackupUnusable().get_message() + "|0");
}

}  // namespace
}  // namespace zelk
