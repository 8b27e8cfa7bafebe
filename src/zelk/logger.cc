/*
 * Carries log records from named loggers to stream or file handlers, as text lines or JSON.
 * Loggers form a tree by the dots in their names, under one root, and live in a process-wide
 * State. Callers hold LazyLogger handles, which look up their Logger on use and throw until
 * setup_logging() has succeeded. The Logger builds one LogRecord and hands it up the tree; a
 * handler drops it by level or has a formatter render it. setup_logging() fills the tree from a
 * configuration file or, without a usable one, gives the root a single stream handler.
 */
#include "zelk/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/log_seam.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"

namespace zelk {

// The views returned point at string literals, so they stay valid for the life of the program.
std::string_view level_name(Level l) {
  switch (l) {
    case Level::NOTSET: return "NOTSET";
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  // Reached for a number outside the enum, which seam_emit() can produce by casting an int. A
  // level of 25 prints as "NOTSET" but still compares as 25 against thresholds.
  return "NOTSET";
}

// Raises ASCII letters to upper case and tries the result against level_name(), so "Info" and
// "INFO" both give Level::INFO. The list below must include a new level before configuration files
// can name it.
std::optional<Level> level_from_name(std::string_view name) {
  std::string up;
  for (char c : name) up.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  for (Level l : {Level::NOTSET, Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL})
    if (level_name(l) == up) return l;
  return std::nullopt;
}

// ---- formatters and handlers ----

static std::string asctime_text(double created) {
  time_t secs = static_cast<time_t>(created);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // The milliseconds come from the fraction that the cast to whole seconds dropped: 1700000000.25
  // leaves 0.25, printed as ",250". The clamps below keep the field at three digits; a time before
  // the epoch has a negative fraction and prints ",000".
  int ms = static_cast<int>((created - static_cast<double>(secs)) * 1000);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  snprintf(buf + n, sizeof buf - n, ",%03d", ms);
  return buf;
}

// Scans the format once from left to right and never rescans inserted text, so a message that
// itself contains "%(name)s" is output as it stands.
std::string LineFormatter::format(const LogRecord& r) const {
  std::string out;
  size_t i = 0;
  while (i < fmt_.size()) {
    // This test has to come before the one for "%(": it makes "%%(name)s" come out as the literal
    // text "%(name)s".
    if (fmt_[i] == '%' && i + 1 < fmt_.size() && fmt_[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    if (fmt_[i] == '%' && i + 1 < fmt_.size() && fmt_[i + 1] == '(') {
      // The search takes the nearest ")s", which may belong to a later placeholder. In "%(foo
      // %(name)s" the first key read is "foo %(name", which is unknown, so its "%" is copied and
      // the scan goes on to expand "%(name)s" normally.
      size_t close = fmt_.find(")s", i);
      if (close != std::string::npos) {
        std::string_view key(fmt_.data() + i + 2, close - i - 2);
        bool known = true;
        if (key == "levelname") out += level_name(r.level);
        else if (key == "name") out += r.name;
        else if (key == "message") out += r.message;
        else if (key == "asctime") out += asctime_text(r.created);
        else if (key == "msgid") out += r.msgid;
        else known = false;
        if (known) {
          i = close + 2;
          continue;
        }
      }
    }
    // Ordinary characters land here, and so does the "%" of an unknown or unclosed placeholder,
    // which therefore stays visible in the output.
    out.push_back(fmt_[i++]);
  }
  return out;
}

std::string JsonFormatter::format(const LogRecord& r) const {
  // Defaults first, then the record's non-empty values overwrite or extend them,
  // which fixes the key order "type", "time", "message", "levelname", "name", "msgid".
  Value::Map m;
  m.emplace_back(Value("type"), Value("log_message"));
  m.emplace_back(Value("time"), Value(r.created));
  m.emplace_back(Value("message"), Value(""));
  m.emplace_back(Value("levelname"), Value("CRITICAL"));
  // Replaces a value in place so that the key keeps its position, or appends a new key. An empty
  // value changes nothing: a record without a msgid gets no "msgid" key, and an empty message
  // keeps the default "".
  auto put = [&m](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    for (auto& kv : m)
      if (kv.first.as_str() == key) {
        kv.second = Value(v);
        return;
      }
    m.emplace_back(Value(key), Value(v));
  };
  put("levelname", std::string(level_name(r.level)));
  put("name", r.name);
  put("message", r.message);
  put("msgid", r.msgid);
  return json_line(Value(std::move(m)));
}

// The handler's own level is checked before any formatting work; a record exactly at that level
// passes. Subclasses supply only write_line() and receive the finished text without its line feed.
void Handler::handle(const LogRecord& r) {
  if (r.level < level) return;
  static const LineFormatter plain("%(message)s");
  write_line((formatter ? *formatter : static_cast<const Formatter&>(plain)).format(r));
}

// The stream is borrowed, not owned: it must outlive this handler, and the inherited close()
// leaves it open.
void StreamHandler::write_line(const std::string& line) {
  stream_->write(line.data(), static_cast<std::streamsize>(line.size()));
  stream_->put('\n');
  stream_->flush();
}

FileHandler::FileHandler(const std::string& path, const std::string& mode) {
  // Any mode other than "w" appends. With O_APPEND every write goes to the current end of the
  // file, even if another process has extended it; O_CLOEXEC keeps the descriptor from programs
  // started with exec.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == "w" ? O_TRUNC : O_APPEND);
  fd_.reset(os::open(path, flags, 0666));
  if (!fd_) throw_os_error(errno, path);
}
FileHandler::~FileHandler() { close(); }
void FileHandler::close() {
  fd_.reset();
}
void FileHandler::write_line(const std::string& line) {
  // After close() records are dropped silently, which matters because a closed handler may still
  // be held through a shared_ptr elsewhere.
  if (!fd_) return;
  // The line feed joins the text in one buffer so that both normally go out in a single write. The
  // loop covers short writes: if 10 of 25 bytes are taken, the next call starts at offset 10 with
  // 15 left.
  std::string buf = line + "\n";
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = os::write(fd_.get(), buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log file that cannot be written must not stop the command
    off += static_cast<size_t>(n);
  }
}

// ---- the hierarchy ----

class Logger {
 public:
  std::string name;  // "" for the top logger
  Logger* parent = nullptr;
  // NOTSET means that the level is inherited from the nearest ancestor that has one.
  Level level = Level::NOTSET;
  bool propagate = true;
  std::vector<std::shared_ptr<Handler>> handlers;

  // Climbs through the parents regardless of propagate, which governs delivery to handlers and not
  // the inheritance of levels.
  Level effective() const {
    for (const Logger* l = this; l; l = l->parent)
      if (l->level != Level::NOTSET) return l->level;
    return Level::NOTSET;
  }
  void log(Level lvl, std::string_view msgid, std::string_view tmpl, const std::vector<Value>& args,
           const std::string* suffix = nullptr) {
    // This is the sole check of logger levels. Once a record passes, the ancestors' levels are not
    // consulted on its way up; only the levels of the handlers can still stop it.
    if (lvl < effective()) return;
    LogRecord r;
    r.level = lvl;
    r.name = name.empty() ? "root" : name;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    r.created = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    // Without arguments the template is taken literally, so a text such as "100% done" needs no
    // escaping.
    if (args.empty()) {
      r.message = std::string(tmpl);
    } else {
      try {
        r.message = percent_format(tmpl, args);
      } catch (const InternalError&) {
        // A template that does not fit its arguments must not end the command.
        r.message = std::string(tmpl) + " [arguments:";
        for (const auto& a : args) r.message += " " + repr(a);
        r.message += "]";
      }
    }
    // Added after formatting, so percent signs in an exception trace are never read as
    // placeholders.
    if (suffix) r.message += *suffix;
    r.msgid = std::string(msgid);
    // The same record visits this logger's handlers first and then each ancestor's. A handler
    // attached at two levels of the path therefore writes it twice.
    for (Logger* l = this; l; l = l->parent) {
      for (auto& h : l->handlers) h->handle(r);
      if (!l->propagate) break;
    }
  }
};

namespace {
struct State {
  // The map owns its loggers through unique_ptr, so their addresses stay fixed as it grows. Parent
  // pointers and the handles' bound_ pointers depend on that, so entries must not be erased while
  // such pointers exist.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger root;
  bool configured = false;
  bool ever_set_up = false;
  bool json = false;
  std::shared_ptr<Formatter> formatter;
  // Handles remember the generation they were bound in. Raising it makes them look up their logger
  // again and repeat the check for a completed set-up.
  unsigned generation = 1;
  State() { root.level = Level::WARNING; }
};
State& state() {
  static State* s = new State();  // never destroyed: loggers may be used during exit
  return *s;
}

// Finds or creates a logger, creating missing ancestors first through recursion. The first request
// for "zelk.a.b" adds "zelk", "zelk.a" and "zelk.a.b", with "zelk" hanging below the root. Both ""
// and "root" mean the root itself, which is not in the map.
Logger& get_logger(std::string_view name) {
  State& s = state();
  if (name.empty() || name == "root") return s.root;
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return *it->second;
  auto dot = name.rfind('.');
  Logger& parent = dot == std::string_view::npos ? s.root : get_logger(name.substr(0, dot));
  auto l = std::make_unique<Logger>();
  l->name = std::string(name);
  l->parent = &parent;
  Logger& ref = *l;
  s.loggers.emplace(std::string(name), std::move(l));
  return ref;
}

const LazyLogger& self_logger() {
  static const LazyLogger l("zelk.logger");
  return l;
}
}  // namespace

// Returns the cached logger while the generation matches; otherwise it requires a finished set-up
// and looks the name up. Setting logging up again does not unbind handles, because the Logger
// objects are changed in place.
Logger& LazyLogger::bind() {
  State& s = state();
  if (bound_ && generation_ == s.generation) return *bound_;
  if (!s.configured) throw InternalError("tried to call a logger before setup_logging() was called");
  Logger& l = get_logger(name_);
  // Loggers below "zelk.debug." start at WARNING, so a root level of DEBUG does not switch them
  // on. A level already given to that logger, for example by the configuration file, is kept.
  if (name_.starts_with("zelk.debug.") && l.level == Level::NOTSET) l.level = Level::WARNING;
  bound_ = &l;
  generation_ = s.generation;
  return l;
}

void LazyLogger::setLevel(Level l) { bind().level = l; }
void LazyLogger::setPropagate(bool p) { bind().propagate = p; }
void LazyLogger::addHandler(std::shared_ptr<Handler> h) { bind().handlers.push_back(std::move(h)); }
// Compares handlers by identity and removes the first match without closing it. A handler that is
// not attached here is ignored.
void LazyLogger::removeHandler(const std::shared_ptr<Handler>& h) {
  auto& hs = bind().handlers;
  for (auto it = hs.begin(); it != hs.end(); ++it)
    if (*it == h) {
      hs.erase(it);
      return;
    }
}
Level LazyLogger::effectiveLevel() { return bind().effective(); }
Level LazyLogger::level() { return bind().level; }
size_t LazyLogger::handlerCount() { return bind().handlers.size(); }
bool LazyLogger::isEnabledFor(Level l) { return l >= bind().effective(); }

void LazyLogger::log(Level l, std::string_view msgid, std::string_view tmpl, const std::vector<Value>& args) {
  bind().log(l, msgid, tmpl, args);
}

// Rethrows the exception in flight to learn its type, since an exception_ptr cannot be inspected
// directly. Outside a catch block there is none, and the record carries just the message.
void LazyLogger::log_exception(std::string_view msgid, std::string_view tmpl, const std::vector<Value>& args) {
  Logger& lg = bind();
  std::string suffix;
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const Exception& e) {
      suffix = "\n" + e.trace_text();
    } catch (const std::exception& e) {
      suffix = std::string("\n") + e.what();
    } catch (...) {
      // Only the message is logged for exceptions without a trace of their own.
    }
  }
  lg.log(Level::ERROR, msgid, tmpl, args, &suffix);
}

LazyLogger create_logger(std::string name) { return LazyLogger(std::move(name)); }

void log_multi(const std::vector<std::string>& messages, Level level, LazyLogger* logger) {
  static LazyLogger dflt = create_logger("zelk.helpers");
  LazyLogger& lg = logger ? *logger : dflt;
  for (const auto& msg : messages) {
    std::string_view m(msg);
    // Line breaks as a text splitter sees them: \n, \r\n and \r.
    size_t start = 0;
    // A break ends a line instead of starting one: "a\n\nb\n" gives "a", "" and "b" with no empty
    // record at the end, and an empty message gives no record.
    while (start < m.size()) {
      size_t e = m.find_first_of("\r\n", start);
      if (e == std::string_view::npos) {
        lg.log(level, {}, "%s", {Value(m.substr(start))});
        break;
      }
      lg.log(level, {}, "%s", {Value(m.substr(start, e - start))});
      // Steps over "\r\n" as one break. In "a\r\nb" the break is at 1 and the next line starts at
      // 3; stepping by 1 would log an extra empty line.
      start = e + ((m[e] == '\r' && e + 1 < m.size() && m[e + 1] == '\n') ? 2 : 1);
    }
  }
}

// ---- configuration file ----

namespace {

using Section = std::map<std::string, std::string, std::less<>>;
using Ini = std::map<std::string, Section, std::less<>>;

// The blanks the configuration file's lines are trimmed of.
constexpr std::string_view kIniBlanks = " \t\r";

// A fault of the configuration file; its text goes into the fallback warning.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Being noreturn lets callers use a looked-up value right after their check without another
// branch.
[[noreturn]] void conf_fail(const std::string& why) { throw ConfigError(why); }

// Reads the whole file, then parses it line by line. Sections must be unique, whereas a repeated
// key within a section takes its last value.
Ini read_ini(const std::string& path) {
  platform::FileDescriptor fd(os::open(path, O_RDONLY), path);
  if (!fd) throw_os_error(errno, path);
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = os::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, path);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  Ini ini;
  // Points into the map, whose nodes do not move when further sections are inserted.
  Section* cur = nullptr;
  std::istringstream in(data);
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    std::string t(strip(line, kIniBlanks));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      // A lone "[" also fails here, so the name below is cut from at least two characters and
      // size() - 2 cannot wrap around.
      if (t.back() != ']') conf_fail("line " + std::to_string(lineno) + ": malformed section header");
      std::string name(strip(std::string_view(t).substr(1, t.size() - 2), kIniBlanks));
      if (ini.count(name)) conf_fail("line " + std::to_string(lineno) + ": duplicate section [" + name + "]");
      cur = &ini[name];
      continue;
    }
    // The first "=" divides key from value, and ":" is tried only when the line has no "=". Thus
    // "filename = a:b" keeps "a:b" as its value.
    size_t eq = t.find('=');
    if (eq == std::string::npos) eq = t.find(':');
    if (!cur) conf_fail("line " + std::to_string(lineno) + ": option outside a section");
    if (eq == std::string::npos) conf_fail("line " + std::to_string(lineno) + ": expected key = value");
    (*cur)[std::string(strip(std::string_view(t).substr(0, eq), kIniBlanks))] =
        strip(std::string_view(t).substr(eq + 1), kIniBlanks);
  }
  return ini;
}

