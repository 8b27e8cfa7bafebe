// The repository commands rcreate, rinfo, rlist and rdelete run as real processes:
// every key mode, the options of each command, their errors and exit codes, the JSON
// documents and the deletion confirmation.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "cli/cli_helper.h"
#include "zelk/helpers/time.h"
#include "zelk/item.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"
// After the program's headers: <pty.h> defines terminal macros.
#include "pty_session.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The passphrase that `zelk()` supplies by default, so that keyed repositories can be created and
// reopened unattended. Its first half also serves as the variable name that `zelk()` looks for
// when deciding whether a test brought a passphrase of its own.
const std::pair<std::string, std::string> kPass{"ZELK_PASSPHRASE", "secret"};
// Pins the time zone of the child processes. The expected listings below contain times such as
// "10:00:00 +0000", which would otherwise depend on the machine running the tests.
const std::pair<std::string, std::string> kUtc{"TZ", "UTC"};

// Builds options from what the program reads on standard input and extra environment variables;
// everything else keeps the defaults of RunOptions. An empty string makes a question see the end
// of input at once.
RunOptions input(std::string stdin_data, std::vector<std::pair<std::string, std::string>> env = {}) {
  RunOptions o;
  o.stdin_data = std::move(stdin_data);
  o.env = std::move(env);
  return o;
}

