// What a key needs of its repository, and the counter reservation that legacy keys use:
// apart from the key object so that the reservation can sit beside it without a cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/helpers/errors.h"

namespace zelk {

// What a key needs of its repository (implemented by the store and the remote client).
class KeyRepository {
 public:
  virtual ~KeyRepository() = default;
  virtual std::string repository_id() const = 0;  // 32 bytes
  // The canonical location text (for messages).
  virtual std::string location_text() const = 0;
  // The text form that messages about the repository show ("Key in ... created.").
  virtual std::string text() const { return location_text(); }
  // The key file name (no directory) that the location gives for a new key file.
  virtual std::string key_filename() const = 0;
  // The key blob held by the repository; empty when it holds none.
  virtual std::string load_key() = 0;
  // Stores the key blob (an empty one removes it).
  virtual void save_key(std::string_view keydata) = 0;
  // The counter reservation record of the legacy counter-mode keys (none when absent), and
  // its compare-and-set; both need the exclusive lock. A repository without the record
  // refuses them with InternalError; an old server raises the "InvalidRPCMethod" kind.
  virtual std::optional<uint64_t> get_free_nonce() {
    throw InternalError("this repository keeps no counter reservation");
  }
  virtual void commit_nonce_reservation(uint64_t /*next_unreserved*/, std::optional<uint64_t> /*start_nonce*/) {
    throw InternalError("this repository keeps no counter reservation");
  }
};

// Counter reservation for the legacy counter-mode envelopes.
class NonceReservation {
 public:
  virtual ~NonceReservation() = default;
  // Returns `iv` itself, or the start of a newly reserved range when `blocks` do not fit.
  virtual uint64_t ensure_reservation(uint64_t iv, uint64_t blocks) = 0;
};

}  // namespace zelk
