/*
 * Prints details of the archives that the filter options select, as text blocks or as one JSON
 * document. `do_info` opens the archives one after another and asks each for its info record. In
 * text mode a record is turned into lines and written at once, whereas in JSON mode the records
 * are collected and printed together after the loop.
 */
#include "zelk/archiver/info_cmd.h"

#include <iostream>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/formatters.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/time.h"
#include "zelk/manifest.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

// An example of why the sizes do not add up: two archives with 10 MB of their own each and 5 MB in
// common show 10 MB each, 20 in sum, while the repository holds 25.
const char* const kEpilog = R"(
This command displays detailed information about the specified archives.

For each archive, the "Original size" is the size of the data it holds and
the "Deduplicated size" that of the chunks which only this archive uses (before
compression): about the space that deleting this archive alone would free.
These sizes do not add up to the "Deduplicated size" that ``zelk rinfo`` shows
for the whole repository, where every chunk counts once: a chunk that two
archives share counts in neither of their deduplicated sizes.
)";

// Returns a reference into `map`, or to a shared null value when the name is missing, so the map
// must outlive the result. Keys that are not strings are skipped.
const Value& field(const Value& map, const char* name) {
  static const Value none;
  for (const auto& [k, v] : map.as_map())
    if (k.is_str() && k.as_str() == name) return v;
  return none;
}

// A missing or differently typed field becomes empty text, so an incomplete record still prints
// all its lines; `int_of` does the same with 0.
std::string text_of(const Value& v) { return v.is_str() ? v.as_str() : std::string(); }
int64_t int_of(const Value& v) { return v.is_int() ? v.as_int() : 0; }

// The info record's lines (times and sizes in their text forms).
std::string info_text(Archive& archive, const Value& info, bool iec) {
  const Value& stats = field(info, "stats");
  // The duration may be stored as a float or as an integer. `int_of` alone would turn a float such
  // as 1.5 into 0.
  const double duration = field(info, "duration").kind() == Value::Kind::Float ? field(info, "duration").as_float()
                                                                               : double(int_of(field(info, "duration")));
  auto size = [&](const char* key) { return format_file_size(double(int_of(field(stats, key))), 2, false, iec); };
  std::string out;
  out += "Archive name: " + text_of(field(info, "name")) + "\n";
  out += "Archive fingerprint: " + text_of(field(info, "id")) + "\n";
  out += "Comment: " + text_of(field(info, "comment")) + "\n";
  out += "Hostname: " + text_of(field(info, "hostname")) + "\n";
  out += "Username: " + text_of(field(info, "username")) + "\n";
  out += "Time (start): " + OutputTimestamp(archive.ts()).str() + "\n";
  out += "Time (end): " + OutputTimestamp(archive.ts_end()).str() + "\n";
  out += "Duration: " + format_timedelta(duration) + "\n";
  out += "Command line: " + text_of(field(info, "command_line")) + "\n";
  out += "Number of files: " + std::to_string(int_of(field(stats, "nfiles"))) + "\n";
  out += "Original size: " + size("original_size") + "\n";
  out += "Deduplicated size: " + size("deduplicated_size") + "\n";
  return out;
}

ArchiveListArgs filter_args(const Namespace& ns) {
  ArchiveListArgs a = archive_list_args(ns);
  // Checkpoints hold data too: their statistics are always shown.
  a.consider_checkpoints = true;
  return a;
}

}  // namespace

// Needs a context that already holds the repository, manifest and cache, which the wrapper in
// `build_parser_info` is there to provide.
int do_info(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  ChunkCache& cache = cache_of(ctx);
  const bool json = ns.flag("json");
  ArchiveOptions opts;
  opts.iec = ns.flag("iec");
  Value::List records;
  bool first = true;
  for (const ArchiveInfo& entry : manifest.archives.list_considering(filter_args(ns))) {
    Archive archive(manifest, entry.name, &cache, opts);
    Value info = archive.info();
    if (json) {
      // `info` is moved away here, which is fine because the text branch is the other place that
      // reads it.
      records.push_back(std::move(info));
    } else {
      // The blank line goes between archives, not before the first or after the last.
      if (!first) std::cout << "\n";
      std::cout << info_text(archive, info, opts.iec);
      std::cout.flush();
    }
    first = false;
    // Checked after the output, so the archive that raised the exit code is still shown, and JSON
    // still prints the records gathered so far.
    if (self.exit_code != 0) break;
  }
  if (json) {
    // Just a `LocalCache` has these figures to report; for another cache type the cast gives null
    // and the document gets no "cache" entry.
    auto* local = dynamic_cast<LocalCache*>(&cache);
    std::optional<Value> cache_json;
    if (local) cache_json = json_cache(*local, cache_stats(*local));
    // The list is added even when no archive matched, so readers of the JSON find "archives" as an
    // empty list.
    Value::Map extra{{Value("archives"), Value(std::move(records))}};
    json_print(basic_json_data(json_manifest_info(repo, manifest), cache_json, Value(std::move(extra))));
  }
  std::cout.flush();
  return self.exit_code;
}

void build_parser_info(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(ctx, "info",
                                         {"", "Show archive details such as disk space used", command_epilog(kEpilog),
                                          false, "show repository or archive information", {}});
  p.add_argument({"--json"}, Arg().dest("json").store_true().help("format output as JSON"));
  define_archive_filters_group(p);
  // The name given to `command_declaration` selects what is prepared before `do_info` runs, so it
  // has to fit what that function takes from its context.
  set_handler(p, "info", as_command(with_repository(command_declaration("info"), do_info)));
}

}  // namespace zelk
