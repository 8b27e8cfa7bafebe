#include "zelk/fs_walk.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "zelk/archive_processors.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/profiler.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/time.h"
#include "zelk/logger.h"
#include "zelk/platform/linux.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

LazyLogger logger = create_logger("zelk.archiver");

// Status of the object by name in its parent (by path without a parent), links not followed.
struct ::stat stat_at(const std::string& path, std::optional<int> parent_fd, const std::string& name) {
  return backup_io("stat").run([&] { return os_stat(path, parent_fd, name, false); });
}

// The per-file failures a walk reports and goes on after; their message, or none.
template <class F>
std::optional<std::string> per_file_failure(F&& f) {
  try {
    f();
  } catch (const BackupFailure& e) {
    return e.get_message();
  }
  return std::nullopt;
}

double env_pause_scale() {
  const char* v = std::getenv("ZELK_TESTONLY_RETRY_PAUSE_SCALE");
  if (!v || !*v) return 1.0;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  if (*end != '\0' || !(d >= 0) || !std::isfinite(d)) return 1.0;
  return d;
}

std::optional<char> letter(const std::optional<std::string>& status) {
  if (!status || status->empty()) return std::nullopt;
  return (*status)[0];
}

std::optional<std::string> opt_name(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return name;
}

class FsoAdapter : public WalkProcessors {
 public:
  explicit FsoAdapter(FilesystemObjectProcessors& fso) : fso_(fso) {}
  std::optional<char> process_dir_with_fd(const std::string& path, int fd, const struct ::stat& st) override {
    return letter(fso_.process_dir_with_fd(path, fd, st));
  }
  std::optional<char> process_dir(const std::string& path, std::optional<int> parent_fd, const std::string& name,
                                  const struct ::stat& st) override {
    return letter(fso_.process_dir(path, parent_fd, opt_name(name), st));
  }
  std::optional<char> process_fifo(const std::string& path, std::optional<int> parent_fd, const std::string& name,
                                   const struct ::stat& st) override {
    return letter(fso_.process_fifo(path, parent_fd, opt_name(name), st));
  }
  std::optional<char> process_dev(const std::string& path, std::optional<int> parent_fd, const std::string& name,
                                  const struct ::stat& st, char dev_type) override {
    return letter(fso_.process_dev(path, parent_fd, opt_name(name), st, std::string(1, dev_type)));
  }
  std::optional<char> process_symlink(const std::string& path, std::optional<int> parent_fd,
                                      const std::string& name, const struct ::stat& st) override {
    return letter(fso_.process_symlink(path, parent_fd, opt_name(name), st));
  }
  std::optional<char> process_file(const std::string& path, std::optional<int> parent_fd, const std::string& name,
                                   const struct ::stat& st, int flags, bool last_try) override {
    return letter(fso_.process_file(path, parent_fd, opt_name(name), st, flags, last_try));
  }
  std::optional<char> process_file_ahead(const std::string& path, std::optional<int> parent_fd,
                                         const std::string& name, const struct ::stat& st, bool last_try,
                                         std::unique_ptr<PrefetchedFile> ahead) override {
    return letter(
        fso_.process_file(path, parent_fd, opt_name(name), st, flags_normal, last_try, std::move(ahead)));
  }
  Statistics& stats() override { return fso_.stats; }

 private:
  FilesystemObjectProcessors& fso_;
};

}  // namespace

std::unique_ptr<WalkProcessors> walk_processors(FilesystemObjectProcessors& fso) {
  return std::make_unique<FsoAdapter>(fso);
}

double walk_retry_pause(int try_no) { return 0.001 * std::pow(10.0, try_no / 2.0); }

std::string walk_normpath(std::string_view path) {
  // normpath_special keeps a leading "/./" (a repository-location notation); a walked
  // path has no such meaning, so "/./x" is plain "/x".
  if (path.substr(0, 3) == "/./") return normpath_special(path.substr(2));
  return normpath_special(path);
}

std::string walk_join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;  // "/" and "//"
  return dir + "/" + name;
}

