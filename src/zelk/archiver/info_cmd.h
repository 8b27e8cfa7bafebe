// The info command: details and statistics of the archives that the archive filters
// select, as text blocks or as one JSON document.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes (see build_parser_info).
int do_info(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `info` command with its options, epilog and framework declaration.
void build_parser_info(ParserBuildContext& ctx);

}  // namespace zelk
