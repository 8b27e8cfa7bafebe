/*
 * Holds the four help topics as raw string constants and finds the text that the `help` command
 * prints. A request passes from the registered handler to `print_help_for`, which tries the main
 * help, then the topics, then the commands, and ends in a usage error if nothing matches. Topic
 * texts are rendered from their markup when printed, while command help comes from the parsers
 * themselves. The handler collects the commands when it runs, so the order in which commands are
 * registered does not matter.
 */
#include "zelk/archiver/help_cmd.h"

#include <algorithm>
#include <iostream>

#include "zelk/archiver/archiver.h"
#include "zelk/helpers/nanorst.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kPatterns = R"(
The path patterns of ``--exclude``, ``--exclude-from``, ``--pattern`` and
``--patterns-from`` (and of the PATH arguments of commands that read archives,
such as ``extract``) decide for every path whether it is taken or left out.

Paths are matched relative to the recursion root and without a leading slash:
for ``zelk create /home/user`` the path of a file is ``home/user/file``, so a
pattern has to be written as ``home/user/file``, not ``/home/user/file``
(a leading slash in a pattern is removed as well).

A pattern may start with a style selector of two characters and a colon. The
default style is ``fm:`` for ``--exclude`` and ``--exclude-from``, and ``sh:``
for ``--pattern`` and ``--patterns-from``. PATH arguments default to ``pp:``.

Fnmatch, selector ``fm:``
    ``*`` matches any run of characters, ``?`` any single character,
    ``[...]`` any character of the set (``[!...]`` any character not in it).
    No character treats the path separator specially; a special character is
    matched literally by putting it into a set, as in ``[?]``. The pattern
    must match the whole path or a leading part of it that ends at a path
    separator: ``home/user`` matches that directory and everything below it,
    ``home/user/`` only what is below it, and ``*.o`` every path one of whose
    components ends in ``.o`` together with everything below it.

Shell-style patterns, selector ``sh:``
    Like fnmatch, but ``*`` does not cross a path separator, and ``**/``
    matches zero or more whole directory levels.

Regular expressions, selector ``re:``
    The expression is searched for anywhere in the path; use ``^`` and ``$``
    to anchor it. Perl-like syntax with groups, alternation, repetition and
    inline flags such as ``(?i)`` is accepted.

Path prefix, selector ``pp:``
    Matches the path itself and everything below it: ``pp:home/user``.

Path full-match, selector ``pf:``
    Matches exactly the given path and nothing else. Such patterns are looked
    up in a table, so very many of them cost little; they are consulted before
    all other patterns.

Exclusion files (``--exclude-from``) hold one pattern per line; blank lines and
lines starting with ``#`` are ignored after leading and trailing white space has
been removed.

Pattern files (``--patterns-from``) hold one command per line, with the same
treatment of blank and comment lines. The first character of a line selects the
command:

- ``R`` a recursion root (a path to back up), for example ``R /home``
- ``P`` the default style for the following lines of this file, for example ``P fm``
- ``-`` exclude the matching paths, but still recurse into excluded directories
- ``!`` exclude the matching paths and do not recurse into excluded directories
- ``+`` include the matching paths

The first matching pattern decides about a path; later patterns are not
consulted. All pattern sources (each ``--exclude``, ``--exclude-from``,
``--pattern`` and ``--patterns-from``) form one list in the order in which they
stand on the command line; the contents of a file go in at the position of its
option. Every ``--exclude`` pattern excludes without recursing.

.. warning:: Patterns from untrusted sources can make matching very slow.

