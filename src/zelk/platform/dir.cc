/*
 * Reads a directory in blocks of raw kernel records and hands them out one at a time. next()
 * serves records from the buffer and refills it when it is used up; names() drains what next() has
 * left. An empty read marks the end and closes the descriptor at once.
 */
#include "zelk/platform/dir.h"

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "zelk/helpers/errors.h"
#include "zelk/platform/os.h"

namespace zelk::platform {

namespace {
constexpr size_t kBuffer = size_t{32} << 10;
}

DirListing::DirListing(const std::string& path) : path_(path) {
  int fd = os::open_directory(path);
  if (fd < 0) throw OSError(errno, path);
  fd_ = FileDescriptor(fd, path);
}

std::optional<DirListing> DirListing::try_open(const std::string& path) {
  int fd = os::open_directory(path);
  if (fd < 0) return std::nullopt;
  return DirListing(FileDescriptor(fd, path), path);
}

std::optional<DirListing::Entry> DirListing::next() {
  for (;;) {
    while (at_ < end_) {
      struct ::dirent64 e;
      // Records are not aligned for the struct: copy the fixed part out.
      std::memcpy(&e, buf_.data() + at_, offsetof(struct ::dirent64, d_name));
      const char* name = buf_.data() + at_ + offsetof(struct ::dirent64, d_name);
      // Advanced before the "." test, so that `continue` moves on to the next record. `name` still
      // points into the buffer, which stays unchanged until the next refill.
      at_ += e.d_reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      return Entry{name, static_cast<ino_t>(e.d_ino), e.d_type};
    }
    // Once the end was seen the descriptor is gone, so further calls must stop here.
    if (done_) return std::nullopt;
    if (buf_.empty()) buf_.resize(kBuffer);
    ssize_t n = os::getdents64(fd_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path_);
    }
    at_ = 0;
    end_ = static_cast<size_t>(n);
    if (n == 0) {
      done_ = true;
      fd_.reset();
    }
  }
}

std::vector<std::string> DirListing::names() {
  std::vector<std::string> out;
  while (auto e = next()) out.push_back(std::move(e->name));
  return out;
}

}  // namespace zelk::platform
