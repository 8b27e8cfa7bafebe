// The archive lifecycle on a real local repository with the local cache: create, save,
// load, checkpoints, rename, delete, statistics, comparison; reference counts checked
// against a recount of every archive after each change.
#include "zelk/archive.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mem_repo.h"
#include "repo_fixture.h"
#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/helpers/datastruct.h"
#include "zelk/patterns.h"
#include "zelk/platform/posix.h"

namespace zelk {
namespace {

using testing_support::RepoFixture;

// The options are returned by value, so a test can go on to set `start` or other fields on its own
// copy.
ArchiveOptions creating() {
  ArchiveOptions o;
  o.create = true;
  return o;
}

// The cache is built on the manifest that the base fixture makes. It is therefore opened after
// make_repo() and closed and dropped before the base TearDown() runs.
class ArchiveTest : public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    make_repo();
    open_cache();
  }
  void TearDown() override {
    // The pointer is null when a test stops between dropping the cache and opening it again, as
    // the crash test could.
    if (cache) cache->close();
    cache.reset();
    RepoFixture::TearDown();
  }
  // The path is the same on every call, so a test that drops the cache and calls this again gets
  // the directory left on disk, not a fresh one.
  void open_cache() {
    Cache::Options o;
    o.path = base + "/cache";
    cache = std::make_unique<LocalCache>(*manifest, o);
  }
  // The manifest as stored, with the same key.
  std::unique_ptr<Manifest> stored_manifest() { return Manifest::load(*access, {Manifest::Operation::READ}, manifest->key); }

  // A file item whose contents (`n` chunks derived from `seed`) are stored through the cache.
  Item file_item(Archive& a, const std::string& path, uint32_t seed, int n = 2) {
    // The contents depend on `seed` and the chunk number alone, so two archives that use one seed
    // share chunks. Seed 7 gives "content 7/0" plus seven 'z', which is 18 bytes; a different seed
    // gives different text and so different ids.
    Item it;
    it.set_path(path);
    it.set_mode(0100644);
    it.set_mtime(int64_t(seed) * 1000);
    ChunkList chunks;
    int64_t size = 0;
    for (int c = 0; c < n; ++c) {
      std::string data = "content " + std::to_string(seed) + "/" + std::to_string(c) + std::string(seed % 50, 'z');
      // Each call takes one reference for the caller. The item built here has to end up in an
      // archive, or expect_references_exact() finds a count that no record explains.
      chunks.push_back(cache->add_chunk(manifest->key->id_hash(data), StableDict(), data, a.stats));
      // The size is summed from the real data because readers refuse an item with more chunk
      // entries than bytes.
      size += int64_t(data.size());
    }
    it.set_chunks(chunks);
    it.set_size(size);
    return it;
  }
  // Adds file items f<from> .. f<to - 1> (contents seeded by the number) and returns them.
  std::vector<Item> add_files(Archive& a, uint32_t from, uint32_t to) {
    // The range is half open: 0 and 40 give f0 to f39. The number serves as both name and seed, so
    // the same number in two archives means the same contents.
    std::vector<Item> added;
    for (uint32_t i = from; i < to; ++i) {
      added.push_back(file_item(a, "f" + std::to_string(i), i));
      a.add_item(added.back());
    }
    return added;
  }
  std::vector<Item> items_of(Archive& a) {
    std::vector<Item> out;
    auto next = a.iter_items();
    while (auto it = next()) out.push_back(std::move(*it));
    return out;
  }
  // Every reference the archives of the manifest hold, counted from their records.
  std::map<std::string, uint32_t> recount() {
    // References are counted per occurrence, not per distinct id: a chunk listed by two items, or
    // by items of two archives, counts twice. The record itself counts once for the manifest entry
    // that points to it.
    std::map<std::string, uint32_t> refs;
    for (const std::string& n : manifest->archives.names()) {
      Archive a(*manifest, n, cache.get());
      ++refs[a.id];
      // A version 1 record lists its stream pieces directly and has no pointer chunks, hence the
      // test before reading them.
      if (a.metadata.has_item_ptrs())
        for (const Value& p : a.metadata.item_ptrs()) ++refs[p.as_bytes().data];
      for (const Value& p : a.metadata.items()) ++refs[p.as_bytes().data];
      for (const Item& it : items_of(a))
        if (it.has_chunks())
          for (const ChunkListEntry& c : it.chunks()) ++refs[std::string(c.id())];
    }
    return refs;
  }
  // The chunks index equals the recount, and (after a commit) the repository holds exactly
  // those objects and the manifest.
  void expect_references_exact() {
    // Comparing whole maps catches errors both ways: an index entry nobody refers to, and a
    // reference the index lacks or counts wrongly.
    auto want = recount();
    std::map<std::string, uint32_t> have;
    for (auto& [k, e] : cache->chunks.items()) have[k] = e.refcount;
    EXPECT_EQ(have, want);
    std::set<std::string> stored;
    for (const std::string& id : access->list(std::nullopt, std::nullopt)) stored.insert(id);
    // The manifest is stored in the repository but has no entry in the chunks index, so its id is
    // added by hand.
    std::set<std::string> expected{MANIFEST_ID()};
    for (auto& [k, v] : want) expected.insert(k);
    EXPECT_EQ(stored, expected);
  }
  std::unique_ptr<LocalCache> cache;
};

