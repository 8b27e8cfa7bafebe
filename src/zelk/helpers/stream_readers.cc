/*
 * Both readers pull from the caller's callback only when a call needs more, and keep unused bytes
 * for the next call. Each notes the end of its source in a flag and does not ask it again after
 * that.
 */
#include "zelk/helpers/stream_readers.h"

#include <algorithm>

namespace zelk {

std::string ChunkIteratorFileWrapper::read(size_t n) {
  std::string out;
  while (out.size() < n) {
    if (off_ == chunk_.size()) {
      if (exhausted_) break;
      auto c = next_();
      if (!c) {
        exhausted_ = true;
        break;
      }
      chunk_ = std::move(*c);
      off_ = 0;
      continue;
    }
    size_t k = std::min(n - out.size(), chunk_.size() - off_);
    std::string_view piece(chunk_.data() + off_, k);
    if (cb_) cb_(piece);
    // One chunk covers the whole request, so `out` is skipped; off_ must still move, as the next
    // read starts there.
    if (out.empty() && k == n) return std::string((off_ += k, piece));
    out.append(piece);
    off_ += k;
  }
  return out;
}

SeparatedReader::SeparatedReader(Read read, std::string separator)
    : read_(std::move(read)), sep_(separator.empty() ? std::string("\n") : std::move(separator)) {}

std::optional<std::string> SeparatedReader::next() {
  for (;;) {
    // With separator "\r\n" and "ab\r" buffered, the search resumes at 2, so a "\n" read next
    // completes the match.
    size_t pos = buf_.find(sep_, scan_from_);
    if (pos != std::string::npos) {
      std::string rec = buf_.substr(0, pos);
      buf_.erase(0, pos + sep_.size());
      scan_from_ = 0;
      return rec;
    }
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      std::string rec = std::move(buf_);
      buf_.clear();
      return rec;
    }
    // A separator may straddle reads: rescan the tail that could start one.
    scan_from_ = buf_.size() >= sep_.size() ? buf_.size() - sep_.size() + 1 : 0;
    char tmp[4096];
    size_t got = read_(tmp, sizeof tmp);
    if (got == 0) eof_ = true;
    else buf_.append(tmp, got);
  }
}

}  // namespace zelk
