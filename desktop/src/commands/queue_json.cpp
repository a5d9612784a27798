// Direct JSON writing of the queue's records, keys in ascending byte order.
#include "commands/queue_json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/json_reader.hpp"
#include "util/utf8.hpp"

namespace tessellane::commands {

namespace {

// Whether a text can be written between quotes byte for byte: printable
// ASCII without quote or backslash. Ids, times, states and most names are.
bool plain_ascii(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void open() {
    out_ += '{';
    first_ = true;
  }
  void close() { out_ += '}'; }

  void text(std::string_view key, std::string_view value) {
    name(key);
    quoted(value);
  }
  void text(std::string_view key, const std::string& value) { text(key, std::string_view(value)); }
  void text(std::string_view key, const std::optional<std::string>& value) {
    name(key);
    if (value) {
      quoted(*value);
    } else {
      out_ += "null";
    }
  }
  void value(std::string_view text) { quoted(text); }
  template <typename N>
  void number(std::string_view key, N value) {
    name(key);
    digits(value);
  }
  template <typename N>
  void number(std::string_view key, const std::optional<N>& value) {
    name(key);
    if (value) {
      digits(*value);
    } else {
      out_ += "null";
    }
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;  // our own keys: plain ASCII
    out_ += "\":";
  }
  // Escaped as the JSON library writes valid UTF-8 without forcing ASCII;
  // invalid UTF-8 is first made valid the way the stored records read it.
  void quoted(std::string_view value) {
    if (plain_ascii(value)) {
      out_ += '"';
      out_ += value;
      out_ += '"';
    } else if (util::is_valid_utf8(value)) {
      api::append_json_string(out_, value);
    } else {
      api::append_json_string(out_, util::to_utf8_lossy(value));
    }
  }
  template <typename N>
  void digits(N value) {
    std::array<char, 24> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    (void)ec;  // 24 bytes hold every 64-bit integer
    out_.append(buf.data(), end);
  }

  std::string& out_;
  bool first_ = true;
};

// Keys in ascending byte order (the order a sorted tree writes them in).
void write_transfer(std::string& out, const state::TransferRecord& r) {
  Writer w(out);
  w.open();
  w.number("attempts", r.attempts);
  w.text("error", r.error);
  w.text("fileName", r.file_name);
  w.text("folderPath", r.folder_path);
  w.text("id", r.id);
  w.text("jobId", r.job_id);
  w.text("kind", state::to_string(r.kind));
  w.text("lastRetryAt", r.last_retry_at);
  w.text("localPath", r.local_path);
  w.text("mediaId", r.media_id);
  w.text("remoteId", r.remote_id);
  w.text("roomId", r.room_id);
  w.number("sourceModifiedNs", r.source_modified_ns);
  w.text("state", state::to_string(r.state));
  w.text("storageBackend", r.storage_backend);
  w.number("totalBytes", r.total_bytes);
  w.text("transferStrategy", r.transfer_strategy);
  w.number("transferredBytes", r.transferred_bytes);
  w.text("updatedAt", r.updated_at);
  w.close();
}

void write_job(std::string& out, const state::TransferJobRecord& j) {
  Writer w(out);
  w.open();
  w.text("createdAt", j.created_at);
  w.text("destinationPath", j.destination_path);
  w.text("folderPath", j.folder_path);
  w.text("id", j.id);
  w.text("kind", state::to_string(j.kind));
  w.text("label", j.label);
  w.text("roomId", j.room_id);
  w.text("updatedAt", j.updated_at);
  w.close();
}

}  // namespace

// A transfer takes about 550 bytes and a job 300: with the expected count
// the text is one allocation in the usual case, not a copy of megabytes
// each time it outgrows its guess.
void QueueStatusText::jobs(const std::vector<state::TransferJobRecord>& jobs, std::uint64_t expected_transfers) {
  out_.reserve(64 + jobs.size() * 320 + static_cast<std::size_t>(expected_transfers) * 640);
  out_ += R"({"jobs":[)";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (i) out_ += ',';
    write_job(out_, jobs[i]);
  }
  out_ += ']';
  if (revision_) {
    out_ += R"(,"revision":)";
    out_ += std::to_string(*revision_);
  }
  out_ += R"(,"transfers":[)";
  jobs_written_ = true;
}

void QueueStatusText::transfer(const state::TransferRecord& record) {
  if (!jobs_written_) jobs({}, 0);
  if (!first_transfer_) out_ += ',';
  first_transfer_ = false;
  write_transfer(out_, record);
}

std::string QueueStatusText::finish() && {
  if (!jobs_written_) jobs({}, 0);
  out_ += "]}";
  return std::move(out_);
}

namespace {

std::string status_text(const QueueStatus& status, std::optional<std::uint64_t> revision) {
  QueueStatusText text(revision);
  text.jobs(status.jobs, status.transfers.size());
  for (const auto& t : status.transfers) text.transfer(t);
  return std::move(text).finish();
}

}  // namespace

std::string queue_status_json(const QueueStatus& status) { return status_text(status, std::nullopt); }

std::string queue_status_json(const QueueStatus& status, std::uint64_t revision) {
  return status_text(status, revision);
}

std::string queue_unchanged_json(std::uint64_t revision) {
  return R"({"revision":)" + std::to_string(revision) + R"(,"unchanged":true})";
}

void append_json_text(std::string& out, std::string_view text) {
  Writer w(out);
  w.value(text);
}

std::string sorted_json_text(const state::TransferRecord& record) {
  std::string out;
  write_transfer(out, record);
  return out;
}

std::string sorted_json_text(const state::TransferJobRecord& job) {
  std::string out;
  write_job(out, job);
  return out;
}

}  // namespace tessellane::commands
