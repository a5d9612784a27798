// A dispatcher over a real AppState: the development backend over
// loopback, a real SQLite state file, an in-memory secret store and a
// recorded desktop.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "session/fixtures.hpp"
#include "state/sqlite_store.hpp"

namespace tessellane::commands::test {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs commands through a real dispatcher and turns each callback answer into something a test can
// wait for. SetUp builds the API client, secret store, state store and application state in that
// order, then hands them to the dispatcher with callbacks that read the fixture's own members. A
// test sets what the fake desktop should answer, dispatches by name and JSON arguments, and gets
// back a flag with a text. Afterwards it inspects what the desktop and the origin callback
// recorded. The backend is one shared instance, reset before each test.
class FakeDesktop final : public DesktopFacilities {
 public:
  std::optional<std::vector<std::string>> pick_files() override { return files; }
  std::optional<std::vector<std::string>> pick_folders() override { return folders; }
  std::optional<std::string> pick_directory(const std::string& start) override {
    std::lock_guard lock(mu);
    // Recorded even when no directory is set, so a test can check where the picker opened although
    // the answer is an empty optional.
    directory_starts.push_back(start);
    return directory;
  }
  std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu);
    // With an error set, the notification is refused and not recorded, so notifications holds
    // accepted ones only.
    if (notify_error) return std::unexpected(*notify_error);
    notifications.emplace_back(title, body);
    return {};
  }
  std::expected<bool, std::string> autostart_enabled() override { return autostart; }
  std::expected<void, std::string> set_autostart_enabled(bool on) override {
    autostart = on;
    return {};
  }
  std::expected<std::optional<std::vector<std::string>>, std::string> current_deep_links() override { return links; }
  std::expected<void, std::string> open_folder(const std::string& folder) override {
    std::lock_guard lock(mu);
    opened.push_back(folder);
    return {};
  }

  // Held while the methods append to directory_starts, notifications and opened. The answers in
  // files, folders, links and autostart are read without it, so set them before dispatching a
  // command that reads them.
  std::mutex mu;
  std::optional<std::vector<std::string>> files, folders;
  std::optional<std::string> directory;
  std::vector<std::string> directory_starts;
  std::optional<std::string> notify_error;
  std::vector<std::pair<std::string, std::string>> notifications;
  bool autostart = false;
  std::optional<std::vector<std::string>> links;
  std::vector<std::string> opened;
};

struct Reply {
  bool ok = false;
  std::string text;
  // Throws if text is not JSON, as with the "<no answer>" marker, so check ok first. A text of
  // "null" parses to a JSON null.
  json value() const { return json::parse(text); }
};

class CommandsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the test name separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / ("tl-commands-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Also creates dir_ itself, which must exist before the state file is opened inside it.
    fs::create_directories(dir_ / "home");
    backend().reset();
    auto api = api::ApiClient::create(io_.io(), backend().origin(), api_options_);
    // A failed assertion leaves SetUp early with dispatcher_ still null. TearDown still runs then,
    // and resetting a null pointer is harmless.
    ASSERT_TRUE(api) << api.error().display();
    secrets_ = std::make_shared<auth::test::FakeSecretsStore>();
    auto store = state::SqliteStateStore::open(dir_ / "state.db");
    ASSERT_TRUE(store) << store.error().display();
    store_ = std::move(*store);
    state_ = std::make_shared<AppState>(AppState{*api, auth::AuthClient(*api, secrets_), nullptr, net::OnlineProbe(),
                                                 store_, std::make_shared<ClaimSummarySlot>()});
    desktop_ = std::make_shared<FakeDesktop>();
    CommandEnvironment env;
    env.state = state_;
    env.desktop = desktop_;
    env.executor = io_.io().get_executor();
    env.blocking = pool_.get_executor();
    env.state_dir = dir_ / "state";
    env.default_server_url = "https://files.tessellane.test";
    env.current_log_path = [this] { return dir_ / "logs" / "tessellane-link.log.2026-12-15"; };
    env.log_folder = [this]() -> std::optional<fs::path> { return dir_ / "logs"; };
    env.paths.home = [this]() -> std::optional<fs::path> { return dir_ / "home"; };
    env.paths.download_dir = []() -> std::optional<fs::path> { return std::nullopt; };
    env.paths.current_dir = [this]() -> std::expected<fs::path, std::string> { return dir_; };
    // Reads the flag each time it is called, so a test can change secrets_available_ after SetUp.
    env.secrets_available = [this] { return secrets_available_; };
    env.backend_origin_changed = [this](const std::string& origin) {
      std::lock_guard lock(origins_mu_);
      origins_changed_.push_back(origin);
    };
    env.update = update_;
    dispatcher_ = std::make_unique<Dispatcher>(std::move(env));
  }
  void TearDown() override {
    // The dispatcher goes first because its callbacks capture this fixture and hand out paths
    // under dir_.
    dispatcher_.reset();
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  static auth::test::DevBackend& backend() { return auth::test::DevBackend::instance(); }

  // Dispatches and waits for the answer; "taken" false when not matched.
  Reply call(const std::string& name, const json& args = json::object(), bool* taken = nullptr) {
    bool was_taken = false;
    auto future = start(name, args, &was_taken);
    if (taken) *taken = was_taken;
    // Returns without touching the future, since an unmatched command may never fulfil its
    // promise.
    if (!was_taken) return Reply{false, "<not taken>"};
    return answer_of(future);
  }
  // Dispatches without waiting: the answer comes through the future.
  std::future<Reply> start(const std::string& name, const json& args, bool* taken = nullptr) {
    // Shared so that the promise outlives this function for as long as the reply callback is kept.
    // It takes one answer: a second set_value would throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    shell::CommandReply reply(name, [promise](bool ok, std::string text) { promise->set_value(Reply{ok, text}); });
    const bool was_taken = dispatcher_->dispatch(name, args, reply);
    if (taken) *taken = was_taken;
    return future;
  }
  static Reply answer_of(std::future<Reply>& future) {
    // Bounds the wait, so a command that never answers gives a failed Reply instead of hanging the
    // run. After a successful get the future is spent and cannot be passed here again.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Reply{false, "<no answer>"};
    return future.get();
  }

  Reply sign_in_demo(bool remember = true) {
    return call(
        "login",
        {{"input", {{"email", "demo@tessellane.test"}, {"password", "demo-password"}, {"remember", remember}}}});
  }

  // What a fixture of its own sets before SetUp: the backend client's
  // options and the self-update's settings.
  api::ApiClientOptions api_options_;
  CommandEnvironment::Update update_;
  auth::test::Loop io_;
  boost::asio::thread_pool pool_{2};
  fs::path dir_;
  std::shared_ptr<auth::test::FakeSecretsStore> secrets_;
  std::shared_ptr<state::StateStore> store_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<FakeDesktop> desktop_;
  std::unique_ptr<Dispatcher> dispatcher_;
  bool secrets_available_ = true;
  // The origins the command layer reported a change of server to, in order.
  std::vector<std::string> origins_changed() {
    // The copy is made under the lock, so the caller can compare it while further changes are
    // being reported.
    std::lock_guard lock(origins_mu_);
    return origins_changed_;
  }
  std::mutex origins_mu_;
  std::vector<std::string> origins_changed_;
};

}  // namespace tessellane::commands::test
