// org.freedesktop.portal.Desktop on the private session bus, as xdg-desktop-portal documents
// it: the OpenURI interface (OpenURI, OpenFile and OpenDirectory, the last two given a file
// descriptor) recorded call by call, and the FileChooser interface: its "version" property,
// which it answers with a set number or, when `silent`, never, and its OpenFile and SaveFile
// requests, each answered by a Response signal on the request's object with the set answer.
// With the FileChooser it also serves what GIO asks of the portal once GTK_USE_PORTAL=1 is set
// (GIO then resolves proxies and watches the network through it): ProxyResolver, answering a
// direct connection, and NetworkMonitor, answering a full, unmetered network.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/tests/fake_bus.hpp"

namespace vell::testing {

// The file: URI of a path, as the portal answers a chooser with.
inline std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

// Answers portal calls on a peer's thread and keeps what was asked, for the test to read. One
// callback takes the calls of the registered interfaces and tells them apart by interface name.
// OpenURI calls are recorded and answered with a fixed handle. Chooser calls get a handle and then
// a Response signal carrying the answer set beforehand. The records and that answer are shared
// with the test's thread, so mu_ guards them.
class FakePortal {
 public:
  struct Call {
    std::string method;  // OpenURI, OpenFile, OpenDirectory
    std::string parent;
    std::string target;  // the URI, or the path behind the descriptor
  };

  // One FileChooser request as the caller sent it.
  struct ChooserCall {
    std::string method;  // OpenFile, SaveFile
    std::string parent;
    std::string title;
    bool multiple = false;
    bool directory = false;
    bool modal = false;
    std::string current_name;
    std::string current_folder;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, globs
  };
  // What the user did in the portal's dialog: 0 chose `uris`, 1 cancelled, 2 the dialog ended
  // otherwise.
  struct ChooserAnswer {
    // A portal that was given no answer behaves as if the user had cancelled.
    guint32 response = 1;
    std::vector<std::string> uris;
  };