Examples::

    # Exclude '/home/user/file.o' but not '/home/user/file.odt':
    $ zelk create -e '*.o' archive /

    # Exclude '/home/user/junk' and '/home/user/subdir/junk' but
    # not '/home/user/importantjunk' or '/etc/junk':
    $ zelk create -e 'home/*/junk' archive /

    # Exclude the contents of '/home/user/cache' but not the directory itself:
    $ zelk create -e home/user/cache/ archive /

    # The file '/home/user/cache/important' is *not* backed up:
    $ zelk create -e home/user/cache/ archive / /home/user/cache/important

    # The contents of directories in '/home' are not backed up when their name
    # ends in '.tmp'
    $ zelk create --exclude 're:^home/[^/]+\.tmp/' archive /

    # Load exclusions from file
    $ cat >exclude.txt <<EOF
    # Comment line
    home/*/junk
    *.tmp
    fm:aa:something/*
    re:^home/[^/]+\.tmp/
    sh:home/*/.thumbnails
    # Example with spaces, no need to escape as it is processed by zelk
    some file with spaces.txt
    EOF
    $ zelk create --exclude-from exclude.txt archive /

    # A pattern file: back up /home, but neither the junk of its users
    # nor their pictures, except the good ones
    $ cat >patterns.lst <<EOF
    R /home
    + home/*/pics/good
    - home/*/pics
    ! home/*/junk
    EOF
    $ zelk create --patterns-from patterns.lst archive
)";

// The default here is an identical match, unlike the path patterns, so a bare name with `*` in it
// selects just an archive of that literal name. The regular expression must cover the whole name:
// the example matches "pc1-home-user1-2022-09-05", but without its closing `.*` it would not,
// because "05" would be left over.
const char* const kMatchArchives = R"(
The ``-a`` / ``--match-archives`` option selects archives by their names. The
pattern may start with a style selector of two characters and a colon:

Identical match, selector ``id:`` (the default)
    The archive name must equal the text. Any other prefix is part of the name.

Shell-style patterns, selector ``sh:``
    ``*`` matches any run of characters other than the path separator, ``?``
    any single character, ``[...]`` any character of the set.

Regular expressions, selector ``re:``
    The expression is matched against the whole archive name.

Examples::

    # id: style
    zelk delete -a id:archive-with-crap
    zelk delete -a archive-with-crap  # same, id: is the default

    # sh: style
    zelk delete -a 'sh:home-kenny-*'

    # re: style
    zelk delete -a 're:pc[123]-home-(user1|user2)-2022-09-.*'
)";

// The braces and percent signs are plain text here: the topic goes through the markup renderer and
// not through placeholder replacement or a printf-style call, so `{now}` and `%%` must be written
// exactly as the user should see them.
const char* const kPlaceholders = R"(
Repository locations (``--repo``), archive names, ``-a`` / ``--match-archives``,
``--comment`` and ``--remote-path`` may hold placeholders, which are replaced when
the command runs:

{hostname}
    The (short) host name of the machine.

{fqdn}
    The full host name of the machine.

{reverse-fqdn}
    The full host name of the machine in reverse domain name notation.

{now}
    The current local date and time, by default in ISO format. A strftime
    format may follow after a colon, as in {now:%Y-%m-%d_%H:%M:%S}

{utcnow}
    The current UTC date and time, by default in ISO format. A strftime
    format may follow after a colon, as in {utcnow:%Y-%m-%d_%H:%M:%S}

{user}
    The user name (or id, if there is no name) of the user running zelk.

{pid}
    The current process id.

{zelkversion}
    The version of zelk, for example 2.0.0b5

{zelkmajor}
    The major version of zelk, for example 2

{zelkminor}
    The major and minor version of zelk, for example 2.0

{zelkpatch}
    The major, minor and patch version of zelk, for example 2.0.0

A literal brace is written doubled: ``{{`` and ``}}``.

If you use the placeholders in a configuration file of a service manager that
itself expands the percent sign (systemd does, for example), write every percent
sign doubled ("%%").

Examples::

    zelk create '{hostname}-{user}-{utcnow}' data
    zelk create '{hostname}-{now:%Y-%m-%d_%H:%M:%S}' ~
    zelk prune -a 'sh:{hostname}-*' --keep-daily 7
)";

const char* const kCompression = R"(
Compression is set per chunk: the compression of a chunk is decided when the
chunk is stored for the first time, and chunks that are already in the
repository keep theirs.

The default is lz4. The compression specifiers:

none
    Do not compress.

lz4
    Very high speed, very low compression. (default)

zstd[,L]
    Modern compression from low to high speed and ratio; level L from 1 to
    22, default 3.

zlib[,L]
    Medium speed and compression; level L from 0 to 9, default 6.

lzma[,L]
    Low speed, high compression; level L from 0 to 9, default 6. Levels above
    6 are pointless: they cost much more time and give no better compression.

auto,C[,L]
    Uses a fast heuristic to guess whether a chunk is compressible: if it
    is, it is compressed with C[,L]; if not, it is stored uncompressed.

obfuscate,SPEC,C[,L]
    Hides the true size of the data by making the compressed size vary:
    SPEC 1 to 6 adds random padding relative to the compressed size (the
    higher SPEC, the more padding there may be); SPEC 110 to 123 adds random
    padding of up to 2 to the power of (SPEC - 100) bytes. C[,L] is the
    compression applied before.

Examples, each backing up the directory data as a new archive of the
repository that ``--repo`` or ZELK_REPO names::

    zelk create --compression lz4 data-lz4 data
    zelk create --compression zstd data-zstd data
    zelk create --compression zstd,10 data-zstd10 data
    zelk create --compression zlib data-zlib data
    zelk create --compression zlib,1 data-zlib1 data
    zelk create --compression auto,lzma,6 data-auto-lzma6 data
    zelk create --compression obfuscate,110,none data-padded data
    zelk create --compression obfuscate,3,auto,zstd,10 data-obfuscated data
)";

// Takes the vector by value, so sorting leaves the caller's order alone. The order is by bytes,
// which puts upper case before lower case; {"b", "a"} gives "a, b" and an empty vector gives an
// empty string.
std::string join_sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string s;
  // The separator goes in front of each element but the first, so none is left over at the end.
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
  return s;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. A new topic added here is found by `print_help_for` and listed in its error message
// without further changes.
const std::vector<std::pair<std::string, std::string>>& help_topics() {
  // `substr(1)` drops the line feed that follows the opening of each raw string. It removes
  // whatever character stands there, so a text that began on the opening line would lose its first
  // letter.
  static const std::vector<std::pair<std::string, std::string>> topics = {
      {"patterns", std::string(kPatterns).substr(1)},
      {"match-archives", std::string(kMatchArchives).substr(1)},
      {"placeholders", std::string(kPlaceholders).substr(1)},
      {"compression", std::string(kCompression).substr(1)},
  };
  return topics;
}

int do_subcommand_help(const ArgumentParser& parser) {
  std::cout << parser.format_help();
  // Pushes the text out at once, so it cannot end up behind output written later through another
  // stream.
  std::cout.flush();
  return 0;
}

// The main parser has the same type as a command's parser, so the same code serves both and the
// text depends just on the object passed in.
int do_maincommand_help(const ArgumentParser& parser) { return do_subcommand_help(parser); }

// Looks the topic up in a fixed order, and each hit prints, flushes and returns. Names are
// compared exactly, including case. The two flags affect command help alone; for the main help and
// for topics they are ignored.
void print_help_for(const ArgumentParser& main, const std::vector<std::pair<std::string, ArgumentParser*>>& commands,
                    const std::string& topic, bool epilog_only, bool usage_only) {
  // An empty topic stands for "none given", so it is handled before the lookups and never reaches
  // the error at the end.
  if (topic.empty()) {
    std::cout << main.format_help();
    std::cout.flush();
    return;
  }
  // Topics come before commands, so a topic would hide a command of the same name.
  for (const auto& [name, text] : help_topics())
    if (name == topic) {
      // The markup is rendered anew for each request, and the rendered object is a temporary that
      // lasts until the end of this statement, so its text has to be written out here.
      std::cout << rst_to_terminal(text)->str() << "\n";
      std::cout.flush();
      return;
    }
  for (const auto& [name, parser] : commands)
    if (name == topic) {
      // If both flags are given, `--epilog-only` wins. Otherwise the argument is true for the full
      // help and false with `--usage-only`.
      if (epilog_only) std::cout << parser->epilog() << "\n";
      else std::cout << parser->format_help(!usage_only);
      std::cout.flush();
      return;
    }
  // Reached when neither list knows the name. The known names are gathered here because no
  // successful lookup needs them.
  std::vector<std::string> names, topics;
  for (const auto& c : commands) names.push_back(c.first);
  for (const auto& t : help_topics()) topics.push_back(t.first);
  // Both lists are sorted for reading, so the topics appear as "compression, match-archives,
  // patterns, placeholders" and not in table order. The error is raised on the main parser, since
  // the name may belong to no command whose parser could report it.
  main.error("No help available on " + topic + ".\nTry one of the following:\n    Commands: " + join_sorted(names) +
             "\n    Topics: " + join_sorted(topics));
}

// Adds the command with two switches and an optional topic. The `dest` names are the keys under
// which the handler reads the values, so they must be changed in both places together.
void build_parser_help(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(ctx, "help", {"", "Extra help", {}, false, "Extra help", {}});
  p.add_argument({"--epilog-only"}, Arg().dest("epilog_only").store_true());
  p.add_argument({"--usage-only"}, Arg().dest("usage_only").store_true());
  // The argument is optional, so plain `help` parses without an error; the handler turns the
  // missing value into the empty topic that selects the main help.
  p.add_argument({"topic"}, Arg().nargs(argparse::Nargs::optional()).metavar("TOPIC")
                                .help("additional help on TOPIC"));
  // The handler runs after this function has returned, so it captures copies of these two pointers
  // instead of the local reference `ctx`. The main parser and the subparser set must still exist
  // when the command is executed.
  ArgumentParser* main = &ctx.main;
  argparse::SubParsers* subs = &ctx.subparsers;
  set_handler(p, "help", [main, subs](Archiver& self, Namespace& ns) {
    std::vector<std::pair<std::string, ArgumentParser*>> commands;
    // Reading the set at run time also picks up commands registered after `help`. The raw pointers
    // are borrowed: the set keeps ownership, and the list lasts just for this call.
    for (const auto& [name, parser] : subs->parsers()) commands.emplace_back(name, parser.get());
    print_help_for(*main, commands, ns.opt<std::string>("topic").value_or(""), ns.flag("epilog_only"),
                   ns.flag("usage_only"));
    // Returns the exit code the archiver already holds instead of a fixed 0. An unknown topic does
    // not get this far, because the parser error leaves by an exception.
    return self.exit_code;
  });
}

}  // namespace zelk
