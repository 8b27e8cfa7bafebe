// The rinfo command: what a repository is (identity, location, version, key mode, quota,
// cache) as text or as a JSON document.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes (see build_parser_rinfo).
int do_rinfo(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `rinfo` command with its options, epilog and framework declaration.
void build_parser_rinfo(ParserBuildContext& ctx);

}  // namespace zelk
