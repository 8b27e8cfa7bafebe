/*
 * Builds version-1 repositories for tests and turns records of an existing repository into that
 * form. The writer lets the real Repository create the store and the key, but collects its own
 * objects in memory; put_chunk and add_archive fill that list, and finish adds the manifest,
 * writes the list to segment files by hand and then rewrites the version in the config. A writer
 * destroyed before finish therefore leaves a store without those objects. The two free functions
 * at the end do not use the writer: one works through a repository transaction, the other directly
 * on the files.
 */
#include "cli/v1repo_helper.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/cli_helper.h"
#include "scoped_env.h"
#include "zelk/archive.h"
#include "zelk/checksums.h"
#include "zelk/compress.h"
#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/key.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/time.h"
#include "zelk/manifest.h"
#include "zelk/repoobj.h"
#include "zelk/repository.h"
#include "zelk/repository_interface.h"

namespace zelk::test {

namespace fs = std::filesystem;

namespace {

// Shifts rather than a memory copy, so the result does not depend on the host's byte order:
// 0x01020304 gives the bytes 04 03 02 01.
std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The same with the highest byte first: i = 0 shifts by 24, so 0x01020304 gives 01 02 03 04.
std::string be32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
  return out;
}

// A legacy PUT entry: crc, size, tag 0, id, data; the CRC covers size, tag, id and data.
std::string put_entry(std::string_view id, std::string_view data) {
  // The size counts the whole entry, itself included: 4 (crc) + 4 (size) + 1 (tag) + 32 (id) = 41,
  // so 100 data bytes give 141. This holds only for ids of 32 bytes.
  std::string head = le32(static_cast<uint32_t>(41 + data.size())) + std::string(1, '\0');
  // The second argument carries the running CRC, so the innermost call comes first and the bytes
  // are summed in file order: head, id, data.
  uint32_t crc = crc32(data, crc32(id, crc32(head)));
  return le32(crc) + head + std::string(id) + std::string(data);
}

const char kCommitEntry[] = "\x40\xF4\x3C\x25\x09\x00\x00\x00\x02";

// An obfuscated block around `inner`: type byte, setting, the inner length, padding.
std::string obfuscated(std::string_view inner, size_t padding) {
  std::string out;
  out.push_back(static_cast<char>(Compressor::ID_OBFUSCATE));
  out.push_back(static_cast<char>(110));
  // The length is what tells a reader where the inner block ends and the padding starts. An inner
  // block of 100 bytes with 77 of padding makes 1 + 1 + 4 + 100 + 77 = 183 bytes.
  out += be32(static_cast<uint32_t>(inner.size()));
  out += inner;
  out.append(padding, '\0');
  return out;
}

}  // namespace

// The order of the members matters: obj points to the key, the key to access, and access refers to
// repo. Members are destroyed in reverse order, so the users go before what they use.
struct V1RepoWriter::State {
  std::string path, mode, passphrase, scratch;
  zelk::testing::ScopedEnv env;
  std::unique_ptr<Repository> repo;
  std::unique_ptr<LocalRepositoryAccess> access;
  std::shared_ptr<Key> key;
  std::unique_ptr<RepoObj1> obj;
  std::vector<std::pair<std::string, std::string>> objects;  // id, stored bytes, in write order
  // Maps an id to its position in objects, which keeps the write order that the map itself would
  // lose.
  std::map<std::string, size_t> index;
  Value::Map archives;
  bool finished = false;

  // The first object under an id stays and a later one is dropped. As a chunk's id comes from its
  // plain data, the same data put again in another layout keeps the bytes of the first.
  void store(const std::string& id, std::string cdata) {
    if (index.count(id)) return;
    index[id] = objects.size();
    objects.emplace_back(id, std::move(cdata));
  }
};

