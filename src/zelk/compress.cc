#include "zelk/compress.h"

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "zelk/constants.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/profiler.h"
#include "zelk/platform/base.h"

namespace zelk {

namespace {

// Upper limit for decoded output when the plaintext size is not known beforehand, as with legacy
// data.
constexpr size_t kMaxOutput = static_cast<size_t>(MAX_DATA_SIZE);

// Reports bad input data, as opposed to a failure of the program itself. Being [[noreturn]], it
// may end a branch of a function that has to return a value.
[[noreturn]] void corrupt(const std::string& what) { throw DecompressionError(what); }

// Room for a compressor's worst case. Up to kKept bytes it is a buffer kept per thread: a
// fresh one for every small file took the heap's lock once more per file on each worker.
class Scratch {
 public:
  // Small requests on one thread get the same kept buffer, so two small Scratch objects must not
  // be alive together: the second would overwrite the first one's bytes. The content is
  // uninitialized, or left over from the previous user.
  explicit Scratch(size_t n) {
    if (n <= kKept) {
      thread_local std::unique_ptr<char[]> kept = std::make_unique_for_overwrite<char[]>(kKept);
      p_ = kept.get();
    } else {
      own_ = std::make_unique_for_overwrite<char[]>(n);  // only the written part is touched
      p_ = own_.get();
    }
  }
  char* get() const { return p_; }

 private:
  static constexpr size_t kKept = size_t{256} << 10;
  std::unique_ptr<char[]> own_;
  char* p_ = nullptr;
};

// zstd's context per thread: made afresh for every call, its tables were allocated and
// cleared again each time. kKeptContext holds the context of every level for chunks up to
// the chunker's usual 2 MiB (level 19 and above: 35 MB); one that grew beyond it (levels 20
// to 22 on larger chunks, seconds of work per chunk) is freed.
class ZstdContext {
 public:
  // Takes the context out of the slot and leaves null there. A second ZstdContext alive on the
  // same thread then finds the slot empty and creates its own context instead of sharing one in
  // use.
  ZstdContext() : ctx_(std::exchange(slot(), nullptr)) {
    if (!ctx_) ctx_ = ZSTD_createCCtx();
    if (!ctx_) throw std::bad_alloc();
  }
  // Puts the context back for the thread's next call, unless it grew too large or another
  // ZstdContext has filled the slot meanwhile; overwriting that pointer would leak it.
  ~ZstdContext() {
    if (ZSTD_sizeof_CCtx(ctx_) > kKeptContext || slot()) {
      ZSTD_freeCCtx(ctx_);
      return;
    }
    slot() = ctx_;
  }
  ZstdContext(const ZstdContext&) = delete;
  ZstdContext& operator=(const ZstdContext&) = delete;
  ZSTD_CCtx* get() const { return ctx_; }

 private:
  static constexpr size_t kKeptContext = size_t{64} << 20;
  struct Slot {
    ZSTD_CCtx* ctx = nullptr;
    // Runs at thread exit. The slot may hold null then, which ZSTD_freeCCtx accepts.
    ~Slot() { ZSTD_freeCCtx(ctx); }
  };
  static ZSTD_CCtx*& slot() {
    thread_local Slot s;
    return s.ctx;
  }
  ZSTD_CCtx* ctx_;
};

// zstd's decompression context per thread (ZSTD_decompress makes and frees one per call).
// Each call starts the context afresh; a failed call leaves nothing that the next one reads.
ZSTD_DCtx* zstd_dctx() {
  struct Kept {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~Kept() { ZSTD_freeDCtx(ctx); }
  };
  thread_local Kept kept;
  // A failed creation is remembered: the thread_local is initialized once, so later calls on this
  // thread throw here as well.
  if (!kept.ctx) throw std::bad_alloc();
  return kept.ctx;
}

// zlib's streams per thread, reset between chunks (deflateReset is deflateEnd and deflateInit
// without the allocations). The deflate stream is made again when the level changes.
struct ZlibStreams {
  z_stream deflater{};
  int deflate_level = -1;  // -1: no deflate stream yet
  z_stream inflater{};
  bool inflating = false;
  // Ends just the streams that were really initialized, which deflate_level and inflating keep
  // track of.
  ~ZlibStreams() {
    if (deflate_level >= 0) deflateEnd(&deflater);
    if (inflating) inflateEnd(&inflater);
  }
  static ZlibStreams& get() {
    thread_local ZlibStreams s;
    return s;
  }
  // Gives a stream ready for a new chunk at this level. The caller sets the input and output
  // fields before deflating. A call that failed midway needs no clean-up, since the reset here
  // drops its state.
  z_stream& deflate_stream(int level) {
    if (deflate_level == level) {
      if (deflateReset(&deflater) != Z_OK) throw InternalError("deflateReset failed");
      return deflater;
    }
    if (deflate_level >= 0) deflateEnd(&deflater);
    // Marked as absent before deflateInit: if that throws, the destructor and the next call must
    // not end a stream that was already ended.
    deflate_level = -1;
    deflater = z_stream{};
    if (deflateInit(&deflater, level) != Z_OK) throw InternalError("deflateInit failed");
    deflate_level = level;
    return deflater;
  }
  // Unlike deflating, inflating depends on no level, so one stream serves every zlib chunk of the
  // thread.
  z_stream& inflate_stream() {
    if (inflating) {
      if (inflateReset(&inflater) != Z_OK) throw InternalError("inflateReset failed");
      return inflater;
    }
    // inflating is set after inflateInit has succeeded, so a failure here leads to a fresh attempt
    // on the next call.
    inflater = z_stream{};
    if (inflateInit(&inflater) != Z_OK) throw InternalError("inflateInit failed");
    inflating = true;
    return inflater;
  }
};

// liblzma's large blocks, kept per thread for its next coder of the same shape. A coder's
// set-up allocates its tables afresh: an lzma,6 encoder asks for a 17 MB hash table, a 64 MB
// tree and an 8 MB dictionary, lzma,9 for 64, 512 and 64 MB. From fresh mappings, the kernel
// zeroed every page that a chunk touched, which cost 2 to 3 times the compression of a 20 kB
// chunk. liblzma clears or writes what it reads (the hash table is cleared on each set-up), so
// a reused block gives the same output. Small blocks go to the heap as they come.
class LzmaBlocks {
 public:
  // The returned allocator points into this thread's object, so a block must be released on the
  // thread that allocated it. The one-shot liblzma calls below do both before they return.
  static const lzma_allocator* allocator() {
    thread_local LzmaBlocks blocks;
    return &blocks.allocator_;
  }
  // allocator_ holds this object's address, so a copy would put its blocks into the original's
  // list.
  LzmaBlocks(const LzmaBlocks&) = delete;
  LzmaBlocks& operator=(const LzmaBlocks&) = delete;
  ~LzmaBlocks() {
    // Covers the blocks waiting for reuse; those in use belong to a coder until it releases them.
    for (const Kept& k : kept_) std::free(k.block);
  }

