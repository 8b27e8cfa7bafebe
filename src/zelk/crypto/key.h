// Key modes: the key classes (a table of their attributes), the key object that holds
// key material and implements the id hash and the three envelope layouts, AEAD session
// keys, and the module functions that pick or compare key classes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/crypto/key_repository.h"
#include "zelk/crypto/low_level.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/passphrase.h"

namespace zelk {

enum class KeyBlobStorage { NO_STORAGE, KEYFILE, REPO };

namespace KeyType {
constexpr uint8_t KEYFILE = 0x00, PASSPHRASE = 0x01, PLAINTEXT = 0x02, REPO = 0x03, BLAKE2KEYFILE = 0x04,
                  BLAKE2REPO = 0x05, BLAKE2AUTHENTICATED = 0x06, AUTHENTICATED = 0x07, AESOCBKEYFILE = 0x10,
                  AESOCBREPO = 0x11, CHPOKEYFILE = 0x20, CHPOREPO = 0x21, BLAKE2AESOCBKEYFILE = 0x30,
                  BLAKE2AESOCBREPO = 0x31, BLAKE2CHPOKEYFILE = 0x40, BLAKE2CHPOREPO = 0x41;
}

ZELK_ERROR_KIND(UnsupportedPayloadError, Error, "UnsupportedPayloadError",
                "Unsupported payload type {}. A newer version is required to access this repository.", false);

ZELK_ERROR_KIND(UnsupportedManifestError, Error, "UnsupportedManifestError",
                "Unsupported manifest envelope. A newer version is required to access this repository.", false);
// Raised with the repository's canonical location, which the message does not show.
ZELK_ERROR_KIND(TAMRequiredError, IntegrityError, "TAMRequiredError",
                "Manifest is unauthenticated, but it is required for this repository. Is somebody attacking you?",
                false);
class TAMInvalid : public IntegrityError {
 public:
  TAMInvalid() : IntegrityError("Manifest authentication did not verify") {}
  explicit TAMInvalid(std::vector<Value> a) : IntegrityError(std::move(a)) {}
  std::string_view name() const override { return "TAMInvalid"; }
  std::string_view qualname() const override { return "TAMInvalid"; }
  bool traceback() const override { return false; }
};
ZELK_ERROR_KIND(TAMUnsupportedSuiteError, IntegrityError, "TAMUnsupportedSuiteError",
                "Could not verify manifest: Unsupported suite {!r}; a newer version is needed.", false);

// Contexts of the metadata tag: manifests and archive records.
constexpr std::string_view TAM_CONTEXT_MANIFEST = "manifest";
constexpr std::string_view TAM_CONTEXT_ARCHIVE = "archive";

enum class IdHashKind { SHA256, HMAC_SHA256, BLAKE2b };
enum class EnvelopeKind { TypeByte, CounterMode, AEAD };
enum class SuiteKind { None, AES256_CTR_HMAC_SHA256, AES256_CTR_BLAKE2b, AES256_OCB, CHACHA20_POLY1305 };

// One key class and its class attributes.
struct KeyClass {
  std::string_view class_name;  // "AESOCBRepoKey"
  uint8_t TYPE;
  std::vector<uint8_t> TYPES_ACCEPTABLE;
  std::string_view NAME;
  std::string_view ARG_NAME;
  KeyBlobStorage STORAGE;
  IdHashKind id_hash;
  EnvelopeKind envelope;
  SuiteKind suite;
  bool legacy;
  bool logically_encrypted;  // the class default
  bool accepts(uint8_t t) const;
  bool blake2() const { return id_hash == IdHashKind::BLAKE2b; }
  bool has_key_material() const { return envelope != EnvelopeKind::TypeByte || id_hash != IdHashKind::SHA256; }
};

extern const KeyClass PlaintextKey, AuthenticatedKey, Blake2AuthenticatedKey, AESOCBKeyfileKey, AESOCBRepoKey,
    CHPOKeyfileKey, CHPORepoKey, Blake2AESOCBKeyfileKey, Blake2AESOCBRepoKey, Blake2CHPOKeyfileKey,
    Blake2CHPORepoKey, KeyfileKey, RepoKey, Blake2KeyfileKey, Blake2RepoKey;

// Creatable classes in --encryption order, and the read-only legacy ones.
const std::vector<const KeyClass*>& AVAILABLE_KEY_TYPES();
const std::vector<const KeyClass*>& LEGACY_KEY_TYPES();

constexpr uint64_t AEAD_MAX_IV = (uint64_t{1} << 48) - 1;
constexpr size_t AES_PAYLOAD_OVERHEAD = 41;
constexpr size_t AEAD_PAYLOAD_OVERHEAD = 48;

class Key;

// Makes the envelopes of Key::encrypt on a thread of its own: a cipher context of its own,
// and IVs taken from the key's session counter, so no IV is ever used twice whichever
// thread takes it. Made by Key::make_encryptor; the key must outlive it.
class KeyEncryptor {
 public:
  virtual ~KeyEncryptor() = default;
  // The envelope of `data` stored under object id `id`, as Key::encrypt makes it, appended
  // to `out` (`data` must not view `out`).
  virtual void encrypt_append(std::string_view id, std::string_view data, std::string& out) = 0;
  // Both envelopes of one stored object as Key::encrypt_object_append makes them.
  virtual void encrypt_object_append(std::string_view id, std::string_view data, std::string& data_out,
                                     std::string_view meta, std::string& meta_out) = 0;
  std::string encrypt(std::string_view id, std::string_view data) {
    std::string out;
    encrypt_append(id, data, out);
    return out;
  }
};

// The encryptor of the pool thread this runs on, from one made for each thread of a TaskPool
// (Key::make_encryptors); null on any other thread (a task the pool ran on its caller's
// thread) and where none were made: the store then makes the envelopes on its own thread.
KeyEncryptor* worker_encryptor(const std::vector<std::unique_ptr<KeyEncryptor>>& encryptors);

// The IV counter of one AEAD session: every envelope takes the next value atomically.
struct AeadSession {
  std::string sessionid;  // 24 bytes
  std::atomic<uint64_t> next_iv{0};
};

// A repository's key: class, key material and cipher state. Lives for one command.
class Key {
 public:
  Key(const KeyClass& cls, KeyRepository* repository);
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const KeyClass& cls() const { return *cls_; }
  uint8_t TYPE() const { return cls_->TYPE; }
  std::string_view NAME() const { return cls_->NAME; }
  std::string_view ARG_NAME() const { return cls_->ARG_NAME; }
  KeyBlobStorage STORAGE() const { return cls_->STORAGE; }
  bool is(const KeyClass& c) const { return cls_ == &c; }

