// The page interface's message handling: parsing, admission, routing,
// replies and event delivery scripts.
#include "shell/ipc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app_config.hpp"

namespace tessellane::shell {
namespace {

using nlohmann::json;

TEST(ShellIpcParse, AcceptsOnlyAnObjectWithANameAndObjectArguments) {
  const struct {
    const char* text;
    // For an accepted text error_part is unused; for a refused one it is a piece of the error, not
    // the whole.
    bool ok;
    const char* error_part;
  } cases[] = {
      {R"({"cmd":"queue_status","args":{}})", true, ""},
      {R"({"cmd":"queue_status"})", true, ""},
      {R"({"cmd":"queue_status","args":null})", true, ""},
      {R"({"cmd":"login","args":[1,2]})", false, "invalid arguments for login: expected an object"},
      {R"({"cmd":"login","args":"x"})", false, "invalid arguments for login"},
      {R"({"cmd":7,"args":{}})", false, "cmd must be a string"},
      {R"({"args":{}})", false, "cmd must be a string"},
      {R"({"cmd":""})", false, "bad command name"},
      {R"(["queue_status"])", false, "not an object"},
      {R"("queue_status")", false, "not an object"},
      {"{\"cmd\":\"x\",", false, "not JSON"},
      {"", false, "not JSON"},
      {"{\"cmd\":\"\xff\"}", false, "not JSON"},  // invalid UTF-8
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      // Missing and null arguments both arrive as an object, so code behind the parser need not
      // handle the other forms.
      EXPECT_TRUE(r->args.is_object()) << c.text;
    } else {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
  }
  // Argument values, nested arrays included, come through unchanged.
  auto r = parse_request(R"({"cmd":"pause_transfer","args":{"transferId":"t1","n":[1]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cmd, "pause_transfer");
  EXPECT_EQ(r->args, json({{"transferId", "t1"}, {"n", {1}}}));
}

// Nesting far beyond what any argument record needs is refused before the
// message is parsed into a tree, so that nothing later (copying the
// arguments, writing them out) recurses once per level.
TEST(ShellIpcParse, RefusesMessagesNestedTooDeeply) {
  // Builds a message whose "a" holds `depth` arrays inside each other, for depth + 2 levels in
  // total: the message object, "args", then the arrays.
  const auto nested = [](std::size_t depth) {
    return R"({"cmd":"queue_status","args":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  // The object itself and "args" are two levels: kMaxMessageDepth - 2 more fit.
  const std::size_t room = kMaxMessageDepth - 2;
  EXPECT_TRUE(parse_request(nested(room)));
  EXPECT_TRUE(parse_request(nested(room - 1)));
  // The first depth is one level over the limit and pins the boundary; the second is deep enough
  // that recursing once per level could exhaust the stack.
  for (const std::size_t depth : {room + 1, std::size_t{100000}}) {
    auto r = parse_request(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error(), fmt::format("invalid ipc message: nested deeper than {} levels", kMaxMessageDepth));
  }
  // Objects count as levels just like arrays: here 100000 of them sit inside the message object,
  // around the single value 1.
  std::string objects = R"({"cmd":"queue_status","args":)";
  for (int i = 0; i < 100000; ++i) objects += R"({"k":)";
  objects += "1" + std::string(100000, '}') + "}";
  EXPECT_FALSE(parse_request(objects));
  // Brackets inside texts are not nesting, escaped quotes included.
  const std::string brackets(5000, '[');
  // The text value starts with an escaped quote. A scan that took it for the end of the string
  // would count the 5000 brackets after it as nesting.
  auto text = parse_request(R"({"cmd":"x","args":{"t":"\")" + brackets + R"("}})");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->args["t"], "\"" + brackets);
}

TEST(ShellIpcOrigin, OnlyTheAppsOwnPages) {
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"tessellane-app://localhost/index.html", true},
      {"tessellane-app://localhost/", true},
      {"tessellane-app://localhost", true},
      {"tessellane-app://localhost?x=1", true},
      {"tessellane-app://localhost#x", true},
      {"tessellane-app://localhost.evil.example/", false},
      {"tessellane-app://localhost:8080/", false},
      {"tessellane-app://localhost@evil/", false},
      {"tessellane-app://other/index.html", false},
      {"https://localhost/index.html", false},
      {"http://localhost:5173/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.uri), c.own) << c.uri;
}

TEST(ShellIpcPermissions, WindowPatterns) {
  // '*' stands for any run of characters, also an empty one, '?' for exactly one, and the pattern
  // must cover the whole label. "a*b*c" fits "axxbyyc" with "xx" and "yy" for the stars, but not
  // "axxbyy", which lacks the final c.
  const struct {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},     {"main", "main2", false}, {"main", "mai", false},
      {"*", "anything", true},    {"*", "", true},          {"m?in", "main", true},
      {"m*n", "main", true},      {"m*n", "mains", false},  {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false}, {"", "", true},           {"", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

TEST(ShellIpcPermissions, OnlyTheTwoEventGrantsFromMainOnOwnPages) {
  // These are the grants of the real application config, so adding or removing one there can make
  // this test fail.
  const auto grants = app::build_app_config().grants;
  EXPECT_EQ(admit_plugin_command("plugin:event|listen", "main", true, grants), PluginCommand::EventListen);
  EXPECT_EQ(admit_plugin_command("plugin:event|unlisten", "main", true, grants), PluginCommand::EventUnlisten);

  // Each row breaks one condition: a command without a grant, another window, a page that is not
  // the app's own, or a name that differs by a trailing space or by case. Names are compared
  // exactly.
  const struct {
    const char* cmd;
    const char* window;
    bool own_page;
  } refused[] = {
      {"plugin:event|emit", "main", true},    {"plugin:event|emit_to", "main", true},
      {"plugin:window|close", "main", true},  {"plugin:path|resolve_directory", "main", true},
      {"plugin:updater|check", "main", true}, {"plugin:event|listen", "settings", true},
      {"plugin:event|listen", "main", false}, {"plugin:event|unlisten", "main", false},
      {"plugin:event|listen ", "main", true}, {"plugin:EVENT|listen", "main", true},
  };
  for (const auto& c : refused) {
    auto r = admit_plugin_command(c.cmd, c.window, c.own_page, grants);
    ASSERT_FALSE(r) << c.cmd;
    // The error starts with the command name just as it was sent, trailing space included.
    EXPECT_TRUE(r.error().starts_with(std::string(c.cmd) + " not allowed")) << r.error();
  }
}

// Records calls; answers app commands it knows, optionally from a thread.
class FakeDispatcher : public CommandDispatcher {
 public:
  // Returning true means the command was taken and its reply will be answered, perhaps later;
  // false leaves the answer to the router, which reports the command as not found.
  bool dispatch(std::string_view name, const json& args, const CommandReply& reply) override {
    // Recorded before the name is looked at, so `calls` also shows unknown names that reached the
    // dispatcher.
    calls.emplace_back(std::string(name), args);
    if (name == "queue_status") {
      reply.ok(json{{"jobs", json::array()}});
      return true;
    }
    if (name == "slow") {
      // The thread holds its own copy of the reply, because the reference may be gone once
      // dispatch returns.
      threads.emplace_back([reply] { reply.ok(42); });
      return true;
    }
    if (name == "broken") {
      reply.fail("network error: connection refused");
      return true;
    }
    return false;
  }
  // Destroying a std::thread that is still joinable ends the process, so whatever a test has not
  // joined is joined here.
  ~FakeDispatcher() override {
    for (auto& t : threads) t.join();
  }
  std::vector<std::pair<std::string, json>> calls;
  std::vector<std::thread> threads;
};

struct Answer {
  bool ok;
  std::string text;
  // The name the router gave when it asked for the reply: the command's own, or "ipc" when the
  // message was refused before a command was read from it.
  std::string command;
};

class ShellIpcRouter : public ::testing::Test {
 protected:
  ShellIpcRouter() : router(app::build_app_config().grants, "main", &dispatcher) {}

  // Sends one message from `sender` and returns the answers recorded for it.
  void send(std::string_view text, Sender sender = {"main", "tessellane-app://localhost/index.html"}) {
    // The router calls this factory to get a reply for a command; the reply's callback stores the
    // answer. It can run on a dispatcher thread, hence the lock.
    router.handle(text, sender, [this](const std::string& command) {
      return CommandReply(command, [this, command](bool ok, std::string body) {
        std::lock_guard lock(mu);
        answers.push_back({ok, std::move(body), command});
      });
    });
  }
  // Returns a copy taken under the lock. With no answers it records a failure and returns an empty
  // Answer, so that a failing test does not read past an empty vector.
  Answer last() {
    std::lock_guard lock(mu);
    EXPECT_FALSE(answers.empty());
    return answers.empty() ? Answer{} : answers.back();
  }

  // Declared before the router, which keeps a pointer to it, so it is destroyed after the router.
  // The answers and their mutex go earlier still: a test that sends "slow" must join the threads
  // before it ends.
  FakeDispatcher dispatcher;
  IpcRouter router;
  std::mutex mu;
  std::vector<Answer> answers;
};

TEST_F(ShellIpcRouter, ApplicationCommandsGoToTheDispatcherWithTheirArguments) {
  send(R"({"cmd":"queue_status","args":{"a":1}})");
  ASSERT_EQ(dispatcher.calls.size(), 1u);
  EXPECT_EQ(dispatcher.calls[0].first, "queue_status");
  EXPECT_EQ(dispatcher.calls[0].second, json({{"a", 1}}));
  const Answer a = last();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(json::parse(a.text), json({{"jobs", json::array()}}));
  EXPECT_EQ(a.command, "queue_status");

  send(R"({"cmd":"broken"})");
  EXPECT_FALSE(last().ok);
  EXPECT_EQ(last().text, "network error: connection refused");
}

TEST_F(ShellIpcRouter, AnswerFromAnotherThreadArrivesOnce) {
  send(R"({"cmd":"slow"})");
  for (auto& t : dispatcher.threads) t.join();
  // The joined threads are removed because the dispatcher's destructor joins what is left, and
  // joining a thread twice throws.
  dispatcher.threads.clear();
  std::lock_guard lock(mu);
  // Exactly one answer: the reply handles dropped when dispatch returned must not add an "ended
  // without an answer" while the thread still holds its copy.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].text, "42");
}

TEST_F(ShellIpcRouter, UnknownAndRefusedCommands) {
  // The fake dispatcher returns false for this name, and the router turns that into the "not
  // found" answer.
  send(R"({"cmd":"no_such_command"})");
  EXPECT_EQ(last().text, "Command no_such_command not found");
  EXPECT_FALSE(last().ok);

  send(R"({"cmd":"plugin:event|emit","args":{"event":"x"}})");
  EXPECT_FALSE(last().ok);
  EXPECT_TRUE(last().text.starts_with("plugin:event|emit not allowed")) << last().text;

  send(R"({"cmd":"plugin:app|version"})");
  EXPECT_TRUE(last().text.starts_with("plugin:app|version not allowed"));
  // "plugin:" names never reach the dispatcher; the unknown name did.
  ASSERT_EQ(dispatcher.calls.size(), 1u);
  EXPECT_EQ(dispatcher.calls[0].first, "no_such_command");
}

TEST_F(ShellIpcRouter, DeeplyNestedMessageIsAnsweredAndNeverDispatched) {
  std::string deep = R"({"cmd":"queue_status","args":{"a":)";
  deep += std::string(100000, '[') + std::string(100000, ']') + "}}";
  send(deep);
  EXPECT_FALSE(last().ok);
  EXPECT_NE(last().text.find("nested deeper"), std::string::npos) << last().text;
  // The depth check comes before the command name is read, so the answer is given under the
  // general name "ipc".
  EXPECT_EQ(last().command, "ipc");
  EXPECT_TRUE(dispatcher.calls.empty());
}

TEST_F(ShellIpcRouter, MessagesFromElsewhereAreRefusedBeforeParsing) {
  // The messages themselves are well formed and would be accepted from the main window on the
  // app's own page. Two have the wrong page and the third the wrong window.
  send(R"({"cmd":"queue_status"})", {"main", "https://evil.example/"});
  send(R"({"cmd":"plugin:event|listen","args":{"event":"transfer-progress"}})", {"main", "about:blank"});
  send(R"({"cmd":"queue_status"})", {"other", "tessellane-app://localhost/index.html"});
  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("refused"), std::string::npos);
  }
  EXPECT_TRUE(dispatcher.calls.empty());
  // The refused listen request must not have left a registration behind.
  EXPECT_EQ(router.listeners().size(), 0u);
}

TEST_F(ShellIpcRouter, ListenAndUnlisten) {
  send(R"({"cmd":"plugin:event|listen","args":{"event":"transfer-progress"}})");
  ASSERT_TRUE(last().ok);
  // The answer to a listen is the listener's id as JSON text; the page needs it to unlisten.
  const auto first = json::parse(last().text).get<std::uint64_t>();
  send(R"({"cmd":"plugin:event|listen","args":{"event":"transfer-progress"}})");
  const auto second = json::parse(last().text).get<std::uint64_t>();
  send(R"({"cmd":"plugin:event|listen","args":{"event":"deep-link-open"}})");
  EXPECT_NE(first, second);
  // Listening twice to one event gives two separate registrations, listed in the order they were
  // made.
  EXPECT_EQ(router.listeners().ids("transfer-progress"), (std::vector<std::uint64_t>{first, second}));

  send(R"({"cmd":"plugin:event|unlisten","args":{"event":"transfer-progress","id":)" + std::to_string(first) + "}}");
  EXPECT_TRUE(last().ok);
  EXPECT_EQ(last().text, "null");
  EXPECT_EQ(router.listeners().ids("transfer-progress"), (std::vector<std::uint64_t>{second}));
  // The id belongs to another event: nothing changes.
  send(R"({"cmd":"plugin:event|unlisten","args":{"event":"deep-link-open","id":)" + std::to_string(second) + "}}");
  // Unlistening takes the event and the id together; an id registered under another name removes
  // nothing.
  EXPECT_EQ(router.listeners().ids("transfer-progress"), (std::vector<std::uint64_t>{second}));

  // Event names must be non-empty strings without characters such as spaces, quotes or brackets.
  // An id must be a number that is not negative, so the text "1" is refused as well.
  const char* bad[] = {
      R"({"cmd":"plugin:event|listen","args":{}})",
      R"({"cmd":"plugin:event|listen","args":{"event":""}})",
      R"({"cmd":"plugin:event|listen","args":{"event":"a b"}})",
      R"({"cmd":"plugin:event|listen","args":{"event":"x');alert(1);//"}})",
      R"({"cmd":"plugin:event|listen","args":{"event":5}})",
      R"({"cmd":"plugin:event|unlisten","args":{"event":"transfer-progress","id":"1"}})",
      R"({"cmd":"plugin:event|unlisten","args":{"event":"transfer-progress","id":-1}})",
  };
  for (const char* m : bad) {
    send(m);
    EXPECT_FALSE(last().ok) << m;
    EXPECT_NE(last().text.find("invalid arguments for plugin:event|"), std::string::npos) << last().text;
  }
  // Three listens less one unlisten leave two: `second` and the deep-link listener. None of the
  // bad messages changed that.
  EXPECT_EQ(router.listeners().size(), 2u);

  router.listeners().clear();  // what a page load does
  EXPECT_TRUE(router.listeners().ids("transfer-progress").empty());
  send(R"({"cmd":"plugin:event|listen","args":{"event":"transfer-progress"}})");
  // Clearing drops the registrations but does not restart the numbering, so an id kept from the
  // previous page cannot hit a listener of the new one.
  EXPECT_GT(json::parse(last().text).get<std::uint64_t>(), second);  // ids never repeat
}

TEST(ShellCommandReply, FirstAnswerWinsAndADroppedCallStillAnswers) {
  std::vector<std::pair<bool, std::string>> got;
  {
    CommandReply r("login", [&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); });
    // Copies share one answer: the failure sent through the copy settles the call, and the later
    // r.ok(1) on the original is dropped.
    const CommandReply copy = r;
    copy.fail("invalid credentials");
    r.ok(1);
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(false, std::string("invalid credentials")));

