// Secret-store calls off the run time, each waited for a bounded time.
//
// The Secret Service answers over D-Bus. A keyring that waits behind an
// unlock prompt nobody sees, or a daemon that hangs, leaves a call blocked
// until the bus gives up (25 s), and a call made on a thread of the run
// time would hold that thread, and every task queued behind the caller,
// for as long. SecretCalls runs every operation on a thread of its own, one
// after another in the order they were asked for, and a caller waits at
// most `wait` for its answer.
//
// A call that is not answered in time keeps its place in the line: it runs
// when the keyring answers again, so a token written while the keyring
// hangs is saved later; only its caller has stopped waiting. While such a
// call is still outstanding, later callers do not wait at all (the line is
// known to be stuck) and get the same "did not answer" error at once.
//
//   SecretCalls calls(store);                                // 3 s per call
//   auto token = co_await calls.get(std::string(kRefreshTokenEntry));
//   if (!token && SecretCalls::did_not_answer(token.error())) keep_in_memory();
//
// SecretCalls is a handle: copies share the line and its thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/secrets.hpp"
#include "error.hpp"
#include "runtime/clock.hpp"

namespace tessellane::auth {

// How long a caller waits for the keyring before it goes on without it.
inline constexpr std::chrono::milliseconds kKeyringWait{3000};
inline constexpr std::string_view kKeyringNoAnswerMessage = "security keychain did not answer in time";

class SecretCalls {
 public:
  explicit SecretCalls(std::shared_ptr<SecretsStore> store, std::chrono::milliseconds wait = kKeyringWait,
                       runtime::Clock clock = runtime::Clock::steady());

  const std::shared_ptr<SecretsStore>& store() const;
  std::chrono::milliseconds wait() const;

  // SecretsStore's three operations, on the store's thread.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<std::string>>> get(std::string name) const;
  [[nodiscard]] boost::asio::awaitable<Result<void>> set(std::string name, std::string value) const;
  [[nodiscard]] boost::asio::awaitable<Result<void>> remove(std::string name) const;

  // Any job on the store's thread, waited for like the three above.
  [[nodiscard]] boost::asio::awaitable<Result<void>> call(std::function<Result<void>(SecretsStore&)> job) const;

  // Waits (the bounded time, even while the line is stuck) until every call
  // asked for so far has run; true when they have.
  [[nodiscard]] boost::asio::awaitable<bool> settle() const;

  // Queues `job` behind the calls already asked for and returns at once;
  // for writes whose outcome the job logs itself.
  void post(std::function<void(SecretsStore&)> job) const;

  // The State error a call gets when the keyring did not answer in time.
  static CoreError no_answer();
  static bool did_not_answer(const CoreError& e);

  struct Line;

 private:
  template <typename T>
  boost::asio::awaitable<Result<T>> run(std::function<Result<T>(SecretsStore&)> fn, bool wait_when_stuck = false) const;

  std::shared_ptr<Line> line_;
};

}  // namespace tessellane::auth
