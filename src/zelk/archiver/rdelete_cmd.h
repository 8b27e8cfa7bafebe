// The rdelete command: deletes a repository with its security records and local cache (or
// the cache alone), after a confirmation unless forced.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes (see build_parser_rdelete).
int do_rdelete(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `rdelete` command with its options, epilog and framework declaration.
void build_parser_rdelete(ParserBuildContext& ctx);

}  // namespace zelk
