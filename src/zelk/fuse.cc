/*
 * Presents archives as a browsable file tree: mount() parses the options, prepare() builds the
 * root directory, and the binding then calls the operations by inode number. An archive's items
 * are read on the first lookup or opendir of its directory, or all up front in versions mode.
 * ItemCache gives each item an inode that encodes where its packed bytes can be found again, while
 * directories, edges and altered records live in maps in FuseBackend. File contents come chunk by
 * chunk through MountDataCache. These maps and caches are shared without a lock here, so
 * operations must not run at the same time.
 */
#include "zelk/fuse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#include "zelk/archive.h"
#include "zelk/crypto/low_level.h"
#include "zelk/extract.h"
#include "zelk/fuse_impl.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/process.h"
#include "zelk/logger.h"
#include "zelk/platform/posix.h"
#include "zelk/platform/os.h"
#include "zelk/xattr.h"

namespace zelk {

namespace {

LazyLogger logger = create_logger("zelk.fuse");

// Wall-clock time in nanoseconds since the epoch, used as the mtime of directories that have no
// record of their own; elapsed times are taken from steady_clock instead.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps empty fields, so "a,,b" gives "a", "", "b" and an empty input gives one empty string. The
// result therefore has at least one element, which process_leaf relies on when it calls back() on
// it.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    out.emplace_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

bool is_dir(const Item& item) { return item.has_mode() && S_ISDIR(static_cast<mode_t>(item.mode())); }

// One decoded item from the exact bytes of its packed map.
Item decode_item(std::string_view packed) {
  msgpack::zone zone;
  return Item::from_object(unpackb_object(packed, zone));
}

// Compares without regard to case. An unknown word gives nullopt rather than false, so the caller
// can reject it instead of silently switching an option off.
std::optional<bool> parse_yes_no(std::string_view v) {
  std::string l(v);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "y" || l == "yes" || l == "true" || l == "1") return true;
  if (l == "n" || l == "no" || l == "false" || l == "0") return false;
  return std::nullopt;
}

// An integer with an optional sign and a base prefix (0x, 0o, 0b) or `base` digits.
std::optional<int64_t> parse_int(std::string_view v, int base) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) neg = v[0] == '-', v.remove_prefix(1);
  if (v.size() > 2 && v[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(v[1])));
    int b = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    // A prefix counts only if the base is open or agrees with it; otherwise its letter stays in
    // the text and is judged as a digit.
    if (b && (base == 0 || base == b)) base = b, v.remove_prefix(2);
  }
  if (base == 0) {
    // Decimal: no leading zeros except 0 itself.
    if (v.size() > 1 && v[0] == '0') return std::nullopt;
    base = 10;
  }
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    // A character that is no digit or letter becomes 99, above any base used here, so the one
    // comparison with base rejects it too.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined: n * base + d fits exactly
    // when n is at most (INT64_MAX - d) / base.
    if (n > (INT64_MAX - d) / base) return std::nullopt;
    n = n * base + d;
  }
  return neg ? -n : n;
}

}  // namespace

// Inode numbers have three zones: below FUSE_ITEM_INODE_BASE and from FUSE_SYNTH_HIGH_BASE up they
// are counted out by allocate_inode; between the two they are positions in ItemCache's meta array.
bool fuse_is_synthetic_inode(uint64_t inode) { return inode < FUSE_ITEM_INODE_BASE || inode >= FUSE_SYNTH_HIGH_BASE; }

// Maps the running count n to an inode that skips the item zone. The count FUSE_ITEM_INODE_BASE -
// 1 maps to itself, and the next one maps to FUSE_SYNTH_HIGH_BASE.
uint64_t fuse_synthetic_inode(uint64_t n) {
  return n < FUSE_ITEM_INODE_BASE ? n : FUSE_SYNTH_HIGH_BASE + (n - FUSE_ITEM_INODE_BASE);
}

std::string FuseErrno::get_message() const { return std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err); }

// ---- mount options ------------------------------------------------------------------------

