// The page interface's script itself, run by node in a script context of
// its own with a fake message handler (page_script_runner.js).
#include "shell/page_script.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "test_dir.hpp"

namespace tessellane::shell {
namespace {

using nlohmann::json;
using tessellane::testing::TempDir;

// Each case's settled invoke(): {"value": v} or {"error": text}.
std::vector<json> run_cases(const json& cases) {
  TempDir tmp;
  const auto script = tmp.path() / "page.js", cases_file = tmp.path() / "cases.json";
  std::ofstream(script) << page_script(app::kAppOrigin, false);
  std::ofstream(cases_file) << cases.dump();
  const std::string command =
      "node '" TL_PAGE_SCRIPT_RUNNER "' '" + script.string() + "' '" + cases_file.string() + "' 2>&1";
  std::vector<json> out;
  std::string text;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << text;
  }
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    json line = json::parse(text.substr(at, nl - at), nullptr, false);
    EXPECT_FALSE(line.is_discarded()) << text;
    out.push_back(std::move(line));
  }
  return out;
}

// The program answers with the envelope, resolved or as the rejection's
// message (the envelope's text, so that no script value is made outside a
// handler). A rejection of WebKit's own carries words: they stay the
// failure's text, never "malformed reply".
TEST(PageScript, RejectionsCarryEnvelopesOrWebKitsOwnWords) {
  struct Case {
    json settle;
    json want;
  };
  const Case cases[] = {
      {{{"resolve", R"({"ok":true,"value":5})"}}, {{"value", 5}}},
      {{{"resolve", R"({"ok":false,"error":"not signed in"})"}}, {{"error", "not signed in"}}},
      {{{"reject", R"({"ok":false,"error":"the room is gone"})"}}, {{"error", "the room is gone"}}},
      {{{"reject", R"({"ok":true,"value":[1,2]})"}}, {{"value", {1, 2}}}},
      {{{"reject", "the message handler was removed"}}, {{"error", "the message handler was removed"}}},
      {{{"reject", ""}}, {{"error", ""}}},
      {{{"rejectValue", "refused"}}, {{"error", "refused"}}},
      {{{"reject", "{not json"}}, {{"error", "malformed reply for list_rooms"}}},
      {{{"resolve", "not json"}}, {{"error", "malformed reply for list_rooms"}}},
  };
  json input = json::array();
  for (const Case& c : cases) {
    json one = c.settle;
    one["cmd"] = "list_rooms";
    input.push_back(one);
  }
  const std::vector<json> got = run_cases(input);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].settle.dump();
}

}  // namespace
}  // namespace tessellane::shell