WalkReporter WalkReporter::through(ItemReporter& reporter) {
  WalkReporter r;
  r.print_file_status = [&reporter](std::optional<char> status, const std::string& path) {
    reporter.report_file_status(status, path);
  };
  r.print_warning = [&reporter](const std::string& text) { reporter.report_warning(text); };
  return r;
}

FilesystemWalker::FilesystemWalker(PatternMatcher& matcher, WalkOptions options, WalkProcessors* processors,
                                   WalkReporter reporter)
    : matcher_(matcher), opt_(std::move(options)), proc_(processors), rep_(std::move(reporter)) {
  ZELK_CHECK(proc_ != nullptr || opt_.dry_run, "the file-system walk needs processors outside a dry run");
  if (!rep_.print_file_status) rep_.print_file_status = [](std::optional<char>, const std::string&) {};
  if (!rep_.print_warning)
    rep_.print_warning = [](const std::string& text) {
      logger.warning("%s", text);
      set_ec(EXIT_WARNING);
    };
  pause_scale_ = env_pause_scale();
}

void FilesystemWalker::warn(const std::string& text) const { rep_.print_warning(text); }

void FilesystemWalker::skip_path(const std::string& path) {
  struct ::stat st {};
  if (os::stat(path, &st) == 0) skip_.insert({uint64_t(st.st_ino), uint64_t(st.st_dev)});
}

void FilesystemWalker::report_status(std::optional<char> status, const std::string& path) {
  if (!status) return;
  rep_.print_file_status(status, path);
  if (!opt_.dry_run && proc_) proc_->stats().files_stats[*status] += 1;
}

void FilesystemWalker::pause(double seconds) const {
  // A first Ctrl-C asks the run to stop soon: no more waiting for a file to recover.
  if (sig_int()) return;
  double end = monotonic() + seconds * pause_scale_;
  for (;;) {
    // SIGTERM, SIGHUP and a second Ctrl-C end the pause and the run. A signal that came just
    // before a sleep does not interrupt it: short slices bound how late it is seen.
    check_signals();
    if (sig_int()) return;
    double left = std::min(end - monotonic(), 0.05);
    if (left <= 0) return;
    struct timespec req {};
    req.tv_sec = static_cast<time_t>(left);
    req.tv_nsec = static_cast<long>((left - static_cast<double>(req.tv_sec)) * 1e9);
    if (::nanosleep(&req, nullptr) != 0 && errno != EINTR) return;
  }
}

void FilesystemWalker::walk_path_argument(const std::string& arg, bool one_file_system) {
  ZELK_PROFILE_SCOPE("create.walk");
  std::string path = walk_normpath(arg);
  size_t slash = path.rfind('/');
  std::string parent_dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.find_first_not_of('/') == std::string::npos) parent_dir = path;  // "/" and "//": no name
  auto failure = per_file_failure([&] {
    OsOpen parent(flags_root, parent_dir, std::nullopt, std::nullopt, true, "open");
    struct ::stat st = stat_at(path, parent.fd(), name);
    std::optional<uint64_t> restrict_dev;
    if (one_file_system) restrict_dev = uint64_t(st.st_dev);
    rec_walk(path, parent.fd(), name, restrict_dev);
    skip_.insert({uint64_t(st.st_ino), uint64_t(st.st_dev)});
  });
  if (failure) warn(path + ": " + *failure);
}

void FilesystemWalker::process_listed_path(const std::string& record) {
  ZELK_PROFILE_SCOPE("create.walk");
  std::string path = walk_normpath(record);
  InfoActivity activity([&path] { return path + " " + format_file_size(0) + "/" + format_file_size(0); });
  std::optional<char> status;
  auto failure = per_file_failure([&] {
    struct ::stat st = stat_at(path, std::nullopt, {});
    status = process_any(path, std::nullopt, {}, st);
  });
  if (failure) {
    warn(path + ": " + *failure);
    status = 'E';
  }
  if (status == 'C') warn(path + ": file changed while we backed it up");
  report_status(status, path);
}

