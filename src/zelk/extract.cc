#include "zelk/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zelk/backup_errors.h"
#include "zelk/progress.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/text.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/linux.h"
#include "zelk/platform/os.h"
#include "zelk/platform/posix.h"
#include "zelk/xattr.h"

namespace zelk {

namespace {

ErrorRegistration<IncompatibleFilesystemEncodingError> reg_ifee("Archive.IncompatibleFilesystemEncodingError");

// Text is bytes; the only name the file system cannot hold is one with a NUL byte.
constexpr const char* kFsEncoding = "utf-8";

using Fd = platform::FileDescriptor;

// Calls f on each "/"-separated piece of `path`, empty ones included.
template <class F>
void for_each_piece(std::string_view path, F&& f) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    f(path.substr(pos, end - pos));
    pos = end + 1;
  }
}

// The components that name something ("" and "." dropped).
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for_each_piece(path, [&](std::string_view c) {
    if (!c.empty() && c != ".") out.emplace_back(c);
  });
  return out;
}

std::string join_path(const std::string& dir, std::string_view rel) {
  if (dir.empty()) return std::string(rel);
  if (dir.back() == '/') return dir + std::string(rel);
  return dir + "/" + std::string(rel);
}

// An item's place beneath the destination.
struct Target {
  std::string full;                // destination joined with the item path (for messages)
  std::string rel;                 // normalised path relative to the destination ("." for itself)
  std::vector<std::string> comps;  // its components
  std::string name() const { return comps.empty() ? "." : comps.back(); }
};

Target make_target(const std::string& dest, std::string_view path) {
  Target t;
  t.full = join_path(dest, path);
  t.comps = components(path);
  t.rel.reserve(path.size());
  for (const auto& c : t.comps) {
    if (!t.rel.empty()) t.rel += '/';
    t.rel += c;
  }
  if (t.rel.empty()) t.rel = ".";
  return t;
}

// Opens `name` in `dir` as a directory, never through a symbolic link; with `create`, a
// missing one is made (mode 0777 reduced by the umask). Throws OSError naming `shown()`.
template <class Shown>
Fd open_dir_at(int dir, const std::string& name, bool create, Shown&& shown) {
  int fd = os::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    if (os::mkdirat(dir, name, 0777) < 0 && errno != EEXIST) throw OSError(errno, shown());
    fd = os::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }
  if (fd < 0) {
    int err = errno;
    // A link opened with O_NOFOLLOW|O_DIRECTORY may report ENOTDIR; say what it is.
    struct ::stat st;
    if (os::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    throw OSError(err, shown());
  }
  return Fd(fd);
}

std::string shown_path(const std::string& dest, const std::vector<std::string>& comps, size_t n) {
  std::string p = dest;
  for (size_t i = 0; i < n; ++i) p = join_path(p, comps[i]);
  return p;
}

// A directory descriptor that is either the chain's (borrowed) or opened for one use.
struct DirRef {
  Fd owned;
  int fd = -1;
};

}  // namespace

struct ExtractDirChain::Impl {
  // The deepest levels that keep their descriptors, and the spacing of those kept above them:
  // going back up reopens at most kStride - 1 levels.
  static constexpr size_t kWindow = 64;
  static constexpr size_t kStride = 64;
  struct Entry {
    std::string name;
    Fd fd;  // closed for levels outside the window that fall between the kept ones
  };

  std::string dest;
  Fd root;
  std::vector<Entry> entries;  // entries[i]: the directory of the first i + 1 components

  int root_fd(const std::string& d) {
    if (root.get() < 0 || d != dest) {
      entries.clear();
      root = Fd();
      int fd = os::open(d, O_RDONLY | O_DIRECTORY);
      if (fd < 0) throw OSError(errno, d);
      root = Fd(fd);
      dest = d;
    }
    return root.get();
  }
  int fd_of_level(size_t n) const { return n == 0 ? root.get() : entries[n - 1].fd.get(); }
  size_t common_prefix(const std::vector<std::string>& comps, size_t n) const {
    size_t k = 0;
    while (k < n && k < entries.size() && entries[k].name == comps[k]) ++k;
    return k;
  }

