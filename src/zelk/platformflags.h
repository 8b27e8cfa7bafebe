// Which operating system the program was built for, as five flags computed once;
// other modules test these instead of the platform's name.
#pragma once

#include <string_view>

namespace zelk::platformflags {

// True when `name` begins with `word`.
constexpr bool name_is(std::string_view name, std::string_view word) { return name.substr(0, word.size()) == word; }

// The platform's name in the form the flags are derived from.
#if defined(__linux__)
constexpr std::string_view kPlatform = "linux";
#elif defined(__FreeBSD__)
constexpr std::string_view kPlatform = "freebsd";
#elif defined(__APPLE__)
constexpr std::string_view kPlatform = "darwin";
#elif defined(__CYGWIN__)
constexpr std::string_view kPlatform = "cygwin";
#elif defined(_WIN32)
constexpr std::string_view kPlatform = "win32";
#else
constexpr std::string_view kPlatform = "unknown";
#endif

constexpr bool is_win32 = name_is(kPlatform, "win32");
constexpr bool is_cygwin = name_is(kPlatform, "cygwin");
constexpr bool is_linux = name_is(kPlatform, "linux");
constexpr bool is_freebsd = name_is(kPlatform, "freebsd");
constexpr bool is_darwin = name_is(kPlatform, "darwin");

}  // namespace zelk::platformflags
