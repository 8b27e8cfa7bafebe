#include "zelk/archiver/transfer_cmd.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/task_pool.h"
#include "zelk/helpers/workers.h"
#include "zelk/manifest.h"
#include "zelk/platform/os.h"
#include "zelk/repoobj.h"
#include "zelk/repository.h"
#include "zelk/repository_interface.h"
#include "zelk/upgrade.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
This command transfers archives from one repository to another repository.
Optionally, it can also upgrade the transferred data.

Suggested use for general purpose archive transfer (not repo upgrades)::

    # initialize DST_REPO reusing key material from SRC_REPO, so that
    # chunking and chunk id generation will work in the same way as before
    # (the id hash must stay the same: a blake2 mode if SRC_REPO uses one,
    # else a mode without blake2).
    zelk --repo=DST_REPO rcreate --other-repo=SRC_REPO --encryption=repokey-aes-ocb

    # transfer archives from SRC_REPO to DST_REPO
    zelk --repo=DST_REPO transfer --other-repo=SRC_REPO --dry-run  # check what it would do
    zelk --repo=DST_REPO transfer --other-repo=SRC_REPO            # do it!
    zelk --repo=DST_REPO transfer --other-repo=SRC_REPO --dry-run  # check! anything left?

The default is to transfer all archives, including checkpoint archives.

You could use the misc. archive filter options to limit which archives it will
transfer, e.g. using the -a option. This is recommended for big
repositories with multiple data sets to keep the runtime per invocation lower.

For repository upgrades (e.g. from a zelk 1.x repo OLD_REPO to a zelk 2.0 repo
NEW_REPO), you will need to use the upgrader --upgrader=From12To20, which converts
the items, the stored chunks and the archive metadata to the current format::

    zelk --repo=NEW_REPO rcreate --other-repo=OLD_REPO --encryption=repokey-aes-ocb
    zelk --repo=NEW_REPO transfer --other-repo=OLD_REPO --upgrader=From12To20

Chunks are copied in their compressed form: they are decrypted with the source
key and encrypted with the destination key, never decompressed. Chunks that the
destination already holds are only referenced. Each archive is committed on its
own, so an interrupted transfer can be run again: archives already present in
the destination are skipped.
)";

std::string error_text(const Exception& e) { return e.get_message(); }

// The source repository has the version-1 layout when its manifest reads with the legacy codec.
int source_version(Manifest& other_manifest) {
  return dynamic_cast<RepoObj1*>(other_manifest.repo_objs.get()) ? 1 : 2;
}

// A source chunk made ready for the destination: its upgraded metadata and still compressed
// data, or (made with a worker's encryptor) the destination's finished object.
struct CopiedChunk {
  StableDict meta;
  std::string data;
  int ctype = 0, clevel = 0;
  bool formatted = false;
};

// The part of a chunk's copy that needs no repository: decryption with the source key, the
// upgrade and, given `enc`, encryption with the destination key. Integrity errors propagate.
CopiedChunk copy_chunk(const RepoObj& from, const RepoObj& to, const Upgrader& upgrader, std::string_view id,
                       std::string cdata, int64_t size, KeyEncryptor* enc) {
  auto [meta, data] = from.parse(id, cdata, false);
  std::string().swap(cdata);
  auto [new_meta, new_data] = upgrader.upgrade_compressed_chunk(std::move(meta), std::move(data));
  CopiedChunk r;
  r.ctype = static_cast<int>(new_meta.at(Value("ctype")).as_int());
  r.clevel = static_cast<int>(new_meta.at(Value("clevel")).as_int());
  if (enc) {
    r.data = to.format(*enc, id, std::move(new_meta), new_data, false, size, r.ctype, r.clevel);
    r.formatted = true;
  } else {
    r.meta = std::move(new_meta);
    r.data = std::move(new_data);
  }
  return r;
}

// Copies on their way at most, per worker, and their source bytes in all; and the steps
// queued in all (references and items wait behind a copy, however many come).
constexpr size_t kCopiesPerWorker = 8;
constexpr size_t kWindowBytes = size_t{64} << 20;
constexpr size_t kQueuedSteps = 4096;

