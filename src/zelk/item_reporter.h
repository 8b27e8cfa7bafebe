// How the archive engine's long runs (the create walk, extraction) report to the command
// that drives them: item status lines and per-item warnings. The command implements it;
// the engine only calls it and owns nothing of it.
#pragma once

#include <optional>
#include <string>

namespace zelk {

class ItemReporter {
 public:
  virtual ~ItemReporter() = default;
  // One item's status letter for `path` (the command decides whether it is shown).
  virtual void report_file_status(std::optional<char> status, const std::string& path) = 0;
  // A complete warning text, never used as a template; it raises the exit code to 1.
  virtual void report_warning(const std::string& text) = 0;
};

}  // namespace zelk
