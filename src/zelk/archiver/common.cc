/*
 * Wraps command handlers in the scopes they need: a declaration says what to open, the wrappers
 * open it, store it in a CommandContext as std::any values, run the handler, and close or roll
 * back afterwards. They reach repositories, manifests and caches through a CommandBackend,
 * implemented in the second half for local and remote stores. When two repositories are in use,
 * with_other_repository stands outside with_repository, and they share ctx.finish_other so that
 * both key derivations can overlap. Handlers get the typed objects back through accessors such as
 * repository_of and manifest_of, which check what the context holds. The rest is the table of
 * declarations and helpers for options, statistics and path filtering.
 */
#include "zelk/archiver/common.h"

#include "zelk/archive.h"

#include <filesystem>
#include <utility>

#include "zelk/archiver/archiver.h"
#include "zelk/archiver/main.h"
#include "zelk/cache.h"
#include "zelk/compress.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/profiler.h"
#include "zelk/item.h"
#include "zelk/manifest.h"
#include "zelk/remote.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Namespace;

namespace {

// Holds the one backend of the process. The wrappers keep a plain reference to it while a command
// runs, so it must not be replaced during a command.
std::shared_ptr<CommandBackend>& backend_slot() {
  static std::shared_ptr<CommandBackend> b;
  return b;
}

CommandBackend& backend() {
  // The local backend is created on first use, and again after set_command_backend was given a
  // null pointer.
  if (!backend_slot()) backend_slot() = local_command_backend();
  return *backend_slot();
}

// Writes the list as a tuple: one entry gives "(Operation.READ,)" with its trailing comma, two
// give "(Operation.READ, Operation.CHECK)", and none gives "()".
std::string compat_text(const std::vector<CompatOperation>& ops) {
  // Indexed by the numeric value of the enum, so the order here must follow CompatOperation.
  static const char* names[] = {"READ", "CHECK", "WRITE", "DELETE"};
  std::string s = "(";
  for (size_t i = 0; i < ops.size(); ++i) s += std::string(i ? ", " : "") + "Operation." + names[static_cast<int>(ops[i])];
  if (ops.size() == 1) s += ",";
  return s + ")";
}

std::optional<int64_t> archiver_lock_wait(const Archiver& a) {
  if (a.lock_wait) return *a.lock_wait;
  return std::nullopt;
}

}  // namespace

void set_command_backend(std::shared_ptr<CommandBackend> b) { backend_slot() = std::move(b); }

// A compatibility list is required exactly when an existing repository's manifest or cache is
// opened, and refused otherwise, creation included. The wrappers call this while wrapping, so a
// wrong declaration fails when the command is registered and not when it is run.
void compat_check(const char* wrapper, bool create, bool manifest, bool cache, const Compatibility& compatibility) {
  if (!create && (manifest || cache)) {
    if (!compatibility)
      throw InternalError(std::string(wrapper) + " decorator used without compatibility argument");
    // A typed list cannot be of another type: the "must be of type tuple" rule holds by construction.
  } else if (compatibility) {
    throw InternalError(std::string(wrapper) + " called with compatibility argument, but would not check " +
                        compat_text(*compatibility));
  }
}

// Merges the fixed declaration with the user's options. A missing or invalid location throws here,
// before the backend is asked to open anything.
RepositoryParams repository_params(const RepositoryDecl& decl, const Namespace& ns, std::optional<int64_t> lock_wait) {
  RepositoryParams p;
  if (!ns.present("location") || !ns.get<Location>("location").valid) throw Error(MISSING_REPOSITORY_TEXT);
  p.location = ns.get<Location>("location");
  // A "lock" value in the namespace wins over the declaration, in either direction.
  p.lock = ns.present("lock") ? ns.get<bool>("lock") : decl.lock;
  p.create = decl.create;
  p.exclusive = decl.exclusive;
  p.lock_wait = lock_wait;
  p.append_only = ns.flag("append_only");
  p.make_parent_dirs = ns.flag("make_parent_dirs");
  p.storage_quota = ns.opt<int64_t>("storage_quota");
  return p;
}

// Returns nothing when no valid other location is known, which lets with_other_repository run its
// handler with a single repository. The other repository is opened exclusively and is not created
// here.
std::optional<RepositoryParams> other_repository_params(const Namespace& ns, std::optional<int64_t> lock_wait) {
  Location loc = ns.present("other_location") ? ns.get<Location>("other_location") : Location({}, {}, true);
  if (!loc.valid) return std::nullopt;
  RepositoryParams p;
  p.location = loc;
  p.exclusive = true;
  p.lock_wait = lock_wait;
  p.lock = true;  // whatever --bypass-lock says
  return p;
}

