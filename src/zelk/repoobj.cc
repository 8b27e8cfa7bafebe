/*
 * Turns plaintext into the stored bytes of an object and back. format_object compresses the data,
 * records size and compressor in the metadata map, packs the map and puts both envelopes behind
 * the length prefix; both RepoObj::format overloads go through it. Reading runs the other way:
 * parse_meta decrypts the map, whose fields then choose the decompressor and bound the payload
 * before the plaintext is checked against its id. The version-1 codec overrides these steps, since
 * its object is one envelope without metadata. The functions at the end find the key that fits a
 * repository from a stored object.
 */
#include "zelk/repoobj.h"

#include <cstring>

#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/helpers/profiler.h"
#include "zelk/repository.h"
#include "zelk/repository_interface.h"

namespace zelk {

namespace {

// An absent field gives the default, but a field of another type is an error: metadata that
// decrypted well and still holds a non-integer must not pass as "not given".
int64_t meta_int(const StableDict& m, const char* k, int64_t dflt) {
  const Value* v = m.find(Value(k));
  if (!v) return dflt;
  if (!v->is_int()) throw IntegrityError(std::string("object metadata: ") + k + " is not an integer");
  return v->as_int();
}

// Bounds what unpacking may consume. The 16-bit length prefix already limits a metadata envelope
// to 65535 bytes, so the 65600 allowed here do not cut off a map that format_object could write.
UnpackOptions meta_unpack_options() {
  UnpackOptions o;
  o.max_buffer_size = 65536 + 64;
  o.max_depth = 8;
  o.stable_maps = true;
  return o;
}

}  // namespace

// Absent required fields become -1, a value no real size has, so a later comparison with the data
// fails. The optional psize and olevel stay unset instead, and compression_meta_into then leaves
// them out again.
CompressionMeta compression_meta_from(const StableDict& meta) {
  CompressionMeta c;
  c.size = meta_int(meta, "size", -1);
  c.csize = meta_int(meta, "csize", -1);
  c.ctype = static_cast<int>(meta_int(meta, "ctype", -1));
  c.clevel = static_cast<int>(meta_int(meta, "clevel", -1));
  if (meta.contains(Value("psize"))) c.psize = meta_int(meta, "psize", 0);
  if (meta.contains(Value("olevel"))) c.olevel = static_cast<int>(meta_int(meta, "olevel", -1));
  return c;
}

void compression_meta_into(StableDict& meta, const CompressionMeta& c) {
  meta.set(Value("size"), Value(c.size));
  meta.set(Value("csize"), Value(c.csize));
  meta.set(Value("ctype"), Value(c.ctype));
  meta.set(Value("clevel"), Value(c.clevel));
  if (c.psize) meta.set(Value("psize"), Value(*c.psize));
  if (c.olevel) meta.set(Value("olevel"), Value(*c.olevel));
}

// The default compressor is a shared object that this codec does not own, hence the deleter that
// does nothing. A plain shared_ptr would delete it together with the first RepoObj.
RepoObj::RepoObj(Key* k) : key(k), compressor(std::shared_ptr<const Compressor>(&LZ4_COMPRESSOR(), [](const Compressor*) {})) {}

std::string_view RepoObj::extract_crypted_data(std::string_view data) {
  if (data.size() < 2) throw IntegrityError("object too short for its metadata length");
  // Low byte first: the bytes 0x2c 0x01 give 0x2c | 0x01 << 8 = 300. The casts to unsigned char
  // keep a byte of 0x80 or more from being sign-extended into a huge length.
  size_t l = static_cast<unsigned char>(data[0]) | (static_cast<size_t>(static_cast<unsigned char>(data[1])) << 8);
  // The sum cannot overflow, as the length is at most 65535. Equality passes and gives an empty
  // data envelope, which is what an object cut to its first 2 + L bytes looks like.
  if (2 + l > data.size()) throw IntegrityError("object metadata length points past the end of the object");
  return data.substr(2 + l);
}

namespace {

// The two-envelope object; `encrypt_object` makes both envelopes of `key`'s kind (the data's
// with the lower IV, the metadata's with the next).
template <class EncryptObject>
std::string format_object(const Compressor& compressor, const Key& key, EncryptObject&& encrypt_object,
                          std::string_view id, StableDict meta, std::string_view data, bool compress,
                          std::optional<int64_t> size, std::optional<int> ctype, std::optional<int> clevel) {
  std::string compressed;
  std::string_view cdata;
  // Starts from the caller's map, so that fields such as psize survive when already compressed
  // data is stored again.
  CompressionMeta c = compression_meta_from(meta);
  if (compress) {
    ZELK_CHECK(!size || *size == static_cast<int64_t>(data.size()), "size given with compress must match the data");
    compressed = compressor.compress(c, data);
    cdata = compressed;
  } else {
    // The plaintext is not at hand in this branch, so its size and the compressor cannot be
    // derived and have to come from the caller. Only csize is taken from the data itself.
    ZELK_CHECK(size && ctype && clevel, "format without compression needs size, ctype and clevel");
    c.size = *size;
    c.ctype = *ctype;
    c.clevel = *clevel;
    c.csize = static_cast<int64_t>(data.size());
    cdata = data;
  }
  compression_meta_into(meta, c);
  const std::string packed_meta = packb(meta.to_value());
  // This length must be known before anything is encrypted, because the data's envelope is
  // appended right behind the space it reserves. The check after encryption catches a prediction
  // that was wrong.
  const size_t meta_len = key.envelope_size(packed_meta.size());
  // The length prefix has two bytes, so a longer envelope could not be described.
  ZELK_CHECK(meta_len <= 0xffff, "metadata envelope too large");
  // The data's envelope is made in place behind room for the metadata's, so that an object
  // in flight is held once rather than three times.
  std::string out;
  out.reserve(2 + meta_len + key.envelope_size(cdata.size()));
  out.resize(2 + meta_len);
  out[0] = static_cast<char>(meta_len & 0xff);
  out[1] = static_cast<char>(meta_len >> 8);
  std::string meta_env;
  encrypt_object(id, cdata, out, packed_meta, meta_env);
  // Frees the compressed copy as soon as its envelope exists. When compress was set, cdata viewed
  // this string and must not be used from here on.
  std::string().swap(compressed);
  ZELK_CHECK(meta_env.size() == meta_len, "metadata envelope length");
  std::memcpy(out.data() + 2, meta_env.data(), meta_len);
  return out;
}

}  // namespace

std::string RepoObj::format(std::string_view id, StableDict meta, std::string_view data, bool compress,
                            std::optional<int64_t> size, std::optional<int> ctype, std::optional<int> clevel) {
  ZELK_PROFILE_SCOPE("repoobj.format");
  ZELK_CHECK(key, "codec without key");
  return format_object(
      *compressor, *key,
      [this](std::string_view i, std::string_view d, std::string& o, std::string_view m, std::string& mo) {
        key->encrypt_object_append(i, d, o, m, mo);
      },
      id,
      std::move(meta), data, compress, size, ctype, clevel);
}

std::string RepoObj::format(KeyEncryptor& enc, std::string_view id, StableDict meta, std::string_view data,
                            bool compress, std::optional<int64_t> size, std::optional<int> ctype,
                            std::optional<int> clevel) const {
  ZELK_PROFILE_SCOPE("repoobj.format");
  return format_object(
      *compressor, *key,
      [&enc](std::string_view i, std::string_view d, std::string& o, std::string_view m, std::string& mo) {
        enc.encrypt_object_append(i, d, o, m, mo);
      },
      id,
      std::move(meta), data, compress, size, ctype, clevel);
}

StableDict RepoObj::parse_meta(std::string_view id, std::string_view cdata) const {
  if (cdata.size() < 2) throw IntegrityError("object too short for its metadata length");
  size_t l = static_cast<unsigned char>(cdata[0]) | (static_cast<size_t>(static_cast<unsigned char>(cdata[1])) << 8);
  if (2 + l > cdata.size()) throw IntegrityError("object metadata length points past the end of the object");
  std::string buf;
  // The result may be a view into buf, so buf has to live until unpacking is done.
  std::string_view packed = key->decrypt(id, cdata.substr(2, l), buf);
  Value v;
  try {
    v = unpackb(packed, meta_unpack_options());
  } catch (const UnpackException& e) {
    throw IntegrityError("object metadata does not unpack: " + e.get_message());
  }
  if (v.kind() != Value::Kind::Map) throw IntegrityError("object metadata is not a map");
  return StableDict(v.as_map());
}

namespace {

// The compressed data that `meta` describes (padding cut off), checked against it.
std::string_view compressed_payload(std::string_view decrypted, const CompressionMeta& c) {
  // Also rejects metadata without a csize: the -1 set for an absent field equals no real length.
  if (c.csize != static_cast<int64_t>(decrypted.size())) throw IntegrityError("object csize does not match its data");
  // Without a psize the whole data is payload. With csize 1000 and psize 700 the first 700 bytes
  // are returned and 300 bytes of padding are dropped.
  int64_t psize = c.psize.value_or(c.csize);
  if (psize < 0 || psize > c.csize) throw IntegrityError("object psize exceeds its csize");
  return decrypted.substr(0, static_cast<size_t>(psize));
}

// An unknown compressor in the metadata is a property of the stored object, so the library-style
// invalid_argument is turned into the error that callers of parse expect.
std::unique_ptr<Compressor> decompressor_for(const CompressionMeta& c) {
  try {
    return Compressor::for_metadata(c);
  } catch (const std::invalid_argument& e) {
    throw DecompressionError(e.what());
  }
}

}  // namespace

std::pair<StableDict, std::string> RepoObj::parse(std::string_view id, std::string_view cdata, bool decompress) const {
  ZELK_PROFILE_SCOPE("repoobj.parse");
  StableDict meta = parse_meta(id, cdata);
  std::string_view env = extract_crypted_data(cdata);
  std::string buf;
  std::string_view compressed = key->decrypt(id, env, buf);
  // Returns early without the id check, since the id is computed over plaintext. The data still
  // contains any padding, so that its length agrees with csize.
  if (!decompress) return {std::move(meta), std::string(compressed)};
  CompressionMeta c = compression_meta_from(meta);
  std::string data = decompressor_for(c)->decompress(&c, compressed_payload(compressed, c));
  key->assert_id(id, data);
  return {std::move(meta), std::move(data)};
}

void RepoObj::parse_data_into(std::string_view id, std::string_view cdata, ByteBuffer& out) const {
  ZELK_PROFILE_SCOPE("repoobj.parse");
  StableDict meta = parse_meta(id, cdata);
  ByteBuffer buf;
  std::string_view compressed = key->decrypt(id, extract_crypted_data(cdata), buf);
  CompressionMeta c = compression_meta_from(meta);
  decompressor_for(c)->decompress_into(c, compressed_payload(compressed, c), out);
  // The check needs the finished plaintext, so out is already filled when it throws. A caller must
  // ignore its contents after an exception.
  key->assert_id(id, out.view());
}

RepoObj1::RepoObj1(Key* k) : RepoObj(k) {
  compressor = std::shared_ptr<const Compressor>(get_compressor("lz4", true).release());
}

// The layout has no room for metadata, so the CompressionMeta filled during compression is dropped
// and ctype and clevel are ignored. A size is demanded for uncompressed calls but not stored.
std::string RepoObj1::format(std::string_view id, StableDict meta, std::string_view data, bool compress,
                             std::optional<int64_t> size, std::optional<int>, std::optional<int>) {
  ZELK_CHECK(meta.empty(), "version-1 objects carry no metadata");
  if (compress) {
    CompressionMeta c;
    std::string compressed = compressor->compress(c, data);
    return key->encrypt(id, compressed);
  }
  ZELK_CHECK(size.has_value(), "format without compression needs the size");
  return key->encrypt(id, data);
}

void RepoObj1::parse_data_into(std::string_view id, std::string_view cdata, ByteBuffer& out) const {
  out.assign(parse(id, cdata).second);
}

StableDict RepoObj1::parse_meta(std::string_view, std::string_view) const {
  throw InternalError("parse_meta is not available for RepoObj1");
}

// Without metadata the compressor is recognised from the compressed data itself. This happens even
// when decompress is false, because ctype and clevel in the returned map come from the compressor
// found.
std::pair<StableDict, std::string> RepoObj1::parse(std::string_view id, std::string_view cdata, bool decompress) const {
  std::string compressed = key->decrypt(id, cdata);
  std::unique_ptr<Compressor> comp;
  try {
    comp = Compressor::for_legacy_data(compressed);
  } catch (const std::invalid_argument& e) {
    throw DecompressionError(e.what());
  }
  if (decompress) {
    std::string data = comp->decompress(nullptr, compressed);
    key->assert_id(id, data);
    return {StableDict(), std::move(data)};
  }
  StableDict meta;
  meta.set(Value("ctype"), Value(static_cast<int>(comp->id())));
  meta.set(Value("clevel"), Value(comp->level()));
  meta.set(Value("csize"), Value(static_cast<int64_t>(compressed.size())));
  return {std::move(meta), std::move(compressed)};
}

std::unique_ptr<Key> key_factory(KeyRepository* repository, std::string_view manifest_chunk) {
  return key_factory(repository, manifest_chunk, [](std::string_view d) { return RepoObj::extract_crypted_data(d); });
}

// Three failures count as "no usable manifest" and give null: an unknown key type, a damaged
// object and an absent one. Other exceptions pass through, so an unreachable store is not mistaken
// for an empty one.
const KeyClass* manifest_key_class(RepositoryInterface& repository) {
  try {
    std::string cdata = repository.get(MANIFEST_ID());
    std::string_view data = RepoObj::extract_crypted_data(cdata);
    return data.empty() ? nullptr : &identify_key(data);
  } catch (const UnsupportedPayloadError&) {
  } catch (const IntegrityError&) {
  } catch (const Repository::ObjectNotFound&) {
  }
  return nullptr;
}

// An object shorter than its own length prefix claims ends in IntegrityError here, whereas the
// same trouble in the manifest only removes the hint about the key class.
std::unique_ptr<Key> key_factory_any_object(RepositoryInterface& repository, std::string_view cdata) {
  return key_factory_any_storage(&repository, RepoObj::extract_crypted_data(cdata), manifest_key_class(repository));
}

}  // namespace zelk
