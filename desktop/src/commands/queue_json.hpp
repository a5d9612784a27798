// The queue_status answer written straight to its JSON text.
//
//   std::string text = queue_status_json(status, revision);
//   // {"jobs":[{"createdAt":...},...],"revision":7,"transfers":[{"attempts":0,...},...]}
//   std::string same = queue_unchanged_json(revision);
//   // {"revision":7,"unchanged":true}
//
// The answer is defined as the records' sorted value trees written out:
// every object's keys in ascending byte order, absent optionals as null,
// texts that are not UTF-8 with U+FFFD in place of their bad bytes. With
// 10,000 transfers that tree is about 200,000 map nodes, built and walked
// on every poll of the page; this writes the same bytes directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/engine_port.hpp"

namespace tessellane::commands {

std::string queue_status_json(const QueueStatus& status);
// The same with the store revision the lists were read at, as the member
// "revision" (between "jobs" and "transfers", in key order).
std::string queue_status_json(const QueueStatus& status, std::uint64_t revision);

// The same answer written as the lists are read, without holding them:
//   QueueStatusText text(revision);             // or std::nullopt
//   text.jobs(jobs, expected_transfers);        // once, first
//   text.transfer(record);                      // each transfer, in order
//   std::string answer = std::move(text).finish();
class QueueStatusText {
 public:
  explicit QueueStatusText(std::optional<std::uint64_t> revision) : revision_(revision) {}
  void jobs(const std::vector<state::TransferJobRecord>& jobs, std::uint64_t expected_transfers);
  void transfer(const state::TransferRecord& record);
  std::string finish() &&;

 private:
  std::optional<std::uint64_t> revision_;
  std::string out_;
  bool jobs_written_ = false;
  bool first_transfer_ = true;
};

// The answer to a caller whose lists are those of `revision`:
// {"revision":<revision>,"unchanged":true}.
std::string queue_unchanged_json(std::uint64_t revision);

// A text as the answers write it: quoted, escaped, bad UTF-8 replaced.
void append_json_text(std::string& out, std::string_view text);

// One record alone, in the same form.
std::string sorted_json_text(const state::TransferRecord& record);
std::string sorted_json_text(const state::TransferJobRecord& job);

}  // namespace tessellane::commands
