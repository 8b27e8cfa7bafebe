// What a user types to import a paper key: the id line and the data lines of a printed
// paper key with their labels cut off, joined into the text of standard input.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zelk::test {

inline std::vector<std::string> typed_lines(const std::string& paper) {
  std::vector<std::string> out;
  std::istringstream in(paper);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("id: ")) out.push_back(l.substr(4));
    else if (l.size() > 4 && l[2] == ':' && l[3] == ' ') out.push_back(l.substr(4));
  }
  return out;
}

inline std::string join_lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

}  // namespace zelk::test
