// The launcher: prepares the environment and calls the driver's entry point.
#pragma once

namespace zelk {

// Runs one invocation and returns the process exit code.
int launcher_main(int argc, char** argv, bool with_fuse);

}  // namespace zelk
