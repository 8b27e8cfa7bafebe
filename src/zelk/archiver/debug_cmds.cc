/*
 * Registers the debug subcommands and carries them out: dumping, searching, fetching, storing and
 * deleting repository objects at a low level. build_parser_debug ties each subcommand to a
 * handler, and apart from info and convert-profile these pass through repo_handler, so they run
 * with a repository already in the command context. Commands that show plaintext fetch an object
 * by id, decode it with a RepoObj and hand the result to write_output or to ObjectSearch. The
 * RepoObj comes from the manifest or, where a damaged manifest must not matter, from a key
 * identified on some stored object. Status lines and dumped data can share standard output, so
 * buffered text is flushed before raw writes to a descriptor.
 */
#include "zelk/archiver/debug_cmds.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/formatters.h"
#include "zelk/cache.h"
#include "zelk/constants.h"
#include "zelk/crypto/low_level.h"
#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/profiler.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/sysinfo.h"
#include "zelk/helpers/text.h"
#include "zelk/loggedio.h"
#include "zelk/manifest.h"
#include "zelk/platform/base.h"
#include "zelk/platform/os.h"
#include "zelk/remote.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

// Flushes after each line, so progress shows at once and stays in order with data that other code
// writes straight to the descriptor.
void print_line(const std::string& s) {
  std::cout << s << '\n';
  std::cout.flush();
}

// A file in the current directory (or standard output for "-"), written whole.
void write_output(const std::string& path, std::string_view data) {
  // The write below goes to the descriptor and bypasses the stream buffer; with "-" as the path,
  // text still buffered here would otherwise come out after the data.
  std::cout.flush();
  DashFile f = dash_open(path, "wb");
  os::write_all(f.fd(), data);
  f.close();
}

// A file argument that the parser opens ("-": standard input or output), so that a file that
// cannot be opened is a usage error of that argument, reported before the command starts.
struct ParsedFile {
  // The path as typed on the command line, kept so that later read and write errors can be tied to
  // it.
  std::string name;
  DashFile file;
};

// The parsed value is a shared_ptr because std::any accepts only copyable types, and a shared_ptr
// is copyable whatever DashFile permits. The handler has to ask the namespace for exactly
// std::shared_ptr<ParsedFile>.
argparse::TypeFn file_type(std::string mode) {
  return {"FileType", [mode](const std::string& path) -> std::any {
            try {
              return std::make_shared<ParsedFile>(ParsedFile{path, dash_open(path, mode)});
            } catch (const OSError& e) {
              // Just OSError becomes an argument error; any other exception passes through
              // unchanged.
              throw ArgumentTypeError("can't open " + repr_text(path) + ": " + e.get_message());
            }
          }};
}

// The format must consume exactly one unsigned long long: "%06llu" with 7 gives "000007". The
// width is a minimum, so larger numbers are not cut, and the 20 digits of the largest 64-bit value
// still fit the buffer.
std::string numbered(const char* fmt, uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long long>(n));
  return buf;
}

