// The read-only file system of mounted archives: the item store (`ItemCache`: 9 bytes per
// item pointing into decrypted item-stream chunks, or into a spill file), the directory tree
// with its inode numbers, hard links and the versions view (`FuseBackend`), and the request
// handlers with the mount procedure (`FuseOperations`). Libfuse itself is reached only
// through the binding of fuse_impl.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/lrucache.h"
#include "zelk/item.h"
#include "zelk/manifest.h"
#include "zelk/object_cache.h"
#include "zelk/platform/fd.h"

namespace zelk {

struct DaemonIds;

// Item inodes are this plus the offset of the item's entry in the store.
inline constexpr uint64_t FUSE_ITEM_INODE_BASE = 1000000;
// Synthetic inodes 1 .. 999999 are numbered from 1; later ones from here, far above any
// item inode (an item inode would need an entry array of 2^62 bytes to reach it).
inline constexpr uint64_t FUSE_SYNTH_HIGH_BASE = uint64_t(1) << 62;
bool fuse_is_synthetic_inode(uint64_t inode);
// The n-th synthetic inode (n >= 1).
uint64_t fuse_synthetic_inode(uint64_t n);

// A request failure with an errno value for the kernel (ENOENT, ENOATTR, EIO, ...).
class FuseErrno : public virtual Exception {
 public:
  explicit FuseErrno(int err) : err(err) { args_ = {Value(int64_t(err))}; }
  std::string_view name() const override { return "FuseOSError"; }
  std::string get_message() const override;
  int err;
};

// An own mount option with a value it does not take: an unexpected failure (exit code 2).
class MountOptionError : public virtual Exception {
 public:
  explicit MountOptionError(std::string item) { args_ = {Value(std::move(item))}; }
  std::string_view name() const override { return "ValueError"; }
  std::string get_message() const override { return "unsupported value in option: " + args_[0].as_str(); }
};

// The parsed `-o` text: the program's own options and what goes on to libfuse.
struct MountOptions {
  bool ignore_permissions = false;
  bool allow_damaged_files = false;
  bool versions = false;
  std::optional<int64_t> uid, gid;
  int64_t umask = 0;
  // "fsname=zelkfs", "ro", "default_permissions" (unless ignore_permissions) and the rest.
  std::vector<std::string> fuse_options;
};
// The table options of mount(8) that do nothing here, and "dev", "suid" and "rw", are
// dropped. Throws MountOptionError naming the whole option item.
MountOptions parse_mount_options(const std::optional<std::string>& text);

// "report.pdf", 3 -> "report.00003.pdf"; a leading dot starts no extension.
std::string fuse_versioned_name(const std::string& name, int64_t version);

// The item store. Borrows the decrypted repository wrapper (values are plaintexts).
class ItemCache {
 public:
  static constexpr size_t GROW_META_BY = 2 * 1024 * 1024;
  // The item chunk LRU's capacity.
  static constexpr size_t CHUNKS = 10;

  // Creates the spill file (OSError when it cannot).
  explicit ItemCache(RepositoryNoCache& decrypted_repository);
  ~ItemCache();
  ItemCache(const ItemCache&) = delete;
  ItemCache& operator=(const ItemCache&) = delete;

  // True when the item passes; it may change the item (a shortened path).
  using Filter = std::function<bool(Item&)>;
  using Cursor = std::function<std::optional<std::pair<uint64_t, Item>>()>;
  // The (item inode, item) pairs of the stream made of chunks `ids` that pass `filter`, lazily
  // and in order. The cursor must not outlive the store; one cursor at a time.
  // Decoding failures propagate (UnpackException, ItemFormatError, IntegrityError).
  Cursor iter_archive_items(std::vector<std::string> ids, Filter filter = {});
  // The item record behind an item inode; InternalError for a number that is none.
  Item get(uint64_t inode);

  size_t meta_size() const { return meta_.size(); }
  uint64_t spill_size() const { return spill_size_; }
  uint64_t direct_entries = 0, indirect_entries = 0;
  // Item-stream chunks fetched for get() (the LRU's misses).
  uint64_t chunk_fetches = 0;