std::optional<char> FilesystemWalker::process_any(const std::string& path, std::optional<int> parent_fd,
                                                  const std::string& name, const struct ::stat& st0,
                                                  std::unique_ptr<PrefetchedFile> ahead) {
  if (opt_.dry_run) return '+';
  struct ::stat st = st0;
  for (int try_no = 0;; ++try_no) {
    bool last_try = try_no == WALK_MAX_TRIES - 1;
    std::optional<char> status;
    std::optional<std::string> failure;
    try {
      // What was read ahead serves the first try only; a retry starts afresh.
      status = dispatch(path, parent_fd, name, st, last_try, ahead);
      ahead.reset();
    } catch (const BackupFailure& e) {
      if (last_try) {
        pause(walk_retry_pause(try_no));
        throw;
      }
      failure = e.get_message();
    }
    ahead.reset();
    if (!failure) return status;
    double seconds = walk_retry_pause(try_no);
    pause(seconds);
    logger.warning("%s: %s, slept %.3fs, next: retry: %d of %d...", path, *failure, seconds, try_no + 1,
                   WALK_MAX_TRIES - 1);
    st = stat_at(path, parent_fd, name);
  }
}

std::optional<char> FilesystemWalker::dispatch(const std::string& path, std::optional<int> parent_fd,
                                               const std::string& name, const struct ::stat& st, bool last_try,
                                               std::unique_ptr<PrefetchedFile>& ahead) {
  mode_t mode = st.st_mode;
  if (S_ISREG(mode)) {
    if (ahead && ahead->opened) return proc_->process_file_ahead(path, parent_fd, name, st, last_try, std::move(ahead));
    return proc_->process_file(path, parent_fd, name, st, flags_normal, last_try);
  }
  if (S_ISDIR(mode)) return proc_->process_dir(path, parent_fd, name, st);
  if (S_ISLNK(mode)) {
    if (opt_.read_special) {
      std::optional<struct ::stat> target;
      try {
        target = os_stat(path, parent_fd, name, true);
      } catch (const OSError&) {
        // A dangling link (or one we may not follow) is stored as the link it is.
      }
      if (target && is_special(target->st_mode))
        return proc_->process_file(path, parent_fd, name, *target, flags_special_follow, last_try);
    }
    return proc_->process_symlink(path, parent_fd, name, st);
  }
  if (S_ISFIFO(mode)) {
    if (opt_.read_special) return proc_->process_file(path, parent_fd, name, st, flags_special, last_try);
    return proc_->process_fifo(path, parent_fd, name, st);
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    if (opt_.read_special) return proc_->process_file(path, parent_fd, name, st, flags_special, last_try);
    return proc_->process_dev(path, parent_fd, name, st, S_ISCHR(mode) ? 'c' : 'b');
  }
  if (S_ISSOCK(mode)) return std::nullopt;  // sockets cannot be backed up
  warn("Unknown file type: " + path);
  return std::nullopt;
}

// One object on the walk's own stack: a directory stays on it, with its open descriptor
// and its listing, while its contents are visited. The walk keeps this stack itself, so
// that the depth of a tree costs heap, not call stack.
struct FilesystemWalker::Frame {
  std::string path;
  int parent_fd = -1;
  std::string name;
  std::optional<uint64_t> restrict_dev;
  std::optional<Match> match;  // decided with its siblings, when reading ahead
  std::unique_ptr<PrefetchedFile> ahead;
  std::unique_ptr<InfoActivity> activity;

  bool excluded_dir = false;
  std::optional<char> status;
  std::optional<std::string> failure;
  // A directory being descended into: its children are its entries, or only its tag
  // files (then it ends with "-" and no status of its own).
  std::unique_ptr<OsOpen> dir;
  bool tagged = false;
  std::vector<std::string> tags;
  std::vector<ScanEntry> entries;
  std::vector<Match> matches;
  std::unique_ptr<FilePrefetcher::Window> window;  // after `dir`: released before it
  size_t next = 0;
};

