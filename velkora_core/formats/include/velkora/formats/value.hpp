// The JSON-like value tree that records, entries, stats, settings and every
// document of the system are built from: null, bool, 64-bit integer, double,
// text (UTF-8), list and an insertion-ordered map with fast lookup.
//
// Integers and doubles stay apart ("30" reads as an integer, "30.0" as a
// double) because configuration readers reject a double where an integer is
// required. Values have plain value semantics: copies are deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velkora {

class Value;
using List = std::vector<Value>;

// Insertion-ordered map from text keys to values. Setting an existing key keeps
// its position and replaces its value (as a Python dict does). Lookups are
// linear for small maps and hashed once a map grows past a few keys.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  bool contains(std::string_view key) const noexcept;

  // nullptr when the key is absent.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  // Throws ArgumentError naming the key when it is absent.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  // Inserts null at the end when the key is absent.
  Value& operator[](std::string_view key);
  // Replaces the value of an existing key in place, or appends the key.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);
  void clear() noexcept;
  void reserve(std::size_t n);

  std::vector<std::string> keys() const;

  // Iteration in insertion order. Keys must not be changed through iterators.
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  // Equal when the same keys hold equal values in the same order: key order is
  // part of every format this system writes.
  friend bool operator==(const Map& a, const Map& b);

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  static constexpr std::size_t kIndexFrom = 12;

  std::size_t indexOf(std::string_view key) const noexcept;
  void rebuildIndex();

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;  // empty below kIndexFrom
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Double, String, List, Map };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(toInt64(i)) {}
  Value(double d) noexcept : v_(d) {}
  Value(float f) noexcept : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) noexcept : v_(std::move(l)) {}
  Value(Map m) noexcept : v_(std::move(m)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // Python's name of the kind: NoneType, bool, int, float, str, list, dict.
  const char* typeName() const noexcept;

  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isBool() const noexcept { return kind() == Kind::Bool; }
  bool isInt() const noexcept { return kind() == Kind::Int; }
  bool isDouble() const noexcept { return kind() == Kind::Double; }
  bool isNumber() const noexcept { return isInt() || isDouble(); }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isList() const noexcept { return kind() == Kind::List; }
  bool isMap() const noexcept { return kind() == Kind::Map; }

  // Typed access; a value of another kind throws TypeError. asDouble accepts
  // integers too (the conversion Python's float() makes).
  bool asBool() const;
  std::int64_t asInt() const;
  double asDouble() const;
  const std::string& asString() const;
  const List& asList() const;
  List& asList();
  const Map& asMap() const;
  Map& asMap();

  // Map member lookup: a missing key (or a value that is not a map) answers a
  // shared null, so optional keys read naturally.
  const Value& operator[](std::string_view key) const noexcept;
  // Mutable member access: turns a null into an empty map first; any other
  // non-map kind throws TypeError.
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  const Value& operator[](const char* key) const noexcept { return (*this)[std::string_view(key)]; }
  // nullptr unless this is a map holding the key.
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Strict equality: kinds must match (1 and 1.0 differ), doubles compare
  // with ==, so NaN is unequal to itself.
  friend bool operator==(const Value& a, const Value& b);

  static const Value& null() noexcept;

 private:
  template <std::integral I>
  static std::int64_t toInt64(I i) {
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
      if (i > static_cast<std::uint64_t>(INT64_MAX)) throwIntRange();
    }
    return static_cast<std::int64_t>(i);
  }
  [[noreturn]] static void throwIntRange();
  [[noreturn]] void throwKind(const char* wanted) const;

  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> v_;
};

// Map members that need Value complete.
inline std::size_t Map::size() const noexcept { return entries_.size(); }
inline bool Map::empty() const noexcept { return entries_.empty(); }
inline bool Map::contains(std::string_view key) const noexcept { return indexOf(key) != npos; }
inline void Map::reserve(std::size_t n) { entries_.reserve(n); }
inline Map::iterator Map::begin() noexcept { return entries_.begin(); }
inline Map::iterator Map::end() noexcept { return entries_.end(); }
inline Map::const_iterator Map::begin() const noexcept { return entries_.begin(); }
inline Map::const_iterator Map::end() const noexcept { return entries_.end(); }

}  // namespace velkora
