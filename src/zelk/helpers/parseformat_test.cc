/*
 * Pins down the exact results and error texts of the string encoders, size and option parsers,
 * text validators and display formatters. Most tests run a table of inputs through one function,
 * naming the input in the failure output so that a broken row can be found. Rejections go through
 * expect_failure, which compares the whole message, so rewording an error in the helpers means
 * changing the matching row here. The tests share no state and can run in any order.
 */
#include "zelk/helpers/parseformat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "zelk/constants.h"

namespace zelk {
namespace {

// Runs f and checks that it fails with kind E and exactly `msg`.
template <class E>
void expect_failure(const std::function<void()>& f, const std::string& msg, const std::string& what) {
  // The more specific handler must stand first, as C++ takes the first one that matches; with
  // Error ahead of it, a correct failure would be reported as the wrong kind. ADD_FAILURE does not
  // throw, so a table loop goes on to its next row after a miss.
  try {
    f();
    ADD_FAILURE() << what << ": no failure";
  } catch (const E& e) {
    EXPECT_EQ(e.get_message(), msg) << what;
  } catch (const Error& e) {
    ADD_FAILURE() << what << ": wrong kind " << e.name() << ": " << e.get_message();
  }
}
void expect_arg_error(const std::function<void()>& f, const std::string& msg, const std::string& what) {
  // E appears in none of the parameters, so it cannot be deduced and has to be named at the call.
  expect_failure<ArgumentTypeError>(f, msg, what);
}

TEST(Encoding, TextToJsonAndHex) {
  Value clean = text_to_json("path", "dir/é");
  ASSERT_EQ(clean.as_map().size(), 1u);
  EXPECT_EQ(clean.as_map()[0].second.as_str(), "dir/é");
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one escape, not as a byte and the letter b.
  Value dirty = text_to_json("path", "a\xff" "b");
  ASSERT_EQ(dirty.as_map().size(), 2u);
  EXPECT_EQ(dirty.as_map()[0].first.as_str(), "path");
  EXPECT_EQ(dirty.as_map()[0].second.as_str(), "a?b");
  EXPECT_EQ(dirty.as_map()[1].first.as_str(), "path_b64");
  // The lossy "a?b" is paired with the base64 of the raw bytes 61 ff 62, so the original path can
  // still be recovered.
  EXPECT_EQ(dirty.as_map()[1].second.as_str(), "Yf9i");
  // The length is given because the first byte is NUL, and a plain C string would end there.
  EXPECT_EQ(bin_to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
  // The lone c3 becomes one "?" and the parenthesis after it survives; the cut-off sequence e2 82
  // gives one "?" for each of its bytes.
  EXPECT_EQ(remove_surrogates("x\xc3(\xe2\x82"), "x?(??");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(*safe_encode(std::string("a\xff")), "a\xff");
  EXPECT_FALSE(safe_encode(std::nullopt));
}

TEST(Encoding, HexToBin) {
  EXPECT_EQ(hex_to_bin("007fFF"), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(hex_to_bin(""), std::string());
  // Odd lengths fail ("0", " 00"), and so does an even length with a non-digit ("0g", "0x00"):
  // neither blanks nor a prefix are skipped.
  for (const char* bad : {"0", "0g", "g0", " 00", "0x00"}) EXPECT_EQ(hex_to_bin(bad), std::nullopt) << bad;
  EXPECT_EQ(hex_digit_value('a'), 10);
  // '/' is the character just before '0' in ASCII, so this checks the lower edge of the digit
  // range.
  EXPECT_EQ(hex_digit_value('/'), -1);
}

TEST(Encoding, JoinCmd) {
  // A single quote cannot appear inside single quotes, so the quoting closes, adds the quote in
  // double quotes and opens again. The empty argument becomes '' because it would otherwise vanish
  // from the command line.
  EXPECT_EQ(join_cmd({"a b", "it's", ""}), "'a b' 'it'\"'\"'s' ''");
  EXPECT_EQ(join_cmd({"zelk", "create", "--comment=x", "/srv/a@b%c+d,e:f_g-h.i"}),
            "zelk create --comment=x /srv/a@b%c+d,e:f_g-h.i");
  EXPECT_EQ(join_cmd({"$HOME", "a;b", "é"}), "'$HOME' 'a;b' 'é'");
  // The flag decides whether an invalid byte is replaced by "?" or passed through unchanged; the
  // word is quoted either way.
  EXPECT_EQ(join_cmd({"a\xff"}, true), "'a?'");
  EXPECT_EQ(join_cmd({"a\xff"}, false), "'a\xff'");
}

TEST(Encoding, EvalEscapes) {
  // C++ consumes one level of backslashes, so the function sees \x41 and \101, both the letter A
  // (hex 41 and octal 101 are 65). The é typed directly must come through like the escaped one.
  EXPECT_EQ(eval_escapes("\\n\\t\\x41\\u00e9é\\101\\\\"), "\n\tAééA\\");
  EXPECT_EQ(eval_escapes("\\0"), std::string(1, '\0'));
  // An unknown escape keeps its backslash, while the malformed ones below throw: too few digits, a
  // lone backslash at the end, and a code point above U+10FFFF.
  EXPECT_EQ(eval_escapes("\\q"), "\\q");
  EXPECT_EQ(eval_escapes("\\U0001F600"), "\xF0\x9F\x98\x80");
  for (const char* bad : {"\\x4", "ab\\", "\\u12", "\\U00110000"}) EXPECT_THROW(eval_escapes(bad), ValueError) << bad;
}

TEST(Sizes, FormatFileSize) {
  struct Case {
    double v;
    bool sign, iec;
    const char* out;
  } cases[] = {
      {999, false, false, "999 B"},         {1000, false, false, "1.00 kB"},
      {999999, false, false, "1.00 MB"},    {1536, false, true, "1.50 KiB"},
      {-1500, false, false, "-1.50 kB"},    {0, false, false, "0 B"},
      {1500, true, false, "+1.50 kB"},      {0, true, false, "0 B"},
      {1023, false, true, "1023 B"},        {1e30, false, false, "1000000.00 YB"},
      {1234567890, false, false, "1.23 GB"}, {-999, true, false, "-999 B"},
  };
  // The unit is chosen with rounding in mind: 999999 is 999.999 kB, which would print as 1000.00
  // kB, so it moves up to 1.00 MB. Past YB there is no larger unit, so 1e30 prints as a million
  // YB. Plain bytes get no decimals, and zero gets no plus sign even when one is asked for.
  for (const auto& c : cases) EXPECT_EQ(format_file_size(c.v, 2, c.sign, c.iec), c.out) << c.v;
  EXPECT_EQ(format_file_size(1234567, 3), "1.235 MB");
}

TEST(Sizes, ParseFileSize) {
  struct Case {
    const char* in;
    int64_t out;
  } good[] = {{"1.5K", 1500}, {"100", 100}, {"1.7T", 1700000000000}, {"10M", 10000000},
              {"2G", 2000000000}, {"1P", 1000000000000000}, {"0.5", 0}, {"1e3", 1000}};
  // Suffixes are decimal multiples, and a fraction of a byte is dropped, so "0.5" gives 0.
  for (const auto& c : good) EXPECT_EQ(parse_file_size(c.in), c.out) << c.in;
  // The last two inputs are well-formed but too large: 1e400 exceeds a double, and 99999999999P is
  // about 1e26, beyond int64_t.
  for (const char* bad : {"", "10k", "K", "inf", "nanM", "1.5.3", "12B", "1e400", "99999999999P"})
    EXPECT_THROW(parse_file_size(bad), ValueError) << bad;
  // The minimum is inclusive: 10M passes and 9.9M does not. Text that is no size at all fails with
  // ValueError instead of the quota message.
  EXPECT_EQ(parse_storage_quota("10M"), 10000000);
  expect_arg_error([] { parse_storage_quota("9.9M"); }, "quota is too small (9.9M). At least 10M are required.",
                   "quota");
  EXPECT_THROW(parse_storage_quota("lots"), ValueError);
}

TEST(OptionParsers, PositiveIntAndInterval) {
  EXPECT_EQ(positive_int_validator("5"), 5);
  EXPECT_EQ(positive_int_validator(" 1_000 "), 1000);
  // Integers below 1 give ArgumentTypeError, while text that is no integer, or one too large for
  // int64_t, gives ValueError.
  expect_arg_error([] { positive_int_validator("0"); }, "A positive integer is required: 0", "0");
  expect_arg_error([] { positive_int_validator("-3"); }, "A positive integer is required: -3", "-3");
  EXPECT_THROW(positive_int_validator("x"), ValueError);
  EXPECT_THROW(positive_int_validator("99999999999999999999"), ValueError);

  struct Case {
    const char* in;
    int64_t hours;
  } good[] = {{"2w", 336}, {"1H", 1}, {"3d", 72}, {"1m", 744}, {"2y", 17520},
                     // the largest counts whose hours still fit
                     {"9223372036854775807H", INT64_MAX},
                     {"1052896351239129y", INT64_C(1052896351239129) * 8760}};
  // A month counts as 31 days (31 * 24 = 744) and a year as 365 (2 * 8760 = 17520).
  for (const auto& c : good) EXPECT_EQ(interval(c.in), c.hours) << c.in;
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"0d", "Unexpected interval number \"0\": expected an integer greater than 0"},
      {"-1d", "Unexpected interval number \"-1\": expected an integer greater than 0"},
      {"1.5d", "Unexpected interval number \"1.5\": expected an integer greater than 0"},
      {"d", "Unexpected interval number \"\": expected an integer greater than 0"},
      {"5x", "Unexpected interval time unit \"x\": expected one of ['H', 'd', 'w', 'm', 'y']"},
      {"5h", "Unexpected interval time unit \"h\": expected one of ['H', 'd', 'w', 'm', 'y']"},
      {"5é", "Unexpected interval time unit \"é\": expected one of ['H', 'd', 'w', 'm', 'y']"},
      // one past the range, in the count and in the hours
      {"9223372036854775808H", "Unexpected interval number \"9223372036854775808\": expected an integer greater than 0"},
      {"1052896351239130y", "Unexpected interval number \"1052896351239130\": expected an integer greater than 0"},
  };
  // The unit is the last character, not the last byte, so the two-byte é is reported whole. Units
  // are case-sensitive: "H" is accepted and "h" is not.
  for (const auto& c : bad) expect_arg_error([&] { interval(c.in); }, c.msg, c.in);
  EXPECT_THROW(interval(""), ValueError);
}

TEST(OptionParsers, ChunkerParams) {
  // Four bare numbers are read as buzhash parameters in the order minimum, maximum, mask, window
  // size. The algorithm name may be left out, written in any case or surrounded by blanks.
  ChunkerParams a = parse_chunker_params("19,23,21,4095");
  EXPECT_EQ(a, parse_chunker_params("buzhash,19,23,21,4095"));
  EXPECT_EQ(a, parse_chunker_params(" BuzHash,19,23,21,4095 "));
  EXPECT_EQ(a, parse_chunker_params("default"));
  EXPECT_EQ(a, default_chunker_params());
  EXPECT_EQ(items_chunker_params(), parse_chunker_params("buzhash,15,19,17,4095"));
  EXPECT_EQ(a, ChunkerParams("19,23,21,4095"));
  EXPECT_THROW(ChunkerParams("fixed,63"), ValueError);
  EXPECT_EQ(a.algo, "buzhash");
  EXPECT_EQ(a.window_size, 4095);
  ChunkerParams f = parse_chunker_params("fixed,4194304");
  EXPECT_EQ(f.algo, "fixed");
  EXPECT_EQ(f.block_size, 4194304);
  EXPECT_EQ(f.header_size, 0);
  EXPECT_EQ(parse_chunker_params("fixed,4096,512").header_size, 512);
  ChunkerParams x = parse_chunker_params("fail,4096,rrrE");
  EXPECT_EQ(x.algo, "fail");
  EXPECT_EQ(x.block_size, 4096);
  EXPECT_EQ(x.fail_map, "rrrE");
  Value fv = f.to_value();
  const auto& l = fv.as_list();
  // ASSERT stops the test here, since the indexing below needs the elements. The header size is
  // listed even though the input left it out, hence three entries.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].as_str(), "fixed");
  EXPECT_EQ(l[1].as_int(), 4194304);
  EXPECT_EQ(a.to_value().as_list().size(), 5u);

  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {"buzhash,19,23,24,4095", "required: chunk_min <= chunk_mask <= chunk_max"},
      {"5,23,10,4095", "min. chunk size exponent must not be less than 6 (2^6 = 64B min. chunk size)"},
      {"10,24,12,4095", "max. chunk size exponent must not be more than 23 (2^23 = 8MiB max. chunk size)"},
      {"19,23,21,0", "window_size must not be less than 1"},
      {"fixed,63", "block_size must not be less than 64 Bytes"},
      {"fixed,20971480", "block_size and header_size must not exceed MAX_DATA_SIZE [20971479]"},
      {"fixed,4096,20971480", "block_size and header_size must not exceed MAX_DATA_SIZE [20971479]"},
      {"fixed,4096,-1", "header_size must not be negative"},
      {"foo", "invalid chunker params"},
      {"", "invalid chunker params"},
      {"default,1", "invalid chunker params"},
      {"buzhash,19,23,21", "invalid literal for int() with base 10: 'buzhash'"},
      {"fixed", "invalid chunker params"},
      {"19,23,x,4095", "invalid literal for int() with base 10: 'x'"},
  };
  // "buzhash,19,23,21" has four fields, so it is taken for the bare form and fails on its first
  // number rather than as a bad field count.
  for (const auto& c : bad) expect_failure<ValueError>([&] { parse_chunker_params(c.in); }, c.msg, c.in);
}

TEST(OptionParsers, FilesCacheModeSortByAndMarkers) {
  struct Case {
    const char* in;
    const char* out;
  } good[] = {{"size,ctime,inode", "cis"}, {" mtime,size ", "ms"}, {"disabled", "d"}, {"rechunk,ctime", "cr"},
              {"inode,mtime,size,size", "ims"}, {"size", "s"}};
  // The result holds one letter per word, sorted and without duplicates: "inode,mtime,size,size"
  // becomes "ims".
  for (const auto& c : good) EXPECT_EQ(FilesCacheMode(c.in), c.out) << c.in;
  EXPECT_EQ(FilesCacheMode(FILES_CACHE_MODE_UI_DEFAULT), "cis");
  const std::string list_msg = "cache mode must be a comma-separated list of: ctime,disabled,inode,mtime,rechunk,size";
  const std::string short_msg = "cache mode short must be one of: cis,ims,cs,ms,cr,mr,d,s";
  // Known words in a combination that is not allowed give the short message; an unknown word gives
  // the list message. Blanks are trimmed only at the outer ends, so " size" after a comma is
  // unknown.
  expect_failure<ValueError>([] { FilesCacheMode("ctime,mtime"); }, short_msg, "ctime,mtime");
  expect_failure<ValueError>([] { FilesCacheMode("ctime,size,disabled"); }, short_msg, "with disabled");
  expect_failure<ValueError>([] { FilesCacheMode("ctime, size"); }, list_msg, "blank");
  expect_failure<ValueError>([] { FilesCacheMode("foo"); }, list_msg, "foo");

  EXPECT_EQ(SortBySpec("timestamp,name"), "ts,name");
  EXPECT_EQ(SortBySpec("id"), "id");
  // The two blanks in the message are its own separator and the one that belongs to the key " id".
  expect_failure<ValueError>([] { SortBySpec("name, id"); }, "Invalid sort key:  id", "blank");
  expect_failure<ValueError>([] { SortBySpec("size"); }, "Invalid sort key: size", "size");

  for (const char* ok : {"7d", "12m", "0d"}) EXPECT_EQ(relative_time_marker_validator(ok), ok);
  for (const char* bad : {"7", "d", "7dd", "1y", "-1d", " 7d", "7d\n", ""})
    expect_arg_error([&] { relative_time_marker_validator(bad); },
                     std::string("Invalid relative time marker used: ") + bad, bad);
}

TEST(TextValidators, ArchiveNamesAndComments) {
  const auto& an = archivename_validator();
  std::string n200(200, 'a');
  EXPECT_EQ(an(n200), n200);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";  // limits count characters, not bytes
  EXPECT_EQ(an(wide), wide);
  EXPECT_EQ(an("host-{now}"), "host-{now}");
  std::string n201(201, 'a');
  struct Bad {
    // These are std::string rather than const char* so that the row with an embedded NUL keeps its
    // full length.
    std::string in;
    std::string reason;
  } bad[] = {
      {n201, "[length > 200]"},
      {"", "[length < 1]"},
      {"name ", "[leading or trailing blanks detected]"},
      {" name", "[leading or trailing blanks detected]"},
      {"a/b", "[invalid chars detected matching \"/\\\"<|>?*\"]"},
      {"a*b", "[invalid chars detected matching \"/\\\"<|>?*\"]"},
      {"a\tb", "[invalid control chars detected]"},
      {std::string("a\0b", 3), "[invalid control chars detected]"},
      {"a\xff" "b", "[contains non-unicode characters]"},
  };
  for (const auto& c : bad)
    expect_arg_error([&] { an(c.in); }, "Invalid archive name: \"" + c.in + "\" " + c.reason, c.in);

  const auto& cv = comment_validator();
  EXPECT_EQ(cv(std::string(10000, 'x')), std::string(10000, 'x'));
  // Comments may contain line feeds and end in a blank, both of which archive names refuse; NUL is
  // refused in both.
  EXPECT_EQ(cv("two\nlines "), "two\nlines ");
  expect_arg_error([&] { cv(std::string(10001, 'x')); },
                   "Invalid comment: \"" + std::string(10001, 'x') + "\" [length > 10000]", "long");
  expect_arg_error([&] { cv(std::string("a\0", 2)); },
                   "Invalid comment: \"" + std::string("a\0", 2) + "\" [invalid control chars detected]", "nul");

  auto custom = text_validator("label", 5, 2, "", "#", false);
  EXPECT_EQ(custom(" ab "), " ab ");
  // "a#" meets the minimum length of 2, so the forbidden character is what fails.
  expect_arg_error([&] { custom("a#"); }, "Invalid label: \"a#\" [invalid chars detected matching \"#\"]", "#");
  expect_arg_error([&] { custom("a"); }, "Invalid label: \"a\" [length < 2]", "short");
}

TEST(Display, EllipsisAndWidths) {
  // Three cells go to the dots, and the other seven are split into two at the front and five at
  // the end. Text is kept whole and padded only up to width minus 3, so seven letters stay and
  // eight are cut.
  EXPECT_EQ(ellipsis_truncate("abcdefghijklmnopqrst", 10), "ab...pqrst");
  EXPECT_EQ(ellipsis_truncate("abcdefg", 10), "abcdefg   ");
  EXPECT_EQ(ellipsis_truncate("abcdefgh", 10), "ab...defgh");
  EXPECT_EQ(ellipsis_truncate("abcdefghi", 11), "ab...defghi");
  EXPECT_EQ(ellipsis_truncate("anything", 5), "...  ");
  // The dots are never shortened, so the result can be wider than the requested width.
  EXPECT_EQ(ellipsis_truncate("anything", 2), "...");
  EXPECT_EQ(ellipsis_truncate("", 8), "        ");
  // Double-width characters count two cells.
  EXPECT_EQ(swidth_slice("日本語", 3), "日");
  // A negative width takes cells from the end. A wide character is not split, so an odd budget
  // leaves one cell unused.
  EXPECT_EQ(swidth_slice("日本語", -4), "本語");
  EXPECT_EQ(swidth_slice("abc", 0), "");
  // The five cells at the end hold only two wide characters, so the result is 9 cells wide and is
  // not padded to 10.
  EXPECT_EQ(ellipsis_truncate("日本語日本語日本語", 10), "日...本語");
}

TEST(Display, SmallHelpers) {
  EXPECT_EQ(file_status(S_IFREG | 0644), "A");
  EXPECT_EQ(file_status(S_IFDIR | 0755), "d");
  EXPECT_EQ(file_status(S_IFBLK), "b");
  EXPECT_EQ(file_status(S_IFCHR), "c");
  EXPECT_EQ(file_status(S_IFLNK), "s");
  EXPECT_EQ(file_status(S_IFIFO), "f");
  EXPECT_EQ(file_status(S_IFSOCK), "?");

  // The set-id and sticky letters are lowercase over an x and uppercase without one.
  struct ModeCase {
    // 64 bits wide because one row sets bit 40, which must not disturb the type or permission
    // letters.
    int64_t mode;
    const char* text;
  } modes[] = {
      {S_IFREG | 0644, "-rw-r--r--"},   {S_IFDIR | 01755, "drwxr-xr-t"}, {S_IFDIR | 01754, "drwxr-xr-T"},
      {S_IFREG | 04755, "-rwsr-xr-x"},  {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 02710, "-rwx--s---"},
      {S_IFREG | 02700, "-rwx--S---"},  {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFCHR | 0600, "crw-------"},
      {S_IFBLK | 0660, "brw-rw----"},   {S_IFIFO | 0644, "prw-r--r--"},  {S_IFSOCK | 0755, "srwxr-xr-x"},
      {0644, "?rw-r--r--"},             {int64_t(S_IFREG) | (int64_t(1) << 40), "----------"},
  };
  for (const auto& c : modes) EXPECT_EQ(mode_text(c.mode), c.text) << std::oct << c.mode;

  // Names are padded to 36 columns (4 letters + 32 blanks) before the separating blank; the longer
  // name below is not cut, so its date starts right at index 40.
  EXPECT_EQ(format_archive("name", utc_time(0), std::string("\x01\xab", 2)),
            "name" + std::string(32, ' ') + " Thu, 1970-01-01 00:00:00 +0000 [01ab]");
  EXPECT_EQ(format_archive(std::string(40, 'n'), utc_time(0), "").substr(40, 6), " Thu, ");

  // Blanks are dropped only around commas, and empty items disappear; a blank at the very start
  // stays, as the next check shows.
  EXPECT_EQ(parse_stringified_list("a, b ,,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parse_stringified_list(" a"), (std::vector<std::string>{" a"}));
  EXPECT_TRUE(parse_stringified_list("").empty());

  std::vector<std::string> lines = {"  x  ", "", "# c", " # d", "y", "   "};
  EXPECT_EQ(clean_lines(lines), (std::vector<std::string>{"x", "y"}));
  // Only the left strip is turned off. " # d" then no longer starts with "#" and is kept, while
  // the line of blanks is still emptied from the right and dropped.
  EXPECT_EQ(clean_lines(lines, Strip::none()), (std::vector<std::string>{"  x", " # d", "y"}));
  EXPECT_EQ(clean_lines(lines, Strip::whitespace(), Strip::whitespace(), false, false),
            (std::vector<std::string>{"x", "", "# c", "# d", "y", ""}));
  EXPECT_EQ(clean_lines({"--a--"}, Strip::of("-"), Strip::none()), (std::vector<std::string>{"a--"}));
}

TEST(Sizes, FileSizeFormatSpec) {
  FileSize s{1500, false};
  EXPECT_EQ(s.str(), "1.50 kB");
  // The alignment applies to the finished text: the 7 characters of "1.50 kB" get 3 blanks in
  // front.
  EXPECT_EQ(s.format(">10"), "   1.50 kB");
  EXPECT_EQ((FileSize{1536, true}).to_format_arg().custom(""), "1.50 KiB");
}

}  // namespace
}  // namespace zelk
