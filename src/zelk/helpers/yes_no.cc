#include "zelk/helpers/yes_no.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/log_seam.h"

namespace zelk {

const std::vector<std::string>& FALSISH() {
  static const std::vector<std::string> v = {"No", "NO", "no", "N", "n", "0"};
  return v;
}
const std::vector<std::string>& TRUISH() {
  static const std::vector<std::string> v = {"Yes", "YES", "yes", "Y", "y", "1"};
  return v;
}
const std::vector<std::string>& DEFAULTISH() {
  static const std::vector<std::string> v = {"Default", "DEFAULT", "default", "D", "d", ""};
  return v;
}

namespace {
// Reads descriptor 0 itself, a byte at a time, so that nothing stays buffered for a later
// reader of the same input, and waits through wait_readable: a stop signal ends the question
// even when it comes just before the wait, and a reporting one leaves it (and what was typed
// so far) as it was.
std::optional<std::string> read_stdin_line() {
  std::string line;
  for (;;) {
    wait_readable(0);
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The end of input, or input that cannot be read (such as a closed descriptor 0): an
    // unterminated last line still counts as typed, otherwise the question takes its default.
    if (!line.empty()) return line;
    return std::nullopt;
  }
}

bool contains(const std::vector<std::string>& set, const std::string& s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}
}  // namespace

bool yes(YesOptions o) {
  std::ostream& out = o.ofile ? *o.ofile : std::cerr;
  const bool json = o.json ? *o.json : seam_logging_json();
  const std::optional<std::string> msgid = o.msgid ? o.msgid : o.env_var_override;
  if (!o.input) o.input = read_stdin_line;

  auto output = [&](const std::string& msg, const char* type, bool is_prompt,
                    const std::optional<std::string>& env_var = std::nullopt) {
    if (json) {
      Value::Map m;
      if (env_var) m.emplace_back(Value("env_var"), Value(*env_var));
      m.emplace_back(Value("type"), Value(std::string("question_") + type));
      m.emplace_back(Value("msgid"), msgid ? Value(*msgid) : Value());
      m.emplace_back(Value("message"), Value(msg));
      std::cerr << json_line(Value(std::move(m))) << "\n" << std::flush;
    } else if (is_prompt) {
      out << msg << std::flush;
    } else {
      out << msg << "\n" << std::flush;
    }
  };

  if (o.msg) output(*o.msg, "prompt", true);
  std::optional<std::string> env_var = o.env_var_override;
  while (true) {
    std::optional<std::string> answer;
    bool eof = false;
    if (env_var) {
      // Set even to an empty text counts as an answer.
      if (const char* v = std::getenv(env_var->c_str())) {
        answer = std::string(v);
        if (o.env_msg) output(format_error_template(*o.env_msg, {Value(*answer), Value(*env_var)}), "env_answer",
                              false, env_var);
      }
    }
    if (!answer) {
      if (!o.prompt) return o.default_;
      answer = o.input();
      if (!answer) {
        eof = true;
        const auto& set = o.default_ ? o.truish : o.falsish;
        answer = set.empty() ? std::string() : set.front();
      }
    }
    if (contains(o.defaultish, *answer)) {
      if (o.default_msg) output(*o.default_msg, "accepted_default", false);
      return o.default_;
    }
    if (contains(o.truish, *answer)) {
      if (o.true_msg) output(*o.true_msg, "accepted_true", false);
      return true;
    }
    if (contains(o.falsish, *answer)) {
      if (o.false_msg) output(*o.false_msg, "accepted_false", false);
      return false;
    }
    if (o.invalid_msg) output(*o.invalid_msg, "invalid_answer", false);
    // At the end of input nothing more can be read: asking again would loop forever.
    if (!o.retry || eof) return o.default_;
    if (o.retry_msg) output(*o.retry_msg, "prompt_retry", true);
    env_var.reset();  // a bad answer from the environment is not asked for again
  }
}

}  // namespace zelk
