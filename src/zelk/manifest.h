// The manifest: the repository's root object (archive list, repository configuration
// with the TAM requirement and feature flags, item keys), stored under MANIFEST_ID.
// Owns the archive list with its selection, date filters and sorting, and the key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelk/crypto/key.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/time.h"
#include "zelk/helpers/value.h"
#include "zelk/repoobj.h"
#include "zelk/repository_interface.h"

namespace zelk {

ZELK_ERROR_KIND(NoManifestError, Error, "NoManifestError", "Repository has no manifest.", false);
ZELK_ERROR_KIND(MandatoryFeatureUnsupported, Error, "MandatoryFeatureUnsupported",
                "Unsupported repository feature(s) {}. A newer version of zelk is required to access this "
                "repository.",
                false);

// Whether listings take the archive for a checkpoint (and hide it unless asked): its name
// holds ".checkpoint".
bool is_checkpoint_archive_name(std::string_view name);
// A name a user gives a new or renamed archive: Error (exit 2, saying why) when listings
// would take it for a checkpoint. The program's own checkpoint names never come here.
void check_user_archive_name(std::string_view name);

// One archive of the list: name, id of its archive record, its time.
struct ArchiveInfo {
  std::string name;
  std::string id;  // 32 bytes
  DateTime ts;
};

// Selection parameters of Archives::list; every default means "no limit".
struct ArchiveListOptions {
  bool consider_checkpoints = true;
  std::optional<std::string> match;   // "id:", "sh:", "re:" or a literal name
  std::string match_end = "\\z";      // regex text after the pattern
  std::vector<std::string> sort_by;   // fields "ts", "name", "id"; the first key decides
  bool reverse = false;
  std::optional<int64_t> first, last;
  std::optional<std::string> older, newer, oldest, newest;  // "<n>d" / "<n>m"
};

// The parsed command line as far as the archive list reads it; absent = not given.
struct ArchiveListArgs {
  std::optional<std::string> name;          // an archive name given on the command line
  std::optional<std::string> sort_by;       // --sort-by, comma-separated
  std::optional<std::string> match_archives;
  std::optional<int64_t> first, last;
  std::optional<std::string> older, newer, oldest, newest;
  std::optional<bool> consider_checkpoints;
};

// Archive name -> {"id", "time"} in the order the entries were set (name order after a load).
class Archives {
 public:
  size_t size() const { return index_.size(); }
  bool contains(std::string_view name) const { return index_.count(std::string(name)) != 0; }
  // Names in list order.
  std::vector<std::string> names() const;
  // KeyError when the name is absent.
  ArchiveInfo get(std::string_view name) const;
  // Replaces an entry of that name in place, else appends.
  void set(std::string_view name, std::string_view id, const DateTime& ts);
  void set(std::string_view name, std::string_view id, std::string_view time_text);
  // KeyError when the name is absent.
  void erase(std::string_view name);
  std::vector<ArchiveInfo> list(const ArchiveListOptions& opts = {}) const;
  // Error when args carries an archive name together with selection options.
  std::vector<ArchiveInfo> list_considering(const ArchiveListArgs& args) const;
  // Replaces all entries from a stored map; IntegrityError on a malformed one.
  void set_raw_dict(const Value::Map& m);
  // The stored form, sorted by name.
  Value::Map get_raw_dict() const;

 private:
  struct Entry {
    std::string name, id, time;
    bool live = true;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  size_t dead_ = 0;
  void compact();
};

// Which object codec a repository uses.
enum class RepoObjClass { Current, V1 };

class Manifest {
 public:
  enum class Operation { READ, CHECK, WRITE, DELETE };
  static std::string_view operation_name(Operation op);
  static const std::vector<Operation> NO_OPERATION_CHECK;
  // This version supports no optional repository feature.
  static const std::set<std::string>& SUPPORTED_REPO_FEATURES();

  // An empty manifest; item_keys default to ITEM_KEYS.
  Manifest(std::shared_ptr<Key> key, RepositoryInterface* repository,
           std::optional<std::set<std::string>> item_keys = std::nullopt, RepoObjClass ro_cls = RepoObjClass::Current);

  // Loads MANIFEST_ID (NoManifestError when absent), identifying the key unless given,
  // verifies the TAM, keeps the tam_required marker in step, checks the features.
  static std::unique_ptr<Manifest> load(RepositoryInterface& repository, const std::vector<Operation>& operations,
                                        std::shared_ptr<Key> key = nullptr,
                                        RepoObjClass ro_cls = RepoObjClass::Current);
  // Stores the manifest under MANIFEST_ID (the caller commits). InternalError over the limits.
  void write();
  // MandatoryFeatureUnsupported when an operation needs features this version lacks.
  void check_repository_compatibility(const std::vector<Operation>& operations) const;
  std::map<std::string, std::set<std::string>> get_all_mandatory_features() const;
  std::string id_str() const;
  std::optional<DateTime> last_timestamp() const;

  Archives archives;
  Value::Map config;  // string keys
  std::shared_ptr<Key> key;
  std::unique_ptr<RepoObj> repo_objs;
  RepositoryInterface* repository;
  std::set<std::string> item_keys;
  bool tam_verified = false;
  std::optional<std::string> timestamp;
  std::string id;  // id hash of the packed manifest, empty until loaded or written
};

}  // namespace zelk
