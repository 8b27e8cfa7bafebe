// The few helpers that report through the logger do it through this seam: logging sits above
// the helpers, so the logger installs itself here when it is linked in. Until then (a program
// without the logger) warnings and errors go to standard error as plain lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/value.h"

namespace zelk {

// Levels are the logger's numbers: 10 debug, 20 info, 30 warning, 40 error.
struct LogSeam {
  void (*emit)(const std::string& logger, int level, std::string_view tmpl, const std::vector<Value>& args) = nullptr;
  bool (*json)() = nullptr;
};
void install_log_seam(LogSeam seam);

// Whether log output and prompts are JSON lines (false until logging is set up).
bool seam_logging_json();

// A named logger as the helpers see it: a name and four levels.
class HelperLog {
 public:
  explicit HelperLog(std::string name) : name_(std::move(name)) {}
  template <class... A>
  void debug(std::string_view t, A&&... a) const { emit(10, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void info(std::string_view t, A&&... a) const { emit(20, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void warning(std::string_view t, A&&... a) const { emit(30, t, {Value(std::forward<A>(a))...}); }
  template <class... A>
  void error(std::string_view t, A&&... a) const { emit(40, t, {Value(std::forward<A>(a))...}); }

 private:
  void emit(int level, std::string_view tmpl, const std::vector<Value>& args) const;
  std::string name_;
};

}  // namespace zelk
