// Key blobs: the passphrase-protected key record in a key file or in the repository, the two
// blob algorithms (PBKDF2 + AES-CTR + HMAC, Argon2 + ChaCha20-Poly1305), the key file format
// and search, and key detection and creation for every key class that has a blob.
#pragma once

#include "zelk/constants.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/crypto/key.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/passphrase.h"

namespace zelk {

ZELK_ERROR_KIND(KeyfileNotFoundError, Error, "KeyfileNotFoundError", "No key file for repository {} found in {}.",
                false);
ZELK_ERROR_KIND(KeyfileInvalidError, Error, "KeyfileInvalidError", "Invalid key file for repository {} found in {}.",
                false);
ZELK_ERROR_KIND(KeyfileMismatchError, Error, "KeyfileMismatchError", "Mismatch between repository {} and key file {}.",
                false);
ZELK_ERROR_KIND(RepoKeyNotFoundError, Error, "RepoKeyNotFoundError",
                "No key entry found in the config of repository {}.", false);
ZELK_ERROR_KIND(UnsupportedKeyFormatError, Error, "UnsupportedKeyFormatError",
                "Your zelk key is stored in an unsupported format. Try using a newer version of zelk.", false);

// PBKDF2_ITERATIONS, ARGON2_ARGS and ARGON2_SALT_BYTES come from the shared constants.
constexpr uint32_t ARGON2_TIME_COST = ARGON2_ARGS.time_cost, ARGON2_MEMORY_COST = ARGON2_ARGS.memory_cost,
                   ARGON2_PARALLELISM = ARGON2_ARGS.parallelism;
constexpr std::string_view ARGON2_TYPE = ARGON2_ARGS.type;
constexpr std::string_view KEY_ALGORITHM_PBKDF2 = "sha256";
constexpr std::string_view KEY_ALGORITHM_ARGON2 = "argon2 chacha20-poly1305";

// Ceilings on the cost parameters of a stored blob, well above anything this program writes
// (PBKDF2_ITERATIONS, ARGON2_ARGS): a blob beyond them is refused before any derivation
// (KeyDerivationCostError), so that a crafted blob can neither stall a command for good nor
// make it allocate without bound.
constexpr int64_t MAX_PBKDF2_ITERATIONS = 10'000'000;
constexpr int64_t MAX_ARGON2_TIME_COST = 64;
constexpr int64_t MAX_ARGON2_MEMORY_COST = int64_t{4} << 20;  // KiB: 4 GiB
constexpr int64_t MAX_ARGON2_PARALLELISM = 255;
// Raised with the blob's field name, its value and the ceiling.
ZELK_ERROR_KIND(KeyDerivationCostError, Error, "KeyDerivationCostError",
                "The key's {} of {} exceeds the limit of {} that this program accepts.", false);

// A key detection begun by begin_key_factory, its derivation running on a thread of its own.
// Dropped unfinished, it waits for the derivation to end, unless a signal is on its way.
class PendingKey {
 public:
  virtual ~PendingKey() = default;
  // Joins the derivation (serving the signal flags meanwhile) and gives the key as
  // key_factory would; throws what key_factory throws from the derivation on.
  virtual std::unique_ptr<Key> finish() = 0;
};

// The blob operations of every key class but PlaintextKey, on a Key of such a class. A
// target is a key file path (key-file modes) or the repository's canonical location text
// (repository modes: the blob then goes to and comes from key.repository).
class FlexiKey {
 public:
  static constexpr std::string_view FILE_ID = "ZELK_KEY";

  // The loaded key of an existing repository, ciphers initialised. Throws the key-file and
  // repository-key errors, PassphraseWrong, PasswordRetriesExceeded, NoPassphraseFailure.
  static std::unique_ptr<Key> detect(const KeyClass& cls, KeyRepository* repository, std::string_view manifest_data);
  // detect() in two steps (see begin_key_factory): up to the derivation now, throwing what
  // detect throws there; the derivation on a thread of its own until finish(). None when no
  // passphrase source is set in the environment (detect then asks at the terminal).
  static std::unique_ptr<PendingKey> begin_detect(const KeyClass& cls, KeyRepository* repository,
                                                  std::string_view manifest_data);
  // A new key for `repository` (related to other_key when given), saved. Throws Error.
  static std::unique_ptr<Key> create(const KeyClass& cls, KeyRepository* repository, const KeyCreateArgs& args,
                                     const Key* other_key);

