/*
 * Finds, opens, creates and rewrites the passphrase-protected key of a repository, kept either in
 * a key file or as a blob in the repository itself. To open one, a target is found, its text
 * decoded and its record checked, and a closure that derives the wrapping key and decrypts runs on
 * a worker thread while the caller watches for signals. The plaintext record is then checked and
 * taken into the Key, and the ciphers are set up after that. Saving goes through the same layers
 * in reverse. The free functions at the end pick a key class from stored data or from a mode name
 * and lead into detection or creation.
 */
#include "zelk/crypto/flexikey.h"

#include "zelk/crypto/tam.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "zelk/helpers/fs.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/profiler.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/workers.h"
#include "zelk/item.h"
#include "zelk/logger.h"
#include "zelk/platform/base.h"
#include "zelk/platform/dir.h"
#include "zelk/platform/fd.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {

ErrorRegistration<KeyfileNotFoundError> reg_knf("KeyfileNotFoundError");
ErrorRegistration<KeyfileInvalidError> reg_ki("KeyfileInvalidError");
ErrorRegistration<KeyfileMismatchError> reg_km("KeyfileMismatchError");
ErrorRegistration<RepoKeyNotFoundError> reg_rknf("RepoKeyNotFoundError");
ErrorRegistration<UnsupportedKeyFormatError> reg_ukf("UnsupportedKeyFormatError");
ErrorRegistration<KeyDerivationCostError> reg_kdc("KeyDerivationCostError");

LazyLogger& log() {
  static LazyLogger l = create_logger("zelk.crypto.key");
  return l;
}

// Only the exact value "1" counts. The stored record still names the full costs, so a blob written
// with this setting opens only while it is set, and one written without it only while it is not.
bool weaken_kdf() {
  const char* v = std::getenv("ZELK_TESTONLY_WEAKEN_KDF");
  return v && std::string_view(v) == "1";
}

// Clears a secret string when the scope ends.
struct Wiped {
  // Moving the string out, as the PBKDF2 opener does with its plaintext, passes the duty to wipe
  // it on to the receiver.
  std::string v;
  ~Wiped() { wipe_secret(v); }
};

std::string canonical(const Key& key) {
  ZELK_CHECK(key.repository != nullptr, "key without repository");
  return key.repository->location_text();
}

bool is_keyfile(const Key& key) { return key.STORAGE() == KeyBlobStorage::KEYFILE; }

// ZELK_KEY_FILE made absolute, or none when unset or empty.
std::optional<std::string> key_file_from_environment() {
  const char* v = std::getenv("ZELK_KEY_FILE");
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  // Both steps work on the path text and need no existing file, which matters because the result
  // may name a key that is yet to be created. Symbolic links are not resolved.
  return std::filesystem::absolute(p).lexically_normal().string();
}

// Reads a whole file; OSError naming the path when it cannot be opened or read. A directory
// gives EISDIR (open would accept it), so that it ends a search like any unreadable entry.
std::string read_file(const std::string& path, size_t limit = SIZE_MAX) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The keys directory may hold such entries.
  platform::FileDescriptor fd(os::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK), path);
  if (!fd) throw_os_error(errno, path);
  struct ::stat st;
  if (os::fstat(fd.get(), &st) != 0) throw_os_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    // Asks for no more than the limit leaves: with a limit of 10000 the first read asks for 8192
    // bytes and, if it gets them, the next for 1808.
    ssize_t n = os::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;  // a FIFO or the like with nothing in it: not a key file
    throw_os_error(errno, path);
  }
  return out;
}

bool is_regular_file(const std::string& path) {
  struct ::stat st;
  return os::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The first file of the keys directory that belongs to this repository, in listing order.
std::optional<std::string> find_key_in_keys_dir(const Key& key) {
  std::string dir = get_keys_dir();
  auto d = platform::DirListing::try_open(dir);
  if (!d) throw_os_error(errno, dir);
  const std::vector<std::string> names = d->names();
  for (const auto& n : names) {
    std::string filename = dir + "/" + n;
    try {
      // Files with another header or another repository's id are passed over. Any other failure,
      // such as an unreadable entry, leaves the loop and ends the search.
      return FlexiKey::sanity_check(key, filename, key.repository_id);
    } catch (const KeyfileInvalidError&) {
    } catch (const KeyfileMismatchError&) {
    }
  }
  return std::nullopt;
}

std::string new_target_in_keys_dir(const Key& key) {
  std::string base = key.repository->key_filename();
  std::string filename = get_keys_dir() + "/" + base;
  std::string path = filename;
  // The number goes on the original name, not on the last one tried: if "a" is taken, "a.2" is
  // tried, then "a.3".
  for (int i = 2; path_exists(path); ++i) path = filename + "." + std::to_string(i);
  // The limit applies to the last path component including its number, so it is checked after the
  // free name is found.
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (name.size() > 255) throw Error("Key file name \"" + std::string(name) + "\" is longer than 255 bytes.");
  return path;
}

// MessagePack keys may arrive as text or as bytes, so both forms match. With duplicate keys the
// first one wins.
const Value* find_field(const Value::Map& m, std::string_view name) {
  for (const auto& [k, v] : m)
    if ((k.is_str() && k.as_str() == name) || (k.is_bytes() && k.as_bytes().data == name)) return &v;
  return nullptr;
}

// The first MessagePack value of `data` through the bounded decoder for key blobs, as a map.
Value::Map unpack_key_map(std::string_view data) {
  // Broken input, input that ends too early and a value that is not a map all become the same
  // error, so callers have one format failure to deal with.
  try {
    auto u = get_limited_unpacker("key");
    u->feed(data);
    Value v = u->unpack();
    if (v.kind() != Value::Kind::Map) throw UnsupportedKeyFormatError();
    return std::move(v.as_map());
  } catch (const UnpackException&) {
    throw UnsupportedKeyFormatError();
  } catch (const OutOfData&) {
    throw UnsupportedKeyFormatError();
  }
}

// The record's integer version; UnsupportedKeyFormatError when absent or not an integer.
int64_t record_version(const Value::Map& m) {
  const Value* v = find_field(m, "version");
  if (!v || !v->is_int()) throw UnsupportedKeyFormatError();
  return v->as_int();
}

// Has to run after load and save have set the flag from the passphrase, since it overrides their
// value.
void reset_logically_encrypted(Key& key) {
  // The authenticated modes never encrypt, whatever the passphrase.
  if (key.is(AuthenticatedKey) || key.is(Blake2AuthenticatedKey)) key.logically_encrypted = false;
}

}  // namespace

