// Fuzz target for the index file readers and the cache synchroniser: any input
// must give an index or a HashIndexFormatError, never a crash or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelk/hashindex.h"

// The library is built without coverage instrumentation; compiling the index
// code into this target lets the fuzzer see its branches. The linker then takes
// these definitions and never pulls the library's copies.
#include "zelk/hashindex.cc"
#include "zelk/hashindex_sync.cc"

namespace {

// Hides the input's size so the streaming path is exercised too.
class Unsized : public zelk::IndexSource {
 public:
  explicit Unsized(std::string_view d) : m_(d) {}
  size_t read(char* b, size_t n) override { return m_.read(b, n > 1000 ? 1000 : n); }

 private:
  zelk::MemorySource m_;
};

template <class F>
void expect_format_error_or_ok(F&& f) {
  try {
    f();
  } catch (const zelk::HashIndexFormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  expect_format_error_or_ok([&] {
    zelk::MemorySource s(d);
    auto ix = zelk::ChunkIndex::read(s, true);
    zelk::StringSink out;
    ix.write(out);  // what was accepted must write back
  });
  expect_format_error_or_ok([&] {
    Unsized s(d);
    zelk::NSIndex::read(s);
  });
  expect_format_error_or_ok([&] {
    zelk::MemorySource s(d);
    zelk::NSIndex1::read(s);
  });
  expect_format_error_or_ok([&] {
    zelk::ChunkIndex ix;
    zelk::CacheSynchronizer cs(ix);
    size_t cut = size ? data[0] % size : 0;
    cs.feed(d.substr(0, cut));
    cs.feed(d.substr(cut));
  });
  return 0;
}
