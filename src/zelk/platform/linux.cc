/*
 * Reads and writes a file's extended attributes, POSIX ACLs and inode flags. Attribute calls go
 * through the os wrappers, and reads fill a buffer of the calling thread that doubles until the
 * result fits. ACLs pass through libacl and are turned into lines of text and back, while flags
 * are read with an ioctl, merged and written back. Functions that take both a path and a
 * descriptor work on the descriptor when there is one, but still name the path in their errors.
 */
#include "zelk/platform/linux.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zelk/helpers/errors.h"
#include "zelk/platform/base.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"
#include "zelk/platform/posix.h"

namespace zelk::platform {

namespace {

// The buffer's limit error: both an Error and an OS error kind, so handlers of either take it.
class MemoryLimitExceeded : public Error, public OSError {
 public:
  // The two numbers stand in the order of the {} fields in tmpl(): the size asked for, then the
  // limit.
  MemoryLimitExceeded(size_t size, size_t limit) : Error(std::vector<Value>{}), OSError(ENOMEM) {
    args_ = {Value(static_cast<uint64_t>(size)), Value(static_cast<uint64_t>(limit))};
  }
  std::string_view name() const override { return "MemoryLimitExceeded"; }
  std::string_view qualname() const override { return "Buffer.MemoryLimitExceeded"; }
  std::string_view tmpl() const override { return "Requested buffer size {} is above the limit of {}."; }
  bool traceback() const override { return false; }
  // Both bases describe an error; this picks the text of Error over that of the ENOMEM error.
  std::string get_message() const override { return Error::get_message(); }
};

// One per thread: the walk reads attributes ahead on worker threads.
std::string& xbuf() {
  thread_local std::string b(XATTR_BUFFER_INITIAL, '\0');
  return b;
}

// The limit is checked before anything is allocated. The old content is thrown away, which is fine
// because the caller repeats its system call after growing. From 4096 bytes, twelve doublings
// reach the limit of 16777216 exactly; the next request, 33554432, throws.
void grow(size_t size) {
  if (size > XATTR_BUFFER_LIMIT) throw MemoryLimitExceeded(size, XATTR_BUFFER_LIMIT);
  if (xbuf().size() < size) xbuf().assign(size, '\0');
}

// Calls `fn(buf, size)` with the shared buffer, doubling it while the result does not fit
// (ERANGE, or a result that fills the whole buffer). Returns the result bytes.
template <class F>
std::string call_with_buffer(F fn, const std::string& path, std::optional<int> fd) {
  for (;;) {
    std::string& b = xbuf();
    ssize_t n = fn(b.data(), b.size());
    if (n < 0) {
      // Copied at once, since growing the buffer or building the exception may change errno.
      int err = errno;
      if (err == ERANGE) {
        grow(b.size() * 2);
        continue;
      }
      if (fd) throw OSError::for_fd(err, *fd);
      throw OSError(err, path);
    }
    // A result that exactly fills the buffer is not trusted to be complete: 4096 bytes in a buffer
    // of 4096 lead to another call with 8192. The largest result that can be returned is therefore
    // one byte below the limit.
    if (static_cast<size_t>(n) >= b.size()) {
      grow(b.size() * 2);
      continue;
    }
    // The result is copied out because the next call on this thread overwrites the buffer.
    return std::string(b.data(), static_cast<size_t>(n));
  }
}

// The descriptor decides how the error is named when there is one; callers that pass it leave the
// path empty.
[[noreturn]] void raise_for(int err, const std::string& path, std::optional<int> fd) {
  if (fd) throw OSError::for_fd(err, *fd);
  throw OSError(err, path);
}

}  // namespace

// Tells only about the calling thread; the buffers of other threads grow on their own.
size_t xattr_buffer_size() { return xbuf().size(); }
// Sets the exact size, so unlike grow() it can also shrink the buffer of the calling thread.
void reset_xattr_buffer(size_t size) { xbuf().assign(size, '\0'); }

// An empty name between two NULs is kept, and a last name without its NUL is accepted: the bytes
// a, NUL, NUL, b give "a", "" and "b".
std::vector<Bytes> split_string0(std::string_view buf) {
  std::vector<Bytes> out;
  size_t start = 0;
  while (start < buf.size()) {
    size_t z = buf.find('\0', start);
    if (z == std::string_view::npos) {
      out.emplace_back(buf.substr(start));
      break;
    }
    out.emplace_back(buf.substr(start, z - start));
    start = z + 1;
  }
  return out;
}

// A length that runs past the end is cut to what is left: a length byte of 5 followed by two bytes
// gives one name of two bytes.
std::vector<Bytes> split_lstring(std::string_view buf) {
  std::vector<Bytes> out;
  size_t pos = 0;
  while (pos < buf.size()) {
    // Read as unsigned, since a length of 128 or more would be negative where char is signed.
    size_t len = static_cast<unsigned char>(buf[pos]);
    ++pos;
    if (len > buf.size() - pos) len = buf.size() - pos;
    out.emplace_back(buf.substr(pos, len));
    pos += len;
  }
  return out;
}

std::vector<Bytes> listxattr(const std::string& path, bool follow) {
  return split_string0(call_with_buffer(
      [&](char* b, size_t n) { return os::listxattr(path, b, n, follow); }, path, std::nullopt));
}

std::vector<Bytes> listxattr(int fd) {
  return split_string0(call_with_buffer([&](char* b, size_t n) { return os::flistxattr(fd, b, n); }, {}, fd));
}

Bytes getxattr(const std::string& path, const Bytes& name, bool follow) {
  return Bytes(call_with_buffer([&](char* b, size_t n) { return os::getxattr(path, name.data, b, n, follow); },
                                path, std::nullopt));
}

Bytes getxattr(int fd, const Bytes& name) {
  return Bytes(call_with_buffer([&](char* b, size_t n) { return os::fgetxattr(fd, name.data, b, n); }, {}, fd));
}

void setxattr(const std::string& path, const Bytes& name, const Bytes& value, bool follow) {
  // The value is passed with its size, so it may hold NUL bytes or be empty.
  if (os::setxattr(path, name.data, value.data.data(), value.data.size(), follow) < 0)
    raise_for(errno, path, std::nullopt);
}

void setxattr(int fd, const Bytes& name, const Bytes& value) {
  if (os::fsetxattr(fd, name.data, value.data.data(), value.data.size()) < 0) raise_for(errno, {}, fd);
}

// ---- ACLs ----

namespace {

// These two errors mean that ACLs do not exist here, which acl_get treats as having none rather
// than as a failure.
bool acl_unsupported(int err) { return err == ENOTSUP || err == ENOSYS; }

// False when the open file certainly has no ACL of this kind: the extended attribute that
// holds it is absent. (libacl would then build an access ACL from the mode bits, which is
// never stored, or an empty default ACL; asking first spares it a stat or a path lookup.)
bool may_have_acl(int fd, const char* name) {
  // A size of 0 asks only for the length, so no buffer is needed. Only ENODATA proves absence;
  // after any other error the answer is true, and the libacl call that follows gets to report the
  // trouble.
  return os::fgetxattr(fd, name, nullptr, 0) >= 0 || errno != ENODATA;
}

}  // namespace

bool no_access_acl(int fd) { return !may_have_acl(fd, "system.posix_acl_access"); }

namespace {

// Frees the ACL when the scope ends, also when an exception leaves it. libacl's objects must go
// back through acl_free.
struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl) acl_free(acl);
  }
};

