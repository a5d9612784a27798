// GTK application, main window, web view, app scheme, page interface wiring
// and automation support.
#include "shell/application.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "log.hpp"
#include "logging.hpp"
#include "runtime/allocator.hpp"
#include "shell/crash_guard.hpp"
#include "shell/file_drop.hpp"
#include "shell/ipc.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_script.hpp"
#include "shell/reply_parts.hpp"

namespace tessellane::shell {
namespace {

constexpr std::string_view kTarget = "tessellane_link_desktop::shell";

// An answer this large (a whole queue, a thousand-row slice of it) leaves
// megabytes freed behind it.
constexpr std::size_t kLargeReply = 256 * 1024;

// The default window icon: 32 x 32 RGBA, drawn once (a rounded tile with a
// pink-to-violet gradient and a light diamond).
GdkPixbuf* make_window_icon() {
  constexpr int kSize = 32;
  auto* pixels = static_cast<guchar*>(g_malloc(kSize * kSize * 4));
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = pixels + (y * kSize + x) * 4;
      const int cx = x < 4 ? 4 - x : (x > 27 ? x - 27 : 0);
      const int cy = y < 4 ? 4 - y : (y > 27 ? y - 27 : 0);
      const bool inside = cx * cx + cy * cy <= 16;
      const double t = (x + y) / 62.0;
      p[0] = static_cast<guchar>(236 - 97 * t);
      p[1] = static_cast<guchar>(72 - 10 * t);
      p[2] = static_cast<guchar>(153 + 93 * t);
      p[3] = inside ? 255 : 0;
      const int dx = x > 15 ? x - 15 : 16 - x;
      const int dy = y > 15 ? y - 15 : 16 - y;
      if (inside && dx + dy <= 8) p[0] = p[1] = p[2] = 245;
    }
  }
  return gdk_pixbuf_new_from_data(
      pixels, GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize, kSize * 4, [](guchar* data, gpointer) { g_free(data); },
      nullptr);
}

// What the web view shows when its web process keeps ending.
constexpr std::string_view kCrashPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tessellane Glimmerhold</title>
<style>body{background:#09090b;color:#e4e4e7;font:15px/1.5 system-ui,sans-serif;display:flex;align-items:center;
justify-content:center;height:100vh;margin:0}main{max-width:34em;padding:24px}h1{font-size:20px;margin:0 0 8px}</style>
</head><body><main><h1>The window stopped working</h1>
<p>Its content ended unexpectedly several times in a row, so it is not reloaded again.
Transfers already queued are kept. Quit Tessellane Glimmerhold and start it again to continue.</p>
</main></body></html>)HTML";

// Context-menu entries that edit text; over editable text only these stay.
bool is_editing_action(WebKitContextMenuAction a) {
  switch (a) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING: return true;
    default: return false;
  }
}

const char* action_name(WebKitContextMenuAction a) {
  switch (a) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "paste-as-plain-text";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "select-all";
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return "insert-emoji";
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return "input-methods";
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE: return "unicode";
    default: return "spelling";
  }
}

std::vector<std::string> drag_targets(GdkDragContext* ctx) {
  std::vector<std::string> out;
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    if (name) out.emplace_back(name);
    g_free(name);
  }
  return out;
}

// The crash guard's timer on the main loop.
CrashGuard::Timer glib_timer() {
  return [](CrashGuard::Clock::duration delay, std::function<void()> job) -> std::function<void()> {
    using Job = std::function<void()>;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    const guint id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms),
        [](gpointer p) -> gboolean {
          (*static_cast<Job*>(p))();
          return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer p) { delete static_cast<Job*>(p); });
    return [id] { g_source_remove(id); };
  };
}

// The drag signals of the web view that the shell may take over.
constexpr const char* kDragSignals[] = {"drag-motion", "drag-drop", "drag-data-received", "drag-leave"};

// Whether `event` is pointer input that a drag's source would not let reach
// the view while it holds the pointer. The pointer coming in does not count:
// a source that lets the pointer go to drop makes the view see it come in
// just before the drop arrives, as a dying source does.
bool is_pointer_input(const GdkEvent* event) {
  switch (event->type) {
    case GDK_MOTION_NOTIFY:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_SCROLL: return true;
    default: return false;
  }
}

}  // namespace

struct Application::Impl {
  AppContext context;
  ShellHooks hooks;
  ShellOptions options;
  AssetTable assets;
  IpcRouter router;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;

