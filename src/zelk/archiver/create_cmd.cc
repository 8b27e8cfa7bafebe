/*
 * Creates an archive from walked paths, a list of paths, standard input or the output of a
 * command. do_create builds the chain of cache, archive, chunk store, file processors and walker,
 * and create_body feeds it according to the input mode. Queued files are then drained, the archive
 * is saved if the input ended well and no interrupt came, and the cache transaction is closed with
 * that outcome. A dry run uses the same create_body without the storing objects and returns before
 * a cache is opened.
 */
#include "zelk/archiver/create_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include "zelk/adhoc_cache.h"
#include "zelk/archive.h"
#include "zelk/archive_processors.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/formatters.h"
#include "zelk/fs_walk.h"
#include "zelk/cache.h"
#include "zelk/chunker.h"
#include "zelk/compress.h"
#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/time.h"
#include "zelk/helpers/workers.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/platform/os.h"
#include "zelk/remote.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;
using argparse::TypeFn;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

const char* const kEpilog = R"(
This command creates a backup archive containing all files found while recursively
traversing all paths specified. Paths are added to the archive as they are given,
that means if relative paths are desired, the command has to be run from the correct
directory.

When giving '-' as path, zelk will read data from standard input and create a
file 'stdin' in the created archive from that data. In some cases it's more
appropriate to use --content-from-command, however. See section *Reading from
stdin* below for details.

The archive will consume almost no disk space for files or parts of files that
have already been stored in other archives.

The archive name needs to be unique. It must not contain '.checkpoint' (after
the placeholders are filled in), because such names are used for checkpoints
and listings hide them; create, rename, recreate --target and import-tar refuse
them.

In the archive name, you may use the following placeholders:
{now}, {utcnow}, {fqdn}, {hostname}, {user} and some others.

Backup speed is increased by not reprocessing files that are already part of
existing archives and weren't modified. The detection of unmodified files is
done by comparing multiple file metadata values with previous values kept in
the files cache.

This comparison can operate in different modes as given by ``--files-cache``:

- ctime,size,inode (default)
- mtime,size,inode (default behaviour of some other backup tools)
- ctime,size (ignore the inode number)
- mtime,size (ignore the inode number)
- rechunk,ctime (all files are considered modified - rechunk, cache ctime)
- rechunk,mtime (all files are considered modified - rechunk, cache mtime)
- disabled (disable the files cache, all files considered modified - rechunk)

inode number: better safety, but often unstable on network filesystems

Normally, detecting file modifications will take inode information into
consideration to improve the reliability of file change detection.
This is problematic for files located on sshfs and similar network file
systems which do not provide stable inode numbers, such files will always
be considered modified. You can use modes without `inode` in this case to
improve performance, but reliability of change detection might be reduced.

ctime vs. mtime: safety vs. speed

- ctime is a rather safe way to detect changes to a file (metadata and contents)
  as it can not be set from userspace. But, a metadata-only change will already
  update the ctime, so there might be some unnecessary chunking/hashing even
  without content changes. Some filesystems do not support ctime (change time).
- mtime usually works and only updates if file contents were changed. But mtime
  can be arbitrarily set from userspace, e.g. to set mtime back to the same value
  it had before a content change happened. This can be used maliciously as well as
  well-meant, but in both cases mtime based cache modes can be problematic.

The mount points of filesystems or filesystem snapshots should be the same for every
creation of a new archive to ensure fast operation. This is because the file cache that
is used to determine changed files quickly uses absolute filenames.
If this is not possible, consider creating a bind mount to a stable location.

The ``--progress`` option shows (from left to right) Original and (uncompressed)
deduplicated size (O and U respectively), then the Number of files (N) processed so far,
followed by the currently processed path.

When using ``--stats``, you will get some statistics about the new archive: the
"Original size" of what it holds and its "Deduplicated size", the size (before
compression) of the chunks that it added to the repository, which is about how much
the repository grows. Under ``--dry-run`` nothing is stored, so ``--stats`` is
dropped with a warning.

For more help on include/exclude patterns, see the ``zelk help patterns`` command output.

For more help on placeholders, see the ``zelk help placeholders`` command output.

The ``--exclude`` patterns are not like tar. In tar ``--exclude`` .bundler/gems will
exclude foo/.bundler/gems. In zelk it will not, you need to use ``--exclude``
'\*/.bundler/gems' to get the same effect.

In addition to using ``--exclude`` patterns, it is possible to use
``--exclude-if-present`` to specify the name of a filesystem object (e.g. a file
or folder name) which, when contained within another folder, will prevent the
containing folder from being backed up.  By default, the containing folder and
all of its contents will be omitted from the backup.  If, however, you wish to
only include the objects specified by ``--exclude-if-present`` in your backup,
and not include any other contents of the containing folder, this can be enabled
through using the ``--keep-exclude-tags`` option.

The ``-x`` or ``--one-file-system`` option does not descend into directories on
another file system: a directory for which ``stat()`` reports another device number
than for the PATH argument it was found under (a mountpoint, usually) is stored as
an empty directory item, and nothing in it is backed up. Be aware that in Linux
there are directories with device number different from their parent, which the
kernel does not consider a mountpoint and also the other way around. Linux examples
for this are bind mounts (possibly same device number, but always a mountpoint) and
ALL subvolumes of a btrfs (different device number from parent but not necessarily
a mountpoint). Therefore when using ``--one-file-system``, one should make doubly
sure that the backup works as intended.

.. _list_item_flags:

Item flags
++++++++++

``--list`` outputs a list of all files, directories and other
file system items it considered (no matter whether they had content changes
or not). For each item, it prefixes a single-letter flag that indicates type
and/or status of the item.

