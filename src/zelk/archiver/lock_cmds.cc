#include "zelk/archiver/lock_cmds.h"

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/constants.h"
#include "zelk/helpers/process.h"
#include "zelk/helpers/signals.h"
#include "zelk/platform/fd.h"
#include "zelk/remote.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kWithLockEpilog = R"(
This command runs a user-specified command while locking the repository. For example::

    $ zelk -r /mnt/zelkrepo with-lock rsync -av /mnt/zelkrepo /somewhere/else/zelkrepo

It will first try to acquire the lock (make sure that no other operation is
running in the repo), then execute the given command as a subprocess and wait
for its termination, release the lock and return the user command's return
code as zelk's return code. A command ended by signal N gives 128 + N.
A SIGTERM or SIGHUP for zelk is passed on to the command; once the command has
ended, zelk commits, releases the lock and ends with 128 + that signal's number.

.. note::

    If you copy a repository with the lock held, the lock will be present in
    the copy. Thus, before using zelk on the copy from a different host,
    you need to use "zelk break-lock" on the copied repository, because
    zelk is cautious and does not automatically remove stale locks made by a
    different host.
)";

const char* const kBreakLockEpilog = R"(
This command breaks the repository and cache locks.
Please use carefully and only while no zelk process (on any machine) is
trying to access the Cache or the Repository.
)";

// Waits for the child. A SIGTERM or SIGHUP for us is passed on to it, so that what was asked
// to end does end, while the lock outlives it; the result is then 128 + that signal. A Ctrl-C
// at the terminal reaches the child by itself.
int wait_passing_signals_on(ChildProcess& child) {
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  // Blocked except inside ppoll, so a signal that comes between our look and the wait is
  // still seen there.
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{old};
  sigset_t waiting = old;
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGHUP);
  platform::FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  int passed_on = 0;
  for (;;) {
    if (int s = take_stop_signal()) {
      if (!passed_on) passed_on = s;
      child.send_signal(s);
    }
    if (std::optional<int> status = child.poll()) {
      if (passed_on) return EXIT_SIGNAL_BASE + passed_on;
      return *status < 0 ? EXIT_SIGNAL_BASE - *status : *status;
    }
    struct pollfd p {pidfd.get(), POLLIN, 0};
    // Without a pidfd (old kernels) the child's end is looked for ten times a second.
    struct timespec tick {0, 100000000};
    ::ppoll(pidfd.get() >= 0 ? &p : nullptr, pidfd.get() >= 0 ? 1 : 0, pidfd.get() >= 0 ? nullptr : &tick,
            &waiting);
  }
}

}  // namespace

int do_with_lock(Archiver&, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  // Putting the manifest back opens a transaction, so the commit below has one to end.
  const std::string data = repo.access->get(MANIFEST_ID());
  repo.access->put(MANIFEST_ID(), data);
  // No segment stays half written while another program looks at the repository.
  if (repo.local) repo.local->io().close_segment();
  std::vector<std::string> argv = {ns.get<std::string>("command")};
  for (const auto& a : ns.strings("args")) argv.push_back(a);
  int rc;
  try {
    PopenOptions o;
    o.env = prepare_subprocess_env(false);
    ChildProcess child = start_process(argv, o);
    rc = wait_passing_signals_on(child);
  } catch (...) {
    repo.access->commit(false);
    throw;
  }
  repo.access->commit(false);
  return rc;
}

int do_break_lock(Archiver& self, Namespace&, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  if (repo.local)
    repo.local->break_lock();
  else
    repo.remote->break_lock();
  Cache::break_lock(*repo.access);
  return self.exit_code;
}

void build_parser_locks(ParserBuildContext& ctx) {
  ArgumentParser& bl = add_command_parser(
      ctx, "break-lock", {"", "Break the repository lock (e.g. in case it was left by a dead zelk.",
                          command_epilog(kBreakLockEpilog), false, "break repository and cache locks", {}});
  set_handler(bl, "break-lock", as_command(with_repository(command_declaration("break-lock"), do_break_lock)));

  ArgumentParser& wl = add_command_parser(
      ctx, "with-lock", {"", "run a user specified command with the repository lock held",
                         command_epilog(kWithLockEpilog), false, "run user command with lock held", {}});
  wl.add_argument({"command"}, Arg().metavar("COMMAND").help("command to run"));
  wl.add_argument({"args"}, Arg().metavar("ARGS").nargs(argparse::Nargs::remainder()).help("command arguments"));
  set_handler(wl, "with-lock", as_command(with_repository(command_declaration("with-lock"), do_with_lock)));
}

}  // namespace zelk
