// Checks that the program's file-system calls pass through the OS seam (src/zelk/platform/),
// where fault plans reach them: outside it, no source calls the system's file-system
// functions or holds a raw directory stream. Pipes, terminals and the standard streams are
// process plumbing, not file-system calls, and stay where the table below lists them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = ZELK_SOURCE_DIR;

bool is_test_code(const std::string& name) {
  for (const char* suffix : {"_test.cc", "_slowtest.cc", "_bench.cc", "_fuzz.cc"})
    if (name.size() > std::string(suffix).size() && name.ends_with(suffix)) return true;
  return false;
}

// Where process plumbing makes system calls of its own (pipes, terminals, standard streams,
// /dev/null for children): the files (below src/zelk/), the calls and why.
struct Plumbing {
  std::set<std::string> calls;
  const char* why;
};
const std::map<std::string, Plumbing> kPlumbing = {
    {"helpers/streams.cc", {{"open", "read", "write", "close"}, "standard streams put on /dev/null"}},
    {"helpers/passphrase.cc", {{"open", "read", "write"}, "the terminal and a passphrase descriptor"}},
    {"helpers/yes_no.cc", {{"read"}, "the answer to a question on standard input"}},
    {"helpers/signals.cc", {{"write"}, "a handler's write to standard error (async-signal-safe)"}},
    {"helpers/process.cc", {{"open", "read", "write", "close"}, "child processes' pipes and /dev/null"}},
    {"remote.cc", {{"read", "write"}, "the ssh pipes"}},
    {"remote_server.cc", {{"read", "write"}, "the server's standard input and output"}},
    {"archiver/create_cmd.cc", {{"read"}, "path lists from standard input or a child's pipe"}},
};

TEST(OsSeam, FileSystemCallsPassThroughThePlatformLayer) {
  // Qualified calls of the system's file-system functions, and raw directory streams.
  const std::regex fs_call(
      R"((^|[^A-Za-z0-9_>.:])::(open|openat|creat|unlink|unlinkat|rename|renameat|renameat2|mkdir|mkdirat|rmdir|)"
      R"(stat|lstat|fstat|fstatat|statx|statvfs|fstatvfs|truncate|ftruncate|fsync|fdatasync|read|write|close|)"
      R"(pread|pwrite|preadv|pwritev|lseek|link|linkat|symlink|symlinkat|mknod|mknodat|mkfifo|mkfifoat|chmod|)"
      R"(fchmod|fchmodat|chown|fchown|lchown|fchownat|utimensat|futimens|utimes|readlink|readlinkat|access|)"
      R"(faccessat|realpath|mkdtemp|mkstemp|getdents64|opendir|fdopendir|readdir|closedir|)"
      R"([lf]?(list|get|set|remove)xattr)\s*\()");
  const std::regex dir_stream(R"(\bDIR\s*\*)");
  const fs::path root = kSource / "src" / "zelk";
  int files = 0;
  std::set<std::string> plumbing_seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).generic_string();
    const std::string ext = e.path().extension().string();
    if ((ext != ".cc" && ext != ".h") || rel.rfind("platform/", 0) == 0 || is_test_code(rel)) continue;
    ++files;
    auto plumbing = kPlumbing.find(rel);
    std::ifstream in(e.path());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (std::regex_search(line, dir_stream)) ADD_FAILURE() << rel << ":" << n << ": a raw directory stream: " << line;
      for (std::sregex_iterator m(line.begin(), line.end(), fs_call), end; m != end; ++m) {
        const std::string call = (*m)[2];
        if (plumbing != kPlumbing.end() && plumbing->second.calls.count(call)) {
          plumbing_seen.insert(rel);
          continue;
        }
        ADD_FAILURE() << rel << ":" << n << ": ::" << call << " past the OS seam (use os::): " << line;
      }
    }
  }
  EXPECT_GT(files, 100) << "no sources found below " << root;
  for (const auto& [rel, p] : kPlumbing)
    EXPECT_TRUE(plumbing_seen.count(rel)) << rel << " no longer needs its place in the table (" << p.why << ")";
}

}  // namespace
