// Import-side processors: turn the members of a tar stream into items of an archive being
// written (plain members from their headers, or the program's own "ZELK" pax records,
// checked before use). Owns the member-name hard-link map and its own statistics.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "zelk/archive_processors.h"
#include "zelk/backup_errors.h"
#include "zelk/cache.h"
#include "zelk/chunker.h"
#include "zelk/crypto/key.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/tar.h"
#include "zelk/item.h"

namespace zelk {

// Pax keys of the own records.
inline constexpr const char* ZELK_ITEM_VERSION = "ZELK.item.version";
inline constexpr const char* ZELK_ITEM_META = "ZELK.item.meta";

// The own record of an item: Base64 of the packed key map as as_dict() shows it.
std::string zelk_item_meta(const Item& item);
// The item of an own record, as it stands (no checks). Throws Error for bad Base64,
// MessagePack that is not a map, values of the wrong types and keys no item has.
Item decode_zelk_item_meta(const std::string& text, const std::string& member_name);

// Seconds of a pax time text in nanoseconds (truncated, clamped to 0 .. MAX_NS), or none
// when the text is not a finite number.
std::optional<int64_t> pax_time_ns(const std::string& text);

class TarfileObjectProcessors {
 public:
  using ProcessFileChunksFn = FilesystemObjectProcessors::ProcessFileChunksFn;
  // Logs a warning (and raises the exit code); a %-template is not applied.
  using WarningFn = std::function<void(const std::string& message)>;
  // What a hard-link member may name: the chunk list of a regular file, or the whole item
  // of a member of another kind (a symbolic link, a FIFO, a device, a directory).
  using LinkTarget = std::variant<ChunkList, Item>;
  // member name (as in the stream) -> what was imported under it.
  using HardLinkMap = HardLinkManager<std::string, LinkTarget>;

  // Throws ValueError for chunker parameters the chunker cannot run with.
  TarfileObjectProcessors(ChunkCache& cache, Key& key, AddItemFn add_item, ProcessFileChunksFn process_file_chunks,
                          const ChunkerParams& chunker_params, bool show_progress = false, bool log_json = false,
                          bool iec = false, FileStatusPrinter file_status_printer = {}, WarningFn warning = {});

  // Each step takes the member, the status letter and the item's file type bits and returns
  // the letter to report, or none when reported already. Names are stored in normal form
  // (without "./", "//" and leading "../" or "/"). A member refused by the checks (a ".."
  // inside its path, an empty name for a non-directory) gets a warning and "E", and no
  // item; a root directory ("./") is left out silently (none). Tar stream errors propagate (after
  // the references taken for the member were dropped). A hard link to a member imported as a
  // regular file shares its chunks; to one of another kind it is a copy of that item under
  // its own path; to a name not imported before it, an empty file (with a warning).
  std::optional<std::string> process_dir(const tar::Member& m, const std::string& status, mode_t type);
  std::optional<std::string> process_fifo(const tar::Member& m, const std::string& status, mode_t type);
  std::optional<std::string> process_dev(const tar::Member& m, const std::string& status, mode_t type);
  std::optional<std::string> process_symlink(const tar::Member& m, const std::string& status, mode_t type);
  std::optional<std::string> process_hardlink(const tar::Member& m, const std::string& status, mode_t type);
  std::optional<std::string> process_file(const tar::Member& m, const std::string& status, mode_t type,
                                          tar::Reader& reader);
  // Picks the step by the member's kind; an unsupported kind is a warning and "E".
  std::optional<std::string> process_member(const tar::Member& m, tar::Reader& reader);

  ChunkCache& cache;
  Key& key;
  AddItemFn add_item;
  ProcessFileChunksFn process_file_chunks;
  bool show_progress;
  FileStatusPrinter print_file_status;
  WarningFn warning;
  Statistics stats;
  Chunker chunker;
  HardLinkMap hlm;

 private:
  using Body = std::function<void(Item& item)>;
  std::optional<std::string> create_helper(const tar::Member& m, std::optional<std::string> status, mode_t type,
                                           const Body& body);
  struct MemberItem {
    std::optional<Item> item;  // none: refused with a warning, or skipped
    bool skipped = false;      // a root directory, left out without a word
  };
  MemberItem member_item(const tar::Member& m, mode_t type);
  // Remembers an added item under its member name, for the hard links that name it.
  void remember(const tar::Member& m, const Item& item);
};

}  // namespace zelk
