/*
 * Turns data into typed envelopes and back, computes keyed ids, and tags and verifies manifest
 * metadata. An envelope's first byte is its type; the KeyClass table ties it to a storage, id
 * hash, envelope form and cipher suite, and Key switches on those fields instead of using
 * subclasses. Key material has to be set first and init_ciphers called next, before counter-mode
 * or AEAD encryption can run. A Key and the encryptors it makes share one AEAD session, with its
 * key and IV counter, while AEAD decryption derives the session key again from the envelope's
 * header and so needs only crypt_key.
 */
#include "zelk/crypto/key.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "zelk/constants.h"
#include "zelk/crypto/nonces.h"
#include "zelk/helpers/profiler.h"
#include "zelk/helpers/task_pool.h"
#include "zelk/logger.h"

namespace zelk {

namespace {

using E = EnvelopeKind;
using H = IdHashKind;
using S = SuiteKind;
using St = KeyBlobStorage;

// Lower-case hex, high nibble first: byte 0xAF becomes "af". The loop variable is unsigned because
// a negative char would index outside the digit table.
std::string hex_of(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string chunk_label(std::string_view id) { return id.empty() ? "(unknown)" : hex_of(id); }

// The first of `count` consecutive IVs, taken from the session's counter at once, so that no
// other thread's envelope comes between them; one past the limit is never used.
uint64_t take_ivs(AeadSession& session, uint64_t count) {
  // Relaxed order is enough: callers need distinct numbers from the counter, not any ordering of
  // other memory.
  uint64_t iv = session.next_iv.fetch_add(count, std::memory_order_relaxed);
  // Checks the last IV of the run, not the first. With count 2, a first IV of AEAD_MAX_IV - 1
  // still passes and uses up the limit exactly. The counter stays advanced after a throw, so later
  // calls fail as well.
  if (iv > AEAD_MAX_IV - (count - 1)) throw IntegrityError("IV overflow, should never happen.");
  return iv;
}

// One AEAD envelope with message IV `iv`: header (type, 0, 6-byte IV, session id), tag, ciphertext.
void aead_envelope_append(low_level::AeadSuite& suite, AeadSession& session, uint8_t type, std::string_view id,
                          std::string_view data, uint64_t iv, std::string& out) {
  // The 32 bytes are 1 type, 1 zero, 6 IV and 24 session id. decrypt_to reads the IV at offset 2
  // and the session id at offset 8, and the suites are built with the same length of 32, so these
  // have to change together.
  char header[32] = {};
  header[0] = static_cast<char>(type);
  // Most significant byte first: IV 258 is stored as 00 00 00 00 01 02.
  for (int i = 0; i < 6; ++i) header[2 + i] = static_cast<char>((iv >> (8 * (5 - i))) & 0xff);
  std::memcpy(header + 8, session.sessionid.data(), 24);
  // The chunk id goes in as additional authenticated data. It is not stored in the envelope, so
  // decryption has to be given the same id or authentication fails.
  suite.encrypt_append(out, data, std::string_view(header, sizeof header), iv, id);
}

void aead_envelope_append(low_level::AeadSuite& suite, AeadSession& session, uint8_t type, std::string_view id,
                          std::string_view data, std::string& out) {
  aead_envelope_append(suite, session, type, id, data, take_ivs(session, 1), out);
}

// The data's envelope with IV n, then the metadata's with n + 1.
void aead_object_append(low_level::AeadSuite& suite, AeadSession& session, uint8_t type, std::string_view id,
                        std::string_view data, std::string& data_out, std::string_view meta, std::string& meta_out) {
  // Both IVs come from one reservation, so the metadata's is the data's plus one even while other
  // threads encrypt in the same session.
  const uint64_t iv = take_ivs(session, 2);
  aead_envelope_append(suite, session, type, id, data, iv, data_out);
  aead_envelope_append(suite, session, type, id, meta, iv + 1, meta_out);
}

// Appends and keeps what `out` already holds: with 10 bytes there and 5 of data, room for 16 is
// reserved.
void type_byte_envelope_append(uint8_t type, std::string_view data, std::string& out) {
  out.reserve(out.size() + 1 + data.size());
  out.push_back(static_cast<char>(type));
  out.append(data);
}

// Session-key labels: fixed texts that name the suite, so the two AEAD suites never
// derive the same session key from one crypt_key and session id.
constexpr std::string_view kLabelOCB = "zelk-session-key-AES256_OCB";
// Both labels feed the key derivation in get_session_key. Changing a character of either gives
// other session keys, and envelopes already written with that suite would no longer decrypt.
constexpr std::string_view kLabelCHPO = "zelk-session-key-CHACHA20_POLY1305";

// Metadata tag: label, and the fixed placeholder that stands for the tag while it is computed.
constexpr std::string_view kTamLabel = "zelk-metadata-authentication-";
// 64 bytes, the length of an HMAC-SHA512 tag, so that putting the real tag in its place leaves the
// packed length and all offsets unchanged.
const std::string& tam_placeholder() {
  static const std::string p(64, '\0');
  return p;
}

std::string hmac_sha512(std::string_view key, std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 64;
  if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), reinterpret_cast<unsigned char*>(out.data()), &len))
    throw InternalError("HMAC-SHA512 failed");
  return out;
}

}  // namespace

