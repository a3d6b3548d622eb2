// The tray icon as a desktop's tray host sees it: a fake StatusNotifierWatcher on the private
// bus receives the item's registration, the test reads the item's menu over dbusmenu (its
// labels in the user's language) and clicks its items the way a host does. Needs a display, a
// session bus and the indicator library; skips without any of them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/tests/fake_bus.hpp"
#include "desktop/tests/shell_test_support.hpp"

namespace vell {
namespace {

using shelltest::pump_until;
using shelltest::run_js;

// org.kde.StatusNotifierWatcher as freedesktop.org's StatusNotifierItem document describes it:
// items and hosts register, and it tells that a host is there.
class FakeStatusNotifierWatcher {
 public:
  FakeStatusNotifierWatcher() {
    // The object is registered inside run() because GDBus delivers method calls and property reads
    // to the main context that is the thread default where the registration was made.
    peer_.run([this] {
      GError* error = nullptr;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
      EXPECT_NE(node, nullptr);
      // Neither handler captures anything, so both convert to plain C function pointers; the
      // instance reaches the method handler as user data, the `this` given at registration.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
            if (std::string_view(method) == "RegisterStatusNotifierItem") {
              const gchar* service = nullptr;
              // "&s" borrows the string from params, so it is copied into items_ before the reply
              // below gives up the invocation that owns params.
              g_variant_get(params, "(&s)", &service);
              {
                std::lock_guard lock(self->mu_);
                self->items_.push_back({sender, service});
              }
              self->cv_.notify_all();
            }
            // Every method gets this empty reply, including RegisterStatusNotifierHost, which is
            // otherwise ignored. The call consumes the invocation, so it must happen exactly once
            // per method call.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
             GError**, gpointer) -> GVariant* {
            std::string_view name = property;
            if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (name == "ProtocolVersion") return g_variant_new_int32(0);
            // GDBus passes on only properties declared in kXml, so what is left here is
            // RegisteredStatusNotifierItems. It reads as an empty list even after an item has
            // registered.
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      id_ = g_dbus_connection_register_object(peer_.conn(), "/StatusNotifierWatcher",
                                              node->interfaces[0], &vtable, this, nullptr, &error);
      EXPECT_NE(id_, 0u);
      g_dbus_node_info_unref(node);
    });
    // The name is taken only after the object is in place, so a client that reacts to the name
    // appearing finds something to call.
    owned_ = peer_.own_name("org.kde.StatusNotifierWatcher");
  }
  ~FakeStatusNotifierWatcher() {
    // The handlers hold a raw pointer to this object, so the registration is removed while the
    // members still exist.
    peer_.run([this] {
      if (id_ != 0) g_dbus_connection_unregister_object(peer_.conn(), id_);
    });
  }

  bool owned() const { return owned_; }

  struct Item {
    std::string sender;   // the item's connection
    std::string service;  // what it registered: its object path or its bus name
  };
  // Gives a copy of the first registration, taken under the lock, or nothing before one arrives.
  // Later registrations are stored but not returned.
  std::optional<Item> item() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
  }

 private:
  // GDBus checks incoming calls against this description and rejects a wrong argument signature
  // itself, which is why the handler unpacks "(&s)" without testing the type.
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";

