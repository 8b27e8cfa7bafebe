#include "zelk/archiver/rcompress_cmd.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "zelk/archiver/archiver.h"
#include "zelk/archiver/create_cmd.h"
#include "zelk/constants.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/progress.h"
#include "zelk/helpers/workers.h"
#include "zelk/helpers/signals.h"
#include "zelk/manifest.h"
#include "zelk/remote.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
Repository (re-)compression (and/or re-obfuscation).

Reads all chunks in the repository (in on-disk order, this is important for
compaction) and recompresses them if they are not already using the compression
type/level and obfuscation level given via ``--compression``.

If the outcome of the chunk processing indicates a change in compression
type/level or obfuscation level, the processed chunk is written to the repository.
Please note that the outcome might not always be the desired compression
type/level: with ``auto``, a chunk that does not seem compressible is stored
uncompressed.

Every ``--checkpoint-interval``, progress is committed to the repository and
the repository is compacted (this is to keep temporary repo space usage in bounds).
A lower checkpoint interval means lower temporary repo space usage, but also
slower progress due to higher overhead (and vice versa).

Please note that this command can not work in low (or zero) free disk space
conditions.

If the ``zelk rcompress`` process receives a SIGINT signal (Ctrl-C), the repo
will be committed and compacted, and zelk then stops with the error "Got Ctrl-C
/ SIGINT." (exit code 2); run it again to recompress the rest.

Both ``--progress`` and ``--stats`` are recommended when ``zelk rcompress``
is used interactively.

You do **not** need to run ``zelk compact`` after ``zelk rcompress``.
)";

std::unique_ptr<ProgressIndicatorPercent> percent(size_t total, const char* msg, const char* msgid) {
  if (total == 0) return nullptr;
  return std::make_unique<ProgressIndicatorPercent>(int64_t(total), 0.1, 0, msg, std::string(msgid));
}

void count_key(RCompressStats& stats, const CompressionKey& key) { stats.counts[key] += 1; }

}  // namespace

CompressionKey wanted_compression_key(const Compressor& c) {
  if (auto* a = dynamic_cast<const Auto*>(&c)) return wanted_compression_key(a->compressor());
  if (auto* o = dynamic_cast<const ObfuscateSize*>(&c)) {
    // Resolved through what it wraps (which may itself be "auto"), so that objects the
    // wrapper stored count as done on the next run.
    auto [ctype, clevel, olevel] = wanted_compression_key(o->compressor());
    (void)olevel;
    return {ctype, clevel, o->level()};
  }
  return {c.id(), c.level(), -1};
}

CompressionKey compression_key_of(const StableDict& meta) {
  CompressionMeta c = compression_meta_from(meta);
  return {c.ctype, c.clevel, c.olevel.value_or(-1)};
}

std::string format_compression_spec(int ctype, int clevel, int olevel) {
  std::string out;
  if (olevel != -1) out = "obfuscate," + std::to_string(olevel) + ",";
  std::string_view name = compressor_name(ctype);
  out += name == "unknown" ? std::to_string(ctype) : std::string(name);
  if (clevel != Compressor::NO_LEVEL) out += "," + std::to_string(clevel);
  return out;
}

size_t rcompress_batch_size(size_t n) { return std::min<size_t>(1000, std::max<size_t>(100, n / 1000)); }

