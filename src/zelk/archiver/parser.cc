/*
 * Builds the command-line parsers and turns an argument list into one checked Namespace.
 * build_parser creates the main parser and the parents that carry the common options, then lets
 * the command builders add their subcommands. Common options may stand at several levels, so each
 * level stores them under its own suffixed key, and CommonOptions::resolve folds these into plain
 * keys after parsing. parse_command_line calls resolve first and then applies the rules that span
 * several options, while get_func picks the handler to run. merge_forced_serve reuses the same
 * path to read a client's command line and takes over only a few of its settings.
 */
#include "zelk/archiver/parser.h"

#include <cstdlib>
#include <iostream>

#include "zelk/archiver/benchmark_cmd.h"
#include "zelk/archiver/check_cmd.h"
#include "zelk/archiver/compact_cmd.h"
#include "zelk/archiver/config_cmd.h"
#include "zelk/archiver/create_cmd.h"
#include "zelk/archiver/debug_cmds.h"
#include "zelk/archiver/delete_cmd.h"
#include "zelk/archiver/diff_cmd.h"
#include "zelk/archiver/extract_cmd.h"
#include "zelk/archiver/help_cmd.h"
#include "zelk/archiver/info_cmd.h"
#include "zelk/archiver/key_cmds.h"
#include "zelk/archiver/list_cmd.h"
#include "zelk/archiver/lock_cmds.h"
#include "zelk/archiver/mount_cmds.h"
#include "zelk/archiver/prune_cmd.h"
#include "zelk/archiver/rcompress_cmd.h"
#include "zelk/archiver/rcreate_cmd.h"
#include "zelk/archiver/rdelete_cmd.h"
#include "zelk/archiver/recreate_cmd.h"
#include "zelk/archiver/rename_cmd.h"
#include "zelk/archiver/rinfo_cmd.h"
#include "zelk/archiver/rlist_cmd.h"
#include "zelk/archiver/serve_cmd.h"
#include "zelk/archiver/tar_cmds.h"
#include "zelk/archiver/transfer_cmd.h"
#include "zelk/constants.h"
#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/nanorst.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/time.h"
#include "zelk/patterns.h"

