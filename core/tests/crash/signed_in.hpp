// What the crash matrix and the fault soak share: a client signed in to the
// development backend as the demo user, a temporary folder for the run, and
// the checks made on what a run left behind (bytes under final names, no
// secret in the logs or error texts).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/client.hpp"
#include "api_client/fixture.hpp"
#include "crash/file_checks.hpp"
#include "state/records.hpp"
#include "state/sqlite_store.hpp"

namespace tessellane::crash::test {

class SignedInTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure() && !dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  static api::test::DevBackend& backend() { return api::test::DevBackend::instance(); }

  // A fresh folder under $TMPDIR (or /tmp) named `prefix` and six random
  // characters; kept after a failing test for a look inside.
  void make_run_dir(std::string_view prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  // Signs the client in as the demo user; its tokens renew themselves.
  void sign_in() {
    api_.emplace(api::ApiClient::create(loop_.io(), backend().origin()).value());
    auto s = loop_.run(api_->login("demo@tessellane.test", "demo-password"));
    ASSERT_TRUE(s) << s.error().display();
    loop_.run(api_->set_user_tokens(*s->access_token, *s->refresh_token));
  }

  // The SHA-256 of every file of room-aurora by name, the uploads' folder included.
  std::map<std::string, std::string> room_digests() {
    std::map<std::string, std::string> out;
    for (std::uint32_t page = 1;; ++page) {
      auto l = loop_.run(api_->list_files("room-aurora", std::nullopt, std::nullopt, page, 500));
      EXPECT_TRUE(l) << l.error().display();
      if (!l) return out;
      for (const auto& f : l->files) out[f.original_name] = f.sha256.value_or("");
      if (l->files.size() < 500) return out;
    }
  }

  // Every file below `folder` under a final name (not a partial, a range
  // manifest or a temporary) is a room file with the room's bytes. Files
  // directly in `skip_top` (the run's own sources) are passed over.
  static void expect_final_files_match(const std::filesystem::path& folder,
                                       const std::map<std::string, std::string>& digests,
                                       const std::filesystem::path& skip_top = {}) {
    if (!std::filesystem::exists(folder)) return;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file() || (!skip_top.empty() && e.path().parent_path() == skip_top)) continue;
      std::string name = e.path().filename().string();
      if (name.ends_with(".part") || name.ends_with(".ranges.json") || name.ends_with(".tmp") ||
          name.ends_with(".part.validator"))
        continue;
      ASSERT_TRUE(digests.contains(name)) << "unexpected file " << e.path();
      EXPECT_EQ(sha_hex(read_all(e.path())), digests.at(name)) << e.path() << " has wrong bytes";
    }
  }

  struct Ended {
    int completed = 0, failed = 0;
  };
  // Every record has ended: completed with verified bytes (on disk for a
  // download, in the room for an upload, whose source digests `uploads`
  // holds by name) or failed with an error text. Counts them into `n`.
  static void expect_ended_verified_or_failed(const std::vector<state::TransferRecord>& records,
                                              const std::map<std::string, std::string>& digests,
                                              const std::map<std::string, std::string>& uploads, Ended& n) {
    for (const auto& r : records) {
      SCOPED_TRACE(r.file_name);
      if (r.state == state::PersistedTransferState::Completed) {
        ++n.completed;
        ASSERT_TRUE(digests.contains(r.file_name)) << "completed transfer not in the room";
        if (r.kind == state::TransferKind::Download) {
          ASSERT_TRUE(std::filesystem::exists(r.local_path)) << r.local_path;
          EXPECT_EQ(sha_hex(read_all(r.local_path)), digests.at(r.file_name));
        } else {
          ASSERT_TRUE(uploads.contains(r.file_name));
          EXPECT_EQ(digests.at(r.file_name), uploads.at(r.file_name));
        }
      } else {
        ++n.failed;
        EXPECT_EQ(r.state, state::PersistedTransferState::Failed) << "transfer left " << state::to_string(r.state);
        EXPECT_TRUE(r.error && !r.error->empty()) << "failed without an error text";
        if (r.error) std::printf("    failed %s: %s\n", r.file_name.c_str(), r.error->c_str());
      }
    }
  }

  // The error texts a store holds: each transfer's last error and its error history.
  static std::string error_texts(const state::SqliteStateStore& store) {
    std::string out;
    const auto records = store.list_transfers().value();
    for (const auto& r : records) {
      out += r.error.value_or("");
      const auto errors = store.errors_for_transfer(r.id).value();
      for (const auto& e : errors) out += e.message;
    }
    return out;
  }

  struct SecretCount {
    std::size_t looked_for = 0, found = 0;
  };
  // Fails for each token, password or address signature the backend handed
  // out (and the demo password) that shows in `haystack`.
  static SecretCount expect_no_secret_in(const std::string& haystack) {
    auto secrets = backend().control("GET", "/secrets")["secrets"].get<std::vector<std::string>>();
    secrets.push_back("demo-password");
    SecretCount n{secrets.size(), 0};
    for (const auto& s : secrets) {
      if (haystack.find(s) == std::string::npos) continue;
      ++n.found;
      ADD_FAILURE() << "secret in a log or an error text: " << s;
    }
    return n;
  }

  api::test::Loop loop_;
  std::optional<api::ApiClient> api_;
  std::filesystem::path dir_;
};

}  // namespace tessellane::crash::test