MountOptions parse_mount_options(const std::optional<std::string>& text) {
  // What mount(8) and mount.fuse hand on from a file-system table that has no meaning
  // here: "dev" and "suid" would bring an archive's device nodes and set-id files to life,
  // "rw" would undo "ro", and the others only steer mount(8) itself.
  static const std::set<std::string, std::less<>> dropped = {"dev",   "suid",  "rw",      "auto",   "noauto",  "user",
                                                             "nouser", "users", "_netdev", "nofail", "defaults"};
  // These defaults stand before the user's options. Whatever is left in the list once the own
  // options have been taken out goes to the FUSE binding as fuse_options.
  std::vector<std::string> list = {"fsname=zelkfs", "ro", "default_permissions"};
  if (text)
    for (std::string& item : split(*text, ','))
      if (!item.empty() && !dropped.count(item)) list.push_back(std::move(item));
  // Takes the first occurrence of an own option out of the list: a bare name gives "", a value its text.
  auto take = [&](const std::string& name) -> std::optional<std::pair<std::string, std::optional<std::string>>> {
    for (auto it = list.begin(); it != list.end(); ++it) {
      // The "=" is part of the test so that an option whose name merely starts with this one is
      // not taken, as "uidmap=1" would be for "uid".
      if (*it == name || it->starts_with(name + "=")) {
        std::string item = *it;
        list.erase(it);
        if (item == name) return std::make_pair(item, std::optional<std::string>());
        return std::make_pair(item, std::optional<std::string>(item.substr(name.size() + 1)));
      }
    }
    return std::nullopt;
  };
  // Absent means false, a bare name means true, and a value must parse: "versions=no" gives false,
  // "versions=maybe" throws with that whole text as the message.
  auto yes_no = [&](const std::string& name) {
    auto got = take(name);
    if (!got) return false;
    if (!got->second) return true;
    auto v = parse_yes_no(*got->second);
    if (!v) throw MountOptionError(got->first);
    return *v;
  };
  // A bare name counts the same as an absent option and gives the fallback, so "uid" without a
  // number forces no owner.
  auto integer = [&](const std::string& name, int base, std::optional<int64_t> bare) -> std::optional<int64_t> {
    auto got = take(name);
    if (!got) return bare;
    if (!got->second) return bare;
    auto v = parse_int(*got->second, base);
    if (!v) throw MountOptionError(got->first);
    return v;
  };
  MountOptions o;
  o.ignore_permissions = yes_no("ignore_permissions");
  if (o.ignore_permissions)
    for (auto it = list.begin(); it != list.end(); ++it)
      if (*it == "default_permissions") {
        // With default_permissions the kernel checks mode bits and owners itself before calling
        // the file system, so ignoring permissions means not passing that option on. The break is
        // needed because erase invalidates the iterator.
        list.erase(it);
        break;
      }
  o.allow_damaged_files = yes_no("allow_damaged_files");
  o.versions = yes_no("versions");
  o.uid = integer("uid", 0, std::nullopt);
  o.gid = integer("gid", 0, std::nullopt);
  // Read as octal, the usual notation for a umask: "umask=077" gives 63, and no option gives 0,
  // which masks nothing.
  o.umask = integer("umask", 8, 0).value_or(0);
  o.fuse_options = std::move(list);
  return o;
}

// Puts the version before the last extension so that programs still recognise the file type:
// "a.txt" with version 3 becomes "a.00003.txt", "x.tar.gz" with 1 becomes "x.tar.00001.gz". A name
// without a dot, or whose only dot comes first, gets it at the end, as in ".profile.00001".
// Versions above 99999 simply take more digits.
std::string fuse_versioned_name(const std::string& name, int64_t version) {
  char num[32];
  std::snprintf(num, sizeof num, ".%05lld", static_cast<long long>(version));
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + num;
  return name.substr(0, dot) + num + name.substr(dot);
}

