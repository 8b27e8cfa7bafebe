/*
 * Hashes file contents as they are written or read and turns the result into JSON integrity data,
 * or checks it against such data. An IntegrityCheckedFile sends its traffic through a hashing
 * wrapper to a backing file, which is a BufferedFile or one the caller supplies. The hash starts
 * with the file's name, and each hash_part call adds a part name and a position before taking a
 * digest. close() takes the last digest, so verification and the writer's integrity data depend on
 * it being called. save_integrity_checked runs the same path over a temporary that replaces the
 * target at commit.
 */
#include "zelk/crypto/file_integrity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "zelk/checksums.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"
#include "zelk/logger.h"
#include "zelk/platform/base.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {
LazyLogger& logger() {
  static LazyLogger l = create_logger("zelk.crypto.file_integrity");
  return l;
}
const ErrorRegistration<FileIntegrityError> reg_fie("FileIntegrityError");

std::string base_name(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Keeps the trailing slash, so dir_name + base_name gives back the path; a path without a slash
// yields "", which leaves the result relative.
std::string dir_name(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return "";
  return path.substr(0, pos + 1);
}

// Length as decimal text right-aligned in 10 columns, as the hash input wants it.
std::string len10(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%10zu", n);
  return buf;
}

}  // namespace

// ---- BufferedFile ----

BufferedFile::BufferedFile(const std::string& path, bool write) : path_(path), write_(write) {
  // O_TRUNC drops any earlier content at construction, even if nothing is written afterwards.
  fd_.reset(os::open_or_throw(path, write ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY, 0666));
}

BufferedFile::~BufferedFile() = default;

void BufferedFile::write(std::string_view data) {
  ZELK_CHECK(write_ && fd_, "write on a file not open for writing");
  constexpr size_t kBuf = 1 << 20;
  if (wbuf_.size() + data.size() <= kBuf) {
    wbuf_.append(data);
    return;
  }
  // Buffered bytes go out first to keep file order. Data of 1 MiB or more is then written
  // directly, and smaller data starts a new buffer.
  flush();
  if (data.size() >= kBuf)
    naming_file(path_, [&] { os::write_all(fd_.get(), data); });
  else
    wbuf_.assign(data);
}

// Serves from the read-ahead buffer when it holds enough; otherwise takes what is left and goes to
// the descriptor. With 30 bytes buffered and n = 100, it takes the 30, refills with up to 65536
// bytes, appends 70 of them and leaves rpos_ at 70.
std::string BufferedFile::read(int64_t n) {
  ZELK_CHECK(!write_ && fd_, "read on a file not open for reading");
  std::string out;
  size_t avail = rbuf_.size() - rpos_;
  if (n >= 0 && static_cast<size_t>(n) <= avail) {
    out.assign(rbuf_, rpos_, static_cast<size_t>(n));
    rpos_ += static_cast<size_t>(n);
    return out;
  }
  out.assign(rbuf_, rpos_, avail);
  // The leftover bytes are already in out, so the buffer must be emptied here; otherwise the paths
  // that return early would leave them to be served twice and would skew tell().
  rbuf_.clear();
  rpos_ = 0;
  if (n < 0) {
    char buf[1 << 16];
    for (;;) {
      size_t r = os::read_or_throw(fd_.get(), buf, sizeof buf);
      if (r == 0) break;
      out.append(buf, r);
    }
    return out;
  }
  size_t want = static_cast<size_t>(n) - out.size();
  // Large requests are read straight into the result, with no read-ahead. The second resize trims
  // it when the file ends early.
  if (want >= (1 << 16)) {
    size_t old = out.size();
    out.resize(old + want);
    size_t got = os::read_full_or_throw(fd_.get(), out.data() + old, want);
    out.resize(old + got);
    return out;
  }
  rbuf_.resize(1 << 16);
  size_t got = os::read_full_or_throw(fd_.get(), rbuf_.data(), rbuf_.size() < want ? want : rbuf_.size());
  rbuf_.resize(got);
  size_t take = got < want ? got : want;
  out.append(rbuf_, 0, take);
  rpos_ = take;
  return out;
}

