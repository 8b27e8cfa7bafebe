// The system report appended to error traces and sent with the server's error replies:
// platform, program and library versions, process id, working directory, command line.
#pragma once

#include <functional>

#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The report ("" when ZELK_SHOW_SYSINFO is "no" in any letter case); every line ends in "\n".
std::string sysinfo();
// The program's argument vector shown in the report (set once by the driver).
void set_sysinfo_argv(std::vector<std::string> argv);
// The report's FUSE text ("name version [setting]") from a provider that never throws;
// without one the report shows "None [setting]".
void set_sysinfo_fuse_report(std::function<std::string()> report);
// Keeps chunk-sized buffers (up to 16 MiB) in the heap between uses instead of fresh
// mappings per allocation, which would pay their page faults again for every chunk, in
// two arenas for all threads. Called before any thread starts.
void tune_allocator();
// The arenas for the command about to run (see tune_allocator). Called before any thread
// starts, once the command is known.
void tune_allocator_for(std::string_view command);

}  // namespace zelk
