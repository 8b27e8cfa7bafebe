#include "zelk/archiver/extract_parallel.h"

#include <sys/stat.h>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/helpers/progress.h"
#include "zelk/helpers/text.h"
#include "zelk/logger.h"

namespace zelk {

struct OrderedExtractor::Slot {
  enum class Kind { Inline, Job, Restore };
  enum class State { Queued, Running, Done, Cancelled };
  Kind kind = Kind::Inline;
  State state = State::Done;  // guarded by mu_ for jobs
  Item item;
  ExtractOptions o;
  std::string warn_path;
  std::optional<std::string> list_line;
  // The outcome: a per-item warning, or an abort.
  std::optional<std::string> warning;
  std::exception_ptr error;
  // Jobs: the decoded contents, in order, and their total size.
  std::vector<std::string> data;
  size_t bytes = 0;
};

namespace {

LazyLogger list_logger = create_logger("zelk.output.list");

// Runs one extraction step; a per-item failure becomes the slot's warning, any other
// failure its abort.
template <class F>
void capture(std::optional<std::string>& warning, std::exception_ptr& error, F&& f) {
  try {
    f();
  } catch (const BackupOSError& e) {
    warning = e.get_message();
  } catch (const BackupError& e) {
    warning = e.get_message();
  } catch (...) {
    error = std::current_exception();
  }
}

// Signal exceptions (SIGTERM, SIGHUP, Ctrl-C) stand outside std::exception: they stop the
// run at once, without the work still queued.
bool is_signal(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    return true;
  }
}

bool text_prefix(std::string_view path, std::string_view dir) { return path.starts_with(dir); }

}  // namespace

OrderedExtractor::OrderedExtractor(Archiver& self, Archive& archive, unsigned workers)
    : self_(self), archive_(archive), src_(archive.extract_source()), workers_(workers) {}

OrderedExtractor::~OrderedExtractor() {
  // Unwinding (a signal, a failure of the item stream): what ran is reported, the rest dropped.
  try {
    cancel_queued();
    while (!slots_.empty()) {
      Slot& s = *slots_.front();
      wait_front();
      // Directories left waiting keep their attributes unset, as when a plain loop stops.
      if (s.state == Slot::State::Done && s.kind != Slot::Kind::Restore) {
        if (s.list_line) list_logger.info("%s", *s.list_line);
        if (s.warning) self_.print_warning("%s: %s", remove_surrogates(s.warn_path), *s.warning);
      }
      slots_.pop_front();
    }
  } catch (...) {
  }
  stop_workers();
}

void OrderedExtractor::stop_workers() noexcept {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void OrderedExtractor::cancel_queued() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Slot* s : queue_) {
    s->state = Slot::State::Cancelled;
    inflight_bytes_ -= s->bytes;
    s->data.clear();
  }
  queue_.clear();
}

bool OrderedExtractor::eligible(const Item& item, const ExtractOptions& o) const {
  if (workers_ <= 1 || o.dry_run || o.to_stdout) return false;
  if (!item.has_mode() || !S_ISREG(static_cast<mode_t>(item.mode()))) return false;
  // Hard-link groups need the map in order; xattr problems are logged as they happen;
  // unsafe or unencodable paths abort the run.
  if (item.has_hlid()) return false;
  if (!src_.noxattrs && item.has_xattrs() && !item.xattrs().empty()) return false;
  const std::string& path = item.path();
  if (!is_path_safe(path) || path.find('\0') != std::string::npos) return false;
  size_t bytes = 0;
  if (item.has_chunks())
    for (const auto& c : item.chunks()) bytes += static_cast<size_t>(c.size());
  return bytes <= kMaxJobBytes;
}

// Whether `path` touches a file job still in flight (the same path, an ancestor or a
// descendant of one), or lies inside a directory whose attributes wait to be restored:
// then everything before it is finished first, as in a plain loop.
bool OrderedExtractor::conflicts(const std::string& path) const {
  if (pending_restores_ > 0)
    for (const auto& s : slots_)
      if (s->kind == Slot::Kind::Restore && text_prefix(path, s->item.path())) return true;
  if (job_paths_.empty()) return false;
  if (job_paths_.count(path)) return true;
  for (size_t i = path.find('/'); i != std::string::npos; i = path.find('/', i + 1))
    if (job_paths_.count(path.substr(0, i))) return true;
  auto it = job_paths_.lower_bound(path + "/");
  return it != job_paths_.end() && it->starts_with(path + "/");
}

