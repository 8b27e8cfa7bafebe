// Cipher suites and keyed hashes under the key classes: AES-256-CTR with
// HMAC-SHA256 or BLAKE2b MACs (legacy envelopes), AES-256-OCB and ChaCha20-Poly1305
// AEAD, HMAC, BLAKE2b, HKDF, and the small integer helpers. Backed by OpenSSL 3 and libb2.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/errors.h"

namespace zelk::low_level {

constexpr std::string_view API_VERSION = "1.3_01";

// 32-byte HMAC-SHA256 (RFC 2104).
std::string hmac_sha256(std::string_view key, std::string_view data);
// 32-byte BLAKE2b of key || data (unkeyed BLAKE2b-256 over the concatenation).
std::string blake2b_256(std::string_view key, std::string_view data);
// 16-byte unkeyed BLAKE2b.
std::string blake2b_128(std::string_view data);
// Unkeyed BLAKE2b with 1..64 bytes of output.
std::string blake2b(std::string_view data, size_t outlen);
std::string sha256(std::string_view data);
// HKDF (RFC 5869) with HMAC-SHA512.
std::string hkdf_hmac_sha512(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);
// HKDF with another OpenSSL digest name ("SHA256"); the test vectors use it.
std::string hkdf(std::string_view digest, std::string_view ikm, std::string_view salt, std::string_view info,
                 size_t length);

// Big-endian conversions. bytes_to_int takes exactly four bytes.
uint32_t bytes_to_int(std::string_view four);
uint64_t bytes_to_long(std::string_view b);  // at most 8 bytes
std::string long_to_bytes(uint64_t v);       // 8 bytes
uint64_t num_cipher_blocks(uint64_t length);
// Constant-time equality (false when the lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b);
// Bytes from the operating system's CSPRNG.
std::string random_bytes(size_t n);

// AES-256 in counter mode; the 16-byte initial counter block is given raw.
class AES {
 public:
  AES(std::string_view key, std::string_view iv16);
  ~AES();
  AES(const AES&) = delete;
  AES& operator=(const AES&) = delete;
  std::string encrypt(std::string_view data);
  std::string decrypt(std::string_view data) { return encrypt(data); }

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Counter-mode suite: envelope = header || MAC || 8-byte big-endian IV || ciphertext.
// The MAC covers header[aad_offset:header_len], the IV bytes and the ciphertext.
class CtrSuite {
 public:
  enum class Mac { HMAC_SHA256, BLAKE2b };
  CtrSuite(Mac mac, std::string_view mac_key, std::string_view enc_key, uint64_t iv, size_t header_len,
           size_t aad_offset);
  ~CtrSuite();
  CtrSuite(const CtrSuite&) = delete;
  CtrSuite& operator=(const CtrSuite&) = delete;

  std::string encrypt(std::string_view data, std::string_view header, std::optional<uint64_t> iv = {});
  // Throws CryptoIntegrityError when the MAC does not verify or the envelope is short.
  // Uses a cipher context of its own: safe beside other decrypts on other threads.
  std::string decrypt(std::string_view envelope) const;
  // decrypt() into `out`, which is not zeroed before it is written.
  void decrypt_into(std::string_view envelope, ByteBuffer& out) const;
  uint64_t extract_iv(std::string_view envelope) const;
  void set_iv(uint64_t iv) { iv_ = iv; }
  uint64_t next_iv() const { return iv_; }
  static uint64_t block_count(uint64_t length) { return num_cipher_blocks(length); }

 private:
  std::string mac(std::string_view header_part, std::string_view iv8, std::string_view ct) const;
  size_t plaintext_size(std::string_view envelope) const;
  void decrypt_to(std::string_view envelope, char* out) const;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  Mac mac_kind_;
  std::string mac_key_;
  std::string enc_key_;
  uint64_t iv_;
  size_t header_len_, aad_offset_;
};

class AES256_CTR_HMAC_SHA256 : public CtrSuite {
 public:
  AES256_CTR_HMAC_SHA256(std::string_view mac_key, std::string_view enc_key, uint64_t iv, size_t header_len = 1,
                         size_t aad_offset = 1)
      : CtrSuite(Mac::HMAC_SHA256, mac_key, enc_key, iv, header_len, aad_offset) {}
};
class AES256_CTR_BLAKE2b : public CtrSuite {
 public:
  AES256_CTR_BLAKE2b(std::string_view mac_key, std::string_view enc_key, uint64_t iv, size_t header_len = 1,
                     size_t aad_offset = 1)
      : CtrSuite(Mac::BLAKE2b, mac_key, enc_key, iv, header_len, aad_offset) {}
};

// AEAD suite: envelope = header || 16-byte tag || ciphertext. The associated data
// is header[aad_offset:header_len] || aad. Nonce: 6 zero bytes || 6-byte big-endian IV.
class AeadSuite {
 public:
  enum class Algo { AES256_OCB, CHACHA20_POLY1305 };
  AeadSuite(Algo algo, std::string_view key, uint64_t iv, size_t header_len, size_t aad_offset);
  ~AeadSuite();
  AeadSuite(const AeadSuite&) = delete;
  AeadSuite& operator=(const AeadSuite&) = delete;

  // `header` must be header_len bytes. Without `iv` the suite's next IV is used.
  std::string encrypt(std::string_view data, std::string_view header = {}, std::optional<uint64_t> iv = {},
                      std::string_view aad = {});
  // encrypt() with the envelope appended to `out`, so that a caller that frames it saves a
  // copy. `data` must not view `out`.
  void encrypt_append(std::string& out, std::string_view data, std::string_view header = {},
                      std::optional<uint64_t> iv = {}, std::string_view aad = {});
  // Uses the IV the suite holds. Throws CryptoIntegrityError when the tag fails.
  std::string decrypt(std::string_view envelope, std::string_view aad = {});
  // decrypt() into `out`, which is not zeroed before it is written.
  void decrypt_into(std::string_view envelope, ByteBuffer& out, std::string_view aad = {});
  uint64_t next_iv() const { return iv_; }
  void set_iv(uint64_t iv) { iv_ = iv; }

 private:
  size_t plaintext_size(std::string_view envelope) const;
  void decrypt_to(std::string_view envelope, std::string_view aad, char* out);
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  uint64_t iv_;
  size_t header_len_, aad_offset_;
};

class AES256_OCB : public AeadSuite {
 public:
  AES256_OCB(std::string_view key, uint64_t iv, size_t header_len = 0, size_t aad_offset = 0)
      : AeadSuite(Algo::AES256_OCB, key, iv, header_len, aad_offset) {}
};
class CHACHA20_POLY1305 : public AeadSuite {
 public:
  CHACHA20_POLY1305(std::string_view key, uint64_t iv, size_t header_len = 0, size_t aad_offset = 0)
      : AeadSuite(Algo::CHACHA20_POLY1305, key, iv, header_len, aad_offset) {}
};

}  // namespace zelk::low_level
