/*
 * Checks the command framework by running wrapped handlers and comparing the exact order of steps
 * they cause. A fake backend appends each step to one log, and its scopes write to the same log
 * when they close or are destroyed, so opening order, closing order and failure paths can all be
 * read from a single list. The tests build a handler from nested wrappers, fill a namespace by
 * hand and call it, sometimes naming a step that has to throw. Later tests check the declaration
 * rules and path filters directly, and then run the local backend on a real directory and through
 * a server process.
 */
#include "zelk/archiver/common.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "zelk/archiver/archiver.h"
#include "zelk/logger.h"
#include "zelk/compress.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk {
namespace {

using argparse::Namespace;

// Records what the framework opens and closes, in order.
struct FakeBackend : CommandBackend {
  // Shared with the scopes, which write to it through a plain pointer, so the backend has to
  // outlive each scope it hands out.
  std::vector<std::string> log;
  int version = 2;
  int other_version = 2;
  bool unlock_ahead = false;         // begin_key_unlock begins an unlock
  std::set<std::string> fail;        // steps that throw Error(step) once logged
  std::string interrupt;             // the step that throws SigTerm once logged
  // Logs before throwing, so a failed step still shows in the expected lists. Failures are
  // selected by the exact log text, such as "open /repo locked exclusive"; a change in the wording
  // of a step must also be made in the tests that name it.
  void note(const std::string& step) {
    log.push_back(step);
    if (step == interrupt) throw SigTerm();
    if (fail.count(step)) throw Error(step);
  }
  // Stands in for both repositories and the cache. The log tells the two ways out apart: close()
  // writes "close NAME" and sets the flag, while a scope destroyed without it writes "cleanup
  // NAME". A normal run therefore shows no cleanup entries, and a failing one shows them in
  // unwinding order.
  struct Scope : OpenRepository {
    FakeBackend* be;
    std::string name;
    int v;
    bool closed = false;
    Scope(FakeBackend* b, std::string n, int ver) : be(b), name(std::move(n)), v(ver) {}
    ~Scope() override {
      if (!closed) be->log.push_back("cleanup " + name);
    }
    void close() override {
      closed = true;
      be->log.push_back("close " + name);
    }
    std::any object() override { return name; }
    int version() const override { return v; }
  };
  // The step is noted before the scope exists, so an open that fails leaves no cleanup entry of
  // its own. The path "/other" selects the second version number, which lets one backend serve two
  // repositories of different versions.
  std::unique_ptr<OpenRepository> open_repository(const RepositoryParams& p, const Namespace&) override {
    std::string name = *p.location.path;
    note("open " + name + (p.lock ? " locked" : " unlocked") + (p.exclusive ? " exclusive" : " shared"));
    return std::make_unique<Scope>(this, name, name == "/other" ? other_version : version);
  }
  // Logs the number of declared operations, not which ones: a declaration with just WRITE gives
  // "manifest 1".
  std::any load_manifest(OpenRepository&, const std::vector<CompatOperation>& c, bool legacy) override {
    note("manifest " + std::to_string(c.size()) + (legacy ? " legacy" : ""));
    return std::string("manifest");
  }
  // The empty value tells the framework that nothing was begun and that load_manifest has to do
  // the whole work. Otherwise the repository's name serves as the unlock, so the finishing step
  // can show whose unlock it was given.
  std::any begin_key_unlock(OpenRepository& r, bool) override {
    if (!unlock_ahead) return {};
    note("begin unlock " + std::any_cast<std::string>(r.object()));
    return std::any_cast<std::string>(r.object());
  }
  // Goes on to load_manifest as the default implementation does, so one finished unlock leaves two
  // entries, for example "finish unlock /other" and then "manifest 1".
  std::any load_manifest_unlocked(OpenRepository& r, const std::vector<CompatOperation>& c, bool legacy,
                                  std::any& unlock) override {
    note("finish unlock " + std::any_cast<std::string>(unlock));
    return load_manifest(r, c, legacy);
  }
  // Writes to the log directly instead of through note(), so this step can't be made to fail by
  // name; the same holds for opening the cache and the archive. The cast accepts a std::string
  // alone, so tests on this backend must give the compression as text.
  void install_compression(std::any&, const std::any& c) override {
    log.push_back("compression " + std::any_cast<std::string>(c));
  }
  void assert_secure(OpenRepository&, std::any&, std::optional<int64_t>) override { note("secure"); }
  std::unique_ptr<OpenScope> open_cache(OpenRepository&, std::any&, bool, std::optional<int64_t>,
                                        const std::string& mode, bool) override {
    log.push_back("cache " + mode);
    return std::make_unique<Scope>(this, "cache", 0);
  }
  std::any open_archive(const Namespace& ns, std::any&, std::any&, std::any*) override {
    log.push_back("archive " + ns.get<std::string>("name"));
    return std::string("archive");
  }
};

struct Framework : ::testing::Test {
  std::shared_ptr<FakeBackend> be = std::make_shared<FakeBackend>();
  Archiver archiver;
  void SetUp() override { set_command_backend(be); }
  // The backend is process-wide; without this reset, tests that run later in the same process
  // would still reach the fake.
  void TearDown() override { set_command_backend(nullptr); }
  Namespace ns_for(const std::string& repo) {
    Namespace ns;
    ns.set("location", Location(repo));
    return ns;
  }
};

// The namespace sets no files cache mode, yet the cache is opened with "d", which pins the
// default. The archive has an opening entry but no closing one, because it is handed over as a
// plain value and not as a scope.
TEST_F(Framework, OpensInOrderAndClosesInReverse) {
  RepositoryDecl d;
  d.exclusive = true;
  d.cache = true;
  d.compatibility = std::vector<CompatOperation>{CompatOperation::WRITE};
  auto h = as_command(with_repository(d, with_archive([&](Archiver&, Namespace&, CommandContext& ctx) {
    be->log.push_back("handler " + std::any_cast<std::string>(ctx.archive));
    return 0;
  })));
  Namespace ns = ns_for("/repo");
  ns.set("name", std::string("a1"));
  ns.set("compression", std::string("zstd"));
  EXPECT_EQ(h(archiver, ns), 0);
  EXPECT_EQ(be->log, (std::vector<std::string>{"open /repo locked exclusive", "manifest 1", "compression zstd", "secure",
                                               "cache d", "archive a1", "handler archive", "close cache",
                                               "close /repo"}));
}

TEST_F(Framework, FailuresLeaveThroughTheScopes) {
  RepositoryDecl d;
  d.cache = true;
  d.compatibility = std::vector<CompatOperation>{CompatOperation::READ};
  auto h = as_command(with_repository(d, [](Archiver&, Namespace&, CommandContext&) -> int { throw Error("boom"); }));
  Namespace ns = ns_for("/repo");
  EXPECT_THROW(h(archiver, ns), Error);
  // The inner scope unwinds first, so the cache is cleaned up just before the repository, which
  // comes last.
  EXPECT_EQ(be->log.back(), "cleanup /repo");
  EXPECT_EQ(be->log[be->log.size() - 2], "cleanup cache");

  be->log.clear();
  // The version can be read only from an opened repository, so the refusal comes after the open
  // and before any manifest step, and the scope still has to be cleaned up.
  be->version = 1;
  try {
    h(archiver, ns);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), std::string("Error: ") + REPO_VERSION_TEXT);
  }
  EXPECT_EQ(be->log, (std::vector<std::string>{"open /repo locked shared", "cleanup /repo"}));

  Namespace none;
  none.set("location", Location(std::string_view(), {}, false));
  // A repository named in the environment could stand in for the missing location, and the
  // expected error would not appear.
  unsetenv("ZELK_REPO");
  try {
    h(archiver, none);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), std::string("Error: ") + MISSING_REPOSITORY_TEXT);
  }
}

