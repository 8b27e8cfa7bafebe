/*
 * Fills "{name}" fields in user text and parses repository locations out of the filled text. A
 * fill rebuilds the placeholder table, lays the process-wide and then the per-call overrides over
 * it, checks the fields and formats once. Location feeds its text through that same filler before
 * matching it as ssh URL, file URL or plain path, so overrides on the shared replacer also change
 * which repository a location names. It keeps both the unfilled and the filled text, because a
 * later re-parse with another time needs the fields intact.
 */
#include "zelk/helpers/placeholders.h"

#include <openssl/rand.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "zelk/constants.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"
#include "zelk/platform/base.h"
#include "zelk/platform/posix.h"

namespace zelk {

PlaceholderReplacer replace_placeholders;

FormatArg DatetimeWrapper(const DateTime& t) {
  // The lambda holds its own copy of `t`, so the formatter stays usable after the caller's
  // DateTime is gone.
  return FormatArg::custom_formatter([t](std::string_view spec) {
    return spec.empty() ? strftime_ext(t, ISO_FORMAT_NO_USECS) : strftime_ext(t, spec);
  });
}

namespace {

std::string uuid4_text() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw InternalError("no random bytes for a UUID");
  // Forces the version nibble to 4 and, on the next line, the two variant bits to binary 10; the
  // other 122 bits stay random. For example 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes
  // 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// Turns "a.b.c" into "c.b.a". Empty labels are kept, and a name without a dot comes back
// unchanged.
std::string reverse_labels(const std::string& fqdn) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    size_t dot = fqdn.find('.', start);
    labels.push_back(fqdn.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (size_t k = labels.size(); k-- > 0;) {
    out += labels[k];
    if (k) out.push_back('.');
  }
  return out;
}

// The placeholder map shown in formatting errors.
std::string data_repr(const Placeholders& data) {
  Value::Map m;
  // Custom entries are shown as their text for an empty spec, so {now} appears as a plain ISO
  // time.
  for (const auto& [k, v] : data) m.emplace_back(Value(k), v.custom ? Value(v.custom({})) : v.value);
  return repr(Value(std::move(m)));
}

}  // namespace

Placeholders placeholder_table() {
  auto [major, minor, patch] = version_release();
  // The clock is read once; separate reads for {now} and {utcnow} could differ by a second within
  // one text.
  DateTime now = utcnow();
  const std::string& fq = platform::fqdn();
  const std::string& host = platform::hostname();
  Placeholders t;
  t["pid"] = FormatArg(Value(int64_t(::getpid())));
  t["fqdn"] = FormatArg(Value(fq));
  t["reverse-fqdn"] = FormatArg(Value(reverse_labels(fq)));
  t["hostname"] = FormatArg(Value(host));
  t["now"] = DatetimeWrapper(now.to_local());
  t["utcnow"] = DatetimeWrapper(now);
  t["user"] = FormatArg(Value(platform::getosusername()));
  // Drawn once per table, so two {uuid4} fields in the same text get the same value, while the
  // next fill gets a new one.
  t["uuid4"] = FormatArg(Value(uuid4_text()));
  t["zelkversion"] = FormatArg(Value(std::string(VERSION)));
  t["zelkmajor"] = FormatArg(Value(std::to_string(major)));
  t["zelkminor"] = FormatArg(Value(std::to_string(major) + "." + std::to_string(minor)));
  t["zelkpatch"] = FormatArg(Value(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch)));
  return t;
}

std::string PlaceholderReplacer::operator()(std::string_view text, const Placeholders& overrides) const {
  Placeholders data = placeholder_table();
  for (const auto& [k, v] : overrides_) data[k] = v;
  for (const auto& [k, v] : overrides) data[k] = v;
  const std::string txt(text);
  BraceTemplate tmpl;
  try {
    tmpl = BraceTemplate::parse(text);
  } catch (const std::exception& e) {
    throw PlaceholderError(txt, data_repr(data), "ValueError", std::string(e.what()));
  }
  // Every field must be a known placeholder without a conversion, before anything is filled.
  for (const auto& p : tmpl.pieces()) {
    // Pieces that hold only literal text have nothing to check.
    if (!p.has_field) continue;
    if (p.name.empty()) throw PlaceholderError(txt, data_repr(data), "IndexError", "field without a name");
    if (p.conversion != 0 || !data.count(p.name)) throw InvalidPlaceholder(p.name, txt);
  }
  FormatKwargs kw(data.begin(), data.end());
  // The names are known to be good here, so what is caught is a failure while formatting a value,
  // such as a spec it does not accept.
  try {
    return tmpl.format({}, kw);
  } catch (const std::exception& e) {
    throw PlaceholderError(txt, data_repr(data), "ValueError", std::string(e.what()));
  }
}

// The value stays in force for later fills, including those made by Location, until reset() is
// called.
void PlaceholderReplacer::override(const std::string& name, FormatArg value) { overrides_[name] = std::move(value); }
void PlaceholderReplacer::reset() { overrides_.clear(); }