// Puts the indent before each line and keeps the line breaks: "a\nb" with four blanks becomes "
// a\n    b". An empty text yields the indent alone.
std::string join_lines(const std::string& text, const std::string& indent) {
  std::string out;
  size_t start = 0;
  // The comparison includes the end position, so a text that ends in a newline still gets its
  // last, empty line, which consists of the indent.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += indent + line;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// A map of decoded MessagePack made JSON-ready, as a document indented by four more blanks.
std::string indented_json(const Value& v) { return join_lines(json_document(v), "    "); }

// Shared by the manifest, the archive metadata and the item stream, so that the maps in these
// dumps are decoded under the same setting.
UnpackOptions dump_unpack_options() {
  UnpackOptions o;
  o.stable_maps = true;
  return o;
}

// The key of a repository found from any of its objects (no manifest needed, though its key
// class comes first when there is one); null for an empty repository.
std::unique_ptr<Key> identify_key_from_objects(RepositoryInterface& repository) {
  // One id is enough, since the key is worked out from a single stored object. The caller must
  // keep the returned key alive as long as the RepoObj built on its raw pointer.
  auto ids = repository.list(1);
  if (ids.empty()) return nullptr;
  return key_factory_any_object(repository, repository.get(ids[0]));
}

// The live objects in on-disk order, in batches of LIST_SCAN_LIMIT (local or remote store).
class LiveObjects {
 public:
  // Keeps a reference, so the RepositoryRef has to outlive the scan.
  explicit LiveObjects(RepositoryRef& repo) : repo_(repo) {}
  // Each call resumes from the state the previous scan returned. An empty result means the end, so
  // callers loop until they get one; after that, further calls return empty without scanning
  // again.
  std::vector<std::string> next_batch() {
    if (done_) return {};
    std::vector<std::string> ids;
    // The two stores have different state types, hence one field for each; a given RepositoryRef
    // uses the same branch throughout the loop, with the local store preferred.
    if (repo_.local) {
      auto [batch, state] = repo_.local->scan(LIST_SCAN_LIMIT, local_state_);
      local_state_ = state;
      ids = std::move(batch);
    } else if (repo_.remote) {
      auto [batch, state] = repo_.remote->scan(LIST_SCAN_LIMIT, remote_state_);
      remote_state_ = std::move(state);
      ids = std::move(batch);
    } else {
      throw Error("This repository cannot be scanned.");
    }
    if (ids.empty()) done_ = true;
    return ids;
  }

 private:
  RepositoryRef& repo_;
  // Empty before the first local scan, which therefore starts without a resume position.
  std::optional<Repository::ScanState> local_state_;
  Value remote_state_;
  bool done_ = false;
};

// For commands that read segment files or internal tables, which the repository interface used
// elsewhere does not offer. The second argument names the command at the start of the error
// message.
Repository& local_store(RepositoryRef& repo, const char* what) {
  if (!repo.local) throw Error(std::string(what) + " needs direct access to the repository's files: a local repository.");
  return *repo.local;
}

// Builds one result line that shows the same three pieces twice, first as hex and then as quoted
// bytes. For "a", "b" and "c" the hex half reads "61 62 63".
std::string finding(const std::string& info, std::string_view before, std::string_view term, std::string_view after) {
  return info + ": " + bin_to_hex(before) + " " + bin_to_hex(term) + " " + bin_to_hex(after) + " == " +
         repr_bytes(before) + " " + repr_bytes(term) + " " + repr_bytes(after) + "\n";
}

// ---- handlers ---------------------------------------------------------------

int do_debug_info(Archiver&, Namespace&) {
  std::cout << sysinfo();
  platform::ProcessId pid = platform::get_process_id();
  print_line("Process ID: (" + repr_text(pid.host) + ", " + std::to_string(pid.pid) + ", " +
             std::to_string(pid.thread) + ")");
  return EXIT_SUCCESS_;
}

// Writes each chunk of the archive's item stream to its own file in the current directory, decoded
// but not unpacked. The running number comes first in the name, as in "000003_<id>.items", so
// sorting by name restores stream order. That order matters because one item may begin in one
// chunk and end in the next.
int do_debug_dump_archive_items(Archiver&, Namespace& ns, CommandContext& ctx) {
  Manifest& manifest = manifest_of(ctx);
  Archive archive(manifest, ns.get<std::string>("name"));
  std::vector<std::string> ids;
  if (archive.metadata.has_items())
    for (const auto& v : archive.metadata.items()) ids.push_back(v.as_bytes().data);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string cdata = manifest.repository->get(ids[i]);
    auto [meta, data] = manifest.repo_objs->parse(ids[i], cdata);
    std::string filename = numbered("%06llu", i) + "_" + bin_to_hex(ids[i]) + ".items";
    print_line("Dumping " + filename);
    write_output(filename, data);
  }
  print_line("Done.");
  return EXIT_SUCCESS_;
}

