/*
 * Implements the file-system helpers: finding and creating the per-user directories, tagging
 * caches, cleaning paths, listing, erasing and opening files, and building hard-link ids. The
 * directory getters share one pattern: the specific environment variable wins, then a base
 * directory, and ensure_dir creates the result before it is returned. Opens pass through
 * serving_signals, which retries after an interruption once pending signals have been served.
 * Failures are mostly thrown as OSError built from errno, so errno must be read or saved before
 * another call can change it.
 */
#include "zelk/helpers/fs.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelk/helpers/signals.h"
#include "zelk/platform/base.h"
#include "zelk/platform/dir.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"
#include "zelk/platform/posix.h"

extern char** environ;

namespace zelk {

namespace {

// A variable set to the empty string counts as unset, so an empty override cannot turn into a path
// such as "/keys" at the root.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Looks up the named account, or the real user id when there is no name. An empty result means no
// home was found. The strings in pw point into buf, so the directory has to be copied into the
// returned string before buf goes away.
std::string home_of_user(const std::optional<std::string>& user) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (user && !platform::is_account_name(*user)) return {};
  int rc = user ? getpwnam_r(user->c_str(), &pw, buf.data(), buf.size(), &res)
                : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res);
  if (rc == 0 && res && pw.pw_dir) return pw.pw_dir;
  return {};
}

// HOME, unless it is a directory of another user that this user may not write: mount(8)
// starts the helpers of a user's table-line mount as that user with HOME=/root, and then
// the real user's own home is meant. A shared HOME this user may write (HOME=/tmp in a
// container, root's HOME kept by sudo) stays what it is.
std::string home_dir() {
  if (auto h = env_nonempty("HOME")) {
    struct ::stat st;
    // A HOME that cannot be examined is kept as given, which also covers one that does not exist
    // yet. The write test runs only for a directory owned by somebody else.
    if (os::stat(*h, &st) != 0 || st.st_uid == ::getuid() || os::access(*h, W_OK) == 0) return *h;
    std::string own = home_of_user(std::nullopt);
    return own.empty() ? *h : own;
  }
  return home_of_user(std::nullopt);
}

// The XDG base directory from `var` (absolute values only), else home + fallback.
std::string xdg_dir(const char* var, const char* fallback) {
  auto v = env_nonempty(var);
  if (v && (*v)[0] == '/') return *v;
  return home_dir() + "/" + fallback;
}

// Exactly 64 lowercase hex digits; uppercase is refused. Neither "/" nor "." can pass, which
// get_security_dir depends on when it uses the id as a directory name.
bool is_repo_id(std::string_view id) {
  if (id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Bytes sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ZELK_CHECK(EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) == 1, "SHA-256 failed");
  return Bytes(std::string(reinterpret_cast<char*>(md), n));
}

}  // namespace

// ---- per-user directories ----

