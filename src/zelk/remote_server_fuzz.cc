// Fuzz target for the repository server's request decoding and dispatch: any byte stream
// must give replies a client can decode, or end with the server's own format errors, never
// a crash, a huge allocation or a write to disk (open is allowed for no path at all).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelk/logger.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/remote_server.h"

// Compiled in for coverage; the linker then never pulls the library's copies.
#include "zelk/remote_protocol.cc"
#include "zelk/remote_server.cc"

using namespace zelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    LoggingOptions lo;
    lo.env_var.reset();
    lo.level = "critical";
    setup_logging(lo);
    return true;
  }();
  (void)ready;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // An empty repository list allows no path at all: nothing is ever opened or created.
  RepositoryServer server(std::vector<std::string>{"/nonexistent-zelk-fuzz"}, std::vector<std::string>{}, true,
                          std::nullopt);
  std::string out;
  size_t split = size ? data[0] % (size + 1) : 0;
  try {
    server.feed(in.substr(0, split), out);
    server.feed(in.substr(split), out);
  } catch (const UnexpectedRPCDataFormatFromClient&) {
  }
  // Whatever was answered must decode as replies.
  Unpacker u(limited_unpack_options("client"));
  u.feed(out);
  while (auto v = u.next()) {
    bool map_reply = v->kind() == Value::Kind::Map;
    bool positional = v->kind() == Value::Kind::List && v->as_list().size() == 4;
    if (!map_reply && !positional) __builtin_trap();
  }
  if (u.buffered() != 0) __builtin_trap();
  return 0;
}
