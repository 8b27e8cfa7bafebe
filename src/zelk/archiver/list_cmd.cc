/*
 * Prints the items of one archive, one formatted text or JSON entry at a time, as the archive's
 * iterator delivers them. The format string decides the cost: it tells whether the chunk cache
 * must be opened and whether chunk lists are carried along. Each item that passes the pattern
 * matcher is turned into a ListItem and given to the ItemFormatter, which reaches back into the
 * archive and cache through the callbacks of a ListArchive. The archive borrows the cache for the
 * length of the listing, so that link must be cut on success and on failure alike.
 */
#include "zelk/archiver/list_cmd.h"

#include <iostream>
#include <memory>
#include <set>
#include <string>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/manifest.h"
#include "zelk/patterns.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

// Put together at run time because the key lists come from the formatter classes, which keeps the
// help in step with the keys they describe.
std::string epilog_text() {
  return R"(
This command lists the contents of an archive.

For more help on include/exclude patterns, see the :ref:`zelk_patterns` command output.

.. man NOTES

The FORMAT specifier syntax
+++++++++++++++++++++++++++

The ``--format`` option takes a format string: keys in braces,
optionally followed by a colon and a format spec.

Examples::

    $ zelk list --format '{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}' ArchiveFoo
    -rw-rw-r-- user   user       1024 Thu, 2021-12-09 10:22:17 file-foo
    ...

    # {VAR:<NUMBER} - pad to NUMBER columns left-aligned.
    # {VAR:>NUMBER} - pad to NUMBER columns right-aligned.
    $ zelk list --format '{mode} {user:>6} {group:>6} {size:<8} {mtime} {path}{extra}{NL}' ArchiveFoo
    -rw-rw-r--   user   user 1024     Thu, 2021-12-09 10:22:17 file-foo
    ...

The following keys are always available:

)" + BaseFormatter::keys_help() +
         R"(

Keys available only when listing files in an archive:

)" + ItemFormatter::keys_help();
}

// Whether a format reads the chunk lists: every key does but those of the item's own
// fields, its times and its size. (A file of millions of chunks would otherwise cost a
// copy of its list as strings.)
bool format_reads_chunks(const std::string& format) {
  // Names that list_item_of can serve without the chunk list; `size` belongs here because the
  // sizes are summed there. A name missing from this set merely costs the list being carried,
  // whereas a chunk-reading key added by mistake would find no chunks.
  static const std::set<std::string, std::less<>> own = {
      "archivename", "archiveid", "path", "target", "extra", "hlid", "type", "mode", "uid", "gid", "user",
      "group", "health", "healthy", "flags", "size", "mtime", "ctime", "atime", "isomtime", "isoctime", "isoatime"};
  for (const auto& n : BraceTemplate::parse(format).field_names()) {
    bool fixed = false;
    // Fixed keys do not depend on the item, so they never ask for chunks. For '{size} {path}' both
    // names are in `own` and the answer is false.
    for (const auto& [k, v] : BaseFormatter::fixed_keys()) fixed = fixed || k == n;
    if (!fixed && !own.count(n)) return true;
  }
  return false;
}

}  // namespace

// Takes the item over: after a call with chunks its list is gone. Optional fields the item lacks
// keep the defaults of ListItem.
ListItem list_item_of(Item&& item, bool with_chunks) {
  ListItem li;
  li.path = item.path();
  if (item.has_target()) li.target = item.target();
  if (item.has_hlid()) li.hlid = item.hlid();
  li.mode = item.has_mode() ? static_cast<uint32_t>(item.mode()) : 0;
  if (item.has_uid()) li.uid = item.uid();
  if (item.has_gid()) li.gid = item.gid();
  if (item.has_user()) li.user = item.user();
  if (item.has_group()) li.group = item.group();
  if (item.has_bsdflags()) li.flags = item.bsdflags();
  if (item.has_size()) li.size = item.size();
  if (!with_chunks) {
    // A stored size wins. Without one, chunks of 4096 and 1000 bytes give 5096; an item with
    // neither keeps the default size.
    if (!item.has_size() && item.has_chunks()) {
      int64_t size = 0;
      for (const ChunkListEntry& c : item.chunks()) size += static_cast<int64_t>(c.size());
      li.size = size;
    }
  } else if (item.has_chunks()) {
    li.chunks = item.take_chunks();  // moved: a list of millions of entries is not copied
  }
  // Just the presence of the healthy list is recorded, which is why the health keys do not count
  // as reading chunks.
  li.has_chunks_healthy = item.has_chunks_healthy();
  if (item.has_mtime()) li.mtime = item.mtime();
  if (item.has_ctime()) li.ctime = item.ctime();
  if (item.has_atime()) li.atime = item.atime();
  return li;
}

