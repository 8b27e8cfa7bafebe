// The key commands run as real processes: export and import in every form for key-file
// and repository keys (the key is lost, restored, and the repository works again), the
// typed-in paper key through standard input, and the commands' errors and exit codes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli_helper.h"
#include "paper_key_typing.h"
#include "zelk/logger.h"
#include "zelk/repository.h"
// After the program's headers: <pty.h> defines terminal macros.
#include "pty_session.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}


struct Keys : ::testing::Test {
  CliEnv env;
  std::string repo;
  void SetUp() override {
    ensure_logging();
    repo = path("repo");
    write_file(path("tree/a.txt"), "alpha\n");
    write_file(path("tree/b.txt"), std::string(50000, 'b'));
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  // Runs the program without a controlling terminal, so that nothing is ever asked there
  // (an import whose backup does not open would ask at the terminal of whoever runs the tests).
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    std::vector<std::string> detached = {"--wait", zelk_bin()};
    detached.insert(detached.end(), args.begin(), args.end());
    return env.run("/usr/bin/setsid", detached, with_defaults(std::move(o)));
  }
  // Runs the program at the terminal of a pseudo-terminal that answers `steps`: the exit code,
  // "|" and standard error.
  std::string zelk_at_terminal(const std::vector<std::string>& args, RunOptions o,
                               const std::vector<testing::PtyStep>& steps) const {
    o = with_defaults(std::move(o));
    auto r = testing::run_in_pty(
        [&] {
          RunResult rr = env.run(zelk_bin(), args, o);
          return std::to_string(rr.exit_code) + "|" + rr.err;
        },
        steps, 60000);
    EXPECT_FALSE(r.timed_out) << r.terminal;
    return r.result;
  }
  RunOptions with_defaults(RunOptions o) const {
    // Defaults that a test's own values replace.
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"ZELK_KEYS_DIR", path("keys")},
                               {"ZELK_PASSPHRASE", "secret"}}) {
      bool given = false;
      for (const auto& e : o.env) given = given || e.first == k;
      if (!given) o.env.emplace_back(k, v);
    }
    return o;
  }
  void make_repo(const std::string& mode) {
    ASSERT_EQ(zelk({"rcreate", "-e", mode, "-r", repo}).exit_code, 0);
    RunResult c = zelk({"create", "-r", repo, "a1", "tree"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
  }
  std::vector<std::string> key_files() const {
    std::vector<std::string> out;
    if (fs::exists(path("keys")))
      for (const auto& e : fs::directory_iterator(path("keys"))) out.push_back(e.path().string());
    return out;
  }
  // Loses the key: the key file goes, or the repository's copy is emptied.
  void drop_key(bool keyfile) {
    if (keyfile) {
      for (const auto& f : key_files()) fs::remove(f);
      return;
    }
    Repository::Options o;
    o.exclusive = true;
    Repository store(repo, o);
    store.with([&] { store.save_key(""); });
  }
  // The repository decrypts and takes new data.
  void expect_usable(const std::string& name) {
    RunResult l = zelk({"list", "-r", repo, "a1"});
    ASSERT_EQ(l.exit_code, 0) << l.err;
    EXPECT_TRUE(has(l.out, "tree/a.txt")) << l.out;
    RunResult c = zelk({"create", "-r", repo, name, "tree"});
    EXPECT_EQ(c.exit_code, 0) << c.err;
  }
};

struct RoundTrip {
  const char* mode;
  const char* form;
};

struct KeyRoundTrip : Keys, ::testing::WithParamInterface<RoundTrip> {};

TEST_P(KeyRoundTrip, ExportLoseImport) {
  const RoundTrip& p = GetParam();
  const bool keyfile = std::string(p.mode).starts_with("keyfile");
  const std::string form = p.form;
  make_repo(p.mode);
  RunResult imp;
  if (form == "file") {
    ASSERT_EQ(zelk({"key", "export", "-r", repo, path("backup")}).exit_code, 0);
    drop_key(keyfile);
    EXPECT_NE(zelk({"list", "-r", repo, "a1"}).exit_code, 0);
    // The form of the command line that the printable page gives.
    imp = zelk({"-r", repo, "key", "import", path("backup")});
  } else if (form == "stdin") {
    RunResult e = zelk({"key", "export", "-r", repo});
    ASSERT_EQ(e.exit_code, 0) << e.err;
    EXPECT_TRUE(e.out.starts_with("ZELK_KEY "));
    drop_key(keyfile);
    RunOptions o;
    o.stdin_data = e.out;
    imp = zelk({"key", "import", "-r", repo, "-"}, o);
  } else {
    RunResult e = zelk({"key", "export", "--paper", "-r", repo});
    ASSERT_EQ(e.exit_code, 0) << e.err;
    std::vector<std::string> typed = typed_lines(e.out);
    ASSERT_GE(typed.size(), 3u) << e.out;
    drop_key(keyfile);
    // A wrong checksum on data line 2 asks for that line again.
    std::vector<std::string> input(typed.begin(), typed.begin() + 2);
    input.push_back(typed[2].substr(0, typed[2].size() - 1) + (typed[2].back() == '0' ? "1" : "0"));
    input.insert(input.end(), typed.begin() + 2, typed.end());
    RunOptions o;
    o.stdin_data = join_lines(input);
    imp = zelk({"key", "import", "--paper", "-r", repo}, o);
    EXPECT_TRUE(has(imp.out, "line checksum did not match, try line 2 again")) << imp.out;
  }
  ASSERT_EQ(imp.exit_code, 0) << imp.out << imp.err;
  if (keyfile) {
    ASSERT_EQ(key_files().size(), 1u);
    EXPECT_EQ(fs::status(key_files()[0]).permissions() & fs::perms::group_read, fs::perms::none);
  }
  expect_usable("a2");
}

INSTANTIATE_TEST_SUITE_P(Forms, KeyRoundTrip,
                         ::testing::Values(RoundTrip{"keyfile-aes-ocb", "file"}, RoundTrip{"repokey-aes-ocb", "file"},
                                           RoundTrip{"keyfile-chacha20-poly1305", "stdin"},
                                           RoundTrip{"repokey-blake2-chacha20-poly1305", "stdin"},
                                           RoundTrip{"keyfile-blake2-aes-ocb", "paper"},
                                           RoundTrip{"repokey-aes-ocb", "paper"}));

TEST_F(Keys, PaperImportThatEndsOrIsForeignStoresNothing) {
  make_repo("repokey-aes-ocb");
  RunResult e = zelk({"key", "export", "--paper", "-r", repo});
  std::vector<std::string> typed = typed_lines(e.out);
  std::string config = read_file(repo + "/config");

  RunOptions ends;
  ends.stdin_data = join_lines({typed[0], typed[1]});
  RunResult r = zelk({"key", "import", "--paper", "-r", repo}, ends);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.out, " - aborted")) << r.out;

  RunOptions confirmed;
  confirmed.stdin_data = "\ny\n";
  r = zelk({"key", "import", "--paper", "-r", repo}, confirmed);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has(r.out, " - aborted")) << r.out;

  // The paper key of another repository.
  std::string other = path("other");
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", other}).exit_code, 0);
  RunOptions foreign;
  foreign.stdin_data = join_lines(typed_lines(zelk({"key", "export", "--paper", "-r", other}).out));
  r = zelk({"key", "import", "--paper", "-r", repo}, foreign);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "This key backup seems to be for a different backup repository, aborting.")) << r.err;
  EXPECT_EQ(read_file(repo + "/config"), config);
}

