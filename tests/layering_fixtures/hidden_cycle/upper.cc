/*
 * Defines the hook that lower calls and calls lower_value() in turn, giving 1 + 1 = 2.
 */
#include "hidden_cycle/upper.h"

#include "hidden_cycle/lower.h"

void upper_hook() {}

int upper_value() { return lower_value() + 1; }