// Splits at commas, trims the pieces and drops empty ones: "a, ,b," gives "a" and "b". An empty
// list is not an error here.
std::vector<std::string> split_keys(const std::string& v) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= v.size()) {
    size_t c = v.find(',', start);
    std::string k(
        strip(std::string_view(v).substr(start, c == std::string::npos ? std::string::npos : c - start), kIniBlanks));
    if (!k.empty()) out.push_back(k);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

const Section& need_section(const Ini& ini, const std::string& name) {
  auto it = ini.find(name);
  if (it == ini.end()) conf_fail("missing section [" + name + "]");
  return it->second;
}

// The default applies only when the key is absent. A key written with nothing after it returns the
// empty string.
std::string get_opt(const Section& s, std::string_view key, std::string def = {}) {
  auto it = s.find(key);
  return it == s.end() ? def : it->second;
}

Level conf_level(const std::string& v, const std::string& where) {
  auto l = level_from_name(v);
  if (!l) conf_fail("unknown level " + v + " in [" + where + "]");
  return *l;
}

// Builds everything first and only then applies it, so a bad file changes nothing.
void apply_config_file(const std::string& path, std::ostream* default_stream) {
  Ini ini = read_ini(path);
  // Formatters, handlers and loggers are built in that order because each stage resolves names
  // against the map filled before it.
  std::map<std::string, std::shared_ptr<Formatter>> formatters;
  for (const auto& k : split_keys(get_opt(need_section(ini, "formatters"), "keys"))) {
    const Section& s = need_section(ini, "formatter_" + k);
    std::string cls = get_opt(s, "class", "LineFormatter");
    if (cls == "JsonFormatter") formatters[k] = std::make_shared<JsonFormatter>();
    else if (cls == "LineFormatter") formatters[k] = std::make_shared<LineFormatter>(get_opt(s, "format", "%(message)s"));
    else conf_fail("unknown formatter class " + cls + " in [formatter_" + k + "]");
  }
  std::map<std::string, std::shared_ptr<Handler>> handlers;
  for (const auto& k : split_keys(get_opt(need_section(ini, "handlers"), "keys"))) {
    std::string where = "handler_" + k;
    const Section& s = need_section(ini, where);
    std::string cls = get_opt(s, "class");
    std::shared_ptr<Handler> h;
    if (cls == "StreamHandler") {
      std::string stream = get_opt(s, "stream", "stderr");
      // The stream passed by the caller stands in for standard error here, so "stderr" in the file
      // does not necessarily mean the process's own.
      if (stream == "stderr") h = std::make_shared<StreamHandler>(default_stream ? default_stream : &std::cerr);
      else if (stream == "stdout") h = std::make_shared<StreamHandler>(&std::cout);
      else conf_fail("unknown stream " + stream + " in [" + where + "]");
    } else if (cls == "FileHandler") {
      std::string fname = get_opt(s, "filename");
      if (fname.empty()) conf_fail("missing filename in [" + where + "]");
      std::string mode = get_opt(s, "mode", "a");
      if (mode != "a" && mode != "w") conf_fail("unknown mode " + mode + " in [" + where + "]");
      h = std::make_shared<FileHandler>(fname, mode);
    } else {
      conf_fail("unknown handler class " + (cls.empty() ? std::string("(none)") : cls) + " in [" + where + "]");
    }
    h->level = conf_level(get_opt(s, "level", "NOTSET"), where);
    std::string f = get_opt(s, "formatter");
    if (!f.empty()) {
      auto it = formatters.find(f);
      if (it == formatters.end()) conf_fail("unknown formatter " + f + " in [" + where + "]");
      h->formatter = it->second;
    }
    // Loggers that list the same key share this one object, so a shared FileHandler writes through
    // one descriptor.
    handlers[k] = h;
  }
  struct LoggerConf {
    std::string qualname;
    // Empty when the section gives no level, in which case the logger keeps the level it already
    // has.
    std::optional<Level> level;
    bool propagate;
    std::vector<std::shared_ptr<Handler>> handlers;
  };
  std::vector<LoggerConf> confs;
  auto keys = split_keys(get_opt(need_section(ini, "loggers"), "keys"));
  bool has_root = false;
  for (const auto& k : keys) has_root = has_root || k == "root";
  if (!has_root) conf_fail("[loggers] must list root");
  for (const auto& k : keys) {
    std::string where = "logger_" + k;
    const Section& s = need_section(ini, where);
    LoggerConf c;
    if (k == "root") c.qualname = "";
    else {
      c.qualname = get_opt(s, "qualname");
      if (c.qualname.empty()) conf_fail("missing qualname in [" + where + "]");
    }
    std::string lv = get_opt(s, "level");
    if (!lv.empty()) c.level = conf_level(lv, where);
    std::string prop = get_opt(s, "propagate", "1");
    if (prop != "0" && prop != "1") conf_fail("propagate must be 0 or 1 in [" + where + "]");
    c.propagate = prop == "1";
    for (const auto& hk : split_keys(get_opt(s, "handlers"))) {
      auto it = handlers.find(hk);
      if (it == handlers.end()) conf_fail("unknown handler " + hk + " in [" + where + "]");
      c.handlers.push_back(it->second);
    }
    confs.push_back(std::move(c));
  }
  for (auto& c : confs) {
    Logger& l = get_logger(c.qualname);
    // Old handlers are closed explicitly, since other owners of the shared_ptr could otherwise
    // keep their files open. Loggers that the file does not list keep their handlers and levels.
    for (auto& h : l.handlers) h->close();
    l.handlers = std::move(c.handlers);
    if (c.level) l.level = *c.level;
    // The root has no parent to pass records to, so its propagate value is checked above but not
    // stored.
    if (!c.qualname.empty()) l.propagate = c.propagate;
  }
}

}  // namespace

