// Directory listings read through the OS seam: one owned descriptor per listing, closed with
// it, entries in the order the file system gives them ("." and ".." left out).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "zelk/platform/fd.h"

namespace zelk::platform {

class DirListing {
 public:
  struct Entry {
    std::string name;
    ino_t inode = 0;
    unsigned char type = 0;  // DT_* (DT_UNKNOWN where the file system does not say)
  };
  // Opens `path` for listing; throws OSError naming it.
  explicit DirListing(const std::string& path);
  // The same without throwing: nullopt with errno set when `path` cannot be opened.
  static std::optional<DirListing> try_open(const std::string& path);
  DirListing(DirListing&&) noexcept = default;
  DirListing& operator=(DirListing&&) noexcept = default;

  // The next entry; nullopt at the end. A failed read throws OSError naming the path.
  std::optional<Entry> next();
  // The names not read yet, in listing order; throws as next().
  std::vector<std::string> names();

 private:
  DirListing(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileDescriptor fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t at_ = 0, end_ = 0;
  bool done_ = false;
};

}  // namespace zelk::platform
