/*
 * Keeps a transactional key-value store in numbered, append-only segment files, with an index from
 * id to the segment and offset of its live put. The first write runs prepare_txn, which takes the
 * exclusive lock and loads index and hints; put and delete append entries; commit adds a commit
 * entry, compacts and writes new index files; rollback ends the transaction. Three tables must
 * change together with the index: segments_ (live puts per segment), compact_ (freeable bytes) and
 * shadow_index_ (segments with superseded puts). When the index files lag behind the segments,
 * check_transaction replays the log.
 */
#include "zelk/repository.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "zelk/checksums.h"
#include "zelk/constants.h"
#include "zelk/crypto/file_integrity.h"
#include "zelk/crypto/integrity_index_io.h"
#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/profiler.h"
#include "zelk/helpers/text.h"
#include "zelk/progress.h"
#include "zelk/logger.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"
#include "zelk/store_os.h"

namespace zelk {

namespace {

// The index keeps segment, offset and size in 32 bits; anything larger is a fault of ours,
// never a silently truncated entry.
NSIndexEntry index_entry(uint64_t segment, uint64_t offset, uint64_t size) {
  // The limit is inclusive: 0xffffffff itself still fits, one more throws before the casts below
  // could cut it.
  constexpr uint64_t most = 0xffffffffu;
  if (segment > most || offset > most || size > most)
    throw InternalError("index entry out of range: segment " + std::to_string(segment) + ", offset " +
                        std::to_string(offset) + ", size " + std::to_string(size));
  return NSIndexEntry{static_cast<uint32_t>(segment), static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
}

// A copy that needs a new segment first commits what was copied so far; the retry then goes
// into a fresh segment, which always takes it.
template <class Write>
auto copy_entry(Write write, const std::function<void()>& commit_so_far) {
  try {
    return write(true);
  } catch (const SegmentFull&) {
    // For compaction this commit also deletes the segments emptied so far. That is what gives
    // space back before another segment is opened.
    commit_so_far();
    return write(false);
  }
}

LazyLogger& logger() {
  static LazyLogger l = create_logger("zelk.repository");
  return l;
}

const ErrorRegistration<Repository::DoesNotExist> r1("Repository.DoesNotExist");
const ErrorRegistration<Repository::AlreadyExists> r2("Repository.AlreadyExists");
const ErrorRegistration<Repository::PathAlreadyExists> r3("Repository.PathAlreadyExists");
const ErrorRegistration<Repository::ParentPathDoesNotExist> r4("Repository.ParentPathDoesNotExist");
const ErrorRegistration<Repository::InvalidRepository> r5("Repository.InvalidRepository");
const ErrorRegistration<Repository::InvalidRepositoryConfig> r6("Repository.InvalidRepositoryConfig");
const ErrorRegistration<Repository::CheckNeeded> r7("Repository.CheckNeeded");
const ErrorRegistration<Repository::ObjectNotFound> r8("Repository.ObjectNotFound");
const ErrorRegistration<Repository::InsufficientFreeSpaceError> r9("Repository.InsufficientFreeSpaceError");
const ErrorRegistration<Repository::StorageQuotaExceeded> r10("Repository.StorageQuotaExceeded");
const ErrorRegistration<Repository::IndexNotWritten> r11("Repository.IndexNotWritten");
const ErrorRegistration<Repository::DamagedFile> r12("Repository.DamagedFile");
const ErrorRegistration<Repository::SegmentNumbersExhausted> r13("Repository.SegmentNumbersExhausted");

namespace fs = std::filesystem;

// Changes ASCII letters only and ignores the locale, so configuration keys compare the same
// everywhere.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum cannot
// overflow. Signs, blanks and suffixes give nullopt: "12" is 12, while "12.tmp" is no number and
// temporary files are thereby skipped.
std::optional<uint64_t> parse_decimal_name(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// An exception_ptr cannot be inspected directly, so it is thrown again here and caught by type.
// Anything but an OSError counts as "no".
bool is_enospc(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const OSError& o) {
    return o.error_number() == ENOSPC;
  } catch (...) {
  }
  return false;
}

bool is_segment_numbers_exhausted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const SegmentNumbersExhausted&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Flushes and fsyncs the file an integrity-checked writer wraps.
void sync_integrity_file(IntegrityCheckedFile& f) {
  // The flush has to come first: fsync only covers what has reached the kernel, not what is still
  // buffered in the process.
  f.flush();
  naming_file(f.path(), [&] { storeos::fsync(f.fileno()); });
}

std::string read_small_file(const std::string& path) { return os::read_file(path); }

std::string hex_id(std::string_view id) { return bin_to_hex(id); }

// Nanoseconds divided by 1000 give the six microsecond digits. The offset is written out as +00:00
// because gmtime_r yields UTC.
std::string utc_now_iso() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
  return buf;
}

bool is_permission_error(const OSError& e) { return e.error_number() == EACCES || e.error_number() == EPERM; }

}  // namespace

// ---- configuration text ----

ConfigFile parse_config(std::string_view text) {
  // Reads line by line with two pointers as state: section receives new keys, value receives
  // continuation lines. Both point into vectors that can reallocate, so each is set anew right
  // after the emplace_back that could have moved its target.
  ConfigFile out;
  ConfigSection* section = nullptr;
  std::string* value = nullptr;  // the value that continuation lines extend
  size_t pos = 0;
  int lineno = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string stripped(strip(line));
    // Only a truly empty line ends a value. A line holding just a tab is a continuation that adds
    // an empty line, which is how format_config writes blank lines inside a value.
    if (line.empty()) {
      value = nullptr;
      continue;
    }
    bool indented = line[0] == ' ' || line[0] == '\t';
    if (indented && value) {
      // One leading tab is the continuation marker; the rest of the line is kept.
      std::string_view rest = line;
      // "key = a" followed by a tab and "b" gives "a\nb". After one tab further blanks are kept,
      // whereas a line indented with spaces loses all its leading blanks.
      if (rest[0] == '\t')
        rest.remove_prefix(1);
      else
        rest = std::string_view(line).substr(line.find_first_not_of(" \t") == std::string_view::npos
                                                  ? line.size()
                                                  : line.find_first_not_of(" \t"));
      *value += "\n";
      *value += rest;
      continue;
    }
    if (stripped.empty()) {
      value = nullptr;
      continue;
    }
    // A comment line leaves value as it is, so an indented line after it still extends the value
    // before the comment.
    if (stripped[0] == '#' || stripped[0] == ';') continue;
    if (stripped.front() == '[' && stripped.back() == ']') {
      std::string name = stripped.substr(1, stripped.size() - 2);
      for (auto& s : out)
        if (s.first == name) throw Error("duplicate section " + name + " in line " + std::to_string(lineno));
      out.emplace_back(name, ConfigSection{});
      section = &out.back().second;
      value = nullptr;
      continue;
    }
    if (!section) throw Error("no section header before line " + std::to_string(lineno));
    // The first separator wins: "id: a=b" gives key "id" and value "a=b". A line that starts with
    // the separator has no key and is rejected.
    size_t d = stripped.find_first_of("=:");
    if (d == std::string::npos || d == 0) throw Error("malformed line " + std::to_string(lineno));
    // Keys are folded to lower case before the duplicate check, so "ID" and "id" in one section
    // collide.
    std::string key = lower(std::string(strip(std::string_view(stripped).substr(0, d))));
    for (auto& kv : *section)
      if (kv.first == key) throw Error("duplicate key " + key + " in line " + std::to_string(lineno));
    section->emplace_back(key, std::string(strip(std::string_view(stripped).substr(d + 1))));
    value = &section->back().second;
  }
  // Trailing empty continuation lines are not part of a value.
  for (auto& [name, sec] : out)
    for (auto& [k, v] : sec)
      while (!v.empty() && v.back() == '\n') v.pop_back();
  return out;
}

