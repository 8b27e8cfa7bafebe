// Running totals of one archive operation (Statistics with its text, JSON and progress
// forms) and the per-file failure model: BackupError, BackupOSError, the labelled
// backup_io scope, the race check stat_update_check and the scoped opener OsOpen.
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

namespace zelk {

class Statistics {
 public:
  explicit Statistics(bool output_json = false, bool iec = false) : output_json(output_json), iec(iec) {}
  // Adds size (negative when a reference is dropped) to osize, and to usize when unique.
  void update(int64_t size, bool unique) {
    osize += size;
    if (unique) usize += size;
  }
  // Sums of sizes, counts, times and file statuses; rx/tx bytes are not added.
  Statistics operator+(const Statistics& o) const;
  std::string osize_fmt() const;
  std::string usize_fmt() const;
  // The twelve-line --stats block.
  std::string str() const;
  // "<Statistics object at 0x... (osize, usize)>".
  std::string repr() const;
  // original_size, deduplicated_size, nfiles, hashing_time, chunking_time, files_stats.
  Value as_dict() const;
  // One progress output unless less than dt seconds passed since the last (see docs/design.md).
  // `path` is the current item's path; stream defaults to standard error.
  void show_progress(const std::optional<std::string>& path = std::nullopt, bool final = false,
                     std::ostream* stream = nullptr, std::optional<double> dt = std::nullopt,
                     std::optional<int> columns = std::nullopt);
  int64_t files_stat(char status) const {
    auto it = files_stats.find(status);
    return it == files_stats.end() ? 0 : it->second;
  }

  bool output_json;
  bool iec;
  int64_t osize = 0;
  int64_t usize = 0;
  int64_t nfiles = 0;
  double last_progress = 0;
  std::map<char, int64_t> files_stats;
  double chunking_time = 0;
  double hashing_time = 0;
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
};

// A per-file failure that is not an OS error; reported as a warning, then the walk goes on.
class BackupError : public virtual Exception {
 public:
  explicit BackupError(std::string msg) { args_ = {Value(std::move(msg))}; }
  std::string_view name() const override { return "BackupError"; }
  std::string get_message() const override { return args_[0].as_str(); }
  bool traceback() const override { return false; }
};

// An OS error met while reading input or writing extracted files, labelled by its step.
class BackupOSError : public virtual Exception {
 public:
  BackupOSError(std::string op, const OSError& e);
  std::string_view name() const override { return "BackupOSError"; }
  // "op: [Errno N] text: 'file'", or the OS error text alone without a label.
  std::string get_message() const override;
  bool traceback() const override { return false; }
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
  // Takes over `fd`, opened elsewhere (read ahead of the walk); `closer`, when given,
  // closes it in place of close(2).
  struct Adopt {};
  OsOpen(Adopt, int fd, std::function<void(int)> closer = {}) : fd_(fd), closer_(std::move(closer)) {}
  ~OsOpen();
  OsOpen(const OsOpen&) = delete;
  OsOpen& operator=(const OsOpen&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::function<void(int)> closer_;
};

// Block devices, character devices and FIFOs.
inline bool is_special(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode); }

}  // namespace zelk
