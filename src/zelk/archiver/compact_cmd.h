// The compact command: frees the space of superseded and deleted objects by committing the
// repository with compaction of the segments sparse enough to be worth rewriting.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes; returns 0 (failures propagate).
int do_compact(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `compact` command with its options, epilog and framework declaration.
void build_parser_compact(ParserBuildContext& ctx);

}  // namespace zelk
