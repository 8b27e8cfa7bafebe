/*
 * Exports an archive as a tar stream and imports a tar stream as a new archive. Export selects
 * items, turns them into tar members and passes headers and data through tar::Writer into a
 * buffered FdWriter; import pulls members from tar::Reader over an FdReader and lets
 * TarfileObjectProcessors add them to the archive. In both directions a FilterProcess sits between
 * the stream and the opened file. The order at the end matters: export closes the tar writer,
 * flushes the buffer, then closes the filter and the file, while import closes the filter before
 * it saves the archive.
 */
#include "zelk/archiver/tar_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "zelk/archive.h"
#include "zelk/archive_processors.h"
#include "zelk/archive_tar_processors.h"
#include "zelk/archiver/archiver.h"
#include "zelk/archiver/create_cmd.h"
#include "zelk/archiver/extract_cmd.h"
#include "zelk/archiver/formatters.h"
#include "zelk/cache.h"
#include "zelk/compress.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/process.h"
#include "zelk/progress.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/tar.h"
#include "zelk/helpers/text.h"
#include "zelk/helpers/time.h"
#include "zelk/platform/os.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/patterns.h"
#include "zelk/remote.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;
using argparse::TypeFn;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

// The suffix list repeats the table in get_tar_filter, and the format names repeat the choices of
// --tar-format, so a change to either belongs here too.
const char* const kExportEpilog = R"(
This command creates a tarball from an archive.

When giving '-' as the output FILE, zelk will write a tar stream to standard output.

By default (``--tar-filter=auto``) zelk will detect whether the FILE should be compressed
based on its file extension and pipe the tarball through an appropriate filter
before writing it to FILE:

- .tar.gz or .tgz: gzip
- .tar.bz2 or .tbz: bzip2
- .tar.xz or .txz: xz
- .tar.zstd or .tar.zst: zstd
- .tar.lz4: lz4

Alternatively, a ``--tar-filter`` program may be explicitly specified. It should
read the uncompressed tar stream from stdin and write a compressed/filtered
tar stream to stdout.

Depending on the ``--tar-format`` option, these formats are created:

+--------------+---------------------------+----------------------------+
| --tar-format | Specification             | Metadata                   |
+--------------+---------------------------+----------------------------+
| ZELK         | ZELK specific, like PAX   | all as supported by zelk   |
+--------------+---------------------------+----------------------------+
| PAX          | POSIX.1-2001 (pax) format | GNU + atime/ctime/mtime ns |
+--------------+---------------------------+----------------------------+
| GNU          | GNU tar format            | mtime s, no atime/ctime,   |
|              |                           | no ACLs/xattrs/bsdflags    |
+--------------+---------------------------+----------------------------+

A ``--sparse`` option (as found in extract) is not supported.

By default the entire archive is exported but a subset of files and directories
can be selected by passing a list of ``PATHs`` as arguments.
The file selection can further be restricted by using the ``--exclude`` option.

For more help on include/exclude patterns, see the :ref:`zelk_patterns` command output.

``--progress`` can be slower than no progress display, since it makes one additional
pass over the archive metadata.
)";

// The suffix list mirrors get_tar_filter with decompress set, which appends " -d" to the command.
const char* const kImportEpilog = R"(
This command creates a backup archive from a tarball.

When giving '-' as path, zelk will read a tar stream from standard input.

By default (--tar-filter=auto) zelk will detect whether the file is compressed
based on its file extension and pipe the file through an appropriate filter:

- .tar.gz or .tgz: gzip -d
- .tar.bz2 or .tbz: bzip2 -d
- .tar.xz or .txz: xz -d
- .tar.zstd or .tar.zst: zstd -d
- .tar.lz4: lz4 -d

Alternatively, a --tar-filter program may be explicitly specified. It should
read compressed data from stdin and output an uncompressed tar stream on
stdout.

Most of what ``zelk create --help`` says applies here too. Note that this command does not
support excluding files.

A ``--sparse`` option (as found in create) is not supported.

About tar formats and metadata conservation or loss, please see ``zelk export-tar``.

import-tar reads these tar formats:

- ZELK: zelk specific (PAX-based)
- PAX: POSIX.1-2001
- GNU: GNU tar
- POSIX.1-1988 (ustar)
- UNIX V7 tar
- SunOS tar with extended attributes
)";

