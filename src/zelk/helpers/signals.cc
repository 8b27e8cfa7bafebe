#include "zelk/helpers/signals.h"

#include <csignal>

#include "zelk/helpers/errors.h"

namespace zelk {

namespace {
volatile sig_atomic_t g_term = 0, g_hup = 0, g_int = 0;
}

void flag_signal(int signum) {
  if (signum == SIGTERM) g_term = 1;
  else if (signum == SIGHUP) g_hup = 1;
  else if (signum == SIGINT) g_int = 1;
}

bool signal_pending() { return g_term || g_hup || g_int; }

void check_signals() {
  if (g_term) {
    g_term = 0;
    throw SigTerm();
  }
  if (g_hup) {
    g_hup = 0;
    throw SigHup();
  }
  if (g_int) {
    g_int = 0;
    throw KeyboardInterrupt();
  }
}

}  // namespace zelk
