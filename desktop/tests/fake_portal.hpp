// org.freedesktop.portal.Desktop on the private session bus, as xdg-desktop-portal documents
// it: the OpenURI interface (OpenURI, OpenFile and OpenDirectory, the last two given a file
// descriptor) recorded call by call, and the FileChooser interface: its "version" property,
// which it answers with a set number or, when `silent`, never, and its OpenFile method, which
// records the request and answers at once with the paths set by `choose` (none: cancelled).
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tests/fake_bus.hpp"

namespace vell::testing {

class FakePortal {
 public:
  struct Call {
    std::string method;  // OpenURI, OpenFile, OpenDirectory
    std::string parent;
    std::string target;  // the URI, or the path behind the descriptor
  };

  // `chooser_version`: none serves no FileChooser interface (the property call fails).
  explicit FakePortal(std::optional<guint32> chooser_version = 3, bool silent = false)
      : version_(chooser_version), silent_(silent) {
    peer_.run([this] { register_objects(); });
    owned_ = peer_.own_name("org.freedesktop.portal.Desktop");
  }
  ~FakePortal() {
    peer_.run([this] {
      for (guint id : ids_) g_dbus_connection_unregister_object(peer_.conn(), id);
      if (filter_ != 0) g_dbus_connection_remove_filter(peer_.conn(), filter_);
    });
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // An OpenFile request of the file chooser, as the portal received it.
  struct Pick {
    std::string title;
    bool directory = false;
    bool multiple = false;
  };

  bool owned() const { return owned_; }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Pick> picks() const {
    std::lock_guard lock(mu_);
    return picks_;
  }
  // What the user "chooses" in every later file chooser: absolute paths.
  void choose(std::vector<std::string> paths) {
    std::lock_guard lock(mu_);
    chosen_ = std::move(paths);
  }

 private:
  static constexpr const char* kOpenUriXml =
      "<node><interface name='org.freedesktop.portal.OpenURI'>"
      "<method name='OpenURI'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='OpenFile'><arg type='s' direction='in'/><arg type='h' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='OpenDirectory'><arg type='s' direction='in'/><arg type='h' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";
  static constexpr const char* kChooserXml =
      "<node><interface name='org.freedesktop.portal.FileChooser'>"
      "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";

  // The file chooser's OpenFile: the request object is the one the caller's handle token names
  // (callers subscribe to its Response before they call), answered right after the reply.
  void open_file(GDBusConnection* conn, GVariant* params, GDBusMethodInvocation* invocation) {
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    Pick pick;
    pick.title = title;
    const gchar* token = nullptr;
    if (!g_variant_lookup(options, "handle_token", "&s", &token)) token = "t";
    gboolean flag = FALSE;
    if (g_variant_lookup(options, "directory", "b", &flag)) pick.directory = flag;
    if (g_variant_lookup(options, "multiple", "b", &flag)) pick.multiple = flag;
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    std::vector<std::string> chosen;
    {
      std::lock_guard lock(mu_);
      picks_.push_back(pick);
      chosen = chosen_;
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (!chosen.empty()) {
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
      for (const std::string& path : chosen) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
      }
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
    }
    const guint32 response = chosen.empty() ? 1 : 0;  // 1: the user cancelled
    g_dbus_connection_emit_signal(
        conn, g_dbus_method_invocation_get_sender(invocation), handle.c_str(),
        "org.freedesktop.portal.Request", "Response",
        g_variant_new("(u@a{sv})", response, g_variant_builder_end(&results)), nullptr);
  }

  static void on_call(GDBusConnection* conn, const gchar*, const gchar*, const gchar* interface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (g_strcmp0(interface, "org.freedesktop.portal.FileChooser") == 0) {
      self->open_file(conn, params, invocation);
      return;
    }
    Call call;
    call.method = method;
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    if (call.method == "OpenURI") {
      const gchar* uri = nullptr;
      g_variant_get(params, "(&s&s@a{sv})", &parent, &uri, &options);
      call.target = uri;
    } else {
      gint32 handle = -1;
      g_variant_get(params, "(&sh@a{sv})", &parent, &handle, &options);
      GUnixFDList* fds =
          g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
      if (fds != nullptr && handle >= 0 && handle < g_unix_fd_list_get_length(fds)) {
        int fd = g_unix_fd_list_get(fds, handle, nullptr);
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096];
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) call.target.assign(target, static_cast<size_t>(n));
        close(fd);
      }
    }
    call.parent = parent;
    g_variant_unref(options);
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar*, GError**, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (g_strcmp0(interface, "org.freedesktop.portal.OpenURI") == 0) {
      return g_variant_new_uint32(4);
    }
    return g_variant_new_uint32(self->version_.value_or(0));
  }

  static GDBusMessage* drop_property_calls(GDBusConnection*, GDBusMessage* message,
                                           gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Properties") == 0) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  void register_one(const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    GError* error = nullptr;
    guint id =
        g_dbus_connection_register_object(peer_.conn(), "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (id == 0) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    ids_.push_back(id);
  }

  void register_objects() {
    register_one(kOpenUriXml);
    if (version_) register_one(kChooserXml);
    if (silent_) {
      filter_ = g_dbus_connection_add_filter(peer_.conn(), drop_property_calls, nullptr, nullptr);
    }
  }

  std::optional<guint32> version_;
  bool silent_;
  BusPeer peer_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<Pick> picks_;
  std::vector<std::string> chosen_;
  std::vector<guint> ids_;
  guint filter_ = 0;
  bool owned_ = false;
};

}  // namespace vell::testing