void OrderedExtractor::run_inline(Slot& slot) {
  capture(slot.warning, slot.error, [&] { archive_.extract_item(slot.item, slot.o); });
}

void OrderedExtractor::extract(Item item, const ExtractOptions& o, const std::string& warn_path,
                               std::optional<std::string> list_line) {
  report_ready();
  if (workers_ <= 1) {
    // The serial path: nothing is ever queued, so the outcome is reported at once.
    auto slot = std::make_unique<Slot>();
    slot->item = std::move(item);
    slot->o = o;
    if (list_line) list_logger.info("%s", *list_line);
    run_inline(*slot);
    if (slot->error) std::rethrow_exception(slot->error);
    if (slot->warning) self_.print_warning("%s: %s", remove_surrogates(warn_path), *slot->warning);
    return;
  }
  const bool job = eligible(item, o);
  if (conflicts(item.path()) ||
      (!job && !src_.noxattrs && item.has_xattrs() && !item.xattrs().empty()))
    drain();
  auto slot = std::make_unique<Slot>();
  slot->item = std::move(item);
  slot->o = o;
  slot->warn_path = warn_path;
  slot->list_line = std::move(list_line);
  if (!job) {
    if (slots_.empty()) {
      // Nothing before it is outstanding: exactly the plain loop's order.
      if (slot->list_line) list_logger.info("%s", *slot->list_line);
      run_inline(*slot);
      if (slot->error) std::rethrow_exception(slot->error);
      if (slot->warning) self_.print_warning("%s: %s", remove_surrogates(warn_path), *slot->warning);
      return;
    }
    run_inline(*slot);
    if (slot->error) abort_here(slot->error, std::move(slot->list_line));
    slots_.push_back(std::move(slot));
    report_ready();
    return;
  }

  // A job: its contents decoded here, in order, within the memory budget.
  size_t bytes = 0;
  if (slot->item.has_chunks())
    for (const auto& c : slot->item.chunks()) bytes += static_cast<size_t>(c.size());
  auto over = [&] { return (inflight_bytes_ > 0 && inflight_bytes_ + bytes > kBudgetBytes) || slots_.size() >= kMaxSlots; };
  while (true) {
    report_ready();
    std::unique_lock<std::mutex> lock(mu_);
    if (!over()) break;
    // report_ready stopped at a job still running at the front.
    Slot& front = *slots_.front();
    done_cv_.wait(lock, [&] { return front.state != Slot::State::Running && front.state != Slot::State::Queued ? true : !over(); });
  }
  try {
    if (slot->item.has_chunks() && !slot->item.chunks().empty()) {
      std::vector<std::string> ids;
      ids.reserve(slot->item.chunks().size());
      for (const auto& c : slot->item.chunks()) ids.emplace_back(c.id());
      size_t n = ids.size();
      auto cursor = src_.fetch_many(std::move(ids), true);
      slot->data.reserve(n);
      while (auto d = cursor()) {
        if (slot->o.pi)
          slot->o.pi->show(std::nullopt, static_cast<int64_t>(d->size()),
                           std::vector<std::string>{display_form(slot->item.path())});
        slot->data.push_back(std::move(*d));
      }
    }
  } catch (...) {
    abort_here(std::current_exception(), std::move(slot->list_line));
  }
  slot->o.pi = nullptr;  // advanced here already
  slot->o.hlm = nullptr;  // no hlid: the map is not needed
  slot->kind = Slot::Kind::Job;
  slot->state = Slot::State::Queued;
  slot->bytes = bytes;
  job_paths_.insert(slot->item.path());
  Slot* raw = slot.get();
  slots_.push_back(std::move(slot));
  bool queued = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inflight_bytes_ += bytes;
    queue_.push_back(raw);
    if (threads_.size() < workers_) {
      try {
        threads_.emplace_back([this] { worker(); });
      } catch (const std::system_error&) {
        // No more threads to be had: those there are do the work (this one when none).
        if (threads_.empty()) {
          queue_.pop_back();
          inflight_bytes_ -= bytes;
          queued = false;
        }
      }
    }
  }
  if (queued) {
    work_cv_.notify_one();
    return;
  }
  workers_ = 1;
  run_job(*raw);
  raw->state = Slot::State::Done;
  if (raw->error) {
    auto e = raw->error;
    auto line = std::move(raw->list_line);
    job_paths_.erase(job_paths_.find(raw->item.path()));
    slots_.pop_back();
    abort_here(e, std::move(line));
  }
  report_ready();
}