// Buffered writes to a descriptor; short writes and interrupted calls are retried.
class FdWriter {
 public:
  // Reserving kSize once is enough: write() flushes before the buffer could grow past it, so
  // append never reallocates.
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) { buf_.reserve(kSize); }
  // Nothing flushes on destruction, so the owner must call flush() after the last write or the
  // tail of the stream is lost.
  void write(const char* p, size_t n) {
    if (buf_.size() + n > kSize) flush();
    // The buffer is empty here when n >= kSize: a single buffered byte already made the sum above
    // exceed kSize and forced a flush. Writing directly therefore keeps the bytes in order.
    if (n >= kSize) return write_all(p, n);
    buf_.append(p, n);
  }
  void flush() {
    // An empty buffer makes no system call, since the loop in write_all does not run for n == 0.
    write_all(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  static constexpr size_t kSize = size_t(1) << 20;
  void write_all(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = os::write(fd_, p, n);
      if (w < 0) {
        // An interrupted call wrote nothing, so the same range is tried again. check_signals()
        // comes first so that a pending signal can end a long write by an exception instead of
        // being swallowed by the retry.
        if (errno == EINTR) {
          check_signals();
          continue;
        }
        throw_os_error(errno, name_);
      }
      // A pipe or a nearly full disk may accept fewer bytes than asked; with n = 1000 and w = 600
      // the next round writes the remaining 400.
      p += w;
      n -= size_t(w);
    }
  }
  int fd_;  // borrowed: the caller closes it
  std::string name_;
  std::string buf_;
};

