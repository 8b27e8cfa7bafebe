// Test fixture: the real `zelk` driver with a fault plan installed from the environment, so
// that command-level tests can fail chosen file-system calls (a full disk, an I/O error) or
// kill the process at a chosen call, without any test-only code in the shipped program.
//
// ZELK_TESTPROG_FAULTS holds rules separated by ';', each one of
//   fail:<op>:<path part>:<errno name or number>[:<which>[:<times>]]   (times -1: every call)
//   kill:<op>:<path part>[:<which>]
// <op> is an operation name of the seam ("write", "open", "fsync", ..., "any"). <which> is
//   <n>    the n-th matching call of the process (the order of one thread: for calls that
//          only one thread makes)
//   f<n>   the n-th matching call on each descriptor (calls by path: on each path)
//   @<b>   every read or write that reaches byte b of the file (times does not apply)
// ZELK_TESTPROG_FAULT_LOG, when set, names a file that gets, at exit, one line
// "<op> <calls>" per rule: how many matching calls passed the seam.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zelk/archiver/launcher.h"
#include "zelk/platform/os.h"

namespace {

using zelk::os::Op;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

bool parse_op(const std::string& name, Op& op) {
  for (int i = 0; i <= static_cast<int>(Op::Any); ++i) {
    if (zelk::os::op_name(static_cast<Op>(i)) == name) {
      op = static_cast<Op>(i);
      return true;
    }
  }
  return false;
}

int parse_errno(const std::string& s) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},     {"EDQUOT", EDQUOT}, {"EACCES", EACCES}, {"EPERM", EPERM},
               {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EROFS", EROFS},  {"EINTR", EINTR},   {"EFBIG", EFBIG}};
  for (const auto& n : names)
    if (s == n.name) return n.value;
  return std::atoi(s.c_str());
}

[[noreturn]] void bad_rule(const std::string& rule) {
  std::cerr << "faultzelk: bad rule '" << rule << "'\n";
  std::exit(99);
}

std::shared_ptr<zelk::os::FaultPlan> plan_from_env() {
  const char* spec = std::getenv("ZELK_TESTPROG_FAULTS");
  if (!spec || !*spec) return nullptr;
  auto plan = std::make_shared<zelk::os::FaultPlan>();
  plan->keep_log = false;
  for (const std::string& rule : split(spec, ';')) {
    if (rule.empty()) continue;
    std::vector<std::string> f = split(rule, ':');
    Op op;
    if (f.size() < 3 || !parse_op(f[1], op)) bad_rule(rule);
    zelk::os::FaultRule r;
    r.op = op;
    r.path_part = f[2];
    size_t which = 3;
    if (f[0] == "fail") {
      if (f.size() < 4) bad_rule(rule);
      r.err = parse_errno(f[3]);
      which = 4;
      r.times = f.size() > 5 ? std::atoi(f[5].c_str()) : 1;
    } else if (f[0] == "kill") {
      r.kill = true;
    } else {
      bad_rule(rule);
    }
    std::string w = f.size() > which ? f[which] : "1";
    if (w.empty()) bad_rule(rule);
    if (w[0] == 'f') {
      r.count = zelk::os::FaultCount::InFile;
      r.nth = std::atoi(w.c_str() + 1);
    } else if (w[0] == '@') {
      r.count = zelk::os::FaultCount::Offset;
      r.offset = std::atoll(w.c_str() + 1);
    } else {
      r.nth = std::atoi(w.c_str());
    }
    plan->add(std::move(r));
  }
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<zelk::os::FaultPlan> plan = plan_from_env();
  if (plan) zelk::os::install_fault_plan(plan);
  int rc = zelk::launcher_main(argc, argv, false);
  if (plan) {
    zelk::os::install_fault_plan(nullptr);
    if (const char* log = std::getenv("ZELK_TESTPROG_FAULT_LOG")) {
      std::ofstream out(log);
      for (const auto& r : plan->rules) out << zelk::os::op_name(r.op) << " " << r.seen << "\n";
    }
  }
  return rc;
}
