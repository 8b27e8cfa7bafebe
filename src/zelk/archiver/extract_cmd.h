// The extract command: selects items of one archive (patterns, PATH arguments, stripped
// leading components), restores them below the current directory (or writes their contents
// to standard output), and sets each directory's attributes only after its contents.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"
#include "zelk/item.h"

namespace zelk {

class Archive;
class PatternMatcher;
class ProgressIndicatorPercent;

// Directories that were created but whose attributes wait until the walk has left their
// subtree. "Inside" is a plain text prefix test on the paths, as the walk meets them in
// archive order; every directory leaves the stack exactly once.
class PendingDirectories {
 public:
  void push(Item dir) { stack_.push_back(std::move(dir)); }
  // Removes and returns, top first, every directory whose path is not a prefix of `path`,
  // stopping at the first one that is.
  std::vector<Item> leave_for(std::string_view path);
  // Removes and returns the top (the deepest pending one). InternalError when empty.
  Item pop();
  bool empty() const { return stack_.empty(); }
  size_t size() const { return stack_.size(); }

 private:
  std::vector<Item> stack_;
};

// The --progress indicator of a command that reads the contents of the selected items
// (extract, export-tar): announces `intro`, sums the selected items' sizes in one pass over
// the archive and makes that the total.
std::unique_ptr<ProgressIndicatorPercent> item_size_progress(Archive& archive,
                                                             const std::function<bool(const Item&)>& selected,
                                                             const std::string& msg, std::string_view intro);

// Directories whose attributes were restored when the walk left them. An archive not in
// depth-first order (a tar member order, imported) may enter one again later; those come
// back once, so that their attributes can be set again after the late contents.
class DepartedDirectories {
 public:
  void left(std::string path);
  // The departed directories among the parents of `path`, outermost first; each is
  // forgotten as it is returned.
  std::vector<std::string> entered_by(std::string_view path);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> paths_;
};

struct ExtractRunOptions {
  bool dry_run = false;
  bool output_list = false;  // log each extracted path on "zelk.output.list"
  bool to_stdout = false;
  bool sparse = false;
  bool progress = false;     // the two percentage indicators
  int64_t strip_components = 0;
};

// Extracts the items of `archive` that `matcher` selects (with the strip rule), in archive
// order with their chunks preloaded. Per-item failures become warnings "path: message" of
// `self`; failures outside the items (repository, decoding, unsafe paths) propagate.
void extract_items(Archiver& self, Archive& archive, PatternMatcher& matcher, const ExtractRunOptions& opts);

// The handler, called inside the framework's scopes with the archive open.
int do_extract(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `extract` command with its options, epilog and framework declaration.
void build_parser_extract(ParserBuildContext& ctx);

}  // namespace zelk