// Lets the libacl calls that take only a path reach an open file: descriptor 7 becomes
// "/proc/self/fd/7". This needs a mounted /proc.
std::string fd_proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// acl_get_perm answers 1 for a set permission, 0 for an unset one and -1 on error, so an error
// reads as "-". Read and execute give "r-x".
std::string perm_text(acl_permset_t ps) {
  std::string s = "---";
  if (acl_get_perm(ps, ACL_READ) == 1) s[0] = 'r';
  if (acl_get_perm(ps, ACL_WRITE) == 1) s[1] = 'w';
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) s[2] = 'x';
  return s;
}

// Long text form, one entry per line: "user::rwx", "user:<name>:rwx:<uid>", "group::r-x",
// "group:<name>:r-x:<gid>", "mask::rwx", "other::r--". Without a name (or with
// numeric_ids) the name field holds the numeric id as well.
std::string acl_text(acl_t acl, bool numeric_ids) {
  std::string out;
  acl_entry_t entry;
  // The first request starts at the beginning and later ones move on; the loop ends when there is
  // no entry left or on an error.
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t ps;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &ps) != 0) continue;
    std::string line;
    switch (tag) {
      case ACL_USER_OBJ: line = "user::" + perm_text(ps); break;
      case ACL_GROUP_OBJ: line = "group::" + perm_text(ps); break;
      case ACL_MASK: line = "mask::" + perm_text(ps); break;
      case ACL_OTHER: line = "other::" + perm_text(ps); break;
      case ACL_USER: {
        // The qualifier is a copy that libacl allocates, so the id is taken out before the copy is
        // freed.
        auto* q = static_cast<uid_t*>(acl_get_qualifier(entry));
        // This continues the loop, not the switch: an entry whose id cannot be read is left out of
        // the text.
        if (!q) continue;
        uid_t uid = *q;
        acl_free(q);
        auto name = numeric_ids ? std::nullopt : uid2user(uid);
        // The id is written in both fields when there is no name: uid 1000 with read and write
        // gives "user:1000:rw-:1000".
        line = "user:" + (name ? *name : std::to_string(uid)) + ":" + perm_text(ps) + ":" + std::to_string(uid);
        break;
      }
      case ACL_GROUP: {
        auto* q = static_cast<gid_t*>(acl_get_qualifier(entry));
        if (!q) continue;
        gid_t gid = *q;
        acl_free(q);
        auto name = numeric_ids ? std::nullopt : gid2group(gid);
        line = "group:" + (name ? *name : std::to_string(gid)) + ":" + perm_text(ps) + ":" + std::to_string(gid);
        break;
      }
      default: continue;
    }
    // The newline goes before each line but the first, so the text has none at its end.
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

