/*
 * Implements mounting and unmounting of archives through FUSE, with one set of mount arguments for
 * both program names. For a mount, control reaches do_mount either directly from the zelk parser
 * or through do_zelkfs_mount, which only rearranges positional arguments. do_mount makes the
 * checks that need no repository, then has with_repository open it and run do_mount_repo, which
 * selects the archives, builds the FUSE operations and serves them. The check for a covering mount
 * point runs twice: on a local repository path before opening, and on the object cache's directory
 * once that is known. Unmounting opens no repository.
 */
#include "zelk/archiver/mount_cmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/archiver/archiver.h"
#include "zelk/archiver/common.h"
#include "zelk/fuse.h"
#include "zelk/fuse_impl.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/process.h"
#include "zelk/platform/os.h"
#include "zelk/logger.h"
#include "zelk/patterns.h"
#include "zelk/object_cache.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;
using argparse::Nargs;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

const char* const kMountDescription = "Mount archive or an entire repository as a FUSE filesystem";

// This is markup source that command_epilog renders when the help is asked for, so the double
// backquotes and list indentation are part of the syntax. The rule about a first argument naming a
// repository is carried out by do_zelkfs_mount and names_a_repository; change text and code
// together.
const char* const kMountEpilog = R"(
Mounts one archive, or every archive of the repository, as a read-only FUSE
file system, for browsing and for restoring single files. Inode flags and ACLs
are not shown by the mounted file system.

Without ``--foreground`` the command goes to the background once the file
system is set up and serves it until it is unmounted (``zelk umount``).

The program name ``zelkfs`` offers the same command for file-system tables.
mount.fuse3 starts it without a PATH, so it must be in /usr/local/bin, /usr/bin
or /bin: ``cmake --install`` puts ``zelk``, ``zelk-nofuse`` and ``zelkfs`` in
/usr/local/bin. For example:
``/path/to/repo /mnt/point fuse.zelkfs defaults,noauto 0 0``

With the ``user`` option a regular user may mount such an entry, on a mount
point and of a repository that the user may write:
``/path/to/repo /mnt/point fuse.zelkfs defaults,noauto,user 0 0``
mount(8) starts it as that user but with HOME=/root; zelk then keeps its
configuration and cache in the user's own home directory.

mount.fuse(8) runs ``zelkfs REPO MOUNTPOINT -o OPTIONS``: without ``--repo`` and
``ZELK_REPO``, a first argument that names a repository is taken as it. Of the
options, ``dev``, ``suid`` and ``rw`` are ignored (archived device nodes and
set-id files never come alive, and the file system stays read-only), as are the
table words ``defaults``, ``auto``, ``noauto``, ``user``, ``nouser``, ``users``,
``_netdev`` and ``nofail``.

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

Decrypted file chunks are kept for readers in progress: by default as many as
there are processors plus one per file open through the mount, so that parallel
readers do not push out each other's chunks, within 256 MiB of chunks in all.
``ZELK_MOUNT_DATA_CACHE_ENTRIES`` sets a fixed number of chunks instead; each
entry may take up to about 8 MiB of memory.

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

// Serves both the mount subcommand and the main parser of zelkfs, so a change here alters both.
// Positionals fill in order: the first word becomes mountpoint and the rest paths. For "zelkfs
// REPO MNT" this leaves REPO in mountpoint and MNT in paths, which do_zelkfs_mount puts right
// afterwards.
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
                               // The whole comma-separated text stays one string here;
                               // do_mount_repo passes it on to FuseOperations::mount.
                               ns.set("options", v);
                             })
                             .help("Extra mount options"));
  p.add_argument({"--numeric-ids"}, Arg().dest("numeric_ids").store_true()
                                        .help("use numeric user and group identifiers from archive(s)"));
  define_archive_filters_group(p);
  p.add_argument({"paths"}, Arg().metavar("PATH").nargs(Nargs::any()).extend()
                                .help("paths to extract; patterns are supported"));
  // No tag-file options, since those concern reading directories for a backup, but
  // --strip-components is on: do_mount_repo reads it for its filter.
  define_exclusion_group(p, false, true);
}

