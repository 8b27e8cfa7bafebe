// The manifest: the repository's root object (archive list, repository configuration
// with the TAM requirement and feature flags, item keys), stored under MANIFEST_ID.
// Owns the archive list with its selection, date filters and sorting, and the key.
#pragma once

#include <cstdint>
#include <functional>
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

namespace zelk {

class Repository;

// What the manifest and the caches need of a repository. The local store is reached
// through LocalRepositoryAccess; the remote client implements it too.
class RepositoryInterface : public KeyRepository {
 public:
  // A pull-style cursor over fetched objects: the next one, or nullopt after the last.
  using ObjectCursor = std::function<std::optional<std::string>()>;

  // The stored object (read_data false: only its metadata prefix); Repository::ObjectNotFound when absent.
  virtual std::string get(std::string_view id, bool read_data = true) = 0;
  // The objects of `ids` in order, fetched lazily (a remote client pipelines them);
  // `is_preloaded` says the ids were handed to preload() before.
  virtual ObjectCursor get_many(std::vector<std::string> ids, bool read_data = true, bool is_preloaded = false);
  virtual void put(std::string_view id, std::string_view data, bool wait = true) = 0;
  // Repository::ObjectNotFound when absent.
  virtual void delete_(std::string_view id, bool wait = true) = 0;
  // One finished reply of an earlier call with wait=false, or nullopt when none is (left) pending;
  // a failed asynchronous call raises its error here. The local store is synchronous.
  virtual std::optional<Value> async_response(bool /*wait*/ = true) { return std::nullopt; }
  // Announces ids that will be fetched with get_many(..., is_preloaded=true); local: nothing to do.
  virtual void preload(const std::vector<std::string>& /*ids*/) {}
  // Number of live objects.
  virtual size_t len() = 0;
  // At most `limit` live ids in index order, starting after `marker`.
  virtual std::vector<std::string> list(std::optional<size_t> limit = std::nullopt,
                                        std::optional<std::string> marker = std::nullopt) = 0;
  virtual void commit(bool compact = false, double threshold = 0.1) = 0;
  virtual void rollback() = 0;
  // Whether reads cross a network (object caches keep fetched objects only then).
  virtual bool is_remote() const { return false; }
};

// The local store seen through RepositoryInterface; does not own the store.
class LocalRepositoryAccess : public RepositoryInterface {
 public:
  // `location`: the canonical location text (default: the store's path).
  explicit LocalRepositoryAccess(Repository& repo, std::optional<std::string> location = std::nullopt);
  std::string repository_id() const override;
  std::string location_text() const override { return location_; }
  std::string key_filename() const override;
  std::string load_key() override;
  void save_key(std::string_view keydata) override;
  std::string get(std::string_view id, bool read_data = true) override;
  ObjectCursor get_many(std::vector<std::string> ids, bool read_data = true, bool is_preloaded = false) override;
  size_t len() override;
  std::vector<std::string> list(std::optional<size_t> limit = std::nullopt,
                                std::optional<std::string> marker = std::nullopt) override;
  void commit(bool compact = false, double threshold = 0.1) override;
  void rollback() override;
  void put(std::string_view id, std::string_view data, bool wait = true) override;
  void delete_(std::string_view id, bool wait = true) override;
  Repository& store() { return repo_; }

 private:
  Repository& repo_;
  std::string location_;
};

ZELK_ERROR_KIND(NoManifestError, Error, "NoManifestError", "Repository has no manifest.", false);
ZELK_ERROR_KIND(MandatoryFeatureUnsupported, Error, "MandatoryFeatureUnsupported",
                "Unsupported repository feature(s) {}. A newer version of zelk is required to access this "
                "repository.",
                false);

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
