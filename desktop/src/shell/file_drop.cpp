// File drags from the computer: URI-list parsing and the drag state machine.
#include "shell/file_drop.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/ascii.hpp"

namespace tessellane::shell {
namespace {

// Answers -1 for anything that is not a hex digit, which percent_decode tests for before it
// combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies plain bytes and turns each escape into one byte: "%2F" gives 2 * 16 + 15 = 47, a slash.
// One bad escape refuses the whole text, so a half-decoded path never comes out. A "+" stays a
// plus sign.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A NUL cuts a path short wherever it is handed to the system, so that
    // another file than the one named would be read: refused raw as well
    // as escaped.
    if (in[i] == '\0') return std::nullopt;
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the sign is at 1, and 1 + 2 reaches the size
    // 3, so in[3] is never read.
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = hex_value(in[i + 1]);
    const int lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

nlohmann::json position(int x, int y) { return {{"x", x}, {"y", y}}; }

}  // namespace

std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::size_t pos = 0;
  while (pos < uri_list.size()) {
    std::size_t end = uri_list.find('\n', pos);
    // A last line without a line break still counts.
    if (end == std::string_view::npos) end = uri_list.size();
    std::string_view line = uri_list.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!starts_with_ci(line, "file://")) continue;
    std::string_view rest = line.substr(7);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view host = rest.substr(0, slash);
    // The length test makes this a match of the whole host; the prefix alone would also let
    // "localhost.example" through.
    if (!host.empty() && !(host.size() == 9 && starts_with_ci(host, "localhost"))) continue;
    auto decoded = percent_decode(rest.substr(slash));
    if (!decoded || decoded->empty()) continue;
    paths.push_back(std::move(*decoded));
  }
  return paths;
}

std::string file_uri_for_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Taken as unsigned, since a byte above 127 could otherwise be negative and index kHex out of
  // range. Byte 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_file_drag_candidate(const std::vector<std::string>& targets, bool from_this_program) {
  if (from_this_program) return false;
  const auto has = [&](std::string_view t) { return std::find(targets.begin(), targets.end(), t) != targets.end(); };
  return has("text/uri-list") && !has(kPageDragType);
}

// Forgets the drag but keeps x_ and y_, which the first motion of the next drag overwrites before
// they are read.
void FileDropTracker::reset() {
  drag_ = nullptr;
  mode_ = Mode::None;
  paths_.clear();
  data_seen_ = false;
  drop_pending_ = false;
  leave_pending_ = false;
}

FileDropTracker::Action FileDropTracker::motion(const void* drag, int x, int y, bool candidate) {
  // A released drag that moves again is a new one: its key was handed out again.
  if (drag != drag_ || mode_ == Mode::None || mode_ == Mode::Released) {
    reset();
    drag_ = drag;
    x_ = x;
    y_ = y;
    // The refusal is remembered as WebView, so later motions of this drag pass through without
    // being judged again.
    if (!candidate) {
      mode_ = Mode::WebView;
      return {};
    }
    mode_ = Mode::Probing;
    return {.handled = true, .request_uri_list = true, .accept_copy = true};
  }
  // The drag is still moving here, so an earlier leave did not end it and a late leave_confirmed
  // must do nothing.
  leave_pending_ = false;
  switch (mode_) {
    case Mode::Files:
      // A repeated motion at the same point sends the page no event.
      if (x != x_ || y != y_) {
        x_ = x;
        y_ = y;
        emitter_.emit(kDragOverEvent, {{"position", position(x, y)}});
      }
      return {.handled = true, .accept_copy = true};
    case Mode::Probing:
      // Nothing is emitted before the data shows local files; the newest point is kept for
      // "drag-enter" or the replay.
      x_ = x;
      y_ = y;
      return {.handled = true, .accept_copy = true};
    default: return {};
  }
}

FileDropTracker::Action FileDropTracker::data(const void* drag, std::string_view uri_list) {
  if (drag != drag_) return {};
  if (mode_ == Mode::Files) return {.handled = true};
  if (mode_ == Mode::Released) {
    // Kept for a drop that may still come; the page hears nothing more of it.
    if (!data_seen_) paths_ = local_paths_from_uri_list(uri_list);
    // Set even when no local path was found, so that a later drop can be finished at once, as
    // unsuccessful.
    data_seen_ = true;
    return {.handled = true};
  }
  if (mode_ != Mode::Probing) return {};
  std::vector<std::string> paths = local_paths_from_uri_list(uri_list);
  if (paths.empty()) {
    // Not local files (links from a browser, say): the web view takes it from here.
    mode_ = Mode::WebView;
    // The web view missed the motions held back while probing, so it gets one at the last known
    // point, then the drop if that came before the data.
    Action a{.handled = true, .replay_motion = true, .replay_drop = drop_pending_, .replay_x = x_, .replay_y = y_};
    drop_pending_ = false;
    return a;
  }
  mode_ = Mode::Files;
  paths_ = std::move(paths);
  emitter_.emit(kDragEnterEvent, {{"paths", paths_}, {"position", position(x_, y_)}});
  // The drop overtook the data: the page gets "drag-enter" and "drag-drop" back to back, both at
  // the drop's point.
  if (drop_pending_) {
    emitter_.emit(kDragDropEvent, {{"paths", paths_}, {"position", position(x_, y_)}});
    reset();
    return {.handled = true, .finish = true, .finish_success = true};
  }
  return {.handled = true, .accept_copy = true};
}

FileDropTracker::Action FileDropTracker::drop(const void* drag, int x, int y) {
  if (drag != drag_) return {};
  leave_pending_ = false;
  switch (mode_) {
    case Mode::Files: {
      emitter_.emit(kDragDropEvent, {{"paths", paths_}, {"position", position(x, y)}});
      reset();
      return {.handled = true, .finish = true, .finish_success = true};
    }
    case Mode::Released:
      if (data_seen_) {
        const bool files = !paths_.empty();
        if (files) emitter_.emit(kDragDropEvent, {{"paths", paths_}, {"position", position(x, y)}});
        reset();
        return {.handled = true, .finish = true, .finish_success = files};
      }
      mode_ = Mode::Probing;  // the data asked for at its first motion completes it
      [[fallthrough]];
    case Mode::Probing:
      // The drop cannot be finished until its paths are known; data() completes it or replays it
      // to the web view.
      drop_pending_ = true;
      x_ = x;
      y_ = y;
      return {.handled = true};
    default: reset(); return {};
  }
}

FileDropTracker::Action FileDropTracker::leave(const void* drag) {
  if (drag != drag_) return {};
  // Only noted, with mode and paths kept, because a drop may follow directly and needs them.
  leave_pending_ = true;
  return {.handled = mode_ == Mode::Files || mode_ == Mode::Probing || mode_ == Mode::Released};
}

void FileDropTracker::leave_confirmed(const void* drag) {
  if (drag != drag_ || !leave_pending_) return;
  // In Probing the page was never told of the drag, and in Released any "drag-leave" it was due
  // has already gone out.
  if (mode_ == Mode::Files) emitter_.emit(kDragLeaveEvent, nullptr);
  reset();
}

bool FileDropTracker::pointer_input() {
  if (mode_ == Mode::Files) {
    emitter_.emit(kDragLeaveEvent, nullptr);
    // paths_ is already filled, so a late drop can be answered without waiting for data.
    data_seen_ = true;
  } else if (mode_ != Mode::Probing || drop_pending_) {
    return false;
  }
  // No reset here: the key and paths must survive for a drop still on its way.
  mode_ = Mode::Released;
  return true;
}

}  // namespace tessellane::shell
