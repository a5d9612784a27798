// Main-thread posting over the default GLib main context.
#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tessellane::shell {
namespace {

std::atomic<std::thread::id> g_main_id{};

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  // An idle source of default priority keeps posts in order and ahead of redraws.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, heap, free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }
bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

}  // namespace tessellane::shell
