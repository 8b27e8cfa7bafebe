/*
 * Decides whether a client may work with a repository by comparing it with what earlier accesses
 * recorded: location, key type, key fingerprint and newest manifest timestamp. These records are
 * small text files in a security directory named after the repository id; a cache config, when
 * there is one, holds a second copy of all but the fingerprint. assert_secure() drives the checks:
 * it settles access to unknown unencrypted repositories, opens and locks the default cache config
 * if the caller gave none, runs the location, key and replay checks, then records what was new.
 * CacheConfig must be locked and loaded before its fields mean anything, and changes to it reach
 * the disk only through save().
 */
#include "zelk/cache_security.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "zelk/constants.h"
#include "zelk/crypto/low_level.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/yes_no.h"
#include "zelk/locking.h"
#include "zelk/logger.h"
#include "zelk/platform/base.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace cache_files {

void save_text(const std::string& path, std::string_view text) {
  platform::SaveFile f(path, true);
  f.write(text);
  f.commit();
}

// A path that does not exist counts as removed, because remove_all reports no error for it. Real
// failures are turned into the OS error type that the callers here handle.
void remove_tree(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) throw_os_error(ec.value(), p);
}

}  // namespace cache_files

using cache_files::remove_tree;
using cache_files::save_text;

namespace {

LazyLogger logger = create_logger("zelk.cache");

// Empty items are dropped and blanks around names trimmed: " a, b ,," gives {"a", "b"}. An item of
// blanks alone has no first non-blank, so b is npos and nothing is added.
std::set<std::string> split_features(std::string_view s) {
  std::set<std::string> out;
  while (true) {
    size_t c = s.find(',');
    std::string_view item = s.substr(0, c);
    size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
    if (b != item.npos) out.emplace(item.substr(b, e - b + 1));
    if (c == s.npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// The set makes the result sorted and free of duplicates, so the same features give the same
// config text, and split_features() reads it back.
std::string join_features(const std::set<std::string>& f) {
  std::string s;
  for (const auto& x : f) s += (s.empty() ? "" : ",") + x;
  return s;
}

std::string canonical_location(RepositoryInterface& repo) { return repo.location_text(); }

// Has three outcomes: the text, nullopt with failed unset when there is no such file, and nullopt
// with failed set when the file exists but could not be read. Callers that must not mistake an
// unreadable record for a first access have to look at failed.
std::optional<std::string> read_record(const std::string& path, const char* what, bool& failed) {
  failed = false;
  try {
    return os::read_file(path);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    logger.warning(std::string(what), e.get_message());
    failed = true;
    return std::nullopt;
  }
}

// With retry off, an invalid answer ends the question. Callers turn a false result into an
// exception.
bool ask(const std::string& msg, const char* env_var) {
  YesOptions o;
  o.msg = msg;
  o.false_msg = "Aborting.";
  o.invalid_msg = "Invalid answer, aborting.";
  o.retry = false;
  o.env_var_override = env_var;
  return yes(o);
}

}  // namespace

// An explicit path is used as it stands, without the id appended. Otherwise the directory depends
// on the id alone, so one repository reached through two locations shares one cache.
std::string cache_dir(RepositoryInterface& repository, const std::optional<std::string>& path) {
  if (path) return *path;
  return get_cache_dir() + "/" + bin_to_hex(repository.repository_id());
}

// ---- SecurityManager ----

std::string key_fingerprint(const Key& key) {
  std::string in = "zelk key fingerprint";
  in.push_back('\0');
  // Each key goes in behind its length as four big-endian bytes (32 bytes give 00 00 00 20).
  // Without the lengths, the pairs "ab","c" and "a","bc" would hash alike. Changing this layout
  // would make recorded fingerprints mismatch and lock users out.
  for (const std::string* k : {&key.crypt_key, &key.id_key}) {
    uint32_t n = static_cast<uint32_t>(k->size());
    for (int shift = 24; shift >= 0; shift -= 8) in.push_back(static_cast<char>((n >> shift) & 0xff));
    in += *k;
  }
  std::string digest = low_level::sha256(in);
  wipe_secret(in);
  return bin_to_hex(digest);
}

namespace {

// Mode none has no key material to tell one repository's key from another's.
bool has_material(const Key& key) { return !key.is(PlaintextKey); }

// The security directory of the id recorded inside the key, when that differs from the
// repository's id (a changed config id, legitimately or not) and records exist there.
std::optional<std::string> key_id_security_dir(RepositoryInterface& repo, const Key& key) {
  // A recorded id that is not 32 bytes long is treated as no id. When both ids agree, the usual
  // records already cover this directory.
  if (key.repository_id.size() != 32 || key.repository_id == repo.repository_id()) return std::nullopt;
  std::string d = get_security_dir() + "/" + bin_to_hex(key.repository_id);
  if (!path_exists(d)) return std::nullopt;
  return d;
}

// Refuses other key material than the fingerprint recorded at `file` (when there is one);
// an unreadable record counts as other material.
void assert_fingerprint(const std::string& file, const Key& key, const std::string& dir) {
  if (!has_material(key)) return;
  bool failed;
  std::optional<std::string> seen = read_record(file, "Could not read key fingerprint file: %s", failed);
  // A missing record passes, since there is nothing to compare with yet. After a failed read, seen
  // is empty and so differs from the computed fingerprint, which leads to the refusal.
  if ((seen || failed) && seen != key_fingerprint(key)) throw CacheErrors::KeyMaterialMismatch(dir);
}

// The newest manifest timestamp recorded at `file` ("" when none).
std::string seen_timestamp(const std::string& file) {
  bool failed;
  return read_record(file, "Could not read previous manifest timestamp file: %s", failed).value_or("");
}

}  // namespace

SecurityManager::SecurityManager(RepositoryInterface& repo)
    : repository(repo), dir(get_security_dir(bin_to_hex(repo.repository_id()))) {
  key_type_file = dir + "/key-type";
  location_file = dir + "/location";
  manifest_ts_file = dir + "/manifest-timestamp";
  key_fingerprint_file = dir + "/key-fingerprint";
}

// A given path is the security directory itself, not a parent of it. A directory that is already
// gone is no error.
void SecurityManager::destroy(RepositoryInterface& repo, std::optional<std::string> path) {
  std::string d = path ? *path : get_security_dir(bin_to_hex(repo.repository_id()));
  if (path_exists(d)) remove_tree(d);
}

// The fingerprint is left out on purpose of this test: a repository with the other three records
// but no fingerprint is still known, and assert_secure() adds the missing one.
bool SecurityManager::known() const {
  return path_exists(key_type_file) && path_exists(location_file) && path_exists(manifest_ts_file);
}

// False means unknown, unreadable or different. A caller that wants only a real conflict must test
// known() first, as assert_key_type() does.
bool SecurityManager::key_matches(const Key& key) const {
  if (!known()) return false;
  try {
    return os::read_file(key_type_file) == std::to_string(key.TYPE());
  } catch (const OSError& e) {
    logger.warning("Could not read/parse key type file: %s", e.get_message());
    return false;
  }
}

// The timestamp file is written last. As known() needs it, a first save that is interrupted
// earlier leaves the repository unknown, and the next access saves again.
void SecurityManager::save(const Manifest& manifest, const Key& key) {
  logger.debug("security: saving state for %s to %s", bin_to_hex(repository.repository_id()), dir);
  save_text(location_file, canonical_location(repository));
  save_text(key_type_file, std::to_string(key.TYPE()));
  if (has_material(key)) save_text(key_fingerprint_file, key_fingerprint(key));
  // A manifest without a timestamp (only very old repositories) keeps the newest one seen.
  if (manifest.timestamp)
    save_text(manifest_ts_file, *manifest.timestamp);
  else if (!path_exists(manifest_ts_file))
    save_text(manifest_ts_file, "");
}

void SecurityManager::assert_location_matches(CacheConfig* cache_config) {
  bool failed;
  std::optional<std::string> previous = read_record(location_file, "Could not read previous location file: %s", failed);
  if (!previous && !failed) logger.debug("security: previous location file %s not found", location_file);
  // The cache's own record wins when the two disagree, so a move is noticed even if the security
  // record already names the current location.
  if (cache_config && cache_config->previous_location && cache_config->previous_location != previous) {
    previous = cache_config->previous_location;
    logger.debug("security: using previous_location of cache: %r", *previous);
  }
  std::string current = canonical_location(repository);
  if (previous && *previous != current) {
    std::string msg = "Warning: The repository at location " + current + " was previously located at " + *previous +
                      "\nDo you want to continue? [yN] ";
    // Refusing throws before anything is written, so the next access asks again.
    if (!ask(msg, "ZELK_RELOCATED_REPO_ACCESS_IS_OK")) throw CacheErrors::RepositoryAccessAborted();
    logger.debug("security: updating location stored in cache and security dir");
    // Both copies must be updated, or the one left behind would bring the question back. load()
    // has already put the current location into the config's sections, so a plain save() is
    // enough, although the previous_location member still holds the old one.
    save_text(location_file, current);
    if (cache_config) cache_config->save();
  }
}

void SecurityManager::assert_key_type(const Key& key, CacheConfig* cache_config) {
  std::string type = std::to_string(key.TYPE());
  if (cache_config && cache_config->key_type && *cache_config->key_type != type)
    throw CacheErrors::EncryptionMethodMismatch();
  // known() comes first because key_matches() is also false for a repository without records,
  // which must be let through on first access.
  if (known() && !key_matches(key)) throw CacheErrors::EncryptionMethodMismatch();
  // A repository swapped for one with other key material (under the same id, or under the
  // id that the key records) is refused; one without a fingerprint yet gets it on this access.
  if (known()) assert_fingerprint(key_fingerprint_file, key, dir);
  // This test does not ask for known() in the other directory: a fingerprint there is enough to
  // compare with.
  if (auto other = key_id_security_dir(repository, key)) assert_fingerprint(*other + "/key-fingerprint", key, *other);
}

// Takes the newest timestamp from up to three places: this id's record, the cache config and the
// records under the id inside the key. The manifest must not be older than that. With 12:00 seen,
// a manifest of 11:59 on the same day is refused, while one of 12:00 passes, so an unchanged
// repository can be opened again.
void SecurityManager::assert_no_manifest_replay(const Manifest& manifest, const Key& key, CacheConfig* cache_config) {
  bool failed;
  std::string seen = read_record(manifest_ts_file, "Could not read previous manifest timestamp file: %s", failed)
                         .value_or("");
  // An empty file is not a missing one: save() writes it for a manifest without a timestamp.
  if (seen.empty() && !failed && !path_exists(manifest_ts_file))
    logger.debug("security: manifest timestamp file %s not found", manifest_ts_file);
  if (cache_config) seen = std::max(seen, cache_config->timestamp.value_or(""));
  logger.debug("security: determined newest manifest timestamp as %s", seen);
  // A rollback that wrote a new id into the repository's config is still older than what
  // was seen under the id its key records.
  if (auto other = key_id_security_dir(repository, key)) {
    std::string seen_by_key = seen_timestamp(*other + "/manifest-timestamp");
    logger.debug("security: newest manifest timestamp under the key's repository id: %s", seen_by_key);
    seen = std::max(seen, seen_by_key);
  }
  // One fixed ISO form (UTC, microseconds, "+00:00"): text order is time order. A manifest
  // without a timestamp counts as older than any seen one.
  if (!seen.empty() && seen > manifest.timestamp.value_or("")) {
    // Without key material the fingerprint checks are skipped, so an older manifest may just as
    // well belong to another repository with the same id; hence the different error.
    if (key.is(PlaintextKey)) throw CacheErrors::RepositoryIDNotUnique();
    throw CacheErrors::RepositoryReplay();
  }
}

// Unknown encrypted repositories pass here without a question and are recorded only after the
// checks in assert_secure().
void SecurityManager::assert_access_unknown(bool warn_if_unencrypted, const Manifest& manifest, const Key& key) {
  if (key.logically_encrypted || known()) return;
  // When warnings are off, access is granted without asking.
  bool asked = warn_if_unencrypted;
  bool allowed = !asked || ask("Warning: Attempting to access a previously unknown unencrypted repository!\n"
                               "Do you want to continue? [yN] ",
                               "ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK");
  if (!allowed) throw CacheErrors::CacheInitAbortedError();
  logger.debug(asked ? "security: remembering unknown unencrypted repository (explicitly allowed)"
                     : "security: initializing unencrypted repository");
  // Saving makes the repository known, so the question does not come up again at the next access.
  save(manifest, key);
}

void SecurityManager::assert_secure(const Manifest& manifest, const Key& key, CacheConfig* cache_config,
                                    bool warn_if_unencrypted, std::optional<double> lock_wait) {
  assert_access_unknown(warn_if_unencrypted, manifest, key);
  // The three checks throw on refusal, so the records below are written only when all have passed.
  // For a known repository the stored timestamp is not moved forward here; that takes a save().
  auto checks = [&](CacheConfig* cc) {
    assert_location_matches(cc);
    assert_key_type(key, cc);
    assert_no_manifest_replay(manifest, key, cc);
    if (!known()) {
      logger.debug("security: remembering previously unknown repository");
      save(manifest, key);
    } else if (has_material(key) && !path_exists(key_fingerprint_file)) {
      logger.debug("security: remembering the key fingerprint of a known repository");
      save_text(key_fingerprint_file, key_fingerprint(key));
    }
  };
  if (cache_config) {
    checks(cache_config);
  } else {
    // Looks for the cache at its default place. exists() is tested before open() because an access
    // without a cache is normal and needs neither lock nor config.
    CacheConfig cc(repository, std::nullopt, lock_wait);
    if (cc.exists()) {
      cc.open();
      try {
        checks(&cc);
      } catch (...) {
        // The cache lock must not outlast a refused access.
        cc.close();
        throw;
      }
      cc.close();
    } else {
      checks(nullptr);
    }
  }
  logger.debug("security: repository checks ok, allowing access");
}

// For callers without a cache config of their own. Unknown unencrypted repositories lead to a
// question here, and manifest.key must be set.
void assert_secure(RepositoryInterface& repository, const Manifest& manifest, std::optional<double> lock_wait) {
  SecurityManager sm(repository);
  sm.assert_secure(manifest, *manifest.key, nullptr, true, lock_wait);
}

std::string recanonicalize_relative_location(const std::string& cache_location, RepositoryInterface& repository) {
  std::string current = canonical_location(repository);
  if (cache_location.empty() || current.empty()) return cache_location;
  try {
    Location a(cache_location), b(current);
    // The prefixes "/~/" and "/./" are three characters long, so substr(3) compares what follows:
    // a recorded path "/~/repo" and a current "/./repo" both leave "repo" and count as one place,
    // provided protocol, user, host and port agree. The current form is then returned, which
    // spares the user a false relocation question.
    if (a.proto == b.proto && a.user == b.user && a.host_stored == b.host_stored && a.port == b.port && a.path &&
        b.path && !a.path->empty() && !b.path->empty() && a.path->rfind("/~/", 0) == 0 &&
        b.path->rfind("/./", 0) == 0 && a.path->substr(3) == b.path->substr(3))
      return current;
  } catch (const Error&) {
  }
  // Also reached when either location cannot be parsed; the recorded text then stays as it was.
  return cache_location;
}

// ---- CacheConfig ----

CacheConfig::CacheConfig(RepositoryInterface& repo, std::optional<std::string> p, std::optional<double> lw)
    : repository(repo), path(cache_dir(repo, p)), config_path(path + "/config"), lock_wait(lw) {}

// Releases a lock that is still held when the object goes away. Errors are swallowed because an
// exception leaving a destructor would end the program.
CacheConfig::~CacheConfig() {
  try {
    close();
  } catch (const Exception&) {
  }
}

bool CacheConfig::exists() const { return path_exists(config_path); }

bool CacheConfig::has_section(const std::string& section) const {
  for (const auto& [s, _] : ini_)
    if (s == section) return true;
  return false;
}

// The first match wins. A key that is present but empty returns the empty text, not dflt.
std::string CacheConfig::get(const std::string& section, const std::string& key, const std::string& dflt) const {
  for (const auto& [s, kv] : ini_)
    if (s == section)
      for (const auto& [k, v] : kv)
        if (k == key) return v;
  return dflt;
}

// Existing entries are changed in place, so their order in the written config stays the same; new
// keys and sections go to the end.
void CacheConfig::set(const std::string& section, const std::string& key, const std::string& value) {
  for (auto& [s, kv] : ini_)
    if (s == section) {
      for (auto& [k, v] : kv)
        if (k == key) {
          v = value;
          return;
        }
      kv.emplace_back(key, value);
      return;
    }
  ini_.emplace_back(section, ConfigSection{{key, value}});
}

// Writes the file only; the object's fields stay unset until load(). Both manifest entries start
// out equal, as load() requires before it accepts integrity data.
void CacheConfig::create() {
  ZELK_CHECK(!exists(), "cache config already exists");
  ConfigFile c = {{"cache",
                   {{"version", "1"},
                    {"repository", bin_to_hex(repository.repository_id())},
                    {"manifest", ""}}},
                  {"integrity", {{"manifest", ""}}}};
  save_text(config_path, format_config(c));
}

// The lock comes before the read, so that the config cannot be changed by another lock holder
// between loading and saving.
void CacheConfig::open() {
  acquire_lock();
  load();
}

// Separate from load() so that the lock can be taken while there is no config yet. Calling it
// again while the lock is held does nothing, which lets open() follow it.
void CacheConfig::acquire_lock() {
  if (lock && lock->held()) return;
  lock = std::make_unique<Lock>(path + "/lock", true, std::nullopt, lock_wait);
  lock->acquire();
}

void CacheConfig::load() {
  // The cache can always be made again from the repository; a config that cannot be
  // read names itself and the way out.
  const std::string remedy = " Run \"zelk rdelete --cache-only\" to remove the cache; the next command rebuilds it.";
  try {
    ini_ = parse_config(os::read_file(config_path));
  } catch (const Error& e) {
    // The lock is released before throwing, here and in the rejections below, so the removal that
    // the message suggests is not blocked by this object.
    close();
    throw Error(config_path + " is damaged (" + e.get_message() + ")." + remedy);
  } catch (const OSError& e) {
    // Other OS errors, such as a missing file or denied permission, pass through unchanged; the
    // lock then stays until close() or the destructor.
    if (e.error_number() != EISDIR) throw;
    close();
    throw Error(config_path + " is a directory, not the cache's config." + remedy);
  }
  if (!has_section("cache")) {
    close();
    throw Error(config_path + " does not look like a Zelk cache." + remedy);
  }
  std::string version = get("cache", "version");
  if (version != "1") {
    close();
    throw Error(config_path + " has unexpected cache version " + version + " (wanted: 1).");
  }
  id = get("cache", "repository");
  manifest_id = hex_to_bin(get("cache", "manifest")).value_or("");
  std::string ts = get("cache", "timestamp");
  // An empty value means none: save() writes the timestamp that way when the manifest has none.
  timestamp = ts.empty() ? std::nullopt : std::optional<std::string>(ts);
  std::string kt = get("cache", "key_type");
  key_type = kt.empty() ? std::nullopt : std::optional<std::string>(kt);
  ignored_features = split_features(get("cache", "ignored_features"));
  mandatory_features = split_features(get("cache", "mandatory_features"));
  integrity.clear();
  if (has_section("integrity")) {
    std::string imanifest;
    for (const auto& [s, kv] : ini_)
      if (s == "integrity")
        for (const auto& [k, v] : kv) {
          if (k == "manifest")
            imanifest = v;
          else
            integrity[k] = v;
        }
    // save() writes the same manifest id into both sections. If they differ, the cache section was
    // updated without the integrity data, which may then describe older files, so it is all
    // dropped.
    if (imanifest != get("cache", "manifest")) {
      integrity.clear();
      logger.warning("Cache integrity data not available: old Zelk version modified the cache.");
    }
  } else {
    logger.debug("Cache integrity: No integrity data found (files, chunks). Cache is from old version.");
  }
  // The member keeps the old location for assert_location_matches(), while the section gets the
  // current one, which reaches the disk with the next save().
  std::string prev = get("cache", "previous_location");
  previous_location =
      prev.empty() ? std::nullopt : std::optional<std::string>(recanonicalize_relative_location(prev, repository));
  set("cache", "previous_location", canonical_location(repository));
}

// Without a manifest, the integrity and feature members are not copied into the sections, and only
// what ini_ already holds is written.
void CacheConfig::save(const Manifest* manifest, const Key* key) {
  if (manifest) {
    manifest_id = manifest->id;
    timestamp = manifest->timestamp;
    set("cache", "manifest", bin_to_hex(manifest->id));
    set("cache", "timestamp", manifest->timestamp.value_or(""));
    set("cache", "ignored_features", join_features(ignored_features));
    set("cache", "mandatory_features", join_features(mandatory_features));
    // The integrity section is rewritten whole, so stale entries never outlive their files.
    std::erase_if(ini_, [](const auto& s) { return s.first == "integrity"; });
    ConfigSection sec;
    for (const auto& [k, v] : integrity) sec.emplace_back(k, v);
    // This is the entry that load() compares with the cache section; without it the integrity data
    // would be discarded.
    sec.emplace_back("manifest", bin_to_hex(manifest->id));
    ini_.emplace_back("integrity", std::move(sec));
  }
  if (key) {
    key_type = std::to_string(key->TYPE());
    set("cache", "key_type", *key_type);
  }
  save_text(config_path, format_config(ini_));
}

// Removes the entry from the map and from the loaded sections. With the map alone, a save()
// without a manifest would write the stale entry back.
void CacheConfig::drop_integrity(const std::string& name) {
  integrity.erase(name);
  for (auto& [s, kv] : ini_)
    if (s == "integrity") std::erase_if(kv, [&](const auto& e) { return e.first == name; });
}

void CacheConfig::close() {
  if (lock) {
    // If acquire() threw, the lock object exists but is not held, and must not be released.
    // Further calls to close() find no lock and do nothing.
    if (lock->held()) lock->release();
    lock.reset();
  }
}

}  // namespace zelk
