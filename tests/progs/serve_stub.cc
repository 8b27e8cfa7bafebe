// Test fixture: the real driver with a stand-in `serve` command that prints the settings
// it runs with, so that forced-command tests can see what the client could change.
#include <cstdio>
#include <iostream>

#include "zelk/archiver/archiver.h"
#include "zelk/archiver/launcher.h"

namespace {

void register_serve(zelk::Archiver& a) {
  zelk::CommandSpec s;
  s.summary = "stand-in repository server";
  s.is_serve = true;
  s.handler = [](zelk::Archiver& self, zelk::ParsedArgs& p) {
    char umask_text[16];
    std::snprintf(umask_text, sizeof umask_text, "%04o", p.umask);
    std::string topics;
    for (const auto& t : p.debug_topics) topics += (topics.empty() ? "" : ",") + t;
    std::cout << "lock_wait=" << self.lock_wait.value_or(-1) << " umask=" << umask_text << " level=" << p.log_level
              << " topics=" << topics << std::endl;
    return self.exit_code;
  };
  a.register_command("serve", std::move(s));
}

}  // namespace

int main(int argc, char** argv) { return zelk::launcher_main(argc, argv, false, register_serve); }