 private:
  // Each block carries its size in a header of one alignment unit in front of it.
  static constexpr size_t kHeader = alignof(std::max_align_t);
  static constexpr size_t kMinKept = size_t{64} << 10;
  // An encoder and a decoder of two levels (a recompression between lzma levels).
  static constexpr size_t kMaxKept = 12;
  struct Kept {
    size_t size;
    void* block;  // the header's address
  };

  // liblzma passes `this` back as the opaque argument, which is how the static functions find
  // their object.
  LzmaBlocks() : allocator_{&LzmaBlocks::alloc, &LzmaBlocks::release, this} {}

  // Hands out a kept block of exactly the requested size or a new one from the heap. It returns
  // null on failure, as liblzma expects from an allocator, and throws nothing through the C code.
  static void* alloc(void* opaque, size_t nmemb, size_t size) {
    // The division finds an overflow of nmemb * size + kHeader before it can happen. A size of 0
    // is let through first, as it must not be a divisor.
    if (size != 0 && nmemb > (SIZE_MAX - kHeader) / size) return nullptr;
    const size_t n = nmemb * size;
    auto& self = *static_cast<LzmaBlocks*>(opaque);
    void* block = nullptr;
    if (n >= kMinKept) {
      for (size_t i = self.kept_.size(); i-- > 0;) {  // the most recently freed first
        if (self.kept_[i].size != n) continue;
        block = self.kept_[i].block;
        self.kept_.erase(self.kept_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (!block) block = std::malloc(n + kHeader);
    if (!block) return nullptr;
    // A reused block already holds this value; a new one needs it, because release() gets a bare
    // pointer and reads the size from here.
    std::memcpy(block, &n, sizeof n);
    return static_cast<char*>(block) + kHeader;
  }

  // Keeps blocks of 64 KiB and more for reuse and frees smaller ones at once. With 12 blocks kept,
  // the one released longest ago, at the front, makes way for the new one.
  static void release(void* opaque, void* ptr) {
    if (!ptr) return;
    auto& self = *static_cast<LzmaBlocks*>(opaque);
    void* block = static_cast<char*>(ptr) - kHeader;
    size_t n;
    std::memcpy(&n, block, sizeof n);
    if (n < kMinKept) {
      std::free(block);
      return;
    }
    if (self.kept_.size() == kMaxKept) {
      std::free(self.kept_.front().block);
      self.kept_.erase(self.kept_.begin());
    }
    self.kept_.push_back({n, block});  // reserved: release allocates nothing
  }

  lzma_allocator allocator_;
  // The full capacity is reserved up front so that push_back in release() neither allocates nor
  // throws.
  std::vector<Kept> kept_ = [] {
    std::vector<Kept> v;
    v.reserve(kMaxKept);
    return v;
  }();
};

// The plaintext size that the metadata gives, within what any object can hold.
size_t output_size(const CompressionMeta& meta) {
  // Checked before use because the decoders get a buffer of this size before a byte of the data is
  // decoded. A negative size would become a huge size_t in the cast.
  if (meta.size < 0 || meta.size > static_cast<int64_t>(kMaxOutput) * 2) corrupt("invalid size in object metadata");
  return static_cast<size_t>(meta.size);
}

// Obfuscated data without its padding, by the metadata's psize.
std::string_view unpadded(const CompressionMeta& meta, std::string_view data) {
  // Without a psize the whole csize counts as payload. The result is a view into the caller's
  // data, so that data must outlive it. With psize 700 and 1000 bytes of data, the last 300 are
  // dropped.
  int64_t psize = meta.psize.value_or(meta.csize);
  if (psize < 0 || static_cast<size_t>(psize) > data.size()) corrupt("obfuscated data shorter than its psize");
  return data.substr(0, static_cast<size_t>(psize));
}

// The decoders stop at cap, so in exact mode this catches output that is too short, such as 900
// bytes where 1000 were promised. Without exact, cap is just a limit and a smaller count passes.
void check_size(size_t got, size_t cap, bool exact, const char* algo) {
  if (exact && got != cap)
    corrupt(std::string(algo) + ": decompressed " + std::to_string(got) + " bytes, expected " + std::to_string(cap));
}

// A decoder that writes at most `cap` bytes at `out`, giving the count.
using RawDecoder = size_t (*)(std::string_view d, char* out, size_t cap);

// Allocates cap bytes, lets the decoder fill them and cuts the string to the count it gives. A
// decoder that throws takes the string with it, so no partial output gets out.
std::string decode_to_string(RawDecoder decode, std::string_view d, size_t cap, bool exact, const char* algo) {
  std::string out(cap, '\0');
  out.resize(decode(d, out.data(), cap));
  check_size(out.size(), cap, exact, algo);
  return out;
}

class NoneCompressor : public Compressor {
 public:
  explicit NoneCompressor(bool legacy) : Compressor(NO_LEVEL, legacy) {}
  uint8_t id() const override { return ID_NONE; }
  std::string_view name() const override { return "none"; }
  std::string raw_compress(std::string_view d) const override { return std::string(d); }
  std::string raw_decompress(std::string_view d, size_t cap, bool exact) const override {
    if (d.size() > cap) corrupt("none: data longer than expected");
    check_size(d.size(), cap, exact, "none");
    return std::string(d);
  }
  void raw_decompress_exact(std::string_view d, char* out, size_t n) const override {
    if (d.size() > n) corrupt("none: data longer than expected");
    check_size(d.size(), n, true, "none");
    // With n == 0 either pointer may be null, which memcpy does not allow even for zero bytes.
    if (n) std::memcpy(out, d.data(), n);
  }
};

class LZ4Compressor : public Compressor {
 public:
  explicit LZ4Compressor(bool legacy) : Compressor(NO_LEVEL, legacy) {}
  uint8_t id() const override { return ID_LZ4; }
  std::string_view name() const override { return "lz4"; }
  std::string raw_compress(std::string_view d) const override {
    Scratch out(bound(d));
    return std::string(out.get(), compress_to(d, out.get()));
  }
  // The length of raw_compress(d) without the copy of its output.
  static size_t compressed_size(std::string_view d) {
    Scratch out(bound(d));
    return compress_to(d, out.get());
  }
  std::string raw_decompress(std::string_view d, size_t cap, bool exact) const override {
    // A block without a recorded size needs a buffer for the worst case: 100 bytes of input get
    // room for 100 * 255 + 64 = 25564 bytes. The surplus is cut off after decoding.
    if (!exact) cap = std::min(kMaxOutput, d.size() * 255 + 64);  // LZ4's ratio is bounded by ~255
    return decode_to_string(decode, d, cap, exact, "lz4");
  }
  void raw_decompress_exact(std::string_view d, char* out, size_t n) const override {
    check_size(decode(d, out, n), n, true, "lz4");
  }

 private:
  static size_t bound(std::string_view d) {
    // LZ4 takes its sizes as int, so the limit has to be checked before the casts here and in
    // compress_to(). Both users of compress_to() call bound() first to size their buffer.
    ZELK_CHECK(d.size() <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE), "lz4 input too large");
    return static_cast<size_t>(LZ4_compressBound(static_cast<int>(d.size())));
  }
  // `out` must have room for bound(d) bytes. With that much room LZ4 cannot run out of space, so a
  // result of 0 for non-empty input is an internal error.
  static size_t compress_to(std::string_view d, char* out) {
    const int n = LZ4_compress_default(d.data(), out, static_cast<int>(d.size()), static_cast<int>(bound(d)));
    ZELK_CHECK(n > 0 || d.empty(), "lz4 compression failed");
    return static_cast<size_t>(n);
  }
  static size_t decode(std::string_view d, char* out, size_t cap) {
    if (d.size() > static_cast<size_t>(INT32_MAX)) corrupt("lz4: input too large");
    // LZ4 encodes empty input as a single zero byte. That block is answered here with 0 bytes when
    // there is no output room, without handing the library an empty buffer. Other input goes to
    // the bounds-checked decoder, which gives a negative number on bad data.
    int n = cap == 0 && d.size() == 1 && d[0] == 0
                ? 0
                : LZ4_decompress_safe(d.data(), out, static_cast<int>(d.size()), static_cast<int>(cap));
    if (n < 0) corrupt("lz4: corrupt data");
    return static_cast<size_t>(n);
  }
};

class ZstdCompressor : public Compressor {
 public:
  // A negative level or NO_LEVEL selects the default of 3.
  ZstdCompressor(int level, bool legacy) : Compressor(level < 0 || level == NO_LEVEL ? 3 : level, legacy) {}
  uint8_t id() const override { return ID_ZSTD; }
  std::string_view name() const override { return "zstd"; }
  std::string raw_compress(std::string_view d) const override {
    const size_t bound = ZSTD_compressBound(d.size());
    Scratch out(bound);
    ZstdContext ctx;
    // Compresses in one call with the level passed each time, so a context last used at another
    // level can be taken as it is.
    size_t n = ZSTD_compressCCtx(ctx.get(), out.get(), bound, d.data(), d.size(), level_);
    ZELK_CHECK(!ZSTD_isError(n), "zstd compression failed");
    return std::string(out.get(), n);
  }
  std::string raw_decompress(std::string_view d, size_t cap, bool exact) const override {
    if (!exact) {
      unsigned long long fs = ZSTD_getFrameContentSize(d.data(), d.size());
      // Has to come before the comparison with kMaxOutput: the error code is itself a huge number
      // and would otherwise pass for a very large frame.
      if (fs == ZSTD_CONTENTSIZE_ERROR) corrupt("zstd: corrupt data");
      // The size in the frame header comes from the data, so it is limited to kMaxOutput. If the
      // frame holds more than that, decoding fails for lack of room.
      cap = fs == ZSTD_CONTENTSIZE_UNKNOWN || fs > kMaxOutput ? kMaxOutput : static_cast<size_t>(fs);
    }
    return decode_to_string(decode, d, cap, exact, "zstd");
  }
  void raw_decompress_exact(std::string_view d, char* out, size_t n) const override {
    check_size(decode(d, out, n), n, true, "zstd");
  }

 private:
  static size_t decode(std::string_view d, char* out, size_t cap) {
    size_t n = ZSTD_decompressDCtx(zstd_dctx(), out, cap, d.data(), d.size());
    if (ZSTD_isError(n)) corrupt(std::string("zstd: ") + ZSTD_getErrorName(n));
    return n;
  }
};

class ZlibCompressor : public Compressor {
 public:
  // headerless_legacy marks a bare zlib stream without the two-byte legacy header, so that
  // decompress() does not cut off the stream's own first two bytes.
  ZlibCompressor(int level, bool legacy, bool headerless_legacy = false)
      : Compressor(level < 0 || level == NO_LEVEL ? 6 : level, legacy), headerless_(headerless_legacy) {}
  uint8_t id() const override { return ID_ZLIB; }
  std::string_view name() const override { return "zlib"; }
  std::string raw_compress(std::string_view d) const override {
    const size_t bound = compressBound(static_cast<uLong>(d.size()));
    // zlib counts its buffers in 32-bit uInt. The bound is at least as large as the input, so this
    // one check covers both casts below.
    ZELK_CHECK(bound <= UINT32_MAX, "zlib input too large");
    Scratch out(bound);
    z_stream& zs = ZlibStreams::get().deflate_stream(level_);
    // zlib declares next_in without const but just reads from it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
    zs.avail_in = static_cast<uInt>(d.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.get());
    zs.avail_out = static_cast<uInt>(bound);
    // The output has room for the worst case, so a single Z_FINISH call has to reach the end of
    // the stream.
    ZELK_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END, "zlib compression failed");
    return std::string(out.get(), bound - zs.avail_out);
  }
  std::string raw_decompress(std::string_view d, size_t cap, bool exact) const override {
    if (exact) {
      std::string out(cap, '\0');
      raw_decompress_exact(d, out.data(), cap);
      return out;
    }
    cap = kMaxOutput;
    z_stream& zs = ZlibStreams::get().inflate_stream();
    std::string out;
    // The plaintext size is unknown, so this starts with four times the input, at least 4096
    // bytes, and doubles as needed: 1000 bytes of input begin with 4096, then 8192, and so on up
    // to cap.
    out.resize(std::min(cap, std::max<size_t>(d.size() * 4, 4096)));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
    zs.avail_in = static_cast<uInt>(d.size());
    int rc = Z_OK;
    size_t produced = 0;
    while (true) {
      // Set again on each round because resize() may have moved the string. The input fields stay
      // untouched: inflate has advanced them and goes on where it stopped.
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = static_cast<uInt>(out.size() - produced);
      rc = inflate(&zs, Z_FINISH);
      produced = out.size() - zs.avail_out;
      if (rc == Z_STREAM_END) break;
      // A full buffer is the one case worth another round. Z_BUF_ERROR with output space left
      // means that the input ended too early.
      if (rc == Z_BUF_ERROR && zs.avail_out == 0 && out.size() < cap) {
        out.resize(std::min(cap, out.size() * 2));
        continue;
      }
      corrupt(zs.avail_out == 0 ? "zlib: data longer than expected" : "zlib: corrupt data");
    }
    out.resize(produced);
    return out;
  }
  void raw_decompress_exact(std::string_view d, char* out, size_t n) const override {
    z_stream& zs = ZlibStreams::get().inflate_stream();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
    zs.avail_in = static_cast<uInt>(d.size());
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(n);
    // One call must reach the end of the stream, as n is the full plaintext size. A stream that
    // ends before n bytes passes this step and is caught by check_size.
    int rc = inflate(&zs, Z_FINISH);
    const size_t produced = n - zs.avail_out;
    const bool full = zs.avail_out == 0;
    if (rc != Z_STREAM_END) corrupt(full ? "zlib: data longer than expected" : "zlib: corrupt data");
    check_size(produced, n, true, "zlib");
  }
  bool headerless() const { return headerless_; }

 private:
  bool headerless_;
};

class LzmaCompressor : public Compressor {
 public:
  LzmaCompressor(int level, bool legacy) : Compressor(level < 0 || level == NO_LEVEL ? 6 : level, legacy) {}
  uint8_t id() const override { return ID_LZMA; }
  std::string_view name() const override { return "lzma"; }
  std::string raw_compress(std::string_view d) const override {
    const size_t bound = lzma_stream_buffer_bound(d.size());
    Scratch out(bound);
    size_t pos = 0;
    // Writes a complete .xz stream with a CRC32 check; pos advances from 0 to its length.
    lzma_ret rc = lzma_easy_buffer_encode(static_cast<uint32_t>(level_), LZMA_CHECK_CRC32, LzmaBlocks::allocator(),
                                          reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                                          reinterpret_cast<uint8_t*>(out.get()), &pos, bound);
    ZELK_CHECK(rc == LZMA_OK, "lzma compression failed");
    return std::string(out.get(), pos);
  }
  std::string raw_decompress(std::string_view d, size_t cap, bool exact) const override {
    if (!exact) cap = kMaxOutput;
    return decode_to_string(decode, d, cap, exact, "lzma");
  }
  void raw_decompress_exact(std::string_view d, char* out, size_t n) const override {
    check_size(decode(d, out, n), n, true, "lzma");
  }

