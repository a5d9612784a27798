#include "support/dev_backend.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#ifndef TL_SOURCE_DIR
#error "TL_SOURCE_DIR must name the repository root"
#endif

namespace tessellane::test {

using namespace std::chrono_literals;
using nlohmann::json;

DevBackend& DevBackend::instance() {
  static DevBackend backend;
  return backend;
}

std::string DevBackend::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

json DevBackend::control(std::string method, std::string path, std::optional<json> body) {
  http::Request req;
  req.method = std::move(method);
  req.url = origin() + "/__control" + path;
  req.timeout = 20s;
  if (body) {
    req.body = body->dump();
    req.headers.set("Content-Type", "application/json");
  }
  auto reply = loop_.run(client_->send(std::move(req), 64 << 20));
  if (!reply) {
    ADD_FAILURE() << "control call " << path << " failed: " << reply.error().display();
    return nullptr;
  }
  if (reply->status / 100 != 2) {
    ADD_FAILURE() << "control call " << path << " answered " << reply->status << ": " << reply->body;
    return nullptr;
  }
  return json::parse(reply->body);
}

void DevBackend::reset() {
  control("POST", "/reset");
  control("DELETE", "/faults");
  control("DELETE", "/requests");
  control("DELETE", "/upload-status");
}

std::vector<json> DevBackend::requests(const std::string& prefix, const std::string& method) {
  auto all = control("GET", "/requests");
  std::vector<json> out;
  if (!all.is_object()) return out;
  for (auto& r : all["requests"])
    if (r["path"].get<std::string>().rfind(prefix, 0) == 0 && (method.empty() || r["method"] == method))
      out.push_back(r);
  return out;
}

DevBackend::DevBackend() {
  dir_ = std::filesystem::temp_directory_path() / fmt::format("tl-dev-backend-{}", ::getpid());
  // A folder left by an earlier process with the same id would hand us its
  // stale port file.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_ / "data");
  const auto port_file = dir_ / "port";
  const auto data = dir_ / "data";
  const std::string server = std::string(TL_SOURCE_DIR) + "/tools/dev-backend/server.py";
  const char* s3 = std::getenv("TL_TEST_S3_ENDPOINT");
  pid_ = ::fork();
  if (pid_ == 0) {
    if (s3 != nullptr && *s3 != '\0') ::setenv("DEV_BACKEND_S3_ENDPOINT", s3, 1);
    ::execl("/usr/bin/python3", "python3", server.c_str(), "--enable-control", "--exit-with-parent", "--port-file",
            port_file.c_str(), "--data-dir", data.c_str(), "--record-limit", "20000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A loaded machine can take a while to start Python and its imports.
  for (int i = 0; i < 1200 && port_ == 0; ++i) {
    std::ifstream in(port_file);
    if (in >> port_) break;
    port_ = 0;
    std::this_thread::sleep_for(50ms);
  }
  if (port_ == 0) {
    ADD_FAILURE() << "development backend did not start";
    std::abort();
  }
  client_.emplace(http::HttpClient::create(loop_.io()).value());
}

DevBackend::~DevBackend() {
  client_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tessellane::test
