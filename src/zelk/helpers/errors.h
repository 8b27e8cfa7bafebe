// The exception hierarchy: the root `Exception`, the expected-failure base `Error`
// with its general kinds, the OS-error kind, the internal-error kind, the signal
// exceptions (outside the hierarchy), the name registry and the process exit code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "zelk/helpers/value.h"

namespace zelk {

constexpr int EXIT_SUCCESS_ = 0;
constexpr int EXIT_WARNING = 1;
constexpr int EXIT_ERROR = 2;
constexpr int EXIT_SIGNAL_BASE = 128;

// Raises the process-wide exit code to at least `ec`; returns the new value.
int set_ec(int ec);
// The current process-wide exit code.
int get_ec();
// Test-only: resets the process-wide exit code to 0.
void reset_ec_for_tests();

// Root of every failure the program raises as an exception. Error and OSError
// derive from it virtually so that a kind may be both.
class Exception : public std::exception {
 public:
  Exception();
  ~Exception() override;
  Exception(const Exception&);
  Exception& operator=(const Exception&);

  // Bare kind name ("DoesNotExist") and qualified name ("Repository.DoesNotExist").
  virtual std::string_view name() const { return "Exception"; }
  virtual std::string_view qualname() const { return name(); }
  virtual int exit_code() const { return EXIT_ERROR; }
  virtual bool traceback() const { return true; }
  virtual std::string get_message() const;
  const char* what() const noexcept override;

  const std::vector<Value>& args() const { return args_; }
  // "Traceback (most recent call last):" + frames + "Qualname: message".
  std::string trace_text() const;

 protected:
  std::vector<Value> args_;

 private:
  static constexpr int kMaxFrames = 48;
  void* frames_[kMaxFrames];
  int nframes_ = 0;
  mutable std::string what_;
};

// Fills an error template: "{}" the next argument's text, "{N}" argument N,
// "{!r}" / "{N!r}" the repr. Missing arguments leave the field as written.
std::string format_error_template(std::string_view tmpl, const std::vector<Value>& args);

template <class... A>
concept NotSingleException =
    !(sizeof...(A) == 1 && (std::is_base_of_v<Exception, std::remove_cvref_t<A>> && ...));

// Base of every failure the program expects and reports by message.
class Error : public virtual Exception {
 public:
  template <class... A>
    requires NotSingleException<A...>
  explicit Error(A&&... a) {
    args_ = std::vector<Value>{Value(std::forward<A>(a))...};
  }
  explicit Error(std::vector<Value> args) { args_ = std::move(args); }
  Error(const Error&) = default;

  std::string_view name() const override { return "Error"; }
  std::string_view qualname() const override { return "Error"; }
  bool traceback() const override { return false; }
  virtual std::string_view tmpl() const { return "Error: {}"; }
  std::string get_message() const override { return format_error_template(tmpl(), args_); }
};

// Declares an Error kind. Nest the macro inside a class to get a qualified name.
#define ZELK_ERROR_KIND(Cls, Base, Qual, Tmpl, TB)                         \
  class Cls : public Base {                                                \
   public:                                                                 \
    using Base::Base;                                                      \
    std::string_view name() const override { return #Cls; }               \
    std::string_view qualname() const override { return Qual; }           \
    std::string_view tmpl() const override { return Tmpl; }               \
    bool traceback() const override { return TB; }                        \
  }

ZELK_ERROR_KIND(ErrorWithTraceback, Error, "ErrorWithTraceback", "Error: {}", true);

// The cipher component's integrity failure. Every IntegrityError is one too,
// so a handler for cipher failures also takes integrity errors of all kinds.
class CryptoIntegrityError : public virtual Exception {
 public:
  CryptoIntegrityError() = default;
  explicit CryptoIntegrityError(std::string msg) { args_ = {Value(std::move(msg))}; }
  std::string_view name() const override { return "IntegrityError"; }
  std::string get_message() const override;
};

class IntegrityError : public ErrorWithTraceback, public CryptoIntegrityError {
 public:
  using ErrorWithTraceback::ErrorWithTraceback;
  IntegrityError(const IntegrityError&) = default;
  std::string_view name() const override { return "IntegrityError"; }
  std::string_view qualname() const override { return "IntegrityError"; }
  std::string_view tmpl() const override { return "Data integrity error: {}"; }
  bool traceback() const override { return true; }
  std::string get_message() const override { return Error::get_message(); }
};

ZELK_ERROR_KIND(DecompressionError, IntegrityError, "DecompressionError", "Decompression error: {}", true);

ZELK_ERROR_KIND(ExtensionModuleError, Error, "ExtensionModuleError",
                "The Zelk binary extension modules do not seem to be properly installed.", false);
ZELK_ERROR_KIND(LibcTooOld, Error, "LibcTooOld",
                "The C library this program runs on is too old: it lacks the no-follow forms of "
                "stat, utime and chown that the program requires.",
                false);

// An operating-system failure: "[Errno 13] Permission denied: 'x'".
class OSError : public virtual Exception {
 public:
  explicit OSError(int err, std::optional<std::string> filename = std::nullopt,
                   std::optional<std::string> filename2 = std::nullopt);
  // A failure on a descriptor: the file name shows as "<FD 5>".
  static OSError for_fd(int err, int fd);
  OSError(const OSError&) = default;

