/*
 * Parses command lines from arguments declared on an ArgumentParser and stores the results in a
 * Namespace. ParseRun handles one argument list: it sets defaults, turns each word into one letter
 * (option, argument or "--") and matches that string against small regular expressions to learn
 * how many words each action takes. A command action passes its remaining words to a sub-parser
 * with a namespace of its own, whose values are then copied over the caller's. Errors, help and
 * version texts leave as a thrown ParserExit, so printing and exiting are up to the caller.
 */
#include "zelk/archiver/argparse.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>

#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"

namespace zelk::argparse {

// ---- Namespace ------------------------------------------------------------

bool Namespace::present(const std::string& k) const {
  auto it = values_.find(k);
  // A missing key, an empty value and the NotGiven marker all count as absent.
  return it != values_.end() && it->second.has_value() && it->second.type() != typeid(NotGiven);
}

const std::any& Namespace::raw(const std::string& k) const {
  auto it = values_.find(k);
  ZELK_CHECK(it != values_.end(), "no argument '" + k + "'");
  return it->second;
}

std::vector<std::string> Namespace::strings(const std::string& k) const { return list<std::string>(k); }

// ---- types ----------------------------------------------------------------

TypeFn int_type() {
  return {"int", [](const std::string& s) -> std::any {
            auto v = parse_int(s);
            // get_value catches this and reports "invalid int value" with the offending word, so
            // this text does not reach the user.
            if (!v) throw ValueError("invalid literal for int()");
            return *v;
          }};
}

TypeFn str_type() {
  return {"str", [](const std::string& s) -> std::any { return s; }};
}

TypeFn octal_int() {
  // The digit test rejects signs, spaces and empty text. Twelve octal digits stay below 2^36, so
  // strtoll cannot overflow. "0022" gives 18.
  return {"octal", [](const std::string& s) -> std::any {
            if (s.empty() || s.size() > 12 || s.find_first_not_of("01234567") != std::string::npos)
              throw ValueError("invalid octal number");
            return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 8));
          }};
}

bool Action::takes_no_value() const {
  switch (spec.kind_) {
    case ActionKind::StoreConst:
    case ActionKind::StoreTrue:
    case ActionKind::StoreFalse:
    case ActionKind::Count:
    case ActionKind::Help:
    case ActionKind::Version:
      return true;
    default:
      // An option declared with exactly zero words behaves like a flag, whatever its kind.
      return nargs.kind == Nargs::Exactly && nargs.n == 0;
  }
}

// ---- text helpers ---------------------------------------------------------

namespace {

// Builds the expression that finds an action's words in the letter string. It must hold exactly
// one group, since consume_positionals joins several patterns and reads group i + 1 for action i.
// The "-*" parts let a "--" mark count among the words; take_action removes it later.
std::string nargs_pattern(const Action& a) {
  std::string p;
  switch (a.nargs.kind) {
    case Nargs::One: p = "(-*A-*)"; break;
    case Nargs::Optional: p = "(-*A?-*)"; break;
    case Nargs::ZeroOrMore: p = "(-*[A-]*)"; break;
    case Nargs::OneOrMore: p = "(-*A[A-]*)"; break;
    case Nargs::Remainder: p = "([-AO]*)"; break;
    case Nargs::Parser: p = "(-*A[-AO]*)"; break;
    case Nargs::Exactly: {
      p = "(-*";
      // Two words give "(-*A-*A-*)": a mark may stand before, between and after them.
      for (int i = 0; i < a.nargs.n; ++i) p += i ? "-*A" : "A";
      p += "-*)";
      break;
    }
  }
  // An empty group matches anywhere with length 0, so a flag takes no words.
  if (a.takes_no_value()) p = "()";
  if (a.is_optional()) {
    // Options take no "--" marks: drop "-*" and "-".
    std::string q;
    // "(-*A[A-]*)" becomes "(A[A]*)": the pair "-*" is skipped as a whole, and the single "-"
    // inside the brackets is dropped.
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '-' && i + 1 < p.size() && p[i + 1] == '*') ++i;
      else if (p[i] != '-') q += p[i];
    }
    p = q;
  }
  return p;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An explicit metavar comes first, then the choices as "{a,b}", then the destination, in capitals
// for options only.
std::string default_metavar(const Action& a) {
  if (!a.spec.metavar_.empty()) return a.spec.metavar_;
  if (!a.spec.choices_.empty()) {
    std::string s = "{";
    for (size_t i = 0; i < a.spec.choices_.size(); ++i) s += (i ? "," : "") + a.spec.choices_[i];
    return s + "}";
  }
  return a.is_optional() ? upper(a.dest) : a.dest;
}

// The value part of an action as usage and help show it. With metavar PATH, one-or-more gives
// "PATH [PATH ...]".
std::string format_args(const Action& a) {
  std::string m = default_metavar(a);
  switch (a.nargs.kind) {
    case Nargs::One: return m;
    case Nargs::Optional: return "[" + m + "]";
    case Nargs::ZeroOrMore: return "[" + m + " ...]";
    case Nargs::OneOrMore: return m + " [" + m + " ...]";
    case Nargs::Remainder: return "...";
    case Nargs::Parser: return m + " ...";
    case Nargs::Exactly: {
      std::string s;
      for (int i = 0; i < a.nargs.n; ++i) s += (i ? " " : "") + m;
      return s;
    }
  }
  return m;
}

std::string invocation(const Action& a) {
  if (!a.is_optional()) return default_metavar(a);
  std::string s;
  for (size_t i = 0; i < a.option_strings.size(); ++i) {
    if (i) s += ", ";
    s += a.option_strings[i];
    // The value is repeated after every spelling, as in "-x N, --xx N".
    if (!a.takes_no_value()) s += " " + format_args(a);
  }
  return s;
}