TEST_F(ArchiveTest, HundredThousandItemsSavedAndReadBackIdentical) {
  std::vector<Item> want;
  {
    Archive a(*manifest, "big", cache.get(), creating());
    for (uint32_t i = 0; i < 100000; ++i) {
      Item it;
      it.set_path("data/d" + std::to_string(i % 300) + "/f" + std::to_string(i));
      // Every tenth item, starting with 0, is a directory and the others are regular files, which
      // gives the 10000 directories that the filter at the end expects.
      it.set_mode(i % 10 ? 0100600 : 040700);
      it.set_uid(i % 7);
      it.set_gid(i % 5);
      // The cast comes before the multiplication because the products reach about 10^14, far
      // beyond 32 bits.
      it.set_mtime(int64_t(i) * 1000000007);
      if (i % 10) {
        // These ids are made up and nothing is stored under them. That is enough here because the
        // test compares item metadata and does not read contents. Files have i >= 1, so one entry
        // fits the size.
        it.set_chunks({ChunkListEntry(std::string(32, char(i % 251)), i)});
        it.set_size(i);
      }
      want.push_back(it);
      a.add_item(it);
    }
    a.stats.nfiles = 100000;
    SaveOptions so;
    so.comment = "a comment";
    ArchiveItem rec = a.save(std::nullopt, so);
    EXPECT_EQ(rec.version(), 2);
    EXPECT_EQ(rec.name(), "big");
    EXPECT_EQ(rec.comment(), "a comment");
    EXPECT_EQ(rec.nfiles(), 100000);
    EXPECT_GT(rec.size(), 0);  // counted before the record itself was stored
    // Storing the record adds its own bytes to the statistics after `size` was fixed, so the live
    // total must end up larger.
    EXPECT_LT(rec.size(), a.stats.osize);
    EXPECT_FALSE(rec.has_items());
    // This is a division by 3 rounded up, as one pointer chunk covers up to three stream pieces
    // here: 7 pieces give (7 + 2) / 3 = 3 pointers, 6 pieces give 2.
    EXPECT_EQ(rec.item_ptrs().size(), (a.items_buffer->chunks.size() + 2) / 3);
    EXPECT_EQ(rec.hostname(), platform::hostname());
    EXPECT_EQ(rec.username(), platform::getosusername());
    EXPECT_EQ(rec.chunker_params(), default_chunker_params().to_value().as_list());
    EXPECT_EQ(rec.time().size(), 32u);  // 2023-05-01T10:20:30.123456+00:00
    EXPECT_EQ(rec.time().substr(26), "+00:00");
    EXPECT_FALSE(rec.command_line().empty());
  }
  // From here on the data is read through a freshly loaded manifest and without the cache, so the
  // checks see what was stored and not what the writer still had in memory.
  auto m = stored_manifest();
  ASSERT_TRUE(m->archives.contains("big"));
  Archive r(*m, "big");
  EXPECT_EQ(r.comment, "a comment");
  auto got = items_of(r);
  ASSERT_EQ(got.size(), want.size());
  // ASSERT stops at the first item that differs; EXPECT could print up to 100000 failures.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  // The stored record carries its authentication tag; the manifest entry has its time.
  Value raw = unpackb(m->repo_objs->parse(r.id, access->get(r.id)).second);
  bool has_tam = false;
  for (auto& [k, v] : raw.as_map()) has_tam |= k.as_str() == "tam";
  EXPECT_TRUE(has_tam);
  EXPECT_EQ(isoformat(m->archives.get("big").ts), r.metadata.time());
  // A filter keeps only what it selects.
  auto dirs = r.iter_items([](const Item& it) { return (it.mode() & 0170000) == 040000; });
  size_t ndirs = 0;
  while (dirs()) ++ndirs;
  EXPECT_EQ(ndirs, 10000u);
}

