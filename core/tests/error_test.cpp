#include "error.hpp"

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

namespace tessellane {
namespace {

struct Row {
  CoreError error;
  const char* display;
  const char* kind;
  std::optional<std::uint16_t> status;
};

TEST(CoreError, EveryKindHasItsDisplayKindStringAndStatus) {
  const std::vector<Row> rows = {
      {CoreError::network("reset"), "network error: reset", "network", std::nullopt},
      {CoreError::timeout("slow"), "timeout: slow", "timeout", std::nullopt},
      {CoreError::server(503, "busy"), "server error 503: busy", "server", 503},
      {CoreError::rate_limited(), "rate limited", "rate_limited", 429},
      {CoreError::unauthorized(), "authentication required", "unauthorized", 401},
      {CoreError::forbidden(), "forbidden", "forbidden", 403},
      {CoreError::not_found(), "not found", "not_found", 404},
      {CoreError::invalid_input("bad"), "invalid input: bad", "invalid_input", std::nullopt},
      {CoreError::state("db"), "state error: db", "state", std::nullopt},
      {CoreError::io(""), "io error: ", "io", std::nullopt},
      {CoreError::disk_full("x"), "disk full: x", "disk_full", std::nullopt},
      {CoreError::checksum_mismatch("sha"), "checksum mismatch: sha", "checksum_mismatch", std::nullopt},
      {CoreError::quota_exceeded("q"), "quota exceeded: q", "quota_exceeded", std::nullopt},
      {CoreError::circuit_open(), "circuit breaker open", "circuit_open", std::nullopt},
      {CoreError::offline(), "offline", "offline", std::nullopt},
      {CoreError::unknown("?"), "unknown error: ?", "unknown", std::nullopt},
  };
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kErrorKindCount));
  std::set<std::string_view> kinds;
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.display(), r.display);
    EXPECT_EQ(r.error.error_kind(), r.kind);
    EXPECT_EQ(r.error.http_status(), r.status) << r.kind;
    EXPECT_EQ(error_kind_string(r.error.kind()), r.kind);
    kinds.insert(r.error.error_kind());
  }
  EXPECT_EQ(kinds.size(), rows.size());
}

TEST(CoreError, FromErrnoSeparatesFullDisksFromOtherFailures) {
  EXPECT_EQ(CoreError::from_errno("write part", ENOSPC).kind(), ErrorKind::DiskFull);
  EXPECT_EQ(CoreError::from_errno("write part", EDQUOT).kind(), ErrorKind::DiskFull);
  const CoreError e = CoreError::from_errno("open file", EACCES);
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.message(), "open file: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tessellane
