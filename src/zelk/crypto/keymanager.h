// Key export and import: the key blob of a repository, written out as a key file, a paper
// key or a printable page, and read back from a key file or typed in as a paper key; an
// import opens the blob with its passphrase before it stores it. Owns only the blob text.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/crypto/key.h"
#include "zelk/helpers/errors.h"

namespace zelk {

ZELK_ERROR_KIND(UnencryptedRepo, Error, "UnencryptedRepo", "Keymanagement not available for unencrypted repositories.",
                false);
ZELK_ERROR_KIND(RepoIdMismatch, Error, "RepoIdMismatch",
                "This key backup seems to be for a different backup repository, aborting.", false);
ZELK_ERROR_KIND(NotAZelkKeyFile, Error, "NotAZelkKeyFile", "This file is not a zelk key backup, aborting.", false);
ZELK_ERROR_KIND(KeyBackupUnusable, Error, "KeyBackupUnusable",
                "This key backup does not open: it is damaged, or it was made with another passphrase. "
                "Nothing was imported.",
                false);

// The first `num` lowercase hexadecimal digits of the SHA-256 of `data`.
std::string sha256_truncated(std::string_view data, size_t num);

// The printable page template built into the program.
std::string_view paperkey_template();

class KeyManager {
 public:
  // `manifest_data`: the encrypted data part of the repository's manifest object. Throws
  // UnencryptedRepo for a key without blob storage, UnsupportedPayloadError for an unknown one.
  KeyManager(KeyRepository* repository, std::string_view manifest_data);

  KeyRepository* repository;
  std::optional<std::string> keyblob;  // the blob text once loaded or imported
  KeyBlobStorage keyblob_storage;
  std::string page_template;           // what export_qr fills in (default: paperkey_template())
  // How an import writes into the repository (repository storage): calls `write` with the
  // repository to write to, which the key command opens again under the exclusive lock.
  // Unset: `repository` itself.
  std::function<void(const std::function<void(KeyRepository&)>& write)> repository_writer;

  // Reads the blob from this repository's key file or from the repository; the key-file
  // search errors and RepoKeyNotFoundError propagate.
  void load_keyblob();
  // Stores the blob as it is: the key file (ZELK_KEY_FILE, this repository's, or a new one),
  // replaced atomically, or the repository; but first opens it (check_keyblob), so that a
  // damaged backup never replaces a working key.
  void store_keyblob();
  // Opens the blob with the passphrase from the environment (else the empty one), then at a
  // terminal with up to three typed ones, and checks that the key is this repository's.
  // NotAZelkKeyFile for a blob of no known form, KeyBackupUnusable when no passphrase opens
  // it, RepoIdMismatch for another repository's key; NoPassphraseFailure at the end of input.
  void check_keyblob() const;
  // "ZELK_KEY <id hex>\n", the blob, a final line feed.
  std::string get_keyfile_data() const;

  // The exports write directly (stdout, FIFOs and devices work); no path: standard output.
  void export_keyfile(const std::optional<std::string>& path) const;
  void export_qr(const std::optional<std::string>& path) const;
  void export_paperkey(const std::optional<std::string>& path) const;
  std::string paperkey_text() const;
  // The template with the key file text before every "</textarea>".
  std::string qr_page() const;

  // Reads a key file export from `path` ("-": standard input) and stores its blob.
  // NotAZelkKeyFile, RepoIdMismatch; nothing is stored on a failure.
  void import_keyfile(const std::string& path);
  void import_keyfile_text(std::string_view text);

  enum class PaperImport { Stored, Aborted, InputEnded };
  // The typed-in paper key dialogue: prompts to `out`, answers from `in`. Stores the blob
  // only when every checksum matched; RepoIdMismatch for another repository's key.
  PaperImport import_paperkey(std::istream& in, std::ostream& out);

 private:
  const KeyClass* cls_;
  std::string id_hex_;
};

}  // namespace zelk