// The path with symbolic links resolved, or none when it cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  std::string out = os::realpath(path);
  if (out.empty()) return std::nullopt;
  return out;
}

// Whether a mount at `mountpoint` would cover `dir`: the two are one directory, or one lies
// inside the other. The mounting process keeps working in `dir` (the repository, or its
// object cache), and through its own mount it would wait on itself for ever.
bool mount_covers(const std::string& mountpoint, const std::string& dir) {
  // Compares plain text, so both paths must already be resolved and carry no trailing slash, as
  // realpath delivers them.
  auto within = [](const std::string& inner, const std::string& outer) {
    // The character after the prefix must be a slash: "/srv/repo2" starts with "/srv/repo", but
    // index 9 holds '2', so it is not inside. Equality is tested first, which keeps that index
    // within the string. "/" needs its own case because it already ends in the slash.
    return inner == outer || outer == "/" || (inner.starts_with(outer) && inner[outer.size()] == '/');
  };
  return within(mountpoint, dir) || within(dir, mountpoint);
}

// Reports (exit code 2) a mount point that would cover `dir`; true when it does.
bool refuse_covering_mount(Archiver& self, const std::string& mountpoint, const std::string& dir,
                           const char* what) {
  std::optional<std::string> mp = resolved(mountpoint), d = resolved(dir);
  // A path that cannot be resolved counts as not covering, so the command goes on and any real
  // problem with it shows up later.
  if (!mp || !d || !mount_covers(*mp, *d)) return false;
  self.print_error("%s: Mountpoint must not be, lie inside or contain the %s %s", mountpoint, std::string(what), *d);
  return true;
}

// A local repository directory (one whose config says it is a repository), or an ssh location.
bool names_a_repository(const std::string& text) {
  // An ssh location is accepted by its prefix alone; nothing is contacted at this point.
  if (text.starts_with("ssh://")) return true;
  std::ifstream config(text + "/config");
  std::string first;
  // A missing or unreadable config file leaves the stream failed, and an empty one fails getline;
  // both mean "not a repository". Only the first line is looked at.
  return config && std::getline(config, first) && first.starts_with("[repository]");
}

int do_mount_repo(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  ObjectCacheOptions co;
  // The manifest keeps ownership of repo_objs, so it has to outlive the cache that is built with
  // this pointer.
  co.decrypted_cache = manifest.repo_objs.get();
  std::unique_ptr<RepositoryNoCache> decrypted = cache_if_remote(*repo.access, co);
  // Only a RepositoryCache has a basedir on the local disk. With any other result there is no
  // second directory that the mount could cover, and the check is skipped.
  if (auto* cached = dynamic_cast<RepositoryCache*>(decrypted.get())) {
    if (refuse_covering_mount(self, ns.get<std::string>("mountpoint"), cached->basedir,
                              "directory of the repository's local object cache")) {
      // This early return must close the wrapper itself, as the normal path does after serving.
      decrypted->close();
      return self.exit_code;
    }
  }

  FuseBackendArgs args;
  args.archives = manifest.archives.list_considering(archive_list_args(ns));
  auto patterns = ns.list<InclExclPattern>("patterns");
  auto paths = ns.strings("paths");
  int64_t strip = ns.opt<int64_t>("strip_components").value_or(0);
  // The lambda holds copies, because the factory is moved into FuseOperations with args and is
  // called from there. Each call builds a new PatternMatcher, so filters made by separate calls
  // share no matcher.
  args.make_filter = [patterns, paths, strip] {
    return build_filter(std::make_shared<PatternMatcher>(build_matcher(patterns, paths)), strip);
  };
  args.numeric_ids = ns.flag("numeric_ids");
  // Going to the background changes the process id, while the repository lock is recorded under
  // the old one. The callback re-registers the lock under the new id; for a repository that is not
  // local it stays empty.
  FuseOperations::MigrateLock migrate;
  if (repo.local) {
    Repository* local = repo.local;
    migrate = [local](const DaemonIds& ids) { local->migrate_lock(ids.old_id, ids.new_id); };
  }
  // ops works on the manifest and on *decrypted by reference. It is declared after decrypted and
  // is therefore destroyed before it; keep that order.
  FuseOperations ops(manifest, std::move(args), *decrypted, std::move(migrate));
  logger.info("Mounting filesystem");
  ops.mount(ns.get<std::string>("mountpoint"), ns.opt<std::string>("options"), ns.flag("foreground"));
  // Must come after mount has returned, since file reads go through this object while the file
  // system is being served.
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
  // The stat result is read only if the call succeeded. Read, write and search permission are all
  // required, so a regular user is refused on a directory of mode 0555.
  if (os::stat(mountpoint, &st) != 0 || !S_ISDIR(st.st_mode) ||
      os::access(mountpoint, R_OK | W_OK | X_OK) != 0) {
    self.print_error("%s: Mountpoint must be a writable directory", mountpoint);
    return self.exit_code;
  }
  // Only a local repository has a directory that can be compared here. For a remote one,
  // do_mount_repo later checks the local object cache instead.
  if (ns.present("location")) {
    const Location& location = ns.get<Location>("location");
    if (location.valid && location.proto == "file" && location.path &&
        refuse_covering_mount(self, mountpoint, *location.path, "repository directory"))
      return self.exit_code;
  }
  // The repository is opened only now, under the declaration registered for "mount", so the
  // refusals above neither open nor lock it.
  return as_command(with_repository(command_declaration("mount"), do_mount_repo))(self, ns);
}

