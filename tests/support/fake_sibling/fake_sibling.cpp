// A sibling app for the link's tests, on the link library itself.
//
//   fake_sibling serve APP SCRIPT RECORD   owns com.tessaridge.<App>1 and answers `Handle` by
//       SCRIPT: ok, error (an error body), big (262145 bytes), badjson, denied (AccessDenied)
//       or stall (never answers); each text received is appended to RECORD, one per line, and
//       RECORD.ready is created once the name is owned.
//   fake_sibling send TARGET FROM ACTION PAYLOAD OUT   sends one message and writes the reply's
//       JSON text, or "error CODE: TEXT", to OUT.
//   fake_sibling ...any other arguments    (a launch) writes its arguments, one per line, to the
//       file FAKE_SIBLING_LAUNCHED names.
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "link/folder.hpp"
#include "link/message.hpp"
#include "link/tables.hpp"
#include "link/transport/client.hpp"

namespace {

using namespace vell;

std::string g_script;
std::string g_record;

constexpr const char* kXml =
    "<node><interface name='com.tessaridge.Link1'>"
    "<method name='Handle'><arg name='json' type='s' direction='in'/>"
    "<arg type='s' direction='out'/></method>"
    "<signal name='Changed'><arg name='topic' type='s'/></signal>"
    "</interface></node>";

void on_handle(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* text = nullptr;
  g_variant_get(parameters, "(&s)", &text);
  std::ofstream(g_record, std::ios::app) << text << "\n";
  std::string re;
  if (auto value = json_from_slice(text)) {
    if (const JsonValue* id = value->get("id"); id && id->is_string()) re = *id->as_string();
  }
  std::string answer;
  if (g_script == "ok") {
    Message m;
    m.id = re;
    JsonObject result;
    result.push_back_unchecked("echo", JsonValue(text));
    answer = reply_to_json(reply_ok(m, JsonValue(std::move(result))));
  } else if (g_script == "error") {
    answer = reply_to_json(error_reply(re, LinkError::of(LinkErrorKind::disabled)));
  } else if (g_script == "big") {
    const std::string head = "{\"v\":1,\"re\":\"\",\"ok\":true,\"result\":\"";
    answer = head + std::string(262'145 - head.size() - 2, 'x') + "\"}";
  } else if (g_script == "badjson") {
    answer = "not json";
  } else if (g_script == "denied") {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.AccessDenied", "no");
    return;
  } else {
    return;  // stall: the invocation is never answered
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", answer.c_str()));
}

int serve(const std::string& app_id) {
  const LinkApp* app = find_app(app_id);
  if (!app) return 2;
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) return 3;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_handle, nullptr, nullptr, {nullptr}};
  g_dbus_connection_register_object(connection, "/com/tessaridge/Link1", node->interfaces[0],
                                    &vtable, nullptr, nullptr, &error);
  // A fake just killed may still hold the name until the daemon has seen it go.
  for (guint32 result = 0; result != 1;) {
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", app_bus_name(*app).c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) return 4;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    if (result != 1) g_usleep(10'000);
  }
  std::ofstream(g_record + ".ready") << "ready\n";
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

int send(char** argv) {
  auto payload = json_from_slice(argv[5]);
  if (!payload) return 2;
  const Message message = new_message(argv[3], argv[4], std::move(*payload));
  auto reply = send_link_message(argv[2], message);
  std::ofstream out(argv[6]);
  if (reply)
    out << reply_to_json(*reply);
  else
    out << "error " << link_error_code(reply.error()) << ": " << link_error_display(reply.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "serve") == 0) {
    g_script = argv[3];
    g_record = argv[4];
    return serve(argv[2]);
  }
  if (argc == 7 && std::strcmp(argv[1], "send") == 0) return send(argv);
  if (const char* launched = std::getenv("FAKE_SIBLING_LAUNCHED")) {
    std::ofstream out(std::string(launched) + ".part");
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    out.close();
    std::rename((std::string(launched) + ".part").c_str(), launched);
  }
  return 0;
}
