/*
 * Turns the counters of a Statistics object into a labelled text block, a debug string, a Value
 * map and progress output, and adds two objects together. show_progress builds on the other forms:
 * as_dict for JSON records, osize_fmt and usize_fmt for the terminal line. It also keeps the time
 * of its last output in last_progress, the only member the output methods change. Terminal lines
 * end in a carriage return, so that the next one overwrites them.
 */
#include "zelk/statistics.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "zelk/helpers/json.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/helpers/text.h"
#include "zelk/helpers/time.h"
#include "zelk/platform/posix.h"

namespace zelk {

// output_json and iec come from the left operand, so a + b and b + a may format differently.
// last_progress starts again at 0.
Statistics Statistics::operator+(const Statistics& o) const {
  Statistics s(output_json, iec);
  s.osize = osize + o.osize;
  s.usize = usize + o.usize;
  s.nfiles = nfiles + o.nfiles;
  s.chunking_time = chunking_time + o.chunking_time;
  s.hashing_time = hashing_time + o.hashing_time;
  s.files_stats = files_stats;
  // operator[] starts a missing status at 0: {A:2} plus {A:1, M:4} gives {A:3, M:4}.
  for (const auto& [k, v] : o.files_stats) s.files_stats[k] += v;
  return s;
}

std::string Statistics::osize_fmt() const { return format_file_size(double(osize), 2, false, iec); }
std::string Statistics::usize_fmt() const { return format_file_size(double(usize), 2, false, iec); }

std::string Statistics::str() const {
  std::string s;
  auto line = [&](std::string_view label, const std::string& v) {
    s.append(label);
    s += v;
    s += '\n';
  };
  line("Number of files: ", std::to_string(nfiles));
  line("Original size: ", osize_fmt());
  line("Deduplicated size: ", usize_fmt());
  line("Time spent in hashing: ", format_timedelta(hashing_time));
  line("Time spent in chunking: ", format_timedelta(chunking_time));
  line("Added files: ", std::to_string(files_stat('A')));
  line("Unchanged files: ", std::to_string(files_stat('U')));
  line("Modified files: ", std::to_string(files_stat('M')));
  line("Error files: ", std::to_string(files_stat('E')));
  line("Files changed while reading: ", std::to_string(files_stat('C')));
  line("Bytes read from remote: ", std::to_string(rx_bytes));
  line("Bytes sent to remote: ", std::to_string(tx_bytes));
  return s;
}

std::string Statistics::repr() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  std::string p = buf;
  // The text form of %p is up to the C library, so the prefix is added only where it is missing.
  if (p.rfind("0x", 0) != 0) p = "0x" + p;
  return "<Statistics object at " + p + " (" + std::to_string(osize) + ", " + std::to_string(usize) + ")>";
}

Value Statistics::as_dict() const {
  // FileSize values serialise to JSON as plain integers, so the map holds the integers.
  Value::Map fs;
  for (const auto& [k, v] : files_stats) fs.emplace_back(Value(std::string(1, k)), Value(v));
  return Value(Value::Map{{Value("original_size"), Value(osize)},
                          {Value("deduplicated_size"), Value(usize)},
                          {Value("nfiles"), Value(nfiles)},
                          {Value("hashing_time"), Value(hashing_time)},
                          {Value("chunking_time"), Value(chunking_time)},
                          {Value("files_stats"), Value(std::move(fs))}});
}

void Statistics::show_progress(const std::optional<std::string>& path, bool final, std::ostream* stream,
                               std::optional<double> dt, std::optional<int> columns) {
  double now = monotonic();
  // An elapsed time equal to dt is still too early. Final calls are throttled as well, so one that
  // must appear has to leave dt unset.
  if (dt && now - last_progress <= *dt) return;
  last_progress = now;
  std::ostream& out = stream ? *stream : std::cerr;
  if (output_json) {
    Value::Map rec;
    if (!final) {
      rec = as_dict().as_map();
      if (path) {
        Value pj = text_to_json("path", *path);
        // Puts the path's pairs at the top level of the record, beside the totals.
        for (auto& kv : pj.as_map()) rec.push_back(kv);
      }
    }
    timespec ts;
    // The record carries wall-clock time, while the throttle uses the monotonic clock, which
    // setting the system time does not disturb.
    clock_gettime(CLOCK_REALTIME, &ts);
    rec.emplace_back(Value("time"), Value(double(ts.tv_sec) + ts.tv_nsec / 1e9));
    rec.emplace_back(Value("type"), Value("archive_progress"));
    rec.emplace_back(Value("finished"), Value(final));
    out << json_line(Value(std::move(rec))) << '\n';
  } else {
    int cols = columns ? *columns : get_terminal_width().value_or(80);
    std::string msg;
    if (!final) {
      msg = osize_fmt() + " O " + usize_fmt() + " U " + std::to_string(nfiles) + " N ";
      std::string p = path ? remove_surrogates(*path) : std::string();
      int64_t space = int64_t(cols) - platform::swidth(msg);
      // "0 B O 0 B U 3 N " takes 16 cells: 80 columns leave 64 for the path, but 15 leave -1, so
      // the statistics are dropped and the path gets all 15.
      if (space < 12) {
        msg.clear();
        space = cols;
      }
      // Fewer than 8 cells remain only when the terminal itself is that narrow; msg is then empty.
      if (space >= 8) msg += ellipsis_truncate(p, space);
    } else {
      // Blanks wipe the last progress line. The lower bound of 0 keeps a negative width from
      // becoming a huge size_t.
      msg = std::string(size_t(std::max(cols, 0)), ' ');
    }
    out << msg << '\r';
  }
  out.flush();
}

}  // namespace zelk