// The environment variable fixes the number of entries and switches off both growth per open file
// and the byte limit. Without it the base is one entry per online processor, or one if that count
// is not available.
MountDataCache::Limits mount_data_cache_limits() {
  MountDataCache::Limits l;
  if (const char* v = std::getenv("ZELK_MOUNT_DATA_CACHE_ENTRIES")) {
    auto n = parse_int(v, 10);
    if (!n) throw Error(std::string("ZELK_MOUNT_DATA_CACHE_ENTRIES must be an integer, not '") + v + "'");
    // Zero and negative settings are raised to 1, since the constructor of MountDataCache insists
    // on room for one chunk.
    l.fixed_entries = *n < 1 ? 1 : static_cast<size_t>(*n);
    l.base_entries = *l.fixed_entries;
    return l;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  l.base_entries = n < 1 ? 1 : static_cast<size_t>(n);
  l.max_bytes = MOUNT_DATA_CACHE_MAX_BYTES;
  return l;
}

// ---- MountDataCache -----------------------------------------------------------------------

MountDataCache::MountDataCache(const Limits& limits) : limits_(limits) {
  ZELK_CHECK(limits_.base_entries >= 1 && (!limits_.fixed_entries || *limits_.fixed_entries >= 1),
             "the mount data cache needs room for one chunk");
}

// With a base of 4 and 2 open files the capacity is 6; it drops again as files are released. A
// fixed limit ignores the open files.
size_t MountDataCache::capacity() const {
  return limits_.fixed_entries ? *limits_.fixed_entries : limits_.base_entries + open_files_;
}

MountDataCache::Data MountDataCache::get(const std::string& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // Moves the entry to the young end of the list, which makes the front the least recently used.
  // splice relinks the node without copying it, so the iterator held in map_ stays valid.
  order_.splice(order_.end(), order_, it->second);
  return it->second->second;
}

// The id must not be cached yet; read() keeps to this by storing only after a failed get(). Room
// is made before the entry goes in, so the new chunk cannot be the one evicted.
void MountDataCache::set(const std::string& id, Data data) {
  ZELK_CHECK(data && !map_.count(id), "mount data cache: a chunk stored twice");
  make_room(1, data->size());
  bytes_ += data->size();
  order_.emplace_back(id, std::move(data));
  map_.emplace(id, std::prev(order_.end()));
}

// An unknown id is ignored. make_room passes a reference to the key inside the list node, so id is
// dead once that node is erased; the map entry is therefore removed by iterator and not by key.
void MountDataCache::erase(const std::string& id) {
  auto it = map_.find(id);
  if (it == map_.end()) return;
  bytes_ -= it->second->second->size();
  order_.erase(it->second);
  map_.erase(it);
}

void MountDataCache::opened() { ++open_files_; }

void MountDataCache::released() {
  if (open_files_ > 0) --open_files_;
  // One open file fewer means a smaller capacity, so the surplus entries are evicted now and not
  // at the next set().
  make_room(0, 0);
}

// Evicts the oldest entries until the announced ones fit both limits. It stops at an empty cache,
// so a single chunk larger than max_bytes is still stored, alone.
void MountDataCache::make_room(size_t entries, uint64_t extra_bytes) {
  const bool bounded = !limits_.fixed_entries && limits_.max_bytes > 0;
  while (!order_.empty() && (order_.size() + entries > capacity() ||
                             (bounded && bytes_ + extra_bytes > limits_.max_bytes))) {
    erase(order_.front().first);
  }
}

// ---- ItemCache ----------------------------------------------------------------------------

ItemCache::ItemCache(RepositoryNoCache& decrypted_repository)
    : repository_(decrypted_repository), chunks_(CHUNKS, {}) {
  auto [fd, path] = mkstemp_mode({}, "zelk-tmp");
  // Removing the name at once leaves the file reachable only through the descriptor, so the system
  // frees its space when the descriptor closes, even after a crash.
  os::unlink(path);
  spill_fd_.reset(fd);
}

ItemCache::~ItemCache() = default;

// Hands out the next n bytes of the meta array and returns their offset. Growing may move the
// array, so callers keep offsets and form pointers only after their last reserve(); a pointer
// taken earlier would dangle.
size_t ItemCache::reserve(size_t n) {
  while (write_offset_ + n >= meta_.size()) meta_.resize(meta_.size() + GROW_META_BY);
  size_t at = write_offset_;
  write_offset_ += n;
  return at;
}

// Returns a cursor that reads one chunk at a time and yields (inode, item) pairs in stream order.
// The cursor refers to this cache and must not outlive it. Items may straddle chunk borders, so
// unfinished bytes are carried into the next chunk. Items the filter refuses get no entry and no
// inode.
ItemCache::Cursor ItemCache::iter_archive_items(std::vector<std::string> ids, Filter filter) {
  struct State {
    RepositoryNoCache::Cursor chunks;
    std::vector<std::string> ids;
    size_t next_chunk = 0;
    std::string pending;  // packed bytes of an item that began in an earlier chunk
    std::deque<std::pair<uint64_t, Item>> ready;
    bool done = false;
  };
  // Shared because std::function needs a copyable callable; copies of the cursor therefore advance
  // the same position.
  auto st = std::make_shared<State>();
  st->chunks = repository_.get_many(ids, true);
  st->ids = std::move(ids);
  return [this, st, filter = std::move(filter)]() -> std::optional<std::pair<uint64_t, Item>> {
    while (st->ready.empty()) {
      if (st->done) return std::nullopt;
      std::optional<CachedObject> chunk = st->chunks();
      if (!chunk) {
        st->done = true;
        if (!st->pending.empty())
          throw IntegrityError("item metadata stream ends inside an item (" + std::to_string(st->pending.size()) +
                               " bytes left)");
        return std::nullopt;
      }
      ZELK_CHECK(st->next_chunk < st->ids.size(), "more item chunks than ids");
      // The chunk's id goes in front of the entries of the items that start in it. Each entry then
      // stores only its distance back to the id instead of repeating the 32 bytes.
      size_t id_offset = reserve(32);
      std::memcpy(meta_.data() + id_offset, st->ids[st->next_chunk++].data(), 32);
      // The stream as this chunk sees it: what an earlier chunk left, then this chunk.
      std::string joined;
      std::string_view data;
      size_t carried = st->pending.size();
      if (carried) {
        joined = std::move(st->pending);
        joined += chunk->data;
        data = joined;
      } else {
        data = chunk->data;
      }
      st->pending.clear();
      size_t pos = 0;
      while (pos < data.size()) {
        size_t len = first_value_length(data.substr(pos));
        // Length 0 means the value is not complete yet. The remainder goes to pending, and an item
        // longer than a whole chunk keeps growing there until its end arrives.
        if (len == 0) break;
        std::string_view packed = data.substr(pos, len);
        Item item = decode_item(packed);
        size_t start = pos;
        pos += len;
        if (filter && !filter(item)) continue;
        size_t entry = reserve(9);
        char* e = meta_.data() + entry;
        // The item began in an earlier chunk, so no single chunk holds all of it and its bytes go
        // to the spill file. Suppose 10 bytes were carried and the first item is 25 long: it
        // starts at 0 and is spilled, while the next starts at 25 and is recorded at offset 15 of
        // this chunk.
        if (start < carried) {
          uint64_t at = spill_size_;
          size_t done = 0;
          while (done < packed.size()) {
            // pwrite may write less than asked or be interrupted, hence the loop. spill_size_
            // advances only after the whole item is written, so a failure leaves no gap that
            // counts as used.
            ssize_t w = os::pwrite(spill_fd_.get(), packed.data() + done, packed.size() - done, off_t(at + done));
            if (w < 0) {
              if (errno == EINTR) continue;
              throw_os_error(errno, "<spill file>");
            }
            done += size_t(w);
          }
          spill_size_ += packed.size();
          e[0] = 'S';
          // The spill offset is stored lowest byte first, and get() puts it together the same way:
          // 258 is stored as 2, 1 and six zeros.
          for (int i = 0; i < 8; ++i) e[1 + i] = static_cast<char>((at >> (8 * i)) & 0xff);
          ++direct_entries;
        } else {
          // With the id at 100, its first entry lies at 132 and the second at 141, which stores
          // distance 41; get() subtracts that from 141 to find the id again.
          uint32_t distance = static_cast<uint32_t>(entry - id_offset);
          uint32_t offset = static_cast<uint32_t>(start - carried);
          e[0] = 'I';
          std::memcpy(e + 1, &distance, 4);
          std::memcpy(e + 5, &offset, 4);
          ++indirect_entries;
        }
        // The inode is the entry's position, so get() needs no lookup table to find an item.
        st->ready.emplace_back(FUSE_ITEM_INODE_BASE + entry, std::move(item));
      }
      if (pos < data.size()) st->pending.assign(data.substr(pos));
    }
    auto out = std::move(st->ready.front());
    st->ready.pop_front();
    return out;
  };
}

// Decodes the item afresh from its chunk or from the spill file. Changes made to an item after the
// cursor yielded it, such as a stripped path or a link count, are not seen here; FuseBackend keeps
// altered records in items_.
Item ItemCache::get(uint64_t inode) {
  // An entry takes 9 bytes, one for its type and eight for its data, and all of them must lie
  // within the part already written.
  ZELK_CHECK(inode >= FUSE_ITEM_INODE_BASE && inode - FUSE_ITEM_INODE_BASE + 9 <= write_offset_,
             "invalid inode number " + std::to_string(inode));
  size_t offset = size_t(inode - FUSE_ITEM_INODE_BASE);
  const char* e = meta_.data() + offset;
  if (e[0] == 'I') {
    uint32_t distance, at;
    std::memcpy(&distance, e + 1, 4);
    std::memcpy(&at, e + 5, 4);
    ZELK_CHECK(distance <= offset, "invalid item entry at " + std::to_string(offset));
    std::string id(meta_.data() + offset - distance, 32);
    std::shared_ptr<const std::string> chunk;
    // Neighbouring items usually share a chunk, so the last few decrypted chunks are kept and
    // listing a directory does not fetch the same chunk once per item.
    if (auto hit = chunks_.get(id)) {
      chunk = hit->get();
    } else {
      ++chunk_fetches;
      chunk = std::make_shared<const std::string>(repository_.get(id).data);
      chunks_.set(id, chunk);
    }
    if (at >= chunk->size()) throw IntegrityError("item entry points beyond its chunk");
    std::string_view rest = std::string_view(*chunk).substr(at);
    size_t len = first_value_length(rest);
    if (len == 0) throw IntegrityError("item entry points at an incomplete item");
    return decode_item(rest.substr(0, len));
  }
  if (e[0] == 'S') {
    uint64_t at = 0;
    for (int i = 0; i < 8; ++i) at |= uint64_t(static_cast<unsigned char>(e[1 + i])) << (8 * i);
    std::string buf;
    // The entry does not store the item's length, so the file is read in pieces until the buffer
    // holds one complete value. Bytes of the following item may be read along with it and are cut
    // off before decoding.
    for (;;) {
      char tmp[1024];
      ssize_t got = os::pread(spill_fd_.get(), tmp, sizeof tmp, off_t(at + buf.size()));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, "<spill file>");
      }
      if (got == 0) throw IntegrityError("spilled item is cut short");
      buf.append(tmp, size_t(got));
      size_t len = first_value_length(buf);
      if (len) return decode_item(std::string_view(buf).substr(0, len));
    }
  }
  ZELK_CHECK(false, "invalid item entry type at " + std::to_string(offset));
  return {};
}

