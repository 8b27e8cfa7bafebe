/*
 * Pins the exact bytes of the JSON writer, since other programs read its output. Tables cover
 * quoting and scalars, one shared nested sample is written in both layouts, and the last tests
 * check the sort order and the values that must be refused. json_document_ordered is not called
 * here.
 */
#include "zelk/helpers/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelk/helpers/errors.h"

namespace zelk {
namespace {

TEST(Json, QuoteTable) {
  // The input is a std::string so that the case with a NUL byte can carry its length of 4. "a\xff"
  // and "b" are separate literals because the hex escape would otherwise swallow the "b". ED A0 80
  // would encode a surrogate, which UTF-8 forbids, so each of its bytes is escaped on its own.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      {"\xc3\xa4", "\"\\u00e4\""},
      {"\xe2\x82\xac", "\"\\u20ac\""},
      {"\xef\xbf\xbf", "\"\\uffff\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
      {"a\xff" "b", "\"a\\udcffb\""},
      {"\xc3", "\"\\udcc3\""},
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.want) << c.in;
}

TEST(Json, ScalarsTable) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value(1e-05), "1e-05"},
      {Value(1e16), "1e+16"},
      {Value(0.1), "0.1"},
      {Value(-0.0), "-0.0"},
      {Value(1.5e300), "1.5e+300"},
      {Value(std::numeric_limits<double>::infinity()), "Infinity"},
      {Value(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Value(std::nan("")), "NaN"},
  };
  // A scalar has no layout, so both writers must agree.
  for (const auto& c : cases) {
    EXPECT_EQ(json_line(c.v), c.want);
    EXPECT_EQ(json_document(c.v), c.want);
  }
}

// Keys are out of order at both levels, and the list holds an empty list and an empty map.
Value::Map sample() {
  return Value::Map{
      {Value("type"), Value("log_message")},
      {Value("time"), Value(1700000000.25)},
      {Value("b"), Value(Value::List{Value(1), Value("\xc3\xa4"), Value(Value::List{}), Value(Value::Map{})})},
      {Value("a"), Value(Value::Map{{Value("z"), Value()}, {Value("\xc3\xa4"), Value(true)}, {Value("Z"), Value(2)}})},
  };
}

TEST(Json, LineKeepsInsertionOrder) {
  EXPECT_EQ(json_line(Value(sample())),
            "{\"type\": \"log_message\", \"time\": 1700000000.25, \"b\": [1, \"\\u00e4\", [], {}], "
            "\"a\": {\"z\": null, \"\\u00e4\": true, \"Z\": 2}}");
}

// The inner keys show code point order: "Z" is 5A, "z" is 7A and "ä" is E4. Empty containers stay
// on one line.
TEST(Json, DocumentSortsEveryLevelAndIndents) {
  EXPECT_EQ(json_document(Value(sample())),
            "{\n"
            "    \"a\": {\n"
            "        \"Z\": 2,\n"
            "        \"z\": null,\n"
            "        \"\\u00e4\": true\n"
            "    },\n"
            "    \"b\": [\n"
            "        1,\n"
            "        \"\\u00e4\",\n"
            "        [],\n"
            "        {}\n"
            "    ],\n"
            "    \"time\": 1700000000.25,\n"
            "    \"type\": \"log_message\"\n"
            "}");
}

TEST(Json, DocumentSortsByCodePointNotBytes) {
  // U+FFFD (EF BF BD) sorts before U+1F600 (F0 ..) both ways; an invalid byte
  // 0xFF is U+DCFF, which sorts before U+FFFD although its byte is larger.
  Value v(Value::Map{{Value("\xef\xbf\xbd"), Value(1)}, {Value("\xff"), Value(2)}, {Value("a"), Value(3)}});
  EXPECT_EQ(json_document(v), "{\n    \"a\": 3,\n    \"\\udcff\": 2,\n    \"\\ufffd\": 1\n}");
}

TEST(Json, BytesAndNonTextKeysAreProgrammingErrors) {
  // The bytes sit inside a list, so the check must also work below the top level.
  EXPECT_THROW(json_line(Value(Value::List{Value(Bytes("x"))})), InternalError);
  EXPECT_THROW(json_document(Value(Value::Map{{Value(1), Value(2)}})), InternalError);
}

}  // namespace
}  // namespace zelk
