// The tar commands: export-tar writes one archive's items as a tar stream (GNU, pax or the
// pax variant with the own item records), import-tar stores a tar stream as a new archive.
// Both stream (no seeking) and may run the stream through a compression filter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The filter command chosen by a file name's suffix ("gzip", or "gzip -d" when
// decompressing), or none ("-" and other suffixes).
std::optional<std::string> get_tar_filter(std::string_view fname, bool decompress);

int do_export_tar(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
int do_import_tar(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Register `export-tar` and `import-tar`.
void build_parser_export_tar(ParserBuildContext& ctx);
void build_parser_import_tar(ParserBuildContext& ctx);

}  // namespace zelk
