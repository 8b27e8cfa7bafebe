// Test support: sets up logging once per test program (level debug) into a
// stream that tests can inspect and clear.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "zelk/logger.h"

namespace zelk::testing_support {

inline std::ostringstream& captured_log() {
  static std::ostringstream s;
  return s;
}

struct LogCaptureEnv : ::testing::Environment {
  void SetUp() override {
    LoggingOptions o;
    o.stream = &captured_log();
    o.level = "debug";
    o.env_var.reset();
    setup_logging(o);
  }
};

// The log lines written since the last call.
inline std::string take_log() {
  std::string s = captured_log().str();
  captured_log().str("");
  return s;
}

inline const ::testing::Environment* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogCaptureEnv);

}  // namespace zelk::testing_support
