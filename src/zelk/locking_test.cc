#include "zelk/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zelk/helpers/process.h"
#include "zelk/helpers/signals.h"
#include "scoped_log_capture.h"
#include "zelk/logger.h"
#include "zelk/platform/os.h"

using namespace zelk;
namespace fs = std::filesystem;

namespace {

using testing_support::LogCapture;

struct LockDir : LogCapture {
  fs::path dir;
  std::string base;
  LockDir() {
    char tmpl[] = "/tmp/zelk-lock-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    base = (dir / "lock").string();
  }
  ~LockDir() { fs::remove_all(dir); }
  std::string excl() const { return base + ".exclusive"; }
  std::string roster() const { return base + ".roster"; }
};

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A pid of this host that belongs to no process: a child that has been reaped.
pid_t dead_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st;
  ::waitpid(p, &st, 0);
  return p;
}

ProcessId me(int thread = 0) { return ProcessId{platform::hostid(), ::getpid(), thread}; }

// A holder in another process: testprog_lock, talked to over its standard streams.
struct Holder {
  ChildProcess proc;
  std::string first_line;
  static Holder start(const std::string& base, const std::string& mode, const std::string& timeout = "5") {
    PopenOptions o;
    o.stdin_stream = ChildStream::pipe();
    o.stdout_stream = ChildStream::pipe();
    o.stderr_stream = ChildStream::devnull();
    Holder h{start_process({std::string(ZELK_TEST_BIN_DIR) + "/testprog_lock", base, mode, timeout}, o), ""};
    h.first_line = h.read_line();
    return h;
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(proc.stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  int finish() {
    proc.close_stdin();
    return proc.wait();
  }
};

}  // namespace

TEST(TimeoutTimer, DeadlinesAndIntervals) {
  EXPECT_THROW(TimeoutTimer(-1.0), InternalError);
  EXPECT_DOUBLE_EQ(TimeoutTimer().sleep_interval(), 1.0);
  EXPECT_DOUBLE_EQ(TimeoutTimer(1.0).sleep_interval(), 0.1);
  EXPECT_DOUBLE_EQ(TimeoutTimer(3600.0).sleep_interval(), 60.0);
  EXPECT_DOUBLE_EQ(TimeoutTimer(1.0, -1.0).sleep_interval(), -1.0);
  TimeoutTimer forever;
  forever.start();
  EXPECT_FALSE(forever.timed_out());
  TimeoutTimer zero(0.0, -1.0);
  zero.start();
  EXPECT_TRUE(zero.timed_out_or_sleep());
  // It sleeps until the deadline, however long one sleep takes on a loaded machine.
  TimeoutTimer shortt(0.05, 0.01);
  const auto began = std::chrono::steady_clock::now();
  shortt.start();
  int rounds = 0;
  while (!shortt.timed_out_or_sleep()) ++rounds;
  EXPECT_GE(rounds, 1);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 0.05);
}

TEST(ExclusiveLock, AcquireReleaseAndReleaseErrors) {
  LockDir d;
  ExclusiveLock a(d.excl(), 0.0);
  a.acquire();
  EXPECT_TRUE(a.is_locked());
  EXPECT_TRUE(a.by_me());
  a.acquire();  // the holder again: at once
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(d.dir)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"lock.exclusive"});  // no temporary directory left
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_TRUE(fs::exists(d.excl() + "/" + owner_file_name(me())));
  EXPECT_EQ(owner_file_name(ProcessId{"h.example@42", 123, 255}), "h.example@42.123-ff");

  ExclusiveLock b(d.excl(), 0.0, std::nullopt, me(1));
  try {
    b.acquire();
    FAIL();
  } catch (const LockTimeout& e) {
    EXPECT_EQ(e.get_message(), "Failed to create/acquire the lock " + d.excl() + " (timeout).");
  }
  try {
    b.release();
    FAIL();
  } catch (const NotMyLock& e) {
    EXPECT_EQ(e.get_message(), "Failed to release the lock " + d.excl() + " (was/is locked, but not by me).");
  }
  a.release();
  EXPECT_FALSE(fs::exists(d.excl()));
  try {
    a.release();
    FAIL();
  } catch (const NotLocked& e) {
    EXPECT_EQ(e.get_message(), "Failed to release the lock " + d.excl() + " (was not locked).");
  }
  // An empty directory at the lock path is taken over by the rename.
  fs::create_directory(d.excl());
  b.acquire();
  EXPECT_TRUE(b.by_me());
  b.release();
}

