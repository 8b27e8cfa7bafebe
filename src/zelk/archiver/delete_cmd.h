// The delete command: removes the archives the filters select, releasing their chunk
// references with periodic commits (or, forced twice, only their manifest entries). Also owns
// the deletion run that prune shares: the cache scope, the commit step and the Ctrl-C stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zelk/backup_errors.h"
#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"
#include "zelk/manifest.h"

namespace zelk {

class CacheTransaction;

// "name (36 columns) local-time [hex id]": one archive in --list lines.
std::string archive_line(const ArchiveInfo& archive);

// A run of archive deletions: opens the local cache, deletes archives, commits in steps
// through the Archiver's checkpoint test and stops after a carried-out Ctrl-C request.
// finish() commits what is pending; leaving without it rolls the cache back.
class DeletionRun {
 public:
  // Opens the local cache of `manifest` (Error kinds of Cache::open). `command` ("delete",
  // "prune") is named in the line that says how to finish a stopped run.
  DeletionRun(Archiver& self, std::string command, Manifest& manifest, RepositoryInterface& repository,
              const argparse::Namespace& ns);
  ~DeletionRun();
  DeletionRun(const DeletionRun&) = delete;
  DeletionRun& operator=(const DeletionRun&) = delete;

  // True once a Ctrl-C request was carried out (a commit ran for it): the loop stops.
  bool stop_requested() const;
  // Deletes one archive (DoesNotExist when gone) and lets maybe_checkpoint commit. `left`: the
  // archives still to delete after this one; a commit here whose cache save fails ends the
  // run with StoppedAfterCommit while any are left.
  void delete_archive(const std::string& name, bool progress, int forced, double checkpoint_interval,
                      int64_t left);
  // Commits pending deletions, closes the cache, reports a Ctrl-C ("Got Ctrl-C / SIGINT.",
  // exit code 2) and logs the statistics on "zelk.output.stats" when asked.
  void finish(bool stats);

  Statistics stats;

 private:
  void commit();
  Archiver& self_;
  std::string command_;
  Manifest& manifest_;
  RepositoryInterface& repository_;
  std::unique_ptr<ChunkCache> cache_;
  std::unique_ptr<CacheTransaction> txn_;  // ends before the cache it rolls back
  int64_t uncommitted_ = 0;
};

// The handler, called inside the framework's scopes (see build_parser_delete).
int do_delete(Archiver& self, argparse::Namespace& ns, CommandContext& ctx);
// Registers the `delete` command with its options, epilog and framework declaration.
void build_parser_delete(ParserBuildContext& ctx);

}  // namespace zelk
