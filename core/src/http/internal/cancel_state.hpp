// Shared state behind CancelHandle: a flag and the requests listening to it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "http/types.hpp"

namespace tessellane::http {

struct CancelHandle::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;

  // Registers `fn` to run once on cancel. Returns 0 (and does not register)
  // when already cancelled.
  std::uint64_t listen(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (cancelled) return 0;
    const std::uint64_t id = next_id++;
    listeners.emplace_back(id, std::move(fn));
    return id;
  }

  void unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(listeners, [id](const auto& l) { return l.first == id; });
  }

  void cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> fire;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      fire.swap(listeners);
    }
    for (auto& [id, fn] : fire) fn();
  }
};

}  // namespace tessellane::http
