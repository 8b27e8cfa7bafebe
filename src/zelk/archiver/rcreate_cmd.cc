/*
 * Creates the key, manifest and cache of a repository that is already open when the handler
 * starts, and registers the command line for it. Control comes from the parser through the
 * repository wrappers into do_rcreate, which makes the key first, because the manifest is built on
 * it, then writes and commits the manifest and opens the cache from it. Once key creation has
 * begun, a failure in these steps goes through destroy_new_repository before it is raised again,
 * so a failed run ends with the new repository removed. The lock of a local repository is released
 * inside that guarded part too.
 */
#include "zelk/archiver/rcreate_cmd.h"

#include "zelk/remote.h"

#include <cstdlib>
#include <filesystem>

#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/key.h"
#include "zelk/crypto/tam.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/logger.h"
#include "zelk/manifest.h"
#include "zelk/platform/base.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;
using argparse::TypeFn;

namespace {

LazyLogger logger = create_logger("zelk.archiver");

// The mode table in this text is written by hand, while the accepted values come from
// key_argument_names() in build_parser_rcreate. A change to the modes has to be made here as well,
// or the help and the parser disagree.
const char* const kEpilog = R"(
This command creates a new, empty repository. A repository is a filesystem
directory containing the deduplicated data from zero or more archives.

Encryption mode TLDR
++++++++++++++++++++

The encryption mode can only be configured when creating a new repository - you
can neither configure it on a per-archive basis nor change the mode of an
existing repository. This example will likely NOT give optimum performance on
your machine (performance tips will come below)::

    zelk rcreate --encryption repokey-aes-ocb

Zelk will:

1. Ask you to come up with a passphrase.
2. Create a zelk key (which contains some random secrets).
3. Encrypt the key with your passphrase.
4. Store the encrypted zelk key inside the repository directory (in the repo config).
   This is why it is essential to use a secure passphrase.
5. Encrypt and sign your backups to prevent anyone from reading or forging them
   unless they have the key and know the passphrase. Make sure to keep a backup of
   your key **outside** the repository - do not lock yourself out by
   "leaving your keys inside your car" (see ``zelk key export``).
6. Always store the key together with the passphrase in a safe place.

Picking a passphrase
++++++++++++++++++++

Make sure you use a good passphrase. Not too short, not too simple. The real
encryption / decryption key is encrypted with / locked by your passphrase.
If an attacker gets your key, he can't unlock and use it without knowing the
passphrase.

Be careful with special or non-ascii characters in your passphrase: the
passphrase is used as UTF-8 bytes, so the same characters must give the same
bytes wherever you type them.

You can set the environment variable ``ZELK_PASSPHRASE`` (or ``ZELK_NEW_PASSPHRASE``
when creating a repository) to avoid the prompts, for example in scripts.

Choosing an encryption mode
+++++++++++++++++++++++++++

Depending on your hardware, hashing and crypto performance may vary widely.
The easiest way to find out about what's fastest is to run ``zelk benchmark cpu``.

`repokey` modes: if you want ease-of-use and "passphrase" security is good enough -
the key will be stored in the repository (in ``repo_dir/config``).

`keyfile` modes: if you want "passphrase and having-the-key" security -
the key will be stored in your home directory (in ``~/.config/zelk/keys``).

The following table is roughly sorted in order of preference, the better ones are
in the upper part of the table, in the lower part is the old and/or unsafe(r) stuff::

