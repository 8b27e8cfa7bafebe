// The launcher: prepares the process environment for the driver and calls its entry point.
#pragma once

#include <functional>

namespace zelk {

class Archiver;

// Runs one invocation and returns the process exit code. `register_extra` may add
// commands (test programs use it); the shipped programs pass none.
int launcher_main(int argc, char** argv, bool with_fuse, const std::function<void(Archiver&)>& register_extra = {});

}  // namespace zelk
