// The development backend (tools/dev-backend) as the integration tests use
// it: one process per test binary, started on first use with its control
// interface on, stopped at exit. Tests reset it instead of restarting it.
//
//   auto& backend = test::DevBackend::instance();
//   backend.reset();
//   backend.fault({{"path", "/api/desktop-transfer/v1/health"}, {"status", 503}});
//   auto seen = backend.requests("/api/desktop-transfer/v1/rooms");
//
// With TL_TEST_S3_ENDPOINT set, uploads go to that S3 server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/loop.hpp"

namespace tessellane::test {

class DevBackend {
 public:
  static DevBackend& instance();

  int port() const { return port_; }
  std::string origin() const;

  // A control call: method, path under /__control, optional JSON body; the
  // reply's JSON (null, with a test failure, when the call failed).
  nlohmann::json control(std::string method, std::string path, std::optional<nlohmann::json> body = std::nullopt);
  // Demo data back, and no faults, recorded requests or upload-status overrides.
  void reset();
  nlohmann::json fault(nlohmann::json spec) { return control("POST", "/faults", std::move(spec)); }
  void config(nlohmann::json settings) { control("POST", "/config", std::move(settings)); }
  // Recorded requests whose path starts with `prefix` (and with `method`,
  // when given), oldest first.
  std::vector<nlohmann::json> requests(const std::string& prefix, const std::string& method = "");
  nlohmann::json uploads() { return control("GET", "/uploads")["uploads"]; }

  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

 private:
  DevBackend();
  ~DevBackend();
  // Passes the backend's standard error on to ours, keeping what it says
  // before it starts for the failure that reports it did not.
  void relay_stderr(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
  Loop loop_;
  std::optional<http::HttpClient> client_;
  std::atomic<bool> started_{false};
  std::mutex startup_mutex_;
  std::string startup_stderr_;
  std::thread relay_;
};

}  // namespace tessellane::test
