/*
 * Turns operating-system errors met while handling one file into labelled per-file failures, and
 * rejects a file that changed between two stat calls.
 */
#include "zelk/backup_errors.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "zelk/helpers/fs.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/helpers/text.h"
#include "zelk/helpers/time.h"
#include "zelk/platform/posix.h"
#include "zelk/platform/os.h"

namespace zelk {

thread_local BackupIO backup_io;

BackupOSError::BackupOSError(std::string op_, const OSError& e)
    : op(std::move(op_)), os_error(e), errno_(e.error_number()), strerror(e.strerror_text()),
      filename(e.filename()) {
  // The arguments are built from the member op, because the parameter op_ has already been moved
  // from by this point.
  args_ = {Value(op), Value(e.get_message())};
}

std::string BackupOSError::get_message() const {
  if (op.empty()) return os_error.get_message();
  return op + ": " + os_error.get_message();
}

// Only the S_IFMT bits of the mode are compared, so a chmod between the two calls passes. The
// result refers to the caller's own st_curr, which must outlive it.
const struct ::stat& stat_update_check(const struct ::stat& st_old, const struct ::stat& st_curr) {
  if ((st_old.st_mode & S_IFMT) != (st_curr.st_mode & S_IFMT))
    throw BackupError("file type changed (race condition), skipping file");
  if (st_old.st_ino != st_curr.st_ino) throw BackupError("file inode changed (race condition), skipping file");
  return st_curr;
}

OsOpen::OsOpen(int flags, const std::optional<std::string>& path, std::optional<int> parent_fd,
               const std::optional<std::string>& name, bool noatime, std::string op) {
  // An absent path or name reaches os_open as an empty string.
  fd_.reset(backup_io(std::move(op)).run(
      [&] { return os_open(flags, path.value_or(""), parent_fd, name.value_or(""), noatime); }));
}

}  // namespace zelk
