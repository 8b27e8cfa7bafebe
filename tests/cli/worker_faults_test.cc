// Faults that worker threads meet (blocks read ahead of the chunker, segments written by the
// store's writer, a local source repository read ahead by transfer) end a run exactly as in a
// run on one thread: the same exit code, the same error lines, the same archives committed,
// and a repository that checks clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/create_faults_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::vector<std::string> errors;  // the lines naming a system error, and file status "E" lines
  std::set<std::string> archives;   // in the repository the command wrote to
  bool operator==(const Outcome&) const = default;
};

std::string show(const Outcome& o) {
  std::ostringstream out;
  out << "exit " << o.exit_code << "\n";
  for (const auto& l : o.errors) out << "  " << l << "\n";
  out << " archives:";
  for (const auto& a : o.archives) out << " " << a;
  return out.str();
}

struct WorkerFaults : CreateFaults {
  std::string dst;

  void SetUp() override {
    CreateFaults::SetUp();
    write_file(path("tree/old"), random_bytes(3 << 20, 4));
    good_create("a1", {"--chunker-params", "fixed,65536"});
    // New, and larger than a few read blocks, so that the chunker reads ahead on other threads.
    write_file(path("tree/huge"), random_bytes(14 << 20, 3));
    dst = path("dst");
    ASSERT_EQ(zelk({"rcreate", "-e", "none", "--other-repo", repo, "-r", dst}).exit_code, 0);
    save_trees({repo, dst, path("base")}, path("saved"));
  }

  // Runs the command with the faults on `workers` threads (empty: as many as the machine
  // gives), from the state saved at the start.
  Outcome run(const std::string& faults, const std::vector<std::string>& args, const std::string& target,
              const std::string& workers) {
    restore_trees({repo, dst, path("base")}, path("saved"));
    RunOptions o;
    if (!workers.empty()) o.env.push_back({"ZELK_WORKERS", workers});
    RunResult r = faulty(faults, args, o);
    Outcome out;
    out.exit_code = r.exit_code;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
      if (has(line, "[Errno ") || line.rfind("E ", 0) == 0) out.errors.push_back(line);
    for (int n : fault_calls()) EXPECT_GT(n, 0) << "a rule that never struck";
    RunResult chk = zelk({"check", "-r", target});
    EXPECT_EQ(chk.exit_code, 0) << chk.err;
    RunResult list = zelk({"rlist", "--consider-checkpoints", "--short", "-r", target});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    std::istringstream names(list.out);
    for (std::string name; std::getline(names, name);) out.archives.insert(name);
    return out;
  }
};

TEST_F(WorkerFaults, EndTheRunAsOnOneThread) {
  struct Case {
    const char* what;
    std::string faults;
    bool transfer;
    int exit_code;
  };
  const std::vector<Case> cases{
      // The file's error alone: the rest is stored and the archive committed.
      {"a source block read ahead", "fail:read:huge:EIO:@9437184", false, 1},
      {"a full disk under the writer", "fail:write:repo/data/:ENOSPC:f2:-1", false, 2},
      {"one failed segment write", "fail:write:repo/data/:EIO:f3:1", false, 2},
      {"segment syncs", "fail:fdatasync:repo/data/:EIO:1:-1", false, 2},
      {"the source repository read ahead", "fail:read:repo/data/:EIO:@1048576", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.transfer
                                        ? std::vector<std::string>{"transfer", "--other-repo", repo, "-r", dst}
                                        : create({"--list", "--chunker-params", "fixed,65536", "a2", "tree"});
    const std::string target = c.transfer ? dst : repo;
    Outcome one = run(c.faults, args, target, "1");
    EXPECT_EQ(one.exit_code, c.exit_code) << show(one);
    EXPECT_FALSE(one.errors.empty()) << show(one);
    Outcome many = run(c.faults, args, target, "");
    EXPECT_EQ(many, one) << "on one thread:\n" << show(one) << "\nwith workers:\n" << show(many);
  }
}

}  // namespace
}  // namespace zelk::test