// Each test gets a new fixture object and with it a new CliEnv, which is why the tests can reuse
// short names such as "repo" below `path()`.
struct Repo : ::testing::Test {
  CliEnv env;
  void SetUp() override {
    // The fixtures below use the library directly (its store logs).
    ensure_logging();
  }
  // Runs the program with the passphrase and the time zone filled in. The options are taken by
  // value, so these additions do not leak into an object the caller uses again.
  RunResult zelk(const std::vector<std::string>& args, RunOptions o = {}) const {
    bool own_pass = false;
    // Only the name is compared. A test that passes ZELK_PASSPHRASE=wrong therefore keeps that
    // value and gets no second entry for the same variable.
    for (const auto& [k, v] : o.env) own_pass = own_pass || k == kPass.first;
    if (!own_pass) o.env.push_back(kPass);
    o.env.push_back(kUtc);
    return env.run(zelk_bin(), args, o);
  }
  std::string path(const std::string& name) const { return env.dir() + "/" + name; }
  // A failed ASSERT would have to return without a value, so a bad exit code is only recorded here
  // and parsing goes on. Output that is not JSON then makes json::parse throw, which ends the
  // test.
  json rinfo_json(const std::string& repo) const {
    RunResult r = zelk({"rinfo", "--json", "-r", repo});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
};

// Puts an archive record into a repository of mode none, as a backup would leave it.
void add_archive(const std::string& repo_path, const std::string& name, const std::string& time_text,
                 const std::string& hostname) {
  // The callback below writes and commits, so the store is opened for exclusive use.
  Repository::Options o;
  o.exclusive = true;
  Repository store(repo_path, o);
  store.with([&] {
    LocalRepositoryAccess access(store);
    auto manifest = Manifest::load(access, Manifest::NO_OPERATION_CHECK);
    // The record lists no items and refers to none, so size 1000 and nfiles 1 are plain numbers
    // without stored data behind them. That is enough for listings, which show the fields of the
    // record. Start and end are the same moment, hence `{end:%Y}` gives 2024 further down.
    ArchiveItem rec{{"version", Value(2)},
                    {"name", Value(name)},
                    {"hostname", Value(hostname)},
                    {"username", Value("tester")},
                    {"time", Value(time_text)},
                    {"time_end", Value(time_text)},
                    {"items", Value(Value::List{})},
                    {"item_ptrs", Value(Value::List{})},
                    {"cmdline", Value(Value::List{Value("zelk"), Value("create")})},
                    {"command_line", Value("zelk create")},
                    {"comment", Value("note")},
                    {"size", Value(1000)},
                    {"nfiles", Value(1)}};
    std::string data = rec.pack();
    // The id is derived from the packed bytes, so packing has to come first and `data` must not
    // change afterwards. The same id then goes into the stored object and the manifest entry; if
    // they differed, the archive name would point at nothing.
    std::string id = manifest->key->id_hash(data);
    access.put(id, manifest->repo_objs->format(id, {}, data));
    manifest->archives.set(name, id, parse_timestamp(time_text));
    // The manifest is written before the commit, so that the archive record and the entry naming
    // it become durable in one step.
    manifest->write();
    access.commit(false);
  });
}

// What rinfo has to report for a mode: `encrypted` selects between its "Encrypted: No" and
// "Encrypted: Yes" lines, `keyfile` tells whether it names a key file. The authenticated modes
// have both false although they use a key and a passphrase.
struct ModeCase {
  std::string mode;
  bool encrypted;
  bool keyfile;
};

// Creates one repository per mode and compares three views of it: the messages of rcreate, the
// JSON and text forms of rinfo, and the files left on disk.
TEST_F(Repo, RcreateEveryModeThenRinfo) {
  const std::vector<ModeCase> cases = {
      {"none", false, false},
      {"authenticated", false, false},
      {"authenticated-blake2", false, false},
      {"keyfile-aes-ocb", true, true},
      {"repokey-aes-ocb", true, false},
      {"keyfile-chacha20-poly1305", true, true},
      {"repokey-chacha20-poly1305", true, false},
      {"keyfile-blake2-aes-ocb", true, true},
      {"repokey-blake2-aes-ocb", true, false},
      {"keyfile-blake2-chacha20-poly1305", true, true},
      {"repokey-blake2-chacha20-poly1305", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Every mode needs its own directory, because rcreate refuses a path that already holds a
    // repository.
    std::string repo = path("r-" + c.mode);
    RunResult r = zelk({"rcreate", "--info", "-e", c.mode, "-r", repo});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Initializing repository at \"" + repo + "\"")) << r.err;
    // Comparing the two booleans checks both directions: the reminder has to be missing for "none"
    // and present for every other mode. The same pattern is used for the checks below.
    EXPECT_EQ(has(r.err, "IMPORTANT: you will need both KEY AND PASSPHRASE to access this repo!"), c.mode != "none");
    EXPECT_TRUE(fs::exists(repo + "/config"));

    // The security and cache directories are taken from this document instead of being computed
    // here, so the test does not repeat the program's rules for naming them.
    json j = rinfo_json(repo);
    EXPECT_EQ(j["encryption"]["mode"], c.mode);
    EXPECT_EQ(j["encryption"].contains("keyfile"), c.keyfile);
    std::string security_dir = j["security_dir"];
    // Only keys that require authenticated manifests leave the marker.
    EXPECT_EQ(fs::exists(security_dir + "/tam_required"), c.mode != "none");
    EXPECT_TRUE(fs::exists(security_dir + "/key-type"));
    EXPECT_TRUE(fs::exists(std::string(j["cache"]["path"]) + "/config"));

    RunResult text = zelk({"rinfo", "-r", repo});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(has(text.out, "\nEncrypted: No\n"), !c.encrypted) << text.out;
    EXPECT_EQ(has(text.out, "\nEncrypted: Yes ("), c.encrypted) << text.out;
    // For key file modes the path in the text has to equal the one in the JSON document. For the
    // others `value()` falls back to "-", and a line "Key file: -" must not appear either.
    EXPECT_EQ(has(text.out, "\nKey file: " + std::string(j["encryption"].value("keyfile", "-")) + "\n"), c.keyfile)
        << text.out;
  }
}

