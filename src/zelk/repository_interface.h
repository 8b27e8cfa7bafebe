// The store interface: what the manifest, the object caches and the archive layer need of a
// repository, whether local (LocalRepositoryAccess over a Repository) or reached through a
// remote client. Store level: it knows no manifest, cache or archive.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/crypto/key.h"
#include "zelk/helpers/value.h"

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
  // put of data handed over, which a store may keep instead of copying (default: put).
  virtual void put_owned(std::string_view id, std::string data, bool wait) { put(id, data, wait); }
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
  std::optional<uint64_t> get_free_nonce() override;
  void commit_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce) override;
  std::string get(std::string_view id, bool read_data = true) override;
  ObjectCursor get_many(std::vector<std::string> ids, bool read_data = true, bool is_preloaded = false) override;
  size_t len() override;
  std::vector<std::string> list(std::optional<size_t> limit = std::nullopt,
                                std::optional<std::string> marker = std::nullopt) override;
  void commit(bool compact = false, double threshold = 0.1) override;
  void rollback() override;
  void put(std::string_view id, std::string_view data, bool wait = true) override;
  void put_owned(std::string_view id, std::string data, bool wait) override;
  void delete_(std::string_view id, bool wait = true) override;
  Repository& store() { return repo_; }

 private:
  Repository& repo_;
  std::string location_;
};

}  // namespace zelk
