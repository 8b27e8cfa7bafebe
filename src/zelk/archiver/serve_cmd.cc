/*
 * Runs a repository server for a client at the other end of a connection. The handler turns the
 * options into the server's restrictions, hands control to its serve loop and reports success once
 * that returns. No repository is opened beforehand.
 */
#include "zelk/archiver/serve_cmd.h"

#include "zelk/archiver/archiver.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/remote_server.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
This command starts a repository server process.

zelk serve can currently support:

- Getting automatically started via ssh when the zelk client uses a ssh://...
  remote repository. In this mode, `zelk serve` will live until that ssh connection
  gets terminated.

When ``zelk serve`` runs as a forced command of an ssh key (``command="..."`` in
authorized_keys), the client's own command line may only set the lock wait, the log
level and the debug topics; path restrictions, ``--append-only`` and
``--storage-quota`` come from the forced command alone.
)";

// Keeps "option not given" apart from a list of paths: nullopt stands for no restriction of this
// kind, while an empty list could be read as one that allows nothing.
std::optional<std::vector<std::string>> path_list(const Namespace& ns, const std::string& key) {
  if (!ns.present(key)) return std::nullopt;
  return ns.strings(key);
}

}  // namespace

int do_serve(Archiver&, Namespace& ns) {
  // All limits are fixed when the server is built, before it handles its first request. The quota
  // stays empty if not given, which differs from a quota of 0.
  RepositoryServer server(path_list(ns, "restrict_to_paths"), path_list(ns, "restrict_to_repositories"),
                          ns.flag("append_only"), ns.opt<int64_t>("storage_quota"));
  // Blocks for the whole life of the connection. An exception from here passes through the
  // handler, so the success code is returned only after a normal end.
  server.serve();
  return EXIT_SUCCESS_;
}

void build_parser_serve(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "serve",
      {"", "Start in server mode. This command is usually not used manually.", command_epilog(kEpilog), false,
       "start repository server process", {}});
  // Each use appends one path, so two uses give a list of two. The destination name must match the
  // key that the handler passes to path_list.
  p.add_argument({"--restrict-to-path"},
                 Arg().metavar("PATH").dest("restrict_to_paths").append()
                     .help("restrict repository access to PATH. Can be specified multiple times to allow the client "
                           "access to several directories. Access to all sub-directories is granted implicitly; PATH "
                           "doesn't need to point directly to a repository."));
  // Collected in a list separate from --restrict-to-path, because the server treats the two
  // differently: this one names repositories themselves, the other directories above them.
  p.add_argument({"--restrict-to-repository"},
                 Arg().metavar("PATH").dest("restrict_to_repositories").append()
                     .help("restrict repository access. Only the repository located at PATH (no sub-directories are "
                           "considered) is accessible. Can be specified multiple times to allow the client access to "
                           "several repositories. Unlike --restrict-to-path sub-directories are not accessible; "
                           "PATH needs to point directly at a repository location. PATH may be an empty directory or "
                           "the last element of PATH may not exist, in which case the client may initialize a "
                           "repository there."));
  p.add_argument({"--append-only"},
                 Arg().dest("append_only").store_true()
                     .help("only allow appending to repository segment files. Note that this only affects the "
                           "low level structure of the repository, and running delete or prune will still be "
                           "allowed."));
  // The text is converted during parsing, so a value such as 5G reaches the handler as a number,
  // which it reads as int64_t.
  p.add_argument({"--storage-quota"},
                 Arg().metavar("QUOTA").dest("storage_quota")
                     .type({"parse_storage_quota", [](const std::string& s) -> std::any { return parse_storage_quota(s); }})
                     .help("Override storage quota of the repository (e.g. 5G, 1.5T). When a new repository is "
                           "initialized, sets the storage quota on the new repository as well. Default: no quota."));
  // Registered without the with_repository wrapper, since the command line names no repository to
  // open; the handler accordingly takes no command context.
  set_handler(p, "serve", do_serve);
}

}  // namespace zelk