// Reads the raw manifest entry and metadata rather than going through Archive, so the dump shows
// the fields as they are stored. The whole document is built in memory and the output is opened
// last, so an error while reading leaves the output path untouched.
int do_debug_dump_archive(Archiver&, Namespace& ns, CommandContext& ctx) {
  Manifest& manifest = manifest_of(ctx);
  RepositoryInterface& repository = *manifest.repository;
  const std::string name = ns.get<std::string>("name");
  // Stays none when no manifest key equals the name, which is how an unknown archive is recognised
  // below.
  Value entry;
  for (const auto& [k, v] : manifest.archives.get_raw_dict())
    if (k.is_str() && k.as_str() == name) entry = v;
  if (entry.is_none()) throw Archive::DoesNotExist(name);
  std::string archive_id;
  for (const auto& [k, v] : entry.as_map())
    if (k.is_str() && k.as_str() == "id" && v.is_bytes()) archive_id = v.as_bytes().data;
  auto [meta_unused, meta_data] = manifest.repo_objs->parse(archive_id, repository.get(archive_id));
  Value meta = unpackb(meta_data, dump_unpack_options());
  if (meta.kind() != Value::Kind::Map) throw IntegrityError("archive metadata is not a map");

  // The outer object is put together as text, which fixes the order of its four keys and lets
  // items be appended one at a time.
  std::string out = "{\n";
  out += "    " + json_quote("_name") + ": " + json_quote(name) + ",\n";
  out += "    " + json_quote("_manifest_entry") + ":\n" + indented_json(prepare_dump_dict(entry)) + ",\n";
  out += "    " + json_quote("_meta") + ":\n" + indented_json(prepare_dump_dict(meta)) + ",\n";
  out += "    " + json_quote("_items") + ": [\n";

  // Item ids are reached through two levels: item_ptrs lists chunks, and each of those holds a
  // packed list of item chunk ids. Two pointers to lists of three ids give six entries here, in
  // stream order.
  std::vector<std::string> item_ids;
  for (const auto& [k, v] : meta.as_map()) {
    // Other metadata keys are skipped, as is an item_ptrs value that is not a list. If nothing
    // qualifies, item_ids stays empty and the dump has an empty "_items" array.
    if (!(k.is_str() && k.as_str() == "item_ptrs") || v.kind() != Value::Kind::List) continue;
    for (const auto& ptr : v.as_list()) {
      if (!ptr.is_bytes()) throw IntegrityError("archive item_ptrs entry is not an id");
      auto [m, d] = manifest.repo_objs->parse(ptr.as_bytes().data, repository.get(ptr.as_bytes().data));
      Value ids = unpackb(d);
      if (ids.kind() != Value::Kind::List) throw IntegrityError("archive item_ptrs chunk is not a list");
      for (const auto& id : ids.as_list()) {
        if (!id.is_bytes()) throw IntegrityError("archive item_ptrs chunk holds a non-id");
        item_ids.push_back(id.as_bytes().data);
      }
    }
  }
  // One unpacker serves all the chunks, because chunk borders need not match item borders. An item
  // whose first half ends one chunk is held back and comes out once the next chunk has been fed.
  Unpacker unpacker(dump_unpack_options());
  bool first = true;
  auto drain = [&] {
    while (auto item = unpacker.next()) {
      // The comma goes before each item except the first, so no trailing comma is left, which JSON
      // would reject.
      if (!first) out += ",\n";
      first = false;
      // prepare_dump_dict is applied to maps; an item of another kind is printed as it was
      // decoded.
      out += indented_json(item->kind() == Value::Kind::Map ? prepare_dump_dict(*item) : *item);
    }
  };
  for (const auto& id : item_ids) {
    auto [m, d] = manifest.repo_objs->parse(id, repository.get(id));
    unpacker.feed(d);
    drain();
  }
  out += "\n    ]\n}\n";
  write_output(ns.get<std::string>("path"), out);
  return EXIT_SUCCESS_;
}

// Fetches and decodes the manifest object again instead of printing the loaded Manifest, so the
// output reflects the stored fields. The loaded one supplies just the repository and the decoder.
int do_debug_dump_manifest(Archiver&, Namespace& ns, CommandContext& ctx) {
  Manifest& manifest = manifest_of(ctx);
  std::string cdata = manifest.repository->get(MANIFEST_ID());
  auto [meta, data] = manifest.repo_objs->parse(MANIFEST_ID(), cdata);
  Value m = unpackb(data, dump_unpack_options());
  if (m.kind() != Value::Kind::Map) throw IntegrityError("manifest is not a map");
  write_output(ns.get<std::string>("path"), json_document(prepare_dump_dict(m)) + "\n");
  return EXIT_SUCCESS_;
}

// Supplies the tag part of file names in a --ghost dump. Both put variants share one name, and an
// unrecognised tag keeps its number after "tag".
std::string tag_name(uint8_t tag) {
  switch (tag) {
    case TAG_PUT:
    case TAG_PUT2: return "put";
    case TAG_DELETE: return "del";
    case TAG_COMMIT: return "commit";
  }
  return "tag" + std::to_string(tag);
}

