#include "zelk/helpers/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/process.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/yes_no.h"
#include "zelk/helpers/log_seam.h"
#include "zelk/platform/fd.h"

namespace zelk {

namespace {

ErrorRegistration<NoPassphraseFailure> reg_npf("NoPassphraseFailure");
ErrorRegistration<PassphraseWrong> reg_pw("PassphraseWrong");
ErrorRegistration<PasscommandFailure> reg_pcf("PasscommandFailure");
ErrorRegistration<PasswordRetriesExceeded> reg_pre("PasswordRetriesExceeded");

const HelperLog& log() {
  static const HelperLog l("zelk.helpers.passphrase");
  return l;
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Carriage returns and CR LF pairs become line feeds, then trailing line feeds go.
std::string clean_secret_text(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  wipe_secret(s);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads a descriptor to its end; every wait for input is a signal check point.
std::string read_to_end(int fd, const std::optional<std::string>& name) {
  std::string out;
  char buf[4096];
  for (;;) {
    try {
      wait_readable(fd);
    } catch (...) {
      wipe_secret(buf, sizeof buf);
      wipe_secret(out);
      throw;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int e = errno;
    wipe_secret(buf, sizeof buf);
    wipe_secret(out);
    if (name) throw_os_error(e, *name);
    throw OSError::for_fd(e, fd);
  }
  wipe_secret(buf, sizeof buf);
  return out;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) {
        check_signals();
        continue;
      }
      return;  // a prompt that cannot be shown must not hide the real failure
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The descriptor passphrases read so far, by descriptor number: a descriptor is read once.
std::map<int, Passphrase>& fd_cache() {
  static std::map<int, Passphrase> c;
  return c;
}

std::string set_text(const char* var) {
  return format_error_template("{} is {}.", {Value(var), Value(std::getenv(var) ? "set" : "not set")});
}

// The terminal of the dialogue: /dev/tty, else standard input and standard error.
class TerminalScope {
 public:
  TerminalScope() : tty_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC), "/dev/tty") {
    in_ = tty_ ? tty_.get() : 0;
    out_ = tty_ ? tty_.get() : 2;
  }
  ~TerminalScope() { echo_on(); }
  TerminalScope(const TerminalScope&) = delete;
  TerminalScope& operator=(const TerminalScope&) = delete;

  void echo_off() {
    if (::tcgetattr(in_, &saved_) != 0) return;
    struct termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(in_, TCSAFLUSH, &t) == 0) restore_ = true;
  }
  void echo_on() {
    if (restore_) ::tcsetattr(in_, TCSAFLUSH, &saved_);
    restore_ = false;
  }
  bool echo_was_off() const { return restore_; }
  int in() const { return in_; }
  int out() const { return out_; }

 private:
  platform::FileDescriptor tty_;
  int in_ = 0, out_ = 2;
  struct termios saved_ {};
  bool restore_ = false;
};

// One line without its line feed; none at the end of input before a line feed came. A
// signal ends the wait for the next key even when it came just before the wait began.
std::optional<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    try {
      wait_readable(fd);
    } catch (...) {
      wipe_secret(line);
      throw;
    }
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      wipe_secret(line);
      throw OSError::for_fd(e, fd);
    }
    // End of input: an unterminated last line still counts as typed.
    if (!line.empty()) return line;
    return std::nullopt;
  }
}

}  // namespace

Passphrase& Passphrase::operator=(const Passphrase& o) {
  if (this != &o) {
    wipe();
    v_ = o.v_;
  }
  return *this;
}

Passphrase& Passphrase::operator=(Passphrase&& o) noexcept {
  if (this != &o) {
    wipe();
    v_ = std::move(o.v_);
    o.wipe();
  }
  return *this;
}

void wipe_secret(void* p, size_t n) noexcept {
  if (n > 0) OPENSSL_cleanse(p, n);
}

void Passphrase::wipe() noexcept {
  wipe_secret(v_);
  v_.clear();
}

std::ostream& operator<<(std::ostream& os, const Passphrase&) { return os << Passphrase::MASKED; }

std::optional<Passphrase> Passphrase::env_passphrase() {
  // Set but empty is the empty passphrase: an available one.
  if (auto p = getenv_opt("ZELK_PASSPHRASE")) return Passphrase(std::move(*p));
  if (auto p = env_passcommand()) return p;
  return fd_passphrase();
}

