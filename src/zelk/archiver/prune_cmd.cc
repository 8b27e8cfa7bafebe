/*
 * Connects the retention planning to the command line and to the deletion itself.
 * build_parser_prune registers the options and a handler that first refuses age-based filters and
 * then leads to do_prune. That function turns the options into rules, lists the matching archives,
 * has plan_prune judge them, and walks the plan newest first, reporting and deleting one archive
 * at a time. The option destinations must equal the rule names in PRUNING_PATTERNS, because
 * rules_of looks the counts up by those names.
 */
#include "zelk/archiver/prune_cmd.h"

#include "zelk/archiver/archiver.h"
#include "zelk/archiver/create_cmd.h"
#include "zelk/archiver/delete_cmd.h"
#include "zelk/archiver/prune.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

// Has a logger name of its own, so the --list lines can be told apart from other log output.
LazyLogger list_logger = create_logger("zelk.output.list");

// The text promises details that live in plan_prune and prune_split, such as the order of the
// rules and the extra oldest archive; a change there has to be carried over here.
const char* const kEpilog = R"(
The prune command prunes a repository by deleting all archives not matching
any of the specified retention options.

Important: Repository disk space is **not** freed until you run ``zelk compact``.

This command is normally used by automated backup scripts wanting to keep a
certain number of historic backups. This retention policy is commonly referred to as
the GFS (Grandfather-father-son) backup rotation scheme, see
https://en.wikipedia.org/wiki/Backup_rotation_scheme#Grandfather-father-son

Also, prune automatically removes checkpoint archives (incomplete archives left
behind by interrupted backup runs) except if the checkpoint is the latest
archive (and thus still needed). Checkpoint archives are not considered when
comparing archive counts against the retention limits (``--keep-daily`` and the
other rules).

If a pattern is given with -a, then only archives whose names match it (and
their checkpoint archives) are considered for deletion and only those archives
count towards the totals specified by the rules (see ``zelk help match-archives``).
Otherwise, *all* archives in the repository are candidates for deletion!
There is no automatic distinction between archives representing different
contents. These need to be distinguished by specifying matching patterns.

If you have multiple sequences of archives with different data sets (e.g.
from different machines) in one shared repository, use one prune call per
data set that matches only the respective archives using the -a option.

The ``--keep-within`` option takes an argument of the form "<int><char>",
where char is "H", "d", "w", "m", "y". For example, ``--keep-within 2d`` means
to keep all archives that were created within the past 48 hours.
"1m" is taken to mean "31d". The archives kept with this option do not
count towards the totals specified by any other options.

A good procedure is to thin out more and more the older your backups get.
As an example, ``--keep-daily 7`` means to keep the latest backup on each day,
up to 7 most recent days with backups (days without backups do not count).
The rules are applied from secondly to yearly, and backups selected by previous
rules do not count towards those of later rules. The time that each backup
starts is used for pruning purposes. Dates and times are interpreted in
the local timezone, and weeks go from Monday to Sunday. Specifying a
negative number of archives to keep means that there is no limit. As of this
version, only the newest archive of a period is kept by each rule, and if a
rule finds fewer periods than asked for, the oldest archive is kept as well.

The ``--keep-last N`` option is doing the same as ``--keep-secondly N`` (and it will
keep the last N archives under the assumption that you do not create more than one
backup archive in the same second).

The time-window archive filters (``--older``, ``--newer``, ``--oldest``,
``--newest``) are refused by prune: use ``-a`` and the retention rules instead.

When using ``--stats``, you will get the statistics of the pruned archives,
with sizes shown as negative numbers since they shrink the repository: the
"Original size" is that of the chunk references released, the "Deduplicated
size" that of the chunks no remaining archive uses, the space which
``zelk compact`` frees.
)";

// Used twice: as the option names looked up in the namespace and, after "--", in the error
// message.
const char* const kTimeWindowFilters[] = {"older", "newer", "oldest", "newest"};

