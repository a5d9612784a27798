// Memory of one large control reply: a rooms list just under the 64 MiB cap,
// served from a loopback server and listed through the command dispatcher
// (list_rooms) the way the page asks for it, up to the reply envelope the
// window hands to the web view. Reports the program's peak memory growth
// during the call against the size of the reply: rooms with every member
// and rooms with only the required ones (the most records per byte), each
// with a declared Content-Length and streamed without one. A last case is a
// hostile backend's list: rooms whose names are 15,000 bytes long, which the
// program refuses past its bound of a room list; it reports how long the
// call took and what it answered.
//
//   bench_control_reply                  every case, each in a process of its own
//   TL_BENCH_REPLY_BYTES=33554432 ...    another reply size (default 2.2 MiB)
//   TL_BENCH_LONG_ROOMS=4000 ...         rooms of the long-names case (default 1,000)
//   bench_control_reply --case listings  TL_BENCH_LISTINGS (40) folder listings at once, each of
//                                        8 pages of 500 files named 12 KiB long (49 MiB kept, near
//                                        the listing's bound), through list_manifest
//
// Each case runs in a fresh child process, so that what an earlier case left
// in the allocator does not count in the next one's baseline. The peak is
// the kernel's high-water mark of resident memory (VmHWM), reset just before
// the call; the reply body the server sends from is allocated before that.
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/types.hpp"
#include "commands/app_rig.hpp"
#include "shell/ipc.hpp"

namespace {

using namespace tessellane;
namespace fs = std::filesystem;

// Just under what the room list's bound takes of full rooms.
constexpr std::uint64_t kDefaultReplyBytes = 2'306'867;  // 2.2 MiB
constexpr std::uint64_t kReplyCap = 64ull << 20;

// Resets the high-water mark of resident memory to the current figure.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// One room of a large account, every field present.
std::string full_room(std::size_t i) {
  api::RoomSummary r;
  r.id = fmt::format("rs-{:08x}-4f1c-9a7e-{:012x}", i, i * 2654435761u);
  r.room_id = fmt::format("room-{:08x}-77aa-4c2b-{:012x}", i, i * 40503u);
  r.name = fmt::format("Feature {} — editorial dailies and review cuts", i);
  r.slug = fmt::format("feature-{}-editorial-dailies", i);
  r.access_level = i % 3 == 0 ? "owner" : "editor";
  r.updated_at = "2026-12-15T10:00:00.123Z";
  r.review_room_id = fmt::format("review-{:08x}", i);
  r.storage_backend = "r2";
  r.viewer_can_upload = i % 2 == 0;
  r.viewer_can_download = true;
  if (i % 4 == 0) {
    r.subroom_id = fmt::format("sub-{:08x}", i);
    r.subroom_slug = fmt::format("vfx-{}", i);
    r.subroom_name = "VFX pulls";
  }
  r.thumbnail_url = fmt::format(
      "https://cdn.tessellane.test/thumbs/{:08x}/poster.jpg?X-Amz-Expires=3600&X-Amz-Signature={:064x}", i, i);
  r.file_count = i * 17;
  r.storage_bytes = i * 1'048'576;
  return api::to_text(r);
}

// One room with only the members a reply must carry, short values: the
// most records (and the most members the answer adds back as null) per
// byte of reply.
std::string minimal_room(std::size_t i) {
  return fmt::format(R"({{"id":"r{}","roomId":"r{}","name":"Room {}","slug":"room-{}","accessLevel":"editor",)"
                     R"("updatedAt":"2026-12-15T10:00:00Z","viewerCanUpload":true,"viewerCanDownload":true}})",
                     i, i, i, i);
}

// A room of the minimal form whose name is 15,000 bytes long.
std::string long_named_room(std::size_t i) {
  std::string name = fmt::format("Room {} ", i);
  name.resize(15000, 'n');
  return fmt::format(R"({{"id":"r{}","roomId":"r{}","name":"{}","slug":"room-{}","accessLevel":"editor",)"
                     R"("updatedAt":"2026-12-15T10:00:00Z","viewerCanUpload":true,"viewerCanDownload":true}})",
                     i, i, name, i);
}

// A rooms list of at most `target` bytes of JSON, or of `long_rooms` rooms
// with long names when not 0, written room by room, so that no list of
// records stays behind in the allocator to serve the program's allocations
// later.
std::string rooms_reply(std::uint64_t target, bool minimal, std::size_t long_rooms, std::size_t& count) {
  std::string text;
  text.reserve(static_cast<std::size_t>(long_rooms > 0 ? long_rooms * 15100 : target));
  text += R"({"rooms":[)";
  for (count = 0;; ++count) {
    if (long_rooms > 0 && count == long_rooms) break;
    const std::string one = long_rooms > 0 ? long_named_room(count) : minimal ? minimal_room(count) : full_room(count);
    if (long_rooms == 0 && text.size() + one.size() + 3 > target) break;
    if (count > 0) text += ',';
    text += one;
  }
  text += "]}";
  return text;
}

// A loopback backend of two endpoints: sign-in and the rooms list. Each
// reply closes its connection.
class RoomsServer {
 public:
  RoomsServer(const std::string& rooms, bool declare_length, const std::vector<std::string>* pages = nullptr)
      : rooms_(rooms), declare_(declare_length), pages_(pages) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RoomsServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : handlers_) t.join();
    ::close(fd_);
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Each connection on a thread of its own: listings at once are served at once.
      handlers_.emplace_back([this, c] {
        handle(c);
        ::close(c);
      });
    }
  }

  static void send_all(int c, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void handle(int c) {
    std::string got;
    char buf[8192];
    std::size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = got.substr(0, got.find("\r\n"));
    if (line.find(" /api/desktop-transfer/v1/auth/login ") != std::string::npos) {
      const std::string body =
          R"({"accessToken":"bench-access","refreshToken":"bench-refresh","expiresAt":"2099-01-01T00:00:00Z",)"
          R"("user":{"id":"u-1","email":"demo@tessellane.test","role":"user"}})";
      send_all(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                              "Connection: close\r\n\r\n{}",
                              body.size(), body));
    } else if (pages_ && line.find(" /api/desktop-transfer/v1/rooms/r/manifest") != std::string::npos) {
      // Page n follows cursor "c<n>"; the first has none.
      std::size_t n = 1;
      if (const auto at = line.find("cursor=c"); at != std::string::npos) n = std::strtoul(line.c_str() + at + 8, nullptr, 10);
      const std::string& page = (*pages_)[std::min(n, pages_->size()) - 1];
      send_all(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                              "Connection: close\r\n\r\n",
                              page.size()));
      send_all(c, page);
    } else if (line.find(" /api/desktop-transfer/v1/rooms ") != std::string::npos) {
      const std::string head =
          declare_ ? fmt::format(
                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                         "Connection: close\r\n\r\n",
                         rooms_.size())
                   : std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
      send_all(c, head);
      send_all(c, rooms_);
    } else {
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }

  const std::string& rooms_;
  const bool declare_;
  const std::vector<std::string>* pages_;
  std::vector<std::thread> handlers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Signs in a program against `origin` in a fresh state folder and runs
