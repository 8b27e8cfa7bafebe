/*
 * Wraps OpenSSL and the BLAKE2 library in byte-string functions and two stateful envelope suites.
 * Each suite's encrypt lays out header, authentication data and ciphertext in one buffer and then
 * advances the stored IV; decrypt checks the length first and goes through a private decrypt_to
 * that writes to memory the caller has sized. The counter-mode suite reads the IV from the
 * envelope, while the AEAD suite uses the one it holds, so a caller must set that before
 * decrypting. A library failure surfaces as InternalError, a short or unauthentic envelope as
 * CryptoIntegrityError.
 */
#include "zelk/crypto/low_level.h"

#include <blake2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace zelk::low_level {

namespace {

// The offset is not checked here; callers size the string first and pass an offset no larger than
// its size.
unsigned char* ubuf(std::string& s, size_t off = 0) { return reinterpret_cast<unsigned char*>(s.data()) + off; }
const unsigned char* ucbuf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Marked noreturn so that callers can use it as the last word of a failed check, with no return
// value to supply after it.
[[noreturn]] void openssl_failure(const char* what) {
  throw InternalError(std::string("OpenSSL call failed: ") + what);
}

// Fills from the last byte backwards, taking the low byte each time: 0x0102 gives six zero bytes,
// then 01, 02. p must have room for eight bytes.
void put_be64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

int b2_update(blake2b_state* s, std::string_view d) { return blake2b_update(s, ucbuf(d), d.size()); }
// The digest length is taken from out, so out must already have the length that was given to
// blake2b_init.
int b2_final(blake2b_state* s, std::string& out) { return blake2b_final(s, ubuf(out), out.size()); }

int checked_len(size_t n) {
  // EVP update calls take int lengths; our objects are far below that bound.
  ZELK_CHECK(n <= static_cast<size_t>(INT32_MAX), "cipher input too large");
  // The cast comes after the bound check because a larger size would come out as a negative or
  // truncated int.
  return static_cast<int>(n);
}

// Owns one OpenSSL cipher context for its lifetime. Copying is deleted because two owners would
// free the same pointer.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (!c) openssl_failure("EVP_CIPHER_CTX_new");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// The algorithm is fetched once, on first use, and shared by all threads; initialisation of a
// function-local static is thread-safe. Callers must not free the result. A failed fetch leaves
// null in place, so later calls throw as well.
EVP_MAC* hmac_algo() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!m) openssl_failure("EVP_MAC_fetch(HMAC)");
  return m;
}

}  // namespace

namespace {
// The MAC context keyed last on this thread. Ids are computed with one key again and
// again; setting up a context per call (the one-shot HMAC) costs more than hashing a
// small object. The key copy is wiped when the cache moves on or the thread ends.
struct HmacCache {
  EVP_MAC_CTX* ctx = nullptr;
  std::string key;
  ~HmacCache() { reset(); }
  // The key bytes are wiped before clear(), which only sets the length to zero and would leave
  // them in memory. Also works on a cache that was never filled, since freeing a null context does
  // nothing.
  void reset() {
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
    OPENSSL_cleanse(key.data(), key.size());
    key.clear();
  }
};
}  // namespace

