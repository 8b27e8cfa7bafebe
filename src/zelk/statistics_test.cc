// The running totals of a create or extract: their text forms, sums and the throttled
// progress line.
#include "zelk/statistics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelk {
namespace {

TEST(StatisticsTest, EmptyTextForm) {
  Statistics s;
  EXPECT_EQ(s.str(),
            "Number of files: 0\nOriginal size: 0 B\nDeduplicated size: 0 B\nTime spent in hashing: 0.00 seconds\n"
            "Time spent in chunking: 0.00 seconds\nAdded files: 0\nUnchanged files: 0\nModified files: 0\n"
            "Error files: 0\nFiles changed while reading: 0\nBytes read from remote: 0\nBytes sent to remote: 0\n");
  // The address differs between runs, so only the fixed start and the closing pair of sizes are
  // compared.
  EXPECT_EQ(s.repr().substr(0, 24), "<Statistics object at 0x");
  EXPECT_EQ(s.repr().substr(s.repr().size() - 8), " (0, 0)>");
}

TEST(StatisticsTest, UpdateAndAdd) {
  // Only b has its flags set, so the check of c.iec below shows that the left operand decides.
  Statistics a, b(true, true);
  a.update(100, true);
  // A negative size takes back what the line before added, in both totals.
  a.update(-100, true);
  EXPECT_EQ(a.osize, 0);
  EXPECT_EQ(a.usize, 0);
  // Not unique, so osize rises to 1500 while usize stays 0.
  a.update(1500, false);
  a.files_stats['A'] = 2;
  b.files_stats['A'] = 1;
  b.files_stats['M'] = 4;
  // Nonzero on both sides, so that a 0 in the sum proves the field is left out.
  a.rx_bytes = b.rx_bytes = 7;
  a.nfiles = 1;
  b.nfiles = 2;
  Statistics c = a + b;
  EXPECT_EQ(c.files_stats, (std::map<char, int64_t>{{'A', 3}, {'M', 4}}));
  EXPECT_EQ(c.rx_bytes, 0);
  EXPECT_EQ(c.nfiles, 3);
  EXPECT_EQ(c.osize, 1500);
  EXPECT_EQ(c.usize, 0);
  EXPECT_FALSE(c.iec);
  EXPECT_EQ(c.osize_fmt(), "1.50 kB");
}

TEST(StatisticsTest, ProgressThrottleAndLayout) {
  Statistics s;
  s.nfiles = 3;
  std::ostringstream out;
  s.show_progress(std::string("some/path"), false, &out, 0.2, 80);
  // Comes well within 0.2 seconds of the first call and must print nothing. The first line holds
  // 16 cells of statistics, 9 of path and 55 blanks, 80 in all.
  s.show_progress(std::string("some/path"), false, &out, 0.2, 80);
  // One output; the path is padded to the line's width so that it covers the previous one.
  EXPECT_EQ(out.str(), "0 B O 0 B U 3 N some/path" + std::string(55, ' ') + "\r");
  out.str("");
  // Without dt there is no throttle, so two calls in a row print two identical lines.
  s.show_progress(std::string("p"), false, &out, std::nullopt, 80);
  s.show_progress(std::string("p"), false, &out, std::nullopt, 80);
  std::string line = "0 B O 0 B U 3 N p" + std::string(63, ' ') + "\r";
  EXPECT_EQ(out.str(), line + line);
  out.str("");
  // 15 columns: the statistics text does not leave 12 cells, so the path fills the line.
  s.show_progress(std::string("abcdefghijklmnopqrstuvwxyz"), false, &out, std::nullopt, 15);
  // 15 cells of shortened path and the carriage return.
  EXPECT_EQ(out.str().size(), 16u);
  EXPECT_EQ(out.str().find(" O "), std::string::npos);
  out.str("");
  // A final call ignores the totals and blanks the line, here five cells wide.
  s.show_progress(std::nullopt, true, &out, std::nullopt, 5);
  EXPECT_EQ(out.str(), "     \r");
  Statistics j(true);
  out.str("");
  j.show_progress(std::string("x"), false, &out);
  EXPECT_NE(out.str().find("\"type\": \"archive_progress\""), std::string::npos);
  EXPECT_NE(out.str().find("\"path\": \"x\""), std::string::npos);
  EXPECT_NE(out.str().find("\"finished\": false"), std::string::npos);
  out.str("");
  j.show_progress(std::nullopt, true, &out);
  // The final JSON record carries only time, type and finished, without the totals.
  EXPECT_EQ(out.str().find("original_size"), std::string::npos);
}

}  // namespace
}  // namespace zelk