// Makes one pass per key, each over the result of the pass before. With only a=1 in the mapping,
// "{a}-{b:x}" becomes "1-{b:x}".
std::string partial_format(std::string_view format, const FormatKwargs& mapping) {
  std::string cur(format);
  for (const auto& [key, value] : mapping) {
    const std::string open = "{" + key;
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t p = cur.find(open, pos);
      if (p == std::string::npos) break;
      size_t after = p + open.size();
      size_t end = std::string::npos;
      // A "{" in front marks an escaped brace, so "{{key}}" stays. The key must be followed
      // directly by "}" or ":", otherwise key "now" would also match the start of "{nowhere}".
      if (p == 0 || cur[p - 1] != '{') {
        if (after < cur.size() && cur[after] == '}')
          end = after;
        else if (after < cur.size() && cur[after] == ':')
          end = cur.find('}', after);
      }
      if (end == std::string::npos) {
        // Not a field for this key: copies the text up to and including this "{" and searches on
        // just behind it, so the scan always moves forward.
        out.append(cur, pos, p + 1 - pos);
        pos = p + 1;
        continue;
      }
      out.append(cur, pos, p - pos);
      // For "{now:%Y}" at position 0, `after` is 4 (the ":") and `end` is 7, which gives the two
      // characters "%Y". Without a colon `end` equals `after` and the spec is empty.
      std::string spec = end > after ? cur.substr(after + 1, end - after - 1) : std::string();
      out += value.custom ? value.custom(spec) : format_value(value.value, spec);
      pos = end + 1;
    }
    out.append(cur, pos, std::string::npos);
    cur = std::move(out);
  }
  return cur;
}

// --- Location ------------------------------------------------------------------

std::string normpath_special(std::string_view p) {
  bool relative_hack = p.substr(0, 3) == "/./";
  size_t slashes = 0;
  while (slashes < p.size() && p[slashes] == '/') ++slashes;
  // Exactly two leading slashes are kept, as POSIX gives them a meaning of their own; three or
  // more shrink to one.
  std::string lead = slashes == 0 ? "" : slashes == 2 ? "//" : "/";
  std::vector<std::string_view> comps;
  size_t i = slashes;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // ".." removes the component before it. With nothing left to remove it is dropped in an
      // absolute path but kept in a relative one: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!comps.empty() && comps.back() != "..")
        comps.pop_back();
      else if (lead.empty())
        comps.push_back(c);
    } else {
      comps.push_back(c);
    }
    i = j + 1;
  }
  std::string out = lead;
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out.push_back('/');
    out.append(comps[k]);
  }
  if (out.empty()) out = ".";
  // The loop has dropped the "." component, so the marker is put back: "/./a/../b" is reduced to
  // "/b" and returned as "/./b".
  return relative_hack ? "/." + out : out;
}

namespace {

// Length of the path at `s[i..]`: path characters up to the first "::".
size_t path_chars(std::string_view s, size_t i) {
  // A single ":" belongs to the path: "a:b::c" gives 3.
  size_t j = i;
  while (j < s.size() && !(s[j] == ':' && j + 1 < s.size() && s[j + 1] == ':')) ++j;
  return j - i;
}

struct SshParts {
  std::optional<std::string> user;
  std::string host;
  std::optional<int64_t> port;
  std::string path;
};

// host [":" port] "/" path..., starting at `i`.
std::optional<SshParts> match_host_on(std::string_view s, size_t i) {
  SshParts r;
  size_t j = i;
  if (j < s.size() && s[j] == '[') {
    ++j;
    size_t k = j;
    while (k < s.size() && (std::isxdigit(static_cast<unsigned char>(s[k])) || s[k] == ':' || s[k] == '.')) ++k;
    if (k == j || k >= s.size() || s[k] != ']') return std::nullopt;
    r.host = std::string(s.substr(i, k + 1 - i));
    j = k + 1;
  } else {
    while (j < s.size() && s[j] != ':' && s[j] != '/') ++j;
    // Rejects an empty host, and one that ends in "]" without having opened with "[".
    if (j == i || s[j - 1] == ']') return std::nullopt;
    r.host = std::string(s.substr(i, j - i));
  }
  if (j < s.size() && s[j] == ':') {
    size_t k = j + 1;
    int64_t port = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
      // Tested before the multiplication, so `port` stays below about 10^10 and a long run of
      // digits cannot overflow int64_t.
      if (port > 1000000000) return std::nullopt;
      port = port * 10 + (s[k] - '0');
      ++k;
    }
    if (k == j + 1) return std::nullopt;  // ":" without digits: no form matches
    // Port 0 counts as no port given, so it does not show up in the canonical path either.
    if (port != 0) r.port = port;
    j = k;
  }
  if (j >= s.size() || s[j] != '/') return std::nullopt;
  size_t n = path_chars(s, j + 1);
  if (n == 0) return std::nullopt;
  // `n` counts the characters after the slash; the extra one takes in the slash itself, so an ssh
  // path is always absolute.
  r.path = std::string(s.substr(j, n + 1));
  return r;
}