const char* const kNoRuleText =
    "At least one of the \"keep-within\", \"keep-last\", \"keep-secondly\", \"keep-minutely\", \"keep-hourly\", "
    "\"keep-daily\", \"keep-weekly\", \"keep-monthly\" or \"keep-yearly\" settings must be specified.";

PruneRules rules_of(const Namespace& ns) {
  PruneRules rules;
  // Stays empty when the option is absent, which PruneRules::any tells apart from a window of 0
  // hours.
  rules.keep_within_hours = ns.opt<int64_t>("within");
  for (const PruningPattern& p : PRUNING_PATTERNS) {
    const std::string rule(p.name);
    // The rule name doubles as the option's destination, so --keep-last arrives here as
    // "secondly". A missing value becomes 0, which turns the rule off.
    rules.counts[rule] = ns.opt<int64_t>(rule).value_or(0);
  }
  return rules;
}

// The time-window filters select by age, which would make prune's rules see only part of
// a series and delete archives the rules were meant to keep; they are refused up front.
CommandFunc refusing_time_windows(CommandFunc handler) {
  // The handler is captured by value because the returned function is called after
  // refusing_time_windows has ended.
  return [handler](Archiver& self, Namespace& ns) {
    for (const char* f : kTimeWindowFilters) {
      if (ns.present(f)) {
        self.print_error("prune does not support --%s: the archive filters --older, --newer, --oldest and --newest "
                         "are refused here; select archives with -a and thin them with the --keep-* rules.",
                         std::string(f));
        // Returns without calling the wrapped handler, so do_prune does not run for a refused
        // filter.
        return self.exit_code;
      }
    }
    return handler(self, ns);
  };
}

}  // namespace

int do_prune(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  const PruneRules rules = rules_of(ns);
  // Without a rule the plan would mark each archive for deletion, except a checkpoint that is the
  // newest of the list, so the command stops before listing anything.
  if (!rules.any()) {
    self.print_error("%s", std::string(kNoRuleText));
    return self.exit_code;
  }
  ArchiveListOptions lo;
  // Checkpoints have to be in the list, since plan_prune also decides which of them go.
  lo.consider_checkpoints = true;
  lo.match = ns.opt<std::string>("match_archives");
  // Allows an optional checkpoint suffix before the end of the name: a pattern for "host" also
  // takes in "host.checkpoint" and "host.checkpoint.2", but not "host2".
  lo.match_end = "(?:\\.checkpoint(?:\\.\\d+)?)?\\z";
  lo.sort_by = {"ts"};
  // Newest first, as in the plan. plan_prune sorts again with a stable sort, so archives with
  // equal times stay in the order they have here.
  lo.reverse = true;
  const std::vector<PruneDecision> plan = plan_prune(manifest.archives.list(lo), rules);
  // Counted ahead of the loop, because the progress indicator and the "(1/3)" style messages need
  // the total from the start.
  int64_t to_delete = 0;
  for (const PruneDecision& d : plan) to_delete += d.kind == PruneDecision::Delete ? 1 : 0;

  const bool dry_run = ns.flag("dry_run");
  const bool list = ns.flag("output_list");
  const int forced = ns.flag("forced") ? 1 : 0;
  const double interval = checkpoint_interval_of(ns);
  DeletionRun run(self, "prune", manifest, *repo.access, ns);
  ProgressIndicatorPercent pi(to_delete, 1, 0, "Pruning archives %3.0f%%", "prune");
  int64_t deleted = 0;
  for (const PruneDecision& d : plan) {
    // Leaves the loop instead of returning, so that run.finish below is still reached after a stop
    // request.
    if (run.stop_requested()) break;
    std::string message;
    if (d.kind == PruneDecision::Delete) {
      pi.show();
      if (dry_run) {
        message = "Would prune:";
      } else {
        // Raised before the message is built, so numbering starts at 1. The deletion call below
        // then passes what remains after this archive: with three to delete, 2, 1 and 0.
        ++deleted;
        message = percent_format("Pruning archive (%d/%d):", {Value(deleted), Value(to_delete)});
      }
    } else if (d.kind == PruneDecision::KeepCheckpoint) {
      message = "Keeping checkpoint archive:";
    } else {
      // Gives for example "Keeping archive (rule: daily #3):"; an archive kept for being the
      // oldest shows "daily[oldest]" as its rule.
      message = brace_format("Keeping archive (rule: {} #{}):", {FormatArg(d.rule), FormatArg(d.number)});
    }
    // Logged ahead of the deletion, so the line appears before work on that archive begins. The
    // message is padded to 40 columns to align the archive details.
    if (list)
      list_logger.info("%s", brace_format("{:<40} {}", {FormatArg(message), FormatArg(archive_line(d.archive))}));
    // In a dry run the loop does everything but this step, so its listing comes from the same plan
    // as a real run.
    if (d.kind == PruneDecision::Delete && !dry_run)
      run.delete_archive(d.archive.name, false, forced, interval, to_delete - deleted);
  }
  // pi.show is called just for archives to delete, so with none of them there is no progress to
  // close.
  if (to_delete > 0) pi.finish();
  // Reached after a full pass, a stop request and a dry run alike; the early return for missing
  // rules comes before the run object exists.
  run.finish(ns.flag("stats"));
  return self.exit_code;
}