namespace {

// Runs `body` inside `scope`: close() on the normal path; on a failure the scope
// rolls back and releases before the failure travels on.
template <class F>
int within(OpenScope& scope, F&& body) {
  int rc;
  try {
    // A non-zero exit code is still a normal end: the scope is closed, not rolled back.
    rc = body();
  } catch (...) {
    // close_on_error is noexcept, so the rethrow below still passes on the original exception.
    scope.close_on_error(std::current_exception());
    throw;
  }
  // Outside the try block on purpose: a failing close() reaches the caller directly and does not
  // trigger a rollback of a scope that is already closing. The exit code is lost in that case.
  scope.close();
  return rc;
}

std::optional<double> seconds(std::optional<int64_t> lock_wait) {
  if (!lock_wait) return std::nullopt;
  return static_cast<double>(*lock_wait);
}

}  // namespace

// Opens in the order repository, manifest, cache and closes in reverse, since the cache scope is
// nested in the repository's. The returned function has its own copies of the declaration and the
// handler and can be run repeatedly.
RepoCommandFunc with_repository(RepositoryDecl decl, RepoCommandFunc handler) {
  compat_check("with_repository", decl.create, decl.manifest, decl.cache, decl.compatibility);
  return [decl, handler](Archiver& self, Namespace& ns, CommandContext& ctx) -> int {
    auto finish_other = [&ctx] {
      // The slot is emptied before the call, so the pending opening runs at most once, even if it
      // throws and the catch block below gets here again.
      if (std::function<void()> f = std::exchange(ctx.finish_other, nullptr)) f();
    };
    auto open_and_run = [&] {
      RepositoryParams params = repository_params(decl, ns, archiver_lock_wait(self));
      CommandBackend& be = backend();
      std::unique_ptr<OpenRepository> repo = be.open_repository(params, ns);
      return within(*repo, [&] {
        // Other versions are accepted by with_other_repository alone. The throw happens inside the
        // scope, so the repository is released properly.
        if (repo->version() != 2) throw Error(REPO_VERSION_TEXT);
        ctx.repository = repo->object();
        // A cache needs the manifest, so declaring the cache alone loads the manifest as well.
        if (!decl.manifest && !decl.cache) {
          finish_other();
          return handler(self, ns, ctx);
        }
        const std::vector<CompatOperation> compatibility = decl.compatibility.value_or(NO_OPERATION_CHECK);
        // When the other repository's unlock was begun ahead, this key's derivation runs
        // while that repository's opening is finished.
        std::any unlock;
        // Without a pending other repository there is nothing to overlap with, and the plain
        // load_manifest path is taken.
        if (ctx.finish_other) unlock = be.begin_key_unlock(*repo, false);
        // The order gives the overlap: this key's derivation is begun first, then the other
        // repository's opening is completed, and only then is this one's result collected. With an
        // empty unlock the other opening waits until this manifest is loaded.
        if (unlock.has_value()) finish_other();
        std::any manifest = unlock.has_value() ? be.load_manifest_unlocked(*repo, compatibility, false, unlock)
                                               : be.load_manifest(*repo, compatibility, false);
        // Does nothing if the opening was already finished above.
        finish_other();
        // The compressor belongs to the manifest's object layer, so it can be set only once the
        // manifest exists, and it must be set before the handler writes.
        if (ns.present("compression")) be.install_compression(manifest, ns.raw("compression"));
        // Has to pass before the cache is opened and before the handler sees the manifest.
        if (decl.secure) be.assert_secure(*repo, manifest, params.lock_wait);
        ctx.manifest = manifest;
        if (!decl.cache) return handler(self, ns, ctx);
        std::string files_cache_mode = ns.opt<std::string>("files_cache_mode").value_or("d");
        std::unique_ptr<OpenScope> cache = be.open_cache(*repo, ctx.manifest, ns.flag("progress"), params.lock_wait,
                                                         files_cache_mode, ns.flag("iec"));
        // If the handler throws, the cache is rolled back first and the repository second, as the
        // exception passes through both scopes.
        return within(*cache, [&] {
          ctx.cache = cache->object();
          return handler(self, ns, ctx);
        });
      });
    };
    try {
      return open_and_run();
    } catch (const std::exception&) {
      // Signal exceptions pass at once; other failures wait for the other repository's.
      finish_other();
      throw;
    }
  };
}

