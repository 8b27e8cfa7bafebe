#include "zelk/helpers/fmt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zelk/helpers/errors.h"

namespace zelk {
namespace {

TEST(PercentFormat, WithoutArgumentsTemplateIsUnchanged) {
  EXPECT_EQ(percent_format("100% done %s %d %", {}), "100% done %s %d %");
  EXPECT_EQ(percent_format("%%", {}), "%%");
}

TEST(PercentFormat, Table) {
  struct Case {
    const char* tmpl;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"%s", {Value("x")}, "x"},
      {"%s|%s|%s|%s", {Value(), Value(true), Value(1.0), Value(Bytes("b"))}, "None|True|1.0|b'b'"},
      {"%r", {Value("it's")}, "\"it's\""},
      {"%r %r", {Value("a\xff"), Value(5)}, "'a\\udcff' 5"},
      {"%d %i %u", {Value(-3), Value(7), Value(UINT64_MAX)}, "-3 7 18446744073709551615"},
      {"%d", {Value(3.9)}, "3"},
      {"%d", {Value(-3.9)}, "-3"},
      {"%d", {Value(true)}, "1"},
      {"%x %X %#x %#o %o", {Value(255), Value(255), Value(0), Value(8), Value(-8)}, "ff FF 0x0 0o10 -10"},
      {"%05d|%-5d|%+d|% d|%.3d", {Value(-3), Value(3), Value(3), Value(3), Value(-5)}, "-0003|3    |+3| 3|-005"},
      {"%5.1f%% Extracting: %s", {Value(12.345), Value("a/b")}, " 12.3% Extracting: a/b"},
      {"%3.0f", {Value(2.5)}, "  2"},
      {"%.3f %f %.2f", {Value(1.0), Value(2), Value(-0.005)}, "1.000 2.000000 -0.01"},
      {"%9.2f MB/s", {Value(1234.5678)}, "  1234.57 MB/s"},
      {"%e %g %G %.2e", {Value(123.0), Value(1e-5), Value(1e20), Value(0.0)}, "1.230000e+02 1e-05 1E+20 0.00e+00"},
      {"%f %05f %F", {Value(std::nan("")), Value(INFINITY), Value(-INFINITY)}, "nan 00inf -INF"},
      {"%-36s %s [%s]", {Value("arch"), Value("t"), Value("ab")}, "arch                                 t [ab]"},
      {"%-5s|%5s|", {Value("\xc3\xa4\xc3\xb6"), Value("\xff")}, "\xc3\xa4\xc3\xb6   |    \xff|"},
      {"%.2s|%-4.1s|", {Value("\xc3\xa4\xc3\xb6\xc3\xbc"), Value("xyz")}, "\xc3\xa4\xc3\xb6|x   |"},
      {"%06d_%s.items", {Value(42), Value("ab")}, "000042_ab.items"},
      {"%08d%s.obj", {Value(7), Value("_put")}, "00000007_put.obj"},
      {"ID: %-64s x", {Value("ff")}, "ID: ff                                                               x"},
      {"%c%c", {Value(0x263a), Value("x")}, "\xe2\x98\xbax"},
      {"%*d|%-*d|", {Value(4), Value(1), Value(3), Value(2)}, "   1|2  |"},
      {"100%% of %s", {Value("x")}, "100% of x"},
      {"%ld %5s", {Value(1), Value("ab")}, "1    ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_format(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(PercentFormat, Mapping) {
  Value rec(Value::Map{{Value("levelname"), Value("WARNING")}, {Value("name"), Value("zelk.repository")},
                       {Value("message"), Value("x 100%")}});
  EXPECT_EQ(percent_format("$LOG %(levelname)s %(name)s Remote: %(message)s", {rec}),
            "$LOG WARNING zelk.repository Remote: x 100%");
  EXPECT_EQ(percent_format("%(name)-20s|", {rec}), "zelk.repository     |");
  // A single map used without keys is an ordinary argument.
  EXPECT_EQ(percent_format("%s", {Value(Value::Map{{Value("a"), Value(1)}})}), "{'a': 1}");
}

TEST(PercentFormat, MalformedTemplatesAndArgumentsThrowInternalError) {
  struct Case {
    const char* tmpl;
    std::vector<Value> args;
  } cases[] = {
      {"%s %s", {Value(1)}},
      {"%s", {Value(1), Value(2)}},
      {"%d", {Value("5")}},
      {"%x", {Value(1.5)}},
      {"%f", {Value("x")}},
      {"%d", {Value(INFINITY)}},
      {"abc %", {Value(1)}},
      {"%y", {Value(1)}},
      {"%(k)s", {Value(1)}},
      {"%(missing)s", {Value(Value::Map{{Value("k"), Value(1)}})}},
      {"%c", {Value("ab")}},
  };
  for (const auto& c : cases) EXPECT_THROW(percent_format(c.tmpl, c.args), InternalError) << c.tmpl;
}

}  // namespace
}  // namespace zelk