  // `chooser_version`: none serves no FileChooser interface (the property call fails).
  explicit FakePortal(std::optional<guint32> chooser_version = 3, bool silent = false)
      : version_(chooser_version), silent_(silent) {
    // The objects are registered on the peer's thread, so that calls are delivered there, and
    // before the name is taken, so that a client never finds the name without them.
    peer_.run([this] { register_objects(); });
    owned_ = peer_.own_name("org.freedesktop.portal.Desktop");
  }
  ~FakePortal() {
    // The registrations hold a bare pointer to this object, so they must go before its members do.
    // Running this on the peer's thread means no call is being handled meanwhile.
    peer_.run([this] {
      for (guint id : ids_) g_dbus_connection_unregister_object(peer_.conn(), id);
      // 0 means that no filter was added, as for a portal that is not silent.
      if (filter_ != 0) g_dbus_connection_remove_filter(peer_.conn(), filter_);
    });
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // False when another connection, such as a real portal, holds the name; the calls would then go
  // there and nothing would be recorded here.
  bool owned() const { return owned_; }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<ChooserCall> chooser_calls() const {
    std::lock_guard lock(mu_);
    return chooser_calls_;
  }
  // The answer of every later FileChooser request.
  void set_chooser_answer(ChooserAnswer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  // An argument of type h is not a descriptor but an index into the list of descriptors sent along
  // with the message.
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
  static constexpr const char* kProxyXml =
      "<node><interface name='org.freedesktop.portal.ProxyResolver'>"
      "<method name='Lookup'><arg type='s' direction='in'/><arg type='as' direction='out'/>"
      "</method><property name='version' type='u' access='read'/>"
      "</interface></node>";
  static constexpr const char* kNetworkXml =
      "<node><interface name='org.freedesktop.portal.NetworkMonitor'>"
      "<method name='GetAvailable'><arg type='b' direction='out'/></method>"
      "<method name='GetMetered'><arg type='b' direction='out'/></method>"
      "<method name='GetConnectivity'><arg type='u' direction='out'/></method>"
      "<method name='GetStatus'><arg type='a{sv}' direction='out'/></method>"
      "<method name='CanReach'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='b' direction='out'/></method>"
      "<signal name='changed'/><property name='version' type='u' access='read'/>"
      "</interface></node>";
  static constexpr const char* kChooserXml =
      "<node><interface name='org.freedesktop.portal.FileChooser'>"
      "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";

  // A FileChooser request: its handle is the object the portal documents,
  // /org/freedesktop/portal/desktop/request/SENDER/TOKEN (SENDER the caller's unique name
  // without ':' and with '.' as '_'); the answer follows as that object's Response signal, sent
  // to the caller after the reply.
  void on_chooser_call(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    ChooserCall call;
    call.method = method;
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    // parent and title point into params, while options is a new reference, released once the last
    // option has been read.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    call.parent = parent;
    call.title = title;
    gboolean flag = FALSE;
    // g_variant_lookup writes its output only when the key is there with the given type, so an
    // absent option keeps the default of ChooserCall.
    if (g_variant_lookup(options, "multiple", "b", &flag)) call.multiple = flag;
    if (g_variant_lookup(options, "directory", "b", &flag)) call.directory = flag;
    if (g_variant_lookup(options, "modal", "b", &flag)) call.modal = flag;
    const gchar* text = nullptr;
    if (g_variant_lookup(options, "current_name", "&s", &text)) call.current_name = text;
    // The folder travels as a byte string ending in a zero byte, since a path need not be valid
    // UTF-8.
    if (g_variant_lookup(options, "current_folder", "^&ay", &text)) call.current_folder = text;
    // A caller may choose the token so that it can subscribe to the Response before it makes the
    // call. Without one the token comes from a counter: t1, t2 and so on. The counter moves on
    // either way.
    std::string token = "t" + std::to_string(++requests_);
    if (g_variant_lookup(options, "handle_token", "&s", &text)) token = text;
    GVariantIter* filters = nullptr;
    if (g_variant_lookup(options, "filters", "a(sa(us))", &filters)) {
      const gchar* name = nullptr;
      GVariantIter* globs = nullptr;
      while (g_variant_iter_next(filters, "(&sa(us))", &name, &globs)) {
        std::vector<std::string> list;
        guint32 kind = 0;
        const gchar* glob = nullptr;
        while (g_variant_iter_next(globs, "(u&s)", &kind, &glob)) {
          // A pattern of kind 0 is kept as it is and any other kind is marked as a MIME type: (0,
          // "*.md") gives "*.md" and (1, "image/png") gives "mime:image/png".
          list.emplace_back(kind == 0 ? std::string(glob) : "mime:" + std::string(glob));
        }
        g_variant_iter_free(globs);
        call.filters.emplace_back(name, std::move(list));
      }
      g_variant_iter_free(filters);
    }
    g_variant_unref(options);
    ChooserAnswer answer;
    {
      // The call is recorded and the answer copied in one step and before the reply, so a test
      // that has its reply finds the call in the list, and a later set_chooser_answer does not
      // alter this request.
      std::lock_guard lock(mu_);
      chooser_calls_.push_back(call);
      answer = answer_;
    }
    // Copied now, because the reply below uses up the invocation that owns the string.
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    // The signal is addressed to the unique name as the bus knows it; only the copy used in the
    // path is rewritten.
    std::string caller = sender;
    if (sender.starts_with(':')) sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    // A caller ":1.42" with the token "t1" gets /org/freedesktop/portal/desktop/request/1_42/t1. A
    // caller that subscribed in advance works out the same path, so the two must agree.
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    // The reply leaves before the signal, so a caller knows its handle by the time the Response
    // for it arrives.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // As xdg-desktop-portal does, "uris" is always there, empty unless files were chosen: GTK 3
    // reads it without looking (a Response without it crashes the caller).
    std::vector<const gchar*> uris;
    // Files set together with another response are left out. The pointers borrow from answer,
    // which lives until the signal has been built.
    if (answer.response == 0) {
      for (const std::string& uri : answer.uris) uris.push_back(uri.c_str());
    }
    // The length of -1 below makes GLib count up to this null, which must be there for an empty
    // list too.
    uris.push_back(nullptr);
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris.data(), -1));
    // Sent to the caller alone and not broadcast. Building the parameters also uses up the results
    // builder, so it needs no clearing.
    g_dbus_connection_emit_signal(peer_.conn(), caller.c_str(), handle.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", answer.response, &results), nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (g_strcmp0(interface, "org.freedesktop.portal.FileChooser") == 0) {
      self->on_chooser_call(method, params, invocation);
      return;
    }
    if (g_strcmp0(interface, "org.freedesktop.portal.ProxyResolver") == 0) {
      const gchar* direct[] = {"direct://", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", direct));
      return;
    }
    if (g_strcmp0(interface, "org.freedesktop.portal.NetworkMonitor") == 0) {
      // GDBus turns away methods that the interface's XML does not declare, and the five it
      // declares are all covered here, so out is set. A method added to the XML needs a branch
      // here too.
      const std::string name = method;
      GVariant* out = nullptr;
      if (name == "GetAvailable" || name == "CanReach") out = g_variant_new("(b)", TRUE);
      if (name == "GetMetered") out = g_variant_new("(b)", FALSE);
      if (name == "GetConnectivity") out = g_variant_new("(u)", 4u);  // full
      if (name == "GetStatus") {
        GVariantBuilder status;
        g_variant_builder_init(&status, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&status, "{sv}", "available", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&status, "{sv}", "metered", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&status, "{sv}", "connectivity", g_variant_new_uint32(4));
        out = g_variant_new("(a{sv})", &status);
      }
      g_dbus_method_invocation_return_value(invocation, out);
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
      // OpenFile and OpenDirectory have the same signature, so one branch reads both, and the
      // recorded method name tells them apart.
      gint32 handle = -1;
      g_variant_get(params, "(&sh@a{sv})", &parent, &handle, &options);
      GUnixFDList* fds =
          g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
      // A missing list or an index outside it leaves the target empty, and the call is still
      // recorded.
      if (fds != nullptr && handle >= 0 && handle < g_unix_fd_list_get_length(fds)) {
        // g_unix_fd_list_get returns a duplicate, which belongs to this code and is closed below;
        // the list keeps its own.
        int fd = g_unix_fd_list_get(fds, handle, nullptr);
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096];
        // The kernel's link for an open descriptor names the file behind it. readlink adds no
        // terminating zero, so the string is built from the returned length.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) call.target.assign(target, static_cast<size_t>(n));
        close(fd);
      }
    }
    // Copied while params is still alive, since parent points into it.
    call.parent = parent;
    g_variant_unref(options);
    {
      // Recorded before the reply goes out, so a test whose call has returned finds it in calls().
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(call));
    }
    // The same handle for every call, and no Response follows on it; a caller that waited for one
    // would wait in vain.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
  }