TEST_F(ArchiveTest, EmptyArchiveNamesAndMissingArchives) {
  ArchiveOptions o = creating();
  {
    Archive a(*manifest, "x", cache.get(), o);
    EXPECT_EQ(a.checkpoint_name, "x.checkpoint");
    ArchiveItem rec = a.save();
    // No items means no stream pieces, and so no pointer chunks either; the list is present but
    // empty.
    EXPECT_TRUE(rec.item_ptrs().empty());
  }
  auto m = stored_manifest();
  Archive x(*m, "x");
  EXPECT_TRUE(items_of(x).empty());
  EXPECT_EQ(x.repr(), "Archive('x')");
  // Name clashes and missing names, with their qualified kinds.
  try {
    // The constructor itself has to throw, so ADD_FAILURE() is reached only if a second archive of
    // that name was accepted.
    Archive dup(*manifest, "x", cache.get(), o);
    ADD_FAILURE();
  } catch (const Archive::AlreadyExists& e) {
    EXPECT_EQ(e.qualname(), "Archive.AlreadyExists");
    EXPECT_EQ(e.get_message(), "Archive x already exists");
  }
  try {
    Archive missing(*manifest, "nope");
    ADD_FAILURE();
  } catch (const Archive::DoesNotExist& e) {
    EXPECT_EQ(e.qualname(), "Archive.DoesNotExist");
    EXPECT_EQ(e.get_message(), "Archive nope does not exist");
  }
  // The checkpoint name skips names the manifest lists.
  manifest->archives.set("y.checkpoint", x.id, x.metadata.time());
  // Both entries borrow the record of "x", since just the names matter. With "y.checkpoint" and
  // "y.checkpoint.1" taken, the next free name is "y.checkpoint.2".
  manifest->archives.set("y.checkpoint.1", x.id, x.metadata.time());
  Archive y(*manifest, "y", cache.get(), o);
  EXPECT_EQ(y.checkpoint_name, "y.checkpoint.2");
  // start and start_monotonic come together.
  ArchiveOptions half = o;
  // Only the wall clock start is given. Without the matching monotonic value the constructor
  // refuses the options with an InternalError.
  half.start = archive_ts_now();
  EXPECT_THROW(Archive(*manifest, "z", cache.get(), half), InternalError);
  // Renaming an archive to the name it already has is refused like any other clash.
  EXPECT_THROW(x.rename("x"), Archive::AlreadyExists);
}

TEST_F(ArchiveTest, SavingWithATimestampStoresItAsTheStart) {
  ArchiveOptions o = creating();
  Archive a(*manifest, "t", cache.get(), o);
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC; the second argument becomes the
  // six digits of the fraction.
  DateTime t = utc_time(1700000000, 123456);
  SaveOptions so;
  so.timestamp = t;
  ArchiveItem rec = a.save(std::nullopt, so);
  EXPECT_EQ(rec.time(), "2023-11-14T22:13:20.123456+00:00");
  // The end time follows from the given start plus the time the run took, not from the clock. It
  // must lie at or after `t`, and a run this small stays well under a minute.
  DateTime end = parse_timestamp(rec.time_end());
  EXPECT_GE(end, t);
  EXPECT_LT(end, t.add_microseconds(60 * 1000000LL));
  EXPECT_EQ(a.start, t);
  // The text form of create's --stats and the create-mode information map.
  std::string text = a.str();
  EXPECT_EQ(text.substr(0, text.find("Time (start): ")),
            "Repository: " + access->location_text() + "\nArchive name: t\nArchive fingerprint: " + a.fpr() + "\n");
  EXPECT_NE(text.find("\nTime (end):   " + OutputTimestamp(a.end).str() + "\nDuration: "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  Value info = a.info();
  std::vector<std::string> info_keys;
  for (auto& [k, v] : info.as_map()) info_keys.push_back(k.as_str());
  EXPECT_EQ(info_keys, (std::vector<std::string>{"name", "id", "start", "end", "duration", "stats", "command_line"}));
  // The key list above fixes the order, so index 2 is "start".
  EXPECT_EQ(info.as_map()[2].second.as_str(), OutputTimestamp(t).isoformat());
  // The stored record: one map, keys sorted, the tag among them.
  Value raw = unpackb(manifest->repo_objs->parse(a.id, access->get(a.id)).second);
  // "comment" is in the record although no comment was given, and "items" is absent because the
  // stream pieces are reached through "item_ptrs".
  std::vector<std::string> keys;
  for (auto& [k, v] : raw.as_map()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"chunker_params", "command_line", "comment", "hostname", "item_ptrs",
                                            "name", "nfiles", "size", "tam", "time", "time_end", "username",
                                            "version"}));
  Archive r(*manifest, "t");
  EXPECT_EQ(r.ts(), t);
  EXPECT_EQ(r.ts_end(), end);
  // Two hex digits for each of the 32 bytes of the id.
  EXPECT_EQ(r.fpr().size(), 64u);
}

