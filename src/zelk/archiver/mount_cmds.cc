#include "zelk/archiver/mount_cmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "zelk/archiver/archiver.h"
#include "zelk/archiver/common.h"
#include "zelk/fuse.h"
#include "zelk/fuse_impl.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/process.h"
#include "zelk/logger.h"
#include "zelk/patterns.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;
using argparse::Nargs;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

const char* const kMountDescription = "Mount archive or an entire repository as a FUSE filesystem";

const char* const kMountEpilog = R"(
Mounts one archive, or every archive of the repository, as a read-only FUSE
file system, for browsing and for restoring single files. Inode flags and ACLs
are not shown by the mounted file system.

Without ``--foreground`` the command goes to the background once the file
system is set up and serves it until it is unmounted (``zelk umount``).

The program name ``zelkfs`` offers the same command for file-system tables,
for example:
``/path/to/repo /mnt/point fuse.zelkfs defaults,noauto 0 0``

With the ``user`` option a regular user may mount such an entry:
``/path/to/repo /mnt/point fuse.zelkfs defaults,noauto,user 0 0``

File owners are shown by mapping the archived user and group names to the ids
of this system; with ``--numeric-ids`` the archived numeric ids are shown as
they are.

Mount options of zelk itself (besides the libfuse options of mount.fuse(8)):

- ``uid=N``, ``gid=N``: show every file as owned by this user or group id.
- ``umask=M``: clear the octal permission bits M from every mode.
- ``versions``: for a repository mount, one merged tree of all archives in
  which every file is a directory holding each version of it.
- ``allow_damaged_files``: files whose missing chunks ``zelk check --repair``
  replaced by zeros fail to open with EIO (I/O error) unless this is given;
  with it they read with the zeros.
- ``ignore_permissions``: do not enforce ``default_permissions`` (the kernel's
  permission checks), which zelk otherwise always passes to libfuse.

``ZELK_MOUNT_DATA_CACHE_ENTRIES`` sets how many decrypted file chunks are kept
for readers in progress (default: the number of processors); each entry may
take up to about 8 MiB of memory.

A background mount does not unmount when it gets a signal or crashes, so that
a program working in it (a sync tool, say) does not take the vanished files
for deleted ones. In the foreground, Ctrl-C (pressed twice) unmounts cleanly;
other signals and crashes do not.
)";

const char* const kUmountEpilog = R"(
Unmounts a file system that ``zelk mount`` mounted. It only calls the system's
unmount command (``fusermount -u``, or ``umount`` where that is missing) and ends
with its exit status.
)";

void define_mount_arguments(ArgumentParser& p) {
  p.add_argument({"--consider-checkpoints"}, Arg().dest("consider_checkpoints").store_true()
                                                 .help("Show checkpoint archives in the repository contents list "
                                                       "(default: hidden)."));
  p.add_argument({"mountpoint"}, Arg().metavar("MOUNTPOINT").help("where to mount filesystem"));
  p.add_argument({"-f", "--foreground"}, Arg().dest("foreground").store_true().help("stay in foreground, do not daemonize"));
  p.add_argument({"-o"}, Arg().dest("options").metavar("OPTIONS")
                             .custom([](const ArgumentParser&, Namespace& ns, const std::any& v, const std::string&) {
                               // Highlander: a second -o would silently replace the first.
                               if (ns.present("options")) throw argparse::ArgumentError{"There can be only one."};
                               ns.set("options", v);
                             })
                             .help("Extra mount options"));
  p.add_argument({"--numeric-ids"}, Arg().dest("numeric_ids").store_true()
                                        .help("use numeric user and group identifiers from archive(s)"));
  define_archive_filters_group(p);
  p.add_argument({"paths"}, Arg().metavar("PATH").nargs(Nargs::any()).extend()
                                .help("paths to extract; patterns are supported"));
  define_exclusion_group(p, false, true);
}

int do_mount_repo(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  ObjectCacheOptions co;
  co.decrypted_cache = manifest.repo_objs.get();
  std::unique_ptr<RepositoryNoCache> decrypted = cache_if_remote(*repo.access, co);

  FuseBackendArgs args;
  args.archives = manifest.archives.list_considering(archive_list_args(ns));
  auto patterns = ns.list<InclExclPattern>("patterns");
  auto paths = ns.strings("paths");
  int64_t strip = ns.opt<int64_t>("strip_components").value_or(0);
  args.make_filter = [patterns, paths, strip] {
    return build_filter(std::make_shared<PatternMatcher>(build_matcher(patterns, paths)), strip);
  };
  args.numeric_ids = ns.flag("numeric_ids");
  FuseOperations::MigrateLock migrate;
  if (repo.local) {
    Repository* local = repo.local;
    migrate = [local](const DaemonIds& ids) { local->migrate_lock(ids.old_id, ids.new_id); };
  }
  FuseOperations ops(manifest, std::move(args), *decrypted, std::move(migrate));
  logger.info("Mounting filesystem");
  ops.mount(ns.get<std::string>("mountpoint"), ns.opt<std::string>("options"), ns.flag("foreground"));
  decrypted->close();
  return self.exit_code;
}

}  // namespace

int do_mount(Archiver& self, Namespace& ns) {
  const FuseImplChoice& impl = fuse_impl();
  if (!impl) {
    self.print_error("zelk mount not available: no FUSE support, ZELK_FUSE_IMPL=%s.", impl.setting);
    return self.exit_code;
  }
  std::string mountpoint = ns.get<std::string>("mountpoint");
  struct stat st {};
  if (::stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(mountpoint.c_str(), R_OK | W_OK | X_OK) != 0) {
    self.print_error("%s: Mountpoint must be a writable directory", mountpoint);
    return self.exit_code;
  }
  return as_command(with_repository(command_declaration("mount"), do_mount_repo))(self, ns);
}

int do_umount(Archiver&, Namespace& ns) { return umount(ns.get<std::string>("mountpoint")); }

void build_parser_mount_umount(ParserBuildContext& ctx) {
  ArgumentParser& m = add_command_parser(
      ctx, "mount", {"", kMountDescription, command_epilog(kMountEpilog), false, "mount repository", {}});
  define_mount_arguments(m);
  set_handler(m, "mount", do_mount);

  ArgumentParser& u = add_command_parser(
      ctx, "umount", {"", "un-mount the FUSE filesystem", command_epilog(kUmountEpilog), false, "umount repository", {}});
  u.add_argument({"mountpoint"}, Arg().metavar("MOUNTPOINT").help("mountpoint of the filesystem to umount"));
  set_handler(u, "umount", do_umount);
}

void build_parser_zelkfs(ArgumentParser& main) {
  main.set_description(kMountDescription);
  main.set_epilog([] { return std::string("For more information, see zelk mount --help."); });
  define_mount_arguments(main);
  set_handler(main, "mount", do_mount);
}

}  // namespace zelk
