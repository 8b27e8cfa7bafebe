// What the repository store needs of its lock, behind a small interface: the on-disk
// shared/exclusive Lock of the locking module on "<repo>/lock".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zelk/platform/base.h"

namespace zelk {

class RepositoryLock {
 public:
  virtual ~RepositoryLock() = default;
  // Takes the lock in the mode given at creation, waiting at most the timeout
  // (none: forever). Throws the lock's errors (LockTimeout, LockFailed).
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
std::unique_ptr<RepositoryLock> make_repository_lock(const std::string& base, bool exclusive,
                                                     std::optional<double> timeout);
// Breaks the lock at `base` whoever holds it.
void break_repository_lock(const std::string& base);

}  // namespace zelk
