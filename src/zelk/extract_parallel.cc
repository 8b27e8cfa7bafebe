#include "zelk/extract_parallel.h"

#include <sys/stat.h>

#include <map>
#include <system_error>

#include "zelk/backup_errors.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/text.h"
#include "zelk/helpers/workers.h"
#include "zelk/logger.h"

namespace zelk {

// Consecutive chunks of one file, as stored. A piece is written where the file's pieces
// before it ended, so that it lands where one thread would write it whatever the listed sizes.
struct ParallelExtractor::Piece {
  std::shared_ptr<Job> job;
  size_t seq = 0;  // its place among the file's pieces
  // The stored chunks, or where they lie (a local store's: read by the decoding worker).
  std::vector<std::string> ids, cdata;
  std::vector<Repository::LocatedObject> located;
  std::vector<int64_t> sizes;  // as listed
  // Stored plus listed plaintext bytes: what the budget is charged with until it is written.
  size_t bytes = 0;
  // Filled by the decoding worker: the plaintexts of the first chunks, at most as many bytes
  // as their listed sizes (the charge); the writer decodes the rest one chunk at a time as it
  // writes. And what went wrong.
  std::vector<ByteBuffer> data;
  std::optional<std::string> warning;
  std::exception_ptr error;
};

// A file whose contents are written on workers. `item` and `file` are set before the first
// piece is queued and only read afterwards; the rest is guarded by the extractor's mutex.
// Pieces are decoded on any worker, but one file is written by one thread at a time, piece
// after piece in file order: writers of one file would only queue on its inode lock (and
// spin there while the holder waits for a busy disk).
struct ParallelExtractor::Job {
  Item item;
  ExtractOpenedFile file;
  bool sparse = false;
  size_t holds = 1;         // pieces not yet written, and the loop's own while it adds them
  size_t queued = 0;        // pieces handed out so far (the loop's count)
  int64_t length = 0;       // decoded bytes of the pieces written: where the next one goes
  bool holes = false;       // an all-zero chunk was left unwritten (sparse)
  std::optional<std::string> warning;
  std::exception_ptr error;
  bool done = false;
  // Decoded pieces waiting for their turn, by their place in the file; the next place to
  // write; whether a thread is writing now.
  std::map<size_t, std::unique_ptr<Piece>> ready;
  size_t next_write = 0;
  bool writing = false;
};

// One item's place in the report order: its list line and its outcome (a warning, an abort),
// or the job that will give it.
struct ParallelExtractor::Slot {
  std::optional<std::string> list_line;
  std::string warn_path;
  std::optional<std::string> warning;
  std::exception_ptr error;
  std::shared_ptr<Job> job;
};

namespace {

LazyLogger list_logger = create_logger("zelk.output.list");

// Runs one extraction step: a per-item failure becomes `warning`, anything else `error`.
template <class F>
void capture(std::optional<std::string>& warning, std::exception_ptr& error, F&& f) {
  try {
    f();
  } catch (const BackupFailure& e) {
    warning = e.get_message();
  } catch (...) {
    error = std::current_exception();
  }
}

// Signal exceptions (SIGTERM, SIGHUP, Ctrl-C) end the run at once, without the work still
// queued.
bool is_signal(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const SignalException&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool has_xattrs(const ExtractSource& src, const Item& item) {
  return !src.noxattrs && item.has_xattrs() && !item.xattrs().empty();
}

}  // namespace

ParallelExtractor::ParallelExtractor(ItemReporter& reporter, ExtractSource src, unsigned workers)
    : reporter_(reporter), src_(std::move(src)), workers_(workers) {}

ParallelExtractor::~ParallelExtractor() {
  stop();
  // Every worker has ended: what is left is this thread's alone.
  if (aborted_) return;
  try {
    while (!slots_.empty()) {
      Slot& s = *slots_.front();
      if (s.job) {
        if (!s.job->done) break;  // dropped unfinished: the run stops here
        s.warning = s.job->warning;
        s.error = s.job->error;
      }
      if (s.error) break;
      if (s.list_line) list_logger.info("%s", *s.list_line);
      if (s.warning) reporter_.report_warning(remove_surrogates(s.warn_path) + ": " + *s.warning);
      slots_.pop_front();
    }
  } catch (...) {
  }
}

void ParallelExtractor::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (auto& b : queue_)
      for (auto& p : b) inflight_bytes_ -= p->bytes;
    queue_.clear();
    for (auto& p : batch_) inflight_bytes_ -= p->bytes;
    batch_.clear();
    batch_bytes_ = 0;
  }
  work_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool ParallelExtractor::for_workers(const Item& item, const ExtractOptions& o) const {
  if (workers_ <= 1 || o.dry_run || o.to_stdout || !o.dirs) return false;
  if (!item.has_mode() || !S_ISREG(static_cast<mode_t>(item.mode()))) return false;
  // Hard-link groups need the map in order; xattr problems are logged as they happen.
  if (item.has_hlid() || has_xattrs(src_, item)) return false;
  return item.has_chunks() && !item.chunks().empty();
}

void ParallelExtractor::run_inline(const Item& item, const ExtractOptions& o, Slot& slot) {
  capture(slot.warning, slot.error, [&] { extract_item(src_, item, o); });
}

void ParallelExtractor::report_slot(Slot& slot) {
  if (slot.list_line) list_logger.info("%s", *slot.list_line);
  slot.list_line.reset();
  if (slot.error) {
    aborted_ = true;
    std::rethrow_exception(slot.error);
  }
  if (slot.warning) reporter_.report_warning(remove_surrogates(slot.warn_path) + ": " + *slot.warning);
}

void ParallelExtractor::report(bool wait) {
  while (!slots_.empty()) {
    Slot& s = *slots_.front();
    if (s.job) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!s.job->done) {
        if (!wait) return;
        flush_batch(lock);
        done_cv_.wait(lock, [&] { return s.job->done; });
      }
      s.warning = s.job->warning;
      s.error = s.job->error;
    }
    std::unique_ptr<Slot> slot = std::move(slots_.front());
    slots_.pop_front();
    report_slot(*slot);
  }
}

