// The check command: the repository store check and the archive check, with repair after
// an explicit confirmation, partial (time-limited) store checks and the archive filters.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes; returns 0, 1 (damage found) or 2.
int do_check(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `check` command with its options, epilog and framework declaration.
void build_parser_check(ParserBuildContext& ctx);

}  // namespace zelk