  // True when `passphrase` opens the blob at target (the key then holds its material).
  static bool load(Key& key, const std::string& target, const Passphrase& passphrase);
  // True when `passphrase` opens the blob `text` (the key then holds its material, repository
  // id included); sets no target. Throws UnsupportedKeyFormatError.
  static bool load_blob_text(Key& key, std::string_view text, const Passphrase& passphrase);
  // Writes the blob; with `create`, an existing key file is an Error and stays untouched.
  static void save(Key& key, const std::string& target, const Passphrase& passphrase, std::string_view algorithm,
                   bool create = false);
  // Replaces the key file at `target` with `text` atomically, readable by the owner only.
  static void write_key_file(const std::string& target, std::string_view text);
  // Deletes the key file (OSError), or stores an empty key in the repository.
  static void remove(Key& key, const std::string& target);
  // Saves to key.target under a new passphrase (asked for when none is given), with the
  // algorithm the blob was read with.
  static void change_passphrase(Key& key, std::optional<Passphrase> passphrase = std::nullopt);

  // The key file of this repository, or the canonical location when the repository holds it.
  static std::string find_key(const Key& key);
  // Where a new key goes: ZELK_KEY_FILE, a free name in the keys directory, or the repository.
  static std::string get_new_target(const Key& key, const KeyCreateArgs& args);
  // ZELK_KEY_FILE, else this repository's key file, else a new name (key-file modes).
  static std::string get_existing_or_new_target(const Key& key, const KeyCreateArgs& args);
  // `filename` when it is a key file of repository `id`; KeyfileInvalidError, KeyfileMismatchError, OSError.
  static std::string sanity_check(const Key& key, const std::string& filename, std::string_view id);
  // The text that messages show for a target: the path, or the repository's text form.
  static std::string target_text(const Key& key, const std::string& target);

  // Both derivations run on a worker thread while the calling thread serves the signal flags,
  // so SIGTERM, SIGHUP or Ctrl-C end a long derivation at once (SigTerm, SigHup, KeyboardInterrupt).
  // PBKDF2-HMAC-SHA256 (1 iteration under ZELK_TESTONLY_WEAKEN_KDF=1).
  static std::string pbkdf2(const Passphrase& passphrase, std::string_view salt, int64_t iterations, size_t length);
  // Argon2 raw hash of type "i", "d" or "id" (time 1, memory 8, parallelism 1 when weakened).
  // Throws InternalError for an unknown type or parameters the library refuses.
  static std::string argon2(const Passphrase& passphrase, size_t length, std::string_view salt, uint32_t time_cost,
                            uint32_t memory_cost, uint32_t parallelism, std::string_view type);
  // The packed encrypted key record of `data` (a packed key record).
  static std::string encrypt_key_file(std::string_view data, const Passphrase& passphrase,
                                      std::string_view algorithm);
  // Base64 in lines of 70 characters joined by line feeds, no final line feed.
  static std::string blob_text(std::string_view packed);
  // Base64 decoding that ignores line breaks and other characters outside the alphabet.
  // Throws UnsupportedKeyFormatError when the text does not decode.
  static std::string decode_blob_text(std::string_view text);
};

// Key creation and detection for every key class; PlaintextKey needs no blob, the others
// go through FlexiKey.
// A new key of the class whose ARG_NAME is args.encryption (InternalError for an unknown one).
std::unique_ptr<Key> key_creator(KeyRepository* repository, const KeyCreateArgs& args, const Key* other_key);
// The key of a repository from any stored object; `extract_crypted_data` is the codec's.
std::unique_ptr<Key> key_factory(KeyRepository* repository, std::string_view manifest_chunk,
                                 const std::function<std::string_view(std::string_view)>& extract_crypted_data);
// The key of a repository from the data part of any stored object, which may predate a move
// of the key between key file and repository: the classes that accept the object's key-type
// byte (one suite and id hash, either storage) are tried, `preferred` first when it is one of
// them, else the object's own class first. A class whose blob is not there (KeyfileNotFoundError,
// RepoKeyNotFoundError) gives way to the next; when none has one, the first class's error
// propagates. Otherwise throws what key_factory throws.
std::unique_ptr<Key> key_factory_any_storage(KeyRepository* repository, std::string_view data_part,
                                             const KeyClass* preferred);
// key_factory in two steps, so that the passphrase derivation overlaps the caller's next work:
// the key search, the passphrase from the environment and the key blob on the calling thread
// (throwing what key_factory throws up to there), the derivation on a thread of its own until
// finish(). None when there is nothing to derive or the passphrase must be asked for at the
// terminal: key_factory then does it all, in its turn.
std::unique_ptr<PendingKey> begin_key_factory(
    KeyRepository* repository, std::string_view manifest_chunk,
    const std::function<std::string_view(std::string_view)>& extract_crypted_data);

}  // namespace zelk
