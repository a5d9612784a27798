// The client process of the crash matrix: a real engine with both pipelines
// over a state folder, run until every transfer in its store has ended (or
// until a crash point kills it).
//
//   crash_child ORIGIN STATE_DIR start OP...   queue OPs, then wait
//   crash_child ORIGIN STATE_DIR resume        start-up recovery, requeue the interrupted, wait
//
// OP is "down:<destination folder>:<media id>,<media id>..." (one batch) or
// "up:<local file>" (one upload to room-aurora). Each transfer id a queue
// call answered is appended to STATE_DIR/acked and synced before the next
// call, so the parent knows what was acknowledged before a kill. Every log
// event goes to STATE_DIR/logs/child-<pid>.log.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api_client/client.hpp"
#include "download/pipeline.hpp"
#include "engine/engine.hpp"
#include "log.hpp"
#include "net/health.hpp"
#include "runtime/runtime.hpp"
#include "state/recovery.hpp"
#include "state/sqlite_store.hpp"
#include "upload/pipeline.hpp"

using namespace tessellane;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

void ack(const std::filesystem::path& file, const std::string& id) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = id + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::fsync(fd);
  ::close(fd);
}

int die(const std::string& what) {
  std::fprintf(stderr, "crash_child: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return die("usage: crash_child ORIGIN STATE_DIR start OP... | resume");
  const std::string origin = argv[1];
  const std::filesystem::path dir = argv[2];
  const std::string mode = argv[3];

  std::filesystem::create_directories(dir / "logs");
  auto log_file = std::make_shared<std::ofstream>(dir / "logs" / ("child-" + std::to_string(::getpid()) + ".log"));
  auto log_mu = std::make_shared<std::mutex>();
  log::install(
      [log_file, log_mu](log::Record&& r) {
        std::lock_guard lk(*log_mu);
        *log_file << log::format_line(r) << '\n';
        log_file->flush();
      },
      *log::Filter::parse("trace"));

  runtime::Runtime rt;
  auto opened = state::open_store_at_startup(dir / "state.db");
  if (!opened) return die(opened.error().display());
  state::StateStoreHandle store = opened->store;
  auto api = api::ApiClient::create(rt.io_context(), origin);
  if (!api) return die(api.error().display());
  auto session = runtime::block_on(rt.executor(), api->login("demo@tessellane.test", "demo-password"));
  if (!session) return die(session.error().display());
  (void)runtime::block_on(rt.executor(), api->set_user_tokens(*session->access_token, *session->refresh_token));

  auto engine = engine::TransferEngine::new_with_probe(*api, store, {5, 3, 8 << 20}, net::OnlineProbe());
  upload::UploadTimings ut;
  ut.finalize_poll = 100ms;
  ut.part_retry = {50, 200, 3};
  engine.set_upload_pipeline(upload::Pipeline::create(rt.blocking_executor(), ut));
  download::PipelineOptions dopt(rt.blocking_executor());
  dopt.renewal_step = 20ms;
  engine.set_download_pipeline(std::make_shared<download::Pipeline>(dopt));

  const auto acked = dir / "acked";
  if (mode == "start") {
    for (int i = 4; i < argc; ++i) {
      auto parts = split(argv[i], ':');
      if (parts.size() == 3 && parts[0] == "down") {
        download::DownloadRequest req{"room-aurora", split(parts[2], ','), parts[1], std::nullopt};
        auto q = runtime::block_on(rt.executor(), download::queue_download(engine, req));
        if (!q) return die("queue download: " + q.error().display());
        for (const auto& id : q->transfer_ids) ack(acked, id);
      } else if (parts.size() == 2 && parts[0] == "up") {
        auto q = runtime::block_on(rt.executor(),
                                   upload::queue_upload(engine, {"room-aurora", parts[1], std::string("crash")}));
        if (!q) return die("queue upload: " + q.error().display());
        ack(acked, q->transfer_id);
      } else {
        return die(std::string("bad operation: ") + argv[i]);
      }
    }
  } else if (mode == "resume") {
    std::unordered_set<std::string> interrupted;
    const auto records = store->list_transfers().value();
    for (const auto& r : records) {
      if (r.state == state::PersistedTransferState::Failed && r.error == state::kInterruptedTransferError)
        interrupted.insert(r.id);
    }
    auto n = runtime::block_on(rt.executor(), engine.retry_failed_transfers(interrupted));
    if (!n) return die("resume: " + n.error().display());
    std::printf("resumed %llu of %zu\n", static_cast<unsigned long long>(*n), interrupted.size());
  } else {
    return die("unknown mode " + mode);
  }

  // Every transfer ends: completed, failed or cancelled.
  for (int i = 0; i < 1200; ++i) {
    auto all = store->list_transfers();
    if (!all) return die(all.error().display());
    bool done = true;
    for (const auto& r : *all) done = done && state::is_terminal(r.state);
    if (done) {
      std::fflush(stdout);
      std::_Exit(0);
    }
    std::this_thread::sleep_for(50ms);
  }
  return die("transfers did not end within 60 s");
}
