#include "zelk/helpers/sysinfo.h"

#include <malloc.h>
#include <msgpack/version.hpp>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "zelk/constants.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/value.h"

namespace zelk {

namespace {
std::vector<std::string>& argv_store() {
  static std::vector<std::string> v;
  return v;
}
std::function<std::string()>& fuse_report_store() {
  static std::function<std::string()> f;
  return f;
}
}  // namespace

void set_sysinfo_argv(std::vector<std::string> argv) { argv_store() = std::move(argv); }
void set_sysinfo_fuse_report(std::function<std::string()> report) { fuse_report_store() = std::move(report); }

std::string sysinfo() {
  if (const char* show = std::getenv("ZELK_SHOW_SYSINFO")) {
    std::string v(show);
    for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (v == "no") return {};
  }
  std::string out;
  struct utsname u {};
  if (uname(&u) == 0) {
    out += std::string("Platform: ") + u.sysname + " " + u.nodename + " " + u.release + " " + u.version + " " +
           u.machine + "\n";
    out += "Linux: Unknown Linux  \n";
  }
  std::string fuse_text;
  if (fuse_report_store()) {
    fuse_text = fuse_report_store()();
  } else {
    const char* impl = std::getenv("ZELK_FUSE_IMPL");
    fuse_text = std::string("None [") + (impl ? impl : "default") + "]";
  }
  out += "Zelk: " + std::string(VERSION) + "  C++: GNU C++ " + std::to_string(__GNUC__) + "." +
         std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__) + " msgpack: " +
         std::to_string(MSGPACK_VERSION_MAJOR) + "." + std::to_string(MSGPACK_VERSION_MINOR) + "." +
         std::to_string(MSGPACK_VERSION_REVISION) + " fuse: " + fuse_text + "\n";
  std::string cwd = "?";
  if (char* c = getcwd(nullptr, 0)) {
    cwd = c;
    std::free(c);
  }
  out += "PID: " + std::to_string(getpid()) + "  CWD: " + cwd + "\n";
  Value::List args;
  for (const auto& a : argv_store()) args.emplace_back(a);
  out += "argv: " + repr(Value(std::move(args))) + "\n";
  const char* ssh = std::getenv("SSH_ORIGINAL_COMMAND");
  out += std::string("SSH_ORIGINAL_COMMAND: ") + (ssh ? repr_text(ssh) : "None") + "\n";
  return out;
}

void tune_allocator() {
  // Two malloc arenas for all threads: with one per worker, every worker's arena kept the
  // peak of the pieces it had prepared (the walk frees them), which added about 100 MB to
  // the peak RSS of a create. Allocations beyond the per-thread caches are few and large.
  // The thresholds keep chunk-sized blocks in the heap. Measured on a 512 MiB corpus (create,
  // extract, rcompress -C zstd,3, transfer, reading a mount), glibc's own sliding thresholds
  // took 5 to 45 % more CPU time (most in the system, the mount read most) for about the same
  // peak RSS. Either one set alone fixes the other at glibc's default: without the mmap
  // threshold 40 to 75 % more CPU time (for 10 to 37 % less RSS), without the trim threshold
  // up to 75 % more (the mount read). A library that makes large tables per call would get
  // fresh mappings for them each time: compress.cc keeps liblzma's blocks itself.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void tune_allocator_for(std::string_view command) {
  // A create's threads share one arena. With two, which workers landed in the walk's arena
  // was chance, and each arena kept its own peak of the pieces in flight: the first create
  // of a 1 GB tree of 60,000 files peaked at 145 to 169 MiB over ten runs, against 123 to
  // 148 MiB over 27 with one, for about 5 % more wall time. An extract stays on two: its
  // workers allocate more often, and one arena made it 11 % slower.
  if (command == "create") mallopt(M_ARENA_MAX, 1);
}

}  // namespace zelk