// The inverse of parse_config: each newline inside a value is followed by a tab, which marks the
// next line as a continuation. Without it a multi-line key would be read back as separate,
// malformed lines.
std::string format_config(const ConfigFile& config) {
  std::string out;
  for (const auto& [name, section] : config) {
    out += "[" + name + "]\n";
    for (const auto& [key, value] : section) {
      out += key + " = ";
      for (char c : value) {
        out += c;
        if (c == '\n') out += '\t';
      }
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

// ---- lifecycle ----

Repository::Repository(std::string path, Options options)
    : opts_(options),
      append_only_(options.append_only),
      storage_quota_(options.storage_quota),
      exclusive_(options.exclusive),
      lock_wait_(options.lock_wait),
      do_lock_(options.lock),
      do_create_(options.create) {
  // The path is made absolute once, so a later change of the working directory does not matter.
  // Trailing slashes go, except for the root itself.
  std::string p = fs::absolute(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  path_ = p;
}

// A lock still held means that close() was not called. Failures are swallowed, because an
// exception leaving a destructor would end the program.
Repository::~Repository() {
  if (lock_) {
    try {
      rollback();
      close();
    } catch (const Exception&) {
    }
    try {
      logger().error("Repository %s was not closed properly (programming error).", path_);
    } catch (const Exception&) {
    }
  }
}

// The counterpart of exit(). do_create_ is cleared before create(), so entering a second time
// opens the repository instead of creating it again.
void Repository::enter() {
  if (do_create_) {
    do_create_ = false;
    create(path_);
    created_ = true;
  }
  try {
    // An unset exclusive_ takes a shared lock first; prepare_txn upgrades it when something is
    // written.
    open(path_, exclusive_.value_or(false), lock_wait_, do_lock_);
  } catch (...) {
    // A repository made by this run that cannot even be opened (its lock cannot be
    // taken on a full disk, say) must not stay behind, half-made.
    if (created_) {
      remove_created();
      created_ = false;
    }
    throw;
  }
}

// With an error the transaction is dropped and the repository closed, and failures on the way stay
// silent so that the caller sees the original error. Without one, uncommitted work is not
// committed here.
void Repository::exit(std::exception_ptr error) {
  if (error) {
    try {
      // A full disk calls for deleting the uncommitted segments at once. A plain rollback() of a
      // transaction that is not doomed leaves them in place until the next cleanup.
      if (transaction_active_ && is_enospc(error)) {
        logger().warning("No space left on device, cleaning up partial transaction to free space.");
        rollback_with_cleanup();
      } else if (transaction_active_ && is_segment_numbers_exhausted(error)) {
        // This transaction can never be committed: the repository is left as it was.
        rollback_with_cleanup();
      } else {
        rollback();
      }
    } catch (const Exception& e) {
      // The error that ended the scope is the one to report.
      rollback();
    }
    try {
      close();
    } catch (const Exception&) {
    }
    return;
  }
  // Left without a commit (a connection that ended): a doomed transaction can never commit.
  if (transaction_doomed_) rollback();
  close();
}

std::string Repository::id_str() const { return bin_to_hex(id_); }

// Looks at the first 100 bytes of README only. A file that is absent, empty or cannot be read
// means "no repository" rather than an error.
bool Repository::is_repository(const std::string& path) {
  platform::FileDescriptor fd(os::open(path + "/README", O_RDONLY | O_CLOEXEC), path + "/README");
  if (!fd) return false;
  char buf[100];
  ssize_t n = os::read(fd.get(), buf, sizeof buf);
  fd.reset();
  if (n <= 0) return false;
  std::string_view head(buf, static_cast<size_t>(n));
  return head.find("Zelk Backup repository") != std::string_view::npos ||
         head.find("Zelk repository") != std::string_view::npos;
}

// The target must be absent or an empty directory, and no directory above it may be a repository,
// as nesting would put one inside another's files. For /a/b/repo the loop looks at /a/b, /a and /.
void Repository::check_can_create_repository(const std::string& path) {
  if (auto st = storeos::stat(path)) {
    if (is_repository(path)) throw AlreadyExists(path);
    if (!S_ISDIR(st->st_mode) || !storeos::listdir(path).empty()) throw PathAlreadyExists(path);
  }
  std::string p = path;
  for (;;) {
    std::string parent = fs::path(p + "/..").lexically_normal().string();
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // The parent of the root is the root again, which ends the walk.
    if (parent == p || parent.empty() || parent == ".") break;
    if (is_repository(parent)) throw AlreadyExists(parent);
    p = parent;
  }
}

// Writes README first, then the data directory and the config last. open() insists on the config,
// so an interrupted creation cannot be opened as a repository.
void Repository::create(const std::string& path) {
  check_can_create_repository(path);
  std::string parent = fs::path(path).parent_path().string();
  if (opts_.make_parent_dirs && !parent.empty()) storeos::ensure_dir(parent);
  // Remembers whether the directory itself is ours; remove_created deletes the directory or only
  // its contents accordingly.
  made_dir_ = false;
  if (!storeos::stat(path)) {
    try {
      storeos::mkdir(path);
    } catch (const OSError& e) {
      if (e.error_number() == ENOENT) throw ParentPathDoesNotExist(path);
      throw;
    }
    made_dir_ = true;
  }
  try {
    {
      platform::SaveFile readme(path + "/README");
      readme.write(REPOSITORY_README);
      readme.commit();
    }
    storeos::mkdir(path + "/data");
    storeos::sync_dir(path);
    std::string rid(32, '\0');
    size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on until all 32 are there.
    while (got < rid.size()) {
      ssize_t r = ::getrandom(rid.data() + got, rid.size() - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno);
      }
      got += static_cast<size_t>(r);
    }
    ConfigSection sec = {
        {"version", "2"},
        {"segments_per_dir", std::to_string(DEFAULT_SEGMENTS_PER_DIR)},
        {"max_segment_size", std::to_string(DEFAULT_MAX_SEGMENT_SIZE)},
        {"append_only", append_only_ ? "1" : "0"},
        {"storage_quota", std::to_string(storage_quota_.value_or(0))},
        {"additional_free_space", "0"},
        {"id", bin_to_hex(rid)},
    };
    version_ = 2;
    save_config(path, ConfigFile{{"repository", sec}});
  } catch (...) {
    // A failed creation (a full disk, say) leaves nothing half-made.
    path_ = path;
    remove_created();
    throw;
  }
}

void Repository::remove_created() noexcept {
  // The directory goes when create() made it, otherwise what was put into the (checked
  // empty) directory. The config first, so that a removal stopped half-way leaves no
  // repository that looks whole.
  std::error_code ec;
  fs::remove(path_ + "/config", ec);
  if (made_dir_) {
    fs::remove_all(path_, ec);
  } else {
    // The entries are collected before any is removed, because deleting while a directory_iterator
    // runs leaves it unspecified which entries it still reports.
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(path_, ec)) made.push_back(entry.path());
    for (const auto& p : made) fs::remove_all(p, ec);
  }
}

// The config can hold the repository key, so its old contents are to be overwritten, not merely
// unlinked. A hard link keeps them reachable as config.old while the new file takes the name; then
// config.old is erased.
void Repository::save_config(const std::string& path, const ConfigFile& config) {
  std::string config_path = path + "/config";
  std::string old_config_path = path + "/config.old";
  // Left by an update that stopped half-way. It has to go before the link below, which fails when
  // its target name exists.
  if (storeos::stat(old_config_path, true)) {
    logger().warning("Old config file not securely erased on previous config update");
    storeos::secure_erase(old_config_path);
  }
  if (storeos::stat(config_path, true)) {
    try {
      storeos::link(config_path, old_config_path);
    } catch (const OSError& e) {
      int n = e.error_number();
      // These codes mean that hard links are not to be had here. Saving the config matters more
      // than erasing the old one, so only a warning follows; other errors stop the update before
      // the config is touched.
      if (n == EMLINK || n == ENOSYS || n == EPERM || n == EACCES || n == ENOTSUP || n == EIO)
        logger().warning(
            "Failed to erase old repository config file securely (hardlinks not supported). Old repokey data, "
            "if any, might persist on physical storage.");
      else
        throw;
    }
  }
  try {
    platform::SaveFile f(config_path);
    f.write(format_config(config));
    f.commit();
  } catch (const OSError& e) {
    // Only a repository opened without a lock may fail to write for lack of permission, as on
    // read-only storage. With a lock the same failure is an error.
    if (!is_permission_error(e) || do_lock_) throw;
    logger().warning("%s: Failed writing to '%s'. This is expected when working on read-only repositories.",
                     e.strerror_text(), config_path);
  }
  if (storeos::stat(old_config_path, true)) storeos::secure_erase(old_config_path);
}

// Looks only in the "repository" section. A key that is present but empty returns the empty
// string, not the default.
std::string Repository::config_value(const std::string& key, const std::string& dflt) const {
  for (const auto& [name, sec] : config_)
    if (name == "repository")
      for (const auto& [k, v] : sec)
        if (k == key) return v;
  return dflt;
}

// Replaces the value in place so that the order of keys in the file stays, otherwise appends the
// key, and adds the section if there is none. Only memory changes; save_config has to follow.
void Repository::set_config_value(const std::string& key, std::string value) {
  for (auto& [name, sec] : config_) {
    if (name != "repository") continue;
    for (auto& kv : sec)
      if (kv.first == key) {
        kv.second = std::move(value);
        return;
      }
    sec.emplace_back(key, std::move(value));
    return;
  }
  config_.emplace_back("repository", ConfigSection{{key, std::move(value)}});
}

// Returns whether anything was removed, so a caller can skip writing the config. Like
// set_config_value it changes memory only.
bool Repository::remove_config_value(const std::string& key) {
  for (auto& [name, sec] : config_) {
    if (name != "repository") continue;
    auto n = std::erase_if(sec, [&](const auto& kv) { return kv.first == key; });
    return n > 0;
  }
  return false;
}

void Repository::save_key(std::string_view keydata) {
  set_config_value("key", std::string(keydata));
  save_config(path_, config_);
}

std::string Repository::load_key() const { return std::string(strip(config_value("key"))); }

// With locking turned off the caller has taken responsibility for exclusion, so the lock counts as
// held.
bool Repository::exclusive_lock_held() const { return !do_lock_ || (lock_ && lock_->got_exclusive_lock()); }

void Repository::require_exclusive_lock() const {
  if (!exclusive_lock_held()) throw InternalError("bug in code, exclusive lock should exist here");
}

// nullopt means that no nonce was ever recorded, which is different from a recorded 0. A file that
// cannot be parsed throws, since guessing a lower value could lead to a nonce being used twice.
std::optional<uint64_t> Repository::get_free_nonce() {
  require_exclusive_lock();
  std::string text;
  try {
    text = read_small_file(path_ + "/nonce");
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    throw;
  }
  std::string digits(strip(text));
  // Leading zeros are dropped before counting, so the limit of 16 hex digits means exactly 64
  // bits. "0000000000000010" leaves "10", which is 16; a file of zeros leaves nothing and gives 0.
  size_t first = digits.find_first_not_of('0');
  std::string_view sig = first == std::string::npos ? std::string_view() : std::string_view(digits).substr(first);
  if (digits.empty() || sig.size() > 16) throw Error("invalid nonce file " + path_ + "/nonce");
  uint64_t v = 0;
  for (char c : sig) {
    int d = hex_digit_value(c);
    if (d < 0) throw Error("invalid nonce file " + path_ + "/nonce");
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// A compare-and-set: the caller states the value it last saw, and a different one on disk means
// that someone else reserved in between. The exclusive lock keeps check and write together.
void Repository::commit_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce) {
  require_exclusive_lock();
  if (get_free_nonce() != start_nonce) throw InternalError("nonce space reservation with mismatched previous state");
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(next_unreserved));
  std::string nonce_path = path_ + "/nonce";
  try {
    platform::SaveFile f(nonce_path);
    f.write(buf);
    f.commit();
  } catch (const OSError& e) {
    if (!is_permission_error(e) || do_lock_) throw;
    logger().warning("%s: Failed writing to '%s'. This is expected when working on read-only repositories.",
                     e.strerror_text(), nonce_path);
  }
}

// The config is unlinked before the rest, so that a removal stopped half-way does not leave
// something that opens as a repository. Closing first releases the lock, which lives inside the
// directory.
void Repository::destroy() {
  if (append_only_) throw AppendOnlyMode(path_);
  close();
  storeos::unlink(path_ + "/config");
  fs::remove_all(path_);
}

void Repository::destroy_created() {
  // A repository made in this run holds nothing of value yet: it goes even in
  // append-only mode, so that a full disk leaves no half-made directory behind.
  rollback();
  try {
    close();
  } catch (const Exception&) {
    // The lock lives inside the directory that goes now.
  }
  remove_created();
  created_ = false;
}

void Repository::break_lock() { break_repository_lock(path_ + "/lock"); }

void Repository::migrate_lock(const platform::ProcessId& old_id, const platform::ProcessId& new_id) {
  if (lock_) lock_->migrate_lock(old_id, new_id);
}

// Takes the lock before reading the config, so that no one rewrites the config meanwhile, and
// creates io_ only after all settings are validated. Each failure after the lock was taken closes
// the repository again.
void Repository::open(const std::string& path, bool exclusive, std::optional<double> lock_wait, bool lock) {
  path_ = path;
  auto st = storeos::stat(path);
  if (!st) throw DoesNotExist(path);
  if (!S_ISDIR(st->st_mode)) throw InvalidRepository(path);
  if (lock) {
    lock_ = make_repository_lock(path + "/lock", exclusive, lock_wait);
    try {
      lock_->acquire();
    } catch (...) {
      // close() and the destructor take a non-null lock_ as "open", so a lock that was not
      // obtained must not stay here.
      lock_.reset();
      throw;
    }
  } else {
    lock_.reset();
  }
  // Releases the lock and throws, so code after a call to it does not run. The generic parameter
  // keeps the concrete error type, which a base-class parameter would slice off.
  auto fail = [&](auto error) {
    close();
    throw error;
  };
  std::string text;
  try {
    text = read_small_file(path + "/config");
  } catch (const OSError& e) {
    if (e.error_number() != ENOENT) {
      close();
      throw;
    }
    fail(InvalidRepository(path));
  }
  try {
    config_ = parse_config(text);
  } catch (const Error& e) {
    fail(InvalidRepositoryConfig(path, e.get_message()));
  }
  bool has_section = false;
  for (auto& s : config_)
    if (s.first == "repository") has_section = true;
  if (!has_section) fail(InvalidRepositoryConfig(path, "no repository section found"));
  // Asks with a control character as default, which tells an absent key from one that is present
  // but empty. The empty value is then judged by the parser of that setting.
  auto required = [&](const std::string& key) {
    std::string v(strip(config_value(key, "\x01")));
    if (v == "\x01") fail(InvalidRepositoryConfig(path, "missing key " + key));
    return v;
  };
  // The sign is taken off and put back, so "-5" gives -5. Magnitudes above INT64_MAX are refused
  // before the cast could wrap them.
  auto as_int = [&](const std::string& key, const std::string& v) {
    std::string_view s = v;
    bool neg = !s.empty() && s[0] == '-';
    if (neg || (!s.empty() && s[0] == '+')) s.remove_prefix(1);
    auto n = parse_decimal_name(s);
    if (!n || *n > static_cast<uint64_t>(INT64_MAX)) fail(InvalidRepositoryConfig(path, "invalid " + key + ": " + v));
    return neg ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
  };
  auto as_size = [&](const std::string& key, const std::string& v) -> int64_t {
    try {
      return parse_file_size(v);
    } catch (const Error&) {
      fail(InvalidRepositoryConfig(path, "invalid " + key + ": " + v));
    }
    return 0;
  };
  int64_t version = as_int("version", required("version"));
  if (version != 1 && version != 2) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "repository version %lld is not supported by this zelk version",
                  static_cast<long long>(version));
    fail(InvalidRepositoryConfig(path, buf));
  }
  version_ = static_cast<int>(version);
  // Allowed are 0 up to, but not including, the limit. Segment offsets must fit the 32 bits of an
  // index entry.
  int64_t mss = as_size("max_segment_size", required("max_segment_size"));
  if (mss >= MAX_SEGMENT_SIZE_LIMIT)
    fail(InvalidRepositoryConfig(path, "max_segment_size >= " + std::to_string(MAX_SEGMENT_SIZE_LIMIT)));
  if (mss < 0) fail(InvalidRepositoryConfig(path, "invalid max_segment_size: " + std::to_string(mss)));
  max_segment_size_ = static_cast<uint64_t>(mss);
  int64_t spd = as_int("segments_per_dir", required("segments_per_dir"));
  // Zero would divide by zero when naming segment directories.
  if (spd < 1) fail(InvalidRepositoryConfig(path, "segments_per_dir must be at least 1"));
  segments_per_dir_ = static_cast<uint64_t>(spd);
  // Settings with a default may be missing from the config, unlike those read through required().
  additional_free_space_ = as_size("additional_free_space", std::string(strip(config_value("additional_free_space", "0"))));
  std::string ao = lower(std::string(strip(config_value("append_only", "0"))));
  bool cfg_append_only;
  if (ao == "1" || ao == "yes" || ao == "true" || ao == "on")
    cfg_append_only = true;
  else if (ao == "0" || ao == "no" || ao == "false" || ao == "off")
    cfg_append_only = false;
  else
    fail(InvalidRepositoryConfig(path, "invalid append_only: " + ao));
  // Either side can switch append-only on, but the option cannot switch off what the config
  // demands.
  append_only_ = opts_.append_only || cfg_append_only;
  // A quota given as option replaces the stored one, even when it is 0, which put_entry treats as
  // unlimited.
  storage_quota_ = opts_.storage_quota ? opts_.storage_quota
                                       : std::optional<int64_t>(as_size("storage_quota", std::string(strip(config_value("storage_quota", "0")))));
  // 64 hex digits become 32 raw bytes, two digits at a time. The check beforehand is what keeps
  // std::stoi from meeting a character it cannot convert.
  std::string idhex = lower(required("id"));
  if (idhex.size() != 64 || idhex.find_first_not_of("0123456789abcdef") != std::string::npos)
    fail(InvalidRepositoryConfig(path, "invalid id"));
  id_.clear();
  for (size_t i = 0; i < 64; i += 2) id_ += static_cast<char>(std::stoi(idhex.substr(i, 2), nullptr, 16));
  io_ = std::make_unique<LoggedIO>(path, max_segment_size_, segments_per_dir_);
}

