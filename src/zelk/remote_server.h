// The repository server behind `zelk serve`: reads requests from its input, validates every
// argument against a static method table, runs them on the one local repository it opened
// and writes the replies (or error replies) in the request's form. Owns that repository.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/msgpack.h"
#include "zelk/remote_protocol.h"
#include "zelk/repository.h"
#include "zelk/version.h"

namespace zelk {

class RepositoryServer;

// What a method's argument accepts. The server checks the MessagePack type, the length or
// the range of each, so that nothing of the wrong shape reaches the store.
enum class RpcArg {
  Bool,        // true / false
  OptBool,     // nil, true, false
  OptSeconds,  // nil or a finite number >= 0
  Seconds,     // a finite number >= 0
  Fraction,    // a number in [0, 1]
  Path,        // text or bytes without NUL
  Id,          // 32 bytes
  Ids,         // list of 32-byte ids
  OptId,       // nil or 32 bytes
  Data,        // bytes, at most MAX_OBJECT_SIZE
  KeyData,     // bytes or text, at most MAX_OBJECT_SIZE
  Count,       // integer >= 0
  OptCount,    // nil or integer >= 0
  U32,         // integer in [0, 2^32)
  OptU32,      // nil or U32
  OptState,    // nil or [segment, offset, end segment], integers >= 0
  Any,
};

struct RpcParam {
  std::string_view name;
  RpcArg kind;
  std::optional<Value> dflt;  // none: the caller must give it
  // The server version that brought the argument (null: it came with the method) and the
  // value that an older server behaves as; a client may send another value only to a
  // server that knows the argument. No old value: any value passes.
  const char* since = nullptr;
  std::optional<Value> old_value = std::nullopt;
};

// One method of the repository protocol: its arguments, the server version that brought
// it, its positional form (for older peers) and what the server does for it. The server
// dispatches by this table and the client derives its positional form and its version
// checks from it.
struct RpcMethod {
  std::string_view name;
  const char* since;
  std::vector<RpcParam> params;
  // The positional form carries the first `positional` arguments (-1: the method has no
  // such form); a positional request needs at least `positional_min` of them, the number
  // that a client sends a server older than 1.0.7.
  int positional;
  int positional_min;
  // The call needs an open repository; `run` then gets it, else null.
  bool needs_repository;
  Value (*run)(RepositoryServer& server, Repository* repository, std::vector<Value>& args);

  // The names of the first `count` arguments (positional form).
  std::vector<std::string_view> positional_names(int count) const;
};

// The protocol's method named `name`, or null.
const RpcMethod* find_rpc_method(std::string_view name);

class RepositoryServer {
 public:
  RepositoryServer(std::optional<std::vector<std::string>> restrict_to_paths,
                   std::optional<std::vector<std::string>> restrict_to_repositories, bool append_only,
                   std::optional<int64_t> storage_quota);
  ~RepositoryServer();
  RepositoryServer(const RepositoryServer&) = delete;
  RepositoryServer& operator=(const RepositoryServer&) = delete;

  // The request loop on `in_fd` / `out_fd` until end of input (then returns). A request
  // that is neither form, malformed or too costly to decode for its size throws
  // UnexpectedRPCDataFormatFromClient;
  // a signal exception during a call is answered and then rethrown. The repository is
  // closed on every way out.
  void serve(int in_fd = 0, int out_fd = 1);

  // Handles every complete request in `data` (appended to what came before) and appends
  // the replies to `out`. Throws as serve() does for malformed input; used by serve, the
  // tests and the fuzzer.
  void feed(std::string_view data, std::string& out);
  // Closes the repository (end of the connection); never throws for the close itself.
  void close_repository(std::exception_ptr error = nullptr);

  // The server's own methods.
  Value negotiate(const Value& client_data);
  std::string open(const std::string& path, bool create, std::optional<double> lock_wait, bool lock,
                   std::optional<bool> exclusive, bool append_only, bool make_parent_dirs);
  void inject_exception(const Value& kind);

  // The path as the restrictions see it and the store opens it: "/~/" and "/./" resolved,
  // absolute, every link resolved (also behind missing components and ".."). OSError on a
  // link loop or an unreadable link.
  static std::string resolve_path(std::string_view path);

  Repository* repository() { return repository_.get(); }
  const std::optional<VersionTuple>& client_version() const { return client_version_; }

 private:
  friend struct RpcMethodTable;
  // One decoded request object: dispatch and reply.
  void handle(Value request, std::string& out);
  Value call(std::string_view method, Value::Map args);
  // The decoder's input and output; its failures become UnexpectedRPCDataFormatFromClient.
  void take_input(std::string_view data);
  std::optional<Value> next_request();
  Repository& repo(std::string_view method);

  std::optional<std::vector<std::string>> restrict_to_paths_;
  std::optional<std::vector<std::string>> restrict_to_repositories_;
  bool append_only_;
  std::optional<int64_t> storage_quota_;
  std::unique_ptr<Repository> repository_;
  bool opened_ = false;  // a repository was opened on this connection (it may be gone: destroy)
  std::optional<VersionTuple> client_version_;
  std::unique_ptr<Unpacker> unpacker_;
};

}  // namespace zelk
