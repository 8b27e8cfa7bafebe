// Resynchronisation of the chunks index from the repository's archives: per-archive
// indexes (fresh, stale, converted, damaged), the master index, and crash recovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "mem_repo.h"
#include "repo_fixture.h"
#include "zelk/archive.h"
#include "zelk/cache.h"
#include "zelk/crypto/file_integrity.h"
#include "zelk/crypto/integrity_index_io.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/platform/os.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// Opening the stream truncates an existing file, and the temporary stream is flushed and closed
// when the statement ends, so a cache opened on the next line reads the complete new bytes.
void spit(const std::string& p, const std::string& d) { std::ofstream(p, std::ios::binary) << d; }

// An empty `data` list is allowed: the file still gets an item in the archive, with an empty chunk
// list, and adds no data chunk reference.
struct FileSpec {
  std::string path;
  std::vector<std::string> data;  // the file's chunks
};

// Writes an archive as the archive engine lays it out: data chunks, the packed item stream
// cut every `piece` bytes (so items straddle pieces), item_ptrs chunks of 3 ids (version 2) or
// the piece list in the record (version 1), and the record; enters it in the manifest.
std::string write_archive(Manifest& m, ChunkCache& cache, const std::string& name, const std::vector<FileSpec>& files,
                          size_t piece = 40, int version = 2) {
  Key& key = *m.key;
  Statistics st;
  std::string stream;
  for (const auto& f : files) {
    Value::List chunks;
    for (const auto& d : f.data) {
      // Equal data gives an equal id, so adding the same string again raises that chunk's
      // reference count. This is how the tests build counts above one.
      ChunkListEntry e = cache.add_chunk(key.id_hash(d), StableDict(), d, st);
      chunks.push_back(Value(Value::List{Value(Bytes(e.id())), Value(int64_t(e.size()))}));
    }
    Value::Map item{{Value("path"), Value(f.path)},
                    {Value("mode"), Value(0100644)},
                    {Value("mtime"), Value(0)},
                    {Value("chunks"), Value(chunks)}};
    // Items are packed back to back without a separator, so a reader has to feed the pieces to one
    // unpacker in order to find where an item ends.
    stream += packb(Value(item));
  }
  std::vector<std::string> pieces;
  // With `piece` 40, a stream of 100 bytes is cut at offsets 0, 40 and 80 into pieces of 40, 40
  // and 20 bytes. An empty stream gives no piece at all. The pieces are chunks too and hold
  // references of their own.
  for (size_t off = 0; off < stream.size(); off += piece) {
    std::string p = stream.substr(off, piece);
    pieces.push_back(std::string(cache.add_chunk(key.id_hash(p), StableDict(), p, st).id()));
  }
  StableDict rec;
  rec.set(Value("version"), Value(version));
  rec.set(Value("name"), Value(name));
  rec.set(Value("time"), Value("2026-01-01T00:00:00.000000+00:00"));
  rec.set(Value("command_line"), Value(""));
  Value::List ids;
  // Any version other than 1 takes the item_ptrs layout. A record of version 3 therefore differs
  // from one of version 2 in its number alone, which the unknown-version test relies on.
  if (version == 1) {
    for (const auto& p : pieces) ids.push_back(Value(Bytes(p)));
    rec.set(Value("items"), Value(ids));
  } else {
    // Seven pieces, for example, become three item_ptrs chunks holding 3, 3 and 1 ids. The bound
    // on `j` keeps the last group within the list.
    for (size_t i = 0; i < pieces.size(); i += 3) {
      Value::List group;
      for (size_t j = i; j < std::min(i + 3, pieces.size()); ++j) group.push_back(Value(Bytes(pieces[j])));
      std::string packed = packb(Value(group));
      ids.push_back(Value(Bytes(cache.add_chunk(key.id_hash(packed), StableDict(), packed, st).id())));
    }
    rec.set(Value("item_ptrs"), Value(ids));
  }
  // The id is computed over the authenticated packed bytes, so the record has to be complete
  // before this step. The record is then stored as a chunk and counts as one reference to itself.
  std::string packed = key.pack_and_authenticate_metadata(rec, TAM_CONTEXT_ARCHIVE);
  std::string rid = key.id_hash(packed);
  cache.add_chunk(rid, StableDict(), packed, st);
  // The size is read before the entry is added: the first archive gets time 1000, the second 1001.
  m.archives.set(name, rid, utc_time(1000 + int64_t(m.archives.size())));
  return rid;
}

