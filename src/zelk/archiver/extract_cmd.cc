/*
 * Restores the selected items of an archive in one walk, handing each to an extractor that may
 * write file contents on several threads. A directory is created when the walk meets it, while a
 * copy waits on a stack; once the walk moves out of that subtree, the copy is submitted again to
 * set the attributes. Directories entered again after that are remembered and get their attributes
 * a second time at the end. The order matters throughout: contents first, then the directory
 * around them, deepest first.
 */
#include "zelk/archiver/extract_cmd.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "zelk/archive.h"
#include "zelk/backup_errors.h"
#include "zelk/archiver/archiver.h"
#include "zelk/extract_parallel.h"
#include "zelk/extract.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/text.h"
#include "zelk/helpers/workers.h"
#include "zelk/logger.h"
#include "zelk/patterns.h"
#include "zelk/platform/os.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Nargs;
using argparse::Namespace;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

// File names are bytes to this program, whatever the locale says, so the warning for
// an ASCII-only file system never fires; the check stays for a build that keeps the locale's.
constexpr const char* kFilesystemEncoding = "utf-8";

const char* const kEpilog = R"(
This command extracts the contents of an archive. By default the entire
archive is extracted but a subset of files and directories can be selected
by passing a list of ``PATHs`` as arguments. The file selection can further
be restricted by using the ``--exclude`` option.

For more help on include/exclude patterns, see the :ref:`zelk_patterns` command output.

By using ``--dry-run``, you can do all extraction steps except actually writing the
output data: reading metadata and data chunks from the repo, checking the hash/hmac,
decrypting, decompressing.

``--progress`` can be slower than no progress display, since it makes one additional
pass over the archive metadata.

.. note::

    Currently, extract always writes into the current working directory ("."),
    so make sure you ``cd`` to the right place before calling ``zelk extract``.

    When parent directories are not extracted (because of using file/directory selection
    or any other reason), zelk can not restore parent directories' metadata, e.g. owner,
    group, permission, etc.
)";

std::vector<std::string> ascii_encoding_warnings(std::string_view encoding) {
  if (encoding != "ascii") return {};
  return {"Warning: File system encoding is \"ascii\", extracting non-ascii filenames will not be supported.",
          "Hint: You likely need to fix your locale setup. E.g. install locales and use: LANG=en_US.UTF-8"};
}

// An item without a mode counts as no directory; has_mode() is asked first so that mode() is read
// only when present.
bool is_directory(const Item& item) { return item.has_mode() && S_ISDIR(static_cast<mode_t>(item.mode())); }

}  // namespace

// With "a" and "a/b" pending, the path "a/c/f" takes "a/b" off, since it is no prefix, and stops
// at "a", which is. Deeper directories come out first, so a child gets its attributes before its
// parent.
std::vector<Item> PendingDirectories::leave_for(std::string_view path) {
  std::vector<Item> out;
  while (!stack_.empty() && !path.starts_with(stack_.back().path())) {
    out.push_back(std::move(stack_.back()));
    stack_.pop_back();
  }
  return out;
}

void DepartedDirectories::left(std::string path) { paths_.insert(std::move(path)); }

// Tests the text before each slash: for "a/b/f" these are "a" and "a/b", which gives the
// outermost-first order. The full path itself is not looked up, so a directory item does not count
// as entering itself.
std::vector<std::string> DepartedDirectories::entered_by(std::string_view path) {
  std::vector<std::string> out;
  if (paths_.empty()) return out;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    auto it = paths_.find(path.substr(0, slash));
    if (it == paths_.end()) continue;
    // Elements of a set are const; taking the node out allows the string to be moved, and removes
    // the entry so that a later item below it does not return it again.
    out.push_back(std::move(paths_.extract(it).value()));
  }
  return out;
}

// The check comes before back(), which is undefined on an empty vector.
Item PendingDirectories::pop() {
  ZELK_CHECK(!stack_.empty(), "no pending directory to pop");
  Item d = std::move(stack_.back());
  stack_.pop_back();
  return d;
}

// The intro is shown before the counting pass, which can take long. The total stays 0 when the
// selected items have no contents, so callers have to test it before they show a percentage.
std::unique_ptr<ProgressIndicatorPercent> item_size_progress(Archive& archive,
                                                             const std::function<bool(const Item&)>& selected,
                                                             const std::string& msg, std::string_view intro) {
  auto pi = std::make_unique<ProgressIndicatorPercent>(0, 0.1, 0, msg, "extract");
  pi->output(intro);
  int64_t total = 0;
  auto sizes = archive.iter_items(selected);
  while (auto item = sizes()) total += item->get_size();
  pi->total = total;
  return pi;
}

