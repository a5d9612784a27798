// Self-update over HTTPS with libcurl's easy interface. Updates are rare
// and run on the blocking pool, so a blocking transfer of its own is the
// simple choice here; the transfer pipelines' shared connection pool is
// not involved.
#include "updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "http/proxy.hpp"
#include "http/route.hpp"
#include "url/encoding.hpp"
#include "url/origin.hpp"
#include "url/url.hpp"

namespace tessellane::updater {
namespace {

// Finds, checks and installs a newer build of the program. A check asks the endpoints in order,
// takes the first usable description and accepts it only when the signature's trusted comment
// names the same version and file. An install repeats that check, downloads into a temporary file
// beside the program, verifies the bytes and renames the file into place. Both go through one
// blocking GET that fills a size-limited Sink, either memory or a descriptor. install_update holds
// a process-wide lock, so two of them cannot overlap.
struct Curl {
  CURL* h;
  Curl() : h(curl_easy_init()) {}
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
};

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one response body, shared between on_write and get(). `limit` has to be set, since its
// default of 0 refuses the first byte. on_write records here why it stopped, which libcurl's own
// result does not tell.
struct Sink {
  std::string* text = nullptr;  // into memory, or
  int fd = -1;                  // into a file
  std::uint64_t limit = 0;
  std::uint64_t written = 0;
  bool over_limit = false;
  int write_errno = 0;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  // The limit is checked before a chunk is stored, so no byte beyond it lands anywhere; a body of
  // exactly `limit` bytes passes. Returning 0 for a non-empty chunk makes libcurl abort the
  // transfer.
  if (sink->written + len > sink->limit) {
    sink->over_limit = true;
    return 0;
  }
  if (sink->text) {
    sink->text->append(data, len);
  } else {
    size_t done = 0;
    while (done < len) {
      const ssize_t w = ::write(sink->fd, data + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        sink->write_errno = errno;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  }
  sink->written += len;
  return len;
}

// Plain http is spoken only to this computer (an update origin set there
// for a run, as the backend's may be); a redirect always goes to https.
bool plain_http_allowed(const std::string& address) {
  const auto u = url::Url::parse(address);
  return u && u->scheme() == "http" && url::is_loopback_host(*u);
}

using std::chrono::milliseconds;

// The fixed entry that hands curl the looked-up addresses of `address`'s
// host ("+host:port:a,[b]"), when `s` looks names up and no proxy takes the
// request (libcurl's own proxy rules); none then. `bound` is what the
// connection has left of the connect time-out afterwards.
Checked<std::optional<std::string>> looked_up_entry(const UpdaterSettings& s, const std::string& address,
                                                    milliseconds& bound) {
  const auto u = url::Url::parse(address);
  if (!s.look_up || !u || !u->host()) return std::nullopt;
  const std::string host(*u->host());
  if (host.starts_with('[') || http::IpAddress::parse(host) ||
      http::proxy_for(u->scheme(), host, http::process_environment))
    return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  auto found = s.look_up(host, bound);
  if (!found) return std::unexpected(fmt::format("the update request failed: {}", found.error()));
  auto entry = http::resolve_entry_of(host, u->port_or_known_default().value_or(443), *found);
  if (!entry) {
    return std::unexpected(
        fmt::format("the update request failed: {}", curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST)));
  }
  const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  // The lookup's time comes off the connect time-out: 10 s with 3 s spent leaves 7 s. The floor of
  // 1 ms matters because libcurl reads 0 as its default of 300 seconds.
  bound = std::max(bound - spent, milliseconds(1));
  return entry;
}

// One GET; the status, or a failure text that never carries the address.
Checked<long> get(const UpdaterSettings& s, const std::string& address, const char* accept, Sink& sink) {
  curl_global();
  milliseconds connect_bound = s.connect_timeout;
  auto entry = looked_up_entry(s, address, connect_bound);
  if (!entry) return std::unexpected(entry.error());
  Curl c;
  if (!c.h) return std::unexpected(std::string("the update request could not be created"));
  // libcurl keeps pointers to this list and to the headers without copying them, so both are freed
  // only after curl_easy_perform has returned. The entry replaces libcurl's own name lookup for
  // that host and port.
  curl_slist* resolve = *entry ? curl_slist_append(nullptr, (*entry)->c_str()) : nullptr;
  if (*entry && !resolve) return std::unexpected(std::string("the update request could not be created"));
  if (resolve) curl_easy_setopt(c.h, CURLOPT_RESOLVE, resolve);
  curl_slist* headers = curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str());
  curl_easy_setopt(c.h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, plain_http_allowed(address) ? "http,https" : "https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  // A lookup curl makes itself is left to end on its own thread, not joined
  // when the request ends before it.
  curl_easy_setopt(c.h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_bound.count()));
  // No total time limit is set: a slow download may go on, and only one that stays under 1 byte
  // per second for `low_speed_time` is given up.
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.low_speed_time.count()));
  curl_easy_setopt(c.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c.h, CURLOPT_USERAGENT, "tessellane-link-updater");
  if (!s.ca_file.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c.h);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  // The sink is asked before `rc`, since both of its stops arrive as the same CURLE_WRITE_ERROR
  // and would lose their reason.
  if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(std::string("the update server sent more than the size limit"));
  }
  if (sink.write_errno != 0) {
    return std::unexpected(fmt::format("the update could not be written: {}", std::strerror(sink.write_errno)));
  }
  if (rc != CURLE_OK) return std::unexpected(fmt::format("the update request failed: {}", curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// The description carries the whole signature file in base64, so this gives back its lines of
// text, two of which are base64 again. Blanks and line breaks in the input are skipped.
Checked<std::string> base64_text(std::string_view b64) {
  std::string out(b64.size(), '\0');
  std::size_t len = 0;
  if (sodium_init() < 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("the update signature is not valid base64"));
  }
  out.resize(len);
  return out;
}

// The last path segment of the release file's address, decoded.
std::string file_name_of(const url::Url& u) {
  const auto& segments = u.path_segments();
  return segments.empty() ? std::string() : url::percent_decode(segments.back());
}

std::mutex& install_lock() {
  static std::mutex m;
  return m;
}

// Makes a rename in `folder` durable: until the folder itself is synced, a power cut may undo the
// new directory entry.
Checked<void> sync_folder(const std::filesystem::path& folder) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(fmt::format("the install folder cannot be opened: {}", std::strerror(errno)));
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return std::unexpected(fmt::format("the install folder cannot be synced: {}", std::strerror(err)));
  return {};
}

}  // namespace