  // Makes the chain the first `n` of `comps` beneath `d` and returns that directory's
  // descriptor (the chain's). Missing levels are made with `create`; a failure throws
  // OSError naming the level that failed and leaves the chain at the levels that opened.
  int descend(const std::string& d, const std::vector<std::string>& comps, size_t n, bool create) {
    root_fd(d);
    entries.resize(common_prefix(comps, n));
    // Levels that lost their descriptors are opened again from the deepest one kept.
    while (!entries.empty() && entries.back().fd.get() < 0) entries.pop_back();
    for (size_t i = entries.size(); i < n; ++i) {
      Fd fd = open_dir_at(fd_of_level(i), comps[i], create, [&] { return shown_path(d, comps, i + 1); });
      entries.push_back(Entry{comps[i], std::move(fd)});
      // The level leaving the window keeps its descriptor only at the stride.
      if (entries.size() > kWindow) {
        size_t out = entries.size() - kWindow - 1;
        if ((out + 1) % kStride != 0) entries[out].fd = Fd();
      }
    }
    return fd_of_level(n);
  }

  // The directory of the first `n` of `comps` beneath `d`, leaving the chain as it is:
  // opened from the deepest level of the chain that it shares.
  DirRef lookup(const std::string& d, const std::vector<std::string>& comps, size_t n) {
    root_fd(d);
    size_t k = common_prefix(comps, n);
    while (k > 0 && fd_of_level(k) < 0) --k;
    DirRef ref;
    ref.fd = fd_of_level(k);
    for (size_t i = k; i < n; ++i) {
      ref.owned = open_dir_at(ref.fd, comps[i], false, [&] { return shown_path(d, comps, i + 1); });
      ref.fd = ref.owned.get();
    }
    return ref;
  }
};

ExtractDirChain::ExtractDirChain() : impl_(std::make_unique<Impl>()) {}
ExtractDirChain::~ExtractDirChain() = default;