TEST_F(Keys, ExportForms) {
  make_repo("keyfile-aes-ocb");
  std::string key_text = read_file(key_files().at(0));
  RunResult qr = zelk({"key", "export", "--qr-html", "-r", repo});
  ASSERT_EQ(qr.exit_code, 0) << qr.err;
  EXPECT_TRUE(has(qr.out, key_text + "</textarea>"));
  EXPECT_TRUE(qr.out.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(has(qr.out, "zelk -r /path/to/repo key import FILE")) << qr.out;
  // Option help is shown as it is written: no markup, no promise of a QR code.
  for (const char* cmd : {"export", "import"}) {
    RunResult help = zelk({"key", cmd, "--help"});
    EXPECT_FALSE(has(help.out, "``")) << help.out;
    EXPECT_FALSE(has(help.out, "qr scan")) << help.out;
  }
  RunResult both = zelk({"key", "export", "--paper", "--qr-html", "-r", repo});
  EXPECT_TRUE(both.out.starts_with("To restore key use zelk key import --paper /path/to/repo\n\nZELK PAPER KEY v1\n"));
  EXPECT_EQ(zelk({"key", "export", "-r", repo, path("k.txt")}).exit_code, 0);
  EXPECT_EQ(read_file(path("k.txt")), key_text);
  // Exports are written directly, so a device works as the target.
  EXPECT_EQ(zelk({"key", "export", "-r", repo, "/dev/null"}).exit_code, 0);
  fs::create_directories(path("adir"));
  RunResult dir = zelk({"key", "export", "-r", repo, path("adir")});
  EXPECT_EQ(dir.exit_code, 2);
  EXPECT_TRUE(has(dir.err, "'" + path("adir") + "' must be a file, not a directory")) << dir.err;
}

TEST_F(Keys, CommandErrors) {
  make_repo("keyfile-aes-ocb");
  std::string key_file = key_files().at(0), key_text = read_file(key_file);
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data, message;
  };
  std::string header = key_text.substr(0, key_text.find('\n') + 1);
  std::vector<Case> cases = {
      {{"key", "import", "--paper", "-r", repo, path("x")}, "", "with --paper import from file is not supported"},
      {{"key", "import", "-r", repo}, "", "input file to import key from expected"},
      {{"key", "import", "-r", repo, path("missing")}, "", "input file does not exist: " + path("missing")},
      {{"key", "import", "-r", repo, "-"}, "just some text\n", "This file is not a zelk key backup, aborting."},
      {{"key", "import", "-r", repo, "-"}, header + "AAAA\n", "This file is not a zelk key backup, aborting."},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.stdin_data = c.stdin_data;
    RunResult r = zelk(c.args, o);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
  }
  // A damaged backup left the key file as it was.
  EXPECT_EQ(read_file(key_file), key_text);

  std::string plain = path("plain");
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", plain}).exit_code, 0);
  RunResult r = zelk({"key", "export", "-r", plain});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Keymanagement not available for unencrypted repositories.")) << r.err;
}