// Reads the variable parts (id and directories) from the JSON form and uses them to build the
// complete text expected from the other form, so the two outputs are also checked against each
// other.
TEST_F(Repo, RinfoTextAndJsonDocument) {
  std::string repo = path("repo");
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "--storage-quota", "1G", "--append-only", "-r", repo}).exit_code, 0);
  json j = rinfo_json(repo);
  std::string id = j["repository"]["id"];
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(j["repository"]["location"], repo);
  EXPECT_TRUE(j["repository"].contains("last_modified"));
  EXPECT_EQ(j["cache"]["stats"]["total_chunks"], 0);
  EXPECT_EQ(j["cache"]["stats"]["total_size"], 0);
  std::string security_dir = j["security_dir"];
  std::string cache_dir = j["cache"]["path"];

  RunResult r = zelk({"rinfo", "-r", repo});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The used size is that of the first manifest.
  std::string text = std::regex_replace(r.out, std::regex("quota: [0-9]+ B used"), "quota: N B used");
  // The whole output is compared, so an added, missing or reordered line fails here. Only the used
  // size was replaced by N beforehand.
  EXPECT_EQ(text, "Repository ID: " + id + "\nLocation: " + repo +
                      "\nRepository version: 2\nAppend only: True\nEncrypted: No\n"
                      "Storage quota: N B used out of 1.00 GB\nCache: " +
                      cache_dir + "\nSecurity dir: " + security_dir +
                      "\nOriginal size: 0 B\nDeduplicated size: 0 B\nUnique chunks: 0\nTotal chunks: 0\n\n");
  // The quota 1G means 1,000,000,000 bytes. Divided by 1,048,576 that is 953.67 MiB, while the
  // decimal units above show it as 1.00 GB.
  RunResult iec = zelk({"rinfo", "--iec", "-r", repo});
  EXPECT_TRUE(std::regex_search(iec.out, std::regex("\nStorage quota: [0-9]+ B used out of 953\\.67 MiB\n")))
      << iec.out;
  // A reading command may bypass the lock.
  EXPECT_EQ(zelk({"rinfo", "--bypass-lock", "-r", repo}).exit_code, 0);
}

