// Passphrase input: the masked `Passphrase` text type and where a passphrase comes from
// (ZELK_PASSPHRASE, the passphrase command, the passphrase descriptor, the terminal), the
// new-passphrase dialogue and its verification display. Owns the per-process descriptor cache.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/value.h"

namespace zelk {

ZELK_ERROR_KIND(NoPassphraseFailure, Error, "NoPassphraseFailure", "can not acquire a passphrase: {}", false);
ZELK_ERROR_KIND(PassphraseWrong, Error, "PassphraseWrong",
                "passphrase supplied in ZELK_PASSPHRASE, by ZELK_PASSCOMMAND or via ZELK_PASSPHRASE_FD is incorrect.",
                false);
ZELK_ERROR_KIND(PasscommandFailure, Error, "PasscommandFailure", "passcommand supplied in ZELK_PASSCOMMAND failed: {}",
                false);
ZELK_ERROR_KIND(PasswordRetriesExceeded, Error, "PasswordRetriesExceeded", "exceeded the maximum password retries",
                false);

// Clears secret memory (keys, passphrases) in a way the compiler cannot drop as a dead store.
void wipe_secret(void* p, size_t n) noexcept;
inline void wipe_secret(std::string& s) noexcept {
  if (!s.empty()) wipe_secret(s.data(), s.size());
}

// A passphrase. Every diagnostic form (repr, Value for logs, errors and JSON, stream output)
// is the fixed masked text; only reveal() gives the value. The memory is wiped when it goes.
class Passphrase {
 public:
  static constexpr std::string_view MASKED = "<Passphrase \"***hidden***\">";

  Passphrase() = default;
  explicit Passphrase(std::string value) : v_(std::move(value)) {}
  Passphrase(const Passphrase& o) : v_(o.v_) {}
  Passphrase(Passphrase&& o) noexcept : v_(std::move(o.v_)) { o.wipe(); }
  Passphrase& operator=(const Passphrase& o);
  Passphrase& operator=(Passphrase&& o) noexcept;
  ~Passphrase() { wipe(); }

  // The passphrase itself: for key derivation and the display the user asks for, nothing else.
  const std::string& reveal() const { return v_; }
  bool empty() const { return v_.empty(); }
  bool operator==(const Passphrase& o) const { return v_ == o.v_; }
  // The masked text.
  std::string repr() const { return std::string(MASKED); }
  // The masked text as a Value, so a passphrase handed to a logger or an error never shows.
  operator Value() const { return Value(MASKED); }

  // The first available of ZELK_PASSPHRASE, the passphrase command, the descriptor; none when
  // none is configured. Throws PasscommandFailure, OSError.
  static std::optional<Passphrase> env_passphrase();
  // The output of ZELK_PASSCOMMAND, none when unset. Throws PasscommandFailure, OSError.
  static std::optional<Passphrase> env_passcommand();
  // The text of ZELK_PASSPHRASE_FD (read once per process, then cached); none when unset
  // or not an integer. Throws OSError when the descriptor cannot be read.
  static std::optional<Passphrase> fd_passphrase();
  // ZELK_NEW_PASSPHRASE, none when unset.
  static std::optional<Passphrase> env_new_passphrase();
  // A line typed at the terminal without echo. Throws NoPassphraseFailure at end of input.
  static Passphrase getpass(std::string_view prompt);
  // A new passphrase: ZELK_NEW_PASSPHRASE, else (with use_current_sources) env_passphrase(),
  // else the prompt pair. Throws PasswordRetriesExceeded after 10 failed attempts.
  static Passphrase new_passphrase(bool allow_empty, bool use_current_sources = true);
  // Asks whether to show the passphrase (ZELK_DISPLAY_PASSPHRASE answers) and shows it on yes.
  static void verification(const Passphrase& passphrase);

 private:
  void wipe() noexcept;
  std::string v_;
};

std::ostream& operator<<(std::ostream& os, const Passphrase& p);

// Test-only: forgets the cached descriptor passphrase.
void reset_passphrase_fd_cache_for_tests();

}  // namespace zelk