TEST(ExclusiveLock, StaleMalformedAndForeignOwners) {
  LockDir d;
  fs::create_directory(d.excl());
  ProcessId dead{platform::hostid(), dead_pid(), 0};
  std::ofstream(d.excl() + "/" + owner_file_name(dead)).close();
  ExclusiveLock l(d.excl(), 1.0);
  l.acquire();
  EXPECT_TRUE(l.by_me());
  EXPECT_NE(d.text().find("Killed stale lock " + owner_file_name(dead) + "."), std::string::npos) << d.text();
  l.release();

  for (std::string name : {"nodash", "host-0", "host.12x-0", "host.-5-0", "host.12-xyz"}) {
    fs::create_directory(d.excl());
    std::ofstream(d.excl() + "/" + name).close();
    ExclusiveLock m(d.excl(), 0.0);
    EXPECT_THROW(m.acquire(), LockTimeout) << name;
    EXPECT_TRUE(fs::exists(d.excl() + "/" + name)) << name;
    EXPECT_NE(d.text().find("Found malformed lock " + name + " in " + d.excl() + ". Please check/fix manually."),
              std::string::npos)
        << name;
    fs::remove_all(d.excl());
  }

  // A holder of another host is never removed, even with a pid that is dead here.
  fs::create_directory(d.excl());
  ProcessId foreign{"other.host@1", dead.pid, 0};
  std::ofstream(d.excl() + "/" + owner_file_name(foreign)).close();
  ExclusiveLock f(d.excl(), 0.1);
  EXPECT_THROW(f.acquire(), LockTimeout);
  EXPECT_TRUE(fs::exists(d.excl() + "/" + owner_file_name(foreign)));
  // Only break_lock removes it.
  Lock(d.base).break_lock();
  EXPECT_FALSE(fs::exists(d.excl()));
}

TEST(ExclusiveLock, PreparationFailureIsLockFailed) {
  LockDir d;
  auto plan = std::make_shared<os::FaultPlan>();
  plan->fail(os::Op::Mkdir, "lock.exclusive.", EACCES);
  os::ScopedFaultPlan scoped(plan);
  ExclusiveLock l(d.excl(), 0.0);
  try {
    l.acquire();
    FAIL();
  } catch (const LockFailed& e) {
    EXPECT_TRUE(e.traceback());
    EXPECT_NE(e.get_message().find("Failed to create/acquire the lock " + d.excl() + " ([Errno 13] Permission denied: '"),
              std::string::npos)
        << e.get_message();
  }
}