// The quota use is stored in the hints, so outside a transaction they are loaded first. Within one
// the counters in memory are newer, and loading would overwrite them.
Value::Map Repository::info() {
  Value::Map m;
  m.emplace_back(Value("id"), Value(Bytes(id_)));
  m.emplace_back(Value("version"), Value(version_.value_or(0)));
  m.emplace_back(Value("append_only"), Value(append_only_));
  if (!transaction_active_) {
    if (auto t = get_transaction_id()) load_hints(*t);
  }
  m.emplace_back(Value("storage_quota"), Value(storage_quota_.value_or(0)));
  m.emplace_back(Value("storage_quota_use"), Value(storage_quota_use_));
  return m;
}

// Closes the segment files before releasing the lock, so nothing is written once others may enter.
// The lock is released even if that fails, and the first failure is thrown at the end. A second
// call finds no lock_ and returns.
void Repository::close() {
  if (!lock_) return;
  std::exception_ptr failure;
  try {
    if (io_) io_->close();
  } catch (const Exception&) {
    failure = std::current_exception();
  }
  io_.reset();
  try {
    lock_->release();
  } catch (const Exception&) {
    if (!failure) failure = std::current_exception();
  }
  lock_.reset();
  if (failure) std::rethrow_exception(failure);
}

// ---- transactions ----

std::optional<uint64_t> Repository::get_index_transaction_id() const {
  // The highest number among the index files counts. Empty files are passed over, as a crash can
  // leave a name without contents, and so are names like "index.12.tmp", whose suffix is no
  // number.
  std::optional<uint64_t> best;
  for (const auto& name : storeos::listdir(path_)) {
    if (!starts_with(name, "index.")) continue;
    auto n = parse_decimal_name(std::string_view(name).substr(6));
    if (!n) continue;
    auto st = storeos::stat(path_ + "/" + name);
    if (!st || st->st_size == 0) continue;
    if (!best || *n > *best) best = n;
  }
  return best;
}

// Broader than get_index_transaction_id: hints and integrity files count as well, and empty files
// too. Any of them proves that a transaction with that number once existed.
std::optional<uint64_t> Repository::latest_state_transaction_id() const {
  std::optional<uint64_t> best;
  for (const auto& name : storeos::listdir(path_)) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) continue;
    std::string_view kind = std::string_view(name).substr(0, dot);
    if (kind != "index" && kind != "hints" && kind != "integrity") continue;
    auto n = parse_decimal_name(std::string_view(name).substr(dot + 1));
    if (n && (!best || *n > *best)) best = n;
  }
  return best;
}

// Brings index and log to the same transaction. With index 5 and segments 8, segments 6 to 8 are
// replayed; without an index everything is. State files numbered 9 against segments 8 stop with
// CheckNeeded.
void Repository::check_transaction() {
  auto index_tid = get_index_transaction_id();
  auto segments_tid = io_->get_segments_transaction_id();
  if (index_tid && !segments_tid)
    throw CheckNeeded(path_ + "\" - although likely this is \"beyond repair");
  // State files newer than the last committed segment mean that committed segments
  // were lost or damaged. Replaying the older log would delete those files and the
  // last transaction with them; only the repair may decide what to keep.
  auto state_tid = latest_state_transaction_id();
  if (state_tid && (!segments_tid || *state_tid > *segments_tid)) throw CheckNeeded(path_);
  if (index_tid != segments_tid) replay_segments(index_tid, segments_tid);
}

