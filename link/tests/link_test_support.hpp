// What the link's tests share: a temporary link data folder named by TESSARI_LINK_DIR for the
// life of a test, and the fake sibling program built beside the test binary.
#pragma once

#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/folder.hpp"

namespace vell::testing {

class LinkDirFixture {
 public:
  LinkDirFixture() {
    char pattern[] = "/tmp/vell-link-XXXXXX";
    root_ = ::mkdtemp(pattern);
    const char* old = std::getenv("TESSARI_LINK_DIR");
    if (old) saved_ = old;
    ::setenv("TESSARI_LINK_DIR", root_.c_str(), 1);
  }
  ~LinkDirFixture() {
    if (saved_)
      ::setenv("TESSARI_LINK_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("TESSARI_LINK_DIR");
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  LinkDirFixture(const LinkDirFixture&) = delete;
  LinkDirFixture& operator=(const LinkDirFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path apps() const { return root_ / "apps"; }

  // A manifest for `app` whose program is `exe`, written as the library writes one.
  void install(const std::string& app, const std::filesystem::path& exe,
               std::vector<std::string> args = {}) const {
    Manifest m;
    m.app = app;
    m.version = "1.0";
    m.exe = exe.string();
    m.args = std::move(args);
    ASSERT_TRUE(write_manifest_file(m, apps()).has_value());
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::filesystem::path fake_sibling_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_sibling";
}

// What `gdbus call` prints for `Handle` of this message on Vell Note's link object: a caller
// that is no sibling app's program.
inline std::string gdbus_handle(const std::string& message) {
  const std::string command =
      "gdbus call --session --dest com.tessaridge.Note1 --object-path /com/tessaridge/Link1 "
      "--method com.tessaridge.Link1.Handle '" +
      message + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(no gdbus)";
  std::string output;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// Counts the topics of `Changed` signals on a session-bus connection of its own, dispatched on
// the creating thread's context.
class ChangedCounter {
 public:
  ChangedCounter() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    id_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "com.tessaridge.Link1", "Changed", "/com/tessaridge/Link1", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer self) {
          const gchar* topic = nullptr;
          g_variant_get(parameters, "(&s)", &topic);
          static_cast<ChangedCounter*>(self)->topics.emplace_back(topic);
        },
        this, nullptr);
    // The match rule is in place once a round trip to the daemon has come back.
    g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  ~ChangedCounter() {
    g_dbus_connection_signal_unsubscribe(connection_, id_);
    g_object_unref(connection_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // Dispatches what arrives for the span, or until `enough` says so.
  void pump(std::chrono::milliseconds span, const std::function<bool()>& enough = {}) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end && !(enough && enough())) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  size_t count(std::string_view topic) const {
    return static_cast<size_t>(std::count(topics.begin(), topics.end(), topic));
  }
  GDBusConnection* connection() const { return connection_; }
  std::vector<std::string> topics;

 private:
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint id_ = 0;
};

}  // namespace vell::testing
