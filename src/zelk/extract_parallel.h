// Extraction with file contents decoded and written on worker threads behind the in-order
// item loop. The loop's thread keeps every repository read, every name-space step (removal,
// parent directories, creation, links, directory attributes: the directory chain is its
// own) and the hard-link map; a worker gets an open descriptor and the stored chunks, and
// decrypts, decompresses, checks, writes and restores the file's attributes by descriptor.
// List lines, warnings and aborts come out in archive order, as a plain loop gives them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelk/extract.h"
#include "zelk/item.h"
#include "zelk/item_reporter.h"

namespace zelk {

class ParallelExtractor {
 public:
  // Bytes queued for or on workers at most (one piece may exceed it alone), the plaintext
  // or stored size and the chunks of one piece of a file, and the items whose report may
  // wait at most. The budget is charged with the stored bytes and the listed plaintext
  // sizes; a chunk that decodes to more than listed is not held but decoded again as its
  // piece is written, so that no listing makes extraction hold more than the budget and a
  // chunk per worker.
  static constexpr size_t kBudgetBytes = size_t{64} << 20;
  static constexpr size_t kPieceBytes = size_t{4} << 20;
  static constexpr size_t kPieceChunks = 4096;
  static constexpr size_t kMaxSlots = 1024;
  // Pieces (and their stored bytes) handed to a worker as one task: small files go in
  // batches, so that a wake-up serves many of them.
  static constexpr size_t kBatchPieces = 32;
  static constexpr size_t kBatchBytes = size_t{1} << 20;

  // workers <= 1: every item is extracted at once on this thread, as a plain loop would.
  // Warnings go to `reporter`, which must outlive the extractor.
  ParallelExtractor(ItemReporter& reporter, ExtractSource src, unsigned workers);
  // Drops queued pieces, waits for running ones and joins every worker; after a signal or
  // a failure of the loop, what finished before the first unfinished item is reported.
  ~ParallelExtractor();
  ParallelExtractor(const ParallelExtractor&) = delete;
  ParallelExtractor& operator=(const ParallelExtractor&) = delete;

  // Extracts `item` with `o` (o.dirs is this thread's chain); a per-item failure becomes the
  // warning "<warn_path>: message", after `list_line` (when given) on "zelk.output.list".
  // Aborting failures propagate once everything before the item has been reported.
  void extract(Item item, const ExtractOptions& o, const std::string& warn_path,
               std::optional<std::string> list_line);
  // Waits for every item and reports them in order; rethrows the first abort.
  void drain();
  // A failure of the loop itself (the item stream): everything before is finished and
  // reported, then `e` is rethrown; a signal is rethrown at once.
  [[noreturn]] void fail(std::exception_ptr e);

 private:
  struct Job;
  struct Slot;
  struct Piece;

  bool for_workers(const Item& item, const ExtractOptions& o) const;
  void run_inline(const Item& item, const ExtractOptions& o, Slot& slot);
  void start_file(Item item, const ExtractOptions& o, std::unique_ptr<Slot> slot);
  void enqueue(std::unique_ptr<Piece> piece);
  // Hands the batch being filled to the workers (mu_ held); before any wait for them.
  void flush_batch(std::unique_lock<std::mutex>& lock);
  // Drops the loop's hold on a job; the last hold finishes the file (mu_ held).
  void release(Job& job, std::unique_lock<std::mutex>& lock);
  void finish_job(Job& job, std::unique_lock<std::mutex>& lock);
  // Reports finished slots from the front; with `wait`, every slot, waiting for workers.
  void report(bool wait);
  void report_slot(Slot& slot);
  [[noreturn]] void abort_with(std::unique_ptr<Slot> slot);
  void worker();
  // Decodes and writes one piece (mu_ held on entry and on return, not in between).
  void process(std::unique_ptr<Piece> p, std::unique_lock<std::mutex>& lock);
  // The plaintext of the piece's i-th chunk into `out` (any thread; mu_ not held).
  void decode_chunk(Piece& p, size_t i, ByteBuffer& out) const;
  void stop() noexcept;

  ItemReporter& reporter_;
  ExtractSource src_;
  unsigned workers_;
  std::vector<std::thread> threads_;
  // Slots in archive order; only the loop's thread adds and removes them.
  std::deque<std::unique_ptr<Slot>> slots_;
  bool aborted_ = false;  // an item's abort was rethrown: nothing after it is reported

  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  using Batch = std::vector<std::unique_ptr<Piece>>;
  std::deque<Batch> queue_;
  Batch batch_;  // being filled by the loop; counted in inflight_bytes_ already
  size_t batch_bytes_ = 0;
  size_t inflight_bytes_ = 0;
  bool stop_ = false;
  bool no_threads_ = false;  // none could be started: this thread decodes and writes
};

}  // namespace zelk
