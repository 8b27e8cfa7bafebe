// Logging: named hierarchical loggers under "zelk", created lazily before set-up,
// the one-time set-up (built-in or from ZELK_LOGGING_CONF), and the three line
// formats (plain, the server's "$LOG" lines, JSON lines). Owns every logger and handler.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/value.h"
#include "zelk/platform/fd.h"

namespace zelk {

enum class Level { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
std::string_view level_name(Level l);
// "debug", "INFO", ... -> Level; nullopt when unknown.
std::optional<Level> level_from_name(std::string_view name);

// Message id carried by a record: logger.error(MsgId{"Repository.DoesNotExist"}, "...").
struct MsgId {
  std::string_view id;
};

struct LogRecord {
  Level level;
  std::string name;     // logger name ("root" for the top logger)
  double created;       // seconds since the epoch
  std::string message;  // template with arguments applied
  std::string msgid;    // empty when none
};

// Turns a record into one line (without the line feed).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& r) const = 0;
};

// %(levelname)s, %(name)s, %(message)s, %(asctime)s, %(msgid)s and %% in a line format.
class LineFormatter : public Formatter {
 public:
  explicit LineFormatter(std::string fmt) : fmt_(std::move(fmt)) {}
  std::string format(const LogRecord& r) const override;

 private:
  std::string fmt_;
};

// One JSON object per record: "type", "time", "message", "levelname", then "name", "msgid".
class JsonFormatter : public Formatter {
 public:
  std::string format(const LogRecord& r) const override;
};

// Writes formatted records somewhere; records below the handler's level are dropped.
class Handler {
 public:
  virtual ~Handler() = default;
  void handle(const LogRecord& r);
  virtual void close() {}
  Level level = Level::NOTSET;
  std::shared_ptr<Formatter> formatter;  // plain "%(message)s" when unset

 protected:
  virtual void write_line(const std::string& line) = 0;
};

// Writes to a stream, one line per record, flushed at once.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::ostream* s) : stream_(s) {}

 protected:
  void write_line(const std::string& line) override;

 private:
  std::ostream* stream_;
};

// Appends (or, with mode "w", truncates and writes) to a file; throws OSError when it cannot open it.
class FileHandler : public Handler {
 public:
  FileHandler(const std::string& path, const std::string& mode);
  ~FileHandler() override;
  void close() override;

 protected:
  void write_line(const std::string& line) override;

 private:
  platform::FileDescriptor fd_;
};

class Logger;  // a logger of the hierarchy, owned by the framework

// A handle bound on first use; create before set-up, use after it.
// Every logging call throws InternalError before setup_logging() ran.
class LazyLogger {
 public:
  explicit LazyLogger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  LazyLogger getChild(std::string_view suffix) const { return LazyLogger(name_ + "." + std::string(suffix)); }
  void setLevel(Level l);
  // Whether records on this logger go on to the ancestors' handlers.
  void setPropagate(bool p);
  void addHandler(std::shared_ptr<Handler> h);
  void removeHandler(const std::shared_ptr<Handler>& h);
  bool isEnabledFor(Level l);
  Level effectiveLevel();
  // The logger's own level (NOTSET when it has none) and the number of its own handlers.
  Level level();
  size_t handlerCount();

  // Fills `tmpl` with percent_format only when `args` is not empty.
  void log(Level l, std::string_view msgid, std::string_view tmpl, const std::vector<Value>& args);

  template <class... A>
  void debug(std::string_view t, A&&... a) { log(Level::DEBUG, {}, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void info(std::string_view t, A&&... a) { log(Level::INFO, {}, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void warning(std::string_view t, A&&... a) { log(Level::WARNING, {}, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void error(std::string_view t, A&&... a) { log(Level::ERROR, {}, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void critical(std::string_view t, A&&... a) { log(Level::CRITICAL, {}, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void debug(MsgId m, std::string_view t, A&&... a) { log(Level::DEBUG, m.id, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void info(MsgId m, std::string_view t, A&&... a) { log(Level::INFO, m.id, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void warning(MsgId m, std::string_view t, A&&... a) { log(Level::WARNING, m.id, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void error(MsgId m, std::string_view t, A&&... a) { log(Level::ERROR, m.id, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void critical(MsgId m, std::string_view t, A&&... a) { log(Level::CRITICAL, m.id, t, {Value(std::forward<A>(a))...}); }
  // ERROR record; inside a catch block the trace of the exception in flight is appended.
  template <class... A>
  void exception(std::string_view t, A&&... a) { log_exception({}, t, {Value(std::forward<A>(a))...}); }
  void log_exception(std::string_view msgid, std::string_view tmpl, const std::vector<Value>& args);

 private:
  Logger& bind();
  std::string name_;
  Logger* bound_ = nullptr;
  unsigned generation_ = 0;
};

// A handle named after the calling component ("zelk.repository", ...).
LazyLogger create_logger(std::string name);

// Splits every message at line breaks and logs each line in order at `level` on `logger`
// (default "zelk.helpers"), one record per line.
void log_multi(const std::vector<std::string>& messages, Level level = Level::INFO, LazyLogger* logger = nullptr);

struct LoggingOptions {
  std::ostream* stream = nullptr;       // default: standard error
  std::optional<std::string> conf_fname;
  std::optional<std::string> env_var = std::string("ZELK_LOGGING_CONF");
  std::string level = "info";
  bool is_serve = false;
  bool json = false;
};
// Sets up (or re-sets up) logging; see docs/design.md for the configuration file.
// Returns the installed output handler, or nullptr when a configuration file was used.
std::shared_ptr<Handler> setup_logging(const LoggingOptions& opts);

// Logging state kept with the "zelk" logger.
bool logging_configured();
bool logging_json();
// The formatter of the built-in set-up (nullptr after a configuration file or before set-up).
std::shared_ptr<Formatter> logging_formatter();
// Test-only: forget every logger, handler and level.
void reset_logging_for_tests();

}  // namespace zelk
