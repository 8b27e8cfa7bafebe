/*
 * Runs the text helpers over byte strings with fixed expected results, covering decoding, slicing,
 * padding, order and stripping. Much of the input is malformed UTF-8, since each bad byte has to
 * count as one code point and come back unchanged.
 */
#include "zelk/helpers/text.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(Text, CodePointsUnderSurrogateEscapes) {
  // One row feeds all the checks in the loop: the expected code points also give the length and
  // the validity, and encoding them has to restore the input.
  struct Case {
    std::string in;
    std::vector<uint32_t> cps;
    std::string shown;  // remove_surrogates / display_form
  } cases[] = {
      {"", {}, ""},
      {"ab", {'a', 'b'}, "ab"},
      {"\xc3\xa4", {0xE4}, "\xc3\xa4"},
      {"\xe2\x82\xac", {0x20AC}, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", {0x1F600}, "\xf0\x9f\x98\x80"},
      {"a\xff" "b", {'a', 0xDCFF, 'b'}, "a?b"},
      {"\x80", {0xDC80}, "?"},
      {"\xc3", {0xDCC3}, "?"},                              // truncated at the end
      {"\xe2\x82" "A", {0xDCE2, 0xDC82, 'A'}, "??A"},         // truncated before ASCII
      {"\xc0\xaf", {0xDCC0, 0xDCAF}, "??"},                   // overlong
      {"\xe0\x80\xaf", {0xDCE0, 0xDC80, 0xDCAF}, "???"},      // overlong 3-byte
      {"\xed\xa0\x80", {0xDCED, 0xDCA0, 0xDC80}, "???"},      // encoded surrogate
      {"\xf4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}, "????"},  // above U+10FFFF
      {"\xf5\x80", {0xDCF5, 0xDC80}, "??"},
      {std::string("\x00" "a", 2), {0, 'a'}, std::string("\x00" "a", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_code_points(c.in), c.cps) << c.in;
    EXPECT_EQ(cp_length(c.in), c.cps.size()) << c.in;
    EXPECT_EQ(encode_code_points(c.cps), c.in) << c.in;
    bool valid = true;
    // A row is valid exactly when none of its expected code points is an escape, so the table
    // needs no flag of its own.
    for (uint32_t cp : c.cps) valid = valid && !is_surrogate_escape(cp);
    EXPECT_EQ(is_valid_utf8(c.in), valid) << c.in;
    EXPECT_EQ(remove_surrogates(c.in), c.shown) << c.in;
    EXPECT_EQ(display_form(c.in), remove_surrogates(c.in));
  }
}

TEST(Text, EveryByteStringRoundTrips) {
  std::string all;
  // In rising order no lead byte is followed by a continuation byte, so 0x80 to 0xFF all take the
  // escape path; the sequences appended next add the well-formed path.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  all += "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(encode_code_points(decode_code_points(all)), all);
}

TEST(Text, SlicingNeverSplitsACharacter) {
  // The five code points start at bytes 0, 1, 3, 4 and 8, and the text is 9 bytes long.
  std::string s = "a\xc3\xa4\xff\xf0\x9f\x98\x80z";  // a, ä, invalid byte, emoji, z
  EXPECT_EQ(cp_offset(s, 0), 0u);
  EXPECT_EQ(cp_offset(s, 2), 3u);
  EXPECT_EQ(cp_offset(s, 3), 4u);
  EXPECT_EQ(cp_offset(s, 4), 8u);
  EXPECT_EQ(cp_offset(s, 99), s.size());
  EXPECT_EQ(cp_prefix(s, 2), "a\xc3\xa4");
  EXPECT_EQ(cp_prefix(s, 0), "");
  EXPECT_EQ(cp_prefix(s, 99), s);
  EXPECT_EQ(cp_slice(s, 2, 2), "\xff\xf0\x9f\x98\x80");
  EXPECT_EQ(cp_slice(s, 3), "\xf0\x9f\x98\x80z");
  // Starting past the fifth code point lands at the end of the text and gives an empty slice.
  EXPECT_EQ(cp_slice(s, 9, 1), "");
  // A truncated sequence is one character per byte.
  EXPECT_EQ(cp_prefix("\xe2\x82x", 1), "\xe2");
}

TEST(Text, PaddingCountsCodePoints) {
  // The two-byte character counts as one, so two fills are needed to reach width 3.
  EXPECT_EQ(pad_text("\xc3\xa4", 3, '<'), "\xc3\xa4  ");
  EXPECT_EQ(pad_text("\xc3\xa4", 3, '>'), "  \xc3\xa4");
  // Three fills are missing: 3 / 2 puts one on the left and leaves two for the right.
  EXPECT_EQ(pad_text("ab", 5, '^', '*'), "*ab**");
  // The fill is a code point, written here as two bytes, and the invalid byte FF takes up one
  // position.
  EXPECT_EQ(pad_text("\xff", 2, '<', 0xE4), "\xff\xc3\xa4");
  EXPECT_EQ(pad_text("abc", 2, '<'), "abc");
}

TEST(Text, CodePointOrder) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"a", "b", -1},
      {"a", "a", 0},
      {"a", "ab", -1},
      {"B", "a", -1},
      {"\xef\xbf\xbd", "\xf0\x9f\x98\x80", -1},  // U+FFFD before U+1F600
      {"\xff", "\xef\xbf\xbd", -1},              // U+DCFF before U+FFFD though 0xFF > 0xEF
      {"\xed\x9f\xbf", "\x80", -1},              // U+D7FF before U+DC80
      {"z", "\x80", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_code_points(c.a, c.b), c.want) << c.a << " " << c.b;
    // Swapping the arguments has to flip the sign, while the equal row stays at 0.
    EXPECT_EQ(compare_code_points(c.b, c.a), -c.want);
  }
}

TEST(Strip, BothEndsOneEndAndTheBlankSets) {
  // `both`, `left` and `right` are what strip, lstrip and rstrip return for the same input. The
  // row with NUL bytes gives its length explicitly, as a view made from the bare literal would end
  // at the first NUL.
  struct {
    std::string_view in;
    std::string_view chars;
    std::string_view both, left, right;
  } cases[] = {
      {" \t\n\v\f\ra b\r\n", kAsciiBlanks, "a b", "a b\r\n", " \t\n\v\f\ra b"},
      {"", kAsciiBlanks, "", "", ""},
      {" \t ", kAsciiBlanks, "", "", ""},
      {"\x1c x \x1f", kAsciiBlanks, "\x1c x \x1f", "\x1c x \x1f", "\x1c x \x1f"},
      {"\x1c x \x1f", kStrBlanks, "x", "x \x1f", "\x1c x"},
      {"\n x\t", " \t\r", "\n x", "\n x\t", "\n x"},
      {std::string_view("\0a\0", 3), kAsciiBlanks, std::string_view("\0a\0", 3), std::string_view("\0a\0", 3),
       std::string_view("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in, c.chars), c.both) << c.in;
    EXPECT_EQ(lstrip(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(rstrip(c.in, c.chars), c.right) << c.in;
  }
}

}  // namespace
}  // namespace zelk
