/*
 * Checks the parsers for search terms and object ids and the byte search of the debug commands
 * against fixed tables. The search cases feed small objects in order to one searcher and compare
 * the exact text returned for each object, so a change to spacing, counting or quoting of the
 * finding lines fails here.
 */
#include "zelk/archiver/debug_cmds.h"

#include <gtest/gtest.h>

#include "zelk/helpers/parseformat.h"

namespace zelk {
namespace {

// An id of 32 equal bytes; for 'a' (0x61) the hex form is "61" repeated 32 times.
std::string id(char c) { return std::string(32, c); }
std::string hex_id(char c) { return bin_to_hex(id(c)); }

TEST(SearchTerm, Forms) {
  struct Case {
    const char* term;
    std::optional<std::string> bytes;
  } cases[] = {
      {"hex:616263", "abc"}, {"hex:00FF", std::string("\0\xff", 2)}, {"str:caf\xc3\xa9", "caf\xc3\xa9"},
      {"str:a", "a"},        {"hex:", std::nullopt},                 {"str:", std::nullopt},
      {"hex:abc", std::nullopt}, {"hex:zz", std::nullopt},            {"616263", std::nullopt},
      {"str:\xff", std::nullopt},  // not encodable as UTF-8
  };
  // Rejected forms are an empty value, an odd number of digits, a non-hex digit, a missing prefix
  // and invalid UTF-8; the expected "\0\xff" needs its explicit length because of the leading zero
  // byte.
  for (const auto& c : cases) EXPECT_EQ(parse_search_term(c.term), c.bytes) << c.term;
}

TEST(ObjectId, OnlyExactly64HexDigits) {
  EXPECT_EQ(parse_object_id(std::string(64, 'a')), std::string(32, '\xaa'));
  EXPECT_EQ(parse_object_id(std::string(64, 'A')), std::string(32, '\xaa'));
  // 62 and 66 digits are well-formed hex but give 31 and 33 bytes; the last one has the right
  // length and one bad digit.
  for (const std::string& bad : {std::string(), std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g"})
    EXPECT_FALSE(parse_object_id(bad).has_value()) << bad;
}

// `findings` runs parallel to `objects`: entry i is the whole output of feed() for object i, empty
// when nothing is found.
struct SearchCase {
  const char* what;
  std::string term;
  std::vector<std::string> objects;
  std::vector<std::string> findings;  // per object
};

TEST(ObjectSearch, FindingsTable) {
  const std::string A = hex_id('a'), B = hex_id('b');
  std::string x40(40, 'x');
  // The number after '#' counts the occurrences inside the object, while the context shown is that
  // of the first: "a.a" gives #2 with nothing before and ".a" after. A boundary line carries both
  // ids instead of a count.
  SearchCase cases[] = {
      {"one byte: inside only, counted", "a", {"..a.", "a.a"},
       {"0 " + A + " #1: 2e2e 61 2e == b'..' b'a' b'.'\n", "1 " + B + " #2:  61 2e61 == b'' b'a' b'.a'\n"}},
      {"split across two objects", "ABCD", {"12AB", "CD34"},
       {"", "1 " + A + " | " + B + ": 3132 41424344 3334 == b'12' b'ABCD' b'34'\n"}},
      {"at offset 5: five bytes before it", "QQ", {"01234QQ"},
       {"0 " + A + " #1: 3031323334 5151  == b'01234' b'QQ' b''\n"}},
      {"context is at most 32 bytes each side", "Z", {x40 + "Z" + x40},
       {"0 " + A + " #1: " + bin_to_hex(std::string(32, 'x')) + " 5a " + bin_to_hex(std::string(32, 'x')) +
        " == b'" + std::string(32, 'x') + "' b'Z' b'" + std::string(32, 'x') + "'\n"}},
      // The previous object holds the term itself and the start of a second one: the boundary
      // finding is the occurrence that crosses into this object.
      {"boundary finding crosses the boundary", "ABC", {"xxABCxxAB", "Cyy"},
       {"0 " + A + " #1: 7878 414243 78784142 == b'xx' b'ABC' b'xxAB'\n",
        "1 " + A + " | " + B + ": 78784142437878 414243 7979 == b'xxABCxx' b'ABC' b'yy'\n"}},
      {"quotes and escapes in literals", "'", {"a\t'\"\\"},
       {"0 " + A + " #1: 6109 27 225c == b'a\\t' b\"'\" b'\"\\\\'\n"}},
  };
  for (const auto& c : cases) {
    // A new searcher for each case, since feed() remembers the previous object and would otherwise
    // find matches across two cases.
    ObjectSearch s(c.term);
    for (size_t i = 0; i < c.objects.size(); ++i)
      EXPECT_EQ(s.feed(i, id(static_cast<char>('a' + i)), c.objects[i]), c.findings[i]) << c.what;
  }
}

}  // namespace
}  // namespace zelk