// The index id is read again after the check, because a replay has written a new index under the
// number of the last committed segment.
std::optional<uint64_t> Repository::get_transaction_id() {
  check_transaction();
  return get_index_transaction_id();
}

// Starts a transaction from the committed state transaction_id, or from nothing when it is null:
// lock, index, removal of leftovers, hints. put, delete_ and commit call it when no transaction is
// active.
void Repository::prepare_txn(std::optional<uint64_t> transaction_id, bool do_cleanup) {
  transaction_active_ = true;
  if (do_lock_ && !lock_->got_exclusive_lock()) {
    // An exclusive_ that was set explicitly should already have the right lock, so an upgrade
    // would hide a mistake. replay_segments clears it for its duration because it may run under a
    // shared lock.
    if (exclusive_.has_value()) throw InternalError("bug in code, exclusive lock should exist here");
    try {
      lock_->upgrade();
    } catch (...) {
      transaction_active_ = false;
      throw;
    }
  }
  // An index already loaded for reading is used again. With a null id it is replaced by an empty
  // one.
  if (!index_ || !transaction_id) {
    try {
      index_ = open_index(transaction_id, false);
    } catch (const Exception& e) {
      if (!dynamic_cast<const OSError*>(&e) && !dynamic_cast<const IntegrityError*>(&e) &&
          !dynamic_cast<const UnpackException*>(&e) && !dynamic_cast<const ValueError*>(&e))
        throw;
      logger().warning("Checking repository transaction due to previous error: %s", e.get_message());
      // The failed open_index has deleted the unusable index file, so this check sees an index
      // behind the segments and rebuilds it by replay.
      check_transaction();
      index_ = open_index(transaction_id, false);
      transaction_active_ = true;  // the replay above ended its own transaction
    }
  }
  // An empty repository has no hints to load, so the counters are reset by hand. The shadow index
  // is complete, as there are no older puts it could have missed.
  if (!transaction_id) {
    segments_.clear();
    compact_.clear();
    storage_quota_use_ = 0;
    shadow_index_.clear();
    shadow_complete_ = true;
    // Nothing is committed: whatever segment files exist are leftovers of a crashed
    // first transaction, and the next segment (0) must be free for exclusive creation.
    if (do_cleanup) io_->cleanup(std::nullopt);
    return;
  }
  // Removes segments written after the committed transaction by a run that did not finish, before
  // their numbers are needed again.
  if (do_cleanup) io_->cleanup(transaction_id);
  try {
    load_hints(*transaction_id);
  } catch (const Exception& e) {
    bool missing = false;
    if (auto* o = dynamic_cast<const OSError*>(&e)) missing = o->error_number() == ENOENT;
    if (!dynamic_cast<const OSError*>(&e) && !dynamic_cast<const IntegrityError*>(&e) &&
        !dynamic_cast<const UnpackException*>(&e))
      throw;
    // Hints cannot be repaired alone. Both hints and index are deleted, so that check_transaction
    // replays the log and writes a matching pair. The replay ends in rollback(), which drops
    // index_, and the call below then loads the new files.
    logger().warning("Repository hints file missing or corrupted, trying to recover: %s", e.get_message());
    std::string t = std::to_string(*transaction_id);
    if (!missing) storeos::safe_unlink(path_ + "/hints." + t);
    try {
      storeos::safe_unlink(path_ + "/index." + t);
    } catch (const OSError& o) {
      if (o.error_number() != ENOENT) throw;
    }
    check_transaction();
    prepare_txn(transaction_id);
    return;
  }
  // Numbers above the committed transaction will be given to new segments. An entry kept for them
  // would claim a superseded put in a segment that has nothing to do with it.
  for (auto it = shadow_index_.begin(); it != shadow_index_.end(); ++it)
    std::erase_if(it->second, [&](uint64_t s) { return s > *transaction_id; });
}

// Returns the stored check data for one state file. nullopt (no integrity file, unknown version,
// no such entry) means that the file is read without a check value, while contents that cannot be
// understood throw DamagedFile.
std::optional<std::string> Repository::read_integrity(uint64_t transaction_id, const std::string& key) {
  std::string fn = path_ + "/integrity." + std::to_string(transaction_id);
  std::string raw;
  try {
    refuse_directory(fn);
    raw = read_small_file(fn);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    throw DamagedFile(fn, e.get_message(), path_);
  }
  // Unreadable integrity data guards nothing: only the repair may rewrite it.
  Value v;
  try {
    v = unpackb(raw);
  } catch (const Exception& e) {
    throw DamagedFile(fn, "not valid integrity data: " + e.get_message(), path_);
  }
  if (v.kind() != Value::Kind::Map) throw DamagedFile(fn, "integrity data is not a map", path_);
  std::optional<Value> version, entry;
  for (const auto& [k, val] : v.as_map()) {
    if (!k.is_str()) continue;
    if (k.as_str() == "version") version = val;
    if (k.as_str() == key) entry = val;
  }
  // An unknown version is not taken for damage: a warning is logged and the reader goes on without
  // check data.
  if (!version || !version->is_int() || version->as_int() != 2) {
    logger().warning("Unknown integrity data version %r in %s", version ? *version : Value(), fn);
    return std::nullopt;
  }
  if (!entry) return std::nullopt;
  if (entry->is_str()) return entry->as_str();
  if (entry->is_bytes()) return entry->as_bytes().data;
  throw DamagedFile(fn, "integrity data entry is not a text", path_);
}

void Repository::refuse_directory(const std::string& fn) const {
  // A missing file passes, since the callers have their own handling for that case.
  auto st = storeos::stat(fn);
  if (st && S_ISDIR(st->st_mode)) throw DamagedFile(fn, "a directory stands in its place", path_);
}

Repository::StoredHints Repository::read_hints(uint64_t transaction_id) {
  // Only parses and returns; no member changes. load_hints assigns afterwards, so hints that turn
  // out bad half-way leave the counters untouched.
  std::string name = "hints." + std::to_string(transaction_id);
  refuse_directory(path_ + "/" + name);
  auto idata = read_integrity(transaction_id, "hints");
  std::string raw;
  {
    IntegrityCheckedFile f(path_ + "/" + name, false, name, idata);
    raw = f.read();
    f.close();
  }
  Value v = unpackb(raw);
  if (v.kind() != Value::Kind::Map) throw UnpackException("hints are not a map");
  auto field = [&](const char* key) -> const Value* {
    for (const auto& [k, val] : v.as_map())
      if (k.is_str() && k.as_str() == key) return &val;
    return nullptr;
  };
  const Value* version = field("version");
  if (!version || !version->is_int()) throw UnpackException("hints without a version");
  // Thrown as InternalError rather than UnpackException, because prepare_txn answers the latter by
  // deleting the hints and replaying. Hints of an unknown version are to be kept.
  if (version->as_int() != 1 && version->as_int() != 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Unknown hints file version: %lld", static_cast<long long>(version->as_int()));
    throw InternalError(buf);
  }
  // Keys are segment numbers and may not be negative. Values are signed counters and are taken as
  // they are.
  auto int_map = [&](const char* key) {
    std::map<uint64_t, int64_t> out;
    const Value* m = field(key);
    if (!m || m->kind() != Value::Kind::Map) throw UnpackException(std::string("hints without ") + key);
    for (const auto& [k, val] : m->as_map()) {
      if (!k.is_int() || !val.is_int() || k.as_int() < 0) throw UnpackException(std::string("bad hints ") + key);
      out[k.as_uint()] = val.as_int();
    }
    return out;
  };
  StoredHints h;
  h.version = static_cast<int>(version->as_int());
  h.segments = int_map("segments");
  h.compact = int_map("compact");
  // Version 1 holds nothing else: its "compact" only names the segments to recount.
  if (h.version == 1) return h;
  if (const Value* q = field("storage_quota_use")) {
    if (!q->is_int()) throw UnpackException("bad hints storage_quota_use");
    h.storage_quota_use = q->as_int();
  }
  if (const Value* s = field("shadow_index")) {
    if (s->kind() != Value::Kind::Map) throw UnpackException("bad hints shadow_index");
    for (const auto& [k, val] : s->as_map()) {
      if (!k.is_bytes() || val.kind() != Value::Kind::List) throw UnpackException("bad hints shadow_index");
      auto& list = h.shadow_index[k.as_bytes().data];
      for (const auto& n : val.as_list()) {
        if (!n.is_int() || n.as_int() < 0) throw UnpackException("bad hints shadow_index");
        list.push_back(n.as_uint());
      }
    }
  }
  // A missing flag counts as false. The shadow index is then used only as a list of known puts,
  // not as proof that others do not exist.
  const Value* complete = field("shadow_index_complete");
  h.shadow_complete = complete && complete->kind() == Value::Kind::Bool && complete->as_bool();
  return h;
}

void Repository::load_hints(uint64_t transaction_id) {
  StoredHints h = read_hints(transaction_id);
  segments_ = std::move(h.segments);
  storage_quota_use_ = h.storage_quota_use;
  shadow_index_ = std::move(h.shadow_index);
  shadow_complete_ = h.shadow_complete;
  if (h.version == 2) {
    compact_ = std::move(h.compact);
    return;
  }
  // Version 1: the freeable bytes of the listed segments are counted again from the log; the
  // quota use and the shadow index start empty (the shadow index then lists nothing for sure,
  // so compaction keeps every DELETE it cannot account for).
  logger().debug("Upgrading from v1 hints.%d", transaction_id);
  // rebuild_sparse compares with the index, which may not be loaded when the call comes from
  // info().
  ensure_index();
  compact_.clear();
  for (const auto& [segment, unused] : h.compact) {
    (void)unused;
    logger().debug("Rebuilding sparse info for segment %d", segment);
    rebuild_sparse(segment);
  }
  logger().debug("Upgrade to v2 hints complete");
}