// `body(rig, rss_before_kib)` with the peak of resident memory reset just
// before; `body`'s exit code, or 1 when the set-up failed.
template <typename Body>
int measured(const std::string& origin, Body body) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tl-bench-control-reply-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  int rc = 1;
  {
    bench::AppRig rig(dir, origin);
    if (rig.login()) {
      ::malloc_trim(0);
      const long before_kib = bench::status_kib("VmRSS:");
      if (reset_peak()) {
        rc = body(rig, before_kib);
      } else {
        std::fprintf(stderr, "cannot reset the peak of resident memory (/proc/self/clear_refs)\n");
      }
    }
  }
  fs::remove_all(dir);
  return rc;
}

// Manifest page n of `count`: 500 files named 12 KiB long.
std::string manifest_page(std::size_t n, std::size_t count) {
  std::string text = fmt::format(
      R"({{"room":{{"roomId":"r","reviewRoomId":"rv","roomName":"Room","canUpload":true,"canDownload":true}},)"
      R"("generatedAt":"2026-12-15T10:00:00Z","folders":[],"hasMore":{},"nextCursor":"c{}","files":[)",
      n < count ? "true" : "false", n + 1);
  for (std::size_t i = 0; i < 500; ++i) {
    std::string name = fmt::format("{}-{}-", n, i);
    name.resize(12 << 10, 'n');
    if (i > 0) text += ',';
    text += fmt::format(R"({{"id":"f-{}-{}","originalName":"{}","fileSize":1000,"updatedAt":"2026-12-15T10:00:00Z"}})",
                        n, i, name);
  }
  text += "]}";
  return text;
}

