/*
 * Drives percent_format, format_value and the brace templates with literal inputs and compares
 * complete output strings. Most tests walk a table of cases and stream the template or spec into
 * the failure message, so that a broken row can be told from its neighbours. Inputs that must be
 * refused have tables of their own, and the error type is part of the contract: percent_format
 * throws InternalError, while the other formatters throw std::invalid_argument. Brace templates
 * are tested both through brace_format and through BraceTemplate, where parse comes first and its
 * result is then formatted with positional and named arguments.
 */
#include "zelk/helpers/fmt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/repr.h"

namespace zelk {
namespace {

// An empty argument list switches formatting off altogether: even "%%" stays two characters, and
// the dangling "%" is no error. With an argument present "%%" shrinks to one, as the "100%% of %s"
// row of the next table shows.
TEST(PercentFormat, WithoutArgumentsTemplateIsUnchanged) {
  EXPECT_EQ(percent_format("100% done %s %d %", {}), "100% done %s %d %");
  EXPECT_EQ(percent_format("%%", {}), "%%");
}

// Some rows pin down rounding. "%d" cuts toward zero, so -3.9 gives -3. "%3.0f" of 2.5 gives 2,
// because an exact tie goes to the even digit, but "%.2f" of -0.005 gives -0.01, because the
// nearest double lies slightly beyond the tie. Text widths count code points: two two-byte letters
// under "%-5s" get three spaces, not one. A "*" takes its width from the arguments before the
// value, so 4 and 1 print as "   1".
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
  // One map as the only argument serves all the %(key) lookups. The message value ends in a
  // percent sign on purpose: inserted text must not be scanned again as a template.
  Value rec(Value::Map{{Value("levelname"), Value("WARNING")}, {Value("name"), Value("zelk.repository")},
                       {Value("message"), Value("x 100%")}});
  EXPECT_EQ(percent_format("$LOG %(levelname)s %(name)s Remote: %(message)s", {rec}),
            "$LOG WARNING zelk.repository Remote: x 100%");
  // Flags and width follow the closing parenthesis: the 15 characters of the name are padded to
  // 20.
  EXPECT_EQ(percent_format("%(name)-20s|", {rec}), "zelk.repository     |");
  // A single map used without keys is an ordinary argument.
  EXPECT_EQ(percent_format("%s", {Value(Value::Map{{Value("a"), Value(1)}})}), "{'a': 1}");
}

// Covers too few and too many arguments, values of the wrong kind, an infinity that has no integer
// form, a template ending in "%", an unknown conversion, and keys without a map or missing from
// it. A fraction is refused by "%x", although "%d" truncates one.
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

namespace zelk {
namespace {

TEST(FormatValue, Table) {
  // Every expectation here is what the format mini-language gives for the same value and spec.
  struct Case {
    // A bool with an empty spec is the word "True", but a width turns it into the integer 1,
    // aligned right. Literals such as "\xc3\xa4" "b" are split because a hex escape swallows every
    // hex digit that follows, and "b" is one.
    Value v;
    // Zero padding with grouping may exceed the width: "07," fits 1234 as "001,234", but at "08,"
    // one more digit brings a comma with it, giving the nine characters "0,001,234" rather than a
    // leading comma.
    const char* spec;
    // A float with a precision but no type keeps a decimal: 1234.0 with ".4" has no digit left for
    // one and becomes "1.234e+03", while ".4g" prints "1234". Rounding comes before the choice of
    // notation, so 99.95 with "#.2g" rounds to 100 and needs the exponent form.
    const char* want;
  } cases[] = {
      // text: left by default, widths and precision in code points, fill of any character
      {Value("ab"), "", "ab"},
      {Value("ab"), "5", "ab   "},
      {Value("ab"), ">5", "   ab"},
      {Value("ab"), "^5", " ab  "},
      {Value("\xc3\xa4" "b"), "*^6", "**\xc3\xa4" "b**"},
      {Value("a"), "\xc3\xa4>4", "\xc3\xa4\xc3\xa4\xc3\xa4" "a"},
      {Value("ab"), "\xff<4", "ab\xff\xff"},
      {Value("\xc3\xa4\xc3\xb6\xc3\xbc"), ".2", "\xc3\xa4\xc3\xb6"},
      {Value("\xf0\x9f\x98\x80x"), ">6.1s", "     \xf0\x9f\x98\x80"},
      {Value("a\xff"), "4", "a\xff  "},
      {Value("ab"), "05", "ab000"},
      // integers: right by default, signs, bases, grouping, sign-aware zero padding
      {Value(5), "", "5"},
      {Value(5), "4", "   5"},
      {Value(-5), "<4", "-5  "},
      {Value(-5), "=6", "-    5"},
      {Value(-5), "06", "-00005"},
      {Value(5), "+", "+5"},
      {Value(5), " ", " 5"},
      {Value(255), "x", "ff"},
      {Value(255), "#X", "0XFF"},
      {Value(8), "#o", "0o10"},
      {Value(5), "#b", "0b101"},
      {Value(65), "5c", "    A"},
      {Value(1234567), ",", "1,234,567"},
      {Value(-1234567), "_", "-1_234_567"},
      {Value(12345678), "_x", "bc_614e"},
      {Value(1234), "08,", "0,001,234"},
      {Value(1234), "07,", "001,234"},
      {Value(-1234), "09,", "-0,001,234"},
      {Value(255), "#010_x", "0x000_00ff"},
      {Value(UINT64_MAX), ",", "18,446,744,073,709,551,615"},
      {Value(INT64_MIN), "", "-9223372036854775808"},
      {Value(true), "", "True"},
      {Value(true), "5", "    1"},
      {Value(3), ".2f", "3.00"},
      {Value(1), "%", "100.000000%"},
      // floats: repr without a spec type, 'g'-like with precision and at least one decimal
      {Value(1.0), "", "1.0"},
      {Value(1e16), "", "1e+16"},
      {Value(1e-05), "", "1e-05"},
      {Value(1.5), "10", "       1.5"},
      {Value(1.0), ".3", "1.0"},
      {Value(1234.0), ".4", "1.234e+03"},
      {Value(123.0), ".4", "123.0"},
      {Value(1e16), ".17", "1e+16"},
      {Value(0.5), ".0", "0.5"},
      {Value(1234.5), ".2", "1.2e+03"},
      {Value(12.0), "#.3", "12.0"},
      {Value(1234.5678), "10.3f", "  1234.568"},
      {Value(1234567.891), ",.2f", "1,234,567.89"},
      {Value(1234.5), "010,.1f", "0,001,234.5"},
      {Value(1e15), ",", "1,000,000,000,000,000.0"},
      {Value(123.0), "e", "1.230000e+02"},
      {Value(0.00012345), "G", "0.00012345"},
      {Value(99.95), "#.2g", "1.0e+02"},
      {Value(1234.0), ".4g", "1234"},
      {Value(0.125), ".1%", "12.5%"},
      {Value(0.1), ".0%", "10%"},
      {Value(-0.0), "", "-0.0"},
      {Value(-0.0001), "z.2f", "0.00"},
      {Value(-0.0001), ".2f", "-0.00"},
      {Value(-2.25), "-^+10.2f", "---2.25---"},
      {Value(std::nan("")), "+", "+nan"},
      {Value(INFINITY), "010", "0000000inf"},
      {Value(-INFINITY), "F", "-INF"},
      {Value(std::nan("")), "E", "NAN"},
      // values without a number form format as their text
      {Value(), "6", "None  "},
      {Value(Bytes("a")), ">5", " b'a'"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.v, c.spec), c.want) << c.spec << " " << repr(c.v);
}

// Each row pairs a value with an option its kind does not take: signs or grouping for text, a
// precision for integers, integer types for floats. Grouping depends on the type too: "_x" is
// accepted in the table above, ",x" is refused here.
TEST(FormatValue, SpecsThatDoNotFitTheValueThrow) {
  struct Case {
    Value v;
    const char* spec;
  } cases[] = {
      {Value("a"), "d"},  {Value("a"), "+"},    {Value("a"), "#"},   {Value("a"), "=5"}, {Value("a"), ","},
      {Value("a"), "z"},  {Value(1), ".2"},     {Value(1), "s"},     {Value(1), "z"},    {Value(1), ",x"},
      {Value(1), "_n"},   {Value(-1), "c"},     {Value(1), "+c"},    {Value(1.0), "d"},  {Value(1.0), "x"},
      {Value(1.0), ",n"}, {Value(1), "5.q"},    {Value(1), "."},     {Value(1), "y"},    {Value(1), ",_"},
      {Value(1), "10xx"}, {Value(1), "9999999"},
  };
  for (const auto& c : cases) EXPECT_THROW(format_value(c.v, c.spec), std::invalid_argument) << c.spec;
}

TEST(BraceTemplate, FormatsFieldsAndEscapes) {
  FormatKwargs kw = {{"mode", "-rw-r--r--"}, {"user", "root"}, {"group", "\xc3\xa4\xc3\xb6"}, {"size", 1234},
                     {"mtime", "Mon"}, {"path", "a/\xc3\xbc"}, {"extra", ""}, {"NL", "\n"}};
  // Text is padded on the right and the number on the left, and the two-letter group gets four
  // spaces although it is four bytes long.
  auto t = BraceTemplate::parse("{mode} {user:6} {group:6} {size:8} {mtime} {path}{extra}{NL}");
  EXPECT_EQ(t.format({}, kw), "-rw-r--r-- root   \xc3\xa4\xc3\xb6         1234 Mon a/\xc3\xbc\n");
  EXPECT_EQ(t.field_names(), (std::vector<std::string>{"mode", "user", "group", "size", "mtime", "path", "extra", "NL"}));

  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{} and {}", "'x' and 2"},
      {"{1}{0}{1}", "2'x'2"},
      {"{!s}|{!r}", "'x'|2"},
      {"{0!r:>7}|{1:03}", "  \"'x'\"|002"},
      {"{{}} {{{0}}} }}{{", "{} {'x'} }{"},
      {"", ""},
      {"plain", "plain"},
      {"{!a}", "'\\xe4'"},
  };
  // Unnumbered fields take these in order, so "{!s}|{!r}" reads argument 0 and then 1. In
  // "{{{0}}}" the outer pairs become literal braces around field 0.
  std::vector<FormatArg> args = {Value("'x'"), Value(2)};
  for (const auto& c : cases) {
    // The "{!a}" row needs a non-ASCII argument to show the escape, so it alone replaces the
    // shared list.
    std::vector<FormatArg> a = std::string_view(c.tmpl) == "{!a}" ? std::vector<FormatArg>{Value("\xc3\xa4")} : args;
    EXPECT_EQ(brace_format(c.tmpl, a), c.want) << c.tmpl;
  }
}

TEST(BraceTemplate, ParsedOnceFormattedManyTimesAndDataIsNeverATemplate) {
  auto t = BraceTemplate::parse("{archive:<10}|{id}");
  // The values look like a field and a conversion, yet come out literally; "{id}" is just four
  // characters padded to ten.
  EXPECT_EQ(t.format({}, {{"archive", "{id}"}, {"id", "%s"}}), "{id}      |%s");
  EXPECT_EQ(t.format({}, {{"archive", "\xc3\xa4rch"}, {"id", 1}}), "\xc3\xa4rch      |1");
}

TEST(BraceTemplate, CustomArgumentsReadTheirOwnSpec) {
  std::string seen;
  // The callback gets the text after the colon unparsed. "{now}" passes an empty spec, and
  // "{now!r}" shows that same default text in quotes.
  auto when = FormatArg::custom_formatter([&](std::string_view spec) {
    seen = std::string(spec);
    return spec.empty() ? std::string("2024-01-02T03:04:05") : "<" + std::string(spec) + ">";
  });
  auto t = BraceTemplate::parse("{now:%Y-%m-%d}|{now}|{now!r}");
  EXPECT_EQ(t.format({}, {{"now", when}}), "<%Y-%m-%d>|2024-01-02T03:04:05|'2024-01-02T03:04:05'");
  // The same spec on a plain value is a bad spec.
  EXPECT_THROW(t.format({}, {{"now", 5}}), std::invalid_argument);
}

TEST(BraceTemplate, ParseAndFormatErrors) {
  // Among these are templates that mix numbered and unnumbered fields, in either order, and a
  // field nested inside a spec.
  for (const char* bad : {"{", "}", "a{b", "x}y", "{0!x}", "{!r", "{!rr}", "{0}{}", "{}{1}", "{a:{b}}"})
    EXPECT_THROW(BraceTemplate::parse(bad), std::invalid_argument) << bad;
  // These templates are well formed; what fails is the lookup of a second argument, of a name and
  // of an index that were not supplied.
  EXPECT_THROW(brace_format("{} {}", {Value(1)}), std::invalid_argument);
  EXPECT_THROW(brace_format("{name}", {}, {{"other", 1}}), std::invalid_argument);
  EXPECT_THROW(brace_format("{5}", {Value(1)}), std::invalid_argument);
  // Field names are kept whole, so a caller can refuse {now.year} or {0} by name.
  auto t = BraceTemplate::parse("{now.year}{x[0]}");
  EXPECT_EQ(t.field_names(), (std::vector<std::string>{"now.year", "x[0]"}));
  EXPECT_EQ(BraceTemplate::parse("{0}").pieces()[0].index, 0);
}

}  // namespace
}  // namespace zelk