// ---- key derivation ----

namespace {

// What a derivation worker hands back: its result, or the failure it ended with.
template <class T>
struct Derivation {
  // Guards the three result members below. The worker sets them together under the lock, so a
  // waiter that sees done also sees the result or the error.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  T out{};
  std::exception_ptr error;
  // The state is shared by worker and waiter and dies with the last of them, so a result nobody
  // collected is wiped too.
  ~Derivation() { wipe(out); }
  // Overloads exist for the result types in use, a string and an optional string; a derivation
  // with another result type needs its own.
  static void wipe(std::string& s) { wipe_secret(s); }
  static void wipe(std::optional<std::string>& s) {
    if (s) wipe_secret(*s);
  }
};

// A derivation on a worker thread that takes no signals, running on its own copies of the
// inputs. wait() serves the signal flags meanwhile: a signal exception leaves the derivation
// behind to end by itself (or with the process). One dropped unwaited (a failure passing) is
// joined, so that no worker is still in the crypto library while the process ends and tears
// it down, unless a signal is on its way: that must end the command at once.
template <class T>
class DerivationThread {
 public:
  template <class Derive>
  explicit DerivationThread(Derive derive) : st_(std::make_shared<Derivation<T>>()) {
    // The thread captures the shared state and not this object, which may therefore be moved, or
    // destroyed after a detach, while the derivation still runs.
    worker_ = start_thread_without_signals([st = st_, derive = std::move(derive)]() mutable {
      T out{};
      std::exception_ptr error;
      try {
        out = derive();
      } catch (...) {
        // An exception leaving a thread function would end the process, so it is kept here and
        // thrown again by wait().
        error = std::current_exception();
      }
      std::lock_guard lk(st->mu);
      st->out = std::move(out);
      st->error = error;
      st->done = true;
      st->cv.notify_all();
    });
  }
  // Moving leaves the source without a joinable thread, so its destructor returns at once.
  DerivationThread(DerivationThread&&) = default;
  ~DerivationThread() {
    if (!worker_.joinable()) return;
    for (;;) {
      // Checked before each wait of at most 20 ms, so a signal that arrives during a long
      // derivation is noticed soon. The detached worker keeps the shared state alive for itself.
      if (signal_pending() || !signal_trace_text().empty()) {
        worker_.detach();
        return;
      }
      std::unique_lock lk(st_->mu);
      // The predicate covers a worker that finished before the wait began as well as spurious
      // wake-ups.
      if (st_->cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return st_->done; })) break;
    }
    worker_.join();
  }

  // The result; rethrows the derivation's failure. Once only.
  T wait() {
    ZELK_PROFILE_SCOPE("key.derivation_wait");
    for (;;) {
      {
        std::unique_lock lk(st_->mu);
        if (st_->cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return st_->done; })) break;
      }
      // Runs with the lock released, so the worker can hand over its result meanwhile. If the
      // check throws, detaching first keeps the destructor from waiting for the derivation during
      // unwinding.
      try {
        check_signals();
      } catch (...) {
        worker_.detach();
        throw;
      }
    }
    // The worker has already published its result and is about to end, so this join is short.
    // After it the state can be read without the lock, and the destructor finds nothing left to
    // join.
    worker_.join();
    if (st_->error) std::rethrow_exception(st_->error);
    return std::move(st_->out);
  }

 private:
  std::shared_ptr<Derivation<T>> st_;
  std::thread worker_;
};

// Runs `derive` on a worker thread while this thread serves the signal flags.
template <class Derive>
auto derive_serving_signals(Derive derive) {
  using T = decltype(derive());
  return DerivationThread<T>(std::move(derive)).wait();
}

// Must get its iteration count from pbkdf2_iterations(), because the count is narrowed to int
// here.
std::string pbkdf2_raw(const Passphrase& p, const std::string& salt, int64_t iterations, size_t length) {
  std::string out(length, '\0');
  const std::string& pw = p.reveal();
  if (PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw InternalError("PBKDF2 failed");
  return out;
}

// The checked PBKDF2 iteration count (1 when weakened).
int64_t pbkdf2_iterations(int64_t iterations) {
  if (weaken_kdf()) iterations = 1;
  // The upper bound is that of the int parameter through which OpenSSL takes the count.
  ZELK_CHECK(iterations >= 1 && iterations <= INT_MAX, "PBKDF2 iteration count out of range");
  return iterations;
}

}  // namespace

