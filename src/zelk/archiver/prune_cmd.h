// The prune command: deletes the matched archives that no retention rule keeps (rules and
// plan in prune.h), sharing delete's deletion run (stepwise commits, Ctrl-C stop).
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes (see build_parser_prune).
int do_prune(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `prune` command with its options, epilog and framework declaration.
void build_parser_prune(ParserBuildContext& ctx);

}  // namespace zelk