V1RepoWriter::V1RepoWriter(std::string path, std::string mode, std::string passphrase)
    : s_(std::make_unique<State>()) {
  s_->path = std::move(path);
  s_->mode = std::move(mode);
  s_->passphrase = std::move(passphrase);
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/zelk-v1writer-XXXXXX";
  ZELK_CHECK(::mkdtemp(tmpl) != nullptr, "scratch directory");
  s_->scratch = tmpl;
  // The environment is changed before the Repository is made, so that the caller's own directories
  // and key file are out of play when it and the key look for theirs.
  for (const char* v : {"ZELK_CONFIG_DIR", "ZELK_CACHE_DIR", "ZELK_SECURITY_DIR", "ZELK_KEYS_DIR", "ZELK_KEY_FILE"})
    s_->env.set(v, std::nullopt);
  s_->env.set("ZELK_BASE_DIR", s_->scratch);
  s_->env.set("ZELK_TESTONLY_WEAKEN_KDF", "1");

  Repository::Options o;
  o.create = true;
  o.exclusive = true;
  s_->repo = std::make_unique<Repository>(s_->path, o);
  // Entered by hand, since the writer keeps the repository open across calls; finish or the
  // destructor makes the matching exit.
  s_->repo->enter();
  s_->access = std::make_unique<LocalRepositoryAccess>(*s_->repo);
  if (s_->mode == "repokey") {
    s_->key = std::make_shared<Key>(RepoKey, s_->access.get());
    s_->key->repository_id = s_->access->repository_id();
    s_->key->init_from_random_data();
    s_->key->init_ciphers();
    // Saving comes last, when the key has its repository id and its random key material.
    FlexiKey::save(*s_->key, s_->access->location_text(), Passphrase(s_->passphrase), KEY_ALGORITHM_PBKDF2);
  } else {
    ZELK_CHECK(s_->mode == "none", "version-1 fixtures are repokey or none");
    s_->key = std::make_shared<Key>(PlaintextKey, s_->access.get());
  }
  s_->obj = std::make_unique<RepoObj1>(s_->key.get());
}

V1RepoWriter::~V1RepoWriter() {
  // After finish the pointer is null, so exit is not called a second time.
  if (s_->repo) s_->repo->exit();
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which in a destructor would end the
  // process.
  fs::remove_all(s_->scratch, ec);
}

std::string V1RepoWriter::id_hash(std::string_view data) const { return s_->key->id_hash(data); }

Value V1RepoWriter::put_chunk(std::string_view data, V1Layout layout, std::string_view compressor) {
  std::string compressed;
  CompressionMeta c;
  switch (layout) {
    case V1Layout::Plain:
      compressed = get_compressor(compressor, true)->compress(c, data);
      break;
    case V1Layout::LegacyZlib:
      // raw_compress puts no compressor header in front, unlike the compress call of the plain
      // layout.
      compressed = Compressor::create(Compressor::ID_ZLIB, 6)->raw_compress(data);
      break;
    case V1Layout::Obfuscated:
      compressed = obfuscated(get_compressor(compressor, true)->compress(c, data), 77);
      break;
    case V1Layout::ObfuscatedZlib:
      compressed = obfuscated(Compressor::create(Compressor::ID_ZLIB, 6)->raw_compress(data), 13);
      break;
  }
  std::string id = id_hash(data);
  // The bytes are compressed already, so format gets false, along with the size of the plain data.
  s_->store(id, s_->obj->format(id, StableDict(), compressed, false, int64_t(data.size())));
  return Value(Value::List{Value(Bytes(id)), Value(int64_t(data.size())), Value(int64_t(compressed.size()))});
}

// Throws for an unknown id. The reference points into a vector that may move its elements as it
// grows, so use or copy it before adding another object.
const std::string& V1RepoWriter::stored(std::string_view id) const {
  return s_->objects.at(s_->index.at(std::string(id))).second;
}

