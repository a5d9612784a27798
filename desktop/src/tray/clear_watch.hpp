// Keeps the tray's counts true after the page deletes transfers.
//
// "Clear finished" (the command clear_completed_transfers) deletes the
// finished transfers from the store, and no progress event says so: the
// tray would go on counting the failed ones it had seen for the rest of the
// run. ClearWatch stands in front of the command table and, once that
// command has answered success, has the tray feed re-read its counts from
// the store. Every other command, and a failed clear, passes through
// untouched.
//
//   tray::ClearWatch watch(&table, [] { return g_tray_feed.get(); });
//   shell.set_dispatcher(&watch);
#pragma once

#include <functional>

#include "shell/command_port.hpp"
#include "tray/feed.hpp"

namespace tessellane::tray {

class ClearWatch final : public shell::CommandDispatcher {
 public:
  // `feed` answers the tray feed, or null while there is none yet.
  ClearWatch(shell::CommandDispatcher* inner, std::function<TrayFeed*()> feed);

  bool dispatch(std::string_view name, const nlohmann::json& args, const shell::CommandReply& reply) override;

 private:
  shell::CommandDispatcher* inner_;
  std::function<TrayFeed*()> feed_;
};

}  // namespace tessellane::tray