    Mode (K = keyfile or repokey)   ID-Hash       Encryption      Authentication
    K-blake2-chacha20-poly1305      BLAKE2b       CHACHA20        POLY1305
    K-chacha20-poly1305             HMAC-SHA-256  CHACHA20        POLY1305
    K-blake2-aes-ocb                BLAKE2b       AES256-OCB      AES256-OCB
    K-aes-ocb                       HMAC-SHA-256  AES256-OCB      AES256-OCB
    authenticated-blake2            BLAKE2b       none            BLAKE2b
    authenticated                   HMAC-SHA-256  none            HMAC-SHA256
    none                            SHA-256       none            none

`none` mode uses no encryption and no authentication. You're advised NOT to use this
mode as it would expose you to all sorts of issues (DoS, confidentiality, tampering, ...)
in case of malicious activity in the repository.

If you do **not** want to encrypt the contents of your backups, but still want to detect
malicious tampering use an `authenticated` mode. It's like `repokey` minus encryption.

Creating a related repository
+++++++++++++++++++++++++++++

You can use ``zelk rcreate --other-repo ORIG_REPO ...`` to create a related repository
that uses the same secret key material as the given other/original repository.

By default, only the ID key and chunker secret will be the same (these are important
for deduplication) and the AE crypto keys will be newly generated random keys.

Optionally, if you use ``--copy-crypt-key`` you can also keep the same AE crypto keys
(used for authenticated encryption). Might be desired e.g. if you want to have less
keys to manage.

Creating related repositories is useful e.g. if you want to use ``zelk transfer`` later.
)";

// Removes a repository this run created, also in append-only mode: nothing in it
// was committed, so there is nothing that mode could protect.
void destroy_new_repository(RepositoryRef& repo) {
  if (repo.remote) {
    // Made by this command through a server that opened it for creation (never append-only).
    repo.remote->destroy();
    return;
  }
  // With neither a remote nor a local repository set there is nothing to remove, and the call does
  // nothing.
  if (repo.local) repo.local->destroy_created();
}

}  // namespace

int do_rcreate(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  logger.info("Initializing repository at \"%s\"", repo.canonical_location);
  // Stays null without another repository; key_creator is then called with no key to take material
  // from.
  const Key* other_key = nullptr;
  if (ctx.other_manifest.has_value()) {
    Manifest& other = other_manifest_of(ctx);
    // Set on the other repository's key before key_creator receives that key, because the choice
    // travels as a field of the key and not as an argument of its own.
    other.key->copy_crypt_key = ns.flag("copy_crypt_key");
    other_key = other.key.get();
  }
  KeyCreateArgs args;
  args.encryption = ns.get<std::string>("encryption");
  std::shared_ptr<Key> key;
  try {
    key = key_creator(repo.access, args, other_key);
  } catch (...) {
    // No passphrase (end of input, Ctrl-C) or any other failure: leave nothing behind, and
    // let the failure end the run as it does everywhere else.
    destroy_new_repository(repo);
    // The bare throw passes on the same exception object, so callers still see its original type.
    throw;
  }
  // Any failure from here on (a full disk, say) leaves no half-made repository behind.
  try {
    // The order matters: the manifest needs the finished key, has to be written before the commit
    // to be part of it, and is what the cache is opened from below.
    Manifest manifest(key, repo.access);
    manifest.write();
    repo.access->commit(false);

    Cache::Options co;
    co.warn_if_unencrypted = false;
    // An unset wait stays nullopt instead of becoming 0, so "not given" remains distinct from a
    // wait of zero seconds.
    co.lock_wait = self.lock_wait ? std::optional<double>(*self.lock_wait) : std::nullopt;
    co.iec = ns.flag("iec");
    // The cache is opened and closed at once, as nothing here uses it further. Being inside the
    // try block, a failure to set it up also removes the new repository.
    Cache::open(manifest, co)->close();

    // The marker's path is derived from the repository id, so each id gets its own. Its directory
    // may not exist yet and is made first. Nothing is written between opening and commit(): the
    // presence of the file is the whole message.
    if (key->tam_required) {
      std::string marker = tam_required_file(repo.access->repository_id());
      ensure_dir(std::filesystem::path(marker).parent_path().string());
      platform::SaveFile f(marker, true);
      f.commit();
    }
    // Every key type except PlaintextKey gets this reminder, so it also appears for modes that
    // authenticate without encrypting. It is logged before the lock is released, so a failure in
    // close() can still follow it.
    if (!key->is(PlaintextKey)) {
      logger.warning(
          "\n"
          "IMPORTANT: you will need both KEY AND PASSPHRASE to access this repo!\n"
          "If you used a repokey mode, the key is stored in the repo, but you should back it up separately.\n"
          "Use \"zelk key export\" to export the key, optionally in printable format.\n"
          "Write down the passphrase. Store both at safe place(s).\n");
    }
    // Released here, so that a lock that cannot be released (its roster not rewritten on
    // a full disk) also takes the new repository away again.
    if (repo.local) repo.local->close();
  } catch (const Repository::IndexNotWritten& e) {
    // Committed or not, the repository is gone again: the failure is what counts.
    destroy_new_repository(repo);
    // Raised anew as a plain Error, so that later handlers treat it as an ordinary failure and not
    // as IndexNotWritten. It carries the first argument of the original, or its message when there
    // are no arguments. This handler has to stand before the catch-all, which must come last.
    throw Error(e.args().empty() ? Value(e.get_message()) : e.args()[0]);
  } catch (...) {
    // Also reached after a successful commit, for example when the cache or the marker cannot be
    // written; the repository is removed then as well.
    destroy_new_repository(repo);
    throw;
  }
  // Hands back the code held by the archiver instead of a fixed 0, so a code already set there
  // during the run is kept.
  return self.exit_code;
}

