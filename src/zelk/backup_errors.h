// The per-file failure model of archive operations: BackupFailure (BackupError, BackupOSError),
// the labelled backup_io scope, the race check stat_update_check and the scoped opener OsOpen;
// the running totals (Statistics) live in statistics.h, below the caches that count into them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/value.h"
#include "zelk/platform/fd.h"
#include "zelk/statistics.h"

namespace zelk {


// A failure of one file or item: reported as a warning, then the walk goes on. Catch this
// where both kinds below are handled alike.
class BackupFailure : public virtual Exception {
 public:
  bool traceback() const override { return false; }
};

// A per-file failure that is not an OS error.
class BackupError : public BackupFailure {
 public:
  explicit BackupError(std::string msg) { args_ = {Value(std::move(msg))}; }
  std::string_view name() const override { return "BackupError"; }
  std::string get_message() const override { return args_[0].as_str(); }
};

// An OS error met while reading input or writing extracted files, labelled by its step.
class BackupOSError : public BackupFailure {
 public:
  BackupOSError(std::string op, const OSError& e);
  std::string_view name() const override { return "BackupOSError"; }
  // "op: [Errno N] text: 'file'", or the OS error text alone without a label.
  std::string get_message() const override;
  std::string op;
  OSError os_error;
  int errno_;
  std::string strerror;
  std::optional<std::string> filename;
};

// The label of the current per-file step, one per thread (extraction runs on workers too).
class BackupIO {
 public:
  // Sets the label and returns this thread's instance.
  BackupIO& operator()(std::string op = {}) {
    op_ = std::move(op);
    return *this;
  }
  // Runs f with the current label: an OSError leaving f becomes BackupOSError (label, error).
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const OSError& e) {
      if (dynamic_cast<const BackupOSError*>(&e)) throw;
      throw BackupOSError(op_, e);
    }
  }
  const std::string& op() const { return op_; }

 private:
  std::string op_;
};
extern thread_local BackupIO backup_io;

// Advances a lazy reader inside backup_io("read"): next() yields the items, none at the end.
template <class Next>
class BackupIOIter {
 public:
  explicit BackupIOIter(Next next) : next_(std::move(next)) {}
  auto next() {
    return backup_io("read").run([&] { return next_(); });
  }

 private:
  Next next_;
};
template <class Next>
BackupIOIter<Next> backup_io_iter(Next next) {
  return BackupIOIter<Next>(std::move(next));
}

// st_curr unless the file type or the inode changed between the two (BackupError).
const struct ::stat& stat_update_check(const struct ::stat& st_old, const struct ::stat& st_curr);

// Opens with os_open inside backup_io(op) (BackupOSError on failure); closes on every exit.
class OsOpen {
 public:
  OsOpen(int flags, const std::optional<std::string>& path = std::nullopt, std::optional<int> parent_fd = std::nullopt,
         const std::optional<std::string>& name = std::nullopt, bool noatime = false, std::string op = "open");
  OsOpen(const OsOpen&) = delete;
  OsOpen& operator=(const OsOpen&) = delete;
  int fd() const { return fd_.get(); }

 private:
  platform::FileDescriptor fd_;
};

// Block devices, character devices and FIFOs.
inline bool is_special(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode); }

}  // namespace zelk