bool KeyClass::accepts(uint8_t t) const {
  for (uint8_t a : TYPES_ACCEPTABLE)
    if (a == t) return true;
  return false;
}

// clang-format off
const KeyClass PlaintextKey{"PlaintextKey", 0x02, {0x02}, "plaintext", "none", St::NO_STORAGE, H::SHA256, E::TypeByte, S::None, false, false};
// The type-byte classes store data unencrypted behind one byte. This one and the next still have
// key material, which goes into the chunk ids and the metadata tag.
const KeyClass AuthenticatedKey{"AuthenticatedKey", 0x07, {0x07}, "authenticated", "authenticated", St::REPO, H::HMAC_SHA256, E::TypeByte, S::None, false, false};
const KeyClass Blake2AuthenticatedKey{"Blake2AuthenticatedKey", 0x06, {0x06}, "authenticated BLAKE2b", "authenticated-blake2", St::REPO, H::BLAKE2b, E::TypeByte, S::None, false, false};
// A key file class and its repokey twin accept each other's type bytes. After change_class moves a
// key from 0x10 to 0x11, envelopes written under 0x10 therefore still pass assert_type.
const KeyClass AESOCBKeyfileKey{"AESOCBKeyfileKey", 0x10, {0x10, 0x11}, "key file AES-OCB", "keyfile-aes-ocb", St::KEYFILE, H::HMAC_SHA256, E::AEAD, S::AES256_OCB, false, true};
const KeyClass AESOCBRepoKey{"AESOCBRepoKey", 0x11, {0x10, 0x11}, "repokey AES-OCB", "repokey-aes-ocb", St::REPO, H::HMAC_SHA256, E::AEAD, S::AES256_OCB, false, true};
const KeyClass CHPOKeyfileKey{"CHPOKeyfileKey", 0x20, {0x20, 0x21}, "key file ChaCha20-Poly1305", "keyfile-chacha20-poly1305", St::KEYFILE, H::HMAC_SHA256, E::AEAD, S::CHACHA20_POLY1305, false, true};
const KeyClass CHPORepoKey{"CHPORepoKey", 0x21, {0x20, 0x21}, "repokey ChaCha20-Poly1305", "repokey-chacha20-poly1305", St::REPO, H::HMAC_SHA256, E::AEAD, S::CHACHA20_POLY1305, false, true};
// Same suite as 0x10 and 0x11 but another id hash. The separate type bytes keep the two families
// from accepting each other's envelopes.
const KeyClass Blake2AESOCBKeyfileKey{"Blake2AESOCBKeyfileKey", 0x30, {0x30, 0x31}, "key file BLAKE2b AES-OCB", "keyfile-blake2-aes-ocb", St::KEYFILE, H::BLAKE2b, E::AEAD, S::AES256_OCB, false, true};
const KeyClass Blake2AESOCBRepoKey{"Blake2AESOCBRepoKey", 0x31, {0x30, 0x31}, "repokey BLAKE2b AES-OCB", "repokey-blake2-aes-ocb", St::REPO, H::BLAKE2b, E::AEAD, S::AES256_OCB, false, true};
const KeyClass Blake2CHPOKeyfileKey{"Blake2CHPOKeyfileKey", 0x40, {0x40, 0x41}, "key file BLAKE2b ChaCha20-Poly1305", "keyfile-blake2-chacha20-poly1305", St::KEYFILE, H::BLAKE2b, E::AEAD, S::CHACHA20_POLY1305, false, true};
const KeyClass Blake2CHPORepoKey{"Blake2CHPORepoKey", 0x41, {0x40, 0x41}, "repokey BLAKE2b ChaCha20-Poly1305", "repokey-blake2-chacha20-poly1305", St::REPO, H::BLAKE2b, E::AEAD, S::CHACHA20_POLY1305, false, true};
// Counter-mode classes are marked legacy: they appear in LEGACY_KEY_TYPES, not in
// AVAILABLE_KEY_TYPES, and make_encryptor returns null for them. The last two flags of a row are
// legacy and logically_encrypted.
const KeyClass KeyfileKey{"KeyfileKey", 0x00, {0x00, 0x01, 0x03}, "key file", "keyfile", St::KEYFILE, H::HMAC_SHA256, E::CounterMode, S::AES256_CTR_HMAC_SHA256, true, true};
const KeyClass RepoKey{"RepoKey", 0x03, {0x00, 0x01, 0x03}, "repokey", "repokey", St::REPO, H::HMAC_SHA256, E::CounterMode, S::AES256_CTR_HMAC_SHA256, true, true};
const KeyClass Blake2KeyfileKey{"Blake2KeyfileKey", 0x04, {0x04, 0x05}, "key file BLAKE2b", "keyfile-blake2", St::KEYFILE, H::BLAKE2b, E::CounterMode, S::AES256_CTR_BLAKE2b, true, true};
const KeyClass Blake2RepoKey{"Blake2RepoKey", 0x05, {0x04, 0x05}, "repokey BLAKE2b", "repokey-blake2", St::REPO, H::BLAKE2b, E::CounterMode, S::AES256_CTR_BLAKE2b, true, true};
// clang-format on