// Buffered reads from a descriptor; reads larger than the buffer go straight through.
class FdReader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)), buf_(kSize, '\0') {}
  // Returns 0 only at the end of the input (for n > 0). It may return fewer bytes than asked: with
  // 100 bytes left in the buffer, a request for 512 gives 100, and the caller has to ask again for
  // the rest.
  size_t read(char* p, size_t n) {
    if (pos_ == end_) {
      // The direct read is taken only while the buffer is empty; otherwise it would overtake bytes
      // that were already buffered.
      if (n >= kSize) return raw(p, n);
      end_ = raw(buf_.data(), kSize);
      pos_ = 0;
      // At the end both positions are 0, so the buffer still counts as empty and a further call
      // asks the descriptor again.
      if (end_ == 0) return 0;
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  static constexpr size_t kSize = size_t(1) << 20;
  size_t raw(char* p, size_t n) {
    for (;;) {
      ssize_t r = os::read(fd_, p, n);
      if (r >= 0) return size_t(r);
      if (errno != EINTR) throw_os_error(errno, name_);
      check_signals();
    }
  }
  int fd_;  // borrowed: the caller closes it
  std::string name_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
};

// An explicit --tar-filter is returned as given, and only "auto" looks at the file name. The empty
// string means no filter: "a.tar.gz" gives "gzip" for export and "gzip -d" for import, while "-"
// and "a.tar" give "".
std::string tar_filter_of(const Namespace& ns, const std::string& file, bool decompress) {
  std::string f = ns.opt<std::string>("tar_filter").value_or("auto");
  if (f != "auto") return f;
  std::optional<std::string> chosen = get_tar_filter(file, decompress);
  if (chosen) logger.debug("Automatically determined tar filter: %s", *chosen);
  return chosen.value_or("");
}

// An existing output file is truncated as soon as it is opened, before any item has been read. The
// mode matters only when the file is created.
int open_file(const std::string& path, bool for_writing) {
  return open_user_file(path, for_writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0666);
}

// Closes a descriptor of ours; a failing close of a written file is an error (data may be lost).
void close_file(int fd, const std::string& path) {
  // EINTR is not an error here and the close is not repeated: on Linux the descriptor is already
  // released by then, and a second close could hit an unrelated one that reused the number.
  if (os::close(fd) != 0 && errno != EINTR) throw_os_error(errno, path);
}

// The member of an item, or none for a type tar cannot hold (after the warning).
struct ExportState {
  Archiver& self;
  tar::Format format;
  // Set for the ZELK format, which is written as PAX with two additional records per member.
  bool zelk_records;
  // Filled by member_of, so it knows only items that were selected, and holds their names after
  // stripping. A link member thus refers to a name that appears earlier in the same tar stream.
  std::map<std::string, std::string> hardlinks;  // hlid -> member name
};

// Missing metadata falls back to 0 or an empty string. An item without a mode has no type bits
// either and so ends in the default case, with a warning. The item's path may already be stripped;
// orig_path is used for the message.
std::optional<tar::Member> member_of(ExportState& st, Item& item, const std::string& orig_path) {
  tar::Member m;
  m.name = item.path();
  const mode_t mode = item.has_mode() ? mode_t(item.mode()) : 0;
  m.mode = int64_t(mode & 07777);
  m.uid = item.has_uid() ? item.uid() : 0;
  m.gid = item.has_gid() ? item.gid() : 0;
  m.uname = item.has_user() ? item.user() : "";
  m.gname = item.has_group() ? item.group() : "";
  const int64_t mtime = item.has_mtime() ? item.mtime() : 0;
  // Rounds nanoseconds down to whole seconds, also before 1970, where plain division would round
  // towards zero. For -1500000000 the sum is 2499999999, the quotient 2 and the result -2; for -1
  // it is -1 rather than 0.
  m.mtime = mtime >= 0 ? mtime / 1000000000 : -((-mtime + 999999999) / 1000000000);
  switch (mode & S_IFMT) {
    case S_IFREG:
      m.type = tar::REGTYPE;
      if (item.has_hlid()) {
        // emplace leaves an existing entry alone. The first item of a hard link group registers
        // its name and goes on as a regular file with data; a later one finds that name, becomes a
        // link to it and leaves before a size is set.
        auto [it, first] = st.hardlinks.emplace(item.hlid(), m.name);
        if (!first) {
          m.type = tar::LNKTYPE;
          m.linkname = it->second;
          break;
        }
      }
      m.size = item.get_size();
      break;
    case S_IFDIR: m.type = tar::DIRTYPE; break;
    case S_IFLNK:
      m.type = tar::SYMTYPE;
      m.linkname = item.has_target() ? item.target() : "";
      break;
    case S_IFBLK:
    case S_IFCHR: {
      m.type = (mode & S_IFMT) == S_IFBLK ? tar::BLKTYPE : tar::CHRTYPE;
      dev_t rdev = item.has_rdev() ? dev_t(item.rdev()) : 0;
      m.devmajor = major(rdev);
      m.devminor = minor(rdev);
      break;
    }
    case S_IFIFO: m.type = tar::FIFOTYPE; break;
    default:
      // The type bits are printed in octal. Returning no member makes export_items skip this item
      // and carry on with the next.
      st.self.print_warning("%s: unsupported file type %o for tar export", remove_surrogates(orig_path),
                            int64_t(mode & S_IFMT));
      return std::nullopt;
  }
  // Covers ZELK as well, because export_items maps it to this format. The header's mtime has whole
  // seconds only, so the finer times travel in these records; GNU output has none of them.
  if (st.format == tar::Format::PAX) {
    if (item.has_atime()) m.pax.emplace_back("atime", tar::pax_time(item.atime()));
    if (item.has_ctime()) m.pax.emplace_back("ctime", tar::pax_time(item.ctime()));
    if (item.has_mtime()) m.pax.emplace_back("mtime", tar::pax_time(item.mtime()));
    if (st.zelk_records) {
      m.pax.emplace_back(ZELK_ITEM_VERSION, "1");
      // Built from the item after export_items has set the stripped path, so the record and the
      // member name are made from the same path.
      m.pax.emplace_back(ZELK_ITEM_META, zelk_item_meta(item));
    }
  }
  return m;
}

// Writes the selected items in the archive's order. File data is passed on piece by piece as it is
// fetched, so a large file is never assembled in memory.
void export_items(Archiver& self, Namespace& ns, Archive& archive, PatternMatcher& matcher, int out_fd,
                  const std::string& out_name) {
  const int64_t strip = ns.opt<int64_t>("strip_components").value_or(0);
  // The shared_ptr has no owner and merely points at the caller's matcher, which must outlive the
  // filter. Sharing the object instead of copying it matters: do_export_tar asks the same matcher
  // afterwards which include patterns never matched.
  ItemFilter filter =
      build_filter(std::shared_ptr<PatternMatcher>(std::shared_ptr<PatternMatcher>(), &matcher), strip);
  auto selected = [filter](const Item& item) { return filter(item.path(), nullptr); };
  const std::string fmt = ns.opt<std::string>("tar_format").value_or("GNU");
  // Everything but GNU becomes PAX here; the parser's choices limit the value to ZELK, PAX and
  // GNU.
  ExportState st{self, fmt == "GNU" ? tar::Format::GNU : tar::Format::PAX, fmt == "ZELK", {}};

  FdWriter out(out_fd, out_name);
  // The callback holds a reference to `out`, which is declared first so that it outlives the tar
  // writer.
  tar::Writer tw([&out](const char* p, size_t n) { out.write(p, n); }, st.format);

  std::unique_ptr<ProgressIndicatorPercent> pi;
  // Needs a pass of its own over the items to sum up their sizes before the first one is exported.
  if (ns.flag("progress")) pi = item_size_progress(archive, selected, "%5.1f%% Processing: %s", "Calculating size");
  // With a total of 0 there is nothing to advance: data_pi stays null and only finish() is called
  // on the indicator.
  ProgressIndicatorPercent* data_pi = pi && pi->total > 0 ? pi.get() : nullptr;
  LazyLogger list_logger = create_logger("zelk.output.list");
  const bool list = ns.flag("output_list");

  auto items = archive.iter_items(selected, /*preload=*/true);
  while (auto next = items()) {
    Item& item = *next;
    // A copy, because set_path() below replaces the item's path while filtering, listing, warnings
    // and progress still need the one stored in the archive.
    const std::string orig_path = item.path();
    if (strip > 0) {
      std::string stripped;
      // The same filter already accepted this path when the item was selected, so a refusal here
      // would mean a broken filter, not bad input.
      ZELK_CHECK(filter(orig_path, &stripped), "a selected item keeps a path after stripping");
      item.set_path(stripped);
    }
    std::optional<tar::Member> m = member_of(st, item, orig_path);
    if (!m) continue;
    // A link member has no data; its group's chunks were announced once, for the first.
    const bool with_data = m->isreg() && item.has_chunks() && !item.chunks().empty();
    if (list) list_logger.info("%s", remove_surrogates(orig_path));
    // The header goes out first and states the size; the data written below belongs to this member
    // until the next add().
    tw.add(*m);
    if (!with_data) continue;
    auto pieces = archive.pipeline.fetch_chunks(item.chunks(), true);
    while (auto data = pieces()) {
      tw.write_data(data->data(), data->size());
      if (data_pi) data_pi->show(std::nullopt, int64_t(data->size()), std::vector<std::string>{remove_surrogates(orig_path)});
    }
  }
  if (pi) pi->finish();
  // Whatever close() still writes lands in the buffer of `out`, so the flush has to come after it.
  tw.close();
  out.flush();
}

}  // namespace