// Reuses this thread's keyed context when the key matches the last one, and otherwise builds a new
// context and remembers the key. Alternating between two keys therefore rebuilds it on each call.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  thread_local HmacCache cache;
  // The sizes are compared first because CRYPTO_memcmp reads key.size() bytes from both sides.
  const bool same = cache.ctx && cache.key.size() == key.size() &&
                    CRYPTO_memcmp(cache.key.data(), key.data(), key.size()) == 0;
  if (same) {
    // A null key re-initialises the context with the key it has.
    if (EVP_MAC_init(cache.ctx, nullptr, 0, nullptr) != 1) openssl_failure("EVP_MAC_init");
  } else {
    cache.reset();
    cache.ctx = EVP_MAC_CTX_new(hmac_algo());
    if (!cache.ctx) openssl_failure("EVP_MAC_CTX_new");
    // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
    // length 0 passed with it tells OpenSSL to use strlen.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (EVP_MAC_init(cache.ctx, ucbuf(key), key.size(), params) != 1) {
      // Drops the context that failed to take its key, so that the next call starts from an empty
      // cache.
      cache.reset();
      openssl_failure("EVP_MAC_init");
    }
    // Recorded only after the init succeeded, so the stored key is the one the context really
    // holds.
    cache.key.assign(key.data(), key.size());
  }
  std::string out(32, '\0');
  size_t len = 0;
  if (EVP_MAC_update(cache.ctx, ucbuf(data), data.size()) != 1 || EVP_MAC_final(cache.ctx, ubuf(out), &len, 32) != 1 ||
      len != 32) {
    // A context that failed midway is discarded instead of being matched by the next call with the
    // same key.
    cache.reset();
    openssl_failure("HMAC");
  }
  return out;
}

std::string blake2b(std::string_view data, size_t outlen) {
  ZELK_CHECK(outlen >= 1 && outlen <= 64, "BLAKE2b output length");
  std::string out(outlen, '\0');
  blake2b_state s;
  if (blake2b_init(&s, outlen) != 0 || b2_update(&s, data) != 0 ||
      b2_final(&s, out) != 0)
    throw InternalError("BLAKE2b failed");
  return out;
}

// Feeds key and data into one hash state, which equals blake2b(key + data, 32) without building
// the joined string.
std::string blake2b_256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  blake2b_state s;
  if (blake2b_init(&s, 32) != 0 || b2_update(&s, key) != 0 ||
      b2_update(&s, data) != 0 || b2_final(&s, out) != 0)
    throw InternalError("BLAKE2b failed");
  return out;
}

std::string blake2b_128(std::string_view data) { return blake2b(data, 16); }

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  SHA256(ucbuf(data), data.size(), ubuf(out));
  return out;
}

// Passes the inputs as an OSSL_PARAM list that points into the caller's views and dname, so these
// must stay alive until the derive call returns.
std::string hkdf(std::string_view digest, std::string_view ikm, std::string_view salt, std::string_view info,
                 size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) openssl_failure("EVP_KDF_fetch(HKDF)");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so ours can go at once, before the null
  // check, and no later path has to free it.
  EVP_KDF_free(kdf);
  if (!ctx) openssl_failure("EVP_KDF_CTX_new");
  std::string dname(digest);
  // Room for digest, key, salt, info and the end marker. Salt and info are optional, so n tracks
  // the next free slot.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, dname.data(), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // An absent salt is the RFC's hash-length string of zeros, which HMAC treats like an empty key.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(ctx, ubuf(out), length, params);
  // Freed before the result is looked at, so that the throwing path releases it too.
  EVP_KDF_CTX_free(ctx);
  if (ok <= 0) openssl_failure("EVP_KDF_derive");
  return out;
}

std::string hkdf_hmac_sha512(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  return hkdf("SHA512", ikm, salt, info, length);
}

// With the size fixed at four bytes the value is below 2^32, so the narrowing cast loses nothing.
uint32_t bytes_to_int(std::string_view four) {
  ZELK_CHECK(four.size() == 4, "bytes_to_int needs four bytes");
  return static_cast<uint32_t>(bytes_to_long(four));
}

