/*
 * Wraps system calls so that an installed FaultPlan can make chosen ones fail or kill the process;
 * without a plan a wrapper adds little more than an atomic load. A wrapper refuses paths holding a
 * NUL, asks inject() about the call, and only then makes it. Calls on a descriptor are matched by
 * the path it was opened with, kept in a table that shares one mutex with the plan. The helpers
 * further down retry, loop over short transfers and throw OSError; they use the wrappers, so
 * faults reach them too.
 */
#include "zelk/platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "zelk/helpers/errors.h"

namespace zelk::os {

namespace detail {
// Mirrors whether a plan is installed, so that calls without one need not take the mutex.
std::atomic<bool> g_active{false};
}

namespace {

// The mutex guards the plan, the counters in its rules and the path table. It is not recursive, so
// fd_path() has to finish before inject() is entered.
struct PlanState {
  std::mutex mu;
  std::shared_ptr<FaultPlan> plan;
  std::unordered_map<int, std::string> fd_paths;
};
PlanState& state() {
  static PlanState s;
  return s;
}

// Relaxed order is enough because the flag is only a hint: inject() looks at the plan again under
// the mutex.
inline bool active() { return detail::g_active.load(std::memory_order_relaxed); }

bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

// What a call on a descriptor touches: its bytes (reads and writes) and where they start
// (-1: at the descriptor's position).
struct Io {
  int fd = -1;
  bool bytes = false;
  int64_t pos = -1;
  size_t n = 0;
  bool read = false;
};

// Counts per descriptor and per path share one map. The leading NUL keeps the two apart, since
// paths with a NUL never get as far as the plan.
std::string fd_key(int fd) { return std::string(1, '\0') + std::to_string(fd); }

// The first byte a read or write at the descriptor's position touches; -1 where it has none.
int64_t position_of(int fd) {
  // The probing calls below may change errno, which the caller of a wrapper must not notice.
  int saved = errno;
  int64_t pos = -1;
  int fl = ::fcntl(fd, F_GETFL);
  // An appending write lands at the end of the file wherever the position is, so the file size is
  // taken.
  if (fl >= 0 && (fl & O_APPEND) && (fl & O_ACCMODE) != O_RDONLY) {
    struct ::stat st {};
    if (::fstat(fd, &st) == 0) pos = st.st_size;
  } else {
    // A pipe or socket has no position; lseek then gives -1, and offset rules leave the call
    // alone.
    pos = ::lseek(fd, 0, SEEK_CUR);
  }
  errno = saved;
  return pos;
}

// Whether this call of rule `r` fails; the call matches the rule's op and path.
bool strikes(FaultRule& r, const std::string& path, const Io* io) {
  switch (r.count) {
    case FaultCount::Calls:
      // Counting starts at one, and inject() has already counted this call. With nth 3 and times
      // 2, calls 3 and 4 fail and call 5 passes; a negative times never stops failing.
      return r.seen >= r.nth && (r.times < 0 || r.seen < r.nth + r.times);
    case FaultCount::InFile: {
      // Calls on a descriptor are counted by its number, others by their path, so each file has
      // its own nth call.
      int& n = r.seen_in[io ? fd_key(io->fd) : path];
      ++n;
      return n >= r.nth && (r.times < 0 || n < r.nth + r.times);
    }
    case FaultCount::Offset: {
      // Only calls that carry bytes can reach an offset; fsync, lseek and the like never strike
      // under such a rule.
      if (!io || !io->bytes || io->n == 0) return false;
      // An explicit offset, as pread and pwrite have, is used as given.
      int64_t pos = io->pos >= 0 ? io->pos : position_of(io->fd);
      if (pos < 0) return false;
      int64_t end = pos + static_cast<int64_t>(io->n);
      if (io->read) {
        // A read touches only the bytes the file has.
        int saved = errno;
        struct ::stat st {};
        bool sized = ::fstat(io->fd, &st) == 0 && S_ISREG(st.st_mode);
        errno = saved;
        // A read at or past the end of a regular file thus has nothing to touch and passes, so a
        // reader can still see the end of the file.
        if (sized) end = std::min<int64_t>(end, st.st_size);
      }
      // Strikes once the range goes beyond the offset. With offset 100, a write of 10 bytes at 90
      // ends at 100 and passes; one of 11 bytes covers byte 100 and fails.
      return end > pos && end > r.offset;
    }
  }
  return false;
}

// Consults the plan; returns true (errno set) when this call must fail.
bool inject(Op op, const std::string& path, const Io* io = nullptr) {
  PlanState& s = state();
  std::unique_lock lk(s.mu);
  // The plan may have been removed between the caller's check of the flag and the lock.
  if (!s.plan) return false;
  // Logged before the rules are looked at, so calls that match none are recorded as well.
  if (s.plan->keep_log) s.plan->log.push_back({op, path});
  // Every matching rule counts the call, so rules for later calls see the earlier ones.
  FaultRule* hit = nullptr;
  for (auto& r : s.plan->rules) {
    if (r.op != Op::Any && r.op != op) continue;
    // The path part is a plain substring, not a pattern; an empty one matches every path.
    if (!r.path_part.empty() && path.find(r.path_part) == std::string::npos) continue;
    ++r.seen;
    // strikes() stands first on purpose: it also counts calls per file, and must run even when an
    // earlier rule has hit. The first rule that hits decides the error.
    if (strikes(r, path, io) && !hit) hit = &r;
  }
  if (hit) {
    ++hit->struck;
    // SIGKILL cannot be caught, so no handler or destructor runs, and the process ends before the
    // system call is made, as in a crash at this point.
    if (hit->kill) {
      lk.unlock();
      ::kill(::getpid(), SIGKILL);
    }
    errno = hit->err;
    return true;
  }
  return false;
}

// Descriptors opened while no plan was installed are not in the table and go by a text such as
// "<FD 7>", which rules can match too. The path is copied because the entry may vanish once the
// lock is released.
std::string fd_path(int fd) {
  PlanState& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.fd_paths.find(fd);
  return it == s.fd_paths.end() ? "<FD " + std::to_string(fd) + ">" : it->second;
}

// A descriptor number starts its counts afresh each time it is opened or closed.
void forget_fd_counts(PlanState& s, int fd) {
  if (!s.plan) return;
  const std::string key = fd_key(fd);
  for (auto& r : s.plan->rules)
    if (r.count == FaultCount::InFile) r.seen_in.erase(key);
}

void remember_fd(int fd, const std::string& path) {
  // A failed open has no entry to make, and leaving at once keeps its errno for the caller.
  if (fd < 0) return;
  PlanState& s = state();
  std::lock_guard lk(s.mu);
  s.fd_paths[fd] = path;
  forget_fd_counts(s, fd);
}

// The Io has no bytes here, so the descriptor serves only for counting per file.
bool inject_fd(Op op, int fd) {
  Io io{fd};
  return inject(op, fd_path(fd), &io);
}

// A pos of -1 stands for the descriptor's own position, which is looked up only if an offset rule
// needs it.
bool inject_bytes(Op op, int fd, size_t n, int64_t pos = -1) {
  Io io{fd, true, pos, n, op == Op::Read};
  return inject(op, fd_path(fd), &io);
}

size_t iov_bytes(const ::iovec* iov, int count) {
  size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  return n;
}

}  // namespace

std::string_view op_name(Op op) {
  static constexpr std::string_view names[] = {
      "open", "close", "read", "write", "fsync", "fdatasync", "ftruncate", "rename", "unlink", "rmdir", "mkdir",
      "stat", "fstat", "statvfs", "link", "symlink", "listxattr", "getxattr", "setxattr", "lseek",
      "mknod", "chmod", "chown", "utime", "readlink", "access", "listdir", "any"};
  // The enum value is the index, so the names must stay in the order of the enum.
  return names[static_cast<int>(op)];
}

// c_str() would end at the NUL and the call would act on another path: "a", NUL, "b" would open
// "a". The macro returns -1, so it fits only functions where that means failure; mkdtemp and
// realpath make the same test by hand.
#define ZELK_PATH_GUARD(p)   \
  if (has_nul(p)) {          \
    errno = EINVAL;          \
    return -1;               \
  }

int open(const std::string& path, int flags, mode_t mode) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Open, path)) return -1;
  // O_CLOEXEC is added to whatever the caller asks for, so descriptors do not leak into programs
  // started later.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  // Recorded only while a plan is active, for only then is the path looked up.
  if (active()) remember_fd(fd, path);
  return fd;
}

