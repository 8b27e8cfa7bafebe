/*
 * Keeps one callback, which run() calls through a pointer.
 */
#include "seam/lower.h"

namespace {
int (*g_answer)() = nullptr;
}

void set_binding(int (*answer)()) { g_answer = answer; }

// Gives 0 until set_binding() has stored a callback.
int run() { return g_answer ? g_answer() : 0; }
