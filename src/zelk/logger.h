// Logging: named hierarchical loggers under "zelk", created lazily before set-up,
// the one-time set-up (built-in or from ZELK_LOGGING_CONF), and the three line
// formats (plain, the server's "$LOG" lines, JSON lines).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/value.h"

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
  std::string name;     // logger name
  double created;       // seconds since the epoch
  std::string message;  // template with arguments applied
  std::string msgid;    // empty when none
};

class Logger;  // a logger of the hierarchy, owned by the framework

// A handle bound on first use; create before set-up, use after it.
class LazyLogger {
 public:
  explicit LazyLogger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  LazyLogger getChild(std::string_view suffix) const { return LazyLogger(name_ + "." + std::string(suffix)); }
  void setLevel(Level l);
  bool isEnabledFor(Level l);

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

 private:
  Logger& bind();
  std::string name_;
  Logger* bound_ = nullptr;
};

// A handle named after the calling component ("zelk.repository", ...).
LazyLogger create_logger(std::string name);

struct LoggingOptions {
  std::ostream* stream = nullptr;       // default: standard error
  std::optional<std::string> conf_fname;
  std::optional<std::string> env_var = std::string("ZELK_LOGGING_CONF");
  std::string level = "info";
  bool is_serve = false;
  bool json = false;
};
// Sets up (or re-sets up) logging; see docs/design.md for the configuration file.
void setup_logging(const LoggingOptions& opts);

// Logging state kept with the "zelk" logger.
bool logging_configured();
bool logging_json();
// Test-only: forget every logger, handler and level.
void reset_logging_for_tests();

}  // namespace zelk
