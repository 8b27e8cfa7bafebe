// Program version tuples: "M.m.p" with an optional prerelease mark ("a", "b", "rc" and its
// number) as a tuple of integers that orders prereleases before their release. The remote
// protocol's two peers compare their versions through these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/errors.h"

namespace zelk {

// (M, m, p, -1) for a release; (M, m, p, -4|-3|-2, N) for aN, bN, rcN. std::vector's
// ordering is the one wanted: element by element, a prefix before its extensions.
using VersionTuple = std::vector<int64_t>;

ZELK_ERROR_KIND(InvalidVersion, Error, "InvalidVersion", "Invalid version string {}", false);

// The tuple for a version text; whatever follows the recognised start is ignored.
// Throws InvalidVersion.
VersionTuple parse_version(std::string_view text);
// The text of a tuple: "2.0.0b5", "1.2.3".
std::string format_version(const VersionTuple& v);
// The program's own version as a tuple (computed once).
const VersionTuple& program_version();

}  // namespace zelk
