// The command-line parser: options with abbreviations, positionals with nargs (incl.
// REMAINDER), sub-parsers with parent parsers, argument groups and mutually exclusive
// groups, usage/help texts, and "prog: error: message" failures (exit code 2).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/helpers/errors.h"

namespace zelk::argparse {

// Thrown where the parser ends the process: help and version (status 0, text for
// standard output) and usage errors (status 2, text for standard error). Not an
// Exception: nothing but the entry point catches it.
struct ParserExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Raised by a custom action or a type converter to fail as "argument X: message".
struct ArgumentError {
  std::string message;
};

// The marker of a common option that was not given at a level.
struct NotGiven {};

// The parsed arguments: destination name to value. An empty std::any is None;
// lists are std::vector<std::any>.
class Namespace {
 public:
  bool has(const std::string& k) const { return values_.count(k) != 0; }
  // Present and not None.
  bool present(const std::string& k) const;
  const std::any& raw(const std::string& k) const;
  void set(const std::string& k, std::any v) { values_[k] = std::move(v); }
  void erase(const std::string& k) { values_.erase(k); }
  template <class T>
  const T& get(const std::string& k) const {
    const T* p = std::any_cast<T>(&raw(k));
    ZELK_CHECK(p != nullptr, "argument '" + k + "' has another type");
    return *p;
  }
  // The value when present and not None.
  template <class T>
  std::optional<T> opt(const std::string& k) const {
    if (!present(k)) return std::nullopt;
    return get<T>(k);
  }
  bool flag(const std::string& k) const { return present(k) && get<bool>(k); }
  // A list of texts (std::vector<std::any> of std::string); empty when absent.
  std::vector<std::string> strings(const std::string& k) const;
  template <class T>
  std::vector<T> list(const std::string& k) const {
    std::vector<T> out;
    if (!present(k)) return out;
    for (const auto& v : get<std::vector<std::any>>(k)) out.push_back(std::any_cast<T>(v));
    return out;
  }
  const std::map<std::string, std::any>& items() const { return values_; }

 private:
  std::map<std::string, std::any> values_;
};

// A value converter with the name shown in "invalid NAME value: 'x'". It throws
// ArgumentTypeError (its message is shown as it is) or any other Error or
// std::exception (the generic message).
struct TypeFn {
  std::string name;
  std::function<std::any(const std::string&)> fn;
};
TypeFn int_type();    // "int": a whole number as int64_t
TypeFn str_type();    // "str": the text itself
TypeFn octal_int();   // "octal": an octal number as int64_t

struct Nargs {
  enum Kind { One, Optional, ZeroOrMore, OneOrMore, Remainder, Parser, Exactly } kind = One;
  int n = 1;
  static Nargs one() { return {}; }
  static Nargs optional() { return {Optional, 0}; }
  static Nargs any() { return {ZeroOrMore, 0}; }
  static Nargs at_least_one() { return {OneOrMore, 0}; }
  static Nargs remainder() { return {Remainder, 0}; }
  static Nargs exactly(int n) { return {Exactly, n}; }
};

enum class ActionKind { Store, StoreConst, StoreTrue, StoreFalse, Append, Extend, Count, Help, Version, Parsers, Custom };

class ArgumentParser;
struct Action;
// A custom action: receives the converted values (one std::any for nargs One/Optional,
// else a std::vector<std::any>) and the option string used ("" for positionals).
using CustomAction = std::function<void(const ArgumentParser&, Namespace&, const std::any& values, const std::string& option)>;

// The declaration of one argument (fluent setters).
struct Arg {
  ActionKind kind_ = ActionKind::Store;
  std::optional<std::string> dest_;
  bool dest_suppress_ = false;
  std::optional<Nargs> nargs_;
  std::any const_;
  std::any default_;
  bool default_given_ = false;
  bool default_suppress_ = false;
  std::optional<TypeFn> type_;
  std::vector<std::string> choices_;
  bool required_ = false;
  std::string help_;
  bool help_suppress_ = false;
  std::string metavar_;
  std::string version_;
  CustomAction custom_;

