// Test fixture: the real driver with extra test-only commands registered, so that
// command-level tests can check exit codes, log lines and signal handling of `main`.
#include <time.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "zelk/archiver/archiver.h"
#include "zelk/archiver/launcher.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/signals.h"

namespace {

using zelk::Error;

// Gives the launcher a callback that registers small commands, each ending in one chosen way: a
// returned code, a thrown error, a crash, or a wait for signals. Every command goes through add,
// which wraps its handler in a CommandSpec. Handlers share state through the Archiver and read
// exit_code last, so that a change made by the print calls before it shows in the result.
struct Repository {
  ZELK_ERROR_KIND(DoesNotExist, Error, "Repository.DoesNotExist", "Repository {} does not exist.", false);
};
ZELK_ERROR_KIND(TracedError, Error, "TracedError", "Traced failure: {}", true);

zelk::LazyLogger logger = zelk::create_logger("zelk.testprog");

// Recurses until the stack runs out: the crash report must come from the alternate stack.
int overflow(int depth) {
  // Volatile keeps the array in every frame, and adding pad[0] after the recursive call keeps that
  // call from being a tail call. Each level thus costs at least 1024 bytes: an 8 MiB stack lasts
  // at most 8192 levels.
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: keeps the compiler from seeing an endless loop
  return overflow(depth + 1) + pad[0];
}

void nap() {
  // 20 ms, so 1000 rounds make the 20 seconds; a handled signal ends the sleep early and the loop
  // polls again at once.
  struct timespec ts {0, 20 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Says "ready", then polls for signals (and Ctrl-C checkpoints) for up to 20 seconds.
int wait_for_signals(zelk::Archiver& a) {
  // endl flushes, so a test reading through a pipe sees the word before the wait begins.
  std::cout << "ready" << std::endl;
  for (int i = 0; i < 1000; ++i) {
    zelk::check_signals();
    a.maybe_checkpoint([] { std::cout << "checkpoint" << std::endl; }, 0);
    nap();
  }
  return a.exit_code;
}

void add(zelk::Archiver& a, const char* name, zelk::CommandHandler h, bool list = false, bool stats = false) {
  zelk::CommandSpec s;
  s.handler = std::move(h);
  s.summary = "test command";
  s.has_list = list;
  s.has_stats = stats;
  s.has_dry_run = stats;
  a.register_command(name, std::move(s));
}

void register_test_commands(zelk::Archiver& a) {
  using zelk::Archiver;
  using zelk::ParsedArgs;
  add(a, "ok", [](Archiver& self, ParsedArgs&) { return self.exit_code; });
  add(a, "exit", [](Archiver&, ParsedArgs& p) { return std::atoi(p.rest.at(0).c_str()); });
  add(a, "warn", [](Archiver& self, ParsedArgs&) {
    self.print_warning("something odd: %s", "x");
    return self.exit_code;
  });
  add(a, "warn-then-error", [](Archiver& self, ParsedArgs&) {
    self.print_warning("first a warning");
    self.print_error("then an error");
    return self.exit_code;
  });
  add(a, "error-then-warn", [](Archiver& self, ParsedArgs&) {
    self.print_error("first an error");
    self.print_warning("then a warning");
    return self.exit_code;
  });
  // Returns 0 itself, so a warning exit code can only come from what set_ec recorded.
  add(a, "file-warning", [](Archiver&, ParsedArgs&) {
    zelk::set_ec(zelk::EXIT_WARNING);  // a per-file problem recorded elsewhere
    return 0;
  });
  // The explicit int is needed: a lambda that only throws would deduce void, which does not fit a
  // handler that returns a code.
  add(a, "raise-error", [](Archiver&, ParsedArgs&) -> int { throw Repository::DoesNotExist("/r"); });
  add(a, "raise-traced", [](Archiver&, ParsedArgs&) -> int { throw TracedError("x"); });
  add(a, "raise-unexpected", [](Archiver&, ParsedArgs&) -> int { throw std::runtime_error("surprise"); });
  add(a, "raise-internal", [](Archiver&, ParsedArgs&) -> int {
    ZELK_CHECK(false, "impossible state");
    return 0;
  });
  add(a, "wait", [](Archiver& self, ParsedArgs&) { return wait_for_signals(self); });
  add(a, "wait-in-file", [](Archiver& self, ParsedArgs&) {
    // Must be a named local: a temporary would be destroyed before the wait starts.
    zelk::InfoActivity act([] { return std::string("some/file 1.00 kB/2.00 kB"); });
    return wait_for_signals(self);
  });
  // For "A:dir/f" the status is 'A' and the path "dir/f". Arguments need at least two characters,
  // since substr(2) throws on shorter ones.
  add(a, "status", [](Archiver& self, ParsedArgs& p) {
    self.output_list = p.output_list.value_or(false);
    self.output_filter = p.output_filter;
    // Each argument is "S:path"; "-:path" reports an absent status.
    for (const auto& r : p.rest) self.print_file_status(r[0] == '-' ? std::nullopt : std::optional<char>(r[0]), r.substr(2));
    return self.exit_code;
  }, true);
  add(a, "stats", [](Archiver& self, ParsedArgs& p) {
    if (p.stats.value_or(false)) zelk::create_logger("zelk.output.stats").info("statistics: 1 file");
    std::cout << "did the work" << std::endl;
    return self.exit_code;
  }, false, true);
  add(a, "flood", [](Archiver& self, ParsedArgs&) {
    // About 209 kB in total, more than the usual 64 KiB pipe buffer on Linux, so the command
    // blocks until its reader drains the pipe.
    for (int i = 0; i < 20000; ++i) std::cout << "line " << i << "\n";
    std::cout.flush();
    self.print_warning("flood done");
    return self.exit_code;
  });
  add(a, "crash-stack-overflow", [](Archiver&, ParsedArgs&) { return overflow(0); });
  add(a, "log-levels", [](Archiver& self, ParsedArgs&) {
    zelk::create_logger("zelk.cache").info("cache info");
    zelk::create_logger("zelk.cache").warning("cache warning");
    zelk::create_logger("zelk.debug.files_cache").debug("files cache decision");
    logger.debug("testprog debug");
    return self.exit_code;
  });
}

}  // namespace

int main(int argc, char** argv) { return zelk::launcher_main(argc, argv, false, register_test_commands); }