If you are interested only in a subset of that output, you can give e.g.
``--filter=AME`` and it will only show regular files with A, M or E status (see
below).

A uppercase character represents the status of a regular file relative to the
"files" cache (not relative to the repo -- this is an issue if the files cache
is not used). Metadata is stored in any case and for 'A' and 'M' also new data
chunks are stored. For 'U' all data chunks refer to already existing chunks.

- 'A' = regular file, added (see also :ref:`a_status_oddity` below)
- 'M' = regular file, modified
- 'U' = regular file, unchanged
- 'C' = regular file, it changed while we backed it up
- 'E' = regular file, an error happened while accessing/reading *this* file

A lowercase character means a file type other than a regular file,
zelk usually just stores their metadata:

- 'd' = directory
- 'b' = block device
- 'c' = char device
- 'h' = regular file, hard link (to already seen inodes)
- 's' = symlink
- 'f' = fifo

Other flags used include:

- 'i' = backup data was read from standard input (stdin) or from a command
  (``--content-from-command``)
- '-' = excluded, item was *not* backed up
- '+' = dry run, item would be backed up
- '?' = an item of a type zelk does not know (only recreate reports it, for an
  archived item without a file type)

I am seeing ‘A’ (added) status for a unchanged file!?
++++++++++++++++++++++++++++++++++++++++++++++++++++++

An unchanged file is read again, and reported 'A', when the files cache does
not know it:

- The files cache remembers a file only when the archive that stored it is
  saved, and only if the file's ctime (mtime in the mtime modes) is older than
  the newest one that backup saw: a file changed within the same clock tick as
  the newest file might change again without its time moving. The files written
  last before a backup are thus read again by the next one.
- The files cache is empty or not used: on the first backup, with
  ``--files-cache=disabled`` or a rechunk mode, and with ``--no-cache-sync``
  when the local cache was not in sync.
- The file is backed up under another absolute path than before (a mount point
  that moved), or its inode number changed (network file systems, see the modes
  without inode above).
- A file that the backups do not see for ZELK_FILES_CACHE_TTL (default 20)
  saves of the cache in a row is forgotten.

An 'A' costs reading and hashing time; chunks that the repository already holds
are not stored again.

Reading from stdin
++++++++++++++++++

There are two methods to read from stdin. Either specify ``-`` as path and
pipe directly to zelk::

    backup-vm --id myvm --stdout | zelk create vm-{now} -

Or use ``--content-from-command`` to have zelk manage the execution of the
command and piping. If you do so, the first PATH argument is interpreted
as command to execute and any further arguments are treated as arguments
to the command::

    zelk create --content-from-command vm-{now} -- backup-vm --id myvm --stdout

``--`` is used to ensure ``--id`` and ``--stdout`` are **not** considered
arguments to ``zelk`` but rather ``backup-vm``.

The difference between the two approaches is that piping to zelk creates an
archive even if the command piping to zelk exits with a failure. In this case,
**one can end up with truncated output being backed up**. Using
``--content-from-command``, in contrast, reports the failure and does not create
an archive.

Feeding all data through the command makes it impossible for zelk to know the
file name, mode, owner and group of the data, which is why ``--stdin-name``,
``--stdin-mode``, ``--stdin-user`` and ``--stdin-group`` can be given.

Similarly, ``--paths-from-stdin`` reads the paths to back up from standard
input (separated by ``--paths-delimiter``, a newline by default; ``\0`` reads
NUL-separated lists) and ``--paths-from-command`` reads them from the
standard output of a command. Listed paths are not recursed into.
)";

// --stdin-name: an item path that extraction can place beneath its destination.
TypeFn stdin_name_type() {
  // Checks the name when the arguments are parsed, so a name that could lead out of the extraction
  // directory is refused before any work starts.
  return {"stdin_name", [](const std::string& s) -> std::any {
            bool dotdot = false;
            // Goes through the components between slashes: "a/../b" is seen as "a", ".." and "b"
            // and sets the flag, while "a..b" is one component and passes. The bound includes
            // s.size(), and j falls back to the end when no slash is left, so the last component
            // is tested too.
            for (size_t i = 0; i <= s.size();) {
              size_t j = std::min(s.find('/', i), s.size());
              if (s.compare(i, j - i, "..") == 0) dotdot = true;
              i = j + 1;
            }
            // The test for an empty string has to come first, because s[0] is only meaningful for
            // a name with a character in it.
            if (s.empty() || s[0] == '/' || dotdot)
              throw ArgumentTypeError("Invalid stdin name: \"" + s +
                                      "\" [must be a relative path without \"..\" components]");
            return s;
          }};
}

// The quoted first word of a command line, for messages.
std::string command_name(const std::vector<std::string>& cmd) { return "'" + (cmd.empty() ? std::string() : cmd[0]) + "'"; }

// Reads standard input or a child's output until the end, handing the records on.
// `before_wait` runs whenever the next read would wait for the list's writer.
void read_path_list(int fd, const std::string& delim, const std::function<void(const std::string&)>& record,
                    const WaitWork& before_wait) {
  // Newlines are translated only when the delimiter contains no NUL. NUL-separated lists carry raw
  // file names, in which a carriage return is part of the name and must survive.
  PathListSplitter splitter(delim, delim.find('\0') == std::string::npos);
  char buf[65536];
  for (;;) {
    // A signal that came while the records before were processed ends a wait for more.
    await_input(fd, before_wait);
    // A block may end in the middle of a record or even of a delimiter; the splitter keeps such a
    // rest until the next block.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read has delivered nothing. Pending signals are handled first, which may
      // end the loop by an exception, and then the read is tried again.
      if (errno == EINTR) {
        check_signals();
        continue;
      }
      throw_os_error(errno, "<path list>");
    }
    // A read of 0 bytes is the end of the input. What is left in the splitter may still be a
    // record without a closing delimiter, so finish has to follow.
    if (n == 0) break;
    for (const std::string& r : splitter.feed(std::string_view(buf, size_t(n)))) record(r);
  }
  for (const std::string& r : splitter.finish()) record(r);
}