std::optional<std::string> get_tar_filter(std::string_view fname, bool decompress) {
  // The match is case-sensitive, so "A.TAR.GZ" gets no filter. No suffix here ends with another
  // one, hence the order of the entries has no effect.
  static const std::pair<const char*, const char*> table[] = {
      {".tar.gz", "gzip"}, {".tgz", "gzip"},   {".tar.bz2", "bzip2"}, {".tbz", "bzip2"},     {".tar.xz", "xz"},
      {".txz", "xz"},      {".tar.lz4", "lz4"}, {".tar.zstd", "zstd"}, {".tar.zst", "zstd"},
  };
  if (fname == "-") return std::nullopt;
  for (const auto& [suffix, cmd] : table)
    if (fname.ends_with(suffix)) return decompress ? std::string(cmd) + " -d" : std::string(cmd);
  return std::nullopt;
}

// Sets up descriptor and filter around export_items. The filter lives inside the outer try, so it
// is destroyed before the output file is closed, whether the export succeeds or throws.
int do_export_tar(Archiver& self, Namespace& ns, CommandContext& ctx) {
  Archive& archive = archive_of(ctx);
  self.output_list = ns.flag("output_list");
  const std::string file = ns.get<std::string>("tarfile");
  const std::string filter = tar_filter_of(ns, file, false);
  PatternMatcher matcher = build_matcher(ns.list<InclExclPattern>("patterns"), ns.strings("paths"));
  const bool is_stdout = file == "-";
  int fd = is_stdout ? 1 : open_file(file, true);
  try {
    FilterProcess fp(filter, fd, false, false);
    try {
      export_items(self, ns, archive, matcher, fp.fd(), filter.empty() ? file : "filter " + filter);
    } catch (const OSError& e) {
      // A reader of standard output that went away (`| head`): the tar stream it got is cut
      // short, a failure, but one of the user's setup, not of the program.
      if (is_stdout && filter.empty() && e.error_number() == EPIPE) throw UserFileError(e);
      // A filter that ended early: its exit status says more than the broken pipe.
      if (filter.empty() || e.error_number() != EPIPE) throw;
      // If the filter failed, the exception from this close replaces the broken pipe error. If it
      // ended without complaint, the `throw` below passes on the original error.
      fp.close();
      throw;
    }
    // Must happen before the file counts as complete, since a failure of the filter only surfaces
    // here.
    fp.close();
  } catch (...) {
    // The result is ignored so that the exception already under way is the one reported.
    if (!is_stdout) os::close(fd);
    throw;
  }
  // Stands outside the try on purpose: if this close throws, the handler above must not close the
  // same descriptor a second time.
  if (!is_stdout) close_file(fd, file);
  // Only meaningful now, after every item has been run past the matcher.
  for (const auto& pattern : matcher.get_unmatched_include_patterns())
    self.print_warning("Include pattern '%s' never matched.", pattern->text());
  return self.exit_code;
}