uint64_t bytes_to_long(std::string_view b) {
  ZELK_CHECK(b.size() <= 8, "bytes_to_long takes at most 8 bytes");
  uint64_t v = 0;
  // Each step shifts the earlier bytes up by eight bits: 01 02 gives 1 * 256 + 2 = 258. Empty
  // input gives 0. The loop variable is unsigned so that bytes from 0x80 up are not sign-extended.
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::string long_to_bytes(uint64_t v) {
  std::string out(8, '\0');
  put_be64(ubuf(out), v);
  return out;
}

// Rounds up to whole 16-byte blocks: 0 gives 0, 1 and 16 give 1, 17 gives 2.
uint64_t num_cipher_blocks(uint64_t length) { return (length + 15) / 16; }

// The length test also guards the comparison, which reads a.size() bytes from both views.
bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
  // received. A call interrupted by a signal is repeated; another error throws with its errno.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno);
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

// ---- AES-256-CTR ----

struct AES::Ctx {
  CipherCtx c;
};

AES::AES(std::string_view key, std::string_view iv16) : ctx_(std::make_unique<Ctx>()) {
  ZELK_CHECK(key.size() == 32 && iv16.size() == 16, "AES needs a 32-byte key and a 16-byte IV");
  if (EVP_EncryptInit_ex(ctx_->c.c, EVP_aes_256_ctr(), nullptr, ucbuf(key), ucbuf(iv16)) != 1)
    openssl_failure("EVP_EncryptInit_ex(aes-256-ctr)");
}
AES::~AES() = default;

// The context keeps its place in the key stream between calls, so encrypting 5 bytes and then 11
// gives the same output as 16 at once. Decrypting is the same XOR, but needs an object newly built
// with the same key and IV.
std::string AES::encrypt(std::string_view data) {
  std::string out(data.size(), '\0');
  int len = 0;
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx_->c.c, ubuf(out), &len, ucbuf(data), checked_len(data.size())) != 1)
    openssl_failure("EVP_EncryptUpdate(aes-256-ctr)");
  return out;
}

// ---- counter-mode suites ----

struct CtrSuite::Ctx {
  CipherCtx c;
};

// Keeps copies of both keys: the MAC key is needed for each envelope, and the encryption key for
// the contexts that decryption creates.
CtrSuite::CtrSuite(Mac mac, std::string_view mac_key, std::string_view enc_key, uint64_t iv, size_t header_len,
                   size_t aad_offset)
    : ctx_(std::make_unique<Ctx>()), mac_kind_(mac), mac_key_(mac_key), enc_key_(enc_key), iv_(iv),
      header_len_(header_len),
      aad_offset_(aad_offset) {
  ZELK_CHECK(enc_key.size() == 32, "counter-mode suite needs a 32-byte encryption key");
  ZELK_CHECK(aad_offset <= header_len, "aad_offset beyond header");
  // Sets cipher and key but no IV; encrypt() supplies the counter block per message and so reuses
  // the expanded key.
  if (EVP_EncryptInit_ex(ctx_->c.c, EVP_aes_256_ctr(), nullptr, ucbuf(enc_key), nullptr) != 1)
    openssl_failure("EVP_EncryptInit_ex(aes-256-ctr)");
}
// Wipes the key copies before the strings release their memory.
CtrSuite::~CtrSuite() {
  OPENSSL_cleanse(mac_key_.data(), mac_key_.size());
  OPENSSL_cleanse(enc_key_.data(), enc_key_.size());
}

// Authenticates the three parts in this order as one stream. Encrypt and decrypt must pass the
// same ranges, or the MACs will not match.
std::string CtrSuite::mac(std::string_view header_part, std::string_view iv8, std::string_view ct) const {
  if (mac_kind_ == Mac::BLAKE2b) {
    std::string out(32, '\0');
    blake2b_state s;
    if (blake2b_init(&s, 32) != 0 || b2_update(&s, mac_key_) != 0 ||
        b2_update(&s, header_part) != 0 ||
        b2_update(&s, iv8) != 0 || b2_update(&s, ct) != 0 ||
        b2_final(&s, out) != 0)
      throw InternalError("BLAKE2b failed");
    return out;
  }
  // A context per call, not a member, keeps this method free of shared state, which decrypts
  // running on several threads depend on.
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(hmac_algo());
  if (!c) openssl_failure("EVP_MAC_CTX_new");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::string out(32, '\0');
  size_t outl = 0;
  bool ok = EVP_MAC_init(c, ucbuf(mac_key_), mac_key_.size(), params) == 1 &&
            EVP_MAC_update(c, ucbuf(header_part), header_part.size()) == 1 &&
            EVP_MAC_update(c, ucbuf(iv8), iv8.size()) == 1 && EVP_MAC_update(c, ucbuf(ct), ct.size()) == 1 &&
            EVP_MAC_final(c, ubuf(out), &outl, 32) == 1;
  EVP_MAC_CTX_free(c);
  if (!ok) openssl_failure("HMAC-SHA256");
  return out;
}

