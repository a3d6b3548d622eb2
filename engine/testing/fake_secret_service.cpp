#include "engine/testing/fake_secret_service.hpp"

#include <future>
#include <optional>
#include <utility>

#include "engine/store/secret_session.hpp"

namespace vell::testing {
namespace {

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name='org.freedesktop.Secret.Service'>
    <method name='OpenSession'>
      <arg type='s' direction='in'/><arg type='v' direction='in'/>
      <arg type='v' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='SearchItems'>
      <arg type='a{ss}' direction='in'/>
      <arg type='ao' direction='out'/><arg type='ao' direction='out'/>
    </method>
    <method name='Unlock'>
      <arg type='ao' direction='in'/><arg type='ao' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='Lock'>
      <arg type='ao' direction='in'/><arg type='ao' direction='out'/><arg type='o' direction='out'/>
    </method>
    <method name='GetSecrets'>
      <arg type='ao' direction='in'/><arg type='o' direction='in'/>
      <arg type='a{o(oayays)}' direction='out'/>
    </method>
    <method name='ReadAlias'>
      <arg type='s' direction='in'/><arg type='o' direction='out'/>
    </method>
    <property name='Collections' type='ao' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Collection'>
    <method name='SearchItems'>
      <arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>
    </method>
    <method name='CreateItem'>
      <arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/>
      <arg type='b' direction='in'/><arg type='o' direction='out'/><arg type='o' direction='out'/>
    </method>
    <property name='Items' type='ao' access='read'/>
    <property name='Label' type='s' access='read'/>
    <property name='Locked' type='b' access='read'/>
    <property name='Created' type='t' access='read'/>
    <property name='Modified' type='t' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Item'>
    <method name='GetSecret'>
      <arg type='o' direction='in'/><arg type='(oayays)' direction='out'/>
    </method>
    <method name='Delete'>
      <arg type='o' direction='out'/>
    </method>
    <property name='Locked' type='b' access='read'/>
    <property name='Attributes' type='a{ss}' access='read'/>
    <property name='Label' type='s' access='read'/>
    <property name='Created' type='t' access='read'/>
    <property name='Modified' type='t' access='read'/>
  </interface>
  <interface name='org.freedesktop.Secret.Session'>
    <method name='Close'/>
  </interface>
  <interface name='org.freedesktop.Secret.Prompt'>
    <method name='Prompt'>
      <arg type='s' direction='in'/>
    </method>
    <method name='Dismiss'/>
    <signal name='Completed'>
      <arg type='b'/><arg type='v'/>
    </signal>
  </interface>
</node>)xml";

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";

GVariant* bytes_variant(const std::string& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::string bytes_of_variant(GVariant* value) {
  gsize n = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
  return std::string(data, n);
}

}  // namespace

struct FakeSecretService::State {
  struct Session {
    std::string sender;
    std::optional<SecretSessionKey> key;  // none: plain
    guint registration = 0;
  };
  struct StoredItem {
    FakeItem item;
    guint registration = 0;
  };
  struct Prompt {
    std::string sender;
    std::vector<std::string> unlock;  // objects to unlock when accepted
    guint registration = 0;
    bool done = false;
  };

  FakeSecretService* owner = nullptr;
  FakeSecretServiceOptions options;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::vector<guint> fixed_registrations;
  bool collection_locked = false;
  std::map<std::string, StoredItem> items;  // by path, in creation order of the paths' numbers
  std::vector<std::string> item_order;
  std::map<std::string, Session> sessions;
  std::map<std::string, Prompt> prompts;
  std::vector<GDBusMethodInvocation*> hung;
  int next_id = 1;

  std::vector<std::string> algorithms;
  std::vector<std::string> secrets_seen;
  int prompts_shown = 0;
  int dismiss_calls = 0;

  GDBusInterfaceInfo* iface(const char* name) const {
    return g_dbus_node_info_lookup_interface(info, name);
  }
  guint register_object(const std::string& path, const char* iface_name);