std::string config_key(const std::string& repo) {
  std::string c = read_file(repo + "/config");
  size_t at = c.find("\nkey = ");
  if (at == std::string::npos) return "";
  size_t end = c.find('\n', at + 7);
  return c.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// A key file export with one Base64 character in the middle of the blob changed.
std::string damaged(std::string key_text) {
  size_t body = key_text.find('\n') + 1;
  char& c = key_text[body + (key_text.size() - body) / 2];
  c = c == 'A' ? 'B' : 'A';
  return key_text;
}

const char* const kDoesNotOpen = "This key backup does not open: it is damaged, or it was made with another passphrase.";

struct DamagedBackup : Keys, ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedBackup, NeverReplacesTheKey) {
  const bool keyfile = std::string(GetParam()).starts_with("keyfile");
  make_repo(GetParam());
  ASSERT_EQ(zelk({"key", "export", "-r", repo, path("backup")}).exit_code, 0);
  const std::string intact = read_file(path("backup"));
  write_file(path("damaged"), damaged(intact));
  auto stored = [&] { return keyfile ? read_file(key_files().at(0)) : read_file(repo + "/config"); };
  const std::string before = stored();

  RunResult r = zelk({"key", "import", "-r", repo, path("damaged")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, kDoesNotOpen)) << r.err;
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(zelk({"rlist", "-r", repo}).exit_code, 0);