  Arg& action(ActionKind k) { kind_ = k; return *this; }
  Arg& store_true() { kind_ = ActionKind::StoreTrue; return *this; }
  Arg& store_false() { kind_ = ActionKind::StoreFalse; return *this; }
  Arg& store_const(std::any c) { kind_ = ActionKind::StoreConst; const_ = std::move(c); return *this; }
  Arg& append() { kind_ = ActionKind::Append; return *this; }
  Arg& extend() { kind_ = ActionKind::Extend; return *this; }
  Arg& custom(CustomAction a) { kind_ = ActionKind::Custom; custom_ = std::move(a); return *this; }
  Arg& dest(std::string d) { dest_ = std::move(d); return *this; }
  Arg& no_dest() { dest_suppress_ = true; return *this; }
  Arg& nargs(Nargs n) { nargs_ = n; return *this; }
  Arg& const_value(std::any c) { const_ = std::move(c); return *this; }
  Arg& default_value(std::any d) { default_ = std::move(d); default_given_ = true; return *this; }
  Arg& default_suppressed() { default_suppress_ = true; return *this; }
  Arg& type(TypeFn t) { type_ = std::move(t); return *this; }
  Arg& choices(std::vector<std::string> c) { choices_ = std::move(c); return *this; }
  Arg& required(bool r = true) { required_ = r; return *this; }
  Arg& help(std::string h) { help_ = std::move(h); return *this; }
  Arg& help_suppressed() { help_suppress_ = true; return *this; }
  Arg& metavar(std::string m) { metavar_ = std::move(m); return *this; }
  Arg& version(std::string v) { kind_ = ActionKind::Version; version_ = std::move(v); return *this; }
};

class SubParsers;

struct Action {
  std::vector<std::string> option_strings;
  std::string dest;  // "" when suppressed
  Arg spec;
  Nargs nargs;
  SubParsers* subparsers = nullptr;  // for ActionKind::Parsers
  bool is_optional() const { return !option_strings.empty(); }
  bool takes_no_value() const;
};
using ActionPtr = std::shared_ptr<Action>;

struct ArgumentGroup {
  std::string title;
  std::string description;
  std::vector<ActionPtr> actions;
};

struct ExclusiveGroup {
  bool required = false;
  std::vector<ActionPtr> actions;
};

// What adding arguments goes through: a parser, or one of its groups.
class ArgumentContainer {
 public:
  ArgumentContainer(ArgumentParser* parser, size_t group, int excl) : parser_(parser), group_(group), excl_(excl) {}
  // Adds an option ("-x", "--long") or a positional (one name); returns the action.
  ActionPtr add_argument(const std::vector<std::string>& names, Arg spec = {});
  ArgumentParser& parser() const { return *parser_; }

 private:
  friend class ArgumentParser;
  ArgumentParser* parser_;
  size_t group_;
  int excl_;  // index of the mutually exclusive group, or -1
};

struct ParserOptions {
  std::string prog;  // "" for the parent's default
  std::string description;
  std::function<std::string()> epilog;  // rendered only when help is shown
  bool add_help = true;
  std::string help;  // the line in the parent's command list ("" for none)
  std::vector<const ArgumentParser*> parents;
};

class SubParsers {
 public:
  // A new sub-parser of `name`; its program name is the parent's plus the name.
  ArgumentParser& add_parser(const std::string& name, ParserOptions opts = {});
  const std::vector<std::pair<std::string, std::shared_ptr<ArgumentParser>>>& parsers() const { return parsers_; }
  ArgumentParser* find(const std::string& name) const;

 private:
  friend class ArgumentParser;
  ArgumentParser* owner_ = nullptr;
  std::string prog_prefix_;
  std::vector<std::pair<std::string, std::shared_ptr<ArgumentParser>>> parsers_;
  std::vector<std::pair<std::string, std::string>> help_lines_;  // name, help
  Action* action_ = nullptr;
};

class ArgumentParser : public ArgumentContainer {
 public:
  explicit ArgumentParser(ParserOptions opts = {});
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  const std::string& prog() const { return prog_; }
  const std::string& description() const { return description_; }
  void set_description(std::string d) { description_ = std::move(d); }
  std::string epilog() const { return epilog_ ? epilog_() : std::string(); }
  void set_epilog(std::function<std::string()> e) { epilog_ = std::move(e); }

  // A titled group of options shown as its own help section.
  ArgumentContainer add_argument_group(const std::string& title, const std::string& description = {});
  // A group whose options exclude each other (within `within`, a group index, or the parser).
  ArgumentContainer add_mutually_exclusive_group(bool required = false);
  ArgumentContainer add_mutually_exclusive_group(const ArgumentContainer& within, bool required = false);
  // The command collection; at most one per parser.
  SubParsers& add_subparsers(const std::string& title, const std::string& dest, const std::string& metavar,
                             bool required = false);
  void set_defaults(const std::string& dest, std::any value);

  // Parses; throws ParserExit for help, version and usage errors.
  Namespace parse_args(const std::vector<std::string>& args) const;
  // Parses what it knows into `ns`; returns the arguments it did not recognise.
  std::vector<std::string> parse_known_args(const std::vector<std::string>& args, Namespace& ns) const;

  std::string format_usage() const;
  std::string format_help(bool with_epilog = true) const;
  // Throws ParserExit{2} with the usage and "prog: error: message".
  [[noreturn]] void error(const std::string& message) const;
  [[noreturn]] void exit_with_help(bool usage_only = false) const;

  const std::vector<ActionPtr>& actions() const { return actions_; }

 private:
  friend class ArgumentContainer;
  friend class SubParsers;
  friend class ParseRun;
  ActionPtr add_action(const std::vector<std::string>& names, Arg spec, size_t group, int excl);
  void register_action(const ActionPtr& a, size_t group, int excl);
  void copy_from(const ArgumentParser& parent);
  std::string format_usage_body(size_t text_width) const;
  std::string action_label(const Action& a) const;

  std::string prog_;
  std::string description_;
  std::function<std::string()> epilog_;
  std::vector<ActionPtr> actions_;
  std::map<std::string, ActionPtr> option_map_;
  std::vector<std::string> option_order_;  // insertion order, for abbreviation messages
  std::vector<ArgumentGroup> groups_;  // 0: positional arguments, 1: options
  std::vector<ExclusiveGroup> exclusive_;
  std::vector<std::pair<std::string, std::any>> defaults_;
  std::unique_ptr<SubParsers> subparsers_;
};

// The help text of an action with %(default)s, %(dest)s, %(metavar)s, %(prog)s filled.
std::string expand_help(const Action& a, const std::string& prog);
// The text form of a default for help texts ("None" for none).
std::string default_text(const std::any& v);

}  // namespace zelk::argparse