  bool item_locked(const StoredItem& stored) const {
    return collection_locked || stored.item.locked;
  }
  bool matches(const FakeItem& item, GVariant* attributes) const {
    GVariantIter iter;
    g_variant_iter_init(&iter, attributes);
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
      auto it = item.attributes.find(key);
      if (it == item.attributes.end() || it->second != value) return false;
    }
    return true;
  }
  std::string add_item(FakeItem item) {
    std::string path = std::string(kCollectionPath) + "/i" + std::to_string(next_id++);
    StoredItem stored{std::move(item), 0};
    stored.registration = register_object(path, kItemIface);
    items.emplace(path, std::move(stored));
    item_order.push_back(path);
    return path;
  }
  void remove_item(const std::string& path) {
    auto it = items.find(path);
    if (it == items.end()) return;
    g_dbus_connection_unregister_object(conn, it->second.registration);
    items.erase(it);
    std::erase(item_order, path);
  }

  void properties_changed(const std::string& path, const char* iface_name, const char* name,
                          GVariant* value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", name, value);
    g_dbus_connection_emit_signal(
        conn, nullptr, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", iface_name, &changed, nullptr), nullptr);
  }
  void set_locked(const std::string& path, bool locked) {
    if (path == kCollectionPath) {
      collection_locked = locked;
      properties_changed(path, kCollectionIface, "Locked", g_variant_new_boolean(locked));
      return;
    }
    auto it = items.find(path);
    if (it == items.end()) return;
    it->second.item.locked = locked;
    properties_changed(path, kItemIface, "Locked", g_variant_new_boolean(locked));
  }
  bool object_locked(const std::string& path) const {
    if (path == kCollectionPath) return collection_locked;
    auto it = items.find(path);
    return it != items.end() && item_locked(it->second);
  }

  const Session* session_of(GDBusMethodInvocation* invocation, const gchar* path) const {
    auto it = sessions.find(path);
    if (it == sessions.end()) return nullptr;
    if (it->second.sender != g_dbus_method_invocation_get_sender(invocation)) return nullptr;
    return &it->second;
  }
  GVariant* encode_secret(const std::string& session_path, const Session& session,
                          const FakeItem& item) {
    std::string params;
    std::string value;
    if (session.key) {
      SecretSessionSealed sealed = secret_session_encrypt(*session.key, bytes_of(item.secret));
      params.assign(sealed.iv.begin(), sealed.iv.end());
      value.assign(sealed.ciphertext.begin(), sealed.ciphertext.end());
    } else {
      value = item.secret;
    }
    secrets_seen.push_back(value);
    return g_variant_new("(o@ay@ays)", session_path.c_str(), bytes_variant(params),
                         bytes_variant(value), item.content_type.c_str());
  }

  void handle(GDBusMethodInvocation* invocation, const gchar* path, const gchar* iface_name,
              const gchar* method, GVariant* args);
  void handle_service(GDBusMethodInvocation* invocation, const gchar* method, GVariant* args);
  void handle_collection(GDBusMethodInvocation* invocation, const gchar* method, GVariant* args);
  void handle_item(GDBusMethodInvocation* invocation, const std::string& path, const gchar* method,
                   GVariant* args);
  void handle_prompt(GDBusMethodInvocation* invocation, const std::string& path,
                     const gchar* method);
  void complete_prompt(const std::string& path, bool dismissed);
  GVariant* property(const std::string& path, const gchar* iface_name, const gchar* name);
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface_name,
                    const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                    gpointer user_data) {
  static_cast<FakeSecretService::State*>(user_data)->handle(invocation, path, iface_name, method,
                                                            args);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* path,
                          const gchar* iface_name, const gchar* name, GError** error,
                          gpointer user_data) {
  GVariant* value =
      static_cast<FakeSecretService::State*>(user_data)->property(path, iface_name, name);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  }
  return value;
}

const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

}  // namespace

guint FakeSecretService::State::register_object(const std::string& path, const char* iface_name) {
  GError* error = nullptr;
  guint id = g_dbus_connection_register_object(conn, path.c_str(), iface(iface_name), &kVTable,
                                               this, nullptr, &error);
  if (id == 0) {
    ADD_FAILURE() << "register " << path << ": " << error->message;
    g_error_free(error);
  }
  return id;
}

