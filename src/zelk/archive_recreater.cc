/*
 * Copies an archive item by item into a new one, leaving out what the matcher rejects and, if
 * asked, compressing the chunks again or cutting the content anew. One call of recreate opens the
 * source, sets up the target, extends a copy of the matcher with tagged directories, processes the
 * items and saves, by default putting the target in the source's place. Ids of handled chunks are
 * remembered across calls, so content shared between archives is worked on once. Each save stays
 * uncommitted until the next recreate call commits it, so after the last archive the commit is
 * still outstanding.
 */
#include "zelk/archive_recreater.h"

#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include "zelk/compress.h"
#include "zelk/constants.h"
#include "zelk/logger.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/stream_readers.h"
#include "zelk/logger.h"
#include "zelk/repoobj.h"

namespace zelk {

namespace {

LazyLogger logger = create_logger("zelk.archive");

// A list of "buzhash", 19, 23 gives "('buzhash', 19, 23)"; an element that is neither string nor
// integer shows as a question mark.
std::string params_text(const Value& params) {
  std::string out = "(";
  const Value::List& l = params.as_list();
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    out += l[i].is_str() ? "'" + l[i].as_str() + "'" : l[i].is_int() ? std::to_string(l[i].as_int()) : "?";
  }
  return out + ")";
}

// The source's chunker parameters as a list; the older 4-element form gets "buzhash" in front.
Value::List source_chunker_params(const Archive& archive) {
  if (!archive.metadata.contains("chunker_params")) return {};
  Value v = archive.metadata.get("chunker_params");
  if (v.kind() != Value::Kind::List) return {};
  Value::List l = v.as_list();
  // Without this step [19, 23, 21, 4095] would differ from the same parameters in the five-element
  // form, and create_target would cut the content again for nothing.
  if (l.size() == 4 && l[0].is_int()) l.insert(l.begin(), Value(std::string(CH_BUZHASH)));
  return l;
}

// Parameters that the chunker can run with, from a stored list; none for anything else.
std::optional<ChunkerParams> params_from_list(const Value::List& l) {
  if (l.empty() || !l[0].is_str()) return std::nullopt;
  std::string text = l[0].as_str();
  // Joins the elements into the text form that the parser takes: "buzhash", 19, 23, 21, 4095
  // becomes "buzhash,19,23,21,4095".
  for (size_t i = 1; i < l.size(); ++i) {
    if (l[i].is_int())
      text += "," + std::to_string(l[i].as_int());
    else if (l[i].is_str())
      text += "," + l[i].as_str();
    else
      return std::nullopt;
  }
  try {
    ChunkerParams p = parse_chunker_params(text);
    // The round trip must give back exactly the stored list. If parsing changed or filled in a
    // value, the result would not describe how the source's chunks were cut.
    if (p.to_value().as_list() != l) return std::nullopt;
    return p;
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// The wanted obfuscation level of an installed compressor (absent: none).
std::optional<int> wanted_olevel(const Compressor& c) {
  if (auto* o = dynamic_cast<const ObfuscateSize*>(&c)) return o->level();
  return std::nullopt;
}

}  // namespace

// Members are initialised in the order the class declares them, and rechunkify and chunker_params
// read opt, so opt has to be declared before both.
ArchiveRecreater::ArchiveRecreater(Manifest& manifest_, ChunkCache& cache_, PatternMatcher matcher_,
                                   RecreaterOptions options)
    : manifest(manifest_),
      cache(cache_),
      matcher(std::move(matcher_)),
      opt(std::move(options)),
      rechunkify(opt.chunker_params.has_value()),
      chunker_params(opt.chunker_params.value_or(default_chunker_params())) {
  if (opt.dry_run) {
    opt.checkpoint_interval = 0;
    opt.checkpoint_volume = 0;
  }
  if (rechunkify) logger.debug("Rechunking archives to %s", params_text(chunker_params.to_value()));
}

bool ArchiveRecreater::is_temporary_archive(std::string_view name) {
  constexpr std::string_view suffix = ".recreate";
  // The length test comes first because for a shorter name the subtraction would wrap around and
  // substr would throw. "home.recreate" matches and so does ".recreate" alone, but "recreate" does
  // not.
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

std::unique_ptr<Archive> ArchiveRecreater::open_archive(const std::string& name) {
  ArchiveOptions ao;
  ao.log_json = opt.log_json;
  ao.iec = opt.iec;
  return std::make_unique<Archive>(manifest, name, &cache, ao);
}

ArchiveRecreater::Target ArchiveRecreater::create_target(Archive& archive, const std::optional<std::string>& target_name) {
  const std::string name = target_name.value_or(archive.name + ".recreate");
  Value::List source_params = source_chunker_params(archive);
  Target t;
  // Decided per archive: a source that already has the wanted parameters is not cut again, while
  // one with missing or unreadable parameters is.
  t.rechunkify = rechunkify && (source_params.empty() || source_params != chunker_params.to_value().as_list());
  if (t.rechunkify)
    logger.debug("Rechunking archive from %s to %s",
                 source_params.empty() ? std::string("(unknown)") : params_text(Value(source_params)),
                 params_text(chunker_params.to_value()));
  ArchiveOptions ao;
  ao.create = true;
  ao.progress = opt.progress;
  ao.log_json = opt.log_json;
  ao.iec = opt.iec;
  // An archive that is not cut again keeps the parameters its chunks were cut with, so that
  // later comparisons by chunk id and later rechunking decisions stay right.
  ao.chunker_params = chunker_params;
  // If the source's list cannot be turned into usable parameters, the target keeps those from the
  // options or the default.
  if (!t.rechunkify)
    if (auto p = params_from_list(source_params)) ao.chunker_params = *p;
  t.archive = std::make_unique<Archive>(manifest, name, &cache, ao);
  t.created = t.archive->start;
  Archive* target = t.archive.get();
  // The callbacks hold a plain pointer to the target archive. It stays valid when the Target is
  // moved to the caller, since the archive itself lives on the heap, but the archive must outlive
  // the chunks processor.
  AddItemFn add_item = [target](Item& item, bool show, Statistics* stats) { target->add_item(item, show, stats); };
  RepositoryInterface* repository = manifest.repository;
  t.chunks = std::make_unique<ChunksProcessor>(
      *manifest.key, cache, add_item, [target] { target->prepare_checkpoint(); },
      [target] { target->write_checkpoint(); },
      ChunksProcessorOptions{.checkpoint_interval = opt.checkpoint_interval,
                             .checkpoint_volume = opt.checkpoint_volume,
                             .rechunkify = t.rechunkify,
                             .poll_replies = [repository] { repository->async_response(false); }});
  t.chunker.emplace(get_chunker(t.archive->chunker_params, manifest.key->chunk_seed, false));
  return t;
}

// Returns false if the archive would come out unchanged; the target is then dropped unsaved. A dry
// run that gets past this test returns true although nothing is written.
bool ArchiveRecreater::recreate(const std::string& archive_name, const std::optional<std::string>& comment,
                                const std::optional<std::string>& target_name) {
  ZELK_CHECK(!is_temporary_archive(archive_name), "recreate called with a temporary archive name");
  if (uncommitted_) {
    // The manifest is written before the commit so that the commit covers the archive list left by
    // the previous save.
    manifest.write();
    try {
      commit_repository_and_cache(*manifest.repository, cache, "The recreated archives are committed");
    } catch (const CommittedWithWarning& e) {
      // The earlier archives are committed at this point, but this one has not been opened yet, so
      // the message names it as the first one still to do.
      throw StoppedAfterCommit(e, "Archive " + archive_name + " and those after it were not recreated: run recreate "
                                                            "again to process the rest.");
    }
    uncommitted_ = false;
  }
  std::unique_ptr<Archive> archive = open_archive(archive_name);
  Target target = create_target(*archive, target_name);
  // A copy for this archive alone: directories tagged here must not be excluded from the archives
  // that follow.
  PatternMatcher run_matcher = matcher;
  if (!opt.exclude_if_present.empty() || opt.exclude_caches) matcher_add_tagged_dirs(*archive, run_matcher);
  // This test has to follow the tag scan, which can give an empty matcher its first patterns.
  if (run_matcher.empty() && !opt.recompress && !target.rechunkify && !comment && !target_name) return false;
  process_items(*archive, target, run_matcher);
  save(*archive, target, comment, !target_name);
  return true;
}

void ArchiveRecreater::matcher_add_tagged_dirs(Archive& archive, PatternMatcher& m) {
  std::vector<PatternPtr> include, exclude;
  // "a/b/tag" splits into "a/b" and "tag"; a path without a slash gets an empty directory part.
  auto split = [](const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::pair<std::string, std::string>("", path);
    return std::pair<std::string, std::string>(path.substr(0, slash), path.substr(slash + 1));
  };
  auto exclude_dir = [&](const std::string& dir, const std::string& tag_path) {
    // For the tag "a/b/T", keeping tags adds an include for "a/b/T" and an exclude for "a/b/";
    // otherwise a single exclude for "a/b" covers the directory together with its tag.
    if (opt.keep_exclude_tags) {
      include.push_back(make_pattern(PatternStyle::pp, tag_path, false));
      exclude.push_back(make_pattern(PatternStyle::fm, dir + "/", false));
    } else {
      exclude.push_back(make_pattern(PatternStyle::pp, dir, false));
    }
  };
  auto filter = [&m, &split](const Item& item) {
    // A cache tag gets through even if the matcher rejects it, so that excluding the tag file
    // itself does not hide the directory it marks.
    return split(item.path()).second == CACHE_TAG_NAME || m.match(item.path());
  };
  auto items = archive.iter_items(filter);
  while (auto item = items()) {
    auto [dir, name] = split(item->path());
    bool listed = false;
    for (const std::string& tag : opt.exclude_if_present) listed = listed || tag == name;
    if (listed) {
      exclude_dir(dir, item->path());
    } else if (opt.exclude_caches && name == CACHE_TAG_NAME && item->has_mode() && S_ISREG(item->mode())) {
      ChunkIteratorFileWrapper f = open_item(archive, *item);
      // The name alone is not enough: the file must begin with the expected contents. Only that
      // many bytes are read, so whatever follows them does not matter.
      if (f.read(CACHE_TAG_CONTENTS.size()) == CACHE_TAG_CONTENTS) exclude_dir(dir, item->path());
    }
  }
  // The patterns are collected first and added after the loop, because the filter still consults m
  // while items are being pulled.
  m.add(include, IECommand::Include);
  m.add(exclude, IECommand::ExcludeNoRecurse);
}

void ArchiveRecreater::process_items(Archive& archive, Target& target, PatternMatcher& m) {
  auto items = archive.iter_items();
  while (auto item = items()) {
    if (!m.match(item->path())) {
      if (opt.file_status_printer) opt.file_status_printer("-", item->path());
      continue;
    }
    // In a dry run accepted items are only reported, so the target stays empty and save returns at
    // once.
    if (opt.dry_run) {
      if (opt.file_status_printer) opt.file_status_printer("+", item->path());
      continue;
    }
    process_item(archive, target, *item);
  }
  if (opt.progress) target.archive->stats.show_progress(std::nullopt, true);
}

void ArchiveRecreater::process_item(Archive& archive, Target& target, Item& item) {
  const std::string status = item.has_mode() ? file_status(mode_t(item.mode())) : "?";
  Statistics& stats = target.archive->stats;
  if (item.has_chunks()) {
    if (opt.file_status_printer) opt.file_status_printer(status, item.path());
    // Must run before add_item: when chunks are compressed or cut again, the item's list is taken
    // out and rebuilt here, and the item has to be added with the finished list.
    process_chunks(archive, target, item);
    stats.nfiles += 1;
    target.archive->add_item(item, true, &stats);
  } else {
    target.archive->add_item(item, true, &stats);
    if (opt.file_status_printer) opt.file_status_printer(status, item.path());
  }
}

void ArchiveRecreater::process_chunks(Archive& archive, Target& target, Item& item) {
  Statistics& stats = target.archive->stats;
  if (!opt.recompress && !target.rechunkify) {
    // Copy only: the chunks stay as they are, each gains a reference; nothing is read.
    for (const ChunkListEntry& e : item.chunks()) cache.chunk_incref(e.id(), stats);
    return;
  }
  // Moved out (the item's list is built anew from the pieces): not copied.
  const ChunkList source = item.take_chunks();
  ChunkIter chunk_iter;
  std::deque<std::optional<ChunkListEntry>> handled;  // per piece: the entry when already handled in the run
  if (target.rechunkify) {
    // Joins the stored chunks into one byte stream for the chunker, so new cuts can fall anywhere,
    // across the old chunk borders too. The handled queue stays empty on this path.
    auto file = std::make_shared<ChunkIteratorFileWrapper>(
        [cursor = archive.pipeline.fetch_chunks(source)]() mutable { return cursor(); });
    ReadFn read = [file](char* buf, size_t n) {
      std::string got = file->read(n);
      std::memcpy(buf, got.data(), got.size());
      return got.size();
    };
    auto cursor = std::make_shared<ChunkCursor>(target.chunker->chunkify(read));
    chunk_iter = [cursor] { return cursor->next(); };
  } else {
    // Each stored chunk becomes one piece; chunks handled earlier in the run are not fetched.
    std::vector<std::string> fetch;
    auto skip = std::make_shared<std::vector<bool>>(source.size());
    std::unordered_set<std::string> first;
    // Example: the item lists A, B, A and B was handled earlier. The skip flags become 0, 1, 1 and
    // only A is fetched; its second occurrence relies on the first having been processed by then.
    for (size_t i = 0; i < source.size(); ++i) {
      std::string id(source[i].id());
      if (seen_chunks.count(id) || !first.insert(id).second)
        (*skip)[i] = true;
      else
        fetch.push_back(std::move(id));
    }
    auto cursor = std::make_shared<RepositoryInterface::ObjectCursor>(archive.pipeline.fetch_many(std::move(fetch)));
    auto pos = std::make_shared<size_t>(0);
    // Adds exactly one entry to handled for each piece it returns, in the same order, so that the
    // processor can pair them from the front. It refers to source and handled on this function's
    // stack and must not be used after the function returns.
    chunk_iter = [this, cursor, pos, skip, &source, &handled]() -> std::optional<Chunk> {
      if (*pos >= source.size()) return std::nullopt;
      size_t i = (*pos)++;
      if ((*skip)[i]) {
        handled.push_back(source[i]);
        return Chunk();
      }
      // The fetch cursor advances only for pieces that are not skipped, which keeps it in step
      // with the list of fetched ids.
      std::optional<std::string> data = (*cursor)();
      if (!data) throw IntegrityError("Chunk " + bin_to_hex(source[i].id()) + " of the item could not be fetched");
      handled.push_back(std::nullopt);
      return Chunk(std::move(*data));
    };
  }
  ChunkProcessorFn processor = [this, &target, &handled](const Chunk& chunk) {
    if (!handled.empty()) {
      std::optional<ChunkListEntry> e = std::move(handled.front());
      handled.pop_front();
      // The piece is an empty placeholder, so it must not be hashed; the source's own entry
      // supplies the id. The check makes sure that the chunk went through chunk_processor before
      // it is merely referenced.
      if (e) {
        ZELK_CHECK(seen_chunks.count(std::string(e->id())) != 0, "a skipped chunk was not handled before");
        return cache.chunk_incref(e->id(), target.archive->stats);
      }
    }
    return chunk_processor(target, chunk);
  };
  target.chunks->process_file_chunks(item, cache, stats, opt.progress, chunk_iter, processor);
}

bool ArchiveRecreater::stored_as_wanted(std::string_view id, std::string_view data) {
  const Compressor& installed = *manifest.repo_objs->compressor;
  CompressionMeta stored;
  std::pair<uint8_t, int> kind;
  try {
    std::string head = manifest.repository->get(id, false);
    stored = compression_meta_from(manifest.repo_objs->parse_meta(id, head));
    kind = Compressor::detect(stored.ctype, stored.clevel);
  } catch (const std::invalid_argument&) {
    return false;  // an unknown compressor: store it again with the wanted one
  }
  // The compressor that the installed one picks for this data (auto may pick "none"), with
  // that compressor's own level: comparing with the wrapper's level would store every chunk
  // the automatic choice left uncompressed again on every run.
  const Compressor& chosen = installed.decide(data);
  return kind.first == chosen.id() && kind.second == chosen.level() && stored.olevel == wanted_olevel(installed);
}

// Hashes the piece and adds a reference if its id was handled before; otherwise it stores the
// chunk and remembers the id. This also catches repeats among newly cut pieces, whose ids are
// unknown until now.
ChunkListEntry ArchiveRecreater::chunk_processor(Target& target, const Chunk& chunk) {
  Statistics& stats = target.archive->stats;
  HashedChunk h = cached_hash(chunk, *manifest.key);
  if (seen_chunks.count(h.id)) return cache.chunk_incref(h.id, stats);
  bool overwrite = opt.recompress;
  // The stored form is looked up only for chunks the cache knows, and not at all if recompression
  // is forced. A match turns overwriting off, but add_chunk is still called for the target's
  // reference.
  if (opt.recompress && !opt.always_recompress && cache.seen_chunk(h.id) && stored_as_wanted(h.id, h.data))
    overwrite = false;
  ChunkListEntry e = cache.add_chunk(h.id, StableDict(), h.data, stats, {.overwrite = overwrite, .wait = false});
  manifest.repository->async_response(false);
  // Remembered only once add_chunk has returned, so a chunk whose storing threw is not taken for
  // handled.
  seen_chunks.insert(h.id);
  return e;
}

void ArchiveRecreater::save(Archive& archive, Target& target, const std::optional<std::string>& comment,
                            bool replace_original) {
  if (opt.dry_run) return;
  Archive& t = *target.archive;
  SaveOptions so;
  // A given comment wins even if it is empty, which is how the source's comment can be cleared.
  so.comment = comment ? *comment : archive.metadata.contains("comment") ? archive.metadata.comment() : "";
  auto add = [&so](const char* key, Value v) { so.additional_metadata.emplace_back(Value(key), std::move(v)); };
  // Without an explicit timestamp the target takes over the source's times; a source that has no
  // end time gets its start time for both.
  if (!opt.timestamp) {
    const std::string time = archive.metadata.time();
    std::string time_end = archive.metadata.contains("time_end") ? archive.metadata.time_end() : "";
    add("time", Value(time));
    add("time_end", Value(time_end.empty() ? time : time_end));
  }
  if (archive.metadata.contains("command_line")) add("command_line", Value(archive.metadata.command_line()));
  add("recreate_command_line", Value(join_cmd(process_argv())));
  so.timestamp = opt.timestamp;
  so.stats = &t.stats;
  // Saving, deleting the source and renaming go into one commit: no state in between (both
  // archives, the target under its temporary name) is ever committed.
  so.commit = false;
  t.save(std::nullopt, so);
  if (replace_original) {
    // Deletion counts into its own statistics, which keeps the target's figures free of the
    // source's removal.
    Statistics dropped(opt.log_json, opt.iec);
    archive.delete_(dropped, opt.progress);
    // The rename follows the deletion because the target takes the very name that the source held
    // until then.
    t.rename(archive.name);
  }
  uncommitted_ = true;
  if (opt.stats) {
    // The report shows when the target was created and the present time, even where the saved
    // metadata carries the source's times.
    t.start = target.created;
    t.end = archive_ts_now();
    log_multi({t.str(), t.stats.str()}, Level::INFO);
  }
}

}  // namespace zelk
