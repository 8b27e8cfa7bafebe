#include "zelk/archiver/launcher.h"

#include <cstdio>
#include <cstdlib>

#include "zelk/constants.h"

namespace zelk {

int launcher_main(int argc, char** argv, bool with_fuse) {
  (void)with_fuse;
  setenv("ZELK_SELFTEST", "disabled", 0);
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("zelk %.*s\n", static_cast<int>(VERSION.size()), VERSION.data());
    return 0;
  }
  return 0;
}

}  // namespace zelk
