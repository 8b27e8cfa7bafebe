/*
 * Hands out counter ranges for encryption and records each range's end before any value in it is
 * used. ensure_reservation answers from the range held in memory while the request fits. Otherwise
 * it reads both records, starts at the largest known end, and commits the new end to the
 * repository and then to the local file. Each commit carries the value read earlier, so a record
 * that changed in between is noticed.
 */
#include "zelk/crypto/nonces.h"

#include <cerrno>
#include <iostream>

#include "zelk/crypto/low_level.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/platform/base.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

// An old server reports the counter calls as unknown methods.
bool is_invalid_rpc_method(const Error& e) { return e.name() == "InvalidRPCMethod"; }

}  // namespace

std::string format_nonce_record(uint64_t value) { return bin_to_hex(low_level::long_to_bytes(value)); }

uint64_t parse_nonce_record(std::string_view text, const std::string& path) {
  if (text.empty() || text.size() % 2) throw InternalError("invalid counter record " + path);
  uint64_t v = 0;
  for (char c : text) {
    int d = hex_digit_value(c);
    if (d < 0) throw InternalError("invalid counter record " + path);
    // Leading zeros of a wider record are fine; a value that no reservation can follow is not.
    if (v > (MAX_REPRESENTABLE_NONCE >> 4)) throw InternalError("counter record out of range: " + path);
    // The bound above keeps this shift from losing bits: after fifteen "f" digits v equals the
    // bound and a sixteenth still fits, but a seventeenth is refused.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (v >= MAX_REPRESENTABLE_NONCE) throw InternalError("counter record out of range: " + path);
  return v;
}

NonceManager::NonceManager(KeyRepository* repo, uint64_t mn) : repository(repo), manifest_nonce(mn) {
  ZELK_CHECK(repository != nullptr, "counter reservation without repository");
}

const std::string& NonceManager::nonce_file() {
  if (nonce_file_.empty()) nonce_file_ = get_security_dir(bin_to_hex(repository->repository_id())) + "/nonce";
  return nonce_file_;
}

std::optional<uint64_t> NonceManager::get_local_free_nonce() {
  std::string text;
  try {
    text = os::read_file(nonce_file());
  } catch (const OSError& e) {
    // Only a missing file means "no record"; an unreadable one must not pass for a fresh start.
    if (e.error_number() == ENOENT) return std::nullopt;
    throw;
  }
  return parse_nonce_record(text, nonce_file());
}

void NonceManager::commit_local_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce) {
  // Reads the file again, so nothing is written unless it still holds what the reservation was
  // computed from.
  if (get_local_free_nonce() != start_nonce) throw InternalError(NONCE_MISMATCH_TEXT);
  platform::SaveFile f(nonce_file());
  f.write(format_nonce_record(next_unreserved));
  f.commit();
}

std::optional<uint64_t> NonceManager::get_repo_free_nonce() {
  if (repo_unsupported_) return std::nullopt;
  try {
    return repository->get_free_nonce();
  } catch (const Error& e) {
    if (!is_invalid_rpc_method(e)) throw;
    std::cerr << "Please upgrade to zelk version 1.1+ on the server for safer AES-CTR nonce handling.\n"
              << std::flush;
    // Remembered for this manager's life: later reservations skip both repository calls and the
    // warning appears once.
    repo_unsupported_ = true;
    return std::nullopt;
  }
}

void NonceManager::commit_repo_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce) {
  if (repo_unsupported_) return;
  repository->commit_nonce_reservation(next_unreserved, start_nonce);
}

uint64_t NonceManager::ensure_reservation(uint64_t nonce, uint64_t blocks) {
  if (end_of_nonce_reservation) {
    ZELK_CHECK(nonce <= *end_of_nonce_reservation, "counter value beyond the reserved range");
    // Subtracting avoids overflow in nonce + blocks, and the check above keeps it from going
    // negative. With end 100 and nonce 95, 5 blocks fit and 6 do not.
    if (blocks <= *end_of_nonce_reservation - nonce) return nonce;
  }
  std::optional<uint64_t> repo = get_repo_free_nonce();
  std::optional<uint64_t> local = get_local_free_nonce();
  uint64_t start = manifest_nonce;
  for (const auto& v : {repo, local, end_of_nonce_reservation})
    if (v && *v > start) start = *v;
  // Never wrap around: a counter that starts again from a small value would repeat one.
  ZELK_CHECK(blocks < MAX_REPRESENTABLE_NONCE - NONCE_SPACE_RESERVATION &&
                 start < MAX_REPRESENTABLE_NONCE - NONCE_SPACE_RESERVATION - blocks,
             "counter space of this key is used up");
  uint64_t end = start + blocks + NONCE_SPACE_RESERVATION;
  // The held end is set only after both commits succeed. If the local one fails, the repository
  // has merely skipped a range.
  commit_repo_nonce_reservation(end, repo);
  commit_local_nonce_reservation(end, local);
  end_of_nonce_reservation = end;
  return start;
}

}  // namespace zelk
