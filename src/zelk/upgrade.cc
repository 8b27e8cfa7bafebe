/*
 * Converts items, compressed chunks and archive records for the destination, and holds the table
 * through which an upgrader is found by name. For each archive new_archive comes first, then
 * upgrade_item for its items, masters before their slaves, because a slave takes the chunk list
 * that its master's call left in hlm_. upgrade_compressed_chunk stands apart from that sequence
 * and works on its arguments alone. Archive records are built key by key, so a key that is not
 * named is dropped.
 */
#include "zelk/upgrade.h"

#include <algorithm>

#include "zelk/archive.h"
#include "zelk/cache.h"
#include "zelk/compress.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/parseformat.h"

namespace zelk {

namespace {

// Appends in the order of `keys`, not of `from`, and skips absent keys instead of writing empty
// values.
void copy_keys(const ArchiveItem& from, Value::Map& to, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (from.contains(k)) to.emplace_back(Value(std::string(k)), from.get(k));
}

// Arguments may be stored as bytes or as text; both are taken as they are and left to join_cmd to
// quote.
std::string joined_cmdline(const Value& list) {
  std::vector<std::string> args;
  for (const Value& v : list.as_list()) args.push_back(v.is_bytes() ? v.as_bytes().data : v.as_str());
  return join_cmd(args);
}

void set_int(StableDict& meta, const char* key, int64_t v) { meta.set(Value(key), Value(v)); }

// A plain or legacy zlib block: the payload without the 2-byte header, its type in `meta`.
std::string upgrade_zlib_and_level(StableDict& meta, std::string_view data) {
  std::string out;
  // Tested before the type byte is read, because a legacy block has none: its first two bytes
  // belong to the zlib stream, so the block is kept whole.
  if (ZLIB_legacy::detect(data)) {
    set_int(meta, "ctype", Compressor::ID_ZLIB);
    out = std::string(data);
  } else {
    // Keeps data[0] in range and substr(2) from throwing std::out_of_range in place of an
    // IntegrityError.
    if (data.size() < 2) throw IntegrityError("version-1 chunk too short for its compression header");
    const unsigned char type = static_cast<unsigned char>(data[0]);
    // Stored as it is, an unknown type (or obfuscation inside obfuscation) would only fail
    // when the destination is read.
    if (type != Compressor::ID_NONE && type != Compressor::ID_LZ4 && type != Compressor::ID_LZMA &&
        type != Compressor::ID_ZSTD && type != Compressor::ID_ZLIB)
      throw IntegrityError("version-1 chunk of unknown compression type " + std::to_string(type));
    set_int(meta, "ctype", type);
    out = std::string(data.substr(2));
  }
  // The second header byte is dropped unread, so no level is passed on.
  set_int(meta, "clevel", Compressor::NO_LEVEL);
  // Replaces the source's csize, which may count the header: a 9-byte plain block is stored as 7.
  set_int(meta, "csize", static_cast<int64_t>(out.size()));
  return out;
}

}  // namespace

// Stored chunks and items pass through untouched, but the record does not: only these keys are
// carried over, not the name or version, for instance.
Value::Map UpgraderNoOp::upgrade_archive_metadata(const ArchiveItem& metadata) {
  Value::Map out;
  copy_keys(metadata, out,
            {"command_line", "hostname", "username", "time", "time_end", "comment", "chunker_params",
             "recreate_command_line"});
  return out;
}

const std::vector<std::string_view>& UpgraderFrom12To20::ITEM_KEY_WHITELIST() {
  static const std::vector<std::string_view> keys = {
      "path",   "mode",       "uid",      "gid",    "user",          "group",   "rdev",
      "size",   "atime",      "ctime",    "mtime",  "birthtime",     "chunks",  "chunks_healthy",
      "hlid",   "xattrs",     "bsdflags", "acl_access", "acl_default", "acl_extended", "acl_nfs4"};
  return keys;
}

void UpgraderFrom12To20::new_archive(Archive* archive) {
  archive_ = archive;
  // Starts empty for each archive, so that a slave cannot pick up the chunks of a same-named
  // master from an earlier one.
  hlm_ = HardLinkManager<std::string, ChunksPair>();
}

void UpgraderFrom12To20::upgrade_item(Item& item) {
  const mode_t mode = item.has_mode() ? static_cast<mode_t>(item.mode()) : 0;
  // Stays empty when the key is absent, which keeps "absent" apart from "false" for the call
  // below.
  std::optional<bool> master_flag;
  if (item.has_hardlink_master()) master_flag = item.hardlink_master();
  if (zelk1_hardlink_master(master_flag, item.has_source(), mode)) {
    std::string hlid = hardlink_id_from_path(item.path()).data;
    item.set_hlid(hlid);
    // Optionals record whether the master had a list at all, so a slave gets a chunks key only if
    // its master had one.
    hlm_.remember(hlid, {item.has_chunks() ? std::optional<ChunkList>(item.chunks()) : std::nullopt,
                         item.has_chunks_healthy() ? std::optional<ChunkList>(item.chunks_healthy()) : std::nullopt});
  } else if (zelk1_hardlink_slave(item.has_source(), mode)) {
    std::string hlid = hardlink_id_from_path(item.source()).data;
    item.set_hlid(hlid);
    // A master that was not remembered yields an empty pair: the slave keeps its hlid but receives
    // no chunks.
    ChunksPair left = hlm_.retrieve(hlid).value_or(ChunksPair{});
    if (left.first) {
      item.set_chunks(*left.first);
      ZELK_CHECK(archive_ != nullptr && cache != nullptr, "hard-link slaves are upgraded into an archive");
      // The slave now lists the same chunks, so each gains a reference; otherwise the counts would
      // fall short of the lists that use them.
      for (const ChunkListEntry& c : *left.first) cache->chunk_incref(c.id(), archive_->stats);
    }
    if (left.second) item.set_chunks_healthy(*left.second);
    // Must go before the symlink step below, which would turn a remaining source into a target.
    item.del_source();
  }
  const auto& allowed = ITEM_KEY_WHITELIST();
  for (const std::string& k : item.keys()) {
    if (k == "source") continue;  // a symlink's target, renamed below
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) item.del(k);
  }
  if (item.has_source()) {
    item.set_target(item.source());
    item.del_source();
  }
  // user and group without a value were dropped when the item was decoded; any other key
  // without a value fails to decode and ends the command there.
  if (!item.has_path() || !item.has_mtime())
    throw Error("Item is missing a required key (path, mtime): " +
                (item.has_path() ? item.path() : std::string("<no path>")));
  // Comes last because the size is derived from the chunk list, which a slave has only just
  // received.
  item.get_size(true);
}

