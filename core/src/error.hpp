// The one error value of the core library, and Result<T>.
//
// Every fallible core operation returns Result<T>: its value or a CoreError.
// A CoreError is one of sixteen kinds; each kind has a display text (what the
// UI shows and log lines print), a kind string (stored with transfer errors)
// and, for five kinds, an HTTP status.
//
//   Result<int> parse(std::string_view s) {
//     if (s.empty()) return std::unexpected(CoreError::invalid_input("empty"));
//     ...
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessellane {

enum class ErrorKind : std::uint8_t {
  Network,
  Timeout,
  Server,
  RateLimited,
  Unauthorized,
  Forbidden,
  NotFound,
  InvalidInput,
  State,
  Io,
  DiskFull,
  ChecksumMismatch,
  QuotaExceeded,
  CircuitOpen,
  Offline,
  Unknown,
};

inline constexpr int kErrorKindCount = 16;

class CoreError {
 public:
  // One constructor per kind, named after it.
  static CoreError network(std::string message) { return {ErrorKind::Network, std::move(message)}; }
  static CoreError timeout(std::string message) { return {ErrorKind::Timeout, std::move(message)}; }
  static CoreError server(std::uint16_t status, std::string message) {
    CoreError e{ErrorKind::Server, std::move(message)};
    e.status_ = status;
    return e;
  }
  static CoreError rate_limited() { return {ErrorKind::RateLimited, {}}; }
  static CoreError unauthorized() { return {ErrorKind::Unauthorized, {}}; }
  static CoreError forbidden() { return {ErrorKind::Forbidden, {}}; }
  static CoreError not_found() { return {ErrorKind::NotFound, {}}; }
  static CoreError invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }
  static CoreError state(std::string message) { return {ErrorKind::State, std::move(message)}; }
  static CoreError io(std::string message) { return {ErrorKind::Io, std::move(message)}; }
  static CoreError disk_full(std::string message) { return {ErrorKind::DiskFull, std::move(message)}; }
  static CoreError checksum_mismatch(std::string message) {
    return {ErrorKind::ChecksumMismatch, std::move(message)};
  }
  static CoreError quota_exceeded(std::string message) { return {ErrorKind::QuotaExceeded, std::move(message)}; }
  static CoreError circuit_open() { return {ErrorKind::CircuitOpen, {}}; }
  static CoreError offline() { return {ErrorKind::Offline, {}}; }
  static CoreError unknown(std::string message) { return {ErrorKind::Unknown, std::move(message)}; }

  // A file-system failure: DiskFull when the OS reports no space (ENOSPC,
  // EDQUOT), Io otherwise. `what` names the operation; the OS text follows.
  static CoreError from_errno(std::string_view what, int err);

  ErrorKind kind() const { return kind_; }
  // The payload text; empty for kinds that carry none.
  const std::string& message() const { return message_; }
  // The carried status of a Server error, 0 for every other kind.
  std::uint16_t server_status() const { return status_; }

  // "server error 503: busy", "rate limited", "io error: " ...
  std::string display() const;
  // "network", "timeout", "server", ... one fixed text per kind.
  std::string_view error_kind() const;
  // Server: its status; RateLimited 429, Unauthorized 401, Forbidden 403,
  // NotFound 404; none for the rest.
  std::optional<std::uint16_t> http_status() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::uint16_t status_ = 0;
  std::string message_;
};

// The kind string of a kind without an error value at hand.
std::string_view error_kind_string(ErrorKind kind);

template <typename T>
using Result = std::expected<T, CoreError>;

// Shorthand for the failing branch: `return fail(CoreError::not_found());`
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace tessellane