// What the handler's body needs, for the real run and the dry run alike.
struct CreateRun {
  // Everything here is borrowed from do_create, so a CreateRun must not outlive its locals. Code
  // that uses fso or cache has to deal with dry_run first, as both are null then.
  Archiver& self;
  Namespace& ns;
  RepositoryRef& repo;
  FilesystemWalker& walker;
  FilesystemObjectProcessors* fso;  // null in a dry run
  ChunkCache* cache;                // null in a dry run
  bool dry_run;
  ChunksProcessor* chunks = nullptr;  // null in a dry run
};

// Starts a command with its standard output on a pipe. A failed start is reported here and gives
// an empty optional, so callers only need to stop without saving and must not report it again.
std::optional<ChildProcess> start_child(CreateRun& run, const std::vector<std::string>& cmd) {
  PopenOptions po;
  po.stdout_stream = ChildStream::pipe();
  // The command gets its own environment, from which the passphrase variables have been taken out.
  po.env = create_child_env();
  po.ignore_sigint = true;  // a Ctrl-C must not cut the data stream
  try {
    return start_process(cmd, po);
  } catch (const OSError& e) {
    run.self.print_error("Failed to execute command: %s", e.get_message());
    return std::nullopt;
  }
}

// Returns false when the body must end without saving (the error is reported).
bool wait_child(CreateRun& run, ChildProcess& child, const std::vector<std::string>& cmd) {
  int rc = child.wait();
  // Any status but 0 counts as failure, even when all output was read: the command may have
  // stopped early, and the data or the list would be incomplete without a sign of it.
  if (rc != 0) {
    run.self.print_error("Command %s exited with status %d", command_name(cmd), int64_t(rc));
    return false;
  }
  return true;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644
// becomes 0644. store_stream adds the type itself, so a type given by the user cannot mix with it.
mode_t stdin_mode(const Namespace& ns) {
  return mode_t(ns.opt<int64_t>("stdin_mode").value_or(0660)) & 07777;
}

// The stored path of a stream item.
std::string ns_stdin_name(const Namespace& ns) {
  // Used for real runs and dry runs alike, so that the name reported is the one that would be
  // stored.
  return make_path_safe(ns.opt<std::string>("stdin_name").value_or("stdin"));
}

// Stores a stream as one regular file; throws what reading it throws.
void store_stream(CreateRun& run, int fd) {
  // Must not be called in a dry run, since fso and cache are used without a test. With the default
  // mode the item gets S_IFREG | 0660, a regular file although the data comes from a pipe.
  const std::string path = ns_stdin_name(run.ns);
  run.fso->process_pipe(path, *run.cache, fd, S_IFREG | stdin_mode(run.ns), run.ns.opt<std::string>("stdin_user"),
                        run.ns.opt<std::string>("stdin_group"));
}

// Returns false when the archive must not be saved.
bool create_body(CreateRun& run) {
  Namespace& ns = run.ns;
  FilesystemWalker& walker = run.walker;
  // The cache directory, and below a local repository, are left out of the walk: both change while
  // the backup runs, and the repository would otherwise take in its own segments.
  walker.skip_path(get_cache_dir());
  if (run.repo.local) walker.skip_path(run.repo.local->path());
  logger.debug("Processing files ...");
  const std::vector<std::string> paths = ns.strings("paths");

  if (ns.flag("content_from_command")) {
    const std::string path = ns_stdin_name(ns);
    // A dry run only reports the item. The command is not started, as running it could have
    // effects of its own.
    if (run.dry_run) {
      run.self.print_file_status('+', path);
      return true;
    }
    // In this mode the PATH arguments are not paths but the command and its arguments, passed on
    // in the given order.
    std::optional<ChildProcess> child = start_child(run, paths);
    if (!child) return false;
    try {
      store_stream(run, child->stdout_fd());
    } catch (const BackupFailure& e) {
      run.self.print_error("%s: %s", path, e.get_message());
      // The child is terminated before it is waited for. Nobody reads its pipe any more, so it
      // could block on a full pipe and the wait would not return.
      child->terminate();
      // This only collects the ended child; the failure has been reported, so its status is not
      // looked at.
      child->wait(false);
      return false;
    }
    // Our end of the pipe is closed before the wait, so a child that still tries to write gets an
    // error instead of blocking while we wait for it.
    child->close_stdout();
    // The stream is stored by now, but the exit status still decides: with a failed command the
    // archive is not saved.
    return wait_child(run, *child, paths);
  }

  if (ns.flag("paths_from_command") || ns.flag("paths_from_stdin")) {
    std::string delim = "\n";
    // Escapes are evaluated so that the two typed characters \0 become one NUL byte, which a
    // command line argument could not contain directly.
    if (auto d = ns.opt<std::string>("paths_delimiter")) delim = eval_escapes(*d);
    // An empty delimiter would be found at every position without moving on, and the splitter's
    // loop would never end.
    if (delim.empty()) throw Error("--paths-delimiter must not be empty.");
    std::optional<ChildProcess> child;
    // Descriptor 0 is standard input, used unless a command supplies the list. If both options are
    // given, the command wins.
    int fd = 0;
    if (ns.flag("paths_from_command")) {
      child = start_child(run, paths);
      if (!child) return false;
      fd = child->stdout_fd();
    }
    try {
      // While the list stalls, the files queued from it are stored (their checkpoints with them).
      read_path_list(fd, delim, [&](const std::string& record) { walker.process_listed_path(record); },
                     [&] { return run.chunks && run.chunks->store_ready(); });
    } catch (const OSError& e) {
      // An OSError that gets this far means that the list was not worked through to its end, so
      // the archive must not be saved.
      run.self.print_error("%s", e.get_message());
      return false;
    }
    if (child) {
      child->close_stdout();
      // The command's status is known only after its paths were processed. A failure still
      // discards the result, since the list may have been cut short.
      return wait_child(run, *child, paths);
    }
    return true;
  }

  for (const std::string& path : paths) {
    // Stops before the next path once an interrupt has been acted on. The function still returns
    // true then; finish_archive asks for the interrupt itself and does not save.
    if (sig_int().action_done()) break;
    if (path == "-") {
      const std::string name = ns_stdin_name(ns);
      if (run.dry_run) {
        // Standard input is not read in a dry run, so whatever is piped in remains unread.
        run.self.print_file_status('+', name);
        continue;
      }
      std::optional<std::string> failure;
      try {
        // A "-" may stand among ordinary paths; they are handled in the order given.
        store_stream(run, 0);
      } catch (const BackupFailure& e) {
        failure = e.get_message();
      }
      // Unlike a failing --content-from-command, a failure here is a warning: the item gets status
      // E, the remaining paths are still processed and the archive can be saved.
      if (failure) {
        run.self.print_warning("%s: %s", name, *failure);
        walker.report_status('E', name);
      }
      continue;
    }
    // The file system option is passed along with each argument, because the device to stay on is
    // that of the argument and not one for the whole run.
    walker.walk_path_argument(path, ns.flag("one_file_system"));
  }
  // True means that the input was not given up. It does not mean that each item was stored, as a
  // failed "-" above shows.
  return true;
}

}  // namespace

