// Daemonizes for a test: testprog_daemon MODE TIMEOUT OUTFILE [LOCKPATH].
// The background body, by MODE: ok (reports at once), raise (throws), slow (reports after
// 2 s), hang (writes its pid, then sleeps 30 s), lock (the foreground holds LOCKPATH
// exclusively; the body migrates it to the background's identity). The body writes
// "OLDPID NEWPID" to OUTFILE; after a successful hand-over the background appends "done"
// and, in lock mode, keeps the lock until killed.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "zelk/helpers/process.h"
#include "zelk/locking.h"
#include "zelk/logger.h"

using namespace zelk;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: testprog_daemon MODE TIMEOUT OUTFILE [LOCKPATH]\n";
    return 2;
  }
  LoggingOptions lo;
  lo.env_var = std::nullopt;
  lo.level = "debug";
  setup_logging(lo);
  std::string mode = argv[1];
  double timeout = std::atof(argv[2]);
  std::string out = argv[3];
  std::optional<Lock> lock;
  if (mode == "lock") {
    lock.emplace(argv[4], true, 0.01, 1.0);
    lock->acquire();
  }
  auto write_ids = [&](const DaemonIds& ids) {
    std::ofstream f(out);
    f << ids.old_id.pid << " " << ids.new_id.pid << std::endl;
  };
  try {
    daemonizing(
        [&](const DaemonIds& ids) {
          if (mode == "raise") throw Error("body failed");
          if (mode == "slow") ::sleep(2);
          if (mode == "lock") lock->migrate_lock(ids.old_id, ids.new_id);
          write_ids(ids);
          if (mode == "hang") ::sleep(30);
        },
        timeout);
  } catch (const Error&) {
    return 7;
  }
  std::ofstream(out, std::ios::app) << "done" << std::endl;
  if (mode == "lock") ::sleep(30);
  return 0;
}