// Counts again how many bytes of a segment could be freed, by checking its entries against the
// index. Segments that are gone lose their usage count, too.
void Repository::rebuild_sparse(uint64_t segment) {
  if (!io_->segment_exists(segment)) {
    segments_.erase(segment);
    return;
  }
  auto live = segments_.find(segment);
  // Without a live put the whole file can go, so its size is the answer and the entries need not
  // be read.
  if (live == segments_.end() || live->second == 0) {
    compact_[segment] = static_cast<int64_t>(io_->segment_size(segment));
    return;
  }
  int64_t freeable = 0;
  auto it = io_->iter_objects(segment, 0, false);
  SegmentEntry e;
  while (it.next(e)) {
    if (e.tag == TAG_PUT || e.tag == TAG_PUT2) {
      auto current = index_->get(*e.id);
      // A put is live only when the index points to exactly this segment and offset. The same id
      // can occur several times, even within one segment, and the other occurrences are freeable.
      if (!current || current->segment != segment || current->offset != e.offset)
        freeable += static_cast<int64_t>(header_size(e.tag) + e.size);
    } else if (e.tag == TAG_DELETE) {
      freeable += static_cast<int64_t>(header_size(TAG_DELETE));
    }
  }
  compact_[segment] = freeable;
}

std::optional<NSIndex> Repository::try_read_index(uint64_t transaction_id, std::string& failure,
                                                  std::exception_ptr& error) {
  // Either returns the index, or returns nullopt with failure (text for the log) and error
  // (exception to rethrow) both set. Exceptions of other kinds pass through, since deleting the
  // index would not cure them.
  std::string name = "index." + std::to_string(transaction_id);
  std::string fn = path_ + "/" + name;
  refuse_directory(fn);
  int variant = 0;
  try {
    variant = hashindex_variant(fn);
  } catch (const HashIndexFormatError& e) {
    failure = "unrecognised index file layout: " + e.get_message();
    error = std::current_exception();
  }
  // Read even if the layout was already refused: a damaged integrity file throws here, before the
  // caller goes on to delete the index.
  auto idata = read_integrity(transaction_id, "index");
  // The old layout is reported as a failure on purpose, which makes the caller delete the file and
  // rebuild it from the segments.
  if (variant == 1) {
    failure = "index file of the legacy layout (rebuilt from the segments)";
    error = std::make_exception_ptr(FileIntegrityError(fn));
  }
  if (!failure.empty()) return std::nullopt;
  try {
    auto st = storeos::stat(fn);
    if (!st) throw_os_error(ENOENT, fn);
    uint64_t size = static_cast<uint64_t>(st->st_size);
    IntegrityCheckedFile f(fn, false, name, idata);
    IntegrityIndexSource src(f, size);
    NSIndex ix = NSIndex::read(src);
    f.close();
    return ix;
  } catch (const Exception& e) {
    if (!dynamic_cast<const OSError*>(&e) && !dynamic_cast<const IntegrityError*>(&e) &&
        !dynamic_cast<const ValueError*>(&e))
      throw;
    failure = e.get_message();
    error = std::current_exception();
  }
  return std::nullopt;
}

// A null id means an empty repository and an empty index. An unusable file is deleted, and then
// either the error is thrown for prepare_txn to handle, or, with auto_recover, the index is
// rebuilt here.
NSIndex Repository::open_index(std::optional<uint64_t> transaction_id, bool auto_recover) {
  if (!transaction_id) return NSIndex();
  std::string failure;
  std::exception_ptr error;
  if (auto ix = try_read_index(*transaction_id, failure, error)) return std::move(*ix);
  logger().warning("Repository index missing or corrupted, trying to recover from: %s", failure);
  try {
    storeos::safe_unlink(path_ + "/index." + std::to_string(*transaction_id));
  } catch (const OSError& o) {
    if (o.error_number() != ENOENT) throw;
  }
  if (!auto_recover) std::rethrow_exception(error);
  // With the bad file gone, get_transaction_id replays the log. The commit that follows writes
  // fresh state under a new number, which is why the id is asked for again.
  prepare_txn(get_transaction_id());
  commit();
  return open_index(get_transaction_id());
}

// Writes the version 2 layout that read_hints expects. The completeness flag is stored only when
// true, matching the reader, which takes its absence as false.
Value::Map Repository::hints_map() const {
  Value::Map segments, compact, shadow;
  for (const auto& [k, v] : segments_) segments.emplace_back(Value(k), Value(v));
  for (const auto& [k, v] : compact_) compact.emplace_back(Value(k), Value(v));
  for (const auto& [id, segs] : shadow_index_) {
    Value::List l;
    for (auto s : segs) l.emplace_back(s);
    shadow.emplace_back(Value(Bytes(id)), Value(std::move(l)));
  }
  Value::Map m;
  m.emplace_back(Value("version"), Value(2));
  m.emplace_back(Value("segments"), Value(std::move(segments)));
  m.emplace_back(Value("compact"), Value(std::move(compact)));
  m.emplace_back(Value("storage_quota_use"), Value(storage_quota_use_));
  m.emplace_back(Value("shadow_index"), Value(std::move(shadow)));
  if (shadow_complete_) m.emplace_back(Value("shadow_index_complete"), Value(true));
  return m;
}

// Stores hints, index and their check data under the number of the last committed segment. All
// three are written and synced as .tmp files first, so a crash while writing leaves the former
// state in place.
void Repository::write_index() {
  ZELK_CHECK(index_.has_value(), "write_index without a loaded index");
  auto tid = io_->get_segments_transaction_id();
  ZELK_CHECK(tid.has_value(), "write_index without a committed segment");
  std::string t = std::to_string(*tid);
  // Append-only repositories keep a log of transaction numbers and times. It is opened with
  // O_APPEND, so earlier lines are not overwritten.
  if (append_only_) {
    std::string line = "transaction " + t + ", UTC time " + utc_now_iso() + "\n";
    const std::string name = path_ + "/transactions";
    platform::FileDescriptor fd(storeos::open(name, O_WRONLY | O_CREAT | O_APPEND, 0666), name);
    naming_file(name, [&] {
      storeos::write_all(fd.get(), line);
      storeos::fsync(fd.get());
    });
    fd.close();
  }
  std::string hints_data;
  {
    // The third argument is the final name, not the .tmp one, because read_hints opens the file
    // with that name and the check has to agree.
    IntegrityCheckedFile f(path_ + "/hints." + t + ".tmp", true, "hints." + t);
    f.write(packb(Value(hints_map())));
    sync_integrity_file(f);
    f.close();
    hints_data = *f.integrity_data();
  }
  std::string index_data;
  {
    IntegrityCheckedFile f(path_ + "/index." + t + ".tmp", true, "index." + t);
    IntegrityIndexSink sink(f);
    index_->write(sink);
    sync_integrity_file(f);
    f.close();
    index_data = *f.integrity_data();
  }
  {
    Value::Map im;
    im.emplace_back(Value("version"), Value(2));
    im.emplace_back(Value("hints"), Value(hints_data));
    im.emplace_back(Value("index"), Value(index_data));
    const std::string name = path_ + "/integrity." + t + ".tmp";
    platform::FileDescriptor fd(storeos::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666), name);
    naming_file(name, [&] {
      storeos::write_all(fd.get(), packb(Value(std::move(im))));
      storeos::fsync(fd.get());
    });
    fd.close();
  }
  // Integrity goes first and is synced. A crash before the index is renamed leaves integrity.N
  // without index.N: the older index still counts, and check_transaction replays up to N. An index
  // in place without its check data cannot result.
  storeos::rename(path_ + "/integrity." + t + ".tmp", path_ + "/integrity." + t);
  storeos::sync_dir(path_);
  storeos::rename(path_ + "/hints." + t + ".tmp", path_ + "/hints." + t);
  storeos::rename(path_ + "/index." + t + ".tmp", path_ + "/index." + t);
  storeos::sync_dir(path_);
  // The dot is part of the suffix, so for transaction 5 "index.15" is not taken for a current
  // file. Left-over .tmp files do not end in the number and are removed as well.
  std::string suffix = "." + t;
  for (const auto& name : storeos::listdir(path_)) {
    if (!starts_with(name, "index.") && !starts_with(name, "hints.") && !starts_with(name, "integrity.")) continue;
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      continue;
    try {
      storeos::safe_unlink(path_ + "/" + name);
    } catch (const OSError& o) {
      // The new files are in place: a stale one that will not go costs nothing but space.
      if (o.error_number() != ENOENT) logger().warning("Could not remove %s: %s", name, o.get_message());
    }
  }
  // The state is on disk now. The next access loads it from there, which ensure_index and
  // prepare_txn do when index_ is empty.
  index_.reset();
}

// The order matters: check the free space, write the commit entry, compact, then write the index.
// Once the commit entry is written the data is durable; the later steps can be made up for by a
// replay.
void Repository::commit(bool compact, double threshold) {
  ZELK_PROFILE_SCOPE("repository.commit");
  if (!transaction_active_) prepare_txn(get_transaction_id());
  if (transaction_doomed_) {
    // A copy is taken because rollback() resets the member that is thrown afterwards.
    auto doomed = transaction_doomed_;
    rollback();
    throw *doomed;
  }
  io_->flush_writes();  // the free-space check sees the open segment's true size
  check_free_space();
  uint64_t seg = io_->write_commit();
  // The segment may hold only the commit entry and so be new to the table; try_emplace keeps an
  // existing count. The commit entry counts as freeable at once, since compaction does not copy
  // it.
  segments_.try_emplace(seg, 0);
  compact_[seg] += static_cast<int64_t>(COMMIT_ENTRY.size());
  if (compact && !append_only_) compact_segments(threshold);
  try {
    write_index();
  } catch (const Exception& e) {
    // The log is already committed at this point and only the index files are missing, hence the
    // separate error. The next check_transaction replays the segments.
    rollback();
    throw IndexNotWritten(e.get_message());
  }
  // Nothing is undone here: after a successful commit this only ends the transaction and clears
  // its state.
  rollback();
}

