// tessellane-link: process entry. Sets up logging first, builds the window
// shell, creates the application context on a thread of its own and hands
// the main thread to the event loop. The process ends with the loop's exit
// code after the queued log lines have been written (at most one second).
#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app_config.hpp"
#include "auth/secrets.hpp"
#include "commands/dispatcher.hpp"
#include "commands/engine_adapter.hpp"
#include "dirs.hpp"
#include "gtk_facilities.hpp"
#include "log.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shell/application.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/glib_log.hpp"
#include "shell/test_commands.hpp"
#include "state/records_json.hpp"
#include "state/recovery.hpp"
#include "state/sqlite_store.hpp"
#include "url/backend_address.hpp"

namespace {

using namespace tessellane;

constexpr std::string_view kTarget = app::kDesktopTarget;
constexpr const char* kAutomationEnv = "TESSELLANE_LINK_TEST_AUTOMATION";

// Kept for the life of the process.
app::LogWriter* g_log_writer = nullptr;

[[noreturn]] void die_before_logging(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(101);
}

void init_tracing() {
  const auto dir = app::log_directory();
  app::record_log_path(dir / app::kLogFilePrefix);
  auto writer = app::LogWriter::start(dir);
  if (!writer) {
    const auto& e = writer.error();
    if (e.message().find("log writer thread") != std::string::npos) die_before_logging(e.message());
    die_before_logging("initializing rolling file appender failed: " + e.display());
  }
  g_log_writer = writer->release();
  log::install(app::make_sink(*g_log_writer), app::filter_from_env());
  shell::install_glib_log_bridge();
  app::install_panic_hook(g_log_writer);
  log::info(kTarget, "tessellane-link starting", {{"version", std::string(app::kVersion)}});
}

// Builds the application context on a thread with an 8 MiB stack.
shell::AppContext create_context() {
  struct Job {
    shell::AppContext result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result = shell::AppContext{app::build_app_config(), shell::embedded_assets()};
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) app::fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  const std::string s(v);
  return s == "1" || s == "true" || s == "yes";
}

// The backend origin at start: the environment, else the settings file,
// else the built-in default.
std::string startup_server_origin(const app::AppConfig& config, const std::filesystem::path& state_dir) {
  if (const char* env = std::getenv("TESSELLANE_LINK_SERVER_URL"); env && *env) {
    auto origin = url::normalize_backend_server_url(env);
    if (origin) return *origin;
    log::warn(kTarget, "ignoring TESSELLANE_LINK_SERVER_URL", {{"error", origin.error()}});
  }
  std::ifstream in(state_dir / url::kBackendSettingsFileName);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto stored = url::decode_backend_settings(ss.str())) {
      if (auto origin = url::normalize_backend_server_url(*stored)) return *origin;
    }
  }
  return config.default_server_url;
}

// Re-emits every progress event of the engine to the page.
boost::asio::awaitable<void> relay_transfer_progress(runtime::BroadcastReceiver<state::ProgressEvent> rx,
                                                     shell::EventEmitter emitter) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (ev) {
      nlohmann::ordered_json payload = *ev;
      emitter.emit("transfer-progress", nlohmann::json::parse(payload.dump()));
      continue;
    }
    if (ev.error().kind == runtime::RecvError::Kind::Lagged) continue;
    co_return;
  }
}

