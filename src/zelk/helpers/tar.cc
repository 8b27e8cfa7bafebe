/*
 * Writes and reads tar streams strictly forward through the caller's callbacks, one member at a
 * time. Writer::add pads the previous member, puts extra headers for values that the fixed fields
 * cannot hold, then the header itself; write_data must deliver exactly the announced size before
 * the next add or close. Reader::next skips what is left of the last member, gathers extra headers
 * up to a real one, merges them and sets the counters that read_data works from. A sparse member
 * comes out as a regular file: holes read as zeros, while a second counter tracks the bytes really
 * stored.
 */
#include "zelk/helpers/tar.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"

namespace zelk::tar {

namespace {

// ustar header layout: (offset, length) of each field.
struct Field {
  size_t off, len;
};
constexpr Field F_NAME{0, 100}, F_MODE{100, 8}, F_UID{108, 8}, F_GID{116, 8}, F_SIZE{124, 12}, F_MTIME{136, 12},
    F_CHKSUM{148, 8}, F_TYPE{156, 1}, F_LINKNAME{157, 100}, F_MAGIC{257, 8}, F_UNAME{265, 32}, F_GNAME{297, 32},
    F_DEVMAJOR{329, 8}, F_DEVMINOR{337, 8}, F_PREFIX{345, 155};
// GNU sparse headers: the "is extended" flag of the main header and of an extension block.
constexpr size_t GNU_ISEXTENDED = 482, GNU_EXT_ISEXTENDED = 504;

constexpr char POSIX_MAGIC[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
constexpr char GNU_MAGIC[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};

using Block = char[BLOCKSIZE];

// The outer modulo turns a full block of padding into none: 513 bytes need 511 more, 512 need 0.
uint64_t padding(uint64_t size) { return (BLOCKSIZE - size % BLOCKSIZE) % BLOCKSIZE; }

// The bytes of a text field up to its first NUL.
std::string field_text(const char* block, Field f) {
  const char* p = block + f.off;
  size_t n = 0;
  while (n < f.len && p[n] != '\0') ++n;
  return std::string(p, n);
}

// A numeric field: octal digits (leading blanks, ended by NUL or blank), or base-256
// (first byte 0x80 positive, 0xff negative). Empty fields read as 0.
int64_t field_number(const char* block, Field f, const char* what) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + f.off);
  if (p[0] == 0x80 || p[0] == 0xff) {
    bool neg = p[0] == 0xff;
    // Value of the remaining bytes, two's complement for negative numbers.
    uint64_t v = neg ? ~uint64_t(0) : 0;
    for (size_t i = 1; i < f.len; ++i) {
      // A 12-byte field has 11 value bytes but int64_t holds 8, so bytes 1 to 3 may only repeat
      // the sign. An 8-byte field has 7 value bytes, and the test never applies.
      if (i < f.len - 8 && p[i] != (neg ? 0xff : 0x00)) throw TarError(std::string("invalid header: number too large in ") + what);
      v = (v << 8) | p[i];
    }
    int64_t r = static_cast<int64_t>(v);
    // Eight value bytes can still contradict the marker, such as 0x80 followed by a value of 2^63,
    // which the cast turns negative.
    if (neg ? r >= 0 : r < 0) throw TarError(std::string("invalid header: number too large in ") + what);
    return r;
  }
  size_t i = 0;
  while (i < f.len && p[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < f.len && p[i] >= '0' && p[i] <= '7'; ++i) {
    // With v at most 2^60 - 1, v * 8 + 7 is at most 2^63 - 1, so the final cast keeps the value.
    if (v > (uint64_t(std::numeric_limits<int64_t>::max()) >> 3))
      throw TarError(std::string("invalid header: number too large in ") + what);
    v = v * 8 + (p[i] - '0');
  }
  // Only blanks and NULs may follow the digits: "644" and a NUL read as 420, while "64x" is
  // refused.
  for (; i < f.len; ++i)
    if (p[i] != ' ' && p[i] != '\0') throw TarError(std::string("invalid header: bad number in ") + what);
  return static_cast<int64_t>(v);
}

// Sums of the header with the checksum field read as blanks: (unsigned, signed).
std::pair<int64_t, int64_t> checksums(const char* block) {
  // Some old writers summed the bytes as signed chars. The sums differ only when a byte is 0x80 or
  // more, and read_headers accepts either.
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < BLOCKSIZE; ++i) {
    unsigned char c = (i >= F_CHKSUM.off && i < F_CHKSUM.off + F_CHKSUM.len) ? ' ' : static_cast<unsigned char>(block[i]);
    u += c;
    s += static_cast<signed char>(c);
  }
  return {u, s};
}

bool all_zero(const char* block) {
  return std::all_of(block, block + BLOCKSIZE, [](char c) { return c == '\0'; });
}

// Writes `text` into a field, cut to its length (the rest stays NUL).
void put_text(char* block, Field f, std::string_view text) {
  std::memcpy(block + f.off, text.data(), std::min(text.size(), f.len));
}

// The limit is 2097151 for an 8-byte field and 8589934591 (8 GiB less one) for a 12-byte one. Any
// non-negative int64_t fits 21 digits, and testing that first keeps the shift below 64 bits.
bool fits_octal(int64_t v, Field f) {
  // len - 1 digits and a terminating NUL.
  return v >= 0 && (f.len - 1 >= 21 || uint64_t(v) < (uint64_t(1) << (3 * (f.len - 1))));
}

// Fills from the right, so 0644 in an 8-byte field becomes "0000644" and a NUL. Digits that do not
// fit are dropped without an error, which is why the `number` lambda in add asks fits_octal first.
void put_octal(char* block, Field f, int64_t v) {
  std::string digits(f.len - 1, '0');
  uint64_t u = uint64_t(v);
  for (size_t i = digits.size(); i-- > 0;) {
    digits[i] = char('0' + (u & 7));
    u >>= 3;
  }
  std::memcpy(block + f.off, digits.data(), digits.size());
  block[f.off + f.len - 1] = '\0';
}

// GNU numbers: octal when they fit, else base-256 (two's complement for negative ones).
void put_gnu_number(char* block, Field f, int64_t v) {
  if (fits_octal(v, f)) return put_octal(block, f, v);
  auto* p = reinterpret_cast<unsigned char*>(block + f.off);
  uint64_t u = uint64_t(v);
  for (size_t i = f.len; i-- > 1;) {
    p[i] = static_cast<unsigned char>(u & 0xff);
    // A negative value shifts in 0xff, so bytes beyond the eighth keep the sign: -1 in a 12-byte
    // field is twelve bytes of 0xff.
    u = v < 0 ? (u >> 8) | (uint64_t(0xff) << 56) : u >> 8;
  }
  p[0] = v < 0 ? 0xff : 0x80;
}

// Must run last, since a field changed afterwards would no longer match the sum. Six digits are
// enough: 504 bytes of 255 and 8 blanks give 128776, below the 262144 where a seventh would be
// needed.
void put_checksum(char* block) {
  std::memset(block + F_CHKSUM.off, ' ', F_CHKSUM.len);
  int64_t sum = checksums(block).first;
  // Six octal digits, NUL, blank: the customary form.
  char buf[8];
  for (int i = 5; i >= 0; --i) {
    buf[i] = char('0' + (sum & 7));
    sum >>= 3;
  }
  buf[6] = '\0';
  buf[7] = ' ';
  std::memcpy(block + F_CHKSUM.off, buf, 8);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string pax_record(std::string_view key, std::string_view value) {
  // "<len> key=value\n", where len counts itself.
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + 1;
  // The length's own digits can lengthen it, so this repeats until it is stable. For "path" and
  // "ab" the body is 9: the guess 10 has two digits, giving 11, and 11 gives 11 again.
  for (;;) {
    size_t total = std::to_string(len).size() + body;
    if (total == len) break;
    len = total;
  }
  std::string r = std::to_string(len);
  r += ' ';
  r += key;
  r += '=';
  r += value;
  r += '\n';
  return r;
}

// A decimal pax number (no sign unless allowed).
int64_t pax_integer(const std::string& v, const char* key) {
  // Eighteen digits always fit in int64_t, so stoll cannot throw; an empty text is refused here as
  // well.
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw TarError(std::string("invalid pax header: bad ") + key + " value " + repr_text(v));
  return std::stoll(v);
}

// Whole seconds of a pax time text (the fractional part is the caller's).
std::optional<int64_t> pax_seconds(const std::string& v) {
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && v[i] == '-') neg = true, ++i;
  size_t start = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == start || i - start > 18) return std::nullopt;
  int64_t s = std::stoll(v.substr(start, i - start));
  bool frac = false;
  if (i < v.size() && v[i] == '.')
    for (size_t j = i + 1; j < v.size(); ++j) frac = frac || v[j] != '0';
  // Rounds down, so that what remains is a fraction of zero or more: "-1.5" gives -2, "-1.00"
  // gives -1 and "1.5" gives 1.
  return neg ? -s - (frac ? 1 : 0) : s;
}

}  // namespace

