// Replaces a file through SaveFile, optionally dying by SIGKILL at the Nth call of one
// file-system operation: testprog_savefile TARGET CONTENT [OP NTH].
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "zelk/platform/base.h"
#include "zelk/platform/os.h"

using namespace zelk;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: testprog_savefile TARGET CONTENT [OP NTH]\n";
    return 2;
  }
  if (argc == 5) {
    std::string op = argv[3];
    os::Op which = os::Op::Any;
    for (int i = 0; i <= static_cast<int>(os::Op::Any); ++i)
      if (os::op_name(static_cast<os::Op>(i)) == op) which = static_cast<os::Op>(i);
    auto plan = std::make_shared<os::FaultPlan>();
    plan->kill_at(which, "", std::atoi(argv[4]));
    os::install_fault_plan(plan);
  }
  platform::SaveFile f(argv[1], true);
  std::string content = argv[2];
  // Two writes with a sync between them, so that a kill can fall between the halves.
  f.write(content.substr(0, content.size() / 2));
  f.file().sync();
  f.write(content.substr(content.size() / 2));
  f.commit();
  return 0;
}
