#include "zelk/archiver/common.h"

#include "zelk/archiver/archiver.h"

namespace zelk {

using argparse::Namespace;

namespace {

std::shared_ptr<CommandBackend>& backend_slot() {
  static std::shared_ptr<CommandBackend> b;
  return b;
}

CommandBackend& backend() {
  ZELK_CHECK(backend_slot() != nullptr, "no repository backend is installed");
  return *backend_slot();
}

std::string compat_text(const std::vector<CompatOperation>& ops) {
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

RepositoryParams repository_params(const RepositoryDecl& decl, const Namespace& ns, std::optional<int64_t> lock_wait) {
  RepositoryParams p;
  if (!ns.present("location") || !ns.get<Location>("location").valid) throw Error(MISSING_REPOSITORY_TEXT);
  p.location = ns.get<Location>("location");
  p.lock = ns.present("lock") ? ns.get<bool>("lock") : decl.lock;
  p.create = decl.create;
  p.exclusive = decl.exclusive;
  p.lock_wait = lock_wait;
  p.append_only = ns.flag("append_only");
  p.make_parent_dirs = ns.flag("make_parent_dirs");
  p.storage_quota = ns.opt<int64_t>("storage_quota");
  return p;
}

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

RepoCommandFunc with_repository(RepositoryDecl decl, RepoCommandFunc handler) {
  compat_check("with_repository", decl.create, decl.manifest, decl.cache, decl.compatibility);
  return [decl, handler](Archiver& self, Namespace& ns, CommandContext& ctx) -> int {
    RepositoryParams params = repository_params(decl, ns, archiver_lock_wait(self));
    CommandBackend& be = backend();
    std::unique_ptr<OpenRepository> repo = be.open_repository(params, ns);
    if (repo->version() != 2) throw Error(REPO_VERSION_TEXT);
    ctx.repository = repo->object();
    int rc;
    if (decl.manifest || decl.cache) {
      std::any manifest = be.load_manifest(*repo, decl.compatibility.value_or(NO_OPERATION_CHECK), false);
      if (ns.present("compression")) be.install_compression(manifest, ns.raw("compression"));
      if (decl.secure) be.assert_secure(*repo, manifest, params.lock_wait);
      ctx.manifest = manifest;
      if (decl.cache) {
        std::string files_cache_mode = ns.opt<std::string>("files_cache_mode").value_or("d");
        std::unique_ptr<OpenScope> cache = be.open_cache(*repo, ctx.manifest, ns.flag("progress"), params.lock_wait,
                                                         files_cache_mode, ns.flag("iec"));
        ctx.cache = cache->object();
        rc = handler(self, ns, ctx);
        cache->close();
      } else {
        rc = handler(self, ns, ctx);
      }
    } else {
      rc = handler(self, ns, ctx);
    }
    repo->close();
    return rc;
  };
}

RepoCommandFunc with_other_repository(OtherRepositoryDecl decl, RepoCommandFunc handler) {
  compat_check("with_other_repository", false, decl.manifest, decl.cache, decl.compatibility);
  return [decl, handler](Archiver& self, Namespace& ns, CommandContext& ctx) -> int {
    std::optional<RepositoryParams> params = other_repository_params(ns, archiver_lock_wait(self));
    if (!params) return handler(self, ns, ctx);
    CommandBackend& be = backend();
    std::unique_ptr<OpenRepository> repo = be.open_repository(*params, ns);
    int version = repo->version();
    if (version != 1 && version != 2) throw Error(OTHER_REPO_VERSION_TEXT);
    ctx.other_repository = repo->object();
    std::unique_ptr<OpenScope> cache;
    if (decl.manifest || decl.cache) {
      std::any manifest = be.load_manifest(*repo, decl.compatibility.value_or(NO_OPERATION_CHECK), version == 1);
      be.assert_secure(*repo, manifest, params->lock_wait);
      if (decl.manifest) ctx.other_manifest = manifest;
      if (decl.cache) {
        cache = be.open_cache(*repo, manifest, false, params->lock_wait,
                              ns.opt<std::string>("files_cache_mode").value_or("d"), ns.flag("iec"));
        ctx.other_cache = cache->object();
      }
    }
    int rc = handler(self, ns, ctx);
    if (cache) cache->close();
    repo->close();
    return rc;
  };
}

RepoCommandFunc with_archive(RepoCommandFunc handler) {
  return [handler](Archiver& self, Namespace& ns, CommandContext& ctx) -> int {
    ZELK_CHECK(ns.present("name"), "with_archive needs an archive name");
    ZELK_CHECK(ctx.repository.has_value() && ctx.manifest.has_value(), "with_archive stands inside with_repository");
    ctx.archive = backend().open_archive(ns, ctx.repository, ctx.manifest, ctx.cache.has_value() ? &ctx.cache : nullptr);
    return handler(self, ns, ctx);
  };
}

CommandFunc as_command(RepoCommandFunc handler) {
  return [handler](Archiver& self, Namespace& ns) {
    CommandContext ctx;
    return handler(self, ns, ctx);
  };
}

const std::vector<std::pair<std::string, RepositoryDecl>>& command_declarations() {
  using O = CompatOperation;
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
      {"key import", opened(S, false, std::nullopt, false, false)},
      {"key change-passphrase", opened(S, true, std::vector<O>{O::CHECK})},
      {"key change-location", opened(X, true, std::vector<O>{O::CHECK}, true)},
      {"list", opened(S, true, std::vector<O>{O::READ})},
      {"break-lock", opened(S, false, std::nullopt, false, false)},
      {"with-lock", opened(X, false, std::nullopt)},
      {"mount", opened(S, true, std::vector<O>{O::READ})},
      {"prune", opened(X, true, std::vector<O>{O::DELETE})},
      {"rcompress", opened(X, true, std::vector<O>{O::CHECK})},
      {"rcreate", [] {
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

PatternMatcher build_matcher(const std::vector<InclExclPattern>& inclexcl_patterns,
                             const std::vector<std::string>& include_paths) {
  PatternMatcher m;
  m.add_inclexcl(inclexcl_patterns);
  m.add_includepaths(include_paths);
  return m;
}

ItemFilter build_filter(std::shared_ptr<PatternMatcher> matcher, int64_t strip_components) {
  return [matcher, strip_components](const std::string& path, std::string* stripped) {
    if (!matcher->match(path)) return false;
    if (strip_components <= 0) {
      if (stripped) *stripped = path;
      return true;
    }
    size_t pos = 0;
    for (int64_t i = 0; i < strip_components; ++i) {
      size_t slash = path.find('/', pos);
      if (slash == std::string::npos) return false;
      pos = slash + 1;
    }
    if (pos >= path.size()) return false;
    if (stripped) *stripped = path.substr(pos);
    return true;
  };
}

}  // namespace zelk
