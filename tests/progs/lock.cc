// Holds a lock for a test: testprog_lock PATH MODE TIMEOUT [OP NTH].
// MODE shared|exclusive|upgrade: acquire, print "locked PID", wait for stdin to close,
// release, print "released". MODE cycle: shared, release, exclusive, downgrade, upgrade,
// release without waiting. OP/NTH: die by SIGKILL at the NTH file-system call of OP on a
// path holding "lock". A lock error prints "error KIND MESSAGE" and exits 3.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "zelk/locking.h"
#include "zelk/logger.h"
#include "zelk/platform/os.h"

using namespace zelk;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::cerr << "usage: testprog_lock PATH MODE TIMEOUT [OP NTH]\n";
    return 2;
  }
  LoggingOptions lo;
  lo.env_var = std::nullopt;
  lo.level = "warning";
  setup_logging(lo);
  if (argc == 6) {
    os::Op which = os::Op::Any;
    for (int i = 0; i <= static_cast<int>(os::Op::Any); ++i)
      if (os::op_name(static_cast<os::Op>(i)) == argv[4]) which = static_cast<os::Op>(i);
    auto plan = std::make_shared<os::FaultPlan>();
    plan->keep_log = false;
    plan->kill_at(which, "lock", std::atoi(argv[5]));
    os::install_fault_plan(plan);
  }
  std::string mode = argv[2];
  std::optional<double> timeout;
  if (std::string(argv[3]) != "none") timeout = std::atof(argv[3]);
  try {
    Lock lock(argv[1], mode == "exclusive", 0.01, timeout);
    if (mode == "cycle") {
      lock.acquire();
      lock.release();
      lock.acquire(true);
      lock.downgrade();
      lock.upgrade();
      lock.release();
      std::cout << "done" << std::endl;
      return 0;
    }
    lock.acquire();
    if (mode == "upgrade") lock.upgrade();
    std::cout << "locked " << getpid() << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    lock.release();
    std::cout << "released" << std::endl;
  } catch (const LockError& e) {
    std::cout << "error " << e.qualname() << " " << e.get_message() << std::endl;
    return 3;
  } catch (const LockErrorT& e) {
    std::cout << "error " << e.qualname() << " " << e.get_message() << std::endl;
    return 3;
  }
  return 0;
}