const std::vector<const KeyClass*>& AVAILABLE_KEY_TYPES() {
  // The order here is also the order of the names from key_argument_names.
  static const std::vector<const KeyClass*> v = {
      &PlaintextKey,          &AuthenticatedKey,      &Blake2AuthenticatedKey, &AESOCBKeyfileKey,
      &AESOCBRepoKey,         &CHPOKeyfileKey,        &CHPORepoKey,            &Blake2AESOCBKeyfileKey,
      &Blake2AESOCBRepoKey,   &Blake2CHPOKeyfileKey,  &Blake2CHPORepoKey};
  return v;
}

const std::vector<const KeyClass*>& LEGACY_KEY_TYPES() {
  static const std::vector<const KeyClass*> v = {&KeyfileKey, &RepoKey, &Blake2KeyfileKey, &Blake2RepoKey};
  return v;
}

Key::Key(const KeyClass& cls, KeyRepository* repo) : repository(repo), cls_(&cls) {
  // Compares addresses, as tam_key does, so `cls` must be the global object itself and not a copy
  // of it. Without key material, a missing metadata tag is tolerated; the other classes demand
  // one.
  tam_required = &cls != &PlaintextKey;
  logically_encrypted = cls.logically_encrypted;
}

Key::~Key() {
  // Key material must not linger in freed memory.
  wipe_secret(crypt_key);
  wipe_secret(id_key);
  wipe_secret(session_keys_material_);
  for (auto& [sid, k] : session_keys_) wipe_secret(k);
}

// Except for plain SHA-256, the hash is keyed with id_key, so equal data gets equal ids only under
// the same id_key.
std::string Key::id_hash(std::string_view data) const {
  ZELK_PROFILE_SCOPE("key.id_hash");
  switch (cls_->id_hash) {
    case H::SHA256: return low_level::sha256(data);
    case H::HMAC_SHA256: return low_level::hmac_sha256(id_key, data);
    case H::BLAKE2b: return low_level::blake2b_256(id_key, data);
  }
  throw InternalError("unknown id hash");
}

void Key::assert_id(std::string_view id, std::string_view data) const {
  // An empty id means there is nothing to compare with, and the manifest is stored under a fixed
  // id that is not a hash of its content.
  if (id.empty() || id == MANIFEST_ID()) return;
  if (!low_level::constant_time_equal(id_hash(data), id))
    throw IntegrityError("Chunk " + hex_of(id) + ": id verification failed");
}

void Key::assert_type(uint8_t type_byte, std::string_view id) const {
  if (!cls_->accepts(type_byte)) throw IntegrityError("Chunk " + chunk_label(id) + ": Invalid encryption envelope");
}

// Switches between twins such as AESOCBKeyfileKey and AESOCBRepoKey. Because envelope, suite and
// id hash must match, existing ciphers, session and chunk ids stay valid; later calls to encrypt
// write the new type byte.
void Key::change_class(const KeyClass& cls) {
  ZELK_CHECK(cls.envelope == cls_->envelope && cls.suite == cls_->suite && cls.id_hash == cls_->id_hash,
             "a key changes only its storage");
  cls_ = &cls;
  logically_encrypted = cls.logically_encrypted;
}

void Key::init_from_random_data() {
  ZELK_CHECK(cls_->has_key_material(), "mode none has no key material");
  // Split as 64 bytes crypt_key, 32 bytes id_key and 4 bytes chunk_seed, 100 in all.
  std::string r = low_level::random_bytes(100);
  crypt_key = r.substr(0, 64);
  id_key = r.substr(64, 32);
  chunk_seed = static_cast<int32_t>(low_level::bytes_to_int(r.substr(96, 4)));
  // BLAKE2b classes replace both keys but keep the seed drawn above. The padded sizes are 32 + 64
  // + 64 = 160 and 64 + 64 = 128, the larger pair that init_from_given_data accepts.
  if (cls_->blake2()) {
    crypt_key = low_level::random_bytes(32) + low_level::random_bytes(64) + std::string(64, '\0');
    id_key = low_level::random_bytes(64) + std::string(64, '\0');
  }
}

