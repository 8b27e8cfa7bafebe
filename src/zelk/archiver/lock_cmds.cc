#include "zelk/archiver/lock_cmds.h"

#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/constants.h"
#include "zelk/helpers/process.h"
#include "zelk/remote.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kWithLockEpilog = R"(
This command runs a user-specified command while locking the repository. For example:

::

    $ zelk -r /mnt/zelkrepo with-lock rsync -av /mnt/zelkrepo /somewhere/else/zelkrepo

It will first try to acquire the lock (make sure that no other operation is
running in the repo), then execute the given command as a subprocess and wait
for its termination, release the lock and return the user command's return
code as zelk's return code. A command ended by signal N gives 128 + N.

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
    // The lock must outlive the child: a signal for us waits until the child has ended
    // (a Ctrl-C at the terminal reaches the child as well).
    int status = child.wait(false);
    rc = status < 0 ? EXIT_SIGNAL_BASE - status : status;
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
