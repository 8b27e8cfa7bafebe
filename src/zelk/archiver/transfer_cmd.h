// The transfer command: copies archives from a related repository (--other-repo) into this
// one, only the chunks this one lacks (decrypted and encrypted again, never decompressed),
// each archive committed on its own, through an upgrader of the source's format.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The text of the failure without a source repository (nothing is opened then).
inline constexpr const char* MISSING_OTHER_REPOSITORY_TEXT =
    "missing source repository, please use --other-repo or ZELK_OTHER_REPO env var!";

// The handler, called inside the framework's scopes: the source first, then this repository.
int do_transfer(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `transfer` command with its arguments, epilog and framework declarations.
void build_parser_transfer(ParserBuildContext& ctx);

}  // namespace zelk