// Sets material only. Ciphers built earlier keep the old key until init_ciphers runs again, while
// the cache in decryption_session_key notices the changed crypt_key by itself.
void Key::init_from_given_data(std::string_view ck, std::string_view ik, int64_t seed) {
  ZELK_CHECK(ck.size() == 64 || ck.size() == 160, "crypt_key must be 64 or 160 bytes");
  ZELK_CHECK(ik.size() == 32 || ik.size() == 128, "id_key must be 32 or 128 bytes");
  // Checked before the narrowing cast below, which would otherwise silently turn an out-of-range
  // seed into a different one.
  ZELK_CHECK(seed >= INT32_MIN && seed <= INT32_MAX, "chunk_seed must be a signed 32-bit integer");
  crypt_key = std::string(ck);
  id_key = std::string(ik);
  chunk_seed = static_cast<int32_t>(seed);
}

// Derives the 32-byte key from crypt_key, with the session id as salt and the suite's label as
// context. The result depends on nothing else, which is why a reader can rebuild it from the
// session id in an envelope's header.
std::string Key::get_session_key(std::string_view sid) const {
  ZELK_CHECK(sid.size() == 24, "session id must be 24 bytes");
  std::string_view label = cls_->suite == S::AES256_OCB ? kLabelOCB : kLabelCHPO;
  return low_level::hkdf_hmac_sha512(crypt_key, sid, label, 32);
}

// Caches up to 16 derived keys, valid for the crypt_key they came from. The search runs from the
// newest entry, and a full cache drops the entry added first, even if it was used recently.
std::string Key::decryption_session_key(std::string_view sid) const {
  constexpr size_t kKept = 16;
  {
    std::lock_guard<std::mutex> lock(session_keys_mu_);
    if (session_keys_material_ == crypt_key)
      for (auto it = session_keys_.rbegin(); it != session_keys_.rend(); ++it)
        if (it->first == sid) return it->second;
  }
  // Derived outside the lock so that other threads are not held up. Two threads missing on the
  // same id may both add it; the entries are equal, so either one serves.
  std::string k = get_session_key(sid);
  std::lock_guard<std::mutex> lock(session_keys_mu_);
  // A changed crypt_key makes every cached key useless, so all are wiped and dropped before the
  // new material is recorded.
  if (session_keys_material_ != crypt_key) {
    for (auto& [old_sid, old_key] : session_keys_) wipe_secret(old_key);
    session_keys_.clear();
    wipe_secret(session_keys_material_);
    session_keys_material_ = crypt_key;
  }
  if (session_keys_.size() >= kKept) {
    wipe_secret(session_keys_.front().second);
    session_keys_.erase(session_keys_.begin());
  }
  session_keys_.emplace_back(std::string(sid), k);
  return k;
}

// Builds the encryption state for the current class and key material. Counter mode needs the
// manifest, if there is one, to find where its counter resumes; the type-byte form only checks the
// manifest's type, and AEAD ignores it.
void Key::init_ciphers(std::optional<std::string_view> manifest_data) {
  switch (cls_->envelope) {
    case E::TypeByte:
      if (manifest_data && cls_->has_key_material()) {
        ZELK_CHECK(!manifest_data->empty(), "empty manifest data");
        assert_type(static_cast<uint8_t>((*manifest_data)[0]), {});
      }
      return;
    case E::CounterMode: {
      ZELK_CHECK(crypt_key.size() >= 64, "key material missing");
      // The first 32 bytes encrypt and all the rest is the MAC key: 32 bytes of a 64-byte
      // crypt_key, 128 of a 160-byte one.
      std::string_view enc = std::string_view(crypt_key).substr(0, 32);
      std::string_view mac = std::string_view(crypt_key).substr(32);
      auto mk = cls_->suite == S::AES256_CTR_BLAKE2b ? low_level::CtrSuite::Mac::BLAKE2b
                                                     : low_level::CtrSuite::Mac::HMAC_SHA256;
      ctr_ = std::make_unique<low_level::CtrSuite>(mk, mac, enc, 0, 1, 1);
      uint64_t start = 0;
      if (manifest_data) {
        ZELK_CHECK(!manifest_data->empty(), "empty manifest data");
        assert_type(static_cast<uint8_t>((*manifest_data)[0]), {});
        // Resumes after the blocks the manifest used up. If its IV is 100 and its size counts as 5
        // blocks, the start is 105. The size taken is that of the whole envelope, not just its
        // ciphertext.
        start = ctr_->extract_iv(*manifest_data) + low_level::num_cipher_blocks(manifest_data->size());
      }
      ctr_->set_iv(start);
      counter_start_ = start;
      // The reservation that encrypt insists on is made through the repository, so without one no
      // nonce manager is created here.
      if (repository) {
        own_nonce_manager_ = std::make_unique<NonceManager>(repository, start);
        nonce_manager_ = own_nonce_manager_.get();
      }
      return;
    }
    case E::AEAD: {
      // A fresh random session id gives a fresh session key. IVs therefore have to be unique only
      // within the session, and no counter from earlier runs is needed.
      sessionid = low_level::random_bytes(24);
      auto algo = cls_->suite == S::AES256_OCB ? low_level::AeadSuite::Algo::AES256_OCB
                                               : low_level::AeadSuite::Algo::CHACHA20_POLY1305;
      aead_ = std::make_unique<low_level::AeadSuite>(algo, get_session_key(sessionid), 0, 32, 0);
      // A new session (encryptors of an older one keep theirs, and its counter).
      session_ = std::make_shared<AeadSession>();
      session_->sessionid = sessionid;
      return;
    }
  }
}

