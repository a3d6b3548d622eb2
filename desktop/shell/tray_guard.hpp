// Whether a tray icon can exist on this desktop, the guarded start of the tray, what the
// tray menu's items do, and how the program was installed.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.hpp"
#include "engine/appdata/data_dir.hpp"

namespace vell {

// `VELL_NO_TRAY` exactly "1", or neither indicator library opens: false. `try_open` reports
// whether a library of that name can be loaded (and unloads it again).
bool tray_available_with(const EnvLookup& env,
                         const std::function<bool(const char* library)>& try_open);
// Settled on first use for the life of the process.
bool tray_available();

// Set once no tray icon could be made; read by the application information command.
extern std::atomic<bool> tray_missing;

// The tray when it is available; a missing library, an error or a panic-like failure is logged
// and leaves the application running without it. Main thread, once.
void start_tray(const AppHandle& app);
// "open": the window; "new": the window, then `external` {"action":"newPage"}; "quit": the
// orderly exit; anything else: nothing. Main thread.
void on_tray_menu(const AppHandle& app, std::string_view id);

struct InstallProbe {
  std::optional<std::string> marker;
  bool appimage = false;
  bool flatpak = false;
  bool deb = false;
  bool rpm = false;
};

// Where `probe_install` looks; tests point it at a folder of their own.
struct InstallProbePaths {
  std::optional<std::filesystem::path> exe;  // the running executable
  std::filesystem::path flatpak_info = "/.flatpak-info";
  std::filesystem::path dpkg_info = "/var/lib/dpkg/info";
  std::filesystem::path rpm_programs[2] = {"/usr/bin/rpm", "/bin/rpm"};
  std::filesystem::path rpm_databases[2] = {"/var/lib/rpm", "/usr/lib/sysimage/rpm"};
};
InstallProbePaths default_install_probe_paths();

InstallProbe probe_install(std::string_view folder, std::string_view package,
                           const EnvLookup& env = process_env,
                           const InstallProbePaths& paths = default_install_probe_paths());
std::optional<std::string> install_kind_name(const InstallProbe& probe);
// "appimage", "flatpak", "deb", "rpm" or none, probed anew on every call with the
// environment `env`.
std::optional<std::string> install_kind(const EnvLookup& env = process_env);
// `install_kind` of this process's environment, probed once (the first call) and kept: the way
// the running executable was installed does not change while it runs, and the probe reads a
// directory of thousands of entries (or runs the package manager).
std::optional<std::string> process_install_kind();

}  // namespace vell