  std::string_view name() const override { return "OSError"; }
  bool traceback() const override { return true; }
  std::string get_message() const override;
  int error_number() const { return errno_; }
  std::string strerror_text() const;
  const std::optional<std::string>& filename() const { return filename_; }
  const std::optional<std::string>& filename2() const { return filename2_; }
  // True when the failure names a descriptor ("<FD 5>") rather than a path.
  bool names_descriptor() const { return fd_form_; }

 private:
  int errno_;
  std::optional<std::string> filename_;
  std::optional<std::string> filename2_;
  bool fd_form_ = false;
};

// Runs `f`; a failure on a descriptor inside it is reported under `path`, the file the caller
// knows it as, so that "No space left on device" names the file rather than "<FD 7>".
template <class F>
decltype(auto) naming_file(const std::string& path, F&& f) {
  try {
    return f();
  } catch (const OSError& e) {
    if (!e.names_descriptor() || typeid(e) != typeid(OSError)) throw;
    throw OSError(e.error_number(), path);
  }
}

// Throws OSError for errno (with an optional file name).
[[noreturn]] void throw_os_error(int err, std::optional<std::string> filename = std::nullopt);

// A failed precondition of the program itself: not an Error, so it ends the
// run as "Local Exception" with a trace.
class InternalError : public virtual Exception {
 public:
  explicit InternalError(std::string msg) { args_ = {Value(std::move(msg))}; }
  std::string_view name() const override { return "InternalError"; }
  std::string get_message() const override { return args_.empty() ? "" : args_[0].as_str(); }
};

#define ZELK_CHECK(cond, msg)                                                              \
  do {                                                                                     \
    if (!(cond))                                                                           \
      throw ::zelk::InternalError(std::string("internal check failed: ") + (msg) + " [" + \
                                  __FILE__ + ":" + std::to_string(__LINE__) + "]");        \
  } while (0)

// Signal exceptions stand outside Exception and std::exception, so that no
// handler of ordinary failures catches them. Never swallow them in catch (...).
struct SignalException {
  virtual ~SignalException() = default;
  virtual int signum() const = 0;
};
struct SigTerm : SignalException {
  int signum() const override { return 15; }
};
struct SigHup : SignalException {
  int signum() const override { return 1; }
};
struct KeyboardInterrupt : SignalException {
  int signum() const override { return 2; }
};

// Maps error kind names (bare and qualified) back to kinds, for the remote client.
using ErrorFactory = std::function<std::unique_ptr<Error>(std::vector<Value>)>;
// Throws an error of one kind, made from the arguments.
using ErrorRaiser = void (*)(std::vector<Value>);
void register_error_kind(std::string_view name, ErrorFactory factory, ErrorRaiser raise);
// A new error of the named kind, or nullptr when the name is unknown.
std::unique_ptr<Error> make_error_by_name(std::string_view name, std::vector<Value> args);
// Throws an error of the named kind, as that kind (so handlers of it catch it), made from
// `args`; returns only when the name is unknown.
void raise_error_by_name(std::string_view name, std::vector<Value> args);

template <class E>
struct ErrorRegistration {
  explicit ErrorRegistration(std::string_view qualname) {
    register_error_kind(
        qualname, [](std::vector<Value> a) -> std::unique_ptr<Error> { return std::make_unique<E>(std::move(a)); },
        [](std::vector<Value> a) { throw E(std::move(a)); });
  }
};

// The `workarounds` list from ZELK_WORKAROUNDS (split at commas, no trimming).
const std::vector<std::string>& workarounds();
bool has_workaround(std::string_view name);

}  // namespace zelk