std::vector<std::string> find_chunks(RepositoryRef& repo, RepoObj& codec, RCompressStats& stats,
                                     const CompressionKey& wanted) {
  RepositoryInterface& repository = *repo.access;
  const size_t n = repository.len();
  const size_t batch = rcompress_batch_size(n);
  auto pi = percent(n, "Searching for recompression candidates %3.1f%%", "rcompress.find_chunks");
  std::vector<std::string> candidates;
  std::optional<Repository::ScanState> local_state;
  Value remote_state;
  std::optional<std::string> marker;
  for (;;) {
    check_signals();  // a local scan has no check of its own
    std::vector<std::string> ids;
    if (repo.local) {
      auto [got, st] = repo.local->scan(batch, local_state);
      ids = std::move(got);
      local_state = st;
    } else if (repo.remote) {
      auto [got, st] = repo.remote->scan(batch, remote_state);
      ids = std::move(got);
      remote_state = st;
    } else {
      ids = repository.list(batch, marker);
      if (!ids.empty()) marker = ids.back();
    }
    if (ids.empty()) break;
    auto cursor = repository.get_many(ids, false);
    for (const std::string& id : ids) {
      std::optional<std::string> head = cursor();
      if (!head) throw Repository::ObjectNotFound(std::vector<Value>{Value(bin_to_hex(id)), Value(repo.canonical_location)});
      CompressionKey key = compression_key_of(codec.parse_meta(id, *head));
      if (key != wanted) candidates.push_back(id);
      count_key(stats, key);
      stats.checked_count += 1;
      if (pi) pi->show();
    }
  }
  if (pi) pi->finish();
  return candidates;
}

namespace {

// Decrypts and decompresses one stored object and compresses it with `compressor`, and with
// `enc` (a worker's own encryptor) also makes the new object when its key changed: the work
// that needs no repository, so it runs on a worker. Integrity and decompression errors propagate.
RecompressedObject recompress_object(const RepoObj& codec, const Compressor& compressor, std::string_view id,
                                     std::string old, int olevel, KeyEncryptor* enc = nullptr) {
  RecompressedObject r;
  r.old_size = int64_t(old.size());
  auto [meta, data] = codec.parse(id, old);
  std::string().swap(old);  // not needed while compressing
  r.old_key = compression_key_of(meta);
  if (olevel == -1) {
    meta.erase(Value("olevel"));
    meta.erase(Value("psize"));
  }
  r.c = compression_meta_from(meta);
  r.cdata = compressor.compress(r.c, data);
  compression_meta_into(meta, r.c);
  r.new_key = compression_key_of(meta);
  if (enc && r.new_key != r.old_key) {
    r.cdata = codec.format(*enc, id, std::move(meta), r.cdata, false, r.c.size, r.c.ctype, r.c.clevel);
    r.formatted = true;
    return r;
  }
  r.meta = std::move(meta);
  return r;
}

// Stores one prepared candidate when its key changed (encrypted here, put without waiting)
// and counts it.
void store_recompressed(RepositoryInterface& repository, RepoObj& codec, RCompressStats& stats, const std::string& id,
                        RecompressedObject r) {
  stats.old_size += r.old_size;
  if (r.new_key != r.old_key) {
    std::string fresh = r.formatted ? std::move(r.cdata)
                                    : codec.format(id, std::move(r.meta), r.cdata, false, r.c.size, r.c.ctype,
                                                   r.c.clevel);
    repository.put(id, fresh, false);
    repository.async_response(false);
    stats.new_size += int64_t(fresh.size());
    count_key(stats, r.new_key);
    stats.recompressed_count += 1;
  } else {
    stats.new_size += r.old_size;
    count_key(stats, r.old_key);
    stats.kept_count += 1;
  }
}

[[noreturn]] void object_not_found(RepositoryInterface& repository, const std::string& id) {
  throw Repository::ObjectNotFound(std::vector<Value>{Value(bin_to_hex(id)), Value(repository.location_text())});
}

// Objects in flight at most, per worker thread, and their stored bytes in all.
constexpr size_t kObjectsPerWorker = 3;
constexpr int64_t kPipelineBytes = int64_t{32} << 20;

}  // namespace

void process_chunks(RepositoryInterface& repository, RepoObj& codec, RCompressStats& stats,
                    const std::vector<std::string>& ids, int olevel) {
  auto cursor = repository.get_many(ids, true);
  for (const std::string& id : ids) {
    std::optional<std::string> old = cursor();
    if (!old) object_not_found(repository, id);
    store_recompressed(repository, codec, stats, id,
                       recompress_object(codec, *codec.compressor, id, std::move(*old), olevel));
  }
}

