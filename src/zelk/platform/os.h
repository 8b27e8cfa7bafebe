// The one seam through which file-system calls pass: thin wrappers that behave like
// the system calls (result -1 and errno set on failure) and, only when a test has
// installed a fault plan, fail chosen calls on demand (ENOSPC, EIO, EEXIST, ...).
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk::os {

enum class Op {
  Open, Close, Read, Write, Fsync, Fdatasync, Ftruncate, Rename, Unlink, Rmdir, Mkdir,
  Stat, Fstat, Statvfs, Link, Symlink, Listxattr, Getxattr, Setxattr, Seek,
  Mknod, Chmod, Chown, Utime, Readlink, Access, Listdir, Any
};
std::string_view op_name(Op op);

// Every wrapper returns what the system call returns; errno holds the cause on failure.
// Paths holding a NUL byte fail with EINVAL. Descriptors are opened close-on-exec.
int open(const std::string& path, int flags, mode_t mode = 0);
int openat(int dirfd, const std::string& name, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void* buf, size_t n);
ssize_t pread(int fd, void* buf, size_t n, off_t off);
ssize_t preadv(int fd, const ::iovec* iov, int count, off_t off);
ssize_t write(int fd, const void* buf, size_t n);
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off);
off_t lseek(int fd, off_t off, int whence);
int fsync(int fd);
int fdatasync(int fd);
int ftruncate(int fd, off_t len);
int rename(const std::string& from, const std::string& to);
int unlink(const std::string& path);
int unlinkat(int dirfd, const std::string& name, int flags);
int rmdir(const std::string& path);
int mkdir(const std::string& path, mode_t mode);
int stat(const std::string& path, struct ::stat* st);
int lstat(const std::string& path, struct ::stat* st);
int fstat(int fd, struct ::stat* st);
int fstatat(int dirfd, const std::string& name, struct ::stat* st, int flags);
int statvfs(const std::string& path, struct ::statvfs* st);
int fstatvfs(int fd, struct ::statvfs* st);
int link(const std::string& from, const std::string& to);
int symlink(const std::string& target, const std::string& linkpath);
ssize_t listxattr(const std::string& path, char* buf, size_t n, bool follow);
ssize_t flistxattr(int fd, char* buf, size_t n);
ssize_t getxattr(const std::string& path, const std::string& name, void* buf, size_t n, bool follow);
ssize_t fgetxattr(int fd, const std::string& name, void* buf, size_t n);
int setxattr(const std::string& path, const std::string& name, const void* v, size_t n, bool follow);
int fsetxattr(int fd, const std::string& name, const void* v, size_t n);
// The *at forms match faults by `name`; linkat by "old -> new" like link.
int mkdirat(int dirfd, const std::string& name, mode_t mode);
int linkat(int olddirfd, const std::string& oldname, int newdirfd, const std::string& newname, int flags);
int symlinkat(const std::string& target, int dirfd, const std::string& name);
int mknodat(int dirfd, const std::string& name, mode_t mode, dev_t dev);
int mkfifoat(int dirfd, const std::string& name, mode_t mode);
int fchmod(int fd, mode_t mode);
int fchmodat(int dirfd, const std::string& name, mode_t mode, int flags);
int fchown(int fd, uid_t uid, gid_t gid);
int fchownat(int dirfd, const std::string& name, uid_t uid, gid_t gid, int flags);
int futimens(int fd, const struct ::timespec ts[2]);
int utimensat(int dirfd, const std::string& name, const struct ::timespec ts[2], int flags);
ssize_t readlink(const std::string& path, char* buf, size_t n);
ssize_t readlinkat(int dirfd, const std::string& name, char* buf, size_t n);
int access(const std::string& path, int mode);
// mkdtemp on a template ending in "XXXXXX", replaced in place; nullptr on failure.
char* mkdtemp(std::string& tmpl);
// The canonical absolute path (as realpath(3)); empty on failure.
std::string realpath(const std::string& path);
// A directory opened for listing (O_RDONLY | O_DIRECTORY); platform/dir.h reads it.
int open_directory(const std::string& path);
// Reads entries of a directory descriptor as getdents64(2).
ssize_t getdents64(int fd, void* buf, size_t n);

