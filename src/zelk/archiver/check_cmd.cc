/*
 * Checks the repository store, its archives or both, and repairs them on request. The parser
 * function ties the options to do_check through with_repository, so the store is already open when
 * the handler runs. The handler turns the parsed options into CheckRunOptions, asks for
 * confirmation if repair is wanted, and leaves the sequence of the two checks to run_check. That
 * function gets a callback for the store part, which goes to the server or to the local store, and
 * its result becomes the exit code.
 */
#include "zelk/archiver/check_cmd.h"

#include "zelk/remote.h"

#include "zelk/archive_check.h"
#include "zelk/archiver/archiver.h"
#include "zelk/constants.h"
#include "zelk/helpers/yes_no.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
The check command verifies the consistency of a repository and its archives.
It consists of two major steps:

1. Checking the consistency of the repository itself. This includes checking
   the segment magic headers, and both the metadata and data of all objects in
   the segments. The read data is checked by size and CRC. Bit rot and other
   types of accidental damage can be detected this way. Running the repository
   check can be split into multiple partial checks using ``--max-duration``.
   When checking a remote repository, please note that the checks run on the
   server and do not cause significant network traffic.

2. Checking consistency and correctness of the archive metadata and optionally
   archive data (requires ``--verify-data``). This includes ensuring that the
   repository manifest exists, the archive metadata chunk is present, and that
   all chunks referencing files (items) in the archive exist. This requires
   reading archive and file metadata, but not data. To cryptographically verify
   the file (content) data integrity pass ``--verify-data``, but keep in mind
   that this requires reading all data and is hence very time consuming. When
   checking archives of a remote repository, archive checks run on the client
   machine because they require decrypting data and therefore the encryption
   key.

Both steps can also be run independently. Pass ``--repository-only`` to run the
repository checks only, or pass ``--archives-only`` to run the archive checks
only.

The ``--max-duration`` option can be used to split a long-running repository
check into multiple partial checks. After the given number of seconds the check
is interrupted. The next partial check will continue where the previous one
stopped, until the full repository has been checked. Assuming a complete check
would take 7 hours, then running a daily check with ``--max-duration=3600``
(1 hour) would result in one full repository check per week. Doing a full
repository check aborts any previous partial check; the next partial check will
restart from the beginning. With partial repository checks you can run neither
archive checks, nor enable repair mode. Consequently, if you want to use
``--max-duration`` you must also pass ``--repository-only``, and must not pass
``--archives-only``, nor ``--repair``.

**Warning:** Please note that partial repository checks (i.e. running it with
``--max-duration``) can only perform non-cryptographic checksum checks on the
segment files. A full repository check (i.e. without ``--max-duration``) can
also do a repository index check.

**Repair mode:** ``--repair`` attempts to fix the damage it finds. It is a
potentially dangerous operation: damaged segment entries are dropped, missing
file chunks are replaced by runs of zeros (and healed later if the chunk shows
up again), and unreadable archives are removed from the manifest. Make a copy of
the repository first if you can. You are asked to confirm by typing YES; the
environment variable ``ZELK_CHECK_I_KNOW_WHAT_I_AM_DOING`` set to YES gives that
answer in advance (any other value aborts). Repair is refused for a repository
in append-only mode.

The exit code is 0 when no problem was found or when --repair repaired it,
1 when damage was found without --repair, and 2 for errors (and an aborted
repair).
)";

const char* const kRepairPrompt =
    "This is a potentially dangerous function.\n"
    "check --repair might lead to data loss (for kinds of corruption it is not\n"
    "capable of dealing with). BE VERY CAREFUL!\n"
    "\n"
    "Type 'YES' if you understand this and want to continue: ";

// Only the exact answer "YES" (typed or from the environment) goes on.
bool confirm_repair() {
  // Truish holds a single word, so "yes" or "y" does not count as consent. A false result makes
  // do_check return EXIT_ERROR before anything is checked.
  YesOptions q;
  q.msg = kRepairPrompt;
  q.false_msg = "Aborting.";
  q.invalid_msg = "Invalid answer, aborting.";
  q.truish = {"YES"};
  // One wrong answer ends the question instead of asking again.
  q.retry = false;
  q.env_var_override = "ZELK_CHECK_I_KNOW_WHAT_I_AM_DOING";
  return yes(q);
}

