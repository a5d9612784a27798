// tessellane-link: process entry. Sets up logging first, builds the window
// shell, creates the application context on a thread of its own and hands
// the main thread to the event loop. The process ends with the loop's exit
// code after the queued log lines have been written (at most one second).
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_config.hpp"
#include "auth/secrets.hpp"
#include "backend_settings.hpp"
#include "background/tasks.hpp"
#include "commands/dispatcher.hpp"
#include "commands/engine_adapter.hpp"
#include "deep_link/arguments.hpp"
#include "deep_link/dispatch.hpp"
#include "deep_link/register.hpp"
#include "dirs.hpp"
#include "download/pipeline.hpp"
#include "gtk_facilities.hpp"
#include "log.hpp"
#include "logging.hpp"
#include "page_policy.hpp"
#include "runtime/allocator.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shell/application.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/glib_log.hpp"
#include "shell/main_thread.hpp"
#include "shell/test_commands.hpp"
#include "state/records_json.hpp"
#include "state/recovery.hpp"
#include "state/sqlite_store.hpp"
#include "tray/clear_watch.hpp"
#include "tray/feed.hpp"
#include "tray/indicator.hpp"
#include "tray/notifier.hpp"
#include "tray/tray_model.hpp"
#include "updater/updater.hpp"
#include "upload/pipeline.hpp"
#include "url/backend_address.hpp"
#include "util/open_files.hpp"
#include "web_rendering.hpp"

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

// The secret store of a desktop without a Secret Service: every call fails
// at once, so a sign-in never waits on a service that cannot answer and the
// session lives in memory for this run.
class NoSecretService final : public auth::SecretsStore {
 public:
  Result<std::optional<std::string>> get_secret(std::string_view) override { return fail(unavailable()); }
  Result<void> set_secret(std::string_view, std::string_view) override { return fail(unavailable()); }
  Result<void> delete_secret(std::string_view) override { return fail(unavailable()); }

 private:
  static CoreError unavailable() { return CoreError::state("no Secret Service is running on this desktop"); }
};

