/*
 * Rewrites the selected archives one after another with a shared ArchiveRecreater. The handler
 * turns the parsed options into a pattern matcher and a RecreaterOptions value, lists the matching
 * archives from the manifest, and passes each name to the recreater with the optional comment and
 * target. The manifest is written and committed once after the loop, and not at all in a dry run.
 * Status lines travel back from the recreater to the Archiver through a callback. The parser
 * function declares the options and takes the exclusion and archive filter groups from shared
 * helpers.
 */
#include "zelk/archiver/recreate_cmd.h"

#include <iostream>

#include "zelk/archive_recreater.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/create_cmd.h"
#include "zelk/compress.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/time.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

const char* const kEpilog = R"(
Recreate the contents of existing archives.

recreate is a potentially dangerous function and might lead to data loss
(if used wrongly). BE VERY CAREFUL!

Important: Repository disk space is **not** freed until you run ``zelk compact``.

``--exclude``, ``--exclude-from``, ``--exclude-if-present``, ``--keep-exclude-tags``
and PATH have the exact same semantics as in "zelk create", but they only check
for files in the archives and not in the local file system. If PATHs are specified,
the resulting archives will only contain files from these PATHs.

Tag files found by ``--exclude-caches`` and ``--exclude-if-present`` in one archive
exclude their directories from that archive only; every archive of a run is judged
by its own tag files.

Note that all paths in an archive are relative: a leading slash is removed from
PATHs and patterns (``--exclude``, ``--exclude-from``), except from a ``re:``
pattern, which is matched against the relative path as it stands.

``--recompress`` allows one to change the compression of existing data in archives.

``--chunker-params`` will re-chunk all files in the archive, this can be
used to have upgraded zelk versions or archives created with other chunker
parameters benefit from deduplication with newer archives.

**USE WITH CAUTION.**
Depending on the PATHs and patterns given, recreate can be used to permanently
delete files from archives.
When in doubt, use ``--dry-run --verbose --list`` to see how patterns/PATHS are
interpreted. See :ref:`list_item_flags` in ``zelk create`` for details.

The archive being recreated is only removed after the operation completes. The
archive that is built during the operation exists at the same time at
"<ARCHIVE>.recreate". The new archive will have a different archive ID.

With ``--target`` the original archive is not replaced, instead a new archive is created.

When rechunking (or recompressing), space usage can be substantial - expect
at least the entire deduplicated size of the archives using the previous
chunker (or compression) params.

If you recently ran ``zelk check --repair`` and it had to fix lost chunks with all-zero
replacement chunks, please first run another backup for the same data and re-run
``zelk check --repair`` afterwards to heal any archives that had lost chunks which are
still generated from the input data.

Important: running ``zelk recreate`` to re-chunk will remove the chunks_healthy
metadata of all items with replacement chunks, so healing will not be possible
any more after re-chunking (it is also unlikely it would ever work: due to the
change of chunking parameters, the missing chunk likely will never be seen again
even if you still have the data that produced it).
)";

}  // namespace

int do_recreate(Archiver& self, Namespace& ns, CommandContext& ctx) {
  // The target name is checked before the matcher, the recreater or the archive list is set up, so
  // a refused name costs no work and changes nothing.
  if (auto target = ns.opt<std::string>("target")) check_user_archive_name(*target);
  Manifest& manifest = manifest_of(ctx);
  ChunkCache& cache = cache_of(ctx);
  RepositoryRef& repo = repository_of(ctx);
  PatternMatcher matcher = build_matcher(ns.list<InclExclPattern>("patterns"), ns.strings("paths"));
  // These two settings go to the Archiver and not into the recreater's options, because the status
  // lines are printed through self by the callback below. They must be set before the first
  // archive is processed.
  self.output_list = ns.flag("output_list");
  self.output_filter = ns.opt<std::string>("output_filter");
  const std::string mode = ns.opt<std::string>("recompress").value_or("never");

  RecreaterOptions o;
  o.exclude_caches = ns.flag("exclude_caches");
  o.exclude_if_present = ns.strings("exclude_if_present");
  o.keep_exclude_tags = ns.flag("keep_exclude_tags");
  // Stays empty when the option was not given, which means that files are not cut again. An
  // explicit "default" is therefore different from leaving the option out.
  o.chunker_params = ns.opt<ChunkerParams>("chunker_params");
  // The one mode word becomes two switches: "never" gives false and false, "if-different" gives
  // true and false, "always" gives true and true. An absent value counts as "never".
  o.recompress = mode != "never";
  o.always_recompress = mode == "always";
  o.dry_run = ns.flag("dry_run");
  o.stats = ns.flag("stats");
  o.progress = ns.flag("progress");
  // Only the first character of the status is passed on, and an empty status becomes nullopt, so
  // status[0] is never read from an empty string. The lambda holds self by reference, which is
  // fine here because the recreater is local to this call.
  o.file_status_printer = [&self](const std::string& status, const std::string& path) {
    self.print_file_status(status.empty() ? std::nullopt : std::optional<char>(status[0]), path);
  };
  o.timestamp = ns.opt<DateTime>("timestamp");
  o.checkpoint_interval = checkpoint_interval_of(ns);
  o.checkpoint_volume = ns.opt<int64_t>("checkpoint_volume").value_or(0);
  o.log_json = ns.flag("log_json");
  o.iec = ns.flag("iec");
  // The matcher is moved away and must not be used after this line. The options are not moved,
  // since o.dry_run is read again after the loop.
  ArchiveRecreater recreater(manifest, cache, std::move(matcher), o);

  // Kept optional so that a comment that was not given can be told apart from one given as empty
  // text.
  const std::optional<std::string> comment = ns.opt<std::string>("comment");
  const std::optional<std::string> target = ns.opt<std::string>("target");
  // The selection is held in its own vector before the loop starts, so archives which the
  // recreater adds or replaces in the manifest do not disturb the iteration.
  std::vector<ArchiveInfo> selected = manifest.archives.list_considering(archive_list_args(ns));
  // One target name can serve one result only, so the selection must hold exactly one archive:
  // none is refused just like two. This happens before the first recreate call, so no archive has
  // been touched.
  if (target && selected.size() != 1) {
    self.print_error("--target: Need to specify single archive");
    return self.exit_code;
  }
  for (const ArchiveInfo& a : selected) {
    // A temporary archive is the working result of a recreate run, kept beside the original under
    // a name such as "<ARCHIVE>.recreate". It is passed over without a message and is never taken
    // as a source itself.
    if (ArchiveRecreater::is_temporary_archive(a.name)) continue;
    std::cout << "Processing " << a.name << "\n";
    // Flushed at once so that the name shows before the possibly long work on the archive, and
    // before status or log lines that may go to another stream.
    std::cout.flush();
    // A false result means there was nothing to change in this archive. That is no error: it is
    // logged and the loop goes on with the next one.
    if (!recreater.recreate(a.name, comment, target))
      logger.info("Skipped archive %s: Nothing to do. Archive was not processed.", a.name);
  }
  if (!o.dry_run) {
    // The manifest must be written before the commit, so that the commit covers the entries of the
    // recreated archives. One write after the loop serves all of them.
    manifest.write();
    commit_repository_and_cache(*repo.access, cache, "The recreated archives are committed");
  }
  // Reached in a dry run as well, although nothing has been committed then.
  testonly_signal_point("last-commit");
  return self.exit_code;
}

