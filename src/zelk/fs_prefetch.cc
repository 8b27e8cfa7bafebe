#include "zelk/fs_prefetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "zelk/helpers/workers.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/linux.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

FilePrefetcher::FilePrefetcher(PrefetchOptions options) : opt_(std::move(options)) {}

FilePrefetcher::~FilePrefetcher() {
  {
    std::lock_guard<std::mutex> lk(m_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned FilePrefetcher::default_threads() {
  // At most three: their calls contend in the kernel. An unchanged create of 60,000 files on
  // eight cores took 0.89 to 0.93 s with three, 0.94 to 1.10 s with four, 1.25 to 1.35 s with
  // six and 0.98 to 1.06 s with two.
  unsigned n = worker_threads();
  return n < 2 ? 0 : std::min(3u, n - 1);
}

unsigned FilePrefetcher::default_spin_us(unsigned threads) {
  // Only where every waiting worker has a CPU of its own beside the walk's (CPUs really there,
  // not ZELK_WORKERS); an unchanged create of 60,000 files in 4,000 directories on eight
  // cores took 0.68 s with 200 us, 0.71 s with 50 us and 0.85 s without.
  return threads && process_cpus() >= threads + 2 ? 200 : 0;
}

void FilePrefetcher::start_threads() {
  if (started_) return;
  started_ = true;
  try {
    for (unsigned i = 0; i < opt_.threads; ++i) threads_.push_back(start_thread_without_signals([this] { worker(); }));
  } catch (const std::system_error&) {
    // No more threads to be had: read ahead with those there are, or not at all.
  }
}

void FilePrefetcher::read_entry(int dirfd, const ScanEntry& entry, PrefetchedFile& r) {
  const std::string& name = entry.name;
  platform::FileDescriptor file;
  auto open_file = [&] {
    try {
      file.reset(os_open(flags_normal, "", dirfd, name, true));
    } catch (...) {
      // not opened: the walk opens it itself, with its own messages
    }
    return file.get() >= 0;
  };
  const bool listed_regular = entry.type == DT_REG;
  if (listed_regular && open_file()) {
    // Listed as a regular file: opened straight away (never following a link), and the stat
    // of the descriptor is the stat at the name, one system call less per file. Whatever
    // else the name is by now, the descriptor's stat says so.
    if (os::fstat(file.get(), &r.fst) < 0) return;
    r.lst = r.fst;
    r.stated = true;
    if (!S_ISREG(r.fst.st_mode)) return;
  } else {
    if (os::fstatat(dirfd, name, &r.lst, AT_SYMLINK_NOFOLLOW) < 0) return;
    r.stated = true;
    // Only regular files are opened: opening a device or FIFO can have effects of its own.
    // One listed as regular failed to open above.
    if (!S_ISREG(r.lst.st_mode) || listed_regular || !open_file()) return;
    if (os::fstat(file.get(), &r.fst) < 0) return;
  }
  // A read-only descriptor: closing it (when this scope ends) has nothing to report.
  const int fd = file.get();
  r.opened = true;
  try {
    if (opt_.flags) r.bsd_flags = platform::get_flags(name, r.fst, fd);
    if (opt_.xattrs) r.xattrs = xattr::get_all_strict(fd);
    if (opt_.acls) r.no_acl = platform::no_access_acl(fd);
    r.ext_ok = true;
  } catch (...) {
    r.xattrs.clear();  // the walk reads them again, with its own messages
  }
}

// Started without signals: they are for the walking thread, whose pauses and system calls
// must see them.
void FilePrefetcher::worker() {
  bool spin_next = opt_.spin_us != 0;
  bool spun = false;  // waited awake since the last entry or sleep
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    if (stop_) return;
    Window* w = nullptr;
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
      if ((*it)->queued_) {
        w = *it;
        break;
      }
    if (!w) {
      if (spin_next && !spun) {
        // More work comes soon when the walk goes through many small directories: waiting
        // awake for it spares the walk a wake-up call, and the next listing the wake-up's
        // latency.
        const uint64_t gen = work_gen_.load(std::memory_order_relaxed);
        lk.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(opt_.spin_us);
        for (unsigned n = 1; work_gen_.load(std::memory_order_relaxed) == gen; ++n) {
          if (n % 64 == 0 && std::chrono::steady_clock::now() > until) break;
          cpu_relax();
        }
        lk.lock();
        spun = true;
        continue;  // stop_ and the windows are looked at again
      }
      spun = false;
      const auto slept = std::chrono::steady_clock::now();
      ++idle_;
      work_cv_.wait(lk);
      --idle_;
      // Waiting awake pays when the last sleep was short; after long ones (the walk reading
      // large files) it would only burn a core.
      spin_next = opt_.spin_us && std::chrono::steady_clock::now() - slept < std::chrono::microseconds(opt_.spin_us);
      continue;
    }
    spun = false;
    const bool wake = w->queued_ > 1 && idle_;  // all of them: the walk woke only this one
    size_t j = w->queue_;
    while (w->state_[j].load(std::memory_order_relaxed) != Window::Queued) ++j;
    w->queue_ = j + 1;
    w->state_[j].store(Window::Running, std::memory_order_relaxed);
    --w->queued_;
    ++w->running_;
    const int dirfd = w->dirfd_;
    const ScanEntry& entry = w->entries_[j];
    PrefetchedFile& r = *w->done_[j];
    lk.unlock();
    // Wake-ups outside the lock, so that nobody waits for the mutex meanwhile.
    if (wake) work_cv_.notify_all();
    try {
      read_entry(dirfd, entry, r);
    } catch (...) {
      r.stated = false;  // out of memory: the walk does it itself
    }
    lk.lock();
    w->state_[j].store(Window::Done, std::memory_order_release);
    --w->running_;
    if (waiting_) done_cv_.notify_all();
  }
}

FilePrefetcher::Window::Window(FilePrefetcher* prefetcher, int dirfd, const std::vector<ScanEntry>& entries,
                               std::vector<bool> wanted)
    : p_(prefetcher), dirfd_(dirfd), entries_(entries), wanted_(std::move(wanted)) {
  if (!p_) return;
  wanted_.resize(entries_.size(), false);
  if (!p_->opt_.wait) {
    // The walk reaches the first entry before a worker just woken could have read it, and
    // waiting for that costs more than reading it itself.
    auto first = std::find(wanted_.begin(), wanted_.end(), true);
    if (first != wanted_.end()) *first = false;
  }
  state_ = std::make_unique<std::atomic<uint8_t>[]>(entries_.size());  // all Idle
  done_.resize(entries_.size());
  make_results(p_->opt_.ahead);
  std::unique_lock<std::mutex> lk(p_->m_);
  p_->start_threads();
  p_->windows_.push_back(this);
  bool wake = refill(p_->opt_.ahead);
  lk.unlock();
  // A new listing: one wake-up call here, and the worker it wakes wakes all the others,
  // so that the walk does not pay a wake-up per worker for every directory.
  if (wake) p_->work_cv_.notify_one();
}

FilePrefetcher::Window::~Window() {
  if (!p_) return;
  std::unique_lock<std::mutex> lk(p_->m_);
  for (size_t j = queue_; j < next_ && queued_; ++j)
    if (state_[j].load(std::memory_order_relaxed) == Queued) {
      state_[j].store(Idle, std::memory_order_relaxed);
      --queued_;
      --p_->inflight_;
    }
  ++p_->waiting_;
  p_->done_cv_.wait(lk, [this] { return running_ == 0; });
  --p_->waiting_;
  for (size_t j = 0; j < entries_.size(); ++j)
    if (state_[j].load(std::memory_order_relaxed) == Done) --p_->inflight_;
  p_->windows_.erase(std::find(p_->windows_.begin(), p_->windows_.end(), this));
}

void FilePrefetcher::Window::make_results(size_t upto) {
  // No worker sees an entry from next_ on before it is queued.
  upto = std::min(upto, entries_.size());
  for (size_t k = next_; k < upto; ++k)
    if (wanted_[k] && !done_[k]) done_[k] = std::make_unique<PrefetchedFile>();
}

bool FilePrefetcher::Window::refill(size_t upto) {
  if (p_->threads_.empty()) return false;
  upto = std::min(upto, entries_.size());
  size_t added = 0;
  while (next_ < upto && p_->inflight_.load(std::memory_order_relaxed) < p_->opt_.budget) {
    if (wanted_[next_]) {
      if (!done_[next_]) break;  // no memory for its result
      state_[next_].store(Queued, std::memory_order_relaxed);
      ++queued_;
      ++p_->inflight_;
      ++added;
    }
    ++next_;
  }
  // The walk wakes a worker only when all of them sleep; a worker that finds more queued
  // work wakes the others, so that the wake-up calls stay off the walk's thread.
  if (added) p_->work_gen_.fetch_add(1, std::memory_order_relaxed);
  return added && p_->idle_ == p_->threads_.size();
}

void FilePrefetcher::Window::wait_done(size_t j) {
  // An entry being read is usually done within microseconds: a short spin saves the walk a
  // sleep and the worker a wake-up call, both costly next to that.
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::microseconds(30);
  for (unsigned n = 1; state_[j].load(std::memory_order_acquire) != Done; ++n) {
    if (n % 64 == 0 && clock::now() > until) {
      std::unique_lock<std::mutex> lk(p_->m_);
      ++p_->waiting_;
      p_->done_cv_.wait(lk, [&] { return state_[j].load(std::memory_order_acquire) == Done; });
      --p_->waiting_;
      return;
    }
    cpu_relax();
  }
}

std::unique_ptr<PrefetchedFile> FilePrefetcher::Window::take(size_t j) {
  if (!p_ || j >= entries_.size() || p_->threads_.empty()) return nullptr;
  if (next_ <= j) next_ = j + 1;
  const size_t ahead = p_->opt_.ahead;
  // The queue is topped up every half window; otherwise the lock is not needed here.
  if (next_ < j + 1 + ahead / 2) {
    try {
      make_results(j + 1 + ahead);
    } catch (const std::bad_alloc&) {
      // queue what has a result
    }
    std::unique_lock<std::mutex> lk(p_->m_);
    if (refill(j + 1 + ahead)) {
      lk.unlock();
      p_->work_cv_.notify_one();
    }
  }
  switch (state_[j].load(std::memory_order_acquire)) {
    case Idle:
      done_[j].reset();  // never queued
      return nullptr;
    case Queued:
      if (!p_->opt_.wait) {
        std::lock_guard<std::mutex> lk(p_->m_);
        if (state_[j].load(std::memory_order_relaxed) == Queued) {
          // Not started yet: the walk is quicker doing it itself than waiting.
          state_[j].store(Idle, std::memory_order_relaxed);
          --queued_;
          --p_->inflight_;
          done_[j].reset();
          return nullptr;
        }
      }
      [[fallthrough]];
    case Running:
      wait_done(j);
      [[fallthrough]];
    case Done:
      break;
  }
  // Done: no worker touches the entry any more.
  state_[j].store(Idle, std::memory_order_relaxed);
  --p_->inflight_;
  std::unique_ptr<PrefetchedFile> r = std::move(done_[j]);
  if (!r->stated) r.reset();
  return r;
}

}  // namespace zelk
