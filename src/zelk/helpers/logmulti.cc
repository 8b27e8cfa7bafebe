/*
 * Cuts each message into lines with a moving start index and logs each one through a "%s"
 * template, so percent signs in the text stay literal.
 */
#include "zelk/helpers/logmulti.h"

#include <string_view>

namespace zelk {

void log_multi(const std::vector<std::string>& messages, Level level, LazyLogger* logger) {
  static LazyLogger dflt = create_logger("zelk.helpers");
  LazyLogger& lg = logger ? *logger : dflt;
  for (const auto& msg : messages) {
    std::string_view m(msg);
    // Line breaks as a text splitter sees them: \n, \r\n and \r.
    size_t start = 0;
    while (start < m.size()) {
      size_t e = m.find_first_of("\r\n", start);
      if (e == std::string_view::npos) {
        lg.log(level, {}, "%s", {Value(m.substr(start))});
        break;
      }
      lg.log(level, {}, "%s", {Value(m.substr(start, e - start))});
      // Skips \r\n as one break, so "a\r\nb" gives two records, not three.
      start = e + ((m[e] == '\r' && e + 1 < m.size() && m[e + 1] == '\n') ? 2 : 1);
    }
  }
}

}  // namespace zelk
