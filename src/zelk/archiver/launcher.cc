#include "zelk/archiver/launcher.h"

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "zelk/archiver/main.h"
#include "zelk/helpers/sysinfo.h"

namespace zelk {

int launcher_main(int argc, char** argv, bool with_fuse, const std::function<void(Archiver&)>& register_extra) {
  setenv("ZELK_SELFTEST", "disabled", 0);
  // A closed pipe shows up as EPIPE on the write, which the stream wrappers handle.
  signal(SIGPIPE, SIG_IGN);
  set_sysinfo_fuse(with_fuse ? "libfuse3" : "None");
  set_selftest_step([](LazyLogger&) {});
  // Started as "zelkfs" (from file-system tables) the program offers the mount command only.
  std::string_view prog = argc > 0 ? argv[0] : "";
  if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  if (prog == "zelkfs") {
    std::vector<char*> args(argv, argv + argc);
    static char mount[] = "mount";
    args.insert(args.begin() + 1, mount);
    args.push_back(nullptr);
    return zelk_main(argc + 1, args.data(), register_extra);
  }
  return zelk_main(argc, argv, register_extra);
}

}  // namespace zelk
