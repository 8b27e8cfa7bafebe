/*
 * Makes a local Repository usable through RepositoryInterface: calls are forwarded to the
 * referenced store, which must outlive the adapter. The base class's own get_many is here too, as
 * a lazy loop over get() for implementations without a better way. The adapter adds the location
 * text, from which the key file name is derived.
 */
#include "zelk/repository_interface.h"

#include <memory>

#include "zelk/helpers/placeholders.h"
#include "zelk/repository.h"

namespace zelk {

LocalRepositoryAccess::LocalRepositoryAccess(Repository& repo, std::optional<std::string> location)
    : repo_(repo), location_(location ? *location : repo.path()) {}

std::string LocalRepositoryAccess::repository_id() const { return repo_.id(); }

// Derives the name from the location text first; when that raises an Error, the store's own path
// is used instead.
std::string LocalRepositoryAccess::key_filename() const {
  try {
    return Location(location_).to_key_filename();
  } catch (const Error&) {
    return Location(repo_.path()).to_key_filename();
  }
}

std::string LocalRepositoryAccess::load_key() { return repo_.load_key(); }
void LocalRepositoryAccess::save_key(std::string_view keydata) { repo_.save_key(keydata); }
std::optional<uint64_t> LocalRepositoryAccess::get_free_nonce() { return repo_.get_free_nonce(); }
void LocalRepositoryAccess::commit_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce) {
  repo_.commit_nonce_reservation(next_unreserved, start_nonce);
}
// Each call of the cursor fetches one object, so an absent id raises its error only when its turn
// comes. The cursor keeps a plain `this` and must not outlive the interface.
RepositoryInterface::ObjectCursor RepositoryInterface::get_many(std::vector<std::string> ids, bool read_data,
                                                                bool /*is_preloaded*/) {
  auto pos = std::make_shared<size_t>(0);
  // The position is shared, so copies of the std::function advance together.
  return [this, ids = std::move(ids), read_data, pos]() -> std::optional<std::string> {
    if (*pos >= ids.size()) return std::nullopt;
    return get(ids[(*pos)++], read_data);
  };
}

std::string LocalRepositoryAccess::get(std::string_view id, bool read_data) { return repo_.get(id, read_data); }
RepositoryInterface::ObjectCursor LocalRepositoryAccess::get_many(std::vector<std::string> ids, bool read_data,
                                                                  bool is_preloaded) {
  // std::function needs a copyable callable; the shared pointer provides that and lets copies
  // continue one GetMany.
  auto cursor = std::make_shared<Repository::GetMany>(repo_.get_many(std::move(ids), read_data, is_preloaded));
  return [cursor]() { return cursor->next(); };
}
size_t LocalRepositoryAccess::len() { return repo_.len(); }
std::vector<std::string> LocalRepositoryAccess::list(std::optional<size_t> limit, std::optional<std::string> marker) {
  return repo_.list(limit, std::move(marker));
}
void LocalRepositoryAccess::commit(bool compact, double threshold) { repo_.commit(compact, threshold); }
void LocalRepositoryAccess::rollback() { repo_.rollback(); }
void LocalRepositoryAccess::put(std::string_view id, std::string_view data, bool wait) { repo_.put(id, data, wait); }
void LocalRepositoryAccess::put_owned(std::string_view id, std::string data, bool wait) {
  repo_.put_owned(id, std::move(data), wait);
}
void LocalRepositoryAccess::delete_(std::string_view id, bool wait) { repo_.delete_(id, wait); }

}  // namespace zelk
