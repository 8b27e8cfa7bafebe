// Test helper: runs a function in a child process whose controlling terminal is a
// pseudo-terminal, answers its prompts step by step and collects what it wrote there.
// Include it after the program's headers: <pty.h> defines terminal macros such as CTIME.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::testing {

struct PtyStep {
  std::string expect;  // wait until the terminal output (after the previous step) holds this
  std::string send;    // then type this
};

struct PtyOutcome {
  std::string terminal;  // everything the child wrote to the terminal
  std::string result;    // what the body returned
  bool timed_out = false;
};

// `body` runs in the child (its result travels back through a pipe); the child then exits.
inline PtyOutcome run_in_pty(const std::function<std::string()>& body, const std::vector<PtyStep>& steps,
                             int timeout_ms = 10000) {
  PtyOutcome out;
  int res[2];
  if (::pipe(res) != 0) return out;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::close(res[0]);
    std::string r = body();
    size_t off = 0;
    while (off < r.size()) {
      ssize_t n = ::write(res[1], r.data() + off, r.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(res[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t step = 0, searched = 0;
  bool eof = false;
  while (!eof) {
    if (step < steps.size()) {
      size_t at = out.terminal.find(steps[step].expect, searched);
      if (at != std::string::npos) {
        searched = at + steps[step].expect.size();
        const std::string& s = steps[step].send;
        if (::write(master, s.data(), s.size()) < 0) break;
        ++step;
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd p {master, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0)
      out.terminal.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      eof = true;  // EIO once the child has gone
  }
  ::close(master);
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(res[0], buf, sizeof buf);
    if (n <= 0) break;
    out.result.append(buf, static_cast<size_t>(n));
  }
  ::close(res[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace zelk::testing