// Puts the second repository's objects into the context and then runs the handler, usually another
// wrapper, inside its scope. Version 1 is accepted here and selects the legacy object format for
// the manifest.
RepoCommandFunc with_other_repository(OtherRepositoryDecl decl, RepoCommandFunc handler) {
  compat_check("with_other_repository", false, decl.manifest, decl.cache, decl.compatibility);
  return [decl, handler](Archiver& self, Namespace& ns, CommandContext& ctx) -> int {
    std::optional<RepositoryParams> params = other_repository_params(ns, archiver_lock_wait(self));
    if (!params) return handler(self, ns, ctx);
    CommandBackend& be = backend();
    std::unique_ptr<OpenRepository> repo = be.open_repository(*params, ns);
    return within(*repo, [&] {
      int version = repo->version();
      if (version != 1 && version != 2) throw Error(OTHER_REPO_VERSION_TEXT);
      ctx.other_repository = repo->object();
      if (!decl.manifest && !decl.cache) return handler(self, ns, ctx);
      const std::vector<CompatOperation> compatibility = decl.compatibility.value_or(NO_OPERATION_CHECK);
      std::any manifest;
      std::any unlock;
      // Opening a cache needs the finished manifest before the handler runs, so the key is
      // unlocked ahead only when no cache is declared.
      if (decl.unlock_alongside && !decl.cache) unlock = be.begin_key_unlock(*repo, version == 1);
      // Captures this frame's locals by reference, so it may be called only while this scope is
      // active, either directly below or through ctx.finish_other.
      auto open_manifest = [&] {
        manifest = unlock.has_value() ? be.load_manifest_unlocked(*repo, compatibility, version == 1, unlock)
                                      : be.load_manifest(*repo, compatibility, version == 1);
        be.assert_secure(*repo, manifest, params->lock_wait);
        // When the manifest was loaded just for the cache, it stays local and the handler does not
        // see it.
        if (decl.manifest) ctx.other_manifest = manifest;
      };
      if (unlock.has_value()) {
        // The with_repository inside finishes the opening; never past this scope.
        struct Forget {
          std::function<void()>& f;
          // Also runs when the handler throws, so no later code can call the lambda after its
          // locals are gone.
          ~Forget() { f = nullptr; }
        } forget{ctx.finish_other};
        // From here the wrapped with_repository decides when the opening is completed; until then
        // ctx.other_manifest is not set.
        ctx.finish_other = open_manifest;
        int rc = handler(self, ns, ctx);
        // A handler that returns normally must have completed the opening, otherwise the security
        // check in open_manifest would have been skipped silently.
        ZELK_CHECK(!ctx.finish_other, "the other repository's opening was left unfinished");
        return rc;
      }
      open_manifest();
      if (!decl.cache) return handler(self, ns, ctx);
      std::unique_ptr<OpenScope> cache = be.open_cache(*repo, manifest, false, params->lock_wait,
                                                       ns.opt<std::string>("files_cache_mode").value_or("d"),
                                                       ns.flag("iec"));
      return within(*cache, [&] {
        ctx.other_cache = cache->object();
        return handler(self, ns, ctx);
      });
    });
  };
}

// Adds an archive to a context that already has a repository and a manifest, so it must be wrapped
// by a with_repository whose declaration asks for the manifest.
RepoCommandFunc with_archive(RepoCommandFunc handler) {
  return [handler](Archiver& self, Namespace& ns, CommandContext& ctx) -> int {
    ZELK_CHECK(ns.present("name"), "with_archive needs an archive name");
    ZELK_CHECK(ctx.repository.has_value() && ctx.manifest.has_value(), "with_archive stands inside with_repository");
    // The cache is optional: commands declared without one pass a null pointer, and the archive is
    // then opened without a cache.
    ctx.archive = backend().open_archive(ns, ctx.repository, ctx.manifest, ctx.cache.has_value() ? &ctx.cache : nullptr);
    return handler(self, ns, ctx);
  };
}

CommandFunc as_command(RepoCommandFunc handler) {
  return [handler](Archiver& self, Namespace& ns) {
    // Each run gets a fresh context. It is declared outside the scopes opened by the handler, so
    // once those have closed, the pointers in it must not be used.
    CommandContext ctx;
    return handler(self, ns, ctx);
  };
}

