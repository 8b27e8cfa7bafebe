// Extraction with regular files written on worker threads behind the in-order item loop.
// The loop's thread decodes every file's contents (all repository reads stay on it) and
// hands a file with its plaintexts to a worker, which creates, writes and closes it; list
// lines, warnings and aborts come out in archive order, as a plain loop gives them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zelk/extract.h"
#include "zelk/item.h"

namespace zelk {

class Archiver;
class Archive;

class OrderedExtractor {
 public:
  // Files at most this large go to a worker (bigger ones are streamed on the loop's thread),
  // and at most kBudgetBytes of decoded contents wait for or sit on workers at any time.
  static constexpr size_t kMaxJobBytes = size_t{8} << 20;
  static constexpr size_t kBudgetBytes = size_t{64} << 20;
  static constexpr size_t kMaxSlots = 512;

  // workers <= 1: every item is extracted at once on this thread, as a plain loop would.
  OrderedExtractor(Archiver& self, Archive& archive, unsigned workers);
  // Drops jobs not yet started, waits for the running ones and reports what was done.
  ~OrderedExtractor();
  OrderedExtractor(const OrderedExtractor&) = delete;
  OrderedExtractor& operator=(const OrderedExtractor&) = delete;

  // Extracts `item` with `o`; a per-item failure becomes the warning "<warn_path>: message",
  // after `list_line` (when given) is logged on "zelk.output.list". Aborting failures
  // propagate once everything before the item has been done and reported.
  void extract(Item item, const ExtractOptions& o, const std::string& warn_path,
               std::optional<std::string> list_line);
  // Restores a directory's attributes once everything before it has been done.
  void restore_dir(Item dir, const ExtractOptions& o);
  // Waits for everything, reporting in order; rethrows the first abort.
  void finish();
  // A failure of the loop itself (the item stream, a signal): what came before is finished
  // and reported (a signal drops what has not started), then `e` is rethrown.
  [[noreturn]] void fail(std::exception_ptr e);

 private:
  struct Slot;

  bool conflicts(const std::string& path) const;
  bool eligible(const Item& item, const ExtractOptions& o) const;
  // Runs an item on this thread; its outcome goes into `slot`.
  void run_inline(Slot& slot);
  // Runs a file job from its decoded contents (on a worker, or here when none can start).
  void run_job(Slot& slot);
  // Reports done slots from the front; runs a directory restore that reaches the front.
  void report_ready();
  // Waits until the front slot is done (lock held by the caller's scope).
  void wait_front();
  void drain();
  // Records an abort at a new slot and rethrows it once everything before is reported.
  [[noreturn]] void abort_here(std::exception_ptr e, std::optional<std::string> list_line);
  void cancel_queued();
  // After an abort at the front: waits for running jobs and drops every later slot.
  void discard_rest();
  void worker();
  void stop_workers() noexcept;

  Archiver& self_;
  Archive& archive_;
  ExtractSource src_;
  unsigned workers_;
  std::vector<std::thread> threads_;

  // Slots in archive order; only this thread adds and removes them.
  std::deque<std::unique_ptr<Slot>> slots_;
  // Paths of file jobs not yet reported (this thread only).
  std::multiset<std::string> job_paths_;
  size_t pending_restores_ = 0;

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Slot*> queue_;  // jobs waiting for a worker
  size_t inflight_bytes_ = 0;
  bool stop_ = false;
};

}  // namespace zelk