// Stores the chunks and items of an archive into the destination in the order they are given.
// A missing chunk is read from the source here, decrypted, upgraded and encrypted again on a
// worker, and stored here once its turn comes; what is given after it (references, items)
// waits for it. So the store calls, chunk lists, references and statistics are those of one
// thread doing everything in turn, which is what happens with one worker. Every store call is
// made on the calling thread.
class ChunkCopier {
 public:
  // `local_source`: the store behind `source` when its objects may be read on other threads.
  ChunkCopier(RepositoryInterface& source, Repository* local_source, const RepoObj& source_codec,
              RepositoryInterface& dest, const RepoObj& dest_codec, ChunkCache& cache, Upgrader& upgrader,
              bool progress)
      : source_(source),
        local_source_(local_source),
        source_codec_(source_codec),
        dest_(dest),
        dest_codec_(dest_codec),
        cache_(cache),
        upgrader_(upgrader),
        progress_(progress),
        workers_(worker_threads()) {}
  ~ChunkCopier() {
    // The tasks use the encryptors: queued ones are dropped, running ones joined first.
    queue_.clear();
    pool_.reset();
  }
  ChunkCopier(const ChunkCopier&) = delete;
  ChunkCopier& operator=(const ChunkCopier&) = delete;

  // Where a chunk's entry in the destination goes: its place in the item's own list, which is
  // rewritten in place (a second list of millions of entries would double what the item costs).
  struct Slot {
    std::shared_ptr<ChunkList> list;
    size_t index = 0;
  };

  // The archive that the items and chunks given next belong to; finish() the previous one first.
  void start(Archive& archive) {
    ZELK_CHECK(queue_.empty(), "an archive's chunks are still on their way");
    archive_ = &archive;
  }
  // Whether a chunk is to be copied: neither in the destination nor on its way there.
  bool missing(std::string_view id, int64_t size) {
    return cache_.seen_chunk(id, size) == 0 && !on_the_way(id);
  }
  void copy(std::string_view id, int64_t size, Slot slot) {
    if (workers_ <= 1) {
      store(id, size, copy_chunk(source_codec_, dest_codec_, upgrader_, id, source_.get(id), size, nullptr), slot);
      return;
    }
    if (!pool_) {
      // Envelopes stay on this thread for counter-mode keys (and version-1 objects).
      if (!dynamic_cast<const RepoObj1*>(&dest_codec_)) encryptors_ = dest_codec_.key->make_encryptors(workers_);
      pool_.emplace(workers_);
    }
    while (!queue_.empty() && (copies_ >= kCopiesPerWorker * workers_ || bytes_ >= kWindowBytes)) retire_front();
    // A local source's object is only found here and read on the worker: its failures come
    // out when its turn comes, after everything given before it is stored, as they would
    // with one thread.
    std::optional<Repository::LocatedObject> located;
    std::string cdata;
    try {
      if (local_source_)
        located = local_source_->locate(id);
      else
        cdata = source_.get(id);
    } catch (const std::exception&) {
      // What was given before is stored first, as one thread would have stored it before this
      // read (a failure there wins).
      finish();
      throw;
    }
    Op op;
    op.kind = Op::Copy;
    op.id = std::string(id);
    op.size = size;
    op.bytes = located ? located->size() : cdata.size();
    op.slot = std::move(slot);
    op.copied = pool_->submit([this, id = op.id, located = std::move(located), cdata = std::move(cdata),
                               size]() mutable {
      if (located) cdata = located->read();
      // A task that runs here (no thread could be started) leaves the envelope to the store.
      return copy_chunk(source_codec_, dest_codec_, upgrader_, id, std::move(cdata), size, worker_encryptor(encryptors_));
    });
    in_flight_.insert(op.id);
    copies_ += 1;
    bytes_ += op.bytes;
    push(std::move(op));
  }
  // A reference to a chunk that missing() said is there or on its way.
  void reference(std::string_view id, int64_t size, Slot slot) {
    if (queue_.empty()) return incref(id, size, false, slot);
    Op op;
    op.kind = Op::Reference;
    op.id = std::string(id);
    op.size = size;
    op.recheck = on_the_way(id);
    op.slot = std::move(slot);
    push(std::move(op));
  }
  // The item after its chunks (given before it); `list`, the slots' list, becomes its chunk
  // list once every chunk is stored (none: the item has no chunks). Taken from only when it
  // has to wait.
  void item(Item& item, std::shared_ptr<ChunkList> list) {
    if (queue_.empty()) return finish_item(item, list.get());
    Op op;
    op.kind = Op::Item;
    op.item = std::make_unique<Item>(std::move(item));
    op.slot.list = std::move(list);
    push(std::move(op));
  }
  // Stores and finishes everything given.
  void finish() {
    while (!queue_.empty()) retire_front();
  }