void V1RepoWriter::add_archive(const std::string& name, const std::vector<Value::Map>& items,
                               const Value::Map& record, size_t piece_size) {
  ZELK_CHECK(!s_->finished, "the fixture is finished");
  std::string stream;
  for (const Value::Map& m : items) stream += packb(Value(m));
  Value::List pieces;
  // Cuts at byte offsets without regard to item borders, so an item may span pieces: 450 bytes at
  // a piece_size of 200 give 200, 200 and 50. No items give an empty list. piece_size must be
  // above zero, as it is the loop's step.
  for (size_t at = 0; at < stream.size(); at += piece_size) {
    std::string piece = stream.substr(at, piece_size);
    std::string id = id_hash(piece);
    // Equal pieces are stored once, but their id is listed at each place where they occur, so the
    // stream can be put together again.
    s_->store(id, s_->obj->format(id, StableDict(), piece));
    pieces.push_back(Value(Bytes(id)));
  }
  StableDict rec;
  rec.set(Value("version"), Value(1));
  rec.set(Value("name"), Value(name));
  rec.set(Value("items"), Value(std::move(pieces)));
  for (const auto& [k, v] : record) rec.set(k, v);
  // Packed only when the record is complete, since the authentication covers its content; the id
  // is then the hash of the packed form.
  std::string packed = s_->key->pack_and_authenticate_metadata(rec, TAM_CONTEXT_ARCHIVE);
  std::string id = id_hash(packed);
  s_->store(id, s_->obj->format(id, StableDict(), packed));
  // The manifest entry repeats the record's time, so a record without one is refused.
  const Value* time = rec.find(Value("time"));
  ZELK_CHECK(time != nullptr, "version-1 archive records have a time");
  s_->archives.emplace_back(Value(name),
                            Value(Value::Map{{Value("id"), Value(Bytes(id))}, {Value("time"), *time}}));
}

void V1RepoWriter::finish() {
  ZELK_CHECK(!s_->finished, "the fixture is finished");
  s_->finished = true;
  StableDict manifest;
  manifest.set(Value("version"), Value(1));
  manifest.set(Value("archives"), StableDict(s_->archives).to_value());
  // Date, "T", time and six decimals take 10 + 1 + 8 + 7 = 26 characters; a zone offset after them
  // is cut off.
  manifest.set(Value("timestamp"), Value(isoformat(utcnow()).substr(0, 26)));
  manifest.set(Value("config"), Value(Value::Map{}));
  Value::List keys;
  for (const char* k : {"acl_access", "acl_default", "acl_extended", "acl_nfs4", "atime", "bsdflags", "chunks",
                        "chunks_healthy", "ctime", "gid", "group", "hardlink_master", "mode", "mtime", "part", "path",
                        "rdev", "source", "uid", "user", "xattrs"})
    keys.push_back(Value(k));
  manifest.set(Value("item_keys"), Value(std::move(keys)));
  std::string packed = s_->key->pack_and_authenticate_metadata(manifest, TAM_CONTEXT_MANIFEST);
  // The manifest goes under its fixed id, not under a hash of its content, and is the last object
  // in the segment.
  s_->store(MANIFEST_ID(), s_->obj->format(MANIFEST_ID(), StableDict(), packed));

  fs::create_directories(s_->path + "/data/0");
  {
    // The block closes the stream, so the entries are handed to the system before the segment with
    // the commit is written.
    std::ofstream seg(s_->path + "/data/0/1", std::ios::binary);
    seg << "ZELK_SEG";
    for (const auto& [id, data] : s_->objects) seg << put_entry(id, data);
  }
  {
    std::ofstream seg(s_->path + "/data/0/2", std::ios::binary);
    // The explicit length is needed because the entry contains zero bytes, at the first of which a
    // plain string conversion would stop.
    seg << "ZELK_SEG" << std::string(kCommitEntry, 9);
  }
  // The repository is closed before its config is edited behind its back.
  s_->repo->exit();
  s_->repo.reset();
  // The store that Repository made is version 2; the previous format differs only there.
  std::ifstream in(s_->path + "/config");
  std::stringstream text;
  text << in.rdbuf();
  std::string cfg = text.str();
  size_t at = cfg.find("version = 2\n");
  ZELK_CHECK(at != std::string::npos, "config without a version line");
  // 12 is the length of "version = 2\n", newline included; the new line is as long, so the rest of
  // the config keeps its place.
  cfg.replace(at, 12, "version = 1\n");
  std::ofstream(s_->path + "/config", std::ios::binary | std::ios::trunc) << cfg;
}

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// The result points into `map`, which must outlive it; null when the key is absent. The callers
// below dereference it unchecked, so they need records that have the key.
const Value* member(const Value& map, std::string_view key) {
  for (const auto& [k, v] : map.as_map())
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

// The integrity data of a file written whole under `name`, as docs/formats.md gives it: XXH64
// over the name's length and the name, the bytes, then the part "final" and its position.
std::string integrity_text(const std::string& name, const std::string& data) {
  char len[16];
  // Right-aligned in ten columns: a name of 7 characters gives nine spaces and "7".
  std::snprintf(len, sizeof len, "%10zu", name.size());
  std::string input = len + name + data;
  // 5 is the length of "final". For the name "hints.5" and 300 data bytes the hash input is 10 + 7
  // + 300 + 10 + 5 + 3 = 335 bytes, the position being plain decimal digits.
  std::snprintf(len, sizeof len, "%10d", 5);
  input += len + std::string("final") + std::to_string(data.size());
  return "{\"algorithm\": \"XXH64\", \"digests\": {\"final\": \"" + bin_to_hex(xxh64(input)) + "\"}}";
}

}  // namespace