  // Shared with emitter and reply handles, which may outlive the shell.
  std::shared_ptr<std::atomic<Impl*>> self = std::make_shared<std::atomic<Impl*>>(this);

  int exit_code = 0;
  bool setup_done = false;
  std::vector<std::string> start_args;

  std::uint64_t next_reply_id = 1;
  // The replies of the commands not answered yet. Nothing else of WebKit's is
  // kept past a message's handler (see finish_reply).
  std::map<std::uint64_t, WebKitScriptMessageReply*> pending;
  // Large replies the page fetches part by part.
  ReplyParts reply_parts;

  CrashGuard crashes{glib_timer(), CrashGuard::Clock::now};
  bool showing_crash_page = false;

  // File drags: the web view's own handlers of the drag signals are blocked
  // and called through forward_drag() for every drag the shell leaves to it.
  FileDropTracker drops;
  std::map<std::string, std::vector<gulong>> webview_drag_handlers;
  bool forwarding_drag = false;

  Impl(AppContext c, ShellHooks h, ShellOptions o)
      : context(std::move(c)),
        hooks(std::move(h)),
        options(std::move(o)),
        assets(context.assets),
        router(context.config.grants, context.config.window.label, hooks.dispatcher),
        drops(make_emitter(self)) {}

  static EventEmitter make_emitter(const std::shared_ptr<std::atomic<Impl*>>& alive) {
    return EventEmitter([alive](std::string event, std::string payload) {
      post_to_main([alive, event = std::move(event), payload = std::move(payload)] {
        if (Impl* i = alive->load()) i->emit_now(event, payload);
      });
    });
  }

  ~Impl() {
    self->store(nullptr);
    for (auto& [id, reply] : pending) webkit_script_message_reply_unref(reply);
    if (app) g_object_unref(app);
  }

  // --- web context and app scheme -------------------------------------------

