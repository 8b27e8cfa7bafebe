// The diff command: compares two archives of one repository item by item and prints
// the changes of every differing path as text or JSON lines.
#pragma once

#include <string>
#include <vector>

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"
#include "zelk/item.h"

namespace zelk {

class Archive;

// True when chunk ids may stand for contents: both archives store chunker
// parameters and they are equal (an archive without them never counts as equal).
bool same_chunker_params(const Archive& a1, const Archive& a2);
// One output line (with its line feed) of a differing path.
std::string diff_text_line(const std::string& path, const std::vector<ItemDiff::Change>& changes);
std::string diff_json_line(const std::string& path, const std::vector<ItemDiff::Change>& changes);

// The handler, called inside the framework's scopes (see build_parser_diff).
int do_diff(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `diff` command with its options, epilog and framework declaration.
void build_parser_diff(ParserBuildContext& ctx);

}  // namespace zelk
