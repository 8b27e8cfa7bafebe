/*
 * Keeps a moment as UTC seconds since the epoch plus microseconds, along with the offset and zone
 * name it is shown in, and converts it from and to text. Parsing reads the fields with a cursor,
 * turns the wall-clock date into epoch seconds and subtracts an offset if one was given.
 * Formatting goes the other way: wall_tm adds the offset and splits the sum into calendar fields.
 * fixed_offset_time is the base of the other constructors and keeps the microseconds between 0 and
 * 999999. Day and month steps keep the offset of the time they start from.
 */
#include "zelk/helpers/time.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/repr.h"
#include "zelk/platform/os.h"

namespace zelk {

int64_t safe_s(int64_t s) { return s < 0 ? 0 : (s > MAX_S ? MAX_S : s); }
int64_t safe_ns(int64_t ns) { return ns < 0 ? 0 : (ns > MAX_NS ? MAX_NS : ns); }
int64_t safe_s(double s) {
  // NaN fails every comparison, so without its own test it would reach the integer cast, which is
  // undefined for it.
  if (std::isnan(s) || s < 0) return 0;
  return s > double(MAX_S) ? MAX_S : int64_t(s);
}
int64_t safe_ns(double ns) {
  if (std::isnan(ns) || ns < 0) return 0;
  return ns > double(MAX_NS) ? MAX_NS : int64_t(ns);
}

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds toward zero, so a negative inexact quotient is lowered by one: -7 / 2
  // gives -3 and becomes -4, and floor_mod then gives 1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

std::string offset_name(int32_t offset) {
  if (offset == 0) return "UTC";
  char buf[32];
  int a = offset < 0 ? -offset : offset;
  // Seconds are written only when the offset has some, so 7200 gives UTC+02:00.
  if (a % 60)
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
  else
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

// The wall-clock fields of t in its own zone.
struct tm wall_tm(const DateTime& t) {
  struct tm tm {};
  // With the offset added first, the UTC breakdown yields the fields of the time's own zone:
  // second 0 at offset 3600 reads 01:00.
  time_t local = static_cast<time_t>(t.sec + t.utcoffset);
  gmtime_r(&local, &tm);
  tm.tm_gmtoff = t.utcoffset;
  tm.tm_isdst = 0;
  // Drops the name gmtime_r has set; strftime_ext puts in the time's own zone name.
  tm.tm_zone = nullptr;
  return tm;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int64_t y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` has to be 1 to 12, as it indexes the table.
  return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

// Epoch seconds of a wall-clock date and time read as UTC.
int64_t wall_to_epoch(int64_t y, int mon, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = int(y - 1900);
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Unlike mktime, timegm does not depend on the time zone of the process.
  return static_cast<int64_t>(timegm(&tm));
}

std::string offset_text(int32_t offset, bool colon) {
  char buf[32];
  // The sign is taken off before dividing, so -12600 splits into 3 and 30 and is written as -03:30
  // or -0330.
  int a = offset < 0 ? -offset : offset;
  char sign = offset < 0 ? '-' : '+';
  if (colon) {
    if (a % 60)
      std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, a / 3600, a / 60 % 60, a % 60);
    else
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
  } else {
    if (a % 60)
      std::snprintf(buf, sizeof buf, "%c%02d%02d%02d", sign, a / 3600, a / 60 % 60, a % 60);
    else
      std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, a / 3600, a / 60 % 60);
  }
  return buf;
}

}  // namespace

int DateTime::year() const { return wall_tm(*this).tm_year + 1900; }
int DateTime::month() const { return wall_tm(*this).tm_mon + 1; }
int DateTime::day() const { return wall_tm(*this).tm_mday; }

DateTime DateTime::to_utc() const { return utc_time(sec, usec); }
DateTime DateTime::to_local() const { return local_time(sec, usec); }

DateTime DateTime::add_days(int64_t n) const {
  DateTime r = *this;
  // A day is a fixed 86400 seconds and the offset stays, so the wall-clock time of day does not
  // change.
  r.sec += n * 86400;
  return r;
}

DateTime DateTime::add_microseconds(int64_t n) const {
  DateTime r = *this;
  // `n` may be negative or span many seconds: usec 0 with n = -1 takes one second off and leaves
  // 999999.
  int64_t total = int64_t(usec) + n;
  r.sec += floor_div(total, 1000000);
  r.usec = int32_t(floor_mod(total, 1000000));
  return r;
}

DateTime utc_time(int64_t sec, int64_t usec) { return fixed_offset_time(sec, usec, 0); }

DateTime fixed_offset_time(int64_t sec, int64_t usec, int32_t offset) {
  DateTime t;
  // Carries whole seconds out of `usec`, which may be negative or 1000000 and more on entry.
  t.sec = sec + floor_div(usec, 1000000);
  t.usec = int32_t(floor_mod(usec, 1000000));
  t.utcoffset = offset;
  t.tzname = offset_name(offset);
  return t;
}

DateTime utc_from_float(double seconds) {
  // Rounding down keeps the fraction from being negative: -0.25 becomes second -1 and 750000
  // microseconds. A fraction that rounds up to 1000000 is carried over by utc_time.
  double whole = std::floor(seconds);
  // Half-even rounding to microseconds, as the float may sit between two.
  double us = std::nearbyint((seconds - whole) * 1e6);
  return utc_time(int64_t(whole), int64_t(us));
}

DateTime local_time(int64_t sec, int64_t usec) {
  DateTime t = utc_time(sec, usec);
  struct tm tm {};
  time_t tt = static_cast<time_t>(t.sec);
  if (localtime_r(&tt, &tm) == nullptr) return t;  // out of the C library's range: stay UTC
  t.utcoffset = int32_t(tm.tm_gmtoff);
  t.tzname = tm.tm_zone ? std::string(tm.tm_zone) : offset_name(t.utcoffset);
  return t;
}

DateTime utcnow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The integer division cuts to microseconds and does not round.
  return utc_time(ts.tv_sec, ts.tv_nsec / 1000);
}
DateTime archive_ts_now() { return utcnow(); }

// This clock is not set back when the wall clock is changed. Its starting point is arbitrary, so
// only the difference between two readings has a meaning.
double monotonic() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

namespace {

// Reads text from left to right. eat() and digits() move `i` only on success, so a caller can try
// another form at the same position.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
};

// Accepts Z in either case, or a sign with hours, then optional minutes and seconds. A colon after
// the hours requires one before the seconds too: +01:30:15 and +013015 pass, +01:3015 does not.
bool parse_offset(Cursor& c, int32_t& offset) {
  if (c.eat('Z') || c.eat('z')) {
    offset = 0;
    return true;
  }
  int sign;
  if (c.eat('+'))
    sign = 1;
  else if (c.eat('-'))
    sign = -1;
  else
    return false;
  int hh = 0, mm = 0, ss = 0;
  if (!c.digits(2, hh)) return false;
  if (!c.at_end()) {
    bool colon = c.eat(':');
    if (!c.digits(2, mm)) return false;
    if (!c.at_end()) {
      if (colon && !c.eat(':')) return false;
      if (!c.digits(2, ss)) return false;
    }
  }
  if (hh > 23 || mm > 59 || ss > 59) return false;
  offset = sign * (hh * 3600 + mm * 60 + ss);
  return true;
}

}  // namespace

std::optional<DateTime> try_parse_timestamp(std::string_view text, ZoneKind zone) {
  Cursor c{text};
  int y, mon, d, h = 0, mi = 0, s = 0, us = 0;
  if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, mon) || !c.eat('-') || !c.digits(2, d)) return std::nullopt;
  // The month is checked before days_in_month is called, since that function uses it as an index.
  if (y < 1 || mon < 1 || mon > 12 || d < 1 || d > days_in_month(y, mon)) return std::nullopt;
  if (!c.at_end()) {
    // An offset can follow only a time of day; a date with an offset directly after it is refused
    // here.
    if (!c.eat('T') && !c.eat(' ')) return std::nullopt;
    if (!c.digits(2, h) || !c.eat(':') || !c.digits(2, mi)) return std::nullopt;
    if (c.eat(':')) {
      if (!c.digits(2, s)) return std::nullopt;
      if (c.eat('.') || c.eat(',')) {
        int n = 0;
        int64_t frac = 0;
        while (!c.at_end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
          // Six digits are kept and the rest only read past: .5 becomes 500000 and .1234567
          // becomes 123456.
          if (n < 6) frac = frac * 10 + (c.s[c.i] - '0');
          ++n;
          ++c.i;
        }
        if (n == 0) return std::nullopt;
        for (int k = n; k < 6; ++k) frac *= 10;  // extra digits beyond microseconds are cut
        us = int(frac);
      }
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  }
  std::optional<int32_t> offset;
  if (!c.at_end()) {
    int32_t off;
    if (!parse_offset(c, off) || !c.at_end()) return std::nullopt;
    offset = off;
  }
  int64_t wall = wall_to_epoch(y, mon, d, h, mi, s);
  // 12:00+02:00 is 10:00 UTC, hence the subtraction; the offset itself stays with the result for
  // display.
  if (offset) return fixed_offset_time(wall - *offset, us, *offset);
  if (zone == ZoneKind::UTC) return utc_time(wall, us);
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 leaves it to the C library to work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return local_time(int64_t(t), us);
}

DateTime parse_timestamp(std::string_view text, ZoneKind zone) {
  auto r = try_parse_timestamp(text, zone);
  if (!r) throw ValueError("Invalid isoformat string: " + repr_text(text));
  return *r;
}

DateTime timestamp(std::string_view text) {
  // A reference file: its modification time, clamped like item times.
  struct stat st {};
  // The file system is asked first, so a file whose name reads like a date wins over that date.
  // Only the whole seconds of its time are used.
  if (!text.empty() && os::stat(std::string(text), &st) == 0)
    return utc_time(safe_s(int64_t(st.st_mtim.tv_sec)));
  return parse_timestamp(text, ZoneKind::Local);
}

// Clamps before dividing; 1500000000 ns becomes 1.5 and then 1 second and 500000 microseconds.
DateTime safe_timestamp(int64_t item_ns) { return utc_from_float(double(safe_ns(item_ns)) / 1e9); }

std::string strftime_ext(const DateTime& t, std::string_view fmt) {
  struct tm tm = wall_tm(t);
  // tm_zone points into this copy, so it has to live until the last strftime call below.
  std::string zone = t.tzname;
  tm.tm_zone = zone.data();
  std::string out;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A directive: %, glibc flags, width, E/O modifier, conversion.
    size_t j = i + 1;
    while (j < fmt.size() && std::string_view("_-0^#").find(fmt[j]) != std::string_view::npos) ++j;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
    if (j < fmt.size() && (fmt[j] == 'E' || fmt[j] == 'O')) ++j;
    if (j >= fmt.size()) {  // a lone trailing directive stays literal
      out.append(fmt.substr(i));
      break;
    }
    char conv = fmt[j];
    // Flags and width are part of `directive`, and the special cases below match the bare form
    // only: %f is written here, while %-d goes to the C library.
    std::string_view directive = fmt.substr(i, j + 1 - i);
    i = j + 1;
    if (directive == "%%") {
      out.push_back('%');
    } else if (directive == "%f") {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%06d", int(t.usec));
      out += buf;
    } else if (directive == "%z") {
      out += offset_text(t.utcoffset, false);
    } else if (directive == "%Z") {
      out += zone;
    } else if (directive == "%s") {
      // The C library would read the wall-clock fields as local time.
      out += std::to_string(t.sec);
    } else if (conv == '\0') {
      // strftime would take the NUL as the end of its format, so these bytes are copied as they
      // stand.
      out.append(directive);
    } else {
      std::string d(directive);
      char buf[256];
      size_t n = ::strftime(buf, sizeof buf, d.data(), &tm);
      out.append(buf, n);  // 0 means an empty (or overlong) expansion
    }
  }
  return out;
}

std::string format_time(const DateTime& t, std::string_view fmt) {
  if (fmt.empty()) fmt = "%a, %Y-%m-%d %H:%M:%S %z";
  return strftime_ext(t, fmt);
}

std::string isoformat_no_usecs(const DateTime& t) {
  struct tm tm = wall_tm(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string isoformat(const DateTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06d", int(t.usec));
  // Microseconds are written even when zero, and the offset takes its colon form, as in
  // .000000+00:00.
  return isoformat_no_usecs(t) + buf + offset_text(t.utcoffset, true);
}

std::string format_timedelta(double t) {
  auto pymod = [](double a, double b) {
    double r = std::fmod(a, b);
    // fmod takes the sign of `a`; adding `b` gives the remainder the sign of the divisor, so
    // pymod(-1, 60) is 59.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
  };
  // 90061.5 gives 1.5 seconds, 1501 mod 60 = 1 minute, 25 mod 24 = 1 hour and 1 day. Parts that
  // are zero are left out, except the seconds.
  double s = pymod(t, 60);
  int64_t m = int64_t(pymod(double(int64_t(t / 60)), 60));
  int64_t h = int64_t(pymod(double(int64_t(t / 3600)), 24));
  int64_t d = int64_t(std::floor(t / 86400));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f seconds", s);
  std::string txt = buf;
  if (m) txt = std::to_string(m) + " minutes " + txt;
  if (h) txt = std::to_string(h) + " hours " + txt;
  if (d) txt = std::to_string(d) + " days " + txt;
  return txt;
}

DateTime offset_n_months(const DateTime& base, int64_t n) {
  struct tm tm = wall_tm(base);
  // Counts months from year 0, with January as 0. For 2024-03-31 and n = -1 the total is 24289,
  // which splits into year 2024 and month 2; the day is then cut from 31 to 29.
  int64_t total = int64_t(tm.tm_year + 1900) * 12 + (tm.tm_mon + 1) + n - 1;
  int month = int(floor_mod(total, 12)) + 1;
  int64_t year = floor_div(total, 12);
  int day = std::min(tm.tm_mday, days_in_month(year, month));
  DateTime r = base;
  // The result is midnight by the offset of `base`, so the time of day is dropped.
  r.sec = wall_to_epoch(year, month, day, 0, 0, 0) - base.utcoffset;
  r.usec = 0;
  return r;
}

DateTime calculate_relative_offset(std::string_view marker, std::optional<DateTime> base, bool earlier) {
  // Without a base, month steps follow the UTC calendar.
  DateTime b = base ? *base : utcnow();
  for (size_t i = 0; i < marker.size(); ++i) {
    if (marker[i] < '0' || marker[i] > '9') continue;
    size_t j = i;
    while (j < marker.size() && marker[j] >= '0' && marker[j] <= '9') ++j;
    // The first run of digits that a unit letter follows directly wins.
    if (j < marker.size() && (marker[j] == 'd' || marker[j] == 'm')) {
      int64_t n = 0;
      for (size_t k = i; k < j; ++k) {
        // Checked before each digit is added, so `n` ends at 1000000009 at the most and the later
        // arithmetic on seconds fits in 64 bits.
        if (n > INT64_C(100000000)) throw ValueError("Invalid relative ts offset format: " + std::string(marker));
        n = n * 10 + (marker[k] - '0');
      }
      if (earlier) n = -n;
      return marker[j] == 'd' ? b.add_days(n) : offset_n_months(b, n);
    }
    // Goes on after a run with another unit: in "12h3d" the 12 is passed over and 3d is used.
    i = j;
  }
  throw ValueError("Invalid relative ts offset format: " + std::string(marker));
}

std::string OutputTimestamp::format(std::string_view spec) const { return format_time(ts_.to_local(), spec); }

// The qualifier is needed because the member of the same name hides the free function.
std::string OutputTimestamp::isoformat() const { return zelk::isoformat(ts_.to_local()); }

FormatArg OutputTimestamp::to_format_arg() const {
  DateTime t = ts_;
  // The lambda holds its own copy of the time, so it does not depend on this object staying alive.
  return FormatArg::custom_formatter([t](std::string_view spec) { return OutputTimestamp(t).format(spec); });
}

}  // namespace zelk