  void create_web_context() {
    WebKitWebsiteDataManager* data = nullptr;
    if (!options.web_data_dir.empty()) {
      const std::string cache = options.web_cache_dir.empty() ? options.web_data_dir + "/cache" : options.web_cache_dir;
      data = webkit_website_data_manager_new("base-data-directory", options.web_data_dir.c_str(),
                                             "base-cache-directory", cache.c_str(), nullptr);
    }
    web_context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
    if (data) g_object_unref(data);

    const std::string scheme(app::kAppScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_origin(uri)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of this application");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const AssetResponse r = serve_asset(impl->assets, path ? path : "/", impl->context.config.content_security_policy);

    GInputStream* stream =
        g_memory_input_stream_new_from_data(r.body.data(), static_cast<gssize>(r.body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // --- automation -----------------------------------------------------------

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context.config.product_name.c_str());
    webkit_application_info_set_version(info, app::generated::kVersionMajor, app::generated::kVersionMinor,
                                        app::generated::kVersionPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_web_view), impl);
    log::info(kTarget, "automation session started");
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->ensure_window();
    return impl->view;
  }

  // --- window and view ------------------------------------------------------

  void ensure_window() {
    if (window) return;
    if (!web_context) create_web_context();
    const app::WindowConfig& wc = context.config.window;

    content = webkit_user_content_manager_new();
    const std::string page_pattern = std::string(app::kAppOrigin) + "/*";
    const char* allow[] = {page_pattern.c_str(), nullptr};
    const std::string script = page_script(app::kAppOrigin, context.config.freeze_prototype);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    const std::string detailed = std::string("script-message-with-reply-received::") + kMessageHandlerName;
    g_signal_connect(content, detailed.c_str(), G_CALLBACK(&Impl::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
    const std::string parts = std::string("script-message-with-reply-received::") + kPartHandlerName;
    g_signal_connect(content, parts.c_str(), G_CALLBACK(&Impl::on_reply_part), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kPartHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "close", G_CALLBACK(&Impl::on_view_close), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);
    install_drop_handling();

    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_name(window, wc.label.c_str());
    if (GdkPixbuf* icon = make_window_icon()) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    webkit_web_view_load_uri(view, app::start_url(context.config).c_str());
  }

  // The window-event handler: a close request is refused (the window stays)
  // and becomes an exit request with code 0.
  void on_close_requested() {
    log::info(kTarget, "main window close requested");
    request_exit(0);
  }

  void request_exit(int code) {
    exit_code = code;
    if (app) g_application_quit(G_APPLICATION(app));
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->on_close_requested();
    return TRUE;  // the window is not destroyed; the loop ends instead
  }

  // window.close() from page script: ignored. Only the window manager's
  // close and Quit end the program (and with it every running transfer).
  static void on_view_close(WebKitWebView*, gpointer) { log::info(kTarget, "close request from the page ignored"); }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      log::info(kTarget, "new window refused");
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri && is_app_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // Only the scheme is logged: addresses may carry tokens.
        std::string scheme = uri ? std::string(uri).substr(0, std::string(uri).find(':')) : std::string();
        log::info(kTarget, "navigation away from the app refused", {{"scheme", scheme}});
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // The app frames nothing: a document for any sub-frame is refused, so
      // no frame's script ever runs beside the page (the page interface
      // cannot tell which frame sent a message).
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        log::info(kTarget, "frame navigation refused");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;  // main-frame responses: WebKit's default
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) {
    // The stock menu (Back, Forward, Stop, Reload) would let a click throw
    // the page state away. Only text editing entries over editable text stay.
    if (!webkit_hit_test_result_context_is_editable(hit)) {
      log::debug(kTarget, "context menu suppressed");
      return TRUE;
    }
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // No separator at either end or twice in a row.
    bool last_was_separator = true;
    items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      const bool sep = webkit_context_menu_item_is_separator(item);
      if (sep && (last_was_separator || !l->next)) {
        webkit_context_menu_remove(menu, item);
        continue;
      }
      last_was_separator = sep;
    }
    g_list_free(items);
    std::string kept;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      if (webkit_context_menu_item_is_separator(item)) continue;
      if (!kept.empty()) kept += ',';
      kept += action_name(webkit_context_menu_item_get_stock_action(item));
    }
    if (kept.empty()) {
      log::debug(kTarget, "context menu suppressed");
      return TRUE;
    }
    log::debug(kTarget, "context menu shown", {{"entries", log::shown(kept)}});
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    log::info(kTarget, "new window refused");
    return nullptr;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no listeners and fetches no parts of the old
    // page's replies: forget both.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->forget_page();
  }

  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    log::error(kTarget, "web process ended", {{"reason", static_cast<int>(reason)}});
    impl->forget_page();
    if (impl->showing_crash_page) return TRUE;  // nothing more to try
    const auto wait = impl->crashes.web_process_ended([impl](CrashGuard::Next next) { impl->after_crash(next); });
    log::info(
        kTarget, "the page is shown again after a pause",
        {{"wait_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())}});
    return TRUE;
  }

  // Once the crash guard's wait has passed.
  void after_crash(CrashGuard::Next next) {
    if (!view) return;
    if (next == CrashGuard::Next::Reload) {
      log::info(kTarget, "reloading the page");
      webkit_web_view_load_uri(view, app::start_url(context.config).c_str());
      return;
    }
    log::error(kTarget, "the web process keeps ending; showing the error page");
    showing_crash_page = true;
    const std::string page(kCrashPage);
    webkit_web_view_load_alternate_html(view, page.c_str(), kCrashPageUri, nullptr);
  }

  static constexpr const char* kCrashPageUri = "tessellane-app://localhost/window-stopped";

  // --- file drops -----------------------------------------------------------

  void install_drop_handling() {
    GtkWidget* w = GTK_WIDGET(view);
    for (const char* name : kDragSignals) {
      const guint id = g_signal_lookup(name, GTK_TYPE_WIDGET);
      auto& blocked = webview_drag_handlers[name];
      while (const gulong h =
                 g_signal_handler_find(w, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                       id, 0, nullptr, nullptr, nullptr)) {
        g_signal_handler_block(w, h);
        blocked.push_back(h);
      }
    }
    g_signal_connect(w, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), this);
    g_signal_connect(w, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), this);
    g_signal_connect(w, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), this);
    g_signal_connect(w, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), this);
    g_signal_connect(w, "event", G_CALLBACK(&Impl::on_view_event), this);
  }

  // Pointer input ends a file drag whose source went away mid-drag (it sent
  // neither a drop nor a leave); the event itself goes on to the web view.
  static gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (is_pointer_input(event) && impl->drops.pointer_input())
      log::info(kTarget, "file drag ended by pointer input: its source went away, or it is dropping");
    return FALSE;
  }

  // Runs the web view's own handlers of `signal` with these arguments.
  template <typename... Args>
  void forward_drag(const char* signal, Args... args) {
    GtkWidget* w = GTK_WIDGET(view);
    auto& handlers = webview_drag_handlers[signal];
    for (gulong h : handlers) g_signal_handler_unblock(w, h);
    forwarding_drag = true;
    g_signal_emit_by_name(w, signal, args...);
    forwarding_drag = false;
    for (gulong h : handlers) g_signal_handler_block(w, h);
  }

  gboolean forward_motion(GdkDragContext* ctx, gint x, gint y, guint time) {
    gboolean ret = FALSE;
    forward_drag("drag-motion", ctx, x, y, time, &ret);
    return ret;
  }

  gboolean forward_drop(GdkDragContext* ctx, gint x, gint y, guint time) {
    gboolean ret = FALSE;
    forward_drag("drag-drop", ctx, x, y, time, &ret);
    return ret;
  }

  void apply(const FileDropTracker::Action& a, GdkDragContext* ctx, guint time) {
    if (a.accept_copy) gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    if (a.request_uri_list)
      gtk_drag_get_data(GTK_WIDGET(view), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    if (a.finish) gtk_drag_finish(ctx, a.finish_success ? TRUE : FALSE, FALSE, time);
    if (a.replay_motion) forward_motion(ctx, a.replay_x, a.replay_y, time);
    if (a.replay_drop) forward_drop(ctx, a.replay_x, a.replay_y, time);
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->forwarding_drag) return FALSE;
    const bool candidate = is_file_drag_candidate(drag_targets(ctx), gtk_drag_get_source_widget(ctx) != nullptr);
    const auto a = impl->drops.motion(ctx, x, y, candidate);
    if (!a.handled) return impl->forward_motion(ctx, x, y, time);
    impl->apply(a, ctx, time);
    return TRUE;
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->forwarding_drag) return FALSE;
    const auto a = impl->drops.drop(ctx, x, y);
    if (!a.handled) return impl->forward_drop(ctx, x, y, time);
    if (a.finish) log::info(kTarget, "files dropped on the window");
    impl->apply(a, ctx, time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint info,
                                    guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->forwarding_drag) return;
    FileDropTracker::Action a;
    if (gtk_selection_data_get_target(sel) == gdk_atom_intern_static_string("text/uri-list")) {
      gint length = 0;
      const guchar* bytes = gtk_selection_data_get_data_with_length(sel, &length);
      const std::string_view text(reinterpret_cast<const char*>(bytes), bytes && length > 0 ? length : 0);
      a = impl->drops.data(ctx, text);
    }
    if (!a.handled) {
      impl->forward_drag("drag-data-received", ctx, x, y, sel, info, time);
      return;
    }
    if (a.finish) log::info(kTarget, "files dropped on the window");
    impl->apply(a, ctx, time);
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->forwarding_drag) return;
    const auto a = impl->drops.leave(ctx);
    if (!a.handled) impl->forward_drag("drag-leave", ctx, time);
    // GTK reports a leave just before a drop too: decide once the drop had its chance.
    struct Leave {
      std::shared_ptr<std::atomic<Impl*>> alive;
      const void* ctx;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto* l = static_cast<Leave*>(p);
          if (Impl* i = l->alive->load()) i->drops.leave_confirmed(l->ctx);
          return G_SOURCE_REMOVE;
        },
        new Leave{impl->self, ctx}, [](gpointer p) { delete static_cast<Leave*>(p); });
  }

  // The test hook: the same path as a real drop of `paths` at (x, y).
  void simulate_file_drop(const std::vector<std::string>& paths, int x, int y) {
    static int key = 0;
    std::string list;
    for (const auto& p : paths) list += file_uri_for_path(p) + "\r\n";
    (void)drops.motion(&key, x, y, true);
    (void)drops.data(&key, list);
    (void)drops.motion(&key, x + 4, y + 4, true);
    (void)drops.drop(&key, x + 4, y + 4);
  }

  // --- page interface -------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCContext* js = jsc_value_get_context(value);
    if (manager != impl->content || !impl->view) {
      JSCValue* v = jsc_value_new_string(js, envelope_error("ipc message refused: unknown sender").c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      return TRUE;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    const std::uint64_t id = impl->next_reply_id++;
    impl->pending[id] = webkit_script_message_reply_ref(reply);

    const char* page = webkit_web_view_get_uri(impl->view);
    const Sender sender{impl->context.config.window.label, page ? page : ""};
    const auto alive = impl->self;
    const auto make_reply = [alive, id](const std::string& command) {
      return CommandReply(command, [alive, id](bool ok, std::string body) {
        // The envelope is written here, on the thread that answered, in the
        // answer's own buffer, so the main thread only hands it to the page.
        // A large one is cut into parts here too (reply_parts.hpp).
        std::string envelope = ok ? envelope_ok(std::move(body)) : envelope_error(body);
        std::optional<CutReply> cut;
        const bool large = envelope.size() >= kLargeReply;
        if (needs_parts(envelope.size())) cut = cut_reply(std::move(envelope));
        post_to_main([alive, id, envelope = std::move(envelope), cut = std::move(cut), large]() mutable {
          if (Impl* i = alive->load()) i->finish_reply(id, std::move(envelope), std::move(cut), large);
        });
      });
    };
    if (!jsc_value_is_string(value)) {
      make_reply("ipc").fail("invalid ipc message: not a string");
      return TRUE;
    }
    impl->router.handle(text, sender, make_reply);
    return TRUE;
  }

  // A command's answer crosses as text alone: the reply's error message,
  // which the page script reads as the envelope. A value would have to be
  // made in the script context WebKit shares for reading messages, and WebKit
  // lets that context go once no message came for a while: one kept for a
  // late answer would end inside this call, taking its engine with it.
  void finish_reply(std::uint64_t id, std::string envelope, std::optional<CutReply> cut, bool large) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    WebKitScriptMessageReply* reply = it->second;
    pending.erase(it);
    // A large answer is held here and crosses in parts the page asks for,
    // each a short task on this thread and on the page's.
    if (cut) envelope = reply_parts.park(std::move(*cut));
    webkit_script_message_reply_return_error_message(reply, envelope.c_str());
    envelope = std::string();
    webkit_script_message_reply_unref(reply);
    // What made a large answer (records, rows) is freed by now or is about
    // to be; its pages go back to the system, off this thread.
    if (large) runtime::give_back_freed_memory_soon();
  }

  // The page asks for the next part of a held reply by its token.
  static gboolean on_reply_part(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* page = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
    if (manager != impl->content || !page || !is_app_origin(page)) {
      webkit_script_message_reply_return_error_message(reply, "reply part refused: unknown sender");
      return TRUE;
    }
    std::expected<std::string, PartRefusal> part = std::unexpected(PartRefusal::NotHeld);
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      const std::string_view text = s ? s : "";
      std::uint64_t token = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), token);
      if (ec == std::errc() && end == text.data() + text.size()) part = impl->reply_parts.next(token);
      g_free(s);
    }
    if (!part) {
      const std::string refusal(refusal_text(part.error()));
      webkit_script_message_reply_return_error_message(reply, refusal.c_str());
      return TRUE;
    }
    GBytes* bytes = g_bytes_new_static(part->data(), part->size());
    JSCValue* v = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }

  void forget_page() {
    router.listeners().clear();
    reply_parts.clear();
  }

  void emit_now(const std::string& event, const std::string& payload_json) {
    if (!view) return;
    const std::vector<std::uint64_t> ids = router.listeners().ids(event);
    if (ids.empty()) return;
    const std::string script = event_delivery_script(event, ids, payload_json);
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // --- application signals --------------------------------------------------

  static void on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->ensure_window();
    gtk_window_present(GTK_WINDOW(impl->window));
    if (!impl->setup_done) {
      impl->setup_done = true;
      if (impl->hooks.setup) {
        if (auto r = impl->hooks.setup(); !r) {
          app::fatal("Failed to setup app: error encountered during setup hook: " + r.error().display());
        }
      }
    }
  }

  static int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (g_application_command_line_get_is_remote(cmdline)) {
      int argc = 0;
      gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
      std::vector<std::string> args;
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      g_strfreev(argv);
      log::info(kTarget, "second start forwarded", {{"arguments", static_cast<std::uint64_t>(args.size())}});
      if (impl->hooks.on_second_instance) impl->hooks.on_second_instance(std::move(args));
      return 0;
    }
    g_application_activate(gapp);
    return 0;
  }

  // Links opened over the bus come with no command line: nothing of them
  // is ever readable in /proc/PID/cmdline.
  static void on_open(GApplication* gapp, GFile** files, gint n_files, const gchar*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::vector<std::string> uris;
    for (gint i = 0; i < n_files; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      if (uri) uris.emplace_back(uri);
      g_free(uri);
    }
    on_activate(gapp, impl);
    log::info(kTarget, "links opened over the desktop bus", {{"links", static_cast<std::uint64_t>(uris.size())}});
    if (impl->hooks.on_open) impl->hooks.on_open(std::move(uris));
  }
};

