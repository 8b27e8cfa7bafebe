/*
 * Checks the tar reader and writer against each other, against fixed header bytes and against
 * installed tar programs. The in-memory tests build an archive as a string, either through the
 * writer or from hand-made header blocks that need their checksums filled in last, and feed it
 * back through a callback that cuts large reads short. The peer tests pass archives through a
 * temporary directory and skip themselves when neither tool is found. Block numbers matter
 * throughout: a header takes one 512-byte block and its data starts in the next, so tests find or
 * patch bytes by block index plus field offset.
 */
#include "zelk/helpers/tar.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelk::tar {
namespace {

namespace fs = std::filesystem;

// Sizes come from the paired data, so callers leave Member::size alone. For a member that is not a
// regular file the size is forced to 0 and its data string is ignored.
std::string write_tar(Format fmt, const std::vector<std::pair<Member, std::string>>& members) {
  std::string out;
  Writer w([&](const char* b, size_t n) { out.append(b, n); }, fmt);
  for (const auto& [m, data] : members) {
    Member mm = m;
    mm.size = mm.isreg() ? int64_t(data.size()) : 0;
    w.add(mm);
    if (mm.isreg()) w.write_data(data.data(), data.size());
  }
  // Without close() the string would lack the last member's padding and the end-of-archive blocks,
  // and the reader would reject it.
  w.close();
  return out;
}

// The returned function keeps a reference to `data`, so the string must outlive the reader. The
// position sits behind a shared_ptr because a std::function may be copied, and copies must go on
// from the same place.
ReadFn reader_of(const std::string& data, size_t piece = 7) {
  auto pos = std::make_shared<size_t>(0);
  // Short reads on purpose: the reader must not assume whole blocks per call.
  return [&data, pos, piece](char* buf, size_t n) {
    // At the end of the data the last term is 0, so k is 0, which is how a ReadFn reports the end.
    // Since k is capped by what is left, the subtraction cannot wrap.
    size_t k = std::min({n, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Collects every member with its full data, and lets a TarError through to the caller. A temporary
// archive may be passed directly, because it lives until the call returns.
std::vector<std::pair<Member, std::string>> read_all(const std::string& data) {
  Reader r(reader_of(data, 997));
  std::vector<std::pair<Member, std::string>> out;
  while (auto m = r.next()) {
    std::string content;
    // 333 does not divide 512, so a member's data is asked for across block borders: the second
    // read wants bytes 333 to 665.
    char buf[333];
    while (size_t n = r.read_data(buf, sizeof buf)) content.append(buf, n);
    out.emplace_back(*m, content);
  }
  return out;
}

// The other fields keep their Member defaults: mode 0644, and zero for the ids, size and mtime.
Member member(std::string name, char type = REGTYPE) {
  Member m;
  m.name = std::move(name);
  m.type = type;
  return m;
}

std::string header_block(const std::string& data, size_t index) { return data.substr(index * BLOCKSIZE, BLOCKSIZE); }

// Fixes the checksum of the header at block `index` after a test changed it.
void fix_checksum(std::string& data, size_t index) {
  char* h = data.data() + index * BLOCKSIZE;
  // The tar checksum counts its own eight bytes as spaces, so they are blanked before summing.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < BLOCKSIZE; ++i) sum += static_cast<unsigned char>(h[i]);
  // Six digits and a NUL take seven bytes, and the eighth stays a space. Six digits are enough:
  // the largest possible sum is 512 * 255 = 130560, which is 377000 in octal.
  snprintf(h + 148, 8, "%06o", sum);
}

// The cases sit on both sides of the switch to exponent form: 0.0001 stays decimal while 5e-05
// does not. The long value loses its last digits because doubles near 1.7e9 lie about 2.4e-7
// apart.
TEST(TarFormat, FloatTextIsShortestRoundTrip) {
  EXPECT_EQ(pax_time(1500000000), "1.5");
  EXPECT_EQ(pax_time(0), "0.0");
  EXPECT_EQ(pax_time(1000000000), "1.0");
  EXPECT_EQ(pax_time(1), "1e-09");
  EXPECT_EQ(pax_time(50000), "5e-05");
  EXPECT_EQ(pax_time(100000), "0.0001");
  EXPECT_EQ(pax_time(1700000000123456789), "1700000000.1234567");
  EXPECT_EQ(pax_time(-1500000000), "-1.5");
  EXPECT_EQ(float_text(1e16), "1e+16");
}

// Around the value a record has a space, "path=" and a newline, 7 bytes. A 90-byte value gives 97,
// plus two digits 99. A 91-byte value gives 98, plus two digits 100, which needs a third digit and
// so becomes 101.
TEST(TarFormat, PaxRecordLengthCountsItsOwnDigits) {
  // With 90 bytes of value the record is 99 bytes; with 91 it would be 100 without the
  // length's third digit, so it is 101.
  for (auto [value_len, text] : {std::pair<size_t, const char*>{90, "99 path="}, {91, "101 path="}}) {
    Member m = member("p");
    m.pax = {{"path", std::string(value_len, 'p')}};
    std::string t = write_tar(Format::PAX, {{m, ""}});
    size_t len = std::string_view(text).size() + value_len + 1;
    // Block 0 is the pax header itself, so the records start at block 1.
    std::string data = t.substr(BLOCKSIZE, len);
    EXPECT_EQ(data.substr(0, std::string_view(text).size()), text);
    EXPECT_EQ(data.back(), '\n');
    EXPECT_EQ(parse_pax_records(data), (PaxRecords{{"path", std::string(value_len, 'p')}}));
  }
}

TEST(TarFormat, GnuHeaderKnownAnswer) {
  Member m = member("a.txt");
  m.mode = 0100644;  // only the permission bits are written
  m.uid = 1000;
  m.gid = 100;
  m.mtime = 1600000000;
  m.uname = "user";
  m.gname = "grp";
  std::string t = write_tar(Format::GNU, {{m, "hello"}});
  // A header, one data block and two end blocks make 2048 bytes, and close() fills them up to one
  // record of 10240.
  ASSERT_EQ(t.size(), RECORDSIZE);
  std::string h = header_block(t, 0);
  EXPECT_EQ(h.substr(0, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(h.substr(100, 8), std::string("0000644\0", 8));
  // 1000 is 1750 in octal, padded with zeros to seven digits and ended by a NUL.
  EXPECT_EQ(h.substr(108, 8), std::string("0001750\0", 8));
  EXPECT_EQ(h.substr(124, 12), std::string("00000000005\0", 12));
  EXPECT_EQ(h.substr(136, 12), std::string("13727410000\0", 12));
  EXPECT_EQ(h.substr(156, 1), "0");
  // GNU fills the magic and version fields with "ustar", two spaces and a NUL, where POSIX ustar
  // has "ustar", a NUL and "00".
  EXPECT_EQ(h.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(h.substr(265, 5), std::string("user\0", 5));
  EXPECT_EQ(t.substr(BLOCKSIZE, 5), "hello");
  // The rest of the record: padding and the two end blocks, all zero.
  EXPECT_EQ(t.find_first_not_of('\0', BLOCKSIZE + 5), std::string::npos);
}

// Every member kind with names and numbers that need the formats' extensions.
std::vector<std::pair<Member, std::string>> extension_members() {
  std::vector<std::pair<Member, std::string>> ms;
  Member f = member("short");
  f.mtime = 1234567890;
  f.uid = 0x7fffffff;     // above 7 octal digits: base-256 (GNU) or a pax record
  f.gid = 8 * 2097152;    // exactly 8^8
  ms.push_back({f, "data"});
  // Fills the 100-byte name field exactly, leaving no room for a NUL, so the reader must stop at
  // the field's end.
  ms.push_back({member(std::string(100, 'n')), "exact"});
  // 301 bytes, and the part after the slash is itself over 100, so splitting it between the ustar
  // prefix and name fields cannot help.
  ms.push_back({member(std::string(150, 'a') + "/" + std::string(150, 'b')), "long"});
  ms.push_back({member("bad\xff\xfe name"), "raw bytes"});
  Member old = member("old");
  // A negative number has no plain octal form, so this needs base-256 in GNU and a record in pax.
  old.mtime = -86400 * 365;  // before 1970
  ms.push_back({old, ""});
  Member d = member("dir", DIRTYPE);
  d.mode = 0755;
  ms.push_back({d, ""});
  Member s = member("sym", SYMTYPE);
  // Over the 100-byte link field, so the target needs the long-link or pax route, separately from
  // the name.
  s.linkname = std::string(300, 't');
  ms.push_back({s, ""});
  Member l = member("hard", LNKTYPE);
  l.linkname = "short";
  ms.push_back({l, ""});
  Member c = member("chr", CHRTYPE);
  c.devmajor = 4;
  c.devminor = 64;
  ms.push_back({c, ""});
  Member b = member("blk", BLKTYPE);
  b.devmajor = 8;
  b.devminor = 1;
  ms.push_back({b, ""});
  ms.push_back({member("fifo", FIFOTYPE), ""});
  Member u = member("owner");
  u.uname = std::string("\xc3\xa9t\xc3\xa9", 5);
  u.gname = std::string(40, 'g');  // over the 32-byte field: pax only
  ms.push_back({u, "x"});
  return ms;
}

TEST(TarFormat, RoundTripBothFormats) {
  for (Format fmt : {Format::GNU, Format::PAX}) {
    SCOPED_TRACE(fmt == Format::GNU ? "GNU" : "PAX");
    auto in = extension_members();
    std::string t = write_tar(fmt, in);
    EXPECT_EQ(t.size() % RECORDSIZE, 0u);
    auto out = read_all(t);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      const Member& a = in[i].first;
      const Member& b = out[i].first;
      SCOPED_TRACE(a.name.substr(0, 20));
      EXPECT_EQ(b.name, a.name);
      EXPECT_EQ(b.linkname, a.linkname);
      EXPECT_EQ(b.type, a.type);
      // The writer stores only the low 12 bits, so the expected mode is masked the same way.
      EXPECT_EQ(b.mode, a.mode & 07777);
      EXPECT_EQ(b.uid, a.uid);
      EXPECT_EQ(b.gid, a.gid);
      EXPECT_EQ(b.mtime, a.mtime);
      EXPECT_EQ(b.uname, a.uname);
      if (fmt == Format::PAX || a.gname.size() <= 32) { EXPECT_EQ(b.gname, a.gname); }
      EXPECT_EQ(b.devmajor, a.devmajor);
      EXPECT_EQ(b.devminor, a.devminor);
      EXPECT_EQ(out[i].second, in[i].second);
      if (fmt == Format::GNU) { EXPECT_TRUE(b.pax.empty()); }
    }
  }
}

// The last value holds "=" and a newline, so the parser must end the key at the first "=" and
// trust the record's length, not search for a line end. Comparing the vectors checks the order of
// the records too.
TEST(TarFormat, PaxRecordsOfTheCallerComeBack) {
  Member m = member("f");
  m.pax = {{"atime", "1.25"}, {"mtime", "1.5"}, {"ZELK.item.version", "1"}, {"ZELK.item.meta", "a=b==\n"}};
  auto out = read_all(write_tar(Format::PAX, {{m, "1"}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first.pax, m.pax);
  // Member::mtime was left at 0, so the 1 can only come from the "1.5" record, with its fraction
  // dropped.
  EXPECT_EQ(out[0].first.mtime, 1);
  EXPECT_EQ(*out[0].first.pax_get("ZELK.item.meta"), "a=b==\n");
  // GNU writes no pax records at all.
  std::string g = write_tar(Format::GNU, {{m, "1"}});
  EXPECT_EQ(g.find("ZELK"), std::string::npos);
}

TEST(TarFormat, WriterRefusesWrongDataLength) {
  std::string out;
  Writer w([&](const char* b, size_t n) { out.append(b, n); }, Format::GNU);
  Member m = member("f");
  m.size = 3;
  w.add(m);
  EXPECT_THROW(w.write_data("abcd", 4), TarError);
  // The refused call must not use up any of the three bytes, or this write would throw as well. It
  // leaves one byte owed, which is why close() then fails.
  w.write_data("ab", 2);
  EXPECT_THROW(w.close(), TarError);
}

// Headers made by hand: forms that other writers produce.
std::string raw_header(const std::string& name, char type, const std::string& magic, int64_t size,
                       const std::string& prefix = "") {
  // The checksum field stays zero here, so the block is not valid until fix_checksum has run on
  // it. The name is cut at 100 bytes, but magic and prefix are copied whole, so callers must keep
  // them within 8 and 155 bytes.
  std::string h(BLOCKSIZE, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  snprintf(h.data() + 100, 8, "%07o", 0644);
  snprintf(h.data() + 108, 8, "%07o", 1);
  snprintf(h.data() + 116, 8, "%07o", 2);
  // Eleven digits and a NUL fill the field, so the largest size that fits is 077777777777.
  snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  snprintf(h.data() + 136, 12, "%011o", 1000);
  h[156] = type;
  std::memcpy(h.data() + 257, magic.data(), magic.size());
  std::memcpy(h.data() + 345, prefix.data(), prefix.size());
  return h;
}

// Rounds up to whole blocks: 3 bytes become 512, 512 stay 512, and empty data stays empty.
std::string padded(std::string data) {
  data.resize((data.size() + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE, '\0');
  return data;
}

// `headers` lists the block indexes of the headers, counting data blocks too. Call it after the
// last change to a header, since a later edit makes the sum stale. It also appends the two zero
// blocks of the end marker.
std::string with_checksums(std::string t, std::initializer_list<size_t> headers) {
  for (size_t i : headers) fix_checksum(t, i);
  return t + std::string(2 * BLOCKSIZE, '\0');
}

TEST(TarFormat, ReadsOlderAndForeignForms) {
  // The literal is split because "\000" in one piece would be read as a single octal escape.
  std::string ustar_magic("ustar\0" "00", 8);
  // ustar with a prefix, V7 (no magic, type NUL, a directory as a name with "/"), Solaris
  // 'X' extended header, a global pax header applying to later members.
  std::string t = raw_header("name", REGTYPE, ustar_magic, 3, "pre/fix") + padded("abc") +
                  raw_header("v7file", AREGTYPE, "", 2) + padded("xy") + raw_header("v7dir/", AREGTYPE, "", 0);
  // The leading 16 counts the whole record, its own two digits and the newline included.
  std::string xrec = "16 path=solaris\n";
  t += raw_header("ignored", SOLARIS_XHDTYPE, ustar_magic, int64_t(xrec.size())) + padded(xrec);
  t += raw_header("ignored", REGTYPE, ustar_magic, 0);
  std::string grec = "12 uname=gu\n";
  t += raw_header("g", XGLTYPE, ustar_magic, int64_t(grec.size())) + padded(grec);
  t += raw_header("after-global", DIRTYPE, ustar_magic, 0);
  // Blocks 1, 3, 6 and 9 hold data, which leaves these seven as headers. Two of them are extension
  // headers, so five members come out.
  t = with_checksums(t, {0, 2, 4, 5, 7, 8, 10});
  auto out = read_all(t);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].first.name, "pre/fix/name");
  EXPECT_EQ(out[0].second, "abc");
  EXPECT_EQ(out[1].first.name, "v7file");
  EXPECT_TRUE(out[1].first.isreg());
  EXPECT_EQ(out[1].second, "xy");
  EXPECT_EQ(out[2].first.name, "v7dir");
  EXPECT_TRUE(out[2].first.isdir());
  EXPECT_EQ(out[3].first.name, "solaris");
  EXPECT_EQ(out[4].first.name, "after-global");
  EXPECT_EQ(out[4].first.uname, "gu");
  // The global record sets only uname, so the uid still comes from the header's own field.
  EXPECT_EQ(out[4].first.uid, 1);
}

// If the reader believed the 5000, it would skip ten blocks and swallow the header of "next".
TEST(TarFormat, NonDataMembersIgnoreTheirSizeField) {
  // A hard link whose header claims a size: no data blocks follow it.
  std::string t = raw_header("link", LNKTYPE, std::string("ustar\0" "00", 8), 5000) +
                  raw_header("next", REGTYPE, std::string("ustar\0" "00", 8), 1) + padded("z");
  t = with_checksums(t, {0, 1});
  auto out = read_all(t);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first.size, 0);
  EXPECT_EQ(out[1].first.name, "next");
  EXPECT_EQ(out[1].second, "z");
}

TEST(TarFormat, Base256NumbersAreRead) {
  std::string h = raw_header("big", REGTYPE, std::string("ustar  \0", 8), 0);
  // uid 2^40 in base-256; mtime -2 (two's complement).
  std::string uid(8, '\0');
  // The top bit of the first byte marks a base-256 number instead of octal digits.
  uid[0] = char(0x80);
  uid[2] = 1;  // byte 2 of 7 value bytes: 2^(8*5)
  std::memcpy(h.data() + 108, uid.data(), 8);
  // Twelve 0xff bytes are -1 in two's complement, and lowering the last to 0xfe makes -2.
  std::string mt(12, char(0xff));
  mt[11] = char(0xfe);
  std::memcpy(h.data() + 136, mt.data(), 12);
  auto out = read_all(with_checksums(h, {0}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first.uid, int64_t(1) << 40);
  EXPECT_EQ(out[0].first.mtime, -2);
}

// Streams a reader must refuse with a TarError (never a crash or a huge allocation).
TEST(TarFormat, BadStreamsAreClearErrors) {
  std::string magic("ustar\0" "00", 8);
  std::string good = with_checksums(raw_header("f", REGTYPE, magic, 3) + padded("abc"), {0});
  std::string bad_sum = good;
  // Changed after the checksum was computed, so the sum is now one too low.
  bad_sum[0] = 'g';
  // Claims almost 8 GiB with no data behind it, so the reader must find the end of the stream
  // without first allocating the claimed size.
  std::string huge = with_checksums(raw_header("f", REGTYPE, magic, 077777777777), {0});
  std::string huge_pax = with_checksums(raw_header("p", XHDTYPE, magic, 077777777777), {0});
  // The record says 99 bytes but has 10.
  std::string long_rec = "99 path=x\n";
  std::string pax_over = with_checksums(raw_header("p", XHDTYPE, magic, int64_t(long_rec.size())) + padded(long_rec) +
                                            raw_header("f", REGTYPE, magic, 0),
                                        {0, 2});
  std::string bad_num = raw_header("f", REGTYPE, magic, 0);
  // Byte 110 lies in the uid field. The checksum is computed afterwards, so the bad digit is what
  // gets reported and not the sum.
  bad_num[110] = '9';
  bad_num = with_checksums(bad_num, {0});
  // The length 9 is right, so only the value is at fault.
  std::string bad_pax_size = "9 size=x\n";
  std::string pax_num = with_checksums(raw_header("p", XHDTYPE, magic, int64_t(bad_pax_size.size())) +
                                           padded(bad_pax_size) + raw_header("f", REGTYPE, magic, 0),
                                       {0, 2});
  // `good` is a header, a data block and two end blocks. The cuts leave part of a header, then a
  // header with 2 of its 3 data bytes, then a whole member with no end marker.
  struct Case {
    const char* what;
    std::string data;
    const char* message;
  } cases[] = {
      {"empty stream", "", "no end-of-archive marker"},
      {"truncated header", good.substr(0, 300), "truncated header"},
      {"bad checksum", bad_sum, "bad checksum"},
      {"member longer than the stream", good.substr(0, BLOCKSIZE + 2), "truncated member"},
      {"no end-of-archive marker", good.substr(0, 2 * BLOCKSIZE), "no end-of-archive marker"},
      {"absurd member size", huge, "truncated member"},
      {"absurd pax header size", huge_pax, "too large"},
      {"pax record longer than its header", pax_over, "record longer"},
      {"non-octal digit", bad_num, "bad number"},
      {"non-numeric pax size", pax_num, "bad size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      read_all(c.data);
      ADD_FAILURE() << "no error";
    } catch (const TarError& e) {
      // The message is checked as well, so a stream refused for some other reason does not pass.
      EXPECT_NE(e.get_message().find(c.message), std::string::npos) << e.get_message();
    }
  }
}

// ---- peers: GNU tar and bsdtar read what we write and write what we read ----

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zelk-tar-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

bool have(const char* prog) { return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0; }

// Returns the command's exit code, or -1 when it did not exit normally, so a comparison with 0
// fails in both cases.
int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a content
// mismatch.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(TarPeers, GnuTarAndBsdtarExtractWhatWeWrite) {
  std::vector<std::string> tools;
  if (have("tar")) tools.push_back("tar");
  if (have("bsdtar")) tools.push_back("bsdtar");
  if (tools.empty()) GTEST_SKIP() << "neither tar nor bsdtar is installed";
  std::string long_dir = std::string(120, 'd');
  std::string long_file = long_dir + "/" + std::string(200, 'f');
  std::string raw_name = std::string("raw\xff", 4);
  for (Format fmt : {Format::GNU, Format::PAX}) {
    Member d = member(long_dir, DIRTYPE);
    d.mode = 0755;
    Member f = member(long_file);
    f.mtime = 1500000000;
    f.mode = 0640;
    Member r = member(raw_name);
    Member s = member("link", SYMTYPE);
    s.linkname = long_file;
    Member h = member("hard", LNKTYPE);
    h.linkname = long_file;
    // The order matters for extraction: the directory comes before its file, and the hard link
    // after the file it points to.
    std::string t = write_tar(fmt, {{d, ""}, {f, "content"}, {r, "raw"}, {s, ""}, {h, ""}});
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool + (fmt == Format::GNU ? " GNU" : " PAX"));
      TempDir dir;
      { std::ofstream(dir.path + "/x.tar", std::ios::binary) << t; }
      fs::create_directory(dir.path + "/out");
      ASSERT_EQ(sh("cd " + dir.path + "/out && " + tool + " -xf ../x.tar"), 0);
      std::string base = dir.path + "/out/";
      EXPECT_EQ(slurp(base + long_file), "content");
      EXPECT_EQ(slurp(base + raw_name), "raw");
      EXPECT_EQ(fs::read_symlink(base + "link").string(), long_file);
      EXPECT_EQ(fs::hard_link_count(base + "hard"), 2u);
      EXPECT_EQ(fs::last_write_time(base + long_file).time_since_epoch().count() != 0, true);
      // 0640 has no bits that the common umask 022 would clear, so it holds whether or not the
      // tool applies the umask.
      EXPECT_EQ(fs::status(base + long_file).permissions(), fs::perms(0640));
    }
  }
}

TEST(TarPeers, WeReadWhatGnuTarAndBsdtarWrite) {
  TempDir dir;
  std::string src = dir.path + "/src";
  std::string long_name = std::string(130, 'l') + "/" + std::string(180, 'm');
  fs::create_directories(src + "/" + std::string(130, 'l'));
  { std::ofstream(src + "/" + long_name) << "long"; }
  { std::ofstream(src + "/plain") << "plain data"; }
  fs::create_symlink("plain", src + "/sym");
  fs::create_hard_link(src + "/plain", src + "/hard");
  // The ustar and v7 commands name just the short files, because the last part of the long name is
  // 180 bytes and does not fit their 100-byte name field.
  struct Cmd {
    const char* tool;
    std::string line;
  } cmds[] = {
      {"tar", "tar --format=gnu -cf ../gnu.tar ."},      {"tar", "tar --format=posix -cf ../posix.tar ."},
      {"tar", "tar --format=ustar -cf ../ustar.tar plain sym hard"},
      {"tar", "tar --format=v7 -cf ../v7.tar plain sym hard"},
      {"bsdtar", "bsdtar --format=pax -cf ../bsd.tar ."}, {"bsdtar", "bsdtar --format=ustar -cf ../bsdu.tar plain sym hard"},
  };
  int ran = 0;
  for (const auto& c : cmds) {
    if (!have(c.tool)) continue;
    SCOPED_TRACE(c.line);
    ASSERT_EQ(sh("cd " + src + " && " + c.line + " 2>/dev/null"), 0);
    // Takes the archive's name out of the command: the text after "../" up to the next space, such
    // as "gnu.tar".
    std::string file = c.line.substr(c.line.find("../") + 3);
    file = file.substr(0, file.find(' '));
    std::string t = slurp(dir.path + "/" + file);
    std::map<std::string, std::pair<Member, std::string>> by_name;
    for (auto& [m, data] : read_all(t)) {
      // Archiving "." stores names as "./plain", while the commands that list files store "plain";
      // both end up under the same key.
      std::string n = m.name.starts_with("./") ? m.name.substr(2) : m.name;
      by_name[n] = {m, data};
    }
    ASSERT_TRUE(by_name.count("plain"));
    // These references stay valid although later lookups may insert, since std::map does not move
    // its elements.
    const auto& a = by_name["plain"];
    const auto& b = by_name["hard"];
    // The second name of a linked pair is the link member, whichever comes first.
    EXPECT_TRUE(a.first.islnk() != b.first.islnk());
    // The data is stored once, with the regular member, so the content is taken from whichever of
    // the two is not the link.
    EXPECT_EQ(a.first.islnk() ? b.second : a.second, "plain data");
    EXPECT_TRUE(by_name["sym"].first.issym());
    EXPECT_EQ(by_name["sym"].first.linkname, "plain");
    if (c.line.ends_with(" .")) { EXPECT_EQ(by_name[long_name].second, "long"); }
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "neither tar nor bsdtar is installed";
}

TEST(TarPeers, SparseMembersReadAsTheirFiles) {
  TempDir dir;
  std::string src = dir.path + "/src";
  fs::create_directories(src);
  // Data, a 3 MiB hole, data, a hole up to the end.
  std::string a(70000, 'a'), b(5000, 'b');
  {
    std::ofstream f(src + "/sp", std::ios::binary);
    f << a;
    // Seeking past the end before writing leaves a gap that reads as zeros, and the file system
    // may store it as a hole.
    f.seekp(70000 + (3 << 20));
    f << b;
  }
  fs::resize_file(src + "/sp", 8 << 20);
  // Reading the file normally turns its holes into zeros, which is what the reader must return for
  // each sparse format.
  std::string want = slurp(src + "/sp");
  { std::ofstream(src + "/holes-only", std::ios::binary); }
  // A file with no data at all is the edge case: its full size must still come back, made of
  // nothing but zeros.
  fs::resize_file(src + "/holes-only", 1 << 20);
  const char* cmds[] = {
      "tar --sparse --format=gnu -cf ../t.tar sp holes-only",
      "tar --sparse --format=posix --sparse-version=0.0 -cf ../t.tar sp holes-only",
      "tar --sparse --format=posix --sparse-version=0.1 -cf ../t.tar sp holes-only",
      "tar --sparse --format=posix --sparse-version=1.0 -cf ../t.tar sp holes-only",
      "bsdtar -cf ../t.tar sp holes-only",
  };
  int ran = 0;
  for (const char* c : cmds) {
    std::string tool = std::string(c).substr(0, std::string(c).find(' '));
    if (!have(tool.c_str())) continue;
    SCOPED_TRACE(c);
    ASSERT_EQ(sh("cd " + src + " && " + c + " 2>/dev/null"), 0);
    auto out = read_all(slurp(dir.path + "/t.tar"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first.name, "sp");
    EXPECT_TRUE(out[0].first.isreg());
    EXPECT_EQ(out[0].first.size, int64_t(want.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
    EXPECT_TRUE(out[0].second == want);
    EXPECT_EQ(out[1].first.name, "holes-only");
    EXPECT_EQ(out[1].second, std::string(1 << 20, '\0'));
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "neither tar nor bsdtar is installed";
}

}  // namespace
}  // namespace zelk::tar
