/*
 * Holds the archive list and repository settings in memory and moves them to and from the one
 * object stored under MANIFEST_ID. Loading fetches that object, finds the key if none was given,
 * verifies and unpacks the data, fills the fields, brings the local TAM marker file in step and
 * checks feature flags last. Writing goes the other way, and changes stay in memory until then.
 * The archive list is a vector of entries plus an index from name to slot. Deleted entries stay in
 * the vector as dead slots for a while, so code that walks it must test `live`.
 */
#include "zelk/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/tam.h"
#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"
#include "zelk/item.h"
#include "zelk/logger.h"
#include "zelk/patterns.h"
#include "zelk/platform/os.h"
#include "zelk/repository.h"

namespace zelk {

namespace {

LazyLogger logger = create_logger("zelk.manifest");

// Linear search in which the first match wins and keys that are not text are passed over. The
// result points into the map, so it is valid only while the map lives unchanged; null means
// absent.
const Value* map_find(const Value::Map& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

Value sorted_map(const Value::Map& m) { return StableDict(m).to_value(); }

}  // namespace

// ---- Archives ----

std::vector<std::string> Archives::names() const {
  std::vector<std::string> out;
  // The index holds live names only, so its size is the number of results, while entries_ may be
  // longer.
  out.reserve(index_.size());
  for (const auto& e : entries_)
    if (e.live) out.push_back(e.name);
  return out;
}

ArchiveInfo Archives::get(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) throw KeyError(repr_text(name));
  const Entry& e = entries_[it->second];
  // Times are kept as text and parsed on each read. set_raw_dict checks only that the time is
  // text, so a malformed one first matters here or in list().
  return ArchiveInfo{e.name, e.id, parse_timestamp(e.time)};
}

void Archives::set(std::string_view name, std::string_view id, const DateTime& ts) { set(name, id, isoformat(ts)); }

// An existing name keeps its position. A name that was erased and set again goes to the end,
// because its old slot is no longer in the index.
void Archives::set(std::string_view name, std::string_view id, std::string_view time_text) {
  auto it = index_.find(std::string(name));
  if (it != index_.end()) {
    entries_[it->second].id = id;
    entries_[it->second].time = time_text;
    return;
  }
  // The size before the append is the slot the new entry will take, so this must run before
  // push_back.
  index_.emplace(std::string(name), entries_.size());
  entries_.push_back(Entry{std::string(name), std::string(id), std::string(time_text)});
}

// Compaction needs more than 64 dead slots that also make up more than half of the vector. With
// 100 slots the 65th deletion triggers it, with 200 slots the 101st. It moves entries, so slot
// numbers and references into entries_ must not be kept across this call.
void Archives::erase(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) throw KeyError(repr_text(name));
  entries_[it->second].live = false;
  index_.erase(it);
  // Tombstones keep deletion O(1); compacting when half are dead keeps iteration linear.
  if (++dead_ > 64 && dead_ * 2 > entries_.size()) compact();
}

void Archives::compact() {
  std::vector<Entry> live;
  live.reserve(index_.size());
  index_.clear();
  for (auto& e : entries_)
    if (e.live) {
      // The name is copied into the index before the next line moves the entry away. live.size()
      // is its new slot number.
      index_.emplace(e.name, live.size());
      live.push_back(std::move(e));
    }
  entries_ = std::move(live);
  dead_ = 0;
}

// The old entries go before the new ones are checked, so after an IntegrityError the list holds
// only what was read up to the bad entry. load() drops the whole manifest in that case. If a name
// occurs twice, the later entry wins through set().
void Archives::set_raw_dict(const Value::Map& m) {
  entries_.clear();
  index_.clear();
  dead_ = 0;
  for (const auto& [k, v] : m) {
    if (!k.is_str()) throw IntegrityError("Manifest: archive name is not a text");
    const Value* id = v.kind() == Value::Kind::Map ? map_find(v.as_map(), "id") : nullptr;
    const Value* time = v.kind() == Value::Kind::Map ? map_find(v.as_map(), "time") : nullptr;
    if (!id || !time || !id->is_bytes() || id->as_bytes().data.size() != 32 || !time->is_str())
      throw IntegrityError("Manifest: invalid entry for archive " + repr_text(k.as_str()));
    set(k.as_str(), id->as_bytes().data, time->as_str());
  }
}

