// The one helper of command-level tests: runs a built program in its own temporary
// directory (own ZELK_BASE_DIR, ZELK_TESTONLY_WEAKEN_KDF=1) and captures its output.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelk::test {

struct RunResult {
  int exit_code = -1;   // the exit status, or 128 + N when killed by signal N
  bool signaled = false;
  bool timed_out = false;  // the run outlived its time-out (the program, or a child holding its output)
  std::string out, err;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the environment
  std::string stdin_data;
  // Signals to send once stdout shows `signal_after`, each followed by a short pause.
  std::vector<int> signals;
  std::string signal_after = "ready\n";
  // When given: the text that each signal waits for instead, one per signal, seen anywhere
  // on stdout or stderr so far (say, the log line telling that the previous one was handled).
  std::vector<std::string> signal_after_each;
  bool close_stdout = false;  // close the reading end at once (a reader that went away)
  int timeout_seconds = 30;  // then the program is killed and the run fails
  std::string cwd;           // working directory; empty: the environment's directory
};

class CliEnv {
 public:
  CliEnv();   // makes the temporary directory
  ~CliEnv();  // removes it
  const std::string& dir() const { return dir_; }
  RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {}) const;

 private:
  std::string dir_;
};

// Paths of the built programs.
std::string zelk_bin();
std::string testprog(const std::string& name);  // "cli" -> <build>/testprog_cli

}  // namespace zelk::test
