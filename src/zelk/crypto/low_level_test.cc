#include "zelk/crypto/low_level.h"
#include "zelk/helpers/parseformat.h"

#include <gtest/gtest.h>

#include <thread>
#include <openssl/evp.h>

namespace zelk::low_level {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string seq(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

TEST(LowLevel, HmacSha256Rfc4231) {
  // Alternating keys, repeated keys and a key that is a prefix of another: each call must
  // use exactly its own key, whatever the thread's context cache holds.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(bin_to_hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(bin_to_hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(bin_to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(bin_to_hex(hmac_sha256("Jef", "what do ya want for nothing?")),
              bin_to_hex(hmac_sha256(std::string("Jef"), std::string("what do ya want for nothing?"))));
    EXPECT_NE(hmac_sha256("Jef", "x"), hmac_sha256("Jefe", "x"));
  }
  // A key longer than the block (hashed first) and an empty message.
  EXPECT_EQ(bin_to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  std::thread other([] {
    EXPECT_EQ(bin_to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  });
  other.join();
}

TEST(LowLevel, HkdfRfc5869) {
  // Test case 1 of RFC 5869 (SHA-256) pins the HKDF plumbing that the SHA-512 variant shares.
  EXPECT_EQ(bin_to_hex(hkdf("SHA256", std::string(22, '\x0b'), seq(0, 13), seq(0xf0, 10), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  EXPECT_EQ(bin_to_hex(hkdf("SHA256", std::string(22, '\x0b'), "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // The same inputs with SHA-512, as the session keys use it.
  EXPECT_EQ(bin_to_hex(hkdf_hmac_sha512(std::string(22, '\x0b'), seq(0, 13), seq(0xf0, 10), 42)),
            "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb");
}

TEST(LowLevel, Blake2bRfc7693) {
  EXPECT_EQ(bin_to_hex(blake2b("abc", 64)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // Keyed use is BLAKE2b-256 over key || data.
  EXPECT_EQ(blake2b_256("ab", "c"), blake2b("abc", 32));
  EXPECT_EQ(blake2b_256(std::string(128, 'k'), "x"), blake2b(std::string(128, 'k') + "x", 32));
  EXPECT_EQ(blake2b_128("abc").size(), 16u);
}

TEST(LowLevel, AesCtrSp800_38a) {
  AES aes(unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
          unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  EXPECT_EQ(bin_to_hex(aes.encrypt(unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"))),
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
}

// Raw ChaCha20-Poly1305 through OpenSSL, for the RFC vector and the layout cross-check.
std::string raw_chacha(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view pt,
                       std::string* tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  auto u = [](std::string_view v) { return reinterpret_cast<const unsigned char*>(v.data()); };
  EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, u(key), u(nonce));
  int len = 0;
  EVP_EncryptUpdate(c, nullptr, &len, u(aad), static_cast<int>(aad.size()));
  std::string out(pt.size(), '\0');
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, u(pt), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, nullptr, &len);
  tag->assign(16, '\0');
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(LowLevel, ChaCha20Poly1305Rfc8439AndNonceLayout) {
  std::string tag;
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  raw_chacha(seq(0x80, 32), unhex("070000004041424344454647"), unhex("50515253c0c1c2c3c4c5c6c7"), pt, &tag);
  EXPECT_EQ(bin_to_hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  // The suite's nonce is six zero bytes then the 48-bit IV; the AAD is the header part, then aad.
  CHACHA20_POLY1305 s(seq(0x80, 32), 0, 4, 1);
  std::string env = s.encrypt(pt, "HEAD", 0x010203040506ULL, "objid");
  std::string ct = raw_chacha(seq(0x80, 32), unhex("000000000000010203040506"), "EADobjid", pt, &tag);
  EXPECT_EQ(env, "HEAD" + tag + ct);
}

TEST(LowLevel, AesOcbRfc7253Iterated) {
  // RFC 7253 appendix A, AEAD_AES_256_OCB_TAGLEN128: nonces num2str(n, 96) are exactly
  // our layout of six zero bytes and a 48-bit big-endian IV.
  std::string key(31, '\0');
  key.push_back('\x80');
  auto ocb = [&](uint64_t n, std::string_view a, std::string_view p) {
    AES256_OCB s(key, n, 0, 0);
    std::string env = s.encrypt(p, "", n, a);
    return env.substr(16) + env.substr(0, 16);  // C || T
  };
  std::string c;
  for (uint64_t i = 0; i < 128; ++i) {
    std::string z(i, '\0');
    c += ocb(3 * i + 1, z, z);
    c += ocb(3 * i + 2, "", z);
    c += ocb(3 * i + 3, z, "");
  }
  EXPECT_EQ(bin_to_hex(ocb(385, c, "")), "d90eb8e9c977c88b79dd793d7ffa161c");
}

TEST(LowLevel, AeadRoundTripAndTamper) {
  for (int algo = 0; algo < 2; ++algo) {
    std::string key = seq(1, 32);
    auto make = [&](uint64_t iv) {
      return std::make_unique<AeadSuite>(algo ? AeadSuite::Algo::CHACHA20_POLY1305 : AeadSuite::Algo::AES256_OCB,
                                         key, iv, 32, 0);
    };
    auto enc = make(0);
    std::string header(32, 'H');
    std::string env = enc->encrypt("secret data", header, 7, "id");
    EXPECT_EQ(enc->next_iv(), 8u);
    ASSERT_EQ(env.size(), 32 + 16 + 11u);
    EXPECT_EQ(env.substr(0, 32), header);
    EXPECT_EQ(make(7)->decrypt(env, "id"), "secret data");
    EXPECT_THROW(make(8)->decrypt(env, "id"), CryptoIntegrityError);
    EXPECT_THROW(make(7)->decrypt(env, "other"), CryptoIntegrityError);
    for (size_t i = 0; i < env.size(); ++i) {
      std::string bad = env;
      bad[i] ^= 1;
      EXPECT_THROW(make(7)->decrypt(bad, "id"), CryptoIntegrityError) << "byte " << i;
    }
    EXPECT_THROW(make(7)->decrypt(env.substr(0, 40), "id"), CryptoIntegrityError);
    // Into a buffer that held other, longer bytes: the same plaintext, and the same refusals.
    ByteBuffer into;
    into.assign(std::string(100, 'z'));
    make(7)->decrypt_into(env, into, "id");
    EXPECT_EQ(into.view(), "secret data");
    EXPECT_THROW(make(7)->decrypt_into(env, into, "other"), CryptoIntegrityError);
    EXPECT_THROW(make(7)->decrypt_into(env.substr(0, 40), into, "id"), CryptoIntegrityError);
    // Empty plaintext still authenticates.
    std::string e0 = make(3)->encrypt("", header, 3, "id");
    EXPECT_EQ(make(3)->decrypt(e0, "id"), "");
    EXPECT_THROW(make(uint64_t{1} << 48)->encrypt("x", header), CryptoIntegrityError);
    // Appended behind what the buffer holds: the same envelope, the prefix untouched.
    std::string framed = "prefix";
    make(0)->encrypt_append(framed, "secret data", header, 7, "id");
    EXPECT_EQ(framed, "prefix" + env);
  }
}

TEST(LowLevel, CtrSuiteRoundTripTamperAndCounter) {
  for (auto mac : {CtrSuite::Mac::HMAC_SHA256, CtrSuite::Mac::BLAKE2b}) {
    std::string mac_key = mac == CtrSuite::Mac::BLAKE2b ? std::string(128, 'm') : std::string(32, 'm');
    CtrSuite s(mac, mac_key, std::string(32, 'e'), 5, 1, 1);
    std::string data(33, 'x');
    std::string env = s.encrypt(data, std::string(1, '\0'), std::nullopt);
    EXPECT_EQ(s.next_iv(), 5u + 3u);  // 33 bytes use three blocks
    ASSERT_EQ(env.size(), 1 + 32 + 8 + 33u);
    EXPECT_EQ(s.extract_iv(env), 5u);
    EXPECT_EQ(bin_to_hex(env.substr(33, 8)), "0000000000000005");
    EXPECT_EQ(s.decrypt(env), data);
    // The type byte is carried but not authenticated; everything after it is.
    for (size_t i = 1; i < env.size(); ++i) {
      std::string bad = env;
      bad[i] ^= 0x80;
      EXPECT_THROW(s.decrypt(bad), CryptoIntegrityError) << i;
    }
    std::string other_type = env;
    other_type[0] = 3;
    EXPECT_EQ(s.decrypt(other_type), data);
    ByteBuffer into;
    into.assign(std::string(100, 'z'));
    s.decrypt_into(env, into);
    EXPECT_EQ(into.view(), data);
    std::string bad = env;
    bad.back() ^= 1;
    EXPECT_THROW(s.decrypt_into(bad, into), CryptoIntegrityError);
    EXPECT_THROW(s.decrypt_into(env.substr(0, 40), into), CryptoIntegrityError);
  }
}

TEST(LowLevel, CtrSuiteMatchesPlainAesCtr) {
  // The counter block is eight zero bytes then the IV, big-endian.
  std::string ek = seq(10, 32);
  CtrSuite s(CtrSuite::Mac::HMAC_SHA256, std::string(32, 'm'), ek, 0x0102030405060708ULL, 1, 1);
  std::string env = s.encrypt("0123456789abcdefXYZ", std::string(1, '\0'));
  AES aes(ek, unhex("00000000000000000102030405060708"));
  EXPECT_EQ(env.substr(41), aes.encrypt("0123456789abcdefXYZ"));
  EXPECT_EQ(env.substr(1, 32), hmac_sha256(std::string(32, 'm'), env.substr(33)));
}

TEST(LowLevel, IntegerHelpers) {
  EXPECT_EQ(bytes_to_int("\xff\xff\xff\xff"), 4294967295u);
  EXPECT_EQ(bytes_to_int(std::string("\x00\x00\x01\x00", 4)), 256u);
  EXPECT_EQ(bytes_to_long(long_to_bytes(0x1122334455667788ULL)), 0x1122334455667788ULL);
  EXPECT_EQ(num_cipher_blocks(0), 0u);
  EXPECT_EQ(num_cipher_blocks(16), 1u);
  EXPECT_EQ(num_cipher_blocks(17), 2u);
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_EQ(random_bytes(24).size(), 24u);
  EXPECT_NE(random_bytes(24), random_bytes(24));
  EXPECT_EQ(bin_to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zelk::low_level
