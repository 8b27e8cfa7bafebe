// Value parsers and validators of command-line options (sizes, chunker parameters,
// files-cache modes, sort keys, intervals, texts and archive names), surrogate-safe
// encoding helpers and their JSON form, and small display helpers (sizes, truncation).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/argerrors.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/text.h"
#include "zelk/helpers/time.h"
#include "zelk/helpers/value.h"

namespace zelk {

// --- encoding helpers -------------------------------------------------------

// Lowercase hexadecimal, two digits per byte.
std::string bin_to_hex(std::string_view b);
// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_digit_value(char c);
// Hexadecimal text (either case) of even length to its bytes; none for any other text.
std::optional<std::string> hex_to_bin(std::string_view hex);
// Text to its bytes (surrogate escapes are already raw bytes here); absent stays absent.
std::optional<std::string> safe_encode(const std::optional<std::string>& s);
// {key: text} for clean UTF-8; otherwise {key: remove_surrogates(text), key_b64: base64(bytes)}.
Value text_to_json(std::string_view key, std::string_view text);
// Standard padded Base64.
std::string base64_encode(std::string_view b);
// Strict standard Base64 with padding (no blanks or line breaks); none when malformed.
std::optional<std::string> base64_decode(std::string_view text);
// POSIX-shell-quoted arguments joined by blanks; `rs` applies remove_surrogates.
std::string join_cmd(const std::vector<std::string>& args, bool rs = true);
// Evaluates backslash escapes (\n \t \0 \x41 \u00e9 ...); throws ValueError when malformed.
std::string eval_escapes(std::string_view s);

// --- sizes ------------------------------------------------------------------

// "999 B", "1.00 kB", "-1.50 kB", with `iec` "1.50 KiB"; `sign` puts "+" before positives.
std::string format_file_size(double v, int precision = 2, bool sign = false, bool iec = false);

// An integer size whose text form is format_file_size; a format spec (width...) applies to that.
struct FileSize {
  int64_t value = 0;
  bool iec = false;
  std::string str() const { return format_file_size(double(value), 2, false, iec); }
  std::string format(std::string_view spec) const;
  FormatArg to_format_arg() const;
};

// "1.5K" -> 1500, "10M" -> 10000000 (K M G T P, powers of 1000). Throws ValueError.
int64_t parse_file_size(std::string_view s);
// parse_file_size, at least 10M; throws ArgumentTypeError when smaller.
int64_t parse_storage_quota(std::string_view s);

// --- option value parsers ---------------------------------------------------

// An integer as Python's int() reads it (blanks around, sign, "_" between digits).
std::optional<int64_t> parse_int(std::string_view s);
// --first/--last: an integer > 0. ValueError when not an integer, ArgumentTypeError when <= 0.
int64_t positive_int_validator(std::string_view s);
// --keep-within: "<n><unit>" in hours (H d w m y). ArgumentTypeError; ValueError when empty.
int64_t interval(std::string_view s);

// Parsed --chunker-params; ChunkerParams(text) parses (see parse_chunker_params).
struct ChunkerParams {
  ChunkerParams() = default;
  // Throws ValueError with the specific message on every refusal.
  explicit ChunkerParams(std::string_view text);

  std::string algo;              // "buzhash", "fixed" or "fail"
  int64_t block_size = 0;        // fixed, fail
  int64_t header_size = 0;       // fixed
  std::string fail_map;          // fail
  int64_t min_exp = 0, max_exp = 0, mask_bits = 0, window_size = 0;  // buzhash

  // The tuple form stored in archive metadata: (algo, ...fields).
  Value to_value() const;
  bool operator==(const ChunkerParams&) const = default;
};
// Throws ValueError with the specific message on every refusal.
ChunkerParams parse_chunker_params(std::string_view s);
// The default parameters of file contents (CHUNKER_PARAMS).
ChunkerParams default_chunker_params();
// ("buzhash", 15, 19, 17, 4095): the parameters of item metadata streams (ITEMS_CHUNKER_PARAMS).
ChunkerParams items_chunker_params();

// --files-cache: the sorted short mode ("cis", "ims", "cs", "ms", "cr", "mr", "d", "s"). ValueError.
std::string FilesCacheMode(std::string_view s);
// --sort-by: validated keys with "timestamp" replaced by "ts". ValueError.
std::string SortBySpec(std::string_view s);
// --older/--newer/--oldest/--newest: "<digits>d" or "<digits>m", returned unchanged. ArgumentTypeError.
std::string relative_time_marker_validator(std::string_view s);

// A text validator; every refusal is an ArgumentTypeError 'Invalid {name}: "{text}" [reason]'.
struct TextValidator {
  std::string name;
  size_t max_length = 0;
  size_t min_length = 0;
  std::string invalid_ctrl_chars = std::string(1, '\0');
  std::string invalid_chars;
  bool no_blanks = false;
  // Returns the text unchanged when it passes.
  std::string operator()(std::string_view text) const;
};
TextValidator text_validator(std::string name, size_t max_length, size_t min_length = 0,
                             std::string invalid_ctrl_chars = std::string(1, '\0'),
                             std::string invalid_chars = {}, bool no_blanks = false);
// "comment": at most 10000 characters, no NUL.
const TextValidator& comment_validator();
// "archive name": 1..200 characters, no control characters, none of / \ " < | > ? *, no edge blanks.
const TextValidator& archivename_validator();

// --- display helpers --------------------------------------------------------

// "%-36s %s [%s]": name, start time by format_time in its own zone, id in hex.
std::string format_archive(std::string_view name, const DateTime& ts, std::string_view id);
// "A" regular, "d" dir, "b" block, "c" char, "s" symlink, "f" FIFO, "?" otherwise.
std::string file_status(mode_t mode);
// The ls-style text of a file mode ("-rw-r--r--", "drwxr-sr-x", "?" for an unknown type).
std::string mode_text(int64_t mode);
// Longest prefix (width >= 0) or suffix (width < 0) fitting in |width| cells (platform::swidth).
std::string swidth_slice(std::string_view s, int64_t width);
// Fits a text into `space` cells, with "..." in the middle when it is too wide.
std::string ellipsis_truncate(std::string_view s, int64_t space);
// Splits at commas with any blanks around them; empty items are dropped.
std::vector<std::string> parse_stringified_list(std::string_view s);

// How clean_lines strips one side of a line.
struct Strip {
  enum Kind { Whitespace, Chars, None } kind = Whitespace;
  std::string chars;
  static Strip whitespace() { return {}; }
  static Strip none() { return {None, {}}; }
  static Strip of(std::string c) { return {Chars, std::move(c)}; }
};
// Lines stripped as asked, without empty lines and whole-line "#" comments (when asked).
std::vector<std::string> clean_lines(const std::vector<std::string>& lines, Strip lstrip = {}, Strip rstrip = {},
                                     bool remove_empty = true, bool remove_comments = true);

}  // namespace zelk