// ---- compaction and free space ----

void Repository::complete_xfer(bool intermediate, std::vector<uint64_t>& segments_to_delete) {
  // The copies are committed before the sources are deleted. A crash in between leaves both, which
  // costs space only; the other order could lose live objects.
  uint64_t seg = io_->write_commit(intermediate);
  segments_.try_emplace(seg, 0);
  compact_[seg] += static_cast<int64_t>(COMMIT_ENTRY.size());
  logger().debug("complete_xfer: Wrote %scommit at segment %d", intermediate ? "intermediate " : "", seg);
  for (uint64_t s : segments_to_delete) {
    logger().debug("complete_xfer: Deleting unused segment %d", s);
    auto it = segments_.find(s);
    if (it != segments_.end()) {
      // A source segment must have no live put left. A count other than zero means index and
      // counters disagree, and deleting the file would destroy an object that is still referenced.
      if (it->second != 0) throw InternalError("Corrupted segment reference count - corrupted index or hints");
      segments_.erase(it);
    }
    io_->delete_segment(s);
    compact_.erase(s);
  }
  segments_to_delete.clear();
}

// What the steps of one compaction share.
struct Repository::Compaction {
  double threshold;
  // Taken at the start and kept. Since commit() compacts before it writes the index, this is still
  // the number of the previous index, not of the segment just committed.
  std::optional<uint64_t> index_transaction_id;
  std::vector<uint64_t> segments_to_delete;
  std::map<uint64_t, bool> exists;  // whether an older segment still exists (asked once each)
};

// Goes through the segments with freeable bytes in ascending order and moves their live entries to
// the end of the log. The caller has to write the index afterwards, as entries have new places.
void Repository::compact_segments(double threshold) {
  ZELK_CHECK(transaction_active_ && index_.has_value(), "compaction outside a transaction");
  if (append_only_) return;  // committed segments are never rewritten or deleted then
  if (compact_.empty()) {
    logger().debug("Nothing to do: compact empty");
    return;
  }
  int64_t quota_use_before = storage_quota_use_;
  Compaction run{threshold, get_index_transaction_id(), {}, {}};
  logger().debug("Compaction started (threshold is %i%%).", static_cast<int64_t>(threshold * 100));
  std::vector<uint64_t> todo;
  todo.reserve(compact_.size());
  // The numbers are copied first, because compact_ gains and loses entries while the loop runs.
  for (const auto& kv : compact_) todo.push_back(kv.first);
  ProgressIndicatorPercent pi(static_cast<int64_t>(todo.size()), 1, 0, "Compacting segments %3.0f%%",
                              std::string("repository.compact_segments"));
  for (uint64_t segment : todo) {
    pi.show();
    compact_segment(segment, run);
  }
  pi.finish();
  // Commits what was copied since the last intermediate commit and deletes the segments still
  // waiting.
  complete_xfer(false, run.segments_to_delete);
  logger().info("Compaction freed about %s repository space.",
                format_file_size(static_cast<double>(quota_use_before - storage_quota_use_)));
  logger().debug("Compaction completed.");
}

// Copies the live entries of one segment forward (when enough of it is freeable) and marks
// it for deletion.
void Repository::compact_segment(uint64_t segment, Compaction& run) {
  // A segment listed but gone has nothing to move, so both counters forget it. Otherwise it would
  // be tried again in each compaction.
  if (!io_->segment_exists(segment)) {
    logger().warning("Segment %d not found, but listed in compaction data", segment);
    compact_.erase(segment);
    segments_.erase(segment);
    return;
  }
  auto segment_size = static_cast<double>(io_->segment_size(segment));
  int64_t freeable = compact_[segment];
  double ratio = segment_size > 0 ? static_cast<double>(freeable) / segment_size : 0;
  // Strictly greater: with threshold 0.10, 60 freeable bytes of 400 (0.15) are enough, while 40 of
  // 400 are not. An empty file gets ratio 0 and stays.
  if (!(ratio > run.threshold)) {
    logger().debug("Not compacting segment %d (maybe freeable: %2.2f%% [%d bytes])", segment, ratio * 100,
                   freeable);
    return;
  }
  logger().debug("Compacting segment %d with usage count %d (maybe freeable: %2.2f%% [%d bytes])", segment,
                 segments_[segment], ratio * 100, freeable);
  auto it = io_->iter_objects(segment);
  SegmentEntry e;
  while (it.next(e)) {
    // Commit entries are not carried over; complete_xfer writes its own behind the copies.
    if (e.tag == TAG_COMMIT) continue;
    if (e.tag == TAG_PUT || e.tag == TAG_PUT2)
      compact_put(e, segment, run);
    else
      compact_delete(*e.id, segment, run);
  }
  if (segments_[segment] != 0) throw InternalError("Corrupted segment reference count - corrupted index or hints");
  // Only marked here. The file goes in complete_xfer, after the copies are committed.
  run.segments_to_delete.push_back(segment);
}

// A live put is copied and the index follows it; a superseded one only leaves the shadow index.
void Repository::compact_put(const SegmentEntry& e, uint64_t segment, Compaction& run) {
  const std::string& id = *e.id;
  auto ie = index_->get(id);
  // Segment and offset must both match, since an id written twice can have an older put in this
  // very segment.
  if (ie && ie->segment == segment && ie->offset == e.offset) {
    auto [new_segment, offset] = copy_entry(
        [&](bool raise_full) { return io_->write_put(id, *e.data, raise_full); },
        [&] { complete_xfer(true, run.segments_to_delete); });
    // The index follows the copy and the usage count moves with it, so the old segment reaches
    // zero exactly when its last live put has been copied.
    index_->set(id, index_entry(new_segment, offset, e.size));
    segments_[new_segment] += 1;
    segments_[segment] -= 1;
    if (e.tag == TAG_PUT) storage_quota_use_ += 8;  // the copy is a PUT2 entry
    return;
  }
  auto sit = shadow_index_.find(id);
  if (sit != shadow_index_.end()) {
    // This superseded put disappears with its segment, so the segment no longer belongs in the
    // list for the id.
    std::erase(sit->second, segment);
    // With an incomplete shadow index the empty list is kept: it tells compact_delete that the id
    // is known and has no older puts, while an absent entry would prove nothing.
    if (sit->second.empty() && shadow_complete_) shadow_index_.erase(sit);
  }
  // The quota counts bytes in the log, so a superseded put gives its share back only now, not when
  // it was overwritten or deleted.
  storage_quota_use_ -= static_cast<int64_t>(header_size(e.tag) + e.size);
}

// A DELETE is kept (copied forward) while an older put it hides may remain or while it is not
// yet stable; otherwise it is dropped.
void Repository::compact_delete(const std::string& id, uint64_t segment, Compaction& run) {
  // Its id put again later: the later put hides everything older.
  if (index_->contains(id)) return;
  // Caches the answer per segment, because many DELETE entries ask about the same few files.
  auto segment_exists = [&](uint64_t s) {
    auto it = run.exists.find(s);
    if (it == run.exists.end()) it = run.exists.emplace(s, io_->segment_exists(s)).first;
    return it->second;
  };
  auto sit = shadow_index_.find(id);
  bool in_shadow = sit != shadow_index_.end();
  bool older_put_exists = false;
  if (in_shadow) {
    // Forgets older segments that no longer exist, so that only real files can keep the DELETE
    // alive.
    std::erase_if(sit->second, [&](uint64_t s) { return s < segment && !segment_exists(s); });
    older_put_exists = std::any_of(sit->second.begin(), sit->second.end(), [&](uint64_t s) { return s < segment; });
  }
  // Not yet stable: an index older than this segment could be replayed without it.
  bool not_stable = !run.index_transaction_id || segment > *run.index_transaction_id;
  // For a DELETE in segment 7 with index transaction 9: if the list holds 3 and that file exists,
  // it is kept, as a replay without it would bring the old put back. If the list holds only 8 it
  // is dropped. Without an entry it is dropped only when the shadow index is complete.
  if (older_put_exists || not_stable || (!in_shadow && !shadow_complete_)) {
    auto [new_segment, size] = copy_entry(
        [&](bool raise_full) { return io_->write_delete(id, raise_full); },
        [&] { complete_xfer(true, run.segments_to_delete); });
    // The copied DELETE counts as freeable right away, so a later compaction looks at it again and
    // may drop it then.
    compact_[new_segment] += static_cast<int64_t>(size);
    segments_.try_emplace(new_segment, 0);
    return;
  }
  Value::List shadow_list;
  if (in_shadow)
    for (uint64_t s : sit->second) shadow_list.emplace_back(s);
  logger().debug("Dropping DEL for id %s - seg %d, iti %r, knisi %r, spe %r, dins %r, si %r", hex_id(id), segment,
                 run.index_transaction_id ? Value(*run.index_transaction_id) : Value(), !in_shadow,
                 older_put_exists, not_stable, Value(std::move(shadow_list)));
  // Only an empty list is removed. Segments still listed are newer than this DELETE and matter to
  // later ones.
  if (in_shadow && sit->second.empty()) shadow_index_.erase(sit);
}