void FilesystemWalker::rec_walk(const std::string& path, int parent_fd, const std::string& name,
                                std::optional<uint64_t> restrict_dev) {
  auto root = std::make_unique<Frame>();
  root->path = path;
  root->parent_fd = parent_fd;
  root->name = name;
  root->restrict_dev = restrict_dev;
  // Every directory is visited before its contents and reported after them, as a
  // recursion would; children are taken in listing order.
  std::vector<std::unique_ptr<Frame>> stack;
  // Frames go innermost first, also when a failure unwinds the walk (their activities nest).
  struct Unwind {
    std::vector<std::unique_ptr<Frame>>& frames;
    ~Unwind() {
      while (!frames.empty()) frames.pop_back();
    }
  } unwind{stack};
  if (enter(*root)) stack.push_back(std::move(root));
  while (!stack.empty()) {
    Frame& top = *stack.back();
    std::unique_ptr<Frame> child;
    if (!top.failure) {
      top.failure = per_file_failure([&] { child = next_child(top); });
    }
    if (!child) {
      leave(top);
      stack.pop_back();
      continue;
    }
    if (enter(*child)) stack.push_back(std::move(child));
  }
}

std::unique_ptr<FilesystemWalker::Frame> FilesystemWalker::next_child(Frame& f) {
  auto child = std::make_unique<Frame>();
  child->parent_fd = f.dir->fd();
  child->restrict_dev = f.restrict_dev;
  if (f.tagged) {
    if (f.next >= f.tags.size()) return nullptr;
    child->name = f.tags[f.next++];
  } else {
    if (f.next >= f.entries.size()) return nullptr;
    size_t j = f.next++;
    child->name = f.entries[j].name;
    if (f.window) {
      child->match = f.matches[j];
      child->ahead = f.window->take(j);
    }
  }
  child->path = walk_join(f.path, child->name);
  return child;
}

void FilesystemWalker::leave(Frame& f) {
  if (f.tagged) {
    rep_.print_file_status('-', f.path);
    return;
  }
  finish(f);
}

void FilesystemWalker::finish(Frame& f) {
  if (f.failure) {
    warn(f.path + ": " + *f.failure);
    f.status = 'E';
  }
  if (f.status == 'C') warn(f.path + ": file changed while we backed it up");
  if (!f.excluded_dir) report_status(f.status, f.path);
}

bool FilesystemWalker::enter(Frame& f) {
  // After the checkpoint that a Ctrl-C asked for, nothing more is stored.
  if (sig_int().action_done()) return false;
  const std::string& path = f.path;
  f.activity = std::make_unique<InfoActivity>(
      [&path] { return path + " " + format_file_size(0) + "/" + format_file_size(0); });
  check_signals();

  Visit visit = Visit::Skipped;
  f.failure = per_file_failure([&] { visit = visit_object(f); });
  if (f.failure) {
    // A directory that failed half-way is reported now, without visiting anything of it.
    f.tagged = false;
    finish(f);
    return false;
  }
  if (visit == Visit::Descend) return true;
  if (visit == Visit::Stored) finish(f);
  return false;
}

FilesystemWalker::Visit FilesystemWalker::visit_object(Frame& f) {
  std::optional<struct ::stat> taken = stat_if_taken(f);
  if (!taken) return Visit::Skipped;
  const struct ::stat& st = *taken;
  if (skip_.count({uint64_t(st.st_ino), uint64_t(st.st_dev)})) return Visit::Skipped;
  bool recurse = walk_may_descend(uint64_t(st.st_dev), f.restrict_dev);
  if (opt_.exclude_nodump && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && nodump_flag_set(f, st)) {
    rep_.print_file_status('-', f.path);
    return Visit::Skipped;
  }
  if (!S_ISDIR(st.st_mode)) {
    f.status = process_any(f.path, f.parent_fd, f.name, st, std::move(f.ahead));
    return Visit::Stored;
  }
  return enter_dir(f, st, recurse);
}

