// The source check of queueing and the queueing of a whole batch into one
// job with a single store transaction.
#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "upload/pipeline.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace tessellane::upload {

namespace asio = boost::asio;
using engine::TransferEngine;

Result<CheckedSource> check_upload_source(const std::filesystem::path& file_path) {
  CheckedSource out;
  out.name = file_path.filename().native();
  if (out.name.empty() || out.name == "." || out.name == ".." || !util::is_valid_utf8(out.name))
    return fail(CoreError::invalid_input("file_path has no filename"));
  // A path that is not UTF-8 could only be stored lossily, and a lossy path
  // names no file (or another one) when the task reopens it.
  const std::string& local_path = file_path.native();
  if (!util::is_valid_utf8(local_path))
    return fail(CoreError::invalid_input(
        "file_path is not valid UTF-8 text and could not be reopened later; rename the file or its folder"));
  if (::lstat(local_path.c_str(), &out.st) != 0)
    return fail(CoreError::io(fmt::format("read file metadata failed: {}", std::strerror(errno))));
  if (S_ISLNK(out.st.st_mode))
    return fail(CoreError::invalid_input("symlinks cannot be uploaded; choose the original file"));
  if (!S_ISREG(out.st.st_mode)) return fail(CoreError::invalid_input("file_path must reference a regular file"));
  if (out.st.st_size == 0) return fail(CoreError::invalid_input("empty files cannot be uploaded"));
  return out;
}

namespace {

// A file that passed its checks and holds its queue slot.
struct Accepted {
  std::size_t index = 0;
  CheckedSource source;
  engine::QueueSlot slot;
};

struct Checked {
  std::vector<std::optional<CoreError>> refused;  // per request
  std::vector<Accepted> accepted;                 // in request order
};

// Slot, then checks, file by file, as one-by-one queueing takes them.
Checked check_batch(const TransferEngine& engine, const std::vector<UploadRequest>& requests) {
  Checked out;
  out.refused.resize(requests.size());
  std::optional<engine::QueueSlot> spare;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!spare) {
      auto slots = engine.reserve_queue_slots(1);
      if (!slots) {
        out.refused[i] = std::move(slots).error();
        continue;
      }
      spare.emplace(std::move(slots->front()));
    }
    auto source = check_upload_source(requests[i].file_path);
    if (!source) {
      out.refused[i] = std::move(source).error();
      continue;  // the slot goes to the next file
    }
    out.accepted.push_back(Accepted{i, std::move(*source), std::move(*spare)});
    spare.reset();
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<Result<std::string>>> queue_uploads_into_job(TransferEngine engine, std::string job_id,
                                                                         std::vector<UploadRequest> requests) {
  std::vector<Result<std::string>> out(requests.size(), Result<std::string>(std::string()));
  auto refuse_all = [&](const std::vector<Accepted>& files, const CoreError& e) {
    for (const auto& f : files) out[f.index] = fail(e);
  };
  auto pipeline = engine.upload_pipeline();
  if (!pipeline) {
    for (auto& r : out) r = fail(CoreError::state(std::string(engine::kUploadPipelineMissing)));
    co_return out;
  }

  // Q1 to Q5 for every file, in one trip to the blocking pool.
  auto check = [&engine, &requests] { return check_batch(engine, requests); };
  auto own = std::dynamic_pointer_cast<const Pipeline>(pipeline);
  Checked checked;
  if (own) {
    checked = co_await runtime::run_blocking(own->blocking(), std::move(check));
  } else {
    checked = check();
  }
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (checked.refused[i]) out[i] = fail(std::move(*checked.refused[i]));
  auto& accepted = checked.accepted;
  if (accepted.empty()) co_return out;

  // Q7 once for the batch.
  auto job = engine.store()->load_transfer_job(job_id);
  if (!job || !*job) {
    refuse_all(accepted, job ? CoreError::state(fmt::format("transfer job not found: {}", job_id)) : job.error());
    co_return out;
  }

  // Q6, Q8, Q9: the records, saved in one transaction.
  std::vector<state::TransferRecord> records;
  std::vector<Accepted> saving;
  records.reserve(accepted.size());
  saving.reserve(accepted.size());
  for (auto& file : accepted) {
    auto modified = transfer::metadata_modified_ns(file.source.st);
    if (!modified) {
      out[file.index] = fail(std::move(modified).error());
      continue;  // its slot is given back with `accepted`
    }
    const UploadRequest& request = requests[file.index];
    state::TransferRecord& record = records.emplace_back();
    record.id = util::new_uuid_v4();
    record.kind = state::TransferKind::Upload;
    record.job_id = (*job)->id;
    record.room_id = request.room_id;
    record.file_name = std::move(file.source.name);
    record.local_path = request.file_path.native();
    record.folder_path = request.folder_path;
    record.total_bytes = static_cast<std::uint64_t>(file.source.st.st_size);
    record.source_modified_ns = *modified;
    record.transferred_bytes = 0;
    record.state = state::PersistedTransferState::Queued;
    record.updated_at = engine.now_rfc3339();
    saving.push_back(std::move(file));
  }
  accepted.clear();
  if (auto saved = engine.store()->save_transfers(records); !saved) {
    refuse_all(saving, saved.error());
    co_return out;  // nothing was stored; the slots go back with `saving`
  }

  // Q10, Q11: the controls and the tasks.
  auto ex = runtime::base_executor(co_await asio::this_coro::executor);
  for (std::size_t k = 0; k < records.size(); ++k) {
    state::TransferRecord& record = records[k];
    const std::size_t index = saving[k].index;
    if (auto up = engine.upsert_control(record.id, engine::TransferControl{}); !up) {
      // The file gets no task: its record must not stay queued.
      (void)engine.set_state(record.id, state::PersistedTransferState::Failed, up.error().display());
      out[index] = fail(std::move(up).error());
      continue;
    }
    out[index] = record.id;
    std::optional<std::string> folder = record.folder_path;
    pipeline->spawn_upload_worker(ex, engine, std::move(record), std::move(folder), std::move(saving[k].slot));
  }
  co_return out;
}

}  // namespace tessellane::upload