std::optional<Passphrase> Passphrase::env_passcommand() {
  auto cmd = getenv_opt("ZELK_PASSCOMMAND");
  if (!cmd) return std::nullopt;
  std::vector<std::string> argv;
  try {
    argv = split_command_line(*cmd);
  } catch (const CommandLineSplitError& e) {
    throw PasscommandFailure(e.get_message());
  }
  if (argv.empty()) throw PasscommandFailure("empty command line");
  PopenOptions o;
  o.stdout_stream = ChildStream::pipe();
  // The command must not see the passphrases it may be asked to stand in for.
  o.env = prepare_subprocess_env(true);
  std::optional<ChildProcess> child;
  try {
    child.emplace(start_process(argv, o));
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) throw PasscommandFailure(e.get_message());
    throw;
  }
  std::string out = read_to_end(child->stdout_fd(), std::nullopt);
  child->close_stdout();
  int rc = child->wait();
  Value::List words;
  for (const auto& w : argv) words.emplace_back(w);
  if (rc != 0) {
    wipe_secret(out);
    if (rc < 0)
      throw PasscommandFailure("Command " + zelk::repr(Value(words)) + " died with signal " + std::to_string(-rc) + ".");
    throw PasscommandFailure("Command " + zelk::repr(Value(words)) + " returned non-zero exit status " + std::to_string(rc) +
                             ".");
  }
  return Passphrase(clean_secret_text(std::move(out)));
}

std::optional<Passphrase> Passphrase::fd_passphrase() {
  auto var = getenv_opt("ZELK_PASSPHRASE_FD");
  if (!var) return std::nullopt;
  auto n = parse_int(*var);
  if (!n || *n < 0 || *n > INT32_MAX) return std::nullopt;
  int fd = static_cast<int>(*n);
  auto& cache = fd_cache();
  if (auto it = cache.find(fd); it != cache.end()) return it->second;
  // The descriptor was handed to this process for the passphrase alone: it is closed after the
  // read, also when the read fails.
  platform::FileDescriptor owned(fd);
  std::string text = read_to_end(fd, std::nullopt);
  owned.reset();
  Passphrase p(clean_secret_text(std::move(text)));
  cache.emplace(fd, p);
  return p;
}

std::optional<Passphrase> Passphrase::env_new_passphrase() {
  if (auto p = getenv_opt("ZELK_NEW_PASSPHRASE")) return Passphrase(std::move(*p));
  return std::nullopt;
}

Passphrase Passphrase::getpass(std::string_view prompt) {
  std::optional<std::string> line;
  {
    TerminalScope term;
    term.echo_off();
    write_all(term.out(), prompt);
    line = read_line(term.in());
    bool was_off = term.echo_was_off();
    term.echo_on();
    if (line) {
      // The line feed the user typed was not echoed.
      if (was_off) write_all(term.out(), "\n");
    } else if (!prompt.empty()) {
      write_all(term.out(), "\n");
    }
  }
  if (!line)
    throw NoPassphraseFailure(set_text("ZELK_PASSPHRASE") + " " + set_text("ZELK_PASSCOMMAND") + " " +
                              "Interactive password query failed.");
  Passphrase p(std::move(*line));
  return p;
}

Passphrase Passphrase::new_passphrase(bool allow_empty, bool use_current_sources) {
  if (auto p = env_new_passphrase()) return std::move(*p);
  if (use_current_sources)
    if (auto p = env_passphrase()) return std::move(*p);
  for (int attempt = 0; attempt < 10; ++attempt) {
    testonly_signal_point("new-passphrase");
    Passphrase p1 = getpass("Enter new passphrase: ");
    if (!allow_empty && p1.empty()) {
      std::cerr << "Passphrase must not be blank" << std::endl;
      continue;
    }
    Passphrase p2 = getpass("Enter same passphrase again: ");
    if (p1 == p2) {
      verification(p1);
      log().info("Remember your passphrase. Your data will be inaccessible without it.");
      return p1;
    }
    std::cerr << "Passphrases do not match" << std::endl;
  }
  throw PasswordRetriesExceeded();
}

void Passphrase::verification(const Passphrase& passphrase) {
  const std::string msg = "Do you want your passphrase to be displayed for verification? [yN]: ";
  YesOptions o;
  o.msg = msg;
  o.retry_msg = msg;
  o.invalid_msg = "Invalid answer, try again.";
  o.retry = true;
  o.default_ = false;
  o.env_var_override = "ZELK_DISPLAY_PASSPHRASE";
  if (!yes(std::move(o))) return;
  // The one place the value is shown: the user asked for it, on their terminal.
  const std::string& v = passphrase.reveal();
  std::cerr << "Your passphrase (between double-quotes): \"" << v << "\"\n"
            << "Make sure the passphrase displayed above is exactly what you wanted.\n";
  bool ascii = true;
  for (unsigned char c : v) ascii = ascii && c < 0x80;
  if (!ascii)
    std::cerr << "Your passphrase (UTF-8 encoding in hex): " << bin_to_hex(v) << "\n"
              << "As you have a non-ASCII passphrase, it is recommended to keep the UTF-8 encoding in hex together "
                 "with the passphrase at a safe place.\n";
  std::cerr << std::flush;
}

void reset_passphrase_fd_cache_for_tests() { fd_cache().clear(); }

}  // namespace zelk