 private:
  static size_t decode(std::string_view d, char* out, size_t cap) {
    // Limits the decoder's memory to 1 GiB. A stream that asks for more fails, and decode()
    // reports it as corrupt data like other errors; LZMA_BUF_ERROR alone gets its own message.
    uint64_t memlimit = uint64_t{1} << 30;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret rc = lzma_stream_buffer_decode(&memlimit, 0, LzmaBlocks::allocator(),
                                            reinterpret_cast<const uint8_t*>(d.data()), &in_pos, d.size(),
                                            reinterpret_cast<uint8_t*>(out), &out_pos, cap);
    if (rc != LZMA_OK) corrupt(rc == LZMA_BUF_ERROR ? "lzma: data longer than expected" : "lzma: corrupt data");
    return out_pos;
  }
};

}  // namespace

// The two bytes that start legacy data: the id, then the low byte of the level. detect_legacy()
// reads them back in this order.
std::string Compressor::header() const {
  std::string h(2, '\0');
  h[0] = static_cast<char>(id());
  h[1] = static_cast<char>(level_ & 0xff);
  return h;
}

std::string Compressor::raw_compress(std::string_view) const {
  throw InternalError(std::string(name()) + " has no raw form");
}
std::string Compressor::raw_decompress(std::string_view, size_t, bool) const {
  throw InternalError(std::string(name()) + " has no raw form");
}
void Compressor::raw_decompress_exact(std::string_view, char*, size_t) const {
  throw InternalError(std::string(name()) + " has no raw form");
}

std::string Compressor::compress(CompressionMeta& meta, std::string_view data) const {
  ZELK_PROFILE_SCOPE("compress.compress");
  std::string out = legacy_ ? header() + raw_compress(data) : raw_compress(data);
  // A raw compressor may leave its worst-case buffer behind: a result that waits in a queue
  // would keep all of it.
  if (out.capacity() - out.size() > out.size() / 8 + 4096) out.shrink_to_fit();
  meta.size = static_cast<int64_t>(data.size());
  meta.ctype = id();
  meta.clevel = level_;
  // Counts the legacy header too, if there is one, since it is part of the stored bytes.
  meta.csize = static_cast<int64_t>(out.size());
  return out;
}

// Null meta means legacy data: the header is skipped and the output is limited by kMaxOutput
// alone. With metadata there is no header to skip, and the output must have exactly the recorded
// size.
std::string Compressor::decompress(CompressionMeta* meta, std::string_view data) const {
  ZELK_PROFILE_SCOPE("compress.decompress");
  if (!meta) {
    auto* z = dynamic_cast<const ZlibCompressor*>(this);
    if (!(z && z->headerless())) {
      if (data.size() < 2) corrupt("data too short for its compression header");
      data.remove_prefix(2);
    }
    return raw_decompress(data, kMaxOutput, false);
  }
  return raw_decompress(data, output_size(*meta), true);
}

// Decodes straight into the caller's buffer, which saves the temporary string of decompress(). It
// takes data without a legacy header and demands the exact size.
void Compressor::decompress_into(const CompressionMeta& meta, std::string_view data, ByteBuffer& out) const {
  ZELK_PROFILE_SCOPE("compress.decompress");
  const size_t n = output_size(meta);
  raw_decompress_exact(data, out.prepare(n), n);
}

std::unique_ptr<Compressor> Compressor::for_metadata(const CompressionMeta& meta, bool legacy_mode) {
  auto [ctype, level] = detect(meta.ctype, meta.clevel);
  return create(ctype, level, legacy_mode);
}

// Compares the id as an int before narrowing it, so an out-of-range value such as 256 is refused
// instead of wrapping to a valid id.
std::pair<uint8_t, int> Compressor::detect(int ctype, int clevel) {
  switch (ctype) {
    case ID_NONE:
    case ID_LZ4:
    case ID_LZMA:
    case ID_ZSTD:
    case ID_ZLIB:
    case ID_OBFUSCATE:
      return {static_cast<uint8_t>(ctype), clevel};
    default:
      throw std::invalid_argument("No decompressor for this data found: " + std::to_string(ctype));
  }
}

std::pair<uint8_t, int> Compressor::detect_legacy(std::string_view data) {
  // Tested first because a bare zlib stream has no id byte; its first byte would be taken for one.
  if (ZLIB_legacy::detect(data)) return {ID_ZLIB, NO_LEVEL};
  if (data.size() < 2) corrupt("data too short for its compression header");
  return detect(static_cast<unsigned char>(data[0]), static_cast<unsigned char>(data[1]));
}

std::unique_ptr<Compressor> Compressor::for_legacy_data(std::string_view data) {
  if (ZLIB_legacy::detect(data)) return std::make_unique<ZlibCompressor>(NO_LEVEL, true, true);
  auto [ctype, level] = detect_legacy(data);
  if (ctype == ID_OBFUSCATE) {
    if (!((level >= 1 && level <= 6) || (level >= 110 && level <= 123))) corrupt("invalid obfuscation header");
    // The inner "none" is a placeholder: decompress() finds the real inner compressor from the
    // header of the wrapped data.
    return std::make_unique<ObfuscateSize>(level, create(ID_NONE, NO_LEVEL, true), true);
  }
  return create(ctype, level, true);
}

std::unique_ptr<Compressor> Compressor::create(uint8_t ctype, int level, bool legacy_mode) {
  switch (ctype) {
    case ID_NONE:
      return std::make_unique<NoneCompressor>(legacy_mode);
    case ID_LZ4:
      return std::make_unique<LZ4Compressor>(legacy_mode);
    case ID_ZSTD:
      return std::make_unique<ZstdCompressor>(level, legacy_mode);
    case ID_ZLIB:
      return std::make_unique<ZlibCompressor>(level, legacy_mode);
    case ID_LZMA:
      return std::make_unique<LzmaCompressor>(level, legacy_mode);
    default:
      throw std::invalid_argument("No decompressor for this data found: " + std::to_string(ctype));
  }
}

std::unique_ptr<Compressor> get_compressor(std::string_view name, bool legacy_mode, int level) {
  if (name == "none") return Compressor::create(Compressor::ID_NONE, level, legacy_mode);
  if (name == "lz4") return Compressor::create(Compressor::ID_LZ4, level, legacy_mode);
  if (name == "zstd") return Compressor::create(Compressor::ID_ZSTD, level, legacy_mode);
  if (name == "zlib") return Compressor::create(Compressor::ID_ZLIB, level, legacy_mode);
  if (name == "lzma") return Compressor::create(Compressor::ID_LZMA, level, legacy_mode);
  throw std::invalid_argument("unsupported compression type: " + std::string(name));
}

const Compressor& LZ4_COMPRESSOR() {
  // Built on first use, which C++ makes thread-safe, and shared from then on; callers must not
  // delete it.
  static const LZ4Compressor c(false);
  return c;
}

bool ZLIB_legacy::detect(std::string_view data) {
  if (data.size() < 2) return false;
  // For example, the bytes 78 9c pass: the low nibble is 8, the high nibble is 7, and 0x789c =
  // 30876 = 31 * 996.
  unsigned b0 = static_cast<unsigned char>(data[0]), b1 = static_cast<unsigned char>(data[1]);
  // A zlib stream header: deflate method, window <= 32K, header checksum.
  return (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

// ---- Auto ----

Auto::Auto(std::unique_ptr<Compressor> inner)
    : Compressor(inner->level(), inner->legacy_mode()), inner_(std::move(inner)),
      none_(Compressor::create(ID_NONE, NO_LEVEL, legacy_)) {}

// Runs a full LZ4 trial and keeps just its length. For 100000 bytes, a trial of 98000 selects none
// and one of 90000 the inner compressor. Empty data goes to none, since no trial length is below
// 0.
const Compressor& Auto::decide(std::string_view data) const {
  // Data that LZ4 cannot shrink by at least 3% is not worth a slower compressor either.
  const size_t trial = LZ4Compressor::compressed_size(data);
  if (static_cast<double>(trial) >= 0.97 * static_cast<double>(data.size())) return *none_;
  return *inner_;
}

std::string Auto::compress(CompressionMeta& meta, std::string_view data) const { return decide(data).compress(meta, data); }

std::string Auto::decompress(CompressionMeta* meta, std::string_view data) const {
  // Stored data names the compressor that really compressed it; never "auto".
  auto [ctype, level] = meta ? detect(meta->ctype, meta->clevel) : detect_legacy(data);
  return create(ctype, level, legacy_)->decompress(meta, data);
}

void Auto::decompress_into(const CompressionMeta& meta, std::string_view data, ByteBuffer& out) const {
  for_metadata(meta, legacy_)->decompress_into(meta, data, out);
}

// ---- ObfuscateSize ----

ObfuscateSize::ObfuscateSize(int setting, std::unique_ptr<Compressor> inner, bool legacy_mode)
    : Compressor(setting, legacy_mode), inner_(std::move(inner)) {
  ZELK_CHECK((setting >= 1 && setting <= 6) || (setting >= 110 && setting <= 123), "obfuscation setting");
}

// Draws a fresh random length for each object, so equal chunks get different stored sizes.
size_t ObfuscateSize::padding_length(size_t compressed_len) const {
  unsigned char rb[8];
  platform::fill_random(rb, sizeof rb);
  uint64_t bits = 0;
  for (unsigned char c : rb) bits = bits << 8 | c;
  // The top 53 bits are what a double holds exactly, so r cannot round up to 1.
  double r = static_cast<double>(bits >> 11) / 9007199254740992.0;  // [0, 1)
  double pad;
  if (level_ <= 6) {
    // Padding of lo..hi percent of the compressed size, log-uniformly distributed;
    // setting 1 spans 0.01..100 %, each further setting ten times more.
    double lo = 0.01 * std::pow(10.0, level_ - 1), hi = 100.0 * std::pow(10.0, level_ - 1);
    // For setting 1 and r = 0.5 the exponent is halfway between -2 and 2, so pct is 1 and 10000
    // compressed bytes get 100 bytes of padding.
    double pct = std::pow(10.0, std::log10(lo) + r * (std::log10(hi) - std::log10(lo)));
    pad = static_cast<double>(compressed_len) * pct / 100.0;
  } else {
    // Settings from 110 ignore the compressed size: 110 adds fewer than 2^10 = 1024 bytes, 123
    // fewer than 2^23 = 8 MiB.
    pad = r * std::pow(2.0, level_ - 100);
  }
  // Keep the stored object below the object size limit, with room for both envelopes.
  double room = static_cast<double>(kMaxOutput) - 4096.0 - static_cast<double>(compressed_len);
  // The room is computed in double so that it can go below zero, where size_t would wrap; the
  // padding is then 0.
  if (pad > room) pad = room > 0 ? room : 0;
  return static_cast<size_t>(pad);
}

// The inner compressor fills meta first, so ctype and clevel name the one that decompression
// needs. Afterwards psize takes the length without padding, and csize is replaced by the padded
// total.
std::string ObfuscateSize::compress(CompressionMeta& meta, std::string_view data) const {
  std::string inner = inner_->decide(data).compress(meta, data);
  size_t pad = padding_length(inner.size());
  std::string out;
  if (legacy_) {
    out = header();
    uint32_t n = static_cast<uint32_t>(inner.size());
    // Big-endian length of the wrapped data, so that a reader can find where the padding starts:
    // 300 is written as 00 00 01 2c.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  out += inner;
  out.append(pad, '\0');
  meta.psize = static_cast<int64_t>(inner.size());
  meta.olevel = level_;
  meta.csize = static_cast<int64_t>(out.size());
  return out;
}

std::string ObfuscateSize::decompress(CompressionMeta* meta, std::string_view data) const {
  // With metadata the padding is cut by psize, and ctype already names the inner compressor.
  if (meta) return for_metadata(*meta)->decompress(meta, unpadded(*meta, data));
  // Two header bytes and four length bytes come first. This check also keeps data.size() - 6 below
  // from wrapping around.
  if (data.size() < 6) corrupt("obfuscated data too short");
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(data[2 + i]);
  if (n > data.size() - 6) corrupt("obfuscated data shorter than its length field");
  // Drops the padding behind the wrapped data, which starts with its own legacy header or is a
  // bare zlib stream.
  std::string_view inner = data.substr(6, n);
  return for_legacy_data(inner)->decompress(nullptr, inner);
}

void ObfuscateSize::decompress_into(const CompressionMeta& meta, std::string_view data, ByteBuffer& out) const {
  for_metadata(meta)->decompress_into(meta, unpadded(meta, data), out);
}

// ---- CompressionSpec ----

namespace {
int parse_int(std::string_view s, const std::string& what) {
  // Nine digits at most, so v stays within 999999999 and cannot overflow an int. Signs and spaces
  // are refused by the digit test.
  if (s.empty() || s.size() > 9) throw std::invalid_argument("invalid " + what + ": " + std::string(s));
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw std::invalid_argument("invalid " + what + ": " + std::string(s));
    v = v * 10 + (c - '0');
  }
  return v;
}
}  // namespace

CompressionSpec::CompressionSpec(std::string_view text) : text_(text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t c = text.find(',', start);
    // Empty parts are kept, so a trailing comma as in "zstd," is not ignored but refused later as
    // an empty level. Even an empty text yields one part, which makes parts[0] valid.
    parts.emplace_back(text.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  name_ = parts[0];
  size_t n = parts.size();
  // Joins the parts from i on with their commas again, as the text for the inner specification.
  auto rest_from = [&](size_t i) {
    std::string r;
    for (size_t j = i; j < n; ++j) r += (j > i ? "," : "") + parts[j];
    return r;
  };
  if (name_ == "none" || name_ == "lz4") {
    if (n != 1) throw std::invalid_argument("compression " + name_ + " takes no level");
  } else if (name_ == "zstd" || name_ == "zlib" || name_ == "lzma") {
    // zstd accepts 1 to 22 with default 3; zlib and lzma accept 0 to 9 with default 6.
    int lo = name_ == "zstd" ? 1 : 0, hi = name_ == "zstd" ? 22 : 9, def = name_ == "zstd" ? 3 : 6;
    if (n > 2) throw std::invalid_argument("too many compression parameters: " + std::string(text));
    int lvl = n == 2 ? parse_int(parts[1], "compression level") : def;
    if (lvl < lo || lvl > hi)
      throw std::invalid_argument("level must be >= " + std::to_string(lo) + " and <= " + std::to_string(hi));
    level_ = lvl;
  } else if (name_ == "auto") {
    if (n < 2) throw std::invalid_argument("auto needs a compression specification after it");
    inner_ = std::make_unique<CompressionSpec>(rest_from(1));
  } else if (name_ == "obfuscate") {
    if (n < 3) throw std::invalid_argument("obfuscate needs a setting and a compression specification");
    int setting = parse_int(parts[1], "obfuscation setting");
    if (!((setting >= 1 && setting <= 6) || (setting >= 110 && setting <= 123)))
      throw std::invalid_argument("obfuscation setting must be 1-6 or 110-123");
    obfuscate_ = setting;
    level_ = setting;
    inner_ = std::make_unique<CompressionSpec>(rest_from(2));
    if (inner_->name_ == "obfuscate") throw std::invalid_argument("obfuscate cannot wrap obfuscate");
  } else {
    throw std::invalid_argument("unsupported compression type: " + name_);
  }
}

std::unique_ptr<Compressor> CompressionSpec::compressor(bool legacy_mode) const {
  if (name_ == "auto") return std::make_unique<Auto>(inner_->compressor(legacy_mode));
  if (name_ == "obfuscate") return std::make_unique<ObfuscateSize>(*obfuscate_, inner_->compressor(legacy_mode), legacy_mode);
  return get_compressor(name_, legacy_mode, level_.value_or(-1));
}

// Gives "unknown" for an unlisted id, where detect() throws, so a report can still show such an
// object.
std::string_view compressor_name(int ctype) {
  switch (ctype) {
    case Compressor::ID_NONE: return "none";
    case Compressor::ID_LZ4: return "lz4";
    case Compressor::ID_LZMA: return "lzma";
    case Compressor::ID_ZSTD: return "zstd";
    case Compressor::ID_ZLIB: return "zlib";
    case Compressor::ID_OBFUSCATE: return "obfuscate";
    default: return "unknown";
  }
}

std::string compression_report_name(int ctype, int clevel, std::optional<int> olevel) {
  std::string out;
  if (olevel && *olevel >= 0) out = "obfuscate," + std::to_string(*olevel) + ",";
  out += compressor_name(ctype);
  if (clevel != Compressor::NO_LEVEL && clevel >= 0) out += "," + std::to_string(clevel);
  return out;
}

}  // namespace zelk