// Prints the statistics as one JSON document or as log lines, never both. It is called after the
// archive was saved, and the archive's own stats must already contain the file processors' share.
void print_create_stats(Namespace& ns, RepositoryRef& repo, Manifest& manifest, ChunkCache& cache, Archive& archive) {
  if (ns.flag("json")) {
    // Stays a default Value if the cache is of neither kind tested below. The local cache can give
    // full statistics, whereas the ad-hoc cache contributes just the number of chunks it knows.
    Value cache_json;
    if (auto* lc = dynamic_cast<LocalCache*>(&cache))
      cache_json = json_cache(*lc, cache_stats(*lc));
    else if (auto* ac = dynamic_cast<AdHocCache*>(&cache))
      cache_json = json_adhoc_cache(Value(Value::Map{{Value("total_chunks"), Value(int64_t(ac->chunks.size()))}}));
    Value::Map extra{{Value("archive"), archive.info()}};
    json_print(basic_json_data(json_manifest_info(repo, manifest), cache_json, Value(std::move(extra))));
    return;
  }
  LazyLogger out = create_logger("zelk.output.stats");
  // Splits the text so that each line becomes a log record of its own, instead of one record with
  // line breaks in it. The line is passed as an argument to a fixed format, so a percent sign in
  // it is harmless.
  auto log_lines = [&](const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.info("%s", line);
  };
  log_lines(archive.str());
  log_lines(archive.stats.str());
}

// The delimiter must not be empty, or feed would not end; create_body refuses such a delimiter
// before it builds a splitter.
PathListSplitter::PathListSplitter(std::string delim, bool translate_newlines)
    : delim_(std::move(delim)), translate_(translate_newlines) {}

// Takes one block and returns the records completed by it; the unfinished rest stays in buf_. With
// a newline as delimiter, "a\nb" returns "a" and keeps "b", and a following "c\n" returns "bc".
std::vector<std::string> PathListSplitter::feed(std::string_view data) {
  if (translate_) {
    // Universal newlines: a CR at the end of a block waits for the next one's first byte.
    std::string t;
    // One byte more than the input, because a waiting carriage return may add a newline: with one
    // pending, the block "b" becomes "\nb".
    t.reserve(data.size() + 1);
    for (char c : data) {
      // The newline for an earlier CR is written now. If this byte is LF, both were one line end
      // and the LF is dropped; otherwise the byte is handled as usual. "a\r" followed by "\nb"
      // thus gives "a\nb", while "a\r\rb" gives two line ends and an empty record.
      if (pending_cr_) {
        pending_cr_ = false;
        t += '\n';
        if (c == '\n') continue;
      }
      if (c == '\r')
        pending_cr_ = true;
      else
        t += c;
    }
    buf_ += t;
  } else {
    buf_.append(data);
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // Searching the kept rest together with the new data finds a delimiter that was split between
    // blocks: with "::" as delimiter, "a:" and then ":b" give the record "a".
    size_t pos = buf_.find(delim_, start);
    if (pos == std::string::npos) break;
    out.push_back(buf_.substr(start, pos - start));
    start = pos + delim_.size();
  }
  // The used part is removed once after the loop, not per record, which would move the rest of the
  // buffer each time. If nothing was found, start is 0 and nothing is erased.
  buf_.erase(0, start);
  return out;
}