TEST_F(ArchiveTest, RenameAndDeleteKeepReferenceCountsExact) {
  ArchiveOptions o = creating();
  {
    // "a" holds f0 to f39 and "b" holds f20 to f59. Contents 0..19 therefore have one reference,
    // from "a", and contents 20..39 have two.
    Archive a(*manifest, "a", cache.get(), o);
    add_files(a, 0, 40);
    a.save();
    Archive b(*manifest, "b", cache.get(), o);
    add_files(b, 20, 60);  // shares files 20..39 with "a"
    b.save();
  }
  expect_references_exact();

  std::string old_id;
  {
    Archive a(*manifest, "a", cache.get());
    old_id = a.id;
    // The name is part of the record and the id is derived from the record's contents, so a rename
    // stores a new record and drops the old one. The items are untouched.
    a.rename("a2");
    EXPECT_EQ(a.name, "a2");
    EXPECT_NE(a.id, old_id);
    // The manifest has to be written before the repository commits, or the commit would not
    // contain the new name. The cache commits last, so an interruption in between leaves it behind
    // the repository and not ahead of it.
    manifest->write();
    access->commit();
    cache->commit();
  }
  EXPECT_FALSE(manifest->archives.contains("a"));
  ASSERT_TRUE(manifest->archives.contains("a2"));
  {
    Archive a2(*manifest, "a2");
    EXPECT_EQ(a2.metadata.name(), "a2");
    EXPECT_EQ(items_of(a2).size(), 40u);
  }
  EXPECT_THROW(access->get(old_id), Repository::ObjectNotFound);
  expect_references_exact();

  // Contents of files 0..19 belong to "a2" alone; they go with it.
  std::vector<std::string> own, shared;
  {
    Archive a2(*manifest, "a2", cache.get());
    for (const Item& it : items_of(a2))
      for (const ChunkListEntry& c : it.chunks()) (std::stoi(it.path().substr(1)) < 20 ? own : shared).emplace_back(c.id());
    Statistics st;
    a2.delete_(st);
    // Freed chunks are booked as negative sizes, so deleting an archive with contents of its own
    // gives a total below zero.
    EXPECT_LT(st.usize, 0);
    manifest->write();
    access->commit();
    cache->commit();
  }
  EXPECT_FALSE(manifest->archives.contains("a2"));
  for (const auto& id : own) {
    EXPECT_FALSE(cache->chunks.contains(id));
    EXPECT_THROW(access->get(id), Repository::ObjectNotFound);
  }
  // Each shared chunk had one reference from either archive; only the one from "b" is left.
  for (const auto& id : shared) EXPECT_EQ(cache->seen_chunk(id), 1u);
  expect_references_exact();
  Archive b(*manifest, "b");
  EXPECT_EQ(items_of(b).size(), 40u);
}