const std::vector<std::pair<std::string, RepositoryDecl>>& command_declarations() {
  using O = CompatOperation;
  // The last two parameters default to no cache and a lock, so most rows name three values. The
  // parser functions look rows up by command name.
  auto opened = [](bool exclusive, bool manifest, Compatibility compat, bool cache = false, bool lock = true) {
    RepositoryDecl d;
    d.exclusive = exclusive;
    d.manifest = manifest;
    d.compatibility = std::move(compat);
    d.cache = cache;
    d.lock = lock;
    return d;
  };
  const bool X = true, S = false;  // exclusive / shared
  // A row without manifest and cache carries std::nullopt and a row with either carries a list, as
  // compat_check demands; NO_OPERATION_CHECK is the explicit way to ask for no operation check.
  static const std::vector<std::pair<std::string, RepositoryDecl>> table = {
      {"check", opened(X, false, std::nullopt)},
      {"compact", opened(X, false, std::nullopt)},
      {"config", opened(X, false, std::nullopt)},
      {"create", opened(X, true, std::vector<O>{O::WRITE})},
      {"debug dump-archive-items", opened(S, true, NO_OPERATION_CHECK)},
      {"debug dump-archive", opened(S, true, NO_OPERATION_CHECK)},
      {"debug dump-manifest", opened(S, true, NO_OPERATION_CHECK)},
      {"debug dump-repo-objs", opened(S, false, std::nullopt)},
      {"debug search-repo-objs", opened(S, false, std::nullopt)},
      {"debug get-obj", opened(S, false, std::nullopt)},
      {"debug put-obj", opened(X, false, std::nullopt)},
      {"debug delete-obj", opened(X, false, std::nullopt)},
      {"debug refcount-obj", opened(X, true, NO_OPERATION_CHECK, true)},
      {"debug dump-hints", opened(X, false, std::nullopt)},
      {"delete", opened(X, false, std::nullopt)},
      {"diff", opened(S, true, std::vector<O>{O::READ})},
      {"extract", opened(S, true, std::vector<O>{O::READ})},
      {"info", opened(S, true, std::vector<O>{O::READ}, true)},
      {"key export", opened(S, false, std::nullopt, false, false)},
      // Without a lock: a key file is written outside the repository. A key stored in the
      // repository is written under the exclusive lock, which the command takes for that.
      {"key import", opened(X, false, std::nullopt, false, false)},
      {"key change-passphrase", opened(S, true, std::vector<O>{O::CHECK})},
      {"key change-location", opened(X, true, std::vector<O>{O::CHECK}, true)},
      {"list", opened(S, true, std::vector<O>{O::READ})},
      {"break-lock", opened(S, false, std::nullopt, false, false)},
      {"with-lock", opened(X, false, std::nullopt)},
      {"mount", opened(S, true, std::vector<O>{O::READ})},
      {"prune", opened(X, true, std::vector<O>{O::DELETE})},
      {"rcompress", opened(X, true, std::vector<O>{O::CHECK})},
      {"rcreate", [] {
         // A repository being created has no manifest to load yet, so no compatibility list is
         // allowed.
         RepositoryDecl d;
         d.create = true;
         d.exclusive = true;
         d.manifest = false;
         return d;
       }()},
      {"rdelete", opened(X, false, std::nullopt)},
      {"rinfo", opened(S, true, std::vector<O>{O::READ}, true)},
      {"rlist", opened(S, true, std::vector<O>{O::READ})},
      {"recreate", opened(X, true, std::vector<O>{O::CHECK}, true)},
      {"rename", opened(X, true, std::vector<O>{O::CHECK}, true)},
      {"export-tar", opened(S, true, std::vector<O>{O::READ})},
      {"import-tar", opened(X, true, std::vector<O>{O::WRITE}, true)},
      {"transfer", opened(X, true, std::vector<O>{O::WRITE}, true)},
  };
  return table;
}

// A linear search for the exact name, subcommands included, such as "key export". An unknown name
// is a programming error and throws when the parser is built.
const RepositoryDecl& command_declaration(const std::string& name) {
  for (const auto& [n, d] : command_declarations())
    if (n == name) return d;
  throw InternalError("no framework declaration for command " + name);
}

JsonManifestInfo json_manifest_info(const RepositoryRef& repo, const Manifest& manifest) {
  JsonManifestInfo j;
  j.repository_id_hex = bin_to_hex(repo.access->repository_id());
  j.location = repo.canonical_location;
  // A manifest without a timestamp reports a default DateTime.
  j.last_modified = manifest.last_timestamp().value_or(DateTime());
  j.key_mode = std::string(manifest.key->ARG_NAME());
  // The key file path is filled in only for keys whose name starts with "key file"; an unset
  // target gives an empty text.
  if (manifest.key->NAME().starts_with("key file")) j.keyfile = manifest.key->target.value_or("");
  return j;
}