 private:
  struct Op {
    enum Kind { Copy, Reference, Item } kind = Copy;
    std::string id;
    int64_t size = 0;
    size_t bytes = 0;
    bool recheck = false;  // a reference met while the chunk's copy was on its way
    std::future<CopiedChunk> copied;
    Slot slot;                         // a chunk's place; an item's list
    std::unique_ptr<zelk::Item> item;  // an item is large to move with the op
  };

  void push(Op op) {
    queue_.push_back(std::move(op));
    if (queue_.size() > kQueuedSteps) retire_front();
  }
  bool on_the_way(std::string_view id) const {
    return !in_flight_.empty() && in_flight_.count(std::string(id)) != 0;
  }
  void retire_front() {
    Op op = std::move(queue_.front());
    queue_.pop_front();
    switch (op.kind) {
      case Op::Copy:
        copies_ -= 1;
        bytes_ -= op.bytes;
        store(op.id, op.size, op.copied.get(), op.slot);
        in_flight_.erase(op.id);
        break;
      case Op::Reference:
        incref(op.id, op.size, op.recheck, op.slot);
        break;
      case Op::Item:
        finish_item(*op.item, op.slot.list.get());
        break;
    }
  }
  void store(std::string_view id, int64_t size, CopiedChunk r, const Slot& slot) {
    AddChunkOptions o;
    o.wait = false;
    o.compress = false;
    o.formatted = r.formatted;
    if (r.formatted) o.take = &r.data;  // dropped after this: the store may keep it instead of a copy
    o.size = size;
    o.ctype = r.ctype;
    o.clevel = r.clevel;
    (*slot.list)[slot.index] = cache_.add_chunk(id, r.meta, r.data, archive_->stats, o);
    dest_.async_response(false);
  }
  void incref(std::string_view id, int64_t size, bool recheck, const Slot& slot) {
    // Now that the copy is stored, the check that finding it present would have made.
    if (recheck) cache_.seen_chunk(id, size);
    (*slot.list)[slot.index] = cache_.chunk_incref(id, archive_->stats);
  }
  void finish_item(Item& item, ChunkList* list) {
    if (list) {
      item.set_chunks(std::move(*list));
      archive_->stats.nfiles += 1;
    }
    upgrader_.upgrade_item(item);
    archive_->add_item(item, progress_);
  }

  RepositoryInterface& source_;
  Repository* const local_source_;  // read on the workers when set
  const RepoObj& source_codec_;
  RepositoryInterface& dest_;
  const RepoObj& dest_codec_;
  ChunkCache& cache_;
  Upgrader& upgrader_;
  const bool progress_;
  const unsigned workers_;
  Archive* archive_ = nullptr;
  std::vector<std::unique_ptr<KeyEncryptor>> encryptors_;  // one per pool thread, or none
  std::optional<TaskPool> pool_;
  std::deque<Op> queue_;
  std::unordered_set<std::string> in_flight_;  // ids of the copies in the queue
  size_t copies_ = 0, bytes_ = 0;              // copies in the queue and their source bytes
};

// The items of a source archive in a local store, decoded on a thread of their own while the
// caller works through those before them. The pieces are found in the index here, in order, up
// to the first that is not there; that thread reads, decrypts and decodes them. Items and
// failures come out in the order a plain reading gives them.
class ItemPrefetcher {
 public:
  ItemPrefetcher(Repository& store, const RepoObj& codec, const std::vector<std::string>& ids) : codec_(codec) {
    for (const std::string& id : ids) {
      try {
        pieces_.emplace_back(id, store.locate(id));
      } catch (...) {
        locate_error_ = std::current_exception();
        break;
      }
    }
    // Signals are for the main thread, which turns them into exceptions at safe points.
    thread_ = start_thread_without_signals([this] { run(); });
  }
  ~ItemPrefetcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ItemPrefetcher(const ItemPrefetcher&) = delete;
  ItemPrefetcher& operator=(const ItemPrefetcher&) = delete;

