// Extraction of archived items: recreates files (optionally sparse), directories, links,
// FIFOs and devices beneath a destination without ever following a symbolic link there,
// links hard-link groups, checks sizes and damage, and restores owner, mode, ACLs, xattrs, times and flags.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/fs.h"
#include "zelk/item.h"
#include "zelk/manifest.h"
#include "zelk/platform/fd.h"
#include "zelk/repository.h"

namespace zelk {

class ProgressIndicatorPercent;

// A file name that the file system cannot represent (it holds a NUL byte): aborts the extraction.
ZELK_ERROR_KIND(IncompatibleFilesystemEncodingError, Error, "Archive.IncompatibleFilesystemEncodingError",
                "Failed to encode filename \"{}\" into file system encoding \"{}\". Consider configuring the "
                "LANG environment variable.",
                false);
// An item that cannot be extracted at all (unsafe path, unknown type): aborts the extraction.
ZELK_ERROR_KIND(ExtractError, Error, "ExtractError", "{}", false);

// Fetches the plaintexts of `ids` in order (`is_preloaded` as passed to the repository).
using FetchManyFn = std::function<RepositoryInterface::ObjectCursor(std::vector<std::string> ids, bool is_preloaded)>;

// The plaintexts of a chunk list's chunks in order through `fetch`, a slice of ids at a time:
// the ids of a file of millions of chunks, as strings, would cost more than its whole list.
// `chunks` must outlive the cursor. Errors as `fetch` gives them.
RepositoryInterface::ObjectCursor fetch_chunk_list(const ChunkList& chunks, FetchManyFn fetch, bool is_preloaded);

// What extraction needs of an archive: the destination, the attribute switches and
// the content fetcher (fetch_many, see FetchManyFn).
struct ExtractSource : MetadataSwitches {
  std::string cwd;
  FetchManyFn fetch_many;
  // The same split in two: the stored objects as the repository hands them out (on the
  // caller's thread), and their plaintexts (id checked) into `out`, callable on any thread.
  FetchManyFn fetch_raw;
  std::function<void(const std::string& id, const std::string& cdata, ByteBuffer& out)> decode;
  // Set for a local store: where an object lies, found on the caller's thread and read on a
  // worker (the copies out of the page cache would otherwise all fall to the caller's
  // thread). Failures as fetch_raw would give them.
  std::function<Repository::LocatedObject(const std::string& id)> locate;
};

// hlid -> path (relative to the destination) of the group member extracted first; "" in a dry run.
class ExtractHardLinks : public HardLinkManager<std::string, std::string> {
 public:
  // Groups whose preloaded contents a failed member used up: later members fetch them afresh
  // (the archive preloads a group's contents once, and a remote repository refuses to hand
  // out as preloaded what it no longer holds).
  std::set<std::string> spent_groups;
};

// The descriptors of the directories from the destination down to the last item's parent,
// kept from one item to the next. Items come in walk order, so consecutive ones share most
// of their parents: following that order costs a bounded number of opens per item, whatever
// the depth. Only so many descriptors stay open (the deepest ones and one every so many
// levels), so that a very deep tree cannot use up the process's descriptors.
class ExtractDirChain {
 public:
  ExtractDirChain();
  ~ExtractDirChain();
  ExtractDirChain(const ExtractDirChain&) = delete;
  ExtractDirChain& operator=(const ExtractDirChain&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ExtractOptions {
  bool restore_attrs = true;  // directories only: false creates them without attributes
  bool dry_run = false;
  bool to_stdout = false;  // write the contents of regular files to standard output
  bool sparse = false;     // all-zero chunks become holes
  ExtractHardLinks* hlm = nullptr;  // required for items with an hlid; owned by the caller
  ProgressIndicatorPercent* pi = nullptr;  // advanced by the bytes of each chunk; may be null
  ExtractDirChain* dirs = nullptr;  // the caller's chain for a run of items; null: opened afresh
};

// (uid, gid) to restore: the forced id; else (unless numeric) the local id of the item's
// user/group name; else the item's id; else, when absent or negative, the default.
std::pair<int64_t, int64_t> get_item_uid_gid(const Item& item, bool numeric,
                                             std::optional<int64_t> uid_forced = std::nullopt,
                                             std::optional<int64_t> gid_forced = std::nullopt,
                                             int64_t uid_default = 0, int64_t gid_default = 0);

// True when `path` neither starts with "/" nor has a ".." component.
bool is_path_safe(std::string_view path);

// Restores one item below src.cwd (or only reads it: dry run, standard output).
// Per-item failures: BackupError (size, damage), BackupOSError (labelled step).
// Aborts with ExtractError (unsafe path, unknown type) and IncompatibleFilesystemEncodingError.
// Every path component beneath src.cwd is opened without following links, so a symbolic
// link there (archived earlier or pre-existing) never redirects an item.
void extract_item(const ExtractSource& src, const Item& item, const ExtractOptions& opts = {});

// A regular file created empty by open_for_contents, its contents still to come; closes on
// destruction unless finished.
class ExtractOpenedFile {
 public:
  ExtractOpenedFile() = default;
  ExtractOpenedFile(ExtractOpenedFile&&) noexcept = default;
  ExtractOpenedFile& operator=(ExtractOpenedFile&&) noexcept = default;
  ExtractOpenedFile(const ExtractOpenedFile&) = delete;
  int fd() const { return fd_.get(); }
  const std::string& full() const { return full_; }

 private:
  friend ExtractOpenedFile open_for_contents(const ExtractSource&, const Item&, const ExtractOptions&);
  friend void finish_contents(const ExtractSource&, const Item&, ExtractOpenedFile&, int64_t, bool);
  platform::FileDescriptor fd_;
  std::string full_;
};

// The in-order part of extracting a regular file without an hlid, split off so that its
// contents can be written on another thread: the checks of extract_item, the removal of
// what stands at the target, its parents (through opts.dirs, required) and the open.
// Throws as extract_item does; the item's preloaded contents stay unclaimed.
ExtractOpenedFile open_for_contents(const ExtractSource& src, const Item& item, const ExtractOptions& opts);
// Writes one decoded chunk at `offset`; with `sparse` an all-zero one stays a hole (returns
// false). BackupOSError "write". Safe on any thread, for distinct ranges of one file too.
bool write_contents_at(const ExtractOpenedFile& f, int64_t offset, std::string_view data, bool sparse);
// Ends the file at `length`, restores its attributes by descriptor and closes it, then the
// size and damage checks of extract_item (BackupError, BackupOSError "truncate_and_attrs").
// `holes` false: every byte up to `length` was written, so the file needs no truncation.
void finish_contents(const ExtractSource& src, const Item& item, ExtractOpenedFile& f, int64_t length,
                     bool holes = true);

// A directory whose attributes were restored when the walk left it, and which a later item
// enters again: gives a directory item with its mode and times as they stand now (as
// restored), to be restored once more after the late contents, and makes it writable and
// searchable for its owner meanwhile, so that a restored read-only mode blocks nothing.
// Nothing (and no change) when no directory stands at `path` beneath src.cwd; failures are
// left to the items that follow.
std::optional<Item> reenter_directory(const ExtractSource& src, const std::string& path, ExtractDirChain& dirs);

// Restores the metadata of the existing object at `path` (its last component not followed),
// or through `fd` when given. OS failures propagate (label "attrs" in backup_io);
// ownership, time and flag failures are ignored, xattr problems raise the exit code to warning.
void restore_attrs(const ExtractSource& src, const std::string& path, const Item& item, bool symlink = false,
                   std::optional<int> fd = std::nullopt);

}  // namespace zelk
