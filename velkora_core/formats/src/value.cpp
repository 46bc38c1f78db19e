/*
 * Implements a dynamically typed value and the string-keyed map it can hold. The map keeps its
 * entries in insertion order; from kIndexFrom entries on, a second table from key to position
 * serves the lookups and has to follow whenever positions change. A value holds one of its kinds
 * in a variant: the as accessors throw TypeError on a wrong kind, while find() and the const
 * operator[] answer a miss without throwing.
 */
#include "velkora/formats/value.hpp"

#include "velkora/formats/errors.hpp"

namespace velkora {

// ---- Map ----

Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through set() folds duplicates: a=1, b=2, a=3 ends as a=3, b=2, with a still in first
  // place.
  for (const auto& e : entries) set(e.first, e.second);
}

std::size_t Map::indexOf(std::string_view key) const noexcept {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? npos : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return i;
  }
  return npos;
}

void Map::rebuildIndex() {
  index_.clear();
  // The empty index left here tells indexOf() to scan the entries instead.
  if (entries_.size() < kIndexFrom) return;
  index_.reserve(entries_.size() * 2);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

const Value* Map::find(std::string_view key) const noexcept {
  std::size_t i = indexOf(key);
  return i == npos ? nullptr : &entries_[i].second;
}

Value* Map::find(std::string_view key) noexcept {
  std::size_t i = indexOf(key);
  return i == npos ? nullptr : &entries_[i].second;
}

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw ArgumentError("missing key \"" + std::string(key) + "\"");
}

Value& Map::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw ArgumentError("missing key \"" + std::string(key) + "\"");
}

// A missing key is inserted with a null value, so even reading through this overload can grow the
// map.
Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return set(std::string(key), Value());
}

// An existing key keeps its position and gets the new value; a new key goes to the end. Later
// insertions or erasures can invalidate the returned reference.
Value& Map::set(std::string key, Value value) {
  std::size_t i = indexOf(key);
  if (i != npos) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() >= kIndexFrom) {
    rebuildIndex();
  }
  return entries_.back().second;
}

bool Map::erase(std::string_view key) {
  std::size_t i = indexOf(key);
  if (i == npos) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Entries behind the erased one moved down a place, so their indexed positions are stale.
  if (!index_.empty()) rebuildIndex();
  return true;
}

void Map::clear() noexcept {
  entries_.clear();
  index_.clear();
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Order counts: the same pairs inserted in a different order compare unequal.
bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

// ---- Value ----

const char* Value::typeName() const noexcept {
  switch (kind()) {
    case Kind::Null: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Double: return "float";
    case Kind::String: return "str";
    case Kind::List: return "list";
    case Kind::Map: return "dict";
  }
  return "unknown";
}

void Value::throwIntRange() { throw RangeError("integer out of the 64-bit signed range"); }

void Value::throwKind(const char* wanted) const {
  throw TypeError(std::string("expected ") + wanted + ", got " + typeName());
}

bool Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  throwKind("bool");
}

std::int64_t Value::asInt() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  throwKind("int");
}

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
double Value::asDouble() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  throwKind("float");
}

const std::string& Value::asString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  throwKind("str");
}

const List& Value::asList() const {
  if (auto* l = std::get_if<List>(&v_)) return *l;
  throwKind("list");
}

List& Value::asList() {
  if (auto* l = std::get_if<List>(&v_)) return *l;
  throwKind("list");
}

const Map& Value::asMap() const {
  if (auto* m = std::get_if<Map>(&v_)) return *m;
  throwKind("dict");
}

Map& Value::asMap() {
  if (auto* m = std::get_if<Map>(&v_)) return *m;
  throwKind("dict");
}

const Value& Value::null() noexcept {
  static const Value kNull;
  return kNull;
}

const Value* Value::find(std::string_view key) const noexcept {
  if (auto* m = std::get_if<Map>(&v_)) return m->find(key);
  return nullptr;
}

// A missing key and a value that is no map both yield the shared null, so lookups can be chained.
const Value& Value::operator[](std::string_view key) const noexcept {
  const Value* v = find(key);
  return v ? *v : null();
}

// Null turns into an empty map first, so nested maps can be built by assignment; other kinds that
// are not maps throw TypeError.
Value& Value::operator[](std::string_view key) {
  if (isNull()) v_ = Map();
  return asMap()[key];
}

// The kinds must match as well: Int 1 and Double 1.0 are unequal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace velkora
