// File-system helpers: the per-user directories, the cache-directory tag and tag-file
// tests, safe archive paths, inode-ordered listing, secure and space-safe deletion,
// "-" as a stream, open/stat relative to a directory, temporary files, hard-link bookkeeping.
#pragma once

#include "zelk/constants.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/value.h"
#include "zelk/platform/base.h"
#include "zelk/platform/fd.h"

namespace zelk {

// ---- per-user directories ----

// Creates `path` and missing parents (mode reduced by the umask); existing is fine.
// With pretty_deadly an OS failure becomes an Error with the system's text; else OSError.
void ensure_dir(const std::string& path, mode_t mode = 0777, bool pretty_deadly = true);
// ZELK_BASE_DIR or no value; with `legacy`, falls back to HOME, then the home of USER.
std::optional<std::string> get_base_dir(bool legacy = false);
// The directories below are created when missing; each throws Error when that fails.
std::string get_config_dir();
// Also writes CACHEDIR.TAG into it when missing.
std::string get_cache_dir();
std::string get_keys_dir();
// With a repository id: the per-repository subdirectory named by it.
std::string get_security_dir(const std::optional<std::string>& repository_id = std::nullopt);

// ---- tags and paths ----

// The whole tag file that get_cache_dir writes.
std::string cache_tag_file_contents();
// Writes CACHEDIR.TAG into `dir` (atomically) unless it exists.
void write_cache_tag(const std::string& dir);
// True when dir/CACHEDIR.TAG starts with the signature; never throws.
bool dir_is_cachedir(const std::string& path);
// True when lstat (with follow_symlinks: stat) of `path` succeeds; never throws.
bool path_exists(const std::string& path, bool follow_symlinks = false);
// Tag names found in `path`: "CACHEDIR.TAG" first (with exclude_caches), then each
// present name of exclude_if_present in its order (links followed). Never throws.
std::vector<std::string> dir_is_tagged(const std::string& path, bool exclude_caches,
                                       const std::vector<std::string>& exclude_if_present = {});
// Strips leading "/" and "../" runs; an empty result becomes ".".
std::string make_path_safe(std::string_view path);
// The elements of a "/"-separated path without the empty and "." ones ("./a//b/." gives
// a, b; "./" and "/" give none). ".." elements stay.
std::vector<std::string> path_elements(std::string_view path);
// A stored path for a name from outside (a tar member): its elements as path_elements gives
// them, less the leading ".." ones (as make_path_safe drops them), joined by "/"; "" for
// the root itself. None when a ".." element is left further in ("a/../../b").
std::optional<std::string> make_member_path_safe(std::string_view name);

struct ScanEntry {
  std::string name;
  std::string path;  // directory path + "/" + name (name alone when listed by descriptor only)
  std::optional<ino_t> inode;
  unsigned char type = 0;  // d_type of the listing (DT_UNKNOWN: it did not say)
};
// Entries of the directory (by descriptor when given, else by path), sorted by inode
// number; entries without one come last, by name. Throws OSError when listing fails.
std::vector<ScanEntry> scandir_inorder(const std::string& path, std::optional<int> fd = std::nullopt);

// ---- deletion ----

// Overwrites the file with random bytes and syncs it (skipped for a multiply linked file
// with avoid_collateral_damage), then removes the name. Never follows a symbolic link:
// a link is removed without touching its target. Throws OSError.
void secure_erase(const std::string& path, bool avoid_collateral_damage = true);
using platform::safe_unlink;

// ---- files the user names ----

// A file the user named (an argument, an option, an environment variable) could not be opened,
// read or written: an ordinary mistake to mend, not a fault of the program. It reads as the OS
// error's one line ("[Errno 2] No such file or directory: 'x'"), exit code 2, its trace at debug
// level only; handlers of OSError still take it.
class UserFileError : public Error, public OSError {
 public:
  explicit UserFileError(const OSError& e) : Exception(e), OSError(e) { args_ = e.args(); }
  UserFileError(const UserFileError&) = default;
  std::string_view name() const override { return "OSError"; }
  std::string_view qualname() const override { return "OSError"; }
  bool traceback() const override { return false; }
  std::string get_message() const override { return OSError::get_message(); }
};

// Runs `f`, which opens or reads a file the user named; a plain OSError leaving it becomes
// UserFileError (kinds of their own, such as a memory limit, stay what they are).
template <class F>
decltype(auto) user_file(F&& f) {
  try {
    return f();
  } catch (const UserFileError&) {
    throw;
  } catch (const OSError& e) {
    if (typeid(e) != typeid(OSError)) throw;
    throw UserFileError(e);
  }
}

// os::open that waits on through signals: an open that blocks (a FIFO or device waiting for
// its other end) is cut short by every signal, which is served as anywhere else (a report, or
// a stop that throws), and then the open goes on. The descriptor, or -1 with errno set.
int open_serving_signals(const std::string& path, int flags, mode_t mode = 0);
// os::open for a file the user named: the descriptor, or UserFileError.
int open_user_file(const std::string& path, int flags, mode_t mode = 0666);
// The whole content of a file the user named; UserFileError.
std::string read_user_file(const std::string& path);

// ---- streams and descriptors ----

// "-" is standard input (mode with "r") or output; other paths are opened with `mode`
// ("r", "w", "a", "x", optionally with "b"); a file that cannot be opened is a UserFileError.
// Update modes are a programming error.
class DashFile {
 public:
  DashFile(int fd, bool owned, bool binary) : owned_(owned ? fd : -1), std_fd_(owned ? -1 : fd), binary_(binary) {}
  DashFile(DashFile&&) noexcept = default;
  DashFile(const DashFile&) = delete;
  DashFile& operator=(const DashFile&) = delete;
  int fd() const { return is_std_stream() ? std_fd_ : owned_.get(); }
  bool is_std_stream() const { return std_fd_ >= 0; }
  bool binary() const { return binary_; }
  // Closes an opened file (never the standard streams). Throws OSError.
  void close();

