// Asynchronous locks: fair mutex and reader-writer lock with hand-over.
#include "runtime/mutex.hpp"

#include "runtime/errors.hpp"
#include "runtime/internal/wait_queue.hpp"

namespace tessellane::runtime {

namespace asio = boost::asio;

namespace internal {

// Grants mutex and reader-writer locks to coroutines by changing shared state under `mu`. An
// acquire runs its `ready` check through `WaitCore::wait` and, if refused, queues; a release
// updates the state and pops whoever may enter next. Popped waiters already own the lock, so the
// resumed coroutine only wraps the state in a guard, whose `unlock` starts the next release. Each
// `WakeList` is declared before its lock guard, so continuations are posted after `mu` is
// released.
struct MutexState : WaitCore {
  bool locked = false;  // stays true while ownership passes from guard to waiter

  void unlock() {
    WakeList wake;
    std::lock_guard lk(mu);
    if (waiters.empty()) {
      locked = false;
    } else {
      wake.take_front(waiters);
    }
  }
};

enum : std::uint64_t { kRead = 0, kWrite = 1 };

struct RwLockState : WaitCore {
  std::size_t readers = 0;
  bool writer = false;

  // Under mu: lets in whoever the queue's front allows.
  void admit(WakeList& wake) {
    while (!waiters.empty()) {
      Waiter* w = waiters.front();
      if (w->tag == kWrite) {
        if (readers == 0 && !writer) {
          writer = true;
          wake.take_front(waiters);
        }
        return;
      }
      // Reached with a writer inside when a queued waiter is cancelled during its hold.
      if (writer) return;
      ++readers;
      wake.take_front(waiters);
    }
  }

  // If a reader holds the lock and W, R are queued, cancelling W lets R join at once, since
  // nothing bars it any more.
  void after_cancel(WakeList& wake) override { admit(wake); }

  void read_unlock() {
    WakeList wake;
    std::lock_guard lk(mu);
    // While other readers remain, the front waiter can only be a writer, so there is nobody to
    // admit.
    if (--readers == 0) admit(wake);
  }
  void write_unlock() {
    WakeList wake;
    std::lock_guard lk(mu);
    writer = false;
    admit(wake);
  }
};

}  // namespace internal

namespace {

// Takes `st` by value so the state outlives the `AsyncMutex` handle during the wait; `make` is
// supplied by a member of `AsyncMutex`, which may call the guard's private constructor.
asio::awaitable<Result<MutexGuard>> lock_impl(std::shared_ptr<internal::MutexState> st,
                                              MutexGuard (*make)(std::shared_ptr<internal::MutexState>)) {
  auto ready = [&] {
    if (st->locked) return false;
    st->locked = true;
    return true;
  };
  // `ready` must be a named local: `wait` keeps only a non-owning reference to it across the
  // suspension.
  auto out = co_await st->wait(ready);
  if (out.ec) co_return fail(cancelled_error());
  co_return make(std::move(st));
}

}  // namespace

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    // Released first, because overwriting `st_` alone would leave the old lock held forever.
    unlock();
    st_ = std::move(other.st_);
  }
  return *this;
}

void MutexGuard::unlock() {
  // Emptying `st_` makes a second call do nothing, and the local pointer keeps the state alive
  // until its `unlock` returns.
  if (auto st = std::move(st_)) st->unlock();
}

AsyncMutex::AsyncMutex() : st_(std::make_shared<internal::MutexState>()) {}

asio::awaitable<Result<MutexGuard>> AsyncMutex::lock() const {
  return lock_impl(st_, [](std::shared_ptr<internal::MutexState> s) { return MutexGuard(std::move(s)); });
}

std::optional<MutexGuard> AsyncMutex::try_lock() const {
  std::lock_guard lk(st_->mu);
  // No check of the queue is needed: `locked` stays true as long as anyone waits.
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return MutexGuard(st_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(st_->mu);
  return st_->locked;
}

std::size_t AsyncMutex::waiter_count() const { return st_->waiter_count(); }

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    st_ = std::move(other.st_);
  }
  return *this;
}
void ReadGuard::unlock() {
  if (auto st = std::move(st_)) st->read_unlock();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    st_ = std::move(other.st_);
  }
  return *this;
}
void WriteGuard::unlock() {
  if (auto st = std::move(st_)) st->write_unlock();
}

AsyncRwLock::AsyncRwLock() : st_(std::make_shared<internal::RwLockState>()) {}

namespace {

// The caller must hold `mu`; success already counts the reader, so the guard adds nothing.
bool try_enter_read(internal::RwLockState& st) {
  // A queued writer blocks newcomers; queued readers only exist behind a writer.
  if (st.writer || !st.waiters.empty()) return false;
  ++st.readers;
  return true;
}

bool try_enter_write(internal::RwLockState& st) {
  if (st.writer || st.readers != 0 || !st.waiters.empty()) return false;
  st.writer = true;
  return true;
}

template <typename Guard>
asio::awaitable<Result<Guard>> rw_impl(std::shared_ptr<internal::RwLockState> st, bool write,
                                       Guard (*make)(std::shared_ptr<internal::RwLockState>)) {
  auto ready = [&] { return write ? try_enter_write(*st) : try_enter_read(*st); };
  auto out = co_await st->wait(ready, write ? internal::kWrite : internal::kRead);
  if (out.ec) co_return fail(cancelled_error());
  // On hand-over `admit` has already updated `readers` or `writer`, so the guard just adopts that
  // share.
  co_return make(std::move(st));
}

}  // namespace

asio::awaitable<Result<ReadGuard>> AsyncRwLock::read() const {
  return rw_impl<ReadGuard>(st_, false,
                            [](std::shared_ptr<internal::RwLockState> s) { return ReadGuard(std::move(s)); });
}

asio::awaitable<Result<WriteGuard>> AsyncRwLock::write() const {
  return rw_impl<WriteGuard>(st_, true,
                             [](std::shared_ptr<internal::RwLockState> s) { return WriteGuard(std::move(s)); });
}

std::optional<ReadGuard> AsyncRwLock::try_read() const {
  std::lock_guard lk(st_->mu);
  if (!try_enter_read(*st_)) return std::nullopt;
  return ReadGuard(st_);
}

std::optional<WriteGuard> AsyncRwLock::try_write() const {
  std::lock_guard lk(st_->mu);
  if (!try_enter_write(*st_)) return std::nullopt;
  return WriteGuard(st_);
}

std::size_t AsyncRwLock::reader_count() const {
  std::lock_guard lk(st_->mu);
  return st_->readers;
}
bool AsyncRwLock::is_write_locked() const {
  std::lock_guard lk(st_->mu);
  return st_->writer;
}
std::size_t AsyncRwLock::waiter_count() const { return st_->waiter_count(); }

}  // namespace tessellane::runtime
