/*
 * Checks the time helpers mostly by comparing isoformat text, which shows the instant, the
 * microseconds and the offset at once, while DateTime equality looks at the instant alone. The
 * fixture sets one fixed local zone before each case, so expected local results do not depend on
 * the machine's own zone. Clock readings are compared by tolerance or order, and one case works on
 * a real file in a temporary directory that it removes as its last step.
 */
#include "zelk/helpers/time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "zelk/helpers/argerrors.h"

namespace zelk {
namespace {

// Central European time without depending on installed zone files.
class TimeTest : public ::testing::Test {
 protected:
  // POSIX counts the offset west of Greenwich, so "CET-1" lies one hour east. Summer time runs
  // from the last Sunday in March to the last in October. tzset makes the C library take up the
  // changed variable.
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
};

TEST_F(TimeTest, Clamping) {
  EXPECT_EQ(safe_ns(int64_t{-1}), 0);
  // 2^63 does not fit int64_t, so this literal picks the double overload.
  EXPECT_EQ(safe_ns(9223372036854775808.0), 2147310847000000000LL);
  EXPECT_EQ(safe_ns(INT64_MAX), MAX_NS);
  EXPECT_EQ(safe_ns(int64_t{123}), 123);
  EXPECT_EQ(safe_s(int64_t{-5}), 0);
  EXPECT_EQ(safe_s(int64_t{MAX_S + 1}), MAX_S);
  EXPECT_EQ(safe_s(int64_t{MAX_S}), MAX_S);
  EXPECT_EQ(isoformat(utc_time(MAX_S)), "2038-01-17T03:14:07.000000+00:00");
}

TEST_F(TimeTest, SafeTimestampRoundsToMicroseconds) {
  // 123456789 ns is 123456.789 microseconds, which rounds up to 123457.
  EXPECT_EQ(isoformat(safe_timestamp(1500000000123456789LL)), "2017-07-14T02:40:00.123457+00:00");
  EXPECT_EQ(isoformat(safe_timestamp(-5)), "1970-01-01T00:00:00.000000+00:00");
  EXPECT_EQ(isoformat(safe_timestamp(INT64_MAX)), "2038-01-17T03:14:07.000000+00:00");
}

TEST_F(TimeTest, FormattingInOwnZoneAndLocal) {
  DateTime t = utc_time(0);
  EXPECT_EQ(format_time(t), "Thu, 1970-01-01 00:00:00 +0000");
  EXPECT_EQ(format_time(t, ""), "Thu, 1970-01-01 00:00:00 +0000");
  OutputTimestamp o(t);
  EXPECT_EQ(o.isoformat(), "1970-01-01T01:00:00.000000+01:00");
  EXPECT_EQ(o.str(), "Thu, 1970-01-01 01:00:00 +0100");
  EXPECT_EQ(o.format("%Y %Z %z"), "1970 CET +0100");
  EXPECT_EQ(o.to_format_arg().custom("%H:%M"), "01:00");
  // Summer time and the extra directives.
  DateTime s = utc_time(1688212800, 42);  // 2023-07-01T12:00:00Z
  EXPECT_EQ(strftime_ext(s.to_local(), "%f|%z|%Z|%%|%B|%A|%j"), "000042|+0200|CEST|%|July|Saturday|182");
  EXPECT_EQ(strftime_ext(s, "%Z %-d. %b"), "UTC 1. Jul");
  EXPECT_EQ(strftime_ext(s, "100%"), "100%");
  EXPECT_EQ(strftime_ext(s, "%s"), "1688212800");
  // %s names the instant, so the +0200 view must not shift it by 7200.
  EXPECT_EQ(strftime_ext(s.to_local(), "%s"), "1688212800");
  EXPECT_EQ(isoformat_no_usecs(s.to_local()), "2023-07-01T14:00:00");
}

TEST_F(TimeTest, IsoParseRoundTrips) {
  for (const char* text : {"2023-05-01T10:20:30.123456+00:00", "1999-12-31T23:59:59.000001+05:30",
                           "2024-02-29T00:00:00.000000-08:00"}) {
    auto t = parse_timestamp(text);
    EXPECT_EQ(isoformat(t), text);
    // This equality ignores the zone; only the text comparison above proves that the offset
    // survives.
    EXPECT_EQ(parse_timestamp(isoformat(t)), t);
  }
  // Missing parts read as zero. Fraction digits past the sixth are cut, not rounded: .1234567
  // gives .123456.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2023-05-01T10:20:30", "2023-05-01T10:20:30.000000+00:00"},
      {"2023-05-01 10:20:30.5Z", "2023-05-01T10:20:30.500000+00:00"},
      {"2023-05-01T10:20", "2023-05-01T10:20:00.000000+00:00"},
      {"2023-05-01", "2023-05-01T00:00:00.000000+00:00"},
      {"2023-05-01T10:20:30.1234567+0100", "2023-05-01T10:20:30.123456+01:00"},
      {"2023-05-01T10:20:30-02", "2023-05-01T10:20:30.000000-02:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoformat(parse_timestamp(c.in)), c.out) << c.in;
  EXPECT_EQ(parse_timestamp("2023-05-01T10:20:30+02:00").sec, parse_timestamp("2023-05-01T08:20:30").sec);
  // Among the rejected forms are a day the month lacks, one-digit fields, hour 25, trailing text,
  // a dot without digits and a date without dashes.
  for (const char* bad : {"", "2023-02-30", "2023-1-01", "2023-01-01T25:00", "2023-01-01T10:00:00x",
                          "2023-01-01T10:00:00.", "2023-01-01T10:00+1", "20230101", "yesterday"}) {
    EXPECT_FALSE(try_parse_timestamp(bad)) << bad;
    EXPECT_THROW(parse_timestamp(bad), ValueError) << bad;
  }
}

TEST_F(TimeTest, NaiveTextInLocalZone) {
  auto w = parse_timestamp("2023-01-15T12:00:00", ZoneKind::Local);
  EXPECT_EQ(isoformat(w), "2023-01-15T12:00:00.000000+01:00");
  EXPECT_EQ(w.tzname, "CET");
  auto s = timestamp("2023-07-01T12:00:00");
  EXPECT_EQ(isoformat(s), "2023-07-01T12:00:00.000000+02:00");
  EXPECT_EQ(isoformat(s.to_utc()), "2023-07-01T10:00:00.000000+00:00");
  // An explicit offset is kept as given.
  EXPECT_EQ(isoformat(timestamp("2023-07-01T12:00:00+03:00")), "2023-07-01T12:00:00.000000+03:00");
  EXPECT_THROW(timestamp("no such file and no time"), ValueError);
}

TEST_F(TimeTest, TimestampFromReferenceFile) {
  char tmpl[] = "/tmp/zelk-time-XXXXXX";
  // mkdtemp writes the final name into tmpl, so the array must be writable and is copied only
  // afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string f = dir + "/ref";
  int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct timespec ts[2] = {{-100, 0}, {-100, 0}};  // before 1970
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  EXPECT_EQ(isoformat(timestamp(f)), "1970-01-01T00:00:00.000000+00:00");
  // The expected text shows no trace of the 999 ns; rounding to the nearest microsecond would give
  // .000001.
  ts[0] = ts[1] = {1000000000, 999};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  EXPECT_EQ(isoformat(timestamp(f)), "2001-09-09T01:46:40.000000+00:00");
  std::filesystem::remove_all(dir);
}

TEST_F(TimeTest, MonthOffsets) {
  DateTime base = parse_timestamp("2023-01-31T10:30:00+01:00");
  EXPECT_EQ(isoformat(offset_n_months(base, 1)), "2023-02-28T00:00:00.000000+01:00");
  EXPECT_EQ(isoformat(offset_n_months(parse_timestamp("2024-01-31T10:30:00+01:00"), 1)),
            "2024-02-29T00:00:00.000000+01:00");
  EXPECT_EQ(isoformat(offset_n_months(base, -1)), "2022-12-31T00:00:00.000000+01:00");
  // Thirteen months back from January 2023 crosses two year boundaries: twelve reach January 2022,
  // one more December 2021.
  EXPECT_EQ(isoformat(offset_n_months(base, -13)), "2021-12-31T00:00:00.000000+01:00");
  EXPECT_EQ(isoformat(offset_n_months(base, 12)), "2024-01-31T00:00:00.000000+01:00");
}

TEST_F(TimeTest, RelativeOffsets) {
  DateTime base = parse_timestamp("2023-05-20T10:30:15.250000+00:00");
  EXPECT_EQ(isoformat(calculate_relative_offset("7d", base, true)), "2023-05-13T10:30:15.250000+00:00");
  EXPECT_EQ(isoformat(calculate_relative_offset("7d", base, false)), "2023-05-27T10:30:15.250000+00:00");
  // A month marker drops the time to midnight, while the day markers above keep 10:30:15.25.
  EXPECT_EQ(isoformat(calculate_relative_offset("3m", base, true)), "2023-02-20T00:00:00.000000+00:00");
  // "12" is followed by y and so is no marker; the search goes on to "3d", giving May 20 - 3 = 17.
  EXPECT_EQ(isoformat(calculate_relative_offset("x12y3d", base, true)), "2023-05-17T10:30:15.250000+00:00");
  for (const char* bad : {"7", "7y", "d", ""}) {
    // The message is checked as well as the type, so the exception is caught by hand; ADD_FAILURE
    // is reached only when nothing was thrown.
    try {
      calculate_relative_offset(bad, base, true);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.get_message(), std::string("Invalid relative ts offset format: ") + bad);
    }
  }
  DateTime now = calculate_relative_offset("0d", std::nullopt, false);
  EXPECT_EQ(now.utcoffset, 0);
  EXPECT_LE(std::abs(now.timestamp() - utcnow().timestamp()), 5.0);
}

TEST_F(TimeTest, Timedelta) {
  // 90061.5 = 86400 + 3600 + 60 + 1.5. The seconds part stays even when it is zero, as the cases
  // below show.
  EXPECT_EQ(format_timedelta(90061.5), "1 days 1 hours 1 minutes 1.50 seconds");
  EXPECT_EQ(format_timedelta(59), "59.00 seconds");
  EXPECT_EQ(format_timedelta(3600), "1 hours 0.00 seconds");
  EXPECT_EQ(format_timedelta(86400 * 3 + 60), "3 days 1 minutes 0.00 seconds");
  EXPECT_EQ(format_timedelta(0.004), "0.00 seconds");
}

TEST_F(TimeTest, ArithmeticAndClocks) {
  DateTime t = utc_time(10, 999999);
  EXPECT_EQ(t.add_microseconds(1), utc_time(11, 0));
  EXPECT_EQ(t.add_microseconds(-1000000), utc_time(9, 999999));
  EXPECT_LT(utc_time(1), utc_time(1, 1));
  // A negative microsecond count borrows a second: -1 becomes second -1 plus 999999, keeping usec
  // within its range.
  EXPECT_EQ(utc_time(0, -1), utc_time(-1, 999999));
  EXPECT_EQ(archive_ts_now().tzname, "UTC");
  double a = monotonic(), b = monotonic();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace zelk
