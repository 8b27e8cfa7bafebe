// The serve command: runs the repository server on standard input and output until the
// client closes the connection (the far end of an ssh:// location).
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handler: serves one connection; returns 0 (malformed input propagates).
int do_serve(Archiver& self, argparse::Namespace& ns);
// Registers the `serve` command with its options and epilog.
void build_parser_serve(ParserBuildContext& ctx);

}  // namespace zelk