TEST_F(ArchiveTest, CheckpointIsACompleteArchiveAndTheFinalSaveReplacesIt) {
  ArchiveOptions o = creating();
  std::string cp_id;
  std::vector<std::string> cp_ptrs;
  {
    Archive a(*manifest, "x", cache.get(), o);
    add_files(a, 0, 30);
    // What is added between prepare_checkpoint() and write_checkpoint() belongs to the checkpoint
    // alone: the part item is missing from the final list below, where "big" directly follows f29.
    a.prepare_checkpoint();
    Item part = file_item(a, "big.zelk_part", 999, 3);
    a.add_item(part);
    a.write_checkpoint();
    // The file then completes: its item holds the part's chunks and one more.
    Item big = file_item(a, "big", 1000, 1);
    // The part's three chunks are reused without another add_chunk(). The reference taken for each
    // while building the part has to carry over to "big", which the recount at the end confirms.
    // The size stays at the 14 bytes of "content 1000/0", enough for four entries.
    ChunkList all = part.chunks();
    all.push_back(big.chunks()[0]);
    big.set_chunks(all);
    a.add_item(big);
    // At this point the archive object still describes the checkpoint. Its id and pointers are
    // noted now because the final save() replaces them.
    cp_id = a.id;
    for (const Value& p : a.metadata.item_ptrs()) cp_ptrs.push_back(p.as_bytes().data);
    // Taken out of the manifest in memory; the stored manifest lists it.
    EXPECT_FALSE(manifest->archives.contains("x.checkpoint"));
    // write_checkpoint() has committed the manifest with the checkpoint in it, while the final
    // name appears only after save().
    auto stored = stored_manifest();
    EXPECT_TRUE(stored->archives.contains("x.checkpoint"));
    EXPECT_FALSE(stored->archives.contains("x"));
    add_files(a, 30, 50);
    a.save();
  }
  EXPECT_FALSE(manifest->archives.contains("x.checkpoint"));
  EXPECT_FALSE(stored_manifest()->archives.contains("x.checkpoint"));
  EXPECT_THROW(access->get(cp_id), Repository::ObjectNotFound);
  for (const auto& p : cp_ptrs) EXPECT_FALSE(cache->chunks.contains(p));
  Archive x(*manifest, "x");
  auto items = items_of(x);
  // 30 files, then "big", then 20 more files: 51 items. Files from f30 on sit one place later than
  // their number.
  ASSERT_EQ(items.size(), 51u);
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(items[i].path(), "f" + std::to_string(i));
  EXPECT_EQ(items[30].path(), "big");
  for (uint32_t i = 30; i < 50; ++i) EXPECT_EQ(items[i + 1].path(), "f" + std::to_string(i));
  // No reference is left over from the checkpoint or its part file item.
  expect_references_exact();
}

TEST_F(ArchiveTest, CheckpointSurvivesACrashAfterIt) {
  ArchiveOptions o = creating();
  std::vector<Item> want;
  {
    Archive a(*manifest, "x", cache.get(), o);
    // The checkpoint is the last thing committed here, so the part item counts among the expected
    // items, unlike in the test above.
    want = add_files(a, 0, 30);
    a.prepare_checkpoint();
    want.push_back(file_item(a, "big.zelk_part", 999, 3));
    a.add_item(want.back());
    a.write_checkpoint();
    Item more = file_item(a, "later", 1000);
    a.add_item(more);
    // The forced flush sends the later item's stream piece to the repository uncommitted, so the
    // rollback has something real to discard.
    a.items_buffer->flush(true);
  }
  // The process dies: neither the repository nor the cache commits again.
  access->rollback();
  // The cache is dropped without close(), as a dying process would leave it, and before the
  // manifest it was built on is replaced. The new one opens on the reloaded manifest and has to
  // match the last commit.
  cache.reset();
  manifest = stored_manifest();
  open_cache();
  ASSERT_TRUE(manifest->archives.contains("x.checkpoint"));
  Archive cp(*manifest, "x.checkpoint");
  EXPECT_EQ(cp.metadata.name(), "x.checkpoint");
  EXPECT_EQ(items_of(cp), want);
  expect_references_exact();
}