// Empty fields are kept, which the ACL parser relies on: "user::rwx" gives "user", "" and "rwx",
// and the empty middle field marks the owner's entry. Empty input gives one empty piece.
std::vector<std::string> split_char(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::optional<unsigned long> parse_id(const std::string& s) {
  // Ten digits are enough for any 32-bit id, and the cap keeps the sum below from overflowing a
  // 64-bit unsigned long.
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  // The highest id accepted is 4294967294. The next value is (uid_t)-1, which system calls read as
  // "no id".
  if (v > 0xFFFFFFFEul) return std::nullopt;
  return v;
}

// Builds an ACL from the text form; entries that cannot be understood are skipped.
acl_t acl_from_stored(std::string_view text, bool numeric_ids) {
  // The count is only a starting size; more entries can be added.
  acl_t acl = acl_init(5);
  if (!acl) throw OSError(errno);
  for (const auto& line : split_char(text, '\n')) {
    if (line.empty()) continue;
    auto f = split_char(line, ':');
    // At least a kind, a name and three permission letters are needed. The fourth field, the id,
    // is optional.
    if (f.size() < 3 || f[2].size() != 3) continue;
    acl_tag_t tag;
    std::optional<unsigned long> id;
    if (f[0] == "user" || f[0] == "group") {
      bool user = f[0] == "user";
      if (f[1].empty()) {
        tag = user ? ACL_USER_OBJ : ACL_GROUP_OBJ;
      } else {
        tag = user ? ACL_USER : ACL_GROUP;
        // Without a fourth field the name field itself is tried as a number, so "user:1001:rw-"
        // still gives 1001.
        std::optional<unsigned long> stored = f.size() >= 4 ? parse_id(f[3]) : parse_id(f[1]);
        if (!numeric_ids) {
          if (user) {
            if (auto u = user2uid(f[1])) id = *u;
          } else {
            if (auto g = group2gid(f[1])) id = *g;
          }
        }
        // The local id of the name wins over the stored one. For "user:www:rw-:33" on a system
        // where www is 80, the result is 80; without a local www, or with numeric_ids, it is 33.
        if (!id) id = stored;
        if (!id) continue;
      }
    } else if (f[0] == "mask") {
      tag = ACL_MASK;
    } else if (f[0] == "other") {
      tag = ACL_OTHER;
    } else {
      continue;
    }
    acl_entry_t e;
    acl_permset_t ps;
    // acl_create_entry takes the address of the ACL because it may have to move it to make room.
    if (acl_create_entry(&acl, &e) != 0 || acl_set_tag_type(e, tag) != 0 || acl_get_permset(e, &ps) != 0) {
      // Saved first, since acl_free may change errno.
      int err = errno;
      acl_free(acl);
      throw OSError(err);
    }
    // Only entries for a named user or group carry an id; the others are complete with their tag.
    if (id) {
      if (tag == ACL_USER) {
        uid_t u = static_cast<uid_t>(*id);
        acl_set_qualifier(e, &u);
      } else {
        gid_t g = static_cast<gid_t>(*id);
        acl_set_qualifier(e, &g);
      }
    }
    // Permissions start from none, and a letter other than the expected one in its place leaves
    // that permission off.
    acl_clear_perms(ps);
    if (f[2][0] == 'r') acl_add_perm(ps, ACL_READ);
    if (f[2][1] == 'w') acl_add_perm(ps, ACL_WRITE);
    if (f[2][2] == 'x') acl_add_perm(ps, ACL_EXECUTE);
    acl_set_permset(e, ps);
  }
  return acl;
}

}  // namespace