std::string FlexiKey::pbkdf2(const Passphrase& passphrase, std::string_view salt, int64_t iterations, size_t length) {
  iterations = pbkdf2_iterations(iterations);
  // Passphrase and salt are captured as copies: after a signal the worker may run on when this
  // call and its arguments are gone.
  return derive_serving_signals([p = passphrase, salt = std::string(salt), iterations, length] {
    return pbkdf2_raw(p, salt, iterations, length);
  });
}

namespace {
// The key derivation fills tens of MiB once per command; on huge pages that
// takes a few dozen page faults instead of thousands, a noticeable part of
// every command's start-up. The library wipes the memory before it frees it.
constexpr size_t ARGON2_HUGE = size_t{2} << 20;

// Rounds up to whole huge pages: 5 MiB becomes 6 MiB, and 64 MiB stays as it is. Allocation and
// release both use it, so they agree on the size.
size_t argon2_span(size_t bytes) { return (bytes + ARGON2_HUGE - 1) / ARGON2_HUGE * ARGON2_HUGE; }

int argon2_allocate(uint8_t** memory, size_t bytes) {
  size_t span = argon2_span(bytes);
  // Over-map by one huge page so the block can start on a 2 MiB boundary.
  void* raw = ::mmap(nullptr, span + ARGON2_HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  auto* base = static_cast<uint8_t*>(raw);
  // Rounds up to the next 2 MiB boundary. A base of 0x301000 gives 0x400000, so the 0xff000 bytes
  // before the block are returned.
  auto* aligned =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + ARGON2_HUGE - 1) & ~(ARGON2_HUGE - 1));
  if (aligned > base) ::munmap(base, static_cast<size_t>(aligned - base));
  // Head and tail together make up the one extra huge page: with the base above, 0x200000 -
  // 0xff000 = 0x101000 bytes remain behind the block.
  size_t tail = static_cast<size_t>(base + span + ARGON2_HUGE - (aligned + span));
  if (tail) ::munmap(aligned + span, tail);
  ::madvise(aligned, span, MADV_HUGEPAGE);
  *memory = aligned;
  // The result of the huge page advice is not looked at: if it is refused, the block works just as
  // well on ordinary pages.
  return ARGON2_OK;
}

void argon2_free(uint8_t* memory, size_t bytes) {
  // Head and tail went back at allocation time, so the rounded span is all that is still mapped.
  // The library passes the unrounded size, hence the same rounding again.
  if (memory) ::munmap(memory, argon2_span(bytes));
}

// Checked Argon2 inputs (weakened when asked), ready for argon2_raw on any thread.
struct Argon2Params {
  size_t length;
  std::string salt;
  uint32_t time_cost, memory_cost, parallelism;
  argon2_type type;
};

Argon2Params argon2_params(const Passphrase& passphrase, size_t length, std::string_view salt, uint32_t time_cost,
                           uint32_t memory_cost, uint32_t parallelism, std::string_view type) {
  argon2_type t;
  if (type == "i")
    t = Argon2_i;
  else if (type == "d")
    t = Argon2_d;
  else if (type == "id")
    t = Argon2_id;
  else
    throw InternalError("Unexpected argon2 type: " + std::string(type));
  if (weaken_kdf()) {
    // Memory is counted in KiB and Argon2 wants at least 8 per lane, so one lane with 8 is the
    // smallest setting it accepts.
    time_cost = 1;
    parallelism = 1;
    memory_cost = 8;
  }
  // The library takes these lengths as 32-bit numbers, and argon2_raw() narrows them without
  // another check.
  if (length > UINT32_MAX || passphrase.reveal().size() > UINT32_MAX || salt.size() > UINT32_MAX)
    throw InternalError("argon2 failed: input too long");
  return {length, std::string(salt), time_cost, memory_cost, parallelism, t};
}

std::string argon2_raw(const Passphrase& p, const Argon2Params& a) {
  std::string out(a.length, '\0');
  // Zeroing the context leaves the optional secret and associated data empty. Both would go into
  // the hash, so they must stay that way for stored keys to open.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(a.length);
  // The context wants a pointer to non-const, but with the default flags the library does not
  // clear the password, so the passphrase is left unchanged.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(p.reveal().data()));
  ctx.pwdlen = static_cast<uint32_t>(p.reveal().size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(a.salt.data()));
  ctx.saltlen = static_cast<uint32_t>(a.salt.size());
  ctx.t_cost = a.time_cost;
  ctx.m_cost = a.memory_cost;
  // The number of lanes is part of the hash, while the number of threads only affects speed. Both
  // follow the stored parallelism.
  ctx.lanes = a.parallelism;
  ctx.threads = a.parallelism;
  // The algorithm version goes into the hash but not into the key record, so another value here
  // would make existing blobs unopenable.
  ctx.version = ARGON2_VERSION_NUMBER;
  ctx.allocate_cbk = argon2_allocate;
  ctx.free_cbk = argon2_free;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, a.type);
  if (rc != ARGON2_OK) throw InternalError(std::string("argon2 failed: ") + argon2_error_message(rc));
  return out;
}
}  // namespace

std::string FlexiKey::argon2(const Passphrase& passphrase, size_t length, std::string_view salt, uint32_t time_cost,
                             uint32_t memory_cost, uint32_t parallelism, std::string_view type) {
  Argon2Params a = argon2_params(passphrase, length, salt, time_cost, memory_cost, parallelism, type);
  return derive_serving_signals([p = passphrase, a = std::move(a)] { return argon2_raw(p, a); });
}

// ---- blob encryption ----

