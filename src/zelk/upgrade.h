// Format upgraders of `transfer`: what becomes of a source repository's items, stored
// chunks and archive metadata in the destination. NoOp passes version-2 data through;
// From12To20 converts version-1 archives. Upgraders borrow the destination cache and archive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/fs.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/item.h"

namespace zelk {

class Archive;
class ChunkCache;

class Upgrader {
 public:
  explicit Upgrader(ChunkCache* cache) : cache(cache) {}
  virtual ~Upgrader() = default;
  // Before the items of each archive; `archive` is the destination archive (null in a dry run).
  virtual void new_archive(Archive* archive) = 0;
  // A copied chunk: the source's metadata map and its still-compressed data, as they are to be stored.
  // Uses no state of the upgrader: transfer runs it on several threads at once.
  virtual std::pair<StableDict, std::string> upgrade_compressed_chunk(StableDict meta, std::string data) const = 0;
  // Makes `item` the item to write (in place: an item is large to move). Throws Error for
  // items that cannot be converted.
  virtual void upgrade_item(Item& item) = 0;
  // The keys of the new archive's record, from the source archive's record.
  virtual Value::Map upgrade_archive_metadata(const ArchiveItem& metadata) = 0;

  ChunkCache* cache;
};

class UpgraderNoOp : public Upgrader {
 public:
  using Upgrader::Upgrader;
  void new_archive(Archive*) override {}
  std::pair<StableDict, std::string> upgrade_compressed_chunk(StableDict meta, std::string data) const override {
    return {std::move(meta), std::move(data)};
  }
  void upgrade_item(Item&) override {}
  Value::Map upgrade_archive_metadata(const ArchiveItem& metadata) override;
};

class UpgraderFrom12To20 : public Upgrader {
 public:
  // The 21 item keys that survive the upgrade.
  static const std::vector<std::string_view>& ITEM_KEY_WHITELIST();

  using Upgrader::Upgrader;
  void new_archive(Archive* archive) override;
  // Version-1 layouts: plain (type byte, header byte, payload), headerless legacy zlib, and
  // size-obfuscated (type byte, header byte, 4-byte big-endian inner length, inner block,
  // padding). IntegrityError for data too short for its layout.
  std::pair<StableDict, std::string> upgrade_compressed_chunk(StableDict meta, std::string data) const override;
  // Hard links by hlid (a slave takes its master's chunks, one more reference each), the
  // whitelist, `source` of a symlink as `target`, the size memorized.
  void upgrade_item(Item& item) override;
  Value::Map upgrade_archive_metadata(const ArchiveItem& metadata) override;

 private:
  using ChunksPair = std::pair<std::optional<ChunkList>, std::optional<ChunkList>>;
  Archive* archive_ = nullptr;
  HardLinkManager<std::string, ChunksPair> hlm_;
};

// Whether an upgrader fits a source repository of that version.
struct UpgraderInfo {
  std::string_view name;  // the --upgrader value
  int source_version;
  std::function<std::unique_ptr<Upgrader>(ChunkCache*)> make;
};
// The upgraders by name, in a fixed table.
const std::vector<UpgraderInfo>& upgrader_table();
// The entry of that name, or null.
const UpgraderInfo* find_upgrader(std::string_view name);

}  // namespace zelk
