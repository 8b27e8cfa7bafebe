// The native chunker: cuts file contents into pieces, content-defined (buzhash seeded by the
// key's chunk seed), in fixed-size blocks with hole detection, or by a test map ("fail"). Owns
// `Chunk`, `ChunkCursor`, `get_chunker` and the wait for stalled input (`await_input`, `BeforeReadWait`).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/constants.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/value.h"

namespace zelk {

constexpr std::string_view CHUNKER_API_VERSION = "1.2_01";

// Largest window the buzhash chunker accepts (bytes).
constexpr int64_t BUZHASH_MAX_WINDOW = int64_t{1} << 23;

struct ChunkMeta {
  int allocation = CH_DATA;  // CH_DATA, CH_ALLOC or CH_HOLE
  int64_t size = 0;          // bytes the piece stands for
  // {"allocation": n, "size": n}
  Value to_value() const;
  bool operator==(const ChunkMeta&) const = default;
};

// Bytes of a data piece kept where a cursor read them, alive while `owner` is.
struct ChunkView {
  std::shared_ptr<const char> owner;
  std::string_view bytes;
  bool operator==(const ChunkView&) const = default;
};

// One piece. A CH_DATA piece holds its bytes, in `data` or (from a cursor asked for views)
// as `views` of the cursor's read blocks, in order, with `data` empty; CH_ALLOC and CH_HOLE
// pieces hold no bytes and stand for `meta.size` zero bytes.
struct Chunk {
  std::string data;
  ChunkMeta meta;
  std::vector<ChunkView> views;

  Chunk() = default;
  // A data piece of these bytes.
  explicit Chunk(std::string bytes);
  // Any piece; throws InternalError for an unknown kind, a negative size, or data that
  // does not match (a data piece's size is its length; other kinds carry no bytes).
  Chunk(std::string bytes, int allocation, int64_t size);
  bool operator==(const Chunk&) const = default;

  // The piece's bytes in one run: `data`, or its one view. Throws InternalError for a piece
  // of several views (join() it first).
  std::string_view bytes() const;
  // Copies several views into `data` (and drops them); nothing to do otherwise.
  void join();
  // The bytes as a string of their own (moved out of `data`, or copied from the views).
  std::string take_string();
};

// A readable stream: fills up to n bytes, returns how many (0 only at the end); throws
// on failure (an OSError, or whatever the stream raises).
using ReadFn = std::function<size_t(char* buf, size_t n)>;
// A stream over bytes in memory; the bytes must outlive every reader made from it.
ReadFn memory_reader(std::string_view data);

// Work done while a read waits for input; true when some of it is left to do shortly
// (it is then run again every few milliseconds until the input comes or nothing is left).
using WaitWork = std::function<bool()>;

// Before a read of `fd` that would wait now (a pipe, FIFO, socket or character device with
// nothing to read yet): runs `work`, then waits until there is something to read (or the
// writer is gone), raising a signal that arrived before or during the wait (check_signals)
// instead of sleeping through it. Returns at once when the read would not wait.
void await_input(int fd, const WaitWork& work = {});

// Work for the reading thread before a cursor of this thread waits for input that is not
// there yet (see await_input), such as storing the pieces read before it: set for the
// life of the object, the innermost one runs. A failure of the work is kept here and
// leaves next() as Failed (the cursor is spent), so that no reader takes it for its own.
class BeforeReadWait {
 public:
  struct Failed {};  // not a std::exception: only the installer catches it
  explicit BeforeReadWait(WaitWork work);
  ~BeforeReadWait();
  BeforeReadWait(const BeforeReadWait&) = delete;
  BeforeReadWait& operator=(const BeforeReadWait&) = delete;

  // The innermost work of this thread, or null.
  static BeforeReadWait* current();
  // Seconds this thread spent in such work (kept out of the chunking time).
  static double seconds();
  // Runs the work and returns what it returned; its failure is kept and Failed thrown.
  bool run();
  // Throws the kept failure (InternalError when there is none).
  [[noreturn]] void rethrow() const;

 private:
  WaitWork work_;
  BeforeReadWait* outer_;
  std::exception_ptr failure_;
};

// The lazy pieces of one input. next() reads as needed and gives the next piece, or
// nullopt when the input has ended. A read failure throws (OSError "<FD n>" for a
// descriptor), as do signal exceptions from the checks between reads; after any failure
// the cursor is spent and next() throws InternalError. The input descriptor is not owned.
class ChunkCursor {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::optional<Chunk> next() = 0;
  };
  ChunkCursor(std::unique_ptr<Source> source, std::shared_ptr<double> chunking_time);
  ChunkCursor(ChunkCursor&&) noexcept = default;
  ChunkCursor& operator=(ChunkCursor&&) noexcept = default;
  ~ChunkCursor() = default;

  std::optional<Chunk> next();

 private:
  std::unique_ptr<Source> source_;
  std::shared_ptr<double> time_;
  bool failed_ = false;
};

// A chunker made by get_chunker. Copies share the parameters and the running time;
// cursors keep what they need alive, so they may outlive the chunker.
class Chunker {
 public:
  struct Config;
  Chunker(std::shared_ptr<const Config> config, bool sparse);

  // Pieces of `stream`, or, when `fd` is not -1, of the descriptor from its current
  // offset (then `stream` is ignored and may be empty). Throws InternalError with neither.
  // With `views`, content-defined data pieces come as views of the cursor's read blocks
  // (no copy on this thread; a block is reused once no piece views it any more).
  ChunkCursor chunkify(ReadFn stream, int fd = -1, bool views = false) const;
  // Total seconds spent inside next() of this chunker's cursors, reads included.
  double chunking_time() const { return *time_; }
  const ChunkerParams& params() const;
  bool sparse() const { return sparse_; }

 private:
  std::shared_ptr<const Config> config_;
  bool sparse_;
  std::shared_ptr<double> time_;
};

// A chunker for ("buzhash", min_exp, max_exp, mask_bits, window), ("fixed", block,
// header) or ("fail", block, map). `seed` is the key's chunk_seed (buzhash only);
// `sparse` makes the fixed chunker report holes and all-zero blocks. Throws ValueError
// for parameters it cannot run with (unknown algorithm, sizes out of range, bad map).
Chunker get_chunker(const ChunkerParams& params, int32_t seed = 0, bool sparse = false);

// The buzhash table for a seed (a stored-format contract, see docs/formats.md).
std::array<uint32_t, 256> buzhash_table(int32_t seed);
// The rolling hash of `data` taken as one window: XOR of rotl(T[b_j], n-1-j).
uint32_t buzhash(std::string_view data, int32_t seed);

}  // namespace zelk
