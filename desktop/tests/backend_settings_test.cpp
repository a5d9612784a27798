// Start-up origin resolution (the backend's and the updates') and the stored
// backend settings file.
#include "backend_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "log.hpp"
#include "test_dir.hpp"

namespace tessellane::app {
namespace {

using tessellane::testing::read_file;
using tessellane::testing::TempDir;

// Passed to the resolver as its last resort; a row that expects it shows that neither the
// environment nor the file supplied a usable origin.
constexpr std::string_view kBuiltin = "https://app.tessellane.io";

// The stream is a temporary, closed at the end of the statement, so the content is on file before
// the next call reads it. The parent folder must exist already, as a stream creates none.
void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Checks the order environment, stored file, built-in origin. A warning belongs to a value that
// could be read but was refused; blank or non-UTF-8 environment text, broken JSON and a missing
// serverUrl are passed over without one.
TEST(BackendOrigin, ResolutionOrderAndWarnings) {
  TempDir dir;
  const auto file = dir.path() / "backend-settings.json";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string expected;
    std::vector<std::string> warns;  // parts of the WARN lines, in order
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::string(kBuiltin), {}},
      {"environment wins over the file",
       "  HTTPS://Env.Example.com:443/ ",
       R"({"serverUrl":"https://file.example.com"})",
       "https://env.example.com",
       {}},
      {"blank environment is unset",
       " \t ",
       R"({"serverUrl":"https://file.example.com","other":1})",
       "https://file.example.com",
       {}},
      {"invalid environment warns, file used",
       "http://example.com",
       R"({"serverUrl":"http://localhost:8080"})",
       "http://localhost:8080",
       {"ignoring invalid backend server URL error=Backend URL must use HTTPS outside this computer."}},
      {"non-UTF-8 environment is unset",
       std::string("\xff\xfe"),
       R"({"serverUrl":"https://file.example.com"})",
       "https://file.example.com",
       {}},
      {"invalid stored value warns",
       std::nullopt,
       R"({"serverUrl":"https://x.example.com/path"})",
       std::string(kBuiltin),
       {"ignoring invalid persisted backend URL path=" + file.string() +
        " error=Backend URL must be a root server origin."}},
      {"unparsable file is silent", std::nullopt, "{\"serverUrl\":", std::string(kBuiltin), {}},
      {"file without serverUrl is silent",
       std::nullopt,
       R"({"server":"https://x.example.com"})",
       std::string(kBuiltin),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, so the file of the row before must go first; otherwise a row
    // without a file would read it. Removing a file that does not exist is no error.
    std::filesystem::remove(file);
    if (c.file) write(file, *c.file);
    // A new capture for each row keeps the warnings of earlier rows out of the count below.
    log::Capture capture;
    // Views the string inside c.env, which outlives the call. An empty optional means the variable
    // is unset, which differs from a blank value.
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    EXPECT_EQ(resolve_backend_origin(env, dir.path(), kBuiltin), c.expected);
    const auto records = capture.records();
    // An empty warns list thus demands silence, and equal sizes keep c.warns[i] within range in
    // the loop.
    ASSERT_EQ(records.size(), c.warns.size()) << capture.text();
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, log::Level::Warn);
      EXPECT_EQ(records[i].target, "tessellane_link_desktop");
      EXPECT_NE(capture.text().find(c.warns[i]), std::string::npos) << capture.text();
    }
  }
}

// The update origin of a run follows the backend address's rules: https
// anywhere, plain http only on this computer, an origin and nothing more.
TEST(UpdateOrigin, EnvironmentValueOrTheBuiltInOne) {
  constexpr std::string_view builtin = "https://updates.tessellane.io";
  struct Case {
    std::optional<std::string> env;
    std::string expected;
    std::string warn;  // part of the one WARN line, if any
  } cases[] = {
      {std::nullopt, std::string(builtin), ""},
      {" \t ", std::string(builtin), ""},
      {" HTTPS://Updates.Example.com:443/ ", "https://updates.example.com", ""},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123", ""},
      {"http://LOCALHOST:9", "http://localhost:9", ""},
      {"http://[::1]:9", "http://[::1]:9", ""},
      {"http://updates.example.com", std::string(builtin),
       "ignoring invalid update URL error=Update URL must use HTTPS outside this computer."},
      {"http://127.0.0.2:8123", std::string(builtin), "Update URL must use HTTPS outside this computer."},
      {"https://updates.example.com/desktop/updater.json", std::string(builtin),
       "Update URL must be a root server origin."},
      {"ftp://127.0.0.1", std::string(builtin), "Unsupported update URL scheme 'ftp'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    log::Capture capture;
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    // No folder is passed, unlike for the backend origin: there is no stored file between the
    // environment and the built-in value.
    EXPECT_EQ(resolve_update_origin(env, builtin), c.expected);
    ASSERT_EQ(capture.records().size(), c.warn.empty() ? 0u : 1u) << capture.text();
    if (!c.warn.empty()) {
      EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
      EXPECT_NE(capture.text().find(c.warn), std::string::npos) << capture.text();
    }
  }
}

TEST(BackendSettingsFile, WritesOriginBytesAtomically) {
  TempDir dir;
  // Neither "deep" nor "state" exists yet, so the writer has to create both levels.
  const auto state = dir.path() / "deep" / "state";
  auto saved = write_persisted_backend_server_url(" https://Files.Example.com:8443/ ", state);
  ASSERT_TRUE(saved) << saved.error();
  // The returned value is the normalised origin, the same text that goes into the file. Port 8443
  // stays because it is not the default for https.
  EXPECT_EQ(*saved, "https://files.example.com:8443");
  const auto file = state / "backend-settings.json";
  // Compared as exact bytes: two spaces of indentation and no newline at the end.
  EXPECT_EQ(read_file(file), "{\n  \"serverUrl\": \"https://files.example.com:8443\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A refused input leaves the file byte for byte as it was, and no temporary file.
  for (std::string bad :
       {"", "http://example.com", "https://user@x.example.com", "ftp://x", "https://x.example.com/?"}) {
    // The inputs are refused for different reasons: empty, plain http to another computer, a user
    // name, a foreign scheme, and a query mark even with nothing after it.
    auto r = write_persisted_backend_server_url(bad, state);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(read_file(file), "{\n  \"serverUrl\": \"https://files.example.com:8443\"\n}");
  EXPECT_EQ(write_persisted_backend_server_url("", state).error(), "Backend URL is required.");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(state)) ++entries;
  // The settings file alone; a temporary file left behind in the folder would make it 2.
  EXPECT_EQ(entries, 1);

  // What was written is what the next start resolves to.
  EXPECT_EQ(resolve_backend_origin(std::nullopt, state, kBuiltin), "https://files.example.com:8443");
}

// A regular file stands where a parent folder is needed, so creating "blocker/state" fails
// whatever rights the test runs with, which a folder without write permission would not ensure for
// root.
TEST(BackendSettingsFile, FolderThatCannotBeMadeIsReported) {
  TempDir dir;
  write(dir.path() / "blocker", "a file where the folder should be");
  auto r = write_persisted_backend_server_url("https://x.example.com", dir.path() / "blocker" / "state");
  // error() may be read only when there is no value, so this has to stop the test first.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Create backend settings directory failed: ")) << r.error();
}

}  // namespace
}  // namespace tessellane::app
