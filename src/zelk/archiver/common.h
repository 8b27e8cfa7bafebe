// The command framework: what each handler declares it needs (repository, lock,
// manifest, cache, archive, other repository), the wrappers that provide it in nested
// scopes, the declaration rules, and the path matcher and item filter builders.
// The store, manifest, cache and archive are plugged in through `CommandBackend`;
// the local one (`local_command_backend`) is in use unless another is set.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelk/archiver/argparse.h"
#include "zelk/archiver/formatters.h"
#include "zelk/archiver/parser.h"
#include "zelk/cache.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/patterns.h"

namespace zelk {

class Archive;
class RemoteRepository;

// The manifest operations whose feature flags a command needs supported.
enum class CompatOperation { READ, CHECK, WRITE, DELETE };
// The "no operation check" value is the empty list.
using Compatibility = std::optional<std::vector<CompatOperation>>;
inline const std::vector<CompatOperation> NO_OPERATION_CHECK{};

struct RepositoryDecl {
  bool create = false;
  bool lock = true;
  bool exclusive = false;
  bool manifest = true;
  bool cache = false;
  bool secure = true;
  Compatibility compatibility;
};

struct OtherRepositoryDecl {
  bool manifest = false;
  bool cache = false;
  Compatibility compatibility;
  // Begin the other repository's key unlock and let the with_repository inside finish it
  // after its own, so that the two key derivations run at the same time (without a cache).
  bool unlock_alongside = false;
};

// The declaration rules; throws InternalError with the rule's text.
void compat_check(const char* wrapper, bool create, bool manifest, bool cache, const Compatibility& compatibility);

// What `get_repository` is given: the repository to make (not yet open).
struct RepositoryParams {
  Location location;
  bool create = false;
  bool exclusive = false;
  std::optional<int64_t> lock_wait;
  bool lock = true;
  bool append_only = false;
  bool make_parent_dirs = false;
  std::optional<int64_t> storage_quota;  // not passed to a remote repository
  bool remote() const { return location.proto && *location.proto == "ssh"; }
};

// Steps 1-3 of opening: the location (Error "missing repository, ..." without one),
// the lock (`--bypass-lock` wins over the declaration) and the options of rcreate.
RepositoryParams repository_params(const RepositoryDecl& decl, const argparse::Namespace& ns,
                                   std::optional<int64_t> lock_wait);
// The other repository (`--other-repo`): absent without a valid location.
std::optional<RepositoryParams> other_repository_params(const argparse::Namespace& ns,
                                                        std::optional<int64_t> lock_wait);

// The texts of the framework's own failures, raised as plain `Error`s.
inline constexpr const char* MISSING_REPOSITORY_TEXT = "missing repository, please use --repo or ZELK_REPO env var!";
inline constexpr const char* REPO_VERSION_TEXT =
    "This zelk version only accepts version 2 repos for -r/--repo. You can use 'zelk transfer' to copy archives "
    "from old to new repos.";
inline constexpr const char* OTHER_REPO_VERSION_TEXT =
    "This zelk version only accepts version 1 or 2 repos for --other-repo.";

// An opened object whose scope the framework closes: close() on the normal path
// (may throw), the destructor cleans up (rollback, unlock) without throwing.
class OpenScope {
 public:
  virtual ~OpenScope() = default;
  virtual void close() = 0;
  // Leaving by a failure: roll back and release (never throws); the destructor follows.
  virtual void close_on_error(std::exception_ptr /*error*/) noexcept {}
  // The object handed to the handler (the Repository, the Cache, ...).
  virtual std::any object() = 0;
};

class OpenRepository : public OpenScope {
 public:
  virtual int version() const = 0;
};

// The store, manifest, cache and archive layers, provided by those layers.
class CommandBackend {
 public:
  virtual ~CommandBackend() = default;
  // Makes and enters the repository scope (local store or remote proxy by location).
  virtual std::unique_ptr<OpenRepository> open_repository(const RepositoryParams& params,
                                                          const argparse::Namespace& ns) = 0;
  // Loads the manifest (and key) with the compatibility check; `legacy` for a version-1 repository.
  virtual std::any load_manifest(OpenRepository& repo, const std::vector<CompatOperation>& compatibility,
                                 bool legacy) = 0;
  // Begins unlocking the key for load_manifest_unlocked, its derivation running meanwhile on a
  // thread of its own (see begin_key_factory); empty when load_manifest must do it all (a
  // question to ask, nothing to derive). Throws what load_manifest throws up to there.
  virtual std::any begin_key_unlock(OpenRepository& /*repo*/, bool /*legacy*/) { return {}; }
  // load_manifest with the unlock that begin_key_unlock began.
  virtual std::any load_manifest_unlocked(OpenRepository& repo, const std::vector<CompatOperation>& compatibility,
                                          bool legacy, std::any& /*unlock*/) {
    return load_manifest(repo, compatibility, legacy);
  }
  // Installs the command's compressor in the manifest's object codec; `compression` is the
  // --compression value: its text or a std::shared_ptr<const CompressionSpec>.
  virtual void install_compression(std::any& manifest, const std::any& compression) = 0;
  virtual void assert_secure(OpenRepository& repo, std::any& manifest, std::optional<int64_t> lock_wait) = 0;
  virtual std::unique_ptr<OpenScope> open_cache(OpenRepository& repo, std::any& manifest, bool progress,
                                                std::optional<int64_t> lock_wait, const std::string& files_cache_mode,
                                                bool iec) = 0;
  // Opens the named archive (fails when it does not exist).
  virtual std::any open_archive(const argparse::Namespace& ns, std::any& repository, std::any& manifest,
                                std::any* cache) = 0;
};
// The process-wide backend; null puts the local one back.
void set_command_backend(std::shared_ptr<CommandBackend> backend);

// The backend of this build: local repositories (Repository) and ssh:// ones (RemoteRepository),
// Manifest::load, assert_secure and Cache::open.
std::shared_ptr<CommandBackend> local_command_backend();

// What the local backend hands to handlers as `repository` (and `other_repository`).
struct RepositoryRef {
  RepositoryInterface* access = nullptr;  // the repository as clients see it
  Repository* local = nullptr;            // the local store; null for a remote repository
  RemoteRepository* remote = nullptr;     // the remote client; null for a local repository
  Location location;                      // as given
  // The repository's identity in messages, records and JSON: a local store's absolute
  // path, a remote location's canonical text.
  std::string canonical_location;
};

// What the wrappers hand to a handler. Empty members were not declared.
struct CommandContext {
  std::any repository, manifest, cache, archive;
  std::any other_repository, other_manifest, other_cache;
  // The rest of the other repository's opening when its key unlock was begun ahead
  // (unlock_alongside): with_repository runs it once its own manifest is loaded, and before it
  // lets a failure of its own pass, so that the other repository's failures still come first.
  std::function<void()> finish_other;
};
using RepoCommandFunc = std::function<int(Archiver&, argparse::Namespace&, CommandContext&)>;

// Typed views of what the local backend put into a context; InternalError when the
// member was not declared (or holds something else).
RepositoryRef& repository_of(CommandContext& ctx);
Manifest& manifest_of(CommandContext& ctx);
ChunkCache& cache_of(CommandContext& ctx);
// The archive that with_archive opened.
Archive& archive_of(CommandContext& ctx);
RepositoryRef& other_repository_of(CommandContext& ctx);
Manifest& other_manifest_of(CommandContext& ctx);

// Wraps a handler: opens what `decl` declares (checked by compat_check at once).
RepoCommandFunc with_repository(RepositoryDecl decl, RepoCommandFunc handler);
// Adds the other repository when --other-repo (or ZELK_OTHER_REPO) names one.
RepoCommandFunc with_other_repository(OtherRepositoryDecl decl, RepoCommandFunc handler);
// Adds the archive named by `name`; stands inside with_repository.
RepoCommandFunc with_archive(RepoCommandFunc handler);
// The outermost wrapper as a parser handler.
CommandFunc as_command(RepoCommandFunc handler);

// The commands' declarations, by command name ("key export", ...); a command
// absent here runs without a repository.
const std::vector<std::pair<std::string, RepositoryDecl>>& command_declarations();

// The declaration of a command of the table; InternalError for a command without one.
const RepositoryDecl& command_declaration(const std::string& name);

// The store's info map (id, version, append_only, storage_quota, storage_quota_use).
Value::Map repository_info(RepositoryRef& repo);
// Removes the whole repository (refused in append-only mode).
void destroy_repository(RepositoryRef& repo);

// The head facts of a JSON document (repository, last change, key mode and key file).
JsonManifestInfo json_manifest_info(const RepositoryRef& repo, const Manifest& manifest);
// The cache's statistics, the original size summed from the archives' records.
LocalCache::Stats cache_stats(const LocalCache& cache);
// The JSON form of the local cache: its path and statistics.
Value json_cache(const LocalCache& cache, const LocalCache::Stats& stats);

// The archive filters of the parsed command line (sort, match, first/last, dates, checkpoints).
ArchiveListArgs archive_list_args(const argparse::Namespace& ns);

// A matcher with the option patterns first, then the PATH arguments.
PatternMatcher build_matcher(const std::vector<InclExclPattern>& inclexcl_patterns,
                             const std::vector<std::string>& include_paths);

// An item filter: true when the path passes; with strip components N the path must
// keep at least one element after dropping N (`stripped` gets the shortened path).
using ItemFilter = std::function<bool(const std::string& path, std::string* stripped)>;
ItemFilter build_filter(std::shared_ptr<PatternMatcher> matcher, int64_t strip_components);

}  // namespace zelk