void ensure_dir(const std::string& path, mode_t mode, bool pretty_deadly) {
  try {
    std::vector<std::string> missing;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Climbs from the target until an ancestor exists, noting what is missing. For /x/a/b where
    // only /x exists, missing becomes /x/a/b, /x/a. An error other than ENOENT ends the climb,
    // since creating directories would not cure it.
    for (;;) {
      struct ::stat st;
      if (os::stat(p, &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw OSError(EEXIST, p);
        break;
      }
      if (errno != ENOENT) throw OSError(errno, p);
      missing.push_back(p);
      size_t slash = p.rfind('/');
      // The next parent would be the root or the current directory, and neither needs creating.
      if (slash == std::string::npos || slash == 0) break;
      p = p.substr(0, slash);
    }
    // Runs backwards so that parents are made before their children. Index 0 is the requested
    // directory and alone gets the caller's mode; the parents get 0777, less the umask.
    for (size_t i = missing.size(); i-- > 0;) {
      mode_t m = i == 0 ? mode : 0777;
      if (os::mkdir(missing[i], m) < 0) {
        // The stat below may overwrite errno, so the mkdir error is kept first. EEXIST is accepted
        // if a directory is there now, because another process may have made it since the climb.
        int err = errno;
        struct ::stat st;
        if (err == EEXIST && os::stat(missing[i], &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw OSError(err, missing[i]);
      }
    }
  } catch (const OSError& e) {
    if (pretty_deadly) throw Error(e.get_message());
    throw;
  }
}

std::optional<std::string> get_base_dir(bool legacy) {
  if (auto b = env_nonempty("ZELK_BASE_DIR")) return b;
  if (!legacy) return std::nullopt;
  if (auto h = env_nonempty("HOME")) return h;
  // Without USER the lookup falls back to the real user id. If no home is found the result holds
  // an empty string rather than no value.
  return home_of_user(env_nonempty("USER"));
}

// With ZELK_BASE_DIR=/b the result is /b/.config, with no "/zelk" at the end; that suffix is added
// only to the XDG location. get_cache_dir follows the same scheme.
std::string get_config_dir() {
  std::string dir;
  if (auto c = env_nonempty("ZELK_CONFIG_DIR")) dir = *c;
  else if (auto b = get_base_dir()) dir = *b + "/.config";
  else dir = xdg_dir("XDG_CONFIG_HOME", ".config") + "/zelk";
  ensure_dir(dir);
  return dir;
}

std::string get_cache_dir() {
  std::string dir;
  if (auto c = env_nonempty("ZELK_CACHE_DIR")) dir = *c;
  else if (auto b = get_base_dir()) dir = *b + "/.cache";
  else dir = xdg_dir("XDG_CACHE_HOME", ".cache") + "/zelk";
  ensure_dir(dir);
  write_cache_tag(dir);
  return dir;
}

std::string get_keys_dir() {
  std::string dir;
  if (auto k = env_nonempty("ZELK_KEYS_DIR")) dir = *k;
  else dir = get_config_dir() + "/keys";
  ensure_dir(dir);
  return dir;
}

std::string get_security_dir(const std::optional<std::string>& repository_id) {
  std::string dir;
  if (auto s = env_nonempty("ZELK_SECURITY_DIR")) dir = *s;
  else dir = get_config_dir() + "/security";
  if (repository_id) {
    // The id comes from the repository: never let it name a path outside this directory.
    if (!is_repo_id(*repository_id)) throw Error("Invalid repository id: " + *repository_id);
    dir += "/" + *repository_id;
  }
  ensure_dir(dir);
  return dir;
}

// ---- tags and paths ----

std::string cache_tag_file_contents() {
  // The signature has to stay at the very start, because dir_is_cachedir compares only the leading
  // bytes.
  std::string s(CACHE_TAG_CONTENTS);
  s += "\n";
  s += "# This file is a cache directory tag created by Zelk.\n";
  s += "# For information about cache directory tags, see:\n";
  s += "#       https://bford.info/cachedir/\n";
  return s;
}

void write_cache_tag(const std::string& dir) {
  std::string tag = dir + "/" + std::string(CACHE_TAG_NAME);
  struct ::stat st;
  // lstat makes a symbolic link count as an existing tag even when its target is gone, so a link
  // is left as it is.
  if (os::lstat(tag, &st) == 0) return;
  if (errno != ENOENT) throw OSError(errno, tag);
  platform::SaveFile f(tag, true);
  f.write(cache_tag_file_contents());
  f.commit();
}

bool path_exists(const std::string& path, bool follow_symlinks) {
  struct ::stat st {};
  return (follow_symlinks ? os::stat(path, &st) : os::lstat(path, &st)) == 0;
}

bool dir_is_cachedir(const std::string& path) {
  std::string tag = path + "/" + std::string(CACHE_TAG_NAME);
  // O_NONBLOCK keeps a FIFO that carries the tag's name from blocking the open until a writer
  // appears.
  platform::FileDescriptor fd(os::open(tag, O_RDONLY | O_NONBLOCK), tag);
  if (!fd) return false;
  try {
    // A file shorter than the signature compares unequal. A directory of that name can be opened
    // but not read, and the handler turns that error into false.
    return os::read_up_to(fd.get(), CACHE_TAG_CONTENTS.size()) == CACHE_TAG_CONTENTS;
  } catch (const OSError&) {
    return false;
  }
}

std::vector<std::string> dir_is_tagged(const std::string& path, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present) {
  std::vector<std::string> tags;
  if (exclude_caches && dir_is_cachedir(path)) tags.emplace_back(CACHE_TAG_NAME);
  for (const auto& name : exclude_if_present) {
    struct ::stat st;
    if (os::stat(path + "/" + name, &st) == 0) tags.push_back(name);
  }
  return tags;
}

// For "../..//a/../b" the start moves from 0 to 3 to 7 and then stops at "a", leaving "a/../b":
// inner ".." elements are not resolved. A name such as "..a" is untouched, because the two dots
// must be followed by a slash.
std::string make_path_safe(std::string_view path) {
  size_t i = 0;
  for (;;) {
    size_t j = i;
    if (path.substr(j, 2) == "..") j += 2;
    if (j < path.size() && path[j] == '/') {
      while (j < path.size() && path[j] == '/') ++j;
      i = j;
      continue;
    }
    break;
  }
  std::string out(path.substr(i));
  // A bare ".." left over would name the parent of wherever the path is used.
  if (out.empty() || out == "..") return ".";
  return out;
}

std::vector<std::string> path_elements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // The last round may start at the very end of the path, where substr still allows the position
  // and yields an empty element that is dropped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

std::optional<std::string> make_member_path_safe(std::string_view name) {
  std::vector<std::string> elements = path_elements(name);
  size_t first = 0;
  while (first < elements.size() && elements[first] == "..") ++first;
  std::string out;
  for (size_t i = first; i < elements.size(); ++i) {
    // Leading ".." elements were skipped above, so "../a/b" gives "a/b". One further in is refused
    // rather than resolved, even where it would stay inside, as in "a/../b".
    if (elements[i] == "..") return std::nullopt;
    if (i > first) out += '/';
    out += elements[i];
  }
  return out;
}

std::vector<ScanEntry> scandir_inorder(const std::string& path, std::optional<int> fd) {
  std::vector<ScanEntry> out;
  auto add = [&](std::string name, ino_t inode, unsigned char type) {
    if (name == "." || name == "..") return;
    ScanEntry se;
    // The path must be built before the next line moves the name away.
    se.path = path.empty() ? name : path + "/" + name;
    se.name = std::move(name);
    se.inode = inode;
    se.type = type;
    out.push_back(std::move(se));
  };
  if (fd) {
    // Read straight from the descriptor (from its start): a walk lists every directory it
    // enters, and a DIR stream on a duplicate would cost four more system calls each time.
    if (os::lseek(*fd, 0, SEEK_SET) < 0) throw OSError::for_fd(errno, *fd);
    // One buffer per thread is reused by later calls, which saves an allocation for each
    // directory. add copies what it needs, so no entry points into it.
    thread_local std::vector<char> buf(size_t{32} << 10);
    for (;;) {
      ssize_t n = os::getdents64(*fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno, path);
      }
      if (n == 0) break;
      // One call returns many records of varying length, so d_reclen is the only correct step to
      // the next. The outer loop goes on until a call returns 0, the end of the directory.
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
        add(e->d_name, ino_t(e->d_ino), e->d_type);
        at += e->d_reclen;
      }
    }
  } else {
    platform::DirListing d(path);
    while (auto e = d.next()) add(std::move(e->name), e->inode, e->type);
  }
  // The second test is reached only if at least one inode is absent, and then the entry that has
  // one goes first. Names decide only between two entries without inodes. Hard links to one inode
  // compare equal, and the stable sort keeps them in listing order.
  std::stable_sort(out.begin(), out.end(), [](const ScanEntry& a, const ScanEntry& b) {
    if (a.inode && b.inode) return *a.inode < *b.inode;
    if (a.inode != b.inode) return a.inode.has_value();
    return a.name < b.name;
  });
  return out;
}

// ---- deletion ----

void secure_erase(const std::string& path, bool avoid_collateral_damage) {
  // O_NOFOLLOW: a symbolic link is removed as a name, its target is never overwritten.
  platform::FileDescriptor fd(os::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path);
  if (!fd) {
    // ELOOP is how O_NOFOLLOW reports a symbolic link, so that case goes straight on to the
    // unlink. Any other failure stops here and the name stays.
    if (errno != ELOOP) throw OSError(errno, path);
  } else {
    struct ::stat st;
    if (os::fstat(fd.get(), &st) < 0) throw OSError(errno, path);
    // Devices, FIFOs and other special files are never written to, only unlinked. With
    // avoid_collateral_damage a file with further links keeps its content, because those names
    // share it.
    if (S_ISREG(st.st_mode) && !(st.st_nlink > 1 && avoid_collateral_damage)) {
      std::vector<unsigned char> buf(1 << 20);
      off_t left = st.st_size;
      off_t pos = 0;
      // Overwrites in place, at most 1 MiB at a time: 2.5 MiB takes two full blocks and a half
      // one. A short write advances only by what was written, and the next round draws new random
      // bytes from there.
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size())));
        platform::fill_random(buf.data(), n);
        ssize_t w = os::pwrite(fd.get(), buf.data(), n, pos);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw OSError(errno, path);
        }
        pos += w;
        left -= w;
      }
      // The sync must come before the unlink: once the last name and descriptor are gone, the
      // kernel may drop the random pages without writing them to disk.
      if (os::fsync(fd.get()) < 0) throw OSError(errno, path);
    }
    fd.reset();
  }
  if (os::unlink(path) < 0) throw OSError(errno, path);
}