// Builds the envelope in place. With header_len 1 and 20 bytes of data, the MAC goes to offset 1,
// the IV to 33 and the ciphertext to 41, 61 bytes in total.
std::string CtrSuite::encrypt(std::string_view data, std::string_view header, std::optional<uint64_t> iv) {
  ZELK_CHECK(header.size() == header_len_, "header length");
  // A given IV replaces the stored one, so later calls without an IV carry on from it.
  if (iv) iv_ = *iv;
  const size_t ct_off = header_len_ + 32 + 8;
  std::string out(ct_off + data.size(), '\0');
  if (!header.empty()) std::memcpy(out.data(), header.data(), header.size());
  // The counter block is eight zero bytes followed by the big-endian IV. Only the second half goes
  // into the envelope; decrypt_to rebuilds the zero half.
  unsigned char block[16] = {0};
  put_be64(block + 8, iv_);
  std::memcpy(out.data() + header_len_ + 32, block + 8, 8);
  if (EVP_EncryptInit_ex(ctx_->c.c, nullptr, nullptr, nullptr, block) != 1) openssl_failure("EVP_EncryptInit_ex");
  int len = 0;
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx_->c.c, ubuf(out, ct_off), &len, ucbuf(data), checked_len(data.size())) != 1)
    openssl_failure("EVP_EncryptUpdate");
  std::string_view o(out);
  // Must follow both the IV copy and the encryption, since it reads those bytes from the output
  // buffer.
  std::string m = mac(o.substr(aad_offset_, header_len_ - aad_offset_), o.substr(header_len_ + 32, 8), o.substr(ct_off));
  std::memcpy(out.data() + header_len_, m.data(), 32);
  // Advances by the blocks consumed so that the next message starts on unused counter values: 20
  // bytes at IV 0 use counters 0 and 1, and the next IV is 2.
  iv_ += block_count(data.size());
  return out;
}

// Needs no key and checks only the length; the MAC is not verified here.
uint64_t CtrSuite::extract_iv(std::string_view envelope) const {
  if (envelope.size() < header_len_ + 40) throw CryptoIntegrityError("envelope too short");
  return bytes_to_long(envelope.substr(header_len_ + 32, 8));
}

size_t CtrSuite::plaintext_size(std::string_view envelope) const {
  // 40 is the 32-byte MAC plus the 8-byte IV. An envelope of exactly header and 40 bytes is valid
  // and holds an empty plaintext; a shorter one would make the subtraction wrap.
  if (envelope.size() < header_len_ + 40) throw CryptoIntegrityError("envelope too short");
  return envelope.size() - (header_len_ + 40);
}

std::string CtrSuite::decrypt(std::string_view envelope) const {
  std::string out(plaintext_size(envelope), '\0');
  decrypt_to(envelope, out.data());
  return out;
}

void CtrSuite::decrypt_into(std::string_view envelope, ByteBuffer& out) const {
  // The size is computed before prepare() runs, so an envelope that is too short throws while the
  // buffer is still untouched.
  decrypt_to(envelope, out.prepare(plaintext_size(envelope)));
}

