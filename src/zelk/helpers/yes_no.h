// The yes/no prompt: answers from the terminal or from an environment variable, the
// answer sets, and the question records that go to standard error as JSON lines when
// the program logs in JSON.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

const std::vector<std::string>& FALSISH();
const std::vector<std::string>& TRUISH();
const std::vector<std::string>& DEFAULTISH();

struct YesOptions {
  std::optional<std::string> msg;          // the question, written as a prompt
  std::optional<std::string> false_msg, true_msg, default_msg, invalid_msg, retry_msg;
  std::optional<std::string> env_msg = std::string("{} (from {})");  // answer, variable name
  std::vector<std::string> falsish = FALSISH();
  std::vector<std::string> truish = TRUISH();
  std::vector<std::string> defaultish = DEFAULTISH();
  bool default_ = false;
  bool retry = true;
  std::optional<std::string> env_var_override;  // the answer variable
  std::ostream* ofile = nullptr;                // default: standard error
  // Reads one answer line without its line break; nullopt at the end of input.
  std::function<std::optional<std::string>()> input;  // default: a line from standard input
  bool prompt = true;
  std::optional<std::string> msgid;              // default: the answer variable's name
  std::optional<bool> json;                      // default: whether logging is JSON
};

// Asks and returns the answer as true or false (see YesOptions for the parts).
bool yes(YesOptions opts);

}  // namespace zelk