void build_parser_rcreate(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "rcreate",
      {"", "Create a new, empty repository", command_epilog(kEpilog), false, "create a new, empty repository", {}});
  define_other_repo_option(p, "reuse the key material from the other repository");
  // The names arrive as string views and are copied into strings, the element type of the list
  // given to choices().
  std::vector<std::string> modes;
  for (std::string_view m : key_argument_names()) modes.emplace_back(m);
  // Being required and limited to choices, a missing or unknown mode is refused while parsing, so
  // do_rcreate can read "encryption" without a check.
  p.add_argument({"-e", "--encryption"}, Arg().metavar("MODE").dest("encryption").required().choices(modes)
                                             .help("select encryption key mode (required)"));
  p.add_argument({"--append-only"}, Arg().dest("append_only").store_true()
                                        .help("create an append-only mode repository. Note that this only affects "
                                              "the low level structure of the repository, and running delete or "
                                              "prune will still be allowed."));
  // The lambda wraps the parsed quota in std::any, the form the parser's type functions return.
  // The namespace therefore holds the converted value, not the text the user typed.
  p.add_argument({"--storage-quota"},
                 Arg().metavar("QUOTA").dest("storage_quota")
                     .type({"parse_storage_quota", [](const std::string& s) -> std::any { return parse_storage_quota(s); }})
                     .help("Set storage quota of the new repository (e.g. 5G, 1.5T). Default: no quota."));
  p.add_argument({"--make-parent-dirs"}, Arg().dest("make_parent_dirs").store_true()
                                             .help("create the parent directories of the repository directory, if "
                                                   "they are missing."));
  // do_rcreate looks at this flag only when another repository was given; without one it changes
  // nothing there.
  p.add_argument({"--copy-crypt-key"}, Arg().dest("copy_crypt_key").store_true()
                                           .help("copy the crypt_key (used for authenticated encryption) from the "
                                                 "key of the other repo (default: new random key)."));
  // Asking for the manifest is what lets do_rcreate reach the other key through other_manifest_of.
  // Only READ compatibility is requested, since that repository serves as a source of key material
  // and is not written by the handler.
  OtherRepositoryDecl other;
  other.manifest = true;
  other.compatibility = std::vector<CompatOperation>{CompatOperation::READ};
  // do_rcreate is the innermost of the nested wrappers, so it finds both the new repository and,
  // if given, the other manifest in ctx.
  set_handler(p, "rcreate",
              as_command(with_repository(command_declaration("rcreate"), with_other_repository(other, do_rcreate))));
}

}  // namespace zelk
