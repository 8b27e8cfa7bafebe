/*
 * Deletes the selected archives of a repository, either fully or, with a doubled force option,
 * from the manifest alone. do_delete() loads the manifest, picks the archives and refuses a
 * selection made without a name pattern or a first/last limit. The full path runs through a
 * DeletionRun, which holds the cache, its open transaction and the count of deletions not yet
 * committed; delete_archive() may commit in between, and finish() must be called to keep the rest.
 * The manifest-only path opens no cache and commits once at its end.
 */
#include "zelk/archiver/delete_cmd.h"

#include <exception>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/create_cmd.h"
#include "zelk/cache.h"
#include "zelk/chunk_cache.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/time.h"
#include "zelk/logger.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

LazyLogger logger = create_logger("zelk.archiver");
LazyLogger list_logger = create_logger("zelk.output.list");

const char* const kEpilog = R"(
This command deletes archives from the repository.

Important: When deleting archives, repository disk space is **not** freed until
you run ``zelk compact``.

When in doubt, use ``--dry-run --list`` to see what would be deleted.

When using ``--stats``, you will get the statistics of the deletion, with
sizes shown as negative numbers since they shrink the repository: the
"Original size" is that of the chunk references released, the "Deduplicated
size" that of the chunks no remaining archive uses, the space which
``zelk compact`` frees.

You can delete multiple archives by specifying a matching pattern,
using the ``--match-archives PATTERN`` option (for more info on these patterns,
see ``zelk help match-archives``).

To avoid accidentally deleting archives, especially when using glob patterns,
it might be helpful to use the ``--dry-run`` to test out the command without
actually making any changes to the repository.

``--force`` lets the deletion go on past a damaged archive; ``--force --force``
only removes the archives from the manifest (afterwards ``zelk check --repair``
frees the space they used).
)";

// No value when the option is unset, which leaves the waiting time to the callee.
std::optional<double> lock_wait_of(const Archiver& self) {
  if (self.lock_wait) return double(*self.lock_wait);
  return std::nullopt;
}

// Manifest-only removal: no reference is released, the cache stays closed.
int delete_from_manifest_only(Archiver& self, RepositoryInterface& repository, Manifest& manifest,
                              const std::vector<ArchiveInfo>& selected, bool dry_run, bool list) {
  const size_t n = selected.size();
  bool removed = false;
  for (size_t i = 0; i < n; ++i) {
    const ArchiveInfo& a = selected[i];
    // Checked against the current manifest rather than the list, so a name that occurs twice in
    // the selection is erased once and reported as not found the second time.
    if (!manifest.archives.contains(a.name)) {
      self.exit_code = std::max(self.exit_code, 1);
      logger.warning("Archive %s not found (%d/%d).", a.name, int64_t(i + 1), int64_t(n));
      continue;
    }
    // In a dry run the entry is erased from the loaded manifest too; nothing is stored because the
    // branch below then skips write() and commit().
    manifest.archives.erase(a.name);
    removed = true;
    if (list)
      list_logger.info(dry_run ? "Would delete: %s (%d/%d)" : "Deleted archive: %s (%d/%d)", archive_line(a),
                       int64_t(i + 1), int64_t(n));
  }
  if (dry_run) {
    logger.info("Finished dry-run.");
  } else if (removed) {
    // The manifest has to be written before the commit so that the commit includes it. If every
    // name was missing, neither step runs.
    manifest.write();
    repository.commit(false);
    logger.warning("Done. Run \"zelk check --repair\" to clean up the mess.");
  } else {
    logger.warning("Aborted.");
  }
  return self.exit_code;
}

}  // namespace

// The name is padded on the right to 36 columns, so "home" is followed by 32 spaces of padding; a
// longer name is not cut and shifts the columns after it.
std::string archive_line(const ArchiveInfo& archive) {
  return brace_format("{:<36} {} [{}]", {FormatArg(archive.name), FormatArg(OutputTimestamp(archive.ts).str()),
                                         FormatArg(bin_to_hex(archive.id))});
}

// Opens the cache first, since the transaction started at the end works on it. From here on,
// deletions count as provisional until commit() runs.
DeletionRun::DeletionRun(Archiver& self, std::string command, Manifest& manifest, RepositoryInterface& repository,
                         const Namespace& ns)
    : stats(false, ns.flag("iec")),
      self_(self),
      command_(std::move(command)),
      manifest_(manifest),
      repository_(repository) {
  Cache::Options o;
  o.progress = ns.flag("progress");
  o.lock_wait = lock_wait_of(self);
  o.iec = ns.flag("iec");
  cache_ = Cache::open(manifest, o);
  // Leaving without finish(): the deletions since the last commit step are rolled back.
  txn_ = std::make_unique<CacheTransaction>(*cache_);
}

DeletionRun::~DeletionRun() = default;

bool DeletionRun::stop_requested() const { return sig_int().action_done(); }

// Manifest, then repository and cache. The counter is zeroed before the commit call, so it stays
// zero even if that call throws.
void DeletionRun::commit() {
  manifest_.write();
  uncommitted_ = 0;
  commit_repository_and_cache(repository_, *cache_, "The deletions are committed");
}

