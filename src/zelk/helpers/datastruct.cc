/*
 * Implements a reusable byte buffer with an optional limit, and a FIFO that cuts its bytes into
 * pieces of bounded length. The buffer checks its limit before it allocates, so a refused request
 * leaves the old contents in place. The queue fills its last piece before opening another and
 * drops a front piece once it is used up, while `size_` tracks the bytes still queued.
 */
#include "zelk/helpers/datastruct.h"

#include <cerrno>

namespace zelk {

MemoryLimitExceeded::MemoryLimitExceeded(uint64_t size, uint64_t limit) : Error(size, limit), OSError(ENOMEM) {
  // Both bases write the one shared `args_`, and OSError, constructed last, leaves the errno and
  // its text there. The size and limit are put back for the two fields of the template.
  args_ = {Value(size), Value(limit)};
}

Buffer::Buffer(Allocator alloc, size_t size, std::optional<size_t> limit)
    : alloc_(alloc ? std::move(alloc) : Allocator([](size_t n) { return std::string(n, '\0'); })), limit_(limit) {
  if (limit_ && size > *limit_) throw MemoryLimitExceeded(size, *limit_);
  buf_ = alloc_(size);
}

void Buffer::resize(size_t size, bool init) {
  if (limit_ && size > *limit_) throw MemoryLimitExceeded(size, *limit_);
  if (init || buf_.size() < size) buf_ = alloc_(size);
}

std::string& Buffer::get(std::optional<size_t> size, bool init) {
  if (size) resize(*size, init);
  return buf_;
}

EfficientCollectionQueue::EfficientCollectionQueue(size_t split_size) : split_size_(split_size) {
  ZELK_CHECK(split_size > 0, "split_size must be positive");
}

void EfficientCollectionQueue::push_back(std::string_view data) {
  if (buffers_.empty()) buffers_.emplace_back();
  while (!data.empty()) {
    if (buffers_.back().size() >= split_size_) buffers_.emplace_back();
    std::string& last = buffers_.back();
    // The front piece's popped prefix still counts toward its fill.
    size_t used = last.size();
    // At least 1, since a full piece has just been followed by a new one, so each pass advances.
    // With a split size of 100, 250 bytes become pieces of 100, 100 and 50.
    size_t room = split_size_ - used;
    size_t k = std::min(room, data.size());
    last.append(data.data(), k);
    data.remove_prefix(k);
    size_ += k;
  }
}

const std::string& EfficientCollectionQueue::peek_front() const {
  static const std::string empty;
  if (buffers_.empty()) return empty;
  if (front_off_ == 0) return buffers_.front();
  front_view_.assign(buffers_.front(), front_off_, std::string::npos);
  return front_view_;
}

void EfficientCollectionQueue::pop_front(size_t size) {
  if (size > size_) throw SizeUnderflow(static_cast<uint64_t>(size), static_cast<uint64_t>(size_));
  while (size > 0) {
    std::string& f = buffers_.front();
    size_t avail = f.size() - front_off_;
    size_t k = std::min(avail, size);
    front_off_ += k;
    size -= k;
    size_ -= k;
    if (front_off_ == f.size()) {
      buffers_.pop_front();
      front_off_ = 0;
    }
  }
  // Compact a half-consumed front piece rather than keep a lazy offset forever.
  if (front_off_ > 0) {
    buffers_.front().erase(0, front_off_);
    front_off_ = 0;
  }
}

}  // namespace zelk