const std::string* Member::pax_get(std::string_view key) const {
  // Searched from the end because the last record for a key wins; apply_pax puts the member's own
  // records after the global ones.
  for (auto it = pax.rbegin(); it != pax.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

std::string float_text(double v) { return repr_float(v); }

std::string pax_time(int64_t ns) { return float_text(static_cast<double>(ns) / 1e9); }

PaxRecords parse_pax_records(std::string_view data) {
  PaxRecords out;
  size_t pos = 0;
  while (pos < data.size()) {
    // Trailing NUL padding ends the records.
    if (data[pos] == '\0') break;
    size_t sp = data.find(' ', pos);
    // At most 19 digits, which uint64_t holds without overflow.
    if (sp == std::string_view::npos || sp == pos || sp - pos > 19) throw TarError("invalid pax header: bad record length");
    uint64_t len = 0;
    for (size_t i = pos; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') throw TarError("invalid pax header: bad record length");
      len = len * 10 + uint64_t(data[i] - '0');
    }
    // The shortest length covers the digits, the blank, "=" and the line feed, so `rec` is never
    // empty at back(). Comparing with data.size() - pos, rather than adding len to pos, keeps a
    // huge length from wrapping around.
    if (len < sp - pos + 3 || len > data.size() - pos) throw TarError("invalid pax header: record longer than the header");
    std::string_view rec = data.substr(sp + 1, pos + len - sp - 1);
    if (rec.back() != '\n') throw TarError("invalid pax header: record not ended by a line feed");
    rec.remove_suffix(1);
    // The first "=" ends the key; the value may hold more of them, and line feeds too, since the
    // length alone bounds the record.
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) throw TarError("invalid pax header: record without a key");
    out.emplace_back(std::string(rec.substr(0, eq)), std::string(rec.substr(eq + 1)));
    pos += len;
  }
  return out;
}

// ---- Writer ----

Writer::Writer(WriteFn write, Format format) : write_(std::move(write)), format_(format) {}

void Writer::put(const char* buf, size_t n) {
  if (n == 0) return;
  write_(buf, n);
  offset_ += n;
}

// Both add and close come through here, so a member that got too little data is an error before
// anything follows it.
void Writer::finish_member() {
  if (remaining_ != 0) throw TarError("tar member data shorter than its size");
  static const char zeros[BLOCKSIZE] = {};
  put(zeros, pad_);
  pad_ = 0;
}

// Writes a complete extra member (header, records, padding) that describes the header after it, so
// the caller must put that header next.
void Writer::write_pax(const PaxRecords& records) {
  std::string data;
  bool binary = false;
  for (const auto& [k, v] : records) binary = binary || !is_valid_utf8(v);
  // Values that are not UTF-8 are carried as raw bytes, as the pax standard allows.
  if (binary) data += pax_record("hdrcharset", "BINARY");
  for (const auto& [k, v] : records) data += pax_record(k, v);
  Block h = {};
  put_text(h, F_NAME, "././@PaxHeader");
  put_octal(h, F_MODE, 0);
  put_octal(h, F_UID, 0);
  put_octal(h, F_GID, 0);
  put_octal(h, F_SIZE, int64_t(data.size()));
  put_octal(h, F_MTIME, 0);
  h[F_TYPE.off] = XHDTYPE;
  std::memcpy(h + F_MAGIC.off, POSIX_MAGIC, 8);
  put_octal(h, F_DEVMAJOR, 0);
  put_octal(h, F_DEVMINOR, 0);
  put_checksum(h);
  put(h, BLOCKSIZE);
  put(data.data(), data.size());
  static const char zeros[BLOCKSIZE] = {};
  put(zeros, padding(data.size()));
}

void Writer::write_gnu_long(const std::string& text, char type) {
  Block h = {};
  put_text(h, F_NAME, "././@LongLink");
  put_octal(h, F_MODE, 0);
  put_octal(h, F_UID, 0);
  put_octal(h, F_GID, 0);
  put_octal(h, F_SIZE, int64_t(text.size() + 1));
  put_octal(h, F_MTIME, 0);
  h[F_TYPE.off] = type;
  std::memcpy(h + F_MAGIC.off, GNU_MAGIC, 8);
  put_checksum(h);
  put(h, BLOCKSIZE);
  put(text.data(), text.size());
  static const char zeros[BLOCKSIZE] = {};
  // The size counts a closing NUL, which comes from `zeros` too. A name of 120 bytes has size 121
  // and padding 391, so 392 zeros complete the block; the most ever needed is one block.
  put(zeros, 1 + padding(text.size() + 1));
}

void Writer::add(const Member& member) {
  ZELK_CHECK(!closed_, "tar writer used after close");
  finish_member();
  // Directory names end with "/", as older readers expect.
  Member dir_named;
  if (member.isdir() && !member.name.ends_with("/")) {
    dir_named = member;
    dir_named.name += "/";
  }
  // dir_named has a name only when the copy was made, as that name ends in at least "/".
  const Member& m = dir_named.name.empty() ? member : dir_named;
  const int64_t size = m.isreg() ? m.size : 0;
  ZELK_CHECK(size >= 0, "negative tar member size");
  Block h = {};
  // In the pax format, a number too large for its field leaves 0 in the header and goes into a
  // record: uid 3000000 exceeds 2097151 and becomes "uid=3000000". A record already in m.pax is
  // kept instead. Without a key there is nowhere to put the value, so it throws.
  auto number = [&](Field f, int64_t v, const char* pax_key, PaxRecords& pax) {
    if (format_ == Format::GNU) return put_gnu_number(h, f, v);
    if (fits_octal(v, f)) return put_octal(h, f, v);
    if (!pax_key) throw TarError(std::string("tar field out of range: ") + std::to_string(v));
    put_octal(h, f, 0);
    if (!m.pax_get(pax_key)) pax.emplace_back(pax_key, std::to_string(v));
  };
  if (format_ == Format::GNU) {
    // A text of exactly 100 bytes fills the field without a NUL and needs no extra member. For a
    // longer one the extra member carries the full text, and the header field only its first 100
    // bytes.
    if (m.name.size() > F_NAME.len) write_gnu_long(m.name, GNUTYPE_LONGNAME);
    if (m.linkname.size() > F_LINKNAME.len) write_gnu_long(m.linkname, GNUTYPE_LONGLINK);
    PaxRecords none;
    put_text(h, F_NAME, m.name);
    put_gnu_number(h, F_MODE, m.mode & 07777);
    number(F_UID, m.uid, nullptr, none);
    number(F_GID, m.gid, nullptr, none);
    number(F_SIZE, size, nullptr, none);
    number(F_MTIME, m.mtime, nullptr, none);
    h[F_TYPE.off] = m.type;
    put_text(h, F_LINKNAME, m.linkname);
    std::memcpy(h + F_MAGIC.off, GNU_MAGIC, 8);
    put_text(h, F_UNAME, m.uname);
    put_text(h, F_GNAME, m.gname);
    if (m.ischr() || m.isblk()) {
      number(F_DEVMAJOR, m.devmajor, nullptr, none);
      number(F_DEVMINOR, m.devminor, nullptr, none);
    }
  } else {
    // A copy, so that the records derived below do not change the caller's member.
    PaxRecords pax = m.pax;
    auto text = [&](Field f, const std::string& v, const char* key) {
      // Text outside ASCII gets a record even when it fits, because the plain field does not say
      // which encoding it uses.
      if (v.size() > f.len || !is_ascii(v)) {
        if (!m.pax_get(key)) pax.emplace_back(key, v);
      }
      put_text(h, f, v);
    };
    text(F_NAME, m.name, "path");
    text(F_LINKNAME, m.linkname, "linkpath");
    text(F_UNAME, m.uname, "uname");
    text(F_GNAME, m.gname, "gname");
    put_octal(h, F_MODE, m.mode & 07777);
    number(F_UID, m.uid, "uid", pax);
    number(F_GID, m.gid, "gid", pax);
    number(F_SIZE, size, "size", pax);
    number(F_MTIME, m.mtime, "mtime", pax);
    h[F_TYPE.off] = m.type;
    std::memcpy(h + F_MAGIC.off, POSIX_MAGIC, 8);
    if (m.ischr() || m.isblk()) {
      PaxRecords unused;
      number(F_DEVMAJOR, m.devmajor, nullptr, unused);
      number(F_DEVMINOR, m.devminor, nullptr, unused);
    } else {
      put_octal(h, F_DEVMAJOR, 0);
      put_octal(h, F_DEVMINOR, 0);
    }
    // Records collect while the header block is being filled, but must reach the stream before it,
    // so the block is put last.
    if (!pax.empty()) write_pax(pax);
  }
  put_checksum(h);
  put(h, BLOCKSIZE);
  remaining_ = size;
  pad_ = padding(uint64_t(size));
}

void Writer::write_data(const char* buf, size_t n) {
  if (int64_t(n) > remaining_) throw TarError("tar member data longer than its size");
  put(buf, n);
  remaining_ -= int64_t(n);
}

void Writer::close() {
  if (closed_) return;
  finish_member();
  static const char zeros[RECORDSIZE] = {};
  put(zeros, 2 * BLOCKSIZE);
  // offset_ already includes the two zero blocks here, so the fill brings the whole stream to a
  // multiple of RECORDSIZE.
  put(zeros, (RECORDSIZE - offset_ % RECORDSIZE) % RECORDSIZE);
  closed_ = true;
}

// ---- Reader ----

Reader::Reader(ReadFn read) : read_(std::move(read)) {}

// read_ may return fewer bytes than asked, and 0 only counts as the end; offset_ moves once all n
// bytes have arrived.
void Reader::read_exact(char* buf, size_t n, const char* what) {
  size_t got = 0;
  while (got < n) {
    size_t r = read_(buf + got, n - got);
    if (r == 0) throw TarError(std::string("unexpected end of tar stream in ") + what);
    got += r;
  }
  offset_ += n;
}

// Reads one block; at a clean end of the stream (nothing read) returns false when allowed.
bool Reader::read_block(char* block, bool allow_eof) {
  size_t got = 0;
  while (got < BLOCKSIZE) {
    size_t r = read_(block + got, BLOCKSIZE - got);
    if (r == 0) {
      if (got == 0 && allow_eof) return false;
      throw TarError(got == 0 ? "unexpected end of tar stream (no end-of-archive marker)"
                              : "unexpected end of tar stream in a header (truncated header)");
    }
    got += r;
  }
  offset_ += BLOCKSIZE;
  return true;
}

void Reader::skip(uint64_t n, const char* what) {
  char buf[65536];
  while (n > 0) {
    size_t step = size_t(std::min<uint64_t>(n, sizeof buf));
    read_exact(buf, step, what);
    n -= step;
  }
}

std::string Reader::read_meta(int64_t size, const char* what) {
  if (size < 0 || uint64_t(size) > MAX_META_SIZE)
    throw TarError(std::string("invalid header: ") + what + " of " + std::to_string(size) + " bytes is too large");
  // Grown as the data arrives, so a claimed size beyond the stream allocates nothing big.
  std::string data;
  size_t want = size_t(size);
  while (data.size() < want) {
    size_t step = std::min<size_t>(want - data.size(), size_t(1) << 20);
    size_t at = data.size();
    data.resize(at + step);
    read_exact(data.data() + at, step, what);
  }
  // Leaves the stream at a block boundary, where the next header starts.
  skip(padding(uint64_t(size)), what);
  return data;
}

size_t Reader::read_stored(char* buf, size_t n) {
  size_t step = size_t(std::min<int64_t>(stored_remaining_, int64_t(std::min<size_t>(n, size_t(1) << 30))));
  // Callers ask for at least one byte, so a step of 0 means that the stored bytes are used up.
  if (step == 0) throw TarError("invalid sparse member: data runs longer than its stored data");
  size_t r = read_(buf, step);
  if (r == 0) throw TarError("unexpected end of tar stream in member data (truncated member)");
  offset_ += r;
  stored_remaining_ -= int64_t(r);
  return r;
}

// May return fewer than n bytes; for n above 0, a result of 0 means the end of the member. A
// sparse file of 100 bytes with one run of 10 at offset 40 reads as 40 zeros, then the 10 stored
// bytes, then 50 zeros, each part from a separate call at least.
size_t Reader::read_data(char* buf, size_t n) {
  if (remaining_ <= 0 || n == 0) return 0;
  n = size_t(std::min<int64_t>(remaining_, int64_t(std::min<size_t>(n, size_t(1) << 30))));
  size_t r;
  if (sparse_.empty()) {
    r = read_stored(buf, n);
  } else {
    while (sparse_next_ < sparse_.size() && lpos_ >= sparse_[sparse_next_].first + sparse_[sparse_next_].second)
      ++sparse_next_;
    if (sparse_next_ < sparse_.size() && lpos_ >= sparse_[sparse_next_].first) {
      int64_t run_left = sparse_[sparse_next_].first + sparse_[sparse_next_].second - lpos_;
      r = read_stored(buf, size_t(std::min<int64_t>(run_left, int64_t(n))));
    } else {
      // A hole up to the next run (or the end).
      int64_t hole_end = sparse_next_ < sparse_.size() ? sparse_[sparse_next_].first : lpos_ + remaining_;
      r = size_t(std::min<int64_t>(hole_end - lpos_, int64_t(n)));
      std::memset(buf, 0, r);
    }
    lpos_ += int64_t(r);
  }
  remaining_ -= int64_t(r);
  return r;
}

void Reader::start_sparse(Member& m, SparseMap map, int64_t realsize) {
  int64_t end = 0, stored = 0;
  for (const auto& [off, len] : map) {
    // `end` starts at 0, so this refuses negative offsets as well as overlapping or unsorted runs.
    // Testing len against realsize - off avoids an overflowing sum, and disjoint runs inside the
    // file keep `stored` within realsize.
    if (off < end || len < 0 || off > realsize || len > realsize - off)
      throw TarError("invalid sparse member: bad sparse map");
    end = off + len;
    stored += len;
  }
  if (stored > stored_remaining_) throw TarError("invalid sparse member: sparse map larger than its data");
  std::erase_if(map, [](const auto& e) { return e.second == 0; });
  sparse_ = std::move(map);
  // An all-hole file still needs a (never reached) run so that reads take the sparse path.
  if (sparse_.empty()) sparse_.emplace_back(realsize, 0);
  sparse_next_ = 0;
  lpos_ = 0;
  // The caller sees a plain file of the full size. stored_remaining_ stays as it is, since it
  // counts what the archive still holds for this member.
  m.type = REGTYPE;
  m.size = realsize;
  remaining_ = realsize;
}

void Reader::skip_member_rest() {
  if (stored_remaining_ > 0) skip(uint64_t(stored_remaining_), "member data (truncated member)");
  stored_remaining_ = 0;
  remaining_ = 0;
  // read_data takes a non-empty sparse_ as the sign of a sparse member, so a map left here would
  // distort the next one.
  sparse_.clear();
  skip(pad_, "member data (truncated member)");
  pad_ = 0;
}

bool Reader::read_headers(char* h, PaxRecords& local, std::optional<std::string>& long_name,
                          std::optional<std::string>& long_link) {
  // Loops over headers that only describe a later one. Global records stay in global_ for all
  // following members, while the others go to the caller's variables for this member alone.
  for (;;) {
    read_block(h, false);
    if (all_zero(h)) {
      // End of archive: one zero block is enough (some writers stop there); a second is
      // read when present.
      done_ = true;
      return false;
    }
    // The error of an unreadable checksum field is dropped here so that the comparison below
    // reports it with the header's offset.
    int64_t stored = -1;
    try {
      stored = field_number(h, F_CHKSUM, "checksum");
    } catch (const TarError&) {
    }
    auto [u, s] = checksums(h);
    if (stored != u && stored != s) throw TarError("invalid header: bad checksum at offset " + std::to_string(offset_ - BLOCKSIZE));
    const char type = h[F_TYPE.off];
    const int64_t size = field_number(h, F_SIZE, "size");
    if (size < 0) throw TarError("invalid header: negative size");
    if (type == XHDTYPE || type == SOLARIS_XHDTYPE || type == XGLTYPE) {
      PaxRecords recs = parse_pax_records(read_meta(size, "pax header"));
      PaxRecords& into = type == XGLTYPE ? global_ : local;
      for (auto& r : recs) into.push_back(std::move(r));
      continue;
    }
    if (type == GNUTYPE_LONGNAME || type == GNUTYPE_LONGLINK) {
      std::string t = read_meta(size, "GNU long name");
      // The size of a long name normally counts its closing NUL, which must not become part of the
      // name.
      auto nul = t.find('\0');
      if (nul != std::string::npos) t.resize(nul);
      (type == GNUTYPE_LONGNAME ? long_name : long_link) = std::move(t);
      continue;
    }
    return true;
  }
}

namespace {

// The member that a (non-meta) header block describes, from its fields alone.
Member decode_header(const char* h) {
  Member m;
  const bool posix = std::memcmp(h + F_MAGIC.off, POSIX_MAGIC, 6) == 0;  // "ustar\0", any version digits
  const bool ustar_like = posix || std::memcmp(h + F_MAGIC.off, GNU_MAGIC, 8) == 0;
  m.type = h[F_TYPE.off];
  m.name = field_text(h, F_NAME);
  if (posix) {
    std::string prefix = field_text(h, F_PREFIX);
    // Only for the POSIX magic: GNU headers use this area for other things, such as the sparse
    // entries from offset 386.
    if (!prefix.empty()) m.name = prefix + "/" + m.name;
  }
  m.linkname = field_text(h, F_LINKNAME);
  m.mode = field_number(h, F_MODE, "mode") & 07777;
  m.uid = field_number(h, F_UID, "uid");
  m.gid = field_number(h, F_GID, "gid");
  m.size = field_number(h, F_SIZE, "size");
  m.mtime = field_number(h, F_MTIME, "mtime");
  if (ustar_like) {
    m.uname = field_text(h, F_UNAME);
    m.gname = field_text(h, F_GNAME);
    if (m.ischr() || m.isblk()) {
      m.devmajor = field_number(h, F_DEVMAJOR, "devmajor");
      m.devminor = field_number(h, F_DEVMINOR, "devminor");
    }
  }
  return m;
}

// Applies the member's pax records (global ones first, then its own) to its fields and keeps
// them in m.pax. An empty value deletes a key, falling back to the header's field.
void apply_pax(Member& m, const PaxRecords& global, PaxRecords local) {
  // Records act in list order, so with a global uid of 5 and the member's own uid of 7 the result
  // is 7.
  m.pax = global;
  for (auto& r : local) m.pax.push_back(std::move(r));
  for (const auto& [k, v] : m.pax) {
    if (k == "path") m.name = v.empty() ? m.name : v;
    else if (k == "linkpath") m.linkname = v.empty() ? m.linkname : v;
    else if (k == "uname") m.uname = v;
    else if (k == "gname") m.gname = v;
    else if (k == "uid" && !v.empty()) m.uid = pax_integer(v, "uid");
    else if (k == "gid" && !v.empty()) m.gid = pax_integer(v, "gid");
    else if (k == "size" && !v.empty()) m.size = pax_integer(v, "size");
    else if (k == "mtime" && !v.empty()) {
      // A time without usable seconds leaves mtime as it was, whereas a malformed uid, gid or size
      // throws.
      if (auto s = pax_seconds(v)) m.mtime = *s;
    } else if (k == "GNU.sparse.name") {
      m.name = v;
    }
  }
}

// The sparse map that the pax records give: format 0.1 (one "GNU.sparse.map" record) or
// 0.0 (repeated offset/numbytes records); an empty map for 1.0, whose map begins the data;
// none for a member that is not sparse. TarError for malformed numbers.
std::optional<Reader::SparseMap> pax_sparse_map(const Member& m) {
  const std::string* major = m.pax_get("GNU.sparse.major");
  const std::string* minor = m.pax_get("GNU.sparse.minor");
  Reader::SparseMap out;
  if (major && *major == "1" && minor && *minor == "0") return out;
  if (const std::string* map = m.pax_get("GNU.sparse.map")) {
    std::vector<int64_t> nums;
    size_t i = 0;
    // "0,10,20,5" gives the runs (0, 10) and (20, 5). Letting i reach the size makes a trailing
    // comma yield an empty number, which pax_integer refuses; an empty record yields no runs.
    while (i <= map->size() && !map->empty()) {
      size_t j = map->find(',', i);
      if (j == std::string::npos) j = map->size();
      nums.push_back(pax_integer(map->substr(i, j - i), "GNU.sparse.map"));
      i = j + 1;
    }
    if (nums.size() % 2) throw TarError("invalid pax header: odd GNU.sparse.map");
    for (size_t k = 0; k < nums.size(); k += 2) out.emplace_back(nums[k], nums[k + 1]);
    return out;
  }
  if (!m.pax_get("GNU.sparse.offset")) return std::nullopt;
  int64_t off = -1;  // none yet
  // Format 0.0 repeats its keys, so their order matters and pax_get, which finds only the last,
  // cannot serve. Each numbytes uses up the offset before it; -1 marks none, as 0 is a valid
  // offset.
  for (const auto& [k, v] : m.pax) {
    if (k == "GNU.sparse.offset") off = pax_integer(v, "GNU.sparse.offset");
    if (k == "GNU.sparse.numbytes") {
      if (off < 0) throw TarError("invalid pax header: GNU.sparse.numbytes without offset");
      out.emplace_back(off, pax_integer(v, "GNU.sparse.numbytes"));
      off = -1;
    }
  }
  return out;
}

}  // namespace

// Extension blocks are not part of the member's size, so they are read as headers, before next
// sets the data counters. Entries take 24 bytes: 4 from offset 386 end at 482 and 21 from 0 end at
// 504, just where the flags stand.
int64_t Reader::read_gnu_sparse_map(const char* h, SparseMap& map) {
  // 4 map entries in the header, further ones in extension blocks that come before the data.
  auto entries = [&](const char* block, size_t at, int count) {
    for (int i = 0; i < count; ++i) {
      Field off{at + size_t(i) * 24, 12}, len{at + size_t(i) * 24 + 12, 12};
      if (block[off.off] == '\0') break;
      // A chain of extension blocks announces no count, so this bounds the memory it can take.
      if (map.size() >= 1000000) throw TarError("invalid sparse member: too many entries");
      map.emplace_back(field_number(block, off, "sparse offset"), field_number(block, len, "sparse length"));
    }
  };
  entries(h, 386, 4);
  int64_t realsize = field_number(h, Field{483, 12}, "sparse real size");
  if (h[GNU_ISEXTENDED] != '\0') {
    Block ext;
    do {
      read_block(ext, false);
      entries(ext, 0, 21);
    } while (ext[GNU_EXT_ISEXTENDED] != '\0');
  }
  return realsize;
}

void Reader::read_sparse_map(SparseMap& map) {
  // Decimal lines (count, then offset and length pairs), padded to a block.
  int64_t line_bytes = 0;
  auto number = [&]() {
    std::string t;
    char c;
    for (;;) {
      // This map is part of the member's stored data, so it goes through read_stored, which lowers
      // stored_remaining_ to what is left for the runs.
      read_stored(&c, 1);
      ++line_bytes;
      if (c == '\n') break;
      if (t.size() > 20) throw TarError("invalid sparse member: bad map");
      t += c;
    }
    return pax_integer(t, "sparse map");
  };
  int64_t count = number();
  if (count > 1000000) throw TarError("invalid sparse member: too many entries");
  for (int64_t k = 0; k < count; ++k) {
    int64_t off = number();
    int64_t len = number();
    map.emplace_back(off, len);
  }
  uint64_t pad = padding(uint64_t(line_bytes));
  if (int64_t(pad) > stored_remaining_) throw TarError("invalid sparse member: bad map");
  char zeros[BLOCKSIZE];
  while (pad > 0) pad -= read_stored(zeros, pad);
}

std::optional<Member> Reader::next() {
  if (done_) return std::nullopt;
  skip_member_rest();

  PaxRecords local;
  std::optional<std::string> long_name, long_link;
  Block h;
  if (!read_headers(h, local, long_name, long_link)) return std::nullopt;

  Member m = decode_header(h);
  SparseMap gnu_map;
  int64_t gnu_realsize = 0;
  // Must come straight after the header block, as extension blocks stand between it and the data.
  if (m.type == GNUTYPE_SPARSE) gnu_realsize = read_gnu_sparse_map(h, gnu_map);
  // Later sources override earlier ones: the header's field, then a GNU long name, then pax
  // records.
  if (long_name) m.name = *long_name;
  if (long_link) m.linkname = *long_link;
  apply_pax(m, global_, std::move(local));

  std::optional<SparseMap> pax_map = pax_sparse_map(m);
  const std::string* realsize = m.pax_get("GNU.sparse.realsize");
  if (!realsize) realsize = m.pax_get("GNU.sparse.size");
  if (pax_map && !realsize) throw TarError("invalid pax header: sparse member without its real size");
  // Old archives mark a directory only by the final "/", so this waits until the name is settled,
  // and before the slashes are removed.
  if (m.type == AREGTYPE && m.name.ends_with("/")) m.type = DIRTYPE;
  if (m.isdir())
    while (m.name.size() > 1 && m.name.ends_with("/")) m.name.pop_back();

  // Only regular files and kinds unknown to us have data blocks; for the others the
  // size field is not a data length.
  bool has_data = std::string_view("123456").find(m.type) == std::string_view::npos;
  // A hard link may carry its target's size; taking that as data would swallow the headers that
  // follow.
  if (!has_data) m.size = 0;
  remaining_ = m.size;
  stored_remaining_ = m.size;
  // Taken from the stored size, so it must precede start_sparse, which replaces m.size with the
  // full one.
  pad_ = padding(uint64_t(m.size));
  if (m.type == GNUTYPE_SPARSE) {
    start_sparse(m, std::move(gnu_map), gnu_realsize);
  } else if (pax_map && m.isreg()) {
    const std::string* major = m.pax_get("GNU.sparse.major");
    // An empty map in the older formats is simply a file without data, so the version is tested
    // again. The map must be read before start_sparse, which compares the runs with the stored
    // bytes left after it.
    if (pax_map->empty() && major && *major == "1") read_sparse_map(*pax_map);
    start_sparse(m, std::move(*pax_map), pax_integer(*realsize, "GNU.sparse.realsize"));
  }
  return m;
}

}  // namespace zelk::tar
