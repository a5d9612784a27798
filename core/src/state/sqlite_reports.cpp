// SqliteStateStore reports: per-day bandwidth from the event log, and the
// transfers changed within a time window.
#include <sqlite3.h>

#include <map>

#include "state/sqlite_store_impl.hpp"
#include "util/time.hpp"

namespace tessellane::state {

using detail::locked;
using detail::state_error;

namespace {

// The start of a window `days` days back from `now`, as a store time stamp.
// A window reaching past what the time type can hold starts before every
// time stamp the store can contain.
std::string window_start(util::UtcTime now, std::uint32_t days) {
  using namespace std::chrono;
  // The earliest instant UtcTime can hold is in 1677; stay a year clear of it.
  const auto earliest = sys_seconds{sys_days{year{1678} / January / 1}};
  const auto now_s = time_point_cast<seconds>(now);
  const seconds span = now_s - earliest;  // in seconds: no overflow
  const seconds back{static_cast<std::int64_t>(days) * 86'400};
  if (back > span) return "0000-01-01T00:00:00+00:00";
  // Whole seconds first (a span of centuries overflows nanoseconds), then
  // the fraction of `now` back on.
  return util::format_rfc3339(time_point_cast<nanoseconds>(now_s - back) + (now - now_s));
}

}  // namespace

Result<std::vector<DailyBandwidth>> SqliteStateStore::daily_bandwidth(std::uint32_t days) const {
  const std::string start = window_start(util::now_utc(), days);
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<DailyBandwidth>> {
    auto st = db.prepare(
        "SELECT substr(occurred_at, 1, 10) AS day, direction, SUM(bytes_delta) FROM transfer_events "
        "WHERE occurred_at >= ?1 AND event_type = 'chunk_completed' "
        "GROUP BY day, direction ORDER BY day ASC");
    if (!st) return fail(state_error("prepare daily_bandwidth failed", st.error()));
    if (auto b = st->bind(1, start); !b) return fail(state_error("query daily_bandwidth failed", b.error()));
    std::map<std::string, DailyBandwidth> by_day;
    auto on_row = [&]() -> Result<void> {
      auto day = st->text(0);
      if (!day) return fail(state_error("daily day decode failed", day.error()));
      auto direction = st->text(1);
      if (!direction) return fail(state_error("daily direction decode failed", direction.error()));
      auto total = st->int64(2);
      if (!total) return fail(state_error("daily total decode failed", total.error()));
      auto& entry = by_day.try_emplace(*day, DailyBandwidth{*day, 0, 0}).first->second;
      const std::uint64_t bytes = *total < 0 ? 0 : static_cast<std::uint64_t>(*total);
      if (*direction == "upload") entry.upload_bytes += bytes;
      if (*direction == "download") entry.download_bytes += bytes;
      return {};
    };
    auto walked = detail::for_each_row(*st, "query daily_bandwidth failed", "iterate daily_bandwidth failed", on_row);
    if (!walked) return fail(walked.error());
    std::vector<DailyBandwidth> out;
    out.reserve(by_day.size());
    for (auto& [_, entry] : by_day) out.push_back(std::move(entry));
    return out;
  });
}

Result<std::vector<TransferRecord>> SqliteStateStore::transfers_in_range(util::UtcTime from, util::UtcTime to) const {
  const std::string from_text = util::format_rfc3339(from);
  const std::string to_text = util::format_rfc3339(to);
  return locked(*conn_, detail::kPoisonedText, [&](sql::Database& db) -> Result<std::vector<TransferRecord>> {
    auto st = db.prepare(
        fmt::format("SELECT {} FROM transfers WHERE updated_at >= ?1 AND updated_at <= ?2 ORDER BY updated_at DESC",
                    detail::transfer_select_list()));
    if (!st) return fail(state_error("prepare transfers_in_range failed", st.error()));
    auto b = st->bind_all(from_text, to_text);
    if (!b) return fail(state_error("query transfers_in_range failed", b.error()));
    std::vector<TransferRecord> out;
    auto on_row = [&]() -> Result<void> {
      auto rec = detail::decode_transfer_row(*st);
      if (!rec) {
        return fail(detail::row_error_to_core(rec.error(), [](const std::string& c, const std::string& d) {
          return fmt::format("range {} decode failed: {}", c, d);
        }));
      }
      out.push_back(std::move(*rec));
      return {};
    };
    auto walked =
        detail::for_each_row(*st, "query transfers_in_range failed", "iterate transfers_in_range failed", on_row);
    if (!walked) return fail(walked.error());
    return out;
  });
}

}  // namespace tessellane::state
