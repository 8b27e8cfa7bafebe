/*
 * Backs up, restores, re-protects and relocates the key of a repository. Export and import go
 * through a KeyManager built from the raw manifest object, while the passphrase and location
 * commands work on the Key that the opened manifest in the CommandContext already holds. Each
 * handler is wrapped by with_repository, which has to fill that context before the handler reads
 * it. The handlers return an exit code for refusals they detect themselves and let other failures
 * leave as exceptions. Moving a key is the one command here that also rewrites the manifest and
 * commits the cache, and its steps must keep their order.
 */
#include "zelk/archiver/key_cmds.h"

#include <sys/stat.h>

#include <iostream>

#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/constants.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/keymanager.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"
#include "zelk/platform/os.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

const char* const kChangePassphraseEpilog = R"(
The key files used for repository encryption are optionally passphrase
protected. This command can be used to change this passphrase.

Please note that this command only changes the passphrase, but not any
secret protected by it (like e.g. encryption/MAC keys or chunker seed).
Thus, changing the passphrase after passphrase and zelk key got compromised
does not protect future (nor past) backups to the same repository.

The new passphrase comes from ZELK_NEW_PASSPHRASE or is asked for; the
variables that give the current passphrase are never taken as the new one.
)";

const char* const kChangeLocationEpilog = R"(
Change the location of a zelk key. The key can be stored at different locations:

- keyfile: locally, usually in the home directory
- repokey: inside the repo (in the repo config)

Please note:

This command does NOT change the crypto algorithms, just the key location,
thus you must ONLY give the key location (keyfile or repokey).
)";

// Key classes that differ only in where the blob lives: (repository, key file).
const std::vector<std::pair<const KeyClass*, const KeyClass*>>& storage_pairs() {
  // Built once, on the first call. do_change_location searches both columns, so a key class that
  // is absent here cannot be moved and ends in its "not supported" answer.
  static const std::vector<std::pair<const KeyClass*, const KeyClass*>> v = {
      {&AESOCBRepoKey, &AESOCBKeyfileKey},
      {&CHPORepoKey, &CHPOKeyfileKey},
      {&Blake2AESOCBRepoKey, &Blake2AESOCBKeyfileKey},
      {&Blake2CHPORepoKey, &Blake2CHPOKeyfileKey}};
  return v;
}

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

The backup is opened before it is stored, so that a damaged backup never
replaces a working key: with the passphrase from ``ZELK_PASSPHRASE``,
``ZELK_PASSCOMMAND`` or ``ZELK_PASSPHRASE_FD`` when one is set, else, at a
terminal, with a passphrase typed in. A backup made before the passphrase
was changed opens only with the passphrase it was made with. It is stored
as it is, under that passphrase.
)";

// A failed stat counts as "not a directory", so an export path that does not exist yet passes the
// check.
bool is_directory(const std::string& path) {
  struct ::stat st;
  return os::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Every stat failure reads as absent, not just a missing file: a path below a directory that may
// not be searched gives false too.
bool exists(const std::string& path) {
  struct ::stat st;
  return os::stat(path, &st) == 0;
}

// The key manager of the repository: its manifest names the key's mode.
KeyManager key_manager(RepositoryRef& repo) {
  std::string cdata;
  try {
    cdata = repo.access->get(MANIFEST_ID());
  } catch (const Repository::ObjectNotFound&) {
    // Only the missing object is translated; other failures of the read, such as a lost
    // connection, pass through unchanged.
    throw NoManifestError();
  }
  // No key takes part here: the manager gets the manifest's payload still encrypted, so this step
  // works before anything has been unlocked.
  return KeyManager(repo.access, RepoObj::extract_crypted_data(cdata));
}

}  // namespace

