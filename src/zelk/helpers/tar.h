// A streaming tar reader and writer (never seeks, so pipes work): writes GNU (long names,
// base-256 numbers) and pax members with arbitrary extended records; reads those plus
// ustar, V7 and the Solaris 'X' header. Knows nothing of archives; owns only its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"

namespace zelk::tar {

// A malformed or truncated tar stream (exit code 2). Never raised for a well-formed stream.
ZELK_ERROR_KIND(TarError, Error, "TarError", "{}", false);

constexpr size_t BLOCKSIZE = 512;
constexpr size_t RECORDSIZE = 20 * BLOCKSIZE;

// Member types (the header's typeflag byte).
enum Type : char {
  REGTYPE = '0',
  AREGTYPE = '\0',  // V7 regular file
  LNKTYPE = '1',
  SYMTYPE = '2',
  CHRTYPE = '3',
  BLKTYPE = '4',
  DIRTYPE = '5',
  FIFOTYPE = '6',
  CONTTYPE = '7',
  GNUTYPE_LONGNAME = 'L',
  GNUTYPE_LONGLINK = 'K',
  GNUTYPE_SPARSE = 'S',
  XHDTYPE = 'x',
  XGLTYPE = 'g',
  SOLARIS_XHDTYPE = 'X',
};

// Ordered pax records (key, value); values are raw bytes.
using PaxRecords = std::vector<std::pair<std::string, std::string>>;

// One member as the reader returns it and the writer takes it. Texts are raw bytes.
struct Member {
  std::string name;
  std::string linkname;
  char type = REGTYPE;
  int64_t mode = 0644;  // permission bits (the lowest 12)
  int64_t uid = 0, gid = 0;
  int64_t size = 0;     // bytes of data that follow (regular files only)
  int64_t mtime = 0;    // whole seconds (the header field); pax "mtime" may be finer
  std::string uname, gname;
  int64_t devmajor = 0, devminor = 0;
  // Writer: extra pax records for the pax format (ignored by GNU). Reader: the member's
  // pax records, global ones merged under the member's own, in stream order.
  PaxRecords pax;

  bool isreg() const { return type == REGTYPE || type == AREGTYPE || type == CONTTYPE; }
  bool isdir() const { return type == DIRTYPE; }
  bool issym() const { return type == SYMTYPE; }
  bool islnk() const { return type == LNKTYPE; }
  bool ischr() const { return type == CHRTYPE; }
  bool isblk() const { return type == BLKTYPE; }
  bool isfifo() const { return type == FIFOTYPE; }
  // The value of a pax record, or none.
  const std::string* pax_get(std::string_view key) const;
};

// The shortest decimal text that reads back to the same double, always with a fractional
// part or an exponent ("1.0", "1.5", "1e-05", "1e+16"): the form of pax time records.
std::string float_text(double v);
// The pax time text of integer nanoseconds: float_text(ns / 1e9).
std::string pax_time(int64_t ns);

// Reads up to n bytes; 0 only at the end. Throws what the stream throws.
using ReadFn = std::function<size_t(char* buf, size_t n)>;
// Writes all n bytes or throws.
using WriteFn = std::function<void(const char* buf, size_t n)>;

enum class Format { GNU, PAX };

class Writer {
 public:
  Writer(WriteFn write, Format format);
  // Writes the header(s) of `m`; then exactly m.size bytes of data must follow through
  // write_data (regular files only). Throws TarError for a field that the format cannot
  // hold (ustar device numbers over 7 octal digits) or when the previous data was short.
  void add(const Member& m);
  // Data of the current member; TarError when more than its size is written.
  void write_data(const char* buf, size_t n);
  // Pads the last member, writes the end-of-archive blocks and fills the last record.
  // TarError when the last member's data was short.
  void close();
  uint64_t offset() const { return offset_; }

 private:
  void put(const char* buf, size_t n);
  void finish_member();
  void write_pax(const PaxRecords& records);
  void write_gnu_long(const std::string& text, char type);
  WriteFn write_;
  Format format_;
  uint64_t offset_ = 0;
  int64_t remaining_ = 0;
  uint64_t pad_ = 0;
  bool closed_ = false;
};

class Reader {
 public:
  // Pax and GNU long-name data larger than this is refused (TarError).
  static constexpr size_t MAX_META_SIZE = size_t(64) << 20;
  explicit Reader(ReadFn read);
  // The next member, or none at the end-of-archive marker. Skips what is left of the
  // previous member's data. TarError for a bad checksum, a truncated header or member,
  // malformed numbers or pax records, and a stream that ends without the marker.
  std::optional<Member> next();
  // Data of the current member: up to n bytes, 0 at its end. TarError when the stream ends first.
  // Sparse members (old GNU and pax 0.0, 0.1, 1.0) read as regular files, holes as zeros.
  size_t read_data(char* buf, size_t n);
  // Bytes of the current member's data not yet read.
  int64_t data_remaining() const { return remaining_; }
  uint64_t offset() const { return offset_; }

  // (offset, length) of the data runs of a sparse member.
  using SparseMap = std::vector<std::pair<int64_t, int64_t>>;

 private:
  size_t read_stored(char* buf, size_t n);
  // Skips what is left of the current member's data and padding.
  void skip_member_rest();
  // Reads blocks up to the next member's own header into `h`, collecting pax records (global
  // ones into global_) and GNU long names on the way; false at the end-of-archive marker.
  bool read_headers(char* h, PaxRecords& local, std::optional<std::string>& long_name,
                    std::optional<std::string>& long_link);
  // The map of an old GNU sparse header `h` and its extension blocks; returns the real size.
  int64_t read_gnu_sparse_map(const char* h, SparseMap& map);
  // Appends the map that begins a pax 1.0 sparse member's data, and skips its padding.
  void read_sparse_map(SparseMap& map);
  // Makes the current member read as a regular file of `realsize` bytes with `map`'s runs.
  void start_sparse(Member& m, SparseMap map, int64_t realsize);
  bool read_block(char* block, bool allow_eof);
  void read_exact(char* buf, size_t n, const char* what);
  void skip(uint64_t n, const char* what);
  std::string read_meta(int64_t size, const char* what);
  ReadFn read_;
  uint64_t offset_ = 0;
  int64_t remaining_ = 0;         // logical bytes of the member not yet read
  int64_t stored_remaining_ = 0;  // bytes of the member's data blocks not yet read
  uint64_t pad_ = 0;
  bool done_ = false;
  PaxRecords global_;
  SparseMap sparse_;  // empty: not sparse
  size_t sparse_next_ = 0;
  int64_t lpos_ = 0;  // logical position in a sparse member
};

// Parses pax extended-header data ("<len> <key>=<value>\n" records). TarError when malformed.
PaxRecords parse_pax_records(std::string_view data);

}  // namespace zelk::tar
