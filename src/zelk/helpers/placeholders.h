// Placeholders ({hostname}, {now:%Y-%m-%d}, ...) in archive names, comments, match
// patterns and repository locations, and the repository `Location` (local path,
// file:// or ssh:// URL) with its canonical text and key file name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/errors.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/time.h"

namespace zelk {

// "Formatting Error: ..." for a text that cannot be filled (unpaired braces, bad spec, ...).
ZELK_ERROR_KIND(PlaceholderError, Error, "PlaceholderError", "Formatting Error: \"{}\".format({}): {}({})", false);
// A field that is not a known placeholder, or that carries a conversion.
ZELK_ERROR_KIND(InvalidPlaceholder, PlaceholderError, "InvalidPlaceholder", "Invalid placeholder \"{}\" in string: {}",
                false);

// {now} and {utcnow}: empty spec "%Y-%m-%dT%H:%M:%S", otherwise the spec is a strftime format.
FormatArg DatetimeWrapper(const DateTime& t);

// Placeholder name -> value.
using Placeholders = std::map<std::string, FormatArg>;

// The one process-wide placeholder filler; later sources win: the built-in table, the
// process-wide overrides, the per-call overrides.
class PlaceholderReplacer {
 public:
  // Fills `text`; throws InvalidPlaceholder / PlaceholderError. The user's text is parsed
  // once as a template; values are never re-parsed.
  std::string operator()(std::string_view text, const Placeholders& overrides = {}) const;
  void override(const std::string& name, FormatArg value);
  void reset();

 private:
  Placeholders overrides_;
};
extern PlaceholderReplacer replace_placeholders;

// The built-in placeholder table, computed now (one instant for {now} and {utcnow}).
Placeholders placeholder_table();

// Replaces "{key}" and "{key:spec}" fields (not preceded by "{") for the keys of `mapping`,
// leaving every other field as it is for a later format.
std::string partial_format(std::string_view format, const FormatKwargs& mapping);

// A repository location.
class Location {
 public:
  // Empty text: ZELK_OTHER_REPO (with `other`) or ZELK_REPO; invalid (no failure) when unset.
  // Throws ValueError 'Invalid location format: "..."' when no form matches.
  explicit Location(std::string_view text = {}, const Placeholders& overrides = {}, bool other = false);

  bool valid = false;
  std::optional<std::string> proto;  // "ssh" or "file"
  std::optional<std::string> user;
  std::optional<std::string> host_stored;  // IPv6 with its brackets
  std::optional<int64_t> port;
  std::optional<std::string> path;
  std::string raw;
  std::string processed;

  // The host without IPv6 brackets.
  std::optional<std::string> host() const;
  // The repository's identity: the path, or "ssh://[user@]host[:port]/path".
  std::string canonical_path() const;
  // The key file name (without directory): cleaned [host "__"] path, at most 100 characters.
  std::string to_key_filename() const;
  // A location parsed again from `raw` with {now} = t and {utcnow} = t in UTC.
  Location with_timestamp(const DateTime& t) const;
  // "proto='ssh', user=None, ..." and "Location(...)".
  std::string str() const;
  std::string repr() const { return "Location(" + str() + ")"; }

 private:
  bool parse(std::string_view text, const Placeholders& overrides);
};

// Value parser of --repo / --other-repo: a parse failure becomes an ArgumentTypeError.
Location location_validator(std::string_view text, bool other = false);

// Lexical POSIX path normalisation that keeps a leading "/./".
std::string normpath_special(std::string_view p);

}  // namespace zelk
