// The tray's re-read after "Clear finished".
#include "tray/clear_watch.hpp"

#include <string>
#include <utility>

namespace tessellane::tray {

ClearWatch::ClearWatch(shell::CommandDispatcher* inner, std::function<TrayFeed*()> feed)
    : inner_(inner), feed_(std::move(feed)) {}

bool ClearWatch::dispatch(std::string_view name, const nlohmann::json& args, const shell::CommandReply& reply) {
  if (name != "clear_completed_transfers") return inner_->dispatch(name, args, reply);
  // The answer goes to the page first; the re-read runs on the feed's
  // blocking hook and never holds it up.
  shell::CommandReply watched(reply.command(), [reply, feed = feed_](bool ok, std::string text) {
    if (!ok) return reply.fail(std::move(text));
    reply.ok_text(std::move(text));
    if (TrayFeed* tray = feed ? feed() : nullptr) tray->refresh();
  });
  return inner_->dispatch(name, args, watched);
}

}  // namespace tessellane::tray
