// Test support: builds a fixture tree holding every kind of file-system object and metadata
// a backup must carry (types, hard links, holes, odd names and modes, xattrs, ACLs, ns times),
// and compares two trees (or snapshots of them) attribute by attribute, listing every difference.
#pragma once

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::testing_support {

namespace tree_diff_detail {

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Long values cut for messages.
inline std::string shown(const std::string& s) {
  if (s.size() <= 80) return printable(s);
  return printable(s.substr(0, 60)) + "...(" + std::to_string(s.size()) + " bytes)";
}

inline void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  check(fd >= 0, "open " + path);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    check(n > 0, "write " + path);
    done += size_t(n);
  }
  ::close(fd);
}

inline void set_times(const std::string& path, int64_t atime_ns, int64_t mtime_ns) {
  struct timespec ts[2];
  ts[0].tv_sec = atime_ns / 1000000000;
  ts[0].tv_nsec = atime_ns % 1000000000;
  ts[1].tv_sec = mtime_ns / 1000000000;
  ts[1].tv_nsec = mtime_ns % 1000000000;
  check(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

// Deterministic bytes (no two blocks alike).
inline std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 23);
  }
  return s;
}

// Opens without touching the access time where the kernel lets us.
inline int open_noatime(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOATIME | O_CLOEXEC);
  if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), flags | O_CLOEXEC);
  return fd;
}

inline std::optional<std::string> acl_text(const std::string& path, acl_type_t type) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (!acl) return std::nullopt;
  std::optional<std::string> out;
  int equiv = -1;
  if (type == ACL_TYPE_ACCESS && ::acl_equiv_mode(acl, nullptr) == 0) equiv = 0;
  if (equiv != 0 && ::acl_entries(acl) > 0) {
    char* t = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    if (t) {
      out = t;
      ::acl_free(t);
    }
  }
  ::acl_free(acl);
  return out;
}

inline bool set_acl(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = ::acl_from_text(text);
  if (!acl) return false;
  int rc = ::acl_set_file(path.c_str(), type, acl);
  ::acl_free(acl);
  return rc == 0;
}

}  // namespace tree_diff_detail

// What build_fixture_tree made, for the checks that depend on it.
struct FixtureInfo {
  bool devices = false;  // block and character devices (root only)
  bool xattrs = false;   // user.* extended attributes
  bool acls = false;     // POSIX ACLs
  std::vector<std::string> sparse_files;  // relative paths of files with holes
  std::vector<std::string> hardlinks;     // relative paths of the 3-link group
  int64_t entries = 0;
};