namespace {

// `end_of_input` runs after the last member and before the archive is saved.
void import_stream(Archiver& self, Namespace& ns, RepositoryRef& repo, Manifest& manifest, ChunkCache& cache,
                   int in_fd, const std::string& in_name, const std::function<void()>& end_of_input) {
  // An exception anywhere before archive.save() leaves this function without saving, which is what
  // lets end_of_input veto the archive.
  const bool progress = ns.flag("progress");
  const DateTime start = archive_ts_now();
  const double start_monotonic = monotonic();
  const ArchiveOptions ao = new_archive_options(ns, progress, start, start_monotonic);
  Archive archive(manifest, ns.get<std::string>("name"), &cache, ao);

  // Shared by the chunk processor and the tar processor, so items from either one end up in the
  // same archive.
  AddItemFn add_item = [&archive](Item& item, bool show, Statistics* stats) { archive.add_item(item, show, stats); };
  // The processor knows neither archive nor repository access; it reaches them through these
  // callbacks, which capture locals by reference and are valid only within this function.
  ChunksProcessor chunks(
      *manifest.key, cache, add_item, [&archive] { archive.prepare_checkpoint(); },
      [&archive] { archive.write_checkpoint(); },
      {.checkpoint_interval = checkpoint_interval_of(ns),
       .checkpoint_volume = ns.opt<int64_t>("checkpoint_volume").value_or(0),
       .poll_replies = [&repo] { repo.access->async_response(false); }});
  // Only the first character of a status is used; an empty status is passed on as none.
  FileStatusPrinter status_printer = [&self](const std::string& status, const std::string& path) {
    self.print_file_status(status.empty() ? std::nullopt : std::optional<char>(status[0]), path);
  };
  TarfileObjectProcessors tfo(cache, *manifest.key, add_item, FilesystemObjectProcessors::bind(chunks),
                              ao.chunker_params, progress, ns.flag("log_json"), ns.flag("iec"), status_printer,
                              [&self](const std::string& msg) { self.print_warning("%s", msg); });

  FdReader in(in_fd, in_name);
  tar::Reader tr([&in](char* p, size_t n) { return in.read(p, n); });
  // The input cannot be rewound, so process_member gets the reader as well and takes the member's
  // data from it before the loop asks for the next header.
  while (auto m = tr.next()) {
    std::optional<std::string> status = tfo.process_member(*m, tr);
    if (status) status_printer(*status, m->name);
  }
  // A filter that failed (a decompressor finding its input damaged) must leave no archive.
  end_of_input();
  if (progress) archive.stats.show_progress(std::nullopt, true);
  // The tar processor keeps statistics of its own. They are added before the byte counters are
  // set, because this assignment replaces the whole object, and before save(), which receives a
  // pointer to the result.
  archive.stats = archive.stats + tfo.stats;
  // A repository that is not remote has no transfer counters and reports 0.
  archive.stats.rx_bytes = repo.remote ? static_cast<int64_t>(repo.remote->rx_bytes()) : 0;
  archive.stats.tx_bytes = repo.remote ? static_cast<int64_t>(repo.remote->tx_bytes()) : 0;
  SaveOptions so;
  so.comment = ns.opt<std::string>("comment").value_or("");
  so.timestamp = ns.opt<DateTime>("timestamp");
  so.stats = &archive.stats;
  archive.save(std::nullopt, so);
  if (ns.flag("stats") || ns.flag("json")) print_create_stats(ns, repo, manifest, cache, archive);
}

}  // namespace

