// The recreate command: rewrites the selected archives through ArchiveRecreater (items
// dropped by patterns and tag files, contents cut again or recompressed, new comment,
// name or time). Owns the command's options and handler.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler, called inside the framework's repository, manifest and cache scopes.
int do_recreate(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `recreate` command with its options, epilog and framework declaration.
void build_parser_recreate(ParserBuildContext& ctx);

}  // namespace zelk