// Fills the existing empty directory `root`. Throws std::runtime_error when a basic step fails;
// features the file system lacks (xattrs, ACLs) or the user may not use (devices) are left out.
inline FixtureInfo build_fixture_tree(const std::string& root) {
  using namespace tree_diff_detail;
  FixtureInfo info;
  auto p = [&](const std::string& rel) { return root + "/" + rel; };
  auto mk = [&](const std::string& rel, mode_t mode) {
    check(::mkdir(p(rel).c_str(), 0700) == 0, "mkdir " + rel);
    check(::chmod(p(rel).c_str(), mode) == 0, "chmod " + rel);
  };
  mk("dir", 0755);
  mk("dir/sub", 0750);
  mk("dir/sub/deeper", 0700);
  mk("emptydir", 0755);
  mk("setgid", 02775);
  mk("sticky", 01777);
  write_file(p("regular"), "hello, world\n");
  write_file(p("empty"), "");
  write_file(p("dir/big"), pattern(700 * 1024 + 123, 1));
  write_file(p("dir/sub/text"), std::string(5000, 'a') + "\nsome text\n");
  write_file(p("dir/sub/deeper/nested"), pattern(4097, 2));
  write_file(p("setgid/inside"), "x");
  write_file(p("sticky/inside"), "y");
  // Unreadable by anyone but root: only root could back it up.
  if (::geteuid() == 0) {
    write_file(p("mode0000"), "secret");
    check(::chmod(p("mode0000").c_str(), 0) == 0, "chmod mode0000");
  }
  write_file(p("exec-suid"), "#!/bin/sh\n");
  check(::chmod(p("exec-suid").c_str(), 04755) == 0, "chmod exec-suid");
  // Not valid UTF-8, and a name with a newline and a backslash.
  write_file(p(std::string("latin1-\xe9t\xe9")), "latin1");
  write_file(p(std::string("bad-\xff\xfe-utf8")), "bytes");
  mk(std::string("dir-\xc3\x28"), 0755);
  write_file(p(std::string("dir-\xc3\x28/in\nside\\")), "odd");
  // Hard-link group of three, one of them in another directory.
  write_file(p("hl1"), pattern(20000, 3));
  check(::link(p("hl1").c_str(), p("hl2").c_str()) == 0, "link hl2");
  check(::link(p("hl1").c_str(), p("dir/hl3").c_str()) == 0, "link hl3");
  info.hardlinks = {"hl1", "hl2", "dir/hl3"};
  // Sparse: data, 4 MiB hole, data, 2 MiB hole at the end (all on 1 MiB boundaries).
  {
    const off_t MiB = 1 << 20;
    int fd = ::open(p("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open sparse");
    std::string a = pattern(size_t(MiB), 4), b = pattern(size_t(MiB), 5);
    check(::pwrite(fd, a.data(), a.size(), 0) == ssize_t(a.size()), "pwrite sparse");
    check(::pwrite(fd, b.data(), b.size(), 5 * MiB) == ssize_t(b.size()), "pwrite sparse");
    check(::ftruncate(fd, 8 * MiB) == 0, "ftruncate sparse");
    ::close(fd);
    info.sparse_files.push_back("sparse");
  }
  check(::symlink("regular", p("link-rel").c_str()) == 0, "symlink");
  check(::symlink("/nonexistent/absolute/target", p("dir/link-abs").c_str()) == 0, "symlink");
  check(::symlink("../dir/sub", p("dir/sub/deeper/link-dir").c_str()) == 0, "symlink");
  check(::symlink(std::string("tgt-\xff").c_str(), p("link-badname").c_str()) == 0, "symlink");
  check(::mkfifo(p("fifo").c_str(), 0620) == 0, "mkfifo");
  if (::geteuid() == 0) {
    check(::mknod(p("blockdev").c_str(), S_IFBLK | 0660, ::makedev(7, 200)) == 0, "mknod b");
    check(::mknod(p("chardev").c_str(), S_IFCHR | 0640, ::makedev(1, 3)) == 0, "mknod c");
    check(::lchown(p("chardev").c_str(), 1234, 5678) == 0, "lchown");
    check(::lchown(p("dir/sub/text").c_str(), 4321, 8765) == 0, "lchown");
    check(::lchown(p("link-rel").c_str(), 99, 98) == 0, "lchown");
    info.devices = true;
  }
  // Extended attributes (values with NULs and high bytes; an empty value).
  {
    std::string v1("v\0al\xff", 5);
    if (::lsetxattr(p("regular").c_str(), "user.one", v1.data(), v1.size(), 0) == 0) {
      info.xattrs = true;
      check(::lsetxattr(p("regular").c_str(), "user.empty", "", 0, 0) == 0, "setxattr");
      check(::lsetxattr(p("dir").c_str(), "user.dirattr", "d", 1, 0) == 0, "setxattr");
      std::string big = pattern(3000, 6);
      check(::lsetxattr(p("hl1").c_str(), "user.big", big.data(), big.size(), 0) == 0, "setxattr");
    }
  }
  // ACLs: an access ACL on a file, access and default ACLs on a directory.
  if (tree_diff_detail::set_acl(p("dir/sub/text"), ACL_TYPE_ACCESS, "u::rw-,u:1001:r--,g::r--,g:1002:rw-,m::rw-,o::---")) {
    info.acls = tree_diff_detail::set_acl(p("dir/sub"), ACL_TYPE_ACCESS, "u::rwx,u:1003:r-x,g::r-x,m::r-x,o::---") &&
                tree_diff_detail::set_acl(p("dir/sub"), ACL_TYPE_DEFAULT, "u::rwx,u:1004:rwx,g::r-x,m::rwx,o::r-x");
  }
  // Times with nanoseconds, every object its own (directories last: their contents are done).
  std::vector<std::string> all = {"regular", "empty", "dir/big", "dir/sub/text", "dir/sub/deeper/nested",
                                  "setgid/inside", "sticky/inside", "exec-suid",
                                  std::string("latin1-\xe9t\xe9"), std::string("bad-\xff\xfe-utf8"),
                                  std::string("dir-\xc3\x28/in\nside\\"), "hl1", "sparse", "link-rel",
                                  "dir/link-abs", "dir/sub/deeper/link-dir", "link-badname", "fifo"};
  if (info.devices) {
    all.push_back("mode0000");
    all.push_back("blockdev");
    all.push_back("chardev");
  }
  for (const char* d : {"dir/sub/deeper", "dir/sub", "dir", "emptydir", "setgid", "sticky"}) all.push_back(d);
  all.push_back(std::string("dir-\xc3\x28"));
  int64_t n = 0;
  for (const auto& rel : all) {
    ++n;
    int64_t mtime = 1'500'000'000'000'000'000 + n * 1'000'000'123 + n * 7;
    int64_t atime = 1'600'000'000'000'000'000 + n * 3'000'000'011 + n;
    set_times(p(rel), atime, mtime);
  }
  info.entries = n + 2;  // the two extra hard-link names
  return info;
}

// Writes `root`/`rel` until its change time is later than that of every other entry below
// `root`. The files cache does not trust files as new as the newest change time of a run, and
// change times come from a coarse clock: one later file keeps every other file trusted.
inline void write_newest_file(const std::string& root, const std::string& rel, const std::string& data) {
  const auto ctime_of = [](const std::string& p) {
    struct ::stat s {};
    ::lstat(p.c_str(), &s);
    return int64_t(s.st_ctim.tv_sec) * 1000000000 + s.st_ctim.tv_nsec;
  };
  int64_t others = ctime_of(root);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path() != root + "/" + rel) others = std::max(others, ctime_of(e.path().string()));
  for (int i = 0; i < 5000; ++i) {
    tree_diff_detail::write_file(root + "/" + rel, data);
    if (ctime_of(root + "/" + rel) > others) return;
    ::usleep(1000);
  }
  throw std::runtime_error("the change time of " + rel + " does not move");
}

