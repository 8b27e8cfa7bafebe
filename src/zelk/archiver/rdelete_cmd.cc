/*
 * Removes a repository together with its local traces, or the local cache alone. The handler first
 * settles whether it may go on, by a typed YES or a force count above zero; then it destroys the
 * repository, next its security records and last the cache. A dry run takes the same path, the
 * question included, but logs what would happen in place of each deletion. The parser function at
 * the end ties the option names to the flags the handler reads, so the two must change together.
 */
#include "zelk/archiver/rdelete_cmd.h"

#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/yes_no.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

const char* const kEpilog = R"(
This command deletes the complete repository.

When you delete a complete repository, the security info and local cache for it
(if any) are also deleted. Alternatively, you can delete just the local cache
with the ``--cache-only`` option, or keep the security info with the
``--keep-security-info`` option.

Always first use ``--dry-run --list`` to see what would be deleted.

Unless ``--force`` is given, you are asked to confirm by typing YES; the
environment variable ``ZELK_DELETE_I_KNOW_WHAT_I_AM_DOING`` set to YES gives that
answer in advance (any other value aborts).
)";

// The confirmation text: what the repository holds (as far as its manifest tells).
std::string confirmation_text(const RepositoryRef& repo, const Manifest* manifest, bool list) {
  std::vector<std::string> lines;
  // A null manifest means that none was found, so the number of archives is unknown and the
  // sentence says "may contain" instead of giving a count.
  if (manifest)
    lines.push_back("You requested to DELETE the following repository completely *including* " +
                    std::to_string(manifest->archives.size()) + " archives it contains:");
  else
    lines.push_back("You requested to DELETE the following repository completely *including* all archives it may "
                    "contain:");
  const std::string dashes(78, '-');
  lines.push_back(dashes);
  lines.push_back("Repository ID: " + bin_to_hex(repo.access->repository_id()));
  lines.push_back("Location: " + repo.canonical_location);
  if (list) {
    lines.push_back("");
    lines.push_back("Archives:");
    if (!manifest) {
      lines.push_back("This repository seems to have no manifest, so we can't tell anything about its contents.");
    } else {
      // The archives are ordered by their timestamp key, not by name. Names are padded to 36
      // columns, so a name of 10 characters is followed by 26 blanks before the separator; a
      // longer name shifts its own row to the right.
      ArchiveListOptions o;
      o.sort_by = {"ts"};
      std::vector<ArchiveInfo> archives = manifest->archives.list(o);
      if (archives.empty()) lines.push_back("This repository seems not to have any archives.");
      for (const ArchiveInfo& a : archives)
        lines.push_back(brace_format("{:<36} {} [{}]", {FormatArg(a.name), FormatArg(OutputTimestamp(a.ts).str()),
                                                         FormatArg(bin_to_hex(a.id))}));
    }
  }
  lines.push_back(dashes);
  lines.push_back("Type 'YES' if you understand this and want to continue: ");
  std::string text;
  // The line break goes before each entry except the first, so the text ends with the prompt and
  // its trailing blank, not with a newline.
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

}  // namespace

int do_rdelete(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  const bool dry_run = ns.flag("dry_run");
  const bool keep_security_info = ns.flag("keep_security_info");
  // With --cache-only this whole block is skipped: no question is asked, the repository and its
  // security records stay, and --keep-security-info has no effect.
  if (!ns.flag("cache_only")) {
    if (ns.opt<int64_t>("forced").value_or(0) == 0) {
      // Needed only to word the question. It lives in this inner scope, so the manifest is gone
      // before the repository is destroyed.
      std::unique_ptr<Manifest> manifest;
      try {
        // Only a missing manifest is tolerated. Another exception from the load leaves the handler
        // here, before anything has been deleted.
        manifest = Manifest::load(*repo.access, Manifest::NO_OPERATION_CHECK);
      } catch (const NoManifestError&) {
        // Nothing tells what the repository holds; the question says so.
      }
      YesOptions q;
      q.msg = confirmation_text(repo, manifest.get(), ns.flag("output_list"));
      q.false_msg = "Aborting.";
      q.invalid_msg = "Invalid answer, aborting.";
      // YES is the one accepted word, and with retry off a wrong answer ends the command instead
      // of repeating the question.
      q.truish = {"YES"};
      q.retry = false;
      q.env_var_override = "ZELK_DELETE_I_KNOW_WHAT_I_AM_DOING";
      if (!yes(q)) {
        // Refusal is an error for the caller, not a quiet success. The return also skips the cache
        // deletion below, so nothing at all has been removed.
        self.exit_code = EXIT_ERROR;
        return self.exit_code;
      }
    }
    if (!dry_run) {
      // The repository goes first: if this throws, the security records and the cache are still
      // there. The later calls take repo.access after the deletion, so that object must stay alive
      // until the end of the handler.
      destroy_repository(repo);
      logger.info("Repository deleted.");
      if (!keep_security_info) SecurityManager::destroy(*repo.access);
    } else {
      logger.info("Would delete repository.");
      logger.info("Would %s security info.", std::string(keep_security_info ? "keep" : "delete"));
    }
  }
  // Reached both by a full deletion and by --cache-only, which is why it stands outside the block
  // above.
  if (!dry_run) {
    Cache::destroy(*repo.access);
    logger.info("Cache deleted.");
  } else {
    logger.info("Would delete cache.");
  }
  return self.exit_code;
}

void build_parser_rdelete(ParserBuildContext& ctx) {
  ArgumentParser& p =
      add_command_parser(ctx, "rdelete", {"", "Delete a repository", command_epilog(kEpilog), false, "delete repository", {}});
  p.add_argument({"-n", "--dry-run"}, Arg().dest("dry_run").store_true().help("do not change repository"));
  p.add_argument({"--list"}, Arg().dest("output_list").store_true().help("list the archives in the confirmation question"));
  // Counted rather than stored as a flag. Giving it twice yields 2, which acts like 1, since the
  // handler only compares the count with 0.
  p.add_argument({"--force"}, Arg().dest("forced").action(argparse::ActionKind::Count).default_value(int64_t(0))
                                  .help("delete without asking for confirmation"));
  p.add_argument({"--cache-only"}, Arg().dest("cache_only").store_true()
                                       .help("delete only the local cache for the given repository"));
  p.add_argument({"--keep-security-info"}, Arg().dest("keep_security_info").store_true()
                                               .help("keep the local security info when deleting a repository"));
  set_handler(p, "rdelete", as_command(with_repository(command_declaration("rdelete"), do_rdelete)));
}

}  // namespace zelk