int openat(int dirfd, const std::string& name, int flags, mode_t mode) {
  ZELK_PATH_GUARD(name);
  // The plan sees the name as given, without the directory it is relative to, so rules can match
  // only that part.
  if (active() && inject(Op::Open, name)) return -1;
  int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  if (active()) remember_fd(fd, name);
  return fd;
}

int close(int fd) {
  if (active()) {
    // Comes before the entry is erased, since the rules need the descriptor's path.
    bool fail = inject_fd(Op::Close, fd);
    PlanState& s = state();
    {
      // The entry goes before the descriptor is really closed. Afterwards another thread could get
      // the same number from open, and its fresh entry would be erased instead.
      std::lock_guard lk(s.mu);
      s.fd_paths.erase(fd);
      forget_fd_counts(s, fd);
    }
    if (fail) {
      // The descriptor is gone either way, as with a real failing close.
      int e = errno;
      ::close(fd);
      // The real close may have set errno; the caller must see the injected error.
      errno = e;
      return -1;
    }
  }
  return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
  if (active() && inject_bytes(Op::Read, fd, n)) return -1;
  return ::read(fd, buf, n);
}
ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  if (active() && inject_bytes(Op::Read, fd, n, off)) return -1;
  return ::pread(fd, buf, n, off);
}
ssize_t preadv(int fd, const ::iovec* iov, int count, off_t off) {
  // The buffers are filled from consecutive file bytes, so their total length gives the range an
  // offset rule checks.
  if (active() && inject_bytes(Op::Read, fd, iov_bytes(iov, count), off)) return -1;
  return ::preadv(fd, iov, count, off);
}
ssize_t write(int fd, const void* buf, size_t n) {
  if (active() && inject_bytes(Op::Write, fd, n)) return -1;
  return ::write(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (active() && inject_bytes(Op::Write, fd, n, off)) return -1;
  return ::pwrite(fd, buf, n, off);
}
off_t lseek(int fd, off_t off, int whence) {
  if (active() && inject_fd(Op::Seek, fd)) return -1;
  return ::lseek(fd, off, whence);
}
int fsync(int fd) {
  if (active() && inject_fd(Op::Fsync, fd)) return -1;
  return ::fsync(fd);
}
int fdatasync(int fd) {
  if (active() && inject_fd(Op::Fdatasync, fd)) return -1;
  return ::fdatasync(fd);
}
int ftruncate(int fd, off_t len) {
  if (active() && inject_fd(Op::Ftruncate, fd)) return -1;
  return ::ftruncate(fd, len);
}
int rename(const std::string& from, const std::string& to) {
  ZELK_PATH_GUARD(from);
  ZELK_PATH_GUARD(to);
  // Both paths are in the text, so a rule can pick a rename by its source, its target or the two
  // with the arrow.
  if (active() && inject(Op::Rename, from + " -> " + to)) return -1;
  return ::rename(from.c_str(), to.c_str());
}
int unlink(const std::string& path) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Unlink, path)) return -1;
  return ::unlink(path.c_str());
}
int unlinkat(int dirfd, const std::string& name, int flags) {
  ZELK_PATH_GUARD(name);
  // With AT_REMOVEDIR the call removes a directory and so counts as Rmdir, like rmdir() itself.
  if (active() && inject((flags & AT_REMOVEDIR) ? Op::Rmdir : Op::Unlink, name)) return -1;
  return ::unlinkat(dirfd, name.c_str(), flags);
}
int rmdir(const std::string& path) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Rmdir, path)) return -1;
  return ::rmdir(path.c_str());
}
int mkdir(const std::string& path, mode_t mode) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Mkdir, path)) return -1;
  return ::mkdir(path.c_str(), mode);
}
int stat(const std::string& path, struct ::stat* st) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Stat, path)) return -1;
  return ::stat(path.c_str(), st);
}
int lstat(const std::string& path, struct ::stat* st) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Stat, path)) return -1;
  return ::lstat(path.c_str(), st);
}
int fstat(int fd, struct ::stat* st) {
  if (active() && inject_fd(Op::Fstat, fd)) return -1;
  return ::fstat(fd, st);
}
int fstatat(int dirfd, const std::string& name, struct ::stat* st, int flags) {
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Stat, name)) return -1;
  return ::fstatat(dirfd, name.c_str(), st, flags);
}
int statvfs(const std::string& path, struct ::statvfs* st) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Statvfs, path)) return -1;
  return ::statvfs(path.c_str(), st);
}
int fstatvfs(int fd, struct ::statvfs* st) {
  if (active() && inject_fd(Op::Statvfs, fd)) return -1;
  return ::fstatvfs(fd, st);
}
int link(const std::string& from, const std::string& to) {
  ZELK_PATH_GUARD(from);
  ZELK_PATH_GUARD(to);
  if (active() && inject(Op::Link, from + " -> " + to)) return -1;
  return ::link(from.c_str(), to.c_str());
}
int symlink(const std::string& target, const std::string& linkpath) {
  ZELK_PATH_GUARD(target);
  ZELK_PATH_GUARD(linkpath);
  // Matched by the place of the new link alone; the target is only text stored in it.
  if (active() && inject(Op::Symlink, linkpath)) return -1;
  return ::symlink(target.c_str(), linkpath.c_str());
}
ssize_t listxattr(const std::string& path, char* buf, size_t n, bool follow) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Listxattr, path)) return -1;
  return follow ? ::listxattr(path.c_str(), buf, n) : ::llistxattr(path.c_str(), buf, n);
}
ssize_t flistxattr(int fd, char* buf, size_t n) {
  if (active() && inject_fd(Op::Listxattr, fd)) return -1;
  return ::flistxattr(fd, buf, n);
}
ssize_t getxattr(const std::string& path, const std::string& name, void* buf, size_t n, bool follow) {
  ZELK_PATH_GUARD(path);
  ZELK_PATH_GUARD(name);
  // The attribute name follows the path after a colon, so a rule can pick one attribute of a file
  // or one attribute on all files.
  if (active() && inject(Op::Getxattr, path + ":" + name)) return -1;
  return follow ? ::getxattr(path.c_str(), name.c_str(), buf, n) : ::lgetxattr(path.c_str(), name.c_str(), buf, n);
}
ssize_t fgetxattr(int fd, const std::string& name, void* buf, size_t n) {
  ZELK_PATH_GUARD(name);
  // The text has the same form as for getxattr, so one rule covers both. No Io is passed, hence
  // calls are counted by this text and not by descriptor.
  if (active() && inject(Op::Getxattr, fd_path(fd) + ":" + name)) return -1;
  return ::fgetxattr(fd, name.c_str(), buf, n);
}
int setxattr(const std::string& path, const std::string& name, const void* v, size_t n, bool follow) {
  ZELK_PATH_GUARD(path);
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Setxattr, path + ":" + name)) return -1;
  // Flags of 0 create the attribute or replace its value, whichever applies.
  return follow ? ::setxattr(path.c_str(), name.c_str(), v, n, 0) : ::lsetxattr(path.c_str(), name.c_str(), v, n, 0);
}
int fsetxattr(int fd, const std::string& name, const void* v, size_t n) {
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Setxattr, fd_path(fd) + ":" + name)) return -1;
  return ::fsetxattr(fd, name.c_str(), v, n, 0);
}