// The attributes of one object, as the comparison sees them.
struct EntryState {
  struct ::stat st {};
  std::string contents;  // regular files (read without updating atimes)
  std::string target;    // symbolic links
  std::map<std::string, std::string> xattrs;  // all but the system.* namespace (ACLs are below)
  std::optional<std::string> acl_access, acl_default;
};

// A tree read once: relative path -> state. Metadata is read before any contents, so reading
// does not disturb what is compared.
struct TreeSnapshot {
  std::map<std::string, EntryState> entries;
};

inline TreeSnapshot snapshot_tree(const std::string& root) {
  using namespace tree_diff_detail;
  TreeSnapshot snap;
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    std::string full = rel.empty() ? root : root + "/" + rel;
    int fd = open_noatime(full, O_RDONLY | O_DIRECTORY);
    check(fd >= 0, "open dir " + printable(full));
    DIR* d = ::fdopendir(fd);
    check(d != nullptr, "fdopendir");
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string crel = rel.empty() ? name : rel + "/" + name;
      EntryState& s = snap.entries[crel];
      check(::lstat((root + "/" + crel).c_str(), &s.st) == 0, "lstat " + printable(crel));
      if (S_ISDIR(s.st.st_mode)) todo.push_back(crel);
    }
    ::closedir(d);
  }
  for (auto& [rel, s] : snap.entries) {
    std::string full = root + "/" + rel;
    if (S_ISREG(s.st.st_mode)) {
      int fd = open_noatime(full, O_RDONLY);
      check(fd >= 0, "open " + printable(rel));
      char buf[65536];
      ssize_t got;
      while ((got = ::read(fd, buf, sizeof buf)) > 0) s.contents.append(buf, size_t(got));
      ::close(fd);
    } else if (S_ISLNK(s.st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
      check(n >= 0, "readlink " + printable(rel));
      s.target.assign(buf, size_t(n));
    }
    char names[65536];
    ssize_t len = ::llistxattr(full.c_str(), names, sizeof names);
    for (ssize_t i = 0; len > 0 && i < len;) {
      std::string name(names + i);
      i += ssize_t(name.size()) + 1;
      if (name.rfind("system.", 0) == 0) continue;
      std::string value(65536, '\0');
      ssize_t vl = ::lgetxattr(full.c_str(), name.c_str(), value.data(), value.size());
      check(vl >= 0, "getxattr " + printable(rel));
      value.resize(size_t(vl));
      s.xattrs[name] = value;
    }
    if (S_ISREG(s.st.st_mode) || S_ISDIR(s.st.st_mode)) {
      s.acl_access = acl_text(full, ACL_TYPE_ACCESS);
      if (S_ISDIR(s.st.st_mode)) s.acl_default = acl_text(full, ACL_TYPE_DEFAULT);
    }
  }
  return snap;
}