 private:
  platform::FileDescriptor owned_;  // an opened file
  int std_fd_;                      // a standard stream: borrowed, never closed here
  bool binary_;
};
DashFile dash_open(const std::string& path, std::string_view mode);

constexpr int flags_normal = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
constexpr int flags_dir = O_DIRECTORY | O_RDONLY | O_NOFOLLOW;
constexpr int flags_root = O_RDONLY;
constexpr int flags_special = O_RDONLY | O_NOCTTY | O_NOFOLLOW;
constexpr int flags_special_follow = O_RDONLY | O_NOCTTY;
constexpr int flags_noatime = O_NOATIME;

// Opens parent_fd/name when both are given (name not empty), else `path`; with noatime
// the first attempt adds O_NOATIME (dropped again on EPERM/EACCES, and on EROFS with the
// "retry_erofs" workaround). Returns the descriptor; throws OSError naming `path`.
int os_open(int flags, const std::string& path, std::optional<int> parent_fd = std::nullopt,
            const std::string& name = {}, bool noatime = false);
// Status of the same choice of target; links are followed only with follow_symlinks.
struct ::stat os_stat(const std::string& path, std::optional<int> parent_fd = std::nullopt,
                      const std::string& name = {}, bool follow_symlinks = false);

// Runs "fusermount -u mountpoint", or "umount mountpoint" where fusermount does not exist;
// returns the exit status. Throws OSError when neither program exists.
int umount(const std::string& mountpoint);

using platform::mkstemp_mode;

// ---- hard links ----

// Remembers information per hard-link identity, for one kind of id and information.
template <class Id, class Info>
class HardLinkManager {
 public:
  void remember(const Id& id, Info info) { map_.insert_or_assign(id, std::move(info)); }
  std::optional<Info> retrieve(const Id& id, std::optional<Info> dflt = std::nullopt) const {
    auto it = map_.find(id);
    if (it == map_.end()) return dflt;
    return it->second;
  }
  size_t size() const { return map_.size(); }

 private:
  std::map<Id, Info> map_;
};

// SHA-256 of "<inode>/<device>" (32 bytes).
Bytes hardlink_id_from_inode(uint64_t inode, uint64_t device);
// SHA-256 of the path's raw bytes (32 bytes).
Bytes hardlink_id_from_path(std::string_view path);
// Regular files, block/character devices and FIFOs.
bool zelk1_hardlinkable(mode_t mode);
// A version-1 item that starts a hard-link group (hardlink_master absent counts as false).
bool zelk1_hardlink_master(std::optional<bool> hardlink_master, bool has_source, mode_t mode);
// A version-1 item that points at its group's master.
bool zelk1_hardlink_slave(bool has_source, mode_t mode);

}  // namespace zelk