void ParallelExtractor::drain() { report(true); }

void ParallelExtractor::fail(std::exception_ptr e) {
  if (!is_signal(e)) report(true);
  std::rethrow_exception(e);
}

void ParallelExtractor::abort_with(std::unique_ptr<Slot> slot) {
  std::exception_ptr e = slot->error;
  if (is_signal(e)) std::rethrow_exception(e);
  // Everything before the item is finished and reported first, as in a plain loop.
  slots_.push_back(std::move(slot));
  report(true);
  std::rethrow_exception(e);  // not reached: the slot rethrows
}

void ParallelExtractor::extract(Item item, const ExtractOptions& o, const std::string& warn_path,
                                std::optional<std::string> list_line) {
  auto slot = std::make_unique<Slot>();
  slot->warn_path = warn_path;
  slot->list_line = std::move(list_line);
  report(false);
  // Bounded: the report of at most so many items waits.
  while (slots_.size() >= kMaxSlots) {
    Slot& front = *slots_.front();
    if (front.job) {
      std::unique_lock<std::mutex> lock(mu_);
      flush_batch(lock);
      done_cv_.wait(lock, [&] { return front.job->done; });
    }
    report(false);
  }
  if (for_workers(item, o)) {
    start_file(std::move(item), o, std::move(slot));
    return;
  }
  {
    // An item done here ends a batch: the workers need not wait for the loop.
    std::unique_lock<std::mutex> lock(mu_);
    flush_batch(lock);
  }
  // xattr problems are logged as they happen: everything before is reported first.
  if (has_xattrs(src_, item)) report(true);
  if (slots_.empty()) {
    // Nothing outstanding before it: exactly the plain loop's order.
    if (slot->list_line) list_logger.info("%s", *slot->list_line);
    slot->list_line.reset();
    run_inline(item, o, *slot);
    if (slot->error) abort_with(std::move(slot));
    report_slot(*slot);
    return;
  }
  run_inline(item, o, *slot);
  if (slot->error) abort_with(std::move(slot));
  slots_.push_back(std::move(slot));
}

namespace {

// The stored chunks of `chunks`, in order, fetched a slice at a time: the ids of a file of
// millions of chunks would cost more as strings than its whole chunk list.
class ChunkFetcher {
 public:
  static constexpr size_t kSlice = 4096;
  ChunkFetcher(const ExtractSource& src, const ChunkList& chunks) : src_(src), chunks_(chunks) {}
  // The next chunk's id (moved out) and stored bytes.
  std::pair<std::string, std::string> next() {
    if (at_ == ids_.size()) {
      ids_.clear();
      at_ = 0;
      for (size_t i = done_; i < std::min(chunks_.size(), done_ + kSlice); ++i) ids_.emplace_back(chunks_[i].id());
      ZELK_CHECK(!ids_.empty(), "fetch past the last chunk");
      done_ += ids_.size();
      cursor_ = src_.fetch_raw(ids_, true);
    }
    std::optional<std::string> cdata = cursor_();
    ZELK_CHECK(cdata.has_value(), "fetch_raw ended early");
    return {std::move(ids_[at_++]), std::move(*cdata)};
  }