// Expects a length already checked by plaintext_size() and room for that many bytes at out. The IV
// comes from the envelope; iv_ is neither read nor changed.
void CtrSuite::decrypt_to(std::string_view envelope, char* out) const {
  std::string_view ct = envelope.substr(header_len_ + 40);
  std::string m = mac(envelope.substr(aad_offset_, header_len_ - aad_offset_), envelope.substr(header_len_ + 32, 8), ct);
  // Verified before decryption starts, so nothing is written to out for an envelope that fails.
  if (!constant_time_equal(m, envelope.substr(header_len_, 32))) throw CryptoIntegrityError("MAC Authentication failed");
  unsigned char block[16] = {0};
  std::memcpy(block + 8, envelope.data() + header_len_ + 32, 8);
  // Extraction decrypts on several threads: the shared context belongs to encrypt.
  CipherCtx c;
  if (EVP_EncryptInit_ex(c.c, EVP_aes_256_ctr(), nullptr, ucbuf(enc_key_), block) != 1)
    openssl_failure("EVP_EncryptInit_ex");
  int len = 0;
  // Counter mode XORs the same key stream in both directions, hence the encrypt call on
  // ciphertext.
  if (!ct.empty() && EVP_EncryptUpdate(c.c, reinterpret_cast<unsigned char*>(out), &len, ucbuf(ct),
                                       checked_len(ct.size())) != 1)
    openssl_failure("EVP_EncryptUpdate");
}

// ---- AEAD suites ----

struct AeadSuite::Ctx {
  CipherCtx enc, dec;
};

namespace {
// The largest value that fits the six IV bytes of the nonce.
constexpr uint64_t kMaxAeadIv = (uint64_t{1} << 48) - 1;

// IV 0x0102 gives ten zero bytes, then 01, 02. A larger IV than the limit throws, since dropping
// its high bits would repeat an earlier nonce.
void make_nonce(unsigned char nonce[12], uint64_t iv) {
  if (iv > kMaxAeadIv) throw CryptoIntegrityError("IV overflow");
  std::memset(nonce, 0, 6);
  for (int i = 11; i >= 6; --i) {
    nonce[i] = static_cast<unsigned char>(iv & 0xff);
    iv >>= 8;
  }
}
}  // namespace

AeadSuite::AeadSuite(Algo algo, std::string_view key, uint64_t iv, size_t header_len, size_t aad_offset)
    : ctx_(std::make_unique<Ctx>()), iv_(iv), header_len_(header_len), aad_offset_(aad_offset) {
  ZELK_CHECK(key.size() == 32, "AEAD suite needs a 32-byte key");
  ZELK_CHECK(aad_offset <= header_len, "aad_offset beyond header");
  const EVP_CIPHER* cipher = algo == Algo::AES256_OCB ? EVP_aes_256_ocb() : EVP_chacha20_poly1305();
  for (EVP_CIPHER_CTX* c : {ctx_->enc.c, ctx_->dec.c}) {
    bool enc = c == ctx_->enc.c;
    // The first init chooses cipher and direction without a key, so that the nonce and tag lengths
    // are set before the key goes in. For OCB, SET_TAG with a null pointer sets the tag length,
    // not a tag.
    if (EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, enc ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        (algo == Algo::AES256_OCB && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, nullptr) != 1) ||
        EVP_CipherInit_ex(c, nullptr, nullptr, ucbuf(key), nullptr, enc ? 1 : 0) != 1)
      openssl_failure("AEAD init");
  }
}
AeadSuite::~AeadSuite() = default;

std::string AeadSuite::encrypt(std::string_view data, std::string_view header, std::optional<uint64_t> iv,
                               std::string_view aad) {
  std::string out;
  encrypt_append(out, data, header, iv, aad);
  return out;
}

