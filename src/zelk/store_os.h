// The store's file-system calls in their throwing form, over the platform layer's
// call seam (platform/os.h), so that fault injection reaches every open, read,
// write, sync, rename and unlink of the segment store and its state files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::storeos {

// Each call throws OSError (with the path when one is given) on failure.
int open(const std::string& path, int flags, mode_t mode = 0666);
void close(int fd);
// Reads up to n bytes (retrying EINTR); 0 at end of file.
size_t read(int fd, char* buf, size_t n);
// Reads until n bytes or end of file.
size_t read_full(int fd, char* buf, size_t n);
// Reads at `pos` until n bytes or end of file.
size_t pread_full(int fd, char* buf, size_t n, uint64_t pos);
// Reads at `pos` until n1 bytes into b1 then n2 into b2, or end of file.
size_t pread2_full(int fd, char* b1, size_t n1, char* b2, size_t n2, uint64_t pos);
void write_all(int fd, std::string_view data);
off_t lseek(int fd, off_t off, int whence);
void fsync(int fd);
void unlink(const std::string& path);
void rename(const std::string& from, const std::string& to);
void mkdir(const std::string& path, mode_t mode = 0777);
void link(const std::string& from, const std::string& to);
// stat without following symlinks when nofollow; nullopt when the name is absent.
std::optional<struct stat> stat(const std::string& path, bool nofollow = false);
struct stat fstat(int fd);
// Names in a directory (without "." and "..").
std::vector<std::string> listdir(const std::string& path);
// fsync of a directory; EINVAL (no directory sync on this file system) is ignored.
void sync_dir(const std::string& path);
// Deletes the name; on ENOSPC a single-link file is truncated first to free space.
void safe_unlink(const std::string& path);
// Overwrites and deletes (a multiply linked file only unlinked); never follows a link.
void secure_erase(const std::string& path);
// Creates path and its missing parents; OSError on failure.
void ensure_dir(const std::string& path);
// Drops cached pages; never fails.
void fadvise_dontneed(int fd);
// Bytes available to an unprivileged process on the file system holding path (statvfs
// f_bavail x f_frsize); OSError on failure.
uint64_t free_space(const std::string& path);
// Tests only: makes free_space() report `bytes` (none: the real figure again).
void set_free_space_for_tests(std::optional<uint64_t> bytes);

}  // namespace zelk::storeos
