// Commands of the desktop around the program, and the commands of features
// this version does not offer.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "commands/command_impl.hpp"
#include "deep_link/parse.hpp"
#include "util/utf8.hpp"

// POSIX leaves the declaration of this to the program. spawn_detached passes it on, so the child
// inherits this program's environment, from which xdg-open learns the desktop session.
extern char** environ;

namespace tessellane::commands {

namespace {

namespace fs = std::filesystem;

// A Linux path is plain bytes and need not be UTF-8, while JSON text must be. The lossy conversion
// keeps such a path answerable, but the text may then no longer name the same file, so use it for
// answers and not for opening files.
std::string text_of(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

Outcome desktop_missing() { return refuse("the desktop facilities are not available"); }

// Title and body are passed on as they are. Callers that put text from the page into the body
// escape it with escape_markup first.
Outcome notify(const Ctx& ctx, const std::string& title, const std::string& body) {
  if (!ctx.env().desktop) return desktop_missing();
  if (auto r = ctx.env().desktop->notify(title, body); !r) return refuse(r.error());
  return Answer::null();
}

Outcome not_offered(std::string_view feature) {
  return refuse(fmt::format("{} is not available in Glimmerhold v1.", feature));
}

}  // namespace

// ---- facility helpers ----

std::string file_uri(const std::string& absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte has to be unsigned: a UTF-8 byte such as 0xC3 would be negative as a signed char, and
  // c >> 4 would index before kHex. Here it gives 12 and 3, hence "%C3".
  for (const unsigned char c : absolute_path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Success means only that the child was started. Its exit status is collected and thrown away, so
// a program that starts and then fails is not reported.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  std::vector<char*> args;
  // The extra place is for the null pointer that must end the argument array. The pointers refer
  // to the strings in argv, which outlives the spawn call.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input, output and error go to /dev/null, so it neither reads from this
  // program's terminal nor writes into its output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not promise to set errno, so rc is what
  // strerror gets.
  if (rc != 0) return std::unexpected(fmt::format("{}: {}", argv[0], std::strerror(rc)));
  // Reaped in the background so no zombie is left; nobody waits for it.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Escaping a text twice would show the entities to the user, so call it
// once, where the message is put together.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Expects an absolute folder, as file_uri does. Both callers here make the path absolute first.
std::expected<void, std::string> DesktopFacilities::open_folder(const std::string& folder) {
  return spawn_detached({"xdg-open", file_uri(folder)});
}

// ---- desktop commands ----

Outcome cmd_get_log_path(const Ctx& ctx) {
  // The environment's functions may be unset, and calling an empty std::function throws, so it is
  // tested before the call.
  if (!ctx.env().current_log_path) return refuse("log path unavailable");
  return Answer::of(Json(text_of(ctx.env().current_log_path())));
}

Outcome cmd_reveal_log_folder(const Ctx& ctx) {
  auto folder = ctx.env().log_folder ? ctx.env().log_folder() : std::nullopt;
  if (!folder) return refuse("log folder unavailable");
  // Opening the folder is a best effort: without a desktop, or when the opener fails, the command
  // still answers with the path so the page can show it.
  if (ctx.env().desktop) {
    std::error_code ec;
    fs::path shown = fs::absolute(*folder, ec);
    // With no absolute form to be had, the folder is tried as it was configured.
    if (ec) shown = *folder;
    (void)ctx.env().desktop->open_folder(shown.string());
  }
  return Answer::of(Json(text_of(*folder)));
}

Outcome cmd_reveal_in_finder(const Ctx& ctx) {
  auto path = ctx.arguments().text("path");
  if (!path) return refuse(path.error());
  std::error_code ec;
  const fs::path given(*path);
  const auto st = fs::status(given, ec);
  // A status that cannot be read, for example behind a folder without search permission, is
  // refused with the same text as a missing path. The status follows links, so a dangling link
  // counts as missing too.
  if (ec || !fs::exists(st)) return refuse(fmt::format("path does not exist: {}", *path));
  // The folder that holds the path; the root shows itself.
  fs::path folder = given;
  // "/a/b.txt" has a file name and gives "/a". "/" has neither a file name nor a relative part, so
  // it comes here as well, and the comparison with its own parent keeps it as it is.
  if (folder.has_filename() || !folder.has_relative_path()) {
    if (folder.has_parent_path() && folder.parent_path() != folder) folder = folder.parent_path();
  } else {
    // A trailing slash leaves an empty file name, so the first step up only drops the slash:
    // "/a/b/" becomes "/a/b" and then "/a", the same folder that "/a/b" gives.
    folder = folder.parent_path().parent_path();
  }
  // A relative path such as "docs/" has nothing left after two steps up, which stands for the
  // current directory.
  if (folder.empty()) folder = ".";
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return refuse(ec.message());
  // Folds "." and ".." by text alone, without looking at links, so the folder check below must run
  // on the result.
  absolute = absolute.lexically_normal();
  // Only an existing folder is handed on, always as a file:// URI so it can
  // never read as an option of the opener.
  if (!fs::is_directory(absolute, ec)) return refuse(fmt::format("path does not exist: {}", *path));
  if (!ctx.env().desktop) return desktop_missing();
  if (auto r = ctx.env().desktop->open_folder(absolute.string()); !r) return refuse(r.error());
  return Answer::null();
}

Outcome cmd_pick_download_directory(const Ctx& ctx) {
  auto given = ctx.arguments().opt_text("defaultPath");
  if (!given) return refuse(given.error());
  if (!ctx.env().desktop) return desktop_missing();
  std::string start = text_of(default_download_directory_path(ctx.env().paths));
  // A defaultPath that is empty or no longer a folder is not an error; the dialog then starts in
  // the default download directory.
  if (*given) {
    std::error_code ec;
    if (!(*given)->empty() && fs::is_directory(fs::path(**given), ec)) start = **given;
  }
  auto chosen = ctx.env().desktop->pick_directory(start);
  // No choice is a success with null, which lets the page tell it from a failed call.
  if (!chosen) return Answer::null();
  return Answer::of(Json(util::to_utf8_lossy(*chosen)));
}

Outcome cmd_default_download_directory(const Ctx& ctx) {
  return Answer::of(Json(text_of(default_download_directory_path(ctx.env().paths))));
}

Outcome cmd_test_notification(const Ctx& ctx) {
  return notify(ctx, "Tessellane Glimmerhold", "Notifications are working.");
}

Outcome cmd_notify_transfer_complete(const Ctx& ctx) {
  auto name = ctx.arguments().text("fileName");
  if (!name) return refuse(name.error());
  return notify(ctx, "Transfer complete", fmt::format("{} finished transferring.", escape_markup(*name)));
}

Outcome cmd_notify_transfer_failed(const Ctx& ctx) {
  auto args = ctx.arguments();
  auto name = args.text("fileName");
  if (!name) return refuse(name.error());
  auto reason = args.text("reason");
  if (!reason) return refuse(reason.error());
  // Both texts come from the page, so each is escaped: the name "a&b" with the reason "disk
  // <full>" gives "a&amp;b: disk &lt;full&gt;".
  return notify(ctx, "Transfer failed", fmt::format("{}: {}", escape_markup(*name), escape_markup(*reason)));
}

Outcome cmd_is_autostart_enabled(const Ctx& ctx) {
  if (!ctx.env().desktop) return desktop_missing();
  auto on = ctx.env().desktop->autostart_enabled();
  if (!on) return refuse(on.error());
  return Answer::of(Json(*on));
}

Outcome cmd_set_autostart_enabled(const Ctx& ctx) {
  auto enabled = ctx.arguments().boolean("enabled");
  if (!enabled) return refuse(enabled.error());
  // Tested after the argument, so an unreadable argument gets the same error text with or without
  // a desktop.
  if (!ctx.env().desktop) return desktop_missing();
  if (auto r = ctx.env().desktop->set_autostart_enabled(*enabled); !r) return refuse(r.error());
  return Answer::null();
}

Outcome cmd_current_deep_link_intents(const Ctx& ctx) {
  if (!ctx.env().desktop) return desktop_missing();
  auto links = ctx.env().desktop->current_deep_links();
  if (!links) return refuse(fmt::format("read current deep link failed: {}", links.error()));
  std::string out = "[";
  // The result has two layers: an error was refused above, and an empty optional means there are
  // no links, which answers "[]".
  if (*links) {
    for (const auto& link : **links) {
      auto intent = deep_link::parse_deep_link(link);
      if (!intent) continue;  // refused links are left out without a report
      // Anything longer than the opening bracket means an intent was already written. Counting
      // links instead would leave a stray comma when the first one is refused.
      if (out.size() > 1) out += ",";
      out += deep_link::to_json_text(*intent);
    }
  }
  // Built straight from text and not through Answer::of, so each intent keeps the form
  // to_json_text gave it.
  return Answer{out + "]"};
}

// The argument is read only for its type. Nothing keeps it, and cmd_get_close_behavior answers
// false whatever was sent.
Outcome cmd_set_close_behavior(const Ctx& ctx) {
  auto hide = ctx.arguments().boolean("hideToTray");
  if (!hide) return refuse(hide.error());
  return Answer::null();
}

Outcome cmd_get_close_behavior(const Ctx&) { return Answer::of(Json(false)); }

// ---- features not offered: arguments are read, then the fixed refusal ----

Outcome cmd_add_watch(const Ctx& ctx) {
  // The record is decoded and dropped. A malformed call therefore gets the usual argument error,
  // and only a well-formed one gets the refusal.
  if (auto a = ctx.arguments().record<WatchAddInput>("input"); !a) return refuse(a.error());
  return not_offered("Watch folders");
}

Outcome cmd_update_watch(const Ctx& ctx) {
  if (auto a = ctx.arguments().record<WatchUpdateInput>("input"); !a) return refuse(a.error());
  return not_offered("Watch folders");
}

Outcome cmd_remove_watch(const Ctx& ctx) {
  if (auto a = ctx.arguments().text("watchId"); !a) return refuse(a.error());
  return not_offered("Watch folders");
}

Outcome cmd_pick_watch_folder(const Ctx&) { return not_offered("Watch folders"); }

boost::asio::awaitable<Outcome> cmd_sync_now(Ctx ctx) {
  if (auto a = ctx.arguments().text("watchId"); !a) co_return refuse(a.error());
  co_return not_offered("Folder sync");
}

Outcome cmd_sync_status(const Ctx&) { return not_offered("Folder sync"); }

Outcome cmd_list_conflicts(const Ctx& ctx) {
  if (auto a = ctx.arguments().record<ConflictsInput>("input"); !a) return refuse(a.error());
  return not_offered("Sync conflicts");
}

Outcome cmd_resolve_conflict(const Ctx& ctx) {
  if (auto a = ctx.arguments().text("conflictId"); !a) return refuse(a.error());
  return not_offered("Sync conflicts");
}

Outcome cmd_build_support_bundle_cmd(const Ctx& ctx) {
  if (auto a = ctx.arguments().text("destPath"); !a) return refuse(a.error());
  return not_offered("Support bundles");
}

namespace {
// Reads in a fixed order and stops at the first failure, so a call lacking both toIso and destPath
// is told about toIso. Changing the order changes which error the page sees.
Outcome report_args(const Ctx& ctx, bool with_dest) {
  auto args = ctx.arguments();
  if (auto a = args.text("fromIso"); !a) return refuse(a.error());
  if (auto a = args.text("toIso"); !a) return refuse(a.error());
  if (auto a = args.opt_record<ReportFilter>("filter"); !a) return refuse(a.error());
  if (with_dest) {
    if (auto a = args.text("destPath"); !a) return refuse(a.error());
  }
  return not_offered("Reports");
}
}  // namespace

Outcome cmd_get_report(const Ctx& ctx) { return report_args(ctx, false); }
Outcome cmd_list_transfer_records(const Ctx& ctx) { return report_args(ctx, false); }
// The command table enters this handler under two names, one for JSON and one for CSV. Argument
// errors still name the right one, since Ctx carries the called name.
Outcome cmd_export_report(const Ctx& ctx) { return report_args(ctx, true); }

Outcome cmd_get_daily_bandwidth(const Ctx& ctx) {
  if (auto a = ctx.arguments().u32("days"); !a) return refuse(a.error());
  return not_offered("Reports");
}

// The coroutine handlers take Ctx by value, so the arguments live in the coroutine's own frame and
// not with the caller.
boost::asio::awaitable<Outcome> cmd_get_preview_url(Ctx ctx) {
  auto args = ctx.arguments();
  if (auto a = args.text("roomId"); !a) co_return refuse(a.error());
  if (auto a = args.text("mediaId"); !a) co_return refuse(a.error());
  co_return not_offered("Media preview");
}

boost::asio::awaitable<Outcome> cmd_rename_file(Ctx ctx) {
  auto args = ctx.arguments();
  if (auto a = args.text("roomId"); !a) co_return refuse(a.error());
  if (auto a = args.text("mediaId"); !a) co_return refuse(a.error());
  if (auto a = args.text("newName"); !a) co_return refuse(a.error());
  co_return not_offered("Rename");
}

}  // namespace tessellane::commands
