// Test support: logging set up afresh (level debug) into a string for the lifetime of
// one object, and torn down again afterwards.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "zelk/logger.h"

namespace zelk::testing_support {

struct LogCapture {
  std::ostringstream out;
  LogCapture() {
    reset_logging_for_tests();
    LoggingOptions lo;
    lo.stream = &out;
    lo.env_var = std::nullopt;
    lo.level = "debug";
    setup_logging(lo);
  }
  ~LogCapture() { reset_logging_for_tests(); }
  std::string text() const { return out.str(); }
};

}  // namespace zelk::testing_support