  testing::BusPeer peer_;
  // Zero is never a valid registration id, so it marks that there is nothing to unregister.
  guint id_ = 0;
  bool owned_ = false;
  // Guards items_, which the bus handler appends to and the test reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

// A blocking call made on a thread of its own while the main loop, which serves the item and
// its menu, keeps running.
GVariant* call_pumping(GDBusConnection* bus, const std::string& name, const std::string& path,
                       const char* interface, const char* method, GVariant* params,
                       const GVariantType* reply_type) {
  // The detached thread uses this promise and the arguments by reference, so the function must not
  // return before the answer is set. The final get() ensures that even when pumping gives up
  // first.
  std::promise<GVariant*> answer;
  auto got = answer.get_future();
  // g_variant_new returns a floating reference that the D-Bus call would consume. Sinking it gives
  // this function a reference of its own, dropped after the wait.
  g_variant_ref_sink(params);
  // Calling from the main thread would block the loop that has to produce the answer, and the call
  // would end in its ten second timeout.
  std::thread([&] {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, params,
                                    reply_type, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    // An error, a timeout or a reply of another type than reply_type all end here: the test is
    // marked failed and the caller receives null, which it must check.
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "?");
      g_clear_error(&error);
    }
    answer.set_value(reply);
  }).detach();
  EXPECT_TRUE(pump_until(
      [&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  g_variant_unref(params);
  // The caller owns the returned reply and has to unref it.
  return got.get();
}

struct MenuItem {
  int32_t id = 0;
  std::string label;
};

// The reply is a revision and a root node, and a node is (id, properties, children), hence child
// index 2. Only the root's direct children are read, in menu order; deeper submenus are not
// followed.
std::vector<MenuItem> read_menu(GVariant* layout_reply) {
  std::vector<MenuItem> out;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child sits in a variant of its own, so it takes two steps to reach the (ia{sv}av)
    // tuple, and both references are released at the end of the round.
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem item;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &item.id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // An entry without a string label keeps an empty one and still takes its place in the list.
    // The borrowed text is copied before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    out.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

TEST(GuiTray, TheMenuOverTheBusShowsTheLabelsOfTheLanguageAndItsItemsAct) {
  VELL_REQUIRE_DISPLAY();
  if (!testing::have_session_bus()) GTEST_SKIP() << "no session bus";
  if (!load_indicator_api()) GTEST_SKIP() << "no indicator library";
  // The watcher has to own its name before the tray is built, so that the item finds it. Declared
  // before app, it is also destroyed after it.
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());

  int ready_calls = 0;
  int exits = 0;
  auto table = std::make_shared<CommandTable>();
  table->add("app_ready", [&](IpcCall&, IpcReply& reply) {
    ++ready_calls;
    reply.resolve(JsonValue());
  });
  ShellOptions options = shelltest::test_shell_options(table);
  options.window_icon_rgba = default_window_icon();
  ShellHooks hooks;
  // The language set here decides the Portuguese labels expected further down.
  hooks.settings_snapshot = [] {
    JsonObject settings;
    settings.insert("language", JsonValue("pt-BR"));
    return settings;
  };
  // Counting instead of exiting lets the test go on after "quit" is clicked.
  hooks.exit_app = [&](const AppHandle&) { ++exits; };
  std::shared_ptr<Shell> app = Shell::create(std::move(options), std::move(hooks));
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(pump_until([&] { return ready_calls > 0; }));
  // The window must still be hidden here, or its being visible after the click would prove
  // nothing.
  ASSERT_FALSE(app->window(kMainWindowLabel)->visible());

  ASSERT_TRUE(build_tray(app));
  EXPECT_TRUE(tray_icon_exists());
  ASSERT_TRUE(pump_until([&] { return watcher.item().has_value(); })) << "no registration";
  FakeStatusNotifierWatcher::Item item = *watcher.item();
  // A service such as "/a/b" is taken as the object path itself; one such as ":1.42" is a bus
  // name, and the item is then looked for at the default path.
  const std::string item_path =
      item.service.starts_with('/') ? item.service : "/StatusNotifierItem";

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* menu_reply = call_pumping(
      bus, item.sender, item_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
  ASSERT_NE(menu_reply, nullptr);
  GVariant* menu_value = nullptr;
  g_variant_get(menu_reply, "(v)", &menu_value);
  const std::string menu_path = g_variant_get_string(menu_value, nullptr);
  g_variant_unref(menu_value);
  g_variant_unref(menu_reply);

  // The item shows the compiled-in icon, written out once as a file the desktop can read.
  GVariant* icon_reply = call_pumping(
      bus, item.sender, item_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName"), G_VARIANT_TYPE("(v)"));
  ASSERT_NE(icon_reply, nullptr);
  GVariant* icon_value = nullptr;
  g_variant_get(icon_reply, "(v)", &icon_value);
  EXPECT_STREQ(g_variant_get_string(icon_value, nullptr), "vellnote-tray");
  g_variant_unref(icon_value);
  g_variant_unref(icon_reply);

  const gchar* wanted[] = {"label", nullptr};
  // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the name list limits the
  // returned properties to "label".
  GVariant* layout =
      call_pumping(bus, item.sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                   g_variant_new("(ii^as)", 0, -1, wanted), G_VARIANT_TYPE("(u(ia{sv}av))"));
  ASSERT_NE(layout, nullptr);
  std::vector<MenuItem> items = read_menu(layout);
  g_variant_unref(layout);
  std::vector<std::string> labels;
  for (const MenuItem& m : items) labels.push_back(m.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Abrir o Vell Note", "Nova página", "Sair"}));
  // The clicks below index items 1 and 2, so a wrong count has to stop the test here.
  ASSERT_EQ(items.size(), 3u);

  // Sends the dbusmenu "clicked" event with the id the layout reported. Event returns no values,
  // so no reply type is demanded.
  auto click = [&](const MenuItem& m) {
    GVariant* done =
        call_pumping(bus, item.sender, menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", m.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (done != nullptr) g_variant_unref(done);
  };
  WebKitWebView* view = app->window(kMainWindowLabel)->web_view();
  // The listener is installed before the click, since an event sent earlier would not be recorded.
  run_js(view, R"JS(
    window.seen = [];
    window.vell.listen('external', (p) => window.seen.push(p));
    return 'x';
  )JS");
  click(items[1]);  // "new": the window comes up, then the page is asked for a new page
  // The event reaches the page some time after the click returns, so the list is polled. The exact
  // match also means a second event seen by then would not pass.
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return JSON.stringify(window.seen);") == R"([{"action":"newPage"}])";
  }));
  EXPECT_TRUE(app->window(kMainWindowLabel)->visible());
  click(items[2]);  // "quit": the orderly exit
  ASSERT_TRUE(pump_until([&] { return exits == 1; }));
  g_object_unref(bus);

  // The loop is drained for up to five seconds while the counters captured by the hooks and the
  // watcher are still alive.
  app.reset();
  pump_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vell