// Offsets count from the old end of out. With 10 bytes already there, header_len 1 and 20 bytes of
// data, the tag goes to 11, the ciphertext to 27, and out grows to 47.
void AeadSuite::encrypt_append(std::string& out, std::string_view data, std::string_view header,
                               std::optional<uint64_t> iv, std::string_view aad) {
  ZELK_CHECK(header.size() == header_len_, "header length");
  if (iv) iv_ = *iv;
  unsigned char nonce[12];
  make_nonce(nonce, iv_);
  EVP_CIPHER_CTX* c = ctx_->enc.c;
  const size_t start = out.size();
  const size_t ct_off = start + header_len_ + 16;
  out.resize(ct_off + data.size());
  if (!header.empty()) std::memcpy(out.data() + start, header.data(), header.size());
  int len = 0;
  // Only the nonce is given; cipher and key stay from the constructor, and the context starts a
  // new message.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) openssl_failure("EVP_EncryptInit_ex");
  std::string_view hpart = header.substr(aad_offset_);
  // A null output pointer marks the input as associated data. It has to precede the plaintext,
  // header part first and then aad, the order decrypt_to repeats.
  if (!hpart.empty() && EVP_EncryptUpdate(c, nullptr, &len, ucbuf(hpart), checked_len(hpart.size())) != 1)
    openssl_failure("AEAD aad");
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ucbuf(aad), checked_len(aad.size())) != 1)
    openssl_failure("AEAD aad");
  size_t written = 0;
  if (!data.empty()) {
    if (EVP_EncryptUpdate(c, ubuf(out, ct_off), &len, ucbuf(data), checked_len(data.size())) != 1)
      openssl_failure("AEAD encrypt");
    written = static_cast<size_t>(len);
  }
  // OpenSSL's OCB holds back an incomplete last block until this call: for 20 bytes, Update writes
  // 16 and Final the other 4. Hence the offset by written.
  if (EVP_EncryptFinal_ex(c, ubuf(out, ct_off + written), &len) != 1) openssl_failure("AEAD final");
  written += static_cast<size_t>(len);
  ZELK_CHECK(written == data.size(), "AEAD output length");
  // The tag exists only after Final; it fills the gap left between header and ciphertext.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, ubuf(out, start + header_len_)) != 1)
    openssl_failure("AEAD tag");
  // One step per message, not per block as in the counter-mode suite, because each message has its
  // own nonce. Not reached when a step above throws.
  iv_ += 1;
}

size_t AeadSuite::plaintext_size(std::string_view envelope) const {
  // Header and 16-byte tag are the minimum; an envelope of just that size decrypts to an empty
  // string.
  if (envelope.size() < header_len_ + 16) throw CryptoIntegrityError("envelope too short");
  return envelope.size() - (header_len_ + 16);
}

std::string AeadSuite::decrypt(std::string_view envelope, std::string_view aad) {
  std::string out(plaintext_size(envelope), '\0');
  decrypt_to(envelope, aad, out.data());
  return out;
}

void AeadSuite::decrypt_into(std::string_view envelope, ByteBuffer& out, std::string_view aad) {
  const size_t n = plaintext_size(envelope);
  decrypt_to(envelope, aad, out.prepare(n));
}

// Uses iv_ as the caller left it and does not advance it. The caller has checked the length
// through plaintext_size() and provides that much room at out.
void AeadSuite::decrypt_to(std::string_view envelope, std::string_view aad, char* out) {
  const size_t ct_off = header_len_ + 16;
  unsigned char nonce[12];
  make_nonce(nonce, iv_);
  EVP_CIPHER_CTX* c = ctx_->dec.c;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) openssl_failure("EVP_DecryptInit_ex");
  std::string_view hpart = envelope.substr(aad_offset_, header_len_ - aad_offset_);
  if (!hpart.empty() && EVP_DecryptUpdate(c, nullptr, &len, ucbuf(hpart), checked_len(hpart.size())) != 1)
    openssl_failure("AEAD aad");
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ucbuf(aad), checked_len(aad.size())) != 1)
    openssl_failure("AEAD aad");
  std::string_view ct = envelope.substr(ct_off);
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  size_t written = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(c, o, &len, ucbuf(ct), checked_len(ct.size())) != 1)
      throw CryptoIntegrityError("Authentication failed");
    written = static_cast<size_t>(len);
  }
  // Copied because the ctrl call takes a non-const pointer. The expected tag must be set before
  // Final, which does the comparison.
  unsigned char tag[16];
  std::memcpy(tag, envelope.data() + header_len_, 16);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) openssl_failure("AEAD set tag");
  if (EVP_DecryptFinal_ex(c, o + written, &len) != 1) {
    // The plaintext was written before the tag could be checked, so it is wiped before the error
    // is reported.
    OPENSSL_cleanse(out, ct.size());
    throw CryptoIntegrityError("Authentication failed");
  }
}

}  // namespace zelk::low_level
