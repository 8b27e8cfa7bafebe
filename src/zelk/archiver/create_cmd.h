// The create command: one new archive from file-system trees, a data stream (standard input
// or a command's output) or a list of paths, through the cache, the archive engine, the
// create-side processors and the file-system walk. Owns the command's options and handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"
#include "zelk/archive.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/process.h"

namespace zelk {

// The handler, called inside the framework's repository and manifest scopes.
int do_create(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// The --stats / --json output of a newly saved archive (create, import-tar).
void print_create_stats(argparse::Namespace& ns, RepositoryRef& repo, Manifest& manifest, ChunkCache& cache,
                        Archive& archive);
// An option that may be given at most once: a repetition fails ("There can be only one.")
// instead of silently replacing the first value.
argparse::Arg highlander(argparse::Arg arg, const std::string& dest);
// An option type that runs a text validator (which must outlive the parser).
argparse::TypeFn validator_type(const char* name, const TextValidator& v);
// The options shared by the commands that write archives (rcompress takes -C too).
argparse::Arg compression_arg();
argparse::Arg timestamp_arg();
argparse::Arg checkpoint_interval_arg();
// The seconds that option gives.
double checkpoint_interval_of(const argparse::Namespace& ns);
// The settings of a new archive that create and import-tar share: chunker parameters, start
// time, progress and output forms (the metadata switches are create's own).
ArchiveOptions new_archive_options(argparse::Namespace& ns, bool progress, const DateTime& start,
                                   double start_monotonic);
argparse::Arg checkpoint_volume_arg();
// The "Archive options" of commands that write a new archive (create, import-tar):
// --comment, --timestamp, --checkpoint-interval, --checkpoint-volume, --chunker-params, -C.
void define_archive_options_group(argparse::ArgumentParser& p);
// Registers the `create` command with its options, epilog and framework declaration.
void build_parser_create(ParserBuildContext& ctx);

// Splits a path list into records at `delim` as the data arrives: an empty record in the
// middle is kept, a final separator adds none. With `translate_newlines`, CR LF and a lone
// CR read as LF first (never for NUL-separated lists, where a CR may be part of a name).
class PathListSplitter {
 public:
  PathListSplitter(std::string delim, bool translate_newlines);
  // Appends data; returns the records completed by it.
  std::vector<std::string> feed(std::string_view data);
  // End of input: what completes (the last record when it had no final separator).
  std::vector<std::string> finish();

 private:
  std::string delim_;
  bool translate_;
  bool pending_cr_ = false;
  std::string buf_;
};

// The environment of the commands create starts: the process environment without any
// passphrase source (ZELK_PASSPHRASE, ZELK_PASSCOMMAND, ZELK_PASSPHRASE_FD, ...).
Environment create_child_env();

}  // namespace zelk