  std::optional<Item> next() {
    while (pos_ == current_.size()) {
      std::unique_lock<std::mutex> lock(mu_);
      current_.clear();
      pos_ = 0;
      spare_.push_back(std::move(current_));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !ready_.empty() || done_; });
      if (ready_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return std::nullopt;
      }
      current_ = std::move(ready_.front());
      ready_.pop_front();
      cv_.notify_all();
    }
    check_signals();  // as a plain reading does between items
    return std::optional<Item>(std::move(current_[pos_++]));
  }

 private:
  // Pieces decoded and waiting at most: a piece holds a few thousand items.
  static constexpr size_t kReadyPieces = 4;

  void run() {
    std::exception_ptr error;
    try {
      ItemStreamDecoder decoder;
      for (const auto& [id, located] : pieces_) {
        std::vector<Item> items;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [&] { return stop_ || ready_.size() < kReadyPieces; });
          if (stop_) return;
          if (!spare_.empty()) {
            items = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        // The items before a failure in the piece come out first, as a plain reading gives them.
        std::exception_ptr failed;
        try {
          decoder.feed(codec_.parse(id, located.read()).second, items);
        } catch (...) {
          failed = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          ready_.push_back(std::move(items));
          cv_.notify_all();
        }
        if (failed) std::rethrow_exception(failed);
      }
      if (locate_error_) std::rethrow_exception(locate_error_);
      decoder.finish();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu_);
    error_ = error;
    done_ = true;
    cv_.notify_all();
  }

  const RepoObj& codec_;
  std::vector<std::pair<std::string, Repository::LocatedObject>> pieces_;
  std::exception_ptr locate_error_;  // of the piece after the last in pieces_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Item>> ready_;  // decoded pieces, in order
  std::vector<std::vector<Item>> spare_;  // emptied ones, kept for their capacity
  bool stop_ = false, done_ = false;
  std::exception_ptr error_;
  std::vector<Item> current_;  // the caller's piece, handed out from pos_ on
  size_t pos_ = 0;
  std::thread thread_;
};

}  // namespace

namespace {

// Deduplication across the two repositories needs the same id hash and chunker secret.
bool keys_are_related(Archiver& self, const Manifest& manifest, const Manifest& other_manifest) {
  if (!uses_same_id_hash(*other_manifest.key, *manifest.key)) {
    self.print_error(
        "You must keep the same ID hash ([HMAC-]SHA256 or BLAKE2b) or deduplication will break. "
        "Use a related repository!");
    return false;
  }
  if (!uses_same_chunker_secret(*other_manifest.key, *manifest.key)) {
    self.print_error("You must use the same chunker secret or deduplication will break. Use a related repository!");
    return false;
  }
  return true;
}

// Every selected name must be valid here; all invalid ones are named at once.
bool archive_names_valid(Archiver& self, const std::vector<ArchiveInfo>& selected) {
  std::vector<std::string> name_errors;
  for (const ArchiveInfo& a : selected) {
    try {
      archivename_validator()(a.name);
    } catch (const ArgumentTypeError& e) {
      name_errors.push_back(error_text(e));
    }
  }
  if (name_errors.empty()) return true;
  self.print_error("Invalid archive names detected, please rename them before transfer:");
  for (const std::string& e : name_errors) self.print_error(e);
  return false;
}

// The source archives by name, or none when a comment is invalid here (all are named).
std::optional<std::map<std::string, std::unique_ptr<Archive>>> load_sources(Archiver& self, Manifest& other_manifest,
                                                                            const std::vector<ArchiveInfo>& selected) {
  std::map<std::string, std::unique_ptr<Archive>> sources;
  std::vector<std::string> comment_errors;
  for (const ArchiveInfo& a : selected) {
    auto archive = std::make_unique<Archive>(other_manifest, a.name);
    try {
      comment_validator()(archive->comment.value_or(std::string()));
    } catch (const ArgumentTypeError& e) {
      comment_errors.push_back(a.name + ": " + error_text(e));
    }
    sources[a.name] = std::move(archive);
  }
  if (comment_errors.empty()) return sources;
  self.print_error("Invalid archive comments detected, please fix them before transfer:");
  for (const std::string& e : comment_errors) self.print_error(e);
  return std::nullopt;
}

// The upgrader named by --upgrader, or null (reported) when there is none of that name.
// Throws Error when it does not fit the source repository's version.
std::unique_ptr<Upgrader> make_upgrader(Archiver& self, Namespace& ns, Manifest& other_manifest,
                                        ChunkCache& cache) {
  const std::string upgrader_name = ns.get<std::string>("upgrader");
  const UpgraderInfo* info = find_upgrader(upgrader_name);
  if (!info) {
    self.print_error("No such upgrader: " + upgrader_name);
    return nullptr;
  }
  const int version = source_version(other_manifest);
  if (version == 1 && info->name != "From12To20")
    throw Error("To transfer from a zelk 1.x repo, you need to use: --upgrader=From12To20");
  // From12To20 reads version-1 chunk layouts; applied to version-2 data it would cut two
  // bytes off every copied chunk.
  if (version != info->source_version)
    throw Error("The upgrader " + upgrader_name + " is for version " + std::to_string(info->source_version) +
                " repositories, but the source repository has version " + std::to_string(version) +
                ". Use --upgrader=NoOp for version 2 repositories.");
  return info->make(&cache);
}

// One transfer run: the archives selected, copied one after the other.
struct Transfer {
  Archiver& self;
  Namespace& ns;
  Manifest& manifest;
  ChunkCache& cache;
  Manifest& other_manifest;
  const std::vector<ArchiveInfo>& selected;
  std::map<std::string, std::unique_ptr<Archive>>& sources;
  Upgrader& upgrader;
  Repository* local_source;  // the source's store, when it may be read on other threads
  ChunkCopier* copier;       // null in a dry run
  bool dry_run, progress;