std::string FlexiKey::encrypt_key_file(std::string_view data, const Passphrase& passphrase,
                                       std::string_view algorithm) {
  EncryptedKey rec;
  if (algorithm == KEY_ALGORITHM_PBKDF2) {
    // The cipher below starts from a fixed initial vector, so it is the fresh salt that gives each
    // blob a key of its own. The salt must not be reused.
    std::string salt = low_level::random_bytes(32);
    Wiped k{pbkdf2(passphrase, salt, PBKDF2_ITERATIONS, 32)};
    // Computed over the plaintext. The opener repeats it after decrypting, which is how a wrong
    // passphrase shows, as this cipher carries no check of its own.
    std::string hash = low_level::hmac_sha256(k.v, data);
    std::string cdata = low_level::AES(k.v, std::string(16, '\0')).encrypt(data);
    rec.set("version", Value(1));
    rec.set("salt", Value(Bytes(salt)));
    rec.set("iterations", Value(int64_t{PBKDF2_ITERATIONS}));
    rec.set("algorithm", Value(algorithm));
    rec.set("hash", Value(Bytes(hash)));
    rec.set("data", Value(Bytes(cdata)));
  } else if (algorithm == KEY_ALGORITHM_ARGON2) {
    std::string salt = low_level::random_bytes(ARGON2_SALT_BYTES);
    Wiped k{argon2(passphrase, 32, salt, ARGON2_TIME_COST, ARGON2_MEMORY_COST, ARGON2_PARALLELISM, ARGON2_TYPE)};
    // The fixed numbers rely on the fresh salt in the same way. This cipher authenticates its
    // data, so the record needs no separate hash.
    std::string cdata = low_level::CHACHA20_POLY1305(k.v, 0, 0, 0).encrypt(data);
    rec.set("version", Value(1));
    rec.set("algorithm", Value(algorithm));
    rec.set("salt", Value(Bytes(salt)));
    rec.set("data", Value(Bytes(cdata)));
    // The costs are stored and read back on opening, so the constants can be raised later without
    // locking out older blobs.
    rec.set("argon2_time_cost", Value(ARGON2_TIME_COST));
    rec.set("argon2_memory_cost", Value(ARGON2_MEMORY_COST));
    rec.set("argon2_parallelism", Value(ARGON2_PARALLELISM));
    rec.set("argon2_type", Value(ARGON2_TYPE));
  } else {
    throw InternalError("Unexpected algorithm: " + std::string(algorithm));
  }
  return rec.pack();
}

namespace {

// A key record of kind R read from `m`; one that does not have R's form is a key format
// this program does not know.
template <class R>
std::unique_ptr<const R> key_record_of(const Value::Map& m) {
  try {
    return std::make_unique<const R>(m);
  } catch (const ItemFormatError&) {
    throw UnsupportedKeyFormatError();
  }
}

// The work that opens an encrypted key record: the packed key record, or none when the
// passphrase is wrong. It holds its own copies of the inputs and serves no signals, so it can
// run on any thread.
using KeyFileOpener = std::function<std::optional<std::string>()>;

// A stored cost parameter at most `limit` (KeyDerivationCostError naming it otherwise).
void cost_at_most(const char* field, int64_t value, int64_t limit) {
  // A value equal to the limit still passes.
  if (value > limit) throw KeyDerivationCostError(std::string(field), value, limit);
}

// Checks the encrypted key record `data` (UnsupportedKeyFormatError, KeyDerivationCostError), sets
// key.encrypted_key_algorithm and gives the work that opens it with `passphrase`.
KeyFileOpener key_file_opener(Key& key, std::string_view data, const Passphrase& passphrase) {
  // Format and cost checks are done here on the caller's thread, before any expensive work. The
  // returned closure is left with the derivation, the decryption and the verdict on the
  // passphrase.
  Value::Map m = unpack_key_map(data);
  if (record_version(m) != 1) throw UnsupportedKeyFormatError();
  const auto rec = key_record_of<EncryptedKey>(m);
  try {
    std::string algorithm = rec->algorithm();
    // Remembered so that change_passphrase() can write the new blob with the same algorithm.
    key.encrypted_key_algorithm = algorithm;
    if (algorithm == KEY_ALGORITHM_PBKDF2) {
      int64_t iterations = rec->iterations();
      // A count below 1 is refused here as a format error, before pbkdf2_iterations() would fail
      // its internal check. 32 bytes is the length of an HMAC-SHA256.
      if (iterations < 1 || rec->hash().size() != 32) throw UnsupportedKeyFormatError();
      // The count comes from the blob itself, so it is bounded before anything is derived; a huge
      // one would keep the worker busy without end in sight.
      cost_at_most("iterations", iterations, MAX_PBKDF2_ITERATIONS);
      return [p = passphrase, salt = rec->salt(), iterations = pbkdf2_iterations(iterations), hash = rec->hash(),
              cdata = rec->data()]() -> std::optional<std::string> {
        Wiped k{pbkdf2_raw(p, salt, iterations, 32)};
        // Decrypting with a wrong key does not fail but gives meaningless bytes. Only the
        // comparison below tells, and on a mismatch these bytes are wiped.
        Wiped plain{low_level::AES(k.v, std::string(16, '\0')).decrypt(cdata)};
        if (low_level::constant_time_equal(low_level::hmac_sha256(k.v, plain.v), hash)) return std::move(plain.v);
        return std::nullopt;
      };
    }
    if (algorithm == KEY_ALGORITHM_ARGON2) {
      int64_t t = rec->argon2_time_cost(), mem = rec->argon2_memory_cost(), par = rec->argon2_parallelism();
      std::string type = rec->argon2_type();
      if (type != "i" && type != "d" && type != "id") throw UnsupportedKeyFormatError();
      cost_at_most("argon2_time_cost", t, MAX_ARGON2_TIME_COST);
      cost_at_most("argon2_memory_cost", mem, MAX_ARGON2_MEMORY_COST);
      cost_at_most("argon2_parallelism", par, MAX_ARGON2_PARALLELISM);
      // Argon2 needs 8 KiB per lane, so a parallelism of 4 requires a memory cost of at least 32.
      // The caps come first, so both the multiplication and the narrowing to 32 bits below work on
      // bounded values.
      if (t < 1 || par < 1 || mem < 8 * par || rec->salt().size() < ARGON2_MIN_SALT_LENGTH)
        throw UnsupportedKeyFormatError();
      Argon2Params a = argon2_params(passphrase, 32, rec->salt(), static_cast<uint32_t>(t), static_cast<uint32_t>(mem),
                                     static_cast<uint32_t>(par), type);
      return [p = passphrase, a = std::move(a), cdata = rec->data()]() -> std::optional<std::string> {
        Wiped k{argon2_raw(p, a)};
        try {
          return low_level::CHACHA20_POLY1305(k.v, 0, 0, 0).decrypt(cdata);
        } catch (const CryptoIntegrityError&) {
          // Failed authentication is taken as a wrong passphrase, so that the caller can ask
          // again. Other exceptions pass through and end the load.
          return std::nullopt;
        }
      };
    }
  } catch (const ItemKeyError&) {
    // A field that the chosen algorithm needs is absent from the record.
    throw UnsupportedKeyFormatError();
  }
  // Reached only when the record names neither of the two algorithms.
  throw UnsupportedKeyFormatError();
}

}  // namespace

