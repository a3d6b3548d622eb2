#include "desktop/shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/front.hpp"
#include "desktop/shell/tray_guard.hpp"

namespace vell {

namespace {

struct LabelRow {
  std::string_view code;
  TrayLabels labels;
};

constexpr TrayLabels kEnglish = {"Open Vell Note", "New page", "Quit"};

constexpr LabelRow kLabelRows[] = {
    {"es", {"Abrir Vell Note", "Página nueva", "Salir"}},
    {"fr", {"Ouvrir Vell Note", "Nouvelle page", "Quitter"}},
    {"de", {"Vell Note öffnen", "Neue Seite", "Beenden"}},
    {"it", {"Apri Vell Note", "Nuova pagina", "Esci"}},
    {"pt", {"Abrir o Vell Note", "Nova página", "Sair"}},
    {"da", {"Åbn Vell Note", "Ny side", "Afslut"}},
    {"nb", {"Åpne Vell Note", "Ny side", "Avslutt"}},
    {"no", {"Åpne Vell Note", "Ny side", "Avslutt"}},
    {"sv", {"Öppna Vell Note", "Ny sida", "Avsluta"}},
    {"pl", {"Otwórz Vell Note", "Nowa strona", "Zakończ"}},
    {"ro", {"Deschide Vell Note", "Pagină nouă", "Ieșire"}},
    {"ru", {"Открыть Vell Note", "Новая страница", "Выход"}},
    {"tr", {"Vell Note'u aç", "Yeni sayfa", "Çıkış"}},
    {"hi", {"Vell Note खोलें", "नया पेज", "बाहर निकलें"}},
    {"ja", {"Vell Note を開く", "新規ページ", "終了"}},
    {"ko", {"Vell Note 열기", "새 페이지", "끝내기"}},
    {"vi", {"Mở Vell Note", "Trang mới", "Thoát"}},
    {"id", {"Buka Vell Note", "Halaman baru", "Keluar"}},
    {"in", {"Buka Vell Note", "Halaman baru", "Keluar"}},
    {"zh", {"打开 Vell Note", "新页面", "退出"}},
};

// The values of the indicator library's enums that the tray uses.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct MenuItemData {
  std::function<void(std::string_view)>* on_item;
  std::string_view id;
};

// The indicator and its menu stay for the life of the process.
struct TrayKeep {
  IndicatorApi api;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
};
TrayKeep* g_tray = nullptr;

std::optional<std::string> write_icon_png(std::span<const uint8_t> rgba) {
  constexpr int kSide = 32;
  if (rgba.size() != static_cast<size_t>(kSide * kSide * 4)) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime != nullptr && *runtime != '\0'
                                     ? std::filesystem::path(runtime)
                                     : std::filesystem::temp_directory_path();
  // One instance runs per session, so one file serves every run.
  const std::string name = "vellnote-tray";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSide,
                                               kSide, kSide * 4, nullptr, nullptr);
  const std::string file = (folder / (name + ".png")).string();
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  return (folder / name).string();
}

}  // namespace

TrayLabels tray_labels(std::string_view code) {
  if (code.size() != 2) return kEnglish;
  for (const LabelRow& row : kLabelRows) {
    if (row.code == code) return row.labels;
  }
  return kEnglish;
}

std::string tray_language_code(const std::optional<std::string>& language_setting,
                               const std::optional<std::string>& lang_env) {
  std::string code;
  if (language_setting && !language_setting->empty()) {
    code = *language_setting;
  } else if (lang_env &&
             g_utf8_validate(lang_env->data(), static_cast<gssize>(lang_env->size()), nullptr)) {
    code = *lang_env;
  } else {
    code = "en";
  }
  if (size_t cut = code.find_first_of("_-"); cut != std::string::npos) code.resize(cut);
  return code;
}

std::array<TrayMenuItem, 3> tray_menu_items(const TrayLabels& labels) {
  return {{{"open", labels.open}, {"new", labels.new_page}, {"quit", labels.quit}}};
}

