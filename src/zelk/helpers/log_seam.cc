#include "zelk/helpers/log_seam.h"

#include <iostream>

#include "zelk/helpers/fmt.h"

namespace zelk {

namespace {
// Constant-initialised, so the logger's own start-up can fill it in at any time.
LogSeam g_seam;
}  // namespace

void install_log_seam(LogSeam seam) { g_seam = seam; }

bool seam_logging_json() { return g_seam.json ? g_seam.json() : false; }

void HelperLog::emit(int level, std::string_view tmpl, const std::vector<Value>& args) const {
  if (g_seam.emit) return g_seam.emit(name_, level, tmpl, args);
  if (level < 30) return;
  std::string text;
  try {
    text = args.empty() ? std::string(tmpl) : percent_format(tmpl, args);
  } catch (...) {
    text = std::string(tmpl);
  }
  std::cerr << text << "\n" << std::flush;
}

}  // namespace zelk