// ---- FuseBackend --------------------------------------------------------------------------

FuseBackend::FuseBackend(Manifest& manifest, FuseBackendArgs args, RepositoryNoCache& decrypted_repository)
    : my_uid(::getuid()),
      my_gid(::getgid()),
      manifest_(manifest),
      args_(std::move(args)),
      cache_(decrypted_repository),
      item_lru_(FILES, {}) {
  // A first version of the template for implied directories; prepare() replaces it once the forced
  // owner and the umask are known.
  default_dir.set_mode(S_IFDIR | 0755);
  default_dir.set_mtime(now_ns());
  default_dir.set_uid(my_uid);
  default_dir.set_gid(my_gid);
}

uint64_t FuseBackend::allocate_inode() { return fuse_synthetic_inode(++inode_count); }

// An empty name makes a directory that knows its parent but is not listed there.
uint64_t FuseBackend::create_directory(uint64_t parent, const std::string& name, Item record) {
  uint64_t ino = allocate_inode();
  items_[ino] = std::move(record);
  parent_[ino] = parent;
  contents_[ino];
  if (!name.empty()) enter(parent, name, ino);
  return ino;
}

std::optional<uint64_t> FuseBackend::child(uint64_t dir, const std::string& name) const {
  auto d = contents_.find(dir);
  if (d == contents_.end()) return std::nullopt;
  auto it = d->second.index.find(name);
  if (it == d->second.index.end()) return std::nullopt;
  // The index maps a name to its position in the list, not to an inode, so list entries must never
  // be removed or reordered singly.
  return d->second.list[it->second].second;
}

// A name already present keeps its place and just points to the new inode: the later item wins,
// the name is not listed twice, and readdir offsets stay valid.
void FuseBackend::enter(uint64_t dir, const std::string& name, uint64_t inode) {
  Dir& d = contents_[dir];
  auto [it, fresh] = d.index.emplace(name, d.list.size());
  if (fresh) {
    d.list.emplace_back(name, inode);
  } else {
    d.list[it->second].second = inode;
  }
}

uint64_t FuseBackend::find_or_make_dir(uint64_t parent, const std::string& name) {
  if (auto c = child(parent, name)) return *c;
  return create_directory(parent, name, default_dir);
}