GtkWidget* build_tray_menu(const TrayLabels& labels,
                           std::function<void(std::string_view id)> on_item) {
  GtkWidget* menu = gtk_menu_new();
  auto* handler =
      std::make_unique<std::function<void(std::string_view)>>(std::move(on_item)).release();
  g_object_set_data_full(G_OBJECT(menu), "vell-on-item", handler, [](gpointer p) {
    std::unique_ptr<std::function<void(std::string_view)>>(
        static_cast<std::function<void(std::string_view)>*>(p));
  });
  for (const TrayMenuItem& item : tray_menu_items(labels)) {
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
    auto* data = std::make_unique<MenuItemData>(MenuItemData{handler, item.id}).release();
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          auto* d = static_cast<MenuItemData*>(p);
          (*d->on_item)(d->id);
        }),
        data,
        [](gpointer p, GClosure*) { std::unique_ptr<MenuItemData>(static_cast<MenuItemData*>(p)); },
        G_CONNECT_DEFAULT);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

std::expected<IndicatorApi, std::string> load_indicator_api() {
  std::string tried;
  for (const char* name : kIndicatorLibraries) {
    void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
      if (!tried.empty()) tried += "; ";
      const char* why = dlerror();
      tried += why != nullptr ? why : name;
      continue;
    }
    IndicatorApi api;
    api.library = library;
    api.indicator_new =
        reinterpret_cast<decltype(api.indicator_new)>(dlsym(library, "app_indicator_new"));
    api.set_status =
        reinterpret_cast<decltype(api.set_status)>(dlsym(library, "app_indicator_set_status"));
    api.set_menu =
        reinterpret_cast<decltype(api.set_menu)>(dlsym(library, "app_indicator_set_menu"));
    api.set_title =
        reinterpret_cast<decltype(api.set_title)>(dlsym(library, "app_indicator_set_title"));
    api.set_icon_full = reinterpret_cast<decltype(api.set_icon_full)>(
        dlsym(library, "app_indicator_set_icon_full"));
    api.set_icon_theme_path = reinterpret_cast<decltype(api.set_icon_theme_path)>(
        dlsym(library, "app_indicator_set_icon_theme_path"));
    if (api.indicator_new != nullptr && api.set_status != nullptr && api.set_menu != nullptr) {
      return api;
    }
    dlclose(library);
    if (!tried.empty()) tried += "; ";
    tried += std::string(name) + ": faltan funciones";
  }
  return std::unexpected(tried);
}

bool tray_icon_exists() { return g_tray != nullptr; }

void on_tray_click(const AppHandle& app, const TrayClick& click) {
  if (click.button == 1 && click.released && !click.double_click) show_main_window(app);
}

std::expected<void, std::string> build_tray(const AppHandle& app) {
  const char* lang = std::getenv("LANG");
  std::optional<std::string> setting;
  JsonObject settings = app->settings();
  if (const JsonValue* value = settings.find("language"); value && value->as_string()) {
    setting = *value->as_string();
  }
  const TrayLabels labels = tray_labels(tray_language_code(
      setting, lang != nullptr ? std::optional<std::string>(lang) : std::nullopt));

  auto api = load_indicator_api();
  if (!api) return std::unexpected(api.error());

  std::weak_ptr<AppShell> weak = app.shell;
  GtkWidget* menu = build_tray_menu(labels, [weak](std::string_view id) {
    if (AppHandle shell{weak.lock()}) on_tray_menu(shell, id);
  });
  std::optional<std::string> icon = write_icon_png(app->options().window_icon_rgba);
  std::string icon_name = icon ? std::filesystem::path(*icon).filename().string() : std::string();
  void* indicator = api->indicator_new("vellnote", icon_name.c_str(), kCategoryApplicationStatus);
  if (indicator == nullptr) {
    gtk_widget_destroy(menu);
    dlclose(api->library);
    return std::unexpected("app_indicator_new falló");
  }
  if (icon && api->set_icon_theme_path != nullptr) {
    api->set_icon_theme_path(indicator, std::filesystem::path(*icon).parent_path().c_str());
    if (api->set_icon_full != nullptr)
      api->set_icon_full(indicator, icon_name.c_str(), "Vell Note");
  }
  if (api->set_title != nullptr) api->set_title(indicator, "Vell Note");
  api->set_menu(indicator, menu);
  api->set_status(indicator, kStatusActive);
  g_tray = std::make_unique<TrayKeep>(TrayKeep{*api, indicator, menu}).release();
  return {};
}

}  // namespace vell
