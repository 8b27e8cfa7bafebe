/*
 * Answers questions about processes, terminal columns and user or group accounts with the help of
 * the C library and utf8proc. An account lookup goes through one of four caches, which on a miss
 * runs reentrant_lookup around a getpw*_r or getgr*_r call and stores the outcome. Unknown
 * accounts are stored too, as empty optionals, so they are not asked for again. Names must pass
 * is_account_name before they reach a cache or the name service.
 */
#include "zelk/platform/posix.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "zelk/helpers/text.h"
#include "zelk/platform/base.h"

namespace zelk::platform {

namespace {

// Shared by extraction workers, hence the lock (lookups are rare: each name once).
template <class K, class V>
struct Cache {
  std::map<K, V> m;
  std::mutex mu;
  template <class F>
  V get(const K& k, F compute) {
    // Held while compute runs too, so two threads asking for the same key cause one lookup. The
    // mutex is not recursive: compute must not call back into the same cache.
    std::lock_guard<std::mutex> lock(mu);
    auto it = m.find(k);
    if (it == m.end()) it = m.emplace(k, compute()).first;
    return it->second;
  }
};

Cache<uid_t, std::optional<std::string>>& uid_cache() {
  static Cache<uid_t, std::optional<std::string>> c;
  return c;
}
Cache<gid_t, std::optional<std::string>>& gid_cache() {
  static Cache<gid_t, std::optional<std::string>> c;
  return c;
}
Cache<std::string, std::optional<uid_t>>& user_cache() {
  static Cache<std::string, std::optional<uid_t>> c;
  return c;
}
Cache<std::string, std::optional<gid_t>>& group_cache() {
  static Cache<std::string, std::optional<gid_t>> c;
  return c;
}

size_t lookup_bufsize() {
  // sysconf gives -1 when there is no fixed limit. The size is only a first guess, since
  // reentrant_lookup grows the buffer.
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

// Calls a reentrant lookup, growing its buffer on ERANGE; `extract` copies the wanted
// field out while the buffer is still alive.
template <class Rec, class F, class X>
auto reentrant_lookup(F call, X extract) -> std::optional<decltype(extract(std::declval<Rec&>()))> {
  std::vector<char> buf(lookup_bufsize());
  Rec rec;
  for (;;) {
    Rec* result = nullptr;
    int rc = call(&rec, buf.data(), buf.size(), &result);
    // Doubling stops once the buffer holds 16 MiB (1 << 24): from 16384 bytes that is ten
    // doublings, after which ERANGE ends the lookup without a value.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A failed call and a missing record give the same empty result.
    if (rc != 0 || result == nullptr) return std::nullopt;
    return extract(rec);
  }
}

}  // namespace

bool local_pid_alive(pid_t pid) {
  // kill gives zero and negative pids a meaning of their own (process groups, or many processes),
  // so they must not reach it.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno != ESRCH;
}

bool process_alive(std::string_view host, pid_t pid, int /*thread*/) {
  // A process on another host cannot be probed from here, so it counts as alive.
  if (host != hostid()) return true;
  return local_pid_alive(pid);
}

// Counts code points and cells in one pass, because only the end of the text settles which of them
// is returned. Two wide characters give 4; with a newline after them the result is 3, the number
// of code points.
int swidth(std::string_view text) {
  int width = 0;
  size_t count = 0;
  bool printable = true;
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t cp = next_code_point(text, pos);
    ++count;
    if (is_surrogate_escape(cp)) {
      printable = false;
      continue;
    }
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CS) printable = false;
    width += utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  }
  return printable ? width : static_cast<int>(count);
}


std::optional<std::string> uid2user(uid_t uid) {
  return uid_cache().get(uid, [&]() -> std::optional<std::string> {
    return reentrant_lookup<passwd>(
        [&](passwd* r, char* b, size_t n, passwd** out) { return getpwuid_r(uid, r, b, n, out); },
        [](passwd& p) { return std::string(p.pw_name); });
  });
}

std::optional<std::string> gid2group(gid_t gid) {
  return gid_cache().get(gid, [&]() -> std::optional<std::string> {
    return reentrant_lookup<group>(
        [&](group* r, char* b, size_t n, group** out) { return getgrgid_r(gid, r, b, n, out); },
        [](group& g) { return std::string(g.gr_name); });
  });
}

bool is_account_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxAccountName && name.find('\0') == std::string_view::npos;
}

std::optional<uid_t> user2uid(const std::optional<std::string>& name) {
  if (!name || !is_account_name(*name)) return std::nullopt;
  return user_cache().get(*name, [&]() -> std::optional<uid_t> {
    // c_str() is read up to the first NUL, so a name with one inside would look up a shorter name;
    // is_account_name has ruled that out.
    return reentrant_lookup<passwd>(
        [&](passwd* r, char* b, size_t n, passwd** out) { return getpwnam_r(name->c_str(), r, b, n, out); },
        [](passwd& p) { return p.pw_uid; });
  });
}

std::optional<gid_t> group2gid(const std::optional<std::string>& name) {
  if (!name || !is_account_name(*name)) return std::nullopt;
  return group_cache().get(*name, [&]() -> std::optional<gid_t> {
    return reentrant_lookup<group>(
        [&](group* r, char* b, size_t n, group** out) { return getgrnam_r(name->c_str(), r, b, n, out); },
        [](group& g) { return g.gr_gid; });
  });
}

void clear_user_group_caches() {
  uid_cache().m.clear();
  gid_cache().m.clear();
  user_cache().m.clear();
  group_cache().m.clear();
}

std::string getosusername() {
  // The real uid, not the effective one: a set-uid program still reports the user who started it.
  uid_t uid = getuid();
  auto name = uid2user(uid);
  return name ? *name : std::to_string(uid);
}

}  // namespace zelk::platform