// Turns the coroutine lookup into a blocking call. Another thread than the caller's has to run the
// executor: were its only thread waiting in get(), the coroutine would never finish. The lambda
// shares ownership of the lookup and so keeps it alive.
LookUp look_up_by(std::shared_ptr<http::NameLookup> lookup, boost::asio::any_io_executor executor) {
  return [lookup = std::move(lookup), executor = std::move(executor)](
             const std::string& host, milliseconds bound) -> std::expected<std::vector<http::IpAddress>, std::string> {
    auto found = boost::asio::co_spawn(
        executor, lookup->addresses_of(host, bound, CoreError::network("connect timed out")), boost::asio::use_future);
    try {
      auto r = found.get();
      if (!r) return std::unexpected(r.error().message());
      return std::move(*r);
    } catch (const std::exception&) {  // the io_context shut down meanwhile
      return std::unexpected(std::string("the program is shutting down"));
    }
  };
}

// The backend comes first, and only over https; the built-in origin follows. One that does not
// parse is left out. The list holds at most one address when the second is added, so comparing
// with the front is enough to drop a duplicate.
std::vector<std::string> endpoint_list(std::string_view backend_origin, std::string_view update_origin) {
  std::vector<std::string> list;
  if (auto backend = url::Url::parse(backend_origin); backend && backend->scheme() == "https") {
    if (auto joined = backend->join(kDescriptionPath)) list.push_back(joined->href());
  }
  std::string builtin;
  if (auto origin = url::Url::parse(update_origin)) {
    if (auto joined = origin->join(kDescriptionPath)) builtin = joined->href();
  }
  if (!builtin.empty() && (list.empty() || list.front() != builtin)) list.push_back(builtin);
  return list;
}

// An empty optional means there is nothing newer; an error means the question could not be
// answered. The key and the current version are parsed first, so a wrong setting fails before a
// request goes out.
Checked<std::optional<OfferedRelease>> Updater::check() const {
  auto key = minisign::PublicKey::parse(s_.public_key);
  if (!key) return std::unexpected(key.error());
  auto current = SemVer::parse(s_.current_version);
  if (!current) return std::unexpected(current.error());

  std::string last_error = "no update endpoint is configured";
  std::optional<ReleaseDescription> description;
  for (const auto& endpoint : s_.endpoints) {
    std::string body;
    Sink sink{.text = &body, .limit = s_.max_description_bytes};
    auto status = get(s_, endpoint, "application/json", sink);
    if (!status) {
      last_error = status.error();
      continue;
    }
    // 204 is a final "no update": later endpoints are not asked, unlike after a failure.
    if (*status == 204) return std::optional<OfferedRelease>{};
    if (*status < 200 || *status >= 300) {
      last_error = fmt::format("the update endpoint answered with status {}", *status);
      continue;
    }
    auto parsed = parse_release_description(body);
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    description = std::move(*parsed);
    break;
  }
  if (!description) return std::unexpected(last_error);

  auto file_url = url::Url::parse(description->url);
  if (!file_url || file_url->scheme() != "https") {
    return std::unexpected(std::string("the release file's address is not an HTTPS address"));
  }
  auto sig_text = base64_text(description->signature);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = minisign::Signature::parse(*sig_text);
  if (!sig) return std::unexpected(sig.error());
  if (auto ok = minisign::verify_trusted_comment(*key, *sig); !ok) return std::unexpected(ok.error());

  const std::string signed_version = minisign::trusted_field(sig->trusted_comment, "version");
  const std::string signed_file = minisign::trusted_field(sig->trusted_comment, "file");
  // The description itself is not signed but the trusted comment is, so the version it claims has
  // to match the signed one letter for letter. Without this an older signed build could be offered
  // under a higher number.
  if (signed_version != description->version) {
    return std::unexpected(fmt::format("the release's signature does not name version {}", description->version));
  }
  // file_name_of gives an empty name for an address without path segments; asking for a non-empty
  // signed name keeps two empty ones from matching.
  if (signed_file.empty() || signed_file != file_name_of(*file_url)) {
    return std::unexpected(std::string("the release's signature does not name the offered file"));
  }
  auto offered = SemVer::parse(signed_version);
  if (!offered) return std::unexpected(offered.error());
  // Strictly greater: the same version, or one that differs only in its build part, is no update,
  // and neither is an older one.
  if (!(*offered > *current)) return std::optional<OfferedRelease>{};
  return std::optional<OfferedRelease>{OfferedRelease{std::move(*description), std::move(*sig), signed_version}};
}

