// The store's check and repair (Repository::check) and its low-level scan of every
// segment entry (Repository::scan_low_level).
#include <sys/stat.h>

#include <cstdio>

#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/helpers/time.h"
#include "zelk/logger.h"
#include "zelk/platform/os.h"
#include "zelk/repository.h"
#include "zelk/store_os.h"

namespace zelk {

namespace {

LazyLogger& logger() {
  static LazyLogger l = create_logger("zelk.repository");
  return l;
}

std::string entry_text(const NSIndexEntry& e) {
  return "(" + std::to_string(e.segment) + ", " + std::to_string(e.offset) + ", " + std::to_string(e.size) + ")";
}

Value opt_value(const std::optional<uint64_t>& v) { return v ? Value(*v) : Value(); }

}  // namespace

// What the steps of a check share: its mode, what it found so far and where it stops.
struct Repository::CheckRun {
  bool repair = false;
  bool partial = false;
  double max_duration = 0;
  bool error_found = false;
  std::optional<uint64_t> segments_transaction_id;
  std::optional<uint64_t> transaction_id;  // the determined transaction: later segments are skipped
  std::optional<NSIndex> committed_index;  // none: nothing to compare with

  // Reports one problem: the error flag and an error line.
  void report_error(const std::string& msg) {
    error_found = true;
    logger().error(msg);
  }
};

bool Repository::check(bool repair, double max_duration) {
  if (repair && append_only_) throw AppendOnlyMode(path_);
  ZELK_CHECK(!(repair && max_duration > 0), "repair together with max_duration");
  ZELK_CHECK(!transaction_active_, "check with an active transaction");
  CheckRun run;
  run.repair = repair;
  run.partial = max_duration > 0;
  run.max_duration = max_duration;
  const char* mode = run.partial ? "partial" : "full";

  logger().info("Starting repository check");
  choose_check_transaction(run);
  if (!run.transaction_id) {
    run.report_error("This repository contains no valid data.");
    return false;
  }
  if (repair) io_->cleanup(*run.transaction_id);
  logger().debug("Segment transaction is    %s", opt_value(run.segments_transaction_id));
  logger().debug("Determined transaction is %s", *run.transaction_id);
  prepare_txn(std::nullopt, false);
  try {
    check_segments(run);
    if (repair && !io_->is_committed_segment(*run.transaction_id)) {
      run.report_error("Adding commit tag to segment " + std::to_string(*run.transaction_id));
      io_->write_commit();  // the cleanup above made transaction + 1 the next segment
    }
    if (!run.partial) {
      logger().info("Starting repository index check");
      if (repair) {
        clear_state_file_obstacles(*io_->get_segments_transaction_id());
        write_index();
      } else if (run.committed_index && run.committed_index->size() > 0) {
        compare_committed_index(run);
      }
    }
  } catch (...) {
    rollback();
    throw;
  }
  rollback();
  if (run.error_found) {
    if (repair)
      logger().info("Finished %s repository check, errors found and repaired.", mode);
    else
      logger().error("Finished %s repository check, errors found.", mode);
  } else {
    logger().info("Finished %s repository check, no problems found.", mode);
  }
  return !run.error_found || repair;
}

void Repository::choose_check_transaction(CheckRun& run) {
  // The committed index is read as it stands: a check without repair writes nothing,
  // so a missing or stale index is reported here rather than rebuilt by a replay.
  const auto segments_transaction_id = io_->get_segments_transaction_id();
  const auto index_transaction_id = get_index_transaction_id();
  const auto state_transaction_id = latest_state_transaction_id();
  run.segments_transaction_id = segments_transaction_id;
  std::string failure;
  if (segments_transaction_id && index_transaction_id == segments_transaction_id) {
    read_committed_index(run, *segments_transaction_id, failure);
  } else if (index_transaction_id) {
    failure = "index." + std::to_string(*index_transaction_id) + " does not belong to the last committed segment";
  } else {
    failure = "no index file";
  }
  run.transaction_id = segments_transaction_id;
  if (run.committed_index) {
    logger().debug("Read committed index of transaction %d", *run.transaction_id);
  } else {
    logger().debug("Failed to read committed index (%s)", failure);
    if (state_transaction_id && (!segments_transaction_id || *state_transaction_id > *segments_transaction_id)) {
      // Index files are written for committed segments only: the segments up to the
      // index's transaction were committed once and are damaged or missing now. Checking
      // (and repairing) up to there keeps what they still hold.
      run.report_error("Index of transaction " + std::to_string(*state_transaction_id) +
                       " is newer than the last committed segment" +
                       (segments_transaction_id ? " (" + std::to_string(*segments_transaction_id) + ")" : "") +
                       ": segment files are missing or damaged.");
      run.transaction_id = state_transaction_id;
    } else if (segments_transaction_id && index_transaction_id != segments_transaction_id) {
      // Missing after a crash between the COMMIT entry and the index files: any command
      // rebuilds it.
      logger().warning("Repository index of transaction %d is missing (%s).", *segments_transaction_id, failure);
    }
  }
  if (!run.transaction_id) {
    logger().debug("No segments transaction found");
    run.transaction_id = index_transaction_id;
  }
  if (!run.transaction_id) {
    logger().debug("No index transaction found, trying latest segment");
    run.transaction_id = io_->get_latest_segment();
  }
}

void Repository::read_committed_index(CheckRun& run, uint64_t transaction_id, std::string& failure) {
  std::exception_ptr error;
  try {
    run.committed_index = try_read_index(transaction_id, failure, error);
  } catch (const Exception& e) {
    failure = e.get_message();
  }
  // The index is there but cannot be used: damage, which other commands stumble over
  // (or rebuild by a replay) and the repair mends.
  if (!run.committed_index)
    run.report_error("Repository index of transaction " + std::to_string(transaction_id) + " is damaged: " + failure);
  try {
    (void)read_hints(transaction_id);
  } catch (const Exception& e) {
    run.report_error("Repository hints of transaction " + std::to_string(transaction_id) +
                     " are missing or damaged: " + e.get_message());
  }
}

void Repository::check_segments(CheckRun& run) {
  auto segment_files = io_->segment_iterator();
  logger().debug("Found %d segments", segment_files.size());
  int64_t start_after = -1;
  if (run.partial) {
    std::string last = config_value("last_segment_checked", "");
    char* end = nullptr;
    long long v = last.empty() ? -1 : std::strtoll(last.c_str(), &end, 10);
    if (!last.empty() && end && *end == '\0' && v >= -1) start_after = v;
    logger().info("Skipping to segments >= %d", start_after + 1);
  } else if (remove_config_value("last_segment_checked")) {
    save_config(path_, config_);
  }
  std::optional<ProgressIndicatorPercent> pi;
  if (!segment_files.empty())
    pi.emplace(static_cast<int64_t>(segment_files.size()), 0.1, 0, "Checking segments %3.1f%%",
               std::string("repository.check"));
  const double started = monotonic();
  int64_t last_visited = -1;
  for (const auto& [segment, filename] : segment_files) {
    pi->show();
    last_visited = static_cast<int64_t>(segment);
    if (static_cast<int64_t>(segment) <= start_after || segment > *run.transaction_id) continue;
    logger().debug("Checking segment file %s...", filename);
    std::vector<EntryHeader> entries = check_segment_file(run, segment, filename);
    if (!run.partial) {
      update_index_from_entries(segment, entries);
    } else if (monotonic() - started > run.max_duration) {
      logger().info("Finished partial segment check, last segment checked is %d", segment);
      set_config_value("last_segment_checked", std::to_string(segment));
      save_config(path_, config_);
      pi->finish();
      return;
    }
  }
  if (pi) pi->finish();
  logger().info("Finished segment check at segment %d", last_visited);
  if (remove_config_value("last_segment_checked")) save_config(path_, config_);
}

std::vector<Repository::EntryHeader> Repository::check_segment_file(CheckRun& run, uint64_t segment,
                                                                    const std::string& filename) {
  try {
    return read_segment_headers(segment);
  } catch (const IntegrityError& e) {
    run.report_error(e.get_message());
  }
  if (!run.repair) return {};
  io_->recover_segment(segment, filename);
  return read_segment_headers(segment);
}

void Repository::compare_committed_index(CheckRun& run) {
  const NSIndex& committed_index = *run.committed_index;
  if (committed_index.size() != index_->size()) {
    run.report_error("Index object count mismatch.");
    logger().error("Committed index: %d objects", committed_index.size());
    logger().error("Rebuilt index:   %d objects", index_->size());
  } else {
    logger().info("Index object count match.");
  }
  // Differences of single entries are warnings: the log, not the index, is what counts.
  auto warn = [&](std::string_view id, const std::string& rebuilt, const std::string& committed) {
    logger().warning("ID: %-64s rebuilt index: %-16s committed index: %-16s", bin_to_hex(id), rebuilt, committed);
  };
  auto rebuilt_cursor = index_->iteritems();
  while (auto kv = rebuilt_cursor.next()) {
    auto committed = committed_index.get(kv->first);
    if (!committed || !(*committed == kv->second))
      warn(kv->first, entry_text(kv->second), committed ? entry_text(*committed) : "<not found>");
  }
  auto committed_cursor = committed_index.iteritems();
  while (auto kv = committed_cursor.next())
    if (!index_->contains(kv->first)) warn(kv->first, "<not found>", entry_text(kv->second));
}

void Repository::clear_state_file_obstacles(uint64_t transaction_id) {
  // Empty directories where the index files go (left by hand or by a tool) would keep the
  // new files from being renamed into place; anything fuller is not ours to remove.
  for (const char* kind : {"index.", "hints.", "integrity."}) {
    std::string fn = path_ + "/" + kind + std::to_string(transaction_id);
    auto st = storeos::stat(fn);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    if (os::rmdir(fn) != 0) throw DamagedFile(fn, "a directory stands in its place", path_);
    logger().info("Removed the directory %s", fn);
  }
}

Repository::LowLevelScan Repository::scan_low_level(std::optional<uint64_t> segment, std::optional<uint64_t> offset) {
  auto segments = segment ? io_->segment_iterator(*segment, *segment) : io_->segment_iterator();
  return LowLevelScan(*io_, std::move(segments), offset);
}

std::optional<Repository::LowLevelEntry> Repository::LowLevelScan::next() {
  for (;;) {
    if (pos_ >= segments_.size()) return std::nullopt;
    const auto& [segment, filename] = segments_[pos_];
    if (!it_) {
      it_.emplace(io_->iter_objects(segment, offset_.value_or(0), true));
      single_done_ = false;
    }
    SegmentEntry e;
    bool got = false;
    if (!(offset_ && single_done_)) {
      try {
        got = it_->next(e);
      } catch (const IntegrityError& err) {
        logger().error("Segment %d (%s) has IntegrityError(s) [%s] - skipping.", segment, filename,
                       err.get_message());
      }
    }
    if (!got) {
      it_.reset();
      ++pos_;
      continue;
    }
    single_done_ = true;
    return LowLevelEntry{std::move(e.id), std::move(e.data), e.tag, segment, e.offset};
  }
}

}  // namespace zelk
