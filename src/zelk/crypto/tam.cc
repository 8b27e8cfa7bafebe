/*
 * Builds the marker's path in the security directory and tests it with a stat on each call,
 * keeping no state.
 */
#include "zelk/crypto/tam.h"

#include <sys/stat.h>

#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/platform/os.h"

namespace zelk {

std::string tam_required_file(std::string_view repository_id) {
  return get_security_dir(bin_to_hex(repository_id)) + "/tam_required";
}

bool tam_required(std::string_view repository_id) {
  struct stat st;
  // Any stat failure counts as no marker.
  return os::stat(tam_required_file(repository_id), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zelk