void FakeSecretService::State::handle(GDBusMethodInvocation* invocation, const gchar* path,
                                      const gchar* iface_name, const gchar* method,
                                      GVariant* args) {
  owner->count_call();
  if (options.hang) {
    hung.push_back(static_cast<GDBusMethodInvocation*>(g_object_ref(invocation)));
    return;
  }
  const std::string iface_text = iface_name;
  if (iface_text == kServiceIface) return handle_service(invocation, method, args);
  if (iface_text == kCollectionIface) return handle_collection(invocation, method, args);
  if (iface_text == kItemIface) return handle_item(invocation, path, method, args);
  if (iface_text == kPromptIface) return handle_prompt(invocation, path, method);
  if (iface_text == kSessionIface) {
    auto it = sessions.find(path);
    if (it != sessions.end()) {
      g_dbus_connection_unregister_object(conn, it->second.registration);
      sessions.erase(it);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "unknown");
}

void FakeSecretService::State::handle_service(GDBusMethodInvocation* invocation,
                                              const gchar* method, GVariant* args) {
  const std::string name = method;
  if (name == "OpenSession") {
    const gchar* algorithm = nullptr;
    GVariant* input = nullptr;
    g_variant_get(args, "(&sv)", &algorithm, &input);
    algorithms.push_back(algorithm);
    Session session{g_dbus_method_invocation_get_sender(invocation), std::nullopt, 0};
    GVariant* output = nullptr;
    const std::string algorithm_text = algorithm;
    if (algorithm_text == "plain" && options.plain &&
        g_variant_is_of_type(input, G_VARIANT_TYPE_STRING)) {
      output = g_variant_new_string("");
    } else if (algorithm_text == kSecretSessionAlgorithm && options.encrypted &&
               g_variant_is_of_type(input, G_VARIANT_TYPE_BYTESTRING)) {
      SecretSessionDh dh = SecretSessionDh::generate();
      std::string peer = bytes_of_variant(input);
      auto key = dh.derive_key(bytes_of(peer));
      if (!key) {
        g_variant_unref(input);
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs", key.error().c_str());
        return;
      }
      session.key = *key;
      const std::vector<uint8_t>& ours = dh.public_key();
      output = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ours.data(), ours.size(), 1);
    }
    g_variant_unref(input);
    if (output == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.NotSupported", "algorithm not supported");
      return;
    }
    std::string path = std::string(kServicePath) + "/session/s" + std::to_string(next_id++);
    session.registration = register_object(path, kSessionIface);
    sessions.emplace(path, std::move(session));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(vo)", output, path.c_str()));
    return;
  }
  if (name == "SearchItems") {
    GVariant* attributes = g_variant_get_child_value(args, 0);
    GVariantBuilder unlocked;
    GVariantBuilder locked;
    g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
    g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
    for (const std::string& path : item_order) {
      const StoredItem& stored = items.at(path);
      if (!matches(stored.item, attributes)) continue;
      g_variant_builder_add(item_locked(stored) ? &locked : &unlocked, "o", path.c_str());
    }
    g_variant_unref(attributes);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aoao)", &unlocked, &locked));
    return;
  }
  if (name == "Unlock" || name == "Lock") {
    const bool lock = name == "Lock";
    GVariantIter* paths = nullptr;
    g_variant_get(args, "(ao)", &paths);
    GVariantBuilder done;
    g_variant_builder_init(&done, G_VARIANT_TYPE("ao"));
    std::vector<std::string> waiting;
    const gchar* path = nullptr;
    while (g_variant_iter_next(paths, "&o", &path)) {
      if (lock) {
        set_locked(path, true);
        g_variant_builder_add(&done, "o", path);
      } else if (object_locked(path)) {
        waiting.push_back(path);
      } else {
        g_variant_builder_add(&done, "o", path);
      }
    }
    g_variant_iter_free(paths);
    std::string prompt_path = "/";
    if (!waiting.empty()) {
      prompt_path = std::string(kServicePath) + "/prompt/p" + std::to_string(next_id++);
      Prompt prompt{g_dbus_method_invocation_get_sender(invocation), std::move(waiting), 0, false};
      prompt.registration = register_object(prompt_path, kPromptIface);
      prompts.emplace(prompt_path, std::move(prompt));
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ao@o)", &done, g_variant_new_object_path(prompt_path.c_str())));
    return;
  }
  if (name == "GetSecrets") {
    GVariantIter* paths = nullptr;
    const gchar* session_path = nullptr;
    g_variant_get(args, "(ao&o)", &paths, &session_path);
    const Session* session = session_of(invocation, session_path);
    if (session == nullptr) {
      g_variant_iter_free(paths);
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.Secret.Error.NoSession", "no such session");
      return;
    }
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
    const gchar* path = nullptr;
    while (g_variant_iter_next(paths, "&o", &path)) {
      auto it = items.find(path);
      if (it == items.end() || item_locked(it->second)) continue;
      g_variant_builder_add(&out, "{o@(oayays)}", path,
                            encode_secret(session_path, *session, it->second.item));
    }
    g_variant_iter_free(paths);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{o(oayays)})", &out));
    return;
  }
  if (name == "ReadAlias") {
    const gchar* alias = nullptr;
    g_variant_get(args, "(&s)", &alias);
    const bool known = options.default_alias && std::string_view(alias) == "default";
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", known ? kCollectionPath : "/"));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

void FakeSecretService::State::handle_collection(GDBusMethodInvocation* invocation,
                                                 const gchar* method, GVariant* args) {
  const std::string name = method;
  if (name == "SearchItems") {
    GVariant* attributes = g_variant_get_child_value(args, 0);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("ao"));
    for (const std::string& path : item_order) {
      if (matches(items.at(path).item, attributes))
        g_variant_builder_add(&found, "o", path.c_str());
    }
    g_variant_unref(attributes);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ao)", &found));
    return;
  }
  if (name == "CreateItem") {
    GVariant* properties = nullptr;
    const gchar* session_path = nullptr;
    GVariant* params = nullptr;
    GVariant* value = nullptr;
    const gchar* content_type = nullptr;
    gboolean replace = FALSE;
    g_variant_get(args, "(@a{sv}(&o@ay@ay&s)b)", &properties, &session_path, &params, &value,
                  &content_type, &replace);
    auto release = [&] {
      g_variant_unref(properties);
      g_variant_unref(params);
      g_variant_unref(value);
    };
    const Session* session = session_of(invocation, session_path);
    if (session == nullptr || collection_locked) {
      release();
      g_dbus_method_invocation_return_dbus_error(
          invocation,
          session == nullptr ? "org.freedesktop.Secret.Error.NoSession"
                             : "org.freedesktop.Secret.Error.IsLocked",
          session == nullptr ? "no such session" : "collection is locked");
      return;
    }
    FakeItem item;
    item.content_type = content_type;
    std::string raw = bytes_of_variant(value);
    secrets_seen.push_back(raw);
    if (session->key) {
      std::string iv = bytes_of_variant(params);
      auto plain = secret_session_decrypt(*session->key, bytes_of(iv), bytes_of(raw));
      if (!plain) {
        release();
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.InvalidArgs", plain.error().c_str());
        return;
      }
      item.secret.assign(plain->begin(), plain->end());
    } else {
      item.secret = raw;
    }
    GVariant* label = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Label",
                                             G_VARIANT_TYPE_STRING);
    if (label != nullptr) {
      item.label = g_variant_get_string(label, nullptr);
      g_variant_unref(label);
    }
    GVariant* attributes = g_variant_lookup_value(
        properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
    if (attributes != nullptr) {
      GVariantIter iter;
      g_variant_iter_init(&iter, attributes);
      const gchar* key = nullptr;
      const gchar* text = nullptr;
      while (g_variant_iter_next(&iter, "{&s&s}", &key, &text)) item.attributes[key] = text;
      g_variant_unref(attributes);
    }
    release();
    std::string path;
    if (replace) {
      for (const std::string& candidate : item_order) {
        if (items.at(candidate).item.attributes == item.attributes) {
          path = candidate;
          break;
        }
      }
    }
    if (path.empty()) {
      path = add_item(std::move(item));
    } else {
      items.at(path).item = std::move(item);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", path.c_str(), "/"));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

void FakeSecretService::State::handle_item(GDBusMethodInvocation* invocation,
                                           const std::string& path, const gchar* method,
                                           GVariant* args) {
  auto it = items.find(path);
  if (it == items.end()) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.Secret.Error.NoSuchObject", "no such item");
    return;
  }
  const std::string name = method;
  if (name == "GetSecret") {
    const gchar* session_path = nullptr;
    g_variant_get(args, "(&o)", &session_path);
    const Session* session = session_of(invocation, session_path);
    if (session == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.Secret.Error.NoSession", "no such session");
      return;
    }
    if (item_locked(it->second)) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.Secret.Error.IsLocked", "item is locked");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@(oayays))", encode_secret(session_path, *session, it->second.item)));
    return;
  }
  if (name == "Delete") {
    remove_item(path);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

void FakeSecretService::State::complete_prompt(const std::string& path, bool dismissed) {
  auto it = prompts.find(path);
  if (it == prompts.end() || it->second.done) return;
  it->second.done = true;
  GVariantBuilder result;
  g_variant_builder_init(&result, G_VARIANT_TYPE("ao"));
  if (!dismissed) {
    for (const std::string& object : it->second.unlock) set_locked(object, false);
    for (const std::string& object : it->second.unlock) {
      g_variant_builder_add(&result, "o", object.c_str());
    }
  }
  g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), kPromptIface, "Completed",
                                g_variant_new("(bv)", dismissed, g_variant_builder_end(&result)),
                                nullptr);
}

