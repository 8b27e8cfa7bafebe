// The file-system walk of create: visits each PATH argument and its contents in inode
// order, decides by patterns, the skip set, the device restriction, no-dump and tag files
// what is stored, dispatches each object to its create-side processor with retries, and
// reports and counts one status letter per item. Owns nothing but its own settings.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/backup_errors.h"
#include "zelk/fs_prefetch.h"
#include "zelk/item_reporter.h"
#include "zelk/patterns.h"

namespace zelk {

class FilesystemObjectProcessors;

// What the walk needs of the create-side processors: one operation per file type, each
// adding at most one item and returning a status letter (or none), plus their statistics.
// Per-object failures are BackupError / BackupOSError; anything else aborts the command.
class WalkProcessors {
 public:
  virtual ~WalkProcessors() = default;
  virtual std::optional<char> process_dir_with_fd(const std::string& path, int fd, const struct ::stat& st) = 0;
  virtual std::optional<char> process_dir(const std::string& path, std::optional<int> parent_fd,
                                          const std::string& name, const struct ::stat& st) = 0;
  virtual std::optional<char> process_fifo(const std::string& path, std::optional<int> parent_fd,
                                           const std::string& name, const struct ::stat& st) = 0;
  virtual std::optional<char> process_dev(const std::string& path, std::optional<int> parent_fd,
                                          const std::string& name, const struct ::stat& st, char dev_type) = 0;
  virtual std::optional<char> process_symlink(const std::string& path, std::optional<int> parent_fd,
                                              const std::string& name, const struct ::stat& st) = 0;
  virtual std::optional<char> process_file(const std::string& path, std::optional<int> parent_fd,
                                           const std::string& name, const struct ::stat& st, int flags,
                                           bool last_try) = 0;
  // A regular file (flags_normal) with what was read ahead for it (opened and stated).
  virtual std::optional<char> process_file_ahead(const std::string& path, std::optional<int> parent_fd,
                                                 const std::string& name, const struct ::stat& st, bool last_try,
                                                 std::unique_ptr<PrefetchedFile> ahead) {
    ahead.reset();
    return process_file(path, parent_fd, name, st, flags_normal, last_try);
  }
  // The processors' statistics, where the walk counts the statuses it reports.
  virtual Statistics& stats() = 0;
};

// The walk's view of real FilesystemObjectProcessors (they keep their cache themselves).
// Both must outlive the adapter.
std::unique_ptr<WalkProcessors> walk_processors(FilesystemObjectProcessors& fso);

// How the walk reports: item status lines and warnings (which raise the exit code to 1).
struct WalkReporter {
  std::function<void(std::optional<char> status, const std::string& path)> print_file_status;
  // `text` is the complete message; it is never used as a template.
  std::function<void(const std::string& text)> print_warning;
  // Reports through `reporter`, which must outlive the walk.
  static WalkReporter through(ItemReporter& reporter);
};

// (inode, device) pairs that are never backed up: the cache and repository directories
// and every top-level object already walked.
using SkipSet = std::set<std::pair<uint64_t, uint64_t>>;

struct WalkOptions {
  bool exclude_caches = false;
  std::vector<std::string> exclude_if_present;
  bool keep_exclude_tags = false;
  bool exclude_nodump = false;
  bool read_special = false;
  bool dry_run = false;
};

// Number of tries _process_any makes for one object (the last one accepts a changed file).
constexpr int WALK_MAX_TRIES = 10;
// Pause after failed try `try_no` (0-based): 0.001 * 10^(try_no / 2) seconds.
double walk_retry_pause(int try_no);
// Whether an object of device `dev` may be descended into under the device restriction.
inline bool walk_may_descend(uint64_t dev, std::optional<uint64_t> restrict_dev) {
  return !restrict_dev || *restrict_dev == dev;
}
// Lexical POSIX normalisation of a PATH argument ("" and "./" become ".").
std::string walk_normpath(std::string_view path);
// The walked path of entry `name` of the directory walked as `dir`.
std::string walk_join(const std::string& dir, const std::string& name);

// One walker serves one create run. `processors` may be null only in a dry run; the
// matcher, processors and reporter must outlive the walker. The retry pauses are
// multiplied by ZELK_TESTONLY_RETRY_PAUSE_SCALE when set (tests only).
class FilesystemWalker {
 public:
  FilesystemWalker(PatternMatcher& matcher, WalkOptions options, WalkProcessors* processors, WalkReporter reporter);

