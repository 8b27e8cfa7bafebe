/*
 * Checks that the archives of a repository are whole and, with repair, rebuilds what is damaged.
 * run_check vets the options, runs the repository check and then ArchiveChecker::check, whose
 * steps depend on their order: chunk index, key, optional data verification, manifest, reference
 * counts, orphans. They share `chunks`, where an absent id means a missing object and a count
 * still at zero at the end means an unused one. Each archive's items are decoded with
 * RobustUnpacker, mended and packed again; the resulting pieces, pointers and record go through
 * add_reference, which stores objects only with repair.
 */
#include "zelk/archive_check.h"

#include <algorithm>

#include "zelk/archive.h"
#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/text.h"
#include "zelk/logger.h"
#include "zelk/repository.h"

namespace zelk {

// A cheap test on the first bytes, made before any real decoding: a map header followed by a text
// key that is one of the expected ones. For example 0x82 0xa4 "path" is a map of two entries whose
// first key has four letters, so `offs` is 1 and the key bytes are compared from there. A true
// result says nothing about the rest of the map.
bool valid_msgpacked_dict(std::string_view d, const std::vector<std::string>& keys_serialized) {
  if (d.empty()) return false;
  auto b0 = static_cast<unsigned char>(d[0]);
  size_t offs;
  if ((b0 & 0xf0) == 0x80)
    offs = 1;
  else if (b0 == 0xde)
    offs = 3;
  else
    return false;  // map32 is never written for items
  // Covers a header cut off at the end of the data as well as a lone empty map, which has no first
  // key to look at.
  if (d.size() <= offs) return false;
  auto k0 = static_cast<unsigned char>(d[offs]);
  // The accepted bytes are the msgpack text headers: short texts with the length in the low five
  // bits, then those with one, two or four length bytes.
  if (!((k0 & 0xe0) == 0xa0 || k0 == 0xd9 || k0 == 0xda || k0 == 0xdb)) return false;
  std::string_view rest = d.substr(offs);
  for (const auto& k : keys_serialized)
    if (rest.substr(0, k.size()) == k) return true;
  return false;
}

// Bounds for decoding data that may be damaged, where a random length field could otherwise ask
// for huge allocations. Texts and binaries may be as long as the buffer, lists and maps may hold
// 4194304 entries, and nesting stops at 32 levels.
UnpackOptions robust_unpack_options() {
  UnpackOptions o;
  o.stable_maps = true;
  o.max_buffer_size = limited_buffer_size();
  o.max_str_len = o.max_bin_len = o.max_ext_len = static_cast<uint32_t>(o.max_buffer_size);
  o.max_array_len = o.max_map_len = 4 * 1024 * 1024;
  o.max_depth = 32;
  return o;
}

// The keys are packed once because the search compares raw bytes. `probe_len_` covers the longest
// packed key plus the longest accepted map header of 3 bytes: "path" packs to 5 bytes, so it needs
// 8. With that many bytes at hand a rejection by valid_msgpacked_dict is final.
RobustUnpacker::RobustUnpacker(Validator validator, const std::vector<std::string>& item_keys, UnpackOptions opts)
    : validator_(std::move(validator)), opts_(opts), unpacker_(std::make_unique<Unpacker>(opts)) {
  Packer p;
  for (const auto& k : item_keys) {
    keys_.push_back(p.pack(Value(k)));
    probe_len_ = std::max(probe_len_, keys_.back().size() + 3);
  }
}

// For a caller that knows the next bytes do not continue the last ones. Undecoded bytes are
// dropped, since joining them to the new data could form a false item. The old decoder stays idle
// until next() replaces it.
void RobustUnpacker::resync() {
  buf_.clear();
  pending_.clear();
  pending_off_ = 0;
  resync_ = true;
}

void RobustUnpacker::cap_buffer() {
  // Bytes further back than a whole buffer could not start an item the decoder accepts.
  size_t cap = opts_.max_buffer_size ? opts_.max_buffer_size : MAX_BUFFER_SIZE_DEFAULT;
  // The oldest bytes go first, so the newest `cap` bytes remain searchable.
  if (buf_.size() > cap) buf_.erase(0, buf_.size() - cap);
}

// Moves the undecoded bytes, then `more`, which the decoder refused, into the search buffer. With
// "ABCDE" pending and two bytes decoded, the damaged value starts at C and the search buffer
// becomes "DE" plus `more`. Skipping that one byte guarantees progress; otherwise the same value
// could fail again forever.
void RobustUnpacker::resync_after_damage(std::string_view more) {
  // The damaged value starts at the first byte not yet decoded: search from the next byte.
  std::string_view rest = std::string_view(pending_).substr(pending_off_);
  buf_.assign(rest.empty() ? rest : rest.substr(1));
  buf_.append(more);
  pending_.clear();
  pending_off_ = 0;
  resync_ = true;
  cap_buffer();
}

// In normal mode `pending_` mirrors what the decoder was given, because those bytes must be
// searched again if decoding fails. They are appended only after the decoder took them; on failure
// they reach the search buffer through resync_after_damage, so they are never held twice.
void RobustUnpacker::feed(std::string_view data) {
  if (!resync_) {
    try {
      unpacker_->feed(data);
    } catch (const UnpackException&) {
      resync_after_damage(data);
      throw;
    }
    pending_.append(data);
    return;
  }
  buf_.append(data);
  cap_buffer();
}

// Returns the next object, or nullopt when more data is needed. A decoding failure is thrown once,
// after the switch to search mode, so the caller can simply call again to look for the next item
// in the remaining bytes.
std::optional<Value> RobustUnpacker::next() {
  if (!resync_) {
    std::optional<Value> v;
    try {
      v = unpacker_->next();
    } catch (const UnpackException&) {
      resync_after_damage({});
      throw;
    }
    // What the decoder still buffers is the tail of `pending_`, so the difference is the offset of
    // the first undecoded byte.
    pending_off_ = pending_.size() - unpacker_->buffered();
    // Decoded bytes are cut off only when they make up more than half. With 100 bytes pending, 60
    // decoded ones are erased but 40 stay, which avoids moving the tail after every small item.
    if (pending_off_ > pending_.size() / 2) {
      pending_.erase(0, pending_off_);
      pending_off_ = 0;
    }
    return v;
  }
  // Positions before `retry` were rejected for good; one rejected only for lack of data
  // is searched again when more data arrives.
  size_t retry = std::string::npos;
  // Tries each byte position as the start of an item. The first position that decodes to an object
  // the validator accepts wins, even if an earlier one was merely incomplete.
  for (size_t pos = 0; pos < buf_.size(); ++pos) {
    std::string_view rest(buf_.data() + pos, buf_.size() - pos);
    if (!valid_msgpacked_dict(rest, keys_)) {
      // Too few bytes to compare a whole header and key, so the rejection may change with more
      // data. Taking the minimum keeps the earliest such position.
      if (rest.size() < probe_len_) retry = std::min(retry, pos);
      continue;
    }
    auto u = std::make_unique<Unpacker>(opts_);
    std::optional<Value> obj;
    size_t fed = 0;
    try {
      // Feed in growing steps so a short item does not copy the whole buffer.
      for (size_t step = 4096;; step *= 2) {
        // The steps are 4096, 8192, 16384 and so on, each limited to what is left; after three
        // full steps 28672 bytes have been fed.
        size_t n = std::min(step, rest.size() - fed);
        u->feed(rest.substr(fed, n));
        fed += n;
        obj = u->next();
        if (obj || fed == rest.size()) break;
      }
      // All available bytes were fed and the object is still incomplete, so this position must
      // survive until the next feed().
      if (!obj) retry = std::min(retry, pos);
    } catch (const UnpackException&) {
      obj.reset();
    }
    if (obj && validator_(*obj)) {
      // The new decoder becomes the regular one, so it needs the remaining bytes as well.
      // `pending_` then receives the part it has not decoded, which restores the mirror kept in
      // normal mode. The copy must come before `buf_` is cleared, because `rest` points into it.
      u->feed(rest.substr(fed));
      pending_.assign(rest.substr(rest.size() - u->buffered()));
      pending_off_ = 0;
      unpacker_ = std::move(u);
      resync_ = false;
      buf_.clear();
      return obj;
    }
  }
  // If no position is worth retrying, `retry` is still npos and the whole buffer is dropped.
  buf_.erase(0, std::min(retry, buf_.size()));
  return std::nullopt;
}

// ---- the checker ------------------------------------------------------------------------

namespace {

LazyLogger& logger() {
  static LazyLogger l = create_logger("zelk.archive");
  return l;
}

std::string hex(std::string_view id) { return bin_to_hex(id); }

// Text of a decoded map key for messages: texts as they are, bytes decoded with
// replacement characters.
std::string key_text(const Value& k) {
  if (k.is_str()) return k.as_str();
  if (k.is_bytes()) {
    std::string out;
    // Bytes that are not valid UTF-8 come back as surrogate escapes; they are swapped for U+FFFD
    // so the result can be logged.
    for (uint32_t cp : decode_code_points(k.as_bytes().data)) append_code_point(out, is_surrogate_escape(cp) ? 0xFFFD : cp);
    return out;
  }
  return percent_format("%r", {k});
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Why a decoded object is not an acceptable item map, or nullopt when it is.
std::optional<std::string> invalid_item_reason(const Value& obj, const std::set<std::string>& allowed) {
  if (obj.kind() != Value::Kind::Map) return std::string("not a dictionary");
  std::set<std::string> keys;
  // Keys are compared as text, so a key stored as bytes counts the same as one stored as text.
  // Missing keys are reported in preference to unknown ones.
  for (const auto& [k, _] : obj.as_map()) keys.insert(key_text(k));
  std::vector<std::string> missing, invalid;
  for (const auto& r : REQUIRED_ITEM_KEYS())
    if (!keys.count(r)) missing.push_back(r);
  if (!missing.empty()) return "missing required keys: " + join(missing);
  for (const auto& k : keys)
    if (!allowed.count(k)) invalid.push_back(k);
  if (!invalid.empty()) return "invalid keys: " + join(invalid);
  return std::nullopt;
}

// The validator used while searching for items. It is looser than invalid_item_reason on purpose
// of reporting: a map with a path but wrong keys is still found, and robust_items can then log why
// it was refused.
bool has_path_key(const Value& v) {
  if (v.kind() != Value::Kind::Map) return false;
  for (const auto& [k, _] : v.as_map())
    if ((k.is_str() && k.as_str() == "path") || (k.is_bytes() && k.as_bytes().data == "path")) return true;
  return false;
}

// Matches text keys only and returns the first hit. The pointer refers into the map, so it is
// valid only while that entry stays in place.
const Value* map_get(const Value::Map& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

// A percentage indicator over `total` steps; none when there is nothing to count.
std::unique_ptr<ProgressIndicatorPercent> progress_over(size_t total, double step, const char* msg,
                                                        const char* msgid) {
  // Callers must test the result for null before showing progress.
  if (total == 0) return nullptr;
  return std::make_unique<ProgressIndicatorPercent>(static_cast<int64_t>(total), step, 0, msg, std::string(msgid));
}

}  // namespace

ArchiveChecker::ArchiveChecker() = default;
ArchiveChecker::~ArchiveChecker() = default;

// Returns true when no problem was found, and also after any repair run that reaches the end,
// whatever it found. A repository without objects gives false in either mode.
bool ArchiveChecker::check(RepositoryInterface& repo, const ArchiveCheckOptions& opts) {
  logger().info("Starting archive consistency check...");
  // Any limit on the archives makes this false. orphan_chunks_check then has to be skipped,
  // because archives left out contribute no references.
  check_all = !(opts.first || opts.last || opts.match || opts.older || opts.newer || opts.oldest || opts.newest);
  repair = opts.repair;
  repository = &repo;
  init_chunks();
  if (chunks.size() == 0) {
    logger().error("Repository contains no apparent data at all, cannot continue check/repair.");
    return false;
  }
  key = identify_key();
  repo_objs = std::make_unique<RepoObj>(key.get());
  // Must come before the manifest is looked up: with repair it removes defective objects from
  // `chunks`, possibly the manifest itself, and the later steps then treat them as missing.
  if (opts.verify_data) verify_data();
  if (!chunks.contains(MANIFEST_ID())) {
    logger().error("Repository manifest not found!");
    error_found = true;
    manifest = rebuild_manifest();
  } else {
    try {
      manifest = Manifest::load(repo, {Manifest::Operation::CHECK}, key);
    } catch (const IntegrityError& e) {
      logger().error("Repository manifest is corrupted: %s", e.get_message());
      error_found = true;
      // Taken out of the index so that the rebuild does not read and report the corrupted manifest
      // once more.
      chunks.discard(MANIFEST_ID());
      manifest = rebuild_manifest();
    }
  }
  // The orphan check reads the counts built here, so these two calls cannot be swapped.
  rebuild_refcounts(opts);
  orphan_chunks_check();
  if (repair) {
    logger().info("Writing Manifest.");
    manifest->write();
    logger().info("Committing repo.");
    // The commit comes last, after the new objects, the deletions and the manifest that refers to
    // the new records.
    repository->commit(false);
  }
  if (error_found)
    logger().error("Archive consistency check complete, problems found.");
  else
    logger().info("Archive consistency check complete, no problems found.");
  return repair || !error_found;
}

void ArchiveChecker::init_chunks() {
  // Sized with a tenth to spare: 1000 objects ask for room for 1100.
  chunks = ChunkIndex(1.1 * static_cast<double>(repository->len()));
  std::optional<std::string> marker;
  for (;;) {
    std::vector<std::string> ids = repository->list(LIST_SCAN_LIMIT, marker);
    if (ids.empty()) break;
    // A count of zero records that the object exists but that no reference to it has been seen
    // yet. rebuild_refcounts raises the counts.
    for (const auto& id : ids) chunks.set(id, ChunkIndexEntry{0, 0});
    // The last id of a page is where the next listing goes on; an empty page ends the loop.
    marker = ids.back();
  }
}

const KeyClass* ArchiveChecker::manifest_key_class() {
  if (!chunks.contains(MANIFEST_ID())) return nullptr;
  return zelk::manifest_key_class(*repository);
}

// Derives the key from the envelope of a stored object, so it works without a readable manifest.
// Objects are tried in index order until one yields a key, at most 999 of them, so a badly damaged
// repository ends in an error and not in an endless search.
std::shared_ptr<Key> ArchiveChecker::identify_key() {
  constexpr size_t kMaxTries = 999;
  // Objects stored before the key moved between key file and repository carry the other
  // storage's type byte of the same suite: the manifest's class, which names where the key is
  // now, opens them too, so the key found does not depend on which object comes first.
  const KeyClass* current = manifest_key_class();
  size_t tried = 0;
  auto cursor = chunks.iteritems();
  while (auto kv = cursor.next()) {
    if (tried >= kMaxTries) break;
    ++tried;
    std::string id(kv->first);
    try {
      std::string cdata = repository->get(id);
      return std::shared_ptr<Key>(key_factory_any_storage(repository, RepoObj::extract_crypted_data(cdata), current));
    } catch (const UnsupportedPayloadError&) {
      // not an object of a known envelope: try the next one
    } catch (const IntegrityError&) {
      // a damaged object (or one too short for an envelope) says nothing about the key
    } catch (const Repository::ObjectNotFound&) {
    }
  }
  if (tried == 0) throw IntegrityError("make_key: repository has no chunks at all!");
  throw IntegrityError(percent_format("make_key: failed to create the key (tried %d chunks)", {Value(tried)}));
}

// Returns the plaintext part of the parsed object. Callers here take an IntegrityError from it as
// the sign of a damaged object.
std::string ArchiveChecker::open_object(std::string_view id, std::string_view cdata) const {
  return repo_objs->parse(id, cdata).second;
}

// Reads and opens the stored objects in batches of 100. Failures to open are collected while
// reading and dealt with only afterwards, so the scan does not run over a store that is changing
// under it.
void ArchiveChecker::verify_data() {
  logger().info("Starting cryptographic data integrity verification...");
  size_t chunks_count_index = chunks.size();
  size_t chunks_count_segments = 0;
  size_t errors = 0;
  std::vector<std::string> defect_chunks;
  auto pi = progress_over(chunks_count_index, 0.01, "Verifying data %6.2f%%", "check.verify_data");
  // A null result means the repository is not accessed locally; then the batches come from list()
  // with a marker.
  auto* local = dynamic_cast<LocalRepositoryAccess*>(repository);
  std::optional<Repository::ScanState> state;
  std::optional<std::string> marker;
  for (;;) {
    std::vector<std::string> chunk_ids;
    if (local) {
      // On-disk order, so the segment files are read front to back.
      auto [ids, st] = local->store().scan(100, state);
      chunk_ids = std::move(ids);
      state = st;
    } else {
      chunk_ids = repository->list(100, marker);
      if (!chunk_ids.empty()) marker = chunk_ids.back();
    }
    if (chunk_ids.empty()) break;
    check_signals();
    chunks_count_segments += chunk_ids.size();
    size_t pos = 0;
    while (pos < chunk_ids.size()) {
      // A failed fetch restarts the batch after the id that failed.
      std::vector<std::string> rest(chunk_ids.begin() + ptrdiff_t(pos), chunk_ids.end());
      auto cursor = repository->get_many(rest);
      try {
        // `pos` lives outside this loop so that it still names the failing id when a fetch throws.
        for (; pos < chunk_ids.size(); ++pos) {
          const std::string& id = chunk_ids[pos];
          if (pi) pi->show();
          auto cdata = cursor();
          if (!cdata) throw Repository::ObjectNotFound(hex(id));
          // The inner handler deals with objects that arrived but cannot be opened. The cursor is
          // still usable then, so the batch goes on without a new get_many.
          try {
            open_object(id, *cdata);
          } catch (const IntegrityError& e) {
            logger().error("chunk %s, integrity error: %s", hex(id), e.get_message());
            ++errors;
            error_found = true;
            defect_chunks.push_back(id);
          }
        }
      } catch (const IntegrityError& e) {
        logger().error("chunk %s: %s", hex(chunk_ids[pos]), e.get_message());
        ++errors;
        error_found = true;
        defect_chunks.push_back(chunk_ids[pos]);
        // Steps past the failed id. Without this the new batch would begin with the same id and
        // fail again.
        ++pos;
      } catch (const Repository::ObjectNotFound& e) {
        logger().error("chunk %s: %s", hex(chunk_ids[pos]), e.get_message());
        // A missing object is an error but is not added to `defect_chunks`, as there is nothing to
        // delete.
        error_found = true;
        ++pos;
      }
    }
  }
  if (pi) pi->finish();
  if (chunks_count_index != chunks_count_segments) {
    logger().error("Repo/Chunks index object count vs. segment files object count mismatch.");
    logger().error("Repo/Chunks index: %d objects != segment files: %d objects", chunks_count_index,
                   chunks_count_segments);
  }
  if (!defect_chunks.empty()) {
    if (repair) {
      logger().warning(
          "Found defect chunks. They will be deleted now, so affected files can get repaired now and maybe healed "
          "later.");
      for (const auto& id : defect_chunks) {
        // Only what fails again is deleted: a transient read failure must not cost data.
        bool failed = false;
        try {
          open_object(id, repository->get(id));
        } catch (const IntegrityError&) {
          failed = true;
        } catch (const Repository::ObjectNotFound&) {
          failed = true;
        }
        if (failed) {
          // From here on the object counts as missing, so verify_file_chunks will put zeros in
          // place of a file chunk that used it.
          chunks.discard(id);
          try {
            repository->delete_(id);
          } catch (const Repository::ObjectNotFound&) {
          }
          logger().debug("chunk %s deleted.", hex(id));
        } else {
          logger().warning("chunk %s not deleted, did not consistently fail.", hex(id));
        }
      }
    } else {
      logger().warning(
          "Found defect chunks. With --repair, they would get deleted, so affected files could get repaired then "
          "and maybe healed later.");
      for (const auto& id : defect_chunks) logger().debug("chunk %s is defect.", hex(id));
    }
  }
  std::string msg = percent_format(
      "Finished cryptographic data integrity verification, verified %d chunks with %d integrity errors.",
      {Value(chunks_count_segments), Value(errors)});
  if (errors)
    logger().error(msg);
  else
    logger().info(msg);
}

// Finds archive records by looking through the objects in the index. Cheap byte tests come first,
// and only objects that pass are fully decoded, since most of the work would otherwise go into
// file contents. The result exists in memory until check() writes it with repair.
std::unique_ptr<Manifest> ArchiveChecker::rebuild_manifest() {
  logger().info("Rebuilding missing manifest, this might take some time...");
  auto m = std::make_unique<Manifest>(key, repository);
  std::vector<std::string> archive_keys;
  for (const auto& k : ARCHIVE_KEYS()) archive_keys.push_back(packb(Value(k)));
  // Nine bytes: the msgpack header of a seven-letter text, the word itself and the integer 2. The
  // length is given explicitly to match the packed form.
  static const std::string_view kVersion2("\xa7version\x02", 9);
  auto pi = progress_over(chunks.size(), 0.01, "Rebuilding manifest %6.2f%%", "check.rebuild_manifest");
  std::vector<std::string> ids;
  for (auto& [id, _] : chunks.items()) ids.push_back(id);
  for (const auto& id : ids) {
    if (pi) pi->show();
    check_signals();
    std::string data;
    try {
      data = open_object(id, repository->get(id));
    } catch (const IntegrityError& e) {
      logger().error("Skipping corrupted chunk: %s", e.get_message());
      error_found = true;
      continue;
    }
    if (!valid_msgpacked_dict(data, archive_keys)) continue;
    // Plain substring tests, so a match may be accidental; the decoding below decides.
    if (data.find("command_line") == std::string::npos || data.find(kVersion2) == std::string::npos) continue;
    std::string name, time;
    try {
      Value v = unpackb(data, robust_unpack_options());
      if (v.kind() != Value::Kind::Map) continue;
      bool complete = true;
      for (const auto& k : REQUIRED_ARCHIVE_KEYS()) complete = complete && map_get(v.as_map(), k);
      if (!complete) continue;
      const Value* n = map_get(v.as_map(), "name");
      const Value* t = map_get(v.as_map(), "time");
      // A time that does not parse would be unusable in the manifest entry, so such a record is
      // passed over.
      if (!n->is_str() || !t->is_str() || !try_parse_timestamp(t->as_str())) continue;
      name = n->as_str();
      time = t->as_str();
    } catch (const UnpackException&) {
      continue;
    }
    logger().info("Found archive %s", name);
    if (m->archives.contains(name)) {
      // Every record found keeps an entry of its own: the first free "<name>.<n>".
      std::string new_name;
      for (int i = 1;; ++i) {
        // The record met first keeps the plain name. With three records called "home", the second
        // becomes "home.1"; for the third that name is taken, so it becomes "home.2".
        new_name = name + "." + std::to_string(i);
        if (!m->archives.contains(new_name)) break;
      }
      logger().warning("Duplicate archive name %s, storing as %s", name, new_name);
      name = new_name;
    }
    m->archives.set(name, id, std::string_view(time));
  }
  if (pi) pi->finish();
  logger().info("Manifest rebuild complete.");
  return m;
}

// Notes an object that may lose its last user because the archive is rewritten. The mark does not
// condemn it: orphan_chunks_check looks only at ids whose count is zero at the end, so a later
// reference keeps the object. The mark only separates expected leftovers from real orphans.
void ArchiveChecker::mark_as_possibly_superseded(std::string_view id) {
  auto e = chunks.get(id);
  if (!e || e->refcount == 0) possibly_superseded.insert(std::string(id));
}

// Counts one use of an object. A known id gains a reference and `object` is not called; an unknown
// one enters the index with count 1 and is stored if repairing. Callers that pass no `object` must
// have checked that the id is present.
void ArchiveChecker::add_reference(std::string_view id, uint64_t size, const std::function<std::string()>& object) {
  if (chunks.contains(id)) {
    chunks.incref(id);
    return;
  }
  ZELK_CHECK(static_cast<bool>(object), "add_reference: a new object needs its data");
  // Done without repair too, so that later uses of the same id find it and the dry run follows the
  // same path as a repair.
  chunks.add(id, 1, static_cast<uint32_t>(size));
  // Without repair nothing is stored, so the object is not even made.
  if (repair) repository->put(id, object(), true);
}

// Writer for the rebuilt item stream. A piece equal to one already stored hashes to the same id
// and just gains a reference, so unchanged parts of a stream cost no new object.
std::string ArchiveChecker::write_stream_piece(std::string_view piece) {
  std::string id = key->id_hash(piece);
  add_reference(id, piece.size(), [&] { return repo_objs->format(id, StableDict(), piece); });
  return id;
}

// Gives a chunk of `size` zero bytes, referenced once per call. The id is remembered per size, so
// a file with many lost chunks of one size is hashed once; the bytes are made again only if the
// object has to be stored.
std::string ArchiveChecker::replacement_chunk(uint64_t size) {
  auto it = zero_ids_.find(size);
  std::string data;
  auto zero_data = [&]() -> std::string_view {
    // Common sizes are views into the shared zeros; a larger size needs its own buffer, which must
    // live as long as the view, hence `data` in the enclosing function.
    if (size <= zeros().size()) return zeros().substr(0, size);
    data.assign(size, '\0');
    return data;
  };
  if (it == zero_ids_.end()) it = zero_ids_.emplace(size, key->id_hash(zero_data())).first;
  const std::string id = it->second;
  add_reference(id, size, [&] { return repo_objs->format(id, StableDict(), zero_data()); });
  return id;
}

// Rebuilds the chunk list and takes one reference for each entry kept. `chunks` is what the file
// has now, `chunks_healthy` what it had before any replacement. If chunks of 100, 50 and 70 bytes
// are listed and the second is missing, bytes 100-150 become 50 zeros, the file stays 220 bytes
// long and the old list is saved as the healthy one.
void ArchiveChecker::verify_file_chunks(std::string_view archive_name, Item& item) {
  const std::string& path = item.path();
  bool has_healthy = item.has_chunks_healthy();
  ChunkList current = item.chunks();
  ChunkList healthy = has_healthy ? item.chunks_healthy() : current;
  // The two lists are walked with one index, so lists of different length cannot be paired and the
  // healthy one is given up.
  if (has_healthy && healthy.size() != current.size()) {
    logger().warning("%s: %s: Invalid chunks_healthy metadata removed!", std::string(archive_name), path);
    item.del_chunks_healthy();
    has_healthy = false;
    healthy = current;
  }
  ChunkList chunk_list;
  chunk_list.reserve(current.size());
  bool chunks_replaced = false;
  uint64_t offset = 0;
  // Captures `offset` by reference, so each message uses the position reached at that moment.
  auto where = [&](uint64_t size, std::string_view id) {
    return percent_format("(Byte %d-%d, Chunk %s)", {Value(offset), Value(offset + size), Value(hex(id))});
  };
  std::string prefix = std::string(archive_name) + ": " + path + ": ";
  for (size_t i = 0; i < current.size(); ++i) {
    const ChunkListEntry& cur = current[i];
    const ChunkListEntry& good = healthy[i];
    uint64_t size = good.size();
    if (!chunks.contains(good.id())) {
      // Equal entries mean this chunk was not replaced before, so the loss is new. Otherwise the
      // current entry is an earlier replacement, which can be kept if it still exists.
      if (cur == good) {
        logger().error(prefix + "New missing file chunk detected " + where(size, good.id()) +
                       ". Replacing with all-zero chunk.");
        error_found = chunks_replaced = true;
        chunk_list.emplace_back(replacement_chunk(size), size);
      } else {
        logger().info(prefix + "Previously missing file chunk is still missing " + where(size, good.id()) +
                      ". It has an all-zero replacement chunk already.");
        size = cur.size();
        if (chunks.contains(cur.id())) {
          add_reference(cur.id(), size);
          chunk_list.push_back(cur);
        } else {
          logger().warning(prefix + "Missing all-zero replacement chunk detected " + where(size, cur.id()) +
                           ". Generating new replacement chunk.");
          error_found = chunks_replaced = true;
          chunk_list.emplace_back(replacement_chunk(size), size);
        }
      }
    } else {
      // The original chunk is back in the repository. It takes its old place in the list, and the
      // replacement may now be unused.
      if (cur != good) {
        logger().info(prefix + "Healed previously missing file chunk! " + where(size, good.id()) + ".");
        mark_as_possibly_superseded(cur.id());
      }
      add_reference(good.id(), size);
      chunk_list.push_back(good);
    }
    offset += size;
  }
  // Saved only when there is no healthy list yet. An existing one already names the original chunk
  // at this position, and overwriting it with `current` would lose the ids needed for healing.
  if (chunks_replaced && !has_healthy) item.set_chunks_healthy(current);
  // Equality means that each position holds its original chunk again, so the second list has no
  // further use.
  if (has_healthy && chunk_list == healthy) {
    logger().info(prefix + "Completely healed previously damaged file!");
    item.del_chunks_healthy();
  }
  uint64_t sum = 0;
  for (const auto& e : chunk_list) sum += e.size();
  item.set_chunks(std::move(chunk_list));
  // The recorded size is left as it is; a difference is only reported.
  if (item.has_size() && static_cast<uint64_t>(item.size()) != sum)
    logger().warning(prefix + percent_format("size inconsistency detected: size %d, chunks size %d",
                                             {Value(item.size()), Value(sum)}));
}

// Expands the pointer chunks into piece ids. A pointer that cannot be read yields three empty
// entries, so the gap stays visible to robust_items: a good pointer with 3 ids, a lost one and a
// good one with 2 give 8 entries, with 3 to 5 empty.
std::vector<std::optional<std::string>> ArchiveChecker::stream_piece_ids(const std::string& archive_name,
                                                                         const Value::List& item_ptrs) {
  std::vector<std::optional<std::string>> out;
  auto lost = [&](const std::string& what) {
    logger().error("%s: %s", archive_name, what);
    error_found = true;
    out.insert(out.end(), IDS_PER_CHUNK, std::nullopt);
  };
  for (const Value& p : item_ptrs) {
    if (!p.is_bytes() || p.as_bytes().data.size() != 32) {
      lost("Archive items metadata pointer is malformed!");
      continue;
    }
    const std::string& ptr_id = p.as_bytes().data;
    if (!chunks.contains(ptr_id)) {
      // The pieces it listed are unknown: a missing run; the rest of the stream is still read.
      lost("Archive items metadata pointer chunk " + hex(ptr_id) + " is missing!");
      continue;
    }
    try {
      std::string data = open_object(ptr_id, repository->get(ptr_id));
      Value v = unpackb(data, robust_unpack_options());
      if (v.kind() != Value::Kind::List || v.as_list().empty() || v.as_list().size() > size_t(IDS_PER_CHUNK))
        throw IntegrityError("not a list of up to 3 ids");
      // Collected separately first: if a later entry is malformed, no partial ids end up in `out`
      // ahead of the gap.
      std::vector<std::string> ids;
      for (const Value& e : v.as_list()) {
        if (!e.is_bytes() || e.as_bytes().data.size() != 32) throw IntegrityError("not a list of up to 3 ids");
        ids.push_back(e.as_bytes().data);
      }
      out.insert(out.end(), ids.begin(), ids.end());
    } catch (const IntegrityError& e) {
      lost("Archive items metadata pointer chunk " + hex(ptr_id) + " is corrupted: " + e.get_message());
    } catch (const UnpackException& e) {
      lost("Archive items metadata pointer chunk " + hex(ptr_id) + " is corrupted: " + e.get_message());
    } catch (const Repository::ObjectNotFound&) {
      lost("Archive items metadata pointer chunk " + hex(ptr_id) + " is missing!");
    }
  }
  return out;
}

// Decodes the item stream and passes each acceptable item to `sink` in order. The ids are split
// into runs that are present or missing; a present run is fetched with a single get_many, and
// after each gap the unpacker searches for the next item start, because an item may have been cut
// in two.
void ArchiveChecker::robust_items(const std::vector<std::optional<std::string>>& ids,
                                  const std::function<void(Item)>& sink) {
  std::set<std::string> allowed(item_keys_.begin(), item_keys_.end());
  RobustUnpacker unpacker(has_path_key, item_keys_);
  auto report = [&](const std::string& msg, std::string_view id, size_t i) {
    logger().error(msg + percent_format(" [chunk: %06d_%s]", {Value(i), Value(hex(id))}));
    error_found = true;
  };
  auto present = [&](size_t i) { return ids[i] && chunks.contains(*ids[i]); };
  size_t i = 0;
  bool after_gap = false;
  while (i < ids.size()) {
    size_t run_end = i;
    bool run_present = present(i);
    while (run_end < ids.size() && present(run_end) == run_present) ++run_end;
    if (!run_present) {
      // Empty entries were already reported when their pointer chunk was found unreadable.
      for (; i < run_end; ++i)
        if (ids[i]) report("item metadata chunk missing", *ids[i], i);
      after_gap = true;
      continue;
    }
    if (after_gap) unpacker.resync();
    std::vector<std::string> batch;
    for (size_t j = i; j < run_end; ++j) batch.push_back(*ids[j]);
    const size_t first = i;
    std::vector<std::optional<Value>> decoded;  // objects of the current piece; none: a decoding failure
    auto cursor = repository->get_many(batch);
    for (; i < run_end; ++i) {
      const std::string& id = *ids[i];
      check_signals();
      try {
        std::optional<std::string> cdata;
        try {
          cdata = cursor();
        } catch (...) {
          // The cursor may be spent after a failed fetch: the next pieces come from a fresh one.
          cursor = repository->get_many(std::vector<std::string>(batch.begin() + ptrdiff_t(i - first + 1), batch.end()));
          throw;
        }
        if (!cdata) throw Repository::ObjectNotFound(hex(id));
        std::string data = open_object(id, *cdata);
        try {
          unpacker.feed(data);
        } catch (const UnpackException&) {
          // An empty entry keeps the failure in its place among the objects, so the log follows
          // stream order. The unpacker has already moved the bytes to its search buffer.
          decoded.emplace_back();
        }
        // A decoding failure resynchronises the unpacker, so the rest of the piece is searched too.
        for (bool done = false; !done;) {
          try {
            while (auto obj = unpacker.next()) decoded.push_back(std::move(obj));
            done = true;
          } catch (const UnpackException&) {
            decoded.emplace_back();
          }
        }
      } catch (const IntegrityError& e) {
        report(e.get_message(), id, i);
        // What follows the unreadable piece no longer continues the decoded stream.
        unpacker.resync();
      } catch (const Repository::ObjectNotFound&) {
        report("item metadata chunk missing", id, i);
        unpacker.resync();
      } catch (const Error&) {
        report("Exception while decrypting or unpacking item metadata", id, i);
        // Other errors do not point to a damaged piece, so they are logged with their place and
        // end the check.
        throw;
      }
      // Runs after the try block, so an exception from `sink` is not mistaken for a fault of this
      // piece.
      for (std::optional<Value>& obj : decoded) {
        if (!obj) {
          report("Unpacker crashed while unpacking item metadata, trying to resync...", id, i);
          continue;
        }
        std::optional<std::string> reason = invalid_item_reason(*obj, allowed);
        std::optional<Item> item;
        if (!reason) {
          try {
            // Correct keys are not enough: the values are checked here, and a wrong kind becomes
            // the reason for refusal.
            item.emplace(obj->as_map());
          } catch (const ItemFormatError& e) {
            // A map of the right keys with values of the wrong kinds cannot be kept.
            reason = e.get_message();
          }
        }
        if (item)
          sink(std::move(*item));
        else
          report("Did not get expected metadata dict when unpacking item metadata (" + *reason + ")", id, i);
      }
      decoded.clear();
    }
    after_gap = false;
  }
}

// Reads one archive, mends its items and writes stream, pointers and record anew. An archive whose
// record is missing or corrupted loses its manifest entry. For intact data the hashes can come out
// the same, in which case the old objects are simply counted.
void ArchiveChecker::rebuild_archive(const ArchiveInfo& info, size_t i, size_t n) {
  logger().info("Analyzing archive %s (%d/%d)", info.name, i, n);
  const std::string& archive_id = info.id;
  if (!chunks.contains(archive_id)) {
    logger().error("Archive metadata block %s is missing!", hex(archive_id));
    error_found = true;
    manifest->archives.erase(info.name);
    return;
  }
  // Marked before rewriting. If the new record hashes to the same id, add_reference counts it and
  // it is kept.
  mark_as_possibly_superseded(archive_id);
  Value record;
  auto corrupted = [&](const std::string& why) {
    logger().error("Archive metadata block %s is corrupted: %s", hex(archive_id), why);
    error_found = true;
    manifest->archives.erase(info.name);
  };
  try {
    std::string data = open_object(archive_id, repository->get(archive_id));
    record = unpackb(data, robust_unpack_options());
    if (record.kind() != Value::Kind::Map) throw IntegrityError("not a map");
  } catch (const IntegrityError& e) {
    return corrupted(e.get_message());
  } catch (const UnpackException& e) {
    return corrupted(e.get_message());
  } catch (const Repository::ObjectNotFound&) {
    logger().error("Archive metadata block %s is missing!", hex(archive_id));
    error_found = true;
    manifest->archives.erase(info.name);
    return;
  }
  Value::Map& rec = record.as_map();
  const Value* version = map_get(rec, "version");
  // Not treated as corruption: the exception leaves the whole check, so the manifest entry is not
  // dropped for a record this code cannot interpret.
  if (!version || !version->is_int() || version->as_int() != 2) throw IntegrityError("Unknown archive metadata version");
  const Value* item_ptrs = map_get(rec, "item_ptrs");
  if (!item_ptrs || item_ptrs->kind() != Value::Kind::List) return corrupted("item_ptrs is not a list of ids");
  Value::List old_ptrs = item_ptrs->as_list();
  std::vector<std::optional<std::string>> piece_ids = stream_piece_ids(info.name, old_ptrs);

  ChunkBuffer items_buffer(*key, items_chunker_params(),
                           [this](std::string_view piece) { return write_stream_piece(piece); });
  robust_items(piece_ids, [&](Item item) {
    if (item.has_chunks()) verify_file_chunks(info.name, item);
    items_buffer.add(item);
  });
  // Must precede the use of `items_buffer.chunks`, or the last piece would be absent from the new
  // pointers.
  items_buffer.flush(true);
  // Placed after the flush because pieces used again have a count by now and are therefore not
  // marked.
  for (const auto& id : piece_ids)
    if (id) mark_as_possibly_superseded(*id);
  for (const Value& p : old_ptrs)
    if (p.is_bytes() && p.as_bytes().data.size() == 32) mark_as_possibly_superseded(p.as_bytes().data);
  // Without cache and statistics the pointer chunks go through the callback, so they are counted
  // and stored under the same repair rule as the pieces.
  std::vector<std::string> new_ptrs =
      archive_put_items(items_buffer.chunks, *repo_objs, nullptr, nullptr,
                        [this](const std::string& id, size_t size, const std::string& cdata) {
                          add_reference(id, size, [&] { return cdata; });
                        });
  Value::List ptr_values;
  for (auto& p : new_ptrs) ptr_values.emplace_back(Bytes(p));
  // `rec` refers into `record`, so replacing this one value changes what is packed below while the
  // other fields stay as decoded.
  for (auto& [k, v] : rec)
    if (k.is_str() && k.as_str() == "item_ptrs") v = Value(std::move(ptr_values));
  // Packed as it is (sorted keys as decoded), without a new authentication tag.
  std::string packed = packb(record);
  std::string new_id = key->id_hash(packed);
  add_reference(new_id, packed.size(), [&] { return repo_objs->format(new_id, StableDict(), packed); });
  // Repoints the entry to the new record under the same name and time.
  manifest->archives.set(info.name, new_id, info.ts);
}

// Selects the archives and rebuilds them one by one, which raises the counts in `chunks` from
// zero.
void ArchiveChecker::rebuild_refcounts(const ArchiveCheckOptions& opts) {
  // No archive refers to the manifest, so its count would stay zero and orphan_chunks_check would
  // delete it.
  chunks.discard(MANIFEST_ID());
  item_keys_.assign(manifest->item_keys.begin(), manifest->item_keys.end());
  ArchiveListOptions lo;
  std::string sort_by = opts.sort_by;
  // Splits at commas and skips empty parts. "timestamp,name" is cut at 9, giving "ts" and then
  // "name"; the next start is 15, beyond the length of 14, which ends the loop.
  for (size_t start = 0; start <= sort_by.size();) {
    size_t comma = sort_by.find(',', start);
    if (comma == std::string::npos) comma = sort_by.size();
    std::string k = sort_by.substr(start, comma - start);
    if (k == "timestamp") k = "ts";
    if (!k.empty()) lo.sort_by.push_back(k);
    start = comma + 1;
  }
  if (!check_all) {
    lo.match = opts.match;
    if (opts.first > 0) lo.first = opts.first;
    if (opts.last > 0) lo.last = opts.last;
    lo.older = opts.older;
    lo.newer = opts.newer;
    lo.oldest = opts.oldest;
    lo.newest = opts.newest;
  }
  // A separate list is needed because rebuild_archive erases and sets manifest entries while the
  // loop runs.
  std::vector<ArchiveInfo> infos = manifest->archives.list(lo);
  if (!check_all) {
    if (opts.match && infos.empty())
      logger().warning("--match-archives %s does not match any archives", *opts.match);
    if (opts.first > 0 && infos.size() < size_t(opts.first))
      logger().warning("--first %d archives: only found %d archives", opts.first, infos.size());
    if (opts.last > 0 && infos.size() < size_t(opts.last))
      logger().warning("--last %d archives: only found %d archives", opts.last, infos.size());
  }
  auto pi = progress_over(infos.size(), 0.1, "Checking archives %3.1f%%", "check.rebuild_refcounts");
  for (size_t i = 0; i < infos.size(); ++i) {
    if (pi) pi->show(static_cast<int64_t>(i));
    rebuild_archive(infos[i], i + 1, infos.size());
  }
  if (pi) pi->finish();
}

// Finds objects without references. Unmarked ones are orphans and count as an error; marked ones
// are normal leftovers of the rewrite. With repair both kinds are deleted.
void ArchiveChecker::orphan_chunks_check() {
  // After a partial check a zero count may only mean that the archive using the object was not
  // visited, so deleting would destroy live data.
  if (!check_all) {
    logger().info("Orphaned objects check skipped (needs all archives checked).");
    return;
  }
  std::vector<std::string> unused;
  size_t orphaned = 0;
  auto cursor = chunks.iteritems();
  while (auto kv = cursor.next()) {
    if (kv->second.refcount != 0) continue;
    unused.emplace_back(kv->first);
    if (!possibly_superseded.count(unused.back())) ++orphaned;
  }
  if (orphaned) {
    logger().error("%d orphaned objects found!", orphaned);
    for (const auto& id : unused)
      if (!possibly_superseded.count(id)) logger().debug("chunk %s is orphaned.", hex(id));
    error_found = true;
  }
  if (repair && !unused.empty()) {
    logger().info("Deleting %d orphaned and %d superseded objects...", orphaned, possibly_superseded.size());
    for (const auto& id : unused) repository->delete_(id, false);
    // The deletions were sent without waiting; their replies are collected here before check()
    // goes on to write the manifest and commit.
    while (repository->async_response(true)) {
    }
    logger().info("Finished deleting orphaned/superseded objects.");
  }
}

// Refuses contradictory options before touching the repository. A check that reports failure gives
// EXIT_WARNING; a repair that ran through gives success even if it found problems, because
// ArchiveChecker::check then returns true.
int run_check(RepositoryInterface& repository, const CheckRunOptions& opts, const RepositoryCheckFn& repository_check) {
  const ArchiveCheckOptions& a = opts.archives;
  if (opts.repo_only && (a.verify_data || a.first || a.last || a.match)) {
    logger().error("--repository-only contradicts --first, --last, -a / --match-archives and --verify-data arguments.");
    return EXIT_ERROR;
  }
  if (a.repair && opts.max_duration) {
    logger().error("--repair does not allow --max-duration argument.");
    return EXIT_ERROR;
  }
  if (opts.max_duration && !opts.repo_only) {
    logger().error("--repository-only is required for --max-duration support.");
    return EXIT_ERROR;
  }
  // A failed repository check ends the run, so archives are not examined on top of a store known
  // to be damaged.
  if (!opts.archives_only && !repository_check(a.repair, opts.max_duration)) return EXIT_WARNING;
  if (!opts.repo_only) {
    ArchiveChecker checker;
    if (!checker.check(repository, a)) return EXIT_WARNING;
  }
  return EXIT_SUCCESS_;
}

}  // namespace zelk