TEST_F(ArchiveTest, SameInputsKeyAndTimeGiveTheSameStreamAndRecord) {
  // Each run gets its own repository and cache directory but the same key, so equal results cannot
  // come from shared state. It returns the plain stream pieces and the packed record.
  auto run = [&](const std::string& repo_name) {
    std::pair<std::vector<std::string>, std::string> out;
    Repository::Options ro;
    ro.create = true;
    ro.exclusive = true;
    Repository r(base + "/" + repo_name, ro);
    r.enter();
    LocalRepositoryAccess acc(r);
    Manifest m(manifest->key, &acc);
    m.write();
    r.commit();
    {
      Cache::Options co;
      co.path = base + "/cache-" + repo_name;
      LocalCache c(m, co);
      ArchiveOptions o;
      o.create = true;
      o.start = utc_time(1700000000, 5);
      // A fixed start is accepted only together with a monotonic start, which does differ between
      // the runs.
      o.start_monotonic = monotonic();
      Archive a(m, "same", &c, o);
      for (uint32_t i = 0; i < 20000; ++i) {
        Item it;
        it.set_path("p/" + std::to_string(i));
        it.set_mode(0100644);
        it.set_mtime(int64_t(i) << 20);
        // 20000 items share 100 distinct contents, so most calls only add a reference to a chunk
        // already stored.
        std::string data = "data" + std::to_string(i % 100);
        it.set_chunks({c.add_chunk(m.key->id_hash(data), StableDict(), data, a.stats)});
        a.add_item(it);
      }
      // The end time is the run's own duration after the start; fix it like the recreater does.
      SaveOptions so;
      so.timestamp = utc_time(1700000000, 5);
      so.additional_metadata = {{Value("time_end"), Value("2023-11-14T22:13:21.000000+00:00")}};
      a.save(std::nullopt, so);
      for (const Value& p : a.metadata.items())
        out.first.push_back(m.repo_objs->parse(p.as_bytes().data, acc.get(p.as_bytes().data)).second);
      Value rec = unpackb(m.repo_objs->parse(a.id, acc.get(a.id)).second);
      Value::Map no_tam;
      // The authentication tag is left out, so the comparison covers all the other fields of the
      // record.
      for (auto& kv : rec.as_map())
        if (kv.first.as_str() != "tam") no_tam.push_back(kv);
      out.second = packb(Value(no_tam));
      c.close();
    }
    r.exit();
    return out;
  };
  auto one = run("r1");
  auto two = run("r2");
  // With a single piece the test would say nothing about where the stream is cut; equal lists of
  // several pieces show equal cuts as well.
  EXPECT_GT(one.first.size(), 1u);
  EXPECT_EQ(one.first, two.first);
  EXPECT_EQ(one.second, two.second);
}

TEST_F(ArchiveTest, VersionOneRecordLoadsLikeVersionTwoAndOtherVersionsFail) {
  ArchiveOptions o = creating();
  std::vector<Item> want;
  {
    Archive a(*manifest, "v2", cache.get(), o);
    want = add_files(a, 0, 20);
    a.save();
  }
  Archive v2(*manifest, "v2");
  // A loaded version 2 record has its `items` filled in, so removing the pointers and changing the
  // number yields a version 1 record. The stream pieces are shared without taking references for
  // them, which is why this test does not call expect_references_exact().
  auto store_variant = [&](const std::string& name, int version) {
    ArchiveItem rec = v2.metadata;  // carries `items`
    rec.del("item_ptrs");
    rec.set("version", version);
    rec.set("name", name);
    std::string packed = rec.pack();
    std::string id = manifest->key->id_hash(packed);
    Statistics st;
    cache->add_chunk(id, StableDict(), packed, st);
    manifest->archives.set(name, id, rec.time());
  };
  store_variant("v1", 1);
  // This variant differs from "v1" in name and version only, so the failure below must come from
  // the version number.
  store_variant("v3", 3);
  // An archive loaded by name keeps the manifest's name whatever its record says.
  manifest->archives.set("alias", manifest->archives.get("v1").id, v2.metadata.time());
  EXPECT_EQ(Archive(*manifest, "alias").name, "alias");
  Archive v1(*manifest, "v1");
  EXPECT_EQ(v1.metadata.items(), v2.metadata.items());
  EXPECT_EQ(items_of(v1), want);
  try {
    Archive v3(*manifest, "v3");
    ADD_FAILURE();
  } catch (const IntegrityError& e) {
    EXPECT_NE(e.get_message().find("Unknown archive metadata version"), std::string::npos);
  }
}

TEST_F(ArchiveTest, StatisticsCountWhatOnlyThisArchiveReferences) {
  ArchiveOptions o = creating();
  for (const char* n : {"a", "b"}) {
    Archive a(*manifest, n, cache.get(), o);
    for (uint32_t i = 0; i < 10; ++i) {
      // "a" uses seeds 0..9 and "b" uses 5..14, so contents 5..9 are shared and count as unique
      // for neither archive.
      Item it = file_item(a, "f" + std::to_string(i), i + (n[0] == 'b' ? 5 : 0));
      a.add_item(it);
    }
    a.stats.nfiles = 10;
    a.save();
  }
  auto refs = recount();
  for (const char* n : {"a", "b"}) {
    Archive a(*manifest, n, cache.get());
    // Everything the archive reaches (record, pieces, contents) whose every reference is its own.
    std::map<std::string, uint32_t> mine;
    ++mine[a.id];
    for (const Value& p : a.metadata.items()) ++mine[p.as_bytes().data];
    for (const Item& it : items_of(a))
      for (const ChunkListEntry& c : it.chunks()) ++mine[std::string(c.id())];
    int64_t unique = 0;
    // A chunk is the archive's own when all its references come from here. Seed 7 has two
    // references, one of them from "a", so it is left out; seed 2 has one of one and counts.
    // Pointer chunks are not in `mine`, so the expected size excludes them.
    for (auto& [id, count] : mine)
      if (refs[id] == count) unique += cache->chunks.get(id)->size;
    Statistics st = a.calc_stats(*cache);
    EXPECT_EQ(st.usize, unique) << n;
    EXPECT_EQ(st.nfiles, 10);
    EXPECT_EQ(st.osize, a.metadata.size());
    // With false as second argument the unique size is not worked out and stays 0.
    EXPECT_EQ(a.calc_stats(*cache, false).usize, 0);
    Value info = a.info();
    EXPECT_EQ(info.as_map()[0].second.as_str(), n);
  }
}

