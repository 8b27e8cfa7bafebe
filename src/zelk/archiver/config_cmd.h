// The config command: reads, sets, deletes or lists values of the repository's configuration
// file or of the local cache's, refusing keys and values that the owner of the file does not
// accept (one validator per file).
#pragma once

#include <optional>
#include <string>

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The repository configuration's rules for set (a value) and delete (no value): ValueError
// "Invalid section", "Invalid name" or "Invalid value..." when refused.
void validate_repository_config(const std::string& section, const std::string& name,
                                const std::optional<std::string>& value);
// The cache configuration's rules: only cache.previous_location, a repository location.
void validate_cache_config(const std::string& section, const std::string& name,
                           const std::optional<std::string>& value);

// The handler, called inside the framework's scopes; returns the Archiver's exit code.
int do_config(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `config` command with its options, epilog and framework declaration.
void build_parser_config(ParserBuildContext& ctx);

}  // namespace zelk
