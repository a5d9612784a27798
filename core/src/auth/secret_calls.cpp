// SecretCalls: one thread per store draining a line of calls.
#include "auth/secret_calls.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "runtime/notify.hpp"
#include "runtime/select.hpp"

namespace tessellane::auth {

namespace asio = boost::asio;

struct SecretCalls::Line {
  Line(std::shared_ptr<SecretsStore> s, std::chrono::milliseconds w, runtime::Clock c)
      : store(std::move(s)), wait(w), clock(std::move(c)) {}

  std::shared_ptr<SecretsStore> store;
  std::chrono::milliseconds wait;
  runtime::Clock clock;

  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  // A thread is draining the line. It ends when the line is empty, so no
  // thread outlives the work (one stuck in the keyring stays until the bus
  // gives up on it).
  bool draining = false;
  // A caller stopped waiting and its call has not run yet.
  std::atomic<bool> stuck{false};
};

namespace {

void drain(const std::shared_ptr<SecretCalls::Line>& line) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(line->mutex);
      if (line->jobs.empty()) {
        line->draining = false;
        return;
      }
      job = std::move(line->jobs.front());
      line->jobs.pop_front();
    }
    job();
    // The keyring answered: whatever was stuck has moved on.
    line->stuck = false;
  }
}

void enqueue(const std::shared_ptr<SecretCalls::Line>& line, std::function<void()> job) {
  std::lock_guard lock(line->mutex);
  line->jobs.push_back(std::move(job));
  if (!line->draining) {
    line->draining = true;
    std::thread([line] { drain(line); }).detach();
  }
}

template <typename T>
struct Slot {
  std::mutex mutex;
  std::optional<Result<T>> value;
  runtime::Notify done;
};

template <typename T>
Result<T> guarded(const std::function<Result<T>(SecretsStore&)>& fn, SecretsStore& store) {
  try {
    return fn(store);
  } catch (const std::exception& e) {
    return fail(CoreError::state(std::string("security keychain call failed: ") + e.what()));
  }
}

}  // namespace

SecretCalls::SecretCalls(std::shared_ptr<SecretsStore> store, std::chrono::milliseconds wait, runtime::Clock clock)
    : line_(std::make_shared<Line>(std::move(store), wait, std::move(clock))) {}

const std::shared_ptr<SecretsStore>& SecretCalls::store() const { return line_->store; }
std::chrono::milliseconds SecretCalls::wait() const { return line_->wait; }

CoreError SecretCalls::no_answer() { return CoreError::state(std::string(kKeyringNoAnswerMessage)); }

bool SecretCalls::did_not_answer(const CoreError& e) {
  return e.kind() == ErrorKind::State && e.message() == kKeyringNoAnswerMessage;
}

void SecretCalls::post(std::function<void(SecretsStore&)> job) const {
  enqueue(line_, [line = line_, job = std::move(job)] {
    try {
      job(*line->store);
    } catch (const std::exception&) {
      // A job that throws loses only itself.
    }
  });
}

template <typename T>
asio::awaitable<Result<T>> SecretCalls::run(std::function<Result<T>(SecretsStore&)> fn, bool wait_when_stuck) const {
  const auto line = line_;
  auto slot = std::make_shared<Slot<T>>();
  auto waiter = slot->done.notified();
  const bool stuck = line->stuck.load() && !wait_when_stuck;
  enqueue(line, [line, slot, fn = std::move(fn)] {
    auto r = guarded<T>(fn, *line->store);
    {
      std::lock_guard lock(slot->mutex);
      slot->value = std::move(r);
    }
    slot->done.notify_waiters();
  });
  if (!stuck) {
    auto woke = co_await runtime::with_timeout<void>(line->clock, line->wait, waiter.wait(), no_answer());
    (void)woke;  // the slot decides: an answer that came as the time ran out still counts
  }
  {
    std::lock_guard lock(slot->mutex);
    if (slot->value) co_return std::move(*slot->value);
  }
  line->stuck = true;
  co_return fail(no_answer());
}

asio::awaitable<Result<std::optional<std::string>>> SecretCalls::get(std::string name) const {
  return run<std::optional<std::string>>(
      [name = std::move(name)](SecretsStore& store) { return store.get_secret(name); });
}

asio::awaitable<Result<void>> SecretCalls::set(std::string name, std::string value) const {
  return run<void>([name = std::move(name), value = std::move(value)](SecretsStore& store) {
    return store.set_secret(name, value);
  });
}

asio::awaitable<bool> SecretCalls::settle() const {
  // Named: g++ 12 may destroy a temporary in a co_await expression twice.
  std::function<Result<void>(SecretsStore&)> nothing = [](SecretsStore&) -> Result<void> { return {}; };
  auto r = co_await run<void>(std::move(nothing), true);
  co_return r.has_value();
}

asio::awaitable<Result<void>> SecretCalls::call(std::function<Result<void>(SecretsStore&)> job) const {
  return run<void>(std::move(job));
}

asio::awaitable<Result<void>> SecretCalls::remove(std::string name) const {
  return run<void>([name = std::move(name)](SecretsStore& store) { return store.delete_secret(name); });
}

}  // namespace tessellane::auth