// Builds the version 2 record for the engine's writer. `ptrs` are the ids of the item_ptrs chunks,
// so those must be stored before this is called.
StableDict archive_record(const std::string& name, const std::vector<std::string>& ptrs) {
  Value::List ids;
  for (const auto& p : ptrs) ids.push_back(Value(Bytes(p)));
  StableDict rec;
  rec.set(Value("version"), Value(2));
  rec.set(Value("name"), Value(name));
  rec.set(Value("time"), Value("2026-01-01T00:00:00.000000+00:00"));
  rec.set(Value("command_line"), Value(""));
  rec.set(Value("item_ptrs"), Value(ids));
  return rec;
}

// The same through the archive engine's stream writer: `nfiles` items, file i made of the
// chunks "common" and "<name>-<i mod 7>", so many files share few chunks.
std::string write_engine_archive(Manifest& m, ChunkCache& cache, const std::string& name, int nfiles) {
  // Keeps the item stream in the archive engine's hands: items go into a chunk buffer, the
  // buffer's chunk list goes through archive_put_items, and the ids that returns go into the
  // record. The hand-made writer above does the same steps without the engine.
  Statistics st;
  CacheChunkBuffer buf(cache, *m.key, st, *m.repository);
  for (int i = 0; i < nfiles; ++i) {
    Item it;
    it.set_path("data/" + name + "/file-" + std::to_string(i));
    it.set_mode(0100644);
    // The cast comes before the product because i = 3 already gives 3000000000, which does not fit
    // a 32-bit int.
    it.set_mtime(int64_t(i) * 1000000000);
    ChunkList chunks;
    int64_t size = 0;
    // For 3000 files "common" gets 3000 references. As 3000 = 7 * 428 + 4, the chunks numbered 0
    // to 3 get 429 references and those numbered 4 to 6 get 428.
    for (const std::string& d : {std::string("common"), name + "-" + std::to_string(i % 7)}) {
      chunks.push_back(cache.add_chunk(m.key->id_hash(d), StableDict(), d, st));
      size += int64_t(d.size());
    }
    it.set_chunks(chunks);
    it.set_size(size);
    buf.add(it);
  }
  // The flush has to come before `buf.chunks` is read, so that items still waiting in the buffer
  // are part of the archive.
  buf.flush(true);
  std::vector<std::string> ptrs = archive_put_items(buf.chunks, *m.repo_objs, &cache, &st);
  std::string packed = m.key->pack_and_authenticate_metadata(archive_record(name, ptrs), TAM_CONTEXT_ARCHIVE);
  std::string rid = m.key->id_hash(packed);
  cache.add_chunk(rid, StableDict(), packed, st);
  m.archives.set(name, rid, utc_time(1000 + int64_t(m.archives.size())));
  return rid;
}

