// Spawning coroutines as tasks: detached, joinable, abortable, in sets.
//
//   spawn(ex, maintenance_loop(), "maintenance");          // fire and forget
//   JoinHandle<Result<Plan>> h = spawn_joinable(ex, plan());
//   h.abort();                                              // from any thread
//   Result<Plan> plan = co_await h.join();                  // "task aborted" when it was
//
//   JoinSet<Result<Part>> parts;
//   parts.spawn(ex, upload_part(1));
//   while (auto done = co_await parts.join_next()) { ... *done ... }
//
// Each task runs on its own strand of the executor: the task's code and its
// cancellation never run at the same time on two threads, while different
// tasks run in parallel on the runtime's workers. A task spawned on a strand
// (the executor of a running task) nests in it and so is serialised with the
// task that started it; pass base_executor(ex) for one that runs beside it.
//
// Aborting: `abort()` delivers terminal cancellation to the task. The wait it
// is suspended in ends (runtime waits with cancelled_error(), asio operations
// with operation_aborted), and from then on every further co_await in the task
// throws asio's operation_aborted system_error, unwinding it to its end with
// RAII cleanup. The task framework absorbs that exception: a joined aborted
// task yields the state error "task aborted". Don't catch (...) and carry on
// inside a task, or an abort cannot end it. A task that finishes before the
// abort arrives keeps its result.
//
// Join results (`JoinResult<T>`): a task of awaitable<Result<U>> joins as
// Result<U> (abort and failure become its error), awaitable<void> as
// Result<void>, any other awaitable<T> as Result<T>. A task that threw joins
// as the state error "task failed: <what>".
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "error.hpp"
#include "runtime/errors.hpp"
#include "runtime/internal/wait_queue.hpp"

namespace tessellane::runtime {

// The executor under any strands `ex` is wrapped in. A task spawned on it
// from inside another task gets a strand of its own on the pool instead of
// one nested in (and so serialised with) its parent's.
inline boost::asio::any_io_executor base_executor(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s2 = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s2->get_inner_executor();
    } else {
      return ex;
    }
  }
}

namespace internal {

template <typename T>
struct IsResult : std::false_type {};
template <typename U>
struct IsResult<std::expected<U, CoreError>> : std::true_type {};

template <typename T>
struct JoinResultOf {
  using type = Result<T>;
};
template <>
struct JoinResultOf<void> {
  using type = Result<void>;
};
template <typename U>
struct JoinResultOf<std::expected<U, CoreError>> {
  using type = std::expected<U, CoreError>;
};

// The abort switch of one task, shared by its handles and its completion.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  const boost::asio::any_io_executor& strand() const { return strand_; }
  // Thread-safe. The signal is emitted on the task's strand, unless the
  // task has finished by then.
  void abort();
  bool abort_requested() const { return abort_requested_.load(); }
  // Called on the strand when the task ends.
  void mark_finished() { finished_.store(true); }
  bool finished() const { return finished_.load(); }

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
};

// What a task's exception becomes: "task aborted" or "task failed: <what>".
CoreError task_exception_error(const std::exception_ptr& e, bool abort_requested);
// Logs the end of a detached task that threw or returned an error.
void log_task_exception(const std::string& name, const std::exception_ptr& e, bool abort_requested);
void log_task_error(const std::string& name, const CoreError& e);

template <typename T, typename Value>
typename JoinResultOf<T>::type to_join_result(Value&& v) {
  if constexpr (IsResult<T>::value) {
    return std::forward<Value>(v);
  } else {
    return typename JoinResultOf<T>::type(std::forward<Value>(v));
  }
}

