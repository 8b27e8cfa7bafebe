/*
 * Exercises the segment log against real files in a temporary directory: entries are written
 * through LoggedIO, and the raw bytes, the returned positions and the error messages are compared
 * with known values. Some tests then overwrite segment files by hand, to pin which damage is
 * reported and with what wording. The last two run the writer thread, once against the caller's
 * thread byte for byte and once with injected write failures. Expected offsets follow from the
 * layout: 8 bytes of magic, then entries of 49 header bytes plus data (PUT2), 41 (DELETE) or 9
 * (COMMIT).
 */
#include "zelk/loggedio.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zelk/checksums.h"
#include "zelk/helpers/parseformat.h"
#include "log_capture.h"
#include "zelk/constants.h"
#include "zelk/platform/os.h"
#include "store_test_helpers.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

using testing_support::id_of;

// Gives each test its own directory and a LoggedIO with a limit of 1000000 bytes and 1000 segments
// per directory, so the low segment numbers used here all land in data/0.
class LoggedIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zelk-lio-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directory(dir + "/data");
    io = std::make_unique<LoggedIO>(dir, 1000000, 1000);
  }
  // The log goes first, so that its descriptors are closed and its writer is finished before the
  // directory is removed.
  void TearDown() override {
    io.reset();
    fs::remove_all(dir);
  }
  std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  // Returns the first argument of the IntegrityError that f raises. Other exception types pass
  // through and fail the test; a call that raises nothing yields "<no error>", so two calls that
  // both succeed compare equal.
  std::string message_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const IntegrityError& e) {
      return e.args().at(0).as_str();
    }
    return "<no error>";
  }
  std::string dir;
  std::unique_ptr<LoggedIO> io;
};

TEST_F(LoggedIOTest, EntryLayoutKnownAnswers) {
  EXPECT_EQ(io->write_commit(), 0u);
  EXPECT_EQ(slurp(io->segment_filename(0)), std::string("ZELK_SEG") + std::string(COMMIT_ENTRY));
  EXPECT_EQ(bin_to_hex(COMMIT_ENTRY), "40f43c250900000002");

  std::string id(32, '\x11');
  auto [seg, off] = io->write_put(id, "abc");
  EXPECT_EQ(seg, 1u);
  EXPECT_EQ(off, 8u);
  auto [dseg, dsize] = io->write_delete(id);
  EXPECT_EQ(dseg, 1u);
  EXPECT_EQ(dsize, 41u);
  // Small entries may still sit in a buffer; closing the segment puts them in the file before it
  // is read back.
  io->close_segment();
  std::string f = slurp(io->segment_filename(1));
  ASSERT_EQ(f.size(), 8u + 52 + 41);
  // The put takes 52 bytes: crc (4), size (4), tag (1), id (32), hash (8) and 3 of data. The
  // slices below follow that order.
  std::string put = f.substr(8, 52);
  std::string st = put.substr(4, 5);
  // The size counts the whole entry, header included, in little-endian order: 52 is 0x34, followed
  // by tag 3.
  EXPECT_EQ(bin_to_hex(st), "3400000003");
  EXPECT_EQ(put.substr(9, 32), id);
  // The hash covers size, tag, id and data, but not the crc in front of them.
  EXPECT_EQ(put.substr(41, 8), xxh64(st + id + "abc"));
  EXPECT_EQ(put.substr(49), "abc");
  // The crc covers the 45 header bytes after itself (5 + 32 + 8) and no data; damage to the data
  // shows only in the hash.
  uint32_t crc = crc32(put.substr(4, 45));
  EXPECT_EQ(put.substr(0, 4), std::string(reinterpret_cast<const char*>(&crc), 4));  // little-endian host
  // The whole PUT2 and DELETE entries, byte for byte.
  EXPECT_EQ(bin_to_hex(put),
            "791c82f43400000003" + bin_to_hex(std::string(32, '\x11')) + bin_to_hex(xxh64(st + id + "abc")) + "616263");
  // The first four bytes are compared with themselves here, as the crc gets its own check on the
  // next line. 0x29 is 41, the size of a DELETE.
  EXPECT_EQ(bin_to_hex(f.substr(60)), bin_to_hex(f.substr(60, 4)) + "2900000001" + bin_to_hex(id));
  EXPECT_EQ(crc32(f.substr(64, 37)), *reinterpret_cast<const uint32_t*>(f.data() + 60));
}