Checked<UpdateStatus> Updater::check_for_updates() const {
  auto offered = check();
  if (!offered) return std::unexpected(offered.error());
  UpdateStatus status;
  status.current_version = s_.current_version;
  if (*offered) {
    const auto& d = (*offered)->description;
    status.available = true;
    status.latest_version = d.version;
    status.notes = d.notes;
    if (d.pub_date) {
      auto formatted = format_pub_date(*d.pub_date);
      if (!formatted) return std::unexpected(formatted.error());
      status.pub_date = *formatted;
    }
  }
  return status;
}

Checked<void> Updater::install_update() const {
  // try_to_lock refuses a second install at once rather than letting it wait and download again.
  // The lock is held until the function returns, the restart call included.
  std::unique_lock lock(install_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(std::string("an update is already being installed"));
  auto offered = check();
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) return std::unexpected(std::string("no update available"));
  if (auto ok = install(**offered); !ok) return ok;
  if (s_.restart) s_.restart();
  return {};
}

Checked<void> Updater::install(const OfferedRelease& release) const {
  auto key = minisign::PublicKey::parse(s_.public_key);
  if (!key) return std::unexpected(key.error());
  // Only a program file that is there is replaced: a path such as
  // "… (deleted)" would put the update beside the program, never run.
  std::error_code exists_error;
  if (s_.install_path.empty() || !std::filesystem::is_regular_file(s_.install_path, exists_error)) {
    return std::unexpected(std::string("the installed program cannot be found; reinstall it to update"));
  }
  const auto folder = s_.install_path.parent_path();
  // The temporary file lies in the program's own folder because rename() cannot cross file
  // systems. mkostemp replaces the six X in place, so "link" leads to something like
  // ".link.update-a1B2c3", and temp_name then holds the real path.
  std::string temp_name = (folder / ("." + s_.install_path.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("the update cannot be stored: {}", std::strerror(errno)));
  auto fail = [&](std::string why) -> Checked<void> {
    ::close(fd);
    ::unlink(temp_name.c_str());
    return std::unexpected(std::move(why));
  };

  Sink sink{.fd = fd, .limit = s_.max_release_bytes};
  auto status = get(s_, release.description.url, "application/octet-stream", sink);
  if (!status) return fail(status.error());
  if (*status < 200 || *status >= 300) return fail(fmt::format("Download request failed with status: {}", *status));
  // Verifies through the descriptor that was written instead of reopening the path, so what is
  // checked is the file just downloaded.
  if (auto ok = minisign::verify_file(*key, release.signature, fd); !ok) return fail(ok.error());
  // mkostemp creates the file with mode 0600, so it has to be made executable. fsync comes before
  // the rename, or a power cut could leave the program's name on a file with missing contents.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    return fail(fmt::format("the update cannot be stored: {}", std::strerror(errno)));
  }
  ::close(fd);
  // The rename swaps the name in one step, so the path leads to the old or the new program, never
  // to half a file. The running process keeps its old file.
  if (::rename(temp_name.c_str(), s_.install_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_name.c_str());
    return std::unexpected(fmt::format("the update cannot be installed: {}", std::strerror(err)));
  }
  // A failure here is returned although the new program is already in place, and install_update
  // then does not call restart.
  return sync_folder(folder);
}

std::optional<std::filesystem::path> installed_program_path(const std::filesystem::path& exe_link) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(exe_link, ec);
  if (ec || target.empty() || !target.is_absolute()) return std::nullopt;
  struct stat named {};
  struct stat running {};
  // The path must name a regular file, and the very file this process runs:
  // once the program was replaced or removed, the kernel's name for it
  // ("… (deleted)") names nothing, or something else.
  if (::stat(target.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  // Device and inode together identify a file; stat() follows the link, so this compares the files
  // and not their names.
  if (::stat(exe_link.c_str(), &running) != 0 || running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
    return std::nullopt;
  }
  return target;
}

// Returns only when execv fails, so a returned text is always an error. The first of `arguments`
// becomes argv[0], so the list has to start with the program's name.
std::string restart_program(const std::filesystem::path& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return fmt::format("the updated program could not be started: {}", std::strerror(errno));
}

}  // namespace tessellane::updater
