/*
 * Gives an opened archive a new name and makes the change lasting. The with_archive wrapper
 * supplies the archive, the handler checks the new name and renames, and then the manifest is
 * written and committed with the cache.
 */
#include "zelk/archiver/rename_cmd.h"

#include "zelk/archive.h"
#include "zelk/archiver/archiver.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/manifest.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
This command renames an archive in the repository.

This results in a different archive ID.
)";

// Adapts the archive name validator to the parser's type interface, so that the old and the new
// name pass the same check during parsing.
argparse::TypeFn archive_name_type() {
  return {"archivename_validator",
          [](const std::string& s) -> std::any { return archivename_validator()(s); }};
}

}  // namespace

int do_rename(Archiver& self, Namespace& ns, CommandContext& ctx) {
  Archive& archive = archive_of(ctx);
  // Checked before the rename, so a refused name leaves the archive and the manifest as they were.
  check_user_archive_name(ns.get<std::string>("newname"));
  archive.rename(ns.get<std::string>("newname"));
  // The write must come before the commit, or the commit would not include the new name.
  manifest_of(ctx).write();
  commit_repository_and_cache(*repository_of(ctx).access, cache_of(ctx), "The rename is committed");
  return self.exit_code;
}

void build_parser_rename(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "rename", {"", "Rename an existing archive", command_epilog(kEpilog), false, "rename archive", {}});
  p.add_argument({"name"}, Arg().metavar("OLDNAME").type(archive_name_type()).help("specify the archive name"));
  p.add_argument({"newname"}, Arg().metavar("NEWNAME").type(archive_name_type()).help("specify the new archive name"));
  set_handler(p, "rename",
              as_command(with_repository(command_declaration("rename"), with_archive(do_rename))));
}

}  // namespace zelk
