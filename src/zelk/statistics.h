// Running totals of one archive operation: sizes, counts, times and file statuses, with
// their --stats text, JSON and progress forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "zelk/helpers/value.h"

namespace zelk {

class Statistics {
 public:
  explicit Statistics(bool output_json = false, bool iec = false) : output_json(output_json), iec(iec) {}
  // Adds size (negative when a reference is dropped) to osize, and to usize when unique.
  void update(int64_t size, bool unique) {
    osize += size;
    if (unique) usize += size;
  }
  // Sums of sizes, counts, times and file statuses; rx/tx bytes are not added.
  Statistics operator+(const Statistics& o) const;
  std::string osize_fmt() const;
  std::string usize_fmt() const;
  // The twelve-line --stats block.
  std::string str() const;
  // "<Statistics object at 0x... (osize, usize)>".
  std::string repr() const;
  // original_size, deduplicated_size, nfiles, hashing_time, chunking_time, files_stats.
  Value as_dict() const;
  // One progress output unless less than dt seconds passed since the last (see docs/design.md).
  // `path` is the current item's path; stream defaults to standard error.
  void show_progress(const std::optional<std::string>& path = std::nullopt, bool final = false,
                     std::ostream* stream = nullptr, std::optional<double> dt = std::nullopt,
                     std::optional<int> columns = std::nullopt);
  int64_t files_stat(char status) const {
    auto it = files_stats.find(status);
    return it == files_stats.end() ? 0 : it->second;
  }

  bool output_json;
  bool iec;
  int64_t osize = 0;
  int64_t usize = 0;
  int64_t nfiles = 0;
  double last_progress = 0;
  std::map<char, int64_t> files_stats;
  double chunking_time = 0;
  double hashing_time = 0;
  int64_t rx_bytes = 0;
  int64_t tx_bytes = 0;
};

}  // namespace zelk
