/*
 * Implements RepositoryLock by handing each call to the on-disk Lock. Callers get it from the
 * factory as the abstract type and so do not depend on the locking module.
 */
#include "zelk/repository_lock.h"

#include "zelk/locking.h"

namespace zelk {

namespace {

class DiskLock : public RepositoryLock {
 public:
  DiskLock(const std::string& base, bool exclusive, std::optional<double> timeout)
      : lock_(base, exclusive, std::nullopt, timeout) {}
  void acquire() override { lock_.acquire(); }
  void release() override { lock_.release(); }
  void upgrade() override { lock_.upgrade(); }
  bool got_exclusive_lock() const override { return lock_.got_exclusive_lock(); }
  void migrate_lock(const platform::ProcessId& old_id, const platform::ProcessId& new_id) override {
    lock_.migrate_lock(old_id, new_id);
  }
  void break_lock() override { lock_.break_lock(); }

 private:
  Lock lock_;
};

}  // namespace

std::unique_ptr<RepositoryLock> make_repository_lock(const std::string& base, bool exclusive,
                                                     std::optional<double> timeout) {
  return std::make_unique<DiskLock>(base, exclusive, timeout);
}

// Builds a lock object just to call break_lock() on it; it is never acquired, so the mode and the
// zero timeout cause no waiting here.
void break_repository_lock(const std::string& base) { make_repository_lock(base, true, 0.0)->break_lock(); }

}  // namespace zelk