const std::vector<std::pair<std::string, uint64_t>>& FuseBackend::entries(uint64_t dir) const {
  static const std::vector<std::pair<std::string, uint64_t>> none;
  auto d = contents_.find(dir);
  // A directory taken from an archive item gets its listing only when its first child is entered,
  // so a missing one means empty and is no error.
  return d == contents_.end() ? none : d->second.list;
}

uint64_t FuseBackend::parent_of(uint64_t inode) const {
  auto it = parent_.find(inode);
  if (it == parent_.end()) throw FuseErrno(ENOENT);
  return it->second;
}

// The root must be the first inode allocated, because find_inode and process_archive start from
// the number 1. The root is its own parent, so ".." there stays at the root.
void FuseBackend::create_filesystem() {
  uint64_t root = allocate_inode();
  items_[root] = default_dir;
  parent_[root] = root;
  contents_[root];
  versions_index_.clear();
  for (const ArchiveInfo& a : args_.archives) {
    if (versions) {
      // Versions mode merges all archives into one tree below the root. They are read at once and
      // in the given order, since that order decides the version numbers.
      process_archive(a.name, std::nullopt);
    } else {
      Item d = default_dir;
      d.set_mtime(a.ts.ns());
      uint64_t ino = create_directory(root, a.name, std::move(d));
      pending_archives_[ino] = a.name;
    }
  }
}

// Looks in the LRU first, then in items_, then in ItemCache. Because the LRU comes first, any code
// that writes a record to items_ must also erase that inode from item_lru_, or the old record
// would keep being served.
Item FuseBackend::get_item(uint64_t inode) {
  if (auto hit = item_lru_.get(inode)) return hit->get();
  auto it = items_.find(inode);
  if (it != items_.end()) return it->second;
  // A counted-out inode has a record in items_ or none at all; passing it on to ItemCache would
  // read it as a meta-array position.
  if (fuse_is_synthetic_inode(inode)) throw FuseErrno(ENOENT);
  Item item = cache_.get(inode);
  item_lru_.set(inode, item);
  return item;
}

// Reads the archive behind a directory on first use and does nothing for other inodes. The pending
// mark goes only after success, which is what makes a retry possible after an error.
void FuseBackend::check_pending_archive(uint64_t inode) {
  auto it = pending_archives_.find(inode);
  if (it == pending_archives_.end()) return;
  std::string name = it->second;
  try {
    process_archive(name, inode);
  } catch (...) {
    // Nothing of a half-read archive stays visible; the next request reads it again.
    contents_[inode] = Dir{};
    throw;
  }
  pending_archives_.erase(inode);
}

// Walks the prefix and then the path from the root. It does not load pending archives, so anything
// below one gives ENOENT until a lookup or opendir has read it.
uint64_t FuseBackend::find_inode(const std::string& path, const std::string& prefix) {
  uint64_t ino = 1;
  for (const std::string* part : {&prefix, &path}) {
    if (part->empty()) continue;
    for (const std::string& name : path_elements(*part)) {
      auto c = child(ino, name);
      if (!c) throw FuseErrno(ENOENT);
      ino = *c;
    }
  }
  return ino;
}

// Two files count as equal if their chunk id lists are equal, so no content is read. The item must
// have chunks. Only the last contents of a path are remembered: the sequence A, A, B, A gives
// versions 1, 1, 2, 3.
int64_t FuseBackend::file_version(const Item& item, const std::string& path) {
  std::string path_digest = low_level::blake2b_128(path);
  std::string ids;
  ids.reserve(item.chunks().size() * 32);
  for (const ChunkListEntry& c : item.chunks()) ids.append(c.id());
  std::string contents_digest = low_level::blake2b_128(ids);
  auto [it, fresh] = versions_index_.try_emplace(path_digest, 0, std::string());
  if (fresh || it->second.second != contents_digest) it->second = {it->second.first + 1, contents_digest};
  return it->second.first;
}

// Places every item that passes the filter into the tree below prefix_dir, or below the root if
// none is given. Parents missing from the archive are made from default_dir and get their real
// record if it comes later.
void FuseBackend::process_archive(const std::string& archive_name, std::optional<uint64_t> prefix_dir) {
  auto t0 = std::chrono::steady_clock::now();
  ++archives_read;
  Archive archive(manifest_, archive_name);
  // A loaded archive's record lists every item-stream chunk.
  std::vector<std::string> ids;
  if (archive.metadata.has_items()) {
    const Value listed = archive.metadata.get("items");
    for (const Value& v : listed.as_list()) ids.push_back(v.as_bytes().data);
  }
  // Made anew for each archive, so whatever state a filter keeps does not carry over to the next
  // one.
  auto path_filter = args_.make_filter ? args_.make_filter() : nullptr;
  ItemCache::Filter filter;
  if (path_filter)
    filter = [path_filter](Item& item) {
      std::string stripped;
      if (!path_filter(item.path(), &stripped)) return false;
      if (stripped != item.path()) item.set_path(std::move(stripped));
      return true;
    };
  // Both maps belong to this one archive, so hard links are never joined across archives;
  // path_versions lets a link find the versioned name its target received.
  std::unordered_map<std::string, std::string> hardlinks;  // hlid -> path
  std::unordered_map<std::string, int64_t> path_versions;
  const uint64_t top = prefix_dir.value_or(1);
  auto cursor = cache_.iter_archive_items(std::move(ids), filter);
  while (auto next = cursor()) {
    auto& [inode, item] = *next;
    // Placed by the path's normal form: an archive may hold "./sub/f" (older imports of tar
    // streams made with "tar -C d ."), and a "." entry would hide everything beneath it.
    std::vector<std::string> parts = path_elements(item.path());
    if (parts.empty()) continue;  // the archive's own root: nothing to place
    std::string path = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) path += "/" + parts[i];
    if (is_dir(item)) {
      // A directory that an earlier item implied (or an earlier archive held) gets its record.
      uint64_t ino = top;
      bool found = true;
      for (const std::string& p : parts) {
        auto c = child(ino, p);
        if (!c) {
          found = false;
          break;
        }
        ino = *c;
      }
      if (found && ino != top) {
        item.del_path();
        // The existing inode is kept, since children already name it as their parent; the inode
        // that came with the item stays unused. In versions mode the record of the last archive
        // wins.
        items_[ino] = std::move(item);
        if (item_lru_.contains(ino)) item_lru_.erase(ino);
        continue;
      }
    }
    uint64_t parent = top;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent = find_or_make_dir(parent, parts[i]);
    process_leaf(parts.back(), std::move(item), top, parent, inode, path, hardlinks, path_versions);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  logger.debug("fuse: _process_archive completed in %.1f s for archive %s", secs, archive_name);
}