// ---- blob text ----

std::string FlexiKey::blob_text(std::string_view packed) {
  std::string b64 = base64_encode(packed);
  std::string out;
  out.reserve(b64.size() + b64.size() / 70 + 1);
  for (size_t i = 0; i < b64.size(); i += 70) {
    // The break goes before every line but the first, so the text ends without one: 150 characters
    // give lines of 70, 70 and 10.
    if (i) out.push_back('\n');
    out.append(b64, i, 70);
  }
  return out;
}

std::string FlexiKey::decode_blob_text(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // Line breaks and other characters outside the base64 alphabet are dropped, so the width of the
  // lines does not matter when reading.
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
        c == '=')
      clean.push_back(c);
  if (clean.size() % 4 != 0 || clean.size() > INT_MAX) throw UnsupportedKeyFormatError();
  // EVP_DecodeBlock() counts padding as zero bytes. "QQ==" decodes to three bytes, and taking off
  // the two pads leaves the single "A".
  size_t pad = 0;
  while (pad < 2 && pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) throw UnsupportedKeyFormatError();
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---- loading and saving ----

namespace {

// The first half of load: the blob at `target` read and checked, and the work that opens it.
KeyFileOpener begin_load(Key& key, const std::string& target, const Passphrase& passphrase) {
  if (is_keyfile(key)) {
    std::string text = read_file(target);
    // The first line is the header, which sanity_check() examines while searching, so it is
    // skipped here. A file without a line break yields an empty blob, which then fails as an
    // unsupported format.
    size_t nl = text.find('\n');
    std::string_view blob = nl == std::string::npos ? std::string_view() : std::string_view(text).substr(nl + 1);
    return key_file_opener(key, FlexiKey::decode_blob_text(blob), passphrase);
  }
  key.logically_encrypted = !passphrase.empty();
  std::string blob = key.repository->load_key();
  // An empty text stands for no key, since that is what remove() stores.
  if (blob.empty()) throw RepoKeyNotFoundError(canonical(key));
  return key_file_opener(key, FlexiKey::decode_blob_text(blob), passphrase);
}

// The opened key record (none when the passphrase was wrong) taken into the key.
bool apply_key_record(Key& key, std::optional<std::string> plain) {
  // An empty plaintext counts as a wrong passphrase too, not as a format error.
  if (!plain || plain->empty()) return false;
  Wiped data{std::move(*plain)};
  Value::Map m = unpack_key_map(data.v);
  int64_t version = record_version(m);
  // save() writes version 2, and version 1 is still read.
  if (version != 1 && version != 2) throw UnsupportedKeyFormatError();
  const auto rec = key_record_of<KeyRecord>(m);
  try {
    // The sizes are checked before anything goes into the key, so a record with wrong lengths
    // leaves its id and key material as they were.
    const std::string &ck = rec->crypt_key(), &ik = rec->id_key();
    if ((ck.size() != 64 && ck.size() != 160) || (ik.size() != 32 && ik.size() != 128) ||
        rec->repository_id().size() != 32)
      throw UnsupportedKeyFormatError();
    key.repository_id = rec->repository_id();
    key.init_from_given_data(ck, ik, rec->chunk_seed());
    // A record without the flag takes the answer that tam_required() gives for this repository,
    // which is why the id has to be set above.
    key.tam_required = rec->has_tam_required() ? rec->tam_required() : tam_required(key.repository_id);
  } catch (const ItemKeyError&) {
    throw UnsupportedKeyFormatError();
  }
  return true;
}

// The second half of load, on what the opener gave.
bool end_load(Key& key, const std::string& target, std::optional<std::string> plain) {
  // The target is set only on success, and change_passphrase() refuses a key without one. The
  // encryption flag is corrected in either case, because begin_load() may already have changed it.
  bool ok = apply_key_record(key, std::move(plain));
  reset_logically_encrypted(key);
  if (ok) key.target = target;
  return ok;
}

}  // namespace