  // Each interface has version as its only property, so the property's name need not be looked at.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar*, GError**, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (g_strcmp0(interface, "org.freedesktop.portal.OpenURI") == 0) {
      return g_variant_new_uint32(4);
    }
    if (g_strcmp0(interface, "org.freedesktop.portal.ProxyResolver") == 0) {
      return g_variant_new_uint32(1);
    }
    if (g_strcmp0(interface, "org.freedesktop.portal.NetworkMonitor") == 0) {
      return g_variant_new_uint32(3);
    }
    // What remains is the FileChooser, which is registered only when version_ is set, so the 0 is
    // never served.
    return g_variant_new_uint32(self->version_.value_or(0));
  }

  // Makes the portal silent. The filter sees a message before it is dispatched; returning null
  // swallows it, so the caller gets neither a value nor an error and waits until its own timeout.
  // It owns the message it is given, hence the unref. Property calls to every object on this
  // connection are dropped, not just those for the chooser, while other method calls pass through.
  static GDBusMessage* drop_property_calls(GDBusConnection*, GDBusMessage* message,
                                           gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Properties") == 0) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  // Each interface is registered separately on the one path, as GDBus takes one interface for each
  // registration. It has to run on the peer's thread.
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
    // Without a version the whole group is absent, so a client asking for the chooser's version
    // gets an error at once. That differs from a silent portal, which never replies.
    if (version_) {
      register_one(kChooserXml);
      register_one(kProxyXml);
      register_one(kNetworkXml);
    }
    if (silent_) {
      filter_ = g_dbus_connection_add_filter(peer_.conn(), drop_property_calls, nullptr, nullptr);
    }
  }

  std::optional<guint32> version_;
  bool silent_;
  // Declared after version_ and silent_ and before the records. The objects are registered in the
  // constructor's body, when all the members exist.
  BusPeer peer_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<ChooserCall> chooser_calls_;
  ChooserAnswer answer_;
  // Used only in chooser calls, which all run on the peer's thread, so it needs no lock.
  int requests_ = 0;
  std::vector<guint> ids_;
  guint filter_ = 0;
  bool owned_ = false;
};

}  // namespace vell::testing