std::optional<SshParts> match_ssh(std::string_view s) {
  if (s.substr(0, 6) != "ssh://") return std::nullopt;
  size_t i = 6;
  size_t u = i;
  while (u < s.size() && s[u] != '@' && s[u] != ':' && s[u] != '/') ++u;
  if (u > i && u < s.size() && s[u] == '@') {
    if (auto r = match_host_on(s, u + 1)) {
      r->user = std::string(s.substr(i, u - i));
      return r;
    }
  }
  return match_host_on(s, i);
}

}  // namespace

Location::Location(std::string_view text, const Placeholders& overrides, bool other) {
  std::string t(text);
  if (t.empty()) {
    const char* var = other ? "ZELK_OTHER_REPO" : "ZELK_REPO";
    const char* v = std::getenv(var);
    // Only an unset variable ends here. One that is set but empty goes on to parse(), matches no
    // form and throws.
    if (!v) return;  // no location: valid stays false
    t = v;
  }
  if (!parse(t, overrides)) throw ValueError("Invalid location format: \"" + processed + "\"");
}

bool Location::parse(std::string_view text, const Placeholders& overrides) {
  // Both texts are stored before any matching: the constructor quotes `processed` when this
  // returns false, and `s` below is a view into it, so it must not change during the parse.
  raw = std::string(text);
  processed = replace_placeholders(text, overrides);
  std::string_view s = processed;
  if (auto m = match_ssh(s)) {
    // An ssh destination beginning with "-" would be read as an ssh option.
    if ((m->user && !m->user->empty() && m->user->front() == '-') || m->host.front() == '-') return false;
    proto = "ssh";
    user = m->user;
    host_stored = m->host;
    port = m->port;
    path = normpath_special(m->path);
    valid = true;
    return true;
  }
  if (s.substr(0, 7) == "file://") {
    size_t i = 7;
    size_t slash = s.find('/', i);
    if (slash != std::string_view::npos) {
      size_t n = path_chars(s, slash + 1);
      if (n > 0) {
        proto = "file";
        path = normpath_special(s.substr(i, slash + 1 + n - i));
        valid = true;
        return true;
      }
    }
  }
  if (!(s.substr(0, 1) == ":" || s.substr(0, 2) == "//" || s.substr(0, 6) == "ssh://")) {
    size_t n = path_chars(s, 0);
    if (n > 0) {
      proto = "file";
      path = normpath_special(s.substr(0, n));
      valid = true;
      return true;
    }
  }
  return false;
}

std::optional<std::string> Location::host() const {
  if (!host_stored) return std::nullopt;
  const std::string& h = *host_stored;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

std::string Location::canonical_path() const {
  if (proto != "ssh") return path.value_or("");
  std::string out = "ssh://";
  if (user) out += *user + "@";
  // Uses the stored host with its brackets, since "[::1]:22" would be ambiguous without them. The
  // ssh path brings its own leading slash.
  out += host_stored.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out + path.value_or("");
}

namespace {
// Every character but letters, digits and "_" becomes "_"; "_" trimmed at both ends.
std::string clean_name(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    uint32_t cp = next_code_point(s, pos);
    bool keep = cp == '_';
    // Bytes that are not valid text arrive as surrogate escapes; they are not looked up and become
    // "_".
    if (!keep && !is_surrogate_escape(cp)) {
      auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
      // Relies on utf8proc numbering the letter categories, and likewise the number categories,
      // consecutively.
      keep = (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) ||
             (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO);
    }
    if (keep)
      out.append(s.substr(start, pos - start));
    else
      out.push_back('_');
  }
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return {};
  size_t b = out.find_last_not_of('_');
  return out.substr(a, b + 1 - a);
}
}  // namespace

std::string Location::to_key_filename() const {
  std::string name = clean_name(path.value_or(""));
  if (proto == "ssh") name = clean_name(host().value_or("")) + "__" + name;
  // Cuts by code points rather than bytes, so a multi-byte character is never split.
  auto cps = decode_code_points(name);
  if (cps.size() > 100) {
    cps.resize(100);
    name = encode_code_points(cps);
  }
  return name;
}

Location Location::with_timestamp(const DateTime& t) const {
  Placeholders o;
  o["now"] = DatetimeWrapper(t);
  o["utcnow"] = DatetimeWrapper(t.to_utc());
  // Parses `raw`, as the time fields in `processed` are already replaced. Other overrides given to
  // the first construction are not carried over.
  return Location(raw, o);
}

std::string Location::str() const {
  auto q = [](const std::optional<std::string>& v) { return v ? repr_text(*v) : std::string("None"); };
  return "proto=" + q(proto) + ", user=" + q(user) + ", host=" + q(host()) +
         ", port=" + (port ? std::to_string(*port) : std::string("None")) + ", path=" + q(path);
}

Location location_validator(std::string_view text, bool other) {
  try {
    return Location(text, {}, other);
  } catch (const ValueError& e) {
    throw ArgumentTypeError(e.get_message());
  }
}

}  // namespace zelk