  // Bytes of the archive's chunks copied (or to copy) and already present.
  struct Sizes {
    int64_t transfer = 0, present = 0;
  };

  void archive(const ArchiveInfo& a) {
    const std::string& name = a.name;
    if (!dry_run && manifest.archives.contains(name)) {
      std::cout << name << ": archive is already present in destination repo, skipping." << std::endl;
      return;
    }
    std::unique_ptr<Archive> dest;
    if (!dry_run) {
      std::cout << name << ": copying archive to destination repo..." << std::endl;
      ArchiveOptions ao;
      ao.create = true;
      ao.progress = progress;
      ao.log_json = ns.flag("log_json");
      ao.iec = ns.flag("iec");
      dest = std::make_unique<Archive>(manifest, name, &cache, ao);
      copier->start(*dest);
    }
    upgrader.new_archive(dest.get());
    Archive& source = *sources.at(name);
    Sizes sizes = copy_items(source);
    if (!dry_run) {
      save(a, *dest, source);
      std::cout << name << ": finished. transfer_size: " << format_file_size(double(sizes.transfer))
                << " present_size: " << format_file_size(double(sizes.present)) << std::endl;
    } else if (sizes.transfer == 0) {
      std::cout << name << ": completed" << std::endl;
    } else {
      std::cout << name << ": incomplete, transfer_size: " << format_file_size(double(sizes.transfer))
                << " present_size: " << format_file_size(double(sizes.present)) << std::endl;
    }
  }

  // The source's items, each with its chunks copied or referenced (counted only in a dry run).
  Sizes copy_items(Archive& source) {
    Sizes sizes;
    // With workers, a local source's items are decoded beside the copying.
    std::optional<ItemPrefetcher> prefetched;
    std::function<std::optional<Item>()> plain;
    if (local_source && worker_threads() > 1) {
      try {
        prefetched.emplace(*local_source, *other_manifest.repo_objs, source.stream_pieces());
      } catch (const std::system_error&) {
        // No thread to be had: the items are read here.
      }
    }
    if (!prefetched) plain = source.iter_items();
    auto items = [&] { return prefetched ? prefetched->next() : plain(); };
    while (std::optional<Item> item = items()) {
      if (item->has_part() && item->part()) continue;
      // The destination's entries take the places of the source's, one by one.
      std::shared_ptr<ChunkList> list;
      if (item->has_chunks()) list = std::make_shared<ChunkList>(item->take_chunks());
      for (size_t i = 0; list && i < list->size(); ++i) {
        const ChunkListEntry c = (*list)[i];  // its place may be written before this step ends
        const int64_t size = static_cast<int64_t>(c.size());
        if (dry_run) {
          (cache.seen_chunk(c.id(), size) == 0 ? sizes.transfer : sizes.present) += size;
        } else if (copier->missing(c.id(), size)) {
          copier->copy(c.id(), size, {list, i});
          sizes.transfer += size;
        } else {
          copier->reference(c.id(), size, {list, i});
          sizes.present += size;
        }
      }
      if (!dry_run) copier->item(*item, std::move(list));
    }
    return sizes;
  }

