// Values kept by name for a fixed time each, and never more than a fixed
// count of them.
//
// Every entry lives as long as every other, so the order entries were put in
// is the order they expire in: each put first drops the expired ones from the
// front and, while the count is full, the oldest. What is kept then stays
// within the count however many names pass, asked again or not.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>

namespace tessellane::http::internal {

template <class V>
class ExpiringNames {
 public:
  using Clock = std::chrono::steady_clock;

  ExpiringNames(Clock::duration life, std::size_t most) : life_(life), most_(std::max<std::size_t>(most, 1)) {}

  // The value of `key` while it lives; an expired one is dropped.
  const V* find(const std::string& key, Clock::time_point now) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    if (it->second->until <= now) {
      order_.erase(it->second);
      index_.erase(it);
      return nullptr;
    }
    return &it->second->value;
  }

  // Keeps `value` for `key` from `now` on, in place of any earlier one.
  void put(const std::string& key, V value, Clock::time_point now) {
    erase(key);
    while (!order_.empty() && (order_.front().until <= now || order_.size() >= most_)) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Entry{key, std::move(value), now + life_});
    index_[key] = std::prev(order_.end());
  }

  void erase(const std::string& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    std::string key;
    V value;
    Clock::time_point until;
  };
  Clock::duration life_;
  std::size_t most_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace tessellane::http::internal
