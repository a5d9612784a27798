// GTK application, main window, web view, app scheme, page interface wiring
// and automation support.
#include "shell/application.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "log.hpp"
#include "logging.hpp"
#include "shell/ipc.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_script.hpp"

namespace tessellane::shell {
namespace {

constexpr std::string_view kTarget = "tessellane_link_desktop::shell";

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

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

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

  int exit_code = 0;
  bool setup_done = false;
  std::vector<std::string> start_args;

  std::uint64_t next_reply_id = 1;
  std::map<std::uint64_t, PendingReply> pending;

  // Shared with emitter and reply handles, which may outlive the shell.
  std::shared_ptr<std::atomic<Impl*>> self = std::make_shared<std::atomic<Impl*>>(this);

  Impl(AppContext c, ShellHooks h, ShellOptions o)
      : context(std::move(c)),
        hooks(std::move(h)),
        options(std::move(o)),
        assets(context.assets),
        router(context.config.grants, context.config.window.label, hooks.dispatcher) {}

  ~Impl() {
    self->store(nullptr);
    for (auto& [id, p] : pending) {
      webkit_script_message_reply_unref(p.reply);
      g_object_unref(p.context);
    }
    if (app) g_object_unref(app);
  }

  // --- web context and app scheme -------------------------------------------

  void create_web_context() {
    WebKitWebsiteDataManager* data = nullptr;
    if (!options.web_data_dir.empty()) {
      const std::string cache = options.web_data_dir + "/cache";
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
    webkit_application_info_set_version(info, 0, 1, 7);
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

  static void on_view_close(WebKitWebView*, gpointer data) { static_cast<Impl*>(data)->on_close_requested(); }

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
    return FALSE;  // responses: WebKit's default
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    log::info(kTarget, "new window refused");
    return nullptr;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document has no listeners: forget the old page's subscriptions.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->router.listeners().clear();
  }

  static gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    log::error(kTarget, "web process ended", {{"reason", static_cast<int>(reason)}});
    static_cast<Impl*>(data)->router.listeners().clear();
    webkit_web_view_reload(view);
    return TRUE;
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
    impl->pending[id] = PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))};

    const char* page = webkit_web_view_get_uri(impl->view);
    const Sender sender{impl->context.config.window.label, page ? page : ""};
    const auto alive = impl->self;
    const auto make_reply = [alive, id](const std::string& command) {
      return CommandReply(command, [alive, id](bool ok, std::string body) {
        post_to_main([alive, id, ok, body = std::move(body)] {
          if (Impl* i = alive->load()) i->finish_reply(id, ok, body);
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

  void finish_reply(std::uint64_t id, bool ok, const std::string& body) {
    const auto it = pending.find(id);
    if (it == pending.end()) return;
    const PendingReply p = it->second;
    pending.erase(it);
    const std::string envelope = ok ? envelope_ok(body) : envelope_error(body);
    JSCValue* v = jsc_value_new_string(p.context, envelope.c_str());
    webkit_script_message_reply_return_value(p.reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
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
};

Application::Application(AppContext context, ShellHooks hooks, ShellOptions options)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(hooks), std::move(options))) {}

Application::~Application() = default;

int Application::run(int argc, char** argv) {
  Impl& impl = *impl_;
  mark_main_thread();
  for (int i = 1; i < argc; ++i) impl.start_args.emplace_back(argv[i]);

  // Single instance needs the session bus; without one the program runs alone.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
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

  const int status = g_application_run(G_APPLICATION(impl.app), argc, argv);
  if (status != 0 && impl.exit_code == 0) return status;
  return impl.exit_code;
}

void Application::request_exit(int code) { impl_->request_exit(code); }

void Application::set_dispatcher(CommandDispatcher* dispatcher) {
  impl_->hooks.dispatcher = dispatcher;
  impl_->router.set_dispatcher(dispatcher);
}

EventEmitter Application::emitter() const {
  const auto alive = impl_->self;
  return EventEmitter([alive](std::string event, std::string payload) {
    post_to_main([alive, event = std::move(event), payload = std::move(payload)] {
      if (Impl* i = alive->load()) i->emit_now(event, payload);
    });
  });
}

const std::vector<std::string>& Application::start_arguments() const { return impl_->start_args; }

}  // namespace tessellane::shell
