// The segment log of the repository store: LoggedIO alone reads and writes the
// numbered segment files under data/ (PUT2, DELETE and COMMIT entries written;
// PUT2 and the older PUT read, every checksum verified) and caches read descriptors.
// Puts whose data it is given may be checksummed and written on a writer thread of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/lrucache.h"
#include "zelk/platform/fd.h"

namespace zelk {

constexpr std::string_view SEGMENT_MAGIC = "ZELK_SEG";
constexpr uint8_t TAG_PUT = 0;
constexpr uint8_t TAG_DELETE = 1;
constexpr uint8_t TAG_COMMIT = 2;
constexpr uint8_t TAG_PUT2 = 3;
constexpr uint8_t MAX_TAG_ID = 15;
constexpr size_t ENTRY_HASH_SIZE = 8;
constexpr uint64_t MAX_SEGMENT_NUMBER = 4294967295u;  // the highest segment file name listed
// The highest segment number written: the index keeps segment numbers in 32 bits and marks its
// deleted records with 0xFFFFFFFF, so no object can live in segment 4294967295.
constexpr uint64_t LAST_USABLE_SEGMENT = 4294967294u;
// The whole COMMIT entry: crc, size 9, tag 2.
constexpr std::string_view COMMIT_ENTRY{"\x40\xf4\x3c\x25\x09\x00\x00\x00\x02", 9};

// 49 for PUT2, 41 for PUT and DELETE, 9 for COMMIT; InternalError for other tags.
size_t header_size(uint8_t tag);
// XXH64 over the pieces in order (8 bytes, big-endian).
std::string entry_hash(std::initializer_list<std::string_view> pieces);

// A segment beyond LAST_USABLE_SEGMENT would be written, or holds an object to index.
ZELK_ERROR_KIND(SegmentNumbersExhausted, Error, "Repository.SegmentNumbersExhausted",
                "Repository {} has used up its segment numbers: segment {} lies beyond the last usable one ({}).",
                false);

// Raised by writes with raise_full when the entry would need a new segment.
struct SegmentFull : std::exception {
  const char* what() const noexcept override { return "segment full"; }
};

// One entry as iter_objects yields it.
struct SegmentEntry {
  uint8_t tag = 0;
  std::optional<std::string> id;    // none for COMMIT
  uint64_t offset = 0;
  uint64_t size = 0;                 // data size (entry size minus header size)
  std::optional<std::string> data;   // metadata prefix only when read_data is false; none for legacy PUT then
};

class LoggedIO;

// Lazy walk over the entries of one segment; next() throws IntegrityError on damage.
class SegmentEntryIterator {
 public:
  SegmentEntryIterator(LoggedIO& io, uint64_t segment, uint64_t offset, bool read_data);
  // The next entry, or false at the end of the segment.
  bool next(SegmentEntry& out);

 private:
  LoggedIO* io_;
  uint64_t segment_;
  uint64_t offset_;
  bool read_data_;
  bool started_ = false;
  std::string buf_;     // read-ahead window starting at buf_pos_
  uint64_t buf_pos_ = 0;
  friend class LoggedIO;
};

class LoggedIO {
 public:
  // How write_put_owned writes: on a writer thread when the process has more than one worker
  // (Auto), always on it (Thread), or on the caller's (Caller).
  enum class Writes { Auto, Thread, Caller };
  LoggedIO(std::string path, uint64_t limit, uint64_t segments_per_dir, size_t capacity = 90,
           Writes writes = Writes::Auto);
  ~LoggedIO();
  LoggedIO(const LoggedIO&) = delete;
  LoggedIO& operator=(const LoggedIO&) = delete;

  std::string segment_filename(uint64_t segment) const;
  // (number, path) of the existing segment files, ascending or (reverse) descending; bounds inclusive.
  std::vector<std::pair<uint64_t, std::string>> segment_iterator(std::optional<uint64_t> start = std::nullopt,
                                                                 std::optional<uint64_t> end = std::nullopt,
                                                                 bool reverse = false) const;
  std::optional<uint64_t> get_latest_segment() const;
  std::optional<uint64_t> get_segments_transaction_id();
  // Never an error for a damaged file (OS errors other than a missing file propagate).
  bool is_committed_segment(uint64_t segment);
  // Deletes every segment above transaction_id; the next segment is transaction_id + 1.
  void cleanup(std::optional<uint64_t> transaction_id);
  // The write descriptor, opening a new segment as needed. With raise_full, SegmentFull
  // instead of ending an open segment; a fresh segment always takes the entry.
  // SegmentNumbersExhausted, before anything is created, for a segment beyond the last.
  int get_write_fd(bool no_new = false, bool want_new = false, bool raise_full = false);
  // A cached read descriptor for the segment.
  int get_fd(uint64_t segment);
  void close_segment();
  void delete_segment(uint64_t segment);
  bool segment_exists(uint64_t segment) const;
  uint64_t segment_size(uint64_t segment) const;

