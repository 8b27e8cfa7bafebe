/*
 * Turns a tree of Values into JSON text. The three document functions run the same recursive
 * Writer and differ only in its two switches, for layout and key order; each level appends to one
 * shared string. Text passes through append_quoted, also for keys, so the output is pure ASCII
 * whatever bytes come in. A value JSON cannot hold throws, and the partly built string is lost
 * with the Writer, so a caller never gets half a document.
 */
#include "zelk/helpers/json.h"

#include <algorithm>
#include <cmath>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/text.h"

namespace zelk {

namespace {

void append_u(std::string& out, uint32_t unit) {
  static const char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      // Plain printable ASCII runs are copied at once.
      size_t end = pos + 1;
      while (end < s.size()) {
        auto c = static_cast<unsigned char>(s[end]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
        ++end;
      }
      out.append(s.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // Moves pos past what it decoded; the loop has no other step on this path.
    uint32_t cp = next_code_point(s, pos);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x10000) {
          uint32_t v = cp - 0x10000;
          append_u(out, 0xD800 + (v >> 10));
          append_u(out, 0xDC00 + (v & 0x3FF));
        } else {
          // Control characters, DEL, everything non-ASCII and the \udcXX of invalid bytes.
          append_u(out, cp);
        }
    }
  }
  out.push_back('"');
}

void append_float(std::string& out, double d) {
  // The common JSON readers' spelling for the values JSON itself lacks.
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d < 0 ? "-Infinity" : "Infinity";
  else
    out += repr_float(d);
}

// Built with positional initializers, so the order of the fields matters.
struct Writer {
  bool pretty;  // indent 4; otherwise one line in insertion order
  std::string out;
  bool sort_keys = true;  // pretty only

  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 4, ' ');
  }

  void write(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::None: out += "null"; return;
      case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
      case Value::Kind::Int: out += std::to_string(v.as_int()); return;
      case Value::Kind::UInt: out += std::to_string(v.as_uint()); return;
      case Value::Kind::Float: append_float(out, v.as_float()); return;
      case Value::Kind::Str: append_quoted(out, v.as_str()); return;
      case Value::Kind::Bytes: throw InternalError("bytes value in JSON output: " + repr(v));
      case Value::Kind::List: {
        const auto& l = v.as_list();
        // Returned early, since the pretty layout would otherwise put a line break between the
        // brackets.
        if (l.empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        for (size_t i = 0; i < l.size(); ++i) {
          // In the pretty layout a line break follows, and a space here would trail at the line
          // end.
          if (i) out += pretty ? "," : ", ";
          if (pretty) newline(depth + 1);
          write(l[i], depth + 1);
        }
        if (pretty) newline(depth);
        out.push_back(']');
        return;
      }
      case Value::Kind::Map: {
        const auto& m = v.as_map();
        if (m.empty()) {
          out += "{}";
          return;
        }
        // Sorting pointers leaves the map untouched and copies no entries.
        std::vector<const std::pair<Value, Value>*> order;
        order.reserve(m.size());
        for (const auto& e : m) {
          if (!e.first.is_str()) throw InternalError("JSON object key is not text: " + repr(e.first));
          order.push_back(&e);
        }
        // Equal keys keep their insertion order, and repeated ones are all written.
        if (pretty && sort_keys)
          std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
            return compare_code_points(a->first.as_str(), b->first.as_str()) < 0;
          });
        out.push_back('{');
        for (size_t i = 0; i < order.size(); ++i) {
          if (i) out += pretty ? "," : ", ";
          if (pretty) newline(depth + 1);
          append_quoted(out, order[i]->first.as_str());
          out += ": ";
          write(order[i]->second, depth + 1);
        }
        if (pretty) newline(depth);
        out.push_back('}');
        return;
      }
    }
  }
};

}  // namespace

std::string json_document(const Value& v) {
  Writer w{true, {}};
  w.write(v, 0);
  // A member of a local is not moved implicitly; without std::move the whole text would be copied.
  return std::move(w.out);
}

std::string json_document_ordered(const Value& v) {
  Writer w{true, {}, false};
  w.write(v, 0);
  return std::move(w.out);
}

std::string json_line(const Value& v) {
  Writer w{false, {}};
  w.write(v, 0);
  return std::move(w.out);
}

std::string json_quote(std::string_view s) {
  std::string out;
  // Exact when nothing needs escaping: the text plus two quotes.
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

}  // namespace zelk
