/*
 * Reads, lists, changes and deletes entries of one of two config files, chosen by a flag.
 * do_config opens the wanted file and packs its parsed content with functions to save, validate
 * and list it; apply then carries out the action without knowing which file it has. Changes are
 * made in memory and pass the validator first, so a refused key or value never reaches the save.
 * Reading a key is not validated.
 */
#include "zelk/archiver/config_cmd.h"

#include <algorithm>
#include <functional>
#include <iostream>

#include "zelk/archiver/archiver.h"
#include "zelk/cache.h"
#include "zelk/constants.h"
#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/repr.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk {

using argparse::Arg;
using argparse::ArgumentParser;
using argparse::Namespace;

namespace {

const char* const kEpilog = R"(
This command gets and sets options in a local repository or cache config file.
For security reasons, the repository config file can only be read and changed for a
local repository; the cache config file (``--cache``) is local for any repository.

To delete a config value entirely, use ``--delete``. To list the values
of the configuration file or the default values, use ``--list``. To get an existing
key, pass only the key name. To set a key, pass both the key name and
the new value. Keys can be specified in the format "section.name" or
simply "name"; the section will default to "repository" and "cache" for
the repo and cache configs, respectively.

By default, zelk config manipulates the repository config file. Using ``--cache``
edits the repository cache's config file instead. With ``--cache``, ``--list``
shows the whole cache config file.

Values that the repository or the cache would not accept are refused before
anything is written: for the repository the keys ``segments_per_dir``,
``last_segment_checked`` (whole numbers, ``segments_per_dir`` at least 1),
``max_segment_size``, ``additional_free_space``, ``storage_quota`` (sizes such as
500M; a quota of at least 10M), ``append_only`` (0 or 1) and ``id`` (64 hex
digits); for the cache only ``previous_location``.
)";

// Gives a pointer into cfg, or null when the section does not exist. Adding or erasing sections
// can invalidate the pointer, so look the section up again after such a change.
ConfigSection* find_section(ConfigFile& cfg, const std::string& section) {
  for (auto& [name, sec] : cfg)
    if (name == section) return &sec;
  return nullptr;
}

// Null means that the key is absent; a key with an empty value gives a pointer to an empty string,
// so callers can tell the two apart.
const std::string* find_value(const ConfigSection& sec, const std::string& key) {
  for (const auto& [k, v] : sec)
    if (k == key) return &v;
  return nullptr;
}

// A validator's refusal: not an Error kind, so the command ends through the unexpected-failure
// path ("Local Exception", exit code 2) before anything is saved.
class ConfigValueError : public virtual Exception {
 public:
  explicit ConfigValueError(std::string msg) { args_ = {Value(std::move(msg))}; }
  std::string_view name() const override { return "ValueError"; }
  std::string get_message() const override { return args_[0].as_str(); }
};

// Being noreturn, it lets the validators go on after a failed check without an else, and lets
// size_value end its catch block without a return.
[[noreturn]] void invalid(const std::string& text = "Invalid value") { throw ConfigValueError(text); }

// Turns a size such as 500M into a number. The parser's own error is replaced, so that a bad size
// is refused as a ValueError like any other bad value.
int64_t size_value(const std::string& value) {
  try {
    return parse_file_size(value);
  } catch (const Error&) {
    invalid();
  }
}

// "section.name" with exactly one dot; any other NAME is a key of the default section.
std::pair<std::string, std::string> split_name(const std::string& name, bool cache) {
  // "cache.previous_location" gives section "cache" and key "previous_location". "a.b.c" has two
  // dots and stays whole as a key of the default section, where the validators refuse it for set
  // and delete.
  if (std::count(name.begin(), name.end(), '.') == 1) {
    size_t dot = name.find('.');
    return {name.substr(0, dot), name.substr(dot + 1)};
  }
  return {cache ? "cache" : "repository", name};
}

// Shows the repository's values as they apply: what the file says, or else the default, so keys
// that were never written appear too. A file without the section is treated as one with an empty
// section.
void print_repository_listing(ConfigFile& cfg, const Repository& repo) {
  ConfigSection empty;
  ConfigSection* sec = find_section(cfg, "repository");
  if (sec == nullptr) sec = &empty;
  // An empty optional marks a key without a default: id cannot be made up, so its absence is an
  // error. The quota and append-only defaults come from the opened repository, not from constants.
  const std::vector<std::pair<std::string, std::optional<std::string>>> keys = {
      {"version", "1"},
      {"segments_per_dir", std::to_string(DEFAULT_SEGMENTS_PER_DIR)},
      {"max_segment_size", std::to_string(MAX_SEGMENT_SIZE_LIMIT)},
      {"storage_quota", std::to_string(repo.storage_quota().value_or(0))},
      {"additional_free_space", "0"},
      {"append_only", repo.append_only() ? "True" : "False"},
      {"id", std::nullopt},
  };
  // The text is collected first and printed at the end, so a missing id throws before half a
  // listing has gone out.
  std::string out = "[repository]\n";
  for (const auto& [key, dflt] : keys) {
    const std::string* v = find_value(*sec, key);
    if (v == nullptr && !dflt)
      throw Error("The repository config is missing the " + key + " key which has no default value");
    out += key + " = " + (v ? *v : *dflt) + "\n";
  }
  // This key has no default to show, so it is listed only when the file has it.
  if (const std::string* v = find_value(*sec, "last_segment_checked")) out += "last_segment_checked = " + *v + "\n";
  std::cout << out << std::flush;
}

