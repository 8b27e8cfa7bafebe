/*
 * Walks two archives of one repository and writes a line for each path whose items differ. The
 * framework hands over the first archive already open; the handler opens the second against the
 * same manifest, then settles whether chunk ids can be compared in place of contents. Differences
 * arrive one at a time from an iterator and are printed as they come, or collected first when
 * sorting is asked for. Include patterns that matched nothing are reported last, because the
 * matcher's record is complete only once the walk has ended.
 */
#include "zelk/archiver/diff_cmd.h"

#include <algorithm>
#include <iostream>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/list_cmd.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/text.h"
#include "zelk/helpers/time.h"
#include "zelk/manifest.h"
#include "zelk/patterns.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
This command finds differences (file contents, metadata) between ARCHIVE1 and ARCHIVE2.

For more help on include/exclude patterns, see the :ref:`zelk_patterns` command output.
)";

const char* const kSlowDiffWarning =
    "--chunker-params might be different between archives, diff will be slow.\n"
    "If you know for certain that they are the same, pass --same-chunker-params to override this check.";

// Gives nullopt for a missing entry, a value that is not a list and an empty list alike, so the
// caller has one case for "nothing to compare". The kind is tested before as_list() is called.
std::optional<Value> stored_chunker_params(const Archive& a) {
  if (!a.metadata.contains("chunker_params")) return std::nullopt;
  Value v = a.metadata.get("chunker_params");
  if (v.kind() != Value::Kind::List || v.as_list().empty()) return std::nullopt;
  return v;
}

}  // namespace

// Both optionals must hold a value before they are compared: a plain p1 == p2 would call two
// archives without parameters equal, since two empty optionals compare equal.
bool same_chunker_params(const Archive& a1, const Archive& a2) {
  std::optional<Value> p1 = stored_chunker_params(a1), p2 = stored_chunker_params(a2);
  return p1 && p2 && *p1 == *p2;
}

// "modified" has 8 characters, so 11 blanks fill it up to 19 and one more separates it from the
// path. Several change texts are joined by single blanks before the width is taken.
std::string diff_text_line(const std::string& path, const std::vector<ItemDiff::Change>& changes) {
  std::string text;
  for (size_t i = 0; i < changes.size(); ++i) text += (i ? " " : "") + changes[i].text;
  // Padded to 19 characters, never cut: a long change text pushes the path to the right.
  size_t width = cp_length(text);
  // The test also protects the unsigned subtraction, which would wrap to a huge count for a text
  // longer than 19 characters.
  if (width < 19) text.append(19 - width, ' ');
  return text + " " + remove_surrogates(path) + "\n";
}

// Takes the structured `json` of each change, not its display text, and passes the path on as it
// is, where the text form replaces surrogates.
std::string diff_json_line(const std::string& path, const std::vector<ItemDiff::Change>& changes) {
  Value::List list;
  for (const ItemDiff::Change& c : changes) list.push_back(c.json);
  Value::Map m{{Value("path"), Value(path)}, {Value("changes"), Value(std::move(list))}};
  return json_line(Value(std::move(m))) + "\n";
}

int do_diff(Archiver& self, Namespace& ns, CommandContext& ctx) {
  Manifest& manifest = manifest_of(ctx);
  Archive& archive1 = archive_of(ctx);
  ArchiveOptions opts;
  opts.iec = ns.flag("iec");
  Archive archive2(manifest, ns.get<std::string>("other_name"), nullptr, opts);

  // The user's flag is tested first and overrides the stored parameters, even when they differ or
  // are absent.
  const bool can_compare_chunk_ids = ns.flag("same_chunker_params") || same_chunker_params(archive1, archive2);
  if (!can_compare_chunk_ids) self.print_warning(kSlowDiffWarning);

  PatternMatcher matcher = matcher_of(ns);
  ItemDiff::Formatters fmt;
  const bool iec = opts.iec;
  fmt.size = [iec](int64_t n) { return format_file_size(double(n), 2, false, iec); };
  fmt.time = [](int64_t ns_) { return OutputTimestamp(safe_timestamp(ns_)).isoformat(); };

  std::vector<std::pair<std::string, std::vector<ItemDiff::Change>>> diffs;
  const bool sort = ns.flag("sort");
  const bool json_lines = ns.flag("json_lines");
  auto print = [&](const std::string& path, const std::vector<ItemDiff::Change>& changes) {
    std::cout << (json_lines ? diff_json_line(path, changes) : diff_text_line(path, changes));
  };
  auto next = Archive::compare_archives_iter(archive1, archive2, matcher, can_compare_chunk_ids, fmt);
  while (auto d = next()) {
    if (d->second.equal()) continue;
    // Only sorting holds the differences in memory; otherwise each is printed as soon as it is
    // found.
    if (sort) diffs.emplace_back(d->first, d->second.changes());
    else print(d->first, d->second.changes());
  }
  if (sort) {
    // Compares paths byte by byte, so "B" sorts before "a". Entries with the same path keep the
    // order in which the walk found them.
    std::stable_sort(diffs.begin(), diffs.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [path, changes] : diffs) print(path, changes);
  }
  std::cout.flush();

  // Must follow the loop: a pattern may find its first match in the very last item.
  for (const PatternPtr& p : matcher.get_unmatched_include_patterns())
    self.print_warning("Include pattern '%s' never matched.", p->text());
  return self.exit_code;
}

// The dest names are the keys under which do_diff looks up its flags, so both sides have to change
// together.
void build_parser_diff(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "diff",
      {"", "Diff contents of two archives", command_epilog(kEpilog), false, "find differences in archive contents", {}});
  p.add_argument({"--numeric-ids"}, Arg().dest("numeric_ids").store_true()
                                        .help("only consider numeric user and group identifiers"));
  p.add_argument({"--same-chunker-params"}, Arg().dest("same_chunker_params").store_true()
                                                .help("Override check of chunker parameters."));
  p.add_argument({"--sort"}, Arg().dest("sort").store_true().help("Sort the output lines by file path."));
  p.add_argument({"--json-lines"}, Arg().dest("json_lines").store_true().help("Format output as JSON Lines. "));
  p.add_argument({"name"}, Arg().metavar("ARCHIVE1").type(archivename_type()).help("ARCHIVE1 name"));
  p.add_argument({"other_name"}, Arg().metavar("ARCHIVE2").type(archivename_type()).help("ARCHIVE2 name"));
  p.add_argument({"paths"}, Arg().metavar("PATH").nargs(argparse::Nargs::any()).extend()
                                .help("paths of items inside the archives to compare; patterns are supported"));
  define_exclusion_group(p);
  set_handler(p, "diff", as_command(with_repository(command_declaration("diff"), with_archive(do_diff))));
}

}  // namespace zelk
