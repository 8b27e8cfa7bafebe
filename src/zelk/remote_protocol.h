// The remote repository protocol shared by the server and the client: the error kinds that
// travel and the two wire forms of requests and replies (the methods themselves are the
// server's table, remote_server.h). Each direction is a plain stream of MessagePack objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/value.h"

namespace zelk {

constexpr int RPC_PROTOCOL_VERSION = 2;

ZELK_ERROR_KIND(PathNotAllowed, Error, "PathNotAllowed", "Repository path not allowed: {}", false);
ZELK_ERROR_KIND(InvalidRPCMethod, Error, "InvalidRPCMethod", "RPC method {} is not valid", false);
// An argument of the wrong type, size or range: refused before it reaches the store.
ZELK_ERROR_KIND(InvalidRPCArgument, Error, "InvalidRPCArgument", "Invalid argument {} of RPC method {}: {}", false);
// A call that needs the exclusive lock on a repository the client opened without it.
ZELK_ERROR_KIND(ExclusiveLockRequired, Error, "ExclusiveLockRequired",
                "{} needs the exclusive lock of the repository (open it with exclusive=True)", false);
ZELK_ERROR_KIND(UnexpectedRPCDataFormatFromClient, Error, "UnexpectedRPCDataFormatFromClient",
                "Zelk {}: Got unexpected RPC data format from client.", false);
ZELK_ERROR_KIND(UnexpectedRPCDataFormatFromServer, Error, "UnexpectedRPCDataFormatFromServer",
                "Got unexpected RPC data format from server:\n{}", false);
ZELK_ERROR_KIND(ConnectionClosed, Error, "ConnectionClosed", "Connection closed by remote host", false);
ZELK_ERROR_KIND(ConnectionClosedWithHint, ConnectionClosed, "ConnectionClosedWithHint",
                "Connection closed by remote host. {}", false);
ZELK_ERROR_KIND(RPCServerOutdated, Error, "RPCServerOutdated", "Zelk server is too old for {}. Required version {}",
                false);
// An error raised through inject_exception("divide"): what an unexpected failure looks like.
class ZeroDivisionError : public virtual Exception {
 public:
  ZeroDivisionError() { args_ = {Value("integer division or modulo by zero")}; }
  std::string_view name() const override { return "ZeroDivisionError"; }
  std::string get_message() const override { return args_[0].as_str(); }
};

// The keys of a map-form error reply, in order.
inline constexpr std::string_view ERROR_REPLY_KEYS[] = {"i",          "exception_class", "exception_args",
                                                        "exception_full", "exception_short", "exception_trace",
                                                        "sysinfo"};
inline constexpr const char* REMOTE_EXCEPTION_TEXT = "Remote Exception (see remote log for the traceback)";

// Appends a request: map form {"i", "m", "a"} or positional [1, id, method, values].
// `args` is an argument map with text keys; the positional form sends the values of the
// names in `positional`, in that order (absent ones as nil); the map form ignores it.
void pack_request(std::string& out, bool map_form, uint64_t msgid, std::string_view method, const Value::Map& args,
                  const std::vector<std::string_view>& positional = {});

// Raises a pipe's capacity to 1 MiB, best effort (a socket or a refused size stays as it is).
// Requests and objects are large: a larger pipe means fewer wake-ups of either side per
// object, which is what limits the speed through ssh on a busy machine.
void enlarge_pipe(int fd);

}  // namespace zelk