int do_umount(Archiver&, Namespace& ns) { return umount(ns.get<std::string>("mountpoint")); }

void build_parser_mount_umount(ParserBuildContext& ctx) {
  ArgumentParser& m = add_command_parser(
      ctx, "mount", {"", kMountDescription, command_epilog(kMountEpilog), false, "mount repository", {}});
  define_mount_arguments(m);
  // The name given here becomes func_name, which parse_command_line looks up in
  // bypass_lock_commands; "mount" and "umount" are both listed there.
  set_handler(m, "mount", do_mount);

  ArgumentParser& u = add_command_parser(
      ctx, "umount", {"", "un-mount the FUSE filesystem", command_epilog(kUmountEpilog), false, "umount repository", {}});
  u.add_argument({"mountpoint"}, Arg().metavar("MOUNTPOINT").help("mountpoint of the filesystem to umount"));
  set_handler(u, "umount", do_umount);
}

// Under the name zelkfs, mount.fuse runs "zelkfs REPO MOUNTPOINT -o OPTIONS": without
// --repo and ZELK_REPO, a first positional argument that names a repository is taken as
// it, and the next as the mount point.
int do_zelkfs_mount(Archiver& self, Namespace& ns) {
  std::vector<std::string> paths = ns.strings("paths");
  // Presence alone is not enough: without --repo and ZELK_REPO the default is a Location that is
  // present but not valid.
  bool located = ns.present("location") && ns.get<Location>("location").valid;
  std::string first = ns.get<std::string>("mountpoint");
  // With a single positional, paths is empty and the word stays the mount point, even if it names
  // a repository.
  if (!located && !paths.empty() && names_a_repository(first)) {
    // For "zelkfs /srv/repo /mnt/b", mountpoint holds "/srv/repo" and paths holds "/mnt/b".
    // Afterwards location is /srv/repo, mountpoint is "/mnt/b" and paths is empty. Further words
    // would remain as paths to show.
    ns.set("location", location_validator(first));
    ns.set("mountpoint", paths.front());
    // List values are stored in the namespace as vectors of std::any, so the remaining strings are
    // wrapped one by one.
    std::vector<std::any> rest;
    for (size_t i = 1; i < paths.size(); ++i) rest.emplace_back(paths[i]);
    ns.set("paths", rest);
  }
  return do_mount(self, ns);
}

void build_parser_zelkfs(ArgumentParser& main) {
  main.set_description(kMountDescription);
  main.set_epilog([] { return std::string("For more information, see zelk mount --help."); });
  define_mount_arguments(main);
  // Registered as "mount", so rules keyed on the command name, such as the one for --bypass-lock,
  // also hold under this program name.
  set_handler(main, "mount", do_zelkfs_mount);
}

}  // namespace zelk
