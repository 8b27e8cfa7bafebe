#include "zelk/archiver/main.h"

#include <cxxabi.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <typeinfo>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/streams.h"
#include "zelk/helpers/sysinfo.h"

namespace zelk {

namespace {
LazyLogger logger = create_logger("zelk.archiver");

RemoteFailureMapper& remote_mapper() {
  static RemoteFailureMapper m;
  return m;
}

// The trace text, a line feed and the system report (without its last line feed,
// which the log handler adds).
std::string trace_with_sysinfo(const std::string& trace) {
  std::string out = trace + "\n" + sysinfo();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The rows of a stop by SIGTERM and by SIGHUP.
FailureReport stop_signal_report(int signum) {
  FailureReport r;
  if (signum == SIGTERM) {
    r.message = "Received SIGTERM";
    r.msgid = "Signal.SIGTERM";
    r.trace = trace_with_sysinfo(signal_trace_text());
    r.trace_level = Level::DEBUG;
  } else {
    r.message = "Received SIGHUP.";
    r.msgid = "Signal.SIGHUP";
  }
  r.exit_code = EXIT_SIGNAL_BASE + signum;
  return r;
}

std::string type_name(const std::type_info& t) {
  int status = 0;
  char* dem = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && dem ? dem : t.name();
  std::free(dem);
  return out;
}
}  // namespace

void set_remote_failure_mapper(RemoteFailureMapper mapper) { remote_mapper() = std::move(mapper); }

FailureReport remote_failure_report(bool important, const std::string& full_text, const std::string& short_message,
                                    const std::string& exception_class, const std::string& server_sysinfo) {
  FailureReport r;
  r.message = important ? full_text : short_message;
  r.msgid = exception_class;
  std::string lines;
  size_t start = 0;
  while (start < server_sysinfo.size()) {
    size_t nl = server_sysinfo.find('\n', start);
    std::string line = server_sysinfo.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!lines.empty()) lines += "\n";
    lines += "Zelk server: " + line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  r.trace = trace_with_sysinfo(lines);
  r.trace_level = important ? Level::ERROR : Level::DEBUG;
  r.exit_code = EXIT_ERROR;
  return r;
}

FailureReport report_current_failure() {
  FailureReport r;
  std::exception_ptr ep = std::current_exception();
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    r.message = e.get_message();
    r.msgid = std::string(e.qualname());
    r.trace = trace_with_sysinfo(e.trace_text());
    r.trace_level = e.traceback() ? Level::ERROR : Level::DEBUG;
    r.exit_code = e.exit_code();
    return r;
  } catch (const KeyboardInterrupt&) {
    r.message = "Keyboard interrupt";
    r.trace = trace_with_sysinfo(signal_trace_text());
    r.trace_level = Level::DEBUG;
    r.exit_code = EXIT_SIGNAL_BASE + SIGINT;
    return r;
  } catch (const SigTerm&) {
    return stop_signal_report(SIGTERM);
  } catch (const SigHup&) {
    return stop_signal_report(SIGHUP);
  } catch (...) {
    // Not an Error kind: a remote error, a full disk, or an unexpected failure.
  }
  try {
    std::rethrow_exception(ep);
  } catch (const OSError& e) {
    // A full disk is the system's state, not a fault of the program: a plain error that
    // names the file, its trace at debug level.
    if (e.error_number() == ENOSPC || e.error_number() == EDQUOT) {
      r.message = e.get_message();
      r.msgid = "OSError";
      r.trace = trace_with_sysinfo(e.trace_text());
      r.trace_level = Level::DEBUG;
      r.exit_code = EXIT_ERROR;
      return r;
    }
  } catch (...) {
  }
  if (remote_mapper()) {
    if (auto rr = remote_mapper()(ep)) return *rr;
  }
  r.message = "Local Exception";
  r.msgid = "Exception";
  r.trace_level = Level::ERROR;
  r.exit_code = EXIT_ERROR;
  try {
    std::rethrow_exception(ep);
  } catch (const Exception& e) {
    r.trace = trace_with_sysinfo(e.trace_text());
  } catch (const std::exception& e) {
    r.trace = trace_with_sysinfo(std::string("Traceback (most recent call last):\n  (no stack recorded)\n") +
                                 type_name(typeid(e)) + ": " + e.what());
  } catch (...) {
    r.trace = trace_with_sysinfo("Traceback (most recent call last):\n  (no stack recorded)\nunknown exception");
  }
  return r;
}

std::pair<Level, std::string> show_rc_line(int rc) {
  std::string kind;
  Level level = Level::ERROR;
  if (rc == 0) {
    kind = "success";
    level = Level::INFO;
  } else if (rc == 1) {
    kind = "warning";
    level = Level::WARNING;
  } else if (rc == 2) {
    kind = "error";
  } else if (rc >= 128) {
    kind = "signal";
  } else {
    kind = "abnormal";
  }
  return {level, "terminating with " + kind + " status, rc " + std::to_string(rc)};
}

int zelk_main(int argc, char** argv, const std::function<void(Archiver&)>& register_extra) {
  tune_allocator();
  install_std_stream_wrappers();
  enable_fatal_signal_dumps();
  std::vector<std::string> argv_vec(argv, argv + argc);
  set_sysinfo_argv(argv_vec);
  set_signal_reports(&Archiver::sig_info_handler, &Archiver::sig_trace_handler);
  int rc = 0;
  {
    ScopedSignalHandler h_int(SIGINT, raising_handler);
    ScopedSignalHandler h_hup(SIGHUP, raising_handler);
    ScopedSignalHandler h_term(SIGTERM, raising_handler);
    ScopedSignalHandler h_usr1(SIGUSR1, flagging_handler);
    ScopedSignalHandler h_info("SIGINFO", flagging_handler);
    ScopedSignalHandler h_usr2(SIGUSR2, flagging_handler);

    Archiver archiver;
    if (register_extra) register_extra(archiver);
    ParsedArgs args;
    try {
      args = archiver.parse_args(argv_vec);
    } catch (const argparse::ParserExit& e) {
      // Help, version and usage errors end the process here, before any logging.
      std::cout << e.out;
      std::cout.flush();
      std::cerr << e.err;
      std::cerr.flush();
      return e.status;
    } catch (const Error& e) {
      // Logging is not set up yet: print directly.
      std::cerr << e.get_message() << "\n";
      if (e.traceback()) std::cerr << e.trace_text() << "\n" << sysinfo();
      std::cerr.flush();
      return e.exit_code();
    } catch (...) {
      // A stop signal served while an option's file was read (a FIFO that waits for its
      // writer), or an unexpected failure: reported as in a run, printed directly.
      FailureReport f = report_current_failure();
      if (f.message) std::cerr << *f.message << "\n";
      if (f.trace && f.trace_level == Level::ERROR) std::cerr << *f.trace << "\n";
      std::cerr.flush();
      return f.exit_code;
    }

    tune_allocator_for(args.command);
    std::optional<FailureReport> failure;
    {
      SigIntScope sigint_manager;
      try {
        rc = archiver.run(args);
      } catch (const argparse::ParserExit& e) {
        // A handler that reports a usage error (help with an unknown topic) ends like the parser.
        std::cout << e.out;
        std::cout.flush();
        std::cerr << e.err;
        std::cerr.flush();
        rc = e.status;
      } catch (...) {
        failure = report_current_failure();
      }
    }
    if (failure) rc = failure->exit_code;
    // A SIGTERM or SIGHUP that no check turned into a stop (it came after the last one, a
    // failure overtook it, or with-lock passed it on) still ends the run with its code.
    std::optional<FailureReport> late_stop;
    if (int s = received_stop_signal(); s && !(failure && failure->exit_code >= EXIT_SIGNAL_BASE)) {
      late_stop = stop_signal_report(s);
      late_stop->trace.reset();  // no check point raised it
    }
    if (failure || late_stop) {
      if (!logging_configured()) {
        // The failure came before run set up logging: still report it on standard error.
        LoggingOptions lo;
        lo.level = args.log_level;
        lo.json = args.log_json;
        setup_logging(lo);
      }
      // A failure of exit code 1 (the work is done, with a loose end) is a warning.
      if (failure && failure->message)
        logger.log(rc == EXIT_WARNING ? Level::WARNING : Level::ERROR, failure->msgid, *failure->message, {});
      if (failure && failure->trace) logger.log(failure->trace_level, {}, *failure->trace, {});
      if (late_stop) {
        rc = late_stop->exit_code;
        logger.log(Level::ERROR, late_stop->msgid, *late_stop->message, {});
      }
    }
    if (args.show_rc) {
      auto [level, line] = show_rc_line(rc);
      create_logger("zelk.output.show-rc").log(level, {}, line, {});
    }
  }
  std::cout.flush();
  std::cerr.flush();
  return rc;
}

}  // namespace zelk