  SegmentEntryIterator iter_objects(uint64_t segment, uint64_t offset = 0, bool read_data = true) {
    return SegmentEntryIterator(*this, segment, offset, read_data);
  }
  // The data of the put entry at (segment, offset), checked to be `id`'s; one read when
  // expected_size is given.
  std::string read(uint64_t segment, uint64_t offset, std::string_view id, bool read_data = true,
                   std::optional<uint64_t> expected_size = std::nullopt);

  std::pair<uint64_t, uint64_t> write_put(std::string_view id, std::string_view data, bool raise_full = false);
  // write_put of data handed over: with the writer thread, the entry's checksums and its write
  // happen there after this returns, in the order of the calls. A failed write is raised by a
  // later write, by a read of the open segment, or at the latest by the sync or the commit.
  std::pair<uint64_t, uint64_t> write_put_owned(std::string_view id, std::string data, bool raise_full = false);
  // Waits until every handed-over put is written; raises the failure of one, as write_put would.
  void flush_writes();
  std::pair<uint64_t, uint64_t> write_delete(std::string_view id, bool raise_full = false);
  uint64_t write_commit(bool intermediate = false);

  // Rewrites a damaged segment file atomically, keeping every entry that passes its checks
  // (found by scanning byte by byte); a file shorter than one entry keeps only the magic.
  void recover_segment(uint64_t segment, const std::string& filename);

  // Makes everything written so far durable (used before reads of the open segment).
  void sync_write_file();
  void close();

  uint64_t segment() const { return segment_; }
  uint64_t offset() const { return offset_; }
  const std::string& path() const { return path_; }
  uint64_t segments_per_dir() const { return segments_per_dir_; }

  // Decodes one entry at `offset` of `segment` (the shared entry reader). `fetch` supplies
  // up to n bytes at a position; `file_size` bounds seeks. Returns (entry size, entry).
  struct ByteSource {
    virtual ~ByteSource() = default;
    virtual std::string_view take(uint64_t pos, size_t n) = 0;
    virtual uint64_t file_size() = 0;
  };
  static uint64_t read_entry(ByteSource& src, uint64_t segment, uint64_t offset, uint32_t acceptable_tags,
                             bool read_data, SegmentEntry& out);
  // The data of a sound put2 entry of `id` with `size` data bytes at `offset` of the segment
  // open as `fd`, read in one call straight into the string returned; nothing when anything
  // is off (a read through read_entry then says what).
  static std::optional<std::string> read_sound_put2(int fd, uint64_t offset, std::string_view id, uint64_t size);

 private:
  struct WriteFile;
  class Writer;
  // Puts handed over wait on the writer thread, if there is one (started at the first).
  Writer* writer();
  // Waits for the writer; a failed write becomes write_error_ and is raised unless `quiet`;
  // any other failure is always raised.
  void settle_writes(bool quiet);

  void write_raw(std::string_view a, std::string_view b = {});
  void check_write_error() const;
  void drop_fd(uint64_t segment);

  std::string path_;
  uint64_t limit_;
  uint64_t segments_per_dir_;
  size_t capacity_;
  uint64_t segment_ = 0;
  uint64_t offset_ = 0;
  std::unique_ptr<WriteFile> write_file_;
  Writes writes_;
  bool writer_decided_ = false;
  std::unique_ptr<Writer> writer_;  // uses write_file_: stopped before it goes
  // After a failed write or sync the open segment is unusable: every later write
  // fails with the same error until cleanup() drops the uncommitted segments.
  std::optional<OSError> write_error_;
  // Read-descriptor cache: segment -> (time of last use, descriptor).
  LRUCache<uint64_t, std::pair<double, platform::FileDescriptor>> fds_;
  double last_sweep_;
};

}  // namespace zelk