// Sorts pointers rather than the entries, so the list order in memory stays as it is. The stored
// form therefore does not depend on the order in which archives were added.
Value::Map Archives::get_raw_dict() const {
  std::vector<const Entry*> live;
  live.reserve(index_.size());
  for (const auto& e : entries_)
    if (e.live) live.push_back(&e);
  std::sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  Value::Map out;
  out.reserve(live.size());
  for (const Entry* e : live)
    out.emplace_back(Value(e->name), Value(Value::Map{{Value("id"), Value(Bytes(e->id))}, {Value("time"), Value(e->time)}}));
  return out;
}

namespace {

// The list must not be empty on entry, since bounds() dereferences the smallest and largest
// element; list() checks this. older and newer count back from the current time, while oldest and
// newest count from the ends of what is left after that.
void filter_by_date(std::vector<ArchiveInfo>& list, const ArchiveListOptions& o) {
  auto bounds = [&](DateTime& lo, DateTime& hi) {
    auto [mn, mx] = std::minmax_element(list.begin(), list.end(),
                                        [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.ts < b.ts; });
    lo = mn->ts;
    hi = mx->ts;
  };
  DateTime earliest, latest;
  bounds(earliest, latest);
  DateTime now = utcnow();
  // A limit that was not given becomes the list's own extreme, which lets everything through on
  // that side. Archives exactly on a limit are kept.
  DateTime upper = o.older ? calculate_relative_offset(*o.older, now, true) : latest;
  DateTime lower = o.newer ? calculate_relative_offset(*o.newer, now, true) : earliest;
  std::erase_if(list, [&](const ArchiveInfo& a) { return a.ts < lower || a.ts > upper; });
  // minmax_element gives the end iterator for an empty list, and bounds() would then read past it.
  if (list.empty()) return;
  bounds(earliest, latest);
  // With archives on days 1, 5 and 10, oldest "7d" sets the limit at day 8 and keeps days 1 and 5.
  // `latest` is not computed again afterwards, so newest "3d" in the same call still counts from
  // day 10 and leaves nothing.
  if (o.oldest) {
    DateTime lim = calculate_relative_offset(*o.oldest, earliest, false);
    std::erase_if(list, [&](const ArchiveInfo& a) { return a.ts > lim; });
  }
  if (o.newest) {
    DateTime lim = calculate_relative_offset(*o.newest, latest, true);
    std::erase_if(list, [&](const ArchiveInfo& a) { return a.ts < lim; });
  }
}

}  // namespace

bool is_checkpoint_archive_name(std::string_view name) { return name.find(".checkpoint") != std::string_view::npos; }

void check_user_archive_name(std::string_view name) {
  if (is_checkpoint_archive_name(name))
    throw Error("Invalid archive name: \"" + std::string(name) +
                "\" [names holding \".checkpoint\" are left to checkpoint archives, which listings hide]");
}

