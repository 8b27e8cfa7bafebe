// Archive rewriting: ArchiveRecreater reads a source archive item by item and writes a new
// archive next to it (items dropped by patterns or tag files, contents cut again or stored
// with another compression, a new comment or time), then replaces the source with it.
// Owns the seen-chunks set of a run; borrows the manifest and the cache.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zelk/archive.h"
#include "zelk/archive_processors.h"
#include "zelk/cache.h"
#include "zelk/chunker.h"
#include "zelk/constants.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/time.h"
#include "zelk/manifest.h"
#include "zelk/patterns.h"

namespace zelk {

// The switches of a recreate run besides the matcher.
struct RecreaterOptions {
  bool exclude_caches = false;
  std::vector<std::string> exclude_if_present;
  bool keep_exclude_tags = false;
  std::optional<ChunkerParams> chunker_params;  // given: cut contents again where they differ
  bool recompress = false, always_recompress = false;
  bool dry_run = false, stats = false, progress = false;
  FileStatusPrinter file_status_printer = {};  // optional
  std::optional<DateTime> timestamp;
  double checkpoint_interval = CHECKPOINT_INTERVAL;  // seconds
  int64_t checkpoint_volume = 0;      // bytes; 0: off
  bool log_json = false, iec = false;
};

class ArchiveRecreater {
 public:
  // `matcher` holds the exclusion options and PATH arguments; tag-file exclusions found in one
  // archive are added to a copy for that archive only.
  ArchiveRecreater(Manifest& manifest, ChunkCache& cache, PatternMatcher matcher, RecreaterOptions options);

  // True for the names of targets in progress ("N.recreate"); never selected as sources.
  static bool is_temporary_archive(std::string_view name);

  // Rewrites one archive; false when there was nothing to do (nothing is written then).
  // Archive.AlreadyExists when the target name is taken; failures of the engine propagate.
  // A rewrite is committed when the next archive starts or by the caller's final commit, so
  // that a copy costs one commit and a failure later in the run keeps the earlier rewrites.
  bool recreate(const std::string& archive_name, const std::optional<std::string>& comment = std::nullopt,
                const std::optional<std::string>& target_name = std::nullopt);

  // The target of one rewrite: the archive in create mode and what stores its chunks.
  struct Target {
    std::unique_ptr<Archive> archive;
    bool rechunkify = false;
    std::unique_ptr<ChunksProcessor> chunks;
    std::optional<Chunker> chunker;
    DateTime created;
  };

  std::unique_ptr<Archive> open_archive(const std::string& name);
  Target create_target(Archive& archive, const std::optional<std::string>& target_name);
  // Adds this archive's tag-file exclusions to `matcher`.
  void matcher_add_tagged_dirs(Archive& archive, PatternMatcher& matcher);
  void process_items(Archive& archive, Target& target, PatternMatcher& matcher);
  void process_item(Archive& archive, Target& target, Item& item);
  void process_chunks(Archive& archive, Target& target, Item& item);
  ChunkListEntry chunk_processor(Target& target, const Chunk& chunk);
  void save(Archive& archive, Target& target, const std::optional<std::string>& comment, bool replace_original);

  Manifest& manifest;
  ChunkCache& cache;
  PatternMatcher matcher;
  RecreaterOptions opt;
  bool rechunkify;
  ChunkerParams chunker_params;
  std::unordered_set<std::string> seen_chunks;

 private:
  // Whether a stored chunk already has the compression that the installed compressor would
  // give `data` (reads only the object's metadata).
  bool stored_as_wanted(std::string_view id, std::string_view data);
  // In a copy without cutting again: the source entry whose piece is being stored, when the
  // run handled that chunk already (its data is then not fetched).
  std::optional<ChunkListEntry> seen_source_entry_;
  // A finished rewrite (target saved, source deleted, target renamed) not yet committed.
  bool uncommitted_ = false;
};

}  // namespace zelk
