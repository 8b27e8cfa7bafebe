// Compressors and compression specifications: none, lz4, zstd, zlib (and headerless
// legacy zlib), lzma, and the wrapping "auto" and "obfuscate" compressors. Decompression
// output is always capped by the expected size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/datastruct.h"

namespace zelk {

constexpr std::string_view COMPRESS_API_VERSION = "1.2_02";

// The compression fields of an object's metadata map; -1 / absent when unset.
struct CompressionMeta {
  int64_t size = -1;
  int64_t csize = -1;
  int ctype = -1;
  int clevel = -1;
  std::optional<int64_t> psize;
  std::optional<int> olevel;
};

class Compressor {
 public:
  // Type bytes (stored in "ctype" and in the 2-byte header of version-1 data).
  static constexpr uint8_t ID_NONE = 0x00, ID_LZ4 = 0x01, ID_LZMA = 0x02, ID_ZSTD = 0x03, ID_OBFUSCATE = 0x04,
                           ID_ZLIB = 0x05;
  static constexpr int NO_LEVEL = 255;

  virtual ~Compressor() = default;
  virtual uint8_t id() const = 0;
  virtual std::string_view name() const = 0;
  int level() const { return level_; }
  bool legacy_mode() const { return legacy_; }

  // Compresses `data`, filling size/csize/ctype/clevel (and psize/olevel) into `meta`.
  // In legacy mode the output starts with the 2-byte header (type byte, level byte).
  virtual std::string compress(CompressionMeta& meta, std::string_view data) const;
  // Decompresses; `meta` null means version-1 data with its header. The output is capped
  // at meta->size (which it must match) or MAX_DATA_SIZE; corrupt data throws DecompressionError.
  virtual std::string decompress(CompressionMeta* meta, std::string_view data) const;
  // decompress() of data with its metadata into `out`, which then holds exactly meta.size
  // bytes; `out` is not zeroed before it is written (its old contents are not kept).
  virtual void decompress_into(const CompressionMeta& meta, std::string_view data, ByteBuffer& out) const;
  // The compressor that `compress` would use for this data.
  virtual const Compressor& decide(std::string_view data) const {
    (void)data;
    return *this;
  }

  // (type byte, level) of a stored chunk's ("ctype", "clevel"); throws std::invalid_argument
  // for an unknown type byte.
  static std::pair<uint8_t, int> detect(int ctype, int clevel);
  // (type byte, level) from the start of version-1 data (headerless legacy zlib included).
  static std::pair<uint8_t, int> detect_legacy(std::string_view data);
  // The compressor that reads data stored with this metadata ("ctype", "clevel"); throws
  // std::invalid_argument for an unknown type byte.
  static std::unique_ptr<Compressor> for_metadata(const CompressionMeta& meta, bool legacy_mode = false);
  // The legacy-mode compressor that reads this version-1 data (headerless zlib included).
  static std::unique_ptr<Compressor> for_legacy_data(std::string_view data);
  // A compressor of that type and level (level NO_LEVEL or -1: the default).
  static std::unique_ptr<Compressor> create(uint8_t ctype, int level, bool legacy_mode = false);

  // The raw algorithm, without header or metadata. Decompression writes at most `cap`
  // bytes; with `exact` the output must be exactly `cap` bytes.
  virtual std::string raw_compress(std::string_view data) const;
  virtual std::string raw_decompress(std::string_view data, size_t cap, bool exact) const;
  // The exact raw decoder: `data` must give exactly `n` bytes, written at `out`.
  virtual void raw_decompress_exact(std::string_view data, char* out, size_t n) const;

 protected:
  Compressor(int level, bool legacy) : level_(level), legacy_(legacy) {}
  std::string header() const;

  int level_;
  bool legacy_;
};

// A compressor by name ("none", "lz4", "zstd", "zlib", "lzma"); level -1 is the default.
std::unique_ptr<Compressor> get_compressor(std::string_view name, bool legacy_mode = false, int level = -1);

// The shared LZ4 compressor, the default of the object codec.
const Compressor& LZ4_COMPRESSOR();

// Headerless legacy zlib data of version-1 repositories.
struct ZLIB_legacy {
  static bool detect(std::string_view data);
};

// "auto,SPEC": an LZ4 trial per chunk; data that LZ4 cannot shrink is stored uncompressed,
// the rest with the configured compressor.
class Auto : public Compressor {
 public:
  explicit Auto(std::unique_ptr<Compressor> inner);
  uint8_t id() const override { return inner_->id(); }
  std::string_view name() const override { return "auto"; }
  const Compressor& compressor() const { return *inner_; }
  std::string compress(CompressionMeta& meta, std::string_view data) const override;
  std::string decompress(CompressionMeta* meta, std::string_view data) const override;
  void decompress_into(const CompressionMeta& meta, std::string_view data, ByteBuffer& out) const override;
  const Compressor& decide(std::string_view data) const override;

 private:
  std::unique_ptr<Compressor> inner_;
  std::unique_ptr<Compressor> none_;
};

// "obfuscate,SETTING,SPEC": zero padding of random length after the inner output.
class ObfuscateSize : public Compressor {
 public:
  ObfuscateSize(int setting, std::unique_ptr<Compressor> inner, bool legacy_mode = false);
  uint8_t id() const override { return ID_OBFUSCATE; }
  std::string_view name() const override { return "obfuscate"; }
  const Compressor& compressor() const { return *inner_; }
  std::string compress(CompressionMeta& meta, std::string_view data) const override;
  std::string decompress(CompressionMeta* meta, std::string_view data) const override;
  void decompress_into(const CompressionMeta& meta, std::string_view data, ByteBuffer& out) const override;
  const Compressor& decide(std::string_view data) const override { return inner_->decide(data); }
  // A random padding length for `compressed_len` bytes of inner output.
  size_t padding_length(size_t compressed_len) const;

 private:
  std::unique_ptr<Compressor> inner_;
};

// A parsed --compression text. Throws std::invalid_argument with a user message.
class CompressionSpec {
 public:
  explicit CompressionSpec(std::string_view text);
  std::string_view name() const { return name_; }
  std::optional<int> level() const { return level_; }
  // A new compressor object as the text describes.
  std::unique_ptr<Compressor> compressor(bool legacy_mode = false) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string name_;
  std::optional<int> level_;
  std::optional<int> obfuscate_;
  std::unique_ptr<CompressionSpec> inner_;
};

// The report form of a stored chunk's compression: "obfuscate,3,zstd,10", "lz4", "zlib,6".
std::string compression_report_name(int ctype, int clevel, std::optional<int> olevel);

// Compressor name for a type byte ("none", "lz4", ...), or "unknown".
std::string_view compressor_name(int ctype);

}  // namespace zelk
