// Fuzzes the bounded decoders: the whole-buffer decoder, the limited streaming
// decoder fed in pieces, and the item records built from what they yield.
// Any exception of the decoding kinds is fine; a crash or a huge allocation is not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelk/helpers/msgpack_codec.h"
#include "zelk/item.h"

// The library is built without fuzzing instrumentation; compiling the two
// modules under test into this program gives the fuzzer their coverage and
// puts them under AddressSanitizer (their copies in zelklib are then not linked).
#include "zelk/helpers/msgpack_codec.cc"
#include "zelk/item.cc"

using namespace zelk;

namespace {

void use(const MsgObject& o) {
  try {
    (void)Item::from_object(o).pack();
  } catch (const ItemFormatError&) {
  }
  try {
    (void)ManifestItem::from_object(o).pack();
  } catch (const ItemFormatError&) {
  }
  // Re-encoding what was decoded must be stable (bytes compared: NaN != NaN).
  std::string once = packb(object_to_value(o, false));
  if (packb(unpackb(once)) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    msgpack::zone zone;
    use(unpackb_object(in, zone));
  } catch (const UnpackException&) {
  }
  // The first byte picks the kind and the piece size of a streaming run.
  if (size == 0) return 0;
  static const char* kinds[] = {"server", "client", "manifest", "key"};
  auto u = get_limited_unpacker(kinds[data[0] & 3]);
  size_t piece = 1 + (data[0] >> 2);
  std::string_view rest = in.substr(1);
  try {
    for (size_t pos = 0; pos < rest.size(); pos += piece) {
      u->feed(rest.substr(pos, piece));
      MsgObject o;
      while (u->next_object(o)) use(o);
    }
  } catch (const UnpackException&) {
  }
  return 0;
}
