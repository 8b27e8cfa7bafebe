/*
 * Registers first, then runs: the other order would return 0, not 42.
 */
#include "seam/lower.h"

int fixture_main() {
  register_binding();
  return run();
}
