// Named-secret storage for the sessions that outlive a restart.
//
// SecretsStore is the interface: three blocking operations, callable from
// any thread. SecretServiceStore keeps every entry as a generic password
// under one service name in the desktop's Secret Service (GNOME Keyring,
// KWallet...). Where no Secret Service answers, every operation fails with a
// state error and the caller keeps its session in memory only. Secrets are
// never written anywhere else and never logged.
//
//   auto store = std::make_shared<SecretServiceStore>("io.tessellane.link");
//   if (auto r = store->set_secret("desktop_transfer_refresh_token", token); !r) log(r.error());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tessellane::auth {

inline constexpr std::string_view kSecretsService = "io.tessellane.link";
inline constexpr std::string_view kRefreshTokenEntry = "desktop_transfer_refresh_token";
inline constexpr std::string_view kGlimmerholdSessionEntry = "desktop_transfer_glimmerhold_session";

class SecretsStore {
 public:
  virtual ~SecretsStore() = default;

  // The stored text, none when the entry does not exist.
  [[nodiscard]] virtual Result<std::optional<std::string>> get_secret(std::string_view name) = 0;
  // Stores or replaces. A value with a line feed or carriage return is refused.
  [[nodiscard]] virtual Result<void> set_secret(std::string_view name, std::string_view value) = 0;
  // Removes; an entry that does not exist counts as removed.
  [[nodiscard]] virtual Result<void> delete_secret(std::string_view name) = 0;
};

class SecretServiceStore final : public SecretsStore {
 public:
  explicit SecretServiceStore(std::string service = std::string(kSecretsService));

  Result<std::optional<std::string>> get_secret(std::string_view name) override;
  Result<void> set_secret(std::string_view name, std::string_view value) override;
  Result<void> delete_secret(std::string_view name) override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

// What "desktop_transfer_refresh_token" holds: the account refresh token
// and the origin key ("scheme://host[:port]") of the server that issued it,
// so that a start against another server never sends it there. Stored as
// one line of compact JSON: {"refreshToken":"...","serverOrigin":"..."}.
struct StoredRefreshToken {
  std::string refresh_token;
  std::string server_origin;
  friend bool operator==(const StoredRefreshToken&, const StoredRefreshToken&) = default;
};
std::string to_text(const StoredRefreshToken& stored);
// None for text of any other form, such as a bare token that names no
// server.
std::optional<StoredRefreshToken> read_stored_refresh_token(std::string_view text);

// The writes and deletions of the session flows. Each logs its outcome
// (INFO or DEBUG on success, WARN on failure) and returns it; the try_
// forms drop it: a secret that cannot be stored or removed leaves the
// session working in memory.
[[nodiscard]] Result<void> store_refresh_token(SecretsStore& store, std::string_view token, std::string_view origin);
[[nodiscard]] Result<void> delete_refresh_token(SecretsStore& store);
[[nodiscard]] Result<void> delete_glimmerhold_session(SecretsStore& store);
void try_store_refresh_token(SecretsStore& store, std::string_view token, std::string_view origin);
void try_delete_refresh_token(SecretsStore& store);
void try_delete_glimmerhold_session(SecretsStore& store);

}  // namespace tessellane::auth
