#include "zelk/repository_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "zelk/helpers/signals.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

double monotonic_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// flock(2) on the directory that holds the lock's base name. The kernel drops
// it when the holder dies, so a crashed writer never leaves a stale lock.
class FlockLock : public RepositoryLock {
 public:
  FlockLock(std::string base, bool exclusive, std::optional<double> timeout)
      : base_(std::move(base)), exclusive_(exclusive), timeout_(timeout) {
    auto slash = base_.rfind('/');
    dir_ = slash == std::string::npos ? "." : base_.substr(0, slash);
  }
  ~FlockLock() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void acquire() override {
    if (fd_ < 0) fd_ = os::open_or_throw(dir_, O_RDONLY | O_DIRECTORY);
    take(exclusive_ ? LOCK_EX : LOCK_SH);
    held_ = true;
  }
  void release() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }
  void upgrade() override {
    if (exclusive_) return;
    take(LOCK_EX);
    exclusive_ = true;
  }
  bool got_exclusive_lock() const override { return held_ && exclusive_; }
  void migrate_lock(const platform::ProcessId&, const platform::ProcessId&) override {
    // The lock belongs to the open file description, which a daemonized child inherits.
  }
  void break_lock() override {}

 private:
  void take(int op) {
    double deadline = timeout_ ? monotonic_now() + *timeout_ : 0;
    double sleep_s = timeout_ ? std::min(*timeout_ / 10, 60.0) : 1.0;
    if (sleep_s <= 0) sleep_s = 0.01;
    for (;;) {
      if (::flock(fd_, op | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) throw_os_error(errno, dir_);
      if (timeout_ && monotonic_now() >= deadline) throw interim_lock::LockTimeout(base_);
      check_signals();
      timespec ts{static_cast<time_t>(sleep_s), static_cast<long>((sleep_s - static_cast<double>(static_cast<time_t>(sleep_s))) * 1e9)};
      ::nanosleep(&ts, nullptr);
    }
  }
  std::string base_, dir_;
  bool exclusive_;
  std::optional<double> timeout_;
  int fd_ = -1;
  bool held_ = false;
};

RepositoryLockFactory& factory() {
  static RepositoryLockFactory f;
  return f;
}

}  // namespace

void set_repository_lock_factory(RepositoryLockFactory f) { factory() = std::move(f); }

std::unique_ptr<RepositoryLock> make_repository_lock(const std::string& base, bool exclusive,
                                                     std::optional<double> timeout) {
  if (factory()) return factory()(base, exclusive, timeout);
  return std::make_unique<FlockLock>(base, exclusive, timeout);
}

void break_repository_lock(const std::string& base) { make_repository_lock(base, true, 0.0)->break_lock(); }

}  // namespace zelk