std::pair<StableDict, std::string> UpgraderFrom12To20::upgrade_compressed_chunk(StableDict meta, std::string data) const {
  if (data.empty() || static_cast<unsigned char>(data[0]) != Compressor::ID_OBFUSCATE) {
    std::string out = upgrade_zlib_and_level(meta, data);
    return {std::move(meta), std::move(out)};
  }
  if (data.size() < 6) throw IntegrityError("version-1 obfuscated chunk too short for its header");
  uint64_t inner_len = 0;
  // Big-endian: the bytes 00 00 00 09 give 9.
  for (int i = 2; i < 6; ++i) inner_len = (inner_len << 8) | static_cast<unsigned char>(data[i]);
  // The length check above keeps size() - 6 from wrapping around.
  if (inner_len > data.size() - 6) throw IntegrityError("version-1 obfuscated chunk shorter than its length field");
  // Passes the inner block without the padding, which would otherwise end up in the payload.
  std::string payload = upgrade_zlib_and_level(meta, std::string_view(data).substr(6, inner_len));
  // psize is taken before the padding goes on and csize after it: an inner block of 9 bytes with 5
  // of padding gives a payload of 7, psize 7 and csize 12.
  set_int(meta, "psize", static_cast<int64_t>(payload.size()));
  const size_t padding = data.size() - 6 - inner_len;
  payload.append(padding, '\0');
  set_int(meta, "csize", static_cast<int64_t>(payload.size()));
  return {std::move(meta), std::move(payload)};
}

Value::Map UpgraderFrom12To20::upgrade_archive_metadata(const ArchiveItem& metadata) {
  Value::Map out;
  copy_keys(metadata, out, {"hostname", "username", "comment"});
  if (metadata.contains("chunker_params")) {
    Value::List cp = metadata.chunker_params();
    // Four values starting with an integer lack the algorithm name, so it is put in front. A list
    // such as ["fixed", 4096, 0] stays as it is.
    if (cp.size() == 4 && cp[0].is_int()) cp.insert(cp.begin(), Value("buzhash"));
    out.emplace_back(Value("chunker_params"), Value(std::move(cp)));
  }
  // Marks the times as UTC by appending the offset, unconditionally, so the source value must not
  // carry one already.
  for (const char* k : {"time", "time_end"})
    if (metadata.contains(k)) out.emplace_back(Value(k), Value(metadata.get(k).as_str() + "+00:00"));
  if (metadata.contains("cmdline")) out.emplace_back(Value("command_line"), Value(joined_cmdline(metadata.get("cmdline"))));
  if (metadata.contains("recreate_cmdline"))
    out.emplace_back(Value("recreate_command_line"), Value(joined_cmdline(metadata.get("recreate_cmdline"))));
  return out;
}

const std::vector<UpgraderInfo>& upgrader_table() {
  static const std::vector<UpgraderInfo> table = {
      {"NoOp", 2, [](ChunkCache* c) -> std::unique_ptr<Upgrader> { return std::make_unique<UpgraderNoOp>(c); }},
      {"From12To20", 1,
       [](ChunkCache* c) -> std::unique_ptr<Upgrader> { return std::make_unique<UpgraderFrom12To20>(c); }},
  };
  return table;
}

// The match is exact, case included. The result points into the static table and stays valid until
// the program ends.
const UpgraderInfo* find_upgrader(std::string_view name) {
  for (const UpgraderInfo& u : upgrader_table())
    if (u.name == name) return &u;
  return nullptr;
}

}  // namespace zelk
