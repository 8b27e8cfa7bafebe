// Fuzzes the tar reader: every member of the input and all of its data are read, with
// short reads. A TarError is fine; a crash, a hang or a huge allocation is not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelk/helpers/tar.h"

// Compiled in here so that the fuzzer sees the reader's coverage (see msgpack_fuzz.cc).
#include "zelk/helpers/tar.cc"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  // The first byte picks the largest read, so block-straddling reads are covered too.
  size_t piece = size ? size_t(data[0]) * 4 + 1 : 1;
  tar::Reader r([&](char* buf, size_t n) {
    size_t k = std::min({n, piece, size - pos});
    std::memcpy(buf, data + pos, k);
    pos += k;
    return k;
  });
  try {
    while (auto m = r.next()) {
      // Sparse members may claim huge sizes made of holes: read a bounded part.
      char buf[4096];
      for (int i = 0; i < 256 && r.read_data(buf, sizeof buf) != 0; ++i) {
      }
      (void)m->pax_get("mtime");
    }
  } catch (const tar::TarError&) {
  }
  return 0;
}
