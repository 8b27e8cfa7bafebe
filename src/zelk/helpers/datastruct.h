// Small shared data structures: the reusable growing `Buffer` with its memory
// limit, `ByteBuffer` for output written whole, the piecewise FIFO
// `EfficientCollectionQueue`, and `KeyError` for lookups of absent keys in maps of
// our own (hash indexes, LRU cache).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/helpers/errors.h"

namespace zelk {

// An absent key: a programming error of the caller, not an `Error`.
class KeyError : public virtual Exception {
 public:
  explicit KeyError(std::string key) { args_ = {Value(std::move(key))}; }
  std::string_view name() const override { return "KeyError"; }
  std::string get_message() const override { return args_.empty() ? "" : args_[0].as_str(); }
};

// A request above the buffer's limit: both an `Error` and an OS error, so that
// handlers of either take it.
class MemoryLimitExceeded : public Error, public OSError {
 public:
  MemoryLimitExceeded(uint64_t size, uint64_t limit);
  MemoryLimitExceeded(const MemoryLimitExceeded&) = default;
  std::string_view name() const override { return "MemoryLimitExceeded"; }
  std::string_view qualname() const override { return "Buffer.MemoryLimitExceeded"; }
  std::string_view tmpl() const override { return "Requested buffer size {} is above the limit of {}."; }
  bool traceback() const override { return false; }
  std::string get_message() const override { return Error::get_message(); }
};

// A managed buffer that only grows (unless `init` is asked for) and is reused.
class Buffer {
 public:
  using Allocator = std::function<std::string(size_t)>;
  // Throws MemoryLimitExceeded when `size` exceeds `limit`.
  explicit Buffer(Allocator alloc = nullptr, size_t size = 4096, std::optional<size_t> limit = std::nullopt);
  // Replaces the buffer (contents not kept) when `init` or when it is shorter than size.
  void resize(size_t size, bool init = false);
  // Resizes when a size is given, then returns the current buffer.
  std::string& get(std::optional<size_t> size = std::nullopt, bool init = false);
  size_t size() const { return buf_.size(); }
  std::optional<size_t> limit() const { return limit_; }

 private:
  Allocator alloc_;
  std::optional<size_t> limit_;
  std::string buf_;
};

// Bytes that a decoder overwrites end to end. Unlike a std::string it grows without
// filling: zeroing a few megabytes per chunk only to overwrite them was a tenth of an
// extraction's time. What it held is not kept when it grows.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
  // Room for `n` bytes at data(), which the caller must write; size() becomes n. Never
  // null, also for n == 0: decoders refuse a null output even when it is to stay empty.
  char* prepare(size_t n) {
    if (n > cap_ || !p_) {
      p_.reset();
      cap_ = n ? n : 1;
      p_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    size_ = n;
    return p_.get();
  }
  // Keeps the first n bytes (n <= size()).
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  // A copy of `data`.
  void assign(std::string_view data) {
    if (!data.empty()) std::char_traits<char>::copy(prepare(data.size()), data.data(), data.size());
    else size_ = 0;
  }
  const char* data() const { return p_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return {p_.get(), size_}; }
  operator std::string_view() const { return view(); }

 private:
  std::unique_ptr<char[]> p_;
  size_t size_ = 0, cap_ = 0;
};

ZELK_ERROR_KIND(SizeUnderflow, Error, "EfficientCollectionQueue.SizeUnderflow",
                "Could not pop_front first {} elements, collection only has {} elements..", false);

// FIFO of bytes kept in pieces of at most `split_size` bytes.
class EfficientCollectionQueue {
 public:
  explicit EfficientCollectionQueue(size_t split_size);
  void push_back(std::string_view data);
  // The first piece (empty when nothing is queued).
  const std::string& peek_front() const;
  // Removes `size` bytes from the front; SizeUnderflow (queue unchanged) when fewer are queued.
  void pop_front(size_t size);
  size_t size() const { return size_; }
  explicit operator bool() const { return size_ != 0; }
  size_t pieces() const { return buffers_.size(); }

 private:
  size_t split_size_;
  size_t size_ = 0;
  size_t front_off_ = 0;  // bytes of the first piece already popped
  std::deque<std::string> buffers_;
  mutable std::string front_view_;
};

}  // namespace zelk