TEST(LockRoster, FileFormatStaleEntriesAndBadFiles) {
  LockDir d;
  LockRoster r(d.roster(), ProcessId{"h@1", 10, 0});
  // Pinned text: compact JSON, holders as [host, pid, thread], members in first-use order.
  Value::Map data{{Value("exclusive"), Value(Value::List{})},
                  {Value("shared"), Value(Value::List{Value(Value::List{Value("h\xc3\xa9@1"), Value(5), Value(0)})})}};
  r.save(data);
  EXPECT_EQ(slurp(d.roster()), "{\"exclusive\": [], \"shared\": [[\"h\\u00e9@1\", 5, 0]]}");
  EXPECT_EQ(r.get("shared"), (std::vector<ProcessId>{{"h\xc3\xa9@1", 5, 0}}));

  // A host id that is not UTF-8 round-trips (a roster that read back as empty would let a
  // writer in beside the reader it lists).
  LockRoster raw(d.roster(), ProcessId{"bad\xff\x80host", 77, 0});
  raw.remove();
  raw.modify("shared", "add");
  EXPECT_NE(slurp(d.roster()).find("\\udcff\\udc80"), std::string::npos);
  EXPECT_EQ(raw.get("shared"), (std::vector<ProcessId>{{"bad\xff\x80host", 77, 0}}));
  raw.modify("shared", "remove");
  EXPECT_TRUE(raw.empty({"shared", "exclusive"}));
  EXPECT_THROW(raw.modify("shared", "remove"), NotMyLock);
  EXPECT_THROW(raw.modify("shared", "frobnicate"), InternalError);

  // Stale holders of this host are dropped on load, with a warning; others stay.
  pid_t gone = dead_pid();
  std::ofstream(d.roster()) << "{\"shared\": [[\"" << platform::hostid() << "\", " << gone
                            << ", 0], [\"far@2\", " << gone << ", 0]]}";
  EXPECT_EQ(r.get("shared"), (std::vector<ProcessId>{{"far@2", gone, 0}}));
  EXPECT_NE(d.text().find("Removed stale shared roster lock for host " + platform::hostid() + " pid " +
                          std::to_string(gone) + " thread 0."),
            std::string::npos);

  for (const char* bad : {"", "{", "[1, 2]", "{\"shared\": [[\"h\", 1]]}", "{\"shared\": 3}"}) {
    std::ofstream(d.roster()) << bad;
    EXPECT_TRUE(r.load().empty()) << bad;
  }
  r.remove();
  r.remove();  // missing is fine
  EXPECT_TRUE(r.load().empty());
}

TEST(LockRoster, SavesThroughATemporaryFile) {
  LockDir d;
  auto plan = std::make_shared<os::FaultPlan>();
  os::ScopedFaultPlan scoped(plan);
  LockRoster r(d.roster());
  r.modify("shared", "add");
  bool renamed = false;
  for (const auto& c : plan->log)
    if (c.op == os::Op::Rename && c.path.find("/lock.roster-") != std::string::npos &&
        c.path.ends_with(".tmp -> " + d.roster()))
      renamed = true;
  EXPECT_TRUE(renamed);
  EXPECT_GE(plan->calls(os::Op::Fdatasync, "lock.roster-") + plan->calls(os::Op::Fsync, "lock.roster-"), 1);
}

TEST(Lock, SharedExclusiveUpgradeDowngradeInOneProcess) {
  LockDir d;
  Lock r1(d.base, false, 0.01, 0.2, me(1));
  Lock r2(d.base, false, 0.01, 0.2, me(2));
  r1.acquire();
  r2.acquire();
  LockRoster view(d.roster());
  EXPECT_EQ(view.get("shared").size(), 2u);
  EXPECT_FALSE(fs::exists(d.excl()));  // readers hold nothing but their entries
  // An upgrade waits for the other reader and times out with the base path.
  try {
    r1.upgrade();
    FAIL();
  } catch (const LockTimeout& e) {
    EXPECT_EQ(e.get_message(), "Failed to create/acquire the lock " + d.base + " (timeout).");
  }
  EXPECT_FALSE(r1.is_exclusive());
  EXPECT_EQ(view.get("shared").size(), 2u);  // its own entry stayed listed
  r2.release();
  EXPECT_EQ(view.get("shared"), std::vector<ProcessId>{me(1)});
  r1.upgrade();
  EXPECT_TRUE(r1.got_exclusive_lock());
  EXPECT_TRUE(view.get("shared").empty());
  EXPECT_EQ(view.get("exclusive"), std::vector<ProcessId>{me(1)});
  // A reader is kept out while the writer holds the directory.
  try {
    r2.acquire();
    FAIL();
  } catch (const LockTimeout& e) {
    EXPECT_EQ(e.get_message(), "Failed to create/acquire the lock " + d.excl() + " (timeout).");
  }
  r1.downgrade();
  EXPECT_FALSE(r1.got_exclusive_lock());
  EXPECT_FALSE(fs::exists(d.excl()));
  EXPECT_EQ(view.get("shared"), std::vector<ProcessId>{me(1)});
  r1.release();
  EXPECT_FALSE(fs::exists(d.roster()));  // gone with the last holder
}