// Returns what remains when the input has ended. Call it once, after the last feed.
std::vector<std::string> PathListSplitter::finish() {
  std::vector<std::string> out;
  if (pending_cr_) {
    // Nothing more arrives: the CR was a line end.
    pending_cr_ = false;
    // Translation stays off from here on, so a splitter that has been finished is not fit for
    // further input.
    translate_ = false;
    out = feed("\n");
  }
  // A last record without a delimiter counts, and a closing delimiter adds no empty one: "a\nb"
  // and "a\nb\n" both give "a" and "b".
  if (!buf_.empty()) out.push_back(std::move(buf_));
  // A moved-from string may hold anything, so it is emptied explicitly.
  buf_.clear();
  return out;
}

// The environment for commands that deliver data or path lists. They have no part in unlocking the
// repository, so the passphrase settings are not handed down; only this copy is changed and zelk's
// own environment keeps them.
Environment create_child_env() {
  Environment env = prepare_subprocess_env(false);
  for (const char* k : {"ZELK_PASSPHRASE", "ZELK_NEW_PASSPHRASE", "ZELK_PASSCOMMAND", "ZELK_PASSPHRASE_FD"}) env.erase(k);
  return env;
}

// Fills in the options that do not depend on a file system as source; archive_options adds the
// others. start is the wall-clock time and start_monotonic the same moment on a clock that time
// adjustments do not move, so the two should be taken together.
ArchiveOptions new_archive_options(Namespace& ns, bool progress, const DateTime& start, double start_monotonic) {
  ArchiveOptions ao;
  ao.create = true;
  ao.progress = progress;
  // The option has no default in the parser, so its absence is made good here.
  ao.chunker_params = ns.opt<ChunkerParams>("chunker_params").value_or(default_chunker_params());
  ao.start = start;
  ao.start_monotonic = start_monotonic;
  ao.log_json = ns.flag("log_json");
  ao.iec = ns.flag("iec");
  return ao;
}

namespace {

// Collects the walker's settings. dry_run is passed in and not read again, so the walker and
// do_create cannot disagree about it.
WalkOptions walk_options(Namespace& ns, bool dry_run) {
  WalkOptions wo;
  wo.exclude_caches = ns.flag("exclude_caches");
  wo.exclude_if_present = ns.strings("exclude_if_present");
  wo.keep_exclude_tags = ns.flag("keep_exclude_tags");
  wo.exclude_nodump = ns.flag("exclude_nodump");
  wo.read_special = ns.flag("read_special");
  wo.dry_run = dry_run;
  return wo;
}

Cache::Options cache_options(const Archiver& self, Namespace& ns, bool progress) {
  Cache::Options co;
  co.progress = progress;
  // Without a configured wait the field is not touched and keeps the default of Cache::Options.
  if (self.lock_wait) co.lock_wait = double(*self.lock_wait);
  // Only permits the ad-hoc cache; whether it is used depends on the state of the local cache, so
  // later code has to cope with either kind.
  co.permit_adhoc_cache = ns.flag("no_cache_sync");
  // The default goes through the same FilesCacheMode function as a mode given by the user, so both
  // arrive in the same form.
  co.cache_mode = ns.opt<std::string>("files_cache_mode").value_or(FilesCacheMode("ctime,size,inode"));
  co.iec = ns.flag("iec");
  return co;
}

ArchiveOptions archive_options(Namespace& ns, bool progress, const DateTime& start, double start_monotonic) {
  ArchiveOptions ao = new_archive_options(ns, progress, start, start_monotonic);
  ao.numeric_ids = ns.flag("numeric_ids");
  // The sense is turned around: atime is stored only on request, while the other attributes are
  // stored unless an option switches them off.
  ao.noatime = !ns.flag("atime");
  ao.noctime = ns.flag("noctime");
  ao.nobirthtime = ns.flag("nobirthtime");
  ao.noflags = ns.flag("noflags");
  ao.noacls = ns.flag("noacls");
  ao.noxattrs = ns.flag("noxattrs");
  return ao;
}

// Worker threads read each directory's files ahead of the walk. Null: no read-ahead.
std::unique_ptr<FilePrefetcher> make_prefetcher(const ArchiveOptions& ao, const WalkOptions& wo) {
  unsigned threads = FilePrefetcher::default_threads();
  // With no threads to use, the caller gets null and the walk goes on without reading ahead.
  if (!threads) return nullptr;
  PrefetchOptions po;
  // The flags are also needed when they are not stored: with --noflags and --exclude-nodump
  // together, NODUMP still decides whether a file is left out.
  po.flags = !ao.noflags || wo.exclude_nodump;
  po.xattrs = !ao.noxattrs;
  po.acls = !ao.noacls;
  po.threads = threads;
  po.spin_us = FilePrefetcher::default_spin_us(threads);
  return std::make_unique<FilePrefetcher>(po);
}

// After the walk: the archive's statistics, then the archive saved when the walk ended well
// and no Ctrl-C came. Returns whether it was saved.
bool finish_archive(Archiver& self, Namespace& ns, RepositoryRef& repo, Manifest& manifest, ChunkCache& cache,
                    Archive& archive, const FilesystemObjectProcessors& fso, bool walk_ok, bool progress) {
  if (progress) archive.stats.show_progress(std::nullopt, true);
  // The file processors keep their own counts. They are added before the save, which gets a
  // pointer to archive.stats; added later, they would be missing from what is saved and printed.
  archive.stats = archive.stats + fso.stats;
  // Traffic exists only with a remote repository; for a local one both counters are set to 0.
  archive.stats.rx_bytes = repo.remote ? static_cast<int64_t>(repo.remote->rx_bytes()) : 0;
  archive.stats.tx_bytes = repo.remote ? static_cast<int64_t>(repo.remote->tx_bytes()) : 0;
  // Tested before walk_ok, so the interrupt is reported whatever the walk returned. After a Ctrl-C
  // the archive is not saved even if all input had been processed.
  if (sig_int()) {
    self.print_error("Got Ctrl-C / SIGINT.");
    return false;
  }
  // Silent on purpose: create_body has already reported the reason for its false.
  if (!walk_ok) return false;
  SaveOptions so;
  so.comment = ns.opt<std::string>("comment").value_or("");
  // Left unset unless the user gave a timestamp.
  so.timestamp = ns.opt<DateTime>("timestamp");
  so.stats = &archive.stats;
  archive.save(std::nullopt, so);
  // Reached only if save did not throw, so statistics are not printed for an archive that failed
  // to be saved. --json asks for them by itself, without --stats.
  if (ns.flag("stats") || ns.flag("json")) print_create_stats(ns, repo, manifest, cache, archive);
  return true;
}

}  // namespace