void FakeSecretService::State::handle_prompt(GDBusMethodInvocation* invocation,
                                             const std::string& path, const gchar* method) {
  const std::string name = method;
  if (name == "Prompt") {
    ++prompts_shown;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (options.prompt == PromptAnswer::Accept) complete_prompt(path, false);
    if (options.prompt == PromptAnswer::Dismiss) complete_prompt(path, true);
    return;
  }
  if (name == "Dismiss") {
    ++dismiss_calls;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    complete_prompt(path, true);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

GVariant* FakeSecretService::State::property(const std::string& path, const gchar* iface_name,
                                             const gchar* name) {
  const std::string iface_text = iface_name;
  const std::string prop = name;
  if (iface_text == kServiceIface && prop == "Collections") {
    const gchar* paths[] = {kCollectionPath};
    return g_variant_new_objv(paths, 1);
  }
  if (iface_text == kCollectionIface) {
    if (prop == "Items") {
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("ao"));
      for (const std::string& item : item_order) g_variant_builder_add(&out, "o", item.c_str());
      return g_variant_builder_end(&out);
    }
    if (prop == "Label") return g_variant_new_string("Login");
    if (prop == "Locked") return g_variant_new_boolean(collection_locked);
    if (prop == "Created" || prop == "Modified") return g_variant_new_uint64(1700000000);
    return nullptr;
  }
  if (iface_text == kItemIface) {
    auto it = items.find(path);
    if (it == items.end()) return nullptr;
    if (prop == "Locked") return g_variant_new_boolean(item_locked(it->second));
    if (prop == "Label") return g_variant_new_string(it->second.item.label.c_str());
    if (prop == "Attributes") {
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a{ss}"));
      for (const auto& [key, value] : it->second.item.attributes) {
        g_variant_builder_add(&out, "{ss}", key.c_str(), value.c_str());
      }
      return g_variant_builder_end(&out);
    }
    if (prop == "Created" || prop == "Modified") return g_variant_new_uint64(1700000000);
  }
  return nullptr;
}

// ---- FakeSecretService ------------------------------------------------------------------------

FakeSecretService::FakeSecretService(FakeSecretServiceOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->owner = this;
  state_->options = options_;
  state_->collection_locked = options_.collection_locked;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    State& state = *state_;
    GError* error = nullptr;
    state.info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      state.conn = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (state.conn == nullptr) {
      ADD_FAILURE() << "fake secret service: " << (error ? error->message : "no bus");
      if (error) g_error_free(error);
    } else {
      g_dbus_connection_set_exit_on_close(state.conn, FALSE);
      unique_name_ = g_dbus_connection_get_unique_name(state.conn);
      state.fixed_registrations.push_back(state.register_object(kServicePath, kServiceIface));
      state.fixed_registrations.push_back(state.register_object(kCollectionPath, kCollectionIface));
      bool owned = true;
      for (const std::string& name : options_.names) {
        // DO_NOT_QUEUE: 1 means this connection is now the primary owner.
        GVariant* reply = g_dbus_connection_call_sync(
            state.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 code = 0;
        if (reply != nullptr) {
          g_variant_get(reply, "(u)", &code);
          g_variant_unref(reply);
        }
        owned = owned && code == 1;
      }
      ready_ = owned;
    }
    started.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  ready.wait();
}

FakeSecretService::~FakeSecretService() {
  run([this] {
    State& state = *state_;
    if (state.conn == nullptr) return;
    // Released before the connection closes, so the next test never sees this owner.
    for (const std::string& name : options_.names) {
      GVariant* reply = g_dbus_connection_call_sync(
          state.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    for (GDBusMethodInvocation* invocation : state.hung) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "service gone");
      g_object_unref(invocation);
    }
    state.hung.clear();
    for (guint id : state.fixed_registrations) g_dbus_connection_unregister_object(state.conn, id);
    for (auto& [path, stored] : state.items) {
      g_dbus_connection_unregister_object(state.conn, stored.registration);
    }
    for (auto& [path, session] : state.sessions) {
      g_dbus_connection_unregister_object(state.conn, session.registration);
    }
    for (auto& [path, prompt] : state.prompts) {
      g_dbus_connection_unregister_object(state.conn, prompt.registration);
    }
    g_dbus_connection_flush_sync(state.conn, nullptr, nullptr);
    g_dbus_connection_close_sync(state.conn, nullptr, nullptr);
    g_object_unref(state.conn);
    state.conn = nullptr;
  });
  g_main_loop_quit(loop_);
  thread_.join();
  // Registrations let go of their data from the service's context.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  if (state_->info != nullptr) g_dbus_node_info_unref(state_->info);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeSecretService::run(std::function<void()> fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  struct Call {
    std::function<void()> fn;
    std::promise<void>* done;
  };
  auto* call = new Call{std::move(fn), &done};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->fn();
        call->done->set_value();
        delete call;
        return G_SOURCE_REMOVE;
      },
      call);
  finished.wait();
}

