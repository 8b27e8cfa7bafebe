#include "zelk/remote_protocol.h"

#include <fcntl.h>

#include <map>

#include "zelk/helpers/msgpack_codec.h"

namespace zelk {

namespace {
// The kinds a server's error reply names that the client raises as its own.
const ErrorRegistration<PathNotAllowed> reg_path_not_allowed("PathNotAllowed");
const ErrorRegistration<InvalidRPCMethod> reg_invalid_rpc_method("InvalidRPCMethod");

const std::map<std::string_view, std::vector<std::string_view>>& positional_table() {
  static const std::map<std::string_view, std::vector<std::string_view>> t = {
      {"check", {"repair"}},
      {"commit", {}},
      {"rollback", {}},
      {"destroy", {}},
      {"__len__", {}},
      {"list", {"limit", "marker"}},
      {"put", {"id", "data"}},
      {"get", {"id"}},
      {"delete", {"id"}},
      {"save_key", {"keydata"}},
      {"load_key", {}},
      {"break_lock", {}},
      {"negotiate", {"client_data"}},
      {"open", {"path", "create", "lock_wait", "lock", "exclusive", "append_only"}},
      {"info", {}},
      {"get_free_nonce", {}},
      {"commit_nonce_reservation", {"next_unreserved", "start_nonce"}},
  };
  return t;
}
}  // namespace

std::optional<std::vector<std::string_view>> positional_names(std::string_view method) {
  auto& t = positional_table();
  auto it = t.find(method);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

void pack_request(std::string& out, bool map_form, uint64_t msgid, std::string_view method, const Value::Map& args,
                  bool short_open) {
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
  auto names = positional_names(method);
  ZELK_CHECK(names.has_value(), "no positional form for " + std::string(method));
  if (short_open && method == "open") names->resize(4);
  pk.array_header(4);
  pk.integer(1);
  pk.uinteger(msgid);
  pk.str(method);
  pk.array_header(names->size());
  for (std::string_view n : *names) {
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
