/*
 * Frees repository space by committing with compaction, after a put has given the commit a
 * transaction to work on. The handler turns the percentage option into a fraction for the commit;
 * the builder registers the options and wraps the handler so that it runs with an opened
 * repository.
 */
#include "zelk/archiver/compact_cmd.h"

#include "zelk/archiver/archiver.h"
#include "zelk/constants.h"
#include "zelk/manifest.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
This command frees repository space by compacting segments.

Use this regularly to avoid running out of space - you do not need to use this
after each zelk command though. It is especially useful after deleting archives,
because only compaction will really free repository space.

zelk compact does not need a key, so it is possible to invoke it from the
client or also from the server.

Depending on the amount of segments that need compaction, it may take a while,
so consider using the ``--progress`` option.

A segment is compacted if the amount of saved space is above the percentage
value given by the ``--threshold`` option. If omitted, a threshold of 10% is
used. When using ``--verbose``, zelk will output an estimate of the freed space.

In append-only mode nothing is compacted: the repository keeps every segment.
)";

}  // namespace

int do_compact(Archiver&, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  // Putting the manifest back unchanged opens a transaction to commit, without needing the key.
  const std::string data = repo.access->get(MANIFEST_ID());
  repo.access->put(MANIFEST_ID(), data);
  // The option is a whole percentage while commit takes a fraction: 10 becomes 10 / 100.0 = 0.1.
  // Dividing by the integer 100 before the cast would turn every percentage under 100 into 0.
  const double threshold = static_cast<double>(ns.get<int64_t>("threshold")) / 100.0;
  repo.access->commit(true, threshold);
  return EXIT_SUCCESS_;
}

void build_parser_compact(ParserBuildContext& ctx) {
  ArgumentParser& p =
      add_command_parser(ctx, "compact", {"", "compact segment files in the repository", command_epilog(kEpilog),
                                          false, "compact segment files / free space in repo", {}});
  // The default is spelled int64_t because do_compact reads the option with get<int64_t>; the
  // types have to agree.
  p.add_argument({"--threshold"}, Arg().metavar("PERCENT").dest("threshold").type(argparse::int_type())
                                      .default_value(int64_t(10))
                                      .help("set minimum threshold for saved space in PERCENT (Default: 10)"));
  set_handler(p, "compact", as_command(with_repository(command_declaration("compact"), do_compact)));
}

}  // namespace zelk
