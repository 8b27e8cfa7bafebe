// Value: the dynamic value that error arguments, formatter arguments and log
// arguments carry. Text is raw bytes in std::string; Bytes keeps byte strings apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zelk {

// A byte string, kept apart from text so that MessagePack str and bin never mix.
struct Bytes {
  std::string data;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  explicit Bytes(std::string_view d) : data(d) {}
  // From a literal, keeping embedded NUL bytes.
  template <size_t N>
  explicit Bytes(const char (&s)[N]) : data(s, N - 1) {}
  bool operator==(const Bytes&) const = default;
  auto operator<=>(const Bytes&) const = default;
};

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;  // insertion order
  enum class Kind { None, Bool, Int, UInt, Float, Str, Bytes, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T i) {
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<uint64_t>(i) > static_cast<uint64_t>(INT64_MAX)) {
        v_ = static_cast<uint64_t>(i);
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  bool is_int() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_str() const { return kind() == Kind::Str; }
  bool is_bytes() const { return kind() == Kind::Bytes; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const {
    if (kind() == Kind::UInt) return static_cast<int64_t>(std::get<uint64_t>(v_));
    return std::get<int64_t>(v_);
  }
  uint64_t as_uint() const {
    if (kind() == Kind::Int) return static_cast<uint64_t>(std::get<int64_t>(v_));
    return std::get<uint64_t>(v_);
  }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_str() const { return std::get<std::string>(v_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  List& as_list() { return std::get<List>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, List, Map> v_;
};

// The type name of a value as the messages about a wrong type give it ("NoneType", "int", "dict").
inline const char* type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None: return "NoneType";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::UInt: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::Str: return "str";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "dict";
  }
  return "?";
}

}  // namespace zelk
