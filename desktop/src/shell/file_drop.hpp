// Files dragged onto the window from the computer.
//
// The page cannot learn the local paths of dropped files, so the shell
// takes over drags that carry "text/uri-list" with local file:// items and
// come from outside the program, and tells the page through events:
//
//   "drag-enter"  {"paths": [...], "position": {"x": .., "y": ..}}
//   "drag-over"   {"position": {"x": .., "y": ..}}
//   "drag-drop"   {"paths": [...], "position": {"x": .., "y": ..}}
//   "drag-leave"  null
//
// Positions are in CSS pixels from the web view's top-left corner. Every
// other drag (text, links, the page's own drags, which carry
// "application/x-tessellane-download") is handed to the web view unchanged.
//
// FileDropTracker is the decision logic without GTK: the window feeds it the
// toolkit's drag signals and carries out what it answers. One drag at a time,
// identified by an opaque key (the toolkit's drag context).
//
//   FileDropTracker t(emitter);
//   auto a = t.motion(ctx, 10, 20, is_candidate);   // a.request_uri_list: fetch the data
//   a = t.data(ctx, uri_list_text);                  // file drag: "drag-enter" emitted
//   a = t.drop(ctx, 30, 40);                         // "drag-drop" emitted, a.finish
//   t.pointer_input();   // instead of a drop: the source died, "drag-leave"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_port.hpp"

namespace tessellane::shell {

inline constexpr std::string_view kDragEnterEvent = "drag-enter";
inline constexpr std::string_view kDragOverEvent = "drag-over";
inline constexpr std::string_view kDragDropEvent = "drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "drag-leave";
// The type the page puts on rows dragged out of the file browser.
inline constexpr std::string_view kPageDragType = "application/x-tessellane-download";

// The local paths named by a text/uri-list body: file:// URIs of this
// computer (empty host or "localhost"), percent-decoded, in order. Comment
// lines, other schemes, other hosts and undecodable items are left out.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list);

// "file:///a%20b" for "/a b": the inverse, for tests and the test hook.
std::string file_uri_for_path(std::string_view path);

// Whether a drag with these targets, coming from outside (`from_this_program`
// false), may be a file drag the shell takes over.
bool is_file_drag_candidate(const std::vector<std::string>& targets, bool from_this_program);

class FileDropTracker {
 public:
  // What the window does after a call.
  struct Action {
    bool handled = false;           // the shell owns this drag: do not pass the signal on
    bool request_uri_list = false;  // fetch the drag's text/uri-list data
    bool accept_copy = false;       // answer the drag with the copy action
    bool finish = false;            // end the drop (success = finish_success)
    bool finish_success = false;
    bool replay_motion = false;  // hand the drag to the web view, starting with a motion at replay_x/y
    bool replay_drop = false;    // ... and then the drop that came in meanwhile
    int replay_x = 0;
    int replay_y = 0;
  };

  explicit FileDropTracker(EventEmitter emitter) : emitter_(std::move(emitter)) {}

  Action motion(const void* drag, int x, int y, bool candidate);
  Action data(const void* drag, std::string_view uri_list);
  Action drop(const void* drag, int x, int y);
  // The toolkit reports a leave also just before a drop; the window calls
  // leave_confirmed once it knows no drop followed.
  Action leave(const void* drag);
  void leave_confirmed(const void* drag);
  // Pointer input (a motion, a button) reached the window. A drag's source
  // holds the pointer while its drag lasts, so a drag still open here is
  // over: its source went away without a drop or a leave, or it has let the
  // pointer go to drop and the drop is on its way. The page hears
  // "drag-leave" if it was told of the drag, a drop that still comes lands
  // all the same, and a motion starts a new drag. A drop waiting for its
  // data is left alone. True when a drag was ended.
  bool pointer_input();

  bool owns(const void* drag) const { return drag_ == drag && mode_ == Mode::Files; }

 private:
  // Released: ended by pointer input; only a drop of it may still come.
  enum class Mode { None, Probing, Files, WebView, Released };
  void reset();

  EventEmitter emitter_;
  const void* drag_ = nullptr;
  Mode mode_ = Mode::None;
  std::vector<std::string> paths_;
  bool data_seen_ = false;  // Released: its data came (paths_ holds its local paths, if any)
  int x_ = 0;
  int y_ = 0;
  bool drop_pending_ = false;
  bool leave_pending_ = false;
};

}  // namespace tessellane::shell
