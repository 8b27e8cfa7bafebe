// Listing output: the archive and item formatters with their format keys and help
// texts (user format strings parsed once), the JSON forms of command results
// (`basic_json_data`, `json_dump`, `json_print`) and the debug-dump conversion.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zelk/helpers/fmt.h"
#include "zelk/helpers/time.h"
#include "zelk/helpers/value.h"
#include "zelk/item.h"

namespace zelk {

// One formatted field: a plain value, or a time (formatted by strftime spec, ISO in JSON).
struct FieldValue {
  Value value;
  std::optional<OutputTimestamp> time;
  FieldValue(Value v = {}) : value(std::move(v)) {}
  FieldValue(OutputTimestamp t) : time(std::move(t)) {}
  FormatArg to_format_arg() const;
  Value to_json() const;
};
// Key -> value in insertion order.
using EntryData = std::vector<std::pair<std::string, FieldValue>>;

// The fixed keys (LF, SPACE, TAB, CR, NUL, NEWLINE, NL) of every format.
class BaseFormatter {
 public:
  static const EntryData& fixed_keys();
  static std::string keys_help();

 protected:
  // Parses `format` once; `static_keys` are filled in at every entry.
  BaseFormatter(const std::string& format, EntryData static_keys, bool json);
  std::string render(const EntryData& data) const;  // text mode
  static std::string json_line_of(const EntryData& data);
  bool uses(const std::string& key) const { return used_.count(key) != 0; }

  BraceTemplate template_;
  EntryData static_keys_;
  std::set<std::string> used_;
  bool json_;
};

// What the archive formatter reads of one archive list entry.
struct ArchiveListEntry {
  std::string name;
  std::string id;  // 32 raw bytes
  DateTime ts;
};
// The metadata record's fields the computed archive keys need.
struct ArchiveMetaInfo {
  std::string hostname, username, comment, command_line;
  DateTime end;
};
// Opens the archive of an entry and returns its metadata (Part of the archive layer).
using ArchiveMetaLoader = std::function<ArchiveMetaInfo(const ArchiveListEntry&)>;

class ArchiveFormatter : public BaseFormatter {
 public:
  // `load_meta` is called at most once per consecutive entry id, only for formats
  // that use hostname, username, comment, command_line or end.
  ArchiveFormatter(const std::string& format, ArchiveMetaLoader load_meta, bool json = false, bool iec = false);
  std::string format_item(const ArchiveListEntry& entry);
  EntryData get_item_data(const ArchiveListEntry& entry);
  static std::vector<std::string> available_keys();
  static std::string keys_help();

 private:
  ArchiveMetaLoader load_meta_;
  std::optional<std::string> meta_id_;
  ArchiveMetaInfo meta_;
};

// What the item formatter reads of one item (the item record's fields).
struct ListItem {
  std::string path;
  std::string target;  // link target, "" when none
  std::optional<std::string> hlid;  // raw bytes
  uint32_t mode = 0;
  std::optional<int64_t> uid, gid;
  std::optional<std::string> user, group;
  std::optional<int64_t> flags;
  std::optional<int64_t> size;
  std::optional<ChunkList> chunks;
  bool has_chunks_healthy = false;
  std::optional<int64_t> mtime, ctime, atime;  // ns
};

// The archive being listed, as the item formatter sees it.
struct ListArchive {
  std::string name;
  std::string fpr;  // id in hex
  // The plaintext of a chunk (decrypted and decompressed).
  std::function<std::string(const std::string& id)> fetch;
  // The global reference count of a chunk (the cache's chunks index); absent without a cache.
  std::function<uint64_t(const std::string& id)> refcount;
};

class ItemFormatter : public BaseFormatter {
 public:
  ItemFormatter(ListArchive archive, const std::string& format, bool json_lines = false);
  std::string format_item(const ListItem& item);
  EntryData get_item_data(const ListItem& item);
  static std::vector<std::string> available_keys();
  static std::string keys_help();
  // True when the format uses dsize or unique_chunks (which need the cache).
  static bool format_needs_cache(const std::string& format);

 private:
  ListArchive archive_;
};

// Default formats of the listing commands.
inline constexpr const char* DEFAULT_ARCHIVE_FORMAT = "{archive:<36} {time} [{id}]{NL}";
inline constexpr const char* SHORT_ARCHIVE_FORMAT = "{archive}{NL}";
inline constexpr const char* DEFAULT_ITEM_FORMAT = "{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}";
inline constexpr const char* SHORT_ITEM_FORMAT = "{path}{NL}";

// ---- JSON output ------------------------------------------------------------

// The JSON forms of the objects a command result may hold.
Value json_repository(const std::string& id_hex, const std::string& canonical_location);
Value json_local_cache(const std::string& path, Value stats);
Value json_adhoc_cache(Value stats);

// The manifest and key facts the head of a JSON document shows.
struct JsonManifestInfo {
  std::string repository_id_hex;
  std::string location;  // canonical
  DateTime last_modified;
  std::string key_mode;  // the name rcreate --encryption takes
  std::optional<std::string> keyfile;  // for the key-file modes
};
// The head map: "repository" (id, location, last_modified), "encryption" (mode,
// keyfile), and "cache" when given; added to `extra` (or a new map).
Value basic_json_data(const JsonManifestInfo& manifest, std::optional<Value> cache = std::nullopt,
                      std::optional<Value> extra = std::nullopt);

// A time's JSON form: local ISO 8601 with microseconds.
Value json_time(const DateTime& t);
// Keys sorted at every level, indent 4.
std::string json_dump(const Value& v);
// json_dump and a line feed on standard output.
void json_print(const Value& v);

// A decoded record made JSON-ready for the debug dumps: bytes keys decoded, bytes
// values as text when valid UTF-8 not starting with 0x7F, else U+007F and hex;
// timestamp extensions ([-1, bytes]) in maps as integer nanoseconds.
Value prepare_dump_dict(const Value& map);

}  // namespace zelk
