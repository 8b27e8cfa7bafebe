/*
 * Provides host identity, durable writes and atomic file replacement. The host id joins the
 * resolved host name with a node number from a network card, the machine id or random bytes, and
 * is computed once per process. SaveFile writes through a SyncFile to a temporary in the target's
 * directory; commit() syncs and closes it, renames it over the target and syncs the directory, in
 * that order. The host id and process id are part of the temporary's name, which lets a later
 * SaveFile find and remove leftovers of dead processes on the same host.
 */
#include "zelk/platform/base.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/text.h"
#include "zelk/platform/dir.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"

namespace zelk::platform {

// Linux reports a missing extended attribute as ENODATA; systems that define ENOATTR have their
// own code for it.
int enoattr() {
#ifdef ENOATTR
  return ENOATTR;
#else
  return ENODATA;
#endif
}

namespace {

std::string system_hostname() {
  // The buffer is zeroed and gethostname() is told one byte less than its size, so the result is
  // terminated even if the name was cut. A failure gives an empty string.
  char buf[HOST_NAME_MAX + 2] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Parses "aa:bb:cc:dd:ee:ff"; nullopt unless six hex octets.
std::optional<uint64_t> parse_mac(std::string text) {
  // The files read for this end in a newline, which would break the length check: six pairs and
  // five colons are 17 characters.
  text = std::string(strip(text));
  if (text.size() != 17) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    char hex[3] = {text[i * 3], text[i * 3 + 1], 0};
    char* end = nullptr;
    unsigned long b = std::strtoul(hex, &end, 16);
    if (end != hex + 2) return std::nullopt;
    // The first octet ends up in bits 40 to 47, where the flag constants below expect it.
    v = (v << 8) | b;
  }
  return v;
}

// A file that cannot be opened and one that cannot be read both give nullopt, so callers simply go
// on to their next source.
std::optional<std::string> read_small_file(const std::string& path) {
  FileDescriptor fd(os::open(path, O_RDONLY), path);
  if (!fd) return std::nullopt;
  try {
    return os::read_up_to(fd.get(), 4096);
  } catch (const OSError&) {
    return std::nullopt;
  }
}

// The lowest bit of a MAC's first octet marks a group address and the next one a locally
// administered address. In the 48-bit number these are bits 40 and 41.
constexpr uint64_t kMulticastBit = uint64_t{1} << 40;
constexpr uint64_t kLocalBit = uint64_t{1} << 41;
constexpr uint64_t kNodeMask = (uint64_t{1} << 48) - 1;

}  // namespace

namespace detail {

// Sources are tried from most to least stable: a card's globally assigned address, the first
// locally administered one, a hash of the machine id, and last random bytes.
uint64_t node_from(const std::string& net_dir, const std::vector<std::string>& machine_id_files) {
  std::vector<std::string> names;
  // Best effort: a listing that fails gives what it had.
  if (auto d = DirListing::try_open(net_dir)) {
    try {
      while (auto e = d->next())
        if (e->name != "lo") names.push_back(std::move(e->name));
    } catch (const OSError&) {
    }
  }
  // Directory order can change between boots. Sorting makes the same card win each time.
  std::sort(names.begin(), names.end());
  std::optional<uint64_t> local;
  for (const auto& n : names) {
    auto text = read_small_file(net_dir + "/" + n + "/address");
    if (!text) continue;
    auto mac = parse_mac(*text);
    if (!mac || *mac == 0 || (*mac & kMulticastBit)) continue;
    // A global address ends the search at once. A local one is only remembered, since a later card
    // may still have a global address.
    if (!(*mac & kLocalBit)) return *mac;
    if (!local) local = mac;
  }
  if (local) return *local;
  // No network card: derive a stable number from the machine id, so that this host's
  // identity (and with it the recognition of its own stale locks) survives restarts.
  for (const auto& f : machine_id_files) {
    auto text = read_small_file(f);
    if (!text) continue;
    std::string id(strip(*text));
    if (id.empty()) continue;
    // The fixed text in front makes the digest differ from a plain hash of the machine id.
    std::string msg = "zelk host id\n" + id;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (EVP_Digest(msg.data(), msg.size(), md, &mdlen, EVP_sha256(), nullptr) != 1) break;
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | md[i];
    // No single card uses a group address, so the set bit keeps derived numbers apart from real
    // ones: a first octet of 0x02 becomes 0x03.
    return (v & kNodeMask) | kMulticastBit;
  }
  unsigned char rnd[6] = {0};
  RAND_bytes(rnd, sizeof rnd);
  uint64_t v = 0;
  for (unsigned char c : rnd) v = (v << 8) | c;
  return (v & kNodeMask) | kMulticastBit;
}

// A non-empty override is used unchanged. Otherwise "box.lan" and 5 give "box.lan@5".
std::string hostid_for(const char* env_value, const std::string& fq, uint64_t node) {
  if (env_value && *env_value) return env_value;
  return fq + "@" + std::to_string(node);
}

}  // namespace detail

// Cut at the first dot: "box.lan" gives "box".
const std::string& hostname() {
  static const std::string h = [] {
    std::string n = system_hostname();
    size_t dot = n.find('.');
    return dot == std::string::npos ? n : n.substr(0, dot);
  }();
  return h;
}

// Asks the resolver for the canonical name. If the lookup fails, the system's own name is used, so
// this does not throw for a host without DNS.
const std::string& fqdn() {
  static const std::string f = [] {
    std::string name(strip(system_hostname()));
    if (name.empty() || name == "0.0.0.0") name = system_hostname();
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    if (name.find('\0') != std::string::npos || ::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0)
      return name;
    std::string out = name;
    for (auto* p = res; p; p = p->ai_next) {
      if (p->ai_canonname && *p->ai_canonname) {
        // Copied into a string because freeaddrinfo() releases the memory it points to.
        out = p->ai_canonname;
        break;
      }
    }
    ::freeaddrinfo(res);
    return out;
  }();
  return f;
}

// Computed once, so even a random number stays the same for the life of the process.
uint64_t node_number() {
  static const uint64_t n = detail::node_from("/sys/class/net", {"/etc/machine-id", "/var/lib/dbus/machine-id"});
  return n;
}

// The environment variable is read on the first call only; changing it later has no effect.
const std::string& hostid() {
  static const std::string h = detail::hostid_for(std::getenv("ZELK_HOST_ID"), fqdn(), node_number());
  return h;
}

ProcessId get_process_id() { return ProcessId{hostid(), ::getpid(), 0}; }

void fdatasync(int fd) {
  if (os::fdatasync(fd) < 0) throw OSError::for_fd(errno, fd);
}

// Creating or renaming a file changes its directory, and only syncing the directory makes that
// change survive a crash.
void sync_dir(const std::string& path) {
  FileDescriptor fd(os::open(path, O_RDONLY | O_DIRECTORY), path);
  if (!fd) throw OSError(errno, path);
  int rc = os::fsync(fd.get());
  // Saved first, because closing the descriptor may overwrite errno. EINVAL is accepted below
  // since some file systems cannot sync a directory.
  int err = errno;
  fd.reset();
  if (rc < 0 && err != EINVAL) throw OSError(err, path);
}

// Advice is a hint, so an unknown word is ignored and the call's result is dropped. A length of 0
// means up to the end of the file.
void safe_fadvise(int fd, off_t offset, off_t len, std::string_view advice) {
  int a;
  if (advice == "DONTNEED") a = POSIX_FADV_DONTNEED;
  else if (advice == "WILLNEED") a = POSIX_FADV_WILLNEED;
  else if (advice == "SEQUENTIAL") a = POSIX_FADV_SEQUENTIAL;
  else if (advice == "RANDOM") a = POSIX_FADV_RANDOM;
  else if (advice == "NOREUSE") a = POSIX_FADV_NOREUSE;
  else if (advice == "NORMAL") a = POSIX_FADV_NORMAL;
  else return;
  (void)::posix_fadvise(fd, offset, len, a);
}

namespace {
constexpr size_t kSyncFileBuffer = 65536;
// Bytes written after which the kernel is asked to begin writing them to the disk: a large
// file's sync then waits for the last few MiB only, not for all it holds (a 500 MB segment).
constexpr uint64_t kWritebackStart = uint64_t{8} << 20;

// "a" gives ".", "/a" gives "/" and "/x/y" gives "/x".
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
}  // namespace

// A descriptor passed in is owned from here on. Without one the file must not exist yet, as O_EXCL
// makes open fail with EEXIST.
SyncFile::SyncFile(std::string path, std::optional<int> fd, bool binary) : path_(std::move(path)), binary_(binary) {
  if (fd) {
    fd_.reset(*fd);
  } else {
    fd_.reset(os::open(path_, O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (!fd_) throw OSError(errno, path_);
  }
}

// A destructor must not throw, so errors are lost here. Callers that need to know whether the data
// reached the disk have to call close() themselves.
SyncFile::~SyncFile() {
  if (!fd_) return;
  try {
    close();
  } catch (const Exception&) {
  }
}

void SyncFile::flush() {
  if (buf_.empty()) return;
  std::string pending;
  // The buffer is emptied before the write, so data whose write failed is not written a second
  // time by a later flush.
  pending.swap(buf_);
  naming_file(path_, [&] { os::write_all(fd_.get(), pending); });
  written(pending.size());
}

// 128 full buffers of 65536 bytes reach the 8 MiB limit and start one writeback.
void SyncFile::written(size_t n) {
  unsynced_ += n;
  if (unsynced_ < kWritebackStart) return;
  unsynced_ = 0;
  // Only a start (pages already on their way are not waited for); sync() still makes the
  // data durable and reports any failure, so this one's result does not matter.
  (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// With 60000 bytes buffered, 10000 more cause a flush and are then buffered. 70000 more also cause
// a flush, but go straight to the file. Flushing first keeps the bytes in order.
void SyncFile::write(std::string_view data) {
  ZELK_CHECK(bool(fd_), "write to a closed SyncFile");
  if (buf_.size() + data.size() > kSyncFileBuffer) {
    flush();
    if (data.size() >= kSyncFileBuffer) {
      naming_file(path_, [&] { os::write_all(fd_.get(), data); });
      written(data.size());
      return;
    }
  }
  buf_.append(data);
}

void SyncFile::sync() {
  ZELK_CHECK(bool(fd_), "sync of a closed SyncFile");
  flush();
  naming_file(path_, [&] { platform::fdatasync(fd_.get()); });
  // Comes after the sync because the kernel can drop only pages already written to disk.
  safe_fadvise(fd_.get(), 0, 0, "DONTNEED");
}

// Every step runs even if an earlier one failed, so the descriptor is always given up, and the
// first error is thrown at the end. A second call does nothing.
void SyncFile::close() {
  if (!fd_) return;
  std::optional<OSError> first;
  try {
    sync();
  } catch (const OSError& e) {
    first = e;
    buf_.clear();
  }
  // Released before closing, so the destructor finds no descriptor and cannot close the number
  // again after it was reused.
  int fd = fd_.release();
  if (os::close(fd) < 0 && !first) first = OSError(errno, path_);
  try {
    sync_dir(dir_of(path_));
  } catch (const OSError& e) {
    if (!first) first = e;
  }
  if (first) throw *first;
}

namespace {
// A host id as part of a file name: "/" and "%" escaped, so the name stays one component.
std::string host_in_name(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == '/' || c == '%' || c == '\0') {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

// As local_pid_alive judges: only "no such process" means gone.
bool pid_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }
}  // namespace

std::string temp_owner_tag(std::string_view host, pid_t pid) {
  return host_in_name(host) + "." + std::to_string(pid) + "-";
}

std::optional<std::pair<std::string, pid_t>> temp_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  std::string_view owner = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  size_t dash = owner.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  owner = owner.substr(0, dash);
  size_t dot = owner.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == owner.size()) return std::nullopt;
  std::string_view digits = owner.substr(dot + 1);
  // Nine digits at most keep the value below the 32-bit limit, so the conversion cannot overflow.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, pid_t>(std::string(owner.substr(0, dot)), static_cast<pid_t>(std::stol(std::string(digits))));
}

void remove_stale_temporaries(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> stale;
  if (auto d = DirListing::try_open(dir)) {
    // Names hold the escaped host, so it is compared in that form. Process ids mean something only
    // on their own host, and a leftover whose id is in use again is kept.
    const std::string me = host_in_name(hostid());
    try {
      while (auto e = d->next()) {
        auto owner = temp_owner(e->name, prefix);
        if (owner && owner->first == me && pid_gone(owner->second)) stale.push_back(std::move(e->name));
      }
    } catch (const OSError&) {
    }
  }
  // Another process may remove the same leftover at the same time: a missing name is fine.
  for (const auto& name : stale) (void)os::unlink(dir + "/" + name);
}

// The temporary is created next to the target because rename() works only within one file system.
SaveFile::SaveFile(std::string path, bool binary, bool sweep) : path_(std::move(path)) {
  std::string dir = dir_of(path_);
  size_t slash = path_.rfind('/');
  std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // The temporary's name says whose it is, so that the next write of this file can remove the
  // leftovers of killed processes on this host, and only those.
  std::string prefix = base + "-";
  if (sweep) remove_stale_temporaries(dir, prefix);
  // The 8 and 4 in the check below are the random characters and ".tmp" that mkstemp_mode() adds.
  std::string owned = prefix + temp_owner_tag(hostid(), ::getpid());
  // A name too long for the file system keeps the plain form (never removed by the sweep).
  if (owned.size() + 8 + 4 <= NAME_MAX) prefix = owned;
  auto [fd, tmp] = mkstemp_mode(".tmp", prefix, dir, !binary, 0666);
  tmp_path_ = tmp;
  file_.emplace(tmp_path_, fd, binary);
}

// Without a commit() the temporary is removed and the target keeps its old contents.
SaveFile::~SaveFile() {
  if (done_) return;
  try {
    file_->close();
  } catch (const Exception&) {
  }
  try {
    safe_unlink(tmp_path_);
  } catch (const Exception&) {
  }
}

void SaveFile::commit() {
  ZELK_CHECK(!done_, "SaveFile committed twice");
  // Set before the first step: when commit() fails it cleans up itself, and the destructor must
  // not try again.
  done_ = true;
  try {
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    file_->close();
  } catch (...) {
    try {
      safe_unlink(tmp_path_);
    } catch (const Exception&) {
    }
    throw;
  }
  if (os::rename(tmp_path_, path_) < 0) {
    // Built before the cleanup, whose own calls would overwrite errno.
    OSError err(errno, tmp_path_, path_);
    try {
      safe_unlink(tmp_path_);
    } catch (const Exception&) {
    }
    try {
      sync_dir(dir_of(path_));
    } catch (const Exception&) {
    }
    throw err;
  }
  // If this throws, the new file is already in place; only its survival of a crash is uncertain.
  sync_dir(dir_of(path_));
}


// getrandom() may return fewer bytes than asked or be interrupted by a signal, so it is repeated
// until the buffer is full.
void fill_random(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno);
    }
    got += static_cast<size_t>(r);
  }
}