TEST(Lock, StaleReaderDoesNotBlockAWriterAndMigrateLock) {
  LockDir d;
  pid_t gone = dead_pid();
  std::ofstream(d.roster()) << "{\"shared\": [[\"" << platform::hostid() << "\", " << gone << ", 0]]}";
  Lock w(d.base, true, 0.01, 1.0, me(1));
  w.acquire();
  // Reported once, though the roster is read again before the drop is saved.
  const std::string removed = "Removed stale shared roster lock";
  const std::string text = d.text();
  EXPECT_NE(text.find(removed), std::string::npos);
  EXPECT_EQ(text.find(removed), text.rfind(removed)) << text;
  ProcessId next = me(7);
  w.migrate_lock(me(1), next);
  std::vector<std::string> owners;
  for (const auto& e : fs::directory_iterator(d.excl())) owners.push_back(e.path().filename());
  EXPECT_EQ(owners, std::vector<std::string>{owner_file_name(next)});
  LockRoster view(d.roster());
  EXPECT_EQ(view.get("exclusive"), std::vector<ProcessId>{next});
  EXPECT_TRUE(w.got_exclusive_lock());
  w.release();
  EXPECT_FALSE(fs::exists(d.excl()));

  Lock s(d.base, false, 0.01, 1.0, me(2));
  s.acquire();
  s.migrate_lock(me(2), me(8));
  EXPECT_EQ(view.get("shared"), std::vector<ProcessId>{me(8)});
  EXPECT_FALSE(fs::exists(d.excl()));
  s.release();
  EXPECT_FALSE(fs::exists(d.roster()));
}

TEST(Lock, DestructorReleases) {
  LockDir d;
  {
    Lock l(d.base, true, 0.01, 1.0);
    l.acquire();
    EXPECT_TRUE(fs::exists(d.excl()));
  }
  EXPECT_FALSE(fs::exists(d.excl()));
  EXPECT_FALSE(fs::exists(d.roster()));
}

// ---- between processes ----

TEST(LockProcesses, SharedCoexistExclusiveExcludesBothWays) {
  LockDir d;
  auto a = Holder::start(d.base, "shared");
  auto b = Holder::start(d.base, "shared");
  EXPECT_EQ(a.first_line.rfind("locked ", 0), 0u) << a.first_line;
  EXPECT_EQ(b.first_line.rfind("locked ", 0), 0u) << b.first_line;
  auto w = Holder::start(d.base, "exclusive", "0.3");
  EXPECT_EQ(w.first_line, "error LockTimeout Failed to create/acquire the lock " + d.base + " (timeout).");
  EXPECT_EQ(w.proc.wait(), 3);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
  EXPECT_FALSE(fs::exists(d.roster()));

  auto x = Holder::start(d.base, "exclusive");
  ASSERT_EQ(x.first_line.rfind("locked ", 0), 0u);
  auto r = Holder::start(d.base, "shared", "0.3");
  EXPECT_EQ(r.first_line, "error LockTimeout Failed to create/acquire the lock " + d.excl() + " (timeout).");
  auto x2 = Holder::start(d.base, "exclusive", "0.3");
  EXPECT_EQ(x2.first_line.rfind("error LockTimeout", 0), 0u);
  EXPECT_EQ(x.finish(), 0);
  // Once the writer is gone, a waiting reader gets in.
  auto late = Holder::start(d.base, "shared", "2");
  EXPECT_EQ(late.first_line.rfind("locked ", 0), 0u);
  EXPECT_EQ(late.finish(), 0);
}