TEST_F(ArchiveTest, DeletingADamagedArchiveNeedsForce) {
  ArchiveOptions o = creating();
  {
    Archive a(*manifest, "d", cache.get(), o);
    for (uint32_t i = 0; i < 6000; ++i) {
      Item it;
      it.set_path(std::string(200, 'p') + std::to_string(i));  // over 2^20 bytes: several stream pieces
      it.set_mtime(i);
      a.add_item(it);
    }
    a.save();
    ASSERT_GT(a.metadata.items().size(), 1u);
  }
  Archive d(*manifest, "d", cache.get());
  std::string lost = d.metadata.items()[0].as_bytes().data;
  // The piece is removed from the repository directly, past the cache, so the index still lists an
  // object that no longer exists.
  access->delete_(lost);
  access->commit();
  Statistics st;
  EXPECT_THROW(d.delete_(st), Repository::ObjectNotFound);
  EXPECT_TRUE(manifest->archives.contains("d"));
  // The failed deletion may have dropped some references already. Both sides are rolled back so
  // that index and repository agree again before the second attempt.
  cache->rollback();
  access->rollback();
  // The log so far is discarded, so the messages checked below come from the forced deletion.
  testing_support::take_log();
  Archive d2(*manifest, "d", cache.get());
  d2.delete_(st, true, 1);  // with the progress indicator
  EXPECT_FALSE(manifest->archives.contains("d"));
  std::string log = testing_support::take_log();
  EXPECT_NE(log.find("forced deletion succeeded, but the deleted archive was corrupted."), std::string::npos);
  EXPECT_NE(log.find("zelk check --repair is required to free all space."), std::string::npos);
}

// A chunk list no writer makes (more entries than the item's size has bytes) is refused as
// damage by every reader of items, but deleting the archive still drops all its references.
TEST_F(ArchiveTest, AChunkListNoWriterMakesIsRefusedButDeletedWithTheArchive) {
  ArchiveOptions o = creating();
  {
    Archive a(*manifest, "h", cache.get(), o);
    Item before = file_item(a, "before", 1), hostile = file_item(a, "hostile", 2, 3), after = file_item(a, "after", 3);
    // Three chunks are really stored and referenced; only the recorded size is made too small for
    // three entries.
    hostile.set_size(2);
    for (Item* it : {&before, &hostile, &after}) a.add_item(*it);
    a.save();
  }
  Archive h(*manifest, "h", cache.get());
  auto next = h.iter_items();
  // Items are checked as they are handed out, so the good one before the refused one still
  // arrives.
  EXPECT_EQ(next()->path(), "before");
  try {
    next();
    ADD_FAILURE();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.get_message(), "Data integrity error: item 'hostile': 3 chunks entries for a size of 2 bytes");
  }
  Statistics st;
  h.delete_(st);
  EXPECT_FALSE(manifest->archives.contains("h"));
  // This is the only archive, so nothing may remain in the index, including the chunks of the
  // refused item and of the one after it.
  EXPECT_EQ(cache->chunks.size(), 0u) << "references left behind";
}