struct DiffOptions {
  bool owner = true;
  bool mtime = true;
  bool atime = true;
  // Reading a link's target updates the link's access time, and no call avoids that, so a
  // tree that was backed up cannot keep its links' access times: off unless asked.
  bool symlink_atime = false;
  bool xattrs = true;
  bool acls = true;
  // Paths whose holes must be kept: the second tree allocates no more than the first plus slack.
  std::vector<std::string> sparse_paths;
};

inline std::string type_name(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return "file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symlink";
    case S_IFIFO: return "fifo";
    case S_IFBLK: return "block device";
    case S_IFCHR: return "char device";
    case S_IFSOCK: return "socket";
  }
  return "unknown";
}

// Every difference between `a` (expected) and `b` (actual), one readable line each; empty when equal.
inline std::vector<std::string> diff_snapshots(const TreeSnapshot& a, const TreeSnapshot& b,
                                               const DiffOptions& opts = {}) {
  using tree_diff_detail::printable;
  std::vector<std::string> out;
  auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  auto add = [&](const std::string& rel, const std::string& what, const std::string& x, const std::string& y) {
    out.push_back(printable(rel) + ": " + what + " differs: expected " + x + ", got " + y);
  };
  auto oct = [](uint64_t v) {
    std::ostringstream o;
    o << "0" << std::oct << v;
    return o.str();
  };
  for (const auto& [rel, sa] : a.entries)
    if (!b.entries.count(rel)) out.push_back(printable(rel) + ": missing (" + type_name(sa.st.st_mode) + ")");
  for (const auto& [rel, sb] : b.entries)
    if (!a.entries.count(rel)) out.push_back(printable(rel) + ": unexpected (" + type_name(sb.st.st_mode) + ")");
  // Hard-link structure: the same partition of names into inodes on both sides.
  auto groups = [](const TreeSnapshot& s) {
    std::map<std::pair<dev_t, ino_t>, std::set<std::string>> by_inode;
    for (const auto& [rel, e] : s.entries)
      if (!S_ISDIR(e.st.st_mode)) by_inode[{e.st.st_dev, e.st.st_ino}].insert(rel);
    std::map<std::string, std::set<std::string>> of;
    for (const auto& [k, names] : by_inode)
      for (const auto& n : names) of[n] = names;
    return of;
  };
  auto ga = groups(a), gb = groups(b);
  auto join = [&](const std::set<std::string>& s) {
    std::string r;
    for (const auto& n : s) r += (r.empty() ? "" : ",") + n;
    return r;
  };
  for (const auto& [rel, sa] : a.entries) {
    auto it = b.entries.find(rel);
    if (it == b.entries.end()) continue;
    const EntryState& sb = it->second;
    mode_t ta = sa.st.st_mode & S_IFMT, tb = sb.st.st_mode & S_IFMT;
    if (ta != tb) {
      add(rel, "type", type_name(ta), type_name(tb));
      continue;
    }
    if ((sa.st.st_mode & 07777) != (sb.st.st_mode & 07777) && ta != S_IFLNK)
      add(rel, "mode", oct(sa.st.st_mode & 07777), oct(sb.st.st_mode & 07777));
    if (opts.owner && (sa.st.st_uid != sb.st.st_uid || sa.st.st_gid != sb.st.st_gid))
      add(rel, "owner", std::to_string(sa.st.st_uid) + ":" + std::to_string(sa.st.st_gid),
          std::to_string(sb.st.st_uid) + ":" + std::to_string(sb.st.st_gid));
    if (opts.mtime && ns(sa.st.st_mtim) != ns(sb.st.st_mtim))
      add(rel, "mtime ns", std::to_string(ns(sa.st.st_mtim)), std::to_string(ns(sb.st.st_mtim)));
    if (opts.atime && (ta != S_IFLNK || opts.symlink_atime) && ns(sa.st.st_atim) != ns(sb.st.st_atim))
      add(rel, "atime ns", std::to_string(ns(sa.st.st_atim)), std::to_string(ns(sb.st.st_atim)));
    if (ta == S_IFREG) {
      if (sa.st.st_size != sb.st.st_size)
        add(rel, "size", std::to_string(sa.st.st_size), std::to_string(sb.st.st_size));
      if (sa.contents != sb.contents) {
        size_t i = 0;
        while (i < sa.contents.size() && i < sb.contents.size() && sa.contents[i] == sb.contents[i]) ++i;
        out.push_back(printable(rel) + ": contents differ from byte " + std::to_string(i));
      }
    }
    if (ta == S_IFLNK && sa.target != sb.target) add(rel, "symlink target", printable(sa.target), printable(sb.target));
    if ((ta == S_IFBLK || ta == S_IFCHR) && sa.st.st_rdev != sb.st.st_rdev)
      add(rel, "device number",
          std::to_string(major(sa.st.st_rdev)) + "," + std::to_string(minor(sa.st.st_rdev)),
          std::to_string(major(sb.st.st_rdev)) + "," + std::to_string(minor(sb.st.st_rdev)));
    if (opts.xattrs && sa.xattrs != sb.xattrs) {
      std::string x, y;
      for (const auto& [k, v] : sa.xattrs) x += k + "=" + tree_diff_detail::shown(v) + ";";
      for (const auto& [k, v] : sb.xattrs) y += k + "=" + tree_diff_detail::shown(v) + ";";
      add(rel, "xattrs", x, y);
    }
    if (opts.acls) {
      if (sa.acl_access != sb.acl_access)
        add(rel, "access ACL", sa.acl_access.value_or("(none)"), sb.acl_access.value_or("(none)"));
      if (sa.acl_default != sb.acl_default)
        add(rel, "default ACL", sa.acl_default.value_or("(none)"), sb.acl_default.value_or("(none)"));
    }
    if (ta != S_IFDIR && ga[rel] != gb[rel]) add(rel, "hard-link group", join(ga[rel]), join(gb[rel]));
    if (std::find(opts.sparse_paths.begin(), opts.sparse_paths.end(), rel) != opts.sparse_paths.end()) {
      int64_t alloc_a = int64_t(sa.st.st_blocks) * 512, alloc_b = int64_t(sb.st.st_blocks) * 512;
      if (alloc_b >= sb.st.st_size || alloc_b > alloc_a + 1024 * 1024)
        add(rel, "allocated bytes (sparse)", std::to_string(alloc_a), std::to_string(alloc_b));
    }
  }
  return out;
}

// Both trees read now and compared.
inline std::vector<std::string> tree_diff(const std::string& expected_root, const std::string& actual_root,
                                          const DiffOptions& opts = {}) {
  return diff_snapshots(snapshot_tree(expected_root), snapshot_tree(actual_root), opts);
}

// The differences as one text for a test failure message.
inline std::string format_diff(const std::vector<std::string>& d) {
  std::string s;
  for (const auto& line : d) s += "  " + line + "\n";
  return s;
}

}  // namespace zelk::testing_support