std::string Key::encrypt(std::string_view id, std::string_view data) {
  ZELK_PROFILE_SCOPE("key.encrypt");
  switch (cls_->envelope) {
    case E::TypeByte: {
      std::string out;
      type_byte_envelope_append(cls_->TYPE, data, out);
      return out;
    }
    case E::CounterMode: {
      ZELK_CHECK(ctr_, "ciphers not initialised");
      // Never reuse a counter: without a reservation there is no safe IV to write with.
      ZELK_CHECK(nonce_manager_, "legacy counter-mode encryption needs a counter reservation");
      // The cipher's next IV is only a proposal. The one returned by ensure_reservation for this
      // many blocks is the one to encrypt with.
      uint64_t n = ctr_->next_iv();
      uint64_t blocks = low_level::CtrSuite::block_count(data.size());
      uint64_t iv = nonce_manager_->ensure_reservation(n, blocks);
      return ctr_->encrypt(data, std::string(1, static_cast<char>(cls_->TYPE)), iv);
    }
    case E::AEAD: {
      ZELK_CHECK(aead_ && session_, "ciphers not initialised");
      std::string out;
      aead_envelope_append(*aead_, *session_, cls_->TYPE, id, data, out);
      return out;
    }
  }
  throw InternalError("unknown envelope");
}

void Key::encrypt_append(std::string_view id, std::string_view data, std::string& out) {
  switch (cls_->envelope) {
    case E::TypeByte:
      type_byte_envelope_append(cls_->TYPE, data, out);
      return;
    case E::CounterMode:
      // encrypt opens its own profile scope, so this method opens one only in the AEAD case and
      // time is not counted twice.
      out += encrypt(id, data);
      return;
    case E::AEAD: {
      ZELK_PROFILE_SCOPE("key.encrypt");
      ZELK_CHECK(aead_ && session_, "ciphers not initialised");
      aead_envelope_append(*aead_, *session_, cls_->TYPE, id, data, out);
      return;
    }
  }
  throw InternalError("unknown envelope");
}

// Encrypts data and metadata under the same id into two separate envelopes. Only the AEAD form
// takes its IVs as a pair; the others are two independent appends.
void Key::encrypt_object_append(std::string_view id, std::string_view data, std::string& data_out,
                                std::string_view meta, std::string& meta_out) {
  if (cls_->envelope != E::AEAD) {
    encrypt_append(id, data, data_out);
    encrypt_append(id, meta, meta_out);
    return;
  }
  ZELK_PROFILE_SCOPE("key.encrypt");
  ZELK_CHECK(aead_ && session_, "ciphers not initialised");
  aead_object_append(*aead_, *session_, cls_->TYPE, id, data, data_out, meta, meta_out);
}

// Size of the envelope for `n` plaintext bytes, for example 101 for 100 bytes in the type-byte
// form. It must stay in step with the layouts that encrypt writes.
size_t Key::envelope_size(size_t n) const {
  switch (cls_->envelope) {
    case E::TypeByte:
      return 1 + n;
    case E::CounterMode:
      return AES_PAYLOAD_OVERHEAD + n;
    case E::AEAD:
      return AEAD_PAYLOAD_OVERHEAD + n;
  }
  throw InternalError("unknown envelope");
}