// The shared_ptr made here has an empty owner and deletes nothing, so `matcher` has to outlive the
// filter and the item iterators that use it. A dry run takes the same walk but never touches the
// directory stacks.
void extract_items(Archiver& self, Archive& archive, PatternMatcher& matcher, const ExtractRunOptions& opts) {
  // The filter borrows the caller's matcher, whose counters tell which PATHs never matched.
  ItemFilter filter = build_filter(std::shared_ptr<PatternMatcher>(std::shared_ptr<PatternMatcher>(), &matcher),
                                   opts.strip_components);
  auto selected = [filter](const Item& item) { return filter(item.path(), nullptr); };

  std::unique_ptr<ProgressIndicatorPercent> pi;
  if (opts.progress)
    pi = item_size_progress(
        archive, selected, "%5.1f%% Extracting: %s",
        "Calculating total archive size for the progress indicator (might take long for large archives)");
  // Nothing to count (only empty files, links, directories): no percentage to show.
  ProgressIndicatorPercent* item_pi = pi && pi->total > 0 ? pi.get() : nullptr;

  ExtractHardLinks hlm;
  ExtractDirChain chain;
  PendingDirectories dirs;
  DepartedDirectories departed;
  std::vector<Item> reentered;  // their attributes once more at the end
  // File contents go to workers; a dry run and standard output stay on this thread.
  const bool serial = opts.dry_run || opts.to_stdout;
  const ExtractSource src = archive.extract_source();
  ParallelExtractor extractor(self, src, serial ? 1 : worker_threads());
  // Submits a directory for the second time, now with restore_attrs left at its default. The path
  // is copied first because the item is moved into the call that also needs it.
  auto restore_dir = [&](Item dir) {
    ExtractOptions o;
    o.to_stdout = opts.to_stdout;
    o.dirs = &chain;
    const std::string path = dir.path();
    extractor.extract(std::move(dir), o, path, std::nullopt);
  };

  // Preloading is asked for here because this walk goes on to read the contents; the size pass
  // leaves it out.
  auto items = archive.iter_items(selected, /*preload=*/true);
  auto next_item = [&]() -> std::optional<Item> {
    // A failure of the item stream itself is handed to the extractor, which may still have earlier
    // items in work, instead of unwinding straight through the loop.
    try {
      return items();
    } catch (...) {
      extractor.fail(std::current_exception());
    }
  };
  while (auto next = next_item()) {
    check_signals();
    Item& item = *next;
    const std::string orig_path = item.path();
    // The filter runs a second time to get the shortened path. Selection was made on the stored
    // path, so the item is renamed only now, and everything below works with the new name.
    if (opts.strip_components > 0) {
      std::string stripped;
      ZELK_CHECK(filter(orig_path, &stripped), "a selected item keeps a path after stripping");
      item.set_path(stripped);
    }
    if (!opts.dry_run) {
      // Directories left behind are submitted before the current item, and recorded as departed in
      // case a later item goes back into them.
      for (Item& dir : dirs.leave_for(item.path())) {
        std::string path = dir.path();
        restore_dir(std::move(dir));
        departed.left(std::move(path));
      }
      // Has to run before the item is extracted, while the directory still has its restored
      // attributes. entered_by forgets what it returns, so a directory is added to `reentered` at
      // most once for each departure.
      for (const std::string& path : departed.entered_by(item.path()))
        if (auto dir = reenter_directory(src, path, chain)) reentered.push_back(std::move(*dir));
    }
    std::optional<std::string> list_line;
    // The listing shows the stripped path, while warnings use the stored one: with one component
    // stripped, "home/u/f" is listed as "u/f" but warned about as "home/u/f".
    if (opts.output_list) list_line = remove_surrogates(item.path());

    ExtractOptions o;
    o.hlm = &hlm;
    o.pi = item_pi;
    if (opts.dry_run) {
      o.dry_run = true;
    } else if (is_directory(item)) {
      // Created now; its attributes (a mode forbidding writes, its times) once its contents are in.
      dirs.push(item);
      // Starts from fresh options, which drops the hard link map and the progress indicator set
      // above. The stack got a copy of the item, as the original is moved away below.
      o = ExtractOptions{};
      o.restore_attrs = false;
      o.to_stdout = opts.to_stdout;
      o.dirs = &chain;
    } else {
      o.to_stdout = opts.to_stdout;
      o.sparse = opts.sparse;
      o.dirs = &chain;
    }
    extractor.extract(std::move(item), o, orig_path, std::move(list_line));
  }
  // Work still outstanding is finished before the remaining directories are restored: a file
  // created later would change the modification time of its directory again.
  extractor.drain();
  if (pi) pi->finish();

  if (opts.dry_run || (dirs.empty() && reentered.empty())) return;
  ProgressIndicatorPercent dir_pi(static_cast<int64_t>(dirs.size() + reentered.size()), 5, 0,
                                  "Setting directory permissions %3.0f%%", "extract.permissions");
  // What remains are the directories the walk never left, such as the parents of the last item;
  // popping handles the deepest first.
  while (!dirs.empty()) {
    check_signals();
    dir_pi.show();
    restore_dir(dirs.pop());
  }
  // The last entered first, as the stack goes.
  for (auto it = reentered.rbegin(); it != reentered.rend(); ++it) {
    check_signals();
    dir_pi.show();
    restore_dir(std::move(*it));
  }
  dir_pi.finish();
}