// The descriptor's offset differs from the caller's position by what is buffered. After a
// 65536-byte refill of which 100 bytes were consumed, it is 65536 - 65436 = 100; when writing,
// pending bytes are added instead.
int64_t BufferedFile::tell() {
  off_t pos = os::lseek_or_throw(fd_.get(), 0, SEEK_CUR);
  if (write_) return pos + static_cast<int64_t>(wbuf_.size());
  return pos - static_cast<int64_t>(rbuf_.size() - rpos_);
}

int64_t BufferedFile::seek(int64_t offset, int whence) {
  if (write_) {
    flush();
  } else if (whence == SEEK_CUR) {
    // The kernel offset is ahead of the caller by the unread bytes, so a relative seek has to
    // subtract them before the buffer is dropped.
    offset -= static_cast<int64_t>(rbuf_.size() - rpos_);
  }
  rbuf_.clear();
  rpos_ = 0;
  return os::lseek_or_throw(fd_.get(), offset, whence);
}

void BufferedFile::flush() {
  if (write_ && !wbuf_.empty()) {
    std::string pending;
    // Emptying wbuf_ before the write means a failed write is not repeated by a later flush or
    // close.
    pending.swap(wbuf_);
    naming_file(path_, [&] { os::write_all(fd_.get(), pending); });
  }
}

void BufferedFile::sync() {
  flush();
  naming_file(path_, [&] { os::fsync_or_throw(fd_.get()); });
}

// Does nothing once the descriptor is gone, so repeated calls are harmless. If the flush fails,
// the descriptor is still closed and the flush error is the one that propagates.
void BufferedFile::close() {
  if (!fd_) return;
  try {
    flush();
  } catch (...) {
    fd_.reset();
    throw;
  }
  // Ownership is given up before closing, so a failing close is not followed by a second one on
  // the same number from fd_.
  int fd = fd_.release();
  naming_file(path_, [&] { os::close_or_throw(fd); });
}

// ---- hashing wrappers ----

FileHashingWrapper::FileHashingWrapper(FileLike& backing, bool write) : fd_(backing), writing_(write) {}
FileHashingWrapper::~FileHashingWrapper() = default;

// Hashing comes after the backing write, so data whose write threw is not counted.
void FileHashingWrapper::write(std::string_view data) {
  fd_.write(data);
  update(data);
}

// Only the bytes actually returned are hashed, in the order they are read. Seeks are not hashed,
// so reading a range twice hashes it twice and skipping one leaves it out.
std::string FileHashingWrapper::read(int64_t n) {
  std::string data = fd_.read(n);
  update(data);
  return data;
}

// With seek_to_end the total length is hashed even if the reader stopped early, but the unread
// bytes are still absent from the hash. A reader must therefore consume the same bytes the writer
// wrote for the digests to agree.
void FileHashingWrapper::hash_length(bool seek_to_end) {
  if (seek_to_end) fd_.seek(0, SEEK_END);
  update(std::to_string(fd_.tell()));
}

// Defined here to keep the streaming hash type out of the header; the constructor and destructor
// must stay below it because unique_ptr needs the complete type.
struct XXH64FileHashingWrapper::State {
  StreamingXXH64 h;
};
XXH64FileHashingWrapper::XXH64FileHashingWrapper(FileLike& backing, bool write)
    : FileHashingWrapper(backing, write), st_(std::make_unique<State>()) {}
XXH64FileHashingWrapper::~XXH64FileHashingWrapper() = default;
std::string XXH64FileHashingWrapper::hexdigest() { return st_->h.hexdigest(); }
void XXH64FileHashingWrapper::update(std::string_view data) { st_->h.update(data); }