namespace {

// Keeps a reference to the key, which must outlive the encryptor. The id is ignored, as this form
// stores none and authenticates none.
class TypeByteEncryptor : public KeyEncryptor {
 public:
  explicit TypeByteEncryptor(const Key& key) : key_(key) {}
  void encrypt_append(std::string_view, std::string_view data, std::string& out) override {
    type_byte_envelope_append(key_.TYPE(), data, out);
  }
  void encrypt_object_append(std::string_view, std::string_view data, std::string& data_out, std::string_view meta,
                             std::string& meta_out) override {
    type_byte_envelope_append(key_.TYPE(), data, data_out);
    type_byte_envelope_append(key_.TYPE(), meta, meta_out);
  }

 private:
  const Key& key_;
};

// Has a cipher suite of its own but draws IVs from the session shared with the Key and its other
// encryptors. All of them use the same session key, so a private counter would repeat IVs. The
// shared pointer keeps the session alive after init_ciphers starts a new one.
class AeadEncryptor : public KeyEncryptor {
 public:
  AeadEncryptor(const Key& key, std::shared_ptr<AeadSession> session, low_level::AeadSuite::Algo algo)
      : key_(key), session_(std::move(session)),
        suite_(algo, key.get_session_key(session_->sessionid), 0, 32, 0) {}
  void encrypt_append(std::string_view id, std::string_view data, std::string& out) override {
    ZELK_PROFILE_SCOPE("key.encrypt");
    aead_envelope_append(suite_, *session_, key_.TYPE(), id, data, out);
  }
  void encrypt_object_append(std::string_view id, std::string_view data, std::string& data_out, std::string_view meta,
                             std::string& meta_out) override {
    ZELK_PROFILE_SCOPE("key.encrypt");
    aead_object_append(suite_, *session_, key_.TYPE(), id, data, data_out, meta, meta_out);
  }

 private:
  const Key& key_;
  // Must stay declared before suite_: members are initialised in declaration order, and suite_'s
  // initialiser reads the session id through session_, the constructor's argument having been
  // moved from.
  std::shared_ptr<AeadSession> session_;
  low_level::AeadSuite suite_;
};

}  // namespace

std::unique_ptr<KeyEncryptor> Key::make_encryptor() {
  switch (cls_->envelope) {
    case E::TypeByte:
      return std::make_unique<TypeByteEncryptor>(*this);
    case E::CounterMode:
      // No separate encryptor for counter mode: its counter and reservation belong to the Key, so
      // callers have to go through Key::encrypt.
      return nullptr;
    case E::AEAD: {
      ZELK_CHECK(aead_ && session_, "ciphers not initialised");
      auto algo = cls_->suite == S::AES256_OCB ? low_level::AeadSuite::Algo::AES256_OCB
                                               : low_level::AeadSuite::Algo::CHACHA20_POLY1305;
      return std::make_unique<AeadEncryptor>(*this, session_, algo);
    }
  }
  throw InternalError("unknown envelope");
}

// Picks the calling worker's own encryptor, so that workers do not share a cipher suite. The
// result is null when the index is negative or beyond the list, such as worker 4 with 4
// encryptors, and callers must handle that.
KeyEncryptor* worker_encryptor(const std::vector<std::unique_ptr<KeyEncryptor>>& encryptors) {
  const int w = TaskPool::worker_index();
  return w >= 0 && size_t(w) < encryptors.size() ? encryptors[size_t(w)].get() : nullptr;
}

std::vector<std::unique_ptr<KeyEncryptor>> Key::make_encryptors(unsigned n) {
  std::vector<std::unique_ptr<KeyEncryptor>> out;
  for (unsigned i = 0; i < n; ++i) {
    std::unique_ptr<KeyEncryptor> enc = make_encryptor();
    // Either all `n` encryptors or none. With the empty list, worker_encryptor gives null for any
    // thread.
    if (!enc) return {};
    out.push_back(std::move(enc));
  }
  return out;
}

namespace {
// These overloads hide the difference between the two buffer types, so that decrypt_to can be
// written once for both.
void decrypt_with(const low_level::CtrSuite& s, std::string_view env, std::string& out) { out = s.decrypt(env); }
void decrypt_with(const low_level::CtrSuite& s, std::string_view env, ByteBuffer& out) { s.decrypt_into(env, out); }
void decrypt_with(low_level::AeadSuite& s, std::string_view env, std::string_view aad, std::string& out) {
  out = s.decrypt(env, aad);
}
void decrypt_with(low_level::AeadSuite& s, std::string_view env, std::string_view aad, ByteBuffer& out) {
  s.decrypt_into(env, out, aad);
}
std::string_view view_of(const std::string& b) { return b; }
std::string_view view_of(const ByteBuffer& b) { return b.view(); }
}  // namespace