void build_parser_recreate(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "recreate", {"", "Re-create archives", command_epilog(kEpilog), false, "recreate archive", {}});
  p.add_argument({"--list"}, Arg().dest("output_list").store_true()
                                 .help("output verbose list of items (files, dirs, ...)"));
  p.add_argument({"--filter"}, highlander(Arg().metavar("STATUSCHARS"), "output_filter")
                                   .help("only display items with the given status characters (listed in zelk "
                                         "create --help)"));
  p.add_argument({"-n", "--dry-run"}, Arg().dest("dry_run").store_true().help("do not change anything"));
  p.add_argument({"-s", "--stats"}, Arg().dest("stats").store_true().help("print statistics at end"));

  // Brings in the exclusion options. The handler reads patterns, exclude_caches,
  // exclude_if_present and keep_exclude_tags, none of which is declared directly in this function.
  define_exclusion_group(p, true);

  argparse::ArgumentContainer ar = p.add_argument_group("Archive options");
  // The validator runs while the command line is parsed; the handler then puts the name through
  // check_user_archive_name as a second check.
  ar.add_argument({"--target"}, Arg().metavar("TARGET").dest("target")
                                    .type(validator_type("archivename_validator", archivename_validator()))
                                    .help("create a new archive with the name TARGET, do not replace existing "
                                          "archive (only applies for a single archive)"));
  ar.add_argument({"-c", "--checkpoint-interval"}, checkpoint_interval_arg());
  ar.add_argument({"--checkpoint-volume"}, checkpoint_volume_arg());
  ar.add_argument({"--comment"}, Arg().metavar("COMMENT").dest("comment")
                                     .type(validator_type("comment_validator", comment_validator()))
                                     .help("add a comment text to the archive"));
  ar.add_argument({"--timestamp"}, timestamp_arg());
  ar.add_argument({"-C", "--compression"}, compression_arg());
  // The optional argument gives three cases: without the option the value is "never", a bare
  // --recompress gives "if-different", and an explicit MODE is used if it is one of the choices. A
  // new mode also needs a place in the handler's two comparisons.
  ar.add_argument({"--recompress"}, Arg().metavar("MODE").dest("recompress").nargs(argparse::Nargs::optional())
                                        .default_value(std::string("never"))
                                        .const_value(std::string("if-different"))
                                        .choices({"never", "if-different", "always"})
                                        .help("recompress data chunks according to MODE and --compression. "
                                              "Possible modes are if-different: recompress if current compression "
                                              "is with a different compression algorithm or different level; "
                                              "always: recompress unconditionally; and never: do not recompress "
                                              "(use this option explicitly to prevent recompression). If no MODE is "
                                              "given, if-different will be used. Not passing --recompress is "
                                              "equivalent to \"--recompress never\"."));
  ar.add_argument({"--chunker-params"},
                  highlander(Arg().metavar("PARAMS").type({"ChunkerParams", [](const std::string& s) -> std::any {
                                                             // Converted during parsing, so the namespace holds a
                                                             // ChunkerParams and not the text. The handler must
                                                             // ask for that same type.
                                                             return parse_chunker_params(s);
                                                           }}),
                             "chunker_params")
                      .help("rechunk using given chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, "
                            "HASH_MASK_BITS, HASH_WINDOW_SIZE) or default to use the chunker defaults. "
                            "default: do not rechunk"));

  // Declares the options that archive_list_args turns into the selection in the handler.
  define_archive_filters_group(p);

  // Zero or more paths are accepted. They are joined with the patterns in one matcher and choose
  // files inside the archives; they do not choose archives.
  p.add_argument({"paths"}, Arg().metavar("PATH").nargs(argparse::Nargs::any()).extend()
                                .help("paths to recreate; patterns are supported"));
  set_handler(p, "recreate", as_command(with_repository(command_declaration("recreate"), do_recreate)));
}

}  // namespace zelk