SHA512FileHashingWrapper::SHA512FileHashingWrapper(FileLike& backing, bool write)
    : FileHashingWrapper(backing, write) {
  auto* ctx = EVP_MD_CTX_new();
  ZELK_CHECK(ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1, "SHA-512 initialisation");
  ctx_ = ctx;
}
SHA512FileHashingWrapper::~SHA512FileHashingWrapper() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void SHA512FileHashingWrapper::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string SHA512FileHashingWrapper::hexdigest() {
  // Finish a copy, so that the stream itself goes on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  ZELK_CHECK(copy && EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) == 1, "SHA-512 copy");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  return bin_to_hex(std::string_view(reinterpret_cast<char*>(md), len));
}

const std::vector<std::string>& SUPPORTED_ALGORITHMS() {
  static const std::vector<std::string> v = {"SHA512", "XXH64"};
  return v;
}

// Any name other than "SHA512" gets XXH64. parse_integrity_data lets through only names in
// SUPPORTED_ALGORITHMS, so a name added to that list needs a branch here as well.
static std::unique_ptr<FileHashingWrapper> make_hasher(std::string_view algorithm, FileLike& f, bool write) {
  if (algorithm == "SHA512") return std::make_unique<SHA512FileHashingWrapper>(f, write);
  return std::make_unique<XXH64FileHashingWrapper>(f, write);
}

// ---- integrity data ----

