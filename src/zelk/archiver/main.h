// The driver's entry point: prepares the streams and signals, obtains the parsed
// arguments, runs one command through Archiver::run inside the first-Ctrl-C manager
// and turns the result or the escaping failure into log lines and the exit code.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "zelk/archiver/archiver.h"
#include "zelk/logger.h"

namespace zelk {

// What main logs for a failure that escaped run, and the exit code it gives.
struct FailureReport {
  std::optional<std::string> message;  // logged at ERROR on "zelk.archiver"
  std::string msgid;                   // "" for none
  std::optional<std::string> trace;    // logged at trace_level
  Level trace_level = Level::DEBUG;
  int exit_code = 2;
};

// The report for the exception in flight; call only inside a catch block.
FailureReport report_current_failure();

// The report rows of a remote error (for the remote client's error kind): `important`
// when its class is not "LockTimeout" and it carries a traceback.
FailureReport remote_failure_report(bool important, const std::string& full_text, const std::string& short_message,
                                    const std::string& exception_class, const std::string& server_sysinfo);

// Recognises an escaping remote error and gives its report; set by the remote client.
using RemoteFailureMapper = std::function<std::optional<FailureReport>(std::exception_ptr)>;
void set_remote_failure_mapper(RemoteFailureMapper mapper);

// "terminating with success status, rc 0" and its level, for --show-rc.
std::pair<Level, std::string> show_rc_line(int rc);

// Runs one invocation; `register_extra` may add commands to the Archiver's table.
// Returns the process exit code.
int zelk_main(int argc, char** argv, const std::function<void(Archiver&)>& register_extra = {});

}  // namespace zelk
