// The libfuse3 binding: the low-level request callbacks over FuseOperations and our own
// single-threaded receive loop, which serves the program's signal flags between requests.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "zelk/fuse.h"
#include "zelk/fuse_impl.h"
#include "zelk/helpers/signals.h"
#include "zelk/logger.h"

namespace zelk {

namespace {

LazyLogger logger = create_logger("zelk.fuse");

FuseOperations& ops_of(fuse_req_t req) { return *static_cast<FuseOperations*>(fuse_req_userdata(req)); }

struct stat to_stat(const FuseAttr& a) {
  struct stat st {};
  st.st_ino = a.ino;
  st.st_mode = a.mode;
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_rdev = a.rdev;
  st.st_size = a.size;
  st.st_blksize = a.blksize;
  st.st_blocks = a.blocks;
  auto ts = [](int64_t ns) {
    struct timespec t {};
    t.tv_sec = ns / 1000000000;
    t.tv_nsec = ns % 1000000000;
    if (t.tv_nsec < 0) t.tv_nsec += 1000000000, t.tv_sec -= 1;
    return t;
  };
  st.st_atim = ts(a.atime);
  st.st_mtim = ts(a.mtime);
  st.st_ctim = ts(a.ctime);
  return st;
}

// Runs one request; every failure fails only this request (EIO unless it carries an errno),
// so the file system stays mounted. A signal exception is recorded again for the loop.
template <class F>
void guarded(fuse_req_t req, const char* what, F&& f) {
  try {
    f();
  } catch (const FuseErrno& e) {
    fuse_reply_err(req, e.err);
  } catch (const Exception& e) {
    logger.error("fuse: %s failed: %s: %s", what, std::string(e.qualname()), e.get_message());
    fuse_reply_err(req, EIO);
  } catch (const SignalException& e) {
    flag_signal(e.signum());
    fuse_reply_err(req, EINTR);
  } catch (const std::exception& e) {
    logger.error("fuse: %s failed: %s", what, std::string(e.what()));
    fuse_reply_err(req, EIO);
  }
}

void ll_statfs(fuse_req_t req, fuse_ino_t) {
  guarded(req, "statfs", [&] {
    FuseOperations::StatFs s = ops_of(req).statfs();
    struct statvfs st {};
    st.f_bsize = s.bsize;
    st.f_frsize = s.frsize;
    st.f_blocks = s.blocks;
    st.f_bfree = s.bfree;
    st.f_bavail = s.bavail;
    st.f_files = s.files;
    st.f_ffree = s.ffree;
    st.f_favail = s.favail;
    st.f_namemax = s.namemax;
    fuse_reply_statfs(req, &st);
  });
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  guarded(req, "getattr", [&] {
    FuseAttr a = ops_of(req).getattr(ino);
    struct stat st = to_stat(a);
    fuse_reply_attr(req, &st, a.attr_timeout);
  });
}

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, "lookup", [&] {
    FuseAttr a = ops_of(req).lookup(parent, name);
    struct fuse_entry_param e {};
    e.ino = a.ino;
    e.generation = 0;
    e.attr = to_stat(a);
    e.attr_timeout = a.attr_timeout;
    e.entry_timeout = a.entry_timeout;
    fuse_reply_entry(req, &e);
  });
}

// Answers an xattr request: the size only when asked with size 0, ERANGE when too small.
void reply_xattr_data(fuse_req_t req, size_t size, const std::string& data) {
  if (size == 0) {
    fuse_reply_xattr(req, data.size());
  } else if (size < data.size()) {
    fuse_reply_err(req, ERANGE);
  } else {
    fuse_reply_buf(req, data.data(), data.size());
  }
}

void ll_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  guarded(req, "listxattr", [&] {
    std::string list;
    for (const std::string& n : ops_of(req).listxattr(ino)) {
      list += n;
      list.push_back('\0');
    }
    reply_xattr_data(req, size, list);
  });
}

void ll_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  guarded(req, "getxattr", [&] { reply_xattr_data(req, size, ops_of(req).getxattr(ino, name)); });
}

void ll_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  guarded(req, "open", [&] {
    fi->fh = ops_of(req).open(ino);
    fi->keep_cache = 1;  // archived contents never change
    fuse_reply_open(req, fi);
  });
}

void ll_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  guarded(req, "release", [&] {
    ops_of(req).release(fi->fh);
    fuse_reply_err(req, 0);
  });
}

void ll_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  guarded(req, "opendir", [&] {
    fi->fh = ops_of(req).opendir(ino);
    fuse_reply_open(req, fi);
  });
}

