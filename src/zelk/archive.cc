#include "zelk/archive.h"

#include <memory>
#include <set>
#include <utility>

#include "zelk/constants.h"
#include "zelk/logger.h"

namespace zelk {

namespace {

LazyLogger& logger() {
  static LazyLogger l = create_logger("zelk.archive");
  return l;
}

void debug_with_id(std::string_view what, std::string_view id) {
  if (logger().isEnabledFor(Level::DEBUG)) logger().debug(std::string(what) + " " + bin_to_hex(id));
}

}  // namespace

ChunkerParams items_chunker_params() {
  ChunkerParams p;
  p.algo = std::string(ITEMS_CHUNKER_PARAMS.algo);
  p.min_exp = ITEMS_CHUNKER_PARAMS.min_exp;
  p.max_exp = ITEMS_CHUNKER_PARAMS.max_exp;
  p.mask_bits = ITEMS_CHUNKER_PARAMS.mask_bits;
  p.window_size = ITEMS_CHUNKER_PARAMS.window_size;
  return p;
}

// ---- ChunkBuffer -------------------------------------------------------------------------

ChunkBuffer::ChunkBuffer(Key& key, const ChunkerParams& chunker_params, WriteChunkFn write_fn)
    : key(key), chunker(get_chunker(chunker_params, key.chunk_seed, false)), write_fn_(std::move(write_fn)) {}

void ChunkBuffer::add(const Item& item) {
  item.pack_into(packer, buffer);
  if (is_full()) flush();
}

void ChunkBuffer::flush(bool flush) {
  if (buffer.empty()) return;
  std::vector<std::string> pieces;
  {
    // The cursor reads the buffer in place; it is emptied only once every piece is taken.
    ChunkCursor cursor = chunker.chunkify(memory_reader(buffer));
    while (auto c = cursor.next()) {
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
    buffer = std::move(pieces.back());
    --n;
  }
  for (size_t i = 0; i < n; ++i) chunks.push_back(write_chunk(pieces[i]));
}

std::string ChunkBuffer::write_chunk(std::string_view piece) {
  if (!write_fn_) throw InternalError("ChunkBuffer.write_chunk: not implemented");
  return write_fn_(piece);
}

void ChunkBuffer::save_chunks_state() { saved_chunks_len = chunks.size(); }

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

std::string CacheChunkBuffer::write_chunk(std::string_view piece) {
  std::string id = key.id_hash(piece);
  ChunkListEntry e = cache.add_chunk(id, StableDict(), piece, stats, false, /*wait=*/false);
  debug_with_id("writing item metadata stream chunk", id);
  repository.async_response(false);
  return std::string(e.id());
}

// ---- item_ptrs chunks --------------------------------------------------------------------

std::vector<std::string> archive_put_items(const std::vector<std::string>& chunk_ids, RepoObj& repo_objs,
                                           ChunkCache* cache, Statistics* stats, const AddReferenceFn& add_reference) {
  std::vector<std::string> ids;
  Packer packer;
  for (size_t i = 0; i < chunk_ids.size(); i += IDS_PER_CHUNK) {
    Value::List group;
    for (size_t j = i; j < std::min(chunk_ids.size(), i + IDS_PER_CHUNK); ++j) group.emplace_back(Bytes(chunk_ids[j]));
    std::string data = packer.pack(Value(std::move(group)));
    std::string id = repo_objs.id_hash(data);
    debug_with_id("writing item_ptrs chunk", id);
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

std::vector<std::string> archive_get_items(const ArchiveItem& metadata, RepoObj& repo_objs,
                                           RepositoryInterface& repository) {
  if (metadata.has_items()) {
    ZELK_CHECK(!metadata.has_item_ptrs(), "archive record holds both items and item_ptrs");
    return id_list(metadata.get("items"), "archive items");
  }
  ZELK_CHECK(metadata.has_item_ptrs(), "archive record holds neither items nor item_ptrs");
  std::vector<std::string> ptrs = id_list(metadata.get("item_ptrs"), "archive item_ptrs");
  std::vector<std::string> ids;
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
    std::optional<std::string> cdata = st->objects();
    ZELK_CHECK(cdata.has_value(), "get_many ended early");
    return codec->parse(st->ids[st->next++], *cdata).second;
  };
}

std::function<std::optional<Item>()> DownloadPipeline::unpack_many(std::vector<std::string> ids,
                                                                   std::function<bool(const Item&)> filter,
                                                                   bool preload) {
  struct State {
    RepositoryInterface::ObjectCursor pieces;
    Unpacker unpacker;
    std::deque<Item> ready;
    std::set<std::string> preloaded_hlids;
    std::function<bool(const Item&)> filter;
    bool preload;
    bool done = false;
    explicit State(UnpackOptions o) : unpacker(o) {}
  };
  UnpackOptions opts;
  opts.use_list = false;
  auto st = std::make_shared<State>(opts);
  st->pieces = fetch_many(std::move(ids));
  st->filter = std::move(filter);
  st->preload = preload;
  RepositoryInterface* repo = &repository;
  return [st, repo]() -> std::optional<Item> {
    while (st->ready.empty()) {
      if (st->done) return std::nullopt;
      std::optional<std::string> piece = st->pieces();
      if (!piece) {
        st->done = true;
        // The writer only ever stores whole item maps.
        if (st->unpacker.buffered() != 0)
          throw IntegrityError("item metadata stream ends inside an item (" +
                               std::to_string(st->unpacker.buffered()) + " bytes left)");
        return std::nullopt;
      }
      st->unpacker.feed(*piece);
      MsgObject obj;
      while (st->unpacker.next_object(obj)) {
        Item item = Item::from_object(obj);
        if (st->filter && !st->filter(item)) continue;
        if (st->preload && item.has_chunks()) {
          bool skip = false;
          if (item.has_hlid()) skip = !st->preloaded_hlids.insert(item.hlid()).second;
          if (!skip) {
            std::vector<std::string> cids;
            cids.reserve(item.chunks().size());
            for (const ChunkListEntry& c : item.chunks()) cids.emplace_back(c.id());
            repo->preload(cids);
          }
        }
        st->ready.push_back(std::move(item));
      }
    }
    Item out = std::move(st->ready.front());
    st->ready.pop_front();
    return out;
  };
}

}  // namespace zelk
