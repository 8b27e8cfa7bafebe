// On-disk locks between processes (also across hosts on a shared file system): the
// exclusive-lock directory P.exclusive with one owner file, the JSON roster P.roster of
// shared and exclusive holders, and the shared/exclusive `Lock` built from both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/value.h"
#include "zelk/platform/base.h"

namespace zelk {

using platform::ProcessId;

ZELK_ERROR_KIND(LockError, Error, "LockError", "Failed to acquire the lock {}.", false);
ZELK_ERROR_KIND(LockErrorT, ErrorWithTraceback, "LockErrorT", "Failed to acquire the lock {}.", true);
ZELK_ERROR_KIND(LockTimeout, LockError, "LockTimeout", "Failed to create/acquire the lock {} (timeout).", false);
ZELK_ERROR_KIND(LockFailed, LockErrorT, "LockFailed", "Failed to create/acquire the lock {} ({}).", true);
ZELK_ERROR_KIND(NotLocked, LockErrorT, "NotLocked", "Failed to release the lock {} (was not locked).", true);
ZELK_ERROR_KIND(NotMyLock, LockErrorT, "NotMyLock", "Failed to release the lock {} (was/is locked, but not by me).",
                true);

// A deadline and a poll interval on the monotonic clock. timeout: seconds, none = forever
// (negative: InternalError). sleep: seconds, negative = never sleep, none = automatic
// (1.0 without a timeout, else timeout/10, at most 60).
class TimeoutTimer {
 public:
  explicit TimeoutTimer(std::optional<double> timeout = std::nullopt, std::optional<double> sleep = std::nullopt);
  TimeoutTimer& start();
  // Sleeps the interval (not when negative); signals that arrive are checked (check_signals).
  void sleep();
  bool timed_out() const;
  // True when timed out; otherwise sleeps once and gives false.
  bool timed_out_or_sleep();
  std::optional<double> timeout() const { return timeout_; }
  double sleep_interval() const { return sleep_; }

 private:
  std::optional<double> timeout_;
  double sleep_;
  double start_time_ = 0;
  std::optional<double> end_time_;
};

// The owner file name of an identity: host "." pid "-" thread in hexadecimal.
std::string owner_file_name(const ProcessId& id);

// The exclusive-lock directory. acquire/release throw LockFailed, LockTimeout, NotLocked,
// NotMyLock (with the absolute directory path) and OSError.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path, std::optional<double> timeout = std::nullopt,
                         std::optional<double> sleep = std::nullopt,
                         std::optional<ProcessId> id = std::nullopt);
  // Timeout and sleep default to the constructor's. A second acquire by the holder succeeds.
  ExclusiveLock& acquire(std::optional<double> timeout = std::nullopt, std::optional<double> sleep = std::nullopt);
  void release();
  bool is_locked() const;
  bool by_me() const;
  // Removes owner files of dead processes on this host (and then the directory); true when
  // the directory is gone. Only informs: acquire retries regardless.
  bool kill_stale_lock();
  // Deletes every owner file and the directory, whoever holds it. Throws OSError.
  void break_lock();
  // Hands the lock to `new_id` (after daemonizing); the lock's identity must be `old_id`.
  void migrate_lock(const ProcessId& old_id, const ProcessId& new_id);

  const std::string& path() const { return path_; }
  const ProcessId& id() const { return id_; }

 private:
  std::string path_;
  std::optional<double> timeout_, sleep_;
  ProcessId id_;
  std::string unique_name_;
  bool kill_stale_warned_ = false;
};

// RAII: holds an ExclusiveLock for a scope; release() on the normal path reports failures,
// the destructor releases quietly.
class ExclusiveLockScope {
 public:
  explicit ExclusiveLockScope(ExclusiveLock& l) : lock_(l) { lock_.acquire(); }
  ~ExclusiveLockScope();
  void release();
  ExclusiveLockScope(const ExclusiveLockScope&) = delete;
  ExclusiveLockScope& operator=(const ExclusiveLockScope&) = delete;

 private:
  ExclusiveLock& lock_;
  bool held_ = true;
};

constexpr std::string_view ROSTER_SHARED = "shared";
constexpr std::string_view ROSTER_EXCLUSIVE = "exclusive";
constexpr std::string_view ROSTER_ADD = "add";
constexpr std::string_view ROSTER_REMOVE = "remove";

// The roster file: a JSON object whose members "shared" and "exclusive" list holders as
// [host, pid, thread]. Only a holder of the exclusive-lock directory changes it; saves go
// through SaveFile, so a crash leaves the old or the new roster, never a torn one.
class LockRoster {
 public:
  explicit LockRoster(std::string path, std::optional<ProcessId> id = std::nullopt);
  // The roster as a map (member name -> list of holders); missing or invalid file: empty.
  // Holders of dead processes on this host are dropped (with a warning, once per holder and
  // roster object) unless migrating.
  Value::Map load();
  void save(const Value::Map& data);
  // Deletes the file; a missing file is fine.
  void remove();
  std::vector<ProcessId> get(std::string_view member);
  bool empty(const std::vector<std::string_view>& members);
  // op "add" or "remove" of this identity; removing an identity not listed throws NotMyLock.
  void modify(std::string_view member, std::string_view op);
  void migrate_lock(std::string_view member, const ProcessId& old_id, const ProcessId& new_id);

  const std::string& path() const { return path_; }
  const ProcessId& id() const { return id_; }

 private:
  std::string path_;
  ProcessId id_;
  bool kill_stale_locks_ = true;
  // Stale holders already reported: one drop is logged once, however often the roster is
  // read before a save writes it out.
  std::vector<std::pair<std::string, ProcessId>> reported_stale_;
};

// A shared/exclusive lock on base path P (P.exclusive and P.roster). timeout: the lock
// wait in seconds (none: forever). The destructor releases a lock still held, quietly;
// call release() to see failures.
class Lock {
 public:
  explicit Lock(std::string path, bool exclusive = false, std::optional<double> sleep = std::nullopt,
                std::optional<double> timeout = std::nullopt, std::optional<ProcessId> id = std::nullopt);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // exclusive: default the current mode. remove: a roster member to take this identity out
  // of while acquiring (upgrade/downgrade). Throws LockTimeout (P while readers stay, the
  // directory's path while it is busy), LockFailed, OSError.
  Lock& acquire(std::optional<bool> exclusive = std::nullopt, std::optional<std::string> remove = std::nullopt,
                std::optional<double> sleep = std::nullopt);
  void release();
  // Shared -> exclusive once every other reader is gone (own entry kept while waiting).
  void upgrade();
  // Exclusive -> shared.
  void downgrade();
  bool got_exclusive_lock() const;
  // Deletes the roster and the lock directory whoever holds them (the break-lock command).
  void break_lock();
  // Hands a held lock to `new_id`; the lock's identity must be `old_id`.
  void migrate_lock(const ProcessId& old_id, const ProcessId& new_id);

  bool is_exclusive() const { return is_exclusive_; }
  bool held() const { return held_; }
  const std::string& path() const { return path_; }
  const ProcessId& id() const { return id_; }

 private:
  void wait_for_readers(const std::optional<std::string>& remove, double sleep);
  std::string path_;
  bool is_exclusive_;
  std::optional<double> sleep_, timeout_;
  ProcessId id_;
  LockRoster roster_;
  ExclusiveLock elock_;
  bool held_ = false;
};

}  // namespace zelk