void ll_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  guarded(req, "read", [&] {
    std::string data = ops_of(req).read(fi->fh, off, size);
    fuse_reply_buf(req, data.data(), data.size());
  });
}

void ll_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  guarded(req, "readdir", [&] {
    std::string buf(size, '\0');
    size_t used = 0;
    ops_of(req).readdir(fi->fh, off, [&](const std::string& name, const FuseAttr& a, int64_t next) {
      struct stat st = to_stat(a);
      size_t need = fuse_add_direntry(req, nullptr, 0, name.data(), nullptr, 0);
      if (used + need > size) return false;
      fuse_add_direntry(req, buf.data() + used, size - used, name.data(), &st, next);
      used += need;
      return true;
    });
    fuse_reply_buf(req, buf.data(), used);
  });
}

void ll_readlink(fuse_req_t req, fuse_ino_t ino) {
  guarded(req, "readlink", [&] {
    std::string target = ops_of(req).readlink(ino);
    fuse_reply_readlink(req, target.data());
  });
}

const struct fuse_lowlevel_ops kOps = [] {
  struct fuse_lowlevel_ops o {};
  o.statfs = ll_statfs;
  o.getattr = ll_getattr;
  o.listxattr = ll_listxattr;
  o.getxattr = ll_getxattr;
  o.lookup = ll_lookup;
  o.open = ll_open;
  o.release = ll_release;
  o.opendir = ll_opendir;
  o.read = ll_read;
  o.readdir = ll_readdir;
  o.readlink = ll_readlink;
  return o;
}();

class Libfuse3Binding : public FuseBinding {
 public:
  ~Libfuse3Binding() override { close(false); }

  void init(FuseOperations& ops, const std::string& mountpoint, const std::vector<std::string>& options) override {
    std::string joined;
    for (const std::string& o : options) joined += (joined.empty() ? "" : ",") + o;
    std::vector<std::string> words = {"zelk"};
    if (!joined.empty()) words.insert(words.end(), {"-o", joined});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    se_ = fuse_session_new(&args, &kOps, sizeof kOps, &ops);
    fuse_opt_free_args(&args);
    if (!se_) throw FuseMountFailed("cannot set up the FUSE session (mount options: " + joined + ")");
    if (fuse_session_mount(se_, mountpoint.c_str()) != 0) {
      fuse_session_destroy(se_);
      se_ = nullptr;
      throw FuseMountFailed("cannot mount the FUSE file system at " + mountpoint);
    }
    mounted_ = true;
  }

  std::optional<int> main() override {
    struct fuse_buf buf {};
    std::optional<int> ended;
    while (!fuse_session_exited(se_)) {
      int res = fuse_session_receive_buf(se_, &buf);
      if (res == -EINTR || res == -EAGAIN) {
        if ((ended = serve_signals())) break;
        continue;
      }
      if (res < 0) {
        logger.error("fuse: reading a request failed: %s", std::string(std::strerror(-res)));
        ended = 1;
        break;
      }
      if (res == 0) break;  // unmounted from outside
      fuse_session_process_buf(se_, &buf);
      if ((ended = serve_signals())) break;
    }
    std::free(buf.mem);
    return ended;
  }

  void close(bool unmount) noexcept override {
    if (!se_) return;
    if (unmount && mounted_) fuse_session_unmount(se_);
    // Without unmounting, closing the channel leaves the mount point mounted (and dead).
    // libfuse then loses the session's copy of the mount point (see the suppression below).
    fuse_session_destroy(se_);
    se_ = nullptr;
  }

 private:
  // Reports (SIGUSR1) and turns a stopping signal into its number.
  static std::optional<int> serve_signals() {
    try {
      check_signals();
    } catch (const KeyboardInterrupt&) {
      return SIGINT;
    } catch (const SigTerm&) {
      return SIGTERM;
    } catch (const SigHup&) {
      return SIGHUP;
    }
    return std::nullopt;
  }

  struct fuse_session* se_ = nullptr;
  bool mounted_ = false;
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// libfuse 3.14 copies the mount point in fuse_session_mount and frees that copy only in
// fuse_session_unmount, never in fuse_session_destroy: a session closed without unmounting
// (SIGTERM, SIGHUP, a background mount stopped by a signal) always loses it, with no call
// that could release it. That one allocation is libfuse's, so the leak check skips it.
extern "C" const char* __lsan_default_suppressions() { return "leak:fuse_session_mount\n"; }
#endif

void register_libfuse3_binding() {
  register_fuse_binding(FUSE_IMPL_LIBFUSE3, fuse_pkgversion(),
                        [] { return std::unique_ptr<FuseBinding>(new Libfuse3Binding()); });
}

}  // namespace zelk