RecompressPipeline::RecompressPipeline(RepositoryInterface& repository, RepoObj& codec, RCompressStats& stats,
                                       const std::vector<std::string>& candidates, size_t batch, int olevel,
                                       TaskPool& pool, const std::vector<std::unique_ptr<KeyEncryptor>>& encryptors)
    : repository_(repository),
      codec_(codec),
      compressor_(codec.compressor),
      stats_(stats),
      candidates_(candidates),
      batch_(batch),
      olevel_(olevel),
      pool_(pool),
      encryptors_(encryptors) {}

RecompressPipeline::~RecompressPipeline() = default;

void RecompressPipeline::read_one() {
  const size_t i = read_;
  Pending p;
  try {
    if (i % batch_ == 0) {
      // One get_many per batch, as the serial path fetches them.
      const size_t end = std::min(candidates_.size(), i + batch_);
      cursor_ = repository_.get_many(
          std::vector<std::string>(candidates_.begin() + ptrdiff_t(i), candidates_.begin() + ptrdiff_t(end)), true);
    }
    std::optional<std::string> old = cursor_();
    if (!old) object_not_found(repository_, candidates_[i]);
    p.bytes = int64_t(old->size());
    p.result = pool_.submit([&codec = codec_, &encryptors = encryptors_, compressor = compressor_,
                             id = candidates_[i], old = std::move(*old), olevel = olevel_]() mutable {
      // A task that runs here (no thread could be started) leaves the encryption to the store.
      return recompress_object(codec, *compressor, id, std::move(old), olevel, worker_encryptor(encryptors));
    });
  } catch (const std::exception&) {
    // Raised when this object's turn to be stored comes: every earlier one is stored first,
    // as the serial path would have done before it read this one. (Signals are not held.)
    p.read_error = std::current_exception();
    failed_ = true;
  }
  ++read_;
  window_bytes_ += p.bytes;
  window_.push_back(std::move(p));
}

void RecompressPipeline::store_front() {
  Pending p = std::move(window_.front());
  window_.pop_front();
  window_bytes_ -= p.bytes;
  const std::string& id = candidates_[stored_++];
  if (p.read_error) std::rethrow_exception(p.read_error);
  store_recompressed(repository_, codec_, stats_, id, p.result.get());
}

void RecompressPipeline::store_until(size_t end) {
  ZELK_CHECK(end >= stored_ && end <= candidates_.size(), "store_until out of order");
  const size_t max_objects = kObjectsPerWorker * pool_.size();
  while (stored_ < end) {
    // Reading runs ahead of storing, past `end` too, so that the threads are busy while the
    // last objects before it are stored; its window is bounded in objects and bytes.
    if (!failed_ && read_ < candidates_.size() && (window_.empty() || (window_.size() < max_objects &&
                                                                       window_bytes_ < kPipelineBytes)))
      read_one();
    else
      store_front();
  }
}

std::string rcompress_report(const RCompressStats& found, const RCompressStats& processed, size_t candidates) {
  std::string out = "\nRecompression stats:\n";
  out += "Size: previously " + std::to_string(processed.old_size) + " -> now " + std::to_string(processed.new_size) +
         " bytes.\n";
  // Nothing processed: there is no ratio to show.
  std::string pct = "n/a";
  if (processed.old_size > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%3.2f%%", 100.0 * double(processed.new_size) / double(processed.old_size));
    pct = buf;
  }
  out += "Change: " + std::to_string(processed.new_size - processed.old_size) + " bytes == " + pct + "\n";
  out += "Found chunks stats (before processing):\n";
  for (const auto& [key, count] : found.counts)
    out += format_compression_spec(std::get<0>(key), std::get<1>(key), std::get<2>(key)) + ": " +
           std::to_string(count) + "\n";
  out += "Total: " + std::to_string(found.checked_count) + "\n";
  out += "Candidates for recompression: " + std::to_string(candidates) + "\n";
  out += "Processed chunks stats (after processing):\n";
  for (const auto& [key, count] : processed.counts)
    out += format_compression_spec(std::get<0>(key), std::get<1>(key), std::get<2>(key)) + ": " +
           std::to_string(count) + "\n";
  out += "Recompressed and rewritten: " + std::to_string(processed.recompressed_count) + "\n";
  out += "Kept as is: " + std::to_string(processed.kept_count) + "\n";
  out += "Total: " + std::to_string(processed.recompressed_count + processed.kept_count) + "\n";
  return out;
}

