// Standard streams that survive a closed pipe: `ErrorIgnoringTextIOWrapper` over a
// descriptor flushes at every line end and treats a broken pipe as the end of the
// stream. Owns the wrappers that the driver installs under std::cout and std::cerr.
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace zelk {

// Text is bytes (UTF-8 with surrogate escapes), so every byte is representable and
// written as it is. After a broken pipe the stream is closed: writes report the
// full length without writing, reads give empty text.
class ErrorIgnoringTextIOWrapper : public std::streambuf {
 public:
  explicit ErrorIgnoringTextIOWrapper(int fd);
  ~ErrorIgnoringTextIOWrapper() override;
  // Returns text.size() (also when closed or the pipe broke).
  size_t write(std::string_view text);
  // Up to n bytes; "" at the end of the stream, after a broken pipe or when closed.
  std::string read(size_t n);
  void flush();
  bool closed() const { return closed_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;
  int_type underflow() override;

 private:
  void write_out(const char* p, size_t n);
  void close_quietly();
  int fd_;  // a standard stream: borrowed, never closed (see close_quietly)
  bool closed_ = false;
  std::string out_;
  char in_[4096];
};

// Puts wrappers under std::cout (fd 1) and std::cerr (fd 2); stays for the process.
void install_std_stream_wrappers();

}  // namespace zelk