TEST_F(Framework, BypassLockAndOtherRepository) {
  RepositoryDecl d;
  d.manifest = false;
  auto h = as_command(with_repository(d, with_other_repository({true, false, std::vector<CompatOperation>{CompatOperation::READ}},
                                                               [&](Archiver&, Namespace&, CommandContext& ctx) {
                                                                 be->log.push_back(ctx.other_manifest.has_value() ? "other" : "no other");
                                                                 return 0;
                                                               })));
  unsetenv("ZELK_OTHER_REPO");
  Namespace ns = ns_for("/repo");
  // Turning the lock off overrides the declaration for the main repository alone: further down,
  // the other one is still opened "locked exclusive".
  ns.set("lock", false);
  h(archiver, ns);
  EXPECT_EQ(be->log, (std::vector<std::string>{"open /repo unlocked shared", "no other", "close /repo"}));
  be->log.clear();
  ns.set("other_location", Location("/other"));
  // Version 1 is accepted for the other repository and reaches the manifest loading as "legacy",
  // whereas the main repository refuses it. Version 3, tried below, is refused here as well.
  be->other_version = 1;
  h(archiver, ns);
  EXPECT_EQ(be->log, (std::vector<std::string>{"open /repo unlocked shared", "open /other locked exclusive",
                                               "manifest 1 legacy", "secure", "other", "close /other", "close /repo"}));
  be->log.clear();
  be->other_version = 3;
  try {
    h(archiver, ns);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.get_message(), std::string("Error: ") + OTHER_REPO_VERSION_TEXT);
  }
}

