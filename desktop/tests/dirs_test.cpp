// State and log directory resolution under controlled environments.
#include "dirs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "test_dir.hpp"

namespace tessellane::app {
namespace {

using tessellane::testing::TempDir;

// An environment made of a map and an optional user-database home.
struct FakeEnv {
  // A name missing from the map reads as unset, while a name mapped to "" reads as set but empty;
  // the tables below use both.
  std::map<std::string, std::string> vars;
  std::optional<std::string> passwd;

  // Both callbacks capture `this`, so the FakeEnv must outlive the DirEnv and each call made
  // through it.
  DirEnv env() const {
    return DirEnv{[this](const char* n) -> std::optional<std::string> {
                    const auto it = vars.find(n);
                    if (it == vars.end()) return std::nullopt;
                    return it->second;
                  },
                  [this] { return passwd; }};
  }
};

TEST(DesktopDirs, StateDirectoryByEnvironment) {
  // The paths below are only names: the test makes none of these folders itself, so the
  // is_directory checks rely on the calls. The cases share one TempDir, so later ones that resolve
  // to the same folder find it already there.
  TempDir tmp;
  const std::string home = (tmp.path() / "home").string();
  const std::string xdg = (tmp.path() / "xdg").string();
  const std::string pw = (tmp.path() / "pw").string();
  const struct {
    const char* name;
    FakeEnv env;
    std::filesystem::path expected;
  } cases[] = {
      {"absolute XDG_DATA_HOME", {{{"HOME", home}, {"XDG_DATA_HOME", xdg}}, pw}, xdg + "/link"},
      {"relative XDG_DATA_HOME ignored",
       {{{"HOME", home}, {"XDG_DATA_HOME", "rel/data"}}, pw},
       home + "/.local/share/link"},
      {"empty XDG_DATA_HOME", {{{"HOME", home}, {"XDG_DATA_HOME", ""}}, pw}, home + "/.local/share/link"},
      {"no XDG_DATA_HOME", {{{"HOME", home}}, pw}, home + "/.local/share/link"},
      {"empty HOME uses the user database", {{{"HOME", ""}}, pw}, pw + "/.local/share/link"},
      {"unset HOME uses the user database", {{}, pw}, pw + "/.local/share/link"},
  };
  for (const auto& c : cases) {
    const DirEnv env = c.env.env();
    EXPECT_EQ(default_state_dir(env), c.expected) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(c.expected)) << c.name;
    EXPECT_EQ(log_directory(env), c.expected / "logs") << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(c.expected / "logs")) << c.name;
    // log_folder returns an optional, and an empty one never equals a path, so this also checks
    // that there is a value. It is asked after log_directory, when the folder exists.
    EXPECT_EQ(log_folder(env), c.expected / "logs") << c.name;
  }
}

TEST(DesktopDirs, WebCacheLivesUnderTheCacheHomeNotTheStateDirectory) {
  TempDir tmp;
  const std::string home = (tmp.path() / "home").string();
  const std::string cache = (tmp.path() / "cache").string();
  const struct {
    const char* name;
    FakeEnv env;
    // nullopt stands for "no cache directory": without a home there is none, even though the last
    // case sets an absolute XDG_CACHE_HOME.
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"absolute XDG_CACHE_HOME", {{{"HOME", home}, {"XDG_CACHE_HOME", cache}}, std::nullopt}, cache + "/link/webview"},
      {"relative XDG_CACHE_HOME ignored",
       {{{"HOME", home}, {"XDG_CACHE_HOME", "rel"}}, std::nullopt},
       home + "/.cache/link/webview"},
      {"no XDG_CACHE_HOME", {{{"HOME", home}}, std::nullopt}, home + "/.cache/link/webview"},
      {"no home at all", {{{"XDG_CACHE_HOME", cache}}, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = web_cache_directory(c.env.env());
    EXPECT_EQ(got, c.expected) << c.name;
    // The case without a home yields no path, so there is nothing to dereference or look up.
    if (got) {
      EXPECT_TRUE(std::filesystem::is_directory(*got)) << c.name;
    }
  }
}

TEST(DesktopDirs, RepeatedCallsLeaveAnExistingDirectoryAlone) {
  TempDir tmp;
  FakeEnv fake{{{"HOME", tmp.path().string()}}, std::nullopt};
  const auto first = default_state_dir(fake.env());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the second call looks at the folder.
  std::ofstream(first / "state.db") << "data";
  EXPECT_EQ(default_state_dir(fake.env()), first);
  EXPECT_EQ(tessellane::testing::read_file(first / "state.db"), "data");
}

TEST(DesktopDirs, CreationFailureStillReturnsThePath) {
  TempDir tmp;
  // A regular file in the place of a parent folder makes creation fail for any user, root
  // included, which a folder with its write permission removed would not.
  std::ofstream(tmp.path() / "blocked") << "a file where a folder should be";
  FakeEnv fake{{{"HOME", tmp.path().string()}, {"XDG_DATA_HOME", (tmp.path() / "blocked").string()}}, std::nullopt};
  // Nothing can exist below "blocked", so both calls must return the path they resolved without
  // having made it; the log path is built on the state path all the same.
  EXPECT_EQ(default_state_dir(fake.env()), tmp.path() / "blocked" / "link");
  EXPECT_EQ(log_directory(fake.env()), tmp.path() / "blocked" / "link" / "logs");
}

TEST(DesktopDirs, WithoutAHomeEverythingIsRelativeToTheWorkingDirectory) {
  TempDir tmp;
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end. The checks in between are EXPECT, not ASSERT: an early return would leave the later tests
  // in this folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // An absolute XDG_DATA_HOME alone does not count: with neither HOME nor a user-database home the
  // state directory is ".", and the "xdg" folder must not appear.
  FakeEnv fake{{{"XDG_DATA_HOME", (tmp.path() / "xdg").string()}}, std::nullopt};
  EXPECT_EQ(default_state_dir(fake.env()), ".");
  EXPECT_EQ(log_directory(fake.env()), std::filesystem::path(".") / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "logs"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "xdg"));
  // log_folder gives nothing here although log_directory has just made ./logs: the fallback to the
  // working directory is not reported as a log folder.
  EXPECT_EQ(log_folder(fake.env()), std::nullopt);
  std::filesystem::current_path(old);
}