int do_rcompress(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  RepositoryInterface& repository = *repo.access;
  RepoObj& codec = *manifest.repo_objs;
  const CompressionKey wanted = wanted_compression_key(*codec.compressor);

  RCompressStats found, processed;
  std::vector<std::string> candidates = find_chunks(repo, codec, found, wanted);
  const size_t batch = rcompress_batch_size(candidates.size());

  // The manifest goes into every transaction, so that each commit holds it.
  repository.put(MANIFEST_ID(), repository.get(MANIFEST_ID()), true);
  size_t uncommitted = 1;
  auto checkpoint = [&repository] {
    while (repository.async_response(true)) {
    }
    repository.commit(true);
  };

  // Decryption, decompression, compression and encryption on worker threads; reads, puts,
  // checkpoints and the statistics stay here, in the serial order. Version-1 objects have no
  // metadata to recompress by, so they never get here.
  std::vector<std::unique_ptr<KeyEncryptor>> encryptors;
  std::optional<TaskPool> pool;
  std::optional<RecompressPipeline> pipeline;
  const unsigned workers = worker_threads();
  if (workers > 1 && candidates.size() > 1 && !dynamic_cast<RepoObj1*>(&codec)) {
    // One encryptor per thread; none for a key whose envelopes stay on this thread.
    encryptors = codec.key->make_encryptors(workers);
    pool.emplace(workers);
    pipeline.emplace(repository, codec, processed, candidates, batch, std::get<2>(wanted), *pool, encryptors);
  }
  auto pi = percent(candidates.size(), "Recompressing %3.1f%%", "rcompress.process_chunks");
  const double interval = checkpoint_interval_of(ns);
  for (size_t pos = 0; pos < candidates.size();) {
    // SIGTERM and SIGHUP stop at the next batch like a failure: the open batch rolls back.
    check_signals();
    if (sig_int().action_done()) break;
    size_t end = std::min(candidates.size(), pos + batch);
    if (pipeline) {
      pipeline->store_until(end);
    } else {
      std::vector<std::string> ids(candidates.begin() + ptrdiff_t(pos), candidates.begin() + ptrdiff_t(end));
      process_chunks(repository, codec, processed, ids, std::get<2>(wanted));
    }
    if (pi) pi->show(std::nullopt, int64_t(end - pos));
    const size_t done = end - pos;
    pos = end;
    if (self.maybe_checkpoint(checkpoint, interval))
      uncommitted = 0;
    else
      uncommitted += done;
    testonly_signal_point("rcompress-batch");
  }
  // Nor is a last batch committed after one.
  check_signals();
  // What was read ahead of a stop is dropped, and the threads end, before the last commit.
  pipeline.reset();
  pool.reset();
  if (pi) pi->finish();
  if (sig_int()) {
    // A Ctrl-C that no checkpoint answered yet (it came during the last batch): the work
    // done is committed before the run stops, as the request asks.
    if (sig_int().action_triggered() && uncommitted > 0) self.maybe_checkpoint(checkpoint, 0);
    self.print_error("Got Ctrl-C / SIGINT.");
  } else if (uncommitted > 0) {
    checkpoint();
  }
  testonly_signal_point("last-commit");
  if (ns.flag("stats")) {
    std::cout << rcompress_report(found, processed, candidates.size());
    std::cout.flush();
  }
  return self.exit_code;
}

void build_parser_rcompress(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "rcompress", {"", "Repository (re-)compression", command_epilog(kEpilog), false, "repository (re-)compression", {}});
  p.add_argument({"-C", "--compression"}, compression_arg());
  p.add_argument({"-s", "--stats"}, Arg().dest("stats").store_true().help("print statistics"));
  p.add_argument({"-c", "--checkpoint-interval"}, checkpoint_interval_arg());
  set_handler(p, "rcompress", as_command(with_repository(command_declaration("rcompress"), do_rcompress)));
}

}  // namespace zelk
