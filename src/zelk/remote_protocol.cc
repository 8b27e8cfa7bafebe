/*
 * Encodes one remote call in either of the two MessagePack wire forms, and asks the kernel for
 * larger pipe buffers on the platforms that offer it.
 */
#include "zelk/remote_protocol.h"

#include <fcntl.h>

#include "zelk/helpers/msgpack_codec.h"

namespace zelk {

namespace {
// The kinds a server's error reply names that the client raises as its own.
const ErrorRegistration<PathNotAllowed> reg_path_not_allowed("PathNotAllowed");
const ErrorRegistration<InvalidRPCMethod> reg_invalid_rpc_method("InvalidRPCMethod");

}  // namespace

void pack_request(std::string& out, bool map_form, uint64_t msgid, std::string_view method, const Value::Map& args,
                  const std::vector<std::string_view>& positional) {
  Packer pk;
  pk.begin(out);
  if (map_form) {
    pk.map_header(3);
    pk.str("i");
    pk.uinteger(msgid);
    pk.str("m");
    pk.str(method);
    pk.str("a");
    pk.map_header(args.size());
    for (const auto& [k, v] : args) {
      pk.value(k);
      pk.value(v);
    }
    return;
  }
  // The server matches these values to parameters by place alone, so an absent name must still
  // take up a slot, as nil; skipping it would shift the later values. If a key occurs twice in
  // args, the last one is sent.
  pk.array_header(4);
  pk.integer(1);
  pk.uinteger(msgid);
  pk.str(method);
  pk.array_header(positional.size());
  for (std::string_view n : positional) {
    const Value* found = nullptr;
    for (const auto& [k, v] : args)
      if (k.is_str() && k.as_str() == n) found = &v;
    if (found) pk.value(*found);
    else pk.nil();
  }
}

void enlarge_pipe(int fd) {
#ifdef F_SETPIPE_SZ
  if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 1024 * 1024);
#endif
}

}  // namespace zelk
