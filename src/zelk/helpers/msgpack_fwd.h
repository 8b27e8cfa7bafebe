// The library's object type by name, without the library's headers: the records' readers take
// it by reference. helpers/msgpack_codec.h checks that this is the library's own type.
#pragma once

namespace msgpack {
namespace v2 {
struct object;
}  // namespace v2
}  // namespace msgpack

namespace zelk {
// The library object a low-level decode yields; it references the decoder's
// buffer and zone and stays valid until the decoder's next call.
using MsgObject = msgpack::v2::object;
}  // namespace zelk
