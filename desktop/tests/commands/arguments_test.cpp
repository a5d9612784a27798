// The table of arguments by command name against the commands themselves:
// for every command and every argument it reads, a call whose earlier
// arguments are fine and whose argument in question is of the wrong type
// answers exactly what the table's decoder answers. A command that reads
// an argument the table does not list (or in another order) fails here.
#include "commands/command_arguments.hpp"
#include "fixture.hpp"

namespace tessellane::commands::test {
namespace {

using ArgumentTableTest = CommandsFixture;

// Gives a value that lets a command read past this argument to the next one. An empty object does
// that only for a record whose fields may all be absent, as a report filter's may. LoginInput
// would answer with a missing field instead.
json valid_value(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::Text:
    case ArgumentKind::OptionalText: return "value";
    case ArgumentKind::Bool: return true;
    case ArgumentKind::U32:
    case ArgumentKind::OptionalU64: return 1;
    case ArgumentKind::Record:
    case ArgumentKind::OptionalRecord: return json::object();
  }
  // The switch has no default, so compilers that warn about unhandled enumerators point here when
  // a kind is added.
  return nullptr;
}

// Gives a value the decoder must refuse. Null would not do for the optional kinds, since it reads
// as absent, so they get a value of another type. U32 gets -1, which is a number but out of range.
json wrong_value(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::Text:
    case ArgumentKind::OptionalText: return 7;
    case ArgumentKind::Bool: return "yes";
    case ArgumentKind::U32: return -1;
    case ArgumentKind::OptionalU64: return "fast";
    case ArgumentKind::Record:
    case ArgumentKind::OptionalRecord: return "x";
  }
  return nullptr;
}

TEST_F(ArgumentTableTest, EveryCommandReadsTheArgumentsItsTableEntryLists) {
  const auto names = command_argument_names();
  // Equal sizes here and equal names at each index below mean both tables list the same commands
  // in the same order.
  ASSERT_EQ(names.size(), Dispatcher::table().size());
  std::size_t checked = 0;
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::string name(Dispatcher::table()[n].name);
    ASSERT_EQ(names[n], name);
    const auto specs = command_arguments(name);
    ASSERT_TRUE(specs.has_value()) << name;
    // Each pass sends valid values before argument i, a wrong one at i and nothing after it. For
    // rename_file at i = 1 that is roomId "value" and mediaId 7, without newName. A command that
    // read newName first would complain of a missing key, and the texts would differ.
    for (std::size_t i = 0; i < specs->size(); ++i) {
      json args = json::object();
      for (std::size_t j = 0; j < i; ++j) args[std::string((*specs)[j].key)] = valid_value((*specs)[j].kind);
      args[std::string((*specs)[i].key)] = wrong_value((*specs)[i].kind);
      const auto decoded = decode_command_arguments(name, args);
      // The decoder has to fail before its error() may be read in the comparison below.
      ASSERT_FALSE(decoded.has_value()) << name << " " << args.dump();
      const Reply r = call(name, args);
      EXPECT_FALSE(r.ok) << name;
      EXPECT_EQ(r.text, decoded.error()) << name << " " << args.dump();
      ++checked;
    }
    // With no arguments: the first required one is missing, in the same words.
    if (auto decoded = decode_command_arguments(name, json::object()); !decoded) {
      // Commands whose arguments are all optional, or that take none, decode {} without error and
      // are not called here.
      EXPECT_EQ(call(name).text, decoded.error()) << name;
    }
  }
  // Keeps the test from passing on empty argument lists, where the inner loop would compare
  // nothing.
  EXPECT_GT(checked, 40u);
}

TEST(ArgumentTable, DecodesToACanonicalFormThatDecodesToItself) {
  struct Case {
    const char* command;
    const char* args;
    const char* canonical;  // or the error text
  };
  // The canonical form is keyed even when the input was a list, drops unknown keys, writes absent
  // optional values as null and spells out defaults such as remember. Keys come out sorted because
  // the JSON library stores objects that way. 18446744073709551615 is 2^64 - 1, the largest u64,
  // and must come through without being rounded to a floating point number.
  const Case cases[] = {
      {"login", R"({"input": {"email": "a@b", "password": "p", "extra": 1}})",
       R"({"input":{"deviceId":null,"deviceName":null,"email":"a@b","password":"p","remember":true}})"},
      {"login", R"({"input": ["a@b", "p", null, "d", false]})",
       R"({"input":{"deviceId":"d","deviceName":null,"email":"a@b","password":"p","remember":false}})"},
      {"set_transfer_settings", R"({"settings": {"maxConcurrentDownloads": 3, "maxConcurrentUploads": 0}})",
       R"({"settings":{"downloadBandwidthLimitBps":null,"maxConcurrentDownloads":3,"maxConcurrentUploads":0,)"
       R"("uploadBandwidthLimitBps":null}})"},
      {"list_manifest", R"({"roomId": "r"})", R"({"folder":null,"requestId":null,"roomId":"r"})"},
      {"set_global_bandwidth_limit", R"({"limitBps": 18446744073709551615})", R"({"limitBps":18446744073709551615})"},
      {"export_report_csv", R"({"fromIso": "a", "toIso": "b", "destPath": "/x"})",
       R"({"destPath":"/x","filter":null,"fromIso":"a","toIso":"b"})"},
      {"retry_all_failed", R"({"anything": [1, 2]})", R"({})"},
      {"queue_status", R"({"anything": [1, 2]})", R"({"limit":null,"more":null,"revision":null,"since":null})"},
      {"queue_status", R"({"revision": 12})", R"({"limit":null,"more":null,"revision":12,"since":null})"},
      {"queue_status", R"({"since": 12, "limit": 1000})", R"({"limit":1000,"more":null,"revision":null,"since":12})"},
      {"get_daily_bandwidth", R"({"days": 4294967296})",
       "invalid args `days` for command `get_daily_bandwidth`: invalid value: integer `4294967296`, expected u32"},
      {"list_files", R"({"input": {"roomId": "r", "page": 1.5}})",
       "invalid args `input` for command `list_files`: invalid type: floating point `1.5`, expected u32"},
      {"rename_file", R"({"roomId": "r"})",
       "invalid args `mediaId` for command `rename_file`: command rename_file missing required key mediaId"},
      {"no_such_command", R"({})", "unknown command no_such_command"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_command_arguments(c.command, json::parse(c.args));
    if (!decoded) {
      // A row that expected a canonical form but failed to decode ends here as well, and fails,
      // since its error text is not that JSON.
      EXPECT_EQ(decoded.error(), c.canonical) << c.command << " " << c.args;
      continue;
    }
    EXPECT_EQ(decoded->dump(), c.canonical) << c.command << " " << c.args;
    // Feeding the result back shows that the nulls and defaults written out are themselves
    // accepted and change nothing.
    const auto again = decode_command_arguments(c.command, *decoded);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *decoded) << c.command;
  }
}

}  // namespace
}  // namespace tessellane::commands::test
