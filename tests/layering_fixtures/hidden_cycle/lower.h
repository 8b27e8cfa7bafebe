#pragma once

int lower_value();
// Defined by upper: the declaration hides that lower needs it.
void upper_hook();
