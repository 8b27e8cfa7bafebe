// Support shared by the test programs (linked into every one of them).
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "scoped_env.h"
#include "zelk/helpers/value.h"

namespace zelk {
// Values print in their repr form in test failures.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace zelk

namespace zelk::testing_support {

// A new private directory /tmp/PREFIX-XXXXXX; the caller removes it.
std::string make_temp_dir(const std::string& prefix);

// Isolates the test from the user's zelk set-up: clears every variable that points zelk at
// directories, keys, passphrases or answers of its own, then puts everything below `base`
// (ZELK_BASE_DIR), weakens the key derivation and sets `passphrase` as old and new passphrase.
void isolate_zelk_env(zelk::testing::ScopedEnv& env, const std::string& base, const std::string& passphrase = "secret");

// Runs `change` (a chmod, a rewrite with the times put back) until the change time of `path`
// differs from the one it had before: a kernel that stamps change times from a coarse clock
// gives a change in the same tick the old time, and the change would go unseen. Gives up
// after about five seconds, leaving the test to fail on what it expects.
void change_until_ctime_moves(const std::string& path, const std::function<void()>& change);

}  // namespace zelk::testing_support
