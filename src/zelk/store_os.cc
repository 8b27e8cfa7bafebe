#include "zelk/store_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zelk/helpers/errors.h"

namespace zelk::storeos {

int open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, path);
  return fd;
}

void close(int fd) {
  if (::close(fd) != 0 && errno != EINTR) throw OSError::for_fd(errno, fd);
}

size_t read(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw OSError::for_fd(errno, fd);
  }
}

size_t read_full(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t r = read(fd, buf + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      throw OSError::for_fd(errno, fd);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

off_t lseek(int fd, off_t off, int whence) {
  off_t r = ::lseek(fd, off, whence);
  if (r < 0) throw OSError::for_fd(errno, fd);
  return r;
}

void fdatasync(int fd) {
  if (::fdatasync(fd) != 0) throw OSError::for_fd(errno, fd);
}

void fsync(int fd) {
  if (::fsync(fd) != 0) throw OSError::for_fd(errno, fd);
}

void ftruncate(int fd, off_t len) {
  if (::ftruncate(fd, len) != 0) throw OSError::for_fd(errno, fd);
}

void unlink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw_os_error(errno, path);
}

void rmdir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) throw_os_error(errno, path);
}

void rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw OSError(errno, from, to);
}

void mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) throw_os_error(errno, path);
}

void link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) throw OSError(errno, from, to);
}

std::optional<struct stat> stat(const std::string& path, bool nofollow) {
  struct stat st;
  int r = nofollow ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (r == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw_os_error(errno, path);
}

struct stat fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw OSError::for_fd(errno, fd);
  return st;
}

std::vector<std::string> listdir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) throw_os_error(errno, path);
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name(e->d_name);
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err) throw_os_error(err, path);
  return out;
}

void sync_dir(const std::string& path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY);
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (r != 0 && err != EINVAL) throw_os_error(err, path);
}

void safe_unlink(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return;
  int err = errno;
  struct stat st;
  if (err == ENOSPC && ::lstat(path.c_str(), &st) == 0 && st.st_nlink == 1) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      int r = ::ftruncate(fd, 0);
      ::close(fd);
      if (r == 0 && ::unlink(path.c_str()) == 0) return;
    }
  }
  throw_os_error(err, path);
}

void fadvise_dontneed(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

}  // namespace zelk::storeos