// Enters one item under its parent. The first item with a given hlid becomes the link target;
// later ones reuse that target's inode, so all names show the same attributes and link count.
void FuseBackend::process_leaf(const std::string& name_in, Item item, uint64_t top, uint64_t parent, uint64_t inode,
                               const std::string& path, std::unordered_map<std::string, std::string>& hardlinks,
                               std::unordered_map<std::string, int64_t>& path_versions) {
  std::string name = name_in;
  item.del_path();
  if (item.has_hlid()) {
    auto known = hardlinks.find(item.hlid());
    if (known != hardlinks.end()) {
      std::string target = known->second;
      if (versions) {
        std::string last = split(target, '/').back();
        auto v = path_versions.find(target);
        // In versions mode a file's path is a directory holding its versions, so target "d/a.txt"
        // at version 2 is found at "d/a.txt/a.00002.txt".
        target += "/" + (v != path_versions.end() ? fuse_versioned_name(last, v->second) : last);
      }
      // Hard-link targets are paths within the archive: walk from its top directory.
      uint64_t target_ino = top;
      for (const std::string& p : split(target, '/')) {
        if (p.empty()) continue;
        auto c = child(target_ino, p);
        if (!c) {
          // Inode numbers begin at 1, so 0 can stand for "not found".
          target_ino = 0;
          break;
        }
        target_ino = *c;
      }
      if (target_ino == 0) {
        logger.warning("Skipping broken hard link: %s -> %s", path, target);
        return;
      }
      inode = target_ino;
      Item rec = get_item(target_ino);
      // The count rises by one with each further name seen: a target without a count is taken as
      // 1, the second name makes it 2, the third 3.
      rec.set_nlink((rec.has_nlink() ? rec.nlink() : 1) + 1);
      items_[target_ino] = std::move(rec);
      if (item_lru_.contains(target_ino)) item_lru_.erase(target_ino);
    } else {
      items_[inode] = item;
      hardlinks.emplace(item.hlid(), path);
    }
  }
  if (versions && !is_dir(item)) {
    // The file name turns into a directory and the version is entered below it. Items without
    // chunks, such as symbolic links, keep their plain name inside that directory.
    parent = find_or_make_dir(parent, name);
    if (item.has_chunks()) {
      int64_t v = file_version(item, path);
      name = fuse_versioned_name(name, v);
      path_versions[path] = v;
    }
  }
  parent_[inode] = parent;
  if (!name.empty()) enter(parent, name, inode);
}

// ---- FuseOperations -----------------------------------------------------------------------

FuseOperations::FuseOperations(Manifest& manifest, FuseBackendArgs args, RepositoryNoCache& decrypted_repository,
                               MigrateLock migrate_lock)
    : FuseBackend(manifest, std::move(args), decrypted_repository),
      decrypted_(decrypted_repository),
      migrate_lock_(std::move(migrate_lock)),
      data_cache_(mount_data_cache_limits()),
      read_hints_(FILES, {}) {
  logger.debug("mount data cache capacity: %d chunks", int64_t(data_cache_.capacity()));
  if (!data_cache_.limits().fixed_entries)
    logger.debug("mount data cache: one more chunk per open file, at most %s of chunks",
                 format_file_size(double(data_cache_.limits().max_bytes)));
}

// The options must be stored before create_filesystem() runs: it copies default_dir into the
// directories it makes and checks versions to decide whether to read the archives now.
void FuseOperations::prepare(const MountOptions& o) {
  allow_damaged_files = o.allow_damaged_files;
  versions = o.versions;
  uid_forced = o.uid;
  gid_forced = o.gid;
  umask = o.umask;
  int64_t uid = uid_forced.value_or(my_uid), gid = gid_forced.value_or(my_gid);
  default_dir = Item();
  default_dir.set_mode((S_IFDIR | 0755) & ~umask);
  default_dir.set_mtime(now_ns());
  default_dir.set_uid(uid);
  default_dir.set_gid(gid);
  if (auto user = platform::uid2user(static_cast<uid_t>(uid))) default_dir.set_user(*user);
  if (auto group = platform::gid2group(static_cast<gid_t>(gid))) default_dir.set_group(*group);
  create_filesystem();
}

