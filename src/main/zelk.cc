// Program entry of `zelk` and `zelk-nofuse`: hands over to the launcher.
#include "zelk/archiver/launcher.h"

int main(int argc, char** argv) { return zelk::launcher_main(argc, argv, ZELK_WITH_FUSE != 0); }
