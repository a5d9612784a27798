// The tray icon through a run-time loaded appindicator library.
#include "tray/indicator.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "tray/tray_model.hpp"

namespace tessellane::tray {
namespace {

// The few entry points used, with the library's C signatures. The enums'
// values are the library's: category "application status" is 0, status
// "active" is 1.
using NewFn = void* (*)(const char* id, const char* icon, int category);
using SetStatusFn = void (*)(void* indicator, int status);
using SetMenuFn = void (*)(void* indicator, GtkMenu* menu);
using SetTitleFn = void (*)(void* indicator, const char* title);
using SetTargetFn = void (*)(void* indicator, GtkWidget* widget);

// Loads a tray library at run time, builds a GTK menu from kMenu and ties both to a new indicator.
// create() checks the icon, loads the library, looks up its functions, builds the menu and only
// then makes the icon, returning a reason text at the first step that fails. Menu items call back
// with a raw pointer to the Impl; it lives on the heap, so its address stays the same when
// ownership passes to the returned Indicator.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

}  // namespace

struct Indicator::Impl {
  void* library = nullptr;
  void* indicator = nullptr;  // a GObject owned by us
  GtkWidget* menu = nullptr;
  SetTitleFn set_title = nullptr;
  IndicatorOptions options;

  // Also runs when create() gives up after building the menu, so the indicator may still be null
  // here.
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
    // The library stays loaded: GTypes it registered cannot be unloaded.
  }

  static void on_item(GtkMenuItem* item, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
    // The id points into the item's own string, so a callback that needs it later must copy it.
    if (id && impl->options.on_menu) impl->options.on_menu(id);
  }
};

std::expected<std::unique_ptr<Indicator>, std::string> Indicator::create(IndicatorOptions options) {
  if (options.icon_path.empty() || !std::filesystem::exists(options.icon_path)) {
    return std::unexpected(std::string("missing default icon"));
  }
  void* lib = nullptr;
  std::string tried;
  for (const auto& name : options.libraries) {
    // RTLD_NOW makes a library with unresolved symbols fail here, where the next name can still be
    // tried, and not at a later call.
    lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    tried += (tried.empty() ? "" : ", ") + name;
  }
  if (!lib) return std::unexpected("no tray library could be loaded (tried " + tried + ")");
  auto sym = [&](const char* name) { return ::dlsym(lib, name); };
  auto make = reinterpret_cast<NewFn>(sym("app_indicator_new"));
  auto set_status = reinterpret_cast<SetStatusFn>(sym("app_indicator_set_status"));
  auto set_menu = reinterpret_cast<SetMenuFn>(sym("app_indicator_set_menu"));
  auto set_title = reinterpret_cast<SetTitleFn>(sym("app_indicator_set_title"));
  auto set_target = reinterpret_cast<SetTargetFn>(sym("app_indicator_set_secondary_activate_target"));
  // Only these three functions are required. The title and the secondary target may be null and
  // are checked before each use.
  if (!make || !set_status || !set_menu) return std::unexpected(std::string("the tray library lacks its entry points"));

  auto impl = std::make_unique<Impl>();
  impl->library = lib;
  impl->set_title = set_title;
  // From here on the options must be read through impl, as the parameter has been moved from.
  impl->options = std::move(options);
  impl->menu = gtk_menu_new();
  // A new menu starts with a floating reference; sinking it makes it ours, and ~Impl gives it
  // back.
  g_object_ref_sink(impl->menu);
  GtkWidget* open_item = nullptr;
  for (const auto& entry : kMenu) {
    // An empty id marks a separator, which gets neither an id nor a handler.
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
    if (!entry.id.empty()) {
      // Copied by length because on_item reads it back as a null-terminated string; g_free
      // releases the copy with the item.
      g_object_set_data_full(G_OBJECT(item), "tray-id", g_strndup(entry.id.data(), entry.id.size()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(Impl::on_item), impl.get());
      if (entry.id == "tray_open") open_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
  }
  gtk_widget_show_all(impl->menu);

  impl->indicator = make(std::string(kTrayId).c_str(), impl->options.icon_path.c_str(), kCategoryApplicationStatus);
  if (!impl->indicator) return std::unexpected(std::string("the tray icon could not be created"));
  set_menu(impl->indicator, GTK_MENU(impl->menu));
  if (set_target && open_item) set_target(impl->indicator, open_item);
  if (set_title) set_title(impl->indicator, std::string(kProductTitle).c_str());
  // Activated last, so that the icon appears with its menu and title already in place.
  set_status(impl->indicator, kStatusActive);
  return std::unique_ptr<Indicator>(new Indicator(std::move(impl)));
}

Indicator::Indicator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Indicator::~Indicator() = default;

void Indicator::set_tooltip(const std::string& text) {
  if (impl_->set_title) impl_->set_title(impl_->indicator, text.c_str());
}

}  // namespace tessellane::tray