TEST_F(LoggedIOTest, ReadsAndSizes) {
  auto [s0, o0] = io->write_put(id_of(1), "");
  // The limit is held against the offset before the entry, not after it: at 57 the segment still
  // takes this put of some 20 MB, and the following one has to open segment 1.
  auto [s1, o1] = io->write_put(id_of(2), std::string(MAX_DATA_SIZE, 'x'));
  EXPECT_EQ(o1 - o0, 49u);
  EXPECT_EQ(io->read(s0, o0, id_of(1)), "");
  EXPECT_EQ(io->read(s1, o1, id_of(2), true, MAX_DATA_SIZE).size(), static_cast<size_t>(MAX_DATA_SIZE));
  // One byte over the maximum is refused before the log moves on; the later positions show no
  // trace of this call.
  EXPECT_EQ(message_of([&] { io->write_put(id_of(3), std::string(MAX_DATA_SIZE + 1, 'x')); }),
            "More than allowed put data [20971480 > 20971479]");
  EXPECT_EQ(message_of([&] { io->read(s0, o0, id_of(2)); }),
            "Invalid segment entry header, is not for wanted id [segment 0, offset 8]");
  EXPECT_EQ(message_of([&] { io->read(s0, o0, id_of(1), true, 5); }),
            "size from repository index: 5 != size from entry header: 0");
  // Metadata-only reads give the length-prefixed metadata.
  std::string obj = std::string("\x03\x00", 2) + "metREST OF DATA";
  auto [s2, o2] = io->write_put(id_of(4), obj);
  // The prefix is two bytes, little-endian: 03 00 announces 3 bytes of metadata, so 2 + 3 = 5
  // bytes come back, prefix included.
  EXPECT_EQ(io->read(s2, o2, id_of(4), false), obj.substr(0, 5));
  EXPECT_EQ(s2, 1u);  // segment 0 went beyond its limit
  // A commit goes alone into a new segment.
  EXPECT_EQ(io->write_commit(), 2u);
  EXPECT_TRUE(io->is_committed_segment(2));
  EXPECT_FALSE(io->is_committed_segment(1));
  // The transaction id is the number of the last committed segment.
  EXPECT_EQ(io->get_segments_transaction_id(), 2u);
  EXPECT_EQ(io->get_latest_segment(), 2u);
}

// The put and the delete share segment 0 while the commit sits alone in segment 1, so two walks
// are needed to collect all three entries.
TEST_F(LoggedIOTest, IterObjects) {
  io->write_put(id_of(1), "one");
  io->write_delete(id_of(1));
  io->write_commit();
  std::vector<SegmentEntry> got;
  SegmentEntry e;
  auto it = io->iter_objects(0);
  while (it.next(e)) got.push_back(e);
  it = io->iter_objects(1);
  while (it.next(e)) got.push_back(e);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].tag, TAG_PUT2);
  EXPECT_EQ(*got[0].data, "one");
  EXPECT_EQ(got[0].size, 3u);
  EXPECT_EQ(got[1].tag, TAG_DELETE);
  // Offsets count from the start of the file, magic included: 8 + 52 = 60.
  EXPECT_EQ(got[1].offset, 8u + 52);
  EXPECT_EQ(got[2].tag, TAG_COMMIT);
  EXPECT_FALSE(got[2].id);
  // Resuming at an offset skips the magic check.
  auto it2 = io->iter_objects(0, 60);
  ASSERT_TRUE(it2.next(e));
  EXPECT_EQ(e.tag, TAG_DELETE);
}

