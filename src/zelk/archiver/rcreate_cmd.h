// The rcreate command: a new, empty repository with its key (of any creatable mode, possibly
// related to another repository's key), its first manifest, local cache and security records.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's scopes (see build_parser_rcreate).
int do_rcreate(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `rcreate` command with its options, epilog and framework declaration.
void build_parser_rcreate(ParserBuildContext& ctx);

}  // namespace zelk