int mkdirat(int dirfd, const std::string& name, mode_t mode) {
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Mkdir, name)) return -1;
  return ::mkdirat(dirfd, name.c_str(), mode);
}
int linkat(int olddirfd, const std::string& oldname, int newdirfd, const std::string& newname, int flags) {
  ZELK_PATH_GUARD(oldname);
  ZELK_PATH_GUARD(newname);
  if (active() && inject(Op::Link, oldname + " -> " + newname)) return -1;
  return ::linkat(olddirfd, oldname.c_str(), newdirfd, newname.c_str(), flags);
}
int symlinkat(const std::string& target, int dirfd, const std::string& name) {
  ZELK_PATH_GUARD(target);
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Symlink, name)) return -1;
  return ::symlinkat(target.c_str(), dirfd, name.c_str());
}
int mknodat(int dirfd, const std::string& name, mode_t mode, dev_t dev) {
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Mknod, name)) return -1;
  return ::mknodat(dirfd, name.c_str(), mode, dev);
}
int mkfifoat(int dirfd, const std::string& name, mode_t mode) {
  ZELK_PATH_GUARD(name);
  // FIFOs count as Mknod, so one rule covers these and device nodes.
  if (active() && inject(Op::Mknod, name)) return -1;
  return ::mkfifoat(dirfd, name.c_str(), mode);
}
int fchmod(int fd, mode_t mode) {
  if (active() && inject_fd(Op::Chmod, fd)) return -1;
  return ::fchmod(fd, mode);
}
int fchmodat(int dirfd, const std::string& name, mode_t mode, int flags) {
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Chmod, name)) return -1;
  return ::fchmodat(dirfd, name.c_str(), mode, flags);
}
int fchown(int fd, uid_t uid, gid_t gid) {
  if (active() && inject_fd(Op::Chown, fd)) return -1;
  return ::fchown(fd, uid, gid);
}
int fchownat(int dirfd, const std::string& name, uid_t uid, gid_t gid, int flags) {
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Chown, name)) return -1;
  return ::fchownat(dirfd, name.c_str(), uid, gid, flags);
}
int futimens(int fd, const struct ::timespec ts[2]) {
  if (active() && inject_fd(Op::Utime, fd)) return -1;
  return ::futimens(fd, ts);
}
int utimensat(int dirfd, const std::string& name, const struct ::timespec ts[2], int flags) {
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Utime, name)) return -1;
  return ::utimensat(dirfd, name.c_str(), ts, flags);
}
ssize_t readlink(const std::string& path, char* buf, size_t n) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Readlink, path)) return -1;
  return ::readlink(path.c_str(), buf, n);
}
ssize_t readlinkat(int dirfd, const std::string& name, char* buf, size_t n) {
  ZELK_PATH_GUARD(name);
  if (active() && inject(Op::Readlink, name)) return -1;
  return ::readlinkat(dirfd, name.c_str(), buf, n);
}
int access(const std::string& path, int mode) {
  ZELK_PATH_GUARD(path);
  if (active() && inject(Op::Access, path)) return -1;
  return ::access(path.c_str(), mode);
}
// The name is written into tmpl itself, and the pointer returned points into that string. It holds
// only until the string changes.
char* mkdtemp(std::string& tmpl) {
  if (has_nul(tmpl)) {
    errno = EINVAL;
    return nullptr;
  }
  if (active() && inject(Op::Mkdir, tmpl)) return nullptr;
  return ::mkdtemp(tmpl.data());
}
std::string realpath(const std::string& path) {
  if (has_nul(path)) {
    errno = EINVAL;
    return {};
  }
  // Counted as a Stat call; an empty string stands for failure, with the reason in errno.
  if (active() && inject(Op::Stat, path)) return {};
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  // With a null buffer the system allocates the result, and the caller has to free it.
  std::free(r);
  return out;
}
int open_directory(const std::string& path) {
  ZELK_PATH_GUARD(path);
  // Opening a directory and reading it share one kind. For a rule on that path with nth 1 the open
  // fails; with nth 2 it is the first getdents64 on the descriptor.
  if (active() && inject(Op::Listdir, path)) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (active()) remember_fd(fd, path);
  return fd;
}
ssize_t getdents64(int fd, void* buf, size_t n) {
  if (active() && inject_fd(Op::Listdir, fd)) return -1;
  return ::getdents64(fd, buf, n);
}

