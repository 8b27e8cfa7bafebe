/*
 * Calls up into upper_hook(), which upper.cc defines, so the objects form a cycle the includes
 * don't show.
 */
#include "hidden_cycle/lower.h"

int lower_value() {
  upper_hook();
  return 1;
}
