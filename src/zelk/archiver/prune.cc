/*
 * Decides for each archive in a list whether to keep it and why. plan_prune sorts the list,
 * withholds checkpoints from the rules, then runs the time window and the periodic rules in table
 * order. The rules share one KeptBecause map: what an earlier rule recorded there is passed over
 * by later ones, so the order of calls shapes the result. The map is finally turned into one
 * decision per archive.
 */
#include "zelk/archiver/prune.h"

#include <algorithm>
#include <set>

#include "zelk/helpers/errors.h"

namespace zelk {

// Weeks pair %V with the ISO year %G, so a week that spans New Year keeps one text: Sunday
// 2021-01-03 gives 2020-53.
const std::vector<PruningPattern> PRUNING_PATTERNS = {
    {"secondly", "%Y-%m-%d %H:%M:%S"}, {"minutely", "%Y-%m-%d %H:%M"}, {"hourly", "%Y-%m-%d %H"},
    {"daily", "%Y-%m-%d"},             {"weekly", "%G-%V"},            {"monthly", "%Y-%m"},
    {"yearly", "%Y"},
};

bool is_checkpoint_name(std::string_view name) {
  constexpr std::string_view suffix = ".checkpoint";
  if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  // For "a.checkpoint.12" the walk stops after the last dot, leaving "a.checkpoint." as head; with
  // no digits at the end the name is refused.
  size_t end = name.size();
  size_t digits = end;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == end) return false;
  std::string_view head = name.substr(0, digits);
  constexpr std::string_view dotted = ".checkpoint.";
  return head.size() >= dotted.size() && head.substr(head.size() - dotted.size()) == dotted;
}

namespace {

// Newest first; equal times keep their given order.
std::vector<ArchiveInfo> newest_first(std::vector<ArchiveInfo> archives) {
  std::stable_sort(archives.begin(), archives.end(),
                   [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.ts > b.ts; });
  return archives;
}

}  // namespace

std::vector<ArchiveInfo> prune_within(const std::vector<ArchiveInfo>& archives, int64_t hours,
                                      KeptBecause& kept_because, std::optional<DateTime> now) {
  DateTime base = now ? *now : utcnow();
  // A window reaching past the representable range starts before every archive.
  int64_t window = 0, limit_sec = 0;
  // On overflow limit_sec is not used, because `unbounded` is tested first in the loop.
  bool unbounded = __builtin_mul_overflow(hours, int64_t(3600), &window) ||
                   __builtin_sub_overflow(base.sec, window, &limit_sec);
  DateTime limit = base;
  limit.sec = limit_sec;
  std::vector<ArchiveInfo> kept;
  for (const auto& a : archives) {
    // Strict comparison: an archive exactly `hours` old falls outside the window.
    if (unbounded || a.ts > limit) {
      kept.push_back(a);
      kept_because[a.id] = {"within", int64_t(kept.size())};
    }
  }
  return kept;
}

std::vector<ArchiveInfo> prune_split(const std::vector<ArchiveInfo>& archives, std::string_view rule, int64_t n,
                                     KeptBecause& kept_because) {
  std::vector<ArchiveInfo> kept;
  if (n == 0) return kept;
  auto pattern = std::find_if(PRUNING_PATTERNS.begin(), PRUNING_PATTERNS.end(),
                              [&](const PruningPattern& p) { return p.name == rule; });
  ZELK_CHECK(pattern != PRUNING_PATTERNS.end(), "unknown pruning rule");
  std::vector<ArchiveInfo> sorted = newest_first(archives);
  std::optional<std::string> last_period;
  for (const auto& a : sorted) {
    std::string period = strftime_ext(a.ts.to_local(), pattern->period_format);
    if (period == last_period) continue;
    // Set before the check below, so a period whose newest archive an earlier rule took is spent,
    // and its older archives do not step in.
    last_period = period;
    if (kept_because.count(a.id)) continue;  // the period's newest was taken by an earlier rule
    kept.push_back(a);
    kept_because[a.id] = {std::string(rule), int64_t(kept.size())};
    // A negative n does not stop the loop, which then visits each period.
    if (n > 0 && int64_t(kept.size()) == n) return kept;
  }
  // Fewer than n periods: the oldest archive is kept too, so the history keeps its start.
  if (n > 0 && !sorted.empty() && !kept_because.count(sorted.back().id)) {
    kept.push_back(sorted.back());
    kept_because[sorted.back().id] = {std::string(rule) + "[oldest]", int64_t(kept.size())};
  }
  return kept;
}

bool PruneRules::any() const {
  if (keep_within_hours) return true;
  // A negative count means unlimited and so is a rule too.
  for (const auto& [_, c] : counts)
    if (c != 0) return true;
  return false;
}

std::vector<PruneDecision> plan_prune(std::vector<ArchiveInfo> archives, const PruneRules& rules,
                                      std::optional<DateTime> now) {
  archives = newest_first(std::move(archives));
  std::vector<ArchiveInfo> checkpoints, others;
  // Just `others` goes to the rules, so a checkpoint neither uses up a count nor stands for a
  // period.
  for (const auto& a : archives) (is_checkpoint_name(a.name) ? checkpoints : others).push_back(a);
  std::optional<std::string> kept_checkpoint;
  if (!archives.empty() && is_checkpoint_name(archives.front().name)) kept_checkpoint = archives.front().id;

  KeptBecause kept_because;
  // Runs before the periodic rules, so archives inside the window do not use up their counts.
  if (rules.keep_within_hours) prune_within(others, *rules.keep_within_hours, kept_because, now);
  for (const auto& p : PRUNING_PATTERNS) {
    auto it = rules.counts.find(p.name);
    if (it != rules.counts.end()) prune_split(others, p.name, it->second, kept_because);
  }

  std::vector<PruneDecision> out;
  out.reserve(archives.size());
  for (const auto& a : archives) {
    // Starts as Delete, so whatever neither branch below claims is pruned.
    PruneDecision d;
    d.archive = a;
    if (kept_checkpoint && a.id == *kept_checkpoint) {
      d.kind = PruneDecision::KeepCheckpoint;
    } else if (auto k = kept_because.find(a.id); k != kept_because.end() && !is_checkpoint_name(a.name)) {
      d.kind = PruneDecision::Keep;
      d.rule = k->second.first;
      d.number = k->second.second;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zelk
