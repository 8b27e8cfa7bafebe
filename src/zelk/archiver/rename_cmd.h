// The rename command: gives one archive a new name (a new metadata record and id under it).
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes with the archive OLDNAME opened.
int do_rename(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `rename` command with its arguments, epilog and framework declaration.
void build_parser_rename(ParserBuildContext& ctx);

}  // namespace zelk