void store_record_as_version1(const std::string& path, const std::string& name) {
  ensure_logging();
  Repository::Options o;
  o.exclusive = true;
  Repository repo(path, o);
  repo.with([&] {
    LocalRepositoryAccess access(repo);
    std::unique_ptr<Manifest> manifest = Manifest::load(access, {Manifest::Operation::WRITE});
    // A copy, because the id is still needed for the deletion after the new record is built.
    const std::string old_id = manifest->archives.get(name).id;
    const Value record = unpackb(manifest->repo_objs->parse(old_id, access.get(old_id)).second);
    // The piece ids are read through the pointer chunks, so this must come before those are
    // deleted.
    const std::vector<std::string> pieces = archive_get_items(ArchiveItem(record.as_map()), *manifest->repo_objs, access);
    StableDict v1;
    std::string time;
    for (const auto& [k, v] : record.as_map()) {
      // "items" takes the place of item_ptrs, and the old authentication would not fit the changed
      // record; packing makes a new one.
      if (k.as_str() == "item_ptrs" || k.as_str() == "tam") continue;
      if (k.as_str() == "time") time = v.as_str();
      v1.set(k, v);
    }
    Value::List ids;
    for (const std::string& p : pieces) ids.push_back(Value(Bytes(p)));
    // Set after the loop, which has copied the record's present version.
    v1.set(Value("version"), Value(1));
    v1.set(Value("items"), Value(std::move(ids)));
    std::string packed = manifest->key->pack_and_authenticate_metadata(v1, TAM_CONTEXT_ARCHIVE);
    std::string new_id = manifest->repo_objs->id_hash(packed);
    access.put(new_id, manifest->repo_objs->format(new_id, StableDict(), packed));
    // Only the pointer chunks go; the pieces they listed stay, as the new record names them
    // directly.
    for (const Value& ptr : member(record, "item_ptrs")->as_list()) access.delete_(ptr.as_bytes().data);
    access.delete_(old_id);
    manifest->archives.set(name, new_id, time);
    manifest->write();
    access.commit(false);
  });
}

void store_hints_as_version1(const std::string& path, bool with_integrity,
                             const std::function<void(Value::Map&)>& edit) {
  std::string n;
  for (const auto& e : fs::directory_iterator(path)) {
    std::string file = e.path().filename().string();
    // Takes what follows the prefix of 6 characters: "hints.12" gives "12", which also names the
    // integrity file.
    if (file.rfind("hints.", 0) == 0) n = file.substr(6);
  }
  ZELK_CHECK(!n.empty(), "no hints file");
  const Value hints = unpackb(read_all(path + "/hints." + n));
  Value::Map v1{{Value("version"), Value(1)},
                {Value("segments"), *member(hints, "segments")},
                {Value("compact"), *member(hints, "compact")}};
  // The edit comes before packing, so the digest below covers the edited hints.
  if (edit) edit(v1);
  const std::string data = packb(Value(std::move(v1)));
  std::ofstream(path + "/hints." + n, std::ios::binary | std::ios::trunc) << data;

  Value::Map integrity;
  const Value old = unpackb(read_all(path + "/integrity." + n));
  // Entries for other files are carried over unchanged. The one for hints is replaced or left out,
  // and none is added if there was none before.
  for (const auto& [k, v] : old.as_map()) {
    if (k.as_str() != "hints")
      integrity.emplace_back(k, v);
    else if (with_integrity)
      integrity.emplace_back(k, Value(integrity_text("hints." + n, data)));
  }
  std::ofstream(path + "/integrity." + n, std::ios::binary | std::ios::trunc) << packb(Value(std::move(integrity)));
}

}  // namespace zelk::test
