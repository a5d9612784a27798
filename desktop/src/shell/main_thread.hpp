// Running work on the GUI's main thread from any thread.
//
//   shell::post_to_main([=] { gtk_window_present(window); });
//
// GTK and WebKit may only be called on the main thread; everything that
// touches them from a worker goes through here. Posted work runs in the
// order posted, from the main loop, once the loop is running.
#pragma once

#include <functional>

namespace tessellane::shell {

void post_to_main(std::function<void()> work);

// Records the calling thread as the main thread (start-up, before the loop).
void mark_main_thread();
bool on_main_thread();

}  // namespace tessellane::shell
