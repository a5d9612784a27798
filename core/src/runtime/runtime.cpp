// The asynchronous run time: worker threads and the blocking pool.
#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "log.hpp"

namespace tessellane::runtime {

namespace {

constexpr std::string_view kTarget = "tessellane_link_core::runtime";

std::size_t or_default(std::size_t n) {
  if (n != 0) return n;
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t default_worker_threads() {
  // Half the hardware threads, at least two. The transfers' event work
  // needs few cores, while a download's SHA-256 runs on the blocking pool
  // and is its critical path: with a worker per hardware thread, a 4 GiB
  // verified download from a loopback server took 3-17% longer and used
  // about a tenth more CPU, the hasher losing its core to idle workers
  // woken for one handler each. Uploads and single streams ran the same.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2);
}

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(options.worker_threads ? options.worker_threads : default_worker_threads())),
      blocking_(or_default(options.blocking_threads)),
      blocking_count_(or_default(options.blocking_threads)) {
  work_.emplace(io_.get_executor());
  std::size_t n = options.worker_threads ? options.worker_threads : default_worker_threads();
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // Our tasks catch their own exceptions (spawn); this is a handler
          // of some library that threw. Keep the worker alive.
          log::error(kTarget, "runtime worker caught an exception", {{"error", std::string(e.what())}});
        } catch (...) {
          log::error(kTarget, "runtime worker caught an exception", {{"error", "unknown"}});
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace tessellane::runtime