void FakeSecretService::count_call() {
  {
    std::lock_guard lock(calls_mu_);
    ++calls_;
  }
  calls_cv_.notify_all();
}

void FakeSecretService::wait_for_calls(int n) {
  std::unique_lock lock(calls_mu_);
  calls_cv_.wait(lock, [&] { return calls_ >= n; });
}

std::string FakeSecretService::add_item(FakeItem item) {
  std::string path;
  run([&] { path = state_->add_item(std::move(item)); });
  return path;
}

std::vector<FakeItem> FakeSecretService::items() {
  std::vector<FakeItem> out;
  run([&] {
    for (const std::string& path : state_->item_order) out.push_back(state_->items.at(path).item);
  });
  return out;
}

void FakeSecretService::set_collection_locked(bool locked) {
  run([&] { state_->set_locked(kCollectionPath, locked); });
}

std::vector<std::string> FakeSecretService::session_algorithms() {
  std::vector<std::string> out;
  run([&] { out = state_->algorithms; });
  return out;
}

std::vector<std::string> FakeSecretService::secrets_on_bus() {
  std::vector<std::string> out;
  run([&] { out = state_->secrets_seen; });
  return out;
}

int FakeSecretService::prompts_shown() {
  int out = 0;
  run([&] { out = state_->prompts_shown; });
  return out;
}

int FakeSecretService::dismiss_calls() {
  int out = 0;
  run([&] { out = state_->dismiss_calls; });
  return out;
}

}  // namespace vell::testing