  // Finishes the copy of `a` into `dest` and commits it.
  void save(const ArchiveInfo& a, Archive& dest, Archive& source) {
    copier->finish();
    if (progress) dest.stats.show_progress(std::nullopt, true);
    SaveOptions so;
    so.additional_metadata = upgrader.upgrade_archive_metadata(source.metadata);
    so.stats = &dest.stats;
    try {
      dest.save(std::nullopt, so);
    } catch (const CommittedWithWarning& e) {
      // Only the last archive's commit may end the command with the warning alone.
      auto later = selected.begin() + (&a - selected.data()) + 1;
      int64_t left = std::count_if(later, selected.end(), [&](const ArchiveInfo& o) {
        return !manifest.archives.contains(o.name);
      });
      if (left == 0) throw;
      throw StoppedAfterCommit(e, std::to_string(left) + " more archive" + (left == 1 ? " was" : "s were") +
                                      " not transferred: run transfer again to copy the rest.");
    }
  }
};

}  // namespace

int do_transfer(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  ChunkCache& cache = cache_of(ctx);
  RepositoryRef& other_repo = other_repository_of(ctx);
  Manifest& other_manifest = other_manifest_of(ctx);
  const bool dry_run = ns.flag("dry_run");
  const bool progress = ns.flag("progress");

  if (!keys_are_related(self, manifest, other_manifest)) return EXIT_ERROR;
  ArchiveListArgs list_args = archive_list_args(ns);
  list_args.consider_checkpoints = true;
  std::vector<ArchiveInfo> selected = other_manifest.archives.list_considering(list_args);
  if (selected.empty()) return self.exit_code;
  if (!archive_names_valid(self, selected)) return EXIT_ERROR;
  auto sources = load_sources(self, other_manifest, selected);
  if (!sources) return EXIT_ERROR;
  std::unique_ptr<Upgrader> upgrader = make_upgrader(self, ns, other_manifest, cache);
  if (!upgrader) return EXIT_ERROR;

  // A local source is read on other threads too.
  Repository* local_source = nullptr;
  if (auto* local = dynamic_cast<LocalRepositoryAccess*>(other_repo.access))
    local_source = &local->store();
  std::optional<ChunkCopier> copier;
  if (!dry_run)
    copier.emplace(*other_repo.access, local_source, *other_manifest.repo_objs, *repo.access, *manifest.repo_objs, cache, *upgrader,
                   progress);

  Transfer transfer{self,     ns,        manifest,     cache,   other_manifest, selected, *sources,
                    *upgrader, local_source, copier ? &*copier : nullptr, dry_run, progress};
  for (const ArchiveInfo& a : selected) transfer.archive(a);
  testonly_signal_point("last-commit");
  return self.exit_code;
}

void build_parser_transfer(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "transfer",
      {"", "Transfer of archives from another repository", command_epilog(kEpilog), false,
       "transfer of archives from another repository", {}});
  p.add_argument({"-n", "--dry-run"}, Arg().dest("dry_run").store_true()
                                         .help("do not change repository, just check"));
  define_other_repo_option(p, "transfer archives from the other repository");
  p.add_argument({"--upgrader"}, Arg().metavar("UPGRADER").dest("upgrader").default_value(std::string("NoOp"))
                                     .help("use the upgrader to convert transferred data (default: no conversion)"));
  define_archive_filters_group(p);
  OtherRepositoryDecl other;
  other.manifest = true;
  other.compatibility = std::vector<CompatOperation>{CompatOperation::READ};
  // The source key's derivation runs while the destination's key is unlocked.
  other.unlock_alongside = true;
  RepoCommandFunc inner =
      with_other_repository(other, with_repository(command_declaration("transfer"), do_transfer));
  set_handler(p, "transfer", as_command([inner](Archiver& self, Namespace& ns, CommandContext& c) {
                // Without a source there is nothing to open, this repository included.
                if (!other_repository_params(ns, std::nullopt)) throw Error(MISSING_OTHER_REPOSITORY_TEXT);
                return inner(self, ns, c);
              }));
}

}  // namespace zelk