// Without --ghost this dumps live objects through the repository interface, local or remote, with
// names like "00000000_<id>.obj". With --ghost it walks the local segment log entry by entry, and
// names gain segment, offset and tag, as in "00000005_12_340_put_<id>.obj". --segment and --offset
// are read in the second mode only.
int do_debug_dump_repo_objs(Archiver&, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  uint64_t n = 0;
  auto dump = [&](std::optional<uint64_t> segment, std::optional<uint64_t> offset, std::optional<std::string> tag,
                  std::optional<std::string> id, std::string_view data) {
    // The counter goes up with each file, so names stay distinct even when the log holds several
    // entries for one id.
    std::string filename = numbered("%08llu", n++);
    if (segment) filename += "_" + std::to_string(*segment);
    if (offset) filename += "_" + std::to_string(*offset);
    if (tag) filename += "_" + *tag;
    if (id) filename += "_" + bin_to_hex(*id);
    filename += ".obj";
    print_line("Dumping " + filename);
    write_output(filename, data);
  };
  if (!ns.flag("ghost")) {
    // A null key means there are no objects, so the command goes straight to "Done."
    std::unique_ptr<Key> key = identify_key_from_objects(*repo.access);
    if (key) {
      RepoObj repo_objs(key.get());
      LiveObjects scan(repo);
      for (auto ids = scan.next_batch(); !ids.empty(); ids = scan.next_batch())
        for (const auto& id : ids) {
          auto [meta, data] = repo_objs.parse(id, repo.access->get(id));
          dump(std::nullopt, std::nullopt, std::nullopt, id, data);
        }
    }
  } else {
    Repository& store = local_store(repo, "dump-repo-objs --ghost");
    // The key is taken from the first put entry in the log, not from the list of live objects, so
    // this works even when every object has been deleted. The search ignores --segment and
    // --offset: a limit that selects only deletes or commits does no harm, and a limited range of
    // puts can still be decoded.
    std::unique_ptr<Key> key;
    {
      auto all = store.scan_low_level();
      while (auto e = all.next())
        if ((e->tag == TAG_PUT || e->tag == TAG_PUT2) && e->data) {
          key = key_factory_any_object(*repo.access, *e->data);
          break;
        }
    }
    // Stays empty when the log has no put entry with data. Deletes and commits can still be dumped
    // then, as they need no decoding.
    std::optional<RepoObj> repo_objs;
    if (key) repo_objs.emplace(key.get());
    // An option that was not given becomes nullopt, meaning no limit. The cast cannot wrap,
    // because the parser has already refused negative numbers.
    auto opt_u64 = [&](const char* k) -> std::optional<uint64_t> {
      if (!ns.present(k)) return std::nullopt;
      return static_cast<uint64_t>(ns.get<int64_t>(k));
    };
    auto entries = store.scan_low_level(opt_u64("segment"), opt_u64("offset"));
    while (auto e = entries.next()) {
      if (e->tag == TAG_PUT || e->tag == TAG_PUT2) {
        // The first pass looked for a put with data from the start of the log, so finding none
        // there and then meeting one here would mean the two scans disagree.
        ZELK_CHECK(repo_objs.has_value() && e->id && e->data, "an object entry without key, id or data");
        auto [meta, data] = repo_objs->parse(*e->id, *e->data);
        dump(e->segment, e->offset, tag_name(e->tag), e->id, data);
      } else if (e->tag == TAG_DELETE) {
        // Deletes and the entries handled below carry no object data, so their files are empty and
        // the name alone holds the information.
        dump(e->segment, e->offset, tag_name(e->tag), e->id, {});
      } else {
        dump(e->segment, e->offset, tag_name(e->tag), std::nullopt, {});
      }
    }
  }
  print_line("Done.");
  return EXIT_SUCCESS_;
}

// The term is checked before any object is read, and a bad one ends the command with an error
// status. The counter i runs across batches from 0 and appears in the results as the object's
// position in the scan.
int do_debug_search_repo_objs(Archiver& self, Namespace& ns, CommandContext& ctx) {
  std::optional<std::string> term = parse_search_term(ns.get<std::string>("wanted"));
  if (!term) {
    self.print_error("search term needs to be hex:123abc or str:foobar style");
    return EXIT_ERROR;
  }
  RepositoryRef& repo = repository_of(ctx);
  std::unique_ptr<Key> key = identify_key_from_objects(*repo.access);
  if (key) {
    RepoObj repo_objs(key.get());
    ObjectSearch search(*term);
    LiveObjects scan(repo);
    size_t i = 0;
    for (auto ids = scan.next_batch(); !ids.empty(); ids = scan.next_batch())
      for (const auto& id : ids) {
        auto [meta, data] = repo_objs.parse(id, repo.access->get(id));
        // Every object has to be fed, in scan order and to the same ObjectSearch, because each
        // call also compares with the end of the object before it. That holds across batches too.
        std::string found = search.feed(i, id, data);
        if (!found.empty()) {
          std::cout << found;
          std::cout.flush();
        }
        ++i;
        if (i % 10000 == 0) print_line(std::to_string(i) + " objects processed.");
      }
  }
  print_line("Done.");
  return EXIT_SUCCESS_;
}

