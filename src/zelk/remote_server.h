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
