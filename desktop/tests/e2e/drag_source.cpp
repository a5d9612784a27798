// A small GTK window that is a drag source, for the end-to-end test: an
// X drag from it onto the program's window is a real toolkit drag.
//
//   tl_drag_source X Y uris file:///tmp/a file:///tmp/b   # offers text/uri-list
//   tl_drag_source X Y text "some words"                  # offers text only
//
// The window (160 x 160, titled "tl-drag-source") is placed at X, Y; the
// program prints "ready" once it is on screen, "drag-begin" when a drag
// from it starts, "sent <target>" for every data request it answers, and
// how each drag ended: "drag-failed <reason>" when it came to nothing, then
// "drag-end" once the drag is over on its side (after a drop, once the
// target said it has finished with it).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Source {
  bool uris = true;
  std::vector<std::string> items;
};

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer data) {
  auto* src = static_cast<Source*>(data);
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(sel));
  if (src->uris) {
    std::vector<gchar*> list;
    for (auto& s : src->items) list.push_back(s.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(sel, list.data());
  } else {
    gtk_selection_data_set_text(sel, src->items.empty() ? "" : src->items[0].c_str(), -1);
  }
  const std::string line = std::string("sent ") + (target ? target : "?");
  say(line.c_str());
  g_free(target);
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  say("ready");
  return FALSE;
}

void on_drag_begin(GtkWidget*, GdkDragContext*, gpointer) { say("drag-begin"); }

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer) { say("drag-end"); }

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  switch (result) {
    case GTK_DRAG_RESULT_NO_TARGET: say("drag-failed no-target"); break;
    case GTK_DRAG_RESULT_USER_CANCELLED: say("drag-failed cancelled"); break;
    case GTK_DRAG_RESULT_TIMEOUT_EXPIRED: say("drag-failed timeout"); break;
    case GTK_DRAG_RESULT_GRAB_BROKEN: say("drag-failed grab-broken"); break;
    default: say("drag-failed error"); break;
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s X Y uris|text ITEM...\n", argv[0]);
    return 2;
  }
  Source src;
  src.uris = std::string(argv[3]) == "uris";
  for (int i = 4; i < argc; ++i) src.items.emplace_back(argv[i]);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "tl-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
  if (src.uris) {
    gtk_drag_source_add_uri_targets(box);
  } else {
    gtk_drag_source_add_text_targets(box);
  }
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), &src);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
