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
#include <msgpack.hpp>

#include "zelk/constants.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/text.h"

namespace zelk {

namespace {
LazyLogger logger = create_logger("zelk.archiver");

SelftestStep& selftest_step() {
  static SelftestStep s = [](LazyLogger&) {};
  return s;
}

double monotonic_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string usage_text(const std::string& prog) {
  return "usage: " + prog + " [common options] <command> [options and arguments]\n";
}

bool parse_int(const std::string& s, int base, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, base);
  if (errno || *end || v < 0 || v > 0x7fffffff) return false;
  out = static_cast<int>(v);
  return true;
}

void write_all(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw_os_error(errno, path);
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

void set_selftest_step(SelftestStep step) { selftest_step() = std::move(step); }

MsgpackSupport msgpack_support() {
  // msgpack-cxx is compiled into the program; from 3.0 on it keeps str and bin
  // apart and offers the limits of its streaming unpacker that we rely on.
  return {MSGPACK_VERSION_MAJOR >= 3, true};
}

Archiver::Archiver(std::optional<int> lw, std::optional<std::string> p)
    : lock_wait(lw), prog(std::move(p)), last_checkpoint(monotonic_now()) {
  // Command groups register their handlers here as they are built.
}

void Archiver::register_command(const std::string& name, CommandSpec spec) { commands_[name] = std::move(spec); }

ParsedArgs Archiver::parse_args(const std::vector<std::string>& argv) const {
  ParsedArgs a;
  std::string progname = prog ? *prog : "zelk";
  if (!prog && !argv.empty()) {
    auto slash = argv[0].rfind('/');
    progname = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
  }
  if (const char* lw = std::getenv("ZELK_LOCK_WAIT")) {
    if (!parse_int(lw, 10, a.lock_wait)) throw UsageError{"argument --lock-wait: invalid int value: '" + std::string(lw) + "'"};
  }
  const CommandSpec* spec = nullptr;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    auto value = [&](const std::string& opt) -> std::string {
      if (t.size() > opt.size() && t.compare(0, opt.size() + 1, opt + "=") == 0) return t.substr(opt.size() + 1);
      if (i + 1 >= argv.size()) throw UsageError{"argument " + opt + ": expected one argument"};
      return argv[++i];
    };
    auto is = [&](const char* opt) { return t == opt || t.starts_with(std::string(opt) + "="); };
    if (t == "--critical" || t == "--error" || t == "--warning" || t == "--debug") a.log_level = t.substr(2);
    else if (t == "--info" || t == "-v" || t == "--verbose") a.log_level = "info";
    else if (is("--debug-topic")) a.debug_topics.push_back(value("--debug-topic"));
    else if (t == "-p" || t == "--progress") a.progress = true;
    else if (t == "--log-json") a.log_json = true;
    else if (t == "--show-rc") a.show_rc = true;
    else if (t == "--show-version") a.show_version = true;
    else if (is("--umask")) {
      std::string v = value("--umask");
      if (!parse_int(v, 8, a.umask) || a.umask > 0777) throw UsageError{"argument --umask: invalid octal value: '" + v + "'"};
    } else if (is("--lock-wait")) {
      std::string v = value("--lock-wait");
      if (!parse_int(v, 10, a.lock_wait)) throw UsageError{"argument --lock-wait: invalid int value: '" + v + "'"};
    } else if (is("--debug-profile")) a.debug_profile = value("--debug-profile");
    else if (t == "-h" || t == "--help") {
      std::string text = usage_text(progname) + "\ncommands:\n";
      for (const auto& [name, s] : commands_) text += "  " + name + "  " + s.summary + "\n";
      throw ParserExit{0, text};
    } else if (t == "-V" || t == "--version") {
      if (spec) a.rest.push_back(t);
      else throw ParserExit{0, progname + " " + std::string(VERSION) + "\n"};
    } else if (spec && spec->has_list && t == "--list") a.output_list = true;
    else if (spec && spec->has_list && is("--filter")) a.output_filter = value("--filter");
    else if (spec && spec->has_stats && (t == "--stats" || t == "-s")) a.stats = true;
    else if (spec && spec->has_dry_run && (t == "--dry-run" || t == "-n")) a.dry_run = true;
    else if (!spec && !t.empty() && t[0] == '-') throw UsageError{"unrecognized arguments: " + t};
    else if (!spec) {
      auto it = commands_.find(t);
      if (it == commands_.end()) {
        std::string choices;
        for (const auto& [name, s] : commands_) choices += (choices.empty() ? "'" : ", '") + name + "'";
        throw UsageError{"argument <command>: invalid choice: '" + t + "' (choose from " + choices + ")"};
      }
      spec = &it->second;
      a.command = t;
      if (spec->has_list) a.output_list = false;
      if (spec->has_stats) a.stats = false;
      if (spec->has_dry_run) a.dry_run = false;
    } else {
      a.rest.push_back(t);
    }
  }
  return a;
}

int Archiver::run(ParsedArgs& args) {
  ::umask(static_cast<mode_t>(args.umask));
  lock_wait = args.lock_wait;
  static const CommandSpec main_fallback{
      [](Archiver& self, ParsedArgs&) {
        std::cout << usage_text(self.prog.value_or("zelk"));
        return self.exit_code;
      },
      "", false, false, false, false};
  auto it = commands_.find(args.command);
  const CommandSpec& spec = it == commands_.end() ? main_fallback : it->second;
  bool is_serve = spec.is_serve;
  LoggingOptions lo;
  lo.level = args.log_level;
  lo.is_serve = is_serve;
  lo.json = args.log_json;
  setup_logging(lo);
  log_json = args.log_json;
  if (is_serve) args.progress = true;
  auto switch_output = [](const char* name, bool on) { create_logger(name).setLevel(on ? Level::INFO : Level::WARNING); };
  switch_output("zelk.output.list", args.output_list.value_or(false));
  switch_output("zelk.output.show-version", args.show_version);
  switch_output("zelk.output.show-rc", args.show_rc);
  switch_output("zelk.output.stats", args.stats.value_or(false));
  switch_output("zelk.output.progress", args.progress);
  for (const auto& topic : args.debug_topics) {
    std::string name = topic.find('.') == std::string::npos ? "zelk.debug." + topic : topic;
    logger.debug("Enabling debug topic %s", name);
    create_logger(name).setLevel(Level::DEBUG);
  }
  if (args.stats.value_or(false) && args.dry_run.value_or(false)) {
    logger.warning("Ignoring --stats. It is not supported when using --dry-run.");
    args.stats = false;
  }
  if (args.show_version) create_logger("zelk.output.show-version").info("zelkbackup version %s", std::string(VERSION));
  prerun_checks(logger, is_serve);
  MsgpackSupport mp = msgpack_support();
  if (!mp.supported) {
    logger.error("You do not have a supported version of the MessagePack library installed. Terminating.");
    logger.error("This should never happen as specific, supported versions are required by our build.");
    logger.error("Do not contact zelk support about this.");
    return set_ec(EXIT_ERROR);
  }
  if (!mp.fast) logger.warning("The MessagePack library runs without its fast implementation: performance will be lower.");
  return run_handler(spec, args);
}

int Archiver::run_handler(const CommandSpec& spec, ParsedArgs& args) {
  if (!args.debug_profile) return set_ec(spec.handler(*this, args));
  const std::string& path = *args.debug_profile;
  logger.debug("Writing execution profile to %s", path);
  // Opened before the handler runs, so an unwritable file fails before any work.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(errno, path);
  double start = monotonic_now();
  auto write_profile = [&] {
    // No execution profiler is built in: the profile records the handler as one
    // call with its wall-clock time ({command: [calls, seconds]}).
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack_map(1);
    pk.pack(args.command.empty() ? std::string("main") : args.command);
    pk.pack_array(2);
    pk.pack(1);
    pk.pack(monotonic_now() - start);
    write_all(fd, buf.data(), buf.size(), path);
    ::close(fd);
  };
  int rc;
  try {
    rc = spec.handler(*this, args);
  } catch (...) {
    try {
      write_profile();
    } catch (const Exception&) {
      // The handler's failure is the one to report.
    }
    throw;
  }
  write_profile();
  return set_ec(rc);
}

void Archiver::report(Level level, std::string_view msg, const std::vector<Value>& args) {
  logger.log(level, {}, msg, args);
  exit_code = std::max(exit_code, level >= Level::ERROR ? EXIT_ERROR : EXIT_WARNING);
}

void Archiver::print_file_status(std::optional<char> status, const std::string& path) {
  if (!output_list || !status) return;
  if (output_filter && output_filter->find(*status) == std::string::npos) return;
  std::string shown = remove_surrogates(path);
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
  bool timed = checkpoint_interval > 0 && monotonic_now() - last_checkpoint > checkpoint_interval;
  if (!requested && !timed) return false;
  if (requested) logger.info("checkpoint requested: starting checkpoint creation...");
  checkpoint_func();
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
  ScopedSignalHandler quiet(SIGUSR1, SIG_IGN);
  std::string line = InfoActivity::current();
  if (!line.empty() && logging_configured()) logger.info("%s", line);
}

void Archiver::sig_trace_handler() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::cerr << "\nReceived SIGUSR2 at " << when << ", dumping trace...\n";
  std::cerr.flush();
  // The program runs one thread, so its stack is the stack of all threads.
  dump_stack(2);
}

}  // namespace zelk
