/*
 * Exercises the object codec and the manifest authentication of Key with real ciphers and
 * compressors; only the nonce store and the key repository are faked. Most tests build a key with
 * make_key, format an object, read it back through the parse methods and then alter or shorten it
 * to see that reading refuses it. The nonce manager and fake repository are plain locals that a
 * key only points to, so they are declared before the key.
 */
#include "zelk/repoobj.h"

#include <gtest/gtest.h>

#include "zelk/constants.h"
#include "zelk/logger.h"

namespace zelk {
namespace {

// Grants whatever IV is asked for and records nothing, so a fresh key counts from zero.
// AeadMetadataIvFollowsData relies on that.
struct NoopNonces : NonceReservation {
  uint64_t ensure_reservation(uint64_t iv, uint64_t) override { return iv; }
};

// Gives the key a fixed repository id and location. It stores no key: loading returns an empty
// string and saving drops its argument.
struct FakeRepo : KeyRepository {
  std::string repository_id() const override { return std::string(32, 'r'); }
  std::string location_text() const override { return "/repo"; }
  std::string key_filename() const override { return "repo"; }
  std::string load_key() override { return {}; }
  void save_key(std::string_view) override {}
};

// Runs during static initialisation, so logging is configured before gtest starts the first test.
const bool logging_ready = [] {
  setup_logging(LoggingOptions{});
  return true;
}();

// Only classes with key material get random keys; init_ciphers comes after that, since it works
// from the material. The key keeps the bare pointer n, which must outlive it.
std::unique_ptr<Key> make_key(const KeyClass& cls, NonceReservation* n) {
  auto k = std::make_unique<Key>(cls, nullptr);
  if (cls.has_key_material()) k->init_from_random_data();
  k->init_ciphers();
  k->set_nonce_manager(n);
  return k;
}

std::vector<const KeyClass*> all_classes() {
  auto v = AVAILABLE_KEY_TYPES();
  for (auto* c : LEGACY_KEY_TYPES()) v.push_back(c);
  return v;
}

// As 7 and 13 share no factor, the text cycles through 13 letters: i = 0, 1, 2 give 'a', 'h', 'b'.
// The 20000 bytes are therefore very compressible.
std::string payload() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += static_cast<char>('a' + (i * 7) % 13);
  return s;
}

TEST(RepoObj, RoundTripEveryModeAndCompression) {
  NoopNonces n;
  ByteBuffer reused;  // left longer, and holding other bytes, by every round before
  reused.assign(std::string(50000, 'q'));
  for (const KeyClass* cls : all_classes()) {
    for (const char* spec : {"none", "lz4", "zstd,3", "zlib", "lzma,1", "auto,zstd", "obfuscate,112,lz4"}) {
      auto key = make_key(*cls, &n);
      RepoObj ro(key.get());
      ro.compressor = CompressionSpec(spec).compressor();
      std::string data = payload();
      std::string id = ro.id_hash(data);
      std::string obj = ro.format(id, StableDict(), data);
      auto [meta, back] = ro.parse(id, obj);
      EXPECT_EQ(back, data) << cls->class_name << " " << spec;
      ro.parse_data_into(id, obj, reused);
      EXPECT_EQ(reused.view(), data) << cls->class_name << " " << spec;
      EXPECT_EQ(meta.at(Value("size")).as_int(), static_cast<int64_t>(data.size()));
      // Metadata alone from the first 2 + L bytes.
      size_t l = static_cast<unsigned char>(obj[0]) | (static_cast<unsigned char>(obj[1]) << 8);
      EXPECT_EQ(ro.parse_meta(id, obj.substr(0, 2 + l)), meta);
      // The first byte of an envelope names the key type, which is how a key class is recognised
      // from stored data alone.
      EXPECT_EQ(static_cast<uint8_t>(RepoObj::extract_crypted_data(obj)[0]), cls->TYPE);
      auto [rawmeta, raw] = ro.parse(id, obj, false);
      EXPECT_EQ(static_cast<int64_t>(raw.size()), meta.at(Value("csize")).as_int());
      // Read under another id: fails at decryption (AEAD) or at the id check.
      EXPECT_THROW(ro.parse(std::string(32, '\x01'), obj), IntegrityError) << cls->class_name;
      EXPECT_THROW(ro.parse_data_into(std::string(32, '\x01'), obj, reused), IntegrityError) << cls->class_name;
    }
  }
}

// Bytes 2 to 7 of each envelope are read as the IV. The data's is 0 and the metadata's 1, although
// the metadata comes first in the object: the data is encrypted first.
TEST(RepoObj, AeadMetadataIvFollowsData) {
  NoopNonces n;
  auto key = make_key(CHPORepoKey, &n);
  RepoObj ro(key.get());
  std::string id(32, 'x');
  std::string obj = ro.format(id, StableDict(), "hello");
  size_t l = static_cast<unsigned char>(obj[0]) | (static_cast<unsigned char>(obj[1]) << 8);
  std::string meta_env = obj.substr(2, l), data_env = obj.substr(2 + l);
  EXPECT_EQ(low_level::bytes_to_long(data_env.substr(2, 6)), 0u);
  EXPECT_EQ(low_level::bytes_to_long(meta_env.substr(2, 6)), 1u);
}

// Stores ten bytes as if already compressed. The caller's psize of 7 comes back unchanged, csize
// is taken from the data and size is the 100 passed in; leaving out size, ctype and clevel must
// fail.
TEST(RepoObj, PreCompressedAndMetaPassThrough) {
  NoopNonces n;
  auto key = make_key(PlaintextKey, &n);
  RepoObj ro(key.get());
  StableDict meta;
  meta.set(Value("psize"), Value(7));
  std::string stored(10, 'c');
  std::string obj = ro.format(std::string(32, 'i'), meta, stored, false, 100, Compressor::ID_LZ4, 255);
  StableDict m = ro.parse_meta(std::string(32, 'i'), obj);
  EXPECT_EQ(m.at(Value("psize")).as_int(), 7);
  EXPECT_EQ(m.at(Value("csize")).as_int(), 10);
  EXPECT_EQ(m.at(Value("size")).as_int(), 100);
  EXPECT_THROW(ro.format(std::string(32, 'i'), StableDict(), stored, false), InternalError);
}

// Flips one bit in every 13th byte. Either result is accepted, an exception or the right data, as
// a flip may hit a metadata field that decoding does not use. Wrong data is the failure.
TEST(RepoObj, DamagedObjectsNeverReturnWrongData) {
  NoopNonces n;
  for (const KeyClass* cls : {&PlaintextKey, &AuthenticatedKey, &AESOCBRepoKey}) {
    auto key = make_key(*cls, &n);
    RepoObj ro(key.get());
    std::string data = payload();
    std::string id = ro.id_hash(data);
    std::string obj = ro.format(id, StableDict(), data);
    for (size_t i = 0; i < obj.size(); i += 13) {
      std::string bad = obj;
      bad[i] ^= 0x20;
      try {
        auto [m, d] = ro.parse(id, bad);
        EXPECT_EQ(d, data) << cls->class_name << " returned wrong data for flip at " << i;
      } catch (const CryptoIntegrityError&) {
      }
      try {
        ByteBuffer out;
        ro.parse_data_into(id, bad, out);
        EXPECT_EQ(out.view(), data) << cls->class_name << " returned wrong data for flip at " << i;
      } catch (const CryptoIntegrityError&) {
      }
    }
    EXPECT_THROW(ro.parse(id, obj.substr(0, 1)), IntegrityError);
    std::string liar = obj;
    // The high byte 0x7f makes the length at least 32512, more than this whole object holds.
    liar[1] = '\x7f';  // length prefix beyond the end
    EXPECT_THROW(ro.parse(id, liar), IntegrityError);
  }
}

// In version 1 the whole object is the envelope, so extract_crypted_data returns it unchanged, and
// there is no metadata to parse separately.
TEST(RepoObj1, LegacyLayout) {
  NoopNonces n;
  auto key = make_key(RepoKey, &n);
  RepoObj1 ro(key.get());
  std::string data = payload();
  std::string id = ro.id_hash(data);
  std::string obj = ro.format(id, StableDict(), data);
  EXPECT_EQ(RepoObj1::extract_crypted_data(obj), obj);
  EXPECT_EQ(ro.parse(id, obj).second, data);
  ByteBuffer out;
  ro.parse_data_into(id, obj, out);
  EXPECT_EQ(out.view(), data);
  auto [meta, raw] = ro.parse(id, obj, false);
  EXPECT_EQ(meta.at(Value("ctype")).as_int(), Compressor::ID_LZ4);
  EXPECT_EQ(static_cast<uint8_t>(raw[0]), Compressor::ID_LZ4);  // header kept
  EXPECT_THROW(ro.parse_meta(id, obj), InternalError);
}

TEST(Tam, ManifestVerifiesAndTamperFails) {
  NoopNonces n;
  FakeRepo repo;
  for (const KeyClass* cls : {&PlaintextKey, &AESOCBRepoKey, &Blake2CHPOKeyfileKey}) {
    auto key = make_key(*cls, &n);
    key->repository = &repo;
    StableDict m;
    m.set(Value("version"), Value(1));
    m.set(Value("archives"), Value(Value::Map{{Value("a1"), Value(Bytes(std::string(32, 'A')))}}));
    std::string packed = key->pack_and_authenticate_metadata(m);
    auto [back, verified] = key->unpack_and_verify_manifest(packed);
    EXPECT_TRUE(verified) << cls->class_name;
    EXPECT_EQ(back, m);
    // The archive id of 32 equal letters is easy to find in the packed bytes. Changing one bit in
    // it keeps the msgpack valid, so only the authentication can notice.
    size_t pos = packed.find(std::string(32, 'A'));
    ASSERT_NE(pos, std::string::npos);
    std::string bad = packed;
    bad[pos + 3] ^= 1;
    EXPECT_THROW(key->unpack_and_verify_manifest(bad), TAMInvalid);
    // The archive context never verifies as a manifest.
    std::string arch = key->pack_and_authenticate_metadata(m, TAM_CONTEXT_ARCHIVE);
    EXPECT_THROW(key->unpack_and_verify_manifest(arch), TAMInvalid);
  }
}

// Goes through the failures in order of strictness: no "tam" at all, then an unknown suite, then
// the same inputs with tam_required off, where they load but are reported as not verified.
TEST(Tam, RequiredUnsupportedAndEnvelope) {
  NoopNonces n;
  FakeRepo repo;
  auto key = make_key(AESOCBRepoKey, &n);
  key->repository = &repo;
  StableDict m;
  m.set(Value("version"), Value(1));
  std::string plain = packb(m.to_value());
  EXPECT_THROW(key->unpack_and_verify_manifest(plain), TAMRequiredError);
  StableDict odd = m;
  odd.set(Value("tam"), Value(Value::Map{{Value("type"), Value("XYZ")}}));
  try {
    key->unpack_and_verify_manifest(packb(odd.to_value()));
    FAIL();
  } catch (const TAMUnsupportedSuiteError& e) {
    EXPECT_EQ(e.get_message(), "Could not verify manifest: Unsupported suite 'XYZ'; a newer version is needed.");
    EXPECT_FALSE(e.traceback());
  }
  key->tam_required = false;
  EXPECT_FALSE(key->unpack_and_verify_manifest(plain).second);
  EXPECT_FALSE(key->unpack_and_verify_manifest(packb(odd.to_value())).second);
  // A "tam" that is not a map is malformed rather than absent, so it fails even though
  // tam_required is off by now.
  StableDict notmap = m;
  notmap.set(Value("tam"), Value(3));
  EXPECT_THROW(key->unpack_and_verify_manifest(packb(notmap.to_value())), TAMInvalid);
  // 0xc1 is the one byte value that msgpack leaves unused, so this cannot be read as a manifest.
  EXPECT_THROW(key->unpack_and_verify_manifest("\xc1\xc1\xc1\xc1xxxx"), UnsupportedManifestError);
  EXPECT_EQ(TAMInvalid().get_message(), "Data integrity error: Manifest authentication did not verify");
}

}  // namespace
}  // namespace zelk
