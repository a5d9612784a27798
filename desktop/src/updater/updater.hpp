// Self-update: find a newer signed release, download it, check its
// signature against the configured public key, put it in place of the
// installed program, restart.
//
// Trust rests on the signature alone. Its trusted comment (signed with the
// file) must name the release's version and file:
//   trusted comment: timestamp:1714555800\tfile:tessellane-link\tversion:0.2.0
// and the signed version is what is compared with the running one, so an
// endpoint cannot offer an older signed build as a new one. Only HTTPS is
// spoken (plain http only to an endpoint on this computer, and a release
// file is always fetched over HTTPS), with time-outs and size caps; nothing is written before the
// signature of the trusted comment verifies, and the installed program is
// replaced only after the whole downloaded file verifies.
//
//   updater::Updater u(settings);
//   auto status = u.check_for_updates();   // blocking: run on the blocking pool
//   auto done   = u.install_update();      // restarts through settings.restart on success
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/name_lookup.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"

namespace tessellane::updater {

inline constexpr std::string_view kDescriptionPath = "/desktop/updater.json";

// Looks up a host name of an update request within `bound`, as the
// program's other requests are looked up, and blocks meanwhile: its
// addresses, none when the name has none, or why there is no answer.
using LookUp = std::function<std::expected<std::vector<http::IpAddress>, std::string>(const std::string& host,
                                                                                      std::chrono::milliseconds bound)>;

// The lookup of the HTTP client (`lookup`), waited for on `executor`: the
// name of an update endpoint that never answers then holds no new thread of
// its own, and every check asks it once. Call it off the executor's threads
// (the blocking pool).
LookUp look_up_by(std::shared_ptr<http::NameLookup> lookup, boost::asio::any_io_executor executor);

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // asked in order
  std::string public_key;              // minisign public-key file text
  std::string current_version;
  std::filesystem::path install_path;  // the program file that an update replaces; must exist
  std::function<void()> restart;       // called after a successful install
  std::string ca_file;                 // extra trust anchors (tests); empty: the system's
  // The endpoints' names are looked up by it, and their addresses handed to
  // curl, when no proxy takes the request (a proxy is given the name); empty:
  // curl looks them up itself. Either way a lookup curl makes (a redirect to
  // another host, a proxy's name) is never waited for past the request.
  LookUp look_up;
  // The bound of a request's lookup and connection together.
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds low_speed_time{60};  // below 1 byte/s this long: give up
  std::uint64_t max_description_bytes = 1u << 20;
  std::uint64_t max_release_bytes = 1ull << 30;
};

// The backend's own description address when the backend speaks HTTPS,
// then the update origin's, without repeating an identical address.
std::vector<std::string> endpoint_list(std::string_view backend_origin, std::string_view update_origin);

// A newer release whose signed trusted comment has been verified.
struct OfferedRelease {
  ReleaseDescription description;
  minisign::Signature signature;
  std::string signed_version;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : s_(std::move(settings)) {}

  // Asks the endpoints in order; the first description decides, 204 means
  // no update. None when the signed version is not above the running one.
  [[nodiscard]] Checked<std::optional<OfferedRelease>> check() const;

  // The page's answer to the update check.
  [[nodiscard]] Checked<UpdateStatus> check_for_updates() const;

  // Checks, downloads, verifies and installs, then restarts. Fails with
  // "no update available" when there is nothing newer. Installs are
  // serialised within the process.
  [[nodiscard]] Checked<void> install_update() const;

 private:
  [[nodiscard]] Checked<void> install(const OfferedRelease& release) const;
  UpdaterSettings s_;
};

// Replaces this process with the program at `path`, given `arguments`
// (program name first). Returns only on failure, with the reason.
//
// After an update, `path` is the installed path: /proc/self/exe names the
// file this process was started from, which the update has just replaced,
// so starting it would run the old build again.
std::string restart_program(const std::filesystem::path& path, const std::vector<std::string>& arguments);

// The file this process runs from, as `exe_link` (a /proc/PID/exe link)
// names it, when that path still names a regular file. None when the file
// was replaced or removed after the start (the kernel then names it
// "<path> (deleted)"): such a path is neither registered as the link handler
// nor taken as the target of an update.
std::optional<std::filesystem::path> installed_program_path(const std::filesystem::path& exe_link = "/proc/self/exe");

}  // namespace tessellane::updater
