/*
 * Supplies the non-constexpr shared values and the two start-up checks. The string lists and
 * blocks sit in function-local statics, built on first call and handed out by reference or view,
 * so they can be used while other files' globals are still being initialised. The checks return
 * nothing on success and throw on failure; the platform one tries real system calls on a temporary
 * symlink, while the module one only compares strings from the component table.
 */
#include "zelk/constants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "zelk/helpers/errors.h"

namespace zelk {

// Scans VERSION from the left, one run of digits per number. For "2.0.0b5" it takes "2", steps
// over the dot, takes "0", steps over the dot, takes "0" and stops at "b", giving (2, 0, 0);
// whatever follows the third number is ignored.
std::tuple<int, int, int> version_release() {
  int parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t start = pos;
    while (pos < VERSION.size() && VERSION[pos] >= '0' && VERSION[pos] <= '9') ++pos;
    // An empty run, as in "2..0", fails here instead of being read as 0 by atoi.
    ZELK_CHECK(pos > start, "program version must start with three integer release numbers");
    parts[i] = std::atoi(std::string(VERSION.substr(start, pos - start)).c_str());
    if (i < 2) {
      ZELK_CHECK(pos < VERSION.size() && VERSION[pos] == '.', "program version release numbers");
      ++pos;
    }
  }
  return {parts[0], parts[1], parts[2]};
}

// The view points into the static string, so callers may keep it without copying the roughly 20
// MiB block.
std::string_view zeros() {
  static const std::string z(static_cast<size_t>(MAX_DATA_SIZE), '\0');
  return z;
}

// The header's extern declarations give these two external linkage; a namespace-scope const would
// otherwise be local to this file.
const std::string_view REPOSITORY_README =
    "This is a Zelk Backup repository.\nSee the zelk documentation for its format.\n";
const std::string_view CACHE_README =
    "This is a Zelk Backup cache.\nSee the zelk documentation for its format.\n";

const std::vector<std::string>& ITEM_KEYS() {
  static const std::vector<std::string> v = {
      "path", "source", "target", "rdev", "chunks", "chunks_healthy", "hardlink_master", "hlid", "mode",
      "user", "group", "uid", "gid", "mtime", "atime", "ctime", "birthtime", "size", "xattrs", "bsdflags",
      "acl_nfs4", "acl_access", "acl_default", "acl_extended", "part"};
  return v;
}
const std::vector<std::string>& REQUIRED_ITEM_KEYS() {
  // Each name here also appears in ITEM_KEYS; keep it a subset when either list changes.
  static const std::vector<std::string> v = {"path", "mtime"};
  return v;
}
const std::vector<std::string>& ARCHIVE_KEYS() {
  static const std::vector<std::string> v = {
      "version", "name", "hostname", "username", "time", "time_end", "items", "item_ptrs", "comment",
      "chunker_params", "command_line", "recreate_command_line", "cmdline", "recreate_cmdline",
      "recreate_source_id", "recreate_args", "recreate_partial_chunks", "size", "nfiles", "size_parts",
      "nfiles_parts"};
  return v;
}
const std::vector<std::string>& REQUIRED_ARCHIVE_KEYS() {
  static const std::vector<std::string> v = {"version", "name", "item_ptrs", "command_line", "time"};
  return v;
}
const std::string& MANIFEST_ID() {
  static const std::string id(32, '\0');
  return id;
}
const std::vector<std::string>& AI_HUMAN_SORT_KEYS() {
  static const std::vector<std::string> v = {"timestamp", "name", "id"};
  return v;
}

void check_platform_features() {
  // The no-follow forms must exist and work on a symlink we own.
  char dir[] = "/tmp/zelk-featXXXXXX";
  // mkdtemp replaces the X characters in place, which is why dir is a writable array and not a
  // string literal.
  if (!mkdtemp(dir)) return;  // nowhere to probe: do not refuse to run for that
  std::string link = std::string(dir) + "/l";
  bool ok = true;
  // The target does not exist, so a stat that followed the link would fail with ENOENT. If the
  // link cannot be created, ok stays true and the check passes unprobed.
  if (symlink("missing-target", link.c_str()) == 0) {
    struct stat st;
    ok = fstatat(AT_FDCWD, link.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    // UTIME_OMIT, and the -1 ids below, ask for no change, so the calls are exercised without
    // altering the link.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    ok = ok && utimensat(AT_FDCWD, link.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
    ok = ok && fchownat(AT_FDCWD, link.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                        AT_SYMLINK_NOFOLLOW) == 0;
    unlink(link.c_str());
  }
  // rmdir needs an empty directory, so the link goes first, and both are removed before the throw.
  rmdir(dir);
  if (!ok) throw LibcTooOld();
}

std::vector<ComponentVersion> extension_module_versions() {
  // Our native components are compiled into this program, so they always
  // report the interface version they were written against.
  return {
      {"hashindex", "1.2_01", "1.2_01"}, {"chunker", "1.2_01", "1.2_01"},
      {"compress", "1.2_02", "1.2_02"},  {"crypto.low_level", "1.3_01", "1.3_01"},
      {"item", "1.2_01", "1.2_01"},      {"platform.linux", "1.2_05", "1.2_05"},
  };
}

void check_extension_modules() {
  constexpr std::string_view platform_api = "1.2_05";  // what the platform layer declares
  for (const auto& c : extension_module_versions()) {
    if (c.reported != c.required) throw ExtensionModuleError();
    // Raising both columns of the platform row together still fails here until platform_api is
    // raised too.
    if (c.component == "platform.linux" && c.reported != platform_api) throw ExtensionModuleError();
  }
}

}  // namespace zelk
