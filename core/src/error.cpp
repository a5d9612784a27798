// Display texts, kind strings and HTTP statuses of CoreError.
#include "error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessellane {

namespace {

// Kind strings and display texts come from one table indexed by the error kind, while HTTP
// statuses come from a separate switch, so a new kind may need a change in both.
struct KindInfo {
  std::string_view kind;
  std::string_view prefix;  // display text, or its prefix before ": {}"
  bool has_message;
};

// Rows follow the order of ErrorKind, because the enumerator's value is the index; a row out of
// place gives other kinds the wrong texts.
constexpr KindInfo kKinds[kErrorKindCount] = {
    {"network", "network error", true},
    {"timeout", "timeout", true},
    {"server", "server error", true},
    {"rate_limited", "rate limited", false},
    {"unauthorized", "authentication required", false},
    {"forbidden", "forbidden", false},
    {"not_found", "not found", false},
    {"invalid_input", "invalid input", true},
    {"state", "state error", true},
    {"io", "io error", true},
    {"disk_full", "disk full", true},
    {"checksum_mismatch", "checksum mismatch", true},
    {"quota_exceeded", "quota exceeded", true},
    {"circuit_open", "circuit breaker open", false},
    {"offline", "offline", false},
    {"unknown", "unknown error", true},
};

const KindInfo& info(ErrorKind k) { return kKinds[static_cast<int>(k)]; }

}  // namespace

std::string_view error_kind_string(ErrorKind kind) { return info(kind).kind; }

std::string_view CoreError::error_kind() const { return info(kind_).kind; }

std::string CoreError::display() const {
  const KindInfo& k = info(kind_);
  // Tested first because the general form below would drop the status.
  if (kind_ == ErrorKind::Server) return fmt::format("server error {}: {}", status_, message_);
  if (!k.has_message) return std::string(k.prefix);
  return fmt::format("{}: {}", k.prefix, message_);
}

std::optional<std::uint16_t> CoreError::http_status() const {
  switch (kind_) {
    // Returned as carried: a Server error built with status 0 yields 0, not an empty optional.
    case ErrorKind::Server: return status_;
    case ErrorKind::RateLimited: return 429;
    case ErrorKind::Unauthorized: return 401;
    case ErrorKind::Forbidden: return 403;
    case ErrorKind::NotFound: return 404;
    default: return std::nullopt;
  }
}

CoreError CoreError::from_errno(std::string_view what, int err) {
  std::string text = fmt::format("{}: {} (os error {})", what, std::strerror(err), err);
  // A used-up disk quota (EDQUOT) becomes DiskFull, not QuotaExceeded. On Linux, ENOSPC with
  // `what` "write" displays as "disk full: write: No space left on device (os error 28)".
  if (err == ENOSPC || err == EDQUOT) return disk_full(std::move(text));
  return io(std::move(text));
}

}  // namespace tessellane
