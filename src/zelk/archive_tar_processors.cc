/*
 * Turns the members of a tar stream into archive items and passes them to add_item. process_member
 * picks a handler by type, and the handlers share create_helper: it builds the item from the
 * member's header or its metadata record, lets the handler fill in what is special to the type,
 * adds the item and remembers it by name in hlm. Hard links look up their first name there, so
 * members must be processed in stream order. The chunk cache and stats are shared by the handlers.
 * The result is a status letter, "E" for a refused member, or none when there is nothing to
 * report.
 */
#include "zelk/archive_tar_processors.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"
#include "zelk/helpers/time.h"

namespace zelk {

namespace {

// Drops the references an item took, without waiting for the repository.
void release_chunks(ChunkCache& cache, Statistics& stats, const Item& item) {
  // Each list entry stands for one reference, so a chunk listed twice is dropped twice. An item
  // without a list took none.
  if (!item.has_chunks()) return;
  for (const auto& c : item.chunks()) cache.chunk_decref(c.id(), stats, false);
}

// Header seconds in nanoseconds, saturating instead of overflowing, then clamped.
int64_t header_ns(int64_t s) {
  // Times before 1970 become 0. The upper limit is tested before the multiplication, since signed
  // overflow would be undefined; 1600000000 seconds pass both tests and become
  // 1600000000000000000.
  if (s <= 0) return 0;
  if (s > MAX_S) return MAX_NS;
  return safe_ns(int64_t(s * 1000000000LL));
}

}  // namespace

// The counterpart of decode_zelk_item_meta: the item's map is packed with msgpack and then written
// as Base64, because a pax record carries text.
std::string zelk_item_meta(const Item& item) { return base64_encode(packb(item.as_dict())); }

// Undoes the encoding step by step: Base64, msgpack, the check for a map, then Item. A step that
// fails throws an Error with the member's name and the reason, so the caller gets a complete item
// or none.
Item decode_zelk_item_meta(const std::string& text, const std::string& member_name) {
  auto fail = [&](const std::string& why) {
    return Error(percent_format("%s: invalid %s record: %s",
                                {Value(remove_surrogates(member_name)), Value(ZELK_ITEM_META), Value(why)}));
  };
  std::optional<std::string> packed = base64_decode(text);
  if (!packed) throw fail("bad Base64");
  Value v;
  try {
    UnpackOptions o;
    // A record never needs more buffer than its own length; one that decodes to no bytes gets a
    // limit of 1.
    o.max_buffer_size = std::max<size_t>(packed->size(), 1);
    o.max_depth = 16;
    o.stable_maps = true;
    v = unpackb(*packed, o);
  } catch (const UnpackException& e) {
    throw fail(e.get_message());
  }
  // Must come before as_map(), as the text may hold some other well-formed msgpack value such as a
  // number.
  if (v.kind() != Value::Kind::Map) throw fail("not a map");
  Item item;
  try {
    item = Item(v.as_map());
  } catch (const ItemFormatError& e) {
    throw fail(e.get_message());
  }
  // One key that Item does not know refuses the whole record; it is not imported without that key.
  if (!item.unknown_keys().entries.empty()) throw fail("unknown key " + repr_text(item.keys().back()));
  return item;
}

// Reads decimal seconds as nanoseconds: "1.5" gives 1500000000. The value passes through a double,
// which holds present-day times to about a quarter of a microsecond, so the last digits of a finer
// record are lost.
std::optional<int64_t> pax_time_ns(const std::string& text) {
  // Empty text needs its own test: strtod would convert nothing and leave end at the start, which
  // is also the end of the text, and the result would be time 0.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double s = std::strtod(text.c_str(), &end);
  // The end test refuses trailing characters as in "12x". strtod also accepts "inf" and "nan" and
  // returns infinity for numbers too large for a double, which isfinite turns away.
  if (end != text.c_str() + text.size() || !std::isfinite(s)) return std::nullopt;
  return safe_ns(std::trunc(s * 1e9));
}

TarfileObjectProcessors::TarfileObjectProcessors(ChunkCache& cache, Key& key, AddItemFn add_item,
                                                 ProcessFileChunksFn process_file_chunks,
                                                 const ChunkerParams& chunker_params, bool show_progress,
                                                 bool log_json, bool iec, FileStatusPrinter file_status_printer,
                                                 WarningFn warning)
    : cache(cache),
      key(key),
      add_item(std::move(add_item)),
      process_file_chunks(std::move(process_file_chunks)),
      show_progress(show_progress),
      print_file_status(file_status_printer ? std::move(file_status_printer)
                                            : FileStatusPrinter([](const std::string&, const std::string&) {})),
      warning(warning ? std::move(warning) : WarningFn([](const std::string&) {})),
      stats(log_json, iec),
      chunker(get_chunker(chunker_params, key.chunk_seed, false)) {}

// Has three results besides throwing: an item; neither item nor skipped, for a member refused with
// a warning; and skipped, for the root directory. create_helper tells the last two apart. A record
// of another version, or one that cannot be decoded, throws instead of falling back to the header.
TarfileObjectProcessors::MemberItem TarfileObjectProcessors::member_item(const tar::Member& m, mode_t type) {
  const std::string shown = remove_surrogates(m.name);
  // Stored paths are in normal form ("./sub//f" is "sub/f"), the form extract and the mount
  // both place items by. A root directory ("./", "/") is the archive itself: nothing to store.
  auto stored_path = [&](const std::string& path, const std::string& refusal) -> std::optional<std::string> {
    std::optional<std::string> safe = make_member_path_safe(path);
    if (!safe) {
      warning(shown + ": " + refusal);
      return std::nullopt;
    }
    // An empty path is let through for directories alone, which is why the callers below can take
    // it to mean the root.
    if (safe->empty() && type != S_IFDIR) {
      warning(shown + ": refusing a member whose name is empty");
      return std::nullopt;
    }
    return safe;
  };
  if (const std::string* version = m.pax_get(ZELK_ITEM_VERSION)) {
    if (*version != "1")
      throw Error(percent_format("%s: unsupported %s %s (this program reads version 1)",
                                 {Value(shown), Value(ZELK_ITEM_VERSION), Value(repr_text(*version))}));
    const std::string* meta = m.pax_get(ZELK_ITEM_META);
    if (!meta) throw Error(shown + ": " + ZELK_ITEM_VERSION + " without " + ZELK_ITEM_META);
    Item item = decode_zelk_item_meta(*meta, m.name);
    // The record is outside input: its path must stay below the destination, its type
    // must be the member's, and its chunk lists name chunks of another repository.
    const std::string record_path = item.has_path() ? item.path() : std::string();
    const std::string outside = std::string("refusing a ") + ZELK_ITEM_META +
                                " record with a path outside the archive: " + remove_surrogates(record_path);
    // Unlike a member name, a record never has a ".." from our own export: refuse any.
    const std::vector<std::string> elements = path_elements(record_path);
    if (!item.has_path() || std::find(elements.begin(), elements.end(), "..") != elements.end()) {
      warning(shown + ": " + outside);
      return {};
    }
    // Compares the file type bits only, so other permissions in the record are no conflict. If the
    // types differ, the code warns and goes on below with the member's header.
    if (item.has_mode() && (mode_t(item.mode()) & S_IFMT) == type) {
      std::optional<std::string> path = stored_path(record_path, outside);
      if (!path) return {};
      if (path->empty()) return {std::nullopt, true};
      item.set_path(*path);
      // The lists and the size are made anew by the handlers: process_file from the member's data,
      // process_hardlink from the chunks of the first name.
      if (item.has_chunks()) item.del_chunks();
      if (item.has_chunks_healthy()) item.del_chunks_healthy();
      if (item.has_size()) item.del_size();
      return {std::move(item), false};
    }
    warning(shown + ": the file type of its " + ZELK_ITEM_META +
            " record differs from the member's; importing the member's own header");
  }
  std::optional<std::string> path = stored_path(m.name, "refusing a member name with '..' components");
  if (!path) return {};
  if (path->empty()) return {std::nullopt, true};
  Item item;
  item.set_path(*path);
  // Takes the permission bits from the header and the type from the handler: a header mode of 0644
  // with S_IFREG gives 0100644. Type bits in the header's mode are ignored.
  item.set_mode(int64_t((m.mode & 07777) | type));
  item.set_uid(m.uid);
  item.set_gid(m.gid);
  // Set before the pax records are read, so that a valid mtime record replaces it and an invalid
  // one leaves the header's time in place.
  item.set_mtime(header_ns(m.mtime));
  if (!m.uname.empty()) item.set_user(m.uname);
  if (!m.gname.empty()) item.set_group(m.gname);
  for (const char* name : {"atime", "ctime", "mtime"}) {
    const std::string* v = m.pax_get(name);
    if (!v) continue;
    std::optional<int64_t> ns = pax_time_ns(*v);
    if (!ns) {
      warning(shown + ": ignoring the pax " + name + " record " + repr_text(*v) + " (not a finite number)");
      continue;
    }
    item.set(name, Value(*ns));
  }
  return {std::move(item), false};
}

// The order matters: body completes the item before add_item receives it, and remember comes last
// so that a later hard link finds the finished chunk list. If body or add_item throws, the name is
// not remembered.
std::optional<std::string> TarfileObjectProcessors::create_helper(const tar::Member& m,
                                                                  std::optional<std::string> status, mode_t type,
                                                                  const Body& body) {
  MemberItem got = member_item(m, type);
  if (got.skipped) return std::nullopt;
  if (!got.item) return std::string("E");
  body(*got.item);
  add_item(*got.item, true, &stats);
  remember(m, *got.item);
  return status;
}

void TarfileObjectProcessors::remember(const tar::Member& m, const Item& item) {
  // A later member of the same name replaces the earlier one, as on extraction.
  if (item.has_mode() && S_ISREG(mode_t(item.mode()))) {
    // A regular file is remembered by its chunk list alone and other kinds as a whole item;
    // process_hardlink tells the two cases apart by this type. The key is the name as the member
    // gives it, not the cleaned path, because the lookup uses m.linkname unchanged.
    hlm.remember(m.name, item.has_chunks() ? item.chunks() : ChunkList());
  } else {
    hlm.remember(m.name, item);
  }
}

std::optional<std::string> TarfileObjectProcessors::process_dir(const tar::Member& m, const std::string& status,
                                                                mode_t type) {
  return create_helper(m, status, type, [](Item&) {});
}

std::optional<std::string> TarfileObjectProcessors::process_fifo(const tar::Member& m, const std::string& status,
                                                                 mode_t type) {
  return create_helper(m, status, type, [](Item&) {});
}

std::optional<std::string> TarfileObjectProcessors::process_dev(const tar::Member& m, const std::string& status,
                                                                mode_t type) {
  return create_helper(m, status, type, [&](Item& item) {
    // A device number from the metadata record is kept. The header's major and minor are used
    // without a record, and also when the record has no rdev or was passed over because its type
    // differed.
    if (!m.pax_get(ZELK_ITEM_VERSION) || !item.has_rdev())
      item.set_rdev(int64_t(makedev(unsigned(m.devmajor), unsigned(m.devminor))));
  });
}

std::optional<std::string> TarfileObjectProcessors::process_symlink(const tar::Member& m, const std::string& status,
                                                                    mode_t type) {
  return create_helper(m, status, type, [&](Item& item) {
    // A target from the metadata record takes precedence over the header's link name.
    if (!item.has_target()) item.set_target(m.linkname);
  });
}

std::optional<std::string> TarfileObjectProcessors::process_hardlink(const tar::Member& m, const std::string& status,
                                                                     mode_t type) {
  std::optional<LinkTarget> known = hlm.retrieve(m.linkname);
  if (known && std::holds_alternative<Item>(*known)) {
    // GNU tar stores a second name of a symbolic link, a FIFO or a device this way: the
    // name becomes an item of the first one's kind with its metadata. Only the path is the
    // member's own (checked as for any member of that kind).
    const Item& first = std::get<Item>(*known);
    // Passing the first name's type on makes member_item check this member, and a metadata record
    // it may carry, against that kind and not against a regular file.
    const mode_t first_type = mode_t(first.mode()) & S_IFMT;
    return create_helper(m, status, first_type, [&](Item& item) {
      // The path has to be saved first, as the assignment overwrites the whole item, including its
      // path.
      std::string path = item.path();
      item = first;
      item.set_path(std::move(path));
    });
  }
  return create_helper(m, status, type, [&](Item& item) {
    ChunkList chunks;
    if (known) {
      const ChunkList& list = std::get<ChunkList>(*known);
      chunks.reserve(list.size());
      // Each name holds its own references: a first name with three chunks leads to three
      // increments here, and no file data is read or stored again.
      for (const auto& c : list) chunks.push_back(cache.chunk_incref(c.id(), stats, int64_t(c.size())));
    } else {
      warning(remove_surrogates(m.name) + ": hard link to " + remove_surrogates(m.linkname) +
              ", which was not imported before it: stored as an empty file");
    }
    item.set_chunks(std::move(chunks));
    // Computed from the new list, so a link whose first name was not found gets size 0.
    item.get_size(true, true);
    stats.nfiles += 1;
  });
}

std::optional<std::string> TarfileObjectProcessors::process_file(const tar::Member& m, const std::string& status,
                                                                 mode_t type, tar::Reader& reader) {
  // Passes no status on, because the body prints it itself before the data is read; returning it
  // as well would report the file twice. A refused member still gives "E".
  return create_helper(m, std::nullopt, type, [&](Item& item) {
    print_file_status(status, m.name);
    ChunkCursor cursor = chunker.chunkify([&reader](char* buf, size_t n) { return reader.read_data(buf, n); });
    // Copies of the iterator share one cursor through the pointer, so they all advance the same
    // position in the member's data.
    auto c = std::make_shared<ChunkCursor>(std::move(cursor));
    ChunkIter iter = [c]() { return c->next(); };
    try {
      process_file_chunks(item, cache, stats, show_progress, iter);
    } catch (...) {
      // The item will not be added after a failure, so the references for chunks it already lists
      // are given back before the error goes on. Otherwise they would stay counted with no item
      // using them.
      release_chunks(cache, stats, item);
      throw;
    }
    item.get_size(true, true);
    stats.nfiles += 1;
  });
}

// A hard link starts out as a regular file, and process_hardlink changes the type when the first
// name is of another kind. A member type without a handler brings a warning and "E", and the
// caller can go on with the next member.
std::optional<std::string> TarfileObjectProcessors::process_member(const tar::Member& m, tar::Reader& reader) {
  if (m.isreg()) return process_file(m, "A", S_IFREG, reader);
  if (m.isdir()) return process_dir(m, "d", S_IFDIR);
  if (m.issym()) return process_symlink(m, "s", S_IFLNK);
  if (m.islnk()) return process_hardlink(m, "h", S_IFREG);
  if (m.isblk()) return process_dev(m, "b", S_IFBLK);
  if (m.ischr()) return process_dev(m, "c", S_IFCHR);
  if (m.isfifo()) return process_fifo(m, "f", S_IFIFO);
  warning(remove_surrogates(m.name) + ": Unsupported tarinfo type " + repr_bytes(std::string(1, m.type)));
  return std::string("E");
}

}  // namespace zelk