// Runs the whole command. Whether the archive was saved is not returned as such: errors are
// reported through self, and its exit code is the result in both the dry and the real run.
int do_create(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  // Refuses reserved names before the cache is opened or data is read, in a dry run as well.
  check_user_archive_name(ns.get<std::string>("name"));
  PatternMatcher matcher(true);
  matcher.add_inclexcl(ns.list<InclExclPattern>("patterns"));

  // Status lines are printed through self, so these are set before the walker can report its first
  // item.
  self.output_list = ns.flag("output_list");
  self.output_filter = ns.opt<std::string>("output_filter");
  const bool dry_run = ns.flag("dry_run");
  const bool progress = ns.flag("progress");
  const WalkOptions wo = walk_options(ns, dry_run);

  // Both clocks are read before the cache is opened, so the time measured for the archive includes
  // opening the cache.
  const DateTime start = archive_ts_now();
  const double start_monotonic = monotonic();
  logger.info("Creating archive at \"%s\"", repo.canonical_location);

  if (dry_run) {
    FilesystemWalker walker(matcher, wo, nullptr, WalkReporter::through(self));
    CreateRun run{self, ns, repo, walker, nullptr, nullptr, true};
    // The result only says whether to save, which does not arise here; errors show in the exit
    // code.
    create_body(run);
    return self.exit_code;
  }

  // The cache is declared outside the scope below and before the transaction that refers to it, so
  // it is destroyed last.
  std::unique_ptr<ChunkCache> cache = Cache::open(manifest, cache_options(self, ns, progress));
  CacheTransaction txn(*cache);
  // Stays false unless finish_archive reports success. An exception passes by the close call below
  // and leaves the transaction to its destructor.
  bool saved = false;
  {
    // Everything in this scope is gone before the transaction is closed, including the chunk
    // processor with its workers and the prefetcher, which may work with the cache or the archive.
    // The order of declaration matters too: each object refers to earlier ones and is destroyed
    // before them.
    const ArchiveOptions ao = archive_options(ns, progress, start, start_monotonic);
    Archive archive(manifest, ns.get<std::string>("name"), cache.get(), ao);

    MetadataCollector metadata(ao);
    // Shared by the chunk processor and the file processors, so items reach the archive the same
    // way from both. It holds a reference to archive, which therefore has to outlive them.
    AddItemFn add_item = [&archive](Item& item, bool show, Statistics* stats) { archive.add_item(item, show, stats); };
    // Has to exist before fso, which is bound to it. The two archive callbacks split a checkpoint
    // into preparing and writing. A checkpoint volume of 0 means that only the time interval
    // triggers checkpoints.
    ChunksProcessor chunks(
        *manifest.key, *cache, add_item, [&archive] { archive.prepare_checkpoint(); },
        [&archive] { archive.write_checkpoint(); },
        {.checkpoint_interval = checkpoint_interval_of(ns),
         .checkpoint_volume = ns.opt<int64_t>("checkpoint_volume").value_or(0),
         .poll_replies = [&repo] { repo.access->async_response(false); },
         .workers = worker_threads(),
         .repo_objs = manifest.repo_objs.get()});
    // An empty status becomes an empty optional, as it has no first character to take; of a longer
    // one only the first character is used.
    FileStatusPrinter status_printer = [&self](const std::string& status, const std::string& path) {
      self.print_file_status(status.empty() ? std::nullopt : std::optional<char>(status[0]), path);
    };
    FilesystemObjectProcessors fso(metadata, *cache, *manifest.key, add_item, FilesystemObjectProcessors::bind(chunks),
                                   ao.chunker_params,
                                   {.show_progress = progress,
                                    .sparse = ns.flag("sparse"),
                                    .log_json = ns.flag("log_json"),
                                    .iec = ns.flag("iec"),
                                    .file_status_printer = status_printer,
                                    .spread = &chunks});
    std::unique_ptr<WalkProcessors> wp = walk_processors(fso);
    // May be null. The walker gets a plain pointer to it, so the prefetcher is declared first and
    // outlives the walker.
    std::unique_ptr<FilePrefetcher> prefetcher = make_prefetcher(ao, wo);
    FilesystemWalker walker(matcher, wo, wp.get(), WalkReporter::through(self));
    walker.set_prefetcher(prefetcher.get());
    CreateRun run{self, ns, repo, walker, &fso, cache.get(), false, &chunks};
    bool ok = create_body(run);
    // The small files still queued are stored and added (also after a Ctrl-C, whose
    // checkpoint comes at the next stored piece).
    chunks.drain();
    // Runs after the drain, which may still add items and counts; saving earlier would leave out
    // the queued small files. A false ok is passed on here and not acted on sooner, so the final
    // counts are made up in that case too.
    saved = finish_archive(self, ns, repo, manifest, *cache, archive, fso, ok, progress);
  }
  // Tells the transaction whether there is a saved archive behind the cache's changes. After an
  // interrupt or a failed command this is false.
  txn.close(saved);
  return self.exit_code;
}

