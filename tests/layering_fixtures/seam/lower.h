#pragma once

// Takes its callback from above.
void set_binding(int (*answer)());
int run();
// Defined by the binding, called by the entry point only.
void register_binding();