#undef ZELK_PATH_GUARD

int open_or_throw(const std::string& path, int flags, mode_t mode) {
  int fd;
  // Only an interrupted open is repeated. Each try passes the plan again and counts as a call of
  // its own.
  do fd = open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OSError(errno, path);
  return fd;
}

void write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data; the next round goes on from there. When an error is
    // thrown, the first part may already be in the file.
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError::for_fd(errno, fd);
    }
    done += static_cast<size_t>(n);
  }
}

std::string read_up_to(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError::for_fd(errno, fd);
    }
    // Zero means the end of the file, so the result is shorter than n only there.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // Cuts off the zero bytes that were never filled.
  out.resize(got);
  return out;
}

// One successful read, which may be short; a result of 0 is the end of the file when n is not 0.
size_t read_or_throw(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) throw OSError::for_fd(errno, fd);
  }
}

size_t read_full_or_throw(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t r = read_or_throw(fd, buf + got, n - got);
    if (r == 0) break;
    got += r;
  }
  // Less than n means that the file ended; the rest of the buffer is left as it was.
  return got;
}

size_t pread_full_or_throw(int fd, char* buf, size_t n, uint64_t pos) {
  size_t got = 0;
  while (got < n) {
    // Each round moves the offset along with the buffer. The descriptor's own position is neither
    // used nor changed, so threads can share the descriptor.
    ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError::for_fd(errno, fd);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Reads one run of file bytes into two buffers, b1 first. The result is the total: up to n1
// nothing has reached b2, and beyond that b2 holds the rest.
size_t pread2_full_or_throw(int fd, char* b1, size_t n1, char* b2, size_t n2, uint64_t pos) {
  size_t got = 0;
  while (got < n1 + n2) {
    ::iovec v[2];
    int count = 0;
    // Takes up where a short read stopped. With n1 10 and n2 20, after 4 bytes the parts are the
    // last 6 of b1 and all of b2; after 15 bytes only b2 from its byte 5, with 15 to go.
    if (got < n1) v[count++] = {b1 + got, n1 - got};
    if (n2) v[count++] = {b2 + (got > n1 ? got - n1 : 0), n2 - (got > n1 ? got - n1 : 0)};
    // The namespace is needed: the ::iovec argument makes lookup find the system's preadv as well,
    // and the plain name would be ambiguous.
    ssize_t r = os::preadv(fd, v, count, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError::for_fd(errno, fd);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

off_t lseek_or_throw(int fd, off_t off, int whence) {
  off_t r = lseek(fd, off, whence);
  if (r < 0) throw OSError::for_fd(errno, fd);
  return r;
}

void fsync_or_throw(int fd) {
  // Any failure is thrown at once and not tried again.
  if (fsync(fd) < 0) throw OSError::for_fd(errno, fd);
}

void close_or_throw(int fd) {
  // Not repeated on EINTR, because the number may already belong to a file opened by another
  // thread.
  if (close(fd) < 0) throw OSError::for_fd(errno, fd);
}

std::string read_file(const std::string& path) {
  int fd = open_or_throw(path, O_RDONLY);
  std::string out;
  try {
    for (;;) {
      std::string part = read_up_to(fd, 65536);
      // read_up_to returns nothing only at the end of the file, so the size need not be known
      // beforehand, and files that report size 0, as in /proc, are read in full.
      if (part.empty()) break;
      out += part;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Nothing was written, so the result of this close is not looked at.
  close(fd);
  return out;
}

namespace {
FaultRule make_rule(Op op, std::string path_part, FaultCount count, int err, bool kill) {
  FaultRule r;
  r.op = op;
  r.path_part = std::move(path_part);
  r.count = count;
  r.err = err;
  r.kill = kill;
  return r;
}
FaultRule counted(FaultRule r, int nth, int times) {
  r.nth = nth;
  r.times = times;
  return r;
}
// Such a rule takes no call count: each call that reaches beyond the offset fails, while those
// that stay below it go on working.
FaultRule from_offset(FaultRule r, int64_t offset) {
  r.offset = offset;
  return r;
}
}  // namespace

FaultPlan& FaultPlan::fail(Op op, std::string path_part, int err, int nth, int times) {
  return add(counted(make_rule(op, std::move(path_part), FaultCount::Calls, err, false), nth, times));
}

FaultPlan& FaultPlan::kill_at(Op op, std::string path_part, int nth) {
  // The process dies at that call, so EIO merely fills the rule's error field.
  return add(counted(make_rule(op, std::move(path_part), FaultCount::Calls, EIO, true), nth, 1));
}

FaultPlan& FaultPlan::fail_in_file(Op op, std::string path_part, int err, int nth, int times) {
  return add(counted(make_rule(op, std::move(path_part), FaultCount::InFile, err, false), nth, times));
}

FaultPlan& FaultPlan::fail_from_offset(Op op, std::string path_part, int err, int64_t offset) {
  return add(from_offset(make_rule(op, std::move(path_part), FaultCount::Offset, err, false), offset));
}

FaultPlan& FaultPlan::add(FaultRule rule) {
  rules.push_back(std::move(rule));
  // Returning the plan lets rules be chained. Their order matters: when two strike the same call,
  // the earlier one gives the error.
  return *this;
}

// Counts from the log, so it gives 0 unless keep_log was set before the calls were made. Calls
// that were made to fail are included.
int FaultPlan::calls(Op op, std::string_view path_part) const {
  int n = 0;
  for (const auto& c : log)
    if ((op == Op::Any || c.op == op) && c.path.find(path_part) != std::string::npos) ++n;
  return n;
}

void install_fault_plan(std::shared_ptr<FaultPlan> plan) {
  PlanState& s = state();
  std::lock_guard lk(s.mu);
  s.plan = std::move(plan);
  // Entries from an earlier plan are dropped, since descriptors closed or opened while none was
  // active would leave them wrong.
  s.fd_paths.clear();
  // Set under the mutex, together with the plan; a null plan turns the checks off.
  detail::g_active.store(s.plan != nullptr, std::memory_order_relaxed);
}

}  // namespace zelk::os
