/*
 * Writes, reads, alters, deletes and compares archives, each a record in the repository that leads
 * to a stream of packed items. On the way in, add_item packs items into a ChunkBuffer, which cuts
 * the stream into content-addressed pieces; save then stores the list of piece ids, the record and
 * the manifest entry, in that order. On the way out, the record's ids are flattened to one list
 * and DownloadPipeline fetches, decodes and unpacks the pieces lazily through cursors. Both ways
 * share the manifest, the repository and the chunk cache, whose reference counts must match what
 * is stored. Several cursors hold plain pointers, so the archive must outlive them.
 */
#include "zelk/archive.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "zelk/constants.h"
#include "zelk/hashindex.h"
#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/profiler.h"
#include "zelk/progress.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/signals.h"
#include "zelk/logger.h"
#include "zelk/patterns.h"
#include "zelk/platform/base.h"
#include "zelk/platform/os.h"
#include "zelk/platform/posix.h"
#include "zelk/repository_interface.h"

namespace zelk {

namespace {

LazyLogger& logger() {
  static LazyLogger l = create_logger("zelk.archive");
  return l;
}

// The level is tested first so that no hex text is built for each chunk when debug output is off.
void debug_with_id(std::string_view what, std::string_view id) {
  if (logger().isEnabledFor(Level::DEBUG)) logger().debug(std::string(what) + " " + bin_to_hex(id));
}

}  // namespace

// ---- ChunkBuffer -------------------------------------------------------------------------

namespace {

// The stream buffer is filled once from end to end: in huge pages that is a few page
// faults instead of two thousand (each costly in a virtual machine). A hint only.
void advise_huge_pages(char* data, size_t size) {
  // The range is shrunk to whole 2 MiB pages: the start is rounded up and the end down. A buffer
  // from 3 MiB to 12 MiB is advised from 4 MiB to 12 MiB; one that holds no whole page gives hi <=
  // lo and no call. The result is ignored because the data is right either way.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t hi = (begin + size) & ~(kHuge - 1);
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace

// The chunker is seeded from the key, so the places where the stream is cut depend on the key as
// well as on the parameters. write_fn may be empty if a subclass overrides write_chunk, as
// CacheChunkBuffer does.
ChunkBuffer::ChunkBuffer(Key& key, const ChunkerParams& chunker_params, WriteChunkFn write_fn)
    : packer(std::make_unique<Packer>()),
      key(key),
      chunker(get_chunker(chunker_params, key.chunk_seed, false)),
      write_fn_(std::move(write_fn)) {}

ChunkBuffer::~ChunkBuffer() = default;

void ChunkBuffer::add(const Item& item) {
  // Growing by doubling would copy the stream and touch fresh pages again and again.
  if (buffer.capacity() < BUFFER_SIZE) {
    // The extra eighth gives room for what carries the stream past BUFFER_SIZE before it is
    // flushed. The capacity survives a flush, so this normally runs for the first item alone.
    buffer.reserve(BUFFER_SIZE + BUFFER_SIZE / 8);
    advise_huge_pages(buffer.data(), buffer.capacity());
  }
  // An item of millions of chunks is cut while it is packed: its packed form is never held
  // whole (the pieces are those of cutting it afterwards).
  item.pack_into(*packer, buffer, [this] {
    // This can flush in the middle of an item, so a stored piece may end inside one. Readers must
    // therefore carry the unfinished rest over to the next piece, as ItemStreamDecoder does.
    if (is_full()) flush();
  });
  if (is_full()) flush();
}

// Cuts the buffered stream into pieces and writes them. With flush false the last piece is held
// back, because it ends where the buffer ends and not at a cut the chunker chose: of A, B and C, A
// and B are written and C starts the next fill. With flush true all three are written. A single
// piece is written in both cases, so a full buffer always gets emptied.
void ChunkBuffer::flush(bool flush) {
  if (buffer.empty()) return;
  std::vector<std::string> pieces;
  {
    // The cursor reads the buffer in place; it is emptied only once every piece is taken.
    ChunkCursor cursor = chunker.chunkify(memory_reader(buffer));
    while (auto c = cursor.next()) {
      // For runs of zeros the chunker may report a size without data, but the item stream needs
      // the real bytes, so they are filled in here.
      if (c->meta.allocation == CH_DATA)
        pieces.push_back(std::move(c->data));
      else if (c->meta.allocation == CH_ALLOC || c->meta.allocation == CH_HOLE)
        pieces.emplace_back(size_t(c->meta.size), '\0');
      else
        throw InternalError("chunk allocation has unsupported value of " + std::to_string(c->meta.allocation));
    }
  }
  buffer.clear();
  size_t n = pieces.size();
  if (!flush && n > 1) {
    buffer.append(pieces.back());  // into the capacity kept from the last fill
    --n;
  }
  // The order of ids in chunks is the order of the stream; readers join the pieces in just this
  // order.
  for (size_t i = 0; i < n; ++i) chunks.push_back(write_chunk(pieces[i]));
}

std::string ChunkBuffer::write_chunk(std::string_view piece) {
  if (!write_fn_) throw InternalError("ChunkBuffer.write_chunk: not implemented");
  return write_fn_(piece);
}

// Marks the present end of the id list. Ids added after the mark can be taken back with
// restore_chunks_state.
void ChunkBuffer::save_chunks_state() { saved_chunks_len = chunks.size(); }

// Cuts the id list back to the mark and returns the ids behind it, whose references the caller
// must drop. With a mark at 10 and 12 ids now, the last two are returned and ten stay. The mark is
// used up, so each restore needs a save before it.
std::vector<std::string> ChunkBuffer::restore_chunks_state() {
  ZELK_CHECK(saved_chunks_len.has_value(), "forgot to call save_chunks_state?");
  size_t keep = std::min(*saved_chunks_len, chunks.size());
  std::vector<std::string> removed(std::make_move_iterator(chunks.begin() + ptrdiff_t(keep)),
                                   std::make_move_iterator(chunks.end()));
  chunks.resize(keep);
  saved_chunks_len.reset();
  return removed;
}

CacheChunkBuffer::CacheChunkBuffer(ChunkCache& cache, Key& key, Statistics& stats, RepositoryInterface& repository,
                                   const ChunkerParams& chunker_params)
    : ChunkBuffer(key, chunker_params), cache(cache), stats(stats), repository(repository) {}

// Stores a piece through the cache, so that a piece already known gains a reference instead of a
// second copy. The write is not waited for; its outcome is picked up by later async_response
// calls, the last of them in Archive::save.
std::string CacheChunkBuffer::write_chunk(std::string_view piece) {
  std::string id = key.id_hash(piece);
  ChunkListEntry e = cache.add_chunk(id, StableDict(), piece, stats, {.wait = false});
  debug_with_id("writing item metadata stream chunk", id);
  repository.async_response(false);
  return std::string(e.id());
}

// ---- item_ptrs chunks --------------------------------------------------------------------

std::vector<std::string> archive_put_items(const std::vector<std::string>& chunk_ids, RepoObj& repo_objs,
                                           ChunkCache* cache, Statistics* stats, const AddReferenceFn& add_reference) {
  std::vector<std::string> ids;
  Packer packer;
  // Each group of at most IDS_PER_CHUNK ids becomes one object, so the archive record stays small
  // however long the stream is. Twice IDS_PER_CHUNK plus one ids give three objects, the last with
  // a single id; an empty list gives none.
  for (size_t i = 0; i < chunk_ids.size(); i += IDS_PER_CHUNK) {
    Value::List group;
    for (size_t j = i; j < std::min(chunk_ids.size(), i + IDS_PER_CHUNK); ++j) group.emplace_back(Bytes(chunk_ids[j]));
    std::string data = packer.pack(Value(std::move(group)));
    std::string id = repo_objs.id_hash(data);
    debug_with_id("writing item_ptrs chunk", id);
    // With a cache the chunk is stored and counted here. Otherwise add_reference gets the id, the
    // packed size and the formatted object, and storing and counting them is up to the caller.
    if (cache && stats) {
      cache->add_chunk(id, StableDict(), data, *stats);
    } else if (add_reference) {
      add_reference(id, data.size(), repo_objs.format(id, StableDict(), data));
    } else {
      throw InternalError("archive_put_items: not implemented without a cache or add_reference");
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

namespace {

// The 32-byte ids of a stored list; anything else is damage of the stored record.
std::vector<std::string> id_list(const Value& v, std::string_view what) {
  if (v.kind() != Value::Kind::List) throw IntegrityError(std::string(what) + " is not a list of ids");
  std::vector<std::string> out;
  out.reserve(v.as_list().size());
  for (const Value& e : v.as_list()) {
    if (!e.is_bytes() || e.as_bytes().data.size() != 32)
      throw IntegrityError(std::string(what) + " holds an entry that is not a 32-byte id");
    out.push_back(e.as_bytes().data);
  }
  return out;
}

}  // namespace

// Returns the ids of the item stream in stream order, whichever way the record lists them:
// directly as items, or through item_ptrs objects that each hold a part of the list. A record with
// both or neither is refused, since there would be no telling which stream is meant.
std::vector<std::string> archive_get_items(const ArchiveItem& metadata, RepoObj& repo_objs,
                                           RepositoryInterface& repository) {
  // A stored record may be damaged in these ways too: integrity errors, not faults of ours.
  if (metadata.has_items()) {
    if (metadata.has_item_ptrs()) throw IntegrityError("archive record lists its pieces both as items and as item_ptrs");
    return id_list(metadata.get("items"), "archive items");
  }
  if (!metadata.has_item_ptrs()) throw IntegrityError("archive record lists no item stream");
  std::vector<std::string> ptrs = id_list(metadata.get("item_ptrs"), "archive item_ptrs");
  std::vector<std::string> ids;
  // Objects must arrive in the order of ptrs, as each is parsed against the id at the same place
  // and its part is appended to the end of the result.
  auto cursor = repository.get_many(ptrs);
  for (const std::string& ptr : ptrs) {
    std::optional<std::string> cdata = cursor();
    ZELK_CHECK(cdata.has_value(), "get_many ended early");
    std::string data = repo_objs.parse(ptr, *cdata).second;
    Value v;
    try {
      v = unpackb(data);
    } catch (const UnpackException& e) {
      throw IntegrityError("item_ptrs chunk " + bin_to_hex(ptr) + " does not decode: " + e.get_message());
    }
    std::vector<std::string> part = id_list(v, "item_ptrs chunk " + bin_to_hex(ptr));
    ids.insert(ids.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return ids;
}

// ---- DownloadPipeline --------------------------------------------------------------------

DownloadPipeline::DownloadPipeline(RepositoryInterface& repository, RepoObj& repo_objs)
    : repository(repository), repo_objs(repo_objs) {}

// Returns a cursor that yields the decoded objects in the order of ids, then nullopt. Its state is
// shared, so the cursor can be copied and can outlive this call, but it holds a plain pointer to
// the RepoObj, which must live longer.
RepositoryInterface::ObjectCursor DownloadPipeline::fetch_many(std::vector<std::string> ids, bool is_preloaded) {
  struct State {
    std::vector<std::string> ids;
    size_t next = 0;
    RepositoryInterface::ObjectCursor objects;
  };
  auto st = std::make_shared<State>();
  st->ids = std::move(ids);
  st->objects = repository.get_many(st->ids, true, is_preloaded);
  RepoObj* codec = &repo_objs;
  return [st, codec]() -> std::optional<std::string> {
    if (st->next >= st->ids.size()) return std::nullopt;
    // Every object read is a point where SIGTERM, SIGHUP, Ctrl-C and the reports are served.
    check_signals();
    std::optional<std::string> cdata = st->objects();
    ZELK_CHECK(cdata.has_value(), "get_many ended early");
    // The position moves on before parse runs. If parse throws, the next call goes on with the
    // next id and the next object, and the two stay in step.
    return codec->parse(st->ids[st->next++], *cdata).second;
  };
}

RepositoryInterface::ObjectCursor DownloadPipeline::fetch_chunks(const ChunkList& chunks, bool is_preloaded) {
  return fetch_chunk_list(
      chunks, [this](std::vector<std::string> ids, bool preloaded) { return fetch_many(std::move(ids), preloaded); },
      is_preloaded);
}

ItemStreamDecoder::ItemStreamDecoder(bool refuse_damaged_lists)
    : unpacker_(std::make_unique<ItemStreamUnpacker>(refuse_damaged_lists)) {}

ItemStreamDecoder::~ItemStreamDecoder() = default;

// Appends the items completed by this piece to out and keeps an unfinished rest for the next call,
// so pieces must be fed in stream order. Items decoded before an exception remain in out;
// unpack_many and Archive::delete_ rely on that.
void ItemStreamDecoder::feed(std::string_view piece, std::vector<Item>& out, const std::function<bool(Item&)>& keep) {
  unpacker_->feed(piece);
  while (unpacker_->next(out)) {
    if (keep && !keep(out.back())) out.pop_back();
  }
}

void ItemStreamDecoder::finish() const {
  // The writer only ever stores whole item maps.
  if (unpacker_->buffered() != 0)
    throw IntegrityError("item metadata stream ends inside an item (" + std::to_string(unpacker_->buffered()) +
                         " bytes left)");
}

namespace {
// Number of chunk ids handed to one preload call. A file of 10000 chunks takes three calls, with
// 4096, 4096 and 1808 ids.
constexpr size_t kPreloadSlice = 4096;
}  // namespace

// Returns a cursor over the items of a stream. It reads one piece at a time and holds the items of
// that piece alone, so memory does not grow with the archive. With preload set, the chunks of
// accepted items are requested while the piece is decoded, before the caller sees the items.
std::function<std::optional<Item>()> DownloadPipeline::unpack_many(std::vector<std::string> ids,
                                                                   std::function<bool(const Item&)> filter,
                                                                   bool preload) {
  struct State {
    RepositoryInterface::ObjectCursor pieces;
    ItemStreamDecoder decoder;
    // The items of the last piece, handed out from `next` on; kept as one vector so that an
    // item costs no allocation of its own (an Item is large).
    std::vector<Item> ready;
    size_t next = 0;
    // The hlid values whose chunks have been requested. Items with the same hlid share one
    // request, made for the first of them.
    std::set<std::string> preloaded_hlids;
    std::function<bool(Item&)> keep;
    bool done = false;
    // A failure within a piece: thrown once the items before it in the piece are handed out.
    std::exception_ptr failed;
  };
  auto st = std::make_shared<State>();
  st->pieces = fetch_many(std::move(ids));
  if (filter || preload) {
    RepositoryInterface* repo = &repository;
    // A plain pointer, because keep is stored inside the state itself: a shared_ptr here would
    // form a cycle and the state would never be freed.
    State* s = st.get();
    st->keep = [s, repo, filter = std::move(filter), preload](Item& item) {
      // The filter comes first, so nothing is preloaded for an item that the caller will not get.
      if (filter && !filter(item)) return false;
      if (preload && item.has_chunks()) {
        bool skip = false;
        if (item.has_hlid()) skip = !s->preloaded_hlids.insert(item.hlid()).second;
        if (!skip) {
          // In slices: the ids of a file of millions of chunks would cost more as strings
          // than its whole chunk list.
          const ChunkList& chunks = item.chunks();
          std::vector<std::string> cids;
          for (size_t at = 0; at < chunks.size(); at += kPreloadSlice) {
            cids.clear();
            for (size_t i = at; i < std::min(chunks.size(), at + kPreloadSlice); ++i) cids.emplace_back(chunks[i].id());
            repo->preload(cids);
          }
        }
      }
      return true;
    };
  }
  return [st]() -> std::optional<Item> {
    // A loop and not a single test, since a piece may yield no item at all: it may lie within one
    // large item, or the filter may reject everything in it.
    while (st->next == st->ready.size()) {
      st->ready.clear();
      st->next = 0;
      // Reached once the good items of the failed piece are handed out. The exchange clears the
      // pointer, so the failure is thrown once; done is set by then and further calls return
      // nullopt.
      if (st->failed) std::rethrow_exception(std::exchange(st->failed, nullptr));
      if (st->done) return std::nullopt;
      std::optional<std::string> piece = st->pieces();
      if (!piece) {
        // Set before finish, which throws if the stream stops inside an item; a call after that
        // exception then ends quietly instead of reading on.
        st->done = true;
        st->decoder.finish();
        return std::nullopt;
      }
      try {
        st->decoder.feed(*piece, st->ready, st->keep);
      } catch (const SignalException&) {
        // An interruption is passed on at once, not held back until the items in hand are used up.
        throw;
      } catch (...) {
        st->failed = std::current_exception();
        st->done = true;
      }
    }
    check_signals();  // long runs of items without contents (directories, links)
    return std::optional<Item>(std::move(st->ready[st->next++]));
  };
}

// ---- Archive -----------------------------------------------------------------------------

namespace {

// Returns an empty string if getcwd fails, for instance because the directory was removed or its
// path does not fit the buffer.
std::string current_dir() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return {};
  return buf;
}

}  // namespace

// Reads the arguments from the kernel's record of this process, where each one ends with a NUL.
// Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". If the file cannot be
// read the list is empty.
std::vector<std::string> process_argv() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t from = 0;
  while (from < all.size()) {
    size_t end = all.find('\0', from);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(from, end - from));
    from = end + 1;
  }
  return args;
}

namespace {

// Time from a to b, negative if b is earlier. The microsecond part may be negative by itself: from
// 1.9 s to 3.1 s it is 2 - 0.8 = 1.2.
double seconds_between(const DateTime& a, const DateTime& b) {
  return double(b.sec - a.sec) + double(b.usec - a.usec) / 1e6;
}

Value bytes_list(const std::vector<std::string>& ids) {
  Value::List l;
  l.reserve(ids.size());
  for (const auto& i : ids) l.emplace_back(Bytes(i));
  return Value(std::move(l));
}

// Doubles each percent sign for text that becomes part of a progress format string: an archive
// named "50%" goes in as "50%%" and is shown as "50%".
std::string escape_percent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

Archive::Archive(Manifest& manifest_, std::string name_, ChunkCache* cache_, const ArchiveOptions& o)
    : cwd(current_dir()),
      manifest(manifest_),
      key(*manifest_.key),
      repo_objs(*manifest_.repo_objs),
      repository(*manifest_.repository),
      cache(cache_),
      stats(o.log_json, o.iec),
      iec(o.iec),
      show_progress(o.progress),
      name(std::move(name_)),
      switches(o),
      chunker_params(o.chunker_params),
      start_monotonic(0),
      pipeline(repository, repo_objs),
      create(o.create) {
  // The two values describe the same moment on two clocks. save measures the duration on the
  // monotonic one, so a pair taken at different moments would give a wrong duration.
  if (o.start.has_value() != o.start_monotonic.has_value())
    throw InternalError("Logic error: if start is given, start_monotonic must be given as well and vice versa.");
  if (o.start) {
    start = *o.start;
    start_monotonic = *o.start_monotonic;
  } else {
    start = archive_ts_now();
    start_monotonic = monotonic();
  }
  end = o.end ? *o.end : archive_ts_now();
  if (create) {
    ZELK_CHECK(cache != nullptr, "an archive in create mode needs a cache");
    // Refused here so that a taken name is found before any data is stored; save tests again for
    // the name it uses.
    if (manifest.archives.contains(name)) throw AlreadyExists(name);
    items_buffer = std::make_unique<CacheChunkBuffer>(*cache, key, stats, repository);
    // Takes the first free name out of name.checkpoint, name.checkpoint.1, name.checkpoint.2 and
    // so on, so a checkpoint left by an earlier run is neither overwritten nor in the way.
    for (int i = 0;; ++i) {
      std::string candidate = name + ".checkpoint" + (i ? "." + std::to_string(i) : "");
      if (!manifest.archives.contains(candidate)) {
        checkpoint_name = candidate;
        break;
      }
    }
  } else {
    if (!manifest.archives.contains(name)) throw DoesNotExist(name);
    // The manifest's name stays the archive's name even where the record says otherwise.
    std::string listed = name;
    load(manifest.archives.get(listed).id);
    name = listed;
  }
}

// Fetches and decodes an archive record. Undecodable data, a value that is no map, malformed
// fields and a version other than 1 or 2 all surface as IntegrityError, so callers have one kind
// of failure for a damaged record.
ArchiveItem load_archive_record(Manifest& manifest, std::string_view id) {
  std::string data = manifest.repo_objs->parse(id, manifest.repository->get(id)).second;
  const std::string what = "archive metadata " + bin_to_hex(id);
  Value v;
  try {
    v = unpackb(data, limited_unpack_options("manifest"));
  } catch (const UnpackException& e) {
    throw IntegrityError(what + " does not decode: " + e.get_message());
  }
  if (v.kind() != Value::Kind::Map) throw IntegrityError(what + " is not a map");
  std::optional<ArchiveItem> md;
  try {
    md.emplace(v.as_map());
  } catch (const ItemFormatError& e) {
    throw IntegrityError(what + " is malformed: " + e.get_message());
  }
  if (!md->has_version() || (md->version() != 1 && md->version() != 2))
    throw IntegrityError("Unknown archive metadata version");
  return std::move(*md);
}

void Archive::load(const std::string& archive_id) {
  id = archive_id;
  ArchiveItem md = load_archive_record(manifest, id);
  std::vector<std::string> items = archive_get_items(md, repo_objs, repository);
  // The flattened ids are put under items whatever the record used, so the rest of the class reads
  // the stream from one place. From here on metadata differs from the stored record and must not
  // be written back as it is; set_meta loads the record afresh for that reason.
  md.set("items", bytes_list(items));
  metadata = std::move(md);
  if (metadata.has_name()) name = metadata.name();
  comment = metadata.has_comment() ? metadata.comment() : std::string();
}

DateTime Archive::ts() const { return parse_timestamp(metadata.time()).to_utc(); }

// Falls back to the start time if the record has no end time or an empty one.
DateTime Archive::ts_end() const {
  if (metadata.has_time_end() && !metadata.time_end().empty()) return parse_timestamp(metadata.time_end()).to_utc();
  return ts();
}

std::string Archive::fpr() const { return bin_to_hex(id); }

std::string Archive::duration() const { return format_timedelta(seconds_between(start, end)); }

// An archive being created reports its running statistics, its own clock values and the command
// line of this process. A stored one reports what its record says, and needs a cache for the
// statistics.
Value Archive::info() {
  Value::Map m;
  DateTime s = start, e = end;
  Value st;
  if (create) {
    st = stats.as_dict();
  } else {
    ZELK_CHECK(cache != nullptr, "the statistics of a stored archive need a cache");
    st = calc_stats(*cache).as_dict();
    s = ts();
    e = ts_end();
  }
  m.emplace_back(Value("name"), Value(name));
  m.emplace_back(Value("id"), Value(fpr()));
  m.emplace_back(Value("start"), Value(OutputTimestamp(s).isoformat()));
  m.emplace_back(Value("end"), Value(OutputTimestamp(e).isoformat()));
  m.emplace_back(Value("duration"), Value(seconds_between(s, e)));
  m.emplace_back(Value("stats"), st);
  if (create) {
    m.emplace_back(Value("command_line"), Value(join_cmd(process_argv())));
  } else {
    m.emplace_back(Value("command_line"), metadata.get("command_line", Value(std::string())));
    m.emplace_back(Value("hostname"), metadata.get("hostname", Value(std::string())));
    m.emplace_back(Value("username"), metadata.get("username", Value(std::string())));
    m.emplace_back(Value("comment"), metadata.get("comment", Value(std::string())));
    m.emplace_back(Value("chunker_params"), metadata.get("chunker_params", Value(std::string())));
  }
  return Value(std::move(m));
}

std::string Archive::str() const {
  return "Repository: " + repository.location_text() + "\n" + "Archive name: " + name + "\n" +
         "Archive fingerprint: " + fpr() + "\n" + "Time (start): " + OutputTimestamp(start).str() + "\n" +
         "Time (end):   " + OutputTimestamp(end).str() + "\n" + "Duration: " + duration() + "\n";
}

std::string Archive::repr() const { return "Archive(" + zelk::repr(Value(name)) + ")"; }

// Empty as long as an archive in create mode has not been saved, because metadata gets its items
// in save.
std::vector<std::string> Archive::stream_pieces() const {
  if (!metadata.has_items()) return {};
  return id_list(metadata.get("items"), "archive items");
}

std::function<std::optional<Item>()> Archive::iter_items(std::function<bool(const Item&)> filter, bool preload) {
  return pipeline.unpack_many(stream_pieces(), std::move(filter), preload);
}

// Progress is shown only if both the caller and the archive ask for it. st replaces the archive's
// own statistics for the display and has no effect on what is stored.
void Archive::add_item(Item& item, bool show_progress_, Statistics* st) {
  ZELK_CHECK(items_buffer != nullptr, "items are added in create mode only");
  if (show_progress_ && show_progress) {
    Statistics& s = st ? *st : stats;
    s.show_progress(item.has_path() ? std::optional<std::string>(item.path()) : std::nullopt, false, nullptr, 0.2);
  }
  items_buffer->add(item);
}

// Call this before adding items that belong to the checkpoint alone, then write_checkpoint. The
// flush must precede the mark: items still in the buffer would otherwise be written behind it and
// be cut from the final archive along with the checkpoint's own.
void Archive::prepare_checkpoint() {
  ZELK_CHECK(items_buffer != nullptr, "checkpoints are written in create mode only");
  items_buffer->flush(true);
  items_buffer->save_chunks_state();
}

// Saves the archive so far under the checkpoint name, then puts the in-memory state back so that
// creation can go on. It needs the mark set by prepare_checkpoint.
void Archive::write_checkpoint() {
  try {
    save(checkpoint_name);
  } catch (const CommittedWithWarning& e) {
    // A checkpoint is never the last commit of a command: the archive itself is not saved.
    throw StoppedAfterCommit(e, "The archive " + name + " was not finished: only its checkpoint " + checkpoint_name +
                                    " is saved. Run the command again to complete it.");
  }
  // Nothing here writes the manifest again, so the saved checkpoint stays listed in the repository
  // until a later manifest write leaves it out.
  manifest.archives.erase(checkpoint_name);
  // The checkpoint's own objects are not part of the final archive.
  cache->chunk_decref(id, stats);
  // save has just replaced id and metadata with those of the checkpoint, so these are its record
  // and its item_ptrs. Pieces before the mark keep their references, since the final archive will
  // list them too.
  for (const std::string& p : id_list(metadata.get("item_ptrs"), "archive item_ptrs")) cache->chunk_decref(p, stats);
  for (const std::string& p : items_buffer->restore_chunks_state()) cache->chunk_decref(p, stats);
}

// Finishes the stream and stores it from the bottom up: pieces, item_ptrs, record, manifest entry.
// What names an object is thus written after the object itself. It can run more than once for one
// archive, as checkpoints do, provided the name is free each time.
ArchiveItem Archive::save(std::optional<std::string> save_name, const SaveOptions& o) {
  ZELK_PROFILE_SCOPE("archive.save");
  ZELK_CHECK(items_buffer != nullptr, "an archive is saved in create mode only");
  std::string nm = save_name.value_or(name);
  if (manifest.archives.contains(nm)) throw AlreadyExists(nm);
  items_buffer->flush(true);
  std::vector<std::string> item_ptrs = archive_put_items(items_buffer->chunks, repo_objs, cache, &stats);
  // Measured on the monotonic clock, so setting the system clock during a long run does not
  // distort it.
  double dur = monotonic() - start_monotonic;
  // One end of the interval is fixed and the other follows from the duration. For a run of 90 s
  // that ends at 12:01:30, start becomes 12:00:00; with a given timestamp of 12:00:00, that is the
  // start and end becomes 12:01:30.
  if (!o.timestamp) {
    end = archive_ts_now();
    start = end.add_microseconds(-int64_t(dur * 1e6));
  } else {
    start = o.timestamp->to_utc();
    end = start.add_microseconds(int64_t(dur * 1e6));
  }
  StableDict rec;
  auto put = [&](std::string_view k, Value v) { rec.set(Value(std::string(k)), std::move(v)); };
  put("version", Value(2));
  put("name", Value(nm));
  put("comment", Value(o.comment.value_or(std::string())));
  put("item_ptrs", bytes_list(item_ptrs));
  put("command_line", Value(join_cmd(process_argv())));
  put("hostname", Value(platform::hostname()));
  put("username", Value(platform::getosusername()));
  put("time", Value(isoformat(start.to_utc())));
  put("time_end", Value(isoformat(end.to_utc())));
  put("chunker_params", chunker_params.to_value());
  // The sizes are read before the record itself is added as a chunk, so the stored size does not
  // include the record.
  const Statistics& st = o.stats ? *o.stats : stats;
  put("size", Value(st.osize));
  put("nfiles", Value(st.nfiles));
  const auto& allowed = ARCHIVE_KEYS();
  // Applied last, so a given key replaces the value set above. The manifest entry takes its time
  // from the finished record further down, which keeps the two equal.
  for (const auto& [k, v] : o.additional_metadata) {
    ZELK_CHECK(k.is_str() && std::find(allowed.begin(), allowed.end(), k.as_str()) != allowed.end(),
               "additional archive metadata outside ARCHIVE_KEYS");
    rec.set(k, v);
  }
  std::string packed = key.pack_and_authenticate_metadata(rec, TAM_CONTEXT_ARCHIVE);
  std::string new_id = repo_objs.id_hash(packed);
  try {
    cache->add_chunk(new_id, StableDict(), packed, stats);
  } catch (const IntegrityError& e) {
    std::string text = e.get_message();
    // The size limit is recognised by the text of the message alone; if that wording changes, the
    // hint about the archive's size is lost and the plain error is passed on.
    if (text.find("More than allowed put data") != std::string::npos)
      throw Error(text + " - archive too big (issue #1473)!");
    throw;
  }
  // Takes in all outstanding responses before the manifest names the archive, so that a failed
  // asynchronous write surfaces here and not after the archive is listed.
  while (repository.async_response(true)) {
  }
  const std::string time_text = rec.at(Value("time")).as_str();
  manifest.archives.set(nm, new_id, time_text);
  // Without commit the entry exists in memory alone, and the caller has to write the manifest and
  // commit.
  if (o.commit) {
    manifest.write();
    commit_repository_and_cache(repository, *cache, "Archive " + nm + " is saved");
  }
  // The returned record is as stored, with item_ptrs; the copy kept in metadata also gets the
  // flattened piece ids, as after load.
  ArchiveItem record(unpackb(packed).as_map());
  metadata = record;
  metadata.set("items", bytes_list(items_buffer->chunks));
  id = new_id;
  comment = o.comment.value_or(std::string());
  return record;
}

// The file count and total size come from the record and are 0 where it lacks them. The unique
// size is costly: every piece of the item stream is fetched and decoded, so it is worked out only
// when want_unique is set.
Statistics Archive::calc_stats(ChunkCache& c, bool want_unique) {
  Statistics out(false, iec);
  if (want_unique) {
    // This index counts the references found in this archive. Setting its counts against those of
    // the whole repository gives the unique size.
    ChunkIndex index;
    CacheSynchronizer sync(index);
    ChunkIndex& master = c.chunk_index();
    // The size of a chunk is taken from the master index. An id missing there means that index and
    // archive disagree, and ends the calculation with KeyError.
    auto add = [&](const std::string& cid) {
      auto e = master.get(cid);
      if (!e) throw KeyError(bin_to_hex(cid));
      index.add(cid, 1, e->size);
    };
    add(id);
    std::vector<std::string> pieces = id_list(metadata.get("items"), "archive items");
    std::optional<ProgressIndicatorPercent> pi;
    if (!pieces.empty())
      pi.emplace(int64_t(pieces.size()), 5, 0, "Calculating statistics for archive " + escape_percent(name) + " ... %3.0f%%",
                 "archive.calc_stats");
    auto fetch = pipeline.fetch_many(pieces);
    for (const std::string& pid : pieces) {
      // pi is set whenever this loop runs, since it is left empty only for an empty list.
      pi->show();
      std::optional<std::string> data = fetch();
      ZELK_CHECK(data.has_value(), "fetch_many ended early");
      add(pid);
      sync.feed(*data);
    }
    if (pi) pi->finish();
    out.usize = int64_t(index.stats_against(master).unique_size);
  }
  out.nfiles = metadata.has_nfiles() ? metadata.nfiles() : 0;
  out.osize = metadata.has_size() ? metadata.size() : 0;
  return out;
}

// A record is stored under the hash of its content, so a changed field means a new object and a
// new id. The manifest entry is moved to it, but writing the manifest and committing are left to
// the caller.
void Archive::set_meta(const std::string& k, const Value& value) {
  ZELK_CHECK(cache != nullptr, "rewriting an archive record needs a cache");
  // The record as stored: a version-1 record keeps its `items`, which are its only list of pieces.
  ArchiveItem md = load_archive_record(manifest, id);
  md.set(k, value);
  std::string packed = md.pack();
  std::string new_id = key.id_hash(packed);
  // The new record is added before the old one is released. If the value did not change, both ids
  // are equal, and the reverse order could delete the object that is still needed.
  cache->add_chunk(new_id, StableDict(), packed, stats);
  manifest.archives.set(name, new_id, md.time());
  cache->chunk_decref(id, stats);
  id = new_id;
  metadata.set(k, value);
}

// The member name is changed before set_meta runs, because set_meta files the new record under it.
// The old entry is erased last, so the manifest lists the archive at every step. Renaming to the
// present name throws AlreadyExists.
void Archive::rename(const std::string& new_name) {
  if (manifest.archives.contains(new_name)) throw AlreadyExists(new_name);
  std::string old = name;
  name = new_name;
  set_meta("name", Value(new_name));
  manifest.archives.erase(old);
}

// Drops one reference and collects finished responses without waiting. An id the cache does not
// know is reported as ChunksIndexError, which names the chunk.
void Archive::decref(std::string_view cid, Statistics& st) {
  try {
    cache->chunk_decref(cid, st, false);
  } catch (const KeyError&) {
    throw ChunksIndexError(bin_to_hex(cid));
  }
  repository.async_response(false);
}

// Drops the references held by the item stream, the item_ptrs chunks and the record, then erases
// the manifest entry. The caller writes the manifest and commits. With forced at 0 the first
// damage ends the deletion with its exception; otherwise the damage is noted and the deletion goes
// on.
void Archive::delete_(Statistics& st, bool progress, int forced) {
  ZELK_CHECK(cache != nullptr, "deleting an archive needs a cache");
  bool damaged = false;
  // The bare throw passes on the exception being handled, so this may be called from within a
  // catch block only; elsewhere it would end the program.
  auto record_damage = [&] {
    if (forced == 0) throw;
    damaged = true;
  };
  std::vector<std::string> pieces = id_list(metadata.get("items"), "archive items");
  try {
    // Every reference the archive holds is dropped, those of damaged chunk lists too; the
    // lists are read in their compact form (an item of millions of chunks costs its list).
    ItemStreamDecoder decoder(/*refuse_damaged_lists=*/false);
    std::vector<Item> items;
    std::optional<ProgressIndicatorPercent> pi;
    if (progress && !pieces.empty())
      pi.emplace(int64_t(pieces.size()), 5, 0, "Decrementing references %3.0f%%", "archive.delete");
    auto fetch = repository.get_many(pieces);
    for (const std::string& pid : pieces) {
      if (pi) pi->show();
      std::optional<std::string> cdata = fetch();
      ZELK_CHECK(cdata.has_value(), "get_many ended early");
      const std::string data = repo_objs.parse(pid, *cdata).second;
      // Done after the piece is read and parsed, since dropping the last reference may delete the
      // object.
      decref(pid, st);
      items.clear();
      // The items decoded before a failure are dropped all the same.
      auto drop = [&] {
        for (const Item& item : items)
          if (item.has_chunks())
            for (const ChunkListEntry& c : item.chunks()) decref(c.id(), st);
      };
      try {
        // A malformed item costs no more than itself: the items before it are released and the
        // walk goes on with the next piece.
        decoder.feed(data, items);
      } catch (const ItemFormatError&) {
        drop();
        record_damage();
        continue;
      }
      drop();
    }
    if (pi) pi->finish();
  } catch (const UnpackException&) {
    // Unlike a malformed item, undecodable data or a missing object ends the walk. References of
    // the pieces after it stay counted, which is why the warning below asks for a repair.
    record_damage();
  } catch (const Repository::ObjectNotFound&) {
    record_damage();
  }
  // Version 1 records list their pieces directly and have no such chunks.
  if (metadata.has_item_ptrs())
    for (const std::string& p : id_list(metadata.get("item_ptrs"), "archive item_ptrs")) decref(p, st);
  decref(id, st);
  manifest.archives.erase(name);
  try {
    // Deletions were sent without waiting, so an object found missing may be reported only here.
    while (repository.async_response(true)) {
    }
  } catch (const Repository::ObjectNotFound&) {
    record_damage();
  }
  if (damaged) {
    logger().warning("forced deletion succeeded, but the deleted archive was corrupted.");
    logger().warning("zelk check --repair is required to free all space.");
  }
}

// Pairs the items of two archives by path and yields one difference per pair. The archives are
// read side by side and only unmatched items are held, so equal order costs little memory while
// other orders still work. The cursor refers to both archives and to the matcher, and all three
// must outlive it.
Archive::DiffCursor Archive::compare_archives_iter(Archive& archive1, Archive& archive2, PatternMatcher& matcher,
                                                   bool can_compare_chunk_ids, ItemDiff::Formatters fmt) {
  // Items waiting for their partner, in arrival order, found by path.
  struct Queue {
    // A list, because the iterators kept in by_path must stay valid while other items are added
    // and removed.
    std::list<Item> order;
    std::unordered_map<std::string, std::list<Item>::iterator> by_path;
    void push(Item it) {
      order.push_back(std::move(it));
      by_path[order.back().path()] = std::prev(order.end());
    }
    std::optional<Item> take(const std::string& path) {
      auto f = by_path.find(path);
      if (f == by_path.end()) return std::nullopt;
      Item it = std::move(*f->second);
      order.erase(f->second);
      by_path.erase(f);
      return it;
    }
  };
  struct State {
    std::function<std::optional<Item>()> it1, it2;
    bool end1 = false, end2 = false, flushed = false;
    Queue q1, q2;
    std::deque<std::pair<std::string, ItemDiff>> out;
  };
  auto st = std::make_shared<State>();
  auto select = [&matcher](const Item& it) { return matcher.match(it.path()); };
  st->it1 = archive1.iter_items(select);
  st->it2 = archive2.iter_items(select);
  Archive* a1 = &archive1;
  Archive* a2 = &archive2;
  // Read, if at all, while the comparison is made, which the items outlive.
  auto contents = [](Archive* a, const Item& it) -> ChunkSource {
    if (!it.has_chunks()) return {};
    auto cursor = std::make_shared<RepositoryInterface::ObjectCursor>();
    // The cursor is opened on the first read, so no chunk is fetched when the comparison can do
    // without the contents.
    return [a, chunks = &it.chunks(), cursor]() -> std::optional<std::string> {
      if (!*cursor) *cursor = a->pipeline.fetch_chunks(*chunks);
      return (*cursor)();
    };
  };
  auto compare = [=](const Item& x, const Item& y) {
    return ItemDiff(x, y, contents(a1, x), contents(a2, y), can_compare_chunk_ids, fmt);
  };
  return [st, compare]() -> std::optional<std::pair<std::string, ItemDiff>> {
    while (st->out.empty()) {
      std::optional<Item> x, y;
      // A stream that has ended is not asked again while the other is still being read.
      if (!st->end1 && !(x = st->it1())) st->end1 = true;
      if (!st->end2 && !(y = st->it2())) st->end2 = true;
      if (!x && !y) {
        if (st->flushed) return std::nullopt;
        // Both streams are at their end, so what still waits has no partner: items of the second
        // archive are reported as added, then those of the first as deleted. The flag makes this
        // happen once.
        st->flushed = true;
        for (const Item& b : st->q2.order)
          st->out.emplace_back(b.path(), compare(Item::create_deleted(b.path()), b));
        for (const Item& a : st->q1.order)
          st->out.emplace_back(a.path(), compare(a, Item::create_deleted(a.path())));
        continue;
      }
      if (x && y && x->path() == y->path()) {
        st->out.emplace_back(x->path(), compare(*x, *y));
        continue;
      }
      // For a, b against b, c: the first round parks a and b; the second pairs b with the parked
      // one and parks c; the flush then reports c as added and a as deleted.
      if (x) {
        if (auto other = st->q2.take(x->path()))
          st->out.emplace_back(x->path(), compare(*x, *other));
        else
          st->q1.push(std::move(*x));
      }
      if (y) {
        if (auto other = st->q1.take(y->path()))
          st->out.emplace_back(y->path(), compare(*other, *y));
        else
          st->q2.push(std::move(*y));
      }
    }
    auto r = std::move(st->out.front());
    st->out.pop_front();
    return r;
  };
}

// Opens the contents of an item for reading as a file. An item without chunks reads as empty; the
// empty list is static so that it outlives any reader made from it.
ChunkIteratorFileWrapper open_item(Archive& archive, const Item& item) {
  static const ChunkList none;
  return ChunkIteratorFileWrapper(archive.pipeline.fetch_chunks(item.has_chunks() ? item.chunks() : none));
}

// Bundles what extraction needs from the archive into callbacks. They hold plain pointers to the
// archive, its codec and its repository, so the result must not outlive them.
ExtractSource Archive::extract_source() {
  ExtractSource src;
  src.cwd = cwd;
  // Copies just the MetadataSwitches part of the options and leaves the other fields of src alone.
  static_cast<MetadataSwitches&>(src) = switches;
  src.fetch_many = [this](std::vector<std::string> ids, bool is_preloaded) {
    return pipeline.fetch_many(std::move(ids), is_preloaded);
  };
  // Like fetch_many, but yields the objects as stored; the caller passes each one to decode with
  // its id. The cursor keeps the ids alive and counts down, so it ends without asking the
  // repository for more.
  src.fetch_raw = [this](std::vector<std::string> ids, bool is_preloaded) {
    auto st = std::make_shared<std::vector<std::string>>(std::move(ids));
    auto objects = std::make_shared<RepositoryInterface::ObjectCursor>(pipeline.repository.get_many(*st, true, is_preloaded));
    auto left = std::make_shared<size_t>(st->size());
    return RepositoryInterface::ObjectCursor([st, objects, left]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      // Every object read is a point where SIGTERM, SIGHUP, Ctrl-C and the reports are served.
      check_signals();
      std::optional<std::string> cdata = (*objects)();
      ZELK_CHECK(cdata.has_value(), "get_many ended early");
      --*left;
      return cdata;
    });
  };
  RepoObj* codec = &pipeline.repo_objs;
  src.decode = [codec](const std::string& id, const std::string& cdata, ByteBuffer& out) {
    codec->parse_data_into(id, cdata, out);
  };
  // Objects can be located directly only in a local repository. For others locate stays empty, so
  // it must be tested before use.
  if (auto* local = dynamic_cast<LocalRepositoryAccess*>(&pipeline.repository)) {
    Repository* store = &local->store();
    src.locate = [store](const std::string& id) {
      check_signals();  // as at every object read
      return store->locate(id);
    };
  }
  return src;
}

void Archive::extract_item(const Item& item, const ExtractOptions& options) {
  ZELK_PROFILE_SCOPE("extract.item");
  zelk::extract_item(extract_source(), item, options);
}

}  // namespace zelk
