// The queue_status answer written directly gives the bytes of the records'
// sorted value trees, for every kind of text a record can hold.
#include "commands/queue_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "state/records_json.hpp"

namespace tessellane::commands {
namespace {

using nlohmann::json;

// The reference bytes: compact, keys in order because json keeps objects in a sorted map, and
// non-ASCII characters left unescaped. With the replace handler, invalid UTF-8 becomes U+FFFD; the
// default handler would throw on texts such as "lone \xff".
std::string tree_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Texts a path, a name or a backend's error can carry.
const std::string kTexts[] = {
    "",
    "plain-ascii_0123 ~!@#$%^&*()[]{}<>/?",
    "quote \" backslash \\ slash /",
    "C:\\Users\\me\\no quote.mov",
    std::string("controls \x01\x02\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f and nul ") + '\0' + " end",
    "del \x7f",
    "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xac \xe2\x80\xae",
    "latin-1 \xe9t\xe9",
    "lone \xff and \x80 bytes",
    "cut \xe2\x82",
    "overlong \xc0\xaf",
    "surrogate \xed\xa0\x80",
    "beyond \xf4\x90\x80\x80",
};

// `optionals` also switches the kind and the state, so the two calls for a text cover two values
// of each enum as well as present and absent fields.
state::TransferRecord record_with(const std::string& text, bool optionals) {
  state::TransferRecord r;
  r.id = "tr-" + text;
  r.kind = optionals ? state::TransferKind::Upload : state::TransferKind::Download;
  r.room_id = text;
  r.file_name = text + ".mov";
  r.local_path = "/home/u/" + text;
  // The widest value the field holds, 18446744073709551615: a detour through a signed or floating
  // type would change its digits.
  r.total_bytes = std::numeric_limits<std::uint64_t>::max();
  r.transferred_bytes = 0;
  r.state = optionals ? state::PersistedTransferState::Failed : state::PersistedTransferState::Running;
  r.updated_at = "2026-12-15T10:00:00.123Z";
  r.attempts = std::numeric_limits<std::uint32_t>::max();
  if (optionals) {
    r.job_id = text;
    r.remote_id = "remote";
    r.media_id = text;
    r.transfer_strategy = "direct_r2_multipart";
    r.storage_backend = "r2";
    r.folder_path = text;
    // The one value whose magnitude does not fit in int64_t, so writing it by negating first would
    // overflow.
    r.source_modified_ns = std::numeric_limits<std::int64_t>::min();
    r.error = "network error: " + text;
    r.last_retry_at = "2026-12-15T10:00:01Z";
  }
  return r;
}

// The kinds are the reverse of record_with's: here a job with its optionals is a Download.
state::TransferJobRecord job_with(const std::string& text, bool optionals) {
  state::TransferJobRecord j;
  j.id = "job-" + text;
  j.kind = optionals ? state::TransferKind::Download : state::TransferKind::Upload;
  j.room_id = "room";
  j.label = text;
  j.created_at = "2026-12-15T09:00:00Z";
  j.updated_at = text;
  if (optionals) {
    j.destination_path = "/home/u/" + text;
    j.folder_path = text;
  }
  return j;
}

TEST(QueueJson, EveryRecordWritesTheBytesOfItsSortedTree) {
  for (const auto& text : kTexts) {
    for (const bool optionals : {false, true}) {
      const auto r = record_with(text, optionals);
      EXPECT_EQ(sorted_json_text(r), tree_text(json(r))) << text << " optionals=" << optionals;
      const auto j = job_with(text, optionals);
      EXPECT_EQ(sorted_json_text(j), tree_text(json(j))) << text << " optionals=" << optionals;
    }
  }
  // The other end of the negative range from the minimum that record_with sets: a single digit
  // after the sign.
  auto negative = record_with("n", true);
  negative.source_modified_ns = -1;
  EXPECT_EQ(sorted_json_text(negative), tree_text(json(negative)));
}

TEST(QueueJson, TheWholeAnswerMatchesTheTreeAndParses) {
  QueueStatus status;
  EXPECT_EQ(queue_status_json(status), R"({"jobs":[],"transfers":[]})");
  for (const auto& text : kTexts) {
    // size() is read before the push, so the first job has its optionals and the second has not,
    // while transfers go the other way round. Both lists thus mix full and sparse entries.
    status.jobs.push_back(job_with(text, status.jobs.size() % 2 == 0));
    status.transfers.push_back(record_with(text, status.transfers.size() % 2 == 1));
  }
  // Starts as an array because a default json is null.
  json jobs = json::array();
  for (const auto& j : status.jobs) jobs.push_back(json(j));
  json transfers = json::array();
  for (const auto& t : status.transfers) transfers.push_back(json(t));
  const std::string text = queue_status_json(status);
  EXPECT_EQ(text, tree_text(json{{"jobs", jobs}, {"transfers", transfers}}));
  EXPECT_TRUE(json::accept(text));

  // Written as the lists are read: the same bytes, with the revision in key
  // order, whether the expected count was right, short or far too high.
  const std::string with_revision = tree_text(json{{"jobs", jobs}, {"revision", 7}, {"transfers", transfers}});
  EXPECT_EQ(queue_status_json(status, 7), with_revision);
  // The count is only a hint: with 13 transfers, the bytes must be the same for 0, 13 and 100000.
  for (const std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{status.transfers.size()}, std::uint64_t{100000}}) {
    QueueStatusText streamed(7);
    streamed.jobs(status.jobs, expected);
    for (const auto& t : status.transfers) streamed.transfer(t);
    EXPECT_EQ(std::move(streamed).finish(), with_revision) << "expected " << expected;
  }
  // Without a revision the key is left out, and finishing before any job or transfer is given
  // still writes both empty lists.
  EXPECT_EQ(QueueStatusText(std::nullopt).finish(), R"({"jobs":[],"transfers":[]})");
}

}  // namespace
}  // namespace tessellane::commands