// Convenience forms that throw OSError (file name, or "<FD n>" for descriptors).
int open_or_throw(const std::string& path, int flags, mode_t mode = 0);
// Writes all of `data` (retrying short writes and EINTR); throws OSError.
void write_all(int fd, std::string_view data);
// Reads up to `n` bytes, retrying EINTR and short reads until EOF; throws OSError.
std::string read_up_to(int fd, size_t n);
// Reads up to `n` bytes into `buf` (retrying EINTR); 0 at end of file; throws OSError.
size_t read_or_throw(int fd, char* buf, size_t n);
// Reads until `n` bytes or end of file; returns the count read; throws OSError.
size_t read_full_or_throw(int fd, char* buf, size_t n);
// Reads at `pos` until `n` bytes or end of file (retrying EINTR); the count read; throws OSError.
size_t pread_full_or_throw(int fd, char* buf, size_t n, uint64_t pos);
// The same into two buffers, `n1` bytes then `n2`, one read where the kernel allows.
size_t pread2_full_or_throw(int fd, char* b1, size_t n1, char* b2, size_t n2, uint64_t pos);
off_t lseek_or_throw(int fd, off_t off, int whence);
void fsync_or_throw(int fd);
void close_or_throw(int fd);
// The whole content of a file; throws OSError.
std::string read_file(const std::string& path);

// Test-only fault injection. A rule fails the calls of `op` whose path (for a descriptor:
// the path it was opened with while the plan was active) contains `path_part`. Which of
// those calls fail is counted one of three ways; only the last two give the same calls
// whatever order threads make them in.
enum class FaultCount {
  Calls,   // the nth matching call of the process, over every file (for calls that one
           // thread makes, or threads in an order the program fixes)
  InFile,  // the nth matching call on each descriptor (calls by path: on each path)
  Offset,  // reads and writes whose bytes reach `offset` of the file or beyond (a read: of
           // the bytes the file has)
};
struct FaultRule {
  Op op = Op::Any;
  std::string path_part;  // empty: every path
  FaultCount count = FaultCount::Calls;
  int nth = 1;            // Calls, InFile: the first matching call that fails (1-based)
  int times = 1;          // Calls, InFile: how many consecutive matching calls fail from there; -1: all
  int64_t offset = 0;     // Offset: the first byte that cannot be read or written
  int err = EIO;          // errno of the failure
  bool kill = false;      // instead of failing, end the process with SIGKILL
  int seen = 0;           // matching calls so far, over every file
  int struck = 0;         // calls failed (or the kill)
  std::unordered_map<std::string, int> seen_in;  // InFile: matching calls per descriptor or path
};

class FaultPlan {
 public:
  // Adds a rule (add: any of the forms, for a kill too); returns *this for chaining.
  FaultPlan& fail(Op op, std::string path_part, int err, int nth = 1, int times = 1);
  FaultPlan& kill_at(Op op, std::string path_part, int nth = 1);
  // The same counted on each descriptor (calls by path: on each path) by itself.
  FaultPlan& fail_in_file(Op op, std::string path_part, int err, int nth = 1, int times = 1);
  // Every read or write (`op` Read, Write or Any) that reaches byte `offset` of a matching file.
  FaultPlan& fail_from_offset(Op op, std::string path_part, int err, int64_t offset);
  FaultPlan& add(FaultRule rule);
  // How many calls of `op` whose path contains `path_part` passed the seam (failed or not).
  int calls(Op op, std::string_view path_part = {}) const;
  std::vector<FaultRule> rules;
  bool keep_log = true;  // long runs may switch the call log off
  struct Call {
    Op op;
    std::string path;
  };
  std::vector<Call> log;
};

// Installs `plan` (nullptr removes it) for the whole process; the scope form restores on exit.
void install_fault_plan(std::shared_ptr<FaultPlan> plan);
class ScopedFaultPlan {
 public:
  explicit ScopedFaultPlan(std::shared_ptr<FaultPlan> plan) { install_fault_plan(std::move(plan)); }
  ~ScopedFaultPlan() { install_fault_plan(nullptr); }
  ScopedFaultPlan(const ScopedFaultPlan&) = delete;
  ScopedFaultPlan& operator=(const ScopedFaultPlan&) = delete;
};
namespace detail {
extern std::atomic<bool> g_active;
}

}  // namespace zelk::os
