// Integrity-checked files: wrappers that hash every byte passing through a file,
// together with its name, length and named parts, and produce or verify the JSON
// integrity data ({"algorithm": ..., "digests": {...}}) kept elsewhere or in a side file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/platform/fd.h"

namespace zelk {

ZELK_ERROR_KIND(FileIntegrityError, IntegrityError, "FileIntegrityError", "File failed integrity check: {}",
                true);

// A byte file with the operations the wrappers forward. Failures throw OSError.
class FileLike {
 public:
  virtual ~FileLike() = default;
  virtual void write(std::string_view data) = 0;
  // Up to n bytes (n < 0: everything up to the end); fewer only at the end.
  virtual std::string read(int64_t n = -1) = 0;
  virtual int64_t tell() = 0;
  virtual int64_t seek(int64_t offset, int whence = 0) = 0;
  virtual void flush() = 0;
  virtual int fileno() = 0;
  // Flushes and closes; idempotent.
  virtual void close() = 0;
};

// A buffered file on a descriptor of its own. Writing creates or truncates;
// reading opens read-only. Closing does not sync; call sync() first when needed.
class BufferedFile : public FileLike {
 public:
  BufferedFile(const std::string& path, bool write);
  ~BufferedFile() override;
  void write(std::string_view data) override;
  std::string read(int64_t n = -1) override;
  int64_t tell() override;
  int64_t seek(int64_t offset, int whence = 0) override;
  void flush() override;
  int fileno() override { return fd_.get(); }
  void close() override;
  // flush, then fsync.
  void sync();

 private:
  std::string path_;
  platform::FileDescriptor fd_;
  bool write_;
  std::string wbuf_;
  std::string rbuf_;
  size_t rpos_ = 0;
};

// Feeds everything written or read through it into a hash.
class FileHashingWrapper : public FileLike {
 public:
  // The wrapper does not own `backing`.
  FileHashingWrapper(FileLike& backing, bool write);
  ~FileHashingWrapper() override;
  virtual std::string_view algorithm() const = 0;
  void write(std::string_view data) override;
  std::string read(int64_t n = -1) override;
  int64_t tell() override { return fd_.tell(); }
  int64_t seek(int64_t offset, int whence = 0) override { return fd_.seek(offset, whence); }
  void flush() override { fd_.flush(); }
  int fileno() override { return fd_.fileno(); }
  void close() override { fd_.close(); }
  // The current digest in lowercase hexadecimal; the stream goes on.
  virtual std::string hexdigest() = 0;
  // Hashes `data` without reading or writing it.
  virtual void update(std::string_view data) = 0;
  // Hashes the current position (after seeking to the end when asked) as decimal text.
  void hash_length(bool seek_to_end = false);

 protected:
  FileLike& fd_;
  bool writing_;
};

class XXH64FileHashingWrapper : public FileHashingWrapper {
 public:
  XXH64FileHashingWrapper(FileLike& backing, bool write);
  ~XXH64FileHashingWrapper() override;
  std::string_view algorithm() const override { return "XXH64"; }
  std::string hexdigest() override;
  void update(std::string_view data) override;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

class SHA512FileHashingWrapper : public FileHashingWrapper {
 public:
  SHA512FileHashingWrapper(FileLike& backing, bool write);
  ~SHA512FileHashingWrapper() override;
  std::string_view algorithm() const override { return "SHA512"; }
  std::string hexdigest() override;
  void update(std::string_view data) override;

 private:
  void* ctx_;
};

// Names of the supported algorithms ("XXH64", "SHA512").
const std::vector<std::string>& SUPPORTED_ALGORITHMS();

// Parsed integrity data: algorithm and (part, hex digest) in their order.
struct IntegrityData {
  std::string algorithm;
  std::vector<std::pair<std::string, std::string>> digests;
};
// Parses integrity data; nullopt (with a warning) for an unknown algorithm;
// FileIntegrityError (with a warning) when it is malformed.
std::optional<IntegrityData> parse_integrity_data(const std::string& path, std::string_view text);
// The JSON text of integrity data, in the stored form.
std::string format_integrity_data(const IntegrityData& data);

// A file whose contents, name and length are covered by integrity data.
// Scope: call close() on the normal path (verifies a reader, produces a writer's
// integrity data); the destructor without close() only closes the file.
class IntegrityCheckedFile : public FileLike {
 public:
  // Opens `path` (created or truncated when writing) unless `file` is given, which
  // it then owns. `filename` is the name hashed (default: the base name of path).
  IntegrityCheckedFile(std::string path, bool write, std::optional<std::string> filename = std::nullopt,
                       std::optional<std::string> integrity_data = std::nullopt,
                       std::unique_ptr<FileLike> file = nullptr);
  ~IntegrityCheckedFile() override;
  IntegrityCheckedFile(const IntegrityCheckedFile&) = delete;
  IntegrityCheckedFile& operator=(const IntegrityCheckedFile&) = delete;

  void write(std::string_view data) override { hasher_->write(data); }
  std::string read(int64_t n = -1) override { return hasher_->read(n); }
  int64_t tell() override { return hasher_->tell(); }
  int64_t seek(int64_t offset, int whence = 0) override { return hasher_->seek(offset, whence); }
  void flush() override { hasher_->flush(); }
  int fileno() override { return hasher_->fileno(); }
  // Normal end of the scope; throws FileIntegrityError when a verified read differs.
  void close() override;
  // Closes the named part here; a reader with digests verifies it (FileIntegrityError).
  void hash_part(std::string_view partname, bool is_final = false);
  // After close() of a writer: the integrity data text.
  const std::optional<std::string>& integrity_data() const { return integrity_data_out_; }
  const std::string& path() const { return path_; }
  // The backing file (for an fsync before the scope ends).
  FileLike& backing() { return *file_; }

 protected:
  virtual void store_integrity_data(const std::string& /*data*/) {}
  bool writing_;
  std::string path_;
  std::optional<std::string> filename_;

 private:
  std::unique_ptr<FileLike> file_;
  std::unique_ptr<FileHashingWrapper> hasher_;
  std::optional<IntegrityData> digests_;  // reading: expected; writing: collected
  std::optional<std::string> integrity_data_out_;
  bool closed_ = false;
};

// The integrity data lives in a side file: the data file's path + ".integrity"
// (when writing with a filename: that name + ".integrity" in the same directory).
class DetachedIntegrityCheckedFile : public IntegrityCheckedFile {
 public:
  DetachedIntegrityCheckedFile(std::string path, bool write, std::optional<std::string> filename = std::nullopt,
                               std::unique_ptr<FileLike> file = nullptr);
  static std::string integrity_file_path(const std::string& path);

 protected:
  void store_integrity_data(const std::string& data) override;

 private:
  static std::optional<std::string> read_integrity_file(const std::string& path);
};

// Replaces `path` atomically with an integrity-checked file that `write` fills, named
// `filename` in the hash (default: the base name of path): through platform::SaveFile, so it is
// synced, renamed over `path` and its directory synced, and a failure at any step (in `write`
// too) leaves the old file and no temporary. With `detached`, the integrity data also goes to
// the side file `filename` + ".integrity". `sweep` as for SaveFile. Returns the integrity data;
// throws what `write` and the file system throw.
std::string save_integrity_checked(const std::string& path, const std::function<void(IntegrityCheckedFile&)>& write,
                                   std::optional<std::string> filename = std::nullopt, bool detached = false,
                                   bool sweep = true);

}  // namespace zelk
