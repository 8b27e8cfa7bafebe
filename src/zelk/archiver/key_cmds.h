// The command group `key`: export and import of the key blob (key file, paper key,
// printable page), passphrase change and moving the key between a key file and the
// repository.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The handlers, called inside the framework's scopes; they return fixed exit codes.
int do_key_export(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
int do_key_import(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
int do_change_passphrase(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
int do_change_location(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers `key` and its sub-commands with their options, epilogs and declarations.
void build_parser_keys(ParserBuildContext& ctx);

}  // namespace zelk