std::shared_ptr<Handler> setup_logging(const LoggingOptions& opts) {
  State& s = state();
  std::optional<std::string> conf = opts.conf_fname;
  // A set environment variable takes precedence over conf_fname; clearing env_var in the options
  // turns the lookup off.
  if (opts.env_var) {
    if (const char* v = std::getenv(opts.env_var->c_str())) conf = std::string(v);
  }
  std::string err, abs_path;
  if (conf) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(*conf, ec);
    abs_path = ec ? *conf : p.lexically_normal().string();
    try {
      apply_config_file(abs_path, opts.stream);
      // Must be set before the debug call below, because bind() throws while logging is not
      // configured.
      s.configured = true;
      s.ever_set_up = true;
      s.json = opts.json;
      s.formatter.reset();
      LazyLogger(self_logger()).debug("using logging configuration read from \"%s\"", abs_path);
      return nullptr;
    } catch (const Exception& e) {
      // The text is kept rather than logged at once: the warning needs the built-in handler, which
      // is installed further down.
      err = e.get_message();
    } catch (const std::exception& e) {
      err = e.what();
    }
  }
  auto handler = std::make_shared<StreamHandler>(opts.stream ? opts.stream : &std::cerr);
  // The "$LOG" prefix is used just for a server without JSON output; with JSON this text is not
  // used at all.
  std::string fmt = opts.is_serve && !opts.json ? "$LOG %(levelname)s %(name)s Remote: %(message)s" : "%(message)s";
  std::shared_ptr<Formatter> formatter;
  if (opts.json) formatter = std::make_shared<JsonFormatter>();
  else formatter = std::make_shared<LineFormatter>(fmt);
  handler->formatter = formatter;
  s.formatter = formatter;
  s.json = opts.json;
  if (s.ever_set_up && !s.root.handlers.empty()) s.root.handlers.front()->close();
  s.root.handlers.clear();
  s.root.handlers.push_back(handler);
  auto lvl = level_from_name(opts.level);
  ZELK_CHECK(lvl.has_value(), "unknown log level name " + opts.level);
  s.root.level = *lvl;
  s.configured = true;
  s.ever_set_up = true;
  // Works on a copy because self_logger() returns a const handle, while logging may have to bind
  // it.
  LazyLogger self(self_logger());
  if (conf) self.warning("setup_logging for \"%s\" failed with \"%s\".", abs_path, err);
  self.debug("using builtin fallback logging configuration");
  return handler;
}

