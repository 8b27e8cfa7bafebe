// The platform layer's own part: durable and atomic file writes (SyncFile,
// SaveFile), directory sync and cache advice, host and process identity, and
// the interface version. Native pieces live in platform/linux and platform/posix.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>
#include <cstdint>

#include "zelk/platform/fd.h"

namespace zelk::platform {

// Interface version of the layer; the start-up check compares it with OS_API_VERSION.
constexpr std::string_view API_VERSION = "1.2_05";

// The error number for "attribute does not exist" (ENODATA on Linux).
int enoattr();

// The system host name cut before its first ".", computed once.
const std::string& hostname();
// The fully qualified host name (canonical-name lookup, else the name itself), computed once.
const std::string& fqdn();
// The host part of process identities: ZELK_HOST_ID when set and not empty, else fqdn "@" node.
const std::string& hostid();
// The 48-bit hardware node number: a network card's address, else derived from the machine id.
uint64_t node_number();

namespace detail {
// The node number from the network cards under `net_dir` (the first readable address
// in name order, universally administered ones first), else derived from the first
// readable machine-id file; a random multicast number only when neither exists.
uint64_t node_from(const std::string& net_dir, const std::vector<std::string>& machine_id_files);
// The host id for a given ZELK_HOST_ID value (nullptr when unset).
std::string hostid_for(const char* env_value, const std::string& fqdn, uint64_t node);
}  // namespace detail

struct ProcessId {
  std::string host;
  pid_t pid;
  int thread;
  bool operator==(const ProcessId&) const = default;
};
// (hostid, current pid, 0); the pid is read at every call.
ProcessId get_process_id();

// Fills `buf` from the kernel's random source (getrandom); throws OSError.
void fill_random(unsigned char* buf, size_t n);
// Creates prefix + random + suffix in `dir` (the temporary directory when absent) exclusively,
// never through a symbolic link, with `mode` reduced by the umask. Returns (descriptor, path).
std::pair<int, std::string> mkstemp_mode(const std::string& suffix = {}, const std::string& prefix = "tmp",
                                         const std::optional<std::string>& dir = std::nullopt, bool text = false,
                                         mode_t mode = 0600);
// Removes the name; on ENOSPC with a single link, truncates and retries. Throws OSError.
void safe_unlink(const std::string& path);

// fdatasync(2); throws OSError("<FD n>") on failure.
void fdatasync(int fd);
// Opens `path` read-only, fsyncs and closes it; EINVAL from fsync is ignored. Throws OSError.
void sync_dir(const std::string& path);
// posix_fadvise with advice "DONTNEED", "WILLNEED", "SEQUENTIAL", "RANDOM", "NOREUSE" or
// "NORMAL"; never fails.
void safe_fadvise(int fd, off_t offset, off_t len, std::string_view advice);

// A newly created file whose sync() makes earlier writes durable before later ones.
// Without a descriptor it creates `path` exclusively (EEXIST when the name exists);
// with one it takes ownership of that descriptor, which belongs to `path`.
class SyncFile {
 public:
  explicit SyncFile(std::string path, std::optional<int> fd = std::nullopt, bool binary = false);
  SyncFile(const SyncFile&) = delete;
  SyncFile& operator=(const SyncFile&) = delete;
  // Closes when still open; errors are swallowed (call close() to see them).
  ~SyncFile();

  // Buffers or writes `data`; throws OSError.
  void write(std::string_view data);
  // Flushes the buffer, fdatasyncs, then drops the pages from the page cache. Throws OSError.
  void sync();
  // sync, close the descriptor, then sync the directory; the close and the directory sync
  // also happen when sync failed, and the first failure propagates.
  void close();

  int fileno() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool closed() const { return !fd_; }
  bool binary() const { return binary_; }

 private:
  void flush();
  // After `n` bytes went to the file: every few MiB, the kernel begins writing them out.
  void written(size_t n);
  std::string path_;
  FileDescriptor fd_;
  bool binary_;
  std::string buf_;
  uint64_t unsynced_ = 0;  // bytes written since the last start of the write-out
};

// The owner part of a SaveFile temporary's name: the host id ("/" and "%" escaped), ".",
// the process id and "-"; random characters and ".tmp" follow.
std::string temp_owner_tag(std::string_view host, pid_t pid);
// (escaped host id, pid) of a temporary named `prefix` + owner tag + random + ".tmp", else none.
std::optional<std::pair<std::string, pid_t>> temp_owner(std::string_view name, std::string_view prefix);
// Removes the temporaries in `dir` named `prefix` + owner tag + ... whose process is gone: this
// host's and no longer running (as stale locks are judged). Others stay; errors are ignored.
void remove_stale_temporaries(const std::string& dir, std::string_view prefix);

// A scope that replaces `path` atomically: write to file(), then commit(). Without a
// commit (an error passing), the temporary file is removed and the target stays untouched.
// The temporary is "<base>-<owner tag><random>.tmp" beside the target; on entry, the stale
// temporaries of the same target are removed (remove_stale_temporaries), unless the caller
// cleans the directory itself (`sweep` false: a directory of many files written in a row).
class SaveFile {
 public:
  explicit SaveFile(std::string path, bool binary = false, bool sweep = true);
  SaveFile(const SaveFile&) = delete;
  SaveFile& operator=(const SaveFile&) = delete;
  ~SaveFile();

  SyncFile& file() { return *file_; }
  void write(std::string_view data) { file_->write(data); }
  // Closes (syncs) the temporary file, renames it over the target, syncs the directory.
  // On failure the temporary file is removed and the error propagates.
  void commit();
  const std::string& tmp_path() const { return tmp_path_; }

 private:
  std::string path_;
  std::string tmp_path_;
  std::optional<SyncFile> file_;
  bool done_ = false;
};

}  // namespace zelk::platform
