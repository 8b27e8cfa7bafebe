// Signal flags: handlers only record that a signal arrived; check_signals() turns
// a recorded SIGTERM, SIGHUP or interrupting SIGINT into its exception at safe points.
#pragma once

namespace zelk {

// Async-signal-safe: records that `signum` should raise at the next check.
void flag_signal(int signum);
// Throws SigTerm, SigHup or KeyboardInterrupt for a recorded signal (and clears it).
void check_signals();
// True when any raising signal is recorded.
bool signal_pending();

}  // namespace zelk
