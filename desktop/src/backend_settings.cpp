// Resolving and storing the backend origin.
#include "backend_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log.hpp"
#include "logging.hpp"
#include "url/backend_address.hpp"
#include "url/encoding.hpp"
#include "util/utf8.hpp"

namespace tessellane::app {
namespace {

std::string os_error(int err) { return std::strerror(err); }

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Writes `bytes` to a fresh temporary file beside `path`, syncs it, renames
// it over `path` and syncs the folder. Answers the errno of a failed step.
int replace_file(const std::filesystem::path& path, const std::string& bytes) {
  const auto folder = path.parent_path();
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace

std::string resolve_backend_origin(std::optional<std::string_view> env_value, const std::filesystem::path& state_dir,
                                   std::string_view builtin) {
  if (env_value && util::is_valid_utf8(*env_value) && !url::trim_unicode_whitespace(*env_value).empty()) {
    auto origin = url::normalize_backend_server_url(*env_value);
    if (origin) return *origin;
    log::warn(kDesktopTarget, "ignoring invalid backend server URL", {{"error", log::shown(origin.error())}});
  }
  const auto path = state_dir / url::kBackendSettingsFileName;
  if (auto content = read_whole(path); content && util::is_valid_utf8(*content)) {
    if (auto stored = url::decode_backend_settings(*content)) {
      auto origin = url::normalize_backend_server_url(*stored);
      if (origin) return *origin;
      log::warn(kDesktopTarget, "ignoring invalid persisted backend URL",
                {{"path", path}, {"error", log::shown(origin.error())}});
    }
  }
  return std::string(builtin);
}

std::string resolve_update_origin(std::optional<std::string_view> env_value, std::string_view builtin) {
  if (env_value && util::is_valid_utf8(*env_value) && !url::trim_unicode_whitespace(*env_value).empty()) {
    auto origin = url::normalize_backend_server_url(*env_value);
    if (origin) return *origin;
    // The backend address's sentences, about the update address.
    std::string why = origin.error();
    for (const auto& [from, to] : {std::pair{"Backend URL", "Update URL"}, std::pair{"backend URL", "update URL"}}) {
      if (const auto at = why.find(from); at != std::string::npos) why.replace(at, std::strlen(from), to);
    }
    log::warn(kDesktopTarget, "ignoring invalid update URL", {{"error", log::shown(why)}});
  }
  return std::string(builtin);
}

std::expected<std::string, std::string> write_persisted_backend_server_url(std::string_view input,
                                                                           const std::filesystem::path& state_dir) {
  auto origin = url::normalize_backend_server_url(input);
  if (!origin) return std::unexpected(origin.error());
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return std::unexpected("Create backend settings directory failed: " + ec.message());
  auto bytes = url::encode_backend_settings(*origin);
  if (!bytes) return std::unexpected(bytes.error());
  if (int err = replace_file(state_dir / url::kBackendSettingsFileName, *bytes); err != 0) {
    return std::unexpected("Write backend settings failed: " + os_error(err));
  }
  return *origin;
}

}  // namespace tessellane::app