std::optional<struct ::stat> FilesystemWalker::stat_if_taken(Frame& f) {
  const Match* match = f.match ? &*f.match : nullptr;
  if (match ? match->take : matcher_.match(f.path)) return f.ahead ? f.ahead->lst : stat_at(f.path, f.parent_fd, f.name);
  rep_.print_file_status('-', f.path);
  if (!(match ? match->recurse_dir : matcher_.recurse_dir)) return std::nullopt;
  // An excluded directory whose contents are still matched one by one.
  f.excluded_dir = true;
  struct ::stat st = stat_at(f.path, f.parent_fd, f.name);
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  return st;
}

bool FilesystemWalker::nodump_flag_set(Frame& f, const struct ::stat& st) {
  if (f.ahead && f.ahead->opened && f.ahead->ext_ok && prefetcher_->options().flags)
    return f.ahead->bsd_flags & platform::UF_NODUMP;
  OsOpen fl(flags_normal, f.path, f.parent_fd, f.name, true, "flags");
  uint32_t flags = backup_io("flags").run([&] { return platform::get_flags(f.path, st, fl.fd()); });
  return flags & platform::UF_NODUMP;
}

FilesystemWalker::Visit FilesystemWalker::enter_dir(Frame& f, struct ::stat st, bool recurse) {
  const std::string& path = f.path;
  f.ahead.reset();
  f.dir = std::make_unique<OsOpen>(flags_dir, path, f.parent_fd, f.name, true, "dir_open");
  const int dirfd = f.dir->fd();
  struct ::stat dst = backup_io("fstat").run([&] {
    struct ::stat s {};
    if (os::fstat(dirfd, &s) < 0) throw OSError(errno, path);
    return s;
  });
  st = stat_update_check(st, dst);
  if (recurse) {
    std::vector<std::string> tags = dir_is_tagged(path, opt_.exclude_caches, opt_.exclude_if_present);
    if (!tags.empty()) return enter_tagged_dir(f, st, std::move(tags));
  }
  // The directory is listed and its entries' read-ahead started before its own item is
  // made, so that the workers are under way when the walk reaches the first entry. The
  // item still goes before its contents in the archive, and a listing that failed is
  // reported only after the item is stored, as if it had been listed afterwards.
  std::exception_ptr list_failure;
  if (recurse) list_failure = list_dir(f, dirfd);
  if (!f.excluded_dir)
    f.status = opt_.dry_run ? std::optional<char>('+') : proc_->process_dir_with_fd(path, dirfd, st);
  if (list_failure) std::rethrow_exception(list_failure);
  return Visit::Descend;
}

FilesystemWalker::Visit FilesystemWalker::enter_tagged_dir(Frame& f, const struct ::stat& st,
                                                           std::vector<std::string> tags) {
  // An excluded directory had its "-" already and needs nothing more.
  if (f.excluded_dir) return Visit::Skipped;
  if (opt_.keep_exclude_tags) {
    if (!opt_.dry_run) proc_->process_dir_with_fd(f.path, f.dir->fd(), st);
    f.tagged = true;
    f.tags = std::move(tags);
    return Visit::Descend;
  }
  rep_.print_file_status('-', f.path);
  return Visit::Skipped;
}

std::exception_ptr FilesystemWalker::list_dir(Frame& f, int dirfd) {
  try {
    f.entries = backup_io("scandir").run([&] { return scandir_inorder(f.path, dirfd); });
  } catch (const BackupOSError&) {
    return std::current_exception();
  }
  if (!prefetcher_) return nullptr;
  // Decide the patterns for the whole listing first, so that only entries the walk will
  // visit are read ahead.
  std::vector<bool> wanted;
  f.matches.reserve(f.entries.size());
  wanted.reserve(f.entries.size());
  for (const auto& e : f.entries) {
    bool take = matcher_.match(walk_join(f.path, e.name));
    f.matches.push_back({take, matcher_.recurse_dir});
    wanted.push_back(take);
  }
  f.window = std::make_unique<FilePrefetcher::Window>(prefetcher_, dirfd, f.entries, std::move(wanted));
  return nullptr;
}

}  // namespace zelk