// The view returned points into `buf` or, for type-byte envelopes, into `data`. Both must stay
// alive and unchanged while it is used.
std::string_view Key::decrypt(std::string_view id, std::string_view data, std::string& buf) const {
  return decrypt_to(id, data, buf);
}

std::string_view Key::decrypt(std::string_view id, std::string_view data, ByteBuffer& buf) const {
  return decrypt_to(id, data, buf);
}

template <class Buf>
std::string_view Key::decrypt_to(std::string_view id, std::string_view data, Buf& buf) const {
  ZELK_PROFILE_SCOPE("key.decrypt");
  // Comes first because the type check below reads data[0].
  if (data.empty()) throw IntegrityError("Chunk " + chunk_label(id) + ": Invalid encryption envelope");
  assert_type(static_cast<uint8_t>(data[0]), id);
  switch (cls_->envelope) {
    case E::TypeByte:
      // The payload is used where it lies: nothing is copied and `buf` is left as it was.
      return data.substr(1);
    case E::CounterMode:
      ZELK_CHECK(ctr_, "ciphers not initialised");
      try {
        decrypt_with(*ctr_, data, buf);
      } catch (const CryptoIntegrityError& e) {
        throw IntegrityError("Chunk " + chunk_label(id) + ": Could not decrypt [" + e.get_message() + "]");
      }
      return view_of(buf);
    case E::AEAD: {
      try {
        // Ensures that the header fields cut out below are really there; the failure is reported
        // like a failed decryption.
        if (data.size() < AEAD_PAYLOAD_OVERHEAD) throw CryptoIntegrityError("envelope too short");
        uint64_t iv = low_level::bytes_to_long(data.substr(2, 6));
        auto algo = cls_->suite == S::AES256_OCB ? low_level::AeadSuite::Algo::AES256_OCB
                                                 : low_level::AeadSuite::Algo::CHACHA20_POLY1305;
        // The key follows from the session id in the envelope, not from the current session, so
        // envelopes of earlier sessions open as well. The suite is local to the call, which leaves
        // aead_ to encryption.
        std::string session_key = decryption_session_key(data.substr(8, 24));
        low_level::AeadSuite suite(algo, session_key, iv, 32, 0);
        wipe_secret(session_key);
        decrypt_with(suite, data, id, buf);
      } catch (const IntegrityError&) {
        throw;
      } catch (const CryptoIntegrityError& e) {
        throw IntegrityError("Chunk " + chunk_label(id) + ": Could not decrypt [" + e.get_message() + "]");
      }
      return view_of(buf);
    }
  }
  throw InternalError("unknown envelope");
}

std::string Key::decrypt(std::string_view id, std::string_view data) const {
  std::string buf;
  std::string_view v = decrypt(id, data, buf);
  // If the view spans the whole buffer, the buffer itself is returned without another copy.
  // Otherwise, as with type-byte envelopes, the view lies elsewhere and is copied.
  if (v.data() == buf.data() && v.size() == buf.size()) return buf;
  return std::string(v);
}

// Gives the HMAC key for a metadata tag. Mode none has no key material, so salt and context are
// simply joined; the other classes derive 64 bytes from both keys. The context ties a tag to its
// purpose, and verification must use the same one.
std::string Key::tam_key(std::string_view salt, std::string_view context) const {
  if (cls_ == &PlaintextKey) return std::string(salt) + std::string(context);
  std::string info = std::string(kTamLabel) + std::string(context);
  return low_level::hkdf_hmac_sha512(id_key + crypt_key, salt, info, 64);
}

// Packs twice: first with the placeholder, to compute the tag over those bytes, then with the tag
// in place. The caller's dict is left alone; a "tam" entry already in it is replaced in the copy.
std::string Key::pack_and_authenticate_metadata(const StableDict& metadata, std::string_view context) const {
  StableDict m = metadata;
  std::string salt = low_level::random_bytes(64);
  StableDict tam;
  tam.set(Value("hmac"), Value(Bytes(tam_placeholder())));
  tam.set(Value("salt"), Value(Bytes(salt)));
  tam.set(Value("type"), Value("HKDF_HMAC_SHA512"));
  m.set(Value("tam"), tam.to_value());
  std::string packed = packb(m.to_value());
  std::string tag = hmac_sha512(tam_key(salt, context), packed);
  tam.set(Value("hmac"), Value(Bytes(tag)));
  m.set(Value("tam"), tam.to_value());
  std::string out = packb(m.to_value());
  // Verification swaps the tag for the placeholder within the packed bytes, which works only if
  // the two packings differ in nothing but those 64 bytes.
  ZELK_CHECK(out.size() == packed.size(), "tagged metadata changed length");
  return out;
}

