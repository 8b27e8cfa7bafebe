#include "zelk/helpers/repr.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelk {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(repr(c.v), c.want);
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