bool logging_configured() { return state().configured; }
bool logging_json() { return state().json; }

namespace {
// The helpers below the logging layer report through their seam; fill it in as soon as the
// logger is part of the program.
void seam_emit(const std::string& logger, int level, std::string_view tmpl, const std::vector<Value>& args) {
  // Makes a fresh handle for each call, so the logger is looked up by name every time and the call
  // throws before set-up like any other.
  LazyLogger(logger).log(static_cast<Level>(level), {}, tmpl, args);
}
// The variable exists for its initializer, which registers the two callbacks during static
// initialization.
[[maybe_unused]] const bool g_seam_installed = [] {
  install_log_seam(LogSeam{seam_emit, logging_json});
  return true;
}();
}  // namespace
std::shared_ptr<Formatter> logging_formatter() { return state().formatter; }

void reset_logging_for_tests() {
  State& s = state();
  // Loggers are reset in place, not erased, because handles and child loggers still point at them.
  for (auto& kv : s.loggers) {
    kv.second->level = Level::NOTSET;
    kv.second->propagate = true;
    kv.second->handlers.clear();
  }
  s.root.handlers.clear();
  s.root.level = Level::WARNING;
  s.configured = false;
  s.ever_set_up = false;
  s.json = false;
  s.formatter.reset();
  // Without this step, handles bound earlier would skip the set-up check, and "zelk.debug."
  // loggers would not get their WARNING level back.
  ++s.generation;
}

}  // namespace zelk
