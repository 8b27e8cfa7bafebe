/*
 * Gives the store one error convention: each wrapper forwards to the os or platform layer, and
 * where the callee reports failure by its return value, errno becomes an exception naming the path
 * or the descriptor. The only state kept here is the override that free_space consults.
 */
#include "zelk/store_os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/fs.h"
#include "zelk/platform/base.h"
#include "zelk/platform/dir.h"
#include "zelk/platform/os.h"

namespace zelk::storeos {

int open(const std::string& path, int flags, mode_t mode) { return os::open_or_throw(path, flags, mode); }

void close(int fd) {
  // Linux has released the descriptor even when close reports EINTR. A retry could close a
  // descriptor that another thread has just been given.
  if (os::close(fd) != 0 && errno != EINTR) throw OSError::for_fd(errno, fd);
}

size_t read(int fd, char* buf, size_t n) { return os::read_or_throw(fd, buf, n); }

size_t read_full(int fd, char* buf, size_t n) { return os::read_full_or_throw(fd, buf, n); }

size_t pread_full(int fd, char* buf, size_t n, uint64_t pos) { return os::pread_full_or_throw(fd, buf, n, pos); }
size_t pread2_full(int fd, char* b1, size_t n1, char* b2, size_t n2, uint64_t pos) {
  return os::pread2_full_or_throw(fd, b1, n1, b2, n2, pos);
}

void write_all(int fd, std::string_view data) { os::write_all(fd, data); }

off_t lseek(int fd, off_t off, int whence) { return os::lseek_or_throw(fd, off, whence); }

void fsync(int fd) { os::fsync_or_throw(fd); }

void unlink(const std::string& path) {
  if (os::unlink(path) != 0) throw_os_error(errno, path);
}

void rename(const std::string& from, const std::string& to) {
  // The error carries both names, as either one can be the cause.
  if (os::rename(from, to) != 0) throw OSError(errno, from, to);
}

void mkdir(const std::string& path, mode_t mode) {
  if (os::mkdir(path, mode) != 0) throw_os_error(errno, path);
}

void link(const std::string& from, const std::string& to) {
  if (os::link(from, to) != 0) throw OSError(errno, from, to);
}

std::optional<struct stat> stat(const std::string& path, bool nofollow) {
  struct stat st;
  int r = nofollow ? os::lstat(path, &st) : os::stat(path, &st);
  if (r == 0) return st;
  // ENOTDIR means that a parent in the path is not a directory, so the name cannot exist. Other
  // errors, such as EACCES, throw, lest an unreadable path pass for an absent one.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw_os_error(errno, path);
}

struct stat fstat(int fd) {
  struct stat st;
  if (os::fstat(fd, &st) != 0) throw OSError::for_fd(errno, fd);
  return st;
}

std::vector<std::string> listdir(const std::string& path) {
  auto d = platform::DirListing::try_open(path);
  if (!d) throw_os_error(errno, path);
  try {
    return d->names();
  } catch (const OSError& e) {
    // Rethrows with the same error number and the directory's path, so a failure while reading
    // names looks like a failure to open.
    throw_os_error(e.error_number(), path);
  }
}

void sync_dir(const std::string& path) { platform::sync_dir(path); }

void safe_unlink(const std::string& path) { zelk::safe_unlink(path); }

void secure_erase(const std::string& path) { zelk::secure_erase(path, true); }

void ensure_dir(const std::string& path) { zelk::ensure_dir(path, 0777, false); }

// Offset 0 with length 0 covers the whole file.
void fadvise_dontneed(int fd) { platform::safe_fadvise(fd, 0, 0, "DONTNEED"); }

namespace {
std::optional<uint64_t>& free_space_override() {
  static std::optional<uint64_t> v;
  return v;
}
}  // namespace

uint64_t free_space(const std::string& path) {
  struct ::statvfs st;
  // Runs even when an override is set, so a bad path still throws.
  if (os::statvfs(path, &st) != 0) throw_os_error(errno, path);
  if (auto v = free_space_override()) return *v;
  // Widened before multiplying, as the fields may be narrower: 2,000,000 blocks of 4096 bytes are
  // 8,192,000,000, beyond 32 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

void set_free_space_for_tests(std::optional<uint64_t> bytes) { free_space_override() = bytes; }

}  // namespace zelk::storeos