// Writes the object's bytes as the repository returns them, with no decoding. An invalid or
// unknown id is reported on standard output and the command still returns success; in both cases
// the output file is not opened.
int do_debug_get_obj(Archiver&, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  const std::string text = ns.get<std::string>("id");
  std::optional<std::string> id = parse_object_id(text);
  if (!id) {
    print_line("object id " + text + " is invalid.");
    return EXIT_SUCCESS_;
  }
  std::string data;
  try {
    data = repo.access->get(*id);
  } catch (const Repository::ObjectNotFound&) {
    print_line("object " + text + " not found.");
    return EXIT_SUCCESS_;
  }
  write_output(ns.get<std::string>("path"), data);
  print_line("object " + text + " fetched.");
  return EXIT_SUCCESS_;
}

// The id is the digest of the file's own bytes, so files with equal content map to the same id.
// The commit follows the loop: if a later file cannot be read, the exception skips it, although
// "put." was already printed for earlier ones.
int do_debug_put_obj(Archiver&, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  for (const auto& path : ns.strings("paths_to_put")) {
    std::string data = read_user_file(path);
    std::string id = low_level::sha256(data);
    repo.access->put(id, data, true);
    print_line("object " + bin_to_hex(id) + " put.");
  }
  repo.access->commit(false);
  return EXIT_SUCCESS_;
}

// The client's cache no longer counts as in step with the repository: the next command that
// opens it resynchronises it instead of trusting chunk entries of objects deleted here.
void mark_cache_out_of_sync(RepositoryInterface& repository, std::optional<double> lock_wait) {
  CacheConfig config(repository, std::nullopt, lock_wait);
  // Without a cache for this repository on this client there is nothing to mark.
  if (!config.exists()) return;
  config.open();
  // The id is cleared both in the loaded field and in the stored settings, so the two agree when
  // the file is saved.
  config.manifest_id.clear();
  config.set("cache", "manifest", "");
  // The integrity data names the manifest it was written with; it stays valid for the
  // unchanged cache files, so it follows the emptied id.
  for (auto& [section, kv] : config.ini())
    if (section == "integrity")
      for (auto& [k, v] : kv)
        if (k == "manifest") v.clear();
  config.save();
  config.close();
}

// Bad and unknown ids are reported and skipped, so one of them does not stop the rest. The commit
// and the cache update take place only if at least one object was deleted.
int do_debug_delete_obj(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  bool modified = false;
  for (const auto& text : ns.strings("ids")) {
    std::optional<std::string> id = parse_object_id(text);
    if (!id) {
      print_line("object id " + text + " is invalid.");
      continue;
    }
    try {
      repo.access->delete_(*id, true);
      modified = true;
      print_line("object " + text + " deleted.");
    } catch (const Repository::ObjectNotFound&) {
      print_line("object " + text + " not found.");
    }
  }
  if (modified) {
    // The commit comes before the cache is marked. If it throws, the cache keeps its manifest id,
    // in line with deletions that did not take effect.
    repo.access->commit(false);
    std::optional<double> lw;
    if (self.lock_wait) lw = double(*self.lock_wait);
    mark_cache_out_of_sync(*repo.access, lw);
  }
  print_line("Done.");
  return EXIT_SUCCESS_;
}

// Answers from the client's chunk index and not from the repository, so an object that exists
// there but is not indexed is reported as not found.
int do_debug_refcount_obj(Archiver&, Namespace& ns, CommandContext& ctx) {
  ChunkIndex& chunks = cache_of(ctx).chunk_index();
  for (const auto& text : ns.strings("ids")) {
    std::optional<std::string> id = parse_object_id(text);
    if (!id) {
      print_line("object id " + text + " is invalid.");
      continue;
    }
    auto e = chunks.get(*id);
    if (e)
      print_line("object " + text + " has " + std::to_string(e->refcount) + " referrers [info from chunks cache].");
    else
      print_line("object " + text + " not found [info from chunks cache].");
  }
  return EXIT_SUCCESS_;
}

