// The waiter queue: nodes, hand-over of continuations, cancellation.
#include "runtime/internal/wait_queue.hpp"

#include "runtime/internal/post_back.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>

namespace tessellane::runtime::internal {

namespace asio = boost::asio;
using boost::system::error_code;

void release_waiter(Waiter* w) noexcept {
  if (w->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete w;
}

void WaiterList::push_back(Waiter* w) {
  w->prev_ = tail_;
  w->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  w->queued_ = true;
  ++size_;
}

Waiter* WaiterList::pop_front() {
  Waiter* w = head_;
  if (w != nullptr) remove(w);
  return w;
}

void WaiterList::remove(Waiter* w) {
  assert(w->queued_);
  if (w->prev_ != nullptr) {
    w->prev_->next_ = w->next_;
  } else {
    head_ = w->next_;
  }
  if (w->next_ != nullptr) {
    w->next_->prev_ = w->prev_;
  } else {
    tail_ = w->prev_;
  }
  w->prev_ = w->next_ = nullptr;
  w->queued_ = false;
  --size_;
}

void WakeList::add(Waiter* w, std::uint64_t value) {
  w->value.store(value, std::memory_order_release);
  w->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = w;
  } else {
    head_ = w;
  }
  tail_ = w;
}

void WakeList::take_front(WaiterList& from, std::uint64_t value) { add(from.pop_front(), value); }

void WakeList::take(WaiterList& from, Waiter* w, std::uint64_t value) {
  from.remove(w);
  add(w, value);
}

void WakeList::take_all(WaiterList& from, std::uint64_t value) {
  while (!from.empty()) take_front(from, value);
}

void WakeList::complete(error_code ec) {
  while (Waiter* w = head_) {
    head_ = w->next_;
    if (head_ == nullptr) tail_ = nullptr;
    w->next_ = nullptr;
    w->complete(ec);
  }
}

// The node of one suspended coroutine: owns its continuation until a waker
// or a cancellation posts it back to the coroutine's executor.
template <typename Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler&& h) : handler(std::move(h)) {}

  void complete(error_code ec) override {
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    // The queue's reference moves into the posted call, which reads `value`
    // only when it runs. A waker may be a thread of no executor's.
    post_back(std::move(ex), [h = std::move(handler), ec, node = NodeRef(this)]() mutable {
      std::uint64_t v = node.get()->value.exchange(kValueDelivered, std::memory_order_acq_rel);
      node.reset();
      std::move(h)(ec, v);
    });
  }

  // Owns one reference to a node.
  struct NodeRef {
    explicit NodeRef(Waiter* w) : w_(w) {}
    NodeRef(NodeRef&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
    NodeRef& operator=(NodeRef&&) = delete;
    ~NodeRef() { reset(); }
    Waiter* get() const { return w_; }
    void reset() {
      if (w_ != nullptr) release_waiter(std::exchange(w_, nullptr));
    }
    Waiter* w_;
  };

  Handler handler;
};

// Installed in the waiting coroutine's cancellation slot. Holds a reference
// to the node (so a late signal never touches freed memory) and the core
// weakly (a destroyed primitive has already aborted its waiters).
struct CancelWaiter {
  CancelWaiter(std::weak_ptr<WaitCore> c, Waiter* w) : core(std::move(c)), waiter(w) {
    waiter->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  CancelWaiter(const CancelWaiter&) = delete;
  CancelWaiter& operator=(const CancelWaiter&) = delete;
  ~CancelWaiter() { release_waiter(waiter); }

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto c = core.lock()) c->cancel(waiter);
  }

  std::weak_ptr<WaitCore> core;
  Waiter* waiter;
};

void WaitCore::cancel(Waiter* w) {
  WakeList others;
  {
    std::unique_lock lk(mu);
    if (!w->queued_) {
      // Already handed a wake-up; it completes normally unless the
      // primitive takes it back.
      lk.unlock();
      cancelled_after_wake(*w);
      return;
    }
    waiters.remove(w);
    after_cancel(others);
  }
  w->complete(asio::error::operation_aborted);
}

WaitCore::~WaitCore() {
  WakeList all;
  all.take_all(waiters);
  all.complete(asio::error::operation_aborted);
}

template <typename Handler>
struct WaitInitiation {
  static void start(WaitCore* core, Handler&& handler, FunctionRef<bool()> ready, std::uint64_t tag) {
    auto* w = new HandlerWaiter<Handler>(std::move(handler));
    w->tag = tag;
    auto slot = asio::get_associated_cancellation_slot(w->handler);
    {
      std::unique_lock lk(core->mu);
      if (!ready()) {
        core->waiters.push_back(w);
        // Installed under the lock: no waker can pop the node before the
        // handler that may later remove it is in place.
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(core->weak_from_this(), w);
        return;
      }
    }
    w->complete({});
  }
};

asio::awaitable<WaitOutcome> WaitCore::wait(FunctionRef<bool()> ready, std::uint64_t tag) {
  {
    std::lock_guard lk(mu);
    if (ready()) co_return WaitOutcome{};
  }
  auto token = asio::as_tuple(asio::deferred);
  auto [ec, value] = co_await asio::async_initiate<decltype(token), void(error_code, std::uint64_t)>(
      [this, ready, tag](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        WaitInitiation<H>::start(this, std::move(handler), ready, tag);
      },
      token);
  co_return WaitOutcome{ec, value};
}

}  // namespace tessellane::runtime::internal