 private:
  const ExtractSource& src_;
  const ChunkList& chunks_;
  std::vector<std::string> ids_;
  size_t at_ = 0, done_ = 0;
  RepositoryInterface::ObjectCursor cursor_;
};

}  // namespace

void ParallelExtractor::start_file(Item item, const ExtractOptions& o, std::unique_ptr<Slot> slot) {
  std::optional<ExtractOpenedFile> file;
  capture(slot->warning, slot->error, [&] { file.emplace(open_for_contents(src_, item, o)); });
  if (slot->error) abort_with(std::move(slot));
  if (!file) {
    // As in a plain loop, the item's preloaded contents are claimed all the same.
    try {
      ChunkFetcher fetch(src_, item.chunks());
      for (size_t i = 0; i < item.chunks().size(); ++i) fetch.next();
    } catch (...) {
      slot->warning.reset();
      slot->error = std::current_exception();
      abort_with(std::move(slot));
    }
    if (slots_.empty()) {
      report_slot(*slot);
    } else {
      slots_.push_back(std::move(slot));
    }
    return;
  }

  auto job = std::make_shared<Job>();
  job->item = std::move(item);
  job->file = std::move(*file);
  job->sparse = o.sparse;
  slot->job = job;
  slots_.push_back(std::move(slot));

  const auto& chunks = job->item.chunks();
  int64_t offset = 0, plain = 0;
  size_t stored = 0;
  // The SIGUSR1 report: the file and how much of it has been handed to workers.
  InfoActivity activity([&] {
    return display_form(job->item.path()) + " " + format_file_size(double(offset + plain)) + "/???";
  });
  try {
    std::optional<ChunkFetcher> fetch;
    if (!src_.locate) fetch.emplace(src_, chunks);
    auto piece = std::make_unique<Piece>();
    piece->job = job;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const int64_t size = static_cast<int64_t>(chunks[i].size());
      if (fetch) {
        auto [id, cdata] = fetch->next();
        stored += cdata.size();
        piece->ids.push_back(std::move(id));
        piece->cdata.push_back(std::move(cdata));
      } else {
        std::string id(chunks[i].id());
        piece->located.push_back(src_.locate(id));
        stored += static_cast<size_t>(piece->located.back().size());
        piece->ids.push_back(std::move(id));
      }
      if (o.pi)
        o.pi->show(std::nullopt, size, std::vector<std::string>{display_form(job->item.path())});
      piece->sizes.push_back(size);
      plain += size;
      // Cut by what is held now (the stored bytes) as well as by what the listing promises:
      // chunks listed with 0 bytes still take their room.
      if (plain >= static_cast<int64_t>(kPieceBytes) || stored >= kPieceBytes ||
          piece->ids.size() >= kPieceChunks || i + 1 == chunks.size()) {
        piece->bytes = stored + static_cast<size_t>(plain);
        enqueue(std::move(piece));
        offset += plain;
        plain = 0;
        stored = 0;
        piece = std::make_unique<Piece>();
        piece->job = job;
      }
    }
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    // A signal ends the run at once; an earlier item's abort, reported while this file
    // waited for room, ends it too.
    if (is_signal(e) || aborted_) throw;
    std::unique_lock<std::mutex> lock(mu_);
    // An earlier chunk's abort comes first; a write failure before it would have ended in
    // claiming the rest, which meets this failure too.
    if (!job->error) {
      job->error = e;
      job->warning.reset();
    }
    release(*job, lock);
    lock.unlock();
    report(true);
    throw;  // not reached: the job's slot rethrows
  }
  std::unique_lock<std::mutex> lock(mu_);
  release(*job, lock);
}

void ParallelExtractor::enqueue(std::unique_ptr<Piece> piece) {
  while (true) {
    report(false);
    std::unique_lock<std::mutex> lock(mu_);
    if (inflight_bytes_ == 0 || inflight_bytes_ + piece->bytes <= kBudgetBytes) break;
    flush_batch(lock);
    done_cv_.wait(lock);
  }
  std::unique_lock<std::mutex> lock(mu_);
  inflight_bytes_ += piece->bytes;
  ++piece->job->holds;
  piece->seq = piece->job->queued++;
  batch_bytes_ += piece->bytes;
  batch_.push_back(std::move(piece));
  if (batch_.size() >= kBatchPieces || batch_bytes_ >= kBatchBytes) flush_batch(lock);
}