// Opens the state, marks what an earlier run left unfinished, and builds
// the shared services of the commands.
Result<std::shared_ptr<commands::AppState>> build_state(runtime::Runtime& rt, const app::AppConfig& config,
                                                        const std::filesystem::path& state_dir,
                                                        shell::EventEmitter emitter) {
  auto store = state::SqliteStateStore::open(state_dir / "state.db");
  if (!store) return fail(store.error());
  auto marked = state::mark_interrupted_transfers(**store);
  if (!marked) return fail(marked.error());
  if (*marked > 0) {
    log::warn(kTarget, "marked interrupted transfers as retryable after restart",
              {{"interrupted", static_cast<std::uint64_t>(*marked)}});
  }
  const std::string origin = startup_server_origin(config, state_dir);
  auto api = api::ApiClient::create(rt, origin);
  if (!api) return fail(api.error());
  net::OnlineProbe online;
  api::start_online_probe(rt.executor(), online, *api);
  auth::AuthClient auth(*api, std::make_shared<auth::SecretServiceStore>());
  auto engine = engine::TransferEngine::new_with_probe(*api, *store, engine::kShellTuning, online);
  runtime::spawn(rt.executor(), relay_transfer_progress(engine.subscribe_progress(), std::move(emitter)),
                 "transfer progress relay");
  auto state = std::make_shared<commands::AppState>(commands::AppState{
      *api, auth, commands::make_engine_port(engine), online, *store, std::make_shared<commands::ClaimSummarySlot>()});
  log::info(kTarget, "application state ready", {{"server", origin}});
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  init_tracing();

  const bool automation = env_flag(kAutomationEnv);
  if (automation) log::warn(kTarget, "test automation is enabled");

  shell::AppContext context = create_context();
  log::debug(kTarget, "application context created",
             {{"assets", static_cast<std::uint64_t>(context.assets.size())},
              {"bundle", std::string(shell::embedded_assets_source())}});

  static runtime::Runtime rt;
  const std::filesystem::path state_dir = app::default_state_dir();
  const app::AppConfig config = context.config;
  static std::shared_ptr<app::GtkDesktopFacilities> desktop;
  static std::unique_ptr<commands::Dispatcher> dispatcher;
  static std::unique_ptr<shell::TestCommands> test_commands;
  static shell::Application* application = nullptr;
  {
    commands::CommandEnvironment env;
    env.executor = rt.executor();
    env.blocking = rt.blocking_executor();
    env.state_dir = state_dir;
    env.default_server_url = config.default_server_url;
    env.current_log_path = [] { return app::current_log_path(); };
    env.log_folder = [] { return app::log_folder(); };
    const bool secrets = app::secret_service_present();
    if (!secrets) log::warn(kTarget, "no Secret Service on this desktop; sign-ins last for this run only");
    env.secrets_available = [secrets] { return secrets; };
    dispatcher = std::make_unique<commands::Dispatcher>(std::move(env));
  }
  shell::ShellHooks hooks;
  hooks.dispatcher = dispatcher.get();
  hooks.setup = [automation, config, state_dir]() -> Result<void> {
    // Test switch: lets an end-to-end test take the fatal set-up path.
    if (const char* e = std::getenv("TESSELLANE_LINK_TEST_SETUP_ERROR"); automation && e) {
      return fail(CoreError::state(e));
    }
    auto state = build_state(rt, config, state_dir, application->emitter());
    if (!state) return fail(state.error());
    std::vector<std::string> links;
    for (const auto& arg : application->start_arguments()) {
      if (arg.find("://") != std::string::npos) links.push_back(arg);
    }
    desktop = std::make_shared<app::GtkDesktopFacilities>(config.identifier, std::move(links));
    dispatcher->set_desktop(desktop);
    dispatcher->set_state(*state);
    return {};
  };
  hooks.on_second_instance = [](std::vector<std::string> args) {
    std::vector<std::string> links;
    for (auto& arg : args) {
      if (arg.find("://") != std::string::npos) links.push_back(std::move(arg));
    }
    if (desktop && !links.empty()) desktop->set_links(std::move(links));
  };

  shell::ShellOptions options;
  options.automation = automation;
  options.web_data_dir = (app::default_state_dir() / "webview").string();

  application = new shell::Application(std::move(context), std::move(hooks), std::move(options));
  if (automation) {
    test_commands = std::make_unique<shell::TestCommands>(application->emitter(), dispatcher.get());
    application->set_dispatcher(test_commands.get());
  }
  const int code = application->run(argc, argv);
  log::info(kTarget, "tessellane-link exiting", {{"code", code}});
  app::exit_process(code < 0 ? 101 : code);
}
