/*
 * Keeps locks between processes purely as file system state: a directory with one owner file for
 * exclusion, and a JSON roster listing the holders. The directory is taken by preparing a private
 * copy and renaming it into place, and a taker that fails polls until it succeeds or its timer
 * runs out. Exclusive mode holds the directory from acquire to release, while shared mode holds it
 * just long enough to edit the roster. An exclusive taker therefore wins the directory first and
 * then checks the roster for readers, letting go between polls so that they can sign off. Holders
 * whose process has died are weeded out on the way, both in the directory and when the roster is
 * read.
 */
#include "zelk/locking.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "zelk/helpers/fs.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/signals.h"
#include "zelk/logger.h"
#include "zelk/platform/dir.h"
#include "zelk/platform/os.h"
#include "zelk/platform/posix.h"

namespace zelk {

namespace {
LazyLogger& logger() {
  static LazyLogger l = create_logger("zelk.locking");
  return l;
}

ErrorRegistration<LockError> reg1("LockError");
ErrorRegistration<LockErrorT> reg2("LockErrorT");
ErrorRegistration<LockTimeout> reg3("LockTimeout");
ErrorRegistration<LockFailed> reg4("LockFailed");
ErrorRegistration<NotLocked> reg5("NotLocked");
ErrorRegistration<NotMyLock> reg6("NotMyLock");

// The monotonic clock is not moved when the wall clock is set, so a deadline built on it neither
// fires early nor hangs.
double monotonic_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Purely lexical: symlinks are not resolved and the path need not exist. Fixing the path once
// means a later chdir does not move the lock. Trailing slashes go because base_part would return
// an empty name for "/a/b/".
std::string absolute_path(const std::string& p) {
  std::filesystem::path fp(p);
  if (!fp.is_absolute()) fp = std::filesystem::current_path() / fp;
  std::string s = fp.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Expects an absolute path. "/a/b" gives "/a"; for "/b" the slash is at 0 and the plain substr
// would give an empty string, hence the special case.
std::string dir_part(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string base_part(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// Random characters for the temporary directory; mkdir's exclusivity settles collisions.
std::string random_token() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  unsigned char raw[12];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // No random source: time and pid still make a name no one else picks now.
      uint64_t v = static_cast<uint64_t>(monotonic_now() * 1e9) ^ (static_cast<uint64_t>(::getpid()) << 40);
      // Bytes already received are kept and only the rest is filled. The top byte of each step is
      // used because the low bits of such a multiply-and-add generator repeat after short periods.
      for (; got < sizeof raw; ++got, v = v * 6364136223846793005ULL + 1442695040888963407ULL)
        raw[got] = static_cast<unsigned char>(v >> 56);
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  // sizeof counts the terminating NUL, so the minus one limits the index to the 37 real characters
  // and keeps a NUL out of the name.
  for (unsigned char c : raw) out.push_back(alphabet[c % (sizeof alphabet - 1)]);
  return out;
}

std::string os_error_text(int err, const std::string& file) { return OSError(err, file).get_message(); }

// Accepts bare digits only, no sign or blanks. Eighteen digits always fit in int64_t, so the
// length limit replaces an overflow check. On failure out may hold a partial value.
bool parse_decimal(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Fifteen hexadecimal digits are 60 bits, so the result stays positive and cannot overflow.
bool parse_hex(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 15) return false;
  out = 0;
  for (char c : s) {
    int d = hex_digit_value(c);
    if (d < 0) return false;
    out = out * 16 + d;
  }
  return true;
}

// "host.pid-thread" -> identity; no value when malformed.
std::optional<ProcessId> parse_owner_name(std::string_view name) {
  // The separators are searched from the right because a host name may contain dashes and dots
  // itself: "node-1.lan.4711-1f" gives host "node-1.lan", pid 4711 and thread 31.
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view head = name.substr(0, dash);
  size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  int64_t pid = 0, thread = 0;
  if (!parse_decimal(head.substr(dot + 1), pid) || !parse_hex(name.substr(dash + 1), thread)) return std::nullopt;
  // Larger numbers are refused before the casts, since a wrapped pid would name some other process
  // and the liveness check would ask about the wrong one.
  if (pid > INT32_MAX || thread > INT32_MAX) return std::nullopt;
  return ProcessId{std::string(head.substr(0, dot)), static_cast<pid_t>(pid), static_cast<int>(thread)};
}

// A failure to open and a failure while reading both end as no value with the error number in err,
// so callers can tell a vanished directory from a real problem. Sorting gives callers a stable
// order.
std::optional<std::vector<std::string>> list_dir(const std::string& path, int& err) {
  auto d = platform::DirListing::try_open(path);
  if (!d) {
    err = errno;
    return std::nullopt;
  }
  std::vector<std::string> names;
  try {
    names = d->names();
  } catch (const OSError& e) {
    err = e.error_number();
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- roster text ----
// Our JSON writer puts a byte that is not UTF-8 as a lone "\udcXX"; the parser refuses lone
// surrogates, which would make such a roster read as empty. Those escapes are parsed as the
// private code points U+10FF80..U+10FFFF and turned back into the raw bytes afterwards.

bool hex4(std::string_view s, size_t at, unsigned& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = hex_digit_value(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return true;
}

std::string protect_lone_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool after_high = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      after_high = false;
      out.push_back(s[i++]);
      continue;
    }
    unsigned v = 0;
    if (s[i + 1] == 'u' && hex4(s, i + 2, v)) {
      if (v >= 0xDC80 && v <= 0xDCFF && !after_high) {
        char buf[16];
        snprintf(buf, sizeof buf, "\\udbff\\udf%02x", v & 0xFF);
        out += buf;
        after_high = false;
      } else {
        out.append(s.substr(i, 6));
        after_high = v >= 0xD800 && v <= 0xDBFF;
      }
      i += 6;
      continue;
    }
    // Any other escape is copied as two characters at once. This way an escaped backslash followed
    // by the text "udce9" is not mistaken for a surrogate escape.
    after_high = false;
    out.append(s.substr(i, 2));
    i += 2;
  }
  return out;
}

std::string restore_raw_bytes(const std::string& s) {
  // U+10FF80..U+10FFFF is F4 8F BE 80 .. F4 8F BF BF.
  if (s.find("\xF4\x8F") == std::string::npos) return s;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (i + 3 < s.size() && b(0) == 0xF4 && b(1) == 0x8F && (b(2) == 0xBE || b(2) == 0xBF) && b(3) >= 0x80 &&
        b(3) <= 0xBF) {
      out.push_back(static_cast<char>(0x80 + ((b(2) - 0xBE) << 6) + (b(3) - 0x80)));
      i += 4;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

Value json_to_value(const nlohmann::ordered_json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  // Must come before the integer test, because the library's is_number_integer is also true for
  // unsigned numbers and large ones would then be read as signed.
  if (j.is_number_unsigned()) return Value(j.get<uint64_t>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number_float()) return Value(j.get<double>());
  if (j.is_string()) return Value(restore_raw_bytes(j.get<std::string>()));
  if (j.is_array()) {
    Value::List l;
    for (const auto& e : j) l.push_back(json_to_value(e));
    return Value(std::move(l));
  }
  // Only an object is left here. Its members are appended in file order, so a roster that is
  // loaded and saved keeps its order.
  Value::Map m;
  for (auto it = j.begin(); it != j.end(); ++it) m.emplace_back(Value(restore_raw_bytes(it.key())), json_to_value(it.value()));
  return Value(std::move(m));
}

bool is_member(std::string_view k) { return k == ROSTER_SHARED || k == ROSTER_EXCLUSIVE; }

// Gives no value for anything but a string and two integers. Numbers outside 32 bits are rejected
// instead of narrowed, as they could otherwise turn into another process's identity.
std::optional<ProcessId> holder_of(const Value& v) {
  if (v.kind() != Value::Kind::List) return std::nullopt;
  const auto& l = v.as_list();
  if (l.size() != 3 || !l[0].is_str() || !l[1].is_int() || !l[2].is_int()) return std::nullopt;
  int64_t pid = l[1].as_int(), thread = l[2].as_int();
  if (pid < INT32_MIN || pid > INT32_MAX || thread < INT32_MIN || thread > INT32_MAX) return std::nullopt;
  return ProcessId{l[0].as_str(), static_cast<pid_t>(pid), static_cast<int>(thread)};
}

Value holder_value(const ProcessId& id) {
  return Value(Value::List{Value(id.host), Value(static_cast<int64_t>(id.pid)), Value(static_cast<int64_t>(id.thread))});
}

// The pointer refers into m and becomes invalid when m grows. A member that exists but is not a
// list gives null, just like a missing one.
Value::List* member_list(Value::Map& m, std::string_view member) {
  for (auto& kv : m)
    if (kv.first.is_str() && kv.first.as_str() == member && kv.second.kind() == Value::Kind::List)
      return &kv.second.as_list();
  return nullptr;
}

// For destructors and error paths, where a second failure must not replace the error already on
// its way.
void release_quietly(ExclusiveLock& l) {
  try {
    l.release();
  } catch (const Exception&) {
  }
}
}  // namespace

// ---- TimeoutTimer ----

TimeoutTimer::TimeoutTimer(std::optional<double> timeout, std::optional<double> sleep) : timeout_(timeout) {
  ZELK_CHECK(!timeout || *timeout >= 0, "timeout must be >= 0");
  // Without an explicit interval, a timeout of 5 polls every 0.5 seconds, 3600 polls every 60
  // instead of 360, and 0 gives an interval of 0.
  if (sleep) sleep_ = *sleep;
  else sleep_ = timeout ? std::min(*timeout / 10.0, 60.0) : 1.0;
}

// Until this runs there is no end time and timed_out stays false, whatever timeout was given.
// Calling it again restarts the full period.
TimeoutTimer& TimeoutTimer::start() {
  start_time_ = monotonic_now();
  if (timeout_) end_time_ = start_time_ + *timeout_;
  return *this;
}

void TimeoutTimer::sleep() {
  if (sleep_ < 0) return;
  check_signals();  // a signal that came between two sleeps is not left waiting for the time-out
  struct timespec req {};
  req.tv_sec = static_cast<time_t>(sleep_);
  // The fraction becomes nanoseconds: 1.5 gives 1 second and 500000000 ns.
  req.tv_nsec = static_cast<long>((sleep_ - static_cast<double>(req.tv_sec)) * 1e9);
  struct timespec rem {};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) {
    check_signals();  // a lock wait is a safe point for SIGTERM, SIGHUP and Ctrl-C
    // Goes on with the time that was left, so repeated signals do not stretch the interval.
    req = rem;
  }
}

bool TimeoutTimer::timed_out() const { return end_time_ && monotonic_now() >= *end_time_; }

// The deadline is tested before sleeping, so a timeout of 0 means one try without a sleep, and
// after each sleep the caller gets another try.
bool TimeoutTimer::timed_out_or_sleep() {
  if (timed_out()) return true;
  sleep();
  return false;
}

// ---- ExclusiveLock ----

std::string owner_file_name(const ProcessId& id) {
  // Thread 31 of pid 4711 on host n1 becomes "n1.4711-1f", the form parse_owner_name takes apart
  // again.
  char hex[32];
  snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(id.thread));
  return id.host + "." + std::to_string(id.pid) + "-" + hex;
}

// unique_name_ is computed from id_ and so relies on id_ being declared before it. Nothing is
// created on disk until acquire.
ExclusiveLock::ExclusiveLock(const std::string& path, std::optional<double> timeout, std::optional<double> sleep,
                             std::optional<ProcessId> id)
    : path_(absolute_path(path)),
      timeout_(timeout),
      sleep_(sleep),
      id_(id ? *id : platform::get_process_id()),
      unique_name_(owner_file_name(id_)) {}

// The owner file is put into the temporary directory before the rename, so the lock appears
// together with its owner in one step. Creating the lock directory first would leave a moment in
// which it has no owner and looks empty to others.
ExclusiveLock& ExclusiveLock::acquire(std::optional<double> timeout, std::optional<double> sleep) {
  if (!timeout) timeout = timeout_;
  if (!sleep) sleep = sleep_;
  std::string parent = dir_part(path_), base = base_part(path_);
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    // The temporary directory is a sibling of the lock because rename works only within one file
    // system.
    tmp = parent + "/" + base + "." + random_token() + ".tmp";
    if (os::mkdir(tmp, 0700) == 0) break;
    int e = errno;
    // Only a name collision is retried, with a fresh token each time and at most 102 tries in all.
    if (e != EEXIST || attempt > 100) throw LockFailed(path_, os_error_text(e, tmp));
  }
  std::string tmp_owner = tmp + "/" + unique_name_;
  int fd = os::open(tmp_owner, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    int e = errno;
    // The cleanup guard below does not exist yet, so the directory is removed by hand; errno was
    // saved first because rmdir may change it.
    os::rmdir(tmp);
    throw LockFailed(path_, os_error_text(e, tmp_owner));
  }
  os::close(fd);
  // The prepared directory goes on every exit on which the rename did not happen.
  struct TmpCleanup {
    // The owner file has to go before the directory, since rmdir refuses one that is not empty.
    // The guard also runs when a signal check throws during the wait and when the lock turns out
    // to be held already.
    const std::string &dir, &owner;
    bool moved = false;
    ~TmpCleanup() {
      if (moved) return;
      os::unlink(owner);
      os::rmdir(dir);
    }
  } cleanup{tmp, tmp_owner};
  TimeoutTimer timer(timeout, sleep);
  timer.start();
  while (true) {
    // Renaming a directory onto an existing one succeeds only if the target is empty. A held lock
    // contains its owner file, so the attempt fails; an empty leftover directory is simply
    // replaced.
    if (os::rename(tmp, path_) == 0) {
      cleanup.moved = true;
      return *this;
    }
    int e = errno;
    // Only "someone holds it" is worth waiting for; any other failure would never go away.
    if (e != EEXIST && e != ENOTEMPTY) throw LockFailed(path_, os_error_text(e, path_));
    // A repeated acquire is not counted: one release frees the lock however often it was acquired.
    if (by_me()) return *this;
    // A stale lock that was just removed frees the path now: retry without sleeping.
    if (kill_stale_lock()) continue;
    if (timer.timed_out_or_sleep()) throw LockTimeout(path_);
  }
}

void ExclusiveLock::release() {
  if (!is_locked()) throw NotLocked(path_);
  if (!by_me()) throw NotMyLock(path_);
  std::string owner = path_ + "/" + unique_name_;
  // Once the owner file is gone the directory is empty, and another process may rename its own
  // onto it before the rmdir below. That is why a non-empty or missing directory counts as success
  // there.
  if (os::unlink(owner) != 0) throw_os_error(errno, owner);
  // EACCES is retried at once, without a pause. If all 42 tries meet it, the method returns
  // normally and the empty directory stays.
  for (int attempt = 0; attempt < 42; ++attempt) {
    if (os::rmdir(path_) == 0) return;
    int e = errno;
    if (e == EACCES) continue;
    if (e == ENOTEMPTY || e == EEXIST || e == ENOENT) return;  // another process entered or removed it
    throw_os_error(e, path_);
  }
}

bool ExclusiveLock::is_locked() const { return path_exists(path_, true); }

// Ownership is decided by file name alone, not by object state, so another ExclusiveLock with the
// same path and identity counts as the holder too.
bool ExclusiveLock::by_me() const { return path_exists(path_ + "/" + unique_name_, true); }

// Walks the owner files and gives up at the first one that is malformed or whose process counts as
// alive; dead ones met before it stay deleted. An empty directory skips the loop and is just
// removed.
bool ExclusiveLock::kill_stale_lock() {
  int err = 0;
  auto names = list_dir(path_, err);
  if (!names) {
    // The directory has vanished or cannot be read, so nothing can be judged stale and the caller
    // goes on polling.
    if (err == ENOENT || err == EACCES || err == EPERM || err == ENOTDIR) return false;
    throw_os_error(err, path_);
  }
  for (const auto& name : *names) {
    auto holder = parse_owner_name(name);
    if (!holder) {
      logger().error("Found malformed lock %s in %s. Please check/fix manually.", name, path_);
      return false;
    }
    if (platform::process_alive(holder->host, holder->pid, holder->thread)) return false;
    std::string file = path_ + "/" + name;
    if (os::unlink(file) != 0) {
      int e = errno;
      if (e == ENOENT) continue;  // another process removed it first
      if (!kill_stale_warned_) {
        logger().error("Found stale lock %s, but cannot delete due to %s", name, os_error_text(e, file));
        // acquire calls this on every poll, so the flag limits the message to one per lock object.
        kill_stale_warned_ = true;
      }
      return false;
    }
    logger().warning("Killed stale lock %s.", name);
  }
  // rmdir fails on a non-empty directory, so an owner that moved in after the listing is not
  // removed. The errors excluded below are the outcomes of that race and are not logged.
  if (os::rmdir(path_) == 0) return true;
  int e = errno;
  if (e != ENOTEMPTY && e != EEXIST && e != ENOENT)
    logger().error("Failed to remove lock dir: %s", os_error_text(e, path_));
  return false;
}

// Stops at the first entry it cannot delete, leaving the remaining ones and the directory in
// place.
void ExclusiveLock::break_lock() {
  if (!is_locked()) return;
  int err = 0;
  auto names = list_dir(path_, err);
  if (!names) throw_os_error(err, path_);
  for (const auto& name : *names) {
    std::string file = path_ + "/" + name;
    if (os::unlink(file) != 0) throw_os_error(errno, file);
  }
  if (os::rmdir(path_) != 0) throw_os_error(errno, path_);
}

void ExclusiveLock::migrate_lock(const ProcessId& old_id, const ProcessId& new_id) {
  ZELK_CHECK(id_ == old_id, "migrate_lock: the lock does not belong to the old identity");
  std::string new_name = owner_file_name(new_id);
  if (is_locked() && by_me()) {
    std::string new_owner = path_ + "/" + new_name;
    // The new owner file is created before the old one is deleted. In the other order the
    // directory would be empty for a moment and another process could rename its own onto it.
    int fd = os::open(new_owner, O_WRONLY | O_CREAT, 0600);
    if (fd < 0) throw_os_error(errno, new_owner);
    os::close(fd);
    std::string old_owner = path_ + "/" + unique_name_;
    if (os::unlink(old_owner) != 0) throw_os_error(errno, old_owner);
  }
  // When the lock is not held, this change of identity is all that happens.
  id_ = new_id;
  unique_name_ = new_name;
}

ExclusiveLockScope::~ExclusiveLockScope() {
  if (held_) release_quietly(lock_);
}

void ExclusiveLockScope::release() {
  // Cleared before the call so that a release that throws is not tried again by the destructor.
  held_ = false;
  lock_.release();
}

// ---- LockRoster ----

LockRoster::LockRoster(std::string path, std::optional<ProcessId> id)
    : path_(std::move(path)), id_(id ? *id : platform::get_process_id()) {}

Value::Map LockRoster::load() {
  std::string text;
  try {
    text = os::read_file(path_);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) return {};
    throw;
  }
  // The last argument turns parse exceptions off; broken text comes back as a discarded value and
  // is treated like an empty roster.
  auto j = nlohmann::ordered_json::parse(protect_lone_escapes(text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  Value::Map data = json_to_value(j).as_map();
  for (auto& [key, val] : data) {
    // Unknown members are passed through untouched, so a later save writes them back.
    if (!key.is_str() || !is_member(key.as_str())) continue;
    if (val.kind() != Value::Kind::List) return {};
    Value::List kept;
    std::vector<ProcessId> seen;
    for (const auto& h : val.as_list()) {
      auto id = holder_of(h);
      // One unreadable holder makes the whole roster count as empty, not just that entry.
      if (!id) return {};
      if (std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
      seen.push_back(*id);
      // The drop happens in memory only; the file keeps the dead holder until modify saves. With
      // shared holders A, A and a dead B, the result is just A, since duplicates were skipped
      // above.
      if (kill_stale_locks_ && !platform::process_alive(id->host, id->pid, id->thread)) {
        std::pair<std::string, ProcessId> stale{key.as_str(), *id};
        if (std::find(reported_stale_.begin(), reported_stale_.end(), stale) == reported_stale_.end()) {
          logger().warning("Removed stale %s roster lock for host %s pid %d thread %d.", key.as_str(), id->host,
                           static_cast<int64_t>(id->pid), static_cast<int64_t>(id->thread));
          reported_stale_.push_back(std::move(stale));
        }
        continue;
      }
      kept.push_back(holder_value(*id));
    }
    val = Value(std::move(kept));
  }
  return data;
}

void LockRoster::save(const Value::Map& data) {
  platform::SaveFile f(path_, true);
  f.write(json_line(Value(data)));
  f.commit();
}

void LockRoster::remove() {
  if (os::unlink(path_) != 0 && errno != ENOENT) throw_os_error(errno, path_);
}

std::vector<ProcessId> LockRoster::get(std::string_view member) {
  Value::Map data = load();
  std::vector<ProcessId> out;
  if (Value::List* l = member_list(data, member))
    for (const auto& h : *l)
      if (auto id = holder_of(h)) out.push_back(*id);
  return out;
}

// A member that is missing counts as empty, and so does every member of a missing or invalid file.
bool LockRoster::empty(const std::vector<std::string_view>& members) {
  Value::Map data = load();
  for (auto m : members) {
    Value::List* l = member_list(data, m);
    if (l && !l->empty()) return false;
  }
  return true;
}

// A read, change and write of the whole file. The caller must hold the lock directory, or two
// processes could load the same roster and the later save would lose the other's entry.
void LockRoster::modify(std::string_view member, std::string_view op) {
  ZELK_CHECK(op == ROSTER_ADD || op == ROSTER_REMOVE, "Unknown LockRoster op " + repr(Value(op)));
  Value::Map data = load();
  Value::List* l = member_list(data, member);
  if (!l) {
    data.emplace_back(Value(member), Value(Value::List{}));
    // Taken again from the map itself, so that the edit below lands in the data being saved and
    // not in a temporary.
    l = &data.back().second.as_list();
  }
  Value mine = holder_value(id_);
  auto it = std::find(l->begin(), l->end(), mine);
  if (op == ROSTER_ADD) {
    // An identity is listed at most once per member, so adding it twice still needs only one
    // removal.
    if (it == l->end()) l->push_back(mine);
  } else {
    if (it == l->end()) {
      // The suffix has 7 characters: "/r/lock.roster" is reported as "/r/lock". The throw comes
      // before the save, so the file is unchanged.
      std::string base = path_.ends_with(".roster") ? path_.substr(0, path_.size() - 7) : path_;
      throw NotMyLock(base);
    }
    l->erase(it);
  }
  save(data);
}

void LockRoster::migrate_lock(std::string_view member, const ProcessId& old_id, const ProcessId& new_id) {
  ZELK_CHECK(id_ == old_id, "migrate_lock: the roster does not belong to the old identity");
  struct Restore {
    bool& flag;
    bool saved;
    ~Restore() { flag = saved; }
  } restore{kill_stale_locks_, kill_stale_locks_};
  // The old process may already be gone by now. With the stale check on, load would drop its entry
  // and the removal would fail as if the lock had never been held.
  kill_stale_locks_ = false;
  try {
    modify(member, ROSTER_REMOVE);
  } catch (const NotMyLock&) {
    // The old identity was not listed, so only the identity changes and no entry is added for the
    // new one.
    id_ = new_id;
    return;
  }
  // modify acts for id_, so the switch has to fall between the removal and the addition.
  id_ = new_id;
  modify(member, ROSTER_ADD);
}

// ---- Lock ----

Lock::Lock(std::string path, bool exclusive, std::optional<double> sleep, std::optional<double> timeout,
           std::optional<ProcessId> id)
    : path_(std::move(path)),
      is_exclusive_(exclusive),
      sleep_(sleep),
      timeout_(timeout),
      id_(id ? *id : platform::get_process_id()),
      roster_(path_ + ".roster", id_),
      elock_(path_ + ".exclusive", timeout, std::nullopt, id_) {}

Lock::~Lock() {
  if (!held_) return;
  try {
    release();
  } catch (const Exception&) {
  } catch (const SignalException&) {
    // Unwinding already; the lock is left for the stale-lock check of the next user.
  }
}

// Returns with the directory held and no shared holder listed. Each acquire of the directory runs
// its own timeout of the same length, so the whole wait can exceed timeout_.
void Lock::wait_for_readers(const std::optional<std::string>& remove, double sleep) {
  TimeoutTimer timer(timeout_, sleep);
  timer.start();
  while (true) {
    elock_.acquire();
    try {
      // The own shared entry would otherwise block the upgrade. With readers A and B, A removes
      // itself, still sees B, and puts itself back before letting go, so others keep seeing A as a
      // reader. Once B has left, the list is empty after the removal.
      if (remove) roster_.modify(*remove, ROSTER_REMOVE);
      if (roster_.empty({ROSTER_SHARED})) return;  // the directory stays held
      if (remove) roster_.modify(*remove, ROSTER_ADD);
    } catch (...) {
      release_quietly(elock_);
      throw;
    }
    // Readers need the directory to take themselves off the roster, so keeping it during the sleep
    // would block the very change being waited for.
    elock_.release();
    if (timer.timed_out_or_sleep()) throw LockTimeout(path_);
  }
}

Lock& Lock::acquire(std::optional<bool> exclusive, std::optional<std::string> remove, std::optional<double> sleep) {
  bool excl = exclusive.value_or(is_exclusive_);
  // The argument wins over the constructor's value, and 0.2 seconds applies when neither is given.
  double sl = sleep ? *sleep : sleep_ ? *sleep_ : 0.2;
  if (excl) {
    wait_for_readers(remove, sl);
    try {
      roster_.modify(ROSTER_EXCLUSIVE, ROSTER_ADD);
    } catch (...) {
      // Leave things as they were: the own entry back, the directory free.
      try {
        if (remove) roster_.modify(*remove, ROSTER_ADD);
      } catch (const Exception&) {
      }
      release_quietly(elock_);
      throw;
    }
  } else {
    // On a downgrade this identity already owns the directory and the nested acquire succeeds at
    // once. The release at the end of the block then gives up the directory and with it the
    // exclusivity.
    ExclusiveLockScope within(elock_);
    if (remove) roster_.modify(*remove, ROSTER_REMOVE);
    roster_.modify(ROSTER_SHARED, ROSTER_ADD);
    within.release();
  }
  // Set only after everything succeeded, so an upgrade that times out leaves the object in shared
  // mode.
  is_exclusive_ = excl;
  held_ = true;
  return *this;
}

void Lock::release() {
  // Cleared first so that the destructor does not repeat a release that threw.
  held_ = false;
  if (is_exclusive_) {
    try {
      // The roster is edited, and deleted by the last holder, while the directory is still held;
      // freeing it first would let another process change the file at the same time.
      roster_.modify(ROSTER_EXCLUSIVE, ROSTER_REMOVE);
      if (roster_.empty({ROSTER_SHARED, ROSTER_EXCLUSIVE})) roster_.remove();
    } catch (...) {
      release_quietly(elock_);
      throw;
    }
    elock_.release();
  } else {
    ExclusiveLockScope within(elock_);
    roster_.modify(ROSTER_SHARED, ROSTER_REMOVE);
    if (roster_.empty({ROSTER_SHARED, ROSTER_EXCLUSIVE})) roster_.remove();
    within.release();
  }
}

// Needs a shared entry in the roster; without one the removal throws NotMyLock. In exclusive mode
// it does nothing.
void Lock::upgrade() {
  if (!is_exclusive_) acquire(true, std::string(ROSTER_SHARED));
}

void Lock::downgrade() {
  if (is_exclusive_) acquire(false, std::string(ROSTER_EXCLUSIVE));
}

// The flag alone is not enough, as another process may have broken the lock, so the directory and
// its owner file are checked too.
bool Lock::got_exclusive_lock() const { return is_exclusive_ && elock_.is_locked() && elock_.by_me(); }

// A holder that is still running notices at its release, when its roster entry is missing and
// NotMyLock is thrown.
void Lock::break_lock() {
  roster_.remove();
  elock_.break_lock();
  held_ = false;
}

void Lock::migrate_lock(const ProcessId& old_id, const ProcessId& new_id) {
  ZELK_CHECK(id_ == old_id, "migrate_lock: the lock does not belong to the old identity");
  id_ = new_id;
  if (is_exclusive_) {
    elock_.migrate_lock(old_id, new_id);
    roster_.migrate_lock(ROSTER_EXCLUSIVE, old_id, new_id);
  } else {
    elock_.acquire();  // taken under the old identity...
    try {
      elock_.migrate_lock(old_id, new_id);
      roster_.migrate_lock(ROSTER_SHARED, old_id, new_id);
    } catch (...) {
      // elock_ switches its own name when its migration succeeds, so this release looks for the
      // right owner file whichever of the two steps failed.
      release_quietly(elock_);
      throw;
    }
    elock_.release();  // ...and released under the new one
  }
}

}  // namespace zelk
