// LRUCache: a map with a capacity that evicts its least recently used entry
// and calls a dispose action for every value that leaves it.
#pragma once

#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk/helpers/errors.h"

namespace zelk {

template <class K, class V, class Hash = std::hash<K>>
class LRUCache {
 public:
  using Dispose = std::function<void(V&)>;
  LRUCache(size_t capacity, Dispose dispose) : capacity_(capacity), dispose_(std::move(dispose)) {
    ZELK_CHECK(capacity >= 1, "LRUCache capacity must be at least 1");
  }
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;
  ~LRUCache() = default;  // values still held are not disposed, as with a dropped map

  // Stores a new key (present: InternalError), evicting least recently used entries.
  void set(const K& key, V value) {
    ZELK_CHECK(map_.find(key) == map_.end(), "LRUCache: key set twice without deleting it");
    order_.push_back(key);
    while (order_.size() > capacity_) erase(order_.front());
    stored_.push_back(key);
    map_.emplace(key, Node{std::move(value), std::prev(order_.end()), std::prev(stored_.end())});
  }
  // The value, now most recent; throws std::out_of_range when absent.
  V& at(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) throw std::out_of_range("LRUCache: key not present");
    touch(it->second);
    return it->second.value;
  }
  // Like at(), with a default for an absent key.
  std::optional<std::reference_wrapper<V>> get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    touch(it->second);
    return std::ref(it->second.value);
  }
  V get(const K& key, V dflt) {
    auto v = get(key);
    return v ? v->get() : std::move(dflt);
  }
  // Removes the entry and disposes its value; std::out_of_range when absent.
  void erase(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) throw std::out_of_range("LRUCache: key not present");
    V v = std::move(it->second.value);
    order_.erase(it->second.order);
    stored_.erase(it->second.stored);
    map_.erase(it);
    if (dispose_) dispose_(v);
  }
  bool contains(const K& key) const { return map_.count(key) != 0; }
  // Replaces a present key's value without disposing the old one or touching recency.
  void upd(const K& key, V value) {
    auto it = map_.find(key);
    ZELK_CHECK(it != map_.end(), "LRUCache.upd of an absent key");
    it->second.value = std::move(value);
  }
  void clear() {
    for (auto& k : stored_) {
      auto it = map_.find(k);
      if (dispose_) dispose_(it->second.value);
    }
    map_.clear();
    order_.clear();
    stored_.clear();
  }
  // Entries in the order they were stored.
  std::vector<std::pair<K, V*>> items() {
    std::vector<std::pair<K, V*>> out;
    for (auto& k : stored_) out.emplace_back(k, &map_.find(k)->second.value);
    return out;
  }
  size_t size() const { return map_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Node {
    V value;
    typename std::list<K>::iterator order;
    typename std::list<K>::iterator stored;
  };
  void touch(Node& n) { order_.splice(order_.end(), order_, n.order); }

  size_t capacity_;
  Dispose dispose_;
  std::list<K> order_;   // least recently used first
  std::list<K> stored_;  // insertion order
  std::unordered_map<K, Node, Hash> map_;
};

}  // namespace zelk