// ---- streams and descriptors ----

void DashFile::close() {
  // Does nothing for a standard stream, nor on a second call, since the first one has emptied
  // owned_.
  if (!owned_) return;
  os::close_or_throw(owned_.release());
}

DashFile dash_open(const std::string& path, std::string_view mode) {
  ZELK_CHECK(mode.find('+') == std::string_view::npos, "dash_open does not support update modes");
  bool binary = mode.find('b') != std::string_view::npos;
  bool reading = mode.find('r') != std::string_view::npos;
  if (path == "-") return DashFile(reading ? STDIN_FILENO : STDOUT_FILENO, false, binary);
  // The first matching letter decides, in the order r, a, x; anything else, "w" included,
  // truncates an existing file. "b" has no effect on the flags and is only recorded in the
  // DashFile.
  int flags;
  if (reading) flags = O_RDONLY;
  else if (mode.find('a') != std::string_view::npos) flags = O_WRONLY | O_CREAT | O_APPEND;
  else if (mode.find('x') != std::string_view::npos) flags = O_WRONLY | O_CREAT | O_EXCL;
  else flags = O_WRONLY | O_CREAT | O_TRUNC;
  return DashFile(open_user_file(path, flags, 0666), true, binary);
}

namespace {
// Repeats the open for as long as it fails with EINTR. check_signals may throw, which is the way a
// stop request leaves this loop; other errors return -1 with errno intact for the caller.
template <class Open>
int serving_signals(Open open) {
  for (;;) {
    int fd = open();
    if (fd >= 0 || errno != EINTR) return fd;
    check_signals();
  }
}
}  // namespace