// The name is checked before the input is opened. The descriptor handling mirrors do_export_tar,
// except that the filter is closed from within import_stream.
int do_import_tar(Archiver& self, Namespace& ns, CommandContext& ctx) {
  check_user_archive_name(ns.get<std::string>("name"));
  RepositoryRef& repo = repository_of(ctx);
  Manifest& manifest = manifest_of(ctx);
  ChunkCache& cache = cache_of(ctx);
  self.output_list = ns.flag("output_list");
  self.output_filter = ns.opt<std::string>("output_filter");
  const std::string file = ns.get<std::string>("tarfile");
  const std::string filter = tar_filter_of(ns, file, true);
  const bool is_stdin = file == "-";
  int fd = is_stdin ? 0 : open_file(file, false);
  try {
    FilterProcess fp(filter, fd, false, true);
    // Passing the close as a callback lets import_stream run it between the last member and the
    // save: a decompressor that fails on its last bytes then throws while the archive is still
    // unsaved.
    import_stream(self, ns, repo, manifest, cache, fp.fd(), filter.empty() ? file : "filter " + filter,
                  [&fp] { fp.close(); });
  } catch (...) {
    if (!is_stdin) os::close(fd);
    throw;
  }
  // The result is not checked, unlike for export: the file was only read, so a failing close
  // cannot lose data.
  if (!is_stdin) os::close(fd);
  return self.exit_code;
}

void build_parser_export_tar(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "export-tar", {"", "Export archive contents as a tarball", command_epilog(kExportEpilog), false,
                          "create tarball from archive", {}});
  p.add_argument({"--tar-filter"}, Arg().dest("tar_filter").default_value(std::string("auto"))
                                       .help("filter program to pipe data through"));
  p.add_argument({"--list"}, Arg().dest("output_list").store_true()
                                 .help("output verbose list of items (files, dirs, ...)"));
  // export_items relies on this list, as it treats each value other than GNU as a PAX variant.
  p.add_argument({"--tar-format"}, Arg().metavar("FMT").dest("tar_format").choices({"ZELK", "PAX", "GNU"})
                                       .default_value(std::string("GNU"))
                                       .help("select tar format: ZELK, PAX or GNU"));
  p.add_argument({"name"}, Arg().metavar("NAME").type(validator_type("archivename_validator", archivename_validator()))
                               .help("specify the archive name"));
  p.add_argument({"tarfile"}, Arg().metavar("FILE").help("output tar file. \"-\" to write to stdout instead."));
  // May be left out, in which case the whole archive is exported. The values go to build_matcher
  // together with the patterns.
  p.add_argument({"paths"}, Arg().metavar("PATH").nargs(argparse::Nargs::any()).extend()
                                .help("paths to export; patterns are supported"));
  define_exclusion_group(p, false, true);
  // The wrappers run from the outside in: the repository is opened first, then the archive that
  // do_export_tar takes from the context.
  set_handler(p, "export-tar",
              as_command(with_repository(command_declaration("export-tar"), with_archive(do_export_tar))));
}

void build_parser_import_tar(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "import-tar", {"", "Create a backup archive from a tarball", command_epilog(kImportEpilog), false,
                          "create a backup archive from a tarball", {}});
  // No default is set here; tar_filter_of falls back to "auto" when the option is absent.
  p.add_argument({"--tar-filter"}, highlander(Arg(), "tar_filter")
                                       .help("filter program to pipe data through"));
  p.add_argument({"-s", "--stats"}, Arg().dest("stats").store_true().help("print statistics for the created archive"));
  p.add_argument({"--list"}, Arg().dest("output_list").store_true()
                                 .help("output verbose list of items (files, dirs, ...)"));
  p.add_argument({"--filter"}, highlander(Arg().metavar("STATUSCHARS"), "output_filter")
                                   .help("only display items with the given status characters"));
  // import_stream prints the statistics when either this flag or --stats is set, so neither has to
  // switch the other on.
  p.add_argument({"--json"}, Arg().dest("json").store_true().help("output stats as JSON (implies --stats)"));

  define_archive_options_group(p);
  p.add_argument({"name"}, Arg().metavar("NAME").type(validator_type("archivename_validator", archivename_validator()))
                               .help("specify the archive name"));
  p.add_argument({"tarfile"}, Arg().metavar("TARFILE").help("input tar file. \"-\" to read from stdin instead."));
  // There is no with_archive here, unlike for export-tar, since the named archive is only created
  // by the command itself.
  set_handler(p, "import-tar", as_command(with_repository(command_declaration("import-tar"), do_import_tar)));
}

}  // namespace zelk
