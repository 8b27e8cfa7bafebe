#include "zelk/archiver/key_cmds.h"

#include <sys/stat.h>

#include <iostream>

#include "zelk/archiver/archiver.h"
#include "zelk/constants.h"
#include "zelk/crypto/keymanager.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kExportEpilog = R"(
If repository encryption is used, the repository is inaccessible
without the key. This command allows one to backup this essential key.
Note that the backup produced does not include the passphrase itself
(i.e. the exported key stays encrypted). In order to regain access to a
repository, one needs both the exported key and the original passphrase.

There are three backup formats. The normal backup format is suitable for
digital storage as a file. The ``--paper`` backup format is optimized
for printing and typing in while importing, with per line checks to
reduce problems with manual input. The ``--qr-html`` creates a printable
HTML template with the key text, to be printed and kept on paper.

For repositories using keyfile encryption the key is saved locally
on the system that is capable of doing backups. To guard against loss
of this key, the key needs to be backed up independently of the main
data backup.

For repositories using the repokey encryption the key is saved in the
repository in the config file. A backup is thus not strictly needed,
but guards against the repository becoming inaccessible if the file
is damaged for some reason.
)";

const char* const kImportEpilog = R"(
This command restores a key previously backed up with the export command.

If the ``--paper`` option is given, the import will be an interactive
process in which each line is checked for plausibility before
proceeding to the next line. For this format PATH must not be given.

For repositories using keyfile encryption, the key file which ``zelk key
import`` writes to depends on several factors. If the ``ZELK_KEY_FILE``
environment variable is set and non-empty, ``zelk key import`` creates
or overwrites that file named by ``$ZELK_KEY_FILE``. Otherwise, ``zelk
key import`` searches in the ``$ZELK_KEYS_DIR`` directory for a key file
associated with the repository. If a key file is found in
``$ZELK_KEYS_DIR``, ``zelk key import`` overwrites it; otherwise, ``zelk
key import`` creates a new key file in ``$ZELK_KEYS_DIR``.

The key is checked before it is stored: a damaged backup never replaces
a working key.
)";

bool is_directory(const std::string& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The key manager of the repository: its manifest names the key's mode.
KeyManager key_manager(RepositoryRef& repo) {
  std::string cdata;
  try {
    cdata = repo.access->get(MANIFEST_ID());
  } catch (const Repository::ObjectNotFound&) {
    throw NoManifestError();
  }
  return KeyManager(repo.access, RepoObj::extract_crypted_data(cdata));
}

}  // namespace

int do_key_export(Archiver& self, Namespace& ns, CommandContext& ctx) {
  KeyManager manager = key_manager(repository_of(ctx));
  manager.load_keyblob();
  std::optional<std::string> path = ns.opt<std::string>("path");
  if (ns.flag("paper")) {
    manager.export_paperkey(path);
    return EXIT_SUCCESS_;
  }
  if (path && is_directory(*path)) {
    self.print_error("'%s' must be a file, not a directory", *path);
    return EXIT_ERROR;
  }
  if (ns.flag("qr"))
    manager.export_qr(path);
  else
    manager.export_keyfile(path);
  return EXIT_SUCCESS_;
}

int do_key_import(Archiver& self, Namespace& ns, CommandContext& ctx) {
  KeyManager manager = key_manager(repository_of(ctx));
  std::optional<std::string> path = ns.opt<std::string>("path");
  if (ns.flag("paper")) {
    if (path) {
      self.print_error("with --paper import from file is not supported");
      return EXIT_ERROR;
    }
    // Input that ends before the key is complete is a failure, unlike an abort the user confirmed.
    return manager.import_paperkey(std::cin, std::cout) == KeyManager::PaperImport::InputEnded ? EXIT_ERROR
                                                                                              : EXIT_SUCCESS_;
  }
  if (!path) {
    self.print_error("input file to import key from expected");
    return EXIT_ERROR;
  }
  if (*path != "-" && !exists(*path)) {
    self.print_error("input file does not exist: %s", *path);
    return EXIT_ERROR;
  }
  manager.import_keyfile(*path);
  return EXIT_SUCCESS_;
}

void build_parser_keys(ParserBuildContext& ctx) {
  argparse::ParserOptions ko{"", "Manage a keyfile or repokey of a repository", {}, false, "manage repository key",
                             {&ctx.mid_common_parser}};
  ArgumentParser& key = ctx.subparsers.add_parser("key", ko);
  set_group_fallback(key);
  auto& subs = key.add_subparsers("required arguments", "", "<command>");

  ArgumentParser& exp = subs.add_parser(
      "export", {"", "Export the repository key for backup", command_epilog(kExportEpilog), false,
                 "export repository key for backup", {&ctx.common_parser}});
  exp.add_argument({"path"}, Arg().metavar("PATH").nargs(argparse::Nargs::optional()).help("where to store the backup"));
  exp.add_argument({"--paper"}, Arg().dest("paper").store_true()
                                    .help("Create an export suitable for printing and later type-in"));
  exp.add_argument({"--qr-html"}, Arg().dest("qr").store_true()
                                      .help("Create an html file suitable for printing and later type-in or qr scan"));
  set_handler(exp, "key export", as_command(with_repository(command_declaration("key export"), do_key_export)));

  ArgumentParser& imp = subs.add_parser(
      "import", {"", "Import the repository key from backup", command_epilog(kImportEpilog), false,
                 "import repository key from backup", {&ctx.common_parser}});
  imp.add_argument({"path"}, Arg().metavar("PATH").nargs(argparse::Nargs::optional())
                                 .help("path to the backup ('-' to read from stdin)"));
  imp.add_argument({"--paper"}, Arg().dest("paper").store_true()
                                    .help("interactively import from a backup done with ``--paper``"));
  set_handler(imp, "key import", as_command(with_repository(command_declaration("key import"), do_key_import)));
}

}  // namespace zelk