// The other repository's unlock begun ahead: this repository is opened and its key unlocked
// before the other's unlock is finished, and failures still come in the order of opening
// the other repository first. Signals pass at once.
TEST_F(Framework, OtherRepositoryUnlockedAlongside) {
  RepositoryDecl d;
  d.exclusive = true;
  d.cache = true;
  d.compatibility = std::vector<CompatOperation>{CompatOperation::WRITE};
  OtherRepositoryDecl od{true, false, std::vector<CompatOperation>{CompatOperation::READ}, true};
  // The nesting matters: with_other_repository stands outside, so it can begin its unlock first
  // and leave the rest to the with_repository inside it.
  auto h = as_command(with_other_repository(od, with_repository(d, [&](Archiver&, Namespace&, CommandContext& ctx) {
    be->log.push_back(ctx.other_manifest.has_value() ? "handler with other" : "handler without other");
    return 0;
  })));
  Namespace ns = ns_for("/repo");
  ns.set("other_location", Location("/other"));
  const std::string open_other = "open /other locked exclusive", open_repo = "open /repo locked exclusive";

  // Without an unlock begun (a question to ask), one repository after the other as before.
  EXPECT_EQ(h(archiver, ns), 0);
  EXPECT_EQ(be->log, (std::vector<std::string>{open_other, "manifest 1", "secure", open_repo, "manifest 1", "secure",
                                               "cache d", "handler with other", "close cache", "close /repo",
                                               "close /other"}));
  be->unlock_ahead = true;
  be->log.clear();
  EXPECT_EQ(h(archiver, ns), 0);
  // Both unlocks are begun before either is finished, which is what lets the derivations overlap.
  // The other repository is then completed up to its security check before this one's manifest is
  // loaded.
  EXPECT_EQ(be->log, (std::vector<std::string>{open_other, "begin unlock /other", open_repo, "begin unlock /repo",
                                               "finish unlock /other", "manifest 1", "secure", "finish unlock /repo",
                                               "manifest 1", "secure", "cache d", "handler with other", "close cache",
                                               "close /repo", "close /other"}));

  // One failure scenario: the steps that throw, the error that must reach the caller, and the
  // complete log. Where two steps fail, `error` names the one that wins.
  struct Case {
    std::set<std::string> fail;
    std::string error;
    std::vector<std::string> log;
  };
  // When this repository's unlock fails to begin, "cleanup /repo" comes ahead of "finish unlock
  // /other": its scope is already gone while the other's opening is completed.
  const std::vector<Case> cases = {
      {{"finish unlock /other"}, "finish unlock /other",
       {open_other, "begin unlock /other", open_repo, "begin unlock /repo", "finish unlock /other", "cleanup /repo",
        "cleanup /other"}},
      {{"finish unlock /repo"}, "finish unlock /repo",
       {open_other, "begin unlock /other", open_repo, "begin unlock /repo", "finish unlock /other", "manifest 1",
        "secure", "finish unlock /repo", "cleanup /repo", "cleanup /other"}},
      // This repository's failure waits for the other's opening, and gives way to its failure.
      {{open_repo}, open_repo,
       {open_other, "begin unlock /other", open_repo, "finish unlock /other", "manifest 1", "secure",
        "cleanup /other"}},
      {{open_repo, "finish unlock /other"}, "finish unlock /other",
       {open_other, "begin unlock /other", open_repo, "finish unlock /other", "cleanup /other"}},
      {{"begin unlock /repo"}, "begin unlock /repo",
       {open_other, "begin unlock /other", open_repo, "begin unlock /repo", "cleanup /repo", "finish unlock /other",
        "manifest 1", "secure", "cleanup /other"}},
      {{"begin unlock /repo", "finish unlock /other"}, "finish unlock /other",
       {open_other, "begin unlock /other", open_repo, "begin unlock /repo", "cleanup /repo", "finish unlock /other",
        "cleanup /other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    be->log.clear();
    be->fail = c.fail;
    try {
      h(archiver, ns);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.get_message(), "Error: " + c.error);
    }
    EXPECT_EQ(be->log, c.log);
  }
  be->fail.clear();
  be->log.clear();
  // The same step that waited for the other repository when it threw an Error now throws a signal,
  // and no "finish unlock /other" follows; just the cleanup of the scope already open remains.
  be->interrupt = open_repo;
  EXPECT_THROW(h(archiver, ns), SigTerm);
  EXPECT_EQ(be->log, (std::vector<std::string>{open_other, "begin unlock /other", open_repo, "cleanup /other"}));
}

TEST(FrameworkRules, DeclarationRules) {
  // A repository being created has no manifest to check yet, so a declaration without
  // compatibility passes here, even with a cache.
  EXPECT_NO_THROW(compat_check("with_repository", true, false, true, std::nullopt));
  try {
    compat_check("with_repository", false, true, false, std::nullopt);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.get_message(), "with_repository decorator used without compatibility argument");
  }
  try {
    compat_check("with_other_repository", false, false, false, std::vector<CompatOperation>{CompatOperation::READ});
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.get_message(),
              "with_other_repository called with compatibility argument, but would not check (Operation.READ,)");
  }
  // Every declaration of the command table obeys the rules.
  for (const auto& [name, d] : command_declarations()) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(compat_check("with_repository", d.create, d.manifest, d.cache, d.compatibility));
  }
}

