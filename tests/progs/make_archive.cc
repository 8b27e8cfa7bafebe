// Writes one archive with the archive engine from a JSON description on standard input,
// for command tests that need exactly crafted items:
//   testprog_make_archive REPO NAME < description
// The description: {"items": [ITEM...], "chunker_params": LIST|null (null: none stored),
// "timestamp": "ISO 8601", "comment": TEXT}. An ITEM holds "path" and optionally
// "mode" (number), "user", "group", "uid", "gid", "mtime", "ctime", "atime" (ns),
// "target", "hlid" (hex), "size", "rdev", "flags", and the contents as "chunks" (a list
// of texts, one chunk each) or "content" (one text); "repeat" N makes the chunk list N times
// as long, its own chunks over and over (each repetition takes references of its own). The key's passphrase comes from
// ZELK_PASSPHRASE; the cache is the user's cache of the repository, as commands use it.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "zelk/archive.h"
#include "zelk/cache.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/stream_readers.h"
#include "zelk/helpers/time.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

using namespace zelk;
using nlohmann::json;

namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Value to_value(const json& j) {
  if (j.is_null()) return Value();
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_integer()) return Value(j.get<int64_t>());
  if (j.is_number()) return Value(j.get<double>());
  if (j.is_string()) return Value(j.get<std::string>());
  Value::List l;
  for (const json& e : j) l.push_back(to_value(e));
  return Value(std::move(l));
}

// `stats` receives the chunk counts; `totals` the file count and original size the record states.
Item make_item(const json& d, ChunkCache& cache, Manifest& manifest, Statistics& stats, Statistics& totals) {
  Item it;
  it.set_path(d.at("path").get<std::string>());
  if (d.contains("mode")) it.set_mode(d["mode"].get<int64_t>());
  if (d.contains("user")) it.set_user(d["user"].get<std::string>());
  if (d.contains("group")) it.set_group(d["group"].get<std::string>());
  if (d.contains("uid")) it.set_uid(d["uid"].get<int64_t>());
  if (d.contains("gid")) it.set_gid(d["gid"].get<int64_t>());
  if (d.contains("mtime")) it.set_mtime(d["mtime"].get<int64_t>());
  if (d.contains("ctime")) it.set_ctime(d["ctime"].get<int64_t>());
  if (d.contains("atime")) it.set_atime(d["atime"].get<int64_t>());
  if (d.contains("target")) it.set_target(d["target"].get<std::string>());
  if (d.contains("hlid")) it.set_hlid(unhex(d["hlid"].get<std::string>()));
  if (d.contains("rdev")) it.set_rdev(d["rdev"].get<int64_t>());
  if (d.contains("flags")) it.set_bsdflags(d["flags"].get<int64_t>());
  std::vector<std::string> pieces;
  if (d.contains("content")) pieces.push_back(d["content"].get<std::string>());
  if (d.contains("chunks"))
    for (const json& c : d["chunks"]) pieces.push_back(c.get<std::string>());
  if (d.contains("content") || d.contains("chunks")) {
    ChunkList chunks;
    int64_t size = 0;
    for (const std::string& p : pieces) {
      chunks.push_back(cache.add_chunk(manifest.key->id_hash(p), StableDict(), p, stats));
      size += int64_t(p.size());
    }
    const int64_t repeat = d.value("repeat", int64_t{1});
    const size_t once = chunks.size();
    chunks.reserve(once * static_cast<size_t>(std::max<int64_t>(repeat, 1)));
    for (int64_t r = 1; r < repeat; ++r)
      for (size_t i = 0; i < once; ++i) chunks.push_back(cache.chunk_incref(chunks[i].id(), stats));
    size *= std::max<int64_t>(repeat, 1);
    it.set_chunks(chunks);
    it.set_size(size);
    totals.osize += size;
  }
  if (d.contains("size")) it.set_size(d["size"].get<int64_t>());
  totals.nfiles += 1;
  return it;
}

// Stores the record again without chunker parameters, as older writers left it.
void drop_chunker_params(Archive& a, Manifest& manifest, ChunkCache& cache, RepositoryInterface& repo) {
  Value rec = unpackb(manifest.repo_objs->parse(a.id, repo.get(a.id)).second);
  StableDict d;
  std::string time;
  for (const auto& [k, v] : rec.as_map()) {
    if (k.as_str() == "chunker_params" || k.as_str() == "tam") continue;
    if (k.as_str() == "time") time = v.as_str();
    d.set(k, v);
  }
  std::string packed = manifest.key->pack_and_authenticate_metadata(d, TAM_CONTEXT_ARCHIVE);
  std::string new_id = manifest.repo_objs->id_hash(packed);
  Statistics st;
  cache.add_chunk(new_id, StableDict(), packed, st);
  cache.chunk_decref(a.id, st);
  manifest.archives.set(a.name, new_id, time);
  manifest.write();
  repo.commit(false);
  cache.commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: testprog_make_archive REPO NAME < description\n";
    return 2;
  }
  try {
    LoggingOptions lo;
    lo.env_var = std::nullopt;
    setup_logging(lo);
    json desc = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    Repository::Options ro;
    ro.exclusive = true;
    Repository repo(argv[1], ro);
    repo.enter();
    LocalRepositoryAccess access(repo, argv[1]);
    std::unique_ptr<Manifest> manifest = Manifest::load(access, {Manifest::Operation::WRITE});
    assert_secure(access, *manifest);
    std::unique_ptr<ChunkCache> cache = Cache::open(*manifest, Cache::Options{});
    {
      ArchiveOptions o;
      o.create = true;
      Archive a(*manifest, argv[2], cache.get(), o);
      Statistics totals;
      for (const json& d : desc.value("items", json::array())) {
        Item it = make_item(d, *cache, *manifest, a.stats, totals);
        a.add_item(it, false);
      }
      SaveOptions so;
      so.stats = &totals;
      if (desc.contains("comment")) so.comment = desc["comment"].get<std::string>();
      if (desc.contains("timestamp")) so.timestamp = parse_timestamp(desc["timestamp"].get<std::string>());
      bool drop = desc.contains("chunker_params") && desc["chunker_params"].is_null();
      if (desc.contains("chunker_params") && !drop)
        so.additional_metadata.emplace_back(Value("chunker_params"), to_value(desc["chunker_params"]));
      a.save(std::nullopt, so);
      if (drop) drop_chunker_params(a, *manifest, *cache, access);
    }
    cache->close();
    repo.exit();
  } catch (const Exception& e) {
    std::cerr << "make_archive: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "make_archive: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