void DeletionRun::delete_archive(const std::string& name, bool progress, int forced, double checkpoint_interval,
                                 int64_t left) {
  {
    // The inner block ends the archive's lifetime before a checkpoint can write the manifest and
    // commit the cache it refers to.
    Archive archive(manifest_, name, cache_.get());
    archive.delete_(stats, progress, forced);
  }
  // Has to come before the checkpoint: commit() resets the count, and raising it afterwards would
  // make finish() commit the same deletion again.
  ++uncommitted_;
  testonly_signal_point("delete-archive");
  try {
    self_.maybe_checkpoint([this] { commit(); }, checkpoint_interval);
  } catch (const CommittedWithWarning& e) {
    // The run ends here: only after the last deletion is the warning alone the whole story.
    if (left == 0) throw;
    // Replaces the warning with one that also tells what is left: for left = 1 "1 more archive was
    // not deleted", for left = 3 "3 more archives were not deleted", each with the command to run
    // again.
    throw StoppedAfterCommit(e, std::to_string(left) + " more archive" + (left == 1 ? " was" : "s were") +
                                    " not deleted: run " + command_ + " again to delete the rest.");
  }
}

// Ends the run in a fixed order: commit what is pending, close the transaction, then report. With
// no deletion pending, as in a dry run or right after a checkpoint, no further commit is made, but
// the transaction is still closed.
void DeletionRun::finish(bool want_stats) {
  // A Ctrl-C asks for a checkpoint and a stop: what was deleted is kept either way.
  if (uncommitted_ > 0) commit();
  txn_->close(true);
  if (sig_int()) self_.print_error("Got Ctrl-C / SIGINT.");
  if (want_stats) {
    LazyLogger stats_logger = create_logger("zelk.output.stats");
    const std::string text = stats.str();
    size_t start = 0;
    // Logs the statistics line by line and drops empty lines: "a\n\nb\n" gives the two messages
    // "a" and "b". The `<=` lets the last turn handle a text without a final newline; after that
    // `start` lies past the end.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) stats_logger.info("%s", text.substr(start, end - start));
      start = end + 1;
    }
  }
}

// The checks run from cheap to costly: an empty selection returns before the refusal message, and
// both return before a cache is opened.
int do_delete(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  std::unique_ptr<Manifest> manifest = Manifest::load(*repo.access, {Manifest::Operation::DELETE});
  assert_secure(*repo.access, *manifest, lock_wait_of(self));
  std::vector<ArchiveInfo> selected = manifest->archives.list_considering(archive_list_args(ns));
  if (selected.empty()) return self.exit_code;
  // `--first 0` and `--last 0` count as not given. Other filters do not lift the refusal;
  // considering checkpoints, for example, still needs a pattern or a limit.
  const bool selects_by_name = ns.present("match_archives") || ns.opt<int64_t>("first").value_or(0) != 0 ||
                               ns.opt<int64_t>("last").value_or(0) != 0;
  if (!selects_by_name) {
    self.print_error(
        "Aborting: if you really want to delete all archives, please use -a 'sh:*' or just delete the whole "
        "repository (might be much faster).");
    return self.exit_code;
  }
  const bool dry_run = ns.flag("dry_run");
  const bool list = ns.flag("output_list");
  const int64_t forced = ns.opt<int64_t>("forced").value_or(0);
  if (forced == 2) return delete_from_manifest_only(self, *repo.access, *manifest, selected, dry_run, list);

  DeletionRun run(self, "delete", *manifest, *repo.access, ns);
  const double interval = checkpoint_interval_of(ns);
  const size_t n = selected.size();
  for (size_t i = 0; i < n; ++i) {
    // Looked at before each archive, so a deletion already begun is completed. The loop is left
    // with break, not return, because finish() still has to commit the earlier deletions.
    if (run.stop_requested()) break;
    const ArchiveInfo& a = selected[i];
    if (!manifest->archives.contains(a.name)) {
      logger.warning("Archive %s not found (%d/%d).", a.name, int64_t(i + 1), int64_t(n));
      continue;
    }
    if (list)
      list_logger.info(dry_run ? "Would delete archive: %s (%d/%d)" : "Deleting archive: %s (%d/%d)",
                       archive_line(a), int64_t(i + 1), int64_t(n));
    // The last argument is the number of selected entries after this one: of three archives the
    // first passes 2 and the last 0, which decides how a commit warning is reported.
    if (!dry_run) run.delete_archive(a.name, ns.flag("progress"), int(forced), interval, int64_t(n - i - 1));
  }
  run.finish(ns.flag("stats"));
  return self.exit_code;
}

void build_parser_delete(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(ctx, "delete",
                                         {"", "Delete archives", command_epilog(kEpilog), false, "delete archive", {}});
  p.add_argument({"-n", "--dry-run"}, Arg().dest("dry_run").store_true().help("do not change repository"));
  p.add_argument({"--list"}, Arg().dest("output_list").store_true().help("output verbose list of archives"));
  p.add_argument({"--consider-checkpoints"}, Arg().dest("consider_checkpoints").store_true()
                                                 .help("consider checkpoint archives for deletion (default: not "
                                                       "considered)."));
  p.add_argument({"-s", "--stats"}, Arg().dest("stats").store_true().help("print statistics for the deleted archive"));
  p.add_argument({"--cache-only"}, Arg().dest("cache_only").store_true()
                                       .help("has no effect here (use zelk rdelete --cache-only to delete the local cache)"));
  // Counted, not a flag: one use gives 1 and is handed on to the archive deletion, two give 2 and
  // choose the manifest-only removal.
  p.add_argument({"--force"}, Arg().dest("forced").action(argparse::ActionKind::Count).default_value(int64_t(0))
                                  .help("force deletion of corrupted archives, use --force --force in case "
                                        "--force does not work."));
  p.add_argument({"-c", "--checkpoint-interval"}, checkpoint_interval_arg());
  define_archive_filters_group(p);
  // do_delete() is wrapped so that it receives an opened repository through its context.
  set_handler(p, "delete", as_command(with_repository(command_declaration("delete"), do_delete)));
}

}  // namespace zelk