void OrderedExtractor::run_job(Slot& s) {
  capture(s.warning, s.error, [&] {
    // The item's contents come from what the loop decoded, in order.
    ExtractSource src = src_;
    size_t next = 0;
    Slot* sp = &s;
    src.fetch_many = [sp, &next](std::vector<std::string>, bool) -> RepositoryInterface::ObjectCursor {
      return [sp, &next]() -> std::optional<std::string> {
        if (next >= sp->data.size()) return std::nullopt;
        return std::move(sp->data[next++]);
      };
    };
    zelk::extract_item(src, s.item, s.o);
  });
  std::vector<std::string>().swap(s.data);
}

void OrderedExtractor::restore_dir(Item dir, const ExtractOptions& o) {
  auto slot = std::make_unique<Slot>();
  slot->kind = Slot::Kind::Restore;
  slot->state = Slot::State::Queued;
  slot->warn_path = dir.path();
  slot->item = std::move(dir);
  slot->o = o;
  slots_.push_back(std::move(slot));
  ++pending_restores_;
  report_ready();
}

void OrderedExtractor::report_ready() {
  while (!slots_.empty()) {
    Slot& s = *slots_.front();
    if (s.kind == Slot::Kind::Restore) {
      // Everything before it is done and reported: its contents are all in.
      --pending_restores_;
      s.kind = Slot::Kind::Inline;
      run_inline(s);
    } else if (s.kind == Slot::Kind::Job) {
      std::lock_guard<std::mutex> lock(mu_);
      if (s.state != Slot::State::Done && s.state != Slot::State::Cancelled) return;
    }
    auto slot = std::move(slots_.front());
    slots_.pop_front();
    if (slot->kind == Slot::Kind::Job) job_paths_.erase(job_paths_.find(slot->item.path()));
    if (slot->state == Slot::State::Cancelled) continue;  // never started: nothing to say
    if (slot->list_line) list_logger.info("%s", *slot->list_line);
    if (slot->error) {
      // Everything after an aborting item is dropped unreported, as if never reached.
      discard_rest();
      std::rethrow_exception(slot->error);
    }
    if (slot->warning) self_.print_warning("%s: %s", remove_surrogates(slot->warn_path), *slot->warning);
  }
}

void OrderedExtractor::wait_front() {
  if (slots_.empty()) return;
  Slot& s = *slots_.front();
  if (s.kind != Slot::Kind::Job) return;
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [&] { return s.state == Slot::State::Done || s.state == Slot::State::Cancelled; });
}

void OrderedExtractor::drain() {
  while (!slots_.empty()) {
    report_ready();
    wait_front();
  }
}

void OrderedExtractor::discard_rest() {
  cancel_queued();
  while (!slots_.empty()) {
    wait_front();
    slots_.pop_front();
  }
  job_paths_.clear();
  pending_restores_ = 0;
}

void OrderedExtractor::fail(std::exception_ptr e) { abort_here(std::move(e), std::nullopt); }

void OrderedExtractor::abort_here(std::exception_ptr e, std::optional<std::string> list_line) {
  if (is_signal(e)) cancel_queued();
  drain();
  if (list_line) list_logger.info("%s", *list_line);
  std::rethrow_exception(e);
}

void OrderedExtractor::finish() { drain(); }

void OrderedExtractor::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Slot* s = queue_.front();
    queue_.pop_front();
    s->state = Slot::State::Running;
    lock.unlock();

    run_job(*s);

    lock.lock();
    inflight_bytes_ -= s->bytes;
    s->state = Slot::State::Done;
    done_cv_.notify_all();
  }
}

}  // namespace zelk
