// Time handling: zone-aware points in time with microseconds (archive and manifest
// times), clamping of item nanoseconds, our own strftime wrapper (%f %z %Z), ISO 8601
// parsing and formatting, relative offsets, durations and the monotonic clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/helpers/fmt.h"

namespace zelk {

// Largest time items may carry: two days below 2^31 - 1 seconds (2038-01-17T03:14:07Z).
constexpr int64_t MAX_S = 2147310847;
constexpr int64_t MAX_NS = MAX_S * 1000000000LL;

// Seconds clamped into 0 .. MAX_S.
int64_t safe_s(int64_t s);
// Nanoseconds clamped into 0 .. MAX_NS.
int64_t safe_ns(int64_t ns);
// Same clamps for values that may be out of the 64-bit range (e.g. 2^63 as a float).
int64_t safe_s(double s);
int64_t safe_ns(double ns);

// A point in time (UTC seconds + microseconds) together with the UTC offset and the
// zone name it is shown in. Arithmetic keeps the offset (a fixed-offset zone).
struct DateTime {
  int64_t sec = 0;        // seconds since the epoch, UTC
  int32_t usec = 0;       // 0 .. 999999
  int32_t utcoffset = 0;  // seconds east of UTC
  std::string tzname = "UTC";

  // The wall-clock fields in this time's own zone.
  int year() const;
  int month() const;
  int day() const;
  // Seconds since the epoch as a float (microsecond resolution).
  double timestamp() const { return double(sec) + usec / 1e6; }
  // Integer nanoseconds since the epoch.
  int64_t ns() const { return sec * 1000000000LL + int64_t(usec) * 1000; }

  // The same instant shown in UTC / in the local zone of the process (TZ).
  DateTime to_utc() const;
  DateTime to_local() const;
  // Moved by a number of days (wall clock in the same fixed offset), or microseconds.
  DateTime add_days(int64_t n) const;
  DateTime add_microseconds(int64_t n) const;

  // Instants compare; the zone is ignored (as for aware datetimes).
  bool operator==(const DateTime& o) const { return sec == o.sec && usec == o.usec; }
  auto operator<=>(const DateTime& o) const {
    if (auto c = sec <=> o.sec; c != 0) return c;
    return usec <=> o.usec;
  }
};

// The zone a naive ISO text is read in.
enum class ZoneKind { UTC, Local };

// UTC time from epoch seconds and microseconds (usec may be out of range; it is carried).
DateTime utc_time(int64_t sec, int64_t usec = 0);
// UTC time from float seconds, rounded half-even to microseconds.
DateTime utc_from_float(double seconds);
// Local-zone time from epoch seconds and microseconds.
DateTime local_time(int64_t sec, int64_t usec = 0);
// A time with a fixed offset (named like "UTC+01:00", or "UTC" for 0).
DateTime fixed_offset_time(int64_t sec, int64_t usec, int32_t offset);

// The current time, zone-aware in UTC; archives take their start and end times from it.
DateTime archive_ts_now();
// The current time in UTC.
DateTime utcnow();
// Seconds of the monotonic clock, for timeouts and intervals.
double monotonic();

// Parses ISO 8601 ("YYYY-MM-DD[(T| )HH:MM[:SS[.f+]]][Z|+HH[:MM[:SS]]|+HHMM]");
// a naive text is taken in `zone`. Returns nullopt when the text does not parse.
std::optional<DateTime> try_parse_timestamp(std::string_view text, ZoneKind zone = ZoneKind::UTC);
// As above; throws ValueError ("Invalid isoformat string: '...'") when it does not parse.
DateTime parse_timestamp(std::string_view text, ZoneKind zone = ZoneKind::UTC);

// Value parser of --timestamp: an existing file's mtime (clamped, UTC), else ISO 8601
// with naive texts in local time. Throws ValueError (plain value failure).
DateTime timestamp(std::string_view text);

// Item nanoseconds clamped with safe_ns and converted to a UTC time (microseconds).
DateTime safe_timestamp(int64_t item_ns);

// strftime in the time's own zone, C-locale names, with %f (microseconds), %z and %Z.
std::string strftime_ext(const DateTime& t, std::string_view fmt);
// Formats in the time's own zone; default "%a, %Y-%m-%d %H:%M:%S %z" for an empty format.
std::string format_time(const DateTime& t, std::string_view fmt = {});
// "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM" in the time's own zone (always six digits).
std::string isoformat(const DateTime& t);
// "YYYY-MM-DDTHH:MM:SS" in the time's own zone.
std::string isoformat_no_usecs(const DateTime& t);

// "1 days 1 hours 1 minutes 1.50 seconds" (parts only when not zero; no singular).
std::string format_timedelta(double seconds);

// Base moved by n months (day lowered to the month's end), at midnight in the base's zone.
DateTime offset_n_months(const DateTime& base, int64_t n);
// Marker "<digits>d" or "<digits>m" found anywhere in the text, applied to base (default
// now, UTC); negated when `earlier`. Throws ValueError when no marker is found.
DateTime calculate_relative_offset(std::string_view marker, std::optional<DateTime> base,
                                   bool earlier);

// A time wrapped for output: formats in the local zone; isoformat is its JSON form.
class OutputTimestamp {
 public:
  explicit OutputTimestamp(DateTime t) : ts_(std::move(t)) {}
  // format_time of the local-zone time with `spec` (empty: the default format).
  std::string format(std::string_view spec) const;
  std::string str() const { return format({}); }
  // Local-zone ISO 8601 with six fraction digits and the offset.
  std::string isoformat() const;
  const DateTime& time() const { return ts_; }
  // A {}-formatter argument whose spec is the strftime format.
  FormatArg to_format_arg() const;

 private:
  DateTime ts_;
};

}  // namespace zelk