// Returns the manifest without its "tam" entry, and whether a tag was verified. False is possible
// only when tam_required is off and the tag is absent or of another type; a tag of the known type
// must verify even then.
std::pair<StableDict, bool> Key::unpack_and_verify_manifest(std::string_view data) const {
  auto log = create_logger("zelk.crypto.key");
  // Tested before unpacking, so that such data is reported as an unsupported manifest and not as a
  // broken one.
  if (data.size() >= 4 && data.substr(0, 4) == "\xc1\xc1\xc1\xc1") throw UnsupportedManifestError();
  Value v;
  try {
    UnpackOptions o = limited_unpack_options("manifest");
    o.stable_maps = true;
    v = unpackb(data, o);
  } catch (const UnpackException& e) {
    throw IntegrityError("manifest does not unpack: " + e.get_message());
  }
  if (v.kind() != Value::Kind::Map) throw IntegrityError("manifest is not a map");
  StableDict m(v.as_map());
  const Value* tamv = m.find(Value("tam"));
  if (!tamv) {
    if (tam_required) throw TAMRequiredError(repository ? Value(repository->location_text()) : Value());
    log.debug("TAM not found and not required");
    return {std::move(m), false};
  }
  // Copied before the erase, because tamv points into the entry that is about to be removed.
  Value tam = *tamv;
  m.erase(Value("tam"));
  if (tam.kind() != Value::Kind::Map) throw TAMInvalid();
  StableDict t(tam.as_map());
  const Value* type = t.find(Value("type"));
  std::string type_text = type && type->is_str() ? type->as_str() : "<none>";
  if (type_text != "HKDF_HMAC_SHA512") {
    if (tam_required) throw TAMUnsupportedSuiteError(type_text);
    log.debug("Ignoring TAM made with unsupported suite, since TAM is not required: %r", type_text);
    return {std::move(m), false};
  }
  // Accepts a byte string or a text string. A missing entry or one of another kind gives nullopt
  // and is rejected below.
  auto want_bytes = [](const Value* x) -> std::optional<std::string> {
    if (!x) return std::nullopt;
    if (x->is_bytes()) return x->as_bytes().data;
    if (x->is_str()) return x->as_str();
    return std::nullopt;
  };
  auto hmac = want_bytes(t.find(Value("hmac")));
  auto salt = want_bytes(t.find(Value("salt")));
  if (!hmac || !salt || hmac->empty()) throw TAMInvalid();
  // Works on the bytes as received instead of packing the map again, since the tag covers those
  // exact bytes. Finding the tag and putting the placeholder over it restores what
  // pack_and_authenticate_metadata hashed.
  std::string copy(data);
  size_t at = copy.find(*hmac);
  // Fewer than 64 bytes from the match to the end cannot hold a whole tag.
  if (at == std::string::npos || at + 64 > copy.size()) throw TAMInvalid();
  copy.replace(at, 64, tam_placeholder());
  std::string want = hmac_sha512(tam_key(*salt, TAM_CONTEXT_MANIFEST), copy);
  if (!low_level::constant_time_equal(want, *hmac)) throw TAMInvalid();
  log.debug("TAM-verified manifest");
  return {std::move(m), true};
}

std::vector<std::string_view> key_argument_names() {
  std::vector<std::string_view> out;
  for (const KeyClass* c : AVAILABLE_KEY_TYPES()) out.push_back(c->ARG_NAME);
  return out;
}

// Chooses the class by its own TYPE, not by the types it accepts: 0x10 gives AESOCBKeyfileKey and
// 0x11 gives AESOCBRepoKey, although each accepts both. An unknown type throws.
const KeyClass& identify_key(std::string_view manifest_data) {
  ZELK_CHECK(!manifest_data.empty(), "empty envelope");
  uint8_t t = static_cast<uint8_t>(manifest_data[0]);
  if (t == KeyType::PASSPHRASE) return RepoKey;
  for (const auto* list : {&LEGACY_KEY_TYPES(), &AVAILABLE_KEY_TYPES()})
    for (const KeyClass* c : *list)
      if (c->TYPE == t) return *c;
  throw UnsupportedPayloadError(static_cast<int>(t));
}

bool uses_same_chunker_secret(const Key& other_key, const Key& key) { return other_key.chunk_seed == key.chunk_seed; }

// The order of arguments matters: RepoKey as `other` with AESOCBRepoKey as `key` gives true, since
// both use HMAC-SHA256, but the reverse gives false.
bool uses_same_id_hash(const KeyClass& other, const KeyClass& key) {
  // Legacy keys may be the source of a related key, never its target.
  if (key.legacy) return false;
  return other.id_hash == key.id_hash;
}

bool uses_same_id_hash(const Key& other_key, const Key& key) { return uses_same_id_hash(other_key.cls(), key.cls()); }

}  // namespace zelk