TEST_F(Repo, RcreateOptionsAndErrors) {
  std::string repo = path("repo");
  // This repository has to exist before the table runs: the first case expects to collide with it.
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case pairs a command line with a part of its error message. They range from argument
  // parsing (unknown mode, missing option) to errors found on disk (existing repository, missing
  // parent, missing repository), and all of them end with exit code 2.
  const std::vector<Case> cases = {
      {{"rcreate", "-e", "none", "-r", repo}, "A repository already exists at " + repo + "."},
      {{"rcreate", "-e", "none", "-r", path("a/b/c")}, "The parent path of the repo directory"},
      {{"rcreate", "-e", "rot13", "-r", path("x")}, "argument -e/--encryption: invalid choice: 'rot13'"},
      {{"rcreate", "-r", path("x")}, "the following arguments are required: -e/--encryption"},
      {{"rcreate", "-e", "none", "--storage-quota", "5M", "-r", path("x")}, "error: argument --storage-quota:"},
      {{"rcreate", "-e", "none"}, "missing repository, please use --repo or ZELK_REPO env var!"},
      {{"rinfo", "-r", path("nowhere")}, "Repository " + path("nowhere") + " does not exist."},
      {{"rcreate", "--bypass-lock", "-e", "none", "-r", path("x")},
       "Not allowed to bypass locking mechanism for chosen command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = zelk(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
  }
  // Several refused commands named "x" and one named "a/b/c". Neither may leave even a directory
  // behind, so a check made only after creating something would show up here.
  EXPECT_FALSE(fs::exists(path("x")));
  EXPECT_FALSE(fs::exists(path("a")));
  // The same path as in the refused case above. That it now works shows the missing parent
  // directories were the reason for the refusal.
  RunResult parents = zelk({"rcreate", "-e", "none", "--make-parent-dirs", "-r", path("a/b/c")});
  EXPECT_EQ(parents.exit_code, 0) << parents.err;
  EXPECT_TRUE(fs::exists(path("a/b/c/config")));
  // ZELK_REPO names the repository when --repo is absent.
  RunResult from_env = zelk({"rinfo"}, input("", {{"ZELK_REPO", repo}}));
  EXPECT_EQ(from_env.exit_code, 0) << from_env.err;
}

// Runs `attempt` for each command that asks for a new passphrase (with the environment it
// needs) and then checks that it left no repository behind and changed no key.
void each_new_passphrase_command(
    const Repo& t, const std::function<void(const std::vector<std::string>& args, const RunOptions& o)>& attempt) {
  // `keyed` is created once and shared by all the cases, while `repo` must never come into being.
  // An attempt that did change the key would break the rlist check after it, because that check
  // uses the original passphrase.
  const std::string repo = t.path("repo"), keyed = t.path("keyed");
  ASSERT_EQ(t.zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", keyed}).exit_code, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Passed to `attempt` as it stands. The callbacks call `env.run` directly, since `Repo::zelk`
    // would add ZELK_PASSPHRASE and so answer the question that rcreate is meant to ask.
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Case> cases{
      {"rcreate", {"rcreate", "-e", "repokey-aes-ocb", "-r", repo}, {}},
      {"rcreate append-only", {"rcreate", "-e", "repokey-aes-ocb", "--append-only", "-r", repo}, {}},
      // The current passphrase opens the key; the new one is asked for.
      {"key change-passphrase", {"key", "change-passphrase", "-r", keyed}, {kPass}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attempt(c.args, input("", c.env));
    EXPECT_FALSE(fs::exists(repo));
    // `t.zelk` adds the original passphrase, so exit code 0 means that the stored key still opens
    // with it.
    RunResult l = t.zelk({"rlist", "-r", keyed});
    EXPECT_EQ(l.exit_code, 0) << "the old passphrase still opens the key: " << l.err;
  }
}

// The new passphrase asked for: an end of input fails as at every other passphrase question,
// leaves no repository behind and changes no key.
TEST_F(Repo, NewPassphraseEndOfInput) {
  each_new_passphrase_command(*this, [&](const std::vector<std::string>& args, const RunOptions& o) {
    // No terminal; standard input is empty.
    std::vector<std::string> detached = {"--wait", zelk_bin()};
    // setsid starts the program in a new session, which has no controlling terminal, so the
    // question cannot reach the terminal of whoever runs the tests. With --wait it passes on the
    // program's exit code, which is checked next.
    detached.insert(detached.end(), args.begin(), args.end());
    RunResult r = env.run("/usr/bin/setsid", detached, o);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // The match stops after "is " because the cases differ there: the rcreate ones are given no
    // ZELK_PASSPHRASE, the key one is.
    EXPECT_TRUE(has(r.err, "can not acquire a passphrase: ZELK_PASSPHRASE is ")) << r.err;
    EXPECT_TRUE(has(r.err, "ZELK_PASSCOMMAND is not set. Interactive password query failed.\n")) << r.err;
  });
}

// The second Ctrl-C at the new-passphrase question, typed at a terminal, interrupts the command
// (the first one only asks it to stop at its next checkpoint).
TEST_F(Repo, NewPassphraseSecondCtrlCAtATerminal) {
  each_new_passphrase_command(*this, [&](const std::vector<std::string>& args, RunOptions o) {
    // The first Ctrl-C comes from the program itself right before the question, the second
    // from the terminal while it waits for the answer.
    o.env.push_back({"ZELK_TESTONLY_SIGNAL_AT", "new-passphrase:SIGINT"});
    // The function runs inside a pseudo-terminal and hands back one string. When the question
    // appears, the character 0x03 is typed, which the terminal turns into SIGINT for its whole
    // foreground process group, including the process around the program.
    auto t = testing::run_in_pty(
        [&] {
          // Only the program is to stop at the terminal's Ctrl-C, not this process around it.
          struct sigaction sa {};
          // An empty handler rather than SIG_IGN: an ignored signal stays ignored across exec, so
          // the program would inherit that and never see Ctrl-C. A handler is reset to the default
          // by exec.
          sa.sa_handler = [](int) {};
          // Lets system calls that can be restarted continue after the signal, so that waiting for
          // the program is not cut short by the same Ctrl-C.
          sa.sa_flags = SA_RESTART;
          ::sigaction(SIGINT, &sa, nullptr);
          RunResult rr = env.run(zelk_bin(), args, o);
          // Exit code and standard error are packed into one string, separated by "|", for example
          // "130|" followed by the messages. 130 is 128 plus 2, the number of SIGINT.
          return std::to_string(rr.exit_code) + "|" + rr.err;
        },
        {{"Enter new passphrase: ", "\x03"}}, 60000);
    EXPECT_FALSE(t.timed_out) << t.terminal;
    EXPECT_TRUE(t.result.starts_with("130|")) << t.result;
    EXPECT_TRUE(has(t.result, "Keyboard interrupt")) << t.result;
  });
}

// Creates repositories that take key material from another one. `a` has a key and is the source of
// the accepted cases; `plain` has none to give.
TEST_F(Repo, RcreateRelatedToOtherRepository) {
  std::string a = path("a"), plain = path("plain");
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", a}).exit_code, 0);
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", plain}).exit_code, 0);
  // The mode may differ from that of the source as long as both use the same id hash, which the
  // blake2 case below does not.
  RunResult b = zelk({"rcreate", "-e", "authenticated", "--other-repo", a, "-r", path("b")});
  EXPECT_EQ(b.exit_code, 0) << b.err;
  RunResult c = zelk({"rcreate", "-e", "repokey-chacha20-poly1305", "--copy-crypt-key", "-r", path("c")},
                     input("", {{"ZELK_OTHER_REPO", a}}));
  EXPECT_EQ(c.exit_code, 0) << c.err;
  // The source here is named by ZELK_OTHER_REPO. Copying its encryption key does not copy its
  // mode: the one given with -e applies.
  EXPECT_EQ(rinfo_json(path("c"))["encryption"]["mode"], "repokey-chacha20-poly1305");

  RunResult from_plain = zelk({"rcreate", "-e", "repokey-aes-ocb", "--other-repo", plain, "-r", path("d")});
  EXPECT_EQ(from_plain.exit_code, 2);
  EXPECT_TRUE(has(from_plain.err, "Copying key material from an unencrypted repository is not possible."))
      << from_plain.err;
  // Chunks are recognised by their id. With another hash the same data would get different ids in
  // the two repositories, so this combination is refused.
  RunResult other_hash = zelk({"rcreate", "-e", "repokey-blake2-aes-ocb", "--other-repo", a, "-r", path("e")});
  EXPECT_EQ(other_hash.exit_code, 2);
  EXPECT_TRUE(has(other_hash.err, "You must keep the same ID hash (HMAC-SHA256 or BLAKE2b) or deduplication will break."))
      << other_hash.err;
  // Even mode "none", which uses no key, does not make a wrong source path acceptable.
  RunResult missing = zelk({"rcreate", "-e", "none", "--other-repo", path("nothing"), "-r", path("f")});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(has(missing.err, "Repository " + path("nothing") + " does not exist.")) << missing.err;
}

TEST_F(Repo, RlistFormatsJsonAndFilters) {
  std::string repo = path("repo");
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
  RunResult empty = zelk({"rlist", "-r", repo});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  json ej = json::parse(zelk({"rlist", "--json", "-r", repo}).out);
  EXPECT_TRUE(ej["archives"].is_array() && ej["archives"].empty());
  EXPECT_EQ(ej["encryption"]["mode"], "none");
  // rlist shares the encryption section with rinfo but leaves out the cache section.
  EXPECT_FALSE(ej.contains("cache"));

  ::setenv("ZELK_BASE_DIR", (env.dir() + "/base").c_str(), 1);
  // These calls run the library in this process, so it sees this process's environment and not the
  // one given to child processes; the variable is set just around them. The later archive is added
  // first, so a listing in insertion order would fail the checks below.
  add_archive(repo, "host-2024-01-02", "2024-01-02T10:00:00.000000", "alpha");
  add_archive(repo, "host-2024-01-01", "2024-01-01T10:00:00.000000", "beta");
  add_archive(repo, "host-2024-01-01.checkpoint", "2024-01-01T11:00:00.000000", "beta");
  ::unsetenv("ZELK_BASE_DIR");

  RunResult all = zelk({"rlist", "-r", repo});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  std::vector<std::string> lines;
  // Only text ended by a line feed counts as a line; an unfinished rest would be dropped and make
  // the count below too small.
  for (size_t pos = 0, nl; (nl = all.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(all.out.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 2u) << all.out;  // the checkpoint is hidden
  // The name is padded to 36 columns: 15 characters and 21 spaces. One separating space and the 24
  // characters of the time make 61. The rest of the line is not compared here.
  EXPECT_EQ(lines[0].substr(0, 61), "host-2024-01-01" + std::string(21, ' ') + " Mon, 2024-01-01 10:00:00");
  EXPECT_EQ(lines[1].substr(0, 15), "host-2024-01-02");

  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A format given with --format is printed without an added line end, so {NUL} is the only
  // separator in its case. The expected NUL is appended as a character, because a "\0" literal
  // would add nothing. Doubled braces stand for literal ones, and --last picks from the end of the
  // sorted list.
  const std::vector<Case> cases = {
      {{"--short"}, "host-2024-01-01\nhost-2024-01-02\n"},
      {{"--short", "--consider-checkpoints"}, "host-2024-01-01\nhost-2024-01-01.checkpoint\nhost-2024-01-02\n"},
      {{"--short", "--sort-by", "name", "--last", "1"}, "host-2024-01-02\n"},
      {{"--short", "-a", "sh:*-02"}, "host-2024-01-02\n"},
      {{"--format", "{name} {hostname} {username} {comment} {command_line} {end:%Y}{NUL}"},
       std::string("host-2024-01-01 beta tester note zelk create 2024") + '\0' +
           "host-2024-01-02 alpha tester note zelk create 2024" + '\0'},
      {{"--format", "{{archive}} {archive}{NL}", "--first", "1"}, "{archive} host-2024-01-01\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"rlist", "-r", repo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zelk(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }

  // With --json the format chooses additional fields: hostname appears because it is asked for and
  // username does not, while name, archive, id and start are there without being named.
  RunResult js = zelk({"rlist", "--json", "--format", "{hostname}", "-r", repo});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  json j = json::parse(js.out);
  ASSERT_EQ(j["archives"].size(), 2u);
  const json& first = j["archives"][0];
  EXPECT_EQ(first["name"], "host-2024-01-01");
  EXPECT_EQ(first["archive"], "host-2024-01-01");
  EXPECT_EQ(first["hostname"], "beta");
  EXPECT_EQ(std::string(first["id"]).size(), 64u);
  EXPECT_EQ(first["start"], "2024-01-01T10:00:00.000000+00:00");
  EXPECT_FALSE(first.contains("username"));
  // Checked on the raw text, since the indentation is lost once the document is parsed.
  EXPECT_TRUE(has(js.out, "{\n    \"archives\": [\n")) << js.out;

  // The deletion question lists every archive in time order.
  RunResult del = zelk({"rdelete", "--list", "-r", repo}, input("n\n"));
  EXPECT_EQ(del.exit_code, 2);
  EXPECT_TRUE(has(del.err, "*including* 3 archives it contains:\n")) << del.err;
  // The padding again fills 36 columns: the checkpoint name has 26 characters and gets 10 spaces,
  // the others have 15 and get 21. The pattern includes the lines around the list, so nothing else
  // can stand between them.
  EXPECT_TRUE(std::regex_search(
      del.err, std::regex("\nArchives:\nhost-2024-01-01 {21} Mon, 2024-01-01 10:00:00 \\+0000 \\[[0-9a-f]{64}\\]\n"
                          "host-2024-01-01\\.checkpoint {10} Mon, 2024-01-01 11:00:00 \\+0000 \\[[0-9a-f]{64}\\]\n"
                          "host-2024-01-02 {21} Tue, 2024-01-02 10:00:00 \\+0000 \\[[0-9a-f]{64}\\]\n-{78}\n")))
      << del.err;

  RunResult both = zelk({"rlist", "--first", "1", "--last", "1", "-r", repo});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_TRUE(has(both.err, "not allowed with argument")) << both.err;
  RunResult twice = zelk({"rlist", "-a", "x", "-a", "y", "-r", repo});
  EXPECT_EQ(twice.exit_code, 2);
  EXPECT_TRUE(has(twice.err, "There can be only one.")) << twice.err;
}

// This process holds the lock through the library while real commands try to get in, once with a
// shared and once with an exclusive hold.
TEST_F(Repo, ReadersShareTheLockWritersWaitForIt) {
  std::string repo = path("repo");
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", repo}).exit_code, 0);
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "held exclusively" : "held shared");
    Repository::Options o;
    o.exclusive = exclusive;
    o.lock_wait = 1;
    Repository holder(repo, o);
    // Entered by hand and left at the end of the round, so that the lock is held while the three
    // commands run.
    holder.enter();
    RunResult reader = zelk({"rlist", "--lock-wait", "1", "-r", repo});
    EXPECT_EQ(reader.exit_code, exclusive ? 2 : 0) << reader.err;
    // --force skips the confirmation, so the lock is what stops the deletion. The short wait keeps
    // the expected failure from taking long.
    RunResult writer = zelk({"rdelete", "--force", "--lock-wait", "1", "-r", repo});
    EXPECT_EQ(writer.exit_code, 2) << writer.err;
    EXPECT_TRUE(has(writer.err, "Failed to create/acquire the lock")) << writer.err;
    // Without the lock a reader gets in whatever holds it.
    RunResult bypass = zelk({"rlist", "--bypass-lock", "-r", repo});
    EXPECT_EQ(bypass.exit_code, 0) << bypass.err;
    // The lock has to be given up before the next round, whose exclusive hold would conflict with
    // this shared one.
    holder.exit();
  }
  EXPECT_TRUE(fs::exists(repo + "/config"));
}

TEST_F(Repo, RdeleteConfirmationAndOptions) {
  std::string repo = path("repo");
  // Used again after each deletion to put a new repository at the same path. A failed ASSERT in a
  // lambda leaves only the lambda, so the test itself would continue.
  auto create = [&] { ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb", "-r", repo}).exit_code, 0); };
  create();
  // The directories and the id have to be read now, because rinfo cannot report them once the
  // repository is deleted.
  json j = rinfo_json(repo);
  std::string security_dir = j["security_dir"], cache_dir = j["cache"]["path"], id = j["repository"]["id"];

  // One refused confirmation. Without `env` the answer comes from standard input; an empty `err`
  // means that only the refusal is checked and not its message.
  struct Answer {
    std::string stdin_data;
    std::optional<std::string> env;
    std::string err;
  };
  // Only the exact word YES confirms. In the case with both sources, the variable's "yes" is
  // rejected although standard input holds a valid YES, so the variable takes precedence. An empty
  // standard input counts as a refusal.
  const std::vector<Answer> refusals = {
      {"", std::nullopt, "Aborting."},
      {"no\n", std::nullopt, "Aborting."},
      {"yes\n", std::nullopt, "Invalid answer, aborting."},
      {"\n", std::nullopt, ""},
      {"YES\n", "yes", "Invalid answer, aborting."},
      {"", "NO", "Aborting."},
  };
  for (const auto& a : refusals) {
    SCOPED_TRACE(a.stdin_data + a.env.value_or("-"));
    RunOptions o;
    o.stdin_data = a.stdin_data;
    if (a.env) o.env.push_back({"ZELK_DELETE_I_KNOW_WHAT_I_AM_DOING", *a.env});
    RunResult r = zelk({"rdelete", "--list", "-r", repo}, o);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // The question is compared as one piece, from the number of archives to the prompt, so the
    // user is shown which repository is meant before answering.
    EXPECT_TRUE(has(r.err, "You requested to DELETE the following repository completely *including* 0 archives it "
                           "contains:\n" + std::string(78, '-') + "\nRepository ID: " + id + "\nLocation: " + repo +
                           "\n\nArchives:\nThis repository seems not to have any archives.\n" +
                           std::string(78, '-') + "\nType 'YES' if you understand this and want to continue: "))
        << r.err;
    if (!a.err.empty()) {
      EXPECT_TRUE(has(r.err, a.err + "\n")) << r.err;
    }
    EXPECT_TRUE(fs::exists(repo + "/config"));
  }

  // Under --log-json the question and the refusal are JSON records.
  RunResult js = zelk({"rdelete", "--log-json", "-r", repo}, input("n\n"));
  EXPECT_EQ(js.exit_code, 2);
  EXPECT_TRUE(has(js.err, "{\"type\": \"question_prompt\", \"msgid\": \"ZELK_DELETE_I_KNOW_WHAT_I_AM_DOING\", "
                          "\"message\": \"You requested to DELETE")) << js.err;
  EXPECT_TRUE(has(js.err, "\"type\": \"question_accepted_false\"")) << js.err;

  // A dry run asks too, then only says what it would do.
  RunResult dry = zelk({"rdelete", "--info", "--dry-run", "--keep-security-info", "-r", repo}, input("YES\n"));
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // One string for all three lines: keeping the security records must not change what happens to
  // the repository or the cache.
  EXPECT_TRUE(has(dry.err, "Would delete repository.\nWould keep security info.\nWould delete cache.\n")) << dry.err;
  EXPECT_TRUE(fs::exists(repo + "/config"));

  // Only the cache: no question, the repository and the security records stay.
  RunResult cache_only = zelk({"rdelete", "--info", "--cache-only", "-r", repo});
  EXPECT_EQ(cache_only.exit_code, 0) << cache_only.err;
  // Standard error is compared as a whole, which also proves that no question was printed.
  EXPECT_EQ(cache_only.err, "Cache deleted.\n");
  EXPECT_FALSE(fs::exists(cache_dir));
  EXPECT_TRUE(fs::exists(repo + "/config"));
  EXPECT_TRUE(fs::exists(security_dir));

  // The cache was deleted in the step before, and the deletion still has to succeed. Unlike the
  // run with --keep-security-info below, it takes the security directory with it.
  RunResult yes = zelk({"rdelete", "--info", "-r", repo}, input("YES\n"));
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_TRUE(has(yes.err, "Repository deleted.\n")) << yes.err;
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(security_dir));

  create();
  // Read again for the new repository, because the earlier directory was deleted together with the
  // first one.
  security_dir = rinfo_json(repo)["security_dir"];
  // Standard input is empty here, so the answer can only come from the variable.
  RunResult by_env = zelk({"rdelete", "--keep-security-info", "-r", repo},
                          input("", {{"ZELK_DELETE_I_KNOW_WHAT_I_AM_DOING", "YES"}}));
  EXPECT_EQ(by_env.exit_code, 0) << by_env.err;
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_TRUE(fs::exists(security_dir));

  // Given once or twice, --force has to delete without asking. Each round starts with `create()`,
  // since the one before removed the repository.
  for (std::vector<std::string> force : {std::vector<std::string>{"--force"}, {"--force", "--force"}}) {
    create();
    std::vector<std::string> args = {"rdelete", "-r", repo};
    args.insert(args.end(), force.begin(), force.end());
    RunResult r = zelk(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(has(r.err, "Type 'YES'")) << r.err;
    EXPECT_FALSE(fs::exists(repo));
  }

  // A repository without a manifest is described as such.
  ASSERT_EQ(zelk({"rcreate", "-e", "none", "-r", path("nomani")}).exit_code, 0);
  {
    Repository::Options o;
    o.exclusive = true;
    Repository store(path("nomani"), o);
    // Removes the manifest object through the library. The commit makes the removal lasting, so
    // that the separate process started below finds no manifest.
    store.with([&] {
      store.delete_(std::string(32, '\0'));
      store.commit();
    });
  }
  RunResult nm = zelk({"rdelete", "--list", "-r", path("nomani")}, input("n\n"));
  EXPECT_EQ(nm.exit_code, 2);
  // Without a manifest the archives cannot be counted, so the wording changes from a number to
  // "all archives it may contain". The question is still asked, and the answer "n" is still
  // respected.
  EXPECT_TRUE(has(nm.err, "completely *including* all archives it may contain:\n")) << nm.err;
  EXPECT_TRUE(has(nm.err, "This repository seems to have no manifest, so we can't tell anything about its contents.\n"))
      << nm.err;

  // A manifest that cannot be read for another reason stops the deletion.
  create();
  // Standard input already holds a YES, so the confirmation would not stop this run. The failure
  // to open the key has to do it, and the repository must still be there afterwards.
  RunResult wrong = zelk({"rdelete", "-r", repo}, input("YES\n", {{"ZELK_PASSPHRASE", "wrong"}}));
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_TRUE(has(wrong.err, "passphrase supplied in ZELK_PASSPHRASE")) << wrong.err;
  EXPECT_TRUE(fs::exists(repo + "/config"));
}

}  // namespace
}  // namespace zelk::test