// Searches linearly and passes over keys that are not strings. The result points into `map`, so
// the map must outlive it; a missing key gives nullptr, which callers use to tell the two record
// layouts apart.
const Value* member(const Value& map, const char* key) {
  for (const auto& [k, v] : map.as_map())
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

// id -> (references, plaintext size), counted straight from the repository's archives.
using Counts = std::map<std::string, std::pair<uint32_t, uint32_t>>;
// Gives the tests a count that does not come from a cache. It walks down from each listed archive:
// the record, its item_ptrs chunks if it has them, the stream pieces, and last the chunks named by
// the items. A chunk that no listed archive reaches is absent from the result, even if the
// repository still holds it.
Counts count_from_scratch(Manifest& m, RepositoryInterface& r) {
  Counts c;
  auto plain = [&](const std::string& id) { return m.repo_objs->parse(id, r.get(id)).second; };
  auto ref = [&](const std::string& id, uint64_t size) {
    // A new id starts at (0, 0), so the first reference makes the count 1. The size is written
    // again on each reference; equal ids stand for equal plaintext, so it stays the same.
    auto& e = c[id];
    e.first++;
    e.second = uint32_t(size);
  };
  for (const auto& a : m.archives.list()) {
    std::string rec = plain(a.id);
    ref(a.id, rec.size());
    Value v = unpackb(rec);
    std::vector<std::string> pieces;
    // A version 1 record lists the pieces itself. Otherwise they are one level down, and the
    // item_ptrs chunks must be counted as well as read, since they hold references of their own.
    if (const Value* items = member(v, "items")) {
      for (const auto& i : items->as_list()) pieces.push_back(i.as_bytes().data);
    } else {
      for (const auto& p : member(v, "item_ptrs")->as_list()) {
        std::string ptrs = plain(p.as_bytes().data);
        ref(p.as_bytes().data, ptrs.size());
        Value ids = unpackb(ptrs);
        for (const auto& i : ids.as_list()) pieces.push_back(i.as_bytes().data);
      }
    }
    std::string stream;
    for (const auto& p : pieces) {
      std::string data = plain(p);
      ref(p, data.size());
      stream += data;
    }
    // The pieces were joined first because an item may begin in one piece and end in the next;
    // unpacking them one by one would fail at the cuts.
    Unpacker u;
    u.feed(stream);
    while (auto item = u.next())
      if (const Value* chunks = member(*item, "chunks"))
        for (const auto& e : chunks->as_list()) ref(e.as_list()[0].as_bytes().data, e.as_list()[1].as_uint());
  }
  return c;
}

// The same count through the archive engine's readers.
Counts count_with_engine(Manifest& m, RepositoryInterface& r) {
  // Reaches the piece list and the items through archive_get_items and the download pipeline
  // instead of the raw msgpack walk. Agreement with count_from_scratch then shows that the
  // engine's readers see the same references as the plain format does.
  Counts c;
  DownloadPipeline pipeline(r, *m.repo_objs);
  auto ref = [&](std::string_view id, uint64_t size) {
    // The id arrives as a view, so it is copied into a string that the map can own.
    auto& e = c[std::string(id)];
    e.first++;
    e.second = uint32_t(size);
  };
  auto plain = [&](const std::string& id) { return m.repo_objs->parse(id, r.get(id)).second; };
  for (const auto& a : m.archives.list()) {
    std::string rec = plain(a.id);
    ref(a.id, rec.size());
    ArchiveItem archive(unpackb(rec).as_map());
    if (archive.has_item_ptrs())
      for (const auto& p : archive.item_ptrs()) ref(p.as_bytes().data, plain(p.as_bytes().data).size());
    std::vector<std::string> pieces = archive_get_items(archive, *m.repo_objs, r);
    for (const auto& p : pieces) ref(p, plain(p).size());
    auto items = pipeline.unpack_many(pieces);
    while (auto item = items())
      if (item->has_chunks())
        for (const auto& e : item->chunks()) ref(e.id(), e.size());
  }
  return c;
}

// Equal sizes rule out extra ids in the index, and the loop rules out missing ids and wrong
// values. The ASSERT guards the dereferences below it; when it fails it leaves this helper, not
// the calling test.
void expect_counts(const ChunkIndex& ix, const Counts& want) {
  EXPECT_EQ(ix.size(), want.size());
  for (const auto& [id, e] : want) {
    auto got = ix.get(id);
    ASSERT_TRUE(got) << bin_to_hex(id);
    EXPECT_EQ(got->refcount, e.first) << bin_to_hex(id);
    EXPECT_EQ(got->size, e.second) << bin_to_hex(id);
  }
}

// The order of a directory iteration is unspecified, so the names are sorted to make them
// comparable with a sorted expected list.
std::vector<std::string> dir_names(const std::string& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Plays two clients of one repository. The "writer" cache adds the archives and counts references
// as it goes, while a "reader" cache in its own directory falls behind and must synchronise when
// it is opened. Both are built on the same manifest object, so a change to it is seen by the next
// open.
class CacheSyncTest : public testing_support::MemRepoFixture {
 protected:
  void SetUp() override {
    MemRepoFixture::SetUp();
    reset_ec_for_tests();
    // The manifest must exist before the writer, because a LocalCache is constructed from it.
    make_manifest();
    writer = open_cache("writer");
  }
  void TearDown() override {
    // The writer refers to the manifest and so has to go before the base fixture takes its parts
    // down.
    writer.reset();
    reset_ec_for_tests();
    MemRepoFixture::TearDown();
  }
  // The name picks the directory: opening the same name again continues with the state the earlier
  // cache left there, and a new name starts from nothing. A path already set in `o` is replaced.
  std::unique_ptr<LocalCache> open_cache(const std::string& name, Cache::Options o = {}) {
    o.path = base + "/" + name;
    return std::make_unique<LocalCache>(*manifest, o);
  }
  // The writer adds an archive and commits as a create run does.
  std::string add(const std::string& name, const std::vector<FileSpec>& files, int version = 2) {
    // The order matters: chunks first, then the manifest that names the archive, then the
    // repository commit, and the cache commit last. The cache thus records a state that the
    // repository already holds.
    std::string id = write_archive(*manifest, *writer, name, files, 40, version);
    manifest->write();
    repo.commit(false, 0.1);
    writer->commit();
    return id;
  }
  std::string archive_d(const std::string& cache) { return base + "/" + cache + "/chunks.archive.d"; }
  std::unique_ptr<LocalCache> writer;
};

TEST_F(CacheSyncTest, NewCacheCountsEveryReferenceAndKeepsPerArchiveIndexes) {
  std::string x(300, 'x');
  std::string a1 = add("one", {{"f1", {x, "yy"}}});
  std::string a2 = add("two", {{"f2", {x}}, {"f3", {x, "zzz", "yy"}}, {"empty", {}}});
  // Taking the log here discards what the setup wrote, so the messages checked below come from the
  // open that follows.
  testing_support::take_log();
  auto c = open_cache("reader");
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("Cached archive chunk indexes: 0 fresh, 0 stale, 2 need fetching."), std::string::npos) << log;
  EXPECT_NE(log.find("Fetching and building archive index for one."), std::string::npos);
  EXPECT_NE(log.find("Chunks index sync done."), std::string::npos);
  Counts want = count_from_scratch(*manifest, repo);
  EXPECT_EQ(want[manifest->key->id_hash(x)].first, 3u);  // three files in two archives
  expect_counts(c->chunks, want);
  expect_counts(writer->chunks, want);  // what the writer counted as it went
  EXPECT_EQ(c->cache_config->manifest_id, manifest->id);
  EXPECT_FALSE(fs::exists(base + "/reader/txn.active"));
  std::vector<std::string> files = dir_names(archive_d("reader"));
  std::vector<std::string> expected = {bin_to_hex(a1) + ".compact", bin_to_hex(a1) + ".compact.integrity",
                                       bin_to_hex(a2) + ".compact", bin_to_hex(a2) + ".compact.integrity"};
  // The file names begin with archive ids, which are hashes, so it is not known beforehand whether
  // the first or the second archive sorts first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  EXPECT_EQ(get_ec(), 0);
  // Each per-archive index holds exactly that archive's references.
  DetachedIntegrityCheckedFile f(archive_d("reader") + "/" + bin_to_hex(a1) + ".compact", false);
  std::string bytes = f.read();
  f.close();
  MemorySource src(bytes);
  ChunkIndex one = ChunkIndex::read(src, true);
  // The chunk has three references in the master index but one here, since "one" uses it once. The
  // merged count is the sum over the per-archive indexes, 1 + 2.
  EXPECT_EQ(one.at(manifest->key->id_hash(x)).refcount, 1u);
  EXPECT_EQ(one.at(a1).refcount, 1u);
  EXPECT_FALSE(one.contains(a2));
}

TEST_F(CacheSyncTest, LaterSyncsMergeCachedIndexesAndDropStaleOnes) {
  std::string a1 = add("one", {{"f1", {"shared", "only one"}}});
  { open_cache("reader"); }
  std::string a2 = add("two", {{"f2", {"shared"}}});
  std::string a3 = add("three", {{"f3", {"three"}}});
  testing_support::take_log();
  auto c = open_cache("reader");
  std::string log = testing_support::take_log();
  // The reader was opened once when "one" was the sole archive, so that index is on disk; "two"
  // and "three" came later.
  EXPECT_NE(log.find("Cached archive chunk indexes: 1 fresh, 0 stale, 2 need fetching."), std::string::npos) << log;
  EXPECT_NE(log.find("Reading cached archive chunk index for one"), std::string::npos);
  expect_counts(c->chunks, count_from_scratch(*manifest, repo));
  // The reader is closed before the archive list changes, so the next open starts from what is on
  // disk and does not meet a cache that still holds the lock.
  c.reset();
  // Another client deletes "one": the reader finds its index stale.
  manifest->archives.erase("one");
  // Writing the manifest is what puts the reader behind. The chunks of "one" stay in the
  // repository; they lose their references because no listed archive leads to them any more.
  manifest->write();
  testing_support::take_log();
  c = open_cache("reader");
  log = testing_support::take_log();
  EXPECT_NE(log.find("Cached archive chunk indexes: 2 fresh, 1 stale, 0 need fetching."), std::string::npos) << log;
  // Both remaining archives have a cached index, so the new master index is merged from disk
  // without reading archive metadata from the repository.
  EXPECT_NE(log.find("Chunks index sync: processed 0 B (0 chunks) of metadata."), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(archive_d("reader") + "/" + bin_to_hex(a1) + ".compact"));
  EXPECT_FALSE(fs::exists(archive_d("reader") + "/" + bin_to_hex(a1) + ".compact.integrity"));
  EXPECT_FALSE(c->chunks.contains(a1));
  EXPECT_FALSE(c->chunks.contains(manifest->key->id_hash("only one")));
  // It had one reference from "one" and one from "two"; dropping "one" leaves 1.
  EXPECT_EQ(c->chunks.at(manifest->key->id_hash("shared")).refcount, 1u);
  expect_counts(c->chunks, count_from_scratch(*manifest, repo));
  c.reset();
  // No archive left: an empty index, and every cached index removed.
  manifest->archives.erase("two");
  manifest->archives.erase("three");
  manifest->write();
  c = open_cache("reader");
  // The index describes what the listed archives reference, not what the repository stores, so it
  // is empty although chunks are still there.
  EXPECT_EQ(c->chunks.size(), 0u);
  EXPECT_TRUE(fs::is_empty(archive_d("reader")));
  (void)a2;
  (void)a3;
}

TEST_F(CacheSyncTest, OlderFormIsConvertedOnce) {
  std::string a1 = add("one", {{"f1", {"a", "b"}}});
  { open_cache("reader"); }
  // The older form uses the bare archive id as its file name; the current form adds ".compact".
  std::string base_name = archive_d("reader") + "/" + bin_to_hex(a1);
  // Rewrite the cached index in the older, non-compact form with its own side file.
  ChunkIndex ix;
  {
    DetachedIntegrityCheckedFile f(base_name + ".compact", false);
    std::string bytes = f.read();
    f.close();
    MemorySource src(bytes);
    ix = ChunkIndex::read(src, true);
  }
  fs::remove(base_name + ".compact");
  fs::remove(base_name + ".compact.integrity");
  {
    // Opened for writing this time. The sink passes the index through the checked file, and
    // close() completes it, after which the side file must exist.
    DetachedIntegrityCheckedFile f(base_name, true);
    IntegrityIndexSink sink(f);
    ix.write(sink);
    f.close();
  }
  ASSERT_TRUE(fs::exists(base_name + ".integrity"));
  // A further archive puts the reader behind. Without it the next open would have no reason to
  // synchronise and would leave the older file alone.
  add("two", {{"f2", {"c"}}});
  testing_support::take_log();
  auto c = open_cache("reader");
  std::string log = testing_support::take_log();
  // An index in the older form counts as fresh: it is converted locally, and its archive is not
  // fetched again.
  EXPECT_NE(log.find("Cached archive chunk indexes: 1 fresh, 0 stale, 1 need fetching."), std::string::npos) << log;
  EXPECT_NE(log.find("Found non-compact index for one, converting to compact."), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(base_name + ".compact"));
  EXPECT_TRUE(fs::exists(base_name + ".compact.integrity"));
  EXPECT_FALSE(fs::exists(base_name));
  EXPECT_FALSE(fs::exists(base_name + ".integrity"));
  expect_counts(c->chunks, count_from_scratch(*manifest, repo));
  EXPECT_EQ(get_ec(), 0);
}

TEST_F(CacheSyncTest, DamagedPerArchiveIndexIsRebuiltWithAWarning) {
  std::string a1 = add("one", {{"f1", {"a", "b"}}});
  std::string a2 = add("two", {{"f2", {"c"}}});
  { open_cache("reader"); }
  std::string one = archive_d("reader") + "/" + bin_to_hex(a1);
  std::string two = archive_d("reader") + "/" + bin_to_hex(a2);
  std::string idata = os::read_file(one + ".compact.integrity");
  // The replacement differs from the old digit whatever that was, and is itself a valid digit. The
  // side file stays well formed and fails by its digest, not by its syntax.
  idata[idata.size() - 4] = idata[idata.size() - 4] == '0' ? '1' : '0';  // a digest digit
  spit(one + ".compact.integrity", idata);
  // The second kind of damage: with the side file gone there is no digest to compare, so the fault
  // has to be noticed when the index itself is read.
  spit(two + ".compact", "truncated");
  fs::remove(two + ".compact.integrity");  // unverifiable and malformed
  add("three", {{"f3", {"d"}}});
  testing_support::take_log();
  auto c = open_cache("reader");
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("Cached archive chunk index of one is corrupted: File failed integrity check: " + one +
                     ".compact"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Cached archive chunk index of two is corrupted: "), std::string::npos) << log;
  // Damage to a cached index is survivable, since the archive can be read again; it ends in a
  // warning code and not in an error.
  EXPECT_EQ(get_ec(), EXIT_WARNING);
  expect_counts(c->chunks, count_from_scratch(*manifest, repo));
  EXPECT_TRUE(fs::exists(one + ".compact"));
  // The rebuilt index brought its own side file, which replaced the altered one.
  EXPECT_NE(os::read_file(one + ".compact.integrity"), idata);
  // Three archives with an index and a side file each make 6 names, so nothing is left over from
  // the damaged files.
  EXPECT_EQ(dir_names(archive_d("reader")).size(), 6u);
}

TEST_F(CacheSyncTest, WithoutArchiveDirectoryNothingIsKept) {
  add("one", {{"f1", {"a"}}});
  { open_cache("reader"); }
  // Removing the directory tells the cache not to keep per-archive indexes. Later syncs must
  // respect that and not create it again.
  fs::remove_all(archive_d("reader"));
  add("two", {{"f2", {"a", "b"}}});
  testing_support::take_log();
  auto c = open_cache("reader");
  std::string log = testing_support::take_log();
  // The index of "one" went with the directory, so both archives are fetched, and the message is
  // the one without "building".
  EXPECT_NE(log.find("Cached archive chunk indexes: 0 fresh, 0 stale, 2 need fetching."), std::string::npos) << log;
  EXPECT_NE(log.find("Fetching archive index for one."), std::string::npos) << log;
  EXPECT_EQ(log.find("Fetching and building"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(archive_d("reader")));
  expect_counts(c->chunks, count_from_scratch(*manifest, repo));
}

TEST_F(CacheSyncTest, FailedIndexWriteOnlyCostsTheCachingAndLeftoversAreRemoved) {
  { open_cache("reader"); }
  std::string a1 = add("one", {{"f1", {"a"}}});
  std::string a2 = add("two", {{"f2", {"b"}}});
  std::string leftover = archive_d("reader") + "/" + bin_to_hex(a2) + ".tmp";
  spit(leftover, "left by a killed sync");
  auto plan = std::make_shared<os::FaultPlan>();
  // Writes to the index file of the first archive fail as on a full disk. The trailing "-" matches
  // the name it has while being written, before it takes its final name.
  plan->fail(os::Op::Write, bin_to_hex(a1) + ".compact-", ENOSPC, 1, -1);
  std::unique_ptr<LocalCache> c;
  {
    // The plan is in force for this open alone, so the checks below run on normal file operations.
    os::ScopedFaultPlan sp(plan);
    c = open_cache("reader");
  }
  // The archive's references were still counted in memory, so the result is complete and a failed
  // write does not even cause a warning.
  EXPECT_EQ(get_ec(), 0);
  expect_counts(c->chunks, count_from_scratch(*manifest, repo));
  std::vector<std::string> expected = {bin_to_hex(a2) + ".compact", bin_to_hex(a2) + ".compact.integrity"};
  // Neither the half-written index of the first archive nor the planted ".tmp" file remains.
  EXPECT_EQ(dir_names(archive_d("reader")), expected);
}

TEST_F(CacheSyncTest, VersionOneRecordsAndUnknownVersions) {
  add("old", {{"f1", {"a", "b"}}, {"f2", {"a"}}}, 1);
  add("new", {{"f1", {"a", "b"}}, {"f2", {"a"}}}, 2);
  auto c = open_cache("reader");
  Counts want = count_from_scratch(*manifest, repo);
  // Two files use "a" in each of the two archives, 2 * 2 = 4. The file lists are equal, so the
  // archives also share their stream pieces and differ in how the record leads to them.
  EXPECT_EQ(want[manifest->key->id_hash("a")].first, 4u);
  expect_counts(c->chunks, want);
  c.reset();
  // The writer stores the record without objecting to its version, so the error below comes from
  // the reader's sync.
  add("future", {{"f", {"q"}}}, 3);
  try {
    open_cache("reader");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(e.get_message().find("Unknown archive metadata version"), std::string::npos) << e.get_message();
  }
  // The aborted sync left its transaction for the next open to roll back.
  EXPECT_TRUE(fs::exists(base + "/reader/txn.active"));
  Cache::Options o;
  // A normal open would synchronise again and fail on the same archive. Without a sync, the open
  // shows the rollback alone.
  o.sync = false;
  c = open_cache("reader", o);
  EXPECT_FALSE(fs::exists(base + "/reader/txn.active"));
  // `want` was counted before "future" was added, so a match means that the rollback restored the
  // index from before the failed sync.
  expect_counts(c->chunks, want);
}

TEST_F(CacheSyncTest, DamagedOrMissingChunksIndexIsRebuilt) {
  add("one", {{"f1", {"a", "b"}}});
  std::string chunks = base + "/writer/chunks";
  // The writer is closed first, because the test changes its index file and opens the same
  // directory again.
  writer.reset();
  // The second round starts from the index rebuilt in the first, so the removal is tested on a
  // sound cache.
  for (int round = 0; round < 2; ++round) {
    reset_ec_for_tests();
    if (round == 0) {
      std::string data = os::read_file(chunks);
      // Flipping one bit changes the byte for certain and keeps the length, so the damage cannot
      // be found from the file size.
      data[data.size() - 3] ^= 1;
      spit(chunks, data);
    } else {
      fs::remove(chunks);
    }
    testing_support::take_log();
    Cache::Options o;
    o.sync = false;  // rebuilt all the same
    auto c = open_cache("writer", o);
    std::string log = testing_support::take_log();
    EXPECT_NE(log.find("The chunks index of the cache is damaged"), std::string::npos) << round << log;
    EXPECT_EQ(get_ec(), EXIT_WARNING);
    expect_counts(c->chunks, count_from_scratch(*manifest, repo));
    c.reset();
    // Clears the warning of the first open; a code of 0 after the second then shows that the
    // rebuilt index was saved and is accepted.
    reset_ec_for_tests();
    c = open_cache("writer");
    EXPECT_EQ(get_ec(), 0);
    expect_counts(c->chunks, count_from_scratch(*manifest, repo));
  }
}

// ---- crash between the repository commit and the cache commit ----

class CacheCrashTest : public testing_support::RepoFixture {
 protected:
  // Builds from the bottom up, as each object refers to the one before: repository, access,
  // manifest. close_all releases them in the opposite order.
  void reopen() {
    Repository::Options o;
    o.exclusive = true;
    repo = std::make_unique<Repository>(base + "/repo", o);
    repo->enter();
    access = std::make_unique<LocalRepositoryAccess>(*repo);
    manifest = Manifest::load(*access, {Manifest::Operation::WRITE});
  }
  void close_all() {
    manifest.reset();
    access.reset();
    repo->exit();
    repo.reset();
  }
  std::unique_ptr<LocalCache> open_cache() {
    Cache::Options o;
    o.path = base + "/cache";
    return std::make_unique<LocalCache>(*manifest, o);
  }
};

TEST_F(CacheCrashTest, KilledBeforeTheCacheCommitResynchronises) {
  make_repo();
  {
    auto c = open_cache();
    write_engine_archive(*manifest, *c, "base", 3000);
    manifest->write();
    repo->commit();
    c->commit();
  }
  // Everything is closed before the first fork, so that the child opens its own repository and
  // cache and does not share handles with the parent.
  close_all();
  // Each entry names a file operation and a part of its path at which the process is killed, which
  // stops the cache commit at three different places.
  struct Kill {
    os::Op op;
    const char* path;
  } kills[] = {{os::Op::Open, "/security/"}, {os::Op::Open, "/cache/chunks-"}, {os::Op::Rename, "/cache/txn.active"}};
  int round = 0;
  for (const auto& k : kills) {
    // Counted up before the fork so that parent and child use the same number for the archive
    // names.
    ++round;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      reopen();
      auto c = open_cache();
      std::string name = "run" + std::to_string(round);
      write_engine_archive(*manifest, *c, name, 2000 + 500 * round);
      // A hand-made archive beside it, whose items straddle small stream pieces.
      write_archive(*manifest, *c, name + "-small", {{"f", {"common", name}}, {"g", {"common"}}});
      manifest->write();
      repo->commit();
      auto plan = std::make_shared<os::FaultPlan>();
      plan->kill_at(k.op, k.path);
      // Installed after the repository commit, so the new archives are already durable when the
      // child dies. The cache then lags behind the repository, which is the state under test.
      os::install_fault_plan(plan);
      c->commit();
      ::_exit(3);  // not reached
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended in any other way, such as reaching its exit call because the kill point
    // was missed, fails here.
    ASSERT_TRUE(WIFSIGNALED(status)) << round << " status " << status;
    reopen();
    // Each killed run had committed two archives beside "base", which gives 3, 5 and 7.
    EXPECT_EQ(manifest->archives.size(), size_t(2 * round + 1));
    {
      testing_support::take_log();
      auto c = open_cache();  // stale locks of the dead run are broken; the cache is behind
      std::string log = testing_support::take_log();
      EXPECT_NE(log.find("Synchronizing chunks index..."), std::string::npos) << round << log;
      Counts want = count_from_scratch(*manifest, *access);
      EXPECT_EQ(want, count_with_engine(*manifest, *access));
      // "base" alone gives 3000 references. Round 1 adds 2500 from the engine archive and 2 from
      // the small one, 5502 in all, so an index that missed the killed run would fall short.
      EXPECT_GT(want[manifest->key->id_hash("common")].first, 3000u);
      expect_counts(c->chunks, want);
      EXPECT_EQ(c->cache_config->manifest_id, manifest->id);
    }
    // The cache has already gone with its block, so the objects it refers to can be released, and
    // the next fork again starts with nothing open.
    close_all();
  }
}

}  // namespace
}  // namespace zelk