  if (keyfile) {
    // A paper key printed from a damaged key: every checksum holds, the key does not open.
    const std::string key_file = key_files().at(0);
    write_file(key_file, damaged(before));
    RunResult paper = zelk({"key", "export", "--paper", "-r", repo});
    write_file(key_file, before);
    ASSERT_EQ(paper.exit_code, 0) << paper.err;
    RunOptions typed;
    typed.stdin_data = join_lines(typed_lines(paper.out));
    r = zelk({"key", "import", "--paper", "-r", repo}, typed);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has(r.err, kDoesNotOpen)) << r.out << r.err;
    EXPECT_EQ(stored(), before);
  }

  drop_key(keyfile);
  r = zelk({"key", "import", "-r", repo, path("backup")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_usable("a2");
}

INSTANTIATE_TEST_SUITE_P(Modes, DamagedBackup, ::testing::Values("keyfile-aes-ocb", "repokey-chacha20-poly1305"));

TEST_F(Keys, BackupFromBeforeAPassphraseChangeOpensWithItsOwnPassphrase) {
  make_repo("keyfile-chacha20-poly1305");
  ASSERT_EQ(zelk({"key", "export", "-r", repo, path("backup")}).exit_code, 0);
  RunOptions change;
  change.env = {{"ZELK_NEW_PASSPHRASE", "changed"}};
  ASSERT_EQ(zelk({"key", "change-passphrase", "-r", repo}, change).exit_code, 0);
  const std::string current = read_file(key_files().at(0));
  RunOptions now;
  now.env = {{"ZELK_PASSPHRASE", "changed"}};

  // Without a terminal to ask at, the passphrase of now does not open it: nothing changes.
  RunResult r = zelk({"key", "import", "-r", repo, path("backup")}, now);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, kDoesNotOpen)) << r.err;
  EXPECT_EQ(read_file(key_files().at(0)), current);

  // At a terminal it asks; the backup's own passphrase opens it, and the key is stored as it was.
  const std::string prompt = "Enter passphrase for the key backup: ";
  std::string res = zelk_at_terminal({"key", "import", "-r", repo, path("backup")}, now,
                                     {{prompt, "changed\n"}, {prompt, "secret\n"}});
  EXPECT_TRUE(res.starts_with("0|")) << res;
  EXPECT_EQ(read_file(key_files().at(0)), read_file(path("backup")));
  EXPECT_EQ(zelk({"list", "-r", repo, "a1"}, now).exit_code, 2);
  expect_usable("a2");
}

TEST_F(Keys, KeyFileImportBesideARepositoryLock) {
  make_repo("keyfile-aes-ocb");
  ASSERT_EQ(zelk({"key", "export", "-r", repo, path("backup")}).exit_code, 0);
  drop_key(true);
  std::string repokey = path("repokey");
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", repokey}).exit_code, 0);
  ASSERT_EQ(zelk({"key", "export", "-r", repokey, path("repokey-backup")}).exit_code, 0);
  const std::string config = read_file(repokey + "/config");
  // with-lock hands its command no ZELK_PASSPHRASE; the passphrase command reaches it.
  RunOptions o;
  o.env = {{"ZELK_PASSCOMMAND", "echo secret"}};
  RunResult r = zelk({"with-lock", "-r", repo, zelk_bin(), "key", "import", "-r", repo, path("backup")}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(key_files().size(), 1u);
  // A key kept in the repository is still written only under its exclusive lock.
  r = zelk({"with-lock", "-r", repokey, zelk_bin(), "--lock-wait", "1", "key", "import", "-r", repokey,
            path("repokey-backup")},
           o);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "Failed to create/acquire the lock")) << r.err;
  EXPECT_EQ(read_file(repokey + "/config"), config);
  expect_usable("a2");
}