// Many folder listings near the listing's bound at once, through the
// dispatcher: the program's peak memory growth and the time until every
// one has answered.
int run_listings() {
  std::size_t listings = 40;
  if (const char* v = std::getenv("TL_BENCH_LISTINGS")) listings = std::strtoull(v, nullptr, 10);
  std::vector<std::string> pages;
  for (std::size_t n = 1; n <= 8; ++n) pages.push_back(manifest_page(n, 8));
  const std::string no_rooms = R"({"rooms":[]})";
  RoomsServer server(no_rooms, true, &pages);
  return measured(server.origin(), [&](bench::AppRig& rig, long before_kib) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<bench::Answer>> answers;
    for (std::size_t i = 0; i < listings; ++i) {
      answers.push_back(rig.send("list_manifest", {{"roomId", "r"}, {"folder", fmt::format("f{}", i)}}));
    }
    std::size_t ok = 0;
    std::string failure;
    for (auto& a : answers) {
      auto answer = a.get();
      if (answer.ok) {
        ++ok;
      } else if (failure.empty()) {
        failure = answer.text.substr(0, 200);
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak_kib = bench::status_kib("VmHWM:");
    double page_bytes = 0;
    for (const auto& p : pages) page_bytes += static_cast<double>(p.size());
    std::printf(
        "listings at once: %zu listings of 8 pages of 500 files named 12 KiB long (%.1f MiB of JSON each), %zu "
        "answered in %.2f s; peak growth %.1f MiB (RSS %.1f → peak %.1f MiB)%s%s\n",
        listings, page_bytes / (1 << 20), ok, seconds, static_cast<double>(peak_kib - before_kib) / 1024.0,
        before_kib / 1024.0, peak_kib / 1024.0, failure.empty() ? "" : "; a failure: ", failure.c_str());
    std::fflush(stdout);
    return ok == listings ? 0 : 1;
  });
}

int run_case(const std::string& label, std::uint64_t target, std::size_t long_rooms) {
  if (label == "listings") return run_listings();
  std::size_t rooms = 0;
  if (label != "long-names") long_rooms = 0;
  const std::string reply = rooms_reply(target, label.starts_with("minimal"), long_rooms, rooms);
  const double reply_mib = static_cast<double>(reply.size()) / (1 << 20);
  RoomsServer server(reply, !label.ends_with("streamed"));
  return measured(server.origin(), [&](bench::AppRig& rig, long before_kib) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = rig.call("list_rooms");
    // What the window does with the answer before WebKit copies it.
    if (answer.ok) answer.text = shell::envelope_ok(std::move(answer.text));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak_kib = bench::status_kib("VmHWM:");
    if (long_rooms > 0) {
      // Either answer is the figure: how long and how much memory the list
      // cost, and whether it was refused.
      std::printf(
          "control reply, %s: %.1f MiB rooms reply (%zu rooms of 15,000-byte names) %s in %.2f s; peak growth "
          "%.1f MiB (RSS %.1f → peak %.1f MiB; answer %.1f MiB)%s%.200s\n",
          label.c_str(), reply_mib, rooms, answer.ok ? "listed" : "refused", seconds,
          static_cast<double>(peak_kib - before_kib) / 1024.0, before_kib / 1024.0, peak_kib / 1024.0,
          static_cast<double>(answer.text.size()) / (1 << 20), answer.ok ? "" : ": ",
          answer.ok ? "" : answer.text.c_str());
      std::fflush(stdout);
    } else if (!answer.ok) {
      std::fprintf(stderr, "list_rooms failed: %.200s\n", answer.text.c_str());
      return 1;
    } else {
      const double growth_mib = static_cast<double>(peak_kib - before_kib) / 1024.0;
      const double answer_mib = static_cast<double>(answer.text.size()) / (1 << 20);
      std::printf(
          "control reply, %s: %.1f MiB rooms reply (%zu rooms) listed in %.2f s; peak growth %.1f MiB "
          "(%.2f× the reply; RSS %.1f → peak %.1f MiB; answer %.1f MiB)\n",
          label.c_str(), reply_mib, rooms, seconds, growth_mib, growth_mib / reply_mib, before_kib / 1024.0,
          peak_kib / 1024.0, answer_mib);
      std::printf(
          "BENCH control_reply tool=tessellane case=%s reply_mib=%.2f rooms=%zu seconds=%.3f "
          "peak_growth_mib=%.1f ratio=%.2f\n",
          label.c_str(), reply_mib, rooms, seconds, growth_mib, growth_mib / reply_mib);
      std::fflush(stdout);
    }
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t target = kDefaultReplyBytes;
  if (const char* v = std::getenv("TL_BENCH_REPLY_BYTES")) target = std::strtoull(v, nullptr, 10);
  if (target == 0 || target > kReplyCap) {
    std::fprintf(stderr, "TL_BENCH_REPLY_BYTES must be 1 to %llu\n", static_cast<unsigned long long>(kReplyCap));
    return 2;
  }
  std::size_t long_rooms = 1000;
  if (const char* v = std::getenv("TL_BENCH_LONG_ROOMS")) long_rooms = std::strtoull(v, nullptr, 10);
  if (long_rooms == 0 || long_rooms > 4000) {
    std::fprintf(stderr, "TL_BENCH_LONG_ROOMS must be 1 to 4000\n");
    return 2;
  }
  if (argc == 3 && std::string(argv[1]) == "--case") return run_case(argv[2], target, long_rooms);

  int failed = 0;
  for (const char* label : {"full", "full-streamed", "minimal", "minimal-streamed", "long-names"}) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/proc/self/exe", argv[0], "--case", label, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
