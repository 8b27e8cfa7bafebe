// The lock commands: `with-lock` runs a user command while the repository's exclusive
// lock is held; `break-lock` removes the repository's and its cache's locks.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The child's exit status (128 + N after a death by signal N); the repository is
// committed whatever the child did.
int do_with_lock(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
int do_break_lock(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers `with-lock` and `break-lock`.
void build_parser_locks(ParserBuildContext& ctx);

}  // namespace zelk
