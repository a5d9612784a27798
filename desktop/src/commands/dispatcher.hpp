// The command layer's dispatcher: the 69 named commands the web UI calls.
//
//   commands::CommandEnvironment env{...};            // AppState, run time, desktop
//   commands::Dispatcher dispatcher(std::move(env));
//   hooks.dispatcher = &dispatcher;                    // the shell hands it every call
//
// A call names a command and carries one JSON object of arguments. Unknown
// names are not taken (the shell then rejects the call). A known command
// reads its arguments by key ("invalid args `{key}` for command `{cmd}`:
// {reason}" when one cannot be read) and answers once: a JSON value or an
// error text. Commands marked asynchronous run as tasks on the run time and
// answer later. The synchronous commands of the transfer queue (queue_status,
// pause and resume, errors, clearing, the settings and the network state)
// reach only the engine and the store, so they run on the dispatcher's own
// command thread, one at a time in arrival order, and answer from there: the
// GUI thread does not wait for the store. The other synchronous commands
// (dialogs, notifications, the desktop) run on the calling GUI thread and
// answer before dispatch() returns; none of them waits on the network.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/facilities.hpp"
#include "commands/paths.hpp"
#include "shell/command_port.hpp"

namespace tessellane::commands {

enum class RunMode : std::uint8_t { Async, Sync, Inline };

struct CommandEnvironment {
  // Null until registered: commands that take the state then fail.
  std::shared_ptr<AppState> state;
  std::shared_ptr<DesktopFacilities> desktop;
  boost::asio::any_io_executor executor;                            // asynchronous commands run here
  std::optional<boost::asio::thread_pool::executor_type> blocking;  // folder walks, metadata reads
  std::filesystem::path state_dir;                                  // holds backend-settings.json
  std::string default_server_url;                                   // the built-in backend origin
  std::function<std::filesystem::path()> current_log_path;
  std::function<std::optional<std::filesystem::path>()> log_folder;
  PathEnv paths = PathEnv::system();
  // Whether a Secret Service answers on this desktop; empty: assumed so.
  // Without one nothing can have been stored, so sign-out and restore do
  // not report the store's failures.
  std::function<bool()> secrets_available;
  // Told the origin the backend client uses once a change of server has
  // taken effect (the page's policy follows it); may be empty. Any thread.
  std::function<void(const std::string& origin)> backend_origin_changed;
  // The self-update: where releases are described, the key they are signed
  // with (a minisign public-key file's text), the running version, the
  // program file an update replaces and how the program restarts.
  struct Update {
    std::string origin;
    std::string public_key;
    std::string current_version;
    std::filesystem::path install_path;
    std::function<void()> restart;
  } update;
};

struct CommandInfo {
  std::string_view name;
  RunMode mode;
};

class Dispatcher final : public shell::CommandDispatcher {
 public:
  explicit Dispatcher(CommandEnvironment env);
  ~Dispatcher() override;

  bool dispatch(std::string_view name, const nlohmann::json& args, const shell::CommandReply& reply) override;

  // Registers the application state (once, before the first call).
  void set_state(std::shared_ptr<AppState> state);
  // Registers the desktop facilities (main thread, before the first call).
  void set_desktop(std::shared_ptr<DesktopFacilities> desktop);

  // Every command name with how it runs, in table order.
  static const std::vector<CommandInfo>& table();

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
  // The command thread of the queue commands.
  std::unique_ptr<boost::asio::thread_pool> command_thread_;
};

}  // namespace tessellane::commands
