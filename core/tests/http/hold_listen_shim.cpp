// Preloaded (LD_PRELOAD) into a test program: holds back every cpp-httplib
// listen loop for TL_HOLD_LISTEN_MS milliseconds (300 by default) before it
// starts, as a loaded machine does when it runs the listen thread late. A
// test whose server start does not wait for the loop then stops a server
// that is not listening yet, and hangs.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
using ListenAfterBind = bool (*)(void* server);
constexpr const char* kSymbol = "_ZN7httplib6Server17listen_after_bindEv";  // httplib::Server::listen_after_bind()
}  // namespace

extern "C" bool _ZN7httplib6Server17listen_after_bindEv(void* server) {
  static const auto next = reinterpret_cast<ListenAfterBind>(::dlsym(RTLD_NEXT, kSymbol));
  if (next == nullptr) {
    std::fprintf(stderr, "hold_listen_shim: no %s after the shim\n", kSymbol);
    std::abort();
  }
  const char* ms = std::getenv("TL_HOLD_LISTEN_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms != nullptr ? std::atoi(ms) : 300));
  return next(server);
}