// Starts `op` on a new strand of `ex`; `done(JoinResult<T>)` runs on that
// strand when it ends.
template <typename T, typename Done>
std::shared_ptr<TaskControl> start_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op,
                                        Done done) {
  namespace asio = boost::asio;
  auto ctl = std::make_shared<TaskControl>(asio::make_strand(ex));
  using JR = typename JoinResultOf<T>::type;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(
        ctl->strand(), std::move(op),
        asio::bind_cancellation_slot(ctl->slot(), [ctl, done = std::move(done)](std::exception_ptr e) mutable {
          ctl->mark_finished();
          if (e) {
            done(JR(std::unexpected(task_exception_error(e, ctl->abort_requested()))), e);
          } else {
            done(JR{}, e);
          }
        }));
  } else {
    asio::co_spawn(
        ctl->strand(), std::move(op),
        asio::bind_cancellation_slot(ctl->slot(), [ctl, done = std::move(done)](std::exception_ptr e, T v) mutable {
          ctl->mark_finished();
          if (e) {
            done(JR(std::unexpected(task_exception_error(e, ctl->abort_requested()))), e);
          } else {
            done(to_join_result<T>(std::move(v)), e);
          }
        }));
  }
  return ctl;
}

template <typename T>
struct JoinState : WaitCore {
  std::optional<typename JoinResultOf<T>::type> result;
  bool taken = false;
};

}  // namespace internal

template <typename T>
using JoinResult = typename internal::JoinResultOf<T>::type;

// Starts `op` as a detached task on `ex`. Its outcome is not kept: an
// exception is logged as ERROR "task failed" (an abort as DEBUG), a
// Result error as WARN "task ended with an error", with the task's name.
template <typename T>
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op, std::string name = "task") {
  namespace asio = boost::asio;
  // The task starts from a post onto its strand, never inside this call: a
  // caller that starts thousands of tasks from a worker thread is not held
  // up running each one to its first wait.
  auto strand = asio::make_strand(ex);
  asio::post(strand, [strand, op = std::move(op), name = std::move(name)]() mutable {
    // No abort switch: nothing could ever pull it, and it costs a few
    // hundred bytes per task.
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(strand, std::move(op), [name = std::move(name)](std::exception_ptr e) {
        if (e) internal::log_task_exception(name, e, false);
      });
    } else {
      asio::co_spawn(strand, std::move(op), [name = std::move(name)](std::exception_ptr e, T v) {
        if (e) {
          internal::log_task_exception(name, e, false);
        } else if constexpr (internal::IsResult<T>::value) {
          if (!v) internal::log_task_error(name, v.error());
        }
      });
    }
  });
}

// A running task's handle. Dropping it detaches the task (it keeps running);
// see AbortOnDropTask for the other choice. Copies share the task.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;

  bool valid() const { return st_ != nullptr; }
  // Asks the task to stop (see the file comment). Thread-safe, idempotent.
  void abort() const {
    if (ctl_) ctl_->abort();
  }
  bool is_finished() const {
    std::lock_guard lk(st_->mu);
    return st_->result.has_value() || st_->taken;
  }
  // Waits for the task's end and takes its result. The result can be taken
  // once; a second join fails with the state error "task already joined".
  // A cancelled join fails with cancelled_error() and leaves the task be.
  [[nodiscard]] boost::asio::awaitable<JoinResult<T>> join() const { return join_impl(st_); }

 private:
  template <typename U>
  friend JoinHandle<U> spawn_joinable(const boost::asio::any_io_executor&, boost::asio::awaitable<U>);

  static boost::asio::awaitable<JoinResult<T>> join_impl(std::shared_ptr<internal::JoinState<T>> st) {
    auto ready = [&] { return st->result.has_value() || st->taken; };
    auto out = co_await st->wait(ready);
    if (out.ec) co_return fail(cancelled_error());
    std::lock_guard lk(st->mu);
    if (st->taken) co_return fail(CoreError::state("task already joined"));
    st->taken = true;
    auto r = std::move(*st->result);
    st->result.reset();
    co_return r;
  }

  std::shared_ptr<internal::JoinState<T>> st_;
  std::shared_ptr<internal::TaskControl> ctl_;
};

// Starts `op` on `ex` and returns its handle.
template <typename T>
JoinHandle<T> spawn_joinable(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
  auto st = std::make_shared<internal::JoinState<T>>();
  JoinHandle<T> h;
  h.st_ = st;
  h.ctl_ = internal::start_task<T>(ex, std::move(op), [st](JoinResult<T>&& r, const std::exception_ptr&) {
    internal::WakeList wake;
    std::lock_guard lk(st->mu);
    st->result.emplace(std::move(r));
    wake.take_all(st->waiters);
  });
  return h;
}

