// The asynchronous run time: worker threads for coroutines, a blocking pool.
//
// One `Runtime` per process. Its io_context, run by `worker_threads`
// threads, executes every coroutine (asio::awaitable) of the core library:
// commands, background loops, transfer tasks. Work that blocks a thread
// (SQLite maintenance, hashing a file, walking folders) goes to the separate
// blocking pool through `run_blocking`, so the workers stay free; blocking
// work that waits on other pool work goes to `run_on_own_thread`.
//
//   Runtime rt;                                         // two workers
//   spawn(rt.executor(), probe_loop(), "online probe");  // runtime/task.hpp
//   auto hash = co_await run_blocking(rt.blocking_executor(), [&] { return sha256_file(path); });
//   auto value = block_on(rt.executor(), compute());    // from a non-runtime thread only
//
// Destroying the Runtime stops both pools and joins their threads; tasks
// still suspended are dropped, not finished.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/internal/post_back.hpp"

namespace tessellane::runtime {

// The worker threads of a Runtime built with worker_threads 0.
std::size_t default_worker_threads();

struct RuntimeOptions {
  // Threads running coroutines; 0: default_worker_threads().
  std::size_t worker_threads = 0;
  // Threads of the blocking pool; 0: max(2, hardware threads).
  std::size_t blocking_threads = 0;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where coroutines run. Hand it to spawn() and co_spawn().
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // The io_context behind executor(), for the objects that must be tied to
  // its lifetime (the HTTP connection pool registers itself with it).
  boost::asio::io_context& io_context() { return io_; }
  // The blocking pool, for run_blocking().
  boost::asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  std::size_t worker_threads() const { return workers_.size(); }
  std::size_t blocking_threads() const { return blocking_count_; }

  // Stops both pools and joins their threads. Idempotent; also done by the
  // destructor. Must not be called from one of the runtime's own threads.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_;
  std::size_t blocking_count_;
  std::vector<std::thread> workers_;
};

namespace detail {
// Hands a job that runs `fn` to `launch`, and resumes the calling coroutine
// on its own executor with fn's result once the job has run.
template <typename Launch, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_elsewhere(Launch launch, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto init = [&launch, &fn](auto handler) {
    auto back = asio::get_associated_executor(handler);
    launch([h = std::move(handler), fn = std::move(fn), back]() mutable {
      std::exception_ptr e;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          e = std::current_exception();
        }
        internal::post_back(std::move(back), [h = std::move(h), e]() mutable { std::move(h)(e); });
      } else {
        std::optional<R> r;
        try {
          r.emplace(fn());
        } catch (...) {
          e = std::current_exception();
        }
        internal::post_back(std::move(back),
                            [h = std::move(h), e, r = std::move(r)]() mutable { std::move(h)(e, std::move(r)); });
      }
    });
  };
  // (as_tuple: asio 1.81 mishandles a direct (exception_ptr, T) completion.)
  auto token = asio::as_tuple(asio::deferred);
  if constexpr (std::is_void_v<R>) {
    auto [e] = co_await asio::async_initiate<decltype(token), void(std::exception_ptr)>(init, token);
    if (e) std::rethrow_exception(e);
  } else {
    auto [e, r] =
        co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(init, token);
    if (e) std::rethrow_exception(e);
    co_return std::move(*r);
  }
}
}  // namespace detail

// Runs `fn()` on the blocking pool and resumes the calling coroutine on its
// own executor with fn's result (an exception thrown by fn is rethrown
// here). Not cancellable: once started, fn runs to its end.
//
// A function that owns anything (a lambda capturing a shared_ptr by value,
// say) is passed as a named object, moved in: g++ 12 destroys a temporary
// of that kind inside a co_await expression twice. Capturing by reference,
// or plain values, is safe as a temporary.
template <typename F>
requires std::is_invocable_v<F&> boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(
    boost::asio::thread_pool::executor_type pool, F fn) {
  return detail::run_elsewhere([pool](auto job) { boost::asio::post(pool, std::move(job)); }, std::move(fn));
}

// As run_blocking, on a thread of its own that ends with fn. For blocking
// work that lasts as long as other work that needs the pool (a digest that
// follows a download whose syncs run on the pool): on the pool, a few of
// them at once could take every thread and wait for each other forever.
template <typename F>
requires std::is_invocable_v<F&> boost::asio::awaitable<std::invoke_result_t<F&>> run_on_own_thread(F fn) {
  return detail::run_elsewhere([](auto job) { std::thread(std::move(job)).detach(); }, std::move(fn));
}

// Runs `op` on `ex` and blocks the calling thread until it finishes; its
// exception, if any, is rethrown. For threads outside the runtime (the GUI
// thread, main, tests); called on a runtime thread it can deadlock.
template <typename T>
T block_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(op), boost::asio::use_future).get();
}

}  // namespace tessellane::runtime
