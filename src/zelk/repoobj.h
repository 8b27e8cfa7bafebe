// The object codec: every stored object is a 2-byte little-endian length, the key's
// envelope of the metadata map, then the key's envelope of the compressed data.
// RepoObj1 reads and writes the single-envelope layout of version-1 repositories.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelk/compress.h"
#include "zelk/crypto/key.h"
#include "zelk/helpers/msgpack.h"

namespace zelk {

class RepositoryInterface;

// The compression fields of a metadata map, and back.
CompressionMeta compression_meta_from(const StableDict& meta);
void compression_meta_into(StableDict& meta, const CompressionMeta& c);

class RepoObj {
 public:
  explicit RepoObj(Key* key);
  virtual ~RepoObj() = default;

  // The data envelope: everything after the 2 + L bytes (IntegrityError when short).
  static std::string_view extract_crypted_data(std::string_view data);
  std::string id_hash(std::string_view data) const { return key->id_hash(data); }

  // The stored bytes of plaintext `data` under object id `id`. With compress false,
  // `data` is already compressed and size, ctype and clevel must be given.
  virtual std::string format(std::string_view id, StableDict meta, std::string_view data, bool compress = true,
                             std::optional<int64_t> size = {}, std::optional<int> ctype = {},
                             std::optional<int> clevel = {});
  // format() with the envelopes made by `enc` (another thread's encryptor): the same
  // bytes but for the IVs. Changes nothing here, so threads may call it side by side.
  std::string format(KeyEncryptor& enc, std::string_view id, StableDict meta, std::string_view data,
                     bool compress = true, std::optional<int64_t> size = {}, std::optional<int> ctype = {},
                     std::optional<int> clevel = {}) const;
  // The metadata map from the whole object or its first 2 + L bytes.
  virtual StableDict parse_meta(std::string_view id, std::string_view cdata) const;
  // (metadata, data): the verified plaintext, or with decompress false the stored compressed data.
  virtual std::pair<StableDict, std::string> parse(std::string_view id, std::string_view cdata,
                                                   bool decompress = true) const;
  // The verified plaintext alone, into `out`: no buffer on the way is zeroed first, so that
  // extraction does not write every byte twice. Safe beside other parses on other threads.
  virtual void parse_data_into(std::string_view id, std::string_view cdata, ByteBuffer& out) const;

  Key* key;
  std::shared_ptr<const Compressor> compressor;
};

class RepoObj1 : public RepoObj {
 public:
  explicit RepoObj1(Key* key);
  static std::string_view extract_crypted_data(std::string_view data) { return data; }
  std::string format(std::string_view id, StableDict meta, std::string_view data, bool compress = true,
                     std::optional<int64_t> size = {}, std::optional<int> ctype = {},
                     std::optional<int> clevel = {}) override;
  StableDict parse_meta(std::string_view id, std::string_view cdata) const override;
  std::pair<StableDict, std::string> parse(std::string_view id, std::string_view cdata,
                                           bool decompress = true) const override;
  void parse_data_into(std::string_view id, std::string_view cdata, ByteBuffer& out) const override;
};

// key_factory with the current codec's layout.
std::unique_ptr<Key> key_factory(KeyRepository* repository, std::string_view manifest_chunk);
// The key class of the stored manifest, which names where the key is now; null when the
// repository has no manifest or it cannot be read. Throws other store failures.
const KeyClass* manifest_key_class(RepositoryInterface& repository);
// The key of a repository from any stored object, which may predate a move of the key between
// key file and repository: the manifest's class is tried first (key_factory_any_storage).
std::unique_ptr<Key> key_factory_any_object(RepositoryInterface& repository, std::string_view cdata);

}  // namespace zelk