// The repository seen through a read-only bind mount (root only).
struct ReadOnlyRepo : Keys {
  std::string mnt;
  bool mounted = false;
  void TearDown() override {
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  bool mount_read_only() {
    mnt = path("ro");
    fs::create_directories(mnt);
    if (::mount(repo.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounted = true;
    return ::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
};

TEST_F(ReadOnlyRepo, KeyFileImport) {
  make_repo("keyfile-aes-ocb");
  ASSERT_EQ(zelk({"key", "export", "-r", repo, path("backup")}).exit_code, 0);
  drop_key(true);
  if (!mount_read_only()) GTEST_SKIP() << "cannot make a read-only bind mount: " << std::strerror(errno);
  ASSERT_NE(::access((mnt + "/config").c_str(), W_OK), 0);
  RunResult r = zelk({"key", "import", "-r", mnt, path("backup")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(key_files().size(), 1u);
  expect_usable("a2");
}

TEST_F(Keys, ChangeLocationBothWaysWithAndWithoutKeep) {
  make_repo("repokey-aes-ocb");
  struct Step {
    std::string to;
    bool keep;
  };
  int n = 2;
  for (const Step& st : {Step{"keyfile", false}, Step{"repokey", true}, Step{"keyfile", true}, Step{"repokey", false}}) {
    std::vector<std::string> args = {"key", "change-location", "--info", "-r", repo, st.to};
    if (st.keep) args.push_back("--keep");
    size_t files_before = key_files().size();
    RunResult r = zelk(args);
    ASSERT_EQ(r.exit_code, 0) << st.to << r.err;
    std::string moved = st.keep ? "Key copied to " : "Key moved to ";
    if (st.to == "keyfile") {
      ASSERT_EQ(key_files().size(), files_before + 1);
      EXPECT_TRUE(has(r.err, moved)) << r.err;
      EXPECT_EQ(config_key(repo).empty(), !st.keep) << st.keep;
    } else {
      EXPECT_TRUE(has(r.err, moved + repo)) << r.err;
      EXPECT_FALSE(config_key(repo).empty());
      EXPECT_EQ(key_files().size(), st.keep ? files_before : files_before - 1);
    }
    // New data under the moved key: a counter or session mistake shows in the check.
    expect_usable("a" + std::to_string(n++));
    RunResult ck = zelk({"check", "--verify-data", "-r", repo});
    EXPECT_EQ(ck.exit_code, 0) << ck.err;
  }
  RunResult same = zelk({"key", "change-location", "-r", repo, "repokey"});
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_TRUE(has(same.out, "Change not needed or not supported.")) << same.out;
}

struct KeyMove {
  const char* mode;
  const char* to;
  const char* moved_mode;  // what rinfo shows after the move
  bool keep;               // the old place keeps its copy too
};

void PrintTo(const KeyMove& m, std::ostream* os) {
  *os << m.mode << " to " << m.to << (m.keep ? " --keep" : "");
}

struct CheckAfterKeyMove : Keys, ::testing::WithParamInterface<KeyMove> {};

// Objects stored before the move still carry the old storage's key-type byte; the checker
// may come to them first (a repair's rebuilt index, an index replayed from the log lists the
// oldest objects first): they open with the key where it is now, and a repair writes under the
// mode the key was moved to even when the old place kept a copy.
TEST_P(CheckAfterKeyMove, CheckRepairAndReplayedIndexFindTheMovedKey) {
  const KeyMove& p = GetParam();
  make_repo(p.mode);
  std::vector<std::string> move = {"key", "change-location", "-r", repo, p.to};
  if (p.keep) move.push_back("--keep");
  ASSERT_EQ(zelk(move).exit_code, 0);
  RunOptions yes;
  yes.env = {{"ZELK_CHECK_I_KNOW_WHAT_I_AM_DOING", "YES"}};
  auto check = [&](const std::vector<std::string>& extra, const std::string& step) {
    std::vector<std::string> args = {"check", "-r", repo};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = zelk(args, yes);
    EXPECT_EQ(r.exit_code, 0) << step << "\n" << r.err;
  };
  check({}, "check after the move");
  check({"--repair"}, "repair");
  check({}, "check after the repair");
  for (const auto& e : fs::directory_iterator(repo)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("index.") || name.starts_with("hints.") || name.starts_with("integrity."))
      fs::remove(e.path());
  }
  check({}, "check with the index replayed");
  check({"--repair", "--verify-data"}, "repair with the index replayed");
  // The repair kept the repository in the mode it was moved to.
  RunResult info = zelk({"rinfo", "--json", "-r", repo});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_TRUE(has(info.out, std::string("\"mode\": \"") + p.moved_mode + "\"")) << info.out;
  fs::create_directories(path("out"));
  RunOptions in_out;
  in_out.cwd = path("out");
  RunResult x = zelk({"extract", "-r", repo, "a1"}, in_out);
  ASSERT_EQ(x.exit_code, 0) << x.err;
  for (const char* f : {"tree/a.txt", "tree/b.txt"})
    EXPECT_EQ(read_file(path("out/") + f), read_file(path(f))) << f;
  expect_usable("a2");
}

INSTANTIATE_TEST_SUITE_P(
    Moves, CheckAfterKeyMove,
    ::testing::Values(KeyMove{"keyfile-aes-ocb", "repokey", "repokey-aes-ocb", false},
                      KeyMove{"repokey-aes-ocb", "keyfile", "keyfile-aes-ocb", false},
                      KeyMove{"keyfile-blake2-chacha20-poly1305", "repokey", "repokey-blake2-chacha20-poly1305", false},
                      KeyMove{"repokey-blake2-chacha20-poly1305", "keyfile", "keyfile-blake2-chacha20-poly1305", false},
                      KeyMove{"keyfile-aes-ocb", "repokey", "repokey-aes-ocb", true},
                      KeyMove{"repokey-blake2-chacha20-poly1305", "keyfile", "keyfile-blake2-chacha20-poly1305", true}),
    [](const ::testing::TestParamInfo<KeyMove>& i) {
      std::string n = std::string(i.param.mode) + "_to_" + i.param.to + (i.param.keep ? "_keep" : "");
      for (char& c : n)
        if (c == '-') c = '_';
      return n;
    });

TEST_F(Keys, ChangeLocationAndPassphraseRefusals) {
  std::string auth = path("auth"), plain = path("plain");
  ASSERT_EQ(zelk({"rcreate", "-e", "authenticated", "-r", auth}).exit_code, 0);
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", plain}).exit_code, 0);
  RunOptions ok;
  ok.env = {{"ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes"}};
  RunResult r = zelk({"key", "change-location", "-r", auth, "keyfile"}, ok);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.out, "Change not needed or not supported.")) << r.out << r.err;
  r = zelk({"key", "change-location", "-r", plain, "keyfile"}, ok);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.out, "This repository is not encrypted, cannot change the key location.")) << r.out;
  r = zelk({"key", "change-passphrase", "-r", plain}, ok);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.out, "This repository is not encrypted, cannot change the passphrase.")) << r.out;
  // A key file already at the chosen place stops the move before anything changes.
  make_repo("repokey-aes-ocb");
  write_file(path("taken"), "something else\n");
  RunOptions taken;
  taken.env = {{"ZELK_KEY_FILE", path("taken")}};
  r = zelk({"key", "change-location", "-r", repo, "keyfile"}, taken);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(read_file(path("taken")), "something else\n");
  EXPECT_FALSE(config_key(repo).empty());
  expect_usable("a2");
}

TEST_F(Keys, ChangePassphrase) {
  make_repo("keyfile-chacha20-poly1305");
  // ZELK_PASSPHRASE alone gives the current passphrase, never the new one.
  RunResult kept = zelk({"key", "change-passphrase", "-r", repo});
  EXPECT_NE(kept.exit_code, 0) << kept.err;
  EXPECT_TRUE(has(kept.err, "are not used as the new one")) << kept.err;
  EXPECT_EQ(zelk({"list", "-r", repo, "a1"}).exit_code, 0);
  RunOptions change;
  change.env = {{"ZELK_NEW_PASSPHRASE", "changed"}};
  RunResult r = zelk({"key", "change-passphrase", "--info", "-r", repo}, change);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Key updated")) << r.err;
  EXPECT_TRUE(has(r.err, "Key location: " + key_files().at(0))) << r.err;
  EXPECT_EQ(zelk({"list", "-r", repo, "a1"}).exit_code, 2);
  RunOptions now;
  now.env = {{"ZELK_PASSPHRASE", "changed"}};
  EXPECT_EQ(zelk({"list", "-r", repo, "a1"}, now).exit_code, 0);
}

}  // namespace
}  // namespace zelk