// Serves until the main loop ends. Options are parsed and the tree is built before init, so an
// error in either is thrown with nothing mounted yet. From init on, an exception closes the
// binding with unmounting.
void FuseOperations::mount(const std::string& mountpoint, const std::optional<std::string>& options, bool foreground) {
  MountOptions o = parse_mount_options(options);
  prepare(o);
  const FuseImplChoice& impl = fuse_impl();
  ZELK_CHECK(static_cast<bool>(impl), "mount without a FUSE binding");
  std::unique_ptr<FuseBinding> binding = impl.make();
  binding->init(*this, mountpoint, o.fuse_options);
  std::optional<int> ended;
  try {
    if (!foreground) {
      if (migrate_lock_) {
        // The repository lock has to follow the process that goes on serving; without a lock to
        // move, plain daemonize() is enough.
        daemonizing([this](const DaemonIds& ids) {
          logger.debug("fuse: mount local repo, going to background: migrating lock.");
          migrate_lock_(ids);
        });
      } else {
        daemonize();
      }
    }
    // The report callback captures this object, so the previous one is put back on both ways out,
    // by return and by exception; otherwise a later report could call into a destroyed object.
    std::function<void()> previous = replace_info_report([this] { sig_info_handler(); });
    try {
      ended = binding->main();
    } catch (...) {
      replace_info_report(previous);
      throw;
    }
    replace_info_report(previous);
  } catch (...) {
    // Nothing will serve this mount any more: do not leave a dead mount point behind.
    binding->close(true);
    throw;
  }
  // An empty result is a normal end. Unmounting happens then and on an interrupt in the
  // foreground, and both return quietly. Any other end closes without unmounting and is reported
  // to the caller as the matching exception.
  bool unmount = !ended || (*ended == SIGINT && foreground);
  binding->close(unmount);
  if (!ended || unmount) return;
  if (*ended == SIGTERM) throw SigTerm();
  if (*ended == SIGHUP) throw SigHup();
  if (*ended == SIGINT) throw KeyboardInterrupt();
  throw FuseMountFailed("the FUSE main loop failed; the file system is left mounted");
}

FuseOperations::StatFs FuseOperations::statfs() { return StatFs{}; }

// Fills in what a record may lack: mode 0, one link, mtime 0, and mtime for a missing atime or
// ctime. The umask is applied here, so it affects archive items as well as implied directories.
FuseAttr FuseOperations::getattr(uint64_t inode) {
  Item item = get_item(inode);
  FuseAttr a;
  a.ino = inode;
  a.mode = static_cast<uint32_t>((item.has_mode() ? item.mode() : 0) & ~umask);
  a.nlink = item.has_nlink() ? static_cast<uint64_t>(item.nlink()) : 1;
  auto [uid, gid] = get_item_uid_gid(item, args_.numeric_ids, uid_forced, gid_forced, my_uid, my_gid);
  a.uid = static_cast<uint32_t>(uid);
  a.gid = static_cast<uint32_t>(gid);
  a.rdev = item.has_rdev() ? static_cast<uint64_t>(item.rdev()) : 0;
  a.size = item.get_size();
  // A symbolic link's size is the length of its target, as on any file system.
  if (S_ISLNK(a.mode) && item.has_target() && !item.has_size()) a.size = int64_t(item.target().size());
  // Counted in units of 512 bytes and rounded up: sizes 1 and 512 give one block, 513 gives two.
  a.blocks = (a.size + 511) / 512;
  a.mtime = item.has_mtime() ? item.mtime() : 0;
  a.atime = item.has_atime() ? item.atime() : a.mtime;
  a.ctime = item.has_ctime() ? item.ctime() : a.mtime;
  return a;
}

// ACL attributes are left out here and refused by getxattr as well, so a name that is not listed
// cannot be read either.
std::vector<std::string> FuseOperations::listxattr(uint64_t inode) {
  Item item = get_item(inode);
  std::vector<std::string> names;
  if (item.has_xattrs())
    for (const auto& [k, v] : item.xattrs())
      if (!xattr::is_acl_attribute(k)) names.push_back(k);
  return names;
}

std::string FuseOperations::getxattr(uint64_t inode, const std::string& name) {
  Item item = get_item(inode);
  if (item.has_xattrs() && !xattr::is_acl_attribute(name))
    for (const auto& [k, v] : item.xattrs())
      if (k == name) return v;
  throw FuseErrno(ENODATA);
}

FuseAttr FuseOperations::lookup(uint64_t parent, const std::string& name) {
  // Must come before the child search: an unread archive directory is still empty, and every name
  // in it would give ENOENT.
  check_pending_archive(parent);
  uint64_t ino;
  if (name == ".") {
    ino = parent;
  } else if (name == "..") {
    ino = parent_of(parent);
  } else {
    auto c = child(parent, name);
    if (!c) throw FuseErrno(ENOENT);
    ino = *c;
  }
  return getattr(ino);
}

uint64_t FuseOperations::open(uint64_t inode) {
  Item item = get_item(inode);
  // The presence of chunks_healthy marks a file with replaced chunks. Refusing it before opened()
  // keeps the count right, since only a successful open is followed by a release.
  if (!allow_damaged_files && item.has_chunks_healthy()) {
    logger.warning(
        "File has damaged (all-zero) chunks. Try running zelk check --repair. Mount with allow_damaged_files to read "
        "damaged files.");
    throw FuseErrno(EIO);
  }
  data_cache_.opened();
  // The inode itself is the file handle, so read() can use it with get_item, and several opens of
  // one file share a read hint.
  return inode;
}

void FuseOperations::release(uint64_t) { data_cache_.released(); }