TEST(FrameworkRules, StripComponentsFilter) {
  auto m = std::make_shared<PatternMatcher>(build_matcher({}, {}));
  ItemFilter f = build_filter(m, 2);
  std::string out;
  EXPECT_FALSE(f("a/b", &out));
  EXPECT_TRUE(f("a/b/c", &out));
  EXPECT_EQ(out, "c");
  // The exclude pattern is placed before the path "a", so "a/x" is rejected although "a" covers
  // it. "a/b" passes through the path, and "b" matches neither and is refused because paths were
  // given.
  auto only = std::make_shared<PatternMatcher>(build_matcher({parse_exclude_pattern("a/x")}, {"a"}));
  ItemFilter g = build_filter(only, 0);
  EXPECT_TRUE(g("a/b", &out));
  EXPECT_FALSE(g("a/x", &out));
  EXPECT_FALSE(g("b", &out));
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// The local backend on a real directory: scopes release the lock on every way out.
TEST(LocalBackend, ScopesAndRemoteRefusal) {
  set_command_backend(nullptr);
  if (!logging_configured()) {
    LoggingOptions lo;
    lo.env_var = std::nullopt;
    setup_logging(lo);
  }
  // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zelk-backend-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string repo = std::string(tmpl) + "/repo";
  Archiver archiver;
  RepositoryDecl create;
  create.create = true;
  create.exclusive = true;
  create.manifest = false;
  auto failing = as_command(with_repository(create, [](Archiver&, Namespace&, CommandContext& ctx) -> int {
    RepositoryRef& r = repository_of(ctx);
    EXPECT_NE(r.local, nullptr);
    EXPECT_EQ(r.canonical_location, r.local->path());
    // Stored without a commit, so that leaving by the exception below has something to roll back.
    r.access->put(std::string(32, 'x'), "data");
    throw Error("handler failed");
  }));
  Namespace ns;
  ns.set("location", Location(repo));
  EXPECT_THROW(failing(archiver, ns), Error);
  // The repository was created, its uncommitted put rolled back and the lock released.
  EXPECT_TRUE(Repository::is_repository(repo));
  EXPECT_FALSE(std::filesystem::exists(repo + "/lock.exclusive"));
  RepositoryDecl open;
  open.manifest = false;
  // Returns the number of objects as the exit code, so the 0 expected below also proves that the
  // earlier put is gone. It goes through `access` because `local` is null for a remote repository,
  // and the same handler is run on one afterwards.
  auto reader = as_command(with_repository(open, [](Archiver&, Namespace&, CommandContext& ctx) {
    return static_cast<int>(repository_of(ctx).access->len());
  }));
  EXPECT_EQ(reader(archiver, ns), 0);

  // The same handler on the same repository through a local server.
  Namespace remote;
  remote.set("location", Location("ssh://__testsuite__" + repo));
  remote.set("remote_path", std::string(ZELK_BIN));
  EXPECT_EQ(reader(archiver, remote), 0);
  std::filesystem::remove_all(tmpl);
}

TEST(LocalBackend, CompressionGoesIntoTheCodec) {
  auto manifest = std::make_shared<Manifest>(std::make_shared<Key>(PlaintextKey, nullptr), nullptr);
  std::any m = manifest;
  auto be = local_command_backend();
  be->install_compression(m, std::any(std::string("zstd,7")));
  EXPECT_EQ(manifest->repo_objs->compressor->name(), "zstd");
  EXPECT_EQ(manifest->repo_objs->compressor->level(), 7);
  // The second form of the option, an already parsed specification, must replace the compressor
  // that the text form installed.
  be->install_compression(m, std::any(std::make_shared<const CompressionSpec>("lzma")));
  EXPECT_EQ(manifest->repo_objs->compressor->name(), "lzma");
}

}  // namespace
}  // namespace zelk