// The size of an archive is not in the cache, so the callback loads the archive's record from the
// repository whenever the statistics ask for it. A record without a size counts as 0.
LocalCache::Stats cache_stats(const LocalCache& cache) {
  return cache.stats([&](const ArchiveInfo& a) {
    ArchiveItem record = load_archive_record(cache.manifest, a.id);
    return record.has_size() ? record.size() : int64_t(0);
  });
}

Value json_cache(const LocalCache& cache, const LocalCache::Stats& s) {
  Value::Map stats{{Value("total_size"), Value(s.total_size)},
                   {Value("unique_size"), Value(s.unique_size)},
                   {Value("total_unique_chunks"), Value(s.total_unique_chunks)},
                   {Value("total_chunks"), Value(s.total_chunks)}};
  return json_local_cache(cache.path, Value(std::move(stats)));
}

// Options the user left out stay empty, so callers can apply their own defaults.
ArchiveListArgs archive_list_args(const Namespace& ns) {
  ArchiveListArgs a;
  a.sort_by = ns.opt<std::string>("sort_by");
  a.match_archives = ns.opt<std::string>("match_archives");
  a.first = ns.opt<int64_t>("first");
  a.last = ns.opt<int64_t>("last");
  a.older = ns.opt<std::string>("older");
  a.newer = ns.opt<std::string>("newer");
  a.oldest = ns.opt<std::string>("oldest");
  a.newest = ns.opt<std::string>("newest");
  a.consider_checkpoints = ns.flag("consider_checkpoints");
  return a;
}

PatternMatcher build_matcher(const std::vector<InclExclPattern>& inclexcl_patterns,
                             const std::vector<std::string>& include_paths) {
  PatternMatcher m;
  m.add_inclexcl(inclexcl_patterns);
  m.add_includepaths(include_paths);
  return m;
}

// The filter matches on the full path and only then strips leading components, writing the result
// to `stripped` if that is not null. On a false result `stripped` is left untouched. It shares
// ownership of the matcher and so may outlive the caller's copy.
ItemFilter build_filter(std::shared_ptr<PatternMatcher> matcher, int64_t strip_components) {
  return [matcher, strip_components](const std::string& path, std::string* stripped) {
    if (!matcher->match(path)) return false;
    if (strip_components <= 0) {
      if (stripped) *stripped = path;
      return true;
    }
    size_t pos = 0;
    // For "a/b/c" and 2 components, pos goes from 0 to 2 to 4 and "c" remains. "a/b" has one slash
    // only, so it is skipped.
    for (int64_t i = 0; i < strip_components; ++i) {
      size_t slash = path.find('/', pos);
      if (slash == std::string::npos) return false;
      pos = slash + 1;
    }
    // Nothing is left after the last stripped slash, as with "a/" and 1 component.
    if (pos >= path.size()) return false;
    if (stripped) *stripped = path.substr(pos);
    return true;
  };
}

// ---- the local backend ------------------------------------------------------