// Makes an option that may be given only once; a second use is an error instead of silently
// replacing the first value. The options built with it have no default_value, and their readers
// supply a fallback: chunker_params in new_archive_options, files_cache_mode in cache_options.
// dest is captured by copy, since the function runs long after this call.
Arg highlander(Arg arg, const std::string& dest) {
  return arg.dest(dest).custom([dest](const ArgumentParser&, Namespace& ns, const std::any& v, const std::string&) {
    if (ns.present(dest)) throw argparse::ArgumentError{"There can be only one."};
    ns.set(dest, v);
  });
}

// Adapts a text validator to an argument type. v is captured by reference, so it has to live as
// long as the parser that uses the type.
TypeFn validator_type(const char* name, const TextValidator& v) {
  return {name, [&v](const std::string& s) -> std::any { return v(s); }};
}

Arg compression_arg() {
  return Arg().metavar("COMPRESSION").dest("compression")
      .type({"CompressionSpec", [](const std::string& s) -> std::any {
               // std::any gives back a value only as the exact type that was put in, so the
               // pointer is converted to point to const here; readers must ask for
               // shared_ptr<const CompressionSpec>. Sharing also lets the value be copied, which
               // std::any requires.
               return std::shared_ptr<const CompressionSpec>(std::make_shared<CompressionSpec>(s));
             }})
      .default_value(std::string("lz4"))
      .help("select compression algorithm, see the output of the \"zelk help compression\" command for details.");
}

// There is no default, so the absence of a value can be told from a given time; finish_archive
// reads it as an optional DateTime.
Arg timestamp_arg() {
  return Arg().metavar("TIMESTAMP").dest("timestamp")
      .type({"timestamp", [](const std::string& s) -> std::any { return timestamp(s); }})
      .help("manually specify the archive creation date/time (yyyy-mm-ddThh:mm:ss[(+|-)HH:MM] format, (+|-)HH:MM is "
            "the UTC offset, default: local time zone). Alternatively, give a reference file/directory.");
}

Arg checkpoint_interval_arg() {
  return Arg().metavar("SECONDS").dest("checkpoint_interval").type(argparse::int_type())
      .default_value(CHECKPOINT_INTERVAL)
      .help("write checkpoint every SECONDS seconds (Default: " + std::to_string(CHECKPOINT_INTERVAL) + ")");
}

// Gives the seconds as the double that the chunk processor's options take. A namespace without the
// option gets the same constant that the parser uses as default.
double checkpoint_interval_of(const Namespace& ns) {
  return double(ns.opt<int64_t>("checkpoint_interval").value_or(CHECKPOINT_INTERVAL));
}

Arg checkpoint_volume_arg() {
  return Arg().metavar("BYTES").dest("checkpoint_volume").type(argparse::int_type()).default_value(int64_t(0))
      .help("write checkpoint every BYTES bytes (Default: 0, meaning no volume based checkpointing)");
}

// Adds the options about the archive itself. Their values are read back by name in
// new_archive_options, checkpoint_interval_of, finish_archive and do_create, so a changed dest has
// to be changed there as well.
void define_archive_options_group(ArgumentParser& p) {
  argparse::ArgumentContainer ar = p.add_argument_group("Archive options");
  ar.add_argument({"--comment"}, Arg().metavar("COMMENT").dest("comment")
                                     .type(validator_type("comment_validator", comment_validator()))
                                     .default_value(std::string())
                                     .help("add a comment text to the archive"));
  ar.add_argument({"--timestamp"}, timestamp_arg());
  ar.add_argument({"-c", "--checkpoint-interval"}, checkpoint_interval_arg());
  ar.add_argument({"--checkpoint-volume"}, checkpoint_volume_arg());
  // The type must be set before the argument goes into highlander, whose function stores the
  // converted value as it gets it. new_archive_options then reads it as ChunkerParams.
  ar.add_argument({"--chunker-params"},
                  highlander(Arg().metavar("PARAMS").type({"ChunkerParams", [](const std::string& s) -> std::any {
                                                             return parse_chunker_params(s);
                                                           }}),
                             "chunker_params")
                      .help("specify the chunker parameters (ALGO, CHUNK_MIN_EXP, CHUNK_MAX_EXP, HASH_MASK_BITS, "
                            "HASH_WINDOW_SIZE). default: buzhash,19,23,21,4095"));
  ar.add_argument({"-C", "--compression"}, compression_arg());

}