// Flattens the namespace into plain values: options that were not given become 0, or "ts" for the
// sort key, while the match pattern and the four time limits stay optional.
CheckRunOptions check_options(const Namespace& ns) {
  CheckRunOptions o;
  o.repo_only = ns.flag("repo_only");
  o.archives_only = ns.flag("archives_only");
  // 0 stands for no time limit and is also the default of the option.
  o.max_duration = ns.opt<int64_t>("max_duration").value_or(0);
  ArchiveCheckOptions& a = o.archives;
  a.verify_data = ns.flag("verify_data");
  a.repair = ns.flag("repair");
  ArchiveListArgs list = archive_list_args(ns);
  // The list is a local copy of the option values, so its strings can be moved out.
  a.match = std::move(list.match_archives);
  // Already normalised by the option's parser ("timestamp" is "ts" here).
  a.sort_by = list.sort_by.value_or("");
  // Covers both a missing sort option and one given as an empty text.
  if (a.sort_by.empty()) a.sort_by = "ts";
  // 0 means that the option was not given.
  a.first = list.first.value_or(0);
  a.last = list.last.value_or(0);
  a.older = std::move(list.older);
  a.newer = std::move(list.newer);
  a.oldest = std::move(list.oldest);
  a.newest = std::move(list.newest);
  return o;
}

}  // namespace

// The repository is opened and locked before this runs, so it stays held while the confirmation
// question waits for an answer.
int do_check(Archiver&, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  // Reading the options has no side effects, so it can precede the question; conflicts between
  // them are left to run_check.
  const CheckRunOptions opts = check_options(ns);
  // The question comes before everything else, the option conflicts included.
  if (opts.archives.repair && !confirm_repair()) return EXIT_ERROR;
  // The callback keeps a reference to the repository handle in the context, which outlives the
  // call. It uses the repair and duration values that run_check passes in, not those in opts.
  return run_check(*repo.access, opts, [&repo](bool repair, int64_t max_duration) {
    if (repo.remote) {
      // Append-only mode blocks repair alone; a plain check of such a repository goes ahead. The
      // server is asked for its mode before the check request is sent.
      if (repair && repo.remote->append_only()) throw Error(repo.canonical_location + " is in append-only mode");
      return repo.remote->check(repair, static_cast<double>(max_duration));
    }
    // A handle without a remote client must carry a local store; the scopes that build the handle
    // set one of the two.
    ZELK_CHECK(repo.local != nullptr, "a repository without a store");
    // The store refuses this as a programming error; it is the user's choice, so say it plainly.
    if (repair && repo.local->append_only()) throw Error(repo.local->path() + " is in append-only mode");
    // The duration is whole seconds on the command line and a floating-point number in the store's
    // interface, for both kinds of repository.
    return repo.local->check(repair, static_cast<double>(max_duration));
  });
}

// The dest names given here are the keys that check_options reads, so the two have to change
// together.
void build_parser_check(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "check", {"", "Check repository consistency", command_epilog(kEpilog), false, "verify repository", {}});
  p.add_argument({"--repository-only"}, Arg().dest("repo_only").store_true().help("only perform repository checks"));
  p.add_argument({"--archives-only"}, Arg().dest("archives_only").store_true().help("only perform archives checks"));
  p.add_argument({"--verify-data"}, Arg().dest("verify_data").store_true()
                                        .help("perform cryptographic archive data integrity verification "
                                              "(conflicts with --repository-only)"));
  p.add_argument({"--repair"}, Arg().dest("repair").store_true().help("attempt to repair any inconsistencies found"));
  // The default is an explicit int64_t because check_options fetches the value as that type.
  p.add_argument({"--max-duration"}, Arg().metavar("SECONDS").dest("max_duration").type(argparse::int_type())
                                         .default_value(int64_t(0))
                                         .help("do only a partial repo check for max. SECONDS seconds (Default: "
                                               "unlimited)"));
  // Adds the archive selection options that archive_list_args reads back.
  define_archive_filters_group(p);
  // The declaration for "check" asks for exclusive access but for no manifest. The wrapper
  // therefore does not load one, and a repository whose manifest is damaged or missing still
  // reaches the handler.
  set_handler(p, "check", as_command(with_repository(command_declaration("check"), do_check)));
}

}  // namespace zelk