  got.clear();
  {
    // The only handle goes out of scope unanswered, and its destruction delivers a failure that
    // names the command, so the page is not left waiting.
    CommandReply r("restore_session", [&](bool ok, std::string t) { got.emplace_back(ok, std::move(t)); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(got[0].second, "command restore_session ended without an answer");

  std::atomic<int> count{0};
  {
    CommandReply r("race", [&](bool, std::string) { count++; });
    std::vector<std::thread> ts;
    // Each thread answers through its own copy, odd ones with ok and even ones with fail. Which of
    // them wins is open, so only the number of deliveries is checked.
    for (int i = 0; i < 8; ++i) ts.emplace_back([r, i] { i % 2 ? r.ok(i) : r.fail("x"); });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(count.load(), 1);
}

TEST(ShellIpcEnvelope, ValuesPassThroughAsWritten) {
  // The answer's text reaches the page as the command wrote it: key order,
  // spacing of numbers and non-ASCII text are kept, nothing is re-sorted.
  EXPECT_EQ(envelope_ok(R"({"online":"online","circuit":"closed"})"),
            R"({"ok":true,"value":{"online":"online","circuit":"closed"}})");
  EXPECT_EQ(envelope_ok("null"), R"({"ok":true,"value":null})");
  // Compared as text on purpose: parsing into a json tree and writing it out again would sort "a"
  // before "z".
  EXPECT_EQ(envelope_ok("[\"caf\xc3\xa9\",1.5,{\"z\":1,\"a\":2}]"),
            "{\"ok\":true,\"value\":[\"caf\xc3\xa9\",1.5,{\"z\":1,\"a\":2}]}");
  EXPECT_EQ(json::parse(envelope_ok(R"({"a":[1,2]})")), json({{"ok", true}, {"value", {{"a", {1, 2}}}}}));
  // What CommandReply::ok writes for a tree is what the envelope carries.
  std::string delivered;
  // The byte 0xff is not valid UTF-8; it arrives as the replacement character U+FFFD, the bytes EF
  // BF BD, rather than making the serialization throw.
  CommandReply("c", [&](bool, std::string text) { delivered = std::move(text); }).ok(json{{"b", 1}, {"a", "\xff"}});
  EXPECT_EQ(json::parse(envelope_ok(delivered))["value"], json({{"a", "\xef\xbf\xbd"}, {"b", 1}}));
  // An answer with room to spare becomes its envelope in its own buffer:
  // a large one is never held twice.
  std::string roomy = R"({"rooms":[1,2]})";
  // The envelope adds 20 characters to the 15 of the answer, 35 in all, so the reserved space
  // takes it without a new allocation.
  roomy.reserve(4096);
  // A capacity this large puts the text on the heap, where moving the string keeps its address. A
  // short string stored inside the object itself would change address with each move.
  const char* buffer = roomy.data();
  const std::string enveloped = envelope_ok(std::move(roomy));
  EXPECT_EQ(enveloped, R"({"ok":true,"value":{"rooms":[1,2]}})");
  EXPECT_EQ(enveloped.data(), buffer);
}

TEST(ShellIpcEnvelope, ErrorsAreAsciiJson) {
  const std::string err = envelope_error("caf\xc3\xa9 \xe2\x80\xa8 \"quoted\"");
  // The loop variable is unsigned because plain char may be signed, and then bytes from 0x80 up
  // would be negative and pass the comparison.
  for (unsigned char c : err) EXPECT_LT(c, 0x80);
  EXPECT_EQ(json::parse(err)["error"], "caf\xc3\xa9 \xe2\x80\xa8 \"quoted\"");
  // Invalid UTF-8 in an error text is replaced, not thrown.
  EXPECT_FALSE(json::parse(envelope_error("bad \xff byte"))["ok"].get<bool>());
}

TEST(ShellIpcEvents, DeliveryScriptCarriesOnlyJson) {
  // dump() leaves U+2028 and U+2029 as raw UTF-8, and older JavaScript engines take those two as
  // line ends inside a string literal. The ASCII check below shows that the script builder escapes
  // them.
  const std::string payload = json{
      {"html", "</script><script>alert(1)</script>"},
      {"sep", "\xe2\x80\xa8\xe2\x80\xa9"},
      {"quote",
       "\");alert(2);//"}}.dump();
  const std::uint64_t ids[] = {3, 9};
  const std::string script = event_delivery_script("transfer-progress", ids, payload);
  const std::string prefix = "window.__TESSELLANE_IPC_EVENT__(";
  ASSERT_TRUE(script.starts_with(prefix));
  ASSERT_TRUE(script.ends_with(");"));
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  // Cuts off the call's prefix and the closing ");", which leaves the single argument. It must
  // parse as JSON, so the quotes and tags in the payload stayed inside their strings.
  const json arg = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
  EXPECT_EQ(arg["event"], "transfer-progress");
  EXPECT_EQ(arg["ids"], json({3, 9}));
  EXPECT_EQ(arg["payload"], json::parse(payload));

  // A payload that is not JSON gives an empty script instead of being pasted into the call.
  EXPECT_EQ(event_delivery_script("x", ids, "not json"), "");
}

TEST(ShellIpcEvents, EmitterHandsOverJsonText) {
  std::vector<std::pair<std::string, std::string>> posted;
  // The emitter takes a JSON tree but hands its receiver serialized text, which is why the payload
  // is parsed again before it is compared.
  EventEmitter emitter([&](std::string e, std::string p) { posted.emplace_back(std::move(e), std::move(p)); });
  emitter.emit("network-status-change", json{{"online", true}});
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, "network-status-change");
  EXPECT_EQ(json::parse(posted[0].second), json({{"online", true}}));
  EventEmitter unset;
  unset.emit("x", 1);  // no shell: dropped
}

}  // namespace
}  // namespace tessellane::shell
