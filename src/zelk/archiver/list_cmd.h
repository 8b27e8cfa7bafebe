// The list command: the items of one archive through an item format or as JSON lines,
// selected by patterns and PATH arguments; also the Item -> ListItem view the item
// formatter reads.
#pragma once

#include "zelk/archiver/common.h"
#include "zelk/archiver/formatters.h"
#include "zelk/archiver/parser.h"
#include "zelk/item.h"

namespace zelk {

// The fields of `item` the item formatter reads, its chunk list moved in; without
// `with_chunks` no chunk list (the size of an item without a stored size is then the chunks'
// sum already).
ListItem list_item_of(Item&& item, bool with_chunks = true);
// The matcher of list and diff: option patterns first, then the PATH arguments
// (path-prefix style by default); PatternError for a malformed PATH.
PatternMatcher matcher_of(const argparse::Namespace& ns);

// The archive-name positional argument's type (the archive name validator).
argparse::TypeFn archivename_type();

// The handler, called inside the framework's scopes (see build_parser_list).
int do_list(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `list` command with its options, epilog and framework declaration.
void build_parser_list(ParserBuildContext& ctx);

}  // namespace zelk
