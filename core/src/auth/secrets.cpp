// SecretsStore over the freedesktop Secret Service, through libsecret.
#include "auth/secrets.hpp"

#include <libsecret/secret.h>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "util/utf8.hpp"

namespace tessellane::auth {

namespace {

constexpr std::string_view kTarget = "tessellane_link_core::auth";

// Entries are generic passwords keyed by service and account, the same pair
// other keychains use, so the entry name is the account.
const SecretSchema* schema() {
  // Libsecret gets a pointer to this on each call, so it is static and outlives them. The
  // attribute list ends at the entry with the null name. With SECRET_SCHEMA_NONE the schema name
  // is matched along with the attributes, so changing it would hide every entry already stored.
  static const SecretSchema s = {"io.tessellane.link.GenericPassword",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Frees the GError on every return path. Each call uses a fresh owner, because GLib expects the
// error pointer it is handed to be null on entry.
struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error) g_error_free(error);
  }
  // The fallback text covers a call that failed without setting an error, which set_secret also
  // treats as a failure. The message is made valid UTF-8 because it ends up inside a CoreError.
  std::string text() const {
    return error && error->message ? util::to_utf8_lossy(error->message) : std::string("unknown failure");
  }
};

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service) : service_(std::move(service)) {}

Result<std::optional<std::string>> SecretServiceStore::get_secret(std::string_view name) {
  // A string_view need not end in a null byte, which the C interface relies on, hence the copy.
  const std::string account(name);
  GErrorOwner err;
  // The attributes are passed as name and value pairs, and the final nullptr ends the list;
  // without it libsecret would read past the arguments.
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err.error, "service", service_.c_str(), "account",
                                             account.c_str(), nullptr);
  // The error has to be tested before the value: null comes back both for a failed lookup and for
  // an entry that does not exist, and only the latter is a success with none.
  if (err.error) return fail(CoreError::state("security keychain read failed: " + err.text()));
  if (!value) return std::optional<std::string>{};
  // Copied and freed before the UTF-8 check, so that neither return below leaks the buffer.
  // secret_password_free also wipes it.
  std::string out(value);
  secret_password_free(value);
  if (!util::is_valid_utf8(out)) {
    return fail(CoreError::state("security keychain utf8 error: stored secret is not valid UTF-8"));
  }
  return std::optional<std::string>{std::move(out)};
}

Result<void> SecretServiceStore::set_secret(std::string_view name, std::string_view value) {
  // Refused before the keyring is called, so an entry already stored under this name keeps its
  // value.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return fail(CoreError::state("security keychain value cannot contain newlines"));
  }
  const std::string account(name), secret(value);
  // The label is only what keyring tools display. Entries are found by the service and account
  // attributes, and a store with the same pair replaces the old value.
  const std::string label = service_ + " " + account;
  GErrorOwner err;
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                 &err.error, "service", service_.c_str(), "account", account.c_str(), nullptr);
  if (!ok || err.error) return fail(CoreError::state("security keychain write failed: " + err.text()));
  return {};
}

Result<void> SecretServiceStore::delete_secret(std::string_view name) {
  const std::string account(name);
  GErrorOwner err;
  // FALSE without an error means nothing matched: already absent, which counts as deleted.
  secret_password_clear_sync(schema(), nullptr, &err.error, "service", service_.c_str(), "account", account.c_str(),
                             nullptr);
  if (err.error) return fail(CoreError::state("security keychain delete failed: " + err.text()));
  return {};
}

// With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
// would throw out of dump instead.
std::string to_text(const StoredRefreshToken& stored) {
  nlohmann::json j = nlohmann::json::object();
  j["refreshToken"] = stored.refresh_token;
  j["serverOrigin"] = stored.server_origin;
  // Compact: escaped line breaks keep it one line, as the store requires.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<StoredRefreshToken> read_stored_refresh_token(std::string_view text) {
  // Parsing without exceptions yields a discarded value for bad input. A bare abc fails here,
  // while 123 or a quoted string parses and is turned away for not being an object.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto token = j.find("refreshToken");
  const auto origin = j.find("serverOrigin");
  if (token == j.end() || origin == j.end() || !token->is_string() || !origin->is_string()) return std::nullopt;
  StoredRefreshToken out{token->get<std::string>(), origin->get<std::string>()};
  // An empty token or origin counts as nothing stored, so a caller that gets a value can use both
  // fields unchecked.
  if (out.refresh_token.empty() || out.server_origin.empty()) return std::nullopt;
  return out;
}

// One entry holds the token whatever its origin, so storing one for a second server replaces the
// first. The log lines carry the error text but not the token.
Result<void> store_refresh_token(SecretsStore& store, std::string_view token, std::string_view origin) {
  auto r = store.set_secret(kRefreshTokenEntry, to_text({std::string(token), std::string(origin)}));
  if (r) {
    log::info(kTarget, "account refresh token persisted to secure storage");
  } else {
    log::warn(kTarget, "refresh token could not be persisted to secure storage; session continues in memory",
              {{"error", r.error().display()}});
  }
  return r;
}

// Succeeds when no token was stored, so it can be repeated.
Result<void> delete_refresh_token(SecretsStore& store) {
  auto r = store.delete_secret(kRefreshTokenEntry);
  if (r) {
    log::debug(kTarget, "account refresh token removed from secure storage");
  } else {
    log::warn(kTarget, "refresh token could not be removed from secure storage", {{"error", r.error().display()}});
  }
  return r;
}

Result<void> delete_glimmerhold_session(SecretsStore& store) {
  auto r = store.delete_secret(kGlimmerholdSessionEntry);
  if (r) {
    log::debug(kTarget, "Glimmerhold scoped session removed from secure storage");
  } else {
    log::warn(kTarget, "Glimmerhold scoped session could not be removed from secure storage",
              {{"error", r.error().display()}});
  }
  return r;
}

void try_store_refresh_token(SecretsStore& store, std::string_view token, std::string_view origin) {
  (void)store_refresh_token(store, token, origin);
}

// The cast to void is needed because the called function is [[nodiscard]]; the outcome has already
// been logged there.
void try_delete_refresh_token(SecretsStore& store) { (void)delete_refresh_token(store); }

void try_delete_glimmerhold_session(SecretsStore& store) { (void)delete_glimmerhold_session(store); }

}  // namespace tessellane::auth