// Owns an auxiliary task and aborts it when destroyed (for a helper that
// must not outlive the operation that started it, on any exit path).
class AbortOnDropTask {
 public:
  AbortOnDropTask() = default;
  explicit AbortOnDropTask(JoinHandle<void> h) : handle_(std::move(h)) {}
  AbortOnDropTask(AbortOnDropTask&&) noexcept = default;
  AbortOnDropTask& operator=(AbortOnDropTask&& other) noexcept {
    if (this != &other) {
      abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  AbortOnDropTask(const AbortOnDropTask&) = delete;
  AbortOnDropTask& operator=(const AbortOnDropTask&) = delete;
  ~AbortOnDropTask() { abort(); }

  // Waits for the task to end and discards its outcome (including a failure
  // or an abort). Afterwards destroying this does nothing.
  boost::asio::awaitable<void> join() {
    auto h = std::move(handle_);
    handle_.reset();
    if (h) (void)co_await h->join();
  }
  bool holds_task() const { return handle_.has_value(); }

 private:
  void abort() {
    if (handle_) handle_->abort();
    handle_.reset();
  }
  std::optional<JoinHandle<void>> handle_;
};

// Starts `op` on `ex`, owned by the returned AbortOnDropTask.
inline AbortOnDropTask spawn_abort_on_drop(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> op) {
  return AbortOnDropTask(spawn_joinable(ex, std::move(op)));
}

// A set of tasks whose results are collected in the order they finish.
// Destroying the set aborts every task still in it (they finish unwinding
// on their own strands afterwards).
template <typename T>
class JoinSet {
 public:
  JoinSet() : st_(std::make_shared<State>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&&) = delete;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() {
    if (st_) abort_all();
  }

  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
    std::uint64_t id;
    {
      std::lock_guard lk(st_->mu);
      id = st_->next_id++;
      ++st_->running;
    }
    auto st = st_;
    auto ctl = internal::start_task<T>(ex, std::move(op), [st, id](JoinResult<T>&& r, const std::exception_ptr&) {
      internal::WakeList wake;
      std::lock_guard lk(st->mu);
      st->controls.erase(id);
      --st->running;
      st->finished.push_back(std::move(r));
      wake.take_all(st->waiters);
    });
    std::lock_guard lk(st_->mu);
    // The task may already have finished; then it is not in `running` any more.
    if (!ctl->finished()) st_->controls.emplace(id, std::move(ctl));
  }

  // The result of the next task to finish; none when the set holds no task.
  // A cancelled wait returns cancelled_error() as a result.
  [[nodiscard]] boost::asio::awaitable<std::optional<JoinResult<T>>> join_next() { return join_next_impl(st_); }

  // Aborts every task in the set; their results still arrive through
  // join_next() (mostly "task aborted").
  void abort_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<internal::TaskControl>> controls;
    {
      std::lock_guard lk(st_->mu);
      controls = st_->controls;
    }
    for (auto& [id, ctl] : controls) ctl->abort();
  }

  // Aborts every task and waits until all have ended; results are dropped.
  boost::asio::awaitable<void> shutdown() {
    abort_all();
    auto st = st_;
    while (co_await join_next_impl(st)) {
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return;
    }
  }

  // Tasks spawned whose results join_next() has not returned yet.
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->running + st_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct State : internal::WaitCore {
    std::uint64_t next_id = 0;
    std::size_t running = 0;
    std::deque<JoinResult<T>> finished;
    std::unordered_map<std::uint64_t, std::shared_ptr<internal::TaskControl>> controls;
  };

  static boost::asio::awaitable<std::optional<JoinResult<T>>> join_next_impl(std::shared_ptr<State> st) {
    for (;;) {
      auto ready = [&] { return !st->finished.empty() || st->running == 0; };
      auto out = co_await st->wait(ready);
      if (out.ec) co_return JoinResult<T>(fail(cancelled_error()));
      std::lock_guard lk(st->mu);
      if (!st->finished.empty()) {
        auto r = std::move(st->finished.front());
        st->finished.pop_front();
        co_return std::optional<JoinResult<T>>(std::move(r));
      }
      if (st->running == 0) co_return std::nullopt;
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace tessellane::runtime
