// Reading what a call gave back only once the test has seen which way it
// went. error() on a success, or * and -> on an error or an empty optional,
// read memory that holds no such value: when a fault in the code under test
// flips an outcome, the test must fail one assertion, not end the whole
// binary with SIGSEGV and hide every test after it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

namespace tessellane::commands::test {

inline constexpr const char* kNoFailure = "<no failure: the call succeeded>";

// The failure's text (a CoreError's display text), or kNoFailure.
template <typename T, typename E>
std::string failure_text(const std::expected<T, E>& r) {
  if (r) return kNoFailure;
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return r.error();
  } else {
    return r.error().display();
  }
}

// The value of a successful lookup that found something, or none.
template <typename T, typename E>
std::optional<T> found(const std::expected<std::optional<T>, E>& r) {
  if (!r || !*r) return std::nullopt;
  return **r;
}

}  // namespace tessellane::commands::test