uint64_t FuseOperations::opendir(uint64_t inode) {
  // The archive is loaded here because readdir() does not do it and would list an unread one as
  // empty.
  check_pending_archive(inode);
  return inode;
}

// Finds the chunk that holds offset and copies from there until size bytes are gathered or the
// file ends; a read past the end returns fewer bytes or none. With chunks of 100, 50 and 200
// bytes, 40 bytes at offset 120 start in the second chunk at 20, take 30 there and 10 from the
// third.
std::string FuseOperations::read(uint64_t fh, int64_t offset, size_t size) {
  Item item = get_item(fh);
  std::string out;
  if (!item.has_chunks() || size == 0) return out;
  const ChunkList& chunks = item.chunks();
  // The hint is a chunk index and the file offset where that chunk starts. It saves sequential
  // reads from adding up chunk sizes from the beginning each time; a hint beyond the wanted offset
  // is useless and the walk restarts at 0.
  std::pair<size_t, int64_t> hint{0, 0};
  bool had_hint = false;
  if (auto h = read_hints_.get(fh)) hint = h->get(), had_hint = true;
  if (hint.second > offset) hint = {0, 0};
  size_t idx = hint.first;
  int64_t start = hint.second;
  while (idx < chunks.size() && start + int64_t(chunks[idx].size()) <= offset) start += int64_t(chunks[idx++].size());
  const std::pair<size_t, int64_t> walk_began{idx, start};
  size_t remaining = size;
  int64_t pos = offset;
  out.reserve(size);
  while (remaining > 0 && idx < chunks.size()) {
    const ChunkListEntry& c = chunks[idx];
    std::string id(c.id());
    size_t in_chunk = size_t(pos - start);
    size_t take = std::min<size_t>(remaining, c.size() - in_chunk);
    bool reaches_end = in_chunk + take == c.size();
    if (MountDataCache::Data data = data_cache_.get(id)) {
      out.append(*data, in_chunk, take);
      // A chunk read to its end is dropped, as a sequential reader is done with it. The local
      // shared pointer keeps the bytes alive meanwhile.
      if (reaches_end) data_cache_.erase(id);
    } else {
      ++content_fetches;
      std::string stored = manifest_.repository->get(id);
      auto [meta, plain] = manifest_.repo_objs->parse(id, stored);
      // All offsets here come from the sizes in the chunk list, so a chunk of another length would
      // shift everything after it; the read fails instead of returning wrong data.
      if (plain.size() != c.size())
        throw IntegrityError("chunk " + bin_to_hex(id) + " has " + std::to_string(plain.size()) +
                             " bytes, the file's chunk list says " + std::to_string(c.size()));
      out.append(plain, in_chunk, take);
      // Only a partly read chunk is cached, since the next read will probably continue in it. The
      // move comes after the copy to out, which still needs plain.
      if (!reaches_end) data_cache_.set(id, std::make_shared<const std::string>(std::move(plain)));
    }
    remaining -= take;
    pos += int64_t(take);
    if (reaches_end) start += int64_t(c.size()), ++idx;
  }
  // The hint is kept only if the read was filled completely. It points to the chunk where this
  // read began, so a repeated or slightly earlier read within that chunk can use it too.
  if (remaining == 0) {
    if (had_hint) {
      read_hints_.upd(fh, walk_began);
    } else {
      read_hints_.set(fh, walk_began);
    }
  }
  return out;
}

// Positions 0 and 1 are "." and "..", and the list starts at 2. Each entry is passed with the
// position after it, where a later call resumes. If add() returns false the entry was not taken,
// and the next call offers it again.
void FuseOperations::readdir(uint64_t fh, int64_t offset,
                             const std::function<bool(const std::string&, const FuseAttr&, int64_t)>& add) {
  const auto& list = entries(fh);
  int64_t total = int64_t(list.size()) + 2;
  for (int64_t i = offset < 0 ? 0 : offset; i < total; ++i) {
    std::string name;
    uint64_t ino;
    if (i == 0) {
      name = ".", ino = fh;
    } else if (i == 1) {
      name = "..", ino = parent_of(fh);
    } else {
      name = list[size_t(i - 2)].first, ino = list[size_t(i - 2)].second;
    }
    if (!add(name, getattr(ino), i + 1)) return;
  }
}

std::string FuseOperations::readlink(uint64_t inode) {
  Item item = get_item(inode);
  if (!item.has_target()) throw FuseErrno(EINVAL);
  return item.target();
}

// Runs as the info report while the main loop is active and only logs counters at debug level.
void FuseOperations::sig_info_handler() {
  logger.debug("fuse: %d synth inodes, %d edges (%s)", int64_t(inode_count), int64_t(edge_count()),
               format_file_size(double(edge_count()) * 64));
  logger.debug("fuse: %d pending archives", int64_t(pending_archive_count()));
  ItemCache& c = cache();
  logger.debug("fuse: ItemCache %d entries (%d direct, %d indirect), meta-array size %s, direct items size %s",
               int64_t(c.direct_entries + c.indirect_entries), int64_t(c.direct_entries), int64_t(c.indirect_entries),
               format_file_size(double(c.meta_size())), format_file_size(double(c.spill_size())));
  logger.debug("fuse: data cache: %d/%d entries, %s", int64_t(data_cache_.size()), int64_t(data_cache_.capacity()),
               format_file_size(double(data_cache_.bytes())));
  decrypted_.log_instrumentation();
}

}  // namespace zelk