TEST(LockProcesses, KilledHolderIsStaleForeignHolderIsNot) {
  LockDir d;
  auto x = Holder::start(d.base, "exclusive");
  ASSERT_EQ(x.first_line.rfind("locked ", 0), 0u);
  x.proc.kill();
  x.proc.wait();
  auto next = Holder::start(d.base, "exclusive", "2");
  EXPECT_EQ(next.first_line.rfind("locked ", 0), 0u) << next.first_line;
  EXPECT_EQ(next.finish(), 0);
  EXPECT_FALSE(fs::exists(d.excl()));

  // The same situation with a holder of another host: never removed, the waiter times out.
  Lock foreign(d.base, true, 0.01, 1.0, ProcessId{"other.host@99", 1, 0});
  foreign.acquire();
  auto waiter = Holder::start(d.base, "shared", "0.3");
  EXPECT_EQ(waiter.first_line.rfind("error LockTimeout", 0), 0u);
  EXPECT_TRUE(foreign.got_exclusive_lock());
  auto waiter2 = Holder::start(d.base, "exclusive", "0.3");
  EXPECT_EQ(waiter2.first_line.rfind("error LockTimeout", 0), 0u);
  foreign.release();
}

// A writer must never get in beside a live reader, wherever another process dies while it
// changes the lock: every file-system call on the lock files is a kill point in turn.
TEST(LockProcesses, KillAtAnyPointNeverLetsAWriterInBesideAReader) {
  LockDir d;
  Lock reader(d.base, false, 0.01, 5.0, me(1));
  reader.acquire();
  std::string prog = std::string(ZELK_TEST_BIN_DIR) + "/testprog_lock";
  int completed_at = 0;
  for (int nth = 1; nth < 400 && !completed_at; ++nth) {
    PopenOptions o;
    o.stdout_stream = ChildStream::devnull();
    o.stderr_stream = ChildStream::devnull();
    // The cycle needs exclusive steps, which wait for our reader: it may only time out.
    auto c = start_process({prog, d.base, "cycle", "0.05", "Any", std::to_string(nth)}, o);
    int rc = c.wait();
    if (rc == 0) completed_at = nth;
    ASSERT_TRUE(rc == -SIGKILL || rc == 3 || rc == 0) << "nth " << nth << " rc " << rc;
    if (rc == 3 && nth > 1) {
      // Timed out on our reader without being killed: the remaining kill points lie in
      // the same wait, which the sweep has already covered.
      completed_at = nth;
    }
    Lock writer(d.base, true, 0.005, 0.05, me(2));
    EXPECT_THROW(writer.acquire(), LockTimeout) << "writer got in after a kill at call " << nth;
    EXPECT_FALSE(writer.held());
    LockRoster view(d.roster());
    auto shared = view.get("shared");
    EXPECT_NE(std::find(shared.begin(), shared.end(), me(1)), shared.end()) << "reader lost at call " << nth;
  }
  EXPECT_GT(completed_at, 5);
  RecordProperty("kill_points", completed_at);
  reader.release();
}

TEST(LockProcesses, LockWaitAnswersSigterm) {
  LockDir d;
  Lock foreign(d.base, true, 0.01, 1.0, ProcessId{"other.host@99", 1, 0});
  foreign.acquire();
  reset_signals_for_tests();
  {
    auto h = signal_handler(SIGTERM, raising_signal_handler<SigTerm>());
    auto killer = start_process({"sh", "-c", "sleep 0.3; kill -TERM " + std::to_string(::getpid())});
    Lock waiter(d.base, false, 0.01, std::nullopt, me(3));  // would wait forever
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(waiter.acquire(), SigTerm);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(waiter.held());
    killer.wait();
    for (const auto& e : fs::directory_iterator(d.dir))  // its prepared directory is gone
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  reset_signals_for_tests();
  foreign.release();
}
