// A stand-in repository server for client tests, started through --rsh as
// "testprog_stray_server MODE": it negotiates and opens like a real one, sends replies the
// client never asked for or did not expect, and keeps its pipes open until the client goes
// away. MODE info-stray: the info reply comes under its id plus 1000. MODE big-stray: three
// replies of 20 MB under ids never sent come first, then the right info reply. MODE
// open-twice: the open reply comes twice (and info gets none). MODE big-open: the open reply
// is a list of 61 byte strings of 1,000,000 zero bytes (61 MB) instead of an id. MODE old-server:
// a server of the oldest kind (positional form, "open" takes four values and fails with a
// TypeError for more). MODE echo-open: positional form; "open" fails with an error class
// that is the repr of the values it got.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/repr.h"

using namespace zelk;

namespace {

void send(const Value& v) {
  std::string b = packb(v);
  std::string_view rest(b);
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);  // the client went away
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Value reply(uint64_t id, Value result) {
  return Value(Value::Map{{Value("i"), Value(id)}, {Value("r"), std::move(result)}});
}

Value info() {
  return Value(Value::Map{{Value("id"), Value(Bytes(std::string(32, '\x01')))},
                          {Value("version"), Value(2)},
                          {Value("append_only"), Value(false)},
                          {Value("storage_quota"), Value(0)},
                          {Value("storage_quota_use"), Value(0)}});
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  Unpacker u(limited_unpack_options("server"));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    u.feed(std::string_view(buf, static_cast<size_t>(n)));
    while (auto req = u.next()) {
      if (req->kind() == Value::Kind::List) {  // positional: negotiate, or anything with an old server
        const Value::List& l = req->as_list();
        const Value& id = l[1];
        std::string method = l[2].as_str();
        const Value::List& values = l[3].as_list();
        if (method == "negotiate" && (mode == "old-server" || mode == "echo-open")) {
          send(Value(Value::List{Value(1), id, Value(), Value(2)}));
        } else if (method == "negotiate") {
          Value::List version{Value(2), Value(0), Value(0), Value(-3), Value(5)};
          send(Value(Value::List{Value(1), id, Value(),
                                 Value(Value::Map{{Value("server_version"), Value(std::move(version))}})}));
        } else if (method == "open" && mode == "old-server" && values.size() > 4) {
          send(Value(Value::List{Value(1), id, Value("TypeError"), Value("open() takes 5 positional arguments")}));
        } else if (method == "open" && mode == "old-server") {
          send(Value(Value::List{Value(1), id, Value(), Value(Bytes(std::string(32, '\x01')))}));
        } else if (method == "open" && mode == "echo-open") {
          send(Value(Value::List{Value(1), id, Value(repr(Value(values))), Value("see the class")}));
        }
        continue;
      }
      uint64_t id = 0;
      std::string method;
      for (const auto& [k, v] : req->as_map()) {
        if (k.as_str() == "i") id = v.as_uint();
        if (k.as_str() == "m") method = v.as_str();
      }
      if (method == "open" && mode == "big-open") {
        Value::List l(61, Value(Bytes(std::string(1000000, '\0'))));
        send(reply(id, Value(std::move(l))));
      } else if (method == "open") {
        send(reply(id, Value(Bytes(std::string(32, '\x01')))));
        if (mode == "open-twice") send(reply(id, Value(Bytes(std::string(32, '\x01')))));
      } else if (method == "info" && mode == "info-stray") {
        send(reply(id + 1000, info()));
      } else if (method == "info" && mode == "big-stray") {
        for (uint64_t k = 0; k < 3; ++k) send(reply(id + 1000 + k, Value(Bytes(std::string(20000000, 'x')))));
        send(reply(id, info()));
      }
    }
  }
}