namespace {
// Still an OSError with EEXIST for callers that test the code; only the message differs.
class TempNamesExhausted : public OSError {
 public:
  TempNamesExhausted() : OSError(EEXIST) {}
  std::string get_message() const override { return "[Errno 17] No usable temporary file name found"; }
};
}  // namespace

// Without a directory, a non-empty TMPDIR is used, then /tmp. The caller owns the returned
// descriptor.
std::pair<int, std::string> mkstemp_mode(const std::string& suffix, const std::string& prefix,
                                         const std::optional<std::string>& dir, bool /*text*/, mode_t mode) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string d;
  if (dir) d = *dir;
  else if (const char* t = std::getenv("TMPDIR"); t && *t) d = t;
  else d = "/tmp";
  for (long attempt = 0; attempt < TMP_MAX; ++attempt) {
    unsigned char rnd[8];
    fill_random(rnd, sizeof rnd);
    std::string name = prefix;
    // The array size counts the closing NUL, so one is subtracted to leave the 37 usable
    // characters.
    for (unsigned char c : rnd) name += alphabet[c % (sizeof alphabet - 1)];
    name += suffix;
    std::string path = d.empty() ? name : (d.back() == '/' ? d + name : d + "/" + name);
    // O_EXCL makes checking and creating one step, so a name taken by another process gives EEXIST
    // and a new attempt. Any other error ends the loop.
    int fd = os::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd >= 0) return {fd, path};
    if (errno != EEXIST) throw OSError(errno, path);
  }
  throw TempNamesExhausted();
}

void safe_unlink(const std::string& path) {
  if (os::unlink(path) == 0) return;
  int err = errno;
  if (err != ENOSPC) throw OSError(err, path);
  // Some file systems need free space to delete; a truncated file frees its blocks first.
  OSError first(err, path);
  struct ::stat st;
  // Truncating would destroy data still reachable through another hard link, so only a regular
  // file with a single name qualifies. Otherwise the original ENOSPC is reported.
  if (os::lstat(path, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) throw first;
  if (!FileDescriptor(os::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path)) throw first;
  if (os::unlink(path) < 0) throw OSError(errno, path);
}

}  // namespace zelk::platform
