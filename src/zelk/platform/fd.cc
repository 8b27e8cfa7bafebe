/*
 * Closes owned descriptors through os::close: reset() drops a failure, close() throws it as an
 * OSError.
 */
#include "zelk/platform/fd.h"

#include <cerrno>

#include "zelk/helpers/errors.h"
#include "zelk/platform/os.h"

namespace zelk::platform {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) os::close(fd_);
  fd_ = fd;
}

void FileDescriptor::close() {
  int fd = std::exchange(fd_, -1);
  // EINTR counts as closed: Linux has freed the number by then, so a retry could close another
  // file.
  if (fd < 0 || os::close(fd) == 0 || errno == EINTR) return;
  if (path_.empty()) throw OSError::for_fd(errno, fd);
  throw OSError(errno, path_);
}

void FileDescriptor::close(const std::string& path) {
  path_ = path;
  close();
}

}  // namespace zelk::platform
