/*
 * Returns the platform name that the header chose at compile time.
 */
#include "zelk/platformflags.h"

namespace zelk::platformflags {

std::string_view platform_name() { return kPlatform; }

}  // namespace zelk::platformflags
