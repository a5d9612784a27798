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
  // Two, whatever the machine. The transfers' event work needs few cores,
  // and every worker beyond what it needs costs more than it gives: an idle
  // worker is woken for one handler at a time, and the futex calls and
  // context switches of those wake-ups are most of what a small file costs.
  // 2,000 verified downloads of 256 KiB (nginx on loopback, tmpfs) took
  // 0.74-0.88 ms of CPU per file with one worker, 0.86-1.04 with two, 1.1
  // with three and 1.2-1.3 with four; files per second fell from 2,300-2,600
  // to 2,000-2,300 with two. A 4 GiB verified download (its SHA-256 runs on
  // the blocking pool) and a 4 GiB multipart upload ran no slower with two
  // than with four; with a worker per hardware thread the download had taken
  // 3-17% longer.
  return 2;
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