  // Reads ahead of the walk with `prefetcher` (null: not at all); it must outlive the walk.
  void set_prefetcher(FilePrefetcher* prefetcher) { prefetcher_ = prefetcher; }
  // Adds the (inode, device) pair of `path` (links followed) to the skip set; a failed
  // stat is ignored. For the cache directory and a local repository directory.
  void skip_path(const std::string& path);

  // Walks one PATH argument (not "-"): normalises it, opens its parent directory, stats it,
  // walks it (device restriction = its device with one_file_system), then adds it to the
  // skip set. Failures to open the parent or stat it are warnings; nothing else is thrown
  // but failures that abort the command (repository, cache, key, signals).
  void walk_path_argument(const std::string& path, bool one_file_system);

  // Stores one path of a --paths-from list: stats it without following links and
  // dispatches it with no parent (a directory becomes one item, not descended into); no
  // pattern, skip set, device or no-dump test. Reports and counts its status.
  void process_listed_path(const std::string& record);

  // Visits `path` (reached as `name` in the directory `parent_fd`) and, for a directory,
  // its contents. Per-object failures become warnings with status "E".
  void rec_walk(const std::string& path, int parent_fd, const std::string& name,
                std::optional<uint64_t> restrict_dev);

  // Dispatches one object by the type in `st` (taken without following links) with up to
  // WALK_MAX_TRIES tries; returns the status. Throws the last try's BackupError or
  // BackupOSError, or BackupOSError when the stat between tries fails.
  std::optional<char> process_any(const std::string& path, std::optional<int> parent_fd, const std::string& name,
                                  const struct ::stat& st, std::unique_ptr<PrefetchedFile> ahead = nullptr);

  // Reports `status` for `path` and, outside a dry run, counts it in the processors'
  // statistics; none is neither reported nor counted.
  void report_status(std::optional<char> status, const std::string& path);

 private:
  // The pattern decision for a path, taken before the walk reaches it.
  struct Match {
    bool take;
    bool recurse_dir;
  };
  struct Frame;
  // Visits the object of `f`: true when it is a directory whose children come next (it
  // stays on the stack), false when it is done and reported.
  bool enter(Frame& f);
  // What visiting an object came to: skipped without a status of its own (excluded, in the
  // skip set, no-dump, tagged), stored with its status, or a directory to descend into.
  enum class Visit { Skipped, Stored, Descend };
  // The steps of enter(); they throw the per-object failures that enter() reports.
  Visit visit_object(Frame& f);
  // The object's status when the patterns take it (or it is an excluded directory whose
  // contents are still matched); none when it is skipped ("-" reported).
  std::optional<struct ::stat> stat_if_taken(Frame& f);
  bool nodump_flag_set(Frame& f, const struct ::stat& st);
  // Opens the directory, stores its item (unless excluded) and lists it when `recurse`.
  Visit enter_dir(Frame& f, struct ::stat st, bool recurse);
  Visit enter_tagged_dir(Frame& f, const struct ::stat& st, std::vector<std::string> tags);
  // Lists the directory into f.entries and starts their read-ahead; a listing failure is
  // returned, to be raised once the directory's item is stored.
  std::exception_ptr list_dir(Frame& f, int dirfd);
  // The next child of a directory on the stack, or none when all were visited.
  std::unique_ptr<Frame> next_child(Frame& f);
  // A directory's end, after its children: its status (or "-" after its tag files).
  void leave(Frame& f);
  void finish(Frame& f);
  std::optional<char> dispatch(const std::string& path, std::optional<int> parent_fd, const std::string& name,
                               const struct ::stat& st, bool last_try, std::unique_ptr<PrefetchedFile>& ahead);
  void pause(double seconds) const;
  void warn(const std::string& text) const;

  PatternMatcher& matcher_;
  WalkOptions opt_;
  WalkProcessors* proc_;
  WalkReporter rep_;
  SkipSet skip_;
  double pause_scale_ = 1.0;
  FilePrefetcher* prefetcher_ = nullptr;
};

}  // namespace zelk
