// The one helper of command-level tests: runs a built program in its own temporary
// directory (own ZELK_BASE_DIR, ZELK_TESTONLY_WEAKEN_KDF=1) and captures its output.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelk::test {

// Whether `hay` holds `needle`.
bool has(const std::string& hay, const std::string& needle);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Sets up logging with its defaults unless the test program did already (for fixtures that
// call the library directly, whose store and cache log).
void ensure_logging();

struct RunResult {
  int exit_code = -1;   // the exit status, or 128 + N when killed by signal N
  bool signaled = false;
  bool timed_out = false;  // the run outlived its time-out (the program, or a child holding its output)
  long max_rss_kb = 0;     // peak resident size of the program or of a child it waited for, in KiB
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

// Crash trials with testprog_faultzelk: a class of file-system calls, `op` calls whose path
// contains `part`, and how many kill points to spread over them.
struct CallClass {
  std::string op, part;
  int points;
};
// The rules that count each class's calls without killing (paths already expanded).
std::string counting_rules(const std::vector<CallClass>& classes);
// The counts that testprog_faultzelk logged, one per rule.
std::vector<int> read_fault_counts(const std::string& log);
// `points` call numbers from 1 to `count`: the first, the last and evenly between.
std::set<int> spread_points(int count, int points);

// Crash trials: copies of whole directories kept under `store` (by base name), made once
// and put back before each trial.
void save_trees(const std::vector<std::string>& dirs, const std::string& store);
void restore_trees(const std::vector<std::string>& dirs, const std::string& store);
// The cache directory of the repository at `repo` under the base directory `base`
// (empty when its config names no id).
std::string cache_dir_of(const std::string& repo, const std::string& base);

// The two ways to stop a command at once: SIGTERM, and Ctrl-C twice (the first alone asks for
// a checkpoint where there is one); each with its exit code and the message it logs.
struct StopSignalCase {
  std::vector<int> signals;
  int code;
  std::string message;
};
std::vector<StopSignalCase> stop_signal_cases();

// Paths of the built programs.
std::string zelk_bin();
std::string testprog(const std::string& name);  // "cli" -> <build>/testprog_cli

}  // namespace zelk::test