// Unlike the repository listing, this prints just what the file holds, in its order and without
// defaults.
void print_whole_config(const ConfigFile& cfg) {
  std::string out;
  for (const auto& [name, sec] : cfg) {
    out += "[" + name + "]\n";
    for (const auto& [k, v] : sec) out += k + " = " + v + "\n";
  }
  std::cout << out << std::flush;
}

using Validator = std::function<void(const std::string&, const std::string&, const std::optional<std::string>&)>;

// What apply needs to work on either file. cfg is borrowed and the functions capture locals of
// do_config by reference, so a target must not outlive that call. save has to write the same
// object that cfg points to, or the edits would be lost.
struct ConfigTarget {
  ConfigFile* cfg;
  std::function<void()> save;
  Validator validate;
  std::function<void()> list;
};

// One of delete, list, set and get on `t`; the exit code.
int apply(Archiver& self, const ConfigTarget& t, bool del, bool list, const std::string& section,
          const std::string& key, const std::optional<std::string>& value) {
  ConfigFile& cfg = *t.cfg;
  if (del) {
    // Validation comes before the first change, so a refused deletion leaves both the memory and
    // the file as they were.
    t.validate(section, key, std::nullopt);
    // Deleting a key that is not there is no error: nothing is erased and the file is saved all
    // the same.
    if (ConfigSection* sec = find_section(cfg, section)) {
      std::erase_if(*sec, [&](const auto& kv) { return kv.first == key; });
      // A section that lost its last key goes as well. sec is dangling after this and must not be
      // used again.
      if (sec->empty()) std::erase_if(cfg, [&](const auto& s) { return s.first == section; });
    }
    t.save();
  } else if (list) {
    t.list();
  } else if (value && !value->empty()) {
    // Reached only with a non-empty value. An empty VALUE counts as none given and ends in the
    // branch that prints the key, so this command cannot store an empty string.
    t.validate(section, key, value);
    ConfigSection* sec = find_section(cfg, section);
    if (sec == nullptr) {
      cfg.emplace_back(section, ConfigSection{});
      // The pointer is taken after the append, since growing the list may move the sections.
      sec = &cfg.back().second;
    }
    // An existing key is overwritten where it stands, which keeps the order of the file and avoids
    // a duplicate; a new key goes to the end of its section.
    auto it = std::find_if(sec->begin(), sec->end(), [&](const auto& kv) { return kv.first == key; });
    if (it != sec->end())
      it->second = *value;
    else
      sec->emplace_back(key, *value);
    t.save();
  } else {
    // No validator runs for a read, so keys that could not be set can still be looked up.
    const ConfigSection* sec = find_section(cfg, section);
    const std::string* v = sec ? find_value(*sec, key) : nullptr;
    if (v == nullptr) {
      if (sec == nullptr)
        std::cerr << "No section: " << repr_text(section) << "\n";
      else
        std::cerr << "No option " << repr_text(key) << " in section: " << repr_text(section) << "\n";
      std::cerr << std::flush;
      // A key that is not found yields the warning code directly, while the other ways through end
      // with the Archiver's own exit code.
      return EXIT_WARNING;
    }
    std::cout << *v << "\n" << std::flush;
  }
  return self.exit_code;
}

}  // namespace

