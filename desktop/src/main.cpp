// tessellane-link: process entry. Sets up logging first, builds the window
// shell, creates the application context on a thread of its own and hands
// the main thread to the event loop. The process ends with the loop's exit
// code after the queued log lines have been written (at most one second).
#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app_config.hpp"
#include "dirs.hpp"
#include "log.hpp"
#include "logging.hpp"
#include "shell/application.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/glib_log.hpp"
#include "shell/test_commands.hpp"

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

// Until the command layer is wired in, no application command exists: the
// shell answers every name with "unknown command: <name>".
class NoCommands : public shell::CommandDispatcher {
 public:
  bool dispatch(std::string_view, const nlohmann::json&, const shell::CommandReply&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  init_tracing();

  // Without a display nothing else can work: say so and end, instead of
  // letting GTK end the process later with a bare exit status.
  if (auto shown = shell::init_toolkit(argc, argv, std::string(app::kAppId)); !shown) {
    app::fatal("Failed to initialize the window: " + shown.error().message());
  }

  const bool automation = env_flag(kAutomationEnv);
  if (automation) log::warn(kTarget, "test automation is enabled");

  shell::AppContext context = create_context();
  log::debug(kTarget, "application context created",
             {{"assets", static_cast<std::uint64_t>(context.assets.size())},
              {"bundle", std::string(shell::embedded_assets_source())}});

  static NoCommands no_commands;
  static std::unique_ptr<shell::TestCommands> test_commands;
  shell::ShellHooks hooks;
  hooks.dispatcher = &no_commands;
  hooks.setup = [automation]() -> Result<void> {
    // Test switch: lets an end-to-end test take the fatal set-up path.
    if (const char* e = std::getenv("TESSELLANE_LINK_TEST_SETUP_ERROR"); automation && e) {
      return fail(CoreError::state(e));
    }
    return {};
  };
  // Deep links of a second start are handled once the deep-link layer exists;
  // the shell already logs each forwarded start.
  hooks.on_second_instance = [](std::vector<std::string>) {};

  shell::ShellOptions options;
  options.automation = automation;
  options.web_data_dir = (app::default_state_dir() / "webview").string();
  if (const auto cache = app::web_cache_directory()) options.web_cache_dir = cache->string();

  static shell::Application* application = nullptr;
  application = new shell::Application(std::move(context), std::move(hooks), std::move(options));
  if (automation) {
    shell::TestHooks test_hooks;
    test_hooks.drop_files = [](const std::vector<std::string>& paths, int x, int y) {
      application->simulate_file_drop(paths, x, y);
    };
    test_commands = std::make_unique<shell::TestCommands>(application->emitter(), &no_commands, std::move(test_hooks));
    application->set_dispatcher(test_commands.get());
  }
  const int code = application->run(argc, argv);
  log::info(kTarget, "tessellane-link exiting", {{"code", code}});
  app::exit_process(code < 0 ? 101 : code);
}
