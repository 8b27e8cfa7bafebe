// Program entry of `zelk` and `zelk-nofuse`: hands over to the launcher.
#include "zelk/archiver/launcher.h"
#include "zelk/fuse_impl.h"

int main(int argc, char** argv) {
#if ZELK_WITH_FUSE
  zelk::register_libfuse3_binding();
#endif
  return zelk::launcher_main(argc, argv, ZELK_WITH_FUSE != 0);
}
