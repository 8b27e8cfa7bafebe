// Counter reservation for the legacy AES-CTR keys: before such a key encrypts, a range of
// counter values is reserved and its end recorded in the client's security directory and
// in the repository, so that no counter value is ever used twice. Owns no files open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelk/crypto/key_repository.h"

namespace zelk {

constexpr uint64_t NONCE_SPACE_RESERVATION = uint64_t{1} << 28;
constexpr uint64_t MAX_REPRESENTABLE_NONCE = UINT64_MAX;

// The failure of a compare-and-set whose record changed under it (another client
// reserved in between): an unexpected failure, nothing is encrypted.
inline constexpr const char* NONCE_MISMATCH_TEXT = "nonce space reservation with mismatched previous state";

class NonceManager : public NonceReservation {
 public:
  // `manifest_nonce`: the counter value after the manifest's own blocks.
  NonceManager(KeyRepository* repository, uint64_t manifest_nonce);

  // The counter value to encrypt `blocks` blocks with: `nonce`, or the start of a new
  // range above every recorded end. InternalError when the counter space is used up or a
  // record changed meanwhile; the repository's and the file system's errors propagate.
  uint64_t ensure_reservation(uint64_t nonce, uint64_t blocks) override;

  // The local record ("nonce" in the security directory), none when missing. Any even
  // number of hexadecimal digits is read; values of 2^64 - 1 and above are refused.
  std::optional<uint64_t> get_local_free_nonce();
  void commit_local_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce);
  // The repository's record; none when it has none or its server cannot keep one.
  std::optional<uint64_t> get_repo_free_nonce();
  void commit_repo_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce);

  KeyRepository* repository;
  uint64_t manifest_nonce;
  std::optional<uint64_t> end_of_nonce_reservation;

 private:
  const std::string& nonce_file();
  std::string nonce_file_;
  bool repo_unsupported_ = false;  // an old server without the two calls
};

// The record text: lowercase hexadecimal of the value as 8 bytes big-endian.
std::string format_nonce_record(uint64_t value);
// Parses a record text; InternalError for anything but an even number of hexadecimal
// digits whose value is below MAX_REPRESENTABLE_NONCE.
uint64_t parse_nonce_record(std::string_view text, const std::string& path);

}  // namespace zelk
