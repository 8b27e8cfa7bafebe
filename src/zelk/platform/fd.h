// An owned file descriptor: closed when it goes out of scope, or by close(), which reports a
// failed close. Closing goes through the OS seam, so fault plans reach it.
#pragma once

#include <string>
#include <utility>

namespace zelk::platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes `fd` (may be -1); `path` names the file in the errors of close().
  explicit FileDescriptor(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // A failure to close here goes unreported: the scope is being left, often by an error
  // that is the one to report.
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes now; a failure throws OSError naming the path (or "<FD n>" without one). The
  // descriptor is given up either way, as close(2) does.
  void close();
  // The same, naming `path` in the error.
  void close(const std::string& path);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace zelk::platform