  // The object id of a plaintext.
  std::string id_hash(std::string_view data) const;
  // Wraps `data` stored under object id `id` into this key's envelope.
  std::string encrypt(std::string_view id, std::string_view data);
  // encrypt() appended to `out` (`data` must not view `out`).
  void encrypt_append(std::string_view id, std::string_view data, std::string& out);
  // The two envelopes of one stored object, appended to `data_out` and `meta_out` (neither
  // input may view them): in an AEAD session the data takes IV n and the metadata n + 1,
  // both taken at once, whatever other threads' encryptors take meanwhile.
  void encrypt_object_append(std::string_view id, std::string_view data, std::string& data_out,
                             std::string_view meta, std::string& meta_out);
  // The length of the envelope of `n` bytes.
  size_t envelope_size(size_t n) const;
  // An encryptor for another thread, or null where envelopes must be made on this key's
  // own thread (the counter modes: their counter reservation talks to the repository).
  std::unique_ptr<KeyEncryptor> make_encryptor();
  // One encryptor for each of `n` worker threads, or none at all where make_encryptor gives none.
  std::vector<std::unique_ptr<KeyEncryptor>> make_encryptors(unsigned n);
  // Unwraps an envelope; the result views `data` (type-byte envelopes) or `buf`.
  std::string_view decrypt(std::string_view id, std::string_view data, std::string& buf) const;
  // The same with `buf` not zeroed before the plaintext is written into it.
  std::string_view decrypt(std::string_view id, std::string_view data, ByteBuffer& buf) const;
  std::string decrypt(std::string_view id, std::string_view data) const;
  // IntegrityError "Chunk <hex>: id verification failed" unless id is empty or MANIFEST_ID.
  void assert_id(std::string_view id, std::string_view data) const;
  // IntegrityError "Chunk <hex|(unknown)>: Invalid encryption envelope".
  void assert_type(uint8_t type_byte, std::string_view id) const;