// Whitespace-collapsed words wrapped to `width` code points.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> words, lines;
  std::string w;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      // A moved-from string has no specified content, so it is cleared before the next word is
      // collected.
      if (!w.empty()) words.push_back(std::move(w)), w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  std::string line;
  for (const auto& word : words) {
    // The 1 is the joining space. A word longer than the width is not split; it gets a line to
    // itself.
    if (!line.empty() && cp_length(line) + 1 + cp_length(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

size_t help_width_total() {
  // The terminal width is taken from COLUMNS only, so that output is reproducible.
  long cols = 80;
  if (const char* c = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    // Counts only if the whole text is a positive number; for "80x" or an empty value the 80
    // columns stay.
    if (end && !*end && v > 0) cols = v;
  }
  // Two columns are kept free, and the width never drops below 11: COLUMNS=100 gives 98, COLUMNS=5
  // gives 11.
  return static_cast<size_t>(std::max(cols - 2, 11L));
}

std::string repr_text(const std::string& s) { return repr(Value(s)); }

bool looks_negative_number(const std::string& s) {
  // Matches "-5", "-.5" and "-1.5" but not "-5.", since a digit must follow the point.
  static const std::regex re("^-\\d+$|^-\\d*\\.\\d+$");
  return std::regex_match(s, re);
}

}  // namespace

// Text for a stored default in help. The type must match exactly: a value that is not a string,
// int64_t, bool or list of values shows as "...".
std::string default_text(const std::any& v) {
  if (!v.has_value()) return "None";
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* i = std::any_cast<int64_t>(&v)) return std::to_string(*i);
  if (const auto* b = std::any_cast<bool>(&v)) return *b ? "True" : "False";
  if (const auto* l = std::any_cast<std::vector<std::any>>(&v)) {
    std::string s = "[";
    for (size_t i = 0; i < l->size(); ++i) s += (i ? ", " : "") + default_text((*l)[i]);
    return s + "]";
  }
  return "...";
}

// Replaces "%%" and the known "%(key)s" marks in a help text. An unknown key or an unclosed mark
// is copied as it stands and is not an error.
std::string expand_help(const Action& a, const std::string& prog) {
  const std::string& h = a.spec.help_;
  std::string out;
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '%' && i + 1 < h.size() && h[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (h[i] == '%' && i + 1 < h.size() && h[i + 1] == '(') {
      size_t close = h.find(")s", i);
      if (close != std::string::npos) {
        std::string key = h.substr(i + 2, close - i - 2);
        std::string val;
        bool known = true;
        if (key == "default") val = default_text(a.spec.default_);
        else if (key == "dest") val = a.dest;
        else if (key == "metavar") val = default_metavar(a);
        else if (key == "prog") val = prog;
        else if (key == "const") val = default_text(a.spec.const_);
        else known = false;
        if (known) {
          out += val;
          // Points at the "s" of the closing ")s"; the loop's own step then moves past it.
          i = close + 1;
          continue;
        }
      }
    }
    out += h[i];
  }
  return out;
}

// ---- construction ---------------------------------------------------------

ActionPtr ArgumentContainer::add_argument(const std::vector<std::string>& names, Arg spec) {
  return parser_->add_action(names, std::move(spec), group_, excl_);
}

ArgumentParser::ArgumentParser(ParserOptions opts) : ArgumentContainer(this, 1, -1) {
  prog_ = opts.prog.empty() ? "zelk" : opts.prog;
  description_ = opts.description;
  epilog_ = opts.epilog;
  // These two groups must stay first and in this order: register_action files positionals under
  // index 0 and options under index 1, and copy_from treats indices from 2 on as titled groups.
  groups_.push_back({"positional arguments", "", {}});
  groups_.push_back({"options", "", {}});
  if (opts.add_help)
    add_argument({"-h", "--help"}, Arg().action(ActionKind::Help).help("show this help message and exit"));
  for (const auto* p : opts.parents) copy_from(*p);
}

// Takes over a parent's arguments. The actions are shared and not copied, so a later change to one
// shows in both parsers. An option string that exists here already, such as a second "-h", fails
// the conflict check in register_action.
void ArgumentParser::copy_from(const ArgumentParser& parent) {
  std::map<size_t, size_t> group_map;
  for (size_t g = 0; g < parent.groups_.size(); ++g) {
    size_t target = g;
    if (g >= 2) {
      // A titled group is merged into one of the same title here; only if there is none is a new
      // group appended.
      target = groups_.size();
      for (size_t i = 2; i < groups_.size(); ++i)
        if (groups_[i].title == parent.groups_[g].title) target = i;
      if (target == groups_.size()) groups_.push_back({parent.groups_[g].title, parent.groups_[g].description, {}});
    }
    group_map[g] = target;
  }
  std::map<const Action*, int> excl_of;
  for (size_t e = 0; e < parent.exclusive_.size(); ++e) {
    // The exclusive group is created empty and filled by register_action below. Its index is
    // shifted: if this parser has one group already, the parent's first becomes index 1.
    exclusive_.push_back({parent.exclusive_[e].required, {}});
    for (const auto& a : parent.exclusive_[e].actions) excl_of[a.get()] = static_cast<int>(exclusive_.size() - 1);
  }
  for (size_t g = 0; g < parent.groups_.size(); ++g)
    for (const auto& a : parent.groups_[g].actions) {
      auto it = excl_of.find(a.get());
      register_action(a, group_map[g], it == excl_of.end() ? -1 : it->second);
    }
  for (const auto& d : parent.defaults_) set_defaults(d.first, d.second);
}

// The first name decides the kind: a leading dash makes an option, anything else a positional. The
// spec is completed here, so parsing can rely on destination, nargs and defaults being settled.
ActionPtr ArgumentParser::add_action(const std::vector<std::string>& names, Arg spec, size_t group, int excl) {
  ZELK_CHECK(!names.empty(), "argument without a name");
  auto a = std::make_shared<Action>();
  bool optional = names[0].size() > 0 && names[0][0] == '-';
  if (optional) {
    a->option_strings = names;
    std::string dest;
    // The first long spelling names the destination: "-n", "--dry-run" gives "dry_run". With short
    // spellings only, the first one without its dash is used.
    for (const auto& n : names)
      if (n.starts_with("--")) {
        dest = n.substr(2);
        break;
      }
    if (dest.empty()) dest = names[0].substr(1);
    std::replace(dest.begin(), dest.end(), '-', '_');
    a->dest = spec.dest_.value_or(dest);
  } else {
    ZELK_CHECK(names.size() == 1, "a positional argument has one name");
    a->dest = names[0];
    // A positional must be given unless its nargs accept no words. For a command action,
    // add_subparsers decides that itself.
    if (spec.kind_ != ActionKind::Parsers) spec.required_ = true;
    if (spec.nargs_ && (spec.nargs_->kind == Nargs::Optional || spec.nargs_->kind == Nargs::ZeroOrMore))
      spec.required_ = false;
  }
  // An empty destination marks an action that stores nothing; apply_defaults skips it.
  if (spec.dest_suppress_ || spec.kind_ == ActionKind::Help || spec.kind_ == ActionKind::Version) a->dest.clear();
  a->nargs = spec.nargs_.value_or(Nargs::one());
  if (spec.kind_ == ActionKind::StoreTrue && !spec.default_given_) spec.default_value(false);
  if (spec.kind_ == ActionKind::StoreFalse && !spec.default_given_) spec.default_value(true);
  if (spec.kind_ == ActionKind::StoreTrue) spec.const_ = true;
  if (spec.kind_ == ActionKind::StoreFalse) spec.const_ = false;
  a->spec = std::move(spec);
  // Gives such a positional an empty list, so that a reader finds a list even when no words were
  // given.
  if (!a->is_optional() && a->nargs.kind == Nargs::ZeroOrMore && !a->spec.default_given_ &&
      (a->spec.kind_ == ActionKind::Store))
    a->spec.default_value(std::vector<std::any>{});
  register_action(a, group, excl);
  return a;
}

void ArgumentParser::register_action(const ActionPtr& a, size_t group, int excl) {
  for (const auto& o : a->option_strings) {
    // Each option string belongs to one action per parser; parsing looks it up without any
    // tie-break.
    ZELK_CHECK(option_map_.count(o) == 0, "conflicting option string: " + o);
    option_map_[o] = a;
    // Keeps the order of declaration, in which abbreviation matches are tried and listed in the
    // ambiguity message.
    option_order_.push_back(o);
  }
  actions_.push_back(a);
  size_t g = group;
  // Index 0 or 1 means "no group of its own", and the kind of the action then picks between them.
  // A titled group takes both kinds.
  if (group <= 1) g = a->is_optional() ? 1 : 0;
  groups_[g].actions.push_back(a);
  if (excl >= 0) exclusive_[static_cast<size_t>(excl)].actions.push_back(a);
}

ArgumentContainer ArgumentParser::add_argument_group(const std::string& title, const std::string& description) {
  groups_.push_back({title, description, {}});
  // The container refers to its group by index, so it stays valid when more groups are added.
  return ArgumentContainer(this, groups_.size() - 1, -1);
}

ArgumentContainer ArgumentParser::add_mutually_exclusive_group(bool required) {
  exclusive_.push_back({required, {}});
  return ArgumentContainer(this, 1, static_cast<int>(exclusive_.size() - 1));
}

ArgumentContainer ArgumentParser::add_mutually_exclusive_group(const ArgumentContainer& within, bool required) {
  exclusive_.push_back({required, {}});
  // Membership is separate from display: the action is listed under the group of `within`, while
  // the new index only records the conflict.
  return ArgumentContainer(this, within.group_, static_cast<int>(exclusive_.size() - 1));
}

SubParsers& ArgumentParser::add_subparsers(const std::string& title, const std::string& dest,
                                           const std::string& metavar, bool required) {
  ZELK_CHECK(!subparsers_, "only one command collection per parser");
  subparsers_ = std::make_unique<SubParsers>();
  // Raw links run between parser, command collection and action, so the parser has to stay at its
  // address once it is built.
  subparsers_->owner_ = this;
  // Copied now: sub-parsers are named after it, so "zelk" and "create" give "zelk create".
  subparsers_->prog_prefix_ = prog_;
  size_t g = 0;
  if (!title.empty()) {
    groups_.push_back({title, "", {}});
    g = groups_.size() - 1;
  }
  Arg spec;
  spec.kind_ = ActionKind::Parsers;
  spec.nargs_ = Nargs{Nargs::Parser, 0};
  spec.metavar_ = metavar;
  spec.required_ = required;
  // With no destination the placeholder name below is cleared again by add_action, and the chosen
  // command is not stored.
  if (dest.empty()) spec.dest_suppress_ = true;
  ActionPtr a = add_action({dest.empty() ? std::string("==SUPPRESS==") : dest}, spec, g, -1);
  a->spec.required_ = required;
  a->subparsers = subparsers_.get();
  subparsers_->action_ = a.get();
  return *subparsers_;
}

ArgumentParser& SubParsers::add_parser(const std::string& name, ParserOptions opts) {
  if (opts.prog.empty()) opts.prog = prog_prefix_ + " " + name;
  // Saved before opts is moved into the new parser.
  std::string help = opts.help;
  auto p = std::make_shared<ArgumentParser>(std::move(opts));
  parsers_.emplace_back(name, p);
  if (!help.empty()) help_lines_.emplace_back(name, help);
  // check_choice validates the command word against this list, so a name that is not added here
  // could not be selected. A command without help text is accepted too but gets no line in the
  // help.
  action_->spec.choices_.push_back(name);
  return *p;
}

ArgumentParser* SubParsers::find(const std::string& name) const {
  for (const auto& [n, p] : parsers_)
    if (n == name) return p.get();
  return nullptr;
}

// A later call for the same destination replaces the earlier value.
void ArgumentParser::set_defaults(const std::string& dest, std::any value) {
  for (auto& d : defaults_)
    if (d.first == dest) {
      d.second = std::move(value);
      return;
    }
  defaults_.emplace_back(dest, std::move(value));
}

// ---- help -----------------------------------------------------------------

std::string ArgumentParser::action_label(const Action& a) const {
  if (a.is_optional()) {
    std::string s;
    for (size_t i = 0; i < a.option_strings.size(); ++i) s += (i ? "/" : "") + a.option_strings[i];
    return s;
  }
  if (!a.spec.metavar_.empty()) return a.spec.metavar_;
  return a.dest;
}

namespace {
// An optional part gets brackets of its own, as in "[-n]", except inside an exclusive group, where
// the brackets go around the whole group.
std::string usage_part(const Action& a, bool in_group) {
  std::string part;
  if (!a.is_optional()) {
    part = format_args(a);
  } else {
    part = a.option_strings[0];
    if (!a.takes_no_value()) part += " " + format_args(a);
    if (!a.spec.required_ && !in_group) part = "[" + part + "]";
  }
  return part;
}
}  // namespace

std::string ArgumentParser::format_usage_body(size_t text_width) const {
  std::vector<std::string> opt_parts, pos_parts;
  std::set<const Action*> done;
  for (const auto& a : actions_) {
    if (done.count(a.get()) || a->spec.help_suppress_) continue;
    const ExclusiveGroup* grp = nullptr;
    for (const auto& e : exclusive_)
      for (const auto& x : e.actions)
        if (x == a) grp = &e;
    // A group of at least two is printed once, at the place of its first visible member: "(-a |
    // -b)" when one is required, else "[-a | -b]". A group of one prints like an ordinary
    // argument.
    if (grp && grp->actions.size() > 1) {
      std::string s;
      for (const auto& x : grp->actions) {
        if (x->spec.help_suppress_) continue;
        done.insert(x.get());
        s += (s.empty() ? "" : " | ") + usage_part(*x, true);
      }
      s = grp->required ? "(" + s + ")" : "[" + s + "]";
      (a->is_optional() ? opt_parts : pos_parts).push_back(s);
      continue;
    }
    done.insert(a.get());
    (a->is_optional() ? opt_parts : pos_parts).push_back(usage_part(*a, false));
  }
  std::string prefix = "usage: ";
  std::string all = prog_;
  for (const auto& p : opt_parts) all += " " + p;
  for (const auto& p : pos_parts) all += " " + p;
  if (prefix.size() + cp_length(all) <= text_width) return prefix + all + "\n";
  // Too long: options wrapped after the program name, positionals on lines of their own.
  size_t indent = prefix.size() + cp_length(prog_) + 1;
  // Fills lines with parts, starting from `first` or, if that is empty, from an indented new line.
  // A part wider than the line is not broken.
  auto get_lines = [&](const std::vector<std::string>& parts, size_t ind, std::string first) {
    std::vector<std::string> lines;
    std::string line = std::move(first);
    // The "usage: " prefix is added only at the end, so its length is counted here for the line
    // that starts with the program name.
    size_t len = line.empty() ? ind - 1 : prefix.size() + cp_length(line);
    bool have = !line.empty();
    for (const auto& part : parts) {
      if (have && len + 1 + cp_length(part) > text_width) {
        lines.push_back(line);
        line.clear();
        len = ind - 1;
        have = false;
      }
      if (!have) line = std::string(ind, ' ') + part, len = ind + cp_length(part);
      else line += " " + part, len += 1 + cp_length(part);
      have = true;
    }
    if (have) lines.push_back(line);
    return lines;
  };
  std::vector<std::string> lines;
  // A long program name stands alone, and the parts go below it, indented by the prefix. At width
  // 78 the limit is 58, less 7 for "usage: ", so names of up to 51 bytes share their line.
  if (prefix.size() + prog_.size() <= text_width * 3 / 4) {
    if (!opt_parts.empty()) {
      lines = get_lines(opt_parts, indent, prog_);
      auto more = get_lines(pos_parts, indent, "");
      lines.insert(lines.end(), more.begin(), more.end());
    } else {
      lines = get_lines(pos_parts, indent, prog_);
    }
  } else {
    std::vector<std::string> parts = opt_parts;
    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
    lines.push_back(prog_);
    auto more = get_lines(parts, prefix.size(), "");
    lines.insert(lines.end(), more.begin(), more.end());
  }
  std::string out = prefix;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

std::string ArgumentParser::format_usage() const { return format_usage_body(help_width_total()); }

std::string ArgumentParser::format_help(bool with_epilog) const {
  size_t width = help_width_total();
  // The help column lies at 24 at most; width 78 gives min(24, 58) = 24.
  size_t max_help_position = std::min<size_t>(24, std::max<size_t>(width - 20, 4));
  // Lines of one action: its invocation at `indent`, the help at the help position.
  struct Item {
    size_t indent;
    std::string inv;
    std::string help;
  };
  std::vector<std::vector<Item>> sections(groups_.size());
  size_t max_len = 0;
  for (size_t g = 0; g < groups_.size(); ++g) {
    for (const auto& a : groups_[g].actions) {
      if (a->spec.help_suppress_) continue;
      Item it{2, invocation(*a), expand_help(*a, prog_)};
      // The longest entry with its indent sets the column for all sections, so every entry is
      // gathered before any line is written. Commands are indented by 4 and arguments by 2.
      max_len = std::max(max_len, cp_length(it.inv) + 2);
      sections[g].push_back(it);
      if (a->subparsers)
        for (const auto& [name, help] : a->subparsers->help_lines_) {
          sections[g].push_back({4, name, help});
          max_len = std::max(max_len, cp_length(name) + 4);
        }
    }
  }
  // If "-h, --help" is the longest entry, max_len is 12 and the column 14. Its action_width below
  // is 14 - 2 - 2 = 10, so it just fits, with two spaces before the help.
  size_t help_position = std::min(max_len + 2, max_help_position);
  size_t help_width = std::max<size_t>(width > help_position ? width - help_position : 0, 11);
  std::string out = format_usage_body(width);
  if (!description_.empty()) out += "\n" + description_ + "\n";
  for (size_t g = 0; g < groups_.size(); ++g) {
    // An empty group is left out, but a titled one with a description is shown even without
    // entries.
    if (sections[g].empty() && groups_[g].description.empty()) continue;
    if (sections[g].empty() && g < 2) continue;
    out += "\n" + groups_[g].title + ":\n";
    if (!groups_[g].description.empty()) {
      for (const auto& l : wrap(groups_[g].description, width - 2)) out += "  " + l + "\n";
      out += "\n";
    }
    for (const auto& it : sections[g]) {
      size_t action_width = help_position - it.indent - 2;
      std::vector<std::string> lines = it.help.empty() ? std::vector<std::string>{} : wrap(it.help, help_width);
      if (lines.empty()) {
        out += std::string(it.indent, ' ') + it.inv + "\n";
        continue;
      }
      size_t first = 0;
      // An entry too long for its column takes a line of its own, and its help starts on the next
      // line.
      if (cp_length(it.inv) <= action_width) {
        out += std::string(it.indent, ' ') + pad_text(it.inv, action_width, '<') + "  " + lines[0] + "\n";
        first = 1;
      } else {
        out += std::string(it.indent, ' ') + it.inv + "\n";
      }
      for (size_t i = first; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
    }
  }
  std::string ep = with_epilog ? epilog() : std::string();
  if (!ep.empty()) out += "\n" + ep + "\n";
  // Collapse runs of blank lines and end with exactly one line feed.
  std::string clean;
  for (char c : out) {
    // Two line feeds in a row make one blank line; a third is dropped.
    if (c == '\n' && clean.size() >= 2 && clean[clean.size() - 1] == '\n' && clean[clean.size() - 2] == '\n') continue;
    clean += c;
  }
  while (!clean.empty() && clean.back() == '\n') clean.pop_back();
  size_t lead = clean.find_first_not_of('\n');
  clean = lead == std::string::npos ? std::string() : clean.substr(lead);
  return clean + "\n";
}

void ArgumentParser::error(const std::string& message) const {
  // Status 2 with the usage and message in the third field, while help and version texts use
  // status 0 and the second one.
  throw ParserExit{2, "", format_usage() + prog_ + ": error: " + message + "\n"};
}

void ArgumentParser::exit_with_help(bool usage_only) const {
  throw ParserExit{0, usage_only ? format_usage() : format_help(), ""};
}

// ---- parsing --------------------------------------------------------------

namespace {

// What an option-like word stands for. A null action with an empty `ambiguous` is an unknown
// option. An explicit_arg that is present but empty, as in "--x=", is a given value and differs
// from none at all.
struct OptionMatch {
  ActionPtr action;
  std::string option;
  std::optional<std::string> explicit_arg;
  std::string ambiguous;  // the error when the text abbreviates several options
};

}  // namespace

// One parse of an argument list: what the steps share, and the steps themselves.
class ParseRun {
 public:
  ParseRun(const ArgumentParser& parser, const std::vector<std::string>& args, Namespace& ns)
      : p_(parser), args_(args), ns_(ns) {}
  std::vector<std::string> run();

 private:
  void apply_defaults();
  std::optional<OptionMatch> parse_optional(const std::string& arg) const;
  void classify();
  std::string label(const Action& a) const { return p_.action_label(a); }
  [[noreturn]] void error(const std::string& message) const { p_.error(message); }
  std::any get_value(const Action& a, const std::string& s) const;
  void check_choice(const Action& a, const std::string& s) const;
  std::any value_of(const Action& a, const std::vector<std::string>& strs, bool& is_default) const;
  void take_action(const Action& a, std::vector<std::string> strs, const std::string& option);
  size_t match_argument(const Action& a, const std::string& pat) const;
  size_t consume_positionals(size_t start);
  size_t consume_optional(size_t start);
  void check_required();

  const ArgumentParser& p_;
  const std::vector<std::string>& args_;
  Namespace& ns_;
  // Actions met on the command line, even those that matched no words; check_required goes by this
  // set.
  std::set<const Action*> seen_;
  // Leaves out positionals that only fell back to their default, so that they do not clash with
  // the others of an exclusive group.
  std::set<const Action*> seen_non_default_;
  std::map<const Action*, std::vector<const Action*>> conflicts_;
  bool has_negative_options_ = false;
  std::map<size_t, OptionMatch> option_indices_;  // word index -> the option it names
  std::string pattern_;  // one letter per word: 'O' option, 'A' argument, '-' the "--"
  std::vector<const Action*> positionals_;  // those not consumed yet
  std::vector<std::string> extras_;
};

void ParseRun::apply_defaults() {
  // Defaults first, only where nothing is set yet.
  for (const auto& a : p_.actions_) {
    // The namespace may already hold values, and those stay. Action defaults go in before the
    // parser-wide ones, so for the same destination the action's default is the one kept.
    if (a->dest.empty() || a->spec.default_suppress_ || ns_.has(a->dest)) continue;
    ns_.set(a->dest, a->spec.default_);
  }
  for (const auto& d : p_.defaults_)
    if (!ns_.has(d.first)) ns_.set(d.first, d.second);
}

std::optional<OptionMatch> ParseRun::parse_optional(const std::string& arg) const {
  const auto& option_map = p_.option_map_;
  if (arg.empty() || arg[0] != '-' || arg == "-") return std::nullopt;
  // An exact spelling wins at once, so an option whose name begins another option's name is never
  // ambiguous.
  if (auto it = option_map.find(arg); it != option_map.end()) return OptionMatch{it->second, arg, std::nullopt, {}};
  if (arg.size() == 1) return std::nullopt;
  // The part before the first "=" must be a full option name here; "-x=5" gives the value "5".
  // Abbreviated names are tried below.
  if (auto eq = arg.find('='); eq != std::string::npos) {
    std::string o = arg.substr(0, eq);
    if (auto it = option_map.find(o); it != option_map.end()) return OptionMatch{it->second, o, arg.substr(eq + 1), {}};
  }
  // Abbreviations of long options, and short options with their value attached.
  std::vector<OptionMatch> matches;
  if (arg.starts_with("--")) {
    auto eq = arg.find('=');
    std::string prefix = eq == std::string::npos ? arg : arg.substr(0, eq);
    std::optional<std::string> explicit_arg;
    if (eq != std::string::npos) explicit_arg = arg.substr(eq + 1);
    for (const auto& o : p_.option_order_)
      if (o.starts_with(prefix)) matches.push_back({option_map.at(o), o, explicit_arg, {}});
  } else if (arg[1] != '-') {
    // "-n5" gives "-n" with the attached text "5". Whether that is a value or more flags is
    // decided in consume_optional.
    std::string short_opt = arg.substr(0, 2);
    std::string rest = arg.substr(2);
    for (const auto& o : p_.option_order_) {
      if (o == short_opt) matches.push_back({option_map.at(o), o, rest, {}});
      else if (o.starts_with(arg)) matches.push_back({option_map.at(o), o, std::nullopt, {}});
    }
  }
  if (matches.size() > 1) {
    // Reported only if this parser gets to consume the text: words after a
    // command name belong to the command's parser.
    std::string names;
    for (const auto& m : matches) names += (names.empty() ? "" : ", ") + m.option;
    return OptionMatch{nullptr, arg, std::nullopt, "ambiguous option: " + arg + " could match " + names};
  }
  if (matches.size() == 1) return matches[0];
  // "-5" is an ordinary argument, unless the parser has options that look like negative numbers
  // themselves.
  if (looks_negative_number(arg) && !has_negative_options_) return std::nullopt;
  // A word with a space in it is taken as an argument and not as an unknown option.
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return OptionMatch{nullptr, arg, std::nullopt, {}};
}

// Writes one letter per word, so a position in pattern_ is also an index into args_. If
// --lock-wait is an option, "--lock-wait 7 cmd -- -x" becomes "OAA-A": after the first "--"
// everything is an argument.
void ParseRun::classify() {
  bool after_dashes = false;
  for (size_t i = 0; i < args_.size(); ++i) {
    if (after_dashes) {
      pattern_ += 'A';
      continue;
    }
    if (args_[i] == "--") {
      pattern_ += '-';
      after_dashes = true;
      continue;
    }
    auto m = parse_optional(args_[i]);
    if (!m) {
      pattern_ += 'A';
    } else {
      option_indices_[i] = *m;
      pattern_ += 'O';
    }
  }
}

// Converts one word. The two argument errors keep their own message; any other exception becomes
// "invalid TYPE value". Each handler ends in error, which throws, so a failed conversion returns
// no value.
std::any ParseRun::get_value(const Action& a, const std::string& s) const {
  if (!a.spec.type_) return s;
  try {
    return a.spec.type_->fn(s);
  } catch (const ArgumentTypeError& e) {
    error("argument " + label(a) + ": " + e.get_message());
  } catch (const ArgumentError& e) {
    error("argument " + label(a) + ": " + e.message);
  } catch (const Exception&) {
    error("argument " + label(a) + ": invalid " + a.spec.type_->name + " value: " + repr_text(s));
  } catch (const std::exception&) {
    error("argument " + label(a) + ": invalid " + a.spec.type_->name + " value: " + repr_text(s));
  }
}

void ParseRun::check_choice(const Action& a, const std::string& s) const {
  if (a.spec.choices_.empty()) return;
  // Compares the word as typed, not the converted value.
  if (std::find(a.spec.choices_.begin(), a.spec.choices_.end(), s) != a.spec.choices_.end()) return;
  std::string c;
  for (const auto& x : a.spec.choices_) c += (c.empty() ? "" : ", ") + repr_text(x);
  error("argument " + label(a) + ": invalid choice: " + repr_text(s) + " (choose from " + c + ")");
}

// The value an action gets from its words; `is_default` tells that none was given.
std::any ParseRun::value_of(const Action& a, const std::vector<std::string>& strs, bool& is_default) const {
  is_default = false;
  if (a.takes_no_value()) return std::any();
  if (strs.empty() && a.nargs.kind == Nargs::Optional) {
    is_default = !a.is_optional();
    // An option given without its optional value yields its constant and counts as given; a
    // positional without a word yields its default and does not.
    return a.is_optional() ? a.spec.const_ : a.spec.default_;
  }
  if (strs.empty() && a.nargs.kind == Nargs::ZeroOrMore && !a.is_optional()) {
    is_default = true;
    return a.spec.default_given_ ? a.spec.default_ : std::any(std::vector<std::any>{});
  }
  // A single value is stored bare; the other forms below give a list, even for one word.
  if (strs.size() == 1 && (a.nargs.kind == Nargs::One || a.nargs.kind == Nargs::Optional)) {
    std::any v = get_value(a, strs[0]);
    check_choice(a, strs[0]);
    return v;
  }
  std::vector<std::any> l;
  if (a.nargs.kind == Nargs::Parser) {
    // Only the command name is checked here. The words after it stay text, for the sub-parser to
    // interpret.
    check_choice(a, strs.at(0));
    for (const auto& s : strs) l.push_back(s);
    return l;
  }
  for (const auto& s : strs) {
    l.push_back(a.nargs.kind == Nargs::Remainder ? std::any(s) : get_value(a, s));
    if (a.nargs.kind != Nargs::Remainder) check_choice(a, s);
  }
  return l;
}

void ParseRun::take_action(const Action& a, std::vector<std::string> strs, const std::string& option) {
  seen_.insert(&a);
  // Removes the first "--" among the words. Command and remainder words keep theirs, because the
  // parser or handler that gets them has to see the mark.
  if (a.nargs.kind != Nargs::Parser && a.nargs.kind != Nargs::Remainder) {
    auto it = std::find(strs.begin(), strs.end(), "--");
    if (it != strs.end()) strs.erase(it);
  }
  bool is_default = false;
  std::any value = value_of(a, strs, is_default);
  if (!is_default) seen_non_default_.insert(&a);
  // The conflicts are recorded in both directions, so the error comes whichever option was typed
  // first.
  for (const Action* c : conflicts_[&a])
    if (seen_non_default_.count(c)) error("argument " + label(a) + ": not allowed with argument " + label(*c));
  const std::string& d = a.dest;
  switch (a.spec.kind_) {
    case ActionKind::Store: ns_.set(d, value); break;
    case ActionKind::StoreConst:
    case ActionKind::StoreTrue:
    case ActionKind::StoreFalse: ns_.set(d, a.spec.const_); break;
    case ActionKind::Append: {
      std::vector<std::any> l;
      // Works on a copy of the current list and stores it back, so a default list held by the
      // action is not changed. Given values are added after the default's entries.
      if (ns_.present(d)) l = ns_.get<std::vector<std::any>>(d);
      l.push_back(value);
      ns_.set(d, l);
      break;
    }
    case ActionKind::Extend: {
      std::vector<std::any> l;
      if (ns_.present(d)) l = ns_.get<std::vector<std::any>>(d);
      // A list is spliced in element by element; a bare value is added as one element.
      if (const auto* v = std::any_cast<std::vector<std::any>>(&value)) l.insert(l.end(), v->begin(), v->end());
      else l.push_back(value);
      ns_.set(d, l);
      break;
    }
    case ActionKind::Count: {
      int64_t n = ns_.present(d) ? ns_.get<int64_t>(d) : 0;
      ns_.set(d, n + 1);
      break;
    }
    // This and the version case end in a throw, so control never runs on into the next case.
    case ActionKind::Help: p_.exit_with_help();
    case ActionKind::Version: throw ParserExit{0, a.spec.version_ + "\n", ""};
    case ActionKind::Custom:
      try {
        a.spec.custom_(p_, ns_, value, option);
      } catch (const ArgumentError& e) {
        error("argument " + label(a) + ": " + e.message);
      }
      break;
    case ActionKind::Parsers: {
      const auto& l = std::any_cast<const std::vector<std::any>&>(value);
      std::string name = std::any_cast<std::string>(l[0]);
      if (!d.empty()) ns_.set(d, name);
      // value_of has already checked the name against the choices that add_parser fills, so the
      // lookup finds a parser.
      ArgumentParser* sub = a.subparsers->find(name);
      std::vector<std::string> rest;
      for (size_t i = 1; i < l.size(); ++i) rest.push_back(std::any_cast<std::string>(l[i]));
      // The sub-parser's defaults win over the caller's values, as its own options do.
      Namespace subns;
      std::vector<std::string> sub_extras = sub->parse_known_args(rest, subns);
      for (const auto& [k, v] : subns.items()) ns_.set(k, v);
      // Words the sub-parser did not know travel up, and the outermost parse_args reports them all
      // together.
      extras_.insert(extras_.end(), sub_extras.begin(), sub_extras.end());
      break;
    }
  }
}

// Returns how many words the action takes at the start of `pat`. One letter is one word, so the
// length of the group is the count: one-or-more on "AAOA" gives 2. match_continuous ties the match
// to the start; without it words further on could match.
size_t ParseRun::match_argument(const Action& a, const std::string& pat) const {
  std::smatch m;
  std::regex re(nargs_pattern(a));
  if (!std::regex_search(pat, m, re, std::regex_constants::match_continuous)) {
    std::string msg;
    switch (a.nargs.kind) {
      case Nargs::One: msg = "expected one argument"; break;
      case Nargs::Optional: msg = "expected at most one argument"; break;
      case Nargs::OneOrMore: msg = "expected at least one argument"; break;
      default:
        msg = "expected " + std::to_string(a.nargs.n) + (a.nargs.n == 1 ? " argument" : " arguments");
    }
    error("argument " + label(a) + ": " + msg);
  }
  return static_cast<size_t>(m.length(1));
}

// Gives the words from `start` on to the remaining positionals and returns the index after the
// last one used, or `start` if none fits. A positional that may be empty is used up when it
// matches nothing: for one-then-any on "AOA", the second gets no words and the last word becomes
// an extra.
size_t ParseRun::consume_positionals(size_t start) {
  std::string pat = pattern_.substr(start);
  // The longest prefix of the remaining positionals whose patterns match together.
  for (size_t n = positionals_.size(); n > 0; --n) {
    std::string full;
    for (size_t i = 0; i < n; ++i) full += nargs_pattern(*positionals_[i]);
    std::smatch m;
    std::regex re(full);
    if (!std::regex_search(pat, m, re, std::regex_constants::match_continuous)) continue;
    size_t pos = start;
    std::vector<std::pair<const Action*, size_t>> counts;
    for (size_t i = 0; i < n; ++i) counts.emplace_back(positionals_[i], static_cast<size_t>(m.length(i + 1)));
    positionals_.erase(positionals_.begin(), positionals_.begin() + static_cast<long>(n));
    for (auto [a, cnt] : counts) {
      std::vector<std::string> strs(args_.begin() + static_cast<long>(pos), args_.begin() + static_cast<long>(pos + cnt));
      pos += cnt;
      take_action(*a, strs, "");
      // A command takes all words that are left, so the caller's loop has nothing more to do.
      if (a->nargs.kind == Nargs::Parser) return args_.size();
    }
    return pos;
  }
  return start;
}

size_t ParseRun::consume_optional(size_t start) {
  OptionMatch om = option_indices_.at(start);
  if (!om.ambiguous.empty()) error(om.ambiguous);
  // An unknown option goes to the extras alone; the words after it are still offered to the
  // positionals.
  if (!om.action) {
    extras_.push_back(args_[start]);
    return start + 1;
  }
  // The flags of one word are collected first and acted on only after the whole word proved valid,
  // so a bad letter leaves no flag half applied.
  std::vector<std::tuple<const Action*, std::vector<std::string>, std::string>> todo;
  size_t stop = start + 1;
  while (true) {
    const Action& a = *om.action;
    if (!om.explicit_arg) {
      size_t count = match_argument(a, pattern_.substr(start + 1));
      todo.emplace_back(&a, std::vector<std::string>(args_.begin() + static_cast<long>(start + 1),
                                                     args_.begin() + static_cast<long>(start + 1 + count)),
                        om.option);
      stop = start + 1 + count;
      break;
    }
    // The attached text is tried as a single argument: 0 means the option is a flag, 1 that it
    // takes the text as its value.
    size_t count = match_argument(a, "A");
    if (count == 0 && om.option.size() >= 2 && om.option[1] != '-' && !om.explicit_arg->empty()) {
      // "-vp": a flag followed by more short options in the same word.
      todo.emplace_back(&a, std::vector<std::string>{}, om.option);
      // For "-ns" with flag -n, the text is "s": -n is queued, next is "-s" and nothing is left
      // over. The loop then treats -s like a separate option, which may take its value from the
      // following words.
      std::string next = std::string("-") + (*om.explicit_arg)[0];
      std::string rest = om.explicit_arg->substr(1);
      auto it = p_.option_map_.find(next);
      if (it == p_.option_map_.end())
        error("argument " + label(a) + ": ignored explicit argument " + repr_text(*om.explicit_arg));
      om = OptionMatch{it->second, next, rest.empty() ? std::nullopt : std::optional<std::string>(rest), {}};
      continue;
    }
    if (count == 1) {
      todo.emplace_back(&a, std::vector<std::string>{*om.explicit_arg}, om.option);
      stop = start + 1;
      break;
    }
    // Reached by a flag with a value, such as "--stats=1".
    error("argument " + label(a) + ": ignored explicit argument " + repr_text(*om.explicit_arg));
  }
  for (auto& [a, strs, opt] : todo) take_action(*a, strs, opt);
  return stop;
}

void ParseRun::check_required() {
  std::vector<std::string> required_missing;
  for (const auto& a : p_.actions_) {
    if (seen_.count(a.get())) continue;
    if (a->spec.required_) required_missing.push_back(label(*a));
    // A text default goes through the value parser like a given value.
    if (a->spec.type_ && !a->dest.empty() && ns_.has(a->dest)) {
      // Converted only if the value is still the default text, so one that was set in another way
      // is left alone. Doing this at the end means a default that does not convert causes no error
      // when the argument was given.
      const auto* d = std::any_cast<std::string>(&a->spec.default_);
      const auto* cur = std::any_cast<std::string>(&ns_.raw(a->dest));
      if (d && cur && *d == *cur) ns_.set(a->dest, get_value(*a, *d));
    }
  }
  if (!required_missing.empty()) {
    std::string s;
    for (const auto& r : required_missing) s += (s.empty() ? "" : ", ") + r;
    error("the following arguments are required: " + s);
  }
  for (const auto& e : p_.exclusive_) {
    // A group that is not required needs no check here; conflicts between its members were caught
    // in take_action.
    if (!e.required) continue;
    bool any = false;
    for (const auto& a : e.actions) any = any || seen_.count(a.get());
    if (!any) {
      std::string names;
      for (const auto& a : e.actions)
        if (!a->spec.help_suppress_) names += (names.empty() ? "" : " ") + label(*a);
      error("one of the arguments " + names + " is required");
    }
  }
}

std::vector<std::string> ParseRun::run() {
  // Comes first because append, extend and count build on the value already in the namespace.
  apply_defaults();
  for (const auto& e : p_.exclusive_)
    for (const auto& a : e.actions)
      for (const auto& b : e.actions)
        if (a != b) conflicts_[a.get()].push_back(b.get());
  // Must be known before classify, since parse_optional uses it to decide on words such as "-5".
  for (const auto& [o, a] : p_.option_map_)
    if (looks_negative_number(o)) has_negative_options_ = true;
  classify();
  for (const auto& a : p_.actions_)
    if (!a->is_optional()) positionals_.push_back(a.get());

  size_t start = 0;
  size_t max_option = option_indices_.empty() ? 0 : option_indices_.rbegin()->first;
  bool any_option = !option_indices_.empty();
  // Takes turns between the positionals before the next option and that option itself, up to the
  // last option word.
  while (any_option && start <= max_option) {
    auto next_it = option_indices_.lower_bound(start);
    if (next_it == option_indices_.end()) break;
    size_t next = next_it->first;
    if (start != next) {
      size_t end = consume_positionals(start);
      // The positionals may have taken option words too, as a command does, so the next option is
      // looked up afresh.
      if (end > start) {
        start = end;
        continue;
      }
      start = end;
    }
    if (!option_indices_.count(start)) {
      // No positional wanted the words before the next option; they become extras so that the loop
      // can go on.
      extras_.insert(extras_.end(), args_.begin() + static_cast<long>(start), args_.begin() + static_cast<long>(next));
      start = next;
    }
    start = consume_optional(start);
  }
  // Also entered when no words are left, so that positionals which accept none are still taken and
  // count as seen.
  if (start < args_.size() || !positionals_.empty()) {
    size_t stop = consume_positionals(start);
    if (stop < args_.size()) extras_.insert(extras_.end(), args_.begin() + static_cast<long>(stop), args_.end());
  }
  check_required();
  return std::move(extras_);
}

std::vector<std::string> ArgumentParser::parse_known_args(const std::vector<std::string>& args, Namespace& ns) const {
  return ParseRun(*this, args, ns).run();
}

// The strict form: leftover words are an error here, while parse_known_args returns them to its
// caller.
Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) const {
  Namespace ns;
  std::vector<std::string> extras = parse_known_args(args, ns);
  if (!extras.empty()) {
    std::string s;
    for (const auto& e : extras) s += (s.empty() ? "" : " ") + e;
    error("unrecognized arguments: " + s);
  }
  return ns;
}

}  // namespace zelk::argparse
