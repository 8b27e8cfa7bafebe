#include "zelk/helpers/repr.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.v), c.want);
}

}  // namespace
}  // namespace zelk