TEST(DesktopDirs, CurrentLogPathNamesTodaysFileWhichExists) {
  TempDir tmp;
  FakeEnv fake{{{"HOME", tmp.path().string()}}, std::nullopt};
  // A fixed instant keeps the day at the end of the expected file name independent of when the
  // test runs.
  const auto now = *util::parse_rfc3339("2026-12-15T08:00:00Z");
  const auto expected = tmp.path() / ".local/share/link/logs/tessellane-link.log.2026-12-15";

  // Before logging is set up: the same file as afterwards.
  EXPECT_EQ(current_log_path(fake.env(), now), expected);
  // Asking for the path is enough to create the file; nothing has been logged yet.
  EXPECT_TRUE(std::filesystem::is_regular_file(expected));

  // Content written now shows whether the later call opens the existing file without emptying it.
  std::ofstream(expected, std::ios::app) << "a line\n";
  // The recorded path ends in the bare prefix; current_log_path adds the dot and the day. The
  // recording is not tied to any object here, so the check made before it has to stay before it.
  record_log_path(tmp.path() / ".local/share/link/logs" / kLogFilePrefix);
  record_log_path(tmp.path() / "elsewhere" / kLogFilePrefix);  // ignored: recorded once
  EXPECT_EQ(current_log_path(fake.env(), now), expected);
  EXPECT_EQ(tessellane::testing::read_file(expected), "a line\n");  // not truncated
}

// The permission bits of `p` in octal, as `ls` and `chmod` speak of them.
std::string mode_of(const std::filesystem::path& p) {
  // The mask also keeps the set-id and sticky bits, so a folder with one of those would not read
  // as "700". The cast is needed because perms is a scoped enum, which fmt does not format as a
  // number.
  return fmt::format("{:o}",
                     static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask));
}

// Another user of the computer must not read the state, the logs or the web
// view's storage: the folders are the owner's alone whether this run makes
// them or an earlier build left them open.
TEST(DesktopDirs, StateLogAndWebFoldersAreTheOwnersAlone) {
  using std::filesystem::perms;
  for (const bool left_open : {false, true}) {
    SCOPED_TRACE(left_open ? "left open by an earlier run" : "made by this run");
    TempDir tmp;
    const auto data = tmp.path() / "data";
    const auto cache = tmp.path() / "cache";
    FakeEnv fake{{{"HOME", tmp.path().string()}, {"XDG_DATA_HOME", data.string()}, {"XDG_CACHE_HOME", cache.string()}},
                 std::nullopt};
    // With this umask a plainly made folder gets 0777 & ~022 = 0755, so a mode of 700 must come
    // from the code under test and not from a strict umask of the account. The umask is
    // process-wide, hence the restore after the calls.
    const auto old_umask = ::umask(022);
    if (left_open) {
      for (const auto& d : {data / "link/logs", data / "link/webview", cache / "link/webview"}) {
        std::filesystem::create_directories(d);
      }
      // The modes are set explicitly, the "link" parents included, so that each folder starts at
      // 755.
      for (const auto& d :
           {data / "link", data / "link/logs", data / "link/webview", cache / "link", cache / "link/webview"}) {
        std::filesystem::permissions(
            d, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
      }
    }

    EXPECT_EQ(default_state_dir(fake.env()), data / "link");
    EXPECT_EQ(log_directory(fake.env()), data / "link/logs");
    EXPECT_EQ(log_folder(fake.env()), data / "link/logs");
    EXPECT_EQ(web_data_directory(fake.env()), data / "link/webview");
    EXPECT_EQ(web_cache_directory(fake.env()), cache / "link/webview");
    ::umask(old_umask);

    // The "link" folder under the cache is returned by none of the calls; it is only the parent of
    // the web cache, and must be closed as well.
    for (const auto& d :
         {data / "link", data / "link/logs", data / "link/webview", cache / "link", cache / "link/webview"}) {
      EXPECT_EQ(mode_of(d), "700") << d;
    }
    // The user's own folders above ours keep their modes.
    EXPECT_EQ(mode_of(data), "755");
  }
}

}  // namespace
}  // namespace tessellane::app