TEST_F(LoggedIOTest, DamagedSegments) {
  io->write_put(id_of(1), "one");
  io->close_segment();
  std::string good = slurp(io->segment_filename(0));
  auto iterate = [&] {
    // A new LoggedIO for each walk carries no cached descriptor or other state over from the
    // file's earlier content.
    LoggedIO fresh(dir, 1000000, 1000);
    auto it = fresh.iter_objects(0);
    SegmentEntry e;
    int n = 0;
    while (it.next(e)) ++n;
    return n;
  };
  EXPECT_EQ(iterate(), 1);  // a file that ends exactly after an entry
  // Three stray bytes are too few for the 9 of crc, size and tag. Only a file that stops exactly
  // at an entry boundary counts as ended.
  spit(io->segment_filename(0), good + "\x01\x02\x03");
  EXPECT_EQ(message_of([&] { iterate(); }),
            "Invalid segment entry header [segment 0, offset 60]: expected 9 bytes, got 3 bytes");
  struct Case {
    std::string file;
    std::string message;
  };
  // Builds a segment with a zero crc, the given size and tag, and 60 zero bytes behind them,
  // enough that the small sizes do not run into a short read.
  auto with_header = [&](uint32_t size, uint8_t tag) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; ++i) h += static_cast<char>((size >> (8 * i)) & 0xff);
    h += static_cast<char>(tag);
    return std::string("ZELK_SEG") + h + std::string(60, '\0');
  };
  // Since the crc from with_header is zero, the size and tag messages also pin the order of
  // checks: both come before the checksum. The largest legal entry is 49 + 20971479 = 20971528, so
  // 20971529 is the first one too big. The truncated files count what is left after the earlier
  // fields: 20 - 9 = 11 key bytes, 45 - 41 = 4 hash bytes, 50 - 49 = 1 data byte.
  std::vector<Case> cases = {
      {"XELK_SEG" + good.substr(8), "Invalid segment magic [segment 0, offset 0]"},
      {with_header(20971529, TAG_PUT2), "Invalid segment entry size 20971529 - too big [segment 0, offset 8]"},
      {with_header(8, TAG_COMMIT), "Invalid segment entry size 8 - too small [segment 0, offset 8]"},
      {with_header(30, 7), "Invalid segment entry header, did not get a known tag [segment 0, offset 8]"},
      // Shorter than the header of its own tag: damage, not a negative data length.
      {with_header(20, TAG_DELETE), "Invalid segment entry size 20 - too small [segment 0, offset 8]"},
      {with_header(45, TAG_PUT2), "Invalid segment entry size 45 - too small [segment 0, offset 8]"},
      {with_header(9, TAG_COMMIT), "Segment entry header checksum mismatch [segment 0, offset 8]"},
      {good.substr(0, 8 + 20), "Segment entry key short read [segment 0, offset 8]: expected 32, got 11 bytes"},
      {good.substr(0, 8 + 45), "Segment entry hash short read [segment 0, offset 8]: expected 8, got 4 bytes"},
      {good.substr(0, 8 + 50), "Segment entry data short read [segment 0, offset 8]: expected 3, got 1 bytes"},
  };
  for (auto& c : cases) {
    spit(io->segment_filename(0), c.file);
    EXPECT_EQ(message_of([&] { iterate(); }), c.message);
    // A read with the size known (header and data apart) says what the plain read says.
    LoggedIO fresh(dir, 1000000, 1000);
    // For the bad magic the entry at offset 8 is intact, so what matters here is that both forms
    // of read agree, not that they fail.
    EXPECT_EQ(message_of([&] { fresh.read(0, 8, id_of(1), true, 3); }),
              message_of([&] { fresh.read(0, 8, id_of(1)); }))
        << c.message;
  }
  // Every single flipped byte of a put entry is caught by read().
  for (size_t i = 8; i < good.size(); ++i) {
    std::string bad = good;
    // Flips one bit per byte, in turn through crc, size, tag, id, hash and data; both forms of
    // read have to notice it.
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    spit(io->segment_filename(0), bad);
    LoggedIO fresh(dir, 1000000, 1000);
    EXPECT_THROW(fresh.read(0, 8, id_of(1)), IntegrityError) << "byte " << i;
    EXPECT_THROW(fresh.read(0, 8, id_of(1), true, 3), IntegrityError) << "byte " << i;
  }
}

TEST_F(LoggedIOTest, CommittedSegmentRules) {
  // A damaged entry before a valid final COMMIT.
  io->write_put(id_of(1), "one");
  // An intermediate commit stays in the open segment, so the put and its COMMIT end up in the same
  // file.
  io->write_commit(true);
  std::string f = slurp(io->segment_filename(0));
  EXPECT_TRUE(io->is_committed_segment(0));
  // Byte 60 is the first crc byte of the COMMIT entry, behind 8 bytes of magic and 52 of PUT2.
  f[60] ^= 1;
  spit(io->segment_filename(0), f);
  EXPECT_FALSE(io->is_committed_segment(0));
  // A PUT2 after a COMMIT, even with a final COMMIT.
  f[60] ^= 1;
  std::string put = f.substr(8, 52);
  spit(io->segment_filename(0), f + put + std::string(COMMIT_ENTRY));
  EXPECT_FALSE(io->is_committed_segment(0));
  // Several COMMITs in a row are allowed; it is the put between them that spoiled the case before.
  spit(io->segment_filename(0), f + std::string(COMMIT_ENTRY));
  EXPECT_TRUE(io->is_committed_segment(0));
  spit(io->segment_filename(0), std::string(COMMIT_ENTRY));  // wrong magic
  EXPECT_FALSE(io->is_committed_segment(0));
  // A segment that does not exist is simply not committed, with no error raised.
  EXPECT_FALSE(io->is_committed_segment(5));
}