int open_serving_signals(const std::string& path, int flags, mode_t mode) {
  return serving_signals([&] { return os::open(path, flags, mode); });
}

int open_user_file(const std::string& path, int flags, mode_t mode) {
  return user_file([&] {
    int fd = open_serving_signals(path, flags, mode);
    // Thrown as a plain OSError on purpose: user_file converts exactly that type into
    // UserFileError and lets derived kinds through.
    if (fd < 0) throw OSError(errno, path);
    return fd;
  });
}

std::string read_user_file(const std::string& path) {
  return user_file([&] { return os::read_file(path); });
}

int os_open(int flags, const std::string& path, std::optional<int> parent_fd, const std::string& name,
            bool noatime) {
  bool relative = parent_fd && !name.empty();
  auto attempt = [&](int f) {
    return serving_signals([&] { return relative ? os::openat(*parent_fd, name, f) : os::open(path, f); });
  };
  int fd = attempt(noatime ? flags | flags_noatime : flags);
  if (fd >= 0) return fd;
  // Saved at once, because has_workaround or the second attempt may change errno.
  int err = errno;
  // Linux refuses O_NOATIME with EPERM to a caller who neither owns the file nor is privileged, so
  // the open is tried again without it. If that fails too, the error of the second attempt is the
  // one reported.
  if (noatime && (err == EPERM || err == EACCES || (err == EROFS && has_workaround("retry_erofs")))) {
    fd = attempt(flags);
    if (fd >= 0) return fd;
    err = errno;
  }
  throw OSError(err, path);
}

