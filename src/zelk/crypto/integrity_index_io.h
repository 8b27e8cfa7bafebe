// Hash-index files read and written through an integrity-checked file, so the
// index's bytes are covered by the file's integrity data (store and cache alike).
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>

#include "zelk/crypto/file_integrity.h"
#include "zelk/hashindex.h"

namespace zelk {

class IntegrityIndexSink : public IndexSink {
 public:
  explicit IntegrityIndexSink(IntegrityCheckedFile& f) : f_(f) {}
  void write(const char* buf, size_t n) override { f_.write(std::string_view(buf, n)); }

 private:
  IntegrityCheckedFile& f_;
};

// Reads exactly `size` bytes of index data from the file.
class IntegrityIndexSource : public IndexSource {
 public:
  IntegrityIndexSource(IntegrityCheckedFile& f, uint64_t size) : f_(f), left_(size) {}
  size_t read(char* buf, size_t n) override {
    std::string got = f_.read(static_cast<int64_t>(n));
    std::memcpy(buf, got.data(), got.size());
    left_ -= std::min<uint64_t>(left_, got.size());
    return got.size();
  }
  std::optional<uint64_t> remaining() override { return left_; }

 private:
  IntegrityCheckedFile& f_;
  uint64_t left_;
};

}  // namespace zelk
