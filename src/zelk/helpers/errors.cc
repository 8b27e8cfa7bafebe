/*
 * Implements the process exit code, the exception base with its stack capture and message
 * building, the OS-error texts, and the registry that turns kind names back into typed errors. An
 * exception records raw frame addresses when constructed and resolves them to symbols only when a
 * trace is asked for. Messages are likewise built on demand from `args_`, either joined or filled
 * into a template. Kinds enter the registry through static ErrorRegistration objects, and lookups
 * by name then create or throw the concrete type.
 */
#include "zelk/helpers/errors.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "zelk/helpers/repr.h"

namespace zelk {

namespace {
// Raised from extraction workers too.
std::atomic<int> g_exit_code{0};
}

int set_ec(int ec) {
  int cur = g_exit_code.load();
  // A failed exchange reloads `cur`, so the loop ends once this call has stored `ec` or the code
  // is already that high. The value can therefore only rise, even when several threads report at
  // once.
  while (ec > cur && !g_exit_code.compare_exchange_weak(cur, ec)) {
  }
  // After a successful exchange `cur` still holds the old value: raising 1 to 2 leaves `cur` at 1,
  // and the maximum gives 2.
  return std::max(cur, ec);
}
int get_ec() { return g_exit_code; }
void reset_ec_for_tests() { g_exit_code = 0; }

Exception::Exception() { nframes_ = ::backtrace(frames_, kMaxFrames); }
Exception::~Exception() = default;
// The copy takes over the original's frames instead of capturing new ones, so its trace still
// shows where the failure first arose. `what_` is left out because what() rebuilds it.
Exception::Exception(const Exception& o) : std::exception(o), args_(o.args_), nframes_(o.nframes_) {
  std::memcpy(frames_, o.frames_, sizeof(void*) * static_cast<size_t>(nframes_));
}
Exception& Exception::operator=(const Exception& o) {
  args_ = o.args_;
  nframes_ = o.nframes_;
  std::memcpy(frames_, o.frames_, sizeof(void*) * static_cast<size_t>(nframes_));
  what_.clear();
  return *this;
}

std::string Exception::get_message() const {
  std::string out;
  for (size_t i = 0; i < args_.size(); ++i) {
    if (i) out += ", ";
    out += str(args_[i]);
  }
  return out;
}

// The text is kept in `what_` so that the returned pointer outlives the call; the next what() on
// the same object may invalidate it. Building the message can throw, which would end the process
// in a noexcept function, hence the fallback.
const char* Exception::what() const noexcept {
  try {
    what_ = get_message();
  } catch (...) {
    what_ = "<message unavailable>";
  }
  return what_.c_str();
}

static std::string describe_frame(void* addr) {
  Dl_info info{};
  std::string out;
  char buf[64];
  if (dladdr(addr, &info) && info.dli_sname) {
    int status = 0;
    char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Names that are not mangled C++ ones, such as `main`, fail to demangle and are shown raw. The
    // demangled text is allocated with malloc, so it is released with free, which accepts null.
    out = status == 0 && dem ? dem : info.dli_sname;
    std::free(dem);
    std::snprintf(buf, sizeof buf, " +0x%lx",
                  static_cast<unsigned long>(static_cast<char*>(addr) - static_cast<char*>(info.dli_saddr)));
    out += buf;
  } else {
    std::snprintf(buf, sizeof buf, "%p", addr);
    out = buf;
    if (info.dli_fname) out += std::string(" in ") + info.dli_fname;
  }
  return out;
}

std::string Exception::trace_text() const {
  std::string out = "Traceback (most recent call last):\n";
  // Frame 0 is the Exception constructor itself; innermost frames come last.
  for (int i = nframes_ - 1; i >= 1; --i) out += "  " + describe_frame(frames_[i]) + "\n";
  out += std::string(qualname()) + ": " + get_message();
  return out;
}

// Scans left to right, with `next` counting only the unnumbered fields: "{1} {} {}" with arguments
// a and b gives "b a b". Doubled braces are tested first, so that "{{" yields a literal brace and
// does not open a field.
std::string format_error_template(std::string_view t, const std::vector<Value>& args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '{' && i + 1 < t.size() && t[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
      out.push_back('}');
      i += 2;
      continue;
    }
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t close = t.find('}', i);
    // An opening brace that is never closed: the rest of the template is copied as it stands.
    if (close == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    std::string_view field = t.substr(i + 1, close - i - 1);
    bool use_repr = false;
    if (field.size() >= 2 && field.substr(field.size() - 2) == "!r") {
      use_repr = true;
      // Stripping the suffix leaves an empty field for "{!r}" and a number for "{0!r}", so both
      // take the same path as the plain forms.
      field.remove_suffix(2);
    }
    size_t idx;
    bool ok = true;
    if (field.empty()) {
      idx = next++;
    } else {
      idx = 0;
      for (char d : field) {
        if (d < '0' || d > '9') {
          ok = false;
          break;
        }
        idx = idx * 10 + static_cast<size_t>(d - '0');
      }
    }
    if (ok && idx < args.size()) {
      out += use_repr ? repr(args[idx]) : str(args[idx]);
    } else {
      // A field that is not a number, or that has no argument, is put back with its braces, so a
      // bad template still gives a readable message.
      out.append(t.substr(i, close - i + 1));
    }
    i = close + 1;
  }
  return out;
}

// Joins the arguments without a template. IntegrityError inherits this and the version from Error,
// and so has to override both with its own choice.
std::string CryptoIntegrityError::get_message() const { return Exception::get_message(); }

OSError::OSError(int err, std::optional<std::string> filename, std::optional<std::string> filename2)
    : errno_(err), filename_(std::move(filename)), filename2_(std::move(filename2)) {
  // `filename2_` is not among the arguments; it appears only in the message.
  args_ = {Value(err), Value(strerror_text())};
  if (filename_) args_.emplace_back(*filename_);
}

OSError OSError::for_fd(int err, int fd) {
  OSError e(err, "<FD " + std::to_string(fd) + ">");
  // Makes get_message() print the name without quotes, and lets naming_file() recognize the error
  // and replace the descriptor with a path.
  e.fd_form_ = true;
  return e;
}

std::string OSError::strerror_text() const {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* s = strerror_r(errno_, buf, sizeof buf);
  return s;
}

std::string OSError::get_message() const {
  std::string out = "[Errno " + std::to_string(errno_) + "] " + strerror_text();
  if (filename_) {
    out += ": ";
    out += fd_form_ ? *filename_ : repr_text(*filename_);
    if (filename2_) out += " -> " + repr_text(*filename2_);
  }
  return out;
}

void throw_os_error(int err, std::optional<std::string> filename) { throw OSError(err, std::move(filename)); }

namespace {
struct ErrorKindEntry {
  ErrorFactory make;
  ErrorRaiser raise;
};
// A function-local static is built on first use, so registrations made during static
// initialization find a ready map whichever source file runs first. `std::less<>` allows lookup by
// string_view without building a string.
std::map<std::string, ErrorKindEntry, std::less<>>& registry() {
  static std::map<std::string, ErrorKindEntry, std::less<>> r;
  return r;
}
}  // namespace

void register_error_kind(std::string_view name, ErrorFactory factory, ErrorRaiser raise) {
  ErrorKindEntry entry{std::move(factory), raise};
  registry()[std::string(name)] = entry;
  auto dot = name.rfind('.');
  // A qualified name is also entered under its last part: "Repository.DoesNotExist" is found as
  // "DoesNotExist" too. If two kinds share a bare name, the later registration takes it.
  if (dot != std::string_view::npos) registry()[std::string(name.substr(dot + 1))] = std::move(entry);
}

std::unique_ptr<Error> make_error_by_name(std::string_view name, std::vector<Value> args) {
  auto it = registry().find(name);
  if (it == registry().end()) return nullptr;
  return it->second.make(std::move(args));
}

void raise_error_by_name(std::string_view name, std::vector<Value> args) {
  auto it = registry().find(name);
  // The raiser throws the concrete type itself. Throwing through the Error reference that the
  // factory provides would slice the object, and handlers of the specific kind would miss it.
  if (it != registry().end()) it->second.raise(std::move(args));
}

const std::vector<std::string>& workarounds() {
  // Read once, on the first call; later changes to the environment have no effect. Empty entries
  // are kept, so "a,,b" gives "a", "" and "b", while an unset or empty variable gives no entries.
  static const std::vector<std::string> w = [] {
    std::vector<std::string> out;
    const char* v = std::getenv("ZELK_WORKAROUNDS");
    if (!v || !*v) return out;
    std::string_view s(v);
    size_t start = 0;
    while (true) {
      size_t c = s.find(',', start);
      out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
      if (c == std::string_view::npos) break;
      start = c + 1;
    }
    return out;
  }();
  return w;
}

bool has_workaround(std::string_view name) {
  for (const auto& w : workarounds())
    if (w == name) return true;
  return false;
}

namespace {
// These objects exist for their constructors, which register the general kinds during static
// initialization.
ErrorRegistration<Error> r1("Error");
ErrorRegistration<ErrorWithTraceback> r2("ErrorWithTraceback");
ErrorRegistration<IntegrityError> r3("IntegrityError");
ErrorRegistration<DecompressionError> r4("DecompressionError");
}  // namespace

}  // namespace zelk