// Checks one set or delete; an empty optional means delete. Returning normally is the permission,
// and a name that matches none of the branches is refused, so a new config key needs a branch here
// before it can be set.
void validate_repository_config(const std::string& section, const std::string& name,
                                const std::optional<std::string>& value) {
  if (section != "repository") invalid("Invalid section");
  // Without these the store cannot open the repository, and so no later command could put them back.
  if (!value && (name == "segments_per_dir" || name == "max_segment_size" || name == "id"))
    invalid("Invalid name: the repository cannot do without " + name);
  if (name == "segments_per_dir" || name == "last_segment_checked") {
    // Only last_segment_checked gets here without a value, because deleting segments_per_dir was
    // refused above.
    if (!value) return;
    std::optional<int64_t> n = parse_int(*value);
    if (!n) invalid();
    // Segment directories are numbered by division: the store cannot open a repository with 0.
    if (name == "segments_per_dir" && *n < 1) invalid();
  } else if (name == "max_segment_size" || name == "additional_free_space" || name == "storage_quota") {
    if (!value) return;
    int64_t size = size_value(*value);
    // A quota of 0 is below the minimum and refused too; to drop the quota, the key has to be
    // deleted.
    if (name == "storage_quota" && size < parse_file_size("10M")) invalid("Invalid value: storage_quota < 10M");
    if (name == "max_segment_size") {
      // The limit itself is already too large: the greatest accepted size is one byte less.
      if (size >= MAX_SEGMENT_SIZE_LIMIT)
        invalid("Invalid value: max_segment_size >= " + std::to_string(MAX_SEGMENT_SIZE_LIMIT));
      // The store refuses to open a repository with a negative segment size.
      if (size < 0) invalid();
    }
  } else if (name == "append_only") {
    // Only these exact texts pass. The words True and False, which the listing shows as defaults,
    // are not accepted as input.
    if (value && *value != "0" && *value != "1") invalid();
  } else if (name == "id") {
    if (!value) return;
    if (value->size() != 64 || value->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      invalid("Invalid value, must be 64 hex digits");
  } else {
    invalid("Invalid name");
  }
}

// Accepts a single key, which may also be deleted. Every other section or name is refused before
// the value is looked at.
void validate_cache_config(const std::string& section, const std::string& name,
                           const std::optional<std::string>& value) {
  if (section != "cache") invalid("Invalid section");
  if (name != "previous_location") invalid("Invalid name");
  if (value) {
    try {
      // The object is built only to have the text parsed and is then dropped; the parser's message
      // is kept in the refusal, so the user learns what is wrong with the location.
      Location location(*value);
      (void)location;
    } catch (const Error& e) {
      invalid(e.get_message());
    }
  }
}

int do_config(Archiver& self, Namespace& ns, CommandContext& ctx) {
  RepositoryRef& repo = repository_of(ctx);
  const bool use_cache = ns.flag("cache");
  const bool del = ns.flag("delete");
  const bool list = ns.flag("list");
  const std::optional<std::string> name = ns.opt<std::string>("config_name");
  const std::optional<std::string> value = ns.opt<std::string>("config_value");
  std::string section, key;
  // A listing needs no key, so a NAME given with --list is ignored and section and key stay empty.
  if (!list) {
    if (!name) {
      self.print_error("No config key name was provided.");
      return self.exit_code;
    }
    std::tie(section, key) = split_name(*name, use_cache);
  }

  if (use_cache) {
    std::unique_ptr<Manifest> manifest = Manifest::load(*repo.access, {Manifest::Operation::WRITE});
    // Without a configured wait this stays unset, which is not the same as a wait of 0 seconds.
    std::optional<double> lock_wait;
    if (self.lock_wait) lock_wait = static_cast<double>(*self.lock_wait);
    // This runs before the local cache is opened, so a failure here ends the command with the
    // cache config unread and unchanged.
    assert_secure(*repo.access, *manifest, lock_wait);
    Cache::Options o;
    o.lock_wait = lock_wait;
    LocalCache cache(*manifest, o);  // its destructor closes it when a failure passes
    CacheConfig& cc = *cache.cache_config;
    // The content has to be loaded before apply searches it. The target refers to cc, which
    // belongs to the cache, so the cache must stay open until apply is done.
    cc.load();
    ConfigTarget t{&cc.ini(), [&cc] { cc.save(); }, validate_cache_config, [&cc] { print_whole_config(cc.ini()); }};
    int rc = apply(self, t, del, list, section, key, value);
    cache.close();
    return rc;
  }

  // Saving needs a path on this machine, which only a local repository has.
  if (repo.local == nullptr)
    throw Error("zelk config works only on local repositories (or with --cache); " + repo.canonical_location +
                " is not local.");
  Repository& store = *repo.local;
  // The edits are made on a copy. The store's own configuration stays as it was, and the file
  // changes only when save_config is called.
  ConfigFile cfg = store.config();
  ConfigTarget t{&cfg, [&] { store.save_config(store.path(), cfg); }, validate_repository_config,
                 [&] { print_repository_listing(cfg, store); }};
  return apply(self, t, del, list, section, key, value);
}

void build_parser_config(ParserBuildContext& ctx) {
  ArgumentParser& p = add_command_parser(
      ctx, "config",
      {"", "get, set, and delete values in a repository or cache config file", command_epilog(kEpilog), false,
       "get and set configuration values", {}});
  p.add_argument({"-c", "--cache"}, Arg().dest("cache").store_true()
                                        .help("get and set values from the repo cache"));
  // Delete and list exclude each other, but both can be combined with NAME and VALUE: delete
  // ignores the value and list ignores both.
  auto group = p.add_mutually_exclusive_group();
  group.add_argument({"-d", "--delete"}, Arg().dest("delete").store_true().help("delete the key from the config file"));
  group.add_argument({"-l", "--list"}, Arg().dest("list").store_true().help("list the configuration of the repo"));
  // Not "name" or "value": the parser expands placeholders in an argument called "name".
  p.add_argument({"config_name"}, Arg().metavar("NAME").nargs(argparse::Nargs::optional()).help("name of config key"));
  p.add_argument({"config_value"}, Arg().metavar("VALUE").nargs(argparse::Nargs::optional()).help("new value for key"));
  set_handler(p, "config", as_command(with_repository(command_declaration("config"), do_config)));
}

}  // namespace zelk