Application::Application(AppContext context, ShellHooks hooks, ShellOptions options)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(hooks), std::move(options))) {}

Application::~Application() = default;

int Application::run(int argc, char** argv) {
  Impl& impl = *impl_;
  mark_main_thread();
  for (int i = 1; i < argc; ++i) impl.start_args.emplace_back(argv[i]);

  // Single instance needs the session bus; without one the program runs alone.
  GApplicationFlags flags =
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN);
  GError* bus_error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)) {
    g_object_unref(bus);
  } else {
    log::warn(kTarget, "no session bus; running without single-instance forwarding",
              {{"error", bus_error ? bus_error->message : "unknown"}});
    g_clear_error(&bus_error);
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  }

  impl.app = gtk_application_new(impl.context.config.identifier.c_str(), flags);
  g_set_application_name(impl.context.config.product_name.c_str());
  g_signal_connect(impl.app, "activate", G_CALLBACK(&Impl::on_activate), &impl);
  g_signal_connect(impl.app, "command-line", G_CALLBACK(&Impl::on_command_line), &impl);
  g_signal_connect(impl.app, "open", G_CALLBACK(&Impl::on_open), &impl);

  // Session logout (SIGTERM) and Ctrl-C (SIGINT) end the program as Quit
  // does: through the event loop, with the exit line written.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          log::info(kTarget, "termination signal received; quitting");
          static_cast<Impl*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        &impl);
  }

  const int status = g_application_run(G_APPLICATION(impl.app), argc, argv);
  if (status != 0 && impl.exit_code == 0) return status;
  return impl.exit_code;
}

