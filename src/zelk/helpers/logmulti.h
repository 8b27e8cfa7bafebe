// log_multi: logs each line of several messages as a record of its own.
#pragma once

#include <string>
#include <vector>

#include "zelk/logger.h"

namespace zelk {

// Splits every message at line breaks and logs each line in order at `level`
// on `logger` (default "zelk.helpers").
void log_multi(const std::vector<std::string>& messages, Level level = Level::INFO, LazyLogger* logger = nullptr);

}  // namespace zelk