TEST_F(LoggedIOTest, DirectoriesAndCleanup) {
  // With two segments per directory, segment n lives in data/(n / 2): 1 in data/0 and 4 in data/2.
  LoggedIO small(dir, 1000000, 2);
  for (int i = 0; i < 5; ++i) small.write_commit();
  EXPECT_TRUE(fs::exists(dir + "/data/0/1"));
  EXPECT_TRUE(fs::exists(dir + "/data/2/4"));
  // Names that are not plain numbers, among directories as well as files, must be passed over by
  // the listing.
  fs::create_directory(dir + "/data/junk");
  spit(dir + "/data/0/0.tmp", "x");
  std::vector<uint64_t> segs;
  for (auto& [n, p] : small.segment_iterator()) segs.push_back(n);
  EXPECT_EQ(segs, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  segs.clear();
  // In reverse the start is the upper bound and the end the lower one.
  for (auto& [n, p] : small.segment_iterator(3, 1, true)) segs.push_back(n);
  EXPECT_EQ(segs, (std::vector<uint64_t>{3, 2, 1}));
  small.write_put(id_of(1), "x");  // segment 5, uncommitted
  // Drops 3 and 4 although they are committed, along with the open segment 5; numbering resumes at
  // 3.
  small.cleanup(2);
  segs.clear();
  for (auto& [n, p] : small.segment_iterator()) segs.push_back(n);
  EXPECT_EQ(segs, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(small.segment(), 3u);
  EXPECT_EQ(small.write_commit(), 3u);
  // Without a transaction id nothing is kept, and numbering starts again at 0.
  small.cleanup(std::nullopt);
  EXPECT_TRUE(small.segment_iterator().empty());
  EXPECT_EQ(small.segment(), 0u);
  // Exclusive creation: a leftover file is never appended to.
  spit(small.segment_filename(0), "leftover");
  EXPECT_THROW(small.write_commit(), OSError);
}

TEST_F(LoggedIOTest, SegmentLimitAndManifest) {
  LoggedIO lim(dir, 100, 1000);
  lim.write_put(id_of(1), std::string(60, 'a'));  // offset 8 -> 117, beyond the limit
  auto [seg, off] = lim.write_put(id_of(2), "b");
  EXPECT_EQ(seg, 1u);
  EXPECT_EQ(off, 8u);
  // The put before it ended at 8 + 50 = 58, still within the limit of 100, so even with raise_full
  // this entry is taken and the segment grows to 58 + 109 = 167.
  lim.write_put(id_of(3), std::string(60, 'a'), true);  // 58 -> 167
  EXPECT_THROW(lim.write_put(id_of(4), "c", true), SegmentFull);
  // SegmentFull left segment 1 open; this put, made without raise_full, ends it and moves on to
  // segment 2.
  auto [mseg, moff] = lim.write_put(MANIFEST_ID(), "m");
  EXPECT_EQ(mseg, 2u);  // the manifest always starts a segment
  EXPECT_EQ(moff, 8u);
}

TEST_F(LoggedIOTest, DescriptorCacheEvictsLeastRecent) {
  // One segment more than the default cache capacity of 90, numbered 0 to 90.
  for (int i = 0; i < 91; ++i) io->write_commit();
  auto open_on = [&](uint64_t seg) {
    int n = 0;
    // The links in /proc/self/fd show resolved paths, so the name is made canonical before
    // comparing; otherwise a symlinked /tmp would never match.
    std::string want = fs::canonical(io->segment_filename(seg)).string();
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor may be gone by the time its link is read, so errors are skipped and not
      // thrown.
      auto target = fs::read_symlink(e.path(), ec);
      if (!ec && target == want) ++n;
    }
    return n;
  };
  // Ascending use fills the cache and leaves segment 0 the least recently used, so opening segment
  // 90 closes 0 and spares 1.
  for (int i = 0; i < 90; ++i) io->get_fd(i);
  EXPECT_EQ(open_on(0), 1);
  io->get_fd(90);
  EXPECT_EQ(open_on(0), 0);
  EXPECT_EQ(open_on(1), 1);
  io->close();
  EXPECT_EQ(open_on(1), 0);
}

// The writer thread writes exactly what the caller's thread writes, and a read of the open
// segment sees a put handed over just before it.
TEST_F(LoggedIOTest, WriterThreadWritesWhatTheCallerWrites) {
  auto run = [&](const std::string& d, LoggedIO::Writes writes) {
    fs::create_directories(d + "/data");
    // A limit of 3 MiB makes the log roll over within the run: puts 0, 7 and 14 hold 1 MiB each,
    // so with their headers they push the first segment past it.
    LoggedIO w(d, 3u << 20, 1000, 90, writes);
    std::vector<std::pair<uint64_t, uint64_t>> where;
    for (int i = 0; i < 40; ++i) {
      // Small entries (buffered), large ones (written directly), and one over the queue's bound.
      size_t n = i % 7 == 0 ? size_t(1) << 20 : size_t(17 * i);
      if (i == 20) n = 9u << 20;
      std::string data(n, char('a' + i % 26));
      where.push_back(i % 5 == 4 ? w.write_put(id_of(i), data) : w.write_put_owned(id_of(i), data));
      // Reads back at once, while the put may still be queued or buffered in the open segment.
      EXPECT_EQ(w.read(where.back().first, where.back().second, id_of(i)), data) << i;
      if (i % 9 == 8) w.write_delete(id_of(i - 1));
      if (i == 30) w.write_commit(true);
    }
    w.write_commit();
    w.close();
    return where;
  };
  std::string a = dir + "/thread", b = dir + "/caller";
  auto wa = run(a, LoggedIO::Writes::Thread);
  auto wb = run(b, LoggedIO::Writes::Caller);
  EXPECT_EQ(wa, wb);
  auto segs = LoggedIO(b, 3u << 20, 1000).segment_iterator();
  ASSERT_GE(segs.size(), 4u);  // rolled over several times
  EXPECT_EQ(LoggedIO(a, 3u << 20, 1000).segment_iterator().size(), segs.size());
  // Swaps the root directory in the path to find the same segment in the other log.
  for (auto& [seg, path] : segs) EXPECT_EQ(slurp(a + path.substr(b.size())), slurp(path)) << seg;
}

// A write that fails on the writer thread is raised by a later call, every later write fails
// alike, nothing of the transaction commits, and after cleanup the log works again.
TEST_F(LoggedIOTest, WriterThreadFailureIsRaisedLaterAndDoomsTheSegment) {
  // The large limit keeps all puts of a transaction in one segment, so a rollover cannot be what
  // brings the failure out.
  LoggedIO w(dir, 1u << 30, 1000, 90, LoggedIO::Writes::Thread);
  w.write_put_owned(id_of(1), "first");
  const uint64_t tid = w.write_commit();
  auto errno_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const OSError& e) {
      return e.error_number();
    }
    return 0;
  };
  {
    auto plan = std::make_shared<os::FaultPlan>();
    // With 1000 segments per directory every segment of this test lies under data/0, so the path
    // pattern catches them all.
    plan->fail(os::Op::Write, "/data/0/", ENOSPC, 1, -1);
    os::ScopedFaultPlan scope(plan);
    // Large enough to be written directly, so that the failing call is the writer's.
    int err = 0;
    // Which call first sees the error depends on how far the writer thread has got, so the loop
    // stops at whichever raises it.
    for (int i = 2; i < 6 && !err; ++i)
      err = errno_of([&] { w.write_put_owned(id_of(i), std::string(1u << 17, 'x')); });
    // If no put has raised it yet, waiting for the writer has to, which makes the outcome certain
    // whatever the timing.
    if (!err) err = errno_of([&] { w.flush_writes(); });
    EXPECT_EQ(err, ENOSPC);
    // The error sticks to the open segment: handed-over puts, plain puts and commits all repeat it
    // until cleanup.
    EXPECT_EQ(errno_of([&] { w.write_put_owned(id_of(7), "y"); }), ENOSPC);
    EXPECT_EQ(errno_of([&] { w.write_put(id_of(8), "y"); }), ENOSPC);
    EXPECT_EQ(errno_of([&] { w.write_commit(); }), ENOSPC);
  }
  EXPECT_EQ(w.get_segments_transaction_id(), tid);
  // Clears the stored error by dropping the uncommitted segments above tid; the next put then
  // opens segment tid + 1 and its commit takes the one after.
  w.cleanup(tid);
  auto [seg, off] = w.write_put_owned(id_of(9), "again");
  EXPECT_EQ(w.write_commit(), seg + 1);
  EXPECT_EQ(w.read(seg, off, id_of(9)), "again");
  EXPECT_EQ(w.get_segments_transaction_id(), seg + 1);
}

}  // namespace
}  // namespace zelk