// The order of the steps decides the result: match, dates, checkpoints, sort, first or last,
// reverse.
std::vector<ArchiveInfo> Archives::list(const ArchiveListOptions& o) const {
  std::vector<ArchiveInfo> out;
  out.reserve(index_.size());
  std::optional<Regex> rx;
  // The group makes match_end apply to the whole pattern. Without it, in a pattern such as a|b the
  // end condition would bind to b alone.
  if (o.match) rx = Regex::compile("(?:" + get_regex_from_pattern(*o.match) + ")" + o.match_end, true);
  for (const auto& e : entries_) {
    if (!e.live) continue;
    if (rx && !rx->search(e.name)) continue;
    out.push_back(ArchiveInfo{e.name, e.id, parse_timestamp(e.time)});
  }
  // Checkpoints are still in the list here, so they can be the earliest or latest archive from
  // which oldest and newest are counted.
  if ((o.older || o.newer || o.oldest || o.newest) && !out.empty()) filter_by_date(out, o);
  if (!o.consider_checkpoints)
    std::erase_if(out, [](const ArchiveInfo& a) { return is_checkpoint_archive_name(a.name); });
  // Runs from the last key to the first with stable sorts, so the first key decides and later ones
  // break ties. For {"ts", "name"} it sorts by name and then by time, and archives with equal
  // times stay in name order. An unknown key throws even when the list is empty.
  for (auto k = o.sort_by.rbegin(); k != o.sort_by.rend(); ++k) {
    if (*k == "ts" || *k == "timestamp")
      std::stable_sort(out.begin(), out.end(), [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.ts < b.ts; });
    else if (*k == "name")
      std::stable_sort(out.begin(), out.end(),
                       [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.name < b.name; });
    else if (*k == "id")
      std::stable_sort(out.begin(), out.end(), [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.id < b.id; });
    else
      throw InternalError("unknown archive sort key " + repr_text(*k));
  }
  // A positive first hides last. Zero or a negative number counts as not given, so first 0 with
  // last 2 returns the last two.
  if (o.first && *o.first > 0) {
    if (out.size() > size_t(*o.first)) out.resize(size_t(*o.first));
  } else if (o.last && *o.last > 0) {
    if (out.size() > size_t(*o.last)) out.erase(out.begin(), out.end() - *o.last);
  }
  // Reversing comes after the cut: first 2 of a, b, c gives b, a and not c, b.
  if (o.reverse) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<ArchiveInfo> Archives::list_considering(const ArchiveListArgs& a) const {
  if (a.name)
    throw Error(
        "Giving a specific name is incompatible with options --first, --last, -a / --match-archives, and "
        "--consider-checkpoints.");
  ArchiveListOptions o;
  if (a.sort_by) {
    std::string_view s = *a.sort_by;
    while (!s.empty()) {
      size_t c = s.find(',');
      std::string_view k = s.substr(0, c);
      // Empty fields are skipped, so "timestamp,,name" gives the keys ts and name. Other words
      // pass through unchecked and make list() throw.
      if (!k.empty()) o.sort_by.emplace_back(k == "timestamp" ? "ts" : std::string(k));
      if (c == std::string_view::npos) break;
      s.remove_prefix(c + 1);
    }
  }
  o.match = a.match_archives;
  o.first = a.first;
  o.last = a.last;
  o.older = a.older;
  o.newer = a.newer;
  o.oldest = a.oldest;
  o.newest = a.newest;
  // The default differs from ArchiveListOptions: here, checkpoints are hidden unless asked for.
  o.consider_checkpoints = a.consider_checkpoints.value_or(false);
  return list(o);
}

// ---- Manifest ----

const std::vector<Manifest::Operation> Manifest::NO_OPERATION_CHECK{};

std::string_view Manifest::operation_name(Operation op) {
  switch (op) {
    case Operation::READ: return "read";
    case Operation::CHECK: return "check";
    case Operation::WRITE: return "write";
    case Operation::DELETE: return "delete";
  }
  return "?";
}

const std::set<std::string>& Manifest::SUPPORTED_REPO_FEATURES() {
  static const std::set<std::string> s;
  return s;
}

namespace {

std::unique_ptr<RepoObj> make_repo_objs(Key* key, RepoObjClass cls) {
  if (cls == RepoObjClass::V1) return std::make_unique<RepoObj1>(key);
  return std::make_unique<RepoObj>(key);
}

std::set<std::string> default_item_keys() {
  const auto& k = ITEM_KEYS();
  return std::set<std::string>(k.begin(), k.end());
}

// Opens without truncating, so a file that already exists keeps its content.
void touch_file(const std::string& path) {
  int fd = os::open_or_throw(path, O_WRONLY | O_CREAT, 0666);
  os::close_or_throw(fd);
}

}  // namespace

Manifest::Manifest(std::shared_ptr<Key> k, RepositoryInterface* repo, std::optional<std::set<std::string>> ik,
                   RepoObjClass ro_cls)
    : key(std::move(k)), repository(repo), item_keys(ik ? *ik : default_item_keys()) {
  // repo_objs works with a plain pointer to the key that this manifest shares. Whoever replaces
  // `key` must rebuild repo_objs too. It is declared after `key`, so it is destroyed first.
  repo_objs = make_repo_objs(key.get(), ro_cls);
}

std::unique_ptr<Manifest> Manifest::load(RepositoryInterface& repository, const std::vector<Operation>& operations,
                                         std::shared_ptr<Key> key, RepoObjClass ro_cls) {
  std::string cdata;
  try {
    // Only a missing object becomes NoManifestError; other repository errors pass through
    // unchanged.
    cdata = repository.get(MANIFEST_ID());
  } catch (const Repository::ObjectNotFound&) {
    throw NoManifestError();
  }
  if (!key) {
    // The key is identified from the stored manifest bytes. The V1 codec needs its own function to
    // get the encrypted part out of the object first.
    if (ro_cls == RepoObjClass::V1)
      key = zelk::key_factory(&repository, cdata, [](std::string_view d) { return RepoObj1::extract_crypted_data(d); });
    else
      key = zelk::key_factory(&repository, cdata);
  }
  auto m = std::make_unique<Manifest>(key, &repository, std::nullopt, ro_cls);
  auto [meta, data] = m->repo_objs->parse(MANIFEST_ID(), cdata, true);
  (void)meta;
  auto [dict, verified] = key->unpack_and_verify_manifest(data);
  m->tam_verified = verified;
  m->id = key->id_hash(data);
  Value mv = dict.to_value();
  ManifestItem item(mv.as_map());
  // A missing version counts as 0 and is refused like any other unknown one.
  int64_t version = item.contains("version") ? item.version() : 0;
  if (version != 1 && version != 2) throw InternalError("Invalid manifest version");
  if (item.contains("archives")) m->archives.set_raw_dict(item.archives());
  if (item.contains("timestamp")) m->timestamp = item.timestamp();
  if (item.contains("config")) m->config = item.config();
  // Stored keys are added to the defaults rather than replacing them, so keys this program does
  // not know survive the next write.
  if (item.contains("item_keys"))
    for (const Value& v : item.item_keys())
      if (v.is_str()) m->item_keys.insert(v.as_str());

  // Only a verified manifest may change the marker, because the config of an unverified one proves
  // nothing. The file is created when the config requires TAM and no marker exists, removed in the
  // opposite case and left alone when both agree.
  if (verified) {
    const Value* req = map_find(m->config, "tam_required");
    // A missing value, or one that is not a boolean, counts as not required.
    bool required = req && req->kind() == Value::Kind::Bool && req->as_bool();
    std::string marker = tam_required_file(repository.repository_id());
    bool present = tam_required(repository.repository_id());
    if (required && !present) {
      logger.debug("Manifest is TAM verified and says TAM is required, updating security database...");
      touch_file(marker);
    } else if (!required && present) {
      logger.debug("Manifest is TAM verified and says TAM is *not* required, updating security database...");
      // A marker that is already gone is the wanted result, so ENOENT is no error.
      if (os::unlink(marker) != 0 && errno != ENOENT) throw_os_error(errno, marker);
    }
  }
  // Needs the config filled in above. When it throws, the marker has already been updated, but the
  // caller gets no manifest.
  m->check_repository_compatibility(operations);
  return m;
}

// An absent level of the map means no demand, but a malformed one throws, since skipping it could
// let an operation run without a feature it needs. With no operations given, only the outer shape
// is checked. The first operation with missing features ends the check.
void Manifest::check_repository_compatibility(const std::vector<Operation>& operations) const {
  const Value* ff = map_find(config, "feature_flags");
  if (!ff) return;
  if (ff->kind() != Value::Kind::Map) throw IntegrityError("Manifest: feature_flags is not a map");
  for (Operation op : operations) {
    const Value* entry = map_find(ff->as_map(), operation_name(op));
    if (!entry) continue;
    if (entry->kind() != Value::Kind::Map) throw IntegrityError("Manifest: feature_flags entry is not a map");
    const Value* mand = map_find(entry->as_map(), "mandatory");
    if (!mand) continue;
    if (mand->kind() != Value::Kind::List) throw IntegrityError("Manifest: mandatory features are not a list");
    std::vector<std::string> missing;
    for (const Value& f : mand->as_list()) {
      // A feature that is not text is named by its repr, so it is reported as missing and not
      // ignored.
      std::string name = f.is_str() ? f.as_str() : repr(f);
      if (!SUPPORTED_REPO_FEATURES().count(name)) missing.push_back(name);
    }
    if (!missing.empty()) {
      std::string shown = "[";
      for (size_t i = 0; i < missing.size(); ++i) shown += (i ? ", " : "") + repr_text(missing[i]);
      throw MandatoryFeatureUnsupported(shown + "]");
    }
  }
}

// Unlike the compatibility check, this skips malformed parts. The keys are whatever operation
// names the config holds, and an operation with no text features gets no entry.
std::map<std::string, std::set<std::string>> Manifest::get_all_mandatory_features() const {
  std::map<std::string, std::set<std::string>> out;
  const Value* ff = map_find(config, "feature_flags");
  if (!ff || ff->kind() != Value::Kind::Map) return out;
  for (const auto& [op, entry] : ff->as_map()) {
    if (!op.is_str() || entry.kind() != Value::Kind::Map) continue;
    const Value* mand = map_find(entry.as_map(), "mandatory");
    if (!mand || mand->kind() != Value::Kind::List) continue;
    for (const Value& f : mand->as_list())
      if (f.is_str()) out[op.as_str()].insert(f.as_str());
  }
  return out;
}

void Manifest::write() {
  // Any value already stored is overwritten with true. The next verified load reads it and creates
  // the marker.
  if (key->tam_required) {
    bool found = false;
    for (auto& [k, v] : config)
      if (k.is_str() && k.as_str() == "tam_required") {
        v = Value(true);
        found = true;
      }
    if (!found) config.emplace_back(Value("tam_required"), Value(true));
  }
  DateTime now = utcnow();
  if (timestamp) {
    // Strictly increasing even when the clock goes back: the replay check compares them.
    if (auto prev = try_parse_timestamp(*timestamp)) {
      // If the stored time is 12:00:00.000005 and the clock says 11:59, the new one is
      // 12:00:00.000006. A stored time that cannot be parsed is ignored and the clock is used.
      DateTime next = prev->to_utc().add_microseconds(1);
      if (next > now) now = next;
    }
  }
  std::string ts = isoformat(now.to_utc());
  // The limits are tested before anything is packed or stored, so a failure leaves the repository
  // as it was.
  ZELK_CHECK(archives.size() <= size_t(MAX_ARCHIVES), "too many archives in the manifest");
  ZELK_CHECK(item_keys.size() <= 100, "too many item keys in the manifest");
  for (const auto& n : archives.names())
    ZELK_CHECK(cp_length(n) <= 255, "archive name too long for the manifest");
  Value::List keys;
  for (const auto& k : item_keys) keys.emplace_back(k);
  StableDict d;
  d.set(Value("version"), Value(1));
  d.set(Value("archives"), Value(archives.get_raw_dict()));
  d.set(Value("timestamp"), Value(ts));
  d.set(Value("config"), sorted_map(config));
  d.set(Value("item_keys"), Value(std::move(keys)));
  std::string data = key->pack_and_authenticate_metadata(d, TAM_CONTEXT_MANIFEST);
  // The hash covers the packed data, as in load(), and not the formatted object. The storage
  // address stays MANIFEST_ID, so this hash is what tells one state from another.
  std::string new_id = key->id_hash(data);
  std::string obj = repo_objs->format(MANIFEST_ID(), StableDict(), data);
  repository->put(MANIFEST_ID(), obj);
  // Set only after put() has returned, so a failed store leaves the previous time and id in place.
  timestamp = ts;
  tam_verified = true;
  id = new_id;
}

std::string Manifest::id_str() const { return bin_to_hex(id); }

// Empty for a new manifest, or for a loaded one that carried no timestamp.
std::optional<DateTime> Manifest::last_timestamp() const {
  if (!timestamp) return std::nullopt;
  return parse_timestamp(*timestamp);
}

}  // namespace zelk
