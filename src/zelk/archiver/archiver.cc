/*
 * Turns a command line into one handler call and an exit code. parse_args builds the parser,
 * merges a forced serve command and copies the merged values into ParsedArgs; run applies umask,
 * lock wait and log levels, makes the start-up checks and passes on to run_handler, which calls
 * the function chosen from the namespace, inside a profile on request. A registered command gets
 * its arguments through running_args_, so that pointer must refer to a live ParsedArgs while a
 * handler runs. Handlers report problems, item status and checkpoints through the remaining
 * methods, which share exit_code, output_list and last_checkpoint.
 */
#include "zelk/archiver/archiver.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <map>
#include <cstring>
#include <msgpack.hpp>

#include "zelk/constants.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/profiler.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/text.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"
#include "zelk/selftest.h"

namespace zelk {

namespace {
LazyLogger logger = create_logger("zelk.archiver");

// Kept in a function-local static, so it is built on first use and a replacement can be set before
// the first Archiver exists.
SelftestStep& selftest_step() {
  static SelftestStep s = [](LazyLogger& log) { selftest(log); };
  return s;
}

// Seconds on a clock that setting the system time does not move, which checkpoint intervals depend
// on. 5 s and 250000000 ns give 5.25.
double monotonic_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string base64(const std::string& raw) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // For 4 raw bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void write_all(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = os::write(fd, p, n);
    // A signal that arrives before any byte was written is no failure: the same range is tried
    // again.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw_os_error(errno, path);
    // A write may take only part of the data, so the loop goes on from the first unwritten byte.
    // The path serves only for the error text.
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void set_selftest_step(SelftestStep step) { selftest_step() = std::move(step); }

MsgpackSupport msgpack_support() { return {is_supported_msgpack(), !is_slow_msgpack()}; }

std::optional<int> check_msgpack_support(const MsgpackSupport& s) {
  // An unsupported library returns here, before the speed test, so it never gives the slow-library
  // warning as well.
  if (!s.supported) {
    logger.error("You do not have a supported version of the MessagePack library installed. Terminating.");
    logger.error("This should never happen as specific, supported versions are required by our build.");
    logger.error("Do not contact zelk support about this.");
    return EXIT_ERROR;
  }
  if (!s.fast) logger.warning("The MessagePack library runs without its fast implementation: performance will be lower.");
  return std::nullopt;
}

Archiver::Archiver(std::optional<int> lw, std::optional<std::string> p)
    : lock_wait(lw), prog(std::move(p)), last_checkpoint(monotonic_now()) {
  // Command groups register their handlers here as they are built.
}

// Registering a name a second time replaces the earlier spec.
void Archiver::register_command(const std::string& name, CommandSpec spec) { commands_[name] = std::move(spec); }

ParserSet Archiver::build_parser(const std::string& progname) const {
  // Commands registered at run time (test programs) get a parser each, with the
  // options their spec asks for and the rest of the line as `rest`.
  std::vector<ParserBuilder> extra;
  std::set<std::string> replaced;
  for (const auto& [name, spec] : commands_) {
    replaced.insert(name);
    // The builder is called later, so it captures copies of name and spec and not the loop's
    // references into the table.
    std::string cmd = name;
    CommandSpec s = spec;
    extra.push_back([cmd, s](ParserBuildContext& ctx) {
      argparse::ArgumentParser& p = add_command_parser(ctx, cmd, {"", "", {}, false, s.summary, {}});
      if (s.has_list) {
        p.add_argument({"--list"}, argparse::Arg().dest("output_list").store_true().help("output verbose list of items"));
        p.add_argument({"--filter"}, argparse::Arg().dest("output_filter").metavar("STATUSCHARS")
                                         .help("only display items with the given status characters"));
      }
      if (s.has_stats) p.add_argument({"-s", "--stats"}, argparse::Arg().dest("stats").store_true().help("print statistics"));
      if (s.has_dry_run)
        p.add_argument({"-n", "--dry-run"}, argparse::Arg().dest("dry_run").store_true().help("do not change anything"));
      // From the first word that is not an option on, everything lands in `rest`, even words that
      // look like options: "arg --debug" stays two plain words.
      p.add_argument({"rest"}, argparse::Arg().nargs(argparse::Nargs::remainder()).metavar("ARGS"));
      // The handler is looked up by name at call time, and it gets *running_args_ in place of the
      // namespace. Whoever calls this function must have set running_args_ first, as run_handler
      // and run_command_line do.
      set_handler(p, cmd, [cmd](Archiver& self, argparse::Namespace&) {
        return self.commands_.at(cmd).handler(self, *self.running_args_);
      });
    });
  }
  return zelk::build_parser(progname, extra, replaced);
}

namespace {
// The fields of ParsedArgs that run and the handlers read, from the merged values.
void fill_parsed(ParsedArgs& a) {
  argparse::Namespace& ns = a.ns;
  a.command = ns.opt<std::string>("func_name").value_or("");
  a.log_level = ns.opt<std::string>("log_level").value_or("warning");
  a.debug_topics = ns.strings("debug_topics");
  a.progress = ns.flag("progress");
  a.log_json = ns.flag("log_json");
  a.show_rc = ns.flag("show_rc");
  a.show_version = ns.flag("show_version");
  a.umask = static_cast<int>(ns.opt<int64_t>("umask").value_or(0077));
  a.lock_wait = static_cast<int>(ns.opt<int64_t>("lock_wait").value_or(1));
  a.debug_profile = ns.opt<std::string>("debug_profile");
  // A key the parser did not define leaves the optional empty, which stays distinct from an option
  // that is defined but false. run treats both as off through value_or(false).
  if (ns.has("output_list")) a.output_list = ns.flag("output_list");
  a.output_filter = ns.opt<std::string>("output_filter");
  if (ns.has("stats")) a.stats = ns.flag("stats");
  if (ns.has("dry_run")) a.dry_run = ns.flag("dry_run");
  a.rest = ns.strings("rest");
}
}  // namespace

ParsedArgs Archiver::parse_args(const std::vector<std::string>& argv) {
  std::string progname = prog ? *prog : argv.empty() ? std::string("zelk") : prog_name(argv[0]);
  parsers_ = build_parser(progname);
  // The first word is the program name. The test for an empty vector keeps begin() + 1 from
  // stepping past the end.
  std::vector<std::string> words(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  ParsedArgs a;
  a.ns = parse_command_line(parsers_, words);
  // The serve test below needs the command already; fill_parsed sets it again from the merged
  // values, so it has to run after the merge.
  a.command = a.ns.opt<std::string>("func_name").value_or("");
  const char* forced = std::getenv("SSH_ORIGINAL_COMMAND");
  if (forced && a.command == "serve") merge_forced_serve([&] { return build_parser(progname); }, a.ns, forced);
  fill_parsed(a);
  return a;
}

int Archiver::run_command_line(const std::vector<std::string>& words) {
  // A parser of its own: the one of the running command stays intact for its fallbacks.
  ParserSet parsers = build_parser(prog.value_or("zelk"));
  ParsedArgs a;
  a.ns = parse_command_line(parsers, words);
  fill_parsed(a);
  // Resolved before the state below is touched, so a failure here leaves nothing to restore.
  CommandFunc func = get_func(a.ns);
  // The command starts from a clean pending exit code and list settings; the caller's come back after.
  struct Saved {
    Archiver& self;
    ParsedArgs* running;
    int exit_code;
    bool output_list;
    std::optional<std::string> output_filter;
    // Runs on return and on a throw alike. The larger code stays: a caller's pending 1 survives an
    // inner 0, and an inner 2 replaces it.
    ~Saved() {
      self.running_args_ = running;
      self.exit_code = std::max(self.exit_code, exit_code);
      self.output_list = output_list;
      self.output_filter = output_filter;
    }
  } saved{*this, running_args_, exit_code, output_list, output_filter};
  // `a` is a local, but `saved` was declared after it and is destroyed first, so the caller's
  // pointer is back before `a` goes away.
  running_args_ = &a;
  exit_code = 0;
  return func(*this, a.ns);
}

int Archiver::run(ParsedArgs& args) {
  ::umask(static_cast<mode_t>(args.umask));
  lock_wait = args.lock_wait;
  auto it = commands_.find(args.command);
  // Commands that are not in the table use an all-default spec; serve is then recognised by its
  // name.
  static const CommandSpec parser_command{};
  const CommandSpec& spec = it == commands_.end() ? parser_command : it->second;
  bool is_serve = spec.is_serve || args.command == "serve";
  LoggingOptions lo;
  lo.level = args.log_level;
  lo.is_serve = is_serve;
  lo.json = args.log_json;
  setup_logging(lo);
  log_json = args.log_json;
  if (is_serve) args.progress = true;
  // These topics print at INFO, so WARNING as the threshold mutes them and INFO lets them through.
  auto switch_output = [](const char* name, bool on) { create_logger(name).setLevel(on ? Level::INFO : Level::WARNING); };
  switch_output("zelk.output.list", args.output_list.value_or(false));
  switch_output("zelk.output.show-version", args.show_version);
  switch_output("zelk.output.show-rc", args.show_rc);
  switch_output("zelk.output.stats", args.stats.value_or(false));
  switch_output("zelk.output.progress", args.progress);
  for (const auto& topic : args.debug_topics) {
    // A topic without a dot is short for one under "zelk.debug.": "x" becomes "zelk.debug.x",
    // while "a.b" is used as it stands.
    std::string name = topic.find('.') == std::string::npos ? "zelk.debug." + topic : topic;
    logger.debug("Enabling debug topic %s", name);
    create_logger(name).setLevel(Level::DEBUG);
  }
  if (args.stats.value_or(false) && args.dry_run.value_or(false)) {
    logger.warning("Ignoring --stats. It is not supported when using --dry-run.");
    // Both the field and the namespace value are cleared, because registered handlers read the one
    // and other command functions get the other.
    args.stats = false;
    args.ns.set("stats", false);
  }
  if (args.show_version) create_logger("zelk.output.show-version").info("zelkbackup version %s", std::string(VERSION));
  prerun_checks(logger, is_serve);
  // An unsupported library ends the run before the handler is called.
  if (std::optional<int> stop = check_msgpack_support(msgpack_support())) return set_ec(*stop);
  return run_handler(spec, args);
}

int Archiver::run_handler(const CommandSpec&, ParsedArgs& args) {
  // Set before the function is called, since the wrapper of a registered command dereferences it.
  running_args_ = &args;
  CommandFunc func = get_func(args.ns);
  if (!args.debug_profile) return set_ec(func(*this, args.ns));
  const std::string& path = *args.debug_profile;
  logger.debug("Writing execution profile to %s", path);
  // Opened before the handler runs, so an unwritable file fails before any work.
  platform::FileDescriptor fd(os::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666), path);
  if (!fd) throw_os_error(errno, path);
  // The file name's suffix alone picks the format; other names get the msgpack form.
  const bool native = path.size() >= profiler::NATIVE_SUFFIX.size() && path.ends_with(profiler::NATIVE_SUFFIX);
  auto write_profile = [&](const profiler::Profile& p) {
    std::string data = native ? profiler::to_native(p) : profiler::to_msgpack(p);
    // The descriptor is moved out of the enclosing scope, so the profile can be written only once
    // per run.
    platform::FileDescriptor f = std::move(fd);
    write_all(f.get(), data.data(), data.size(), path);
    f.close();
  };
  // The handler itself is the profile's root entry, "command NAME".
  static std::map<std::string, std::unique_ptr<profiler::Site>> roots;
  const std::string root = "command " + (args.command.empty() ? std::string("main") : args.command);
  auto& site = roots[root];
  // The static map keeps one site per root name for the rest of the process and reuses it on later
  // runs. strdup gives the site a name that outlives the local string.
  if (!site) site = std::make_unique<profiler::Site>(strdup(root.c_str()));
  int rc;
  profiler::start();
  try {
    // The try block bounds this scope, so the root entry is closed before profiler::stop is
    // called, on success as well as on a throw.
    profiler::Scope scope(*site);
    rc = func(*this, args.ns);
  } catch (...) {
    profiler::Profile p = profiler::stop();
    try {
      write_profile(p);
    } catch (const Exception&) {
      // The handler's failure is the one to report.
    }
    throw;
  }
  write_profile(profiler::stop());
  return set_ec(rc);
}

void Archiver::report(Level level, std::string_view msg, const std::vector<Value>& args) {
  logger.log(level, {}, msg, args);
  // The code only rises: a warning after an error gives max(2, 1) = 2. Levels below ERROR count as
  // warnings.
  exit_code = std::max(exit_code, level >= Level::ERROR ? EXIT_ERROR : EXIT_WARNING);
}

void Archiver::print_file_status(std::optional<char> status, const std::string& path) {
  if (!output_list || !status) return;
  // The filter is a set of status characters: "AM" lets A and M through and drops the rest.
  if (output_filter && output_filter->find(*status) == std::string::npos) return;
  std::string shown = remove_surrogates(path);
  // The shown path may differ from the real bytes, so the JSON record then carries the raw path in
  // base64 too.
  bool esc = !is_valid_utf8(path);
  if (log_json) {
    Value::Map m;
    m.emplace_back(Value("type"), Value("file_status"));
    m.emplace_back(Value("status"), Value(std::string(1, *status)));
    m.emplace_back(Value("path"), Value(shown));
    if (esc) m.emplace_back(Value("path_b64"), Value(base64(path)));
    std::cerr << json_line(Value(std::move(m))) << '\n';
    std::cerr.flush();
  } else {
    create_logger("zelk.output.list").info("%1s %s", std::string(1, *status), shown);
  }
}

bool Archiver::maybe_checkpoint(const std::function<void()>& checkpoint_func, double checkpoint_interval) {
  bool requested = sig_int().action_triggered();
  // The interval must be exceeded, not just reached. With an interval of 1, a checkpoint 2 seconds
  // old is due; with 0 only a Ctrl-C request counts.
  bool timed = checkpoint_interval > 0 && monotonic_now() - last_checkpoint > checkpoint_interval;
  if (!requested && !timed) return false;
  if (requested) logger.info("checkpoint requested: starting checkpoint creation...");
  checkpoint_func();
  // Taken after the call, so the time spent writing the checkpoint does not count towards the next
  // interval. If checkpoint_func throws, neither this nor action_completed is reached and the
  // request is not marked as done.
  last_checkpoint = monotonic_now();
  if (requested) {
    sig_int().action_completed();
    logger.info("checkpoint requested: finished checkpoint creation!");
  }
  return true;
}

void Archiver::prerun_checks(LazyLogger& log, bool is_serve) {
  if (!is_serve) check_platform_features();
  check_extension_modules();
  selftest_step()(log);
}

void Archiver::sig_info_handler() {
  // A further SIGUSR1 that arrives during the report is ignored.
  ScopedSignalHandler quiet(SIGUSR1, SIG_IGN);
  std::string line = InfoActivity::current();
  // The line is empty when no activity is in progress, and then nothing is logged.
  if (!line.empty() && logging_configured()) logger.info("%s", line);
}

void Archiver::sig_trace_handler() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::cerr << "\nReceived SIGUSR2 at " << when << ", dumping trace...\n";
  // Flushed so that the heading is out before the dump starts on descriptor 2.
  std::cerr.flush();
  // The program runs one thread, so its stack is the stack of all threads.
  dump_stack(2);
}

}  // namespace zelk
