// What the repository store needs of its lock, behind a small interface, and the
// interim implementation: a real shared/exclusive lock with flock(2) on the
// repository directory, used until the on-disk Lock of the locking module plugs in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zelk/helpers/errors.h"
#include "zelk/platform/base.h"

namespace zelk {

class RepositoryLock {
 public:
  virtual ~RepositoryLock() = default;
  // Takes the lock in the mode given at creation, waiting at most the timeout
  // (none: forever). Throws the lock's timeout error.
  virtual void acquire() = 0;
  // Gives the lock up; after it the object is unlocked.
  virtual void release() = 0;
  // Shared to exclusive; this holder's own shared hold does not count as a reader.
  virtual void upgrade() = 0;
  virtual bool got_exclusive_lock() const = 0;
  // Continues the held lock under a new process identity (after daemonizing).
  virtual void migrate_lock(const platform::ProcessId& old_id, const platform::ProcessId& new_id) = 0;
  // Removes the lock whoever holds it; need not be held.
  virtual void break_lock() = 0;
};

// Makes the lock for base path `base` ("<repo>/lock"), mode and timeout in seconds.
using RepositoryLockFactory = std::function<std::unique_ptr<RepositoryLock>(
    const std::string& base, bool exclusive, std::optional<double> timeout)>;
// Installs the factory the store uses (nullptr: the interim flock lock).
void set_repository_lock_factory(RepositoryLockFactory factory);
std::unique_ptr<RepositoryLock> make_repository_lock(const std::string& base, bool exclusive,
                                                     std::optional<double> timeout);
// Breaks the lock at `base` whoever holds it (no effect with the interim lock,
// which the kernel releases when its holder dies).
void break_repository_lock(const std::string& base);

namespace interim_lock {
ZELK_ERROR_KIND(LockTimeout, Error, "LockTimeout", "Failed to create/acquire the lock {} (timeout).", false);
}  // namespace interim_lock

}  // namespace zelk