void acl_get(const std::string& path, AclMap& item, const struct ::stat& st, bool numeric_ids,
             std::optional<int> fd) {
  if (S_ISLNK(st.st_mode)) return;
  // libacl takes C strings and would stop at the NUL, thus looking at another file.
  if (path.find('\0') != std::string::npos) throw OSError(EINVAL, path);
  if (!fd || may_have_acl(*fd, "system.posix_acl_access")) {
    AclHolder h;
    h.acl = fd ? acl_get_fd(*fd) : acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!h.acl) {
      // A file system without access ACLs has no default ones either, so the rest is skipped too.
      if (acl_unsupported(errno)) return;
      throw OSError(errno, path);
    }
    // An ACL that says no more than the mode bits is not stored.
    if (acl_equiv_mode(h.acl, nullptr) != 0) item["acl_access"] = Bytes(acl_text(h.acl, numeric_ids));
  }
  if (S_ISDIR(st.st_mode) && (!fd || may_have_acl(*fd, "system.posix_acl_default"))) {
    AclHolder h;
    // acl_get_fd reads only the access ACL, so the default ACL of an open directory is read
    // through its /proc path.
    std::string target = fd ? fd_proc_path(*fd) : path;
    h.acl = acl_get_file(target.c_str(), ACL_TYPE_DEFAULT);
    if (!h.acl) {
      if (acl_unsupported(errno)) return;
      throw OSError(errno, path);
    }
    // A directory without a default ACL yields an empty one, which is not stored.
    if (acl_entries(h.acl) > 0) item["acl_default"] = Bytes(acl_text(h.acl, numeric_ids));
  }
}

void acl_set(const std::string& path, const AclMap& item, bool numeric_ids, std::optional<int> fd) {
  auto access = item.find("acl_access");
  auto dflt = item.find("acl_default");
  // With neither key nothing is touched: ACLs the file already has stay as they are.
  if (access == item.end() && dflt == item.end()) return;
  if (path.find('\0') != std::string::npos) throw OSError(EINVAL, path);
  std::string target = path;
  if (fd) {
    target = fd_proc_path(*fd);
  } else {
    // libacl follows symbolic links; a link never gets (its target's) ACLs from here.
    struct ::stat st;
    if (os::lstat(path, &st) < 0) throw OSError(errno, path);
    if (S_ISLNK(st.st_mode)) return;
  }
  if (access != item.end()) {
    AclHolder h;
    h.acl = acl_from_stored(access->second.data, numeric_ids);
    // The access ACL is set first; if that fails, the default ACL is not tried.
    int rc = fd ? acl_set_fd(*fd, h.acl) : acl_set_file(target.c_str(), ACL_TYPE_ACCESS, h.acl);
    if (rc != 0) throw OSError(errno, path);
  }
  if (dflt != item.end()) {
    AclHolder h;
    h.acl = acl_from_stored(dflt->second.data, numeric_ids);
    if (acl_set_file(target.c_str(), ACL_TYPE_DEFAULT, h.acl) != 0) throw OSError(errno, path);
  }
}

// ---- inode flags ----

