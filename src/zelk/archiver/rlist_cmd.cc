/*
 * Lists the archives of the manifest, filtered and ordered by the shared archive options. Each
 * archive becomes a list entry that an ArchiveFormatter turns either into text, printed at once,
 * or into a set of values for one JSON document printed at the end. Details beyond name, id and
 * time come from the archive's own record through a loader function given to the formatter.
 */
#include "zelk/archiver/rlist_cmd.h"

#include <iostream>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/formatters.h"
#include "zelk/helpers/time.h"
#include "zelk/item.h"
#include "zelk/manifest.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

// A function and not a constant, because the key tables are taken from the formatters when the
// help is built. This keeps the help in step with the keys that they describe.
std::string epilog_text() {
  return R"(
This command lists the archives contained in a repository.

.. man NOTES

The FORMAT specifier syntax
+++++++++++++++++++++++++++

The ``--format`` option takes a format string: keys in braces,
optionally followed by a colon and a format spec.

Examples::

    $ zelk rlist --format '{archive}{NL}'
    ArchiveFoo
    ArchiveBar
    ...

    # {VAR:NUMBER} - pad to NUMBER columns.
    # Strings are left-aligned, numbers are right-aligned.
    $ zelk rlist --format '{archive:36} {time} [{id}]{NL}'
    ArchiveFoo                           Thu, 2021-12-09 10:22:28 [0b8e9...3b274]
    ...

The following keys are always available:

)" + BaseFormatter::keys_help() +
         R"(

Keys available only when listing archives in a repository:

)" + ArchiveFormatter::keys_help();
}

// The metadata keys of the archive formatter, read from the archive's record.
ArchiveMetaLoader meta_loader(Manifest& manifest) {
  // Returns a function so that the formatter can ask for a record when it needs one. The lambda
  // keeps a reference to the manifest, which must outlive the formatter that holds it.
  return [&manifest](const ArchiveListEntry& entry) {
    ArchiveItem record = load_archive_record(manifest, entry.id);
    ArchiveMetaInfo m;
    // These fields may be absent from a record. Each is copied only if present, and otherwise
    // keeps its default in the result.
    if (record.has_hostname()) m.hostname = record.hostname();
    if (record.has_username()) m.username = record.username();
    if (record.has_comment()) m.comment = record.comment();
    if (record.has_command_line()) m.command_line = record.command_line();
    // The entry's own timestamp is the fallback: end keeps it if the record has no end time or if
    // that text cannot be parsed, so a bad value does not stop the listing.
    m.end = entry.ts;
    if (record.has_time_end()) {
      if (auto t = try_parse_timestamp(record.time_end())) m.end = *t;
    }
    return m;
  };
}

}  // namespace

int do_rlist(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  const bool json = ns.flag("json");
  // An explicit --format wins over --short, which merely picks another default: with both given,
  // --short has no effect.
  std::string format = ns.opt<std::string>("format").value_or(ns.flag("short") ? SHORT_ARCHIVE_FORMAT
                                                                              : DEFAULT_ARCHIVE_FORMAT);
  ArchiveFormatter formatter(format, meta_loader(manifest), json, ns.flag("iec"));
  Value::List records;
  for (const ArchiveInfo& a : manifest.archives.list_considering(archive_list_args(ns))) {
    ArchiveListEntry entry{a.name, a.id, a.ts};
    if (json) {
      Value::Map record;
      // The format text is not rendered in JSON mode. The formatter was built with the same format
      // and the json flag, and supplies the values by key.
      for (const auto& [k, v] : formatter.get_item_data(entry)) record.emplace_back(Value(k), v.to_json());
      records.emplace_back(std::move(record));
    } else {
      std::cout << formatter.format_item(entry);
    }
  }
  // Printed once after the loop, so the output is a single document. With no matching archive it
  // still appears, with an empty "archives" list.
  if (json) {
    Value::Map extra{{Value("archives"), Value(std::move(records))}};
    json_print(basic_json_data(json_manifest_info(repo, manifest), std::nullopt, Value(std::move(extra))));
  }
  std::cout.flush();
  return self.exit_code;
}

void build_parser_rlist(ParserBuildContext& ctx) {
  ArgumentParser& p =
      add_command_parser(ctx, "rlist",
                         {"", "List the archives contained in a repository", command_epilog(epilog_text()), false,
                          "list repository contents", {}});
  // Not read by name in the handler; like the filter options below, it has its effect through the
  // archive selection.
  p.add_argument({"--consider-checkpoints"}, Arg().dest("consider_checkpoints").store_true()
                                                 .help("Show checkpoint archives in the repository contents list "
                                                       "(default: hidden)."));
  p.add_argument({"--short"}, Arg().dest("short").store_true().help("only print the archive names, nothing else"));
  p.add_argument({"--format"}, Arg().metavar("FORMAT").dest("format")
                                   .help("specify format for archive listing (default: \"{archive:<36} {time} "
                                         "[{id}]{NL}\")"));
  p.add_argument({"--json"}, Arg().dest("json").store_true()
                                 .help("Format output as JSON. The form of --format is ignored, but keys used in "
                                       "it are added to the JSON output. Some keys are always present."));
  define_archive_filters_group(p);
  set_handler(p, "rlist", as_command(with_repository(command_declaration("rlist"), do_rlist)));
}

}  // namespace zelk
