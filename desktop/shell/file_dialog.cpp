/*
 * Settles which back end GTK's file dialogs use, then turns a page's JSON request into a native
 * chooser and hands back the picked paths. The back end choice travels in the environment variable
 * GTK_USE_PORTAL, so it has to be made before GTK reads it. A request is parsed, shaped into
 * dialog settings together with a start folder, and shown; the answer arrives later through a GTK
 * signal. The last attachment folder is kept in pickers.json, written after a pick and read back
 * when the next start folder is chosen.
 */
#include "desktop/shell/file_dialog.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/window.hpp"
#include "engine/base/fmt.hpp"

namespace vell {
namespace {

// The name is copied into a std::string because getenv needs a terminating zero, which a
// string_view does not promise. An unset variable gives none, an empty one gives an empty string.
std::optional<std::string> real_getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool valid_utf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

// Reads the "version" property of the portal's FileChooser over D-Bus. The calls block, and -1
// below selects GDBus's default timeout, far longer than a start-up should wait;
// choose_file_dialog therefore runs this on a thread of its own.
std::optional<uint32_t> probe_file_chooser_portal(const std::string& bus_address) {
  GError* error = nullptr;
  // The session bus connection is shared by the whole process, while an explicit address opens a
  // private one. The private one needs both flags: one to authenticate as the client, the other to
  // register with the bus before any call is made.
  GDBusConnection* bus =
      bus_address.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
          : g_dbus_connection_new_for_address_sync(
                bus_address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.portal.FileChooser", "version"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  std::optional<uint32_t> version;
  // Properties.Get wraps its value in a variant, hence "(v)". Unpacking it yields a new reference,
  // so both the inner value and the reply are released.
  if (reply != nullptr) {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(inner);
    g_variant_unref(inner);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // Just the private connection is closed; closing the shared one would cut off its other users in
  // this process. The reference is dropped in both cases.
  if (!bus_address.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return version;
}

// The first source that decides wins: VELL_FILE_DIALOG, then an inherited GTK_USE_PORTAL, then the
// probe. The returned note is for the log; the effect lies in the variable set on the way.
std::string choose_file_dialog(const FileDialogEnv& given) {
  auto get = given.get ? given.get : real_getenv;
  auto set = given.set ? given.set : [](std::string_view name, std::string_view value) {
    setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  };
  // Values other than "gtk" and "portal" decide nothing and fall through to the next source.
  if (std::optional<std::string> chosen = get("VELL_FILE_DIALOG")) {
    if (*chosen == "gtk") return "gtk (VELL_FILE_DIALOG)";
    if (*chosen == "portal") {
      set("GTK_USE_PORTAL", "1");
      return "portal (VELL_FILE_DIALOG)";
    }
  }
  // The inherited value is left as it is, whatever it says, even "0". One that is not valid UTF-8
  // is passed over, as it could not be put in the note, and the probe decides.
  if (std::optional<std::string> inherited = get("GTK_USE_PORTAL");
      inherited && valid_utf8(*inherited)) {
    return fmt::format("GTK_USE_PORTAL={} (del entorno)", *inherited);
  }
  auto probe = given.probe ? given.probe : [] { return probe_file_chooser_portal(); };
  // The thread is left to finish alone when it is late; its answer is then dropped.
  auto answer = std::make_shared<std::promise<std::optional<uint32_t>>>();
  // The shared pointer held by the thread keeps the promise alive after this function has returned
  // on a timeout, so a late set_value still has a valid target.
  std::future<std::optional<uint32_t>> got = answer->get_future();
  // The lambda captures by value because the thread may outlive this call. It is detached, not
  // joined, since a join would wait for a slow portal and defeat the time limit.
  std::thread([answer, probe] { answer->set_value(probe()); }).detach();
  if (got.wait_for(given.wait) != std::future_status::ready) return "gtk (el portal no contesta)";
  std::optional<uint32_t> version = got.get();
  // Version 0 is treated like no portal. The variable is set here on the calling thread, not by
  // the probe's thread, so a late answer cannot change the environment.
  if (!version || *version == 0) return "gtk (sin portal)";
  set("GTK_USE_PORTAL", "1");
  return fmt::format("portal v{}", *version);
}

namespace {

// On a wrong type the reason goes into `why` and the result is none; `why` is left alone on
// success.
std::optional<std::string> read_text(const JsonValue& v, std::string_view key, std::string& why) {
  if (const std::string* s = v.as_string()) return *s;
  why = fmt::format("invalid type: {}, expected a string", json_unexpected_text(v));
  (void)key;
  return std::nullopt;
}

}  // namespace

// Both accepted shapes are first reduced to seven pointers in the order of kKeys, so one set of
// checks serves them. An object with just kind, purpose and title fills slots 0 to 2 and leaves 3
// to 6 null, exactly as an array of three does.
std::expected<PickReq, std::string> pick_req_from_json(const JsonValue& value) {
  static constexpr std::string_view kKeys[] = {"kind",       "purpose",  "title", "filterName",
                                               "extensions", "multiple", "name"};
  const JsonValue* fields[7] = {};
  if (const JsonObject* object = value.as_object()) {
    for (size_t i = 0; i < 7; ++i) fields[i] = object->find(kKeys[i]);
  } else if (const JsonArray* array = value.as_array()) {
    if (array->size() < 3 || array->size() > 7) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct PickReq with 7 elements", array->size()));
    }
    for (size_t i = 0; i < array->size(); ++i) fields[i] = &(*array)[i];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct PickReq",
                                       json_unexpected_text(value)));
  }
  PickReq req;
  std::string why;
  std::string* required[3] = {&req.kind, &req.purpose, &req.title};
  // A null pointer means the key is absent and gives "missing field"; a JSON null is present and
  // fails as a wrong type instead.
  for (size_t i = 0; i < 3; ++i) {
    if (fields[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    auto text = read_text(*fields[i], kKeys[i], why);
    if (!text) return std::unexpected(why);
    *required[i] = std::move(*text);
  }
  // The result is the error, so none means success. An absent value and a JSON null both leave
  // `out` empty.
  auto optional_text = [&](const JsonValue* v,
                           std::optional<std::string>& out) -> std::optional<std::string> {
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto text = read_text(*v, "", why);
    if (!text) return why;
    out = std::move(*text);
    return std::nullopt;
  };
  if (auto bad = optional_text(fields[3], req.filter_name)) return std::unexpected(*bad);
  if (fields[4] != nullptr && !fields[4]->is_null()) {
    const JsonArray* list = fields[4]->as_array();
    if (list == nullptr) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a sequence", json_unexpected_text(*fields[4])));
    }
    // An empty list is kept as a present but empty vector; pick_dialog_request then makes no
    // filter from it.
    std::vector<std::string> extensions;
    for (const JsonValue& item : *list) {
      auto text = read_text(item, "", why);
      if (!text) return std::unexpected(why);
      extensions.push_back(std::move(*text));
    }
    req.extensions = std::move(extensions);
  }
  if (fields[5] != nullptr && !fields[5]->is_null()) {
    if (!fields[5]->is_bool()) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a boolean", json_unexpected_text(*fields[5])));
    }
    req.multiple = *fields[5]->as_bool();
  }
  if (auto bad = optional_text(fields[6], req.name)) return std::unexpected(*bad);
  return req;
}

// Kinds other than "save" and "folder" open a file. Multiple selection is kept for opening alone,
// so a request to save or pick a folder loses it silently.
PickDialogRequest pick_dialog_request(const PickReq& req, std::filesystem::path start_folder) {
  PickDialogRequest out;
  out.title = req.title;
  out.start_folder = std::move(start_folder);
  out.suggested_name = req.name;
  out.action = req.kind == "save"     ? PickAction::Save
               : req.kind == "folder" ? PickAction::Folder
                                      : PickAction::Open;
  out.multiple = out.action == PickAction::Open && req.multiple;
  if (req.filter_name && req.extensions && !req.extensions->empty()) {
    PickFilter filter;
    filter.name = *req.filter_name;
    for (const std::string& ext : *req.extensions) {
      // Two patterns per extension, all lower and all upper case: "Png" gives "*.png" and "*.PNG".
      std::string lower = ext, upper = ext;
      // The cast to unsigned char is required: std::tolower and std::toupper are undefined for the
      // negative values a plain char can hold in UTF-8 text.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      filter.patterns.push_back("*." + lower);
      filter.patterns.push_back("*." + upper);
    }
    out.filter = std::move(filter);
  }
  return out;
}

UserFolders user_folders(const std::function<std::optional<std::string>(std::string_view)>& given) {
  auto get = given ? given : real_getenv;
  UserFolders out;
  if (auto home = get("HOME"); home && !home->empty()) out.home = *home;
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored and ~/.config takes its place. With neither at hand the
  // folders stay empty.
  if (auto xdg = get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else if (out.home) {
    config = *out.home / ".config";
  }
  if (config.empty()) return out;
  std::ifstream in(config / "user-dirs.dirs");
  // A file that cannot be opened ends the loop at once and leaves just the home folder. Lines that
  // do not fit the format are skipped one by one, and a repeated key keeps its last valid value.
  for (std::string line; std::getline(in, line);) {
    // XDG_NAME_DIR="$HOME/rel" or "/abs"
    size_t eq = line.find('=');
    if (line.starts_with('#') || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // The size test keeps a lone quote from passing as both the opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::filesystem::path path;
    if (value.starts_with("$HOME")) {
      if (!out.home) continue;
      // Leading slashes are removed because joining a path with an absolute one discards the left
      // side. "$HOME/Docs" leaves "/Docs", then "Docs", and gives the home folder plus Docs;
      // "$HOME/" gives the home folder itself.
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      path = rest.empty() ? *out.home : *out.home / rest;
    } else if (value.starts_with('/')) {
      path = value;
    } else {
      continue;
    }
    if (key == "XDG_DOCUMENTS_DIR") out.documents = path;
    if (key == "XDG_PICTURES_DIR") out.pictures = path;
    if (key == "XDG_DOWNLOAD_DIR") out.downloads = path;
  }
  return out;
}

// A purpose picks a candidate, and the candidate is used if it is an existing directory; otherwise
// the home folder is returned, or "." when that is unknown.
std::filesystem::path pick_start_folder(std::string_view purpose,
                                        const std::filesystem::path& data_dir,
                                        const UserFolders& folders) {
  const std::filesystem::path home = folders.home.value_or(".");
  // The error_code overload reports an unreadable or missing path as false instead of throwing.
  auto is_dir = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
  };
  const std::filesystem::path documents = folders.documents.value_or(home);
  std::filesystem::path candidate;
  if (purpose == "attach") {
    candidate = documents;
    std::ifstream in(data_dir / "pickers.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The remembered folder replaces documents if the file parses, holds a string and that folder
    // still exists; a missing or damaged file changes nothing.
    if (auto parsed = json_from_slice(text.str())) {
      if (const JsonValue* last = parsed->get("last_attach_dir");
          last != nullptr && last->as_string() != nullptr && is_dir(*last->as_string())) {
        candidate = *last->as_string();
      }
    }
  } else if (purpose == "documents") {
    candidate = documents;
  } else if (purpose == "picture") {
    candidate = folders.pictures.value_or(home / "Pictures");
  } else {
    candidate = folders.downloads.value_or(home / "Downloads");
  }
  if (is_dir(candidate)) return candidate;
  return folders.home.value_or(".");
}

// "/data/pics/a.png" stores "/data/pics". A bare file name has an empty parent and "/" is its own
// parent, so neither is stored. The file is rewritten whole.
void remember_attach_dir(const std::filesystem::path& data_dir, const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (path.empty() || parent.empty() || parent == path) return;
  JsonObject record;
  record.push_back_unchecked("last_attach_dir", JsonValue(parent.string()));
  std::ofstream out(data_dir / "pickers.json", std::ios::binary | std::ios::trunc);
  out << json_to_vec(JsonValue(std::move(record)));
}

namespace {

// Lives from show_file_chooser to the response and carries what the handler needs: the chooser's
// reference to release and the callback to run.
struct ChooserCell {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(std::vector<std::filesystem::path>)> reply;
};

void on_file_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the cell, which is freed on return, also when no reply is set.
  std::unique_ptr<ChooserCell> cell(static_cast<ChooserCell*>(data));
  std::vector<std::filesystem::path> paths;
  // Any other response, such as cancel, leaves the list empty and still reaches the reply.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.emplace_back(static_cast<const char*>(n->data));
    }
    g_slist_free_full(names, g_free);
  }
  if (cell->reply) cell->reply(std::move(paths));
  // The cell is about to be freed, so the handler is disconnected to keep a second response from
  // receiving a dangling pointer. The chooser's reference goes last, after its final use.
  g_signal_handlers_disconnect_by_data(dialog, data);
  g_object_unref(cell->chooser);
}

}  // namespace

// Returns as soon as the dialog is shown; the reply runs later from the main loop.
void show_file_chooser(const AppHandle& app, std::string_view window_label,
                       const PickDialogRequest& request,
                       std::function<void(std::vector<std::filesystem::path>)> reply) {
  GtkWindow* parent = nullptr;
  if (app) {
    if (MainWindow* window = app->window(window_label)) parent = window->gtk_window();
  }
  const GtkFileChooserAction action =
      request.action == PickAction::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
      : request.action == PickAction::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_current_folder(fc, request.start_folder.c_str());
  gtk_file_chooser_set_select_multiple(fc, request.multiple ? TRUE : FALSE);
  if (request.suggested_name) {
    gtk_file_chooser_set_current_name(fc, request.suggested_name->c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  }
  if (request.filter) {
    // A new filter starts with a floating reference that the chooser takes over, so it is not
    // released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    for (const std::string& pattern : request.filter->patterns) {
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(fc, filter);
  }
  // Ownership passes to the signal handler, which deletes the cell.
  auto* cell = new ChooserCell{chooser, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_chooser_response), cell);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace vell