void Repository::check_free_space() {
  // Throws when the disk could not take the rest of the commit. It runs before the commit entry is
  // written, so the transaction can still be removed completely.
  ZELK_CHECK(index_.has_value(), "free-space check without a loaded index");
  // Room for several copies of the index plus the hints. An index of 1,000,000 bytes with 100
  // segments and 20 compactable ones needs 4,000,000 + 1,000 + 200 + 4,096 = 4,005,296 bytes, plus
  // the configured reserve.
  int64_t required = 4 * static_cast<int64_t>(index_->size_written()) + 10 * static_cast<int64_t>(segments_.size()) +
                     10 * static_cast<int64_t>(compact_.size()) + 4096 + additional_free_space_;
  if (!append_only_) {
    int64_t full_segment = static_cast<int64_t>(max_segment_size_) + static_cast<int64_t>(MAX_OBJECT_SIZE);
    if (compact_.size() < 10) {
      logger().debug("check_free_space: Few segments, not requiring a full free segment");
      int64_t working_space = 0;
      for (const auto& [segment, freeable] : compact_) {
        if (!io_->segment_exists(segment)) continue;
        // What remains after taking off the freeable bytes is live data that compaction has to
        // copy before the old file can go.
        working_space += static_cast<int64_t>(io_->segment_size(segment)) - freeable;
      }
      // Caps the estimate, since a full new segment makes compaction commit and delete finished
      // sources before it goes on.
      working_space = std::min(working_space, full_segment);
      logger().debug("check_free_space: Calculated working space for compact as %d bytes", working_space);
      required += working_space;
    } else {
      required += full_segment;
    }
  }
  uint64_t free;
  try {
    free = storeos::free_space(path_);
  } catch (const OSError& e) {
    // Not knowing the free space is no reason to refuse a commit; a disk that is really full will
    // show in the writes.
    logger().warning("Failed to check free space before committing: " + e.get_message());
    return;
  }
  logger().debug("check_free_space: Required bytes " + std::to_string(required) + ", free bytes " +
                 std::to_string(free));
  if (static_cast<int64_t>(free) >= required) return;
  // A repository made in this run is removed entirely, otherwise only the uncommitted segments
  // are.
  if (created_) {
    logger().error("Not enough free space to initialize repository at this location.");
    destroy_created();
  } else {
    rollback_with_cleanup();
  }
  throw InsufficientFreeSpaceError(format_file_size(static_cast<double>(required)),
                                   format_file_size(static_cast<double>(free)));
}

// Ends the transaction in memory. segments_, compact_ and the shadow index keep their values and
// are stale from now on; prepare_txn sets them anew. The flags are cleared before the cleanup, so
// a failure there leaves no active transaction.
void Repository::rollback() {
  bool doomed = transaction_doomed_ != nullptr;
  index_.reset();
  transaction_active_ = false;
  transaction_doomed_.reset();
  // A transaction past the quota can never commit: its segments go now, as after a full disk,
  // instead of filling the disk until the next write transaction.
  if (doomed && io_) io_->cleanup(io_->get_segments_transaction_id());
}

// Deletes the uncommitted segment files as well, for cases where the space is needed immediately.
void Repository::rollback_with_cleanup() {
  if (io_) io_->cleanup(io_->get_segments_transaction_id());
  rollback();
}

void Repository::replay_segments(std::optional<uint64_t> index_transaction_id,
                                 std::optional<uint64_t> segments_transaction_id) {
  // Lets prepare_txn upgrade a shared lock, which it refuses while exclusive_ has a value. Both
  // ways out put the value back.
  auto remember_exclusive = exclusive_;
  exclusive_.reset();
  try {
    // No cleanup here: the segments after the index transaction are the ones about to be replayed.
    prepare_txn(index_transaction_id, false);
    auto segs = io_->segment_iterator();
    std::optional<ProgressIndicatorPercent> pi;
    if (!segs.empty())
      pi.emplace(static_cast<int64_t>(segs.size()), 1, 0, "Replaying segments %3.0f%%",
                 std::string("repository.replay_segments"));
    for (const auto& [seg, p] : segs) {
      (void)p;
      pi->show();
      // Covers the segments after the index transaction up to the last committed one: with 5 and 8
      // these are 6, 7 and 8. Breaking off relies on the ascending order of the iterator; what
      // follows is uncommitted.
      if (index_transaction_id && seg <= *index_transaction_id) continue;
      if (segments_transaction_id && seg > *segments_transaction_id) break;
      update_index_from_segment(seg);
    }
    if (pi) pi->finish();
    // Saves the result under the last committed segment's number, so the same replay is not needed
    // again.
    write_index();
  } catch (...) {
    exclusive_ = remember_exclusive;
    rollback();
    throw;
  }
  exclusive_ = remember_exclusive;
  rollback();
}

// Keeps tag, id, offset and size of each entry without its data. A commit entry has no id and gets
// an empty string.
std::vector<Repository::EntryHeader> Repository::read_segment_headers(uint64_t segment) {
  std::vector<EntryHeader> out;
  auto it = io_->iter_objects(segment);
  SegmentEntry e;
  while (it.next(e)) out.push_back({e.tag, e.id ? std::move(*e.id) : std::string(), e.offset, e.size});
  return out;
}

void Repository::update_index_from_segment(uint64_t segment) {
  update_index_from_entries(segment, read_segment_headers(segment));
}

void Repository::shadow_add(std::string_view id, uint64_t segment) {
  // A segment is listed once per id, however many superseded puts of that id it holds.
  auto& list = shadow_index_[std::string(id)];
  if (std::find(list.begin(), list.end(), segment) == list.end()) list.push_back(segment);
}

void Repository::update_index_from_entries(uint64_t segment, const std::vector<EntryHeader>& entries) {
  // Starts the count afresh, then applies the entries in log order, so that the last put or DELETE
  // of an id decides. Segments must be passed in ascending order for the same reason.
  segments_[segment] = 0;
  for (const auto& e : entries) {
    if (e.tag == TAG_PUT || e.tag == TAG_PUT2) {
      if (segment > LAST_USABLE_SEGMENT) throw SegmentNumbersExhausted(path_, segment, LAST_USABLE_SEGMENT);
      int64_t entry_bytes = static_cast<int64_t>(header_size(e.tag) + e.size);
      // The id is already indexed, so the earlier put becomes superseded: its segment loses a live
      // entry and enters the shadow index.
      if (auto old = index_->get(e.id)) {
        compact_[old->segment] += entry_bytes;
        segments_[old->segment] -= 1;
        shadow_add(e.id, old->segment);
      }
      index_->set(e.id, index_entry(segment, e.offset, e.size));
      segments_[segment] += 1;
      // Added for each put, including ones superseded later; only compact_put takes bytes off
      // again.
      storage_quota_use_ += entry_bytes;
    } else if (e.tag == TAG_DELETE) {
      if (auto old = index_->get(e.id)) {
        index_->erase(e.id);
        // The put's segment may have been compacted away already. Then there is no file to account
        // for, and touching the counters would create entries for a segment that does not exist.
        if (io_->segment_exists(old->segment)) {
          segments_[old->segment] -= 1;
          compact_[old->segment] += 41 + static_cast<int64_t>(old->size);
          shadow_add(e.id, old->segment);
        }
      }
      // The entry itself can be freed too, as a transaction counts it: without this a
      // replayed segment of live puts and DELETE entries would never be compacted again.
      compact_[segment] += 41;
    } else if (e.tag == TAG_COMMIT) {
      compact_[segment] += static_cast<int64_t>(COMMIT_ENTRY.size());
    }
  }
  // Without live puts the whole file is freeable, including the bytes that belong to no entry, so
  // the size replaces the sum collected above.
  if (segments_[segment] == 0) compact_[segment] = static_cast<int64_t>(io_->segment_size(segment));
}

// ---- key-value operations ----

void Repository::ensure_index() {
  // Loads the index on first use. Asking for the transaction id may replay the log, so even a read
  // can write new index files.
  if (!index_) index_ = open_index(get_transaction_id());
}

size_t Repository::len() {
  ensure_index();
  return index_->size();
}

bool Repository::contains(std::string_view id) {
  ensure_index();
  return index_->contains(id);
}

std::vector<std::string> Repository::list(std::optional<size_t> limit, std::optional<std::string> marker,
                                          uint32_t mask, uint32_t value) {
  // limit stops the loop before the next entry is fetched, so a limit of 0 gives an empty list. m
  // only views marker, which lives until the function returns.
  ensure_index();
  std::vector<std::string> out;
  std::optional<std::string_view> m;
  if (marker) m = *marker;
  auto cursor = index_->iteritems(m, mask, value);
  while (!limit || out.size() < *limit) {
    auto kv = cursor.next();
    if (!kv) break;
    out.emplace_back(kv->first);
  }
  return out;
}

std::pair<std::vector<std::string>, Repository::ScanState> Repository::scan(size_t limit,
                                                                               std::optional<ScanState> state) {
  // Returns live ids in the order they lie on disk, in portions of limit. The caller hands the
  // returned state back to continue.
  ZELK_CHECK(limit >= 1, "scan limit must be at least 1");
  auto tid = get_transaction_id();
  ensure_index();
  // The first call fixes the last segment to visit, so data committed between two calls does not
  // prolong the scan.
  ScanState st = state ? *state : ScanState{0, 0, tid.value_or(0)};
  std::vector<std::string> ids;
  if (!tid && !state) return {ids, st};
  uint64_t last_seg = st.segment, last_off = st.offset;
  for (const auto& [seg, p] : io_->segment_iterator(st.segment, st.end_segment)) {
    (void)p;
    uint64_t start = seg == st.segment ? st.offset : 0;
    last_seg = seg;
    try {
      auto it = io_->iter_objects(seg, start, false);
      SegmentEntry e;
      // The offset in a state is that of an entry already handled, so that entry is read again and
      // skipped.
      bool skip_first = start > 0;
      while (it.next(e)) {
        if (skip_first) {
          skip_first = false;
          continue;
        }
        last_off = e.offset;
        if (e.tag != TAG_PUT && e.tag != TAG_PUT2) continue;
        auto ie = index_->get(*e.id);
        // Only the put the index points to counts, so an id with several puts in the log is
        // returned once.
        if (ie && ie->segment == seg && ie->offset == e.offset) {
          ids.push_back(*e.id);
          if (ids.size() == limit) return {ids, ScanState{seg, e.offset, st.end_segment}};
        }
      }
    } catch (const IntegrityError&) {
      // A damaged segment ends there; the rest of it is skipped.
    }
  }
  // Fewer than limit ids means that the end was reached. The state names the last entry seen.
  return {ids, ScanState{last_seg, last_off, st.end_segment}};
}