namespace {

std::vector<Manifest::Operation> manifest_operations(const std::vector<CompatOperation>& ops) {
  std::vector<Manifest::Operation> out;
  // Converts by number, so both enums must give the same operation the same value.
  for (CompatOperation op : ops) out.push_back(static_cast<Manifest::Operation>(static_cast<int>(op)));
  return out;
}

// A local store identifies itself by its absolute path, normalised lexically.
std::string absolute_path(const std::string& path) {
  // lexically_normal keeps a trailing slash: "/srv/x/../repo/" becomes "/srv/repo/", and the loop
  // below takes the slash off. The root "/" stays as it is. Symbolic links are not resolved.
  std::string abs = std::filesystem::absolute(path).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

// The local store's scope: entered (created, opened, locked) on construction.
class LocalOpenRepository : public OpenRepository {
 public:
  explicit LocalOpenRepository(const RepositoryParams& p) {
    Repository::Options o;
    o.create = p.create;
    o.exclusive = p.exclusive;
    o.lock_wait = seconds(p.lock_wait);
    o.lock = p.lock;
    o.append_only = p.append_only;
    o.storage_quota = p.storage_quota;
    o.make_parent_dirs = p.make_parent_dirs;
    std::string path = absolute_path(p.location.path.value_or(""));
    store_ = std::make_unique<Repository>(path, o);
    store_->enter();
    // Set only after enter() succeeded. If enter() throws, the constructor fails, no destructor of
    // this class runs, and exit() is not called.
    open_ = true;
    access_ = std::make_unique<LocalRepositoryAccess>(*store_, path);
    // The handle carries plain pointers; the store and the access object stay owned by this scope.
    ref_.access = access_.get();
    ref_.local = store_.get();
    ref_.location = p.location;
    ref_.canonical_location = path;
  }
  ~LocalOpenRepository() override {
    // A backstop for a scope dropped without close() or close_on_error(). It counts as a failure,
    // so the store is told of an error and does not take it for a normal end.
    if (open_) close_on_error(std::make_exception_ptr(Error("the command ended early")));
  }
  void close() override {
    ZELK_PROFILE_SCOPE("framework.close_repository");
    // Cleared before exit(), so that a throwing exit() is not followed by a second one from the
    // destructor.
    open_ = false;
    store_->exit();
  }
  void close_on_error(std::exception_ptr error) noexcept override {
    if (!open_) return;
    open_ = false;
    try {
      store_->exit(error);
    } catch (const Exception&) {
      // The failure that ended the scope is the one to report.
    }
  }
  // Gives out a copy of the handle, whose pointers are valid only as long as this scope lives.
  std::any object() override { return ref_; }
  // An unknown version becomes 0, which both repository wrappers reject.
  int version() const override { return store_->version().value_or(0); }

 private:
  std::unique_ptr<Repository> store_;
  std::unique_ptr<LocalRepositoryAccess> access_;
  RepositoryRef ref_;
  bool open_ = false;
};

// The remote client's scope: started, negotiated and opened on construction.
class RemoteOpenRepository : public OpenRepository {
 public:
  RemoteOpenRepository(const RepositoryParams& p, const Namespace& ns) {
    RemoteArgs a;
    a.rsh = ns.opt<std::string>("rsh");
    a.remote_path = ns.opt<std::string>("remote_path");
    a.debug_topics = ns.strings("debug_topics");
    // Left unset without a quota; the remote arguments carry it as text.
    if (p.storage_quota) a.storage_quota = std::to_string(*p.storage_quota);
    // Missing upload limits are passed on as 0.
    a.upload_ratelimit = ns.opt<int64_t>("upload_ratelimit").value_or(0);
    a.upload_buffer = ns.opt<int64_t>("upload_buffer").value_or(0);
    remote_ = std::make_unique<RemoteRepository>(p.location, p.create, p.exclusive, seconds(p.lock_wait), p.lock,
                                                 p.append_only, p.make_parent_dirs, a);
    open_ = true;
    ref_.access = remote_.get();
    ref_.remote = remote_.get();
    ref_.location = p.location;
    // The remote counterpart of the absolute path that a local store uses as its canonical
    // location.
    ref_.canonical_location = p.location.canonical_path();
  }
  ~RemoteOpenRepository() override {
    if (open_) close_on_error(std::make_exception_ptr(Error("the command ended early")));
  }
  void close() override {
    // As in the local scope, the flag falls before exit() so that exit() is not called twice.
    open_ = false;
    remote_->exit();
  }
  void close_on_error(std::exception_ptr error) noexcept override {
    if (!open_) return;
    open_ = false;
    try {
      remote_->exit(error);
    } catch (const Exception&) {
    }
  }
  std::any object() override { return ref_; }
  // Reported by the client object, without the fallback to 0 that the local scope has.
  int version() const override { return remote_->version(); }

 private:
  std::unique_ptr<RemoteRepository> remote_;
  RepositoryRef ref_;
  bool open_ = false;
};

// A server error without a local kind is reported with the server's texts.
void install_remote_failure_mapper() {
  // The mapper is process-wide, so one registration is enough however many remote repositories are
  // opened.
  static bool done = false;
  if (done) return;
  done = true;
  set_remote_failure_mapper([](std::exception_ptr ep) -> std::optional<FailureReport> {
    try {
      // Rethrowing is the way to learn the type behind an exception_ptr. Anything but an RPCError
      // gives an empty result.
      std::rethrow_exception(ep);
    } catch (const RemoteRepository::RPCError& e) {
      // A lock timeout is an expected condition and is not marked important even with a traceback;
      // other errors are important only if the server sent one.
      bool important = e.exception_class() != "LockTimeout" && e.traceback();
      return remote_failure_report(important, e.exception_full(), e.get_message(), e.exception_class(), e.sysinfo());
    } catch (...) {
      return std::nullopt;
    }
  });
}

// Owns the cache for the time of the command. On failure, changes are rolled back before the cache
// is closed.
class CacheScope : public OpenScope {
 public:
  explicit CacheScope(std::unique_ptr<ChunkCache> cache) : cache_(std::move(cache)) {}
  void close() override {
    ZELK_PROFILE_SCOPE("framework.close_cache");
    // Set first, so a close() that throws is not followed by a rollback through close_on_error().
    closed_ = true;
    cache_->close();
  }
  void close_on_error(std::exception_ptr) noexcept override {
    if (closed_) return;
    closed_ = true;
    try {
      // Rollback and close have separate try blocks: a failed rollback must not keep the cache
      // from being closed.
      cache_->rollback();
    } catch (const Exception&) {
    }
    try {
      cache_->close();
    } catch (const Exception&) {
    }
  }
  // The type has to be exactly ChunkCache*, because cache_of and open_archive cast to that and
  // std::any does not convert between pointer types.
  std::any object() override { return cache_.get(); }

 private:
  std::unique_ptr<ChunkCache> cache_;
  bool closed_ = false;
};

// Returns a reference into the std::any, valid as long as that value is not replaced. An empty
// value, another type and a null pointer all fail the check.
std::shared_ptr<Manifest>& manifest_ptr(std::any& manifest) {
  auto* p = std::any_cast<std::shared_ptr<Manifest>>(&manifest);
  ZELK_CHECK(p != nullptr && *p != nullptr, "the context holds no manifest");
  return *p;
}

RepositoryInterface& access_of(OpenRepository& repo) {
  std::any o = repo.object();
  auto* ref = std::any_cast<RepositoryRef>(&o);
  ZELK_CHECK(ref != nullptr && ref->access != nullptr, "a repository of another backend");
  // The handle is a local copy, but the reference goes to the object it points to, which the open
  // repository owns.
  return *ref->access;
}

class LocalCommandBackend : public CommandBackend {
 public:
  std::unique_ptr<OpenRepository> open_repository(const RepositoryParams& params, const Namespace& ns) override {
    ZELK_PROFILE_SCOPE("framework.open_repository");
    if (params.remote()) {
      install_remote_failure_mapper();
      return std::make_unique<RemoteOpenRepository>(params, ns);
    }
    return std::make_unique<LocalOpenRepository>(params);
  }
  std::any load_manifest(OpenRepository& repo, const std::vector<CompatOperation>& compatibility,
                         bool legacy) override {
    ZELK_PROFILE_SCOPE("framework.load_manifest");
    // The null key leaves it to Manifest::load to obtain one; load_manifest_unlocked passes a
    // finished key instead.
    std::unique_ptr<Manifest> m = Manifest::load(access_of(repo), manifest_operations(compatibility), nullptr,
                                                 legacy ? RepoObjClass::V1 : RepoObjClass::Current);
    // std::any needs a copyable value, so the unique_ptr is turned into a shared_ptr.
    return std::shared_ptr<Manifest>(std::move(m));
  }
  // Starts the key derivation and returns a handle for load_manifest_unlocked. An empty result
  // means that nothing was begun, and the wrappers then use load_manifest.
  std::any begin_key_unlock(OpenRepository& repo, bool legacy) override {
    ZELK_PROFILE_SCOPE("framework.begin_key_unlock");
    RepositoryInterface& access = access_of(repo);
    std::string cdata;
    try {
      // The manifest's stored bytes are what the key factory works from.
      cdata = access.get(MANIFEST_ID());
    } catch (const Repository::ObjectNotFound&) {
      return {};  // load_manifest reports it
    }
    // Version 1 repositories wrap their objects differently, so the function that finds the
    // encrypted part is chosen by format.
    auto extract = legacy ? &RepoObj1::extract_crypted_data : &RepoObj::extract_crypted_data;
    std::shared_ptr<PendingKey> pending = begin_key_factory(&access, cdata, extract);
    if (!pending) return {};
    return pending;
  }
  std::any load_manifest_unlocked(OpenRepository& repo, const std::vector<CompatOperation>& compatibility,
                                  bool legacy, std::any& unlock) override {
    ZELK_PROFILE_SCOPE("framework.load_manifest_unlocked");
    // Expects the value from begin_key_unlock; an empty one would throw std::bad_any_cast, so
    // callers test has_value() first.
    std::shared_ptr<PendingKey> pending = std::any_cast<std::shared_ptr<PendingKey>>(unlock);
    // Completes the unlock begun earlier; a failure here leaves the manifest unloaded.
    std::shared_ptr<Key> key = pending->finish();
    std::unique_ptr<Manifest> m = Manifest::load(access_of(repo), manifest_operations(compatibility), key,
                                                 legacy ? RepoObjClass::V1 : RepoObjClass::Current);
    return std::shared_ptr<Manifest>(std::move(m));
  }
  void install_compression(std::any& manifest, const std::any& compression) override {
    Manifest& m = *manifest_ptr(manifest);
    // The option's value: the parsed compression setting, or its text.
    if (const auto* spec = std::any_cast<std::shared_ptr<const CompressionSpec>>(&compression))
      m.repo_objs->compressor = (*spec)->compressor();
    else
      m.repo_objs->compressor = CompressionSpec(std::any_cast<std::string>(compression)).compressor();
  }
  void assert_secure(OpenRepository& repo, std::any& manifest, std::optional<int64_t> lock_wait) override {
    ZELK_PROFILE_SCOPE("framework.assert_secure");
    // The qualification is needed, as the member of the same name hides the free function.
    zelk::assert_secure(access_of(repo), *manifest_ptr(manifest), seconds(lock_wait));
  }
  std::unique_ptr<OpenScope> open_cache(OpenRepository&, std::any& manifest, bool progress,
                                        std::optional<int64_t> lock_wait, const std::string& files_cache_mode,
                                        bool iec) override {
    ZELK_PROFILE_SCOPE("framework.open_cache");
    Cache::Options o;
    o.progress = progress;
    o.lock_wait = seconds(lock_wait);
    o.cache_mode = files_cache_mode;
    o.iec = iec;
    return std::make_unique<CacheScope>(Cache::open(*manifest_ptr(manifest), o));
  }
  std::any open_archive(const Namespace& ns, std::any&, std::any& manifest, std::any* cache) override {
    ArchiveOptions o;
    o.numeric_ids = ns.flag("numeric_ids");
    o.noflags = ns.flag("noflags");
    o.noacls = ns.flag("noacls");
    o.noxattrs = ns.flag("noxattrs");
    o.log_json = ns.flag("log_json");
    o.iec = ns.flag("iec");
    ChunkCache* c = nullptr;
    // A null pointer means that the context has no cache, and the archive then gets a null cache.
    if (cache != nullptr)
      if (auto* p = std::any_cast<ChunkCache*>(cache)) c = *p;
    return std::make_shared<Archive>(*manifest_ptr(manifest), ns.get<std::string>("name"), c, o);
  }
};

}  // namespace

std::shared_ptr<CommandBackend> local_command_backend() { return std::make_shared<LocalCommandBackend>(); }

// The remote client is tried first, here and in destroy_repository; a handle without one must have
// a local store.
Value::Map repository_info(RepositoryRef& repo) {
  if (repo.remote) return repo.remote->info();
  ZELK_CHECK(repo.local != nullptr, "a repository without a store");
  return repo.local->info();
}

void destroy_repository(RepositoryRef& repo) {
  if (repo.remote) {
    repo.remote->destroy();
    return;
  }
  ZELK_CHECK(repo.local != nullptr, "a repository without a store");
  repo.local->destroy();
}

// Returns a reference into the context, so it lasts no longer than the context. Fails the check if
// the handler was not wrapped in with_repository.
RepositoryRef& repository_of(CommandContext& ctx) {
  auto* p = std::any_cast<RepositoryRef>(&ctx.repository);
  ZELK_CHECK(p != nullptr, "the context holds no repository");
  return *p;
}

Manifest& manifest_of(CommandContext& ctx) { return *manifest_ptr(ctx.manifest); }

// Needs with_archive around the handler; the archive is shared with the context, not handed over.
Archive& archive_of(CommandContext& ctx) {
  auto* p = std::any_cast<std::shared_ptr<Archive>>(&ctx.archive);
  ZELK_CHECK(p != nullptr && *p != nullptr, "the context holds no archive");
  return **p;
}

// Works only for commands whose declaration asks for a cache, since the slot is otherwise empty.
ChunkCache& cache_of(CommandContext& ctx) {
  auto* p = std::any_cast<ChunkCache*>(&ctx.cache);
  ZELK_CHECK(p != nullptr && *p != nullptr, "the context holds no cache");
  return **p;
}

// The slot is also empty when no other location was given and the handler ran with one repository,
// so commands for which it is optional must test it before calling this.
RepositoryRef& other_repository_of(CommandContext& ctx) {
  auto* p = std::any_cast<RepositoryRef>(&ctx.other_repository);
  ZELK_CHECK(p != nullptr, "the context holds no other repository");
  return *p;
}

// With an unlock running alongside, this is usable only after the inner with_repository has
// finished the other repository's opening.
Manifest& other_manifest_of(CommandContext& ctx) { return *manifest_ptr(ctx.other_manifest); }

}  // namespace zelk
