/*
 * Builds a list of small known-answer and round-trip checks over the hash indexes, ciphers, hashes
 * and chunkers, then runs them in order and decides whether the program may start. The group
 * functions return checks whose bodies throw SelfTestFailure through expect() or expect_throws().
 * run_selftest() runs the bodies one by one, sorts the outcomes into a SelfTestResult, logs it and
 * compares the number of passes with SELFTEST_COUNT. selftest() turns a false result into process
 * exit. The bodies build their own data and share no mutable state, so their order does not affect
 * the outcome.
 */
#include "zelk/selftest.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>

#include "zelk/chunker.h"
#include "zelk/crypto/low_level.h"
#include "zelk/hashindex.h"
#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/parseformat.h"

namespace zelk {

namespace {

// Throwing ends the check's body at once, so the first failed expectation is the one reported and
// later ones in that body do not run.
void expect(bool cond, const std::string& text) {
  if (!cond) throw SelfTestFailure{text};
}

// Only the program's own Exception counts as the wanted refusal. Another std::exception passes
// through and is recorded by run_selftest() as an error, so a library exception cannot stand in
// for a proper refusal.
template <class F>
void expect_throws(F&& f, const std::string& text) {
  try {
    f();
  } catch (const Exception&) {
    return;
  }
  // Thrown outside the try block, and reached only when f returned normally.
  throw SelfTestFailure{text + ": no error raised"};
}

std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits at a time, so "0a00" gives the bytes 0x0a and 0x00. The bound i + 1 < size
  // drops a last unpaired digit, and an empty string gives an empty result. std::stoi throws on a
  // pair that does not start with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Key i of an index: 32 bytes that differ in the first four.
std::string H(uint32_t i) {
  std::string k(32, '\0');
  // Least significant byte first: i = 0x0102 gives a key starting 02 01 00 00. Distinct values of
  // i therefore give distinct keys, which the count and membership checks depend on.
  for (int b = 0; b < 4; ++b) k[b] = static_cast<char>(i >> (8 * b));
  k[31] = '\x5a';
  return k;
}

// Deterministic bytes for the chunker checks (no random source involved).
std::string pseudo_random(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  // A linear congruential generator modulo 2^64; the unsigned wrap-around is intended and well
  // defined. The known cut points in the chunker checks depend on these exact bytes, so changing a
  // constant or the shift invalidates them.
  uint64_t x = seed * 6364136223846793005u + 1442695040888963407u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    // The top byte is used because the low bits of such a generator repeat after very short
    // periods.
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

// Returns running end offsets instead of piece lengths: pieces of 100, 4096 and 4096 bytes give
// 100, 4196 and 8292. Offsets are summed from meta.size while the content is joined from the piece
// data, and the join must equal the input before the offsets are returned.
std::vector<int64_t> cut_ends(const Chunker& ch, const std::string& data) {
  std::vector<int64_t> ends;
  int64_t at = 0;
  std::string joined;
  auto cur = ch.chunkify(memory_reader(data));
  while (auto c = cur.next()) {
    at += c->meta.size;
    joined += c->data;
    ends.push_back(at);
  }
  expect(joined == data, "the pieces do not add up to the input");
  return ends;
}

// Accepts whichever index type has a write() that takes a StringSink, so the layout and round-trip
// checks can share it.
std::string written(const auto& index) {
  StringSink out;
  index.write(out);
  return out.data;
}

// Needs two suites set up with the same key. Using a separate object for decryption shows that the
// envelope and the key are enough, with no state carried over from the encrypting side.
void aead_roundtrip(low_level::AeadSuite& enc, low_level::AeadSuite& dec) {
  const std::string data = "the quick brown fox jumps over the lazy dog";
  std::string env = enc.encrypt(data, "X");
  // The input is 43 bytes long, so the envelope must be 1 + 16 + 43 = 60 bytes.
  expect(env.size() == 1 + 16 + data.size(), "AEAD envelope has the wrong length");
  expect(env.find("quick") == std::string::npos, "AEAD envelope holds the plaintext");
  expect(dec.decrypt(env) == data, "AEAD round trip changed the data");
  // Tampering is done on copies, so the second change starts from the intact envelope and is the
  // only difference that can cause the refusal.
  std::string bad = env;
  bad.back() ^= 1;
  expect_throws([&] { dec.decrypt(bad); }, "AEAD accepted a changed ciphertext");
  std::string bad_header = env;
  // Flipping one bit of the first byte shows that the header passed to encrypt() is authenticated
  // too, although it is not part of the encrypted data.
  bad_header[0] ^= 1;
  expect_throws([&] { dec.decrypt(bad_header); }, "AEAD accepted a changed header");
}

void ctr_roundtrip(low_level::CtrSuite& enc, low_level::CtrSuite& dec) {
  const std::string data = "the quick brown fox jumps over the lazy dog";
  std::string env = enc.encrypt(data, "X");
  // With 43 bytes of input this is 1 + 32 + 8 + 43 = 84 bytes.
  expect(env.size() == 1 + 32 + 8 + data.size(), "counter-mode envelope has the wrong length");
  expect(dec.decrypt(env) == data, "counter-mode round trip changed the data");
  std::string bad = env;
  bad[env.size() - 1] ^= 1;
  expect_throws([&] { dec.decrypt(bad); }, "counter mode accepted a changed ciphertext");
  // 20 bytes is less than the 41 bytes that come on top of the data, so the envelope has to be
  // refused for its length and not read past its end.
  expect_throws([&] { dec.decrypt(env.substr(0, 20)); }, "counter mode accepted a short envelope");
}

// The layout checks compare with literal bytes, because a round trip alone would still pass if
// writer and reader changed in the same way and could no longer read indexes written earlier.
std::vector<SelfTestCheck> hashindex_data_checks() {
  return {
      {"HashIndexDataTestCase.test_nsindex_layout", "NSIndex written form (header, records, XXH64 trailer)", [] {
         NSIndex ns;
         ns.set(std::string(32, '\x01'), {1, 2, 3});
         // A value with four different bytes exposes the byte order: 0x01020304 must be written as
         // 04 03 02 01.
         ns.set(std::string(32, '\x02'), {0x01020304, 5, 6});
         // Sets the flags of the second entry only, so its record must end in 01 00 00 80 while
         // the first record ends in four zero bytes.
         ns.flags(std::string(32, '\x02'), 0xFFFFFFFF, 0x80000001);
         // The header takes 32 bytes and a record 32 key bytes plus 16 value bytes, so the
         // expected head is 32 + 2 * 48 = 128 bytes long.
         std::string expect_head = std::string("ZELKHIX2") + '\x01' + '\x20' + '\x10' + '\x00' + std::string(4, '\0') +
                                   unhex("0200000000000000") + unhex("0200000000000000") + std::string(32, '\x01') +
                                   unhex("01000000020000000300000000000000") + std::string(32, '\x02') +
                                   unhex("04030201050000000600000001000080");
         std::string w = written(ns);
         expect(w.substr(0, expect_head.size()) == expect_head, "NSIndex records differ");
         // Comparing the whole rest of the output also proves that nothing follows the eight
         // trailer bytes.
         expect(w.substr(expect_head.size()) == unhex("99ea9bc23bfeb364"), "NSIndex trailer differs");
       }},
      {"HashIndexDataTestCase.test_chunkindex_layout", "ChunkIndex written form header", [] {
         ChunkIndex ci;
         ci.set(std::string(32, '\x04'), {9, 10});
         std::string w = written(ci);
         expect(w.substr(0, 32) == std::string("ZELKHIX2") + '\x02' + '\x20' + '\x08' + '\x00' + std::string(4, '\0') +
                                       unhex("0100000000000000") + unhex("0100000000000000"),
                "ChunkIndex header differs");
         // A record here is 32 key bytes plus two 4-byte numbers, hence 40 bytes starting right
         // after the 32-byte header.
         expect(w.substr(32, 40) == std::string(32, '\x04') + unhex("090000000a000000"), "ChunkIndex record differs");
       }},
      {"HashIndexDataTestCase.test_nsindex1_layout", "legacy NSIndex written form", [] {
         NSIndex1 legacy;
         legacy.set(std::string(32, '\x03'), {7, 8});
         // The whole output is compared, so the legacy form must be exactly 16 + 32 + 8 = 56
         // bytes, with no trailer.
         expect(written(legacy) == std::string("ZELKHIX1") + unhex("0100000020080000") + std::string(32, '\x03') +
                                       unhex("0700000008000000"),
                "legacy NSIndex form differs");
       }},
      {"HashIndexDataTestCase.test_nsindex_roundtrip", "NSIndex of 1000 entries read back", [] {
         NSIndex ns;
         for (uint32_t i = 0; i < 1000; ++i) ns.set(H(i), {i, i * 2, i * 3});
         std::string w = written(ns);
         MemorySource in(w);
         NSIndex back = NSIndex::read(in);
         expect(back.size() == 1000, "entries lost");
         for (uint32_t i = 0; i < 1000; ++i) expect(back.at(H(i)) == (NSIndexEntry{i, i * 2, i * 3}), "entry changed");
       }},
      {"HashIndexDataTestCase.test_chunkindex_roundtrip", "ChunkIndex of 1000 entries read back", [] {
         ChunkIndex ci;
         for (uint32_t i = 0; i < 1000; ++i) ci.set(H(i), {i + 1, i * 7});
         std::string w = written(ci);
         MemorySource in(w);
         ChunkIndex back = ChunkIndex::read(in);
         // items() is compared as a sequence, so an index read back must keep the order of its
         // entries as well as their values.
         expect(back.items() == ci.items(), "entries or their order changed");
       }},
      {"HashIndexDataTestCase.test_damaged_refused", "a changed byte of a written index is refused", [] {
         ChunkIndex ci;
         for (uint32_t i = 0; i < 10; ++i) ci.set(H(i), {1, i});
         std::string w = written(ci);
         // The header ends at offset 32, so offset 40 lies inside the first record's key. The
         // length stays right, which means a size check alone cannot catch the change.
         w[40] ^= 0x10;
         MemorySource in(w);
         expect_throws([&] { ChunkIndex::read(in); }, "damaged index read");
       }},
      {"HashIndexDataTestCase.test_truncated_refused", "a truncated written index is refused", [] {
         ChunkIndex ci;
         for (uint32_t i = 0; i < 10; ++i) ci.set(H(i), {1, i});
         std::string w = written(ci);
         // Removes nine bytes, one more than an eight-byte trailer, so the cut reaches into the
         // records as well.
         MemorySource in(std::string_view(w).substr(0, w.size() - 9));
         expect_throws([&] { ChunkIndex::read(in); }, "truncated index read");
       }},
  };
}

std::vector<SelfTestCheck> hashindex_refcount_checks() {
  // The lambdas run after this function has returned, so they capture MAX by value; a reference
  // would dangle.
  const uint32_t MAX = ChunkIndex::MAX_VALUE;
  return {
      {"HashIndexRefcountingTestCase.test_add", "add creates, then adds and keeps the size", [] {
         ChunkIndex a;
         a.add(H(1), 1, 100);
         a.add(H(1), 2, 999);
         // The counts add up to 1 + 2 = 3, but the size stays at 100 from the first add; the 999
         // of the second is ignored.
         expect(a.at(H(1)) == (ChunkIndexEntry{3, 100}), "add miscounted");
       }},
      {"HashIndexRefcountingTestCase.test_incref_decref", "incref and decref", [] {
         ChunkIndex a;
         a.set(H(1), {3, 100});
         // Both calls return the new count together with the unchanged size.
         expect(a.incref(H(1)) == std::pair<uint32_t, uint32_t>{4, 100}, "incref");
         expect(a.decref(H(1)) == std::pair<uint32_t, uint32_t>{3, 100}, "decref");
         expect_throws([&] { a.incref(H(2)); }, "incref of a missing key");
       }},
      {"HashIndexRefcountingTestCase.test_decref_zero", "decref to zero keeps the entry", [] {
         ChunkIndex a;
         a.set(H(2), {1, 10});
         // Reaching zero does not remove the entry; that takes an explicit erase, pop or discard.
         expect(a.decref(H(2)).first == 0 && a.contains(H(2)), "entry at zero");
       }},
      {"HashIndexRefcountingTestCase.test_incref_limit", "incref at the limit stays there", [MAX] {
         ChunkIndex a;
         a.set(H(3), {MAX, 0});
         expect(a.incref(H(3)).first == MAX, "incref passed the limit");
       }},
      {"HashIndexRefcountingTestCase.test_decref_limit", "decref at the limit stays there", [MAX] {
         ChunkIndex a;
         a.set(H(3), {MAX, 0});
         // The limit is sticky in both directions. A count that was capped no longer tells the
         // true number of references, so counting down from it could reach zero too early.
         expect(a.decref(H(3)).first == MAX, "decref left the limit");
       }},
      {"HashIndexRefcountingTestCase.test_add_saturates", "add saturates at the limit", [MAX] {
         ChunkIndex a;
         a.add(H(4), MAX - 1, 5);
         // MAX - 1 + 10 would be MAX + 9, so the result has to be capped at MAX.
         a.add(H(4), 10, 5);
         expect(a.at(H(4)).refcount == MAX, "add overflowed");
       }},
      {"HashIndexRefcountingTestCase.test_merge", "merge adds counts and new entries", [] {
         ChunkIndex a, b;
         a.set(H(1), {3, 100});
         b.set(H(1), {2, 100});
         b.set(H(6), {1, 60});
         a.merge(b);
         // A key present in both indexes gets 3 + 2 = 5, and a key known only to b is taken over
         // with its count and size.
         expect(a.at(H(1)).refcount == 5 && a.at(H(6)) == (ChunkIndexEntry{1, 60}), "merge miscounted");
       }},
      {"HashIndexRefcountingTestCase.test_merge_saturates", "merge saturates at the limit", [MAX] {
         ChunkIndex a, b;
         a.set(H(1), {MAX - 1, 1});
         b.set(H(1), {MAX - 1, 1});
         a.merge(b);
         expect(a.at(H(1)).refcount == MAX, "merge overflowed");
       }},
      {"HashIndexRefcountingTestCase.test_set_above_limit", "a count above the limit is refused", [MAX] {
         ChunkIndex a;
         // Unlike add() and merge(), set() refuses an excessive count instead of capping it. The
         // check relies on MAX + 1 still fitting in uint32_t, since a wrap to zero would be a
         // valid count.
         expect_throws([&] { a.set(H(5), {MAX + 1, 0}); }, "count above the limit stored");
       }},
  };
}

std::vector<SelfTestCheck> hashindex_general_checks() {
  return {
      {"HashIndexTestCase.test_set_get", "set, get, contains and len", [] {
         NSIndex ns;
         ns.set(H(1), {1, 2, 3});
         expect(ns.contains(H(1)) && !ns.contains(H(2)) && ns.len() == 1, "membership");
         // get() reports a missing key as an empty optional, while at() throws for one.
         expect(ns.get(H(1)) == NSIndexEntry{1, 2, 3} && !ns.get(H(2)), "get");
         ns.set(H(1), {4, 5, 6});
         expect(ns.at(H(1)) == (NSIndexEntry{4, 5, 6}) && ns.len() == 1, "replace");
       }},
      {"HashIndexTestCase.test_erase", "erase, and KeyError for a missing key", [] {
         ChunkIndex ci;
         ci.set(H(1), {1, 1});
         ci.erase(H(1));
         expect(!ci.contains(H(1)) && ci.len() == 0, "erase");
         expect_throws([&] { ci.erase(H(1)); }, "erase of a missing key");
         expect_throws([&] { ci.at(H(1)); }, "lookup of a missing key");
       }},
      {"HashIndexTestCase.test_pop_discard", "pop and discard", [] {
         ChunkIndex ci;
         ci.set(H(1), {2, 3});
         expect(ci.pop(H(1)) == (ChunkIndexEntry{2, 3}) && !ci.contains(H(1)), "pop");
         // The key is already gone here, so the given default comes back instead of an exception.
         expect(ci.pop(H(1), {7, 7}) == (ChunkIndexEntry{7, 7}), "pop with default");
         // discard() answers false for a missing key, where erase() throws.
         expect(!ci.discard(H(1)), "discard of a missing key");
       }},
      {"HashIndexTestCase.test_churn", "many inserts and deletes keep every entry findable", [] {
         ChunkIndex ci;
         for (uint32_t i = 0; i < 5000; ++i) ci.set(H(i), {i + 1, i});
         // Removing the odd keys leaves 2500 live entries mixed with removed ones. This catches a
         // table whose lookup gives up at a removed slot and so misses a live key behind it.
         for (uint32_t i = 1; i < 5000; i += 2) ci.erase(H(i));
         expect(ci.len() == 2500, "count after deletes");
         for (uint32_t i = 0; i < 5000; ++i)
           expect(ci.contains(H(i)) == (i % 2 == 0), "membership after churn");
         for (uint32_t i = 0; i < 5000; i += 2) expect(ci.at(H(i)).refcount == i + 1, "value after churn");
       }},
      {"HashIndexTestCase.test_iteration_order", "iteration follows insertion order", [] {
         NSIndex ns;
         for (uint32_t i : {5u, 1u, 9u, 3u}) ns.set(H(i), {i, 0, 0});
         ns.erase(H(9));
         std::vector<uint32_t> seen;
         for (const auto& [k, v] : ns.items()) seen.push_back(v.segment);
         // The order 5, 1, 3 is neither sorted nor reversed, and the erased 9 stood between 1 and
         // 3, so the removal must not move the remaining entries.
         expect(seen == std::vector<uint32_t>{5, 1, 3}, "order differs");
       }},
      {"HashIndexTestCase.test_get_many", "batched lookups match single ones", [] {
         ChunkIndex ci;
         for (uint32_t i = 0; i < 100; i += 2) ci.set(H(i), {i + 1, i});
         std::vector<std::string> keys;
         for (uint32_t i = 0; i < 100; ++i) keys.push_back(H(i));
         // The views point into the strings held by keys, so keys must not be changed or destroyed
         // while they are in use.
         std::vector<std::string_view> views(keys.begin(), keys.end());
         std::vector<std::optional<ChunkIndexEntry>> out(keys.size());
         ci.get_many(views.data(), views.size(), out.data());
         // The result at position i belongs to key i. Odd keys were never stored, so empty results
         // are compared as well as found ones.
         for (size_t i = 0; i < keys.size(); ++i) expect(out[i] == ci.get(keys[i]), "batched lookup differs");
       }},
      {"HashIndexTestCase.test_flags", "NSIndex flags set and read masked bits", [] {
         NSIndex ns;
         ns.set(H(1), {1, 2, 3});
         // The second argument selects the bits to touch and the third gives their new values; the
         // call returns the resulting bits.
         expect(ns.flags(H(1), 0x1, 0x1) == 0x1, "flag set");
         expect(ns.flags(H(1)) == 0x1 && ns.at(H(1)) == (NSIndexEntry{1, 2, 3}), "flags change the entry");
         expect(ns.flags(H(1), 0x1, 0x0) == 0x0, "flag cleared");
       }},
      {"HashIndexTestCase.test_compact", "compact shrinks the written form", [] {
         ChunkIndex ci;
         for (uint32_t i = 0; i < 1000; ++i) ci.set(H(i), {1, i});
         for (uint32_t i = 0; i < 900; ++i) ci.erase(H(i));
         // Must be read before compact(), which returns the number of bytes saved. A saving above
         // zero shows that erased entries still took up room in the written form.
         uint64_t before = ci.written_size();
         uint64_t saved = ci.compact();
         expect(saved > 0 && ci.written_size() == before - saved && ci.len() == 100, "compact");
         for (uint32_t i = 900; i < 1000; ++i) expect(ci.contains(H(i)), "entry lost by compact");
       }},
      {"HashIndexTestCase.test_summarize", "summarize totals", [] {
         ChunkIndex s;
         s.set(H(1), {3, 100});
         s.set(H(2), {1, 20});
         ChunkIndexSummary sum = s.summarize();
         // Sizes weighted by count give 3 * 100 + 1 * 20 = 320, unique sizes 100 + 20 = 120, and
         // the counts 3 + 1 = 4 over two keys.
         expect(sum.size == 320 && sum.unique_size == 120 && sum.unique_chunks == 2 && sum.chunks == 4, "summary");
       }},
  };
}

std::vector<SelfTestCheck> crypto_checks() {
  using namespace low_level;
  return {
      {"CryptoTestCase.test_sha256", "SHA-256 known answer and constant-time compare", [] {
         expect(sha256("abc") == unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), "sha256");
         // Covers a difference in the last byte at equal length, and a shorter string that is a
         // prefix of the other.
         expect(constant_time_equal("abc", "abc") && !constant_time_equal("abc", "abd") &&
                    !constant_time_equal("abc", "ab"),
                "constant_time_equal");
       }},
      {"CryptoTestCase.test_hmac_sha256", "HMAC-SHA256 known answer (RFC 4231)", [] {
         expect(hmac_sha256("Jefe", "what do ya want for nothing?") ==
                    unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
                "hmac_sha256");
       }},
      {"CryptoTestCase.test_blake2b_256", "keyed BLAKE2b-256 known answer", [] {
         expect(blake2b_256("key", "data") == unhex("fb697d78132e8e4d655836eb9529e44c1613cb94961e5ec76a6ba6f5858e7f19"),
                "blake2b_256");
       }},
      {"CryptoTestCase.test_blake2b_128", "BLAKE2b-128 known answer", [] {
         expect(blake2b_128("abc") == unhex("cf4ab791c62b8d2b2109c90275287816"), "blake2b_128");
       }},
      {"CryptoTestCase.test_hkdf", "HKDF-HMAC-SHA512 known answer", [] {
         expect(hkdf_hmac_sha512("ikm", "salt", "info", 42) ==
                    unhex("f8666bd3fdd88840c947614272dd065c71c541b0de03ff738644dffc3facec646317f3819f453c7f0c4b"),
                "hkdf");
       }},
      {"CryptoTestCase.test_aes_ctr", "AES-256-CTR known answer (NIST SP 800-38A)", [] {
         // The input is two 16-byte blocks, so the counter must advance once. It starts ending in
         // fe ff and has to carry into the next byte, giving ff 00; a missing carry would spoil
         // the second block.
         AES aes(unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
                 unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
         expect(aes.encrypt(unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51")) ==
                    unhex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"),
                "aes-256-ctr");
       }},
      {"CryptoTestCase.test_aes_ctr_hmac", "AES-256-CTR-HMAC-SHA256 round trip and authentication", [] {
         std::string k1(32, '\x01'), k2(32, '\x02');
         AES256_CTR_HMAC_SHA256 enc(k1, k2, 0), dec(k1, k2, 0);
         ctr_roundtrip(enc, dec);
       }},
      {"CryptoTestCase.test_aes_ctr_blake2b", "AES-256-CTR-BLAKE2b round trip and authentication", [] {
         // The first key is 128 bytes long for this suite, against 32 bytes for the HMAC one.
         std::string k1(128, '\x01'), k2(32, '\x02');
         AES256_CTR_BLAKE2b enc(k1, k2, 0), dec(k1, k2, 0);
         ctr_roundtrip(enc, dec);
       }},
      {"CryptoTestCase.test_aes_ocb", "AES-256-OCB round trip and authentication", [] {
         std::string k(32, '\x03');
         AES256_OCB enc(k, 0, 1, 0), dec(k, 0, 1, 0);
         aead_roundtrip(enc, dec);
       }},
      {"CryptoTestCase.test_chacha20_poly1305", "ChaCha20-Poly1305 round trip and authentication", [] {
         std::string k(32, '\x04');
         CHACHA20_POLY1305 enc(k, 0, 1, 0), dec(k, 0, 1, 0);
         aead_roundtrip(enc, dec);
       }},
  };
}

std::vector<SelfTestCheck> chunker_checks() {
  return {
      {"ChunkerTestCase.test_buzhash", "buzhash table and rolling hash known answers", [] {
         auto t = buzhash_table(0);
         expect(t[0] == 4177861865u && t[1] == 3104401039u && t[2] == 3291075814u && t[3] == 2562415189u,
                "buzhash table");
         expect(buzhash("abcdefghijklmnopqrstuvwxyz", 0) == 443017673u, "buzhash seed 0");
         // The same text as above with another seed must give another value, which shows that the
         // seed takes part in the hash.
         expect(buzhash("abcdefghijklmnopqrstuvwxyz", 1) == 452043724u, "buzhash seed 1");
       }},
      {"ChunkerTestCase.test_buzhash_cuts", "buzhash chunker cut points", [] {
         std::string data = pseudo_random(256 * 1024, 7);
         std::vector<int64_t> ends = cut_ends(get_chunker(ChunkerParams("buzhash,10,16,12,4095"), 0), data);
         const std::vector<int64_t> first{2305, 5889, 10960, 17799, 20192, 24935, 34355, 36805, 38715, 45938, 58881, 64986};
         // The size test has to come first: std::equal reads twelve elements from ends and would
         // run past a shorter vector. The twelve offsets pin the early cuts, and the count of 55
         // covers the rest of the 256 KiB.
         expect(ends.size() == 55 && std::equal(first.begin(), first.end(), ends.begin()), "cut points differ");
       }},
      {"ChunkerTestCase.test_fixed", "fixed chunker blocks behind a header", [] {
         std::string data = pseudo_random(10000, 1);
         std::vector<int64_t> ends = cut_ends(get_chunker(ChunkerParams("fixed,4096,100")), data);
         // After the 100-byte header, blocks of 4096 end at 4196 and 8292, and the remaining 1708
         // bytes form a shorter last block.
         expect(ends == std::vector<int64_t>{100, 4196, 8292, 10000}, "block ends differ");
       }},
  };
}

// The monotonic clock has an arbitrary start but does not jump when the system time is set, so
// only differences between two readings mean something.
double now_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

void SelfTestResult::log_results(LazyLogger& logger) const {
  // Errors and failures use the same message; only the text tells an unexpected exception from a
  // failed expectation.
  for (const auto& f : errors) logger.error("self test %s FAILED:\n%s", f.name, f.text);
  for (const auto& f : failures) logger.error("self test %s FAILED:\n%s", f.name, f.text);
  for (const auto& n : unexpected_successes)
    logger.error("self test %s FAILED:\n%s", n, std::string("passed although it was expected to fail"));
  for (const auto& [n, why] : skipped) logger.warning("self test %s skipped: %s", n, why);
}

// The groups must have the same signature, as they are looped over as plain function pointers. A
// new group has to be added to this list, and a new check to SELFTEST_COUNT, or the default run
// ends in a count mismatch.
std::vector<SelfTestCheck> selftest_checks() {
  std::vector<SelfTestCheck> all;
  for (auto group : {hashindex_data_checks, hashindex_refcount_checks, hashindex_general_checks, crypto_checks,
                     chunker_checks})
    for (auto& c : group()) all.push_back(std::move(c));
  return all;
}

bool run_selftest(LazyLogger& logger, const std::vector<SelfTestCheck>& checks) {
  const char* env = std::getenv("ZELK_SELFTEST");
  // Only the exact value "disabled" turns the checks off; other values, including an empty one,
  // leave them on.
  if (env && std::string_view(env) == "disabled") {
    logger.debug("zelk selftest disabled via ZELK_SELFTEST env variable");
    return true;
  }
  double start = now_seconds();
  SelfTestResult result;
  for (const auto& c : checks) {
    const std::string name = c.test_name();
    // A skipped check is not a failure, but it does not count as passed either, so it lowers the
    // number compared with SELFTEST_COUNT.
    if (!c.skip_reason.empty()) {
      result.skipped.emplace_back(name, c.skip_reason);
      continue;
    }
    // Starts as true and is cleared only when the body returns, so the catch branches need not
    // touch it.
    bool failed = true;
    try {
      // A check without a body ends up as an error too, because calling an empty std::function
      // throws std::bad_function_call.
      c.run();
      failed = false;
    } catch (const SelfTestFailure& f) {
      // SelfTestFailure has no base class, so the std::exception handler below would not catch it.
      // A check that fails as expected is recorded nowhere and does not add to the pass count.
      if (!c.expected_failure) result.failures.push_back({name, f.text});
    } catch (const Exception& e) {
      if (!c.expected_failure) result.errors.push_back({name, e.what()});
    } catch (const std::exception& e) {
      if (!c.expected_failure) result.errors.push_back({name, e.what()});
    }
    if (!failed) {
      if (c.expected_failure)
        result.unexpected_successes.push_back(name);
      else
        result.add_success(name);
    }
  }
  result.log_results(logger);
  size_t count = result.successful_test_count();
  // The count is judged only when nothing else went wrong. With one failed check out of 38 the
  // count is 37, and a mismatch message would only hide the real cause.
  bool count_mismatch = result.was_successful() && count != SELFTEST_COUNT;
  if (count_mismatch)
    logger.error("self test count (%d != %d) mismatch, either test discovery is broken or a test was added without "
                 "updating zelk.selftest",
                 static_cast<int64_t>(count), static_cast<int64_t>(SELFTEST_COUNT));
  if (!result.was_successful() || count_mismatch) {
    logger.error("self test failed\nCould be a bug either in Zelk, the package / distribution you use, your OS or your "
                 "hardware.");
    return false;
  }
  logger.debug("%d self tests completed in %.2f seconds", static_cast<int64_t>(count), now_seconds() - start);
  return true;
}

void selftest(LazyLogger& logger) { selftest(logger, selftest_checks()); }

void selftest(LazyLogger& logger, const std::vector<SelfTestCheck>& checks) {
  // std::exit() does not unwind the stack, so destructors of local objects in the callers do not
  // run. Output buffered in the standard streams is flushed first, so that it appears before the
  // process ends.
  if (run_selftest(logger, checks)) return;
  std::cout.flush();
  std::cerr.flush();
  // Nothing is open or locked yet: the process can end here.
  std::exit(EXIT_ERROR);
}

}  // namespace zelk