 private:
  size_t reserve(size_t n);
  RepositoryNoCache& repository_;
  std::string meta_;
  size_t write_offset_ = 0;
  platform::FileDescriptor spill_fd_;
  uint64_t spill_size_ = 0;
  LRUCache<std::string, std::shared_ptr<const std::string>> chunks_;
};

// What the mount command gives the backend besides the manifest and repository.
struct FuseBackendArgs {
  std::vector<ArchiveInfo> archives;  // the filtered archive list, in mount order
  // A fresh path filter per archive read (its matcher counts matches): true when the item's path
  // passes; with strip components, `stripped` gets the shortened path.
  std::function<std::function<bool(const std::string& path, std::string* stripped)>()> make_filter;
  bool numeric_ids = false;
};

// Attributes of one node as the kernel gets them.
struct FuseAttr {
  uint64_t ino = 0;
  uint32_t mode = 0;
  uint64_t nlink = 1;
  uint32_t uid = 0, gid = 0;
  uint64_t rdev = 0;
  int64_t size = 0;
  int64_t blksize = 512, blocks = 0;
  int64_t atime = 0, mtime = 0, ctime = 0;  // nanoseconds
  double entry_timeout = 300, attr_timeout = 300;
};

class FuseBackend {
 public:
  static constexpr size_t FILES = 4;
  // Borrows all three; `decrypted_repository` wraps manifest's repository with the manifest's codec.
  FuseBackend(Manifest& manifest, FuseBackendArgs args, RepositoryNoCache& decrypted_repository);
  virtual ~FuseBackend() = default;

  // The root and the archive directories (or, in the versions view, every archive's tree).
  void create_filesystem();
  // The record of any inode: LRU of records, then `_items`, then the store.
  Item get_item(uint64_t inode);
  // Reads the archive behind an archive directory not yet read. An archive whose reading
  // fails stays pending with nothing of it entered, so a later request tries again.
  void check_pending_archive(uint64_t inode);
  // The inode at prefix/path ("/"-separated names from the root); FuseErrno(ENOENT) when absent.
  uint64_t find_inode(const std::string& path, const std::string& prefix = {});
  // The entries of a directory in insertion order (empty for none).
  const std::vector<std::pair<std::string, uint64_t>>& entries(uint64_t dir) const;
  uint64_t parent_of(uint64_t inode) const;

  // The own mount options (set by the mount procedure).
  bool allow_damaged_files = false;
  bool versions = false;
  std::optional<int64_t> uid_forced, gid_forced;
  int64_t umask = 0;
  // The record synthetic directories share (the mount procedure makes it).
  Item default_dir;
  int64_t my_uid, my_gid;

  uint64_t inode_count = 0;  // synthetic inodes given out
  size_t pending_archive_count() const { return pending_archives_.size(); }
  size_t edge_count() const { return parent_.size(); }
  ItemCache& cache() { return cache_; }
  // Counted readings of archives (the lookup tests).
  uint64_t archives_read = 0;

 protected:
  struct Dir {
    std::vector<std::pair<std::string, uint64_t>> list;
    std::unordered_map<std::string, size_t> index;
  };
  uint64_t allocate_inode();
  uint64_t create_directory(uint64_t parent, const std::string& name, Item record);
  std::optional<uint64_t> child(uint64_t dir, const std::string& name) const;
  void enter(uint64_t dir, const std::string& name, uint64_t inode);
  uint64_t find_or_make_dir(uint64_t parent, const std::string& name);
  void process_archive(const std::string& archive_name, std::optional<uint64_t> prefix_dir);
  void process_leaf(const std::string& name, Item item, uint64_t top, uint64_t parent, uint64_t inode, const std::string& path,
                    std::unordered_map<std::string, std::string>& hardlinks,
                    std::unordered_map<std::string, int64_t>& path_versions);
  int64_t file_version(const Item& item, const std::string& path);

  Manifest& manifest_;
  FuseBackendArgs args_;
  ItemCache cache_;
  std::unordered_map<uint64_t, Item> items_;
  LRUCache<uint64_t, Item> item_lru_;
  std::unordered_map<uint64_t, uint64_t> parent_;
  std::unordered_map<uint64_t, Dir> contents_;
  std::unordered_map<uint64_t, std::string> pending_archives_;
  // path digest -> (version, contents digest)
  std::unordered_map<std::string, std::pair<int64_t, std::string>> versions_index_;
};

// The mount's cache of decrypted content chunks by id, least recently used out first. A
// sequential reader keeps the one chunk it is inside, so by default the cache follows the
// files open through the mount: `base_entries` plus one entry per open file, within
// `max_bytes` of chunk data in all (the oldest chunks go first; one chunk is always kept).
// A fixed entry count (ZELK_MOUNT_DATA_CACHE_ENTRIES) replaces the rule and the byte bound.
class MountDataCache {
 public:
  using Data = std::shared_ptr<const std::string>;
  struct Limits {
    size_t base_entries = 1;
    std::optional<size_t> fixed_entries;
    uint64_t max_bytes = 0;
  };
  explicit MountDataCache(const Limits& limits);