struct ::stat os_stat(const std::string& path, std::optional<int> parent_fd, const std::string& name,
                      bool follow_symlinks) {
  struct ::stat st;
  int rc;
  // An empty name selects `path` even when a parent descriptor is given, the same rule as in
  // os_open.
  if (parent_fd && !name.empty())
    rc = os::fstatat(*parent_fd, name, &st, follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW);
  else
    rc = follow_symlinks ? os::stat(path, &st) : os::lstat(path, &st);
  if (rc < 0) throw OSError(errno, path);
  return st;
}

namespace {
// Spawns `argv` with the environment minus the passphrase variables; returns the exit
// status (128 + N after signal N), or -1 with errno ENOENT when the program does not exist.
int run_system_program(const std::vector<std::string>& argv) {
  // These are borrowed pointers into the current environment, so only the array is new and the
  // parent's own variables stay unchanged.
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // The "=" is part of the prefix, so only these exact names are withheld from the child; a
    // longer name with the same beginning is passed on.
    if (kv.starts_with("ZELK_PASSPHRASE=") || kv.starts_with("ZELK_NEW_PASSPHRASE=")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) {
    // A C string ends at its first NUL, so the program would silently receive a shortened
    // argument, such as a different mount point.
    if (a.find('\0') != std::string::npos) throw OSError(EINVAL, a);
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // An ignored signal stays ignored across exec, so the child gets the default SIGPIPE action back
  // explicitly.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawnp returns its error number instead of setting errno. It is stored after the
    // attribute cleanup, so that umount can test it for ENOENT.
    errno = rc;
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw OSError(errno);
  }
  // A child killed by signal 9 yields 137, the convention shells use.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
}  // namespace

int umount(const std::string& mountpoint) {
  int rc = run_system_program({"fusermount", "-u", mountpoint});
  // Any status means that fusermount ran, so its failure is returned as it is; the fallback is for
  // a missing program only.
  if (rc >= 0) return rc;
  if (errno != ENOENT) throw OSError(errno, "fusermount");
  rc = run_system_program({"umount", mountpoint});
  if (rc >= 0) return rc;
  throw OSError(errno, "umount");
}

// ---- hard links ----

Bytes hardlink_id_from_inode(uint64_t inode, uint64_t device) {
  // The slash keeps pairs apart that would otherwise join to the same digits: inode 1 on device 23
  // hashes "1/23", inode 12 on device 3 hashes "12/3".
  return sha256(std::to_string(inode) + "/" + std::to_string(device));
}

Bytes hardlink_id_from_path(std::string_view path) { return sha256(path); }

bool zelk1_hardlinkable(mode_t mode) {
  return S_ISREG(mode) || S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode);
}

bool zelk1_hardlink_master(std::optional<bool> hardlink_master, bool has_source, mode_t mode) {
  // Requiring no source makes this and zelk1_hardlink_slave mutually exclusive: an item with a
  // source is never a master, whatever its flag says.
  return hardlink_master.value_or(false) && !has_source && zelk1_hardlinkable(mode);
}

bool zelk1_hardlink_slave(bool has_source, mode_t mode) { return has_source && zelk1_hardlinkable(mode); }

}  // namespace zelk