void Application::request_exit(int code) { impl_->request_exit(code); }

void Application::present_main_window() {
  post_to_main([impl = impl_.get()] {
    if (!impl->window) return;
    gtk_widget_show(impl->window);
    gtk_window_deiconify(GTK_WINDOW(impl->window));
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

bool Application::save_window_icon(const std::string& png_path) {
  GdkPixbuf* icon = make_window_icon();
  if (!icon) return false;
  const gboolean saved = gdk_pixbuf_save(icon, png_path.c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  return saved;
}

void Application::set_page_policy(std::string policy) {
  post_to_main([alive = impl_->self, policy = std::move(policy)]() mutable {
    Impl* impl = alive->load();
    if (!impl || impl->context.config.content_security_policy == policy) return;
    impl->context.config.content_security_policy = std::move(policy);
    log::info(kTarget, "page policy changed with the backend origin; loading the page again");
    // A reload that waits after a crash loads the page under the new policy
    // when its time comes; a web process is not started before.
    if (impl->view && webkit_web_view_get_uri(impl->view) && !impl->crashes.waiting()) {
      webkit_web_view_reload(impl->view);
    }
  });
}

void Application::set_dispatcher(CommandDispatcher* dispatcher) {
  impl_->hooks.dispatcher = dispatcher;
  impl_->router.set_dispatcher(dispatcher);
}

EventEmitter Application::emitter() const { return Impl::make_emitter(impl_->self); }

void Application::simulate_file_drop(const std::vector<std::string>& paths, int x, int y) {
  impl_->simulate_file_drop(paths, x, y);
}

Result<void> init_toolkit(int& argc, char**& argv, const std::string& app_id) {
  // The program name becomes the X11 window class and matches the desktop
  // entry (StartupWMClass); it must be set before GTK opens the display.
  g_set_prgname(app_id.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    std::string which = wayland && *wayland ? std::string("WAYLAND_DISPLAY=") + wayland
                        : x11 && *x11       ? std::string("DISPLAY=") + x11
                                            : std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return fail(CoreError::state("cannot open display (" + which + ")"));
  }
  gdk_set_program_class(app_id.c_str());
  // Native menus and dialogs in the dark variant, matching the page.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  return {};
}

const std::vector<std::string>& Application::start_arguments() const { return impl_->start_args; }

}  // namespace tessellane::shell