int do_key_export(Archiver& self, Namespace& ns, CommandContext& ctx) {
  KeyManager manager = key_manager(repository_of(ctx));
  // The export calls below receive only a destination, so the blob has to be in the manager before
  // one of them runs.
  manager.load_keyblob();
  // Stays empty when PATH was not given and is handed on in that state; choosing a default output
  // is left to the manager.
  std::optional<std::string> path = ns.opt<std::string>("path");
  // With both --paper and --qr-html given, paper wins, because this branch returns before `qr` is
  // read.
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
  // The callback stored in this manager holds references to `self` and `ns`. That works because
  // the manager is local and ends before either of them does.
  KeyManager manager = key_manager(repository_of(ctx));
  // The repository was opened without a lock, so that a key file can be restored beside any
  // lock and from read-only storage; a key kept in the repository is written under its
  // exclusive lock, taken only once the backup has opened.
  manager.repository_writer = [&](const std::function<void(KeyRepository&)>& write) {
    // A copy of the command's own declaration with just the lock switched on, so the second
    // opening differs from the first in nothing else.
    RepositoryDecl locked = command_declaration("key import");
    locked.lock = true;
    // A separate context keeps the locked repository apart from the one the outer scope opened;
    // `write` must get the access object of this inner one.
    CommandContext inner;
    // The wrapped handler is built and called on the spot, so `write` runs inside the inner scope,
    // while the lock is held. The code returned by the lambda just satisfies the handler signature
    // and is not looked at.
    with_repository(locked, [&](Archiver&, Namespace&, CommandContext& c) {
      write(*repository_of(c).access);
      return EXIT_SUCCESS_;
    })(self, ns, inner);
  };
  std::optional<std::string> path = ns.opt<std::string>("path");
  if (ns.flag("paper")) {
    // The paper dialogue reads its lines from standard input, so a PATH would have no role; it is
    // refused rather than silently ignored.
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
  // "-" means standard input and skips the test. A file that really has this name can be given as
  // "./-".
  if (*path != "-" && !exists(*path)) {
    self.print_error("input file does not exist: %s", *path);
    return EXIT_ERROR;
  }
  manager.import_keyfile(*path);
  return EXIT_SUCCESS_;
}

// This handler neither writes the manifest nor commits: storing the key again is left to
// FlexiKey::change_passphrase.
int do_change_passphrase(Archiver&, Namespace&, CommandContext& ctx) {
  Key& key = *manifest_of(ctx).key;
  // A plaintext key has no passphrase to change, so the command stops before FlexiKey is asked to
  // do anything.
  if (key.is(PlaintextKey)) {
    std::cout << "This repository is not encrypted, cannot change the passphrase." << std::endl;
    return EXIT_ERROR;
  }
  FlexiKey::change_passphrase(key);
  logger.info("Key updated");
  if (key.target) logger.info("Key location: %s", FlexiKey::target_text(key, *key.target));
  return EXIT_SUCCESS_;
}

// The order protects the key: store it at the new place, write and commit the manifest, commit the
// cache, and only then remove the old copy. A stop anywhere before the removal leaves the old copy
// where it was; at worst there are two copies, never none.
int do_change_location(Archiver&, Namespace& ns, CommandContext& ctx) {
  Manifest& manifest = manifest_of(ctx);
  Key& key = *manifest.key;
  if (key.is(PlaintextKey)) {
    std::cout << "This repository is not encrypted, cannot change the key location." << std::endl;
    return EXIT_ERROR;
  }
  const std::string want = ns.get<std::string>("key_mode");
  const KeyClass* new_cls = nullptr;
  // Example: "keyfile" with a key of class AESOCBRepoKey matches the first pair and picks
  // AESOCBKeyfileKey. "repokey" with the same key matches neither test, since the key is already
  // there, and `new_cls` stays null.
  for (const auto& [repo_cls, file_cls] : storage_pairs()) {
    if (want == "keyfile" && key.is(*repo_cls)) new_cls = file_cls;
    if (want == "repokey" && key.is(*file_cls)) new_cls = repo_cls;
  }
  // Null covers two cases, a key already at the wanted place and a class without a pair. Nothing
  // has been changed yet, hence a warning code and not an error.
  if (!new_cls) {
    std::cout << "Change not needed or not supported." << std::endl;
    return EXIT_WARNING;
  }
  // Both optionals are dereferenced below, so they are checked while the key is still untouched.
  ZELK_CHECK(key.target.has_value() && key.passphrase.has_value(), "a loaded key knows its place and passphrase");
  // Class and target are noted before the change, because both the rollback in the catch block and
  // the final removal need the old values.
  const KeyClass& old_cls = key.cls();
  const std::string old_target = *key.target;
  // The encryption algorithm of the blob is carried over to the new place; a key that records none
  // is saved with KEY_ALGORITHM_ARGON2.
  const std::string algorithm =
      key.encrypted_key_algorithm.empty() ? std::string(KEY_ALGORITHM_ARGON2) : key.encrypted_key_algorithm;
  // The same key object takes the new class: material, session id and cipher (with its
  // counter) are moved, never copied, so no counter restarts under the same session key.
  key.change_class(*new_cls);
  // Declared outside the try block because the final message needs it after a successful save.
  std::string new_target;
  try {
    // Asked after change_class, so that the target is chosen for the new kind of storage and not
    // for the old one.
    new_target = FlexiKey::get_new_target(key, {});
    // An existing key file at the new place ends the command before the manifest is touched.
    FlexiKey::save(key, new_target, *key.passphrase, algorithm, true);
  } catch (...) {
    // Class and target go back together, so the key object again describes the copy that is still
    // stored; the manifest has not been written at this point.
    key.change_class(old_cls);
    key.target = old_target;
    throw;
  }
  // The manifest names the key's mode, so it has to be written again under the new class. Without
  // this the next opening would look for the key in the old kind of place.
  manifest.write();
  repository_of(ctx).access->commit(false);
  ChunkCache& cache = cache_of(ctx);
  // A LocalCache gets a transaction before its commit, but a running one is kept and not begun
  // twice. Other cache kinds are committed directly.
  if (auto* local = dynamic_cast<LocalCache*>(&cache); local && !local->txn_active) local->begin_txn();
  cache.commit();
  const std::string location = FlexiKey::target_text(key, new_target);
  if (ns.flag("keep")) {
    logger.info("Key copied to %s", location);
  } else {
    // `key` already has the new class, so the removal needs a second Key object of the old class.
    // It carries no key material from here, just the repository and its id, to go with the old
    // target.
    Key old(old_cls, key.repository);
    old.repository_id = key.repository_id;
    FlexiKey::remove(old, old_target);
    logger.info("Key moved to %s", location);
  }
  return EXIT_SUCCESS_;
}

// Each sub-command's full name, such as "key export", is used twice: for set_handler and to look
// up the declaration that tells with_repository how to open the repository. The two must stay
// equal when a command is renamed.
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
  // The destination is `qr`, not the option's own name; do_key_export reads the flag under that
  // short name.
  exp.add_argument({"--qr-html"}, Arg().dest("qr").store_true()
                                      .help("Create an html file suitable for printing and later type-in"));
  set_handler(exp, "key export", as_command(with_repository(command_declaration("key export"), do_key_export)));

  ArgumentParser& imp = subs.add_parser(
      "import", {"", "Import the repository key from backup", command_epilog(kImportEpilog), false,
                 "import repository key from backup", {&ctx.common_parser}});
  // Optional for the parser because --paper must go without it; do_key_import itself refuses a
  // missing PATH in the normal format.
  imp.add_argument({"path"}, Arg().metavar("PATH").nargs(argparse::Nargs::optional())
                                 .help("path to the backup ('-' to read from stdin)"));
  imp.add_argument({"--paper"}, Arg().dest("paper").store_true()
                                    .help("interactively import from a backup done with --paper"));
  set_handler(imp, "key import", as_command(with_repository(command_declaration("key import"), do_key_import)));

  ArgumentParser& cp = subs.add_parser(
      "change-passphrase", {"", "Change repository key file passphrase", command_epilog(kChangePassphraseEpilog), false,
                            "change repository passphrase", {&ctx.common_parser}});
  set_handler(cp, "key change-passphrase",
              as_command(with_repository(command_declaration("key change-passphrase"), do_change_passphrase)));

  ArgumentParser& cl = subs.add_parser(
      "change-location", {"", "Change repository key location", command_epilog(kChangeLocationEpilog), false,
                          "change key location", {&ctx.common_parser}});
  // The two choices are the exact strings do_change_location compares with, so a third location
  // needs a change there as well.
  cl.add_argument({"key_mode"}, Arg().metavar("KEY_LOCATION").choices({"repokey", "keyfile"})
                                    .help("select key location"));
  cl.add_argument({"--keep"}, Arg().dest("keep").store_true()
                                   .help("keep the key also at the current location (default: remove it)"));
  set_handler(cl, "key change-location",
              as_command(with_repository(command_declaration("key change-location"), do_change_location)));
}

}  // namespace zelk
