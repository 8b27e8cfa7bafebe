/*
 * Hands lower a pointer to answer(), so lower's object code names no symbol from here.
 */
#include "seam/lower.h"

namespace {
int answer() { return 42; }
}  // namespace

void register_binding() { set_binding(&answer); }
