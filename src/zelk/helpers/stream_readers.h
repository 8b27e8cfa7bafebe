// File-like readers over lazy sequences: `ChunkIteratorFileWrapper` joins a
// sequence of byte chunks, `SeparatedReader` (iter_separated) splits a stream
// into records at a separator.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// Reads across a lazily consumed sequence of chunks. `next_chunk` returns
// nullopt at the end; `on_piece` (optional) sees every piece as it is taken.
class ChunkIteratorFileWrapper {
 public:
  using NextChunk = std::function<std::optional<std::string>()>;
  using OnPiece = std::function<void(std::string_view)>;
  explicit ChunkIteratorFileWrapper(NextChunk next_chunk, OnPiece on_piece = nullptr)
      : next_(std::move(next_chunk)), cb_(std::move(on_piece)) {}
  // Up to n bytes, fewer only at the end of the sequence; 0 consumes nothing.
  std::string read(size_t n);

 private:
  NextChunk next_;
  OnPiece cb_;
  std::string chunk_;
  size_t off_ = 0;
  bool exhausted_ = false;
};

// Records between separators of a stream read 4096 bytes at a time. `read`
// fills up to n bytes and returns how many (0 at the end). An empty separator
// means "\n". Adjacent separators give an empty record; a non-empty rest
// after the last separator is the last record.
class SeparatedReader {
 public:
  using Read = std::function<size_t(char*, size_t)>;
  explicit SeparatedReader(Read read, std::string separator = "");
  std::optional<std::string> next();

 private:
  Read read_;
  std::string sep_;
  std::string buf_;
  size_t scan_from_ = 0;
  bool eof_ = false;
};

// iter_separated: the records of a stream, as a cursor.
inline SeparatedReader iter_separated(SeparatedReader::Read read, std::string separator = "") {
  return SeparatedReader(std::move(read), std::move(separator));
}

}  // namespace zelk