// The matcher lives in this function because it is needed twice: for the selection, and afterwards
// to tell which include patterns matched nothing.
int do_extract(Archiver& self, Namespace& ns, CommandContext& ctx) {
  for (const auto& line : ascii_encoding_warnings(kFilesystemEncoding)) logger.warning("%s", line);
  Archive& archive = archive_of(ctx);
  PatternMatcher matcher = build_matcher(ns.list<InclExclPattern>("patterns"), ns.strings("paths"));
  ExtractRunOptions opts;
  opts.dry_run = ns.flag("dry_run");
  opts.output_list = ns.flag("output_list");
  opts.to_stdout = ns.flag("stdout");
  opts.sparse = ns.flag("sparse");
  opts.progress = ns.flag("progress");
  // Without the option the count is 0, which makes extract_items skip the renaming.
  opts.strip_components = ns.opt<int64_t>("strip_components").value_or(0);
  extract_items(self, archive, matcher, opts);
  for (const auto& pattern : matcher.get_unmatched_include_patterns())
    self.print_warning("Include pattern '%s' never matched.", pattern->text());
  // Read after the warnings, so that a code set while printing them is included.
  return self.exit_code;
}

// The handler is wrapped from the inside out: the repository is opened first, then the archive,
// and do_extract runs within both. The dest names have to match the keys it reads; note that
// --list is stored as "output_list".
void build_parser_extract(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "extract", {"", "Extract archive contents", command_epilog(kEpilog), false, "extract archive contents", {}});
  p.add_argument({"--list"}, Arg().dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)"));
  p.add_argument({"-n", "--dry-run"}, Arg().dest("dry_run").store_true().help("do not actually change any files"));
  p.add_argument({"--numeric-ids"}, Arg().dest("numeric_ids").store_true()
                                        .help("only obey numeric user and group identifiers"));
  p.add_argument({"--noflags"}, Arg().dest("noflags").store_true().help("do not extract/set flags (e.g. NODUMP, IMMUTABLE)"));
  p.add_argument({"--noacls"}, Arg().dest("noacls").store_true().help("do not extract/set ACLs"));
  p.add_argument({"--noxattrs"}, Arg().dest("noxattrs").store_true().help("do not extract/set xattrs"));
  p.add_argument({"--stdout"}, Arg().dest("stdout").store_true().help("write all extracted data to stdout"));
  p.add_argument({"--sparse"}, Arg().dest("sparse").store_true()
                                   .help("create holes in output sparse file from all-zero chunks"));
  // The lambda turns the validator's result into the std::any that the parser's type functions
  // return.
  p.add_argument({"name"}, Arg().metavar("NAME")
                               .type({"archivename_validator",
                                      [](const std::string& s) -> std::any { return archivename_validator()(s); }})
                               .help("specify the archive name"));
  p.add_argument({"paths"}, Arg().metavar("PATH").nargs(Nargs::any()).extend()
                                .help("paths to extract; patterns are supported"));
  define_exclusion_group(p, false, true);
  set_handler(p, "extract", as_command(with_repository(command_declaration("extract"), with_archive(do_extract))));
}

}  // namespace zelk