uint32_t Repository::flags(std::string_view id, uint32_t mask, std::optional<uint32_t> value) {
  ensure_index();
  // Checked first, so that an unknown id is reported as such and no flag is changed for it.
  if (!index_->contains(id)) throw ObjectNotFound(hex_id(id), path_);
  return index_->flags(id, mask, value);
}

std::vector<uint32_t> Repository::flags_many(const std::vector<std::string>& ids, uint32_t mask,
                                             std::optional<uint32_t> value) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  // Works one id at a time: an unknown id throws, and flags set for the ids before it stay set.
  for (const auto& id : ids) out.push_back(flags(id, mask, value));
  return out;
}

namespace {

// The reads of an object's segment, with a segment that is gone (or is no file) reported as
// a damaged file: the repair rebuilds the index from the segments that remain.
template <class F>
auto reading_segment(const std::string& segment_file, const std::string& repo_path, F&& f) {
  try {
    return f();
  } catch (const OSError& o) {
    if (o.error_number() != ENOENT && o.error_number() != EISDIR) throw;
    throw Repository::DamagedFile(segment_file, o.strerror_text(), repo_path);
  }
}

}  // namespace

// The index gives the place; the id and the indexed size go along so that the entry read can be
// compared with both.
std::string Repository::get(std::string_view id, bool read_data) {
  ZELK_PROFILE_SCOPE("repository.get");
  ensure_index();
  auto e = index_->get(id);
  if (!e) throw ObjectNotFound(hex_id(id), path_);
  return reading_segment(io_->segment_filename(e->segment), path_,
                         [&] { return io_->read(e->segment, e->offset, id, read_data, e->size); });
}

// A descriptor of its own on one segment file, shared by all objects located in it. Device and
// inode identify the file, because a number alone may be reused.
struct Repository::LocatedObject::Segment {
  platform::FileDescriptor fd;
  uint64_t number = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string filename, repo_path;
};

// Looks up an object without reading it. The result holds all that read() needs, so reading does
// not touch the index or io_.
Repository::LocatedObject Repository::locate(std::string_view id) {
  ensure_index();
  auto e = index_->get(id);
  if (!e) throw ObjectNotFound(hex_id(id), path_);
  const std::string filename = io_->segment_filename(e->segment);
  reading_segment(filename, path_, [&] {
    const int fd = io_->get_fd(e->segment);
    const struct stat st = storeos::fstat(fd);
    // The same file as last time (a segment number comes again after a rollback): its
    // descriptor serves again.
    if (located_ && located_->number == e->segment && located_->dev == st.st_dev && located_->ino == st.st_ino)
      return;
    auto seg = std::make_shared<LocatedObject::Segment>();
    // The descriptor from get_fd belongs to io_, which may close it. The duplicate keeps the file
    // readable, even after the segment has been unlinked.
    seg->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!seg->fd) throw OSError::for_fd(errno, fd);
    seg->number = e->segment;
    seg->dev = st.st_dev;
    seg->ino = st.st_ino;
    seg->filename = filename;
    seg->repo_path = path_;
    located_ = std::move(seg);
  });
  LocatedObject r;
  // Shared ownership: the file stays open until the last located object is gone, also when
  // located_ has moved on to another segment.
  r.segment_ = located_;
  r.id_ = std::string(id);
  r.offset_ = e->offset;
  r.size_ = e->size;
  return r;
}

std::string Repository::LocatedObject::read() const {
  ZELK_PROFILE_SCOPE("repository.read_located");
  // What LoggedIO::read does with the size known: a sound entry straight into the string
  // returned; any other, header and data in one read, checked by the shared entry reader
  // (anything beyond that read, as a damaged header's size, is read where it lies).
  struct Source : LoggedIO::ByteSource {
    int fd = -1;
    uint64_t pos = 0;
    std::unique_ptr<char[]> buf;  // not zeroed: the read fills it
    size_t len = 0;
    std::string other;
    // Serves a range from the buffer when it lies fully inside, else reads it from the file into
    // other. That view is good only until the next such read. A short read gives fewer bytes than
    // asked, for the entry reader to judge.
    std::string_view take(uint64_t at, size_t n) override {
      if (at >= pos && at + n <= pos + len) return {buf.get() + (at - pos), n};
      other.resize(n);
      other.resize(storeos::pread_full(fd, other.data(), n, at));
      return other;
    }
    uint64_t file_size() override { return static_cast<uint64_t>(storeos::fstat(fd).st_size); }
  };
  const Segment& seg = *segment_;
  return reading_segment(seg.filename, seg.repo_path, [&] {
    // An empty result only says that the quick way did not apply. The slow way below then reads
    // the entry or names what is wrong with it.
    if (std::optional<std::string> data = LoggedIO::read_sound_put2(seg.fd.get(), offset_, id_, size_))
      return std::move(*data);
    Source src;
    src.fd = seg.fd.get();
    src.pos = offset_;
    // 49 is the overhead that put_entry also counts per entry, so header and data arrive in a
    // single read.
    const size_t want = static_cast<size_t>(49 + size_);
    src.buf.reset(new char[want]);
    src.len = storeos::pread_full(src.fd, src.buf.get(), want, offset_);
    SegmentEntry e;
    // One bit per accepted tag: the index may only point to puts, so a DELETE or commit entry at
    // this offset is an error.
    LoggedIO::read_entry(src, seg.number, offset_, (1u << TAG_PUT) | (1u << TAG_PUT2), true, e);
    // The entry can be intact and still belong to another object when index and segment disagree.
    // Returning it would hand out the wrong data.
    if (*e.id != id_)
      throw IntegrityError("Invalid segment entry header, is not for wanted id [segment " +
                           std::to_string(seg.number) + ", offset " + std::to_string(offset_) + "]");
    if (size_ != e.size)
      throw IntegrityError("size from repository index: " + std::to_string(size_) +
                           " != size from entry header: " + std::to_string(e.size));
    return std::move(*e.data);
  });
}

Repository::GetMany Repository::get_many(std::vector<std::string> ids, bool read_data, bool is_preloaded) {
  (void)is_preloaded;
  return GetMany(*this, std::move(ids), read_data);
}

// Every superseded put is listed in the shadow index (an overwrite too, not only a
// delete): compaction may drop a DELETE only when no older put of its id remains.
void Repository::supersede(std::string_view id, const NSIndexEntry& old) {
  // Accounts for the old put and logs a DELETE for it. For an old put of 1000 bytes in segment 4,
  // segments_[4] drops by one and compact_[4] grows by 1049.
  shadow_add(id, old.segment);
  segments_[old.segment] -= 1;
  compact_[old.segment] += 49 + static_cast<int64_t>(old.size);
  auto [seg, size] = io_->write_delete(id);
  // The DELETE itself holds nothing live, so its bytes count as freeable in the segment it went
  // into.
  compact_[seg] += static_cast<int64_t>(size);
  segments_.try_emplace(seg, 0);
}

void Repository::put(std::string_view id, std::string_view data, bool wait) {
  (void)wait;
  put_entry(id, data, nullptr);
}

void Repository::put_owned(std::string_view id, std::string data, bool wait) {
  (void)wait;
  // The view and the pointer name the same string: the view is used for the size, the pointer lets
  // the writer take the buffer instead of copying it.
  put_entry(id, data, &data);
}

// The one path for both kinds of put. An existing id first gets a DELETE in the log, then the new
// put, so a replay that applies them in order arrives at the same index.
void Repository::put_entry(std::string_view id, std::string_view data, std::string* owned) {
  ZELK_PROFILE_SCOPE("repository.put");
  if (!transaction_active_) prepare_txn(get_transaction_id());
  if (transaction_doomed_) throw *transaction_doomed_;  // it cannot commit: nothing more is written
  if (auto old = index_->get(id)) supersede(id, *old);
  const size_t size = data.size();  // `data` may view `owned`, which the writer takes
  auto [seg, off] = owned ? io_->write_put_owned(id, std::move(*owned)) : io_->write_put(id, data);
  storage_quota_use_ += 49 + static_cast<int64_t>(size);
  segments_[seg] += 1;
  index_->set(id, index_entry(seg, off, size));
  // Tested after the write, so the put that crosses the limit is already in the log. It does no
  // harm there, as the transaction can no longer commit and rollback() removes its segments. A
  // quota of 0 or none is unlimited.
  if (storage_quota_ && *storage_quota_ > 0 && storage_quota_use_ > *storage_quota_) {
    // The error is kept: later puts and commit() throw the same one until a rollback.
    transaction_doomed_ = std::make_shared<StorageQuotaExceeded>(
        format_file_size(static_cast<double>(*storage_quota_)), format_file_size(static_cast<double>(storage_quota_use_)));
    throw *transaction_doomed_;
  }
}

// Takes the id out of the index and logs a DELETE. The quota use does not drop here, because the
// old put stays on disk until compaction removes it.
void Repository::delete_(std::string_view id, bool wait) {
  ZELK_PROFILE_SCOPE("repository.delete");
  (void)wait;
  if (!transaction_active_) prepare_txn(get_transaction_id());
  auto old = index_->get(id);
  if (!old) throw ObjectNotFound(hex_id(id), path_);
  index_->erase(id);
  supersede(id, *old);
}

std::optional<Value> Repository::async_response(bool wait) {
  (void)wait;
  // Operations of a local repository are complete when they return, so there is no response to
  // wait for.
  return std::nullopt;
}

void Repository::preload(const std::vector<std::string>& ids) { (void)ids; }

}  // namespace zelk
