// The rcompress command: stores every object of the repository again whose compression
// (type, level, size obfuscation) differs from --compression, under the same id, reading
// in on-disk order and committing with compaction at checkpoints. Owns find_chunks,
// process_chunks and format_compression_spec.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"
#include "zelk/compress.h"
#include "zelk/helpers/task_pool.h"
#include "zelk/repoobj.h"
#include "zelk/repository_interface.h"

namespace zelk {

// (ctype, clevel, olevel) of an object; olevel -1 without size obfuscation.
using CompressionKey = std::tuple<int, int, int>;

// The counters of one pass (finding or processing).
struct RCompressStats {
  std::map<CompressionKey, int64_t> counts;  // per key seen; its keys are the set of keys seen
  int64_t checked_count = 0;
  int64_t old_size = 0, new_size = 0, recompressed_count = 0, kept_count = 0;
};

// The key that objects stored with `c` have: an automatic wrapper's is the one of what it
// wraps; a size-obfuscation wrapper's is its inner key with its own level as olevel.
CompressionKey wanted_compression_key(const Compressor& c);
// The key of a metadata map.
CompressionKey compression_key_of(const StableDict& meta);
// "obfuscate,3,zstd,10", "lz4" (level 255 is not shown), "zstd,3"; an unknown type as its number.
std::string format_compression_spec(int ctype, int clevel, int olevel);
// At most 1000 and at least 100, n // 1000 in between.
size_t rcompress_batch_size(size_t n);
// The ids whose key differs from the wanted one, in on-disk order (metadata reads only).
// `repo` decides how to scan (the local store, the remote client, else the index order).
std::vector<std::string> find_chunks(RepositoryRef& repo, RepoObj& codec, RCompressStats& stats,
                                     const CompressionKey& wanted);
// Recompresses one batch; puts are sent without waiting.
void process_chunks(RepositoryInterface& repository, RepoObj& codec, RCompressStats& stats,
                    const std::vector<std::string>& ids, int olevel);

// One candidate made ready for the store: its old key and size and, recompressed, its new
// metadata and compressed data, or (formatted) the whole new object already encrypted.
struct RecompressedObject {
  int64_t old_size = 0;
  CompressionKey old_key, new_key;
  StableDict meta;
  std::string cdata;
  CompressionMeta c;
  bool formatted = false;
};

// process_chunks over all candidates with the decryption, decompression, compression and
// (given an encryptor per pool thread) encryption on the pool's threads: objects are read
// (one get_many per batch of `batch` ids) ahead of the stores, also into the next batch,
// within a bounded window; puts and statistics stay on the calling thread, in candidate
// order. Borrows everything it is given.
class RecompressPipeline {
 public:
  RecompressPipeline(RepositoryInterface& repository, RepoObj& codec, RCompressStats& stats,
                     const std::vector<std::string>& candidates, size_t batch, int olevel, TaskPool& pool,
                     const std::vector<std::unique_ptr<KeyEncryptor>>& encryptors);
  ~RecompressPipeline();
  RecompressPipeline(const RecompressPipeline&) = delete;
  RecompressPipeline& operator=(const RecompressPipeline&) = delete;

  // Stores (puts without waiting) every candidate before `end`, in order. A failure of a read
  // or of an object's decoding is raised when that object's turn comes.
  void store_until(size_t end);

 private:
  // An object read and handed to the pool, or the failure that its read raised.
  struct Pending {
    std::future<RecompressedObject> result;
    std::exception_ptr read_error;
    int64_t bytes = 0;
  };
  void read_one();
  void store_front();

  RepositoryInterface& repository_;
  RepoObj& codec_;
  std::shared_ptr<const Compressor> compressor_;
  RCompressStats& stats_;
  const std::vector<std::string>& candidates_;
  const size_t batch_;
  const int olevel_;
  TaskPool& pool_;
  const std::vector<std::unique_ptr<KeyEncryptor>>& encryptors_;  // one per pool thread, or none
  RepositoryInterface::ObjectCursor cursor_;
  std::deque<Pending> window_;
  int64_t window_bytes_ = 0;
  size_t read_ = 0, stored_ = 0;
  bool failed_ = false;
};
// The --stats report (ends with a line feed).
std::string rcompress_report(const RCompressStats& found, const RCompressStats& processed, size_t candidates);

// The handler, called inside the framework's repository and manifest scopes.
int do_rcompress(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `rcompress` command with its options, epilog and framework declaration.
void build_parser_rcompress(ParserBuildContext& ctx);

}  // namespace zelk
