// Test support for the store's tests: object ids by number, whole-file reads and writes,
// and the message of an expected error.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace zelk::testing_support {

// A 32-byte id numbered n (n < 65536); never the manifest id.
inline std::string id_of(int n) {
  std::string id(32, '\0');
  id[0] = static_cast<char>(n & 0xff);
  id[1] = static_cast<char>((n >> 8) & 0xff);
  id[31] = 1;
  return id;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The message of the E that f throws, or "<no error>".
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.get_message();
  }
  return "<no error>";
}

}  // namespace zelk::testing_support