namespace zelk {

using argparse::ActionKind;
using argparse::ActionPtr;
using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;
using argparse::NotGiven;
using argparse::TypeFn;

namespace {

// The cast to unsigned char is required: toupper is undefined for negative values, which a plain
// char can hold.
std::string upper_dest(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Follows the usual argparse rule: the first long name wins, without its dashes and with inner
// dashes as underscores, so {"-p", "--dry-run"} gives "dry_run". Without a long name, the first
// name loses its one dash.
std::string derived_dest(const std::vector<std::string>& names) {
  std::string dest;
  for (const auto& n : names)
    if (n.starts_with("--")) {
      dest = n.substr(2);
      break;
    }
  if (dest.empty()) dest = names.at(0).substr(1);
  for (auto& c : dest)
    if (c == '-') c = '_';
  return dest;
}

// The name beside the function labels the type for the argument parser; the function does the
// conversion and may throw.
TypeFn location_type() {
  return {"location_validator", [](const std::string& s) -> std::any { return location_validator(s); }};
}

// The default of --repo: ZELK_REPO as text (so a bad value is reported like a bad
// option value), or an invalid location when it is unset.
std::any repo_default() {
  const char* env = std::getenv("ZELK_REPO");
  if (env && *env) return std::string(env);
  return Location(std::string_view(), {}, false);
}

std::any lock_wait_default() {
  // A text default goes through the int parser: a ZELK_LOCK_WAIT that is not a
  // whole number ends the run as a usage error rather than a crash.
  const char* env = std::getenv("ZELK_LOCK_WAIT");
  // Unlike ZELK_REPO, a variable that is set but empty counts as given: the empty text goes to the
  // parser too.
  if (env) return std::string(env);
  return int64_t(1);
}

// --lock-wait: whole seconds, 0 or more; a wait longer than an int holds is as good as forever.
TypeFn lock_wait_type() {
  // A number above INT32_MAX is cut to 2147483647 instead of being refused. Negative numbers and
  // text that is no number end in an error.
  return {"int", [](const std::string& s) -> std::any {
            auto v = parse_int(s);
            if (!v) throw ValueError("invalid literal for int()");
            if (*v < 0) throw ArgumentTypeError("A non-negative number of seconds is required: " + s);
            return std::min<int64_t>(*v, INT32_MAX);
          }};
}

// Returns a copy, so callers append to it and then store it back with set. A missing key gives an
// empty list.
std::vector<std::any> any_list(Namespace& ns, const std::string& key) {
  if (ns.present(key)) return ns.get<std::vector<std::any>>(key);
  return {};
}

// Runs one PatternOptions step and appends what it produced to `patterns` and `paths`.
void apply_patterns(Namespace& ns, const std::function<void(PatternOptions&)>& step) {
  // The step fills a fresh object, and the namespace is touched only after it has succeeded, so a
  // failing step leaves no half-added patterns behind.
  PatternOptions po;
  try {
    step(po);
  } catch (const PatternError& e) {
    // Both handlers turn the failure into an ArgumentError, so that it is reported as a usage
    // error of the option and not as a crash of the command.
    throw argparse::ArgumentError{e.get_message()};
  } catch (const Error& e) {
    // A file that cannot be read: the OS message names it.
    std::string msg = !e.args().empty() && e.args()[0].is_str() ? e.args()[0].as_str() : e.get_message();
    throw argparse::ArgumentError{msg};
  }
  // Appending to the existing list keeps the order of the command line across the pattern options,
  // which matters where patterns are matched in sequence.
  auto patterns = any_list(ns, "patterns");
  for (auto& p : po.patterns) patterns.push_back(p);
  ns.set("patterns", patterns);
  // Pattern files and pattern lines can also name root paths. These go into the same list as the
  // positional PATH arguments.
  auto paths = any_list(ns, "paths");
  for (auto& p : po.paths) paths.push_back(p);
  ns.set("paths", paths);
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

}  // namespace

// ---- common options -------------------------------------------------------

void define_common_options(const AddFn& add) {
  // The function is only a description: CommonOptions calls it once per level with its own add
  // function, which renames destinations and adjusts defaults. Help is the one option here that
  // stores no value.
  add({"-h", "--help"}, Arg().action(ActionKind::Help).help("show this help message and exit"));
  // The log-level options all write one destination, so within a level the last one given wins.
  // They repeat the same default, so it does not matter which of them supplies it.
  add({"--critical"}, Arg().dest("log_level").store_const(std::string("critical")).default_value(std::string("warning"))
                          .help("work on log level CRITICAL"));
  add({"--error"}, Arg().dest("log_level").store_const(std::string("error")).default_value(std::string("warning"))
                       .help("work on log level ERROR"));
  add({"--warning"}, Arg().dest("log_level").store_const(std::string("warning")).default_value(std::string("warning"))
                         .help("work on log level WARNING (default)"));
  add({"--info", "-v", "--verbose"}, Arg().dest("log_level").store_const(std::string("info"))
                                         .default_value(std::string("warning")).help("work on log level INFO"));
  add({"--debug"}, Arg().dest("log_level").store_const(std::string("debug")).default_value(std::string("warning"))
                       .help("enable debug output, work on log level DEBUG"));
  add({"--debug-topic"}, Arg().metavar("TOPIC").dest("debug_topics").append().default_value(std::vector<std::any>{})
                             .help("enable TOPIC debugging (can be specified multiple times). The logger path is "
                                   "zelk.debug.<TOPIC> if TOPIC is not fully qualified."));
  add({"-p", "--progress"}, Arg().dest("progress").store_true().help("show progress information"));
  add({"--iec"}, Arg().dest("iec").store_true().help("format using IEC units (1KiB = 1024B)"));
  add({"--log-json"}, Arg().dest("log_json").store_true()
                          .help("Output one JSON object per log line instead of formatted text."));
  // The default is computed when the options are defined, so ZELK_LOCK_WAIT is read again each
  // time a level is built.
  add({"--lock-wait"}, Arg().metavar("SECONDS").dest("lock_wait").type(lock_wait_type())
                           .default_value(lock_wait_default())
                           .help("wait at most SECONDS for acquiring a repository/cache lock (default: %(default)s)."));
  // The default is suppressed, so on the main level "lock" does not exist unless the option was
  // given. parse_command_line relies on this when it asks whether the key is present.
  add({"--bypass-lock"}, Arg().dest("lock").store_false().default_suppressed()
                             .help("Bypass locking mechanism"));
  add({"--show-version"}, Arg().dest("show_version").store_true().help("show/log the zelk version"));
  add({"--show-rc"}, Arg().dest("show_rc").store_true().help("show/log the return code (rc)"));
  // The value is read as octal, and the default is therefore written as an octal literal: 0077
  // removes all rights of group and others.
  add({"--umask"}, Arg().metavar("M").dest("umask").type(argparse::octal_int()).default_value(int64_t(0077))
                       .help("set umask to M (local only, default: 0077)"));
  add({"--remote-path"}, Arg().metavar("PATH").dest("remote_path")
                             .help("use PATH as zelk executable on the remote (default: \"zelk\")"));
  add({"--upload-ratelimit"}, Arg().metavar("RATE").dest("upload_ratelimit").type(argparse::int_type())
                                  .help("set network upload rate limit in kiByte/s (default: 0=unlimited)"));
  add({"--upload-buffer"}, Arg().metavar("UPLOAD_BUFFER").dest("upload_buffer").type(argparse::int_type())
                               .help("set network upload buffer size in MiB. (default: 0=no buffer)"));
  add({"--debug-profile"}, Arg().metavar("FILE").dest("debug_profile")
                               .help("Write an execution profile of the command into FILE."));
  add({"--rsh"}, Arg().metavar("RSH").dest("rsh")
                     .help("Use this command to connect to the 'zelk serve' process (default: 'ssh')"));
  add({"-r", "--repo"}, Arg().metavar("REPO").dest("location").type(location_type()).default_value(repo_default())
                            .help("repository to use"));
}

// The order of the suffixes is the order of precedence in resolve: for single values a later
// suffix overrides an earlier one.
CommonOptions::CommonOptions(std::function<void(const AddFn&)> define, std::vector<std::string> suffixes)
    : define_(std::move(define)), suffixes_(std::move(suffixes)) {}

// Adds the common options to one parser under keys that end in the level's suffix, and records
// each plain name for resolve. With provide_defaults false, an option that was not used leaves a
// NotGiven marker, so a subcommand's default cannot overwrite a value given before the command
// name.
void CommonOptions::add_common_group(ArgumentParser& parser, const std::string& suffix, bool provide_defaults) {
  ZELK_CHECK(std::find(suffixes_.begin(), suffixes_.end(), suffix) != suffixes_.end(), "unknown level " + suffix);
  auto group = parser.add_argument_group("Common options");
  define_([&](const std::vector<std::string>& names, Arg spec) -> ActionPtr {
    // Help has no value to merge, and an option without a destination has no key, so both are
    // added as they are.
    if (spec.kind_ == ActionKind::Help || spec.dest_suppress_) return group.add_argument(names, std::move(spec));
    // resolve can merge plain stored values and appended lists only. Any other kind stops here,
    // when the parser is built.
    static const std::set<ActionKind> allowed = {ActionKind::Store, ActionKind::StoreConst, ActionKind::StoreTrue,
                                                 ActionKind::StoreFalse, ActionKind::Append};
    ZELK_CHECK(allowed.count(spec.kind_), "a common option of an unsupported kind");
    std::string dest = spec.dest_.value_or(derived_dest(names));
    bool is_list = spec.kind_ == ActionKind::Append;
    if (is_list) {
      // resolve joins the lists of the levels, so a default with entries would appear once for
      // each level.
      ZELK_CHECK(spec.default_given_ && std::any_cast<std::vector<std::any>>(&spec.default_) &&
                     std::any_cast<std::vector<std::any>>(spec.default_).empty(),
                 "a list option's default must be the empty list");
      lists_.insert(dest);
    } else {
      // Single values are recorded per suffix, since resolve walks them level by level; list names
      // need only one set.
      single_[suffix].insert(dest);
    }
    // Must be set before the suffix is added, or the help would show a placeholder such as
    // LOG_FILE_SUBCOMMAND.
    if (spec.metavar_.empty() && (spec.kind_ == ActionKind::Store || spec.kind_ == ActionKind::Append))
      spec.metavar_ = upper_dest(dest);
    spec.dest(dest + suffix);
    // Passed as a copy; the changes for the lower levels are made on the created action, through
    // the returned pointer.
    ActionPtr a = group.add_argument(names, spec);
    if (!provide_defaults) {
      // The help shows the main level's default; the value marks "not given here".
      a->spec.help_ = argparse::expand_help(*a, parser.prog());
      // Lists keep their empty default, because joining an empty list adds nothing. For a single
      // value the marker also replaces a suppressed default, so on these levels the key exists and
      // resolve has to filter it out.
      if (!is_list) {
        a->spec.default_ = NotGiven{};
        a->spec.default_given_ = true;
        a->spec.default_suppress_ = false;
      }
    }
    return a;
  });
}

// Folds the suffixed keys into plain ones and removes them. For "zelk --info create --debug",
// log_level_maincommand is "info" and log_level_subcommand is "debug"; the levels are visited in
// order, so log_level ends as "debug". Without --debug, the subcommand holds NotGiven and "info"
// stays.
void CommonOptions::resolve(Namespace& ns) const {
  for (const auto& suffix : suffixes_) {
    auto it = single_.find(suffix);
    if (it == single_.end()) continue;
    for (const auto& dest : it->second) {
      std::string key = dest + suffix;
      // A suppressed default leaves no key at all, and a level may not have taken part in this
      // parse; neither is an error.
      if (!ns.has(key)) continue;
      const std::any& v = ns.raw(key);
      // The marker is tested by type, so a real value equal to the default, such as an explicit
      // --warning after the command, still overrides an outer level.
      if (v.type() != typeid(NotGiven)) ns.set(dest, v);
      ns.erase(key);
    }
  }
  // Lists are joined and not overridden: topics given before the command name come first, then
  // those given after it.
  for (const auto& dest : lists_) {
    std::vector<std::any> all;
    for (const auto& suffix : suffixes_) {
      std::string key = dest + suffix;
      if (!ns.has(key)) continue;
      if (ns.present(key)) {
        const auto& l = ns.get<std::vector<std::any>>(key);
        all.insert(all.end(), l.begin(), l.end());
      }
      ns.erase(key);
    }
    // Set even when empty, so later code can read the list without asking whether it exists.
    ns.set(dest, all);
  }
}

// ---- shared option groups -------------------------------------------------

void define_exclude_and_patterns(const AddFn& add, bool tag_files, bool strip_components) {
  // The options in this first part all feed the one "patterns" list through custom actions, so
  // they may be mixed and keep their order. This one is parsed by its type function before the
  // action runs; the others arrive as text and are parsed by PatternOptions.
  add({"-e", "--exclude"},
      Arg().metavar("PATTERN").dest("patterns")
          .type({"parse_exclude_pattern", [](const std::string& s) -> std::any { return parse_exclude_pattern(s); }})
          .custom([](const ArgumentParser&, Namespace& ns, const std::any& v, const std::string&) {
            auto patterns = any_list(ns, "patterns");
            patterns.push_back(v);
            ns.set("patterns", patterns);
          })
          .help("exclude paths matching PATTERN"));
  add({"--exclude-from"}, Arg().metavar("EXCLUDEFILE").dest("patterns")
                              .custom([](const ArgumentParser&, Namespace& ns, const std::any& v, const std::string&) {
                                std::string file = std::any_cast<std::string>(v);
                                // The file is read while the arguments are being parsed, so an
                                // unreadable file ends the run before any command starts.
                                apply_patterns(ns, [&](PatternOptions& po) { po.add_exclude_file(file); });
                              })
                              .help("read exclude patterns from EXCLUDEFILE, one per line"));
  add({"--pattern"}, Arg().metavar("PATTERN").dest("patterns")
                         .custom([](const ArgumentParser&, Namespace& ns, const std::any& v, const std::string&) {
                           std::string line = std::any_cast<std::string>(v);
                           apply_patterns(ns, [&](PatternOptions& po) { po.add_pattern_line(line); });
                         })
                         .help("include/exclude paths matching PATTERN"));
  add({"--patterns-from"}, Arg().metavar("PATTERNFILE").dest("patterns")
                               .custom([](const ArgumentParser&, Namespace& ns, const std::any& v, const std::string&) {
                                 std::string file = std::any_cast<std::string>(v);
                                 apply_patterns(ns, [&](PatternOptions& po) { po.add_pattern_file(file); });
                               })
                               .help("read include/exclude patterns from PATTERNFILE, one per line"));
  // The two flags let a command take the pattern options without those it has no use for; mount,
  // for one, takes --strip-components but no tag options.
  if (tag_files) {
    add({"--exclude-caches"}, Arg().dest("exclude_caches").store_true()
                                  .help("exclude directories that contain a CACHEDIR.TAG file "
                                        "(http://www.bford.info/cachedir/spec.html)"));
    add({"--exclude-if-present"}, Arg().metavar("NAME").dest("exclude_if_present").append()
                                      .default_value(std::vector<std::any>{})
                                      .help("exclude directories that are tagged by containing a filesystem object "
                                            "with the given NAME"));
    add({"--keep-exclude-tags"}, Arg().dest("keep_exclude_tags").store_true()
                                     .help("if tag objects are specified with --exclude-if-present, don't omit "
                                           "the tag objects themselves from the backup archive"));
  }
  if (strip_components) {
    add({"--strip-components"}, Arg().metavar("NUMBER").dest("strip_components").type(argparse::int_type())
                                    .default_value(int64_t(0))
                                    .help("Remove the specified number of leading path elements. Paths with fewer "
                                          "elements will be silently skipped."));
  }
}

// Adapts the parser's group to the AddFn interface. The lambda refers to the local group, which is
// fine because it is used only during this call.
argparse::ArgumentContainer define_exclusion_group(ArgumentParser& parser, bool tag_files, bool strip_components) {
  auto group = parser.add_argument_group("Exclusion options");
  define_exclude_and_patterns(
      [&](const std::vector<std::string>& n, Arg a) { return group.add_argument(n, std::move(a)); }, tag_files,
      strip_components);
  return group;
}

// Each flag adds one set of options, so a command can leave out filters that make no sense for it.
// Options that form a pair sit in a mutually exclusive group nested in the visible one: --first
// with --last is refused, while --first with --newer is accepted.
argparse::ArgumentContainer define_archive_filters_group(ArgumentParser& parser, bool sort_by, bool first_last,
                                                         bool oldest_newest, bool older_newer) {
  auto group = parser.add_argument_group("Archive filters", "Archive filters can be applied to repository targets.");
  group.add_argument({"-a", "--match-archives"},
                     Arg().metavar("PATTERN").dest("match_archives")
                         .custom([](const ArgumentParser&, Namespace& ns, const std::any& v, const std::string&) {
                           // Highlander: a second -a would silently replace the first.
                           if (ns.present("match_archives")) throw argparse::ArgumentError{"There can be only one."};
                           // Kept as plain text here; placeholders in it are replaced at the end
                           // of parse_command_line.
                           ns.set("match_archives", v);
                         })
                         .help("only consider archive names matching the pattern. see \"zelk help match-archives\"."));
  if (sort_by) {
    group.add_argument({"--sort-by"},
                       Arg().metavar("KEYS").dest("sort_by")
                           .type({"SortBySpec", [](const std::string& s) -> std::any { return SortBySpec(s); }})
                           .default_value(std::string("timestamp"))
                           .help("Comma-separated list of sorting keys; valid keys are: " +
                                 join(AI_HUMAN_SORT_KEYS(), ", ") + "; default is: timestamp"));
  }
  TypeFn positive{"positive_int_validator",
                  [](const std::string& s) -> std::any { return positive_int_validator(s); }};
  TypeFn marker{"relative_time_marker_validator",
                [](const std::string& s) -> std::any { return relative_time_marker_validator(s); }};
  if (first_last) {
    auto x = parser.add_mutually_exclusive_group(group);
    // The default 0 stands for "no limit given"; the type function applies to text, so this
    // ready-made number is not passed through it.
    x.add_argument({"--first"}, Arg().metavar("N").dest("first").type(positive).default_value(int64_t(0))
                                    .help("consider first N archives after other filters were applied"));
    x.add_argument({"--last"}, Arg().metavar("N").dest("last").type(positive).default_value(int64_t(0))
                                   .help("consider last N archives after other filters were applied"));
  }
  if (oldest_newest) {
    auto x = parser.add_mutually_exclusive_group(group);
    x.add_argument({"--oldest"}, Arg().metavar("TIMESPAN").dest("oldest").type(marker)
                                     .help("consider archives between the oldest archive's timestamp and "
                                           "(oldest + TIMESPAN), e.g. 7d or 12m."));
    x.add_argument({"--newest"}, Arg().metavar("TIMESPAN").dest("newest").type(marker)
                                     .help("consider archives between the newest archive's timestamp and "
                                           "(newest - TIMESPAN), e.g. 7d or 12m."));
  }
  if (older_newer) {
    auto x = parser.add_mutually_exclusive_group(group);
    x.add_argument({"--older"}, Arg().metavar("TIMESPAN").dest("older").type(marker)
                                    .help("consider archives older than (now - TIMESPAN), e.g. 7d or 12m."));
    x.add_argument({"--newer"}, Arg().metavar("TIMESPAN").dest("newer").type(marker)
                                    .help("consider archives newer than (now - TIMESPAN), e.g. 7d or 12m."));
  }
  return group;
}

// The true passed on in both places marks the location as the other repository, and must agree
// between the parsed value and the invalid default.
void define_other_repo_option(ArgumentParser& parser, const std::string& help) {
  TypeFn type{"location_validator", [](const std::string& s) -> std::any { return location_validator(s, true); }};
  // ZELK_OTHER_REPO as text (a bad value is reported like a bad option value), or an
  // invalid location when it is unset.
  const char* env = std::getenv("ZELK_OTHER_REPO");
  std::any dflt = env && *env ? std::any(std::string(env)) : std::any(Location(std::string_view(), {}, true));
  parser.add_argument({"--other-repo"},
                      Arg().metavar("SRC_REPOSITORY").dest("other_location").type(type).default_value(dflt).help(help));
}

// ---- assembly -------------------------------------------------------------

ArgumentParser& add_command_parser(ParserBuildContext& ctx, const std::string& name, argparse::ParserOptions opts) {
  // The common parent already brings -h and --help, so the parser's own help option would be a
  // duplicate.
  opts.add_help = false;
  // Placed before parents that the builder supplied. The pointer refers to a parser owned by the
  // ParserSet, which must stay alive while subcommands are built from it.
  opts.parents.insert(opts.parents.begin(), &ctx.common_parser);
  return ctx.subparsers.add_parser(name, std::move(opts));
}

// Returns a function and not a string, so the text is rendered only when help for that command is
// asked for. The lambda shares ownership of the lazy object and can outlive this call.
std::function<std::string()> command_epilog(std::string_view text) {
  auto lazy = process_epilog(text);
  return [lazy] { return lazy->str(); };
}

// "func" is what get_func looks for first; "func_name" is the name on which parse_command_line
// bases its checks per command.
void set_handler(ArgumentParser& parser, const std::string& name, CommandFunc handler) {
  parser.set_defaults("func", std::move(handler));
  parser.set_defaults("func_name", name);
}

// For a command group called without a subcommand: no "func" is set then, so get_func falls back
// to this handler, which prints the group's help. It holds a bare pointer, so the group parser
// must outlive each use of the handler.
void set_group_fallback(ArgumentParser& group_parser) {
  ArgumentParser* p = &group_parser;
  group_parser.set_defaults("fallback_func", CommandFunc([p](Archiver&, Namespace&) { return do_subcommand_help(*p); }));
}

// The strings are keys for the `replaced` set of build_parser, not always command names: "locks"
// stands for break-lock and with-lock, and replacing "mount" drops umount as well.
std::vector<std::pair<std::string, ParserBuilder>> parser_builders() {
  // In the order of the main help's command list, which is not alphabetical: benchmark, check,
  // compact, config, create, debug, delete, diff, extract, help, info, key, list, break-lock
  // and with-lock, mount and umount, prune, rcompress, rcreate, rdelete, rinfo, rlist,
  // recreate, rename, serve, export-tar and import-tar, transfer.
  return {
      {"benchmark", build_parser_benchmark},
      {"check", build_parser_check},
      {"compact", build_parser_compact},
      {"config", build_parser_config},
      {"create", build_parser_create},
      {"debug", build_parser_debug},
      {"delete", build_parser_delete},
      {"diff", build_parser_diff},
      {"extract", build_parser_extract},
      {"help", build_parser_help},
      {"info", build_parser_info},
      {"key", build_parser_keys},
      {"list", build_parser_list},
      {"locks", build_parser_locks},
      {"mount", build_parser_mount_umount},
      {"prune", build_parser_prune},
      {"rcompress", build_parser_rcompress},
      {"rcreate", build_parser_rcreate},
      {"rdelete", build_parser_rdelete},
      {"rinfo", build_parser_rinfo},
      {"rlist", build_parser_rlist},
      {"recreate", build_parser_recreate},
      {"rename", build_parser_rename},
      {"serve", build_parser_serve},
      {"export-tar", build_parser_export_tar},
      {"import-tar", build_parser_import_tar},
      {"transfer", build_parser_transfer},
  };
}

std::vector<std::pair<std::string, ArgumentParser*>> ParserSet::commands() const {
  std::vector<std::pair<std::string, ArgumentParser*>> out;
  // Under the name zelkfs no subparsers are created, and the list is empty.
  if (!subparsers) return out;
  for (const auto& [name, p] : subparsers->parsers()) out.emplace_back(name, p.get());
  return out;
}

// Assembles the whole parser tree. The returned set owns the main and the two parent parsers, and
// handlers stored inside them point back to these objects, so the set must be kept until the
// chosen handler has finished. `extra` builders run last, after the built-in ones that are not in
// `replaced`.
ParserSet build_parser(const std::string& prog, const std::vector<ParserBuilder>& extra,
                       const std::set<std::string>& replaced) {
  ParserSet set;
  set.main = std::make_shared<ArgumentParser>(
      argparse::ParserOptions{prog, "Zelk - Deduplicated Backups", {}, false, "", {}});
  // A bare pointer for the handler below: a shared_ptr captured there would be stored inside the
  // parser it owns and would never let it go.
  ArgumentParser* main = set.main.get();
  main->set_defaults("fallback2_func", CommandFunc([main](Archiver&, Namespace&) { return do_maincommand_help(*main); }));
  // Empty lists as defaults, so that has_paths and the pattern code can read them for any command;
  // the two parent parsers repeat them.
  main->set_defaults("paths", std::vector<std::any>{});
  main->set_defaults("patterns", std::vector<std::any>{});
  set.common_options = std::make_shared<CommonOptions>(
      define_common_options, std::vector<std::string>{"_maincommand", "_midcommand", "_subcommand"});
  main->add_argument({"-V", "--version"}, Arg().version(prog + " " + std::string(VERSION))
                                              .help("show version number and exit"));
  // Only the main level gets real defaults. The groups below pass false, which lets resolve tell
  // "not given" from a value.
  set.common_options->add_common_group(*main, "_maincommand", true);

  set.common_parser = std::make_shared<ArgumentParser>(argparse::ParserOptions{prog, "", {}, false, "", {}});
  set.common_parser->set_defaults("paths", std::vector<std::any>{});
  set.common_parser->set_defaults("patterns", std::vector<std::any>{});
  set.common_options->add_common_group(*set.common_parser, "_subcommand", false);
  // The middle level is for the parsers of command groups, between the main command and the final
  // subcommand, so options can also stand right after the group's name.
  set.mid_common_parser = std::make_shared<ArgumentParser>(argparse::ParserOptions{prog, "", {}, false, "", {}});
  set.mid_common_parser->set_defaults("paths", std::vector<std::any>{});
  set.mid_common_parser->set_defaults("patterns", std::vector<std::any>{});
  set.common_options->add_common_group(*set.mid_common_parser, "_midcommand", false);

  if (prog == "zelkfs") {
    // Under this name only the mount command exists; its builder takes the main parser.
    build_parser_zelkfs(*main);
    return set;
  }
  // Created after the options of the main parser, and only when the program is not zelkfs, which
  // returned above.
  set.subparsers = &main->add_subparsers("required arguments", "", "<command>");
  ParserBuildContext ctx{*main, *set.subparsers, *set.common_parser, *set.mid_common_parser};
  for (const auto& [name, builder] : parser_builders())
    if (!replaced.count(name)) builder(ctx);
  for (const auto& builder : extra) builder(ctx);
  return set;
}

// Goes from the most specific handler to the least: a command's own, then a group's help, then the
// main help, which build_parser sets on the main parser. "zelk key" alone, for instance, ends at
// the group's fallback if its builder has set one.
CommandFunc get_func(const Namespace& ns) {
  for (const char* key : {"func", "fallback_func", "fallback2_func"})
    if (ns.present(key)) return ns.get<CommandFunc>(key);
  ZELK_CHECK(false, "the parser sets no handler");
  return {};
}

// The commands for which --bypass-lock is accepted, by func_name. parse_command_line refuses the
// option for a name that is not listed, so a new command has to be added here to allow it.
const std::set<std::string>& bypass_lock_commands() {
  static const std::set<std::string> s = {"check", "config", "diff",  "export-tar", "extract", "info",
                                          "rinfo", "list",   "rlist", "mount",      "umount"};
  return s;
}

// Parses and then checks what single options cannot know. Breaches mostly end through the parser's
// error, which counts as a usage error. The order matters: resolve must run first, as the checks
// read plain keys, and the timestamp must be applied before placeholders are replaced.
Namespace parse_command_line(const ParserSet& parsers, const std::vector<std::string>& args_in) {
  // A call without arguments is treated as a request for help.
  std::vector<std::string> args = args_in.empty() ? std::vector<std::string>{"-h"} : args_in;
  Namespace ns = parsers.main->parse_args(args);
  parsers.common_options->resolve(ns);
  // Empty when a group or the main command was called without a subcommand; then none of the
  // checks for a named command apply.
  std::string func_name = ns.opt<std::string>("func_name").value_or("");
  const ArgumentParser& p = *parsers.main;
  auto has_paths = [&] { return !ns.strings("paths").empty(); };
  if (func_name == "create" && has_paths() && ns.flag("paths_from_stdin"))
    p.error("Must not pass PATH with --paths-from-stdin.");
  // Both would write to the same terminal lines. With --log-json the output consists of separate
  // objects, so the combination is allowed.
  if (ns.flag("progress") && ns.flag("output_list") && !ns.flag("log_json"))
    p.error("Options --progress and --list do not play nicely together.");
  if (func_name == "create" && !has_paths()) {
    // With these two options the PATH arguments hold the command to run, which is why an empty
    // list is reported as a missing command. The presence test comes first because the caller may
    // have a namespace without these keys.
    if (ns.present("content_from_command") && ns.flag("content_from_command")) p.error("No command given.");
    if (ns.present("paths_from_command") && ns.flag("paths_from_command")) p.error("No command given.");
    if (!ns.flag("paths_from_stdin")) p.error("Need at least one PATH argument.");
  }
  // The key exists only if --bypass-lock was given on some level, so an ordinary run skips this
  // check.
  if (ns.present("lock") && !ns.get<bool>("lock") && !bypass_lock_commands().count(func_name))
    throw Error("Not allowed to bypass locking mechanism for chosen command");
  if (ns.present("timestamp")) {
    const auto& ts = ns.get<DateTime>("timestamp");
    // Makes {now} and {utcnow} follow the given timestamp. The override sits in the shared
    // replace_placeholders object, so it also affects later replacements in this process.
    replace_placeholders.override("now", DatetimeWrapper(ts));
    replace_placeholders.override("utcnow", DatetimeWrapper(ts.to_utc()));
    // The location was already parsed before the timestamp was known, so it is given the timestamp
    // separately.
    if (ns.present("location")) ns.set("location", ns.get<Location>("location").with_timestamp(ts));
  }
  // Replaced after the overrides above, so a name such as "backup-{now}" uses the --timestamp
  // value and not the clock.
  for (const char* key : {"name", "other_name", "newname", "match_archives", "comment"})
    if (ns.present(key)) ns.set(key, replace_placeholders(ns.get<std::string>(key)));
  return ns;
}

// Splits text into words by shell-like quoting, without expanding variables or globs. Adjacent
// pieces join into one word: a"b c"'d' gives the single word "ab cd". An unclosed quote or a final
// lone backslash throws ValueError.
std::vector<std::string> shell_split(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur, because a quoted empty string is a word although cur is empty: '' gives
  // one empty word, while blanks alone give none.
  bool in_word = false;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    char c = text[i];
    if (blank(c)) {
      if (in_word) words.push_back(cur), cur.clear(), in_word = false;
      ++i;
    } else if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw ValueError("No closing quotation");
      // Between single quotes everything is literal, backslashes included.
      cur.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes a backslash escapes only the listed characters. Before any other
        // one it stays: "a\d" keeps its three characters, while "a\"b" becomes a"b.
        if (d == '\\' && i + 1 < text.size() && std::string_view("\\\"$`\n").find(text[i + 1]) != std::string_view::npos) {
          cur += text[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      if (!closed) throw ValueError("No closing quotation");
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw ValueError("No escaped character");
      cur += text[i + 1];
      in_word = true;
      i += 2;
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  // The last word has no blank after it to end it, so it is added here.
  if (in_word) words.push_back(cur);
  return words;
}

// Reads the client's requested command line and lets it adjust a few settings of the forced serve
// command. Anything that is not a well-formed serve call throws ForcedCommandRefused. For "LANG=C
// zelk serve --lock-wait 5", one assignment and the program name are skipped, "serve --lock-wait
// 5" is parsed, and forced gets a lock_wait of 5.
void merge_forced_serve(const std::function<ParserSet()>& make_parsers, Namespace& forced,
                        const std::string& ssh_original_command) {
  std::vector<std::string> words;
  try {
    words = shell_split(ssh_original_command);
  } catch (const ValueError& e) {
    throw ForcedCommandRefused("Refusing the client's command line (SSH_ORIGINAL_COMMAND): cannot parse it: " +
                               e.get_message());
  }
  // Leading words with an equals sign are skipped as assignments, but they are not applied to the
  // environment.
  size_t k = 0;
  while (k < words.size() && words[k].find('=') != std::string::npos) ++k;  // environment assignments
  if (k < words.size()) ++k;                                                // the client's program name
  std::vector<std::string> client(words.begin() + static_cast<long>(k), words.end());
  if (client.empty())
    throw ForcedCommandRefused(
        "Refusing the client's command line (SSH_ORIGINAL_COMMAND): only 'serve' is allowed, not a missing command.");
  Namespace theirs, defaults;
  try {
    // Each parse uses its own parser set, and these are temporaries. Handlers stored in the two
    // namespaces may point to parsers that are gone, so only plain values may be read from them
    // below.
    theirs = parse_command_line(make_parsers(), client);
    defaults = parse_command_line(make_parsers(), {"serve"});
  } catch (const argparse::ParserExit& e) {
    // The error text can hold a usage part before the message. Trailing newlines are cut and only
    // the last line is kept, so the client sees one short reason. It is empty when the client
    // asked for help or the version.
    std::string why = e.err;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    auto nl = why.rfind('\n');
    if (nl != std::string::npos) why = why.substr(nl + 1);
    if (why.empty()) why = "help or version requested";
    throw ForcedCommandRefused("Refusing the client's command line (SSH_ORIGINAL_COMMAND): " + why);
  } catch (const Error& e) {
    throw ForcedCommandRefused("Refusing the client's command line (SSH_ORIGINAL_COMMAND): " + e.get_message());
  }
  // Empty if only options were given, with no subcommand; the refusal then speaks of a missing
  // command.
  std::string cmd = theirs.opt<std::string>("func_name").value_or("");
  if (cmd != "serve")
    throw ForcedCommandRefused("Refusing the client's command line (SSH_ORIGINAL_COMMAND): only 'serve' is allowed, "
                               "not " + (cmd.empty() ? std::string("a missing command") : "'" + cmd + "'") + ".");
  // Compared with a bare "serve" parsed in the same environment, so a value the client left at its
  // default does not displace the forced one. All other client options are parsed but not copied.
  if (theirs.opt<int64_t>("lock_wait") != defaults.opt<int64_t>("lock_wait"))
    forced.set("lock_wait", theirs.raw("lock_wait"));
  if (theirs.opt<std::string>("log_level") != defaults.opt<std::string>("log_level"))
    forced.set("log_level", theirs.raw("log_level"));
  // The client's topics replace the forced list and are not appended to it; without any, the
  // forced list stays.
  if (!theirs.strings("debug_topics").empty()) forced.set("debug_topics", theirs.raw("debug_topics"));
}

// Gives the part after the last slash, so "/usr/local/bin/zelkfs" becomes "zelkfs", the name
// build_parser tests for. Text without a slash is returned unchanged.
std::string prog_name(const std::string& argv0) {
  auto slash = argv0.rfind('/');
  return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

}  // namespace zelk
