/*
 * Gives test programs readable value output, scratch directories, an isolated environment and a
 * way to force a visible change-time step. Environment edits go through the caller's ScopedEnv, so
 * they last only as long as that object.
 */
#include "testsupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "zelk/helpers/repr.h"

namespace zelk {
// Lives in Value's own namespace because GoogleTest finds PrintTo by argument-dependent lookup.
void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace zelk

namespace zelk::testing_support {

std::string make_temp_dir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so this string becomes the real path.
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  return tmpl;
}

void isolate_zelk_env(zelk::testing::ScopedEnv& env, const std::string& base, const std::string& passphrase) {
  // Clearing must come first: ZELK_PASSPHRASE is in this list and gets its test value below.
  for (const char* v : {"ZELK_CONFIG_DIR", "ZELK_CACHE_DIR", "ZELK_SECURITY_DIR", "ZELK_KEYS_DIR", "ZELK_KEY_FILE",
                        "ZELK_PASSPHRASE", "ZELK_PASSCOMMAND", "ZELK_PASSPHRASE_FD", "ZELK_FILES_CACHE_TTL",
                        "ZELK_FILES_CACHE_SUFFIX", "ZELK_RELOCATED_REPO_ACCESS_IS_OK",
                        "ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK"})
    env.set(v, std::nullopt);
  env.set("ZELK_BASE_DIR", base);
  env.set("ZELK_TESTONLY_WEAKEN_KDF", "1");
  env.set("ZELK_PASSPHRASE", passphrase);
  env.set("ZELK_NEW_PASSPHRASE", passphrase);
}

void change_until_ctime_moves(const std::string& path, const std::function<void()>& change) {
  struct ::stat before {}, after {};
  if (::lstat(path.c_str(), &before) != 0) throw std::system_error(errno, std::generic_category(), "lstat " + path);
  for (int i = 0; i < 5000; ++i) {
    // May run up to 5000 times, so `change` must be repeatable.
    change();
    if (::lstat(path.c_str(), &after) != 0) throw std::system_error(errno, std::generic_category(), "lstat " + path);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
    ::usleep(1000);
  }
}

}  // namespace zelk::testing_support
