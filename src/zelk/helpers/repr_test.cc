/*
 * Checks the printable forms of values against literal expectations, then checks the shortened
 * form against the full one. The prefix test derives its expectation from repr itself, so it
 * relies on the table test for the correctness of the text and adds only that the cut falls on the
 * right character.
 */
#include "zelk/helpers/repr.h"

#include <gtest/gtest.h>

#include <limits>

#include "zelk/helpers/text.h"

namespace zelk {
namespace {

// Several rows sit on either side of a rule: 1e15 and 1e16, or 0.0001 and 1e-05, straddle the
// switch to scientific notation. The bytes ed a0 80 would encode a surrogate, which is not valid
// UTF-8, so each byte is escaped by itself.
TEST(Repr, Table) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value("abc"), "'abc'"},
      {Value("it's"), "\"it's\""},
      {Value("it's \"q\""), "'it\\'s \"q\"'"},
      {Value("a\\b\t\n\r"), "'a\\\\b\\t\\n\\r'"},
      {Value("\x01\x7f"), "'\\x01\\x7f'"},
      {Value("\xc3\xa4"), "'\xc3\xa4'"},
      {Value("\xc2\x85"), "'\\x85'"},
      {Value("\xe2\x80\x8b"), "'\\u200b'"},
      {Value("a\xff"), "'a\\udcff'"},
      {Value(Bytes("a'\x00\xff")), "b\"a'\\x00\\xff\""},
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(-5), "-5"},
      {Value(1.0), "1.0"},
      {Value(1e-05), "1e-05"},
      {Value(1e16), "1e+16"},
      {Value(1e15), "1000000000000000.0"},
      {Value(0.0001), "0.0001"},
      {Value(0.1), "0.1"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(-2.5), "-2.5"},
      {Value(123.456), "123.456"},
      {Value(Value::List{Value(1), Value("x")}), "[1, 'x']"},
      {Value(Value::Map{{Value("k"), Value(Value())}}), "{'k': None}"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(-0.0), "-0.0"},
      {Value(5e-324), "5e-324"},
      {Value(1e22), "1e+22"},
      {Value(9999999999999998.0), "9999999999999998.0"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value("\xf0\x9f\x98\x80\xe2\x80\xa8\xef\xbb\xbf"), "'\xf0\x9f\x98\x80\\u2028\\ufeff'"},
      {Value("\xf3\xa0\x80\x81"), "'\\U000e0001'"},
      {Value("\xed\xa0\x80"), "'\\udced\\udca0\\udc80'"},
      {Value(Bytes("\\\t\n\r")), "b'\\\\\\t\\n\\r'"},
  };
  // `want` is a C string and ends at its first NUL, which works because repr writes a NUL byte as
  // the four characters \x00.
  for (const auto& c : cases) EXPECT_EQ(repr(c.v), c.want);
}

// repr_head gives exactly the first characters of repr, whatever the value holds, and stops
// building once it has them (a reply of many megabytes costs only what is shown).
TEST(Repr, HeadIsThePrefixOfTheWholeForm) {
  Value::Map m;
  m.emplace_back(Value("k'ey"), Value(Value::List{Value(1.5), Value(), Value(true)}));
  // The explicit length 5 is needed because the literal starts with a NUL. The key holds both
  // quote kinds, so its single quote has to be escaped.
  m.emplace_back(Value(Bytes(std::string("\x00\xff'\"q", 5))), Value("caf\xc3\xa9 \xf0\x9f\x98\x80 \xff"));
  const Value values[] = {
      Value(Value::List(50, Value("text with \xc3\xa9 and 'quote'"))),
      Value(Bytes(std::string(300, '\x07'))),
      Value(std::move(m)),
      Value(Value::List{Value(Value::List(40, Value(Bytes("b\"b")))), Value(-7)}),
      Value(42),
  };
  for (const Value& v : values) {
    std::string whole = repr(v);
    // 0 must give an empty string, and 100000 exceeds the length of each form here, so the whole
    // of it must come back.
    for (size_t n : {0, 1, 2, 7, 50, 128, 100000}) {
      std::string expected;
      size_t pos = 0;
      for (size_t k = 0; k < n && pos < whole.size(); ++k) {
        size_t at = pos;
        next_code_point(whole, pos);
        expected += whole.substr(at, pos - at);
      }
      EXPECT_EQ(repr_head(v, n), expected) << whole.substr(0, 40) << " " << n;
    }
  }
  // With 4 characters wanted the building stops at 20 bytes, inside the first of the million
  // elements.
  Value::List huge(1000000, Value(Bytes(std::string(64, 'x'))));
  EXPECT_EQ(repr_head(Value(std::move(huge)), 4), "[b'x");
}

TEST(Repr, AsciiAndStr) {
  EXPECT_EQ(ascii(Value("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\xff")), "'\\xe4\\u20ac\\U0001f600\\udcff'");
  EXPECT_EQ(ascii(Value(Value::List{Value("\xc3\xa4"), Value(1)})), "['\\xe4', 1]");
  EXPECT_EQ(str(Value("it's \xff")), "it's \xff");
  EXPECT_EQ(str(Value(1.0)), "1.0");
  EXPECT_EQ(str(Value(Bytes("x"))), "b'x'");
  EXPECT_EQ(str(Value()), "None");
}

}  // namespace
}  // namespace zelk
