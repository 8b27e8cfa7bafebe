#include "zelk/crypto/tam.h"

#include <sys/stat.h>

#include "zelk/helpers/fs.h"

namespace zelk {

std::string tam_required_file(std::string_view repository_id) {
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : repository_id) {
    hex.push_back(d[c >> 4]);
    hex.push_back(d[c & 15]);
  }
  return get_security_dir(hex) + "/tam_required";
}

bool tam_required(std::string_view repository_id) {
  struct stat st;
  return ::stat(tam_required_file(repository_id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zelk