// Whether this process may mark what an earlier run left unfinished: only
// the one running instance may. A later start hands its link to that
// instance and ends, and meanwhile must not turn the running instance's
// transfers into interrupted ones. The lock is held on a file in the state
// folder for the life of the process (the descriptor is never closed); a
// start that finds it taken waits a while for it (a restart after an update
// overlaps the ending of the old process), then gives up.
bool take_instance_lock(const std::filesystem::path& state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  const int fd = ::open((state_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // cannot tell: recover, as a start always did
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= give_up) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The state store being opened (with the recovery of interrupted
// transfers) while GTK builds the window; build_state takes it.
std::future<Result<state::StartupStore>> g_store_opening;

// What the background tasks and the tray need beside the command state.
struct Services {
  std::shared_ptr<commands::AppState> state;
  engine::TransferEngine engine;
};

// Opens the state (a damaged database is kept aside and a fresh one made),
// marks what an earlier run left unfinished, and builds the shared services
// of the commands.
Result<Services> build_state(runtime::Runtime& rt, const std::string& origin, bool secrets) {
  auto api = api::ApiClient::create(rt, origin);
  if (!api) return fail(api.error());
  // Opened and recovered on the blocking pool since the process started
  // (see main), beside the window's creation; here it is only awaited.
  auto opened = g_store_opening.get();
  if (!opened) return fail(opened.error());
  if (opened->interrupted > 0) {
    log::warn(kTarget, "marked interrupted transfers as retryable after restart",
              {{"interrupted", static_cast<std::uint64_t>(opened->interrupted)}});
  }
  std::shared_ptr<state::StateStore> store = opened->store;
  net::OnlineProbe online;
  // Every answer of the backend counts as a successful probe.
  api->set_online_probe(online);
  std::shared_ptr<auth::SecretsStore> secret_store;
  if (secrets) {
    secret_store = std::make_shared<auth::SecretServiceStore>();
  } else {
    secret_store = std::make_shared<NoSecretService>();
  }
  auth::AuthClient auth(*api, secret_store);
  auto engine = engine::TransferEngine::new_with_probe(*api, store, engine::kShellTuning, online);
  engine.set_upload_pipeline(upload::Pipeline::create(rt.blocking_executor()));
  engine.set_download_pipeline(std::make_shared<download::Pipeline>(download::PipelineOptions(rt.blocking_executor())));
  auto state = std::make_shared<commands::AppState>(commands::AppState{
      *api, auth, commands::make_engine_port(engine), online, store, std::make_shared<commands::ClaimSummarySlot>()});
  log::info(kTarget, "application state ready", {{"server", origin}});
  return Services{std::move(state), std::move(engine)};
}

// Deep links reach the page through the shell's events and window.
class ShellLinkSink final : public deep_link::LinkSink {
 public:
  explicit ShellLinkSink(shell::Application* app) : app_(app) {}
  void focus_main_window() override { app_->present_main_window(); }
  void emit(std::string_view event, std::string payload_json) override {
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (!payload.is_discarded()) app_->emitter().emit(event, payload);
  }

 private:
  shell::Application* app_;
};

// The installed program, named once at start while this process's file is
// still the installed one (after an update or a package upgrade replaced it,
// /proc/self/exe names "… (deleted)"), and the path the desktop entries name
// it by (deep_link::entry_program_path). Main thread; set before the window.
std::optional<std::filesystem::path> g_installed_program;
std::optional<std::filesystem::path> g_entry_program;

// The transfer engine, once the state is built (main thread), so that the
// program stops it before it ends.
std::optional<engine::TransferEngine> g_engine;

// How long an ending program waits for its engine's tasks. A task in the
// middle of blocking work (a write to a slow disk) ends only once that work
// returns; the program does not wait for it beyond this.
constexpr auto kEngineStopBound = std::chrono::seconds(3);

// Ends every task of the engine before the process goes, within the bound.
// The transfers keep their stored states: what was running is recovered by
// the next start, as after any end of the program. Main thread, after the
// window's loop has ended.
void stop_engine(runtime::Runtime& rt) {
  if (!g_engine) return;
  auto stopped = boost::asio::co_spawn(rt.executor(), g_engine->stop(), boost::asio::use_future);
  if (stopped.wait_for(kEngineStopBound) != std::future_status::ready) {
    log::warn(kTarget, "the transfer engine did not stop in time; exiting with tasks still running",
              {{"bound_ms", static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(kEngineStopBound).count())}});
    return;
  }
  try {
    stopped.get();
  } catch (const std::exception& e) {
    log::warn(kTarget, "stopping the transfer engine failed", {{"error", std::string(e.what())}});
    return;
  }
  log::info(kTarget, "transfer engine stopped");
}

// The tray's counts and the notifications, fed by the progress relay; set
// once by start_services.
std::unique_ptr<tray::TrayFeed> g_tray_feed;

// Holds the page's calls until the application state exists. The store is
// opened (and a large interrupted queue marked) on the blocking pool while
// the window loads its page; the main loop keeps serving the page's files
// meanwhile, and the calls it makes in that time are answered once the
// state is registered, in the order they came. Main thread only.
class StartupGate final : public shell::CommandDispatcher {
 public:
  explicit StartupGate(shell::CommandDispatcher* inner) : inner_(inner) {}
  bool dispatch(std::string_view name, const nlohmann::json& args, const shell::CommandReply& reply) override {
    if (open_) return inner_->dispatch(name, args, reply);
    const auto& table = commands::Dispatcher::table();
    const bool known = std::ranges::any_of(table, [&](const commands::CommandInfo& c) { return c.name == name; });
    if (!known) return false;
    held_.push_back(Held{std::string(name), args, reply});
    return true;
  }
  // Lets every held call through, then every later one.
  void open() {
    open_ = true;
    std::vector<Held> held = std::move(held_);
    held_.clear();
    for (const auto& call : held) {
      if (!inner_->dispatch(call.name, call.args, call.reply)) {
        call.reply.fail(fmt::format("Command {} not found", call.name));
      }
    }
  }

 private:
  struct Held {
    std::string name;
    nlohmann::json args;
    shell::CommandReply reply;
  };
  shell::CommandDispatcher* inner_;
  bool open_ = false;
  std::vector<Held> held_;
};

// The tray's menu actions on the engine and the window. "Pause all" and
// "Resume all" run on `bulk`, a strand of the blocking pool: each is one
// engine call over every unfinished transfer, which reads and writes the
// store and must not hold the window's main thread; the strand keeps two
// clicks in the order they were made.
using BulkStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
void on_tray_menu(shell::Application* app, const engine::TransferEngine& engine, const BulkStrand& bulk,
                  std::string_view id) {
  const bool bulk_action = tray::act_on_all_transfers(
      id, {[bulk](std::function<void()> job) { boost::asio::post(bulk, std::move(job)); },
           [engine] { return engine.pause_all(); }, [engine] { return engine.resume_all(); }});
  if (bulk_action) return;
  if (id == "tray_open") app->present_main_window();
  if (id == "tray_quit") app->request_exit(0);
}

// The background tasks, the tray and the deep-link facility, started once
// the state exists.
void start_services(runtime::Runtime& rt, shell::Application* app, const app::AppConfig& config,
                    const Services& services) {
  const auto& state = *services.state;
  auto emit = [emitter = app->emitter()](std::string_view event, std::string payload) {
    auto value = nlohmann::json::parse(payload, nullptr, false);
    if (!value.is_discarded()) emitter.emit(event, value);
  };
  api::start_online_probe(rt.executor(), state.online, state.api);
  // A session the client had to end (its renewal refused) takes the page
  // back to the sign-in screen at once, not at the user's next action.
  state.api.set_session_ended_sink([emit](const std::string& reason) {
    emit(background::kSessionEndedEvent, nlohmann::json{{"reason", reason}}.dump());
  });
  // A sign-in that could not wait for the keyring (its password prompt still
  // open) told the page the session would be saved: the page hears how that went.
  state.auth.set_session_saved_sink([emit](bool saved) {
    emit(background::kSessionSavedEvent, nlohmann::json{{"saved", saved}}.dump());
  });
  runtime::spawn(rt.executor(),
                 background::run_maintenance_loop(services.engine, rt.blocking_executor(), runtime::Clock::steady(),
                                                  background::kMaintenancePeriod,
                                                  [] {
                                                    if (g_tray_feed) g_tray_feed->refresh();
                                                  }),
                 "transfer maintenance");

  // The tray's counts follow every progress event; notifications go out for
  // finished and failed transfers whether or not a tray exists, coalesced
  // into one per few seconds, and shown from the blocking pool: showing one
  // waits for the notification server, which must not hold up the window.
  static std::unique_ptr<tray::Indicator> indicator;
  static const tray::Notifier notifier("Tessellane Link");
  tray::TrayFeedHooks feed;
  feed.set_tooltip = [](std::string tooltip) {
    shell::post_to_main([tooltip = std::move(tooltip)] {
      if (indicator) indicator->set_tooltip(tooltip);
    });
  };
  feed.show = [pool = rt.blocking_executor()](tray::Notification note) {
    boost::asio::post(pool, [note = std::move(note)] { notifier.show_now(note); });
  };
  feed.schedule = [ex = rt.executor()](std::chrono::steady_clock::duration delay, std::function<void()> job) {
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, delay);
    timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& ec) {
      if (!ec) job();
    });
  };
  feed.run_blocking = [pool = rt.blocking_executor()](std::function<void()> job) {
    boost::asio::post(pool, std::move(job));
  };
  feed.snapshot = [store = state.store]() -> std::optional<std::vector<state::TransferRecord>> {
    auto listed = store->list_transfers();
    if (!listed) return std::nullopt;
    return std::move(*listed);
  };
  feed.lookup = [store = state.store](const std::string& id) -> std::optional<state::TransferRecord> {
    auto loaded = store->load_transfer(id);
    if (!loaded || !*loaded) return std::nullopt;
    return std::move(**loaded);
  };
  g_tray_feed = std::make_unique<tray::TrayFeed>(std::move(feed));
  background::ProgressHooks hooks;
  hooks.emit = emit;
  hooks.on_event = [](const state::ProgressEvent& event) { g_tray_feed->on_event(event); };
  hooks.on_lag = [](std::uint64_t) { g_tray_feed->refresh(); };
  runtime::spawn(rt.executor(), background::relay_transfer_progress(services.engine, std::move(hooks)),
                 "transfer progress relay");
  runtime::spawn(rt.executor(), background::relay_network_status(state.online, state.api.breaker(), emit),
                 "network status relay");

  tray::IndicatorOptions tray_options;
  if (const auto cache = app::web_cache_directory()) {
    const auto icon = cache->parent_path() / "tray-icon.png";
    if (shell::Application::save_window_icon(icon.string())) tray_options.icon_path = icon.string();
  }
  tray_options.on_menu = [app, engine = services.engine, bulk = boost::asio::make_strand(rt.blocking_executor())](
                             std::string_view id) { on_tray_menu(app, engine, bulk, id); };
  tray_options.on_activate = [app] { app->present_main_window(); };
  if (auto made = tray::Indicator::create(std::move(tray_options))) {
    indicator = std::move(*made);
    indicator->set_tooltip(g_tray_feed->tooltip());  // events may have come before the icon
  } else {
    log::warn(kTarget, fmt::format("failed to initialize tray: {}", made.error()));
  }

  // This user's handler of "tessellane" links; a failure is not reported.
  // A program file replaced before the start is not registered.
  if (const auto data = app::data_dir(); data && g_entry_program) {
    deep_link::SchemeRegistration registration;
    registration.executable = *g_entry_program;
    registration.data_dir = *data;
    registration.app_id = config.identifier;
    registration.schemes = config.deep_link_schemes;
    registration.stale_entries = {config.identifier + "-handler.desktop"};
    (void)deep_link::register_scheme_handler(registration);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a link's secrets leave the command line that
  // other users can read; the program works on its own copy from here on.
  static auto program = deep_link::ProgramArguments::take(argc, argv);
  // Changes the environment the web process inherits, so before any thread
  // of ours (the log writer's first) can read it.
  const auto rendering = app::choose_web_rendering();
  const bool allocator_tuned = runtime::tune_allocator();
  init_tracing();
  if (!allocator_tuned) log::warn(kTarget, "allocator settings were refused; the defaults stay");
  if (rendering) log::info(kTarget, *rendering);
  // Every connection and open file takes a descriptor; the soft limit a
  // desktop starts programs with (often 1,024) is far below the hard one.
  // The backend client's bound of connections to one host follows the limit
  // in force, so this comes before it is made.
  log::info(kTarget, "open descriptor limit", {{"soft", util::raise_open_files_limit()}});
  const bool automation = env_flag(kAutomationEnv);

  static runtime::Runtime rt;
  const std::filesystem::path state_dir = app::default_state_dir();
  g_installed_program = updater::installed_program_path();
  if (g_installed_program) {
    auto named = deep_link::entry_program_path(*g_installed_program, state_dir / "bin" / "tessellane-link");
    if (named) {
      g_entry_program = std::move(*named);
    } else {
      log::warn(kTarget, "the desktop entries cannot name the program", {{"error", log::shown(named.error())}});
    }
  }
  // The rest of the set-up runs on the main thread once both the window's
  // set-up hook has run and the store is open, whichever comes last.
  static bool setup_called = false;
  static bool store_ready = false;
  static std::function<void()> finish_setup;
  static auto finish_when_ready = [] {
    if (setup_called && store_ready && finish_setup) std::exchange(finish_setup, nullptr)();
  };
  {
    // A large interrupted queue takes a while to mark; nothing needs the
    // store before the setup hook, so the work starts now, before the
    // toolkit and the window, off the main thread, and the window never
    // waits for it.
    // Test switch: a slow first start (a large queue on a slow disk). The
    // store stays unopened until the named file exists, so a test decides
    // when the opening ends, however slowly the window comes up.
    std::filesystem::path gate;
    if (const char* g = std::getenv("TESSELLANE_LINK_TEST_STORE_OPEN_GATE"); automation && g && *g) gate = g;
    auto opening =
        std::make_shared<std::packaged_task<Result<state::StartupStore>()>>([db = state_dir / "state.db", gate] {
          if (!gate.empty()) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            std::error_code ec;
            while (!std::filesystem::exists(gate, ec) && std::chrono::steady_clock::now() < give_up) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
          }
          if (take_instance_lock(db.parent_path())) return state::open_store_at_startup(db);
          log::warn(kTarget, "another instance keeps the state; opened it without start-up recovery");
          auto store = state::SqliteStateStore::open(db);
          if (!store) return Result<state::StartupStore>(fail(store.error()));
          return Result<state::StartupStore>(state::StartupStore{std::move(*store), 0, std::nullopt});
        });
    g_store_opening = opening->get_future();
    boost::asio::post(rt.blocking_executor(), [opening] {
      (*opening)();
      shell::post_to_main([] {
        store_ready = true;
        finish_when_ready();
      });
    });
  }

  // Without a display nothing else can work: say so and end, instead of
  // letting GTK end the process later with a bare exit status.
  if (auto shown = shell::init_toolkit(program.argc(), program.argv(), std::string(app::kAppId)); !shown) {
    app::fatal("Failed to initialize the window: " + shown.error().message());
  }

  if (automation) log::warn(kTarget, "test automation is enabled");

  shell::AppContext context = create_context();
  log::debug(kTarget, "application context created",
             {{"assets", static_cast<std::uint64_t>(context.assets.size())},
              {"bundle", std::string(shell::embedded_assets_source())}});

  // The backend origin this start uses, read once: the API client is made
  // for it, and the page's policy names it when it is on this computer.
  static std::string backend_origin;
  {
    const char* env = std::getenv(app::kServerUrlEnv);
    backend_origin = app::resolve_backend_origin(env ? std::optional<std::string_view>(env) : std::nullopt, state_dir,
                                                 context.config.default_server_url);
  }
  context.config.content_security_policy = app::page_policy(app::kContentSecurityPolicy, backend_origin);

  const app::AppConfig config = context.config;
  static std::shared_ptr<app::GtkDesktopFacilities> desktop;
  static std::unique_ptr<commands::Dispatcher> dispatcher;
  static bool secrets = false;
  static std::unique_ptr<shell::TestCommands> test_commands;
  static std::function<void()> restart_after_update;
  static shell::Application* application = nullptr;
  {
    commands::CommandEnvironment env;
    env.executor = rt.executor();
    env.blocking = rt.blocking_executor();
    env.state_dir = state_dir;
    env.default_server_url = config.default_server_url;
    env.current_log_path = [] { return app::current_log_path(); };
    env.log_folder = [] { return app::log_folder(); };
    secrets = app::secret_service_present();
    if (!secrets) log::warn(kTarget, "no Secret Service on this desktop; sign-ins last for this run only");
    env.secrets_available = [] { return secrets; };
    env.backend_origin_changed = [](const std::string& origin) {
      if (application) application->set_page_policy(app::page_policy(app::kContentSecurityPolicy, origin));
    };
    {
      const char* update = std::getenv(app::kUpdateUrlEnv);
      env.update.origin = app::resolve_update_origin(update ? std::optional<std::string_view>(update) : std::nullopt,
                                                     config.update_origin);
    }
    env.update.public_key = config.updater_pubkey;
    env.update.current_version = config.version;
    // The update replaces the file at the installed path and the restart
    // starts that path (this process's own file is the old build by then),
    // without the link this process was started with: it was handled once.
    env.update.install_path = g_installed_program.value_or(std::filesystem::path());
    // Nor as a bus service: the restarted program is no longer waiting
    // for the bus to hand it a link, and must show its window by itself.
    auto restart_args = deep_link::without_links(program.values());
    std::erase(restart_args, std::string("--gapplication-service"));
    env.update.restart = [installed = env.update.install_path, args = std::move(restart_args)] {
      log::info(kTarget, "restarting into the installed update");
      if (g_log_writer) g_log_writer->flush(std::chrono::seconds(1));
      const std::string why = updater::restart_program(installed, args);
      log::error(kTarget, why);
    };
    restart_after_update = env.update.restart;
    dispatcher = std::make_unique<commands::Dispatcher>(std::move(env));
  }
  static tray::ClearWatch tray_aware(dispatcher.get(), [] { return g_tray_feed.get(); });
  static StartupGate gate(&tray_aware);
  shell::ShellHooks hooks;
  hooks.dispatcher = &gate;
  hooks.setup = [automation, config]() -> Result<void> {
    // Test switch: lets an end-to-end test take the fatal set-up path.
    if (const char* e = std::getenv("TESSELLANE_LINK_TEST_SETUP_ERROR"); automation && e) {
      return fail(CoreError::state(e));
    }
    std::vector<std::string> start{"tessellane-link"};
    for (const auto& arg : application->start_arguments()) start.push_back(arg);
    std::vector<std::string> links;
    if (auto link = deep_link::facility_link_from_arguments(start)) links.push_back(*link);
    desktop = std::make_shared<app::GtkDesktopFacilities>(config.identifier, std::move(links), g_entry_program);
    dispatcher->set_desktop(desktop);
    // The state follows once the store is open; the page's calls wait at
    // the gate until then. A failure there ends the program as a failed
    // set-up does.
    finish_setup = [config] {
      auto services = build_state(rt, backend_origin, secrets);
      if (!services) {
        app::fatal("Failed to setup app: error encountered during setup hook: " + services.error().display());
      }
      dispatcher->set_state(services->state);
      g_engine = services->engine;
      start_services(rt, application, config, *services);
      gate.open();
    };
    setup_called = true;
    finish_when_ready();
    return {};
  };
  hooks.on_second_instance = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"tessellane-link"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The facility's current link follows a second start that carries exactly one link.
    if (auto link = deep_link::facility_link_from_arguments(argv); link && desktop) desktop->set_links({*link});
    ShellLinkSink sink(application);
    deep_link::handle_second_instance(sink, argv);
  };
  // Links opened over the session bus count as a later start with those
  // links: the running page hears of them at once, and a page still to
  // load (the bus has just started the program for them) reads the link as
  // this start's own.
  hooks.on_open = hooks.on_second_instance;

  shell::ShellOptions options;
  options.automation = automation;
  options.web_data_dir = app::web_data_directory().string();
  if (const auto cache = app::web_cache_directory()) options.web_cache_dir = cache->string();

  application = new shell::Application(std::move(context), std::move(hooks), std::move(options));
  if (automation) {
    shell::TestHooks test_hooks;
    test_hooks.drop_files = [](const std::vector<std::string>& paths, int x, int y) {
      application->simulate_file_drop(paths, x, y);
    };
    test_hooks.answer_directory_pick = [](std::optional<std::string> folder) {
      if (desktop) desktop->answer_next_directory_pick(std::move(folder));
    };
    test_hooks.restart_after_update = [] { restart_after_update(); };
    test_commands = std::make_unique<shell::TestCommands>(application->emitter(), &gate, std::move(test_hooks));
    application->set_dispatcher(test_commands.get());
  }
  const int code = application->run(program.argc(), program.argv());
  stop_engine(rt);
  log::info(kTarget, "tessellane-link exiting", {{"code", code}});
  app::exit_process(code < 0 ? 101 : code);
}
