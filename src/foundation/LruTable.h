#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace quendix {

// A map of at most `capacity` entries that, when full, makes room by forgetting the entry seen
// least recently. Tables keyed by what outside parties choose (addresses, sessions) use it: a
// flood of new keys pushes out only the stalest entry, never the state of those still active.
// Not thread-safe.
template <typename Key, typename Value>
class LruTable {
 public:
  explicit LruTable(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The entry of `key`, now the most recently seen; a new one (value-initialised, `fresh` set)
  // when there was none, after the least recently seen went if the table was full.
  Value& touch(const Key& key, bool* fresh = nullptr) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      if (fresh) *fresh = false;
      return it->second->second;
    }
    if (order_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, Value{});
    index_.emplace(key, order_.begin());
    if (fresh) *fresh = true;
    return order_.front().second;
  }

  // The entry of `key` without counting it as seen; null when there is none.
  [[nodiscard]] Value* find(const Key& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  [[nodiscard]] const Value* find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The entry seen least recently (the next to go); null when the table is empty.
  [[nodiscard]] const Value* leastRecent() const {
    return order_.empty() ? nullptr : &order_.back().second;
  }
  // Calls `visit(key, value)` from the least recently seen on, until it returns false.
  template <typename Visit>
  void visitLeastRecentFirst(Visit visit) const {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      if (!visit(it->first, it->second)) return;
    }
  }
  [[nodiscard]] bool contains(const Key& key) const { return index_.count(key) != 0; }
  [[nodiscard]] size_t size() const { return order_.size(); }
  [[nodiscard]] size_t capacity() const { return capacity_; }
  void erase(const Key& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }
  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Order = std::list<std::pair<Key, Value>>;
  size_t capacity_;
  Order order_;  // most recently seen first
  std::map<Key, typename Order::iterator> index_;
};

}  // namespace quendix
