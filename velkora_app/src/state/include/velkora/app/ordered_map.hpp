// A small map that keeps the order in which keys were first set, where that
// order decides ties (best values, chart bars, chips). Linear lookup: these
// maps hold a few dozen entries.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace velkora::app {

template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const V* find(const K& key) const noexcept {
    for (const Entry& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  V* find(const K& key) noexcept {
    for (Entry& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(const K& key) const noexcept { return find(key) != nullptr; }
  // Replaces the value in place, or appends the key.
  void set(const K& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
    } else {
      entries_.emplace_back(key, std::move(value));
    }
  }
  bool erase(const K& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  void clear() noexcept { entries_.clear(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }

  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace velkora::app
