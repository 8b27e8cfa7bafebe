// Runs transactions start .. start+count-1 of the store workload for a seed against
// a repository, recording each finished commit in a progress file; crash trials kill
// it at random points (by timer, or through the fault seam with a kill rule).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "../store_workload.h"
#include "zelk/logger.h"
#include "zelk/platform/os.h"
#include "zelk/repository.h"

using namespace zelk;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s REPO SEED START COUNT PROGRESS [OP NTH]\n", argv[0]);
    return 2;
  }
  std::string repo = argv[1];
  uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  int start = std::atoi(argv[3]);
  int count = std::atoi(argv[4]);
  std::string progress = argv[5];
  std::ostringstream log;
  LoggingOptions lo;
  lo.stream = &log;
  lo.env_var.reset();
  setup_logging(lo);
  if (argc >= 8) {
    auto plan = std::make_shared<os::FaultPlan>();
    plan->kill_at(static_cast<os::Op>(std::atoi(argv[6])), "", std::atoi(argv[7]));
    os::install_fault_plan(plan);
  }
  auto state = testing_support::workload_state(seed, start);
  int pfd = ::open(progress.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::unique_ptr<Repository> r;
  for (int t = start; t < start + count; ++t) {
    if (!r || t % 3 == 0) {
      if (r) r->exit();
      Repository::Options o;
      o.exclusive = true;
      r = std::make_unique<Repository>(repo, o);
      r->enter();
    }
    auto ops = testing_support::workload_txn(seed, t, state);
    for (const auto& op : ops) {
      if (op.put)
        r->put(op.id, op.data);
      else
        r->delete_(op.id);
    }
    r->commit();
    testing_support::apply_ops(state, ops);
    std::string line = std::to_string(t + 1) + "\n";
    if (::write(pfd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    ::fsync(pfd);
  }
  r->exit();
  return 0;
}
