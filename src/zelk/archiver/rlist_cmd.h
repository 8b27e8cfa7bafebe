// The rlist command: the archives of the manifest through an archive format, filtered and
// sorted by the archive filters, or as a JSON document.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes (see build_parser_rlist).
int do_rlist(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `rlist` command with its options, epilog and framework declaration.
void build_parser_rlist(ParserBuildContext& ctx);

}  // namespace zelk