// False means only that the passphrase did not fit, and the caller may try again with the same
// key. A missing key, an unknown format or excessive costs throw instead.
bool FlexiKey::load(Key& key, const std::string& target, const Passphrase& passphrase) {
  KeyFileOpener open = begin_load(key, target, passphrase);
  return end_load(key, target, derive_serving_signals(std::move(open)));
}

// Sets no target and leaves the logically_encrypted flag alone, so a key loaded this way cannot go
// to change_passphrase() until it has been saved somewhere.
bool FlexiKey::load_blob_text(Key& key, std::string_view text, const Passphrase& passphrase) {
  return apply_key_record(key, derive_serving_signals(key_file_opener(key, decode_blob_text(text), passphrase)));
}

// Packs the key material, encrypts it with the passphrase, turns it into text and stores it where
// the key class keeps its blobs. Without create, an existing key file is replaced.
void FlexiKey::save(Key& key, const std::string& target, const Passphrase& passphrase, std::string_view algorithm,
                    bool create) {
  KeyRecord rec;
  rec.set("version", Value(2));
  rec.set("repository_id", Value(Bytes(key.repository_id)));
  rec.set("crypt_key", Value(Bytes(key.crypt_key)));
  rec.set("id_key", Value(Bytes(key.id_key)));
  rec.set("chunk_seed", Value(key.chunk_seed));
  rec.set("tam_required", Value(key.tam_required));
  Wiped packed{rec.pack()};
  std::string blob = blob_text(encrypt_key_file(packed.v, passphrase, algorithm));
  if (is_keyfile(key)) {
    // Only a regular file counts as an existing key; a target that exists as something else is not
    // refused here.
    if (create && is_regular_file(target)) throw Error("Aborting because key in \"" + target + "\" already exists.");
    // sanity_check() compares this header exactly: the file id, one space and the repository id in
    // hex.
    write_key_file(target, std::string(FILE_ID) + " " + bin_to_hex(key.repository_id) + "\n" + blob + "\n");
  } else {
    key.logically_encrypted = !passphrase.empty();
    key.repository->save_key(blob);
  }
  reset_logically_encrypted(key);
  key.target = target;
}

void FlexiKey::write_key_file(const std::string& target, std::string_view text) {
  platform::SaveFile f(target);
  // Only the owner may read a key file: with it, the passphrase is all that protects the data.
  if (os::fchmod(f.file().fileno(), 0600) != 0) throw OSError::for_fd(errno, f.file().fileno());
  f.write(text);
  // Comes last, so a failed mode change or write leaves by exception before anything is committed.
  f.commit();
}

void FlexiKey::remove(Key& key, const std::string& target) {
  if (is_keyfile(key)) {
    if (os::unlink(target) != 0) throw_os_error(errno, target);
  } else {
    // A key in the repository is removed by storing an empty text, which find_key() and
    // begin_load() both take as no key.
    key.repository->save_key("");
  }
}

void FlexiKey::change_passphrase(Key& key, std::optional<Passphrase> passphrase) {
  // The target is set by a successful load or a save, so one of them must come before this.
  ZELK_CHECK(key.target.has_value(), "change_passphrase on a key without target");
  if (!passphrase) {
    // The current-passphrase sources give the passphrase that opened the key: taking it as
    // the new one would keep the old passphrase while the command claims a change.
    if (!Passphrase::env_new_passphrase() &&
        (std::getenv("ZELK_PASSPHRASE") || std::getenv("ZELK_PASSCOMMAND") || std::getenv("ZELK_PASSPHRASE_FD")))
      log().warning(
          "ZELK_PASSPHRASE, ZELK_PASSCOMMAND and ZELK_PASSPHRASE_FD give the current passphrase and are not used "
          "as the new one; set ZELK_NEW_PASSPHRASE or enter the new passphrase.");
    passphrase = Passphrase::new_passphrase(true, false);
  }
  // Keeps the algorithm the key was opened with. The name is empty if no encrypted record was read
  // into this key, and Argon2 is used then.
  std::string algorithm =
      key.encrypted_key_algorithm.empty() ? std::string(KEY_ALGORITHM_ARGON2) : key.encrypted_key_algorithm;
  // The new passphrase goes into the key after the save, so a failed save leaves the key with its
  // old one.
  save(key, *key.target, *passphrase, algorithm);
  key.passphrase = std::move(passphrase);
}

// ---- finding and naming ----

std::string FlexiKey::sanity_check(const Key& key, const std::string& filename, std::string_view id) {
  // Reads just the file id, the space and 64 hex digits, the text form of a 32-byte repository id.
  // A large file in the keys directory therefore costs no more than a small one.
  std::string head = read_file(filename, FILE_ID.size() + 1 + 64);
  std::string_view h = head;
  if (h.substr(0, FILE_ID.size() + 1) != std::string(FILE_ID) + " ") throw KeyfileInvalidError(canonical(key), filename);
  // The header check above guarantees that the text reaches this position. A file cut off within
  // the id fails the comparison as a mismatch.
  if (h.substr(FILE_ID.size() + 1) != bin_to_hex(id)) throw KeyfileMismatchError(canonical(key), filename);
  return filename;
}