// Declares the command line. The dest strings are the only link to the handler, which looks the
// values up by the same text, for example output_list or no_cache_sync; the compiler does not
// notice a mismatch.
void build_parser_create(ParserBuildContext& ctx) {
  ArgumentParser& p =
      add_command_parser(ctx, "create", {"", "Create new archive", command_epilog(kEpilog), false, "create backup", {}});
  p.add_argument({"-n", "--dry-run"}, Arg().dest("dry_run").store_true().help("do not create a backup archive"));
  p.add_argument({"-s", "--stats"}, Arg().dest("stats").store_true().help("print statistics for the created archive"));
  p.add_argument({"--list"}, Arg().dest("output_list").store_true()
                                 .help("output verbose list of items (files, dirs, ...)"));
  // Given no dest of its own here, because highlander sets it together with the check for a second
  // use.
  p.add_argument({"--filter"}, highlander(Arg().metavar("STATUSCHARS"), "output_filter")
                                   .help("only display items with the given status characters (see description)"));
  p.add_argument({"--json"}, Arg().dest("json").store_true().help("output stats as JSON. Implies --stats."));
  p.add_argument({"--no-cache-sync"}, Arg().dest("no_cache_sync").store_true()
                                          .help("experimental: do not synchronize the cache: when the local cache is "
                                                "not in sync, use an ad-hoc cache, without files cache."));
  p.add_argument({"--stdin-name"}, Arg().metavar("NAME").dest("stdin_name").type(stdin_name_type())
                                       .default_value(std::string("stdin"))
                                       .help("use NAME in archive for stdin data (default: 'stdin')"));
  p.add_argument({"--stdin-user"}, Arg().metavar("USER").dest("stdin_user")
                                       .help("set user USER in archive for stdin data (default: do not store user/uid)"));
  p.add_argument({"--stdin-group"}, Arg().metavar("GROUP").dest("stdin_group")
                                        .help("set group GROUP in archive for stdin data (default: do not store "
                                              "group/gid)"));
  // The argument is read as octal: "644" becomes 6*64 + 4*8 + 4 = 420, the mode 0644. The default
  // is written as an octal literal for the same reason and has the int64_t type that stdin_mode
  // asks for.
  p.add_argument({"--stdin-mode"}, Arg().metavar("M").dest("stdin_mode").type(argparse::octal_int())
                                       .default_value(int64_t(0660))
                                       .help("set mode to M in archive for stdin data (default: 0660)"));
  p.add_argument({"--content-from-command"}, Arg().dest("content_from_command").store_true()
                                                 .help("interpret PATH as command and store its stdout. See also "
                                                       "section Reading from stdin below."));
  p.add_argument({"--paths-from-stdin"}, Arg().dest("paths_from_stdin").store_true()
                                             .help("read DELIM-separated list of paths to back up from stdin. Will "
                                                   "not recurse into directories."));
  p.add_argument({"--paths-from-command"}, Arg().dest("paths_from_command").store_true()
                                               .help("interpret PATH as command and treat its output as "
                                                     "--paths-from-stdin does standard input"));
  p.add_argument({"--paths-delimiter"}, Arg().metavar("DELIM").dest("paths_delimiter")
                                            .help("set path delimiter for --paths-from-stdin and "
                                                  "--paths-from-command (default: \\n)"));

  // The shared exclusion options come first, and the returned group takes the one below, so that
  // the help shows them together.
  argparse::ArgumentContainer excl = define_exclusion_group(p, true);
  excl.add_argument({"--exclude-nodump"}, Arg().dest("exclude_nodump").store_true()
                                              .help("exclude files flagged NODUMP"));

  argparse::ArgumentContainer fs = p.add_argument_group("Filesystem options");
  fs.add_argument({"-x", "--one-file-system"}, Arg().dest("one_file_system").store_true()
                                                   .help("stay in the same file system and do not store mount points "
                                                         "of other file systems - this might behave different from "
                                                         "your expectations, see the description below."));
  fs.add_argument({"--numeric-ids"}, Arg().dest("numeric_ids").store_true()
                                         .help("only store numeric user and group identifiers"));
  fs.add_argument({"--atime"}, Arg().dest("atime").store_true().help("do store atime into archive"));
  fs.add_argument({"--noctime"}, Arg().dest("noctime").store_true().help("do not store ctime into archive"));
  fs.add_argument({"--nobirthtime"}, Arg().dest("nobirthtime").store_true()
                                         .help("do not store birthtime (creation date) into archive"));
  fs.add_argument({"--noflags"}, Arg().dest("noflags").store_true()
                                     .help("do not read and store flags (e.g. NODUMP, IMMUTABLE) into archive"));
  fs.add_argument({"--noacls"}, Arg().dest("noacls").store_true().help("do not read and store ACLs into archive"));
  fs.add_argument({"--noxattrs"}, Arg().dest("noxattrs").store_true()
                                      .help("do not read and store xattrs into archive"));
  fs.add_argument({"--sparse"}, Arg().dest("sparse").store_true()
                                    .help("detect sparse holes in input (supported only by fixed chunker)"));
  // No default_value is set; cache_options supplies the mode when the option is absent, and the
  // text in the help has to match that one.
  fs.add_argument({"--files-cache"},
                  highlander(Arg().metavar("MODE").type({"FilesCacheMode", [](const std::string& s) -> std::any {
                                                           return FilesCacheMode(s);
                                                         }}),
                             "files_cache_mode")
                      .help("operate files cache in MODE. default: ctime,size,inode"));
  fs.add_argument({"--read-special"}, Arg().dest("read_special").store_true()
                                          .help("open and read block and char device files as well as FIFOs as if "
                                                "they were regular files. Also follows symlinks pointing to these "
                                                "kinds of files."));

  define_archive_options_group(p);

  // The argument has to keep the name "name": the parser expands placeholders in an argument
  // called so, and do_create reads it under this key.
  p.add_argument({"name"}, Arg().metavar("NAME").type(validator_type("archivename_validator", archivename_validator()))
                               .help("specify the archive name"));
  // Accepts no path at all as well. What the words mean depends on the mode: paths to walk, or
  // with the two command options a program followed by its arguments, so their order must be kept.
  p.add_argument({"paths"}, Arg().metavar("PATH").nargs(argparse::Nargs::any()).extend()
                                .help("paths to archive"));
  // The handler fetches the repository and the manifest from its context, so it must be called
  // through this wrapper and not directly.
  set_handler(p, "create", as_command(with_repository(command_declaration("create"), do_create)));
}

}  // namespace zelk