namespace {

using DirChain = ExtractDirChain::Impl;

size_t parent_depth(const Target& t) { return t.comps.empty() ? 0 : t.comps.size() - 1; }

// Removes whatever stands at the target (a directory only when empty); every failure is ignored.
void remove_existing(DirChain& chain, const std::string& dest, const Target& t) {
  if (t.comps.empty()) return;
  try {
    int parent = chain.descend(dest, t.comps, parent_depth(t), false);
    struct ::stat st;
    if (os::fstatat(parent, t.name(), &st, AT_SYMLINK_NOFOLLOW) < 0) return;
    os::unlinkat(parent, t.name(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  } catch (const OSError&) {
  }
}

bool all_zero(std::string_view data) {
  return !data.empty() && data[0] == '\0' && std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0;
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = os::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The contents of one item, fetched at most once. The caller preloaded them, and a remote
// repository keeps preloaded chunks until they are claimed, so a member that fails claims
// (and drops) the rest, and its group is marked spent for the member tried next.
class Contents {
 public:
  Contents(const ExtractSource& src, const Item& item, ExtractHardLinks* hlm)
      : src_(src),
        item_(item),
        hlm_(hlm),
        preloaded_(!(item.has_hlid() && hlm && hlm->spent_groups.count(item.hlid()))) {}
  // The next chunk's plaintext; none at the end (or for an item without chunks).
  std::optional<std::string> next() {
    if (!cursor_) {
      if (!item_.has_chunks() || item_.chunks().empty()) return std::nullopt;
      cursor_ = fetch_chunk_list(item_.chunks(), src_.fetch_many, preloaded_);
    }
    if (ended_) return std::nullopt;
    auto data = (*cursor_)();
    if (!data) ended_ = true;
    return data;
  }
  // After a failure of this member: claims what is left of its preloaded chunks and marks
  // its group spent.
  void failed() {
    if (!preloaded_) return;
    while (next()) {
    }
    if (item_.has_hlid() && hlm_) hlm_->spent_groups.insert(item_.hlid());
  }

 private:
  const ExtractSource& src_;
  const Item& item_;
  ExtractHardLinks* hlm_;
  bool preloaded_;
  std::optional<RepositoryInterface::ObjectCursor> cursor_;
  bool ended_ = false;
};

// Runs `body` (which reads `contents`); a per-item failure first settles the contents.
template <class Body>
void reading_contents(Contents& contents, Body&& body) {
  try {
    body();
  } catch (const BackupFailure&) {
    contents.failed();
    throw;
  }
}

void advance_progress(ProgressIndicatorPercent* pi, const Item& item, size_t n) {
  if (pi) pi->show(std::nullopt, static_cast<int64_t>(n), std::vector<std::string>{display_form(item.path())});
}

[[noreturn]] void size_inconsistency(int64_t size, int64_t total) {
  throw BackupError("Size inconsistency detected: size " + std::to_string(size) + ", chunks size " +
                    std::to_string(total));
}

void check_damaged(const Item& item) {
  if (item.has_chunks_healthy())
    throw BackupError("File has damaged (all-zero) chunks. Try running zelk check --repair.");
}

// The hard-link scope around the creation of a non-directory object: a later member of a
// group becomes a link to the member extracted first (`link`, unless nothing is written);
// otherwise `body` creates the object and, when it succeeds, the item is remembered as `as`.
template <class Link, class Body>
void hardlink_scope(const Item& item, ExtractHardLinks* hlm, const std::string& as, Link&& link, Body&& body) {
  if (item.has_hlid()) {
    ZELK_CHECK(hlm != nullptr, "an item with an hlid needs the hard-link map");
    if (auto first = hlm->retrieve(item.hlid())) {
      link(*first);
      return;
    }
  }
  body();
  if (item.has_hlid()) hlm->remember(item.hlid(), as);
}

timespec to_timespec(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(rem);
  return t;
}

// Where restore_attrs works: an open descriptor, or a name in an open directory.
struct AttrTarget {
  int fd = -1;
  int dirfd = -1;
  std::string name;
  std::string display;  // the path shown in messages
};

// A path that reaches dirfd/name without resolving anything but the last, unfollowed,
// component: the directory's own entry in /proc (for the calls that take only paths).
std::string pinned_path(const AttrTarget& t) {
  static const bool have_proc = os::access("/proc/self/fd", X_OK) == 0;
  if (!have_proc) return t.display;
  std::string p = "/proc/self/fd/" + std::to_string(t.dirfd);
  return t.name == "." ? p : p + "/" + t.name;
}

// Runs a path-taking platform call on `pinned`, reporting failures under the real path.
template <class F>
void with_display_path(const AttrTarget& t, F&& f) {
  try {
    f();
  } catch (const OSError& e) {
    if (e.filename() && *e.filename() != t.display) throw OSError(e.error_number(), t.display);
    throw;
  }
}

void restore_attrs_impl(const ExtractSource& src, const AttrTarget& t, const Item& item, bool symlink) {
  backup_io("attrs");
  const bool by_fd = t.fd >= 0;
  const std::string pinned = by_fd ? std::string() : pinned_path(t);

  // Ownership; -1 leaves an id as it is, and a refusal (not root) is no failure.
  auto [uid, gid] = get_item_uid_gid(item, src.numeric_ids, std::nullopt, std::nullopt, -1, -1);
  auto as_id = [](int64_t v) { return v < 0 || v > 0xFFFFFFFELL ? static_cast<uint32_t>(-1) : static_cast<uint32_t>(v); };
  if (uid >= 0 || gid >= 0) {
    if (by_fd)
      (void)os::fchown(t.fd, as_id(uid), as_id(gid));
    else
      (void)os::fchownat(t.dirfd, t.name, as_id(uid), as_id(gid), AT_SYMLINK_NOFOLLOW);
  }

  // Extended attributes come after the owner change (which drops file capabilities) and
  // before the mode, which may take away the owner's right to set them. The kernel's own form
  // of the ACLs, which older archives carry among them, is left to the ACL step below.
  if (!src.noxattrs && item.has_xattrs() && !item.xattrs().empty()) {
    xattr::XattrMap m;
    m.reserve(item.xattrs().size());
    for (const auto& [k, v] : item.xattrs())
      if (!xattr::is_acl_attribute(k)) m.emplace_back(Bytes(k), Bytes(v));
    bool warning = by_fd ? xattr::set_all(t.fd, m) : xattr::set_all(pinned, m, false);
    if (warning) set_ec(EXIT_WARNING);
  }

  if (item.has_mode()) {
    mode_t mode = static_cast<mode_t>(item.mode()) & 07777;
    if (by_fd) {
      if (os::fchmod(t.fd, mode) < 0) throw OSError(errno, t.display);
    } else if (!symlink) {
      if (os::fchmodat(t.dirfd, t.name, mode, AT_SYMLINK_NOFOLLOW) < 0) {
        int err = errno;
        if (err != ENOTSUP && err != EOPNOTSUPP) throw OSError(err, t.display);
        // The mode of a link cannot be changed: it keeps its own. Anything else without a
        // no-follow chmod (no /proc) has its mode set by name.
        struct ::stat st;
        if (os::fstatat(t.dirfd, t.name, &st, AT_SYMLINK_NOFOLLOW) < 0) throw OSError(errno, t.display);
        if (!S_ISLNK(st.st_mode) && os::fchmodat(t.dirfd, t.name, mode, 0) < 0)
          throw OSError(errno, t.display);
      }
    }
  }

  if (!src.noacls) {
    platform::AclMap acls;
    if (item.has_acl_access()) acls["acl_access"] = Bytes(item.acl_access());
    if (item.has_acl_default()) acls["acl_default"] = Bytes(item.acl_default());
    if (!acls.empty()) {
      if (by_fd)
        platform::acl_set(t.display, acls, src.numeric_ids, t.fd);
      else
        with_display_path(t, [&] { platform::acl_set(pinned, acls, src.numeric_ids); });
    }
  }

  if (item.has_mtime()) {
    int64_t atime = item.has_atime() ? item.atime() : item.mtime();
    auto set_times = [&](int64_t a, int64_t m) {
      timespec ts[2] = {to_timespec(a), to_timespec(m)};
      if (by_fd)
        (void)os::futimens(t.fd, ts);
      else
        (void)os::utimensat(t.dirfd, t.name, ts, AT_SYMLINK_NOFOLLOW);
    };
    // Where setting the modification time earlier than the birth time moves the birth
    // time, this order restores both.
    if (item.has_birthtime()) set_times(atime, item.birthtime());
    set_times(atime, item.mtime());
  }

  if (!src.noflags && item.has_bsdflags()) {
    try {
      if (by_fd)
        platform::set_flags(t.display, static_cast<uint32_t>(item.bsdflags()), t.fd);
      else
        platform::set_flags(pinned, static_cast<uint32_t>(item.bsdflags()));
    } catch (const OSError&) {
    }
  }
}

// Ends a written file at `length` (truncating there gives a file ending in a hole its full
// length), restores its attributes and closes it; then the size and damage checks. A file
// written from its start without a hole is `length` long already (`truncate` false).
void finish_file(const ExtractSource& src, const Item& item, Fd& fd, const std::string& full, off_t length,
                 bool truncate = true) {
  backup_io("truncate_and_attrs").run([&] {
    if (truncate && os::ftruncate(fd.get(), length) < 0) throw OSError(errno, full);
    restore_attrs_impl(src, AttrTarget{fd.get(), -1, {}, full}, item, false);
  });
  backup_io("truncate_and_attrs").run([&] { fd.close(full); });
  if (item.has_size() && item.size() != length) size_inconsistency(item.size(), length);
  check_damaged(item);
}

// Everything one extraction call works with.
struct Extraction {
  const ExtractSource& src;
  const Item& item;
  const ExtractOptions& opts;
  Target t;
  DirChain& chain;

  void link_to_first(int parent, const std::string& first_rel) {
    backup_io("link").run([&] {
      Target first = make_target(src.cwd, first_rel);
      if (first.comps.empty()) throw OSError(EISDIR, first.full, t.full);
      DirRef first_parent = chain.lookup(src.cwd, first.comps, parent_depth(first));
      if (os::linkat(first_parent.fd, first.name(), parent, t.name(), 0) < 0)
        throw OSError(errno, first.full, t.full);
    });
  }

  // The parent's descriptor, borrowed from the chain: valid until the next chain call.
  int make_parents() {
    return backup_io("makedirs").run([&] { return chain.descend(src.cwd, t.comps, parent_depth(t), true); });
  }

  void regular_file() {
    Contents contents(src, item, opts.hlm);
    int parent = -1;
    // A member that will be linked has nothing preloaded of its own.
    const bool linked = item.has_hlid() && opts.hlm && opts.hlm->retrieve(item.hlid());
    if (linked)
      parent = make_parents();
    else
      reading_contents(contents, [&] { parent = make_parents(); });
    hardlink_scope(
        item, opts.hlm, t.rel, [&](const std::string& first) { link_to_first(parent, first); },
        [&] { reading_contents(contents, [&] { write_file(parent, contents); }); });
  }

  Fd open_file(int parent) {
    return backup_io("open").run([&] {
      int f = os::openat(parent, t.name(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
      if (f < 0) throw OSError(errno, t.full);
      return Fd(f);
    });
  }

  void write_file(int parent, Contents& contents) {
    Fd fd = open_file(parent);
    InfoActivity activity([this, &fd] { return extract_file_report(display_form(item.path()), fd.get()); });
    while (auto data = contents.next()) {
      advance_progress(opts.pi, item, data->size());
      backup_io("write").run([&] {
        if (opts.sparse && all_zero(*data)) {
          if (os::lseek(fd.get(), static_cast<off_t>(data->size()), SEEK_CUR) < 0) throw OSError(errno, t.full);
        } else {
          write_all(fd.get(), *data, t.full);
        }
      });
    }
    off_t length = backup_io("truncate_and_attrs").run([&] {
      off_t pos = os::lseek(fd.get(), 0, SEEK_CUR);
      if (pos < 0) throw OSError(errno, t.full);
      return pos;
    });
    finish_file(src, item, fd, t.full, length);
  }

  void directory() {
    int parent = make_parents();
    backup_io.run([&] {
      if (os::mkdirat(parent, t.name(), 0777) < 0 && errno != EEXIST) throw OSError(errno, t.full);
      if (!opts.restore_attrs) return;
      int d = os::openat(parent, t.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (d < 0) throw OSError(errno, t.full);
      Fd dir(d);
      restore_attrs_impl(src, AttrTarget{dir.get(), -1, {}, t.full}, item, false);
    });
  }

  // Symbolic links, FIFOs and devices: made by `create` in the parent, attributes by name.
  template <class Create>
  void by_name(Create&& create, bool symlink) {
    int parent = make_parents();
    backup_io.run([&] {
      hardlink_scope(
          item, opts.hlm, t.rel, [&](const std::string& first) { link_to_first(parent, first); },
          [&] {
            if (create(parent, t.name()) < 0) throw OSError(errno, t.full);
            restore_attrs_impl(src, AttrTarget{-1, parent, t.name(), t.full}, item, symlink);
          });
    });
  }

  void run(mode_t mode) {
    if (S_ISREG(mode)) {
      regular_file();
    } else if (S_ISDIR(mode)) {
      directory();
    } else if (S_ISLNK(mode)) {
      const std::string target = item.has_target() ? item.target() : std::string();
      by_name([&](int dirfd, const std::string& name) { return os::symlinkat(target, dirfd, name); }, true);
    } else if (S_ISFIFO(mode)) {
      // Created private; restore_attrs sets the archived mode.
      by_name([](int dirfd, const std::string& name) { return os::mkfifoat(dirfd, name, 0600); }, false);
    } else {
      dev_t rdev = item.has_rdev() ? static_cast<dev_t>(item.rdev()) : 0;
      by_name([&](int dirfd, const std::string& name) { return os::mknodat(dirfd, name, (mode & S_IFMT) | 0600, rdev); },
              false);
    }
  }
};

void extract_without_writing(const ExtractSource& src, const Item& item, const ExtractOptions& opts) {
  hardlink_scope(
      item, opts.hlm, std::string(), [](const std::string&) {},
      [&] {
        if (!item.has_chunks()) return;
        Contents contents(src, item, opts.hlm);
        reading_contents(contents, [&] {
          int64_t total = 0;
          if (opts.to_stdout) std::fflush(stdout);
          while (auto data = contents.next()) {
            advance_progress(opts.pi, item, data->size());
            if (opts.to_stdout) os::write_all(STDOUT_FILENO, *data);
            total += static_cast<int64_t>(data->size());
          }
          if (opts.to_stdout) std::fflush(stdout);
          if (item.has_size() && item.size() != total) size_inconsistency(item.size(), total);
        });
      });
  check_damaged(item);
}

}  // namespace

RepositoryInterface::ObjectCursor fetch_chunk_list(const ChunkList& chunks, FetchManyFn fetch, bool is_preloaded) {
  static constexpr size_t kSlice = 4096;
  struct State {
    const ChunkList& chunks;
    FetchManyFn fetch;
    bool is_preloaded;
    size_t fetched = 0, left = 0;  // chunks asked for so far; of those, not yet handed out
    RepositoryInterface::ObjectCursor slice;
  };
  auto st = std::make_shared<State>(State{chunks, std::move(fetch), is_preloaded, 0, 0, {}});
  return [st]() -> std::optional<std::string> {
    if (st->left == 0) {
      const size_t n = std::min(kSlice, st->chunks.size() - st->fetched);
      if (n == 0) return std::nullopt;
      std::vector<std::string> ids;
      ids.reserve(n);
      for (size_t i = st->fetched; i < st->fetched + n; ++i) ids.emplace_back(st->chunks[i].id());
      st->fetched += n;
      st->left = n;
      st->slice = st->fetch(std::move(ids), st->is_preloaded);
    }
    std::optional<std::string> data = st->slice();
    ZELK_CHECK(data.has_value(), "a chunk fetch ended early");
    --st->left;
    return data;
  };
}

bool is_path_safe(std::string_view path) {
  if (!path.empty() && path[0] == '/') return false;
  bool safe = true;
  for_each_piece(path, [&](std::string_view c) { safe = safe && c != ".."; });
  return safe;
}

std::pair<int64_t, int64_t> get_item_uid_gid(const Item& item, bool numeric, std::optional<int64_t> uid_forced,
                                             std::optional<int64_t> gid_forced, int64_t uid_default,
                                             int64_t gid_default) {
  auto choose = [&](std::optional<int64_t> forced, std::optional<int64_t> by_name, bool has_id, int64_t id,
                    int64_t dflt) -> int64_t {
    if (forced) return *forced;
    if (!numeric && by_name) return *by_name;
    if (has_id && id >= 0) return id;
    return dflt;
  };
  std::optional<int64_t> uid_by_name, gid_by_name;
  if (!numeric && !uid_forced && item.has_user())
    if (auto u = platform::user2uid(item.user())) uid_by_name = static_cast<int64_t>(*u);
  if (!numeric && !gid_forced && item.has_group())
    if (auto g = platform::group2gid(item.group())) gid_by_name = static_cast<int64_t>(*g);
  int64_t uid = choose(uid_forced, uid_by_name, item.has_uid(), item.has_uid() ? item.uid() : -1, uid_default);
  int64_t gid = choose(gid_forced, gid_by_name, item.has_gid(), item.has_gid() ? item.gid() : -1, gid_default);
  return {uid, gid};
}

namespace {

// The checks made before anything is touched; the item's type.
mode_t checked_item_mode(const ExtractSource& src, const Item& item) {
  const std::string& path = item.path();
  if (!is_path_safe(path)) throw ExtractError("Path should be relative and local");
  if (path.find('\0') != std::string::npos)
    throw IncompatibleFilesystemEncodingError(join_path(src.cwd, path), kFsEncoding);
  // Checked before anything is removed, so that an item that cannot be made destroys nothing.
  const mode_t mode = item.has_mode() ? static_cast<mode_t>(item.mode()) : 0;
  if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode) && !S_ISFIFO(mode) && !S_ISCHR(mode) && !S_ISBLK(mode))
    throw ExtractError("Unknown archive item type " + std::to_string(item.has_mode() ? item.mode() : 0));
  if (S_ISLNK(mode) && item.has_target() && item.target().find('\0') != std::string::npos)
    throw IncompatibleFilesystemEncodingError(item.target(), kFsEncoding);
  return mode;
}

}  // namespace

void extract_item(const ExtractSource& src, const Item& item, const ExtractOptions& opts) {
  if (opts.dry_run || opts.to_stdout) {
    extract_without_writing(src, item, opts);
    return;
  }
  const mode_t mode = checked_item_mode(src, item);
  Target t = make_target(src.cwd, item.path());

  std::optional<ExtractDirChain> own_chain;
  if (!opts.dirs) own_chain.emplace();
  DirChain& chain = opts.dirs ? opts.dirs->impl() : own_chain->impl();
  chain.root_fd(src.cwd);  // a destination that cannot be opened aborts
  Extraction x{src, item, opts, std::move(t), chain};
  remove_existing(chain, src.cwd, x.t);
  x.run(mode);
}

ExtractOpenedFile open_for_contents(const ExtractSource& src, const Item& item, const ExtractOptions& opts) {
  ZELK_CHECK(!opts.dry_run && !opts.to_stdout && !item.has_hlid(), "open_for_contents: a plain file write");
  const mode_t mode = checked_item_mode(src, item);
  ZELK_CHECK(S_ISREG(mode), "open_for_contents: a regular file");
  ZELK_CHECK(opts.dirs != nullptr, "open_for_contents: the caller's directory chain");
  DirChain& chain = opts.dirs->impl();
  chain.root_fd(src.cwd);
  Extraction x{src, item, opts, make_target(src.cwd, item.path()), chain};
  // Usually nothing stands there yet: one exclusive create, no stat for the removal step.
  // Anything there (a link included: O_EXCL never follows one) is removed as ever.
  int parent = x.make_parents();
  Fd fd(os::openat(parent, x.t.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd) {
    const int err = errno;
    if (err != EEXIST) backup_io("open").run([&] { throw OSError(err, x.t.full); });
    remove_existing(chain, src.cwd, x.t);
    parent = x.make_parents();
    fd = x.open_file(parent);
  }
  ExtractOpenedFile f;
  f.fd_ = std::move(fd);
  f.full_ = x.t.full;
  return f;
}

bool write_contents_at(const ExtractOpenedFile& f, int64_t offset, std::string_view data, bool sparse) {
  if (sparse && all_zero(data)) return false;  // a hole: the final truncation gives the length
  backup_io("write").run([&] {
    while (!data.empty()) {
      ssize_t n = os::pwrite(f.fd(), data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OSError(errno, f.full());
      }
      data.remove_prefix(static_cast<size_t>(n));
      offset += n;
    }
  });
  return true;
}

void finish_contents(const ExtractSource& src, const Item& item, ExtractOpenedFile& f, int64_t length,
                     bool holes) {
  Fd fd(std::move(f.fd_));
  finish_file(src, item, fd, f.full_, static_cast<off_t>(length), holes);
}

std::optional<Item> reenter_directory(const ExtractSource& src, const std::string& path, ExtractDirChain& dirs) {
  if (!is_path_safe(path) || path.find('\0') != std::string::npos) return std::nullopt;
  const Target t = make_target(src.cwd, path);
  if (t.comps.empty()) return std::nullopt;
  try {
    DirChain& chain = dirs.impl();
    DirRef parent = chain.lookup(src.cwd, t.comps, parent_depth(t));
    struct ::stat st;
    if (os::fstatat(parent.fd, t.name(), &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    Item dir;
    dir.set_path(path);
    dir.set_mode(static_cast<int64_t>(st.st_mode));
    dir.set_atime(static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec);
    dir.set_mtime(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    if ((st.st_mode & S_IRWXU) != S_IRWXU) {
      const mode_t open_mode = (st.st_mode & 07777) | S_IRWXU;
      // Known to be a directory: where a no-follow chmod is missing, by name is as good.
      if (os::fchmodat(parent.fd, t.name(), open_mode, AT_SYMLINK_NOFOLLOW) < 0 &&
          (errno == ENOTSUP || errno == EOPNOTSUPP))
        (void)os::fchmodat(parent.fd, t.name(), open_mode, 0);
    }
    return dir;
  } catch (const OSError&) {
    return std::nullopt;
  }
}

void restore_attrs(const ExtractSource& src, const std::string& path, const Item& item, bool symlink,
                   std::optional<int> fd) {
  if (fd) {
    restore_attrs_impl(src, AttrTarget{*fd, -1, {}, path}, item, symlink);
    return;
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "/") name = ".";
  if (path.find('\0') != std::string::npos) throw OSError(EINVAL, path);
  int d = os::open(dir, O_RDONLY | O_DIRECTORY);
  if (d < 0) throw OSError(errno, dir);
  Fd dirfd(d);
  restore_attrs_impl(src, AttrTarget{-1, dirfd.get(), name, path}, item, symlink);
}

}  // namespace zelk