std::string FlexiKey::find_key(const Key& key) {
  if (is_keyfile(key)) {
    // A file named by the environment is the sole candidate: if it does not fit, the error goes to
    // the caller and the keys directory is not searched.
    if (auto f = key_file_from_environment())
      return user_file([&] { return sanity_check(key, *f, key.repository_id); });
    if (auto f = find_key_in_keys_dir(key)) return *f;
    throw KeyfileNotFoundError(canonical(key), get_keys_dir());
  }
  if (key.repository->load_key().empty()) throw RepoKeyNotFoundError(canonical(key));
  return canonical(key);
}

// Does not look whether a file named by the environment exists already; save() refuses that case
// when asked to create.
std::string FlexiKey::get_new_target(const Key& key, const KeyCreateArgs&) {
  if (!is_keyfile(key)) return canonical(key);
  if (auto f = key_file_from_environment()) return *f;
  return new_target_in_keys_dir(key);
}

// Unlike get_new_target(), prefers a key already stored for this repository, so that saving
// replaces it and does not add a second one.
std::string FlexiKey::get_existing_or_new_target(const Key& key, const KeyCreateArgs&) {
  if (!is_keyfile(key)) return canonical(key);
  if (auto f = key_file_from_environment()) return *f;
  if (auto f = find_key_in_keys_dir(key)) return *f;
  return new_target_in_keys_dir(key);
}

std::string FlexiKey::target_text(const Key& key, const std::string& target) {
  return is_keyfile(key) ? target : key.repository->text();
}

// ---- detection and creation ----

std::unique_ptr<Key> FlexiKey::detect(const KeyClass& cls, KeyRepository* repository, std::string_view manifest_data) {
  ZELK_CHECK(repository != nullptr, "key detection without repository");
  auto key = std::make_unique<Key>(cls, repository);
  // Must be set before the search, which compares it with the id in each key file's header.
  key->repository_id = repository->repository_id();
  std::string target = find_key(*key);
  std::string prompt = "Enter passphrase for key " + target + ": ";
  std::optional<Passphrase> passphrase = Passphrase::env_passphrase();
  if (!passphrase) {
    // Keys protected by an empty passphrase open without a question.
    passphrase = Passphrase();
    if (!load(*key, target, *passphrase)) {
      bool ok = false;
      // Three questions at most, and each attempt reads and derives anew. The silent try with the
      // empty passphrase is not counted.
      for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        passphrase = Passphrase::getpass(prompt);
        ok = load(*key, target, *passphrase);
      }
      if (!ok) throw PasswordRetriesExceeded();
    }
  } else if (!load(*key, target, *passphrase)) {
    // A passphrase from the environment would be just as wrong the next time, so there is no
    // question and no retry.
    throw PassphraseWrong();
  }
  // Needs the key material, so it has to follow a successful load.
  key->init_ciphers(manifest_data);
  key->passphrase = std::move(passphrase);
  return key;
}

namespace {

// detect() past the passphrase from the environment: the blob's opener on its own thread.
class PendingDetection : public PendingKey {
 public:
  // The worker starts as the last member is built, so the time until finish() already serves the
  // derivation. Read and format errors have come up before this, in begin_load().
  PendingDetection(std::unique_ptr<Key> key, std::string target, Passphrase passphrase, std::string manifest_data,
                   KeyFileOpener open)
      : key_(std::move(key)),
        target_(std::move(target)),
        passphrase_(std::move(passphrase)),
        manifest_data_(std::move(manifest_data)),
        derivation_(std::move(open)) {}
  std::unique_ptr<Key> finish() override {
    // finish() moves the key out at its end, so a null pointer here means that it has already been
    // handed over.
    ZELK_CHECK(key_ != nullptr, "a key detection finished twice");
    if (!end_load(*key_, target_, derivation_.wait())) throw PassphraseWrong();
    key_->init_ciphers(manifest_data_);
    key_->passphrase = std::move(passphrase_);
    return std::move(key_);
  }

 private:
  std::unique_ptr<Key> key_;
  std::string target_;
  Passphrase passphrase_;
  std::string manifest_data_;
  // Declared last and so destroyed first: an object dropped without finish() joins or detaches its
  // worker before the other members go.
  DerivationThread<std::optional<std::string>> derivation_;
};

}  // namespace

// Reads and checks the blob right away and leaves only the derivation pending. A null result means
// that no passphrase came from the environment, and the caller has to go through detect().
std::unique_ptr<PendingKey> FlexiKey::begin_detect(const KeyClass& cls, KeyRepository* repository,
                                                   std::string_view manifest_data) {
  ZELK_CHECK(repository != nullptr, "key detection without repository");
  auto key = std::make_unique<Key>(cls, repository);
  key->repository_id = repository->repository_id();
  std::string target = find_key(*key);
  std::optional<Passphrase> passphrase = Passphrase::env_passphrase();
  // Questions at the terminal come in their turn, one after the other: detect() asks them.
  if (!passphrase) return nullptr;
  KeyFileOpener open = begin_load(*key, target, *passphrase);
  // The manifest data is copied because the pending key may outlive the caller's view of it.
  return std::make_unique<PendingDetection>(std::move(key), std::move(target), std::move(*passphrase),
                                            std::string(manifest_data), std::move(open));
}