  // The chunk, now the most recently used; null when absent.
  Data get(const std::string& id);
  // Stores a chunk that is absent, making room by the rule first.
  void set(const std::string& id, Data data);
  // Drops the chunk when present.
  void erase(const std::string& id);
  // A file was opened or released: the entry count allowed follows (released never below 0).
  void opened();
  void released();

  size_t capacity() const;
  size_t size() const { return map_.size(); }
  uint64_t bytes() const { return bytes_; }
  size_t open_files() const { return open_files_; }
  const Limits& limits() const { return limits_; }

 private:
  // Drops least recently used chunks until `entries` more and `extra_bytes` more fit.
  void make_room(size_t entries, uint64_t extra_bytes);

  Limits limits_;
  size_t open_files_ = 0;
  uint64_t bytes_ = 0;
  std::list<std::pair<std::string, Data>> order_;  // least recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, Data>>::iterator> map_;
};

// The request handlers and the mount procedure. One thread: no handler runs beside another.
class FuseOperations : public FuseBackend {
 public:
  // Detaching for the mount procedure: the default daemonizes (remote repository) or, with
  // `migrate_lock`, runs it in the background before the foreground exits (local repository).
  using MigrateLock = std::function<void(const DaemonIds&)>;
  FuseOperations(Manifest& manifest, FuseBackendArgs args, RepositoryNoCache& decrypted_repository,
                 MigrateLock migrate_lock = {});

  // Mounts, serves until the file system ends, then closes. Throws MountOptionError, the
  // binding's FuseMountFailed, or the signal exception (SigTerm, SigHup) that stopped it,
  // after closing; a foreground Ctrl-C (the second) unmounts and returns normally.
  void mount(const std::string& mountpoint, const std::optional<std::string>& options, bool foreground);
  // Applies the own options and makes default_dir and the tree (mount steps 2-4).
  void prepare(const MountOptions& options);

  struct StatFs {
    uint64_t bsize = 512, frsize = 512, blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0, favail = 0;
    uint64_t namemax = 255;
  };
  StatFs statfs();
  FuseAttr getattr(uint64_t inode);
  std::vector<std::string> listxattr(uint64_t inode);
  std::string getxattr(uint64_t inode, const std::string& name);
  FuseAttr lookup(uint64_t parent, const std::string& name);
  uint64_t open(uint64_t inode);
  // The kernel is done with a handle of open().
  void release(uint64_t fh);
  uint64_t opendir(uint64_t inode);
  std::string read(uint64_t fh, int64_t offset, size_t size);
  // Hands out entries from index `offset`: add(name, attr, next offset) returns false when
  // the reply buffer is full.
  void readdir(uint64_t fh, int64_t offset,
               const std::function<bool(const std::string& name, const FuseAttr& attr, int64_t next)>& add);
  std::string readlink(uint64_t inode);

  // The statistics lines of SIGUSR1.
  void sig_info_handler();

  const MountDataCache& data_cache() const { return data_cache_; }
  size_t data_cache_capacity() const { return data_cache_.capacity(); }
  size_t data_cache_size() const { return data_cache_.size(); }
  // Content chunks fetched and decrypted (misses of the data cache).
  uint64_t content_fetches = 0;

 private:
  RepositoryNoCache& decrypted_;
  MigrateLock migrate_lock_;
  MountDataCache data_cache_;
  LRUCache<uint64_t, std::pair<size_t, int64_t>> read_hints_;
};

// Chunk data that the default data cache holds at most.
inline constexpr uint64_t MOUNT_DATA_CACHE_MAX_BYTES = uint64_t(256) << 20;
// The data cache's limits: ZELK_MOUNT_DATA_CACHE_ENTRIES as a fixed count (at least 1), else
// the default rule over the number of processors (1 when unknown). Throws Error for a value
// that is no integer.
MountDataCache::Limits mount_data_cache_limits();

}  // namespace zelk
