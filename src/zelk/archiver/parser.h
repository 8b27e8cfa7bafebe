// Assembly of the program's command line: the common options at their three levels
// (after the program name, a command group and the final command) and their merging,
// the shared exclusion and archive-filter option groups, the command-group parser
// builders, and the checks and placeholder expansion that follow parsing.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zelk/archiver/argparse.h"

namespace zelk {

class Archiver;

// A command handler: receives the program object and the merged parsed arguments.
using CommandFunc = std::function<int(Archiver&, argparse::Namespace&)>;

// The function through which option definitions add one option.
using AddFn = std::function<argparse::ActionPtr(const std::vector<std::string>&, argparse::Arg)>;

// Defines the common options (the same definitions at every level).
void define_common_options(const AddFn& add);

// Defines the common options at each level and merges them after parsing.
class CommonOptions {
 public:
  CommonOptions(std::function<void(const AddFn&)> define, std::vector<std::string> suffixes);
  // Adds the group "Common options" at the level `suffix`; the main level alone
  // (`provide_defaults`) keeps the real defaults, the others get the "not given" marker.
  void add_common_group(argparse::ArgumentParser& parser, const std::string& suffix, bool provide_defaults);
  // Merges the levels: single values from main to sub (a higher level wins), lists
  // concatenated in level order; the suffixed entries are removed.
  void resolve(argparse::Namespace& ns) const;

 private:
  std::function<void(const AddFn&)> define_;
  std::vector<std::string> suffixes_;
  std::map<std::string, std::set<std::string>> single_;  // suffix -> destinations
  std::set<std::string> lists_;
};

// The "Exclusion options" group of commands that select files.
argparse::ArgumentContainer define_exclusion_group(argparse::ArgumentParser& parser, bool tag_files = false,
                                                   bool strip_components = false);
void define_exclude_and_patterns(const AddFn& add, bool tag_files = false, bool strip_components = false);
// The "Archive filters" group of commands that select archives.
argparse::ArgumentContainer define_archive_filters_group(argparse::ArgumentParser& parser, bool sort_by = true,
                                                         bool first_last = true, bool oldest_newest = true,
                                                         bool older_newer = true);
// `--other-repo SRC_REPOSITORY` (default ZELK_OTHER_REPO) with that help text.
void define_other_repo_option(argparse::ArgumentParser& parser, const std::string& help);

// What a command group's parser builder gets.
struct ParserBuildContext {
  argparse::ArgumentParser& main;             // the program's parser (the help command needs it)
  argparse::SubParsers& subparsers;           // the command collection
  const argparse::ArgumentParser& common_parser;      // sub-level parent: final commands
  const argparse::ArgumentParser& mid_common_parser;  // mid-level parent: benchmark, debug, key
};
using ParserBuilder = std::function<void(ParserBuildContext&)>;

// A command parser with the sub-level common options and no automatic help.
argparse::ArgumentParser& add_command_parser(ParserBuildContext& ctx, const std::string& name,
                                             argparse::ParserOptions opts);
// A command epilog for ParserOptions::epilog: prepared by process_epilog, rendered
// only when the help is shown.
std::function<std::string()> command_epilog(std::string_view text);
// Sets the handler of a parser: `func` and the command's name `func_name`
// ("create", "key export") that the checks and the framework look at.
void set_handler(argparse::ArgumentParser& parser, const std::string& name, CommandFunc handler);
// Sets the fallback of a command group: prints the group's help.
void set_group_fallback(argparse::ArgumentParser& group_parser);

// The command-group parser builders in the order of the main help's command list.
// Each later command group adds its `build_parser_<group>` here.
std::vector<std::pair<std::string, ParserBuilder>> parser_builders();

// The assembled parser and what parsing needs from the assembly.
struct ParserSet {
  std::shared_ptr<argparse::ArgumentParser> main;
  std::shared_ptr<argparse::ArgumentParser> common_parser;
  std::shared_ptr<argparse::ArgumentParser> mid_common_parser;
  std::shared_ptr<CommonOptions> common_options;
  argparse::SubParsers* subparsers = nullptr;  // null under the name zelkfs
  // Top-level command name -> parser (the help command's table).
  std::vector<std::pair<std::string, argparse::ArgumentParser*>> commands() const;
};

// Builds the parser for program name `prog`; `extra` builders run after the built-in ones.
// `replaced`: built-in commands left out because an extra builder defines them (test programs).
ParserSet build_parser(const std::string& prog, const std::vector<ParserBuilder>& extra = {},
                       const std::set<std::string>& replaced = {});

// Parses the arguments after the program name with `parsers`: empty means "-h";
// merges the common options, runs the checks, applies --timestamp and expands
// placeholders in name, other_name, newname, match_archives and comment.
// Throws argparse::ParserExit (help, version, usage errors) or Error (bypass refusal).
argparse::Namespace parse_command_line(const ParserSet& parsers, const std::vector<std::string>& args);

// The handler a parsed command line selects: func, else fallback_func, else fallback2_func.
CommandFunc get_func(const argparse::Namespace& ns);

// The commands that accept --bypass-lock.
const std::set<std::string>& bypass_lock_commands();

// The program name for the parser: the base name of argv[0].
std::string prog_name(const std::string& argv0);

// A refused forced command (SSH_ORIGINAL_COMMAND): exit code 2.
ZELK_ERROR_KIND(ForcedCommandRefused, Error, "ForcedCommandRefused", "{}", false);

// Words of a text split by POSIX shell rules (quotes, backslashes). Throws ValueError
// ("No closing quotation", "No escaped character") for an unparsable text.
std::vector<std::string> shell_split(std::string_view text);

// A forced `serve` command (`forced` is its parsed line) meets the client's command line
// in SSH_ORIGINAL_COMMAND: leading "NAME=value" words and the client's program name are
// dropped and the rest parsed. From a client `serve` line only lock_wait, log_level and
// debug_topics are taken over, and only when the client gave them. Any other command,
// help or version requests, or an unparsable text throw ForcedCommandRefused.
void merge_forced_serve(const std::function<ParserSet()>& make_parsers, argparse::Namespace& forced,
                        const std::string& ssh_original_command);

}  // namespace zelk
