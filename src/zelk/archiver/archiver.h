// The program object `Archiver`: the command table, `run` (the start-up steps before a
// handler and the handler call) and the services every handler uses (print_error,
// print_warning, print_file_status, maybe_checkpoint). Owns the assembled parser.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelk/archiver/argparse.h"
#include "zelk/archiver/parser.h"
#include "zelk/item_reporter.h"
#include "zelk/logger.h"

namespace zelk {

class Archiver;

// The parsed command line: every value in `ns`, and for `run` and the handlers of
// registered commands the common options, --list, --filter, --stats and --dry-run
// as fields; a registered command's remaining words are in `rest`.
struct ParsedArgs {
  std::string command;  // "" when no command was named
  std::string log_level = "warning";
  std::vector<std::string> debug_topics;
  bool progress = false;
  bool log_json = false;
  bool show_rc = false;
  bool show_version = false;
  int umask = 0077;
  int lock_wait = 1;
  std::optional<std::string> debug_profile;
  std::optional<bool> output_list;  // absent when the command has no --list
  std::optional<std::string> output_filter;
  std::optional<bool> stats;
  std::optional<bool> dry_run;
  std::vector<std::string> rest;
  argparse::Namespace ns;  // every parsed value, merged over the three levels
};

using CommandHandler = std::function<int(Archiver&, ParsedArgs&)>;

struct CommandSpec {
  CommandHandler handler;
  std::string summary;
  bool is_serve = false;      // the repository server (log lines as "$LOG" / JSON)
  bool has_list = false;      // accepts --list and --filter
  bool has_stats = false;     // accepts --stats
  bool has_dry_run = false;   // accepts --dry-run / -n
};

// The start-up self-test step; the launcher makes it do nothing.
using SelftestStep = std::function<void(LazyLogger&)>;
void set_selftest_step(SelftestStep step);

class Archiver : public ItemReporter {
 public:
  explicit Archiver(std::optional<int> lock_wait = std::nullopt, std::optional<std::string> prog = std::nullopt);

  int exit_code = 0;
  std::optional<int> lock_wait;
  std::optional<std::string> prog;
  double last_checkpoint;
  bool log_json = false;
  bool output_list = false;
  std::optional<std::string> output_filter;

  // Adds a command to the handler table (later command groups register here).
  void register_command(const std::string& name, CommandSpec spec);
  const std::map<std::string, CommandSpec>& commands() const { return commands_; }

  // Parses the program's argument vector (argv[0] names the program), merging a forced
  // `serve` command from SSH_ORIGINAL_COMMAND. Throws argparse::ParserExit (help,
  // version, usage errors: the caller prints and exits) or Error.
  ParsedArgs parse_args(const std::vector<std::string>& argv);
  // Runs one command line (the words after the program name) through the parser and the
  // command framework in this process, without run's start-up steps (logging, checks); for
  // commands that run other commands. Returns the handler's result; the caller's pending exit
  // code stays at least what it was. Throws argparse::ParserExit or what the handler raises.
  int run_command_line(const std::vector<std::string>& words);
  // The assembled parser for program name `prog` (with the registered commands).
  ParserSet build_parser(const std::string& prog) const;
  // Runs the selected command; returns the exit code to use.
  int run(ParsedArgs& args);

  // Logs at ERROR on "zelk.archiver" (a %-template when args are given); exit_code >= 2.
  template <class... A>
  void print_error(std::string_view msg, A&&... a) { report(Level::ERROR, msg, {Value(std::forward<A>(a))...}); }
  // Logs at WARNING; exit_code >= 1 (a pending 2 stays).
  template <class... A>
  void print_warning(std::string_view msg, A&&... a) { report(Level::WARNING, msg, {Value(std::forward<A>(a))...}); }
  // One item's status line (or JSON record with --log-json) when --list asks for it.
  void print_file_status(std::optional<char> status, const std::string& path);
  // The engine's reports: the two above, the warning text taken as it stands.
  void report_file_status(std::optional<char> status, const std::string& path) override {
    print_file_status(status, path);
  }
  void report_warning(const std::string& text) override { print_warning("%s", text); }
  // Calls checkpoint_func when a Ctrl-C request is pending or more than
  // checkpoint_interval seconds (0: never) passed; returns whether it ran.
  bool maybe_checkpoint(const std::function<void()>& checkpoint_func, double checkpoint_interval);

  // Platform features (unless is_serve), native component versions, self-test.
  static void prerun_checks(LazyLogger& logger, bool is_serve);

  // SIGUSR1: logs the file in progress; SIGUSR2: dumps the stack. Run at check points.
  static void sig_info_handler();
  static void sig_trace_handler();

 private:
  void report(Level level, std::string_view msg, const std::vector<Value>& args);
  int run_handler(const CommandSpec& spec, ParsedArgs& args);
  std::map<std::string, CommandSpec> commands_;
  ParserSet parsers_;                  // kept alive for the fallbacks that print help
  ParsedArgs* running_args_ = nullptr;  // for the handlers of registered commands
};

// Whether the MessagePack library is a supported version, and whether it is fast.
struct MsgpackSupport {
  bool supported;
  bool fast;
};
MsgpackSupport msgpack_support();
// The driver's reaction to `s`: the exit code when the run must stop (an unsupported
// library), else none; a slow library gives a warning.
std::optional<int> check_msgpack_support(const MsgpackSupport& s);


}  // namespace zelk
