// The start-up self-test: quick checks of the native components that are most sensitive to
// how the program was built (hash indexes, cipher suites and keyed hashes, chunkers). A
// failure stops the program before it touches a repository.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zelk/logger.h"

namespace zelk {

// The number of checks that must pass.
inline constexpr size_t SELFTEST_COUNT = 38;

// One check: its text form, an optional one-line description, and its body, which throws
// SelfTestFailure when the check fails (any other exception counts as an error).
struct SelfTestCheck {
  SelfTestCheck() = default;
  SelfTestCheck(std::string n, std::string d, std::function<void()> r)
      : name(std::move(n)), description(std::move(d)), run(std::move(r)) {}
  std::string name;
  std::string description;
  std::function<void()> run;
  bool expected_failure = false;
  // Set to skip the check with this reason.
  std::string skip_reason;
  // The display name: the description, or the text form when there is none.
  std::string test_name() const { return description.empty() ? name : description; }
};

// A failed check inside a check's body.
struct SelfTestFailure {
  std::string text;
};

// The outcome of one run.
class SelfTestResult {
 public:
  struct Failed {
    std::string name;
    std::string text;
  };
  std::vector<Failed> errors, failures;        // raised an exception / failed a check
  std::vector<std::string> unexpected_successes;
  std::vector<std::pair<std::string, std::string>> skipped;  // name, reason
  std::vector<std::string> passed;

  void add_success(const std::string& name) { passed.push_back(name); }
  size_t successful_test_count() const { return passed.size(); }
  bool was_successful() const { return errors.empty() && failures.empty() && unexpected_successes.empty(); }
  // Failed checks, then unexpected successes, at ERROR; skipped checks at WARNING.
  void log_results(LazyLogger& logger) const;
};

// The checks of the five groups in their order: hash-index data, hash-index reference
// counting, general hash-index checks, crypto, chunkers.
std::vector<SelfTestCheck> selftest_checks();

// Runs `checks` and logs the outcome; true when the program may go on. Honours
// ZELK_SELFTEST=disabled (only a debug line, nothing runs).
bool run_selftest(LazyLogger& logger, const std::vector<SelfTestCheck>& checks);

// The start-up step: run_selftest over selftest_checks(); a failure ends the process with 2.
void selftest(LazyLogger& logger);
// The same over other checks (tests: a broken or a missing check).
void selftest(LazyLogger& logger, const std::vector<SelfTestCheck>& checks);

}  // namespace zelk