  // Makes this key one of class `cls`, which must share the envelope, suite and id hash
  // (a move between key file and repository): material, session and counters stay, so no
  // counter starts again under the same session key.
  void change_class(const KeyClass& cls);

  void init_from_random_data();
  void init_from_given_data(std::string_view crypt_key, std::string_view id_key, int64_t chunk_seed);
  // `manifest_data`: the encrypted data part of the manifest when detected; absent when created.
  void init_ciphers(std::optional<std::string_view> manifest_data = std::nullopt);

  // The 64-byte metadata tag key for a salt and context.
  std::string tam_key(std::string_view salt, std::string_view context) const;
  // The packed map with its "tam" record.
  std::string pack_and_authenticate_metadata(const StableDict& metadata,
                                             std::string_view context = TAM_CONTEXT_MANIFEST) const;
  // (manifest map without "tam", whether its tag verified).
  std::pair<StableDict, bool> unpack_and_verify_manifest(std::string_view data) const;

  // Session key of an AEAD session id (24 bytes).
  std::string get_session_key(std::string_view sessionid) const;
  // Legacy modes: the counter reservation to use (owned by the caller) instead of the one
  // that init_ciphers makes for the key's repository.
  void set_nonce_manager(NonceReservation* nm) { nonce_manager_ = nm; }
  // Legacy modes: the counter start after init_ciphers.
  uint64_t counter_start() const { return counter_start_; }

  // Fields that other components read or copy.
  KeyRepository* repository = nullptr;
  std::optional<std::string> target;
  bool tam_required = true;
  bool copy_crypt_key = false;
  bool logically_encrypted = false;
  std::string crypt_key;
  std::string id_key;
  int32_t chunk_seed = 0;
  std::string repository_id;
  std::string sessionid;
  // The passphrase that opened or protects the blob (reused for related keys and moves).
  std::optional<Passphrase> passphrase;
  // The algorithm text of the blob last decrypted ("sha256", "argon2 chacha20-poly1305").
  std::string encrypted_key_algorithm;

 private:
  // The session key of an envelope to decrypt: nearly every object of a repository was
  // written in one of a few sessions, so the last ones derived are kept (for this crypt_key).
  std::string decryption_session_key(std::string_view sessionid) const;
  template <class Buf>
  std::string_view decrypt_to(std::string_view id, std::string_view data, Buf& buf) const;

  const KeyClass* cls_;
  // Guarded by session_keys_mu_: decryption runs on several threads at once.
  mutable std::mutex session_keys_mu_;
  mutable std::string session_keys_material_;  // the crypt_key the keys below derive from
  mutable std::vector<std::pair<std::string, std::string>> session_keys_;  // (session id, key), newest last
  std::unique_ptr<low_level::CtrSuite> ctr_;
  std::unique_ptr<low_level::AeadSuite> aead_;
  std::shared_ptr<AeadSession> session_;  // made with aead_; encryptors share it
  NonceReservation* nonce_manager_ = nullptr;
  std::unique_ptr<NonceReservation> own_nonce_manager_;  // made by init_ciphers
  uint64_t counter_start_ = 0;
};

// Arguments that key creation looks at (the parsed --encryption and friends).
struct KeyCreateArgs {
  std::string encryption;
  std::optional<std::string> key_algorithm;
};

std::vector<std::string_view> key_argument_names();
// The key class of an envelope by its first byte; UnsupportedPayloadError otherwise.
const KeyClass& identify_key(std::string_view manifest_data);
bool uses_same_chunker_secret(const Key& other_key, const Key& key);
bool uses_same_id_hash(const Key& other_key, const Key& key);
bool uses_same_id_hash(const KeyClass& other_key, const KeyClass& key);

}  // namespace zelk