void ParallelExtractor::flush_batch(std::unique_lock<std::mutex>& lock) {
  if (batch_.empty()) return;
  queue_.push_back(std::move(batch_));
  batch_.clear();
  batch_bytes_ = 0;
  if (threads_.size() < workers_ && !no_threads_) {
    try {
      threads_.push_back(start_thread_without_signals([this] { worker(); }));
    } catch (const std::system_error&) {
      // No more threads to be had: those there are do the work, this one when none.
      if (threads_.empty()) no_threads_ = true;
    }
  }
  if (threads_.empty()) {
    while (!queue_.empty()) {
      Batch b = std::move(queue_.front());
      queue_.pop_front();
      for (auto& p : b) process(std::move(p), lock);
    }
    return;
  }
  lock.unlock();
  work_cv_.notify_one();
  lock.lock();
}

void ParallelExtractor::release(Job& job, std::unique_lock<std::mutex>& lock) {
  if (--job.holds == 0) finish_job(job, lock);
}

void ParallelExtractor::finish_job(Job& job, std::unique_lock<std::mutex>& lock) {
  const bool failed = job.warning || job.error;
  std::optional<std::string> warning;
  std::exception_ptr error;
  lock.unlock();
  if (failed) {
    ExtractOpenedFile closed(std::move(job.file));
  } else {
    capture(warning, error, [&] { finish_contents(src_, job.item, job.file, job.length, job.holes); });
  }
  lock.lock();
  if (!failed) {
    job.warning = std::move(warning);
    job.error = error;
  }
  job.done = true;
  done_cv_.notify_all();
}

// Started without signals: they go to the item loop, which serves them at its safe points,
// as with one thread.
void ParallelExtractor::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Batch b = std::move(queue_.front());
    queue_.pop_front();
    for (auto& p : b) process(std::move(p), lock);
  }
}

void ParallelExtractor::decode_chunk(Piece& p, size_t i, ByteBuffer& out) const {
  if (p.located.empty())
    src_.decode(p.ids[i], p.cdata[i], out);
  else
    src_.decode(p.ids[i], p.located[i].read(), out);
}

void ParallelExtractor::process(std::unique_ptr<Piece> p, std::unique_lock<std::mutex>& lock) {
  Job& job = *p->job;
  // A failed file gets no more writes; its remaining pieces only give back their budget.
  const bool skip = job.warning || job.error;
  lock.unlock();
  if (!skip) {
    capture(p->warning, p->error, [&] {
      p->data.reserve(p->ids.size());
      int64_t decoded = 0, listed = 0;
      for (size_t i = 0; i < p->ids.size(); ++i) {
        ByteBuffer out;
        decode_chunk(*p, i, out);
        decoded += static_cast<int64_t>(out.size());
        listed += p->sizes[i];
        // More than the listing promised (and the budget was charged with): this chunk and
        // the rest of the piece are decoded again by its writer, one at a time.
        if (decoded > listed) break;
        p->data.push_back(std::move(out));
        // Given up once decoded: a piece may wait for its file's writer a while.
        if (!p->cdata.empty()) std::string().swap(p->cdata[i]);
      }
    });
  }
  lock.lock();
  std::shared_ptr<Job> hold = p->job;
  const size_t seq = p->seq;
  job.ready.emplace(seq, std::move(p));
  // Another thread writes this file now: it takes this piece too when its turn comes.
  if (job.writing) return;
  job.writing = true;
  while (!job.ready.empty() && job.ready.begin()->first == job.next_write) {
    std::unique_ptr<Piece> w = std::move(job.ready.begin()->second);
    job.ready.erase(job.ready.begin());
    ++job.next_write;
    if (!job.warning && !job.error) {
      job.warning = std::move(w->warning);
      job.error = w->error;
    }
    const bool write = !job.warning && !job.error;
    const int64_t at = job.length;
    lock.unlock();
    std::optional<std::string> warning;
    std::exception_ptr error;
    int64_t written = 0;
    bool holes = false;
    if (write) {
      capture(warning, error, [&] {
        auto put = [&](const ByteBuffer& data) {
          if (!write_contents_at(job.file, at + written, data.view(), job.sparse)) holes = true;
          written += static_cast<int64_t>(data.size());
        };
        for (ByteBuffer& data : w->data) {
          put(data);
          data = ByteBuffer();
        }
        ByteBuffer out;
        for (size_t i = w->data.size(); i < w->ids.size(); ++i) {
          decode_chunk(*w, i, out);
          if (!w->cdata.empty()) std::string().swap(w->cdata[i]);
          put(out);
        }
      });
    }
    const size_t bytes = w->bytes;
    w.reset();  // the plaintexts go before the lock is taken again
    lock.lock();
    inflight_bytes_ -= bytes;
    job.length += written;
    job.holes = job.holes || holes;
    if (!job.warning && !job.error) {
      job.warning = std::move(warning);
      job.error = error;
    }
    release(job, lock);
    done_cv_.notify_all();  // budget given back
  }
  job.writing = false;
}

}  // namespace zelk