// Copies the repository's internal tables into JSON form inside a transaction that is always
// rolled back, so the dump commits nothing.
int do_debug_dump_hints(Archiver&, Namespace& ns, CommandContext& ctx) {
  Repository& store = local_store(repository_of(ctx), "dump-hints");
  std::string doc;
  try {
    // The tables are read from an open transaction; one is prepared for the current transaction id
    // unless one is already active.
    if (!store.transaction_active()) store.prepare_txn(store.get_transaction_id());
    Value::Map segments, compact, shadow;
    for (const auto& [seg, n] : store.segments()) segments.emplace_back(Value(std::to_string(seg)), Value(n));
    for (const auto& [seg, n] : store.compact_map()) compact.emplace_back(Value(std::to_string(seg)), Value(n));
    // Ids are binary and JSON keys must be text, hence the hex form; segment numbers become
    // decimal strings above for the same reason.
    for (const auto& [id, segs] : store.shadow_index()) {
      Value::List l;
      for (uint64_t s : segs) l.emplace_back(s);
      shadow.emplace_back(Value(bin_to_hex(id)), Value(std::move(l)));
    }
    Value::Map hints;
    hints.emplace_back(Value("segments"), Value(std::move(segments)));
    hints.emplace_back(Value("compact"), Value(std::move(compact)));
    hints.emplace_back(Value("storage_quota_use"), Value(store.storage_quota_use()));
    hints.emplace_back(Value("shadow_index"), Value(std::move(shadow)));
    doc = json_document_ordered(Value(std::move(hints))) + "\n";
  } catch (...) {
    // Any failure while the tables are being read also has to end the transaction before the
    // exception travels on.
    store.rollback();
    throw;
  }
  // The text is complete by now, so the tables are no longer needed. Rolling back before the
  // output is written means that a failed write cannot leave the transaction open.
  store.rollback();
  write_output(ns.get<std::string>("path"), doc);
  return EXIT_SUCCESS_;
}

// Both files were already opened by the parser through file_type, so a path that cannot be opened
// never gets this far. The input is read whole and converted before the first output byte is
// written.
int do_debug_convert_profile(Archiver&, Namespace& ns) {
  auto input = ns.get<std::shared_ptr<ParsedFile>>("input");
  auto output = ns.get<std::shared_ptr<ParsedFile>>("output");
  std::string data;
  naming_file(input->name, [&] {
    // Reads in parts of up to 65536 bytes; an empty part marks the end of the input.
    for (std::string part; !(part = os::read_up_to(input->file.fd(), 65536)).empty();) data += part;
  });
  profiler::Profile p = profiler::from_msgpack(data);
  std::cout.flush();
  naming_file(output->name, [&] { os::write_all(output->file.fd(), profiler::to_native(p)); });
  input->file.close();
  output->file.close();
  return EXIT_SUCCESS_;
}

// ---- parser ----------------------------------------------------------------

const char* const kGroupEpilog = R"(
These commands are not intended for normal use and potentially very
dangerous if used incorrectly.

They exist to improve debugging capabilities without direct system access, e.g.
in case you ever run into some severe malfunction. Use them only if you know
what you are doing or if a trusted developer tells you what to do.
)";

// Shown with the commands whose files hold decoded content: the archive, manifest and repository
// object dumps. get-obj has its own text, since it writes objects as stored.
const char* const kUnencrypted = R"(
The files this command writes hold decrypted, decompressed repository data in
the clear: keep them as safe as the data you back up, and remove them when you
are done.
)";

// Text such as "abc" fails as an invalid number, while "-1" is a number and gets the message about
// the range; 0 is accepted. The handler reads the value back as int64_t.
argparse::TypeFn non_negative_int() {
  return {"int", [](const std::string& s) -> std::any {
            auto v = parse_int(s);
            if (!v) throw ValueError("invalid literal for int()");
            if (*v < 0) throw ArgumentTypeError("A non-negative number is required: " + s);
            return *v;
          }};
}

// The one help text serves as both the description and the short listing entry. Without an epilog
// an empty function is passed in place of a generator.
ArgumentParser& sub(argparse::SubParsers& subs, ParserBuildContext& ctx, const std::string& name,
                    const std::string& help, const char* epilog = nullptr) {
  return subs.add_parser(name, {"", help, epilog ? command_epilog(epilog) : std::function<std::string()>{}, false,
                                help, {&ctx.common_parser}});
}

// The name selects the command's declaration, which with_repository uses to set up the context, so
// it has to be the full form, such as "debug get-obj", as given to set_handler.
CommandFunc repo_handler(const std::string& name, RepoCommandFunc f) {
  return as_command(with_repository(command_declaration(name), std::move(f)));
}

}  // namespace

// ---- search helpers ------------------------------------------------------------

std::optional<std::string> parse_search_term(std::string_view term) {
  // Remains empty for an unknown prefix, bad hex digits or invalid UTF-8, so these share one
  // refusal below. "hex:4142" and "str:AB" both give the bytes "AB".
  std::optional<std::string> bytes;
  if (term.starts_with("hex:")) {
    bytes = hex_to_bin(term.substr(4));
  } else if (term.starts_with("str:")) {
    std::string_view text = term.substr(4);
    // Text that does not encode as UTF-8 (bytes the command line could not decode) is refused.
    if (is_valid_utf8(text)) bytes = std::string(text);
  }
  // An empty term must not reach ObjectSearch::feed: its counting loop advances by the term's
  // length and would never end.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> parse_object_id(std::string_view text) {
  // 64 hex digits make a 32-byte id. Checking the length first refuses shortened ids that are
  // valid hex but could not name an object.
  if (text.size() != 64) return std::nullopt;
  return hex_to_bin(text);
}