void build_parser_prune(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "prune",
      {"", "Prune repository archives according to specified rules", command_epilog(kEpilog), false,
       "prune archives", {}});
  // Shared by the seven count options below. Each defaults to 0, so a rule takes part only when
  // its option asks for it.
  argparse::TypeFn count = argparse::int_type();
  p.add_argument({"-n", "--dry-run"}, Arg().dest("dry_run").store_true().help("do not change repository"));
  p.add_argument({"--force"}, Arg().dest("forced").store_true().help("force pruning of corrupted archives."));
  p.add_argument({"-s", "--stats"}, Arg().dest("stats").store_true().help("print statistics for the deleted archive"));
  p.add_argument({"--list"}, Arg().dest("output_list").store_true().help("output verbose list of archives it keeps/prunes"));
  // The type function converts the text to hours, so "2d" is stored as 48. There is no default,
  // which leaves the value absent when the option is not given.
  p.add_argument({"--keep-within"},
                 Arg().metavar("INTERVAL").dest("within")
                     .type({"interval", [](const std::string& s) -> std::any { return interval(s); }})
                     .help("keep all archives within this time interval"));
  // Two spellings with one destination: keeping the last N archives is the secondly rule, which
  // differs only when several archives share a second.
  p.add_argument({"--keep-last", "--keep-secondly"}, Arg().dest("secondly").type(count).default_value(int64_t(0))
                                                         .help("number of secondly archives to keep"));
  p.add_argument({"--keep-minutely"}, Arg().dest("minutely").type(count).default_value(int64_t(0))
                                          .help("number of minutely archives to keep"));
  p.add_argument({"-H", "--keep-hourly"}, Arg().dest("hourly").type(count).default_value(int64_t(0))
                                              .help("number of hourly archives to keep"));
  p.add_argument({"-d", "--keep-daily"}, Arg().dest("daily").type(count).default_value(int64_t(0))
                                             .help("number of daily archives to keep"));
  p.add_argument({"-w", "--keep-weekly"}, Arg().dest("weekly").type(count).default_value(int64_t(0))
                                              .help("number of weekly archives to keep"));
  p.add_argument({"-m", "--keep-monthly"}, Arg().dest("monthly").type(count).default_value(int64_t(0))
                                               .help("number of monthly archives to keep"));
  p.add_argument({"-y", "--keep-yearly"}, Arg().dest("yearly").type(count).default_value(int64_t(0))
                                              .help("number of yearly archives to keep"));
  define_archive_filters_group(p, false, false);
  p.add_argument({"-c", "--checkpoint-interval"}, checkpoint_interval_arg());
  // The filter check is the outermost layer, so a refused option ends the command before
  // with_repository and do_prune get their turn.
  set_handler(p, "prune",
              refusing_time_windows(as_command(with_repository(command_declaration("prune"), do_prune))));
}

}  // namespace zelk