namespace {

struct FlagMap {
  uint32_t bsd;
  unsigned long linux_flag;
};
// The one fixed table between BSD-style bits and Linux inode flags (get reports the
// UF_ bits; set also accepts the SF_ forms of immutable and append-only).
constexpr FlagMap kFlagTable[] = {
    {UF_NODUMP, FS_NODUMP_FL},
    {UF_IMMUTABLE, FS_IMMUTABLE_FL},
    {UF_APPEND, FS_APPEND_FL},
    {UF_COMPRESSED, FS_COMPR_FL},
};
constexpr FlagMap kFlagAliases[] = {
    {SF_IMMUTABLE, FS_IMMUTABLE_FL},
    {SF_APPEND, FS_APPEND_FL},
};

// The bits that set_flags may change; it keeps all others as the file has them.
unsigned long all_mapped_linux_flags() {
  unsigned long m = 0;
  for (const auto& f : kFlagTable) m |= f.linux_flag;
  return m;
}

// Errors by which a file system says it has no inode flags, as opposed to a real failure such as
// EIO.
bool flags_unsupported(int err) { return err == ENOTTY || err == ENOTSUP || err == EINVAL || err == ENOSYS; }

// Opens a regular file or directory for the flag ioctls without following a link.
FileDescriptor open_for_flags(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place, and
  // O_NOFOLLOW makes it fail on a link.
  FileDescriptor fd(os::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY), path);
  if (!fd) throw OSError(errno, path);
  return fd;
}

}  // namespace

uint32_t get_flags(const std::string& path, const struct ::stat& st, std::optional<int> fd) {
  // Other kinds are turned away before the open, since opening a device can have effects of its
  // own.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
  // Stays empty when the caller passes a descriptor, so the reset below never closes the caller's
  // file.
  FileDescriptor own = fd ? FileDescriptor() : open_for_flags(path);
  int f = fd ? *fd : own.get();
  int lf = 0;
  int rc = ::ioctl(f, FS_IOC_GETFLAGS, &lf);
  // Saved before own.reset(), whose close may change errno.
  int err = errno;
  own.reset();
  if (rc < 0) {
    if (flags_unsupported(err)) return 0;
    throw OSError(err, path);
  }
  uint32_t out = 0;
  // Bits add up: a file that is both immutable and marked nodump gives 0x2 | 0x1 = 0x3. Inode
  // flags outside the table are not reported.
  for (const auto& m : kFlagTable)
    if (static_cast<unsigned long>(lf) & m.linux_flag) out |= m.bsd;
  return out;
}

void set_flags(const std::string& path, uint32_t bsd_flags, std::optional<int> fd) {
  FileDescriptor own;
  if (!fd) {
    struct ::stat st;
    if (os::lstat(path, &st) < 0) throw OSError(errno, path);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    own = open_for_flags(path);
  }
  int f = fd ? *fd : own.get();
  unsigned long wanted = 0;
  for (const auto& m : kFlagTable)
    if (bsd_flags & m.bsd) wanted |= m.linux_flag;
  // Both forms lead to the same inode flag, so UF_IMMUTABLE, SF_IMMUTABLE or the two together ask
  // for FS_IMMUTABLE_FL once.
  for (const auto& m : kFlagAliases)
    if (bsd_flags & m.bsd) wanted |= m.linux_flag;
  int lf = 0;
  int rc = ::ioctl(f, FS_IOC_GETFLAGS, &lf);
  int err = errno;
  if (rc == 0) {
    // Mapped bits are cleared and then set as wanted, so a flag missing from bsd_flags is removed
    // from the file, while unmapped ones survive.
    int nf = static_cast<int>((static_cast<unsigned long>(lf) & ~all_mapped_linux_flags()) | wanted);
    // Nothing is written when nothing would change, which spares a call that can be refused for
    // lack of privilege.
    rc = nf == lf ? 0 : ::ioctl(f, FS_IOC_SETFLAGS, &nf);
    err = errno;
  }
  own.reset();
  if (rc < 0) {
    // A file system without flags is fine as long as none were asked for; a wanted flag that
    // cannot be set is an error.
    if (flags_unsupported(err) && wanted == 0) return;
    throw OSError(err, path);
  }
}

}  // namespace zelk::platform
