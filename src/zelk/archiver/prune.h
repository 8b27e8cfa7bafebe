// Retention rules of the prune command: the periodic rule table, the keep-within rule,
// the per-rule thinning and the plan that splits checkpoints from the rule-driven archives.
// Pure functions over archive lists; the command handler opens and deletes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/time.h"
#include "zelk/manifest.h"

namespace zelk {

// One periodic rule: its name and the strftime format whose text names an archive's period.
struct PruningPattern {
  std::string_view name;
  std::string_view period_format;
};
// In the order the rules are applied.
extern const std::vector<PruningPattern> PRUNING_PATTERNS;

// Archive id -> (rule name, position among the archives that rule kept, from 1).
using KeptBecause = std::map<std::string, std::pair<std::string, int64_t>>;

// Whether an archive name is a checkpoint's (".checkpoint" or ".checkpoint.<digits>" at the end).
bool is_checkpoint_name(std::string_view name);

// The archives (newest first) strictly newer than `now` minus `hours`; recorded as "within".
std::vector<ArchiveInfo> prune_within(const std::vector<ArchiveInfo>& archives, int64_t hours,
                                      KeptBecause& kept_because, std::optional<DateTime> now = std::nullopt);

// The archives that the rule `rule` keeps with count `n` (0 off, negative unlimited); periods are
// taken in the local time zone of the process. `archives` need not be sorted.
std::vector<ArchiveInfo> prune_split(const std::vector<ArchiveInfo>& archives, std::string_view rule, int64_t n,
                                     KeptBecause& kept_because);

struct PruneRules {
  std::optional<int64_t> keep_within_hours;
  // Counts by rule name ("secondly" .. "yearly"); missing = 0.
  std::map<std::string, int64_t, std::less<>> counts;
  bool any() const;
};

// What prune does with each matched archive, newest first.
struct PruneDecision {
  ArchiveInfo archive;
  enum Kind { Delete, KeepCheckpoint, Keep } kind = Delete;
  std::string rule;    // for Keep
  int64_t number = 0;  // for Keep
};
// `archives`: the matched archives, checkpoints included, in any order.
std::vector<PruneDecision> plan_prune(std::vector<ArchiveInfo> archives, const PruneRules& rules,
                                      std::optional<DateTime> now = std::nullopt);

}  // namespace zelk
