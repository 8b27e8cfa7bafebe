// Reports what a child process inherited: the passphrase and version variables, its open
// descriptors and the SIGPIPE and SIGINT dispositions, one line each on standard output.
#include <dirent.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

int main() {
  for (const char* name : {"ZELK_PASSPHRASE", "ZELK_NEW_PASSPHRASE", "ZELK_VERSION"}) {
    const char* v = std::getenv(name);
    std::cout << name << "=" << (v ? v : "<unset>") << "\n";
  }
  std::cout << "fds";
  if (DIR* d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == ".." || std::atoi(n.c_str()) == own) continue;
      std::cout << " " << n;
    }
    closedir(d);
  }
  std::cout << "\n";
  for (int s : {SIGPIPE, SIGINT}) {
    struct sigaction sa {};
    sigaction(s, nullptr, &sa);
    std::cout << (s == SIGPIPE ? "sigpipe " : "sigint ")
              << (sa.sa_handler == SIG_IGN ? "ignored" : sa.sa_handler == SIG_DFL ? "default" : "handled") << "\n";
  }
  return 0;
}
