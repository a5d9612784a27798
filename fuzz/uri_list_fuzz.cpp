// links: tl_fuzz_page
// Fuzzes the text/uri-list of a drag from another program: the local paths
// read from it, and the drag logic fed with it.
//
// Every path read is absolute and free of NUL; writing the paths back as
// file URIs and reading them again gives the same paths; a file drag drops
// exactly those paths onto the page, and a list without local files hands
// the drag to the web view.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_require.hpp"
#include "shell/file_drop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessellane::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> paths = local_paths_from_uri_list(text);
  std::string written;
  for (const auto& p : paths) {
    require(!p.empty() && p.front() == '/' && p.find('\0') == std::string::npos);
    written += file_uri_for_path(p) + "\r\n";
  }
  require(local_paths_from_uri_list(written) == paths);

  std::vector<std::pair<std::string, std::string>> events;
  FileDropTracker tracker(EventEmitter([&](std::string event, std::string payload) {
    require(nlohmann::json::accept(payload));
    events.emplace_back(std::move(event), std::move(payload));
  }));
  int drag = 0;
  auto a = tracker.motion(&drag, 10, 20, true);
  require(a.request_uri_list);
  a = tracker.data(&drag, text);
  if (paths.empty()) {
    require(a.replay_motion && events.empty());
    return 0;
  }
  require(tracker.owns(&drag) && events.size() == 1 && events[0].first == kDragEnterEvent);
  (void)tracker.motion(&drag, 11, 21, true);
  a = tracker.drop(&drag, 12, 22);
  require(a.finish && a.finish_success && events.back().first == kDragDropEvent);
  const auto dropped = nlohmann::json::parse(events.back().second);
  std::vector<std::string> expected;
  for (const auto& p : paths)
    expected.push_back(nlohmann::json(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  require(dropped["paths"].size() == paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) require(dropped["paths"][i].dump() == expected[i]);
  return 0;
}
