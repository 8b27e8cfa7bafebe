/*
 * Output gathers in out_ until a line end, 64 KiB without one, or a flush, and then goes to the
 * descriptor with retries. The streambuf overrides pass through write, flush and read, so an
 * ostream on top and direct callers share one buffer and one closed_ state. A broken pipe sets
 * closed_; from then on output is dropped but reported as written, which keeps the ostream good.
 */
#include "zelk/helpers/streams.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace zelk {

ErrorIgnoringTextIOWrapper::ErrorIgnoringTextIOWrapper(int fd) : fd_(fd) { setg(in_, in_, in_); }

ErrorIgnoringTextIOWrapper::~ErrorIgnoringTextIOWrapper() { flush(); }

void ErrorIgnoringTextIOWrapper::close_quietly() {
  // The descriptor number stays occupied (by /dev/null) so that a file opened later
  // can never become "standard output" by accident.
  closed_ = true;
  out_.clear();
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, fd_);
    ::close(null);
  }
}

void ErrorIgnoringTextIOWrapper::write_out(const char* p, size_t n) {
  while (n > 0 && !closed_) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A non-blocking descriptor is full: wait up to a second for room, then try again whatever
        // poll returned.
        struct pollfd pfd {fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      if (errno == EPIPE) close_quietly();
      return;  // other write errors lose the text; there is nowhere to report them
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void ErrorIgnoringTextIOWrapper::flush() {
  if (closed_ || out_.empty()) return;
  std::string pending;
  // out_ is emptied before the write, so text lost to an error is not sent again by the next
  // flush.
  pending.swap(out_);
  write_out(pending.data(), pending.size());
}

size_t ErrorIgnoringTextIOWrapper::write(std::string_view text) {
  if (closed_) return text.size();
  out_.append(text);
  size_t nl = out_.rfind('\n');
  if (nl != std::string::npos) {
    // flush sends all of out_, so the unfinished line is set aside: "a\nb" writes "a\n" and keeps
    // "b", unless the pipe broke.
    std::string rest = out_.substr(nl + 1);
    out_.resize(nl + 1);
    flush();
    if (!closed_) out_ = std::move(rest);
  } else if (out_.size() >= 65536) {
    flush();
  }
  return text.size();
}

std::string ErrorIgnoringTextIOWrapper::read(size_t n) {
  if (closed_ || n == 0) return {};
  std::string buf(n, '\0');
  while (true) {
    ssize_t r = ::read(fd_, buf.data(), n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (errno == EPIPE) close_quietly();
      return {};
    }
    buf.resize(static_cast<size_t>(r));
    return buf;
  }
}

ErrorIgnoringTextIOWrapper::int_type ErrorIgnoringTextIOWrapper::overflow(int_type ch) {
  // eof means there is no character to store; not_eof returns a value that counts as success.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  write(std::string_view(&c, 1));
  return ch;
}

std::streamsize ErrorIgnoringTextIOWrapper::xsputn(const char* s, std::streamsize n) {
  write(std::string_view(s, static_cast<size_t>(n)));
  return n;
}

int ErrorIgnoringTextIOWrapper::sync() {
  flush();
  return 0;
}

ErrorIgnoringTextIOWrapper::int_type ErrorIgnoringTextIOWrapper::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  std::string got = read(sizeof in_);
  if (got.empty()) return traits_type::eof();
  std::copy(got.begin(), got.end(), in_);
  setg(in_, in_, in_ + got.size());
  return traits_type::to_int_type(*gptr());
}

void install_std_stream_wrappers() {
  // Never destroyed: the streams are used until the very end of the process.
  static auto* out = new ErrorIgnoringTextIOWrapper(1);
  static auto* err = new ErrorIgnoringTextIOWrapper(2);
  // Text in the old buffers goes out before the swap, so it stays ahead of later output.
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  // With unitbuf set, cerr would flush after every insertion instead of at line ends.
  std::cerr.unsetf(std::ios::unitbuf);
}

}  // namespace zelk
