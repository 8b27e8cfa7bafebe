// Read-ahead for the file-system walk: worker threads stat the entries of the directory
// being walked and, for regular files, open them, stat the descriptor, read their flags,
// extended attributes and whether they carry an ACL, and close them again, so that the walk
// finds an unchanged file's metadata ready without a system call of its own. Only clean
// outcomes are handed over; whatever failed is simply done again by the walk itself, so
// errors, warnings and retries stay exactly where they were.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zelk/helpers/fs.h"
#include "zelk/xattr.h"

namespace zelk {

// What was read ahead for one directory entry. No descriptor is kept: a result costs only
// memory, and a file whose contents must be read is opened again by the walk.
struct PrefetchedFile {
  bool stated = false;   // `lst` was read
  struct ::stat lst {};  // at the name, links not followed
  // A regular file was opened as the walk opens it (flags_normal) and `fst` is the stat of
  // that descriptor.
  bool opened = false;
  struct ::stat fst {};
  // The fields below were read through that descriptor after its stat, every read without
  // an error.
  bool ext_ok = false;
  uint32_t bsd_flags = 0;
  xattr::XattrMap xattrs;
  bool no_acl = false;  // certainly no access ACL
};

struct PrefetchOptions {
  bool flags = true;   // read the file flags
  bool xattrs = true;  // read the extended attributes
  bool acls = true;    // probe for an access ACL
  unsigned threads = 0;
  // How long a worker without work waits awake for more before it sleeps (0: it sleeps).
  // It does so only while its sleeps are short.
  unsigned spin_us = 0;
  size_t budget = 1024;  // results read but not yet taken, over all windows
  size_t ahead = 64;     // how far a window reads ahead of the entry being walked
  // take() waits for every wanted entry instead of leaving to the walk the first of a
  // listing and those not started yet (tests)
  bool wait = false;
};

class FilePrefetcher {
 public:
  // Threads start with the first window, so that a run without a walk never has them.
  explicit FilePrefetcher(PrefetchOptions options);
  ~FilePrefetcher();
  FilePrefetcher(const FilePrefetcher&) = delete;
  FilePrefetcher& operator=(const FilePrefetcher&) = delete;

  const PrefetchOptions& options() const { return opt_; }
  // Worker threads worth running for this process (worker_threads(): its CPUs, or
  // ZELK_WORKERS); 0 where read-ahead is no gain (one CPU, or one thread forced).
  static unsigned default_threads();
  // spin_us worth it for `threads` workers on this process's CPUs.
  static unsigned default_spin_us(unsigned threads);

  // The read-ahead over the entries of one open directory, taken in walk order. Windows
  // nest, one per directory level being walked; the innermost is served first. The
  // directory descriptor and `entries` must outlive the window.
  class Window {
   public:
    // `prefetcher` may be null (nothing is read ahead). wanted[j]: entry j will be visited.
    Window(FilePrefetcher* prefetcher, int dirfd, const std::vector<ScanEntry>& entries, std::vector<bool> wanted);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    // What was read for entry j, or null (not wanted, not started yet, or its stat failed).
    // Entries are taken in increasing order, each at most once. A result that is ready is
    // taken without the lock, so the walk and the workers do not meet on it per entry.
    std::unique_ptr<PrefetchedFile> take(size_t j);

   private:
    friend class FilePrefetcher;
    enum State : uint8_t { Idle, Queued, Running, Done };
    bool refill(size_t upto);  // with the lock held; true: wake a worker
    // Waits until entry j is done: a short spin, then on the condition variable.
    void wait_done(size_t j);

    FilePrefetcher* p_;
    int dirfd_;  // borrowed from the walk
    const std::vector<ScanEntry>& entries_;
    std::vector<bool> wanted_;
    // Changed under the lock, except Done (by the worker, then read by the walk without
    // it) and Done -> Idle (by the walk, once it took the result).
    std::unique_ptr<std::atomic<uint8_t>[]> state_;
    // Entry j's result, made by the walk before the entry is queued and filled in by a worker
    // before state Done: the walk allocates and frees every result, so that the workers do
    // not meet it on the allocator's lock (one arena for a create) for every file.
    std::vector<std::unique_ptr<PrefetchedFile>> done_;
    void make_results(size_t upto);  // for the entries from next_ to upto
    size_t next_ = 0;   // first entry not yet considered for the queue (walk only)
    size_t queue_ = 0;  // first entry that may still be queued
    size_t queued_ = 0, running_ = 0;
  };

 private:
  void start_threads();  // with the lock held
  void worker();
  // Fills `r` for the entry (r.stated stays false when not even its stat could be read).
  void read_entry(int dirfd, const ScanEntry& entry, PrefetchedFile& r);

  PrefetchOptions opt_;
  std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::vector<Window*> windows_;  // innermost last
  std::vector<std::thread> threads_;
  std::atomic<size_t> inflight_{0};  // queued, running or done and not taken
  unsigned idle_ = 0;
  std::atomic<uint64_t> work_gen_{0};  // counts the refills that queued entries
  unsigned waiting_ = 0;  // threads waiting for a result
  bool stop_ = false;
  bool started_ = false;
};

}  // namespace zelk