TEST_F(ArchiveTest, DroppingAReferenceTheIndexLacksAbortsEvenWhenForced) {
  ArchiveOptions o = creating();
  {
    Archive a(*manifest, "c", cache.get(), o);
    Item it = file_item(a, "f", 1);
    a.add_item(it);
    a.save();
  }
  Archive c(*manifest, "c", cache.get());
  std::string id = std::string(items_of(c)[0].chunks()[0].id());
  // The entry is removed from the index in memory while the object stays in the repository, so the
  // index is at fault and not the stored data.
  cache->chunks.erase(id);
  Statistics st;
  try {
    // Even force level 2 does not help, since counting on with an index known to be wrong could
    // free chunks still in use.
    c.delete_(st, false, 2);
    ADD_FAILURE();
  } catch (const ChunksIndexError& e) {
    EXPECT_EQ(e.get_message(),
              "Chunk ID " + bin_to_hex(id) + " missing from chunks index, corrupted chunks index - aborting transaction.");
  }
}

TEST_F(ArchiveTest, ComparisonPairsItemsByPathAndReportsTheRestAfterwards) {
  ArchiveOptions o = creating();
  auto make = [&](const char* n, std::vector<std::pair<std::string, uint32_t>> files) {
    Archive a(*manifest, n, cache.get(), o);
    for (auto& [p, seed] : files) {
      Item it = file_item(a, p, seed);
      a.add_item(it);
    }
    a.save();
  };
  make("one", {{"a", 1}, {"b", 2}, {"c", 3}, {"only1", 4}});
  make("two", {{"c", 3}, {"b", 20}, {"only2", 5}, {"a", 1}});
  Archive one(*manifest, "one"), two(*manifest, "two");
  PatternMatcher everything(true);
  auto next = Archive::compare_archives_iter(one, two, everything, true);
  std::vector<std::pair<std::string, bool>> got;
  while (auto d = next()) got.emplace_back(d->first, d->second.equal());
  // The lists are walked side by side. Step 1 sees "a" and "c" and sets both aside; step 2 pairs
  // "b", seeds 2 and 20, as different; step 3 finds the waiting "c"; step 4 finds "a". The
  // unpaired names follow, first those of the second archive.
  std::vector<std::pair<std::string, bool>> want = {{"b", false}, {"c", true}, {"a", true}, {"only2", false},
                                                    {"only1", false}};
  EXPECT_EQ(got, want);
}

TEST_F(ArchiveTest, OpenItemReadsTheContents) {
  ArchiveOptions o = creating();
  Archive a(*manifest, "o", cache.get(), o);
  Item it = file_item(a, "f", 7, 3);
  a.add_item(it);
  a.save();
  Archive r(*manifest, "o");
  Item got = items_of(r)[0];
  auto f = open_item(r, got);
  // Three chunks of 18 bytes make 54, so this one read asks for far more than there is and returns
  // everything; the next read is at the end and returns nothing.
  std::string all = f.read(1 << 20);
  EXPECT_EQ(int64_t(all.size()), got.size());
  EXPECT_EQ(all.substr(0, 10), "content 7/");
  EXPECT_EQ(f.read(10), "");
}

// A repository that refuses the next waited-for put as too big.
struct RefusingRepo : testing_support::MemRepo {
  bool refuse = false;
  void put(std::string_view i, std::string_view d, bool wait) override {
    // The refusal comes before the base class is called, so the refused object is not stored. Puts
    // without waiting still pass.
    if (refuse && wait) throw IntegrityError("More than allowed put data [20971480 > 20971479]");
    MemRepo::put(i, d, wait);
  }
};

class ArchiveMemTest : public testing_support::MemRepoFixture {};

TEST_F(ArchiveMemTest, OversizedRecordIsReportedAsArchiveTooBig) {
  RefusingRepo rr;
  KeyCreateArgs ka;
  ka.encryption = "none";
  std::shared_ptr<Key> key = key_creator(&rr, ka, nullptr);
  Manifest m(key, &rr);
  m.write();
  Cache::Options co;
  co.path = base + "/cache";
  co.warn_if_unencrypted = false;
  LocalCache c(m, co);
  ArchiveOptions o = creating();
  Archive a(m, "huge", &c, o);
  rr.refuse = true;  // an empty archive stores only its record with waiting
  try {
    a.save();
    ADD_FAILURE();
  } catch (const Error& e) {
    // The exact kind is checked because put() threw an IntegrityError, which save() has to turn
    // into a plain Error that keeps the original text.
    EXPECT_EQ(e.qualname(), "Error");
    EXPECT_EQ(e.get_message(),
              "Error: Data integrity error: More than allowed put data [20971480 > 20971479] - archive too big (issue "
              "#1473)!");
  }
  // A record that could not be stored must not leave a name in the manifest pointing to it.
  EXPECT_FALSE(m.archives.contains("huge"));
  c.close();
}

}  // namespace
}  // namespace zelk
