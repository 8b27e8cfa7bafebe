/*
 * Turns archive and item records into listing lines, from a brace template or as JSON, and builds
 * the JSON values that describe repositories, caches and dumped metadata. A formatter parses its
 * format once at construction; format_item then has get_item_data gather an ordered key/value list
 * and passes it to render or json_line_of. Keys that cost a metadata load, a refcount lookup or
 * chunk reads are filled in only when uses(key) says so. Separately, prepare_dump_dict recursively
 * rewrites decoded metadata into values that JSON can carry.
 */
#include "zelk/archiver/formatters.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <iostream>
#include <memory>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/text.h"

namespace zelk {

// A set time takes precedence over value. The template receives the timestamp's own argument here,
// whereas to_json fixes it as ISO text.
FormatArg FieldValue::to_format_arg() const {
  if (time) return time->to_format_arg();
  return FormatArg(value);
}

Value FieldValue::to_json() const {
  if (time) return Value(time->isoformat());
  return value;
}

namespace {

// Appends whatever entries text_to_json returns, under the keys it chose, so callers must not
// count on exactly one new entry named key.
void add_json_safe(EntryData& d, const std::string& key, const std::string& text) {
  Value m = text_to_json(key, text);
  for (const auto& [k, v] : m.as_map()) d.emplace_back(k.as_str(), FieldValue(v));
}

// Writes one line per key in group order. The empty string pushed after each group becomes a blank
// line between groups and, after the last one, a trailing newline.
std::string keys_help_of(const std::vector<std::vector<std::string>>& groups,
                         const std::map<std::string, std::string>& descriptions,
                         const std::vector<std::string>& available) {
  std::vector<std::string> lines;
  size_t listed = 0;
  for (const auto& g : groups) {
    for (const auto& key : g) {
      std::string text = "- " + key;
      if (auto it = descriptions.find(key); it != descriptions.end()) text += ": " + it->second;
      lines.push_back(text);
      ++listed;
    }
    lines.push_back("");
  }
  size_t fixed = BaseFormatter::fixed_keys().size();
  // Fixed keys are in `available` but have their own help text, so their number is added to the
  // listed ones. For archives that is 10 grouped keys + 7 fixed = 17 available. Adding a key to
  // only one of the two lists makes this check fail.
  ZELK_CHECK(listed + fixed == available.size(), "every available key belongs to one help group");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

// ---- BaseFormatter --------------------------------------------------------

const EntryData& BaseFormatter::fixed_keys() {
  // NUL is built with an explicit length because a plain "\0" literal would convert to an empty
  // string.
  static const EntryData keys = {
      {"LF", Value("\n")},   {"SPACE", Value(" ")},     {"TAB", Value("\t")}, {"CR", Value("\r")},
      {"NUL", Value(std::string(1, '\0'))}, {"NEWLINE", Value("\n")}, {"NL", Value("\n")},
  };
  return keys;
}

std::string BaseFormatter::keys_help() {
  return "- NEWLINE: OS dependent line separator\n"
         "- NL: alias of NEWLINE\n"
         "- NUL: NUL character for creating print0 / xargs -0 like output\n"
         "- SPACE\n"
         "- TAB\n"
         "- CR\n"
         "- LF";
}

BaseFormatter::BaseFormatter(const std::string& format, EntryData static_keys, bool json)
    : template_(BraceTemplate::parse(format)), static_keys_(std::move(static_keys)), json_(json) {
  // The static keys are passed as values at every entry instead of being pasted
  // into the format text: an archive name holding braces must never become part
  // of the template.
  for (const auto& n : template_.field_names()) used_.insert(n);
}

// Everything is passed by name and the positional list stays empty: first the static keys, then
// the entry's own.
std::string BaseFormatter::render(const EntryData& data) const {
  FormatKwargs kw;
  kw.reserve(data.size() + static_keys_.size());
  for (const auto& [k, v] : static_keys_) kw.emplace_back(k, v.to_format_arg());
  for (const auto& [k, v] : data) kw.emplace_back(k, v.to_format_arg());
  return template_.format({}, kw);
}

// Members keep the order of `data`. The static keys are not added here, and get_item_data leaves
// them out in JSON mode, so separators such as NL never reach a JSON line.
std::string BaseFormatter::json_line_of(const EntryData& data) {
  Value::Map m;
  for (const auto& [k, v] : data) m.emplace_back(Value(k), v.to_json());
  return json_line(Value(std::move(m))) + "\n";
}

// ---- ArchiveFormatter -----------------------------------------------------

namespace {
// These keys are not in the list entry itself and need the archive's metadata. A key added here
// also needs a row in `texts` or a branch of its own in get_item_data, otherwise it is announced
// as available but never emitted.
const std::vector<std::string>& archive_call_keys() {
  static const std::vector<std::string> k = {"hostname", "username", "comment", "command_line", "end"};
  return k;
}
}  // namespace

// The loader may be empty as long as the format uses none of archive_call_keys. The unnamed last
// parameter has no effect.
ArchiveFormatter::ArchiveFormatter(const std::string& format, ArchiveMetaLoader load_meta, bool json, bool)
    : BaseFormatter(format, fixed_keys(), json), load_meta_(std::move(load_meta)) {}

EntryData ArchiveFormatter::get_item_data(const ArchiveListEntry& entry) {
  EntryData d;
  if (!json_) d = static_keys_;
  d.emplace_back("name", Value(entry.name));
  d.emplace_back("archive", Value(entry.name));
  d.emplace_back("id", Value(bin_to_hex(entry.id)));
  d.emplace_back("time", FieldValue(OutputTimestamp(entry.ts)));
  d.emplace_back("start", FieldValue(OutputTimestamp(entry.ts)));
  bool need_meta = false;
  for (const auto& k : archive_call_keys()) need_meta = need_meta || uses(k);
  if (need_meta) {
    // Only the most recent archive's metadata is kept, tagged with its id, so formatting the same
    // entry again does not load it twice. The tag is set after the load, so a loader that throws
    // leaves the previous metadata and its tag matching.
    if (!meta_id_ || *meta_id_ != entry.id) {
      ZELK_CHECK(static_cast<bool>(load_meta_), "archive metadata needed but no loader given");
      meta_ = load_meta_(entry);
      meta_id_ = entry.id;
    }
    std::vector<std::pair<std::string, std::string>> texts = {{"hostname", meta_.hostname},
                                                              {"username", meta_.username},
                                                              {"comment", meta_.comment},
                                                              {"command_line", meta_.command_line}};
    for (const auto& key : archive_call_keys()) {
      if (!uses(key)) continue;
      if (key == "end") {
        d.emplace_back("end", FieldValue(OutputTimestamp(meta_.end)));
        continue;
      }
      for (const auto& [k, v] : texts)
        if (k == key) d.emplace_back(k, Value(v));
    }
    // Host and user names and command lines may hold bytes that are not UTF-8.
    EntryData safe;
    // The list is rebuilt instead of edited in place because add_json_safe may yield several
    // entries for one. The other entries are carried over unchanged and the order is kept.
    for (auto& [k, v] : d) {
      if ((k == "hostname" || k == "username" || k == "command_line") && v.value.is_str()) add_json_safe(safe, k, v.value.as_str());
      else safe.emplace_back(k, v);
    }
    d = std::move(safe);
  }
  return d;
}

std::string ArchiveFormatter::format_item(const ArchiveListEntry& entry) {
  EntryData d = get_item_data(entry);
  return json_ ? json_line_of(d) : render(d);
}

std::vector<std::string> ArchiveFormatter::available_keys() {
  std::vector<std::string> keys = archive_call_keys();
  for (const auto& [k, v] : fixed_keys()) keys.push_back(k);
  for (const char* k : {"name", "archive", "id", "time", "start"}) keys.push_back(k);
  return keys;
}

std::string ArchiveFormatter::keys_help() {
  static const std::vector<std::vector<std::string>> groups = {
      {"archive", "name", "comment", "id"}, {"start", "time", "end", "command_line"}, {"hostname", "username"}};
  static const std::map<std::string, std::string> desc = {
      {"archive", "archive name"},
      {"name", "alias of \"archive\""},
      {"comment", "archive comment"},
      {"id", "internal ID of the archive"},
      {"start", "time (start) of creation of the archive"},
      {"time", "alias of \"start\""},
      {"end", "time (end) of creation of the archive"},
      {"command_line", "command line which was used to create the archive"},
      {"hostname", "hostname of host on which this archive was created"},
      {"username", "username of user who created this archive"},
  };
  return keys_help_of(groups, desc, available_keys());
}

// ---- ItemFormatter --------------------------------------------------------

namespace {

const std::vector<std::string>& hash_keys() {
  static const std::vector<std::string> k = {"blake2b",  "blake2s",  "md5",      "sha1",     "sha224",
                                             "sha256",   "sha384",   "sha3_224", "sha3_256", "sha3_384",
                                             "sha3_512", "sha512",   "xxh64"};
  return k;
}

// Any key here that get_item_data does not match by name falls through to hash_item. A new key
// that is not a hash therefore needs its own branch there, or openssl_name throws on it.
const std::vector<std::string>& item_call_keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v = {"size", "dsize", "num_chunks", "unique_chunks", "mtime", "ctime", "atime",
                                  "isomtime", "isoctime", "isoatime"};
    for (const auto& h : hash_keys()) v.push_back(h);
    return v;
  }();
  return k;
}

// Has no row for xxh64, which hash_item handles before calling this; at() throws std::out_of_range
// for an unknown key.
const char* openssl_name(const std::string& key) {
  static const std::map<std::string, const char*> names = {
      {"blake2b", "BLAKE2B-512"}, {"blake2s", "BLAKE2S-256"}, {"md5", "MD5"},           {"sha1", "SHA1"},
      {"sha224", "SHA224"},       {"sha256", "SHA256"},       {"sha384", "SHA384"},     {"sha512", "SHA512"},
      {"sha3_224", "SHA3-224"},   {"sha3_256", "SHA3-256"},   {"sha3_384", "SHA3-384"}, {"sha3_512", "SHA3-512"},
  };
  return names.at(key);
}

// Feeds the chunks to the digest in list order, holding one at a time in memory. Without a chunk
// list the result is empty text, while an empty list gives the digest of zero bytes. Each
// requested hash key runs this anew, so a format with two hashes fetches every chunk twice.
std::string hash_item(const ListArchive& archive, const ListItem& item, const std::string& key) {
  if (!item.chunks) return "";
  if (key == "xxh64") {
    std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> st(XXH64_createState(), XXH64_freeState);
    ZELK_CHECK(st && XXH64_reset(st.get(), 0) == XXH_OK, "XXH64 state");
    for (const auto& [id, size] : *item.chunks) {
      std::string data = archive.fetch(std::string(id));
      XXH64_update(st.get(), data.data(), data.size());
    }
    XXH64_canonical_t c;
    // The canonical form is big-endian, so the hex text does not depend on the machine's byte
    // order.
    XXH64_canonicalFromHash(&c, XXH64_digest(st.get()));
    return bin_to_hex(std::string_view(reinterpret_cast<const char*>(c.digest), sizeof c.digest));
  }
  // The fetch gives null when the loaded providers lack the algorithm. The check below tests both
  // pointers before the init call uses them.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, openssl_name(key), nullptr), EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ZELK_CHECK(md && ctx && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1, "digest unavailable");
  for (const auto& [id, size] : *item.chunks) {
    std::string data = archive.fetch(std::string(id));
    ZELK_CHECK(EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1, "digest update");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ZELK_CHECK(EVP_DigestFinal_ex(ctx.get(), out, &n) == 1, "digest final");
  // Only the first n bytes of the buffer were written, for example 32 of them for sha256.
  return bin_to_hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

// A missing or zero time is replaced by mtime, and by 0 if that is missing too: an atime of 0 with
// an mtime of 5 is shown as 5.
OutputTimestamp item_time(const ListItem& item, const std::optional<int64_t>& t) {
  int64_t ns = t && *t != 0 ? *t : item.mtime.value_or(0);
  return OutputTimestamp(safe_timestamp(ns));
}

}  // namespace

// The static keys read `archive` before it is moved into archive_. That is sound because the base
// class is always initialized before the members.
ItemFormatter::ItemFormatter(ListArchive archive, const std::string& format, bool json_lines)
    : BaseFormatter(format,
                    [&] {
                      EntryData s = fixed_keys();
                      s.emplace_back("archivename", Value(archive.name));
                      s.emplace_back("archiveid", Value(archive.fpr));
                      return s;
                    }(),
                    json_lines),
      archive_(std::move(archive)) {}

// Text and JSON entries differ: JSON leaves out the static keys and "extra", and carries a boolean
// "healthy" where text has the word "health".
EntryData ItemFormatter::get_item_data(const ListItem& item) {
  EntryData d;
  if (!json_) d = static_keys_;
  add_json_safe(d, "path", item.path);
  add_json_safe(d, "target", item.target);
  if (!json_) d.emplace_back("extra", Value(item.target.empty() ? std::string() : " -> " + item.target));
  d.emplace_back("hlid", Value(item.hlid ? bin_to_hex(*item.hlid) : std::string()));
  std::string mt = mode_text(item.mode);
  d.emplace_back("type", Value(mt.substr(0, 1)));
  d.emplace_back("mode", Value(mt));
  // A missing uid or gid stays a default Value and does not become 0, which is root's real id.
  d.emplace_back("uid", item.uid ? Value(*item.uid) : Value());
  d.emplace_back("gid", item.gid ? Value(*item.gid) : Value());
  // Without a name the number stands in; with neither, the field is empty.
  add_json_safe(d, "user", item.user ? *item.user : item.uid ? std::to_string(*item.uid) : std::string());
  add_json_safe(d, "group", item.group ? *item.group : item.gid ? std::to_string(*item.gid) : std::string());
  if (json_) d.emplace_back("healthy", Value(!item.has_chunks_healthy));
  else d.emplace_back("health", Value(item.has_chunks_healthy ? "broken" : "healthy"));
  d.emplace_back("flags", item.flags ? Value(*item.flags) : Value());

  const auto* chunks = item.chunks ? &*item.chunks : nullptr;
  // Totals the chunks that no other file references, as bytes or, with count_only, as list
  // entries. Say the file lists A, A, B with sizes 10, 10, 5, and the refcounts are A = 2, B = 3.
  // The run of A has length 2 and matches, adding 20 bytes or 2 entries; the run of B has length 1
  // and adds nothing.
  auto dedup = [&](bool count_only) -> int64_t {
    if (!chunks) return 0;
    // Tested after the early return, so items without chunks get 0 even when no refcount function
    // was supplied.
    ZELK_CHECK(static_cast<bool>(archive_.refcount), "dsize and unique_chunks need the cache");
    // The entries of each id together: an id referenced only by this file's entries counts.
    const std::vector<uint32_t> order = order_by_id(*chunks);
    int64_t total = 0;
    for (size_t run = 0; run < order.size();) {
      const std::string_view id = (*chunks)[order[run]].id();
      size_t end = run;
      int64_t bytes = 0;
      // The first entry is compared with its own id, so a run holds at least one entry and the
      // outer loop always advances.
      for (; end < order.size() && (*chunks)[order[end]].id() == id; ++end)
        bytes += static_cast<int64_t>((*chunks)[order[end]].size());
      if (archive_.refcount(std::string(id)) == end - run) total += count_only ? int64_t(end - run) : bytes;
      run = end;
    }
    return total;
  };
  for (const auto& key : item_call_keys()) {
    if (!uses(key)) continue;
    if (key == "size") {
      int64_t size = 0;
      // The recorded size wins; the sum of chunk sizes is the fallback, and an item with neither
      // reports 0.
      if (item.size) size = *item.size;
      else if (chunks)
        for (const auto& c : *chunks) size += static_cast<int64_t>(c.size());
      d.emplace_back(key, Value(size));
    } else if (key == "dsize") {
      d.emplace_back(key, Value(dedup(false)));
    } else if (key == "num_chunks") {
      d.emplace_back(key, Value(static_cast<int64_t>(chunks ? chunks->size() : 0)));
    } else if (key == "unique_chunks") {
      d.emplace_back(key, Value(dedup(true)));
    } else if (key == "mtime" || key == "ctime" || key == "atime") {
      const auto& t = key == "mtime" ? item.mtime : key == "ctime" ? item.ctime : item.atime;
      d.emplace_back(key, FieldValue(item_time(item, t)));
    } else if (key == "isomtime" || key == "isoctime" || key == "isoatime") {
      const auto& t = key == "isomtime" ? item.mtime : key == "isoctime" ? item.ctime : item.atime;
      // Stored as finished ISO text, unlike mtime, ctime and atime, which stay timestamps until
      // rendered. In JSON both forms come out as ISO text.
      d.emplace_back(key, Value(item_time(item, t).isoformat()));
    } else {
      d.emplace_back(key, Value(hash_item(archive_, item, key)));
    }
  }
  return d;
}

std::string ItemFormatter::format_item(const ListItem& item) {
  EntryData d = get_item_data(item);
  return json_ ? json_line_of(d) : render(d);
}

// Covers the keys a template may use; the JSON-only "healthy" is therefore absent.
std::vector<std::string> ItemFormatter::available_keys() {
  std::vector<std::string> keys = item_call_keys();
  for (const auto& [k, v] : fixed_keys()) keys.push_back(k);
  for (const char* k : {"archivename", "archiveid", "path", "target", "extra", "hlid", "type", "mode", "uid", "gid",
                        "user", "group", "health", "flags"})
    keys.push_back(k);
  return keys;
}

std::string ItemFormatter::keys_help() {
  std::vector<std::vector<std::string>> groups = {
      {"type", "mode", "uid", "gid", "user", "group", "path", "target", "hlid", "flags"},
      {"size", "dsize", "num_chunks", "unique_chunks"},
      {"mtime", "ctime", "atime", "isomtime", "isoctime", "isoatime"},
      hash_keys(),
      {"archiveid", "archivename", "extra"},
      {"health"},
  };
  static const std::map<std::string, std::string> desc = {
      {"path", "file path"},
      {"target", "link target for symlinks"},
      {"hlid", "hard link identity (same if hardlinking same fs object)"},
      {"extra", "prepends {target} with \" -> \" for soft links"},
      {"dsize", "deduplicated size"},
      {"num_chunks", "number of chunks in this file"},
      {"unique_chunks", "number of unique chunks in this file"},
      {"xxh64", "XXH64 checksum of this file (note: this is NOT a cryptographic hash!)"},
      {"health", "either \"healthy\" (file ok) or \"broken\" (if file has all-zero replacement chunks)"},
  };
  return keys_help_of(groups, desc, available_keys());
}

// Lets a caller find out from the format alone, before building a formatter, whether a refcount
// function is needed. The two names must stay in step with the keys that call dedup in
// get_item_data.
bool ItemFormatter::format_needs_cache(const std::string& format) {
  for (const auto& n : BraceTemplate::parse(format).field_names())
    if (n == "dsize" || n == "unique_chunks") return true;
  return false;
}

// ---- JSON -----------------------------------------------------------------

Value json_repository(const std::string& id_hex, const std::string& canonical_location) {
  return Value(Value::Map{{Value("id"), Value(id_hex)}, {Value("location"), Value(canonical_location)}});
}

Value json_local_cache(const std::string& path, Value stats) {
  return Value(Value::Map{{Value("path"), Value(path)}, {Value("stats"), std::move(stats)}});
}

Value json_adhoc_cache(Value stats) { return Value(Value::Map{{Value("stats"), std::move(stats)}}); }

Value json_time(const DateTime& t) { return Value(OutputTimestamp(t).isoformat()); }

// Members of `extra` come first, followed by repository, encryption and the optional cache.
// `extra` must be a map, and since members are appended without a lookup, it must not already hold
// one of those names.
Value basic_json_data(const JsonManifestInfo& manifest, std::optional<Value> cache, std::optional<Value> extra) {
  Value data = extra ? std::move(*extra) : Value(Value::Map{});
  Value repo = json_repository(manifest.repository_id_hex, manifest.location);
  repo.as_map().emplace_back(Value("last_modified"), json_time(manifest.last_modified));
  data.as_map().emplace_back(Value("repository"), std::move(repo));
  Value::Map enc{{Value("mode"), Value(manifest.key_mode)}};
  if (manifest.keyfile) enc.emplace_back(Value("keyfile"), Value(*manifest.keyfile));
  data.as_map().emplace_back(Value("encryption"), Value(std::move(enc)));
  if (cache) data.as_map().emplace_back(Value("cache"), std::move(*cache));
  return data;
}

std::string json_dump(const Value& v) { return json_document(v); }

void json_print(const Value& v) {
  std::cout << json_dump(v) << "\n";
  // Flushed at once so that a reader on a pipe gets the whole document without waiting for later
  // output.
  std::cout.flush();
}

namespace {

// Recognizes a MessagePack timestamp represented as the two-element list [-1, bytes] and returns
// nanoseconds since the epoch. Any other shape, type code or payload length gives nullopt, and the
// value is then dumped as ordinary data.
std::optional<int64_t> timestamp_ext_ns(const Value& v) {
  if (v.kind() != Value::Kind::List || v.as_list().size() != 2) return std::nullopt;
  const Value& code = v.as_list()[0];
  const Value& data = v.as_list()[1];
  if (!code.is_int() || code.as_int() != -1 || !data.is_bytes()) return std::nullopt;
  const std::string& b = data.as_bytes().data;
  auto be = [&](size_t off, size_t n) {
    uint64_t x = 0;
    // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // higher bits.
    for (size_t i = 0; i < n; ++i) x = (x << 8) | static_cast<unsigned char>(b[off + i]);
    return x;
  };
  int64_t sec = 0;
  uint64_t nsec = 0;
  if (b.size() == 4) {
    sec = static_cast<int64_t>(be(0, 4));
  } else if (b.size() == 8) {
    uint64_t x = be(0, 8);
    // The top 30 bits hold nanoseconds and the low 34 bits seconds. Bytes 00 00 00 04 00 00 00 02
    // give nsec = 1 and sec = 2, so the result is 2000000001.
    nsec = x >> 34;
    sec = static_cast<int64_t>(x & 0x3ffffffffULL);
  } else if (b.size() == 12) {
    nsec = be(0, 4);
    // Seconds are signed in this form, so times before 1970 work: sec = -1 with nsec = 500000000
    // gives -500000000.
    sec = static_cast<int64_t>(be(4, 8));
  } else {
    return std::nullopt;
  }
  return sec * 1000000000LL + static_cast<int64_t>(nsec);
}

// Valid UTF-8 is kept as text; other bytes become a 0x7f marker followed by hex. Text that itself
// starts with 0x7f is hex-encoded as well, so a leading marker in the result always means hex.
Value dump_bytes(const std::string& b) {
  if (is_valid_utf8(b) && !(b.size() > 0 && b[0] == '\x7f')) return Value(b);
  return Value("\x7f" + bin_to_hex(b));
}

Value dump_value(const Value& v, bool in_map);

Value dump_list(const Value::List& l) {
  Value::List out;
  // Passing false keeps a two-element list inside another list from being read as a timestamp;
  // only direct map values are tested for that.
  for (const auto& x : l) out.push_back(dump_value(x, false));
  return Value(std::move(out));
}

Value dump_value(const Value& v, bool in_map) {
  // This test has to precede the switch, because a timestamp is itself of kind List and would
  // otherwise be dumped as a list.
  if (in_map)
    if (auto ns = timestamp_ext_ns(v)) return Value(*ns);
  switch (v.kind()) {
    case Value::Kind::Map: return prepare_dump_dict(v);
    case Value::Kind::List: return dump_list(v.as_list());
    case Value::Kind::Bytes: return dump_bytes(v.as_bytes().data);
    default: return v;
  }
}

}  // namespace

// Recurses through dump_value, so maps nested in lists come back here and their direct values are
// again tested for timestamps. Member order is kept, and byte-string keys become string keys
// without the hex marker used for values.
Value prepare_dump_dict(const Value& map) {
  Value::Map out;
  for (const auto& [k, v] : map.as_map()) {
    Value key = k.is_bytes() ? Value(k.as_bytes().data) : k;
    out.emplace_back(std::move(key), dump_value(v, true));
  }
  return Value(std::move(out));
}

}  // namespace zelk