std::unique_ptr<Key> FlexiKey::create(const KeyClass& cls, KeyRepository* repository, const KeyCreateArgs& args,
                                      const Key* other_key) {
  ZELK_CHECK(repository != nullptr, "key creation without repository");
  auto key = std::make_unique<Key>(cls, repository);
  key->repository_id = repository->repository_id();
  Passphrase passphrase;
  if (other_key) {
    if (other_key->is(PlaintextKey)) throw Error("Copying key material from an unencrypted repository is not possible.");
    if (cls.legacy) throw Error("Copying key material to an AES-CTR based mode is insecure and unsupported.");
    if (!uses_same_id_hash(*other_key, *key))
      throw Error("You must keep the same ID hash (HMAC-SHA256 or BLAKE2b) or deduplication will break.");
    // New material has this class's form: 64 bytes, or 160 for the BLAKE2b modes.
    key->init_from_random_data();
    // The encryption key is the other repository's only if that was asked for, else the new random
    // one. The id key and the chunk seed come from the other key either way, since deduplication
    // across the two depends on them.
    Wiped crypt_key{other_key->copy_crypt_key ? other_key->crypt_key : key->crypt_key};
    key->init_from_given_data(crypt_key.v, other_key->id_key, other_key->chunk_seed);
    // Takes over the other key's passphrase if it is known, so the user is asked only when it is
    // not.
    passphrase = other_key->passphrase ? *other_key->passphrase : Passphrase::new_passphrase(true);
  } else {
    key->init_from_random_data();
    passphrase = Passphrase::new_passphrase(true);
  }
  key->init_ciphers();
  std::string target = get_new_target(*key, args);
  // New blobs always use Argon2.
  save(*key, target, passphrase, KEY_ALGORITHM_ARGON2, true);
  // save() still needs the passphrase, so it is moved into the key only now.
  key->passphrase = std::move(passphrase);
  log().info("Key in \"%s\" created.", target_text(*key, target));
  log().info("Keep this key safe. Your data will be inaccessible without it.");
  return key;
}

std::unique_ptr<Key> key_creator(KeyRepository* repository, const KeyCreateArgs& args, const Key* other_key) {
  for (const KeyClass* c : AVAILABLE_KEY_TYPES()) {
    if (c->ARG_NAME != args.encryption) continue;
    // A plaintext key has nothing to store: no passphrase is asked for and no target is chosen.
    if (c == &PlaintextKey) {
      create_logger("zelk.crypto.key")
          .info("Encryption NOT enabled.\nUse the \"--encryption=repokey|keyfile\" to enable encryption.");
      return std::make_unique<Key>(PlaintextKey, repository);
    }
    return FlexiKey::create(*c, repository, args, other_key);
  }
  // Reached when no available class carries the requested name.
  throw InternalError("Invalid encryption mode \"" + args.encryption + "\"");
}

std::unique_ptr<Key> key_factory(KeyRepository* repository, std::string_view manifest_chunk,
                                 const std::function<std::string_view(std::string_view)>& extract_crypted_data) {
  std::string_view data = extract_crypted_data(manifest_chunk);
  ZELK_CHECK(!data.empty(), "stored object without data part");
  const KeyClass& cls = identify_key(data);
  // The address is compared because each class is represented by one KeyClass object. Without
  // encryption there is no stored key to look for.
  if (&cls == &PlaintextKey) return std::make_unique<Key>(PlaintextKey, repository);
  return FlexiKey::detect(cls, repository, data);
}

std::unique_ptr<Key> key_factory_any_storage(KeyRepository* repository, std::string_view data_part,
                                             const KeyClass* preferred) {
  ZELK_CHECK(!data_part.empty(), "stored object without data part");
  const KeyClass& own = identify_key(data_part);
  const uint8_t type = static_cast<uint8_t>(data_part[0]);
  std::vector<const KeyClass*> classes;
  // The order decides which key is tried first: the preferred class, then the one identified from
  // the data, then the legacy and the available ones, as far as they accept the type byte.
  if (preferred && preferred->accepts(type)) classes.push_back(preferred);
  auto add = [&](const KeyClass* c) {
    // Skips a class that is already listed, so no place is searched twice on its account and no
    // passphrase is asked for again.
    if (c->accepts(type) && std::find(classes.begin(), classes.end(), c) == classes.end()) classes.push_back(c);
  };
  add(&own);
  for (const auto* list : {&LEGACY_KEY_TYPES(), &AVAILABLE_KEY_TYPES()})
    for (const KeyClass* c : *list) add(c);
  std::exception_ptr first_missing;
  for (const KeyClass* cls : classes) {
    if (cls == &PlaintextKey) return std::make_unique<Key>(PlaintextKey, repository);
    try {
      return FlexiKey::detect(*cls, repository, data_part);
    } catch (const KeyfileNotFoundError&) {
      // Only a missing key moves on to the next class; a wrong passphrase or an unreadable blob
      // ends the search. The first miss is kept because it belongs to the most favoured class.
      if (!first_missing) first_missing = std::current_exception();
    } catch (const RepoKeyNotFoundError&) {
      if (!first_missing) first_missing = std::current_exception();
    }
  }
  // Each turn of the loop returns, throws or records a missing key, so with at least one candidate
  // the pointer is set here.
  std::rethrow_exception(first_missing);
}

std::unique_ptr<PendingKey> begin_key_factory(
    KeyRepository* repository, std::string_view manifest_chunk,
    const std::function<std::string_view(std::string_view)>& extract_crypted_data) {
  std::string_view data = extract_crypted_data(manifest_chunk);
  ZELK_CHECK(!data.empty(), "stored object without data part");
  const KeyClass& cls = identify_key(data);
  // Null here means there is nothing to derive, while null from begin_detect() means the
  // passphrase must be asked for. In both cases key_factory() with the same arguments is the way
  // to the key.
  if (&cls == &PlaintextKey) return nullptr;
  return FlexiKey::begin_detect(cls, repository, data);
}

}  // namespace zelk
