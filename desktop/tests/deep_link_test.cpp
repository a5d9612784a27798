// Deep-link parsing, redaction of refused links and second-start handling.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "deep_link/dispatch.hpp"
#include "deep_link/parse.hpp"

namespace {

using namespace tessellane::deep_link;
using nlohmann::json;

// Parses and returns the intent's JSON, or "error: <reason>".
std::string outcome(std::string_view link) {
  auto r = parse_deep_link(link);
  return r ? to_json_text(*r) : "error: " + r.error();
}

// ASSERT macros need a void function, so a refused link is recorded with EXPECT and null JSON
// comes back. Indexing that null gives null again, so the caller's comparison fails instead of
// throwing.
json intent_json(std::string_view link) {
  auto r = parse_deep_link(link);
  EXPECT_TRUE(r.has_value()) << link << ": " << (r ? "" : r.error());
  return r ? json::parse(to_json_text(*r)) : json();
}

// The scheme and the action match in any case, with zero to three slashes, and path and fragment
// are ignored. Errors quote the action as written, still percent-encoded, but the scheme in lower
// case. Under "open" the action comes from the query: its key is case-sensitive, the first one
// wins, and "open" itself is not accepted there.
TEST(DeepLinkParse, ActionsAndReasonsInOrder) {
  struct Case {
    std::string link;
    std::string action_or_error;
  };
  const std::vector<Case> cases = {
      {"tessellane://login", "login"},
      {"tessellane:login", "login"},
      {"tessellane:/login", "login"},
      {"tessellane:///login", "login"},
      {"tessellane://LOGIN", "login"},
      {"TESSELLANE://login", "login"},
      {"tessellane://room/extra/parts#frag", "room"},
      {"tessellane://OPEN?action=Review", "review"},
      {"tessellane://Open?action=room&action=login", "room"},
      {"tessellane:download", "download"},
      {"tessellane://", "error: missing action in deep link"},
      {"tessellane:", "error: missing action in deep link"},
      {"tessellane://Bogus", "error: unknown action 'Bogus'"},
      {"tessellane://open", "error: missing action query parameter"},
      {"tessellane://open?action=open", "error: unknown action 'open'"},
      {"tessellane://open?Action=room", "error: missing action query parameter"},
      {"other:login", "error: unsupported scheme 'other'"},
      {"HTTPS://example.com/login", "error: unsupported scheme 'https'"},
      {"login", "error: invalid deep link URL: relative URL without a base"},
      {"", "error: invalid deep link URL: relative URL without a base"},
      {"tessellane://r%C3%B6om", "error: unknown action 'r%C3%B6om'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = parse_deep_link(c.link);
    if (c.action_or_error.starts_with("error: ")) {
      // This has to stop the test, because error() may be read only from a failed result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ("error: " + r.error(), c.action_or_error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(action_name(r->action), c.action_or_error);
    }
  }
}

TEST(DeepLinkParse, JsonCarriesEveryKeyInOrder) {
  // The comparison is on text because parsing into json would sort the keys and lose their order.
  // Surrounding whitespace is gone from rawUrl while the upper-case scheme stays, and absent
  // values are written as null, except mediaIds, which is an empty array.
  EXPECT_EQ(outcome(" \t\nTESSELLANE://room\r\n"),
            R"({"action":"room","slug":null,"subroom":null,"token":null,"server":null,"launchToken":null,)"
            R"("mediaIds":[],"rawUrl":"TESSELLANE://room"})");
  // launch_token and launchToken fill one field and the later one wins, so "a" gives way to "b".
  // The server value is decoded, while rawUrl keeps the link as written, token values included:
  // redaction applies to refused links.
  EXPECT_EQ(
      outcome("tessellane://download?launch_token=a&server=http%3A%2F%2Fx&launchToken=b&subroom=s&token=t"),
      R"({"action":"download","slug":null,"subroom":"s","token":"t","server":"http://x","launchToken":"b",)"
      R"("mediaIds":[],"rawUrl":"tessellane://download?launch_token=a&server=http%3A%2F%2Fx&launchToken=b&subroom=s&token=t"})");
}

TEST(DeepLinkParse, QueryPairs) {
  // A repeated slug takes its last value, unlike a repeated action under "open", where the first
  // counts.
  EXPECT_EQ(intent_json("tessellane://room?slug=a&slug=b")["slug"], "b");
  // A key that is present without a value gives an empty string, which stays distinct from the
  // null of an absent key.
  EXPECT_EQ(intent_json("tessellane://room?slug=")["slug"], "");
  EXPECT_EQ(intent_json("tessellane://room?slug")["slug"], "");
  EXPECT_EQ(intent_json("tessellane://room?slug=a+b%21")["slug"], "a b!");
  // Lists add up over both spellings of the key. "a, b,,c" splits into a, b and c, trimmed and
  // without the empty item; then d and a second a follow, since duplicates are kept.
  EXPECT_EQ(intent_json("tessellane://download?mediaIds=a,%20b,,c&media_ids=d&mediaIds=a")["mediaIds"],
            json({"a", "b", "c", "d", "a"}));
  // Keys in another case are ignored, and an action in the query has no effect when the link
  // already names one.
  auto ignored = intent_json("tessellane://room?Slug=x&MEDIAIDS=1&action=login");
  EXPECT_TRUE(ignored["slug"].is_null());
  EXPECT_EQ(ignored["mediaIds"], json::array());
  EXPECT_EQ(ignored["action"], "room");
}

TEST(DeepLinkParse, LimitsAtTheirEdges) {
  auto ids = [](std::size_t n, std::size_t per_pair) {
    // This prefix is 22 characters long, which is why the bogus-action case below cuts with
    // substr(22) to reuse the query alone. Each pair ends in "&", so the links also end in an
    // empty pair, which must not count as an id.
    std::string link = "tessellane://download?";
    for (std::size_t i = 0; i < n; i += per_pair) {
      link += "mediaIds=";
      for (std::size_t j = i; j < std::min(n, i + per_pair); ++j) link += (j == i ? "" : ",") + std::to_string(j);
      link += "&";
    }
    return link;
  };
  EXPECT_EQ(intent_json(ids(10'000, 10'000))["mediaIds"].size(), 10'000u);
  EXPECT_EQ(outcome(ids(10'001, 10'001)), "error: deep link exceeds 10000 media ids");
  // Seven ids to a pair makes 1429 pairs, the last with five. None is near the limit alone, so the
  // count has to run across pairs.
  EXPECT_EQ(outcome(ids(10'001, 7)), "error: deep link exceeds 10000 media ids");
  // The query is read only once the action is known.
  EXPECT_EQ(outcome("tessellane://bogus?" + ids(20'000, 100).substr(22)), "error: unknown action 'bogus'");

  const std::string at(8'192, 't'), over(8'193, 't');
  EXPECT_TRUE(parse_deep_link("tessellane://download?launchToken=" + at).has_value());
  EXPECT_EQ(outcome("tessellane://download?launch_token=" + over), "error: deep link token is too large");
  EXPECT_EQ(outcome("tessellane://login?token=" + over), "error: deep link token is too large");
  // The limit applies to the value that is kept: the oversized token is replaced by "short" before
  // its size matters.
  EXPECT_TRUE(parse_deep_link("tessellane://login?token=" + over + "&token=short").has_value());

  std::string big = "tessellane://room?slug=";
  // The prefix is 23 bytes, and the filler brings the link to exactly kMaxLinkBytes. The
  // whitespace added in the next check goes beyond that and is still accepted, so the size is
  // measured after trimming; one more "a" is refused.
  big += std::string(kMaxLinkBytes - big.size(), 'a');
  EXPECT_TRUE(parse_deep_link("  \n" + big + "\t ").has_value());
  EXPECT_EQ(outcome(big + "a"), "error: deep link is too large");
}

// Secret keys are matched here in any case and in either spelling, more widely than the parser
// reads them, so a mistyped key does not expose its value. Rewriting the query encodes it afresh:
// "%20" becomes "+", and an empty query loses its "?". "tok" is not a secret key and stays. Text
// that is no URL has no query to pick apart and is replaced whole.
TEST(DeepLinkRedaction, SecretValuesReplacedAnyCase) {
  struct Case {
    std::string link;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"tessellane://bogus?a=1&token=abc&b=x%20y", "tessellane://bogus?a=1&token=redacted&b=x+y"},
      {"tessellane://bogus?PASSWORD=p&LaunchToken=l&launch_TOKEN=m",
       "tessellane://bogus?PASSWORD=redacted&LaunchToken=redacted&launch_TOKEN=redacted"},
      {"tessellane://bogus?", "tessellane://bogus"},
      {"tessellane://bogus?tok=1#frag", "tessellane://bogus?tok=1#frag"},
      {"not a link", "redacted invalid link"},
      {"other://x?token=t", "other://x?token=redacted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(redacted_raw_url(c.link), c.raw);
  }
}

// Stands in for the window side and keeps what it is told, in order. Payloads are parsed on
// arrival, so malformed JSON throws and fails the test at the emit itself.
struct RecordingSink : LinkSink {
  int focused = 0;
  std::vector<std::pair<std::string, json>> events;
  void focus_main_window() override { ++focused; }
  void emit(std::string_view event, std::string payload) override {
    events.emplace_back(std::string(event), json::parse(payload));
  }
};

TEST(DeepLinkDispatch, OpenAndErrorEvents) {
  RecordingSink sink;
  std::string huge = "tessellane://room?token=secret&slug=" + std::string(kMaxLinkBytes, 's');
  // A refused link in the middle must not stop the ones after it, and the whole batch brings the
  // window forward once, not once a link.
  dispatch_urls(sink, {"tessellane://login", "tessellane://bogus?token=secret&x=1", huge});
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.focused, 1);
  EXPECT_EQ(sink.events[0].first, "deep-link-open");
  EXPECT_EQ(sink.events[0].second["action"], "login");
  EXPECT_EQ(sink.events[1].first, "deep-link-error");
  EXPECT_EQ(sink.events[1].second,
            json({{"rawUrl", "tessellane://bogus?token=redacted&x=1"}, {"reason", "unknown action 'bogus'"}}));
  EXPECT_EQ(sink.events[2].second["reason"], "deep link is too large");
  // "secret" has 6 characters and "redacted" has 8, so the text grows by two. A link refused for
  // its size is still redacted and reported at full length.
  EXPECT_EQ(sink.events[2].second["rawUrl"].get<std::string>().size(), huge.size() - 6 + 8);
}

TEST(DeepLinkDispatch, NewUrlEventPayloads) {
  RecordingSink sink;
  handle_open_url_event(sink, R"(["tessellane://room?slug=a","tessellane://login"])");
  EXPECT_EQ(sink.events.size(), 2u);
  // The payload has to be a JSON array of URL strings. An object, a bare string, a number in the
  // list, a string that is no URL, cut-off JSON and empty text each pass without an event, not
  // even an error event.
  for (std::string bad : {"{}", "\"tessellane://login\"", "[1]", R"(["not a url"])", "[", ""}) {
    RecordingSink quiet;
    handle_open_url_event(quiet, bad);
    EXPECT_TRUE(quiet.events.empty()) << bad;
  }
}

// A link as the first argument is recognised in any case, but after another argument only the
// lower-case scheme is, as the last row shows. "Tessellane-link" has no colon after the scheme and
// is not a link.
TEST(DeepLinkSecondStart, EachLinkDeliveredOnce) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> events;  // event names in order
  };
  const std::vector<Case> cases = {
      {{"prog"}, {}},
      {{"prog", "tessellane://login"}, {"deep-link-open"}},
      {{"prog", "TESSELLANE://login"}, {"deep-link-open"}},
      {{"prog", "--flag", "tessellane://login"}, {"deep-link-open"}},
      {{"prog", "tessellane://login", "tessellane://room"}, {"deep-link-open", "deep-link-open"}},
      {{"prog", "tessellane://bogus"}, {"deep-link-error"}},
      {{"prog", "Tessellane-link"}, {}},
      {{"prog", "--flag", "TESSELLANE://login"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RecordingSink sink;
    handle_second_instance(sink, c.args);
    // The window comes forward even when no link was passed. The count is left open because
    // handling links may focus it again.
    EXPECT_GE(sink.focused, 1);
    std::vector<std::string> names;
    for (const auto& e : sink.events) names.push_back(e.first);
    EXPECT_EQ(names, c.events);
  }
  RecordingSink sink;
  handle_second_instance(sink, {"prog", "tessellane://login", "tessellane://room"});
  // Events follow the order of the arguments, so the second one carries the second link.
  EXPECT_EQ(sink.events[1].second["action"], "room");
}

}  // namespace

#include <fstream>
#include <sstream>

#include "deep_link/register.hpp"
#include "test_dir.hpp"

namespace {

TEST(DeepLinkRegistration, EntryServiceAndXdgMimeByArgumentVector) {
  tessellane::testing::TempDir dir;
  std::vector<std::vector<std::string>> runs;
  SchemeRegistration r;
  // The space in the folder name forces the Exec paths to be quoted, which the checks below depend
  // on.
  std::filesystem::create_directories(dir.path() / "Tessellane Link");
  r.executable = dir.path() / "Tessellane Link" / "tessellane-link";
  // The file has to exist, since registration refuses a path that names none. The temporary stream
  // closes at the end of the statement.
  std::ofstream(r.executable) << "program";
  r.data_dir = dir.path() / "share";
  r.app_id = "app.tessellane.glimmerhold";
  r.stale_entries = {"app.tessellane.glimmerhold-handler.desktop"};
  std::filesystem::create_directories(r.data_dir / "applications");
  std::ofstream(r.data_dir / "applications" / "app.tessellane.glimmerhold-handler.desktop") << "[Desktop Entry]\n";
  // Records the command instead of starting it, so the test leaves the user's own default handlers
  // alone. Returning 0 reports success.
  r.run = [&](const std::vector<std::string>& argv) {
    runs.push_back(argv);
    return 0;
  };
  ASSERT_TRUE(register_scheme_handler(r));
  // The entry is named after the application id, as a D-Bus activatable
  // entry must be, and the service file beside it starts the same program.
  EXPECT_EQ(handler_entry_path(r), r.data_dir / "applications" / "app.tessellane.glimmerhold.desktop");
  EXPECT_EQ(service_file_path(r), r.data_dir / "dbus-1" / "services" / "app.tessellane.glimmerhold.service");
  const auto text = tessellane::testing::read_file(handler_entry_path(r));
  const std::string quoted = "\"" + dir.path().string() + "/Tessellane Link/tessellane-link\"";
  // The leading newline keeps "TryExec=" from matching. "%u" stands outside the quotes because
  // field codes are not allowed inside a quoted argument.
  EXPECT_NE(text.find("\nExec=" + quoted + " %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tessellane;\n"), std::string::npos);
  EXPECT_NE(text.find("\nDBusActivatable=true\n"), std::string::npos);
  EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << "the entry stands for the program in the menus too";
  EXPECT_EQ(tessellane::testing::read_file(service_file_path(r)),
            "[D-BUS Service]\nName=app.tessellane.glimmerhold\nExec=" + quoted + " --gapplication-service\n");
  // The entry listed in stale_entries was created above, so its absence shows that registration
  // removed it.
  EXPECT_FALSE(std::filesystem::exists(r.data_dir / "applications" / "app.tessellane.glimmerhold-handler.desktop"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"xdg-mime", "default", "app.tessellane.glimmerhold.desktop",
                                               "x-scheme-handler/tessellane"}));

  // A failing xdg-mime makes the whole registration report failure.
  r.run = [](const std::vector<std::string>&) { return 1; };
  EXPECT_FALSE(register_scheme_handler(r));

  // A program path that names no file (the kernel's "… (deleted)" once the
  // program was replaced) is never written into the entry.
  const auto entry = handler_entry_path(r);
  // Files from the successful run have to go first, or the checks below could not tell whether a
  // refused path was written.
  std::filesystem::remove(entry);
  std::filesystem::remove(service_file_path(r));
  runs.clear();
  r.run = [&](const std::vector<std::string>& argv) {
    runs.push_back(argv);
    return 0;
  };
  // Three paths that must be refused: one with the suffix, a relative one and a directory. The
  // list is built before the loop changes r.executable, so the suffix is added to the original
  // path.
  for (const std::filesystem::path& gone : {std::filesystem::path(r.executable.string() + " (deleted)"),
                                            std::filesystem::path("tessellane-link"), dir.path()}) {
    SCOPED_TRACE(gone.string());
    r.executable = gone;
    EXPECT_FALSE(register_scheme_handler(r));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(std::filesystem::exists(service_file_path(r)));
    EXPECT_TRUE(runs.empty());
  }
  // Bare names are looked up in PATH. The result is the exit status, with -1 set apart for a
  // program that could not be started.
  EXPECT_EQ(run_program({"true"}), 0);
  EXPECT_EQ(run_program({"false"}), 1);
  EXPECT_EQ(run_program({"/no/such/program"}), -1);
}

}  // namespace

#include "deep_link/arguments.hpp"

namespace {

// The program keeps copies of its arguments and leaves nothing of them in
// the block the kernel shows other users as /proc/PID/cmdline.
TEST(DeepLinkArguments, CopiedThenOverwrittenInPlace) {
  const std::string link = "tessellane://download?server=https%3A%2F%2Ff.example&launchToken=secret-launch";
  // One block as the kernel lays out argv: the texts back to back.
  std::string block = std::string("tessellane-link") + '\0' + link + '\0' + "--gapplication-service" + '\0';
  std::vector<char*> argv;
  // Each step jumps past the next NUL to the start of the following text. The block ends in a NUL,
  // so find always succeeds and the last step lands exactly on block.size().
  for (std::size_t at = 0; at < block.size(); at = block.find('\0', at) + 1) argv.push_back(block.data() + at);
  const int argc = static_cast<int>(argv.size());
  // argv[argc] is null, as main receives it.
  argv.push_back(nullptr);

  // The pointers lead into block, so overwriting through them is visible there afterwards.
  auto args = ProgramArguments::take(argc, argv.data());
  EXPECT_EQ(args.values(), (std::vector<std::string>{"tessellane-link", link, "--gapplication-service"}));
  ASSERT_EQ(args.argc(), 3);
  EXPECT_STREQ(args.argv()[1], link.c_str());
  EXPECT_EQ(args.argv()[3], nullptr);
  EXPECT_EQ(block.find("secret"), std::string::npos);
  // The colon matters: the program name also begins with "tessellane" and is meant to remain.
  EXPECT_EQ(block.find("tessellane:"), std::string::npos);
  EXPECT_EQ(block.find("gapplication"), std::string::npos);
  // The name has 15 characters and its NUL makes 16; this stretch is left as it was.
  EXPECT_EQ(block.substr(0, 16), std::string("tessellane-link") + '\0');
  EXPECT_EQ(block.size(), 16 + link.size() + 1 + 23);

  // A moved copy still hands out a vector over its own texts.
  auto moved = std::move(args);
  // Short strings may be stored inside the string object itself, so pointers taken before the move
  // could point into the old object. argv() has to point at the texts the moved object holds now.
  EXPECT_STREQ(moved.argv()[1], link.c_str());
  EXPECT_EQ(moved.values()[2], "--gapplication-service");
}

TEST(DeepLinkArguments, RestartArgumentsDropEveryLink) {
  // Links are dropped wherever they stand: with no slashes, in upper case, or after "--open=". The
  // tab inside "tessel\tlane" does not hide one either, since URL parsers strip tabs. The other
  // arguments keep their order, the program path first.
  const std::vector<std::string> given{
      "/opt/tl/tessellane-link",   "tessellane://download?launchToken=a", "--display=:3",
      "TESSELLANE:review?token=b", "--open=tessel\tlane://room?slug=x",   "notes.txt"};
  EXPECT_EQ(without_links(given), (std::vector<std::string>{"/opt/tl/tessellane-link", "--display=:3", "notes.txt"}));
  EXPECT_EQ(without_links({"tessellane-link"}), (std::vector<std::string>{"tessellane-link"}));
  EXPECT_TRUE(carries_link(" tessellane://login"));
  // Without a colon after the scheme the program's own name is no link; otherwise a restart would
  // lose its first argument.
  EXPECT_FALSE(carries_link("tessellane-link"));
}

}  // namespace