// Returns up to two result lines for one object: the first match that crosses over from the
// previous object, then the first match inside this one. It also stores the end of this object for
// the next call, so the result depends on the order of calls.
std::string ObjectSearch::feed(size_t i, const std::string& id, const std::string& data) {
  const size_t L = term_.size();
  const size_t ctx = 32;
  std::string out;
  // A one-byte term cannot span two objects, and an empty previous id means this is the first
  // call.
  if (L > 1 && !prev_id_.empty()) {
    // An occurrence across the boundary starts within the last L-1 bytes of the previous
    // plaintext and ends within the first L-1 bytes of this one.
    std::string_view ptail(prev_tail_);
    // With a four-byte term, three bytes are taken from each side. The term fits into neither side
    // alone, so a match in the joined six bytes must cross the boundary. A shorter tail is used
    // whole.
    std::string_view narrow_prev = ptail.substr(ptail.size() > L - 1 ? ptail.size() - (L - 1) : 0);
    std::string narrow = std::string(narrow_prev) + data.substr(0, L - 1);
    if (narrow.find(term_) != std::string::npos) {
      // The wider text adds up to 32 bytes of context on both sides. The search starts where the
      // narrow part begins, which skips matches lying wholly in the previous object. With a
      // four-byte term and a full 35-byte tail, from is 32; "ab" ending the tail and "cd" opening
      // this object put "abcd" at 33. The search cannot fail, as the narrow text is contained in
      // the wide one from that point.
      std::string wide = prev_tail_ + data.substr(0, L - 1 + ctx);
      size_t from = prev_tail_.size() - narrow_prev.size();
      size_t pos = wide.find(term_, from);
      std::string_view w(wide);
      size_t b = pos > ctx ? pos - ctx : 0;
      out += finding(std::to_string(i) + " " + bin_to_hex(prev_id_) + " | " + bin_to_hex(id), w.substr(b, pos - b),
                     term_, w.substr(pos + L, ctx));
    }
  }
  size_t first = data.find(term_);
  if (first != std::string::npos) {
    size_t count = 0;
    // Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and 2 and counts as two.
    for (size_t p = first; p != std::string::npos; p = data.find(term_, p + L)) ++count;
    std::string_view d(data);
    // Clips the leading context at the start of the data: a match at 10 shows 10 bytes before it,
    // one at 50 shows the bytes from 18 on.
    size_t b = first > ctx ? first - ctx : 0;
    out += finding(std::to_string(i) + " " + bin_to_hex(id) + " #" + std::to_string(count), d.substr(b, first - b),
                   term_, d.substr(first + L, ctx));
  }
  prev_id_ = id;
  // L - 1 bytes are needed to detect a crossing match and ctx more to show what precedes it, so a
  // four-byte term keeps 35. The tail is replaced each time and thus covers just the object
  // before.
  size_t keep = L - 1 + ctx;
  prev_tail_ = data.size() > keep ? data.substr(data.size() - keep) : data;
  return out;
}