argparse::TypeFn archivename_type() {
  return {"archivename", [](const std::string& s) -> std::any { return archivename_validator()(s); }};
}

// Either destination may be missing from the namespace; it then counts as an empty list.
PatternMatcher matcher_of(const Namespace& ns) {
  std::vector<InclExclPattern> patterns;
  if (ns.present("patterns")) patterns = ns.list<InclExclPattern>("patterns");
  std::vector<std::string> paths;
  if (ns.present("paths")) paths = ns.strings("paths");
  return build_matcher(patterns, paths);
}

int do_list(Archiver& self, Namespace& ns, CommandContext& ctx) {
  Manifest& manifest = manifest_of(ctx);
  Archive& archive = archive_of(ctx);
  PatternMatcher matcher = matcher_of(ns);
  const bool json_lines = ns.flag("json_lines");
  // An explicit --format takes precedence over --short, which only picks between the two defaults.
  std::string format =
      ns.opt<std::string>("format").value_or(ns.flag("short") ? SHORT_ITEM_FORMAT : DEFAULT_ITEM_FORMAT);

  // Reference counts come from the synchronised local cache, opened only for formats that need them.
  std::unique_ptr<ChunkCache> cache;
  if (ItemFormatter::format_needs_cache(format)) {
    Cache::Options o;
    o.progress = ns.flag("progress");
    // Set only when a wait was asked for, so that otherwise the default in Options stays in force.
    if (self.lock_wait) o.lock_wait = double(*self.lock_wait);
    o.iec = ns.flag("iec");
    cache = Cache::open(manifest, o);
    // A borrowed pointer: `cache` owns the object and destroys it when this function ends, while
    // the archive lives on in the context. Both ways out therefore reset it.
    archive.cache = cache.get();
  }

  ListArchive la;
  la.name = archive.name;
  la.fpr = archive.fpr();
  la.fetch = [&archive](const std::string& id) {
    // Uses the archive's pipeline with a single id, so exactly one result is expected; an empty
    // cursor is a broken assumption, not a missing chunk.
    auto cursor = archive.pipeline.fetch_many({id});
    std::optional<std::string> data = cursor();
    ZELK_CHECK(data.has_value(), "fetch_many ended early");
    return std::move(*data);
  };
  if (cache) {
    la.refcount = [c = cache.get()](const std::string& id) -> uint64_t {
      // An id the index does not know is shown with a count of 0 instead of failing the listing.
      auto e = c->chunk_index().get(id);
      return e ? e->refcount : 0;
    };
  }
  ItemFormatter formatter(la, format, json_lines);
  const bool with_chunks = format_reads_chunks(format);
  try {
    auto next = archive.iter_items([&matcher](const Item& it) { return matcher.match(it.path()); });
    while (std::optional<Item> item = next()) std::cout << formatter.format_item(list_item_of(std::move(*item), with_chunks));
    // Flushed inside the try block, so that an output error raised this late still goes through
    // the cleanup below.
    std::cout.flush();
  } catch (...) {
    archive.cache = nullptr;
    if (cache) {
      try {
        cache->rollback();
        cache->close();
      } catch (const Exception&) {
        // The failure that ended the listing is the one to report.
      }
    }
    // The inner handler has ended by now, so this rethrows the failure of the listing and not one
    // from the rollback.
    throw;
  }
  archive.cache = nullptr;
  if (cache) cache->close();
  return self.exit_code;
}

void build_parser_list(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "list", {"", "List archive contents", command_epilog(epilog_text()), false, "list archive contents", {}});
  p.add_argument({"--short"}, Arg().dest("short").store_true().help("only print file/directory names, nothing else"));
  p.add_argument({"--format"}, Arg().metavar("FORMAT").dest("format")
                                   .help("specify format for file listing (default: \"{mode} {user:6} {group:6} "
                                         "{size:8} {mtime} {path}{extra}{NL}\")"));
  p.add_argument({"--json-lines"}, Arg().dest("json_lines").store_true()
                                       .help("Format output as JSON Lines. The form of ``--format`` is ignored, but "
                                             "keys used in it are added to the JSON output. Some keys are always "
                                             "present. Note: JSON can only represent text."));
  // Declared before `paths`, so the first positional argument is the archive and the remaining
  // ones select items in it.
  p.add_argument({"name"}, Arg().metavar("NAME").type(archivename_type()).help("specify the archive name"));
  p.add_argument({"paths"}, Arg().metavar("PATH").nargs(argparse::Nargs::any()).extend()
                                .help("paths to list; patterns are supported"));
  define_exclusion_group(p);
  // The nesting matters: the repository is opened first and the archive inside it, and do_list
  // expects both in the context.
  set_handler(p, "list", as_command(with_repository(command_declaration("list"), with_archive(do_list))));
}

}  // namespace zelk
