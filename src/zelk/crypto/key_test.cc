/*
 * Seals, opens and tampers with envelopes under every available and legacy key type, then pins
 * down key material, session ids, type detection and id hash families. Helpers build a key over
 * fresh random material without a repository; the counter-mode types also need a nonce manager
 * before they can encrypt. Several tests build a second key from the first one's material, which
 * shows what depends on the material and what on the single key object. Expected sizes, offsets
 * and message texts are written out, so a change of the envelope format or of an error text fails
 * here.
 */
#include "zelk/crypto/key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelk/constants.h"

namespace zelk {
namespace {

// Accepts the counter that the key proposes, so no range moves. It has no state, and one instance
// can therefore serve the keys of a whole loop.
struct CountingNonces : NonceReservation {
  uint64_t ensure_reservation(uint64_t iv, uint64_t) override { return iv; }
};

// Material comes before init_ciphers, and a type without material skips it. The null repository
// suffices because these tests neither load nor save a key.
std::unique_ptr<Key> make_key(const KeyClass& cls) {
  auto k = std::make_unique<Key>(cls, nullptr);
  if (cls.has_key_material()) k->init_from_random_data();
  k->init_ciphers();
  return k;
}

std::vector<const KeyClass*> all_classes() {
  auto v = AVAILABLE_KEY_TYPES();
  for (auto* c : LEGACY_KEY_TYPES()) v.push_back(c);
  return v;
}

TEST(Key, RoundTripEveryMode) {
  CountingNonces nonces;
  for (const KeyClass* cls : all_classes()) {
    auto k = make_key(*cls);
    k->set_nonce_manager(&nonces);
    std::string data = "some plaintext of a chunk";
    std::string id = k->id_hash(data);
    ASSERT_EQ(id.size(), 32u);
    std::string env = k->encrypt(id, data);
    EXPECT_EQ(static_cast<uint8_t>(env[0]), cls->TYPE) << cls->class_name;
    EXPECT_EQ(k->decrypt(id, env), data) << cls->class_name;
    EXPECT_NO_THROW(k->assert_id(id, data));
    EXPECT_THROW(k->assert_id(id, data + "x"), IntegrityError) << cls->class_name;
    // An AEAD envelope adds 1 type byte, 7 IV bytes, 24 session id bytes and a 16-byte tag, 48 in
    // all: the 25-byte plaintext becomes 73 bytes.
    size_t overhead = cls->envelope == EnvelopeKind::AEAD ? 48 : cls->envelope == EnvelopeKind::CounterMode ? 41 : 1;
    EXPECT_EQ(env.size(), data.size() + overhead);
  }
}

TEST(Key, TamperTable) {
  CountingNonces nonces;
  for (const KeyClass* cls : all_classes()) {
    // With one type byte as its whole overhead, this envelope has no room for a tag, so decrypt
    // could not notice a flipped payload byte.
    if (cls->envelope == EnvelopeKind::TypeByte) continue;
    auto k = make_key(*cls);
    k->set_nonce_manager(&nonces);
    std::string id(32, 'i');
    std::string env = k->encrypt(id, "payload bytes");
    for (size_t i = 0; i < env.size(); ++i) {
      std::string bad = env;
      bad[i] ^= 0x01;
      try {
        k->decrypt(id, bad);
        // Types 0x10 and 0x11 differ in the lowest bit alone, so the flip can turn one into the
        // other. At byte 0 such a sibling may decrypt; at any later byte success is a failure of
        // the test.
        if (i == 0 && cls->accepts(static_cast<uint8_t>(bad[0]))) continue;  // an accepted sibling type
        ADD_FAILURE() << cls->class_name << " accepted a flipped byte " << i;
      } catch (const IntegrityError& e) {
        std::string m = e.get_message();
        // A type the class refuses is reported as an envelope error before any decryption; a
        // sibling type or a later byte has to fail authentication instead.
        bool type_changed = i == 0 && !cls->accepts(static_cast<uint8_t>(bad[0]));
        EXPECT_NE(m.find(type_changed ? "Invalid encryption envelope" : "Could not decrypt"), std::string::npos)
            << cls->class_name << " byte " << i << ": " << m;
      }
    }
    if (cls->envelope == EnvelopeKind::AEAD) {
      // Bound to the object id.
      EXPECT_THROW(k->decrypt(std::string(32, 'j'), env), IntegrityError);
    }
  }
}

TEST(Key, AeadIvsAndSessions) {
  auto k = make_key(AESOCBRepoKey);
  std::string id(32, 'a');
  // One key object seals both, so the session id stays and the IV counts from 0 to 1.
  std::string e1 = k->encrypt(id, "a"), e2 = k->encrypt(id, "b");
  // The length is given because the literal starts with a zero byte and would otherwise make an
  // empty string.
  EXPECT_EQ(e1.substr(1, 7), std::string("\0\0\0\0\0\0\0", 7));
  EXPECT_EQ(e2.substr(1, 7), std::string("\0\0\0\0\0\0\x01", 7));
  EXPECT_EQ(e1.substr(8, 24), k->sessionid);
  // A second key object over the same material starts a new session: no nonce reuse.
  auto k2 = std::make_unique<Key>(AESOCBRepoKey, nullptr);
  k2->init_from_given_data(k->crypt_key, k->id_key, k->chunk_seed);
  k2->init_ciphers();
  std::string e3 = k2->encrypt(id, "a");
  EXPECT_NE(e3.substr(8, 24), e1.substr(8, 24));
  EXPECT_NE(k2->get_session_key(k2->sessionid), k->get_session_key(k->sessionid));
  // Any session's pieces decrypt with the material alone.
  EXPECT_EQ(k2->decrypt(id, e1), "a");
  EXPECT_EQ(k->decrypt(id, e3), "a");
  // The suites derive different session keys from the same material.
  auto c = std::make_unique<Key>(CHPORepoKey, nullptr);
  c->init_from_given_data(k->crypt_key, k->id_key, 0);
  // Both calls get the same session id and crypt key, so the difference comes from the key class.
  EXPECT_NE(c->get_session_key(k->sessionid), k->get_session_key(k->sessionid));
}

TEST(Key, DecryptsManySessionsFromThreadsAndForgetsOldMaterial) {
  // Envelopes of more sessions than the reader keeps keys of, read in turn on four threads.
  auto reader = make_key(AESOCBRepoKey);
  std::vector<std::pair<std::string, std::string>> envelopes;  // (id, envelope) of plaintext = id
  // Each writer is a new key object and so a session of its own: 40 envelopes, 40 session keys for
  // the reader to derive.
  for (int s = 0; s < 40; ++s) {
    auto writer = std::make_unique<Key>(AESOCBRepoKey, nullptr);
    writer->init_from_given_data(reader->crypt_key, reader->id_key, reader->chunk_seed);
    writer->init_ciphers();
    std::string id = writer->id_hash("piece " + std::to_string(s));
    envelopes.emplace_back(id, writer->encrypt(id, id));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Steps of 3 from starts 0 to 3 make threads 0 and 3 share the indices 3, 6 and so on to 39,
      // so the same session is wanted by two threads. Later rounds return to sessions whose keys
      // may have been dropped.
      for (int round = 0; round < 5; ++round)
        for (size_t i = size_t(t); i < envelopes.size(); i += 3)
          if (reader->decrypt(envelopes[i].first, envelopes[i].second) != envelopes[i].first) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // New material: what the old one sealed no longer opens (no session key kept from before).
  reader->init_from_random_data();
  // Thread 0 opened this envelope in every round, so a session key left over from then could still
  // open it.
  EXPECT_THROW(reader->decrypt(envelopes[0].first, envelopes[0].second), IntegrityError);
}

TEST(Key, AcceptedTypes) {
  auto k = make_key(AESOCBKeyfileKey);
  EXPECT_NO_THROW(k->assert_type(0x11, ""));
  EXPECT_NO_THROW(k->assert_type(0x10, ""));
  try {
    k->assert_type(0x20, "");
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.get_message(), "Data integrity error: Chunk (unknown): Invalid encryption envelope");
  }
  // Neither an empty id nor the fixed manifest id is a hash of the content, so there is nothing to
  // compare and any data passes.
  EXPECT_NO_THROW(k->assert_id("", "whatever"));
  EXPECT_NO_THROW(k->assert_id(MANIFEST_ID(), "whatever"));
}

TEST(Key, IdentifyAndFamilies) {
  EXPECT_EQ(&identify_key("\x01rest"), &RepoKey);
  EXPECT_EQ(&identify_key(std::string("\x00", 1)), &KeyfileKey);
  EXPECT_EQ(&identify_key("\x31"), &Blake2AESOCBRepoKey);
  try {
    identify_key("\x08");
    FAIL();
  } catch (const UnsupportedPayloadError& e) {
    EXPECT_EQ(e.get_message(), "Unsupported payload type 8. A newer version is required to access this repository.");
  }
  EXPECT_TRUE(uses_same_id_hash(RepoKey, AESOCBRepoKey));
  // The relation has a direction: a legacy key may lead to the newer suite with the same id hash,
  // but not back.
  EXPECT_FALSE(uses_same_id_hash(AESOCBRepoKey, RepoKey));
  EXPECT_FALSE(uses_same_id_hash(Blake2RepoKey, CHPORepoKey));
  EXPECT_TRUE(uses_same_id_hash(Blake2RepoKey, Blake2CHPORepoKey));
  EXPECT_TRUE(uses_same_id_hash(PlaintextKey, PlaintextKey));
  EXPECT_FALSE(uses_same_id_hash(PlaintextKey, AuthenticatedKey));
  auto names = key_argument_names();
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names[0], "none");
  EXPECT_EQ(names[10], "repokey-blake2-chacha20-poly1305");
}

TEST(Key, SeedsAndMaterial) {
  auto b = make_key(Blake2CHPORepoKey);
  EXPECT_EQ(b->crypt_key.size(), 160u);
  EXPECT_EQ(b->id_key.size(), 128u);
  // Blake2 keys are padded with zeros: 96 + 64 bytes for the crypt key and 64 + 64 for the id key.
  EXPECT_EQ(b->crypt_key.substr(96), std::string(64, '\0'));
  EXPECT_EQ(b->id_key.substr(64), std::string(64, '\0'));
  auto h = make_key(CHPORepoKey);
  EXPECT_EQ(h->crypt_key.size(), 64u);
  EXPECT_EQ(h->id_key.size(), 32u);
  Key k(RepoKey, nullptr);
  EXPECT_THROW(k.init_from_given_data("short", std::string(32, 'x'), 0), InternalError);
  // Signed seeds from four unsigned bytes.
  EXPECT_EQ(static_cast<int32_t>(low_level::bytes_to_int("\xff\xff\xff\xff")), -1);
  EXPECT_EQ(static_cast<int32_t>(low_level::bytes_to_int(std::string("\x80\x00\x00\x00", 4))), INT32_MIN);
  EXPECT_EQ(static_cast<int32_t>(low_level::bytes_to_int("\x7f\xff\xff\xff")), 2147483647);
}

TEST(Key, LegacyRefusesWithoutReservation) {
  auto k = make_key(RepoKey);
  // Without a nonce manager the key must refuse, since a counter value used twice under one key
  // would reveal plaintext relations.
  EXPECT_THROW(k->encrypt(std::string(32, 'x'), "data"), InternalError);
}

TEST(Key, LegacyCounterStartsAfterManifest) {
  CountingNonces nonces;
  auto k = make_key(RepoKey);
  k->set_nonce_manager(&nonces);
  std::string env = k->encrypt(std::string(32, 'x'), std::string(40, 'd'));  // IV 0, three blocks
  Key k2(RepoKey, nullptr);
  k2.init_from_given_data(k->crypt_key, k->id_key, 0);
  k2.init_ciphers(std::string_view(env));
  // The whole envelope is counted, not just its plaintext: 40 + 41 = 81 bytes round up to six
  // 16-byte blocks, so the counter starts at 6, beyond the three blocks used.
  EXPECT_EQ(k2.counter_start(), low_level::num_cipher_blocks(env.size()));
}

}  // namespace
}  // namespace zelk