// The destination names given here are the keys the handlers read from the namespace, so both have
// to change together.
void build_parser_debug(ParserBuildContext& ctx) {
  ArgumentParser& debug = ctx.subparsers.add_parser(
      "debug", {"", "These commands are not intended for normal use and potentially very dangerous if used incorrectly.",
                command_epilog(kGroupEpilog), false, "debugging command (not intended for normal use)",
                {&ctx.mid_common_parser}});
  set_group_fallback(debug);
  auto& subs = debug.add_subparsers("required arguments", "", "<command>");

  ArgumentParser& info = sub(subs, ctx, "info", "show system infos for debugging / bug reports (debug)");
  set_handler(info, "debug info", do_debug_info);

  ArgumentParser& items = sub(subs, ctx, "dump-archive-items", "dump archive items (metadata) (debug)", kUnencrypted);
  items.add_argument({"name"}, Arg().metavar("NAME").help("specify the archive name"));
  set_handler(items, "debug dump-archive-items",
              repo_handler("debug dump-archive-items", do_debug_dump_archive_items));

  ArgumentParser& arch = sub(subs, ctx, "dump-archive", "dump decoded archive metadata (debug)", kUnencrypted);
  arch.add_argument({"name"}, Arg().metavar("NAME").help("specify the archive name"));
  arch.add_argument({"path"}, Arg().metavar("PATH").help("file to dump data into"));
  set_handler(arch, "debug dump-archive", repo_handler("debug dump-archive", do_debug_dump_archive));

  ArgumentParser& man = sub(subs, ctx, "dump-manifest", "dump decoded repository metadata (debug)", kUnencrypted);
  man.add_argument({"path"}, Arg().metavar("PATH").help("file to dump data into"));
  set_handler(man, "debug dump-manifest", repo_handler("debug dump-manifest", do_debug_dump_manifest));

  ArgumentParser& objs = sub(subs, ctx, "dump-repo-objs", "dump repo objects (debug)", kUnencrypted);
  objs.add_argument({"--ghost"}, Arg().dest("ghost").store_true()
                                     .help("dump all segment file contents, including deleted/uncommitted objects "
                                           "and commits."));
  // The type must stay in step with the handler, which casts the value to unsigned and relies on
  // negatives being refused here.
  objs.add_argument({"--segment"}, Arg().metavar("SEG").dest("segment").type(non_negative_int())
                                       .help("used together with --ghost: limit processing to given segment."));
  objs.add_argument({"--offset"}, Arg().metavar("OFFS").dest("offset").type(non_negative_int())
                                      .help("used together with --ghost: limit processing to given offset."));
  set_handler(objs, "debug dump-repo-objs", repo_handler("debug dump-repo-objs", do_debug_dump_repo_objs));

  ArgumentParser& search = sub(subs, ctx, "search-repo-objs", "search repo objects (debug)");
  // Kept as plain text: the handler checks the form, so a bad term is reported by the command
  // itself and not as a usage error.
  search.add_argument({"wanted"}, Arg().metavar("WANTED")
                                      .help("term to search the repo for, either hex:1234abcd (hex digits) or "
                                            "str:text (a UTF-8 string)"));
  set_handler(search, "debug search-repo-objs", repo_handler("debug search-repo-objs", do_debug_search_repo_objs));

  ArgumentParser& get = sub(subs, ctx, "get-obj", "get object from repository (debug)",
                            "\nThe object is written as it is stored (encrypted where the repository is).\n");
  get.add_argument({"id"}, Arg().metavar("ID").help("hex object ID to get from the repo"));
  get.add_argument({"path"}, Arg().metavar("PATH").help("file to write object data into"));
  set_handler(get, "debug get-obj", repo_handler("debug get-obj", do_debug_get_obj));

  ArgumentParser& put = sub(subs, ctx, "put-obj", "put object to repository (debug)",
                            "\nThe files' bytes are stored as they are, unencrypted and uncompressed, under the\n"
                            "SHA-256 digest of each file: anyone with access to the repository can read them.\n");
  put.add_argument({"paths_to_put"}, Arg().metavar("PATH").nargs(argparse::Nargs::at_least_one())
                                         .help("file(s) to read and create object(s) from"));
  set_handler(put, "debug put-obj", repo_handler("debug put-obj", do_debug_put_obj));

  ArgumentParser& del = sub(subs, ctx, "delete-obj", "delete object from repository (debug)");
  del.add_argument({"ids"}, Arg().metavar("IDs").nargs(argparse::Nargs::at_least_one())
                                .help("hex object ID(s) to delete from the repo"));
  set_handler(del, "debug delete-obj", repo_handler("debug delete-obj", do_debug_delete_obj));

  ArgumentParser& ref = sub(subs, ctx, "refcount-obj", "show refcount for object from repository (debug)");
  ref.add_argument({"ids"}, Arg().metavar("IDs").nargs(argparse::Nargs::at_least_one())
                                .help("hex object ID(s) to show refcounts for"));
  set_handler(ref, "debug refcount-obj", repo_handler("debug refcount-obj", do_debug_refcount_obj));

  ArgumentParser& hints = sub(subs, ctx, "dump-hints", "dump repo hints (debug)");
  hints.add_argument({"path"}, Arg().metavar("PATH").help("file to dump data into"));
  set_handler(hints, "debug dump-hints", repo_handler("debug dump-hints", do_debug_dump_hints));

  ArgumentParser& conv = sub(subs, ctx, "convert-profile", "convert Zelk profile to the native profile format (debug)");
  // These types open both files while the command line is being parsed.
  conv.add_argument({"input"}, Arg().metavar("INPUT").type(file_type("rb")).help("Zelk profile"));
  conv.add_argument({"output"}, Arg().metavar("OUTPUT").type(file_type("wb")).help("Output file"));
  // Registered without repo_handler, because the conversion works on two files and needs no
  // repository.
  set_handler(conv, "debug convert-profile", do_debug_convert_profile);
}

}  // namespace zelk
