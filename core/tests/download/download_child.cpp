// A child process for the crash test: runs one file download with the real
// engine until it ends or is killed.
//
//   download_child ORIGIN STATE_DB ROOT DESTINATION URL TOTAL SHA256 TRANSFER_ID CONNECTIONS SEGMENT
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.hpp"
#include "download/engine_host.hpp"
#include "download/fetch.hpp"
#include "engine/engine.hpp"
#include "net/health.hpp"
#include "runtime/runtime.hpp"
#include "state/sqlite_store.hpp"

using namespace tessellane;

int main(int argc, char** argv) {
  if (argc != 11) {
    std::fprintf(stderr, "usage: download_child ORIGIN DB ROOT DEST URL TOTAL SHA ID CONNECTIONS SEGMENT\n");
    return 2;
  }
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  boost::asio::thread_pool pool(2);
  auto api = api::ApiClient::create(io, argv[1]).value();
  auto store = state::SqliteStateStore::open(argv[2]).value();
  engine::TransferTuning tuning{5, std::stoull(argv[9]), std::stoull(argv[10])};
  auto eng = engine::TransferEngine::new_with_probe(api, store, tuning, net::OnlineProbe());
  auto host = std::make_shared<download::EngineDownloadHost>(eng, argv[8], io.get_executor(), pool.get_executor());
  download::FileDownload job{argv[4], argv[3], argv[5], std::stoull(argv[6]), std::string(argv[7]), true};
  auto r = runtime::block_on(io.get_executor(), download::run_download_file(host, job));
  std::printf("%s\n", r ? "done" : r.error().display().c_str());
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return r ? 0 : 1;
}