std::optional<IntegrityData> parse_integrity_data(const std::string& path, std::string_view text) {
  IntegrityData out;
  try {
    auto j = nlohmann::ordered_json::parse(text);
    if (!j.is_object()) throw std::invalid_argument("integrity data is not an object");
    const auto& alg = j.at("algorithm");
    bool known = false;
    if (alg.is_string()) {
      for (const auto& a : SUPPORTED_ALGORITHMS())
        if (alg.get<std::string>() == a) known = true;
    }
    // An unknown algorithm returns before the digests are looked at, so the caller goes on without
    // verification, whereas malformed data ends in FileIntegrityError.
    if (!known) {
      std::string shown = alg.is_string() ? repr_text(alg.get<std::string>()) : alg.dump();
      logger().warning("Cannot verify integrity of %s: Unknown algorithm %r", path, Value(shown));
      return std::nullopt;
    }
    out.algorithm = alg.get<std::string>();
    const auto& digests = j.at("digests");
    if (!digests.is_object()) throw std::invalid_argument("digests is not an object");
    // close() checks the "final" part on every verified read, so data without it is rejected up
    // front.
    if (!digests.contains("final")) throw std::invalid_argument("no final digest");
    for (const auto& [k, v] : digests.items()) {
      if (!v.is_string()) throw std::invalid_argument("digest is not a string");
      out.digests.emplace_back(k, v.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    logger().warning("Could not parse integrity data for %s: %s", path, e.what());
    throw FileIntegrityError(path);
  } catch (const std::invalid_argument& e) {
    logger().warning("Could not parse integrity data for %s: %s", path, e.what());
    throw FileIntegrityError(path);
  }
  return out;
}

// Writes the digests in the order they were collected, with a space after each colon and comma,
// for example {"algorithm": "XXH64", "digests": {"final": "..."}}.
std::string format_integrity_data(const IntegrityData& data) {
  std::string out = "{\"algorithm\": " + json_quote(data.algorithm) + ", \"digests\": {";
  bool first = true;
  for (const auto& [part, digest] : data.digests) {
    if (!first) out += ", ";
    first = false;
    out += json_quote(part) + ": " + json_quote(digest);
  }
  return out + "}}";
}

// ---- IntegrityCheckedFile ----

IntegrityCheckedFile::IntegrityCheckedFile(std::string path, bool write, std::optional<std::string> filename,
                                           std::optional<std::string> integrity_data,
                                           std::unique_ptr<FileLike> file)
    : writing_(write), path_(std::move(path)), filename_(std::move(filename)), file_(std::move(file)) {
  if (!file_) file_ = std::make_unique<BufferedFile>(path_, write);
  std::string algorithm = "XXH64";
  if (write) {
    // Writers use XXH64; a reader takes whichever supported algorithm its integrity data names.
    digests_ = IntegrityData{algorithm, {}};
  } else if (integrity_data) {
    digests_ = parse_integrity_data(path_, *integrity_data);
    if (digests_) algorithm = digests_->algorithm;
  }
  // The hasher keeps a reference to *file_, so file_ must be set before this and outlive it; the
  // member order in the class destroys the hasher first.
  hasher_ = make_hasher(algorithm, *file_, write);
  // Only the base name is hashed, so moving a file to another directory keeps it valid while
  // renaming it does not. For "config" the hash begins with nine spaces, "6" and "config". Passing
  // filename lets a temporary be hashed under its final name.
  std::string name = base_name(filename_ ? *filename_ : path_);
  hasher_->update(len10(cp_length(name)));
  hasher_->update(name);
}

// Does not hash or verify anything: a writer abandoned by an error yields no integrity data, and
// an unclosed reader has not had its final digest checked.
IntegrityCheckedFile::~IntegrityCheckedFile() {
  if (!closed_ && file_) {
    try {
      file_->close();
    } catch (const Exception&) {
      // Leaving by an error: the first failure is the one that propagates.
    }
  }
}

// The part's name and the current position enter the running hash, and the digest covers
// everything since the start, not just this part. A reader must therefore call this with the same
// names, in the same order and at the same positions as the writer did.
void IntegrityCheckedFile::hash_part(std::string_view partname, bool is_final) {
  if (!writing_ && !digests_) return;
  hasher_->update(len10(cp_length(partname)));
  hasher_->update(partname);
  hasher_->hash_length(is_final);
  std::string digest = hasher_->hexdigest();
  if (writing_) {
    digests_->digests.emplace_back(std::string(partname), digest);
    return;
  }
  // A part missing from the integrity data leaves this empty, so the length difference below makes
  // the check fail. If a name occurs more than once, the last entry counts.
  std::string expected;
  for (const auto& [p, d] : digests_->digests)
    if (p == partname) expected = d;
  // Constant-time comparison over the longer length.
  size_t n = expected.size() > digest.size() ? expected.size() : digest.size();
  // Starts at 1 when the lengths differ, and the loop can only set more bits. A 16-character
  // digest against an empty expected value thus fails whatever its characters are.
  unsigned diff = expected.size() != digest.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    unsigned char b = i < digest.size() ? static_cast<unsigned char>(digest[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  if (diff) throw FileIntegrityError(path_);
}

void IntegrityCheckedFile::close() {
  ZELK_CHECK(!closed_, "integrity-checked file closed twice");
  try {
    // Has to run while the file is open, since it seeks to the end and asks for the position.
    hash_part("final", true);
  } catch (...) {
    closed_ = true;
    try {
      file_->close();
    } catch (const Exception&) {
    }
    throw;
  }
  // Set before closing so that the destructor does not close the file again if this close throws.
  closed_ = true;
  file_->close();
  if (writing_) {
    integrity_data_out_ = format_integrity_data(*digests_);
    // Virtual: the base class does nothing and the detached class writes its side file, after the
    // data file has been closed.
    store_integrity_data(*integrity_data_out_);
  } else if (digests_) {
    logger().debug("Verified integrity of %s", path_);
  }
}

// ---- DetachedIntegrityCheckedFile ----

DetachedIntegrityCheckedFile::DetachedIntegrityCheckedFile(std::string path, bool write,
                                                           std::optional<std::string> filename,
                                                           std::unique_ptr<FileLike> file)
    : IntegrityCheckedFile(path, write, filename, write ? std::nullopt : read_integrity_file(path),
                           std::move(file)) {}

std::string DetachedIntegrityCheckedFile::integrity_file_path(const std::string& path) {
  return path + ".integrity";
}

std::optional<std::string> DetachedIntegrityCheckedFile::read_integrity_file(const std::string& path) {
  std::string ipath = integrity_file_path(path);
  int fd;
  try {
    fd = os::open_or_throw(ipath, O_RDONLY);
  } catch (const OSError& e) {
    // Only a side file that does not exist counts as having no integrity data; any other open or
    // read error is reported as FileIntegrityError.
    if (e.error_number() == ENOENT) {
      logger().info("No integrity file found for %s", path);
      return std::nullopt;
    }
    logger().warning("Could not read integrity file for %s: %s", path, e.get_message());
    throw FileIntegrityError(path);
  }
  std::string text;
  try {
    char buf[4096];
    for (;;) {
      size_t r = os::read_or_throw(fd, buf, sizeof buf);
      if (r == 0) break;
      text.append(buf, r);
    }
  } catch (const OSError& e) {
    os::close(fd);
    logger().warning("Could not read integrity file for %s: %s", path, e.get_message());
    throw FileIntegrityError(path);
  }
  os::close(fd);
  return text;
}

void DetachedIntegrityCheckedFile::store_integrity_data(const std::string& data) {
  // path_ may be a temporary, so the given name decides the side file's name: "/r/tmp1" with
  // filename "index.5" gives "/r/index.5.integrity".
  std::string ipath = filename_ ? dir_name(path_) + base_name(*filename_) + ".integrity"
                                : integrity_file_path(path_);
  BufferedFile f(ipath, true);
  f.write(data);
  f.close();
}

// ---- atomic replacement ----

namespace {
// The written side of a SaveFile's temporary, as the wrappers see a file: it only appends, and
// the SaveFile closes it at commit.
class SaveFileSink : public FileLike {
 public:
  explicit SaveFileSink(platform::SyncFile& f) : f_(f) {}
  void write(std::string_view data) override {
    f_.write(data);
    size_ += static_cast<int64_t>(data.size());
  }
  std::string read(int64_t) override { throw InternalError("read from a file being saved"); }
  int64_t tell() override { return size_; }
  int64_t seek(int64_t offset, int whence) override {
    // Accepts only seeks that leave the position at the end. With 500 bytes written, hash_length's
    // seek(0, SEEK_END) passes and returns 500, as would SEEK_SET to 500.
    bool stays = whence == SEEK_SET ? offset == size_ : offset == 0;
    ZELK_CHECK(stays, "a file being saved only appends");
    return size_;
  }
  void flush() override {}
  int fileno() override { return f_.fileno(); }
  // Left empty because IntegrityCheckedFile::close() calls it before the commit, when the SaveFile
  // still needs its file open.
  void close() override {}

 private:
  platform::SyncFile& f_;
  int64_t size_ = 0;
};
}  // namespace

// Runs in a fixed order: fill the temporary, sync it, close the wrapper to obtain the integrity
// data, then commit. An exception from any step before the commit skips it, and f is destroyed
// before save, whose file its sink refers to.
std::string save_integrity_checked(const std::string& path, const std::function<void(IntegrityCheckedFile&)>& write,
                                   std::optional<std::string> filename, bool detached, bool sweep) {
  platform::SaveFile save(path, true, sweep);
  // The file opened is the temporary, so the name must be passed explicitly; otherwise the
  // temporary's own name would be hashed and later reads under the real name would fail.
  std::string name = filename.value_or(base_name(path));
  auto sink = std::make_unique<SaveFileSink>(save.file());
  std::unique_ptr<IntegrityCheckedFile> f =
      detached ? std::make_unique<DetachedIntegrityCheckedFile>(save.tmp_path(), true, name, std::move(sink))
               : std::make_unique<IntegrityCheckedFile>(save.tmp_path(), true, name, std::nullopt, std::move(sink));
  write(*f);
  // The data is durable before a side file's integrity data names it.
  save.file().sync();
  f->close();
  std::string idata = f->integrity_data().value_or("");
  save.commit();
  return idata;
}

}  // namespace zelk
