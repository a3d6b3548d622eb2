#include "desktop/shell/tray_guard.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/front.hpp"
#include "desktop/shell/shell_log.hpp"
#include "desktop/shell/tray.hpp"

extern char** environ;

namespace vell {

std::atomic<bool> tray_missing{false};

bool tray_available_with(const EnvLookup& env,
                         const std::function<bool(const char* library)>& try_open) {
  if (auto no_tray = env("VELL_NO_TRAY"); no_tray && *no_tray == "1") return false;
  for (const char* library : kIndicatorLibraries) {
    if (try_open(library)) return true;
  }
  return false;
}

bool tray_available() {
  static const bool available = tray_available_with(process_env, [](const char* library) {
    void* handle = dlopen(library, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  });
  return available;
}

void start_tray(const AppHandle& app) {
  if (!tray_available()) {
    shell_log(ShellLogLevel::Warn, kTrayLogTarget,
              "sin icono en la bandeja: falta libayatana-appindicator3 (o libappindicator3); la "
              "app sigue sin él");
    tray_missing.store(true);
    return;
  }
  try {
    if (auto built = build_tray(app); !built) {
      shell_log(ShellLogLevel::Warn, kTrayLogTarget, "sin icono en la bandeja: " + built.error());
      tray_missing.store(true);
    }
  } catch (const std::exception& e) {
    shell_log(ShellLogLevel::Warn, kTrayLogTarget,
              std::string("sin icono en la bandeja (pánico atrapado): ") + e.what());
    tray_missing.store(true);
  } catch (...) {
    shell_log(ShellLogLevel::Warn, kTrayLogTarget, "sin icono en la bandeja (pánico atrapado): ?");
    tray_missing.store(true);
  }
}

void on_tray_menu(const AppHandle& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "new") {
    show_main_window(app);
    JsonObject payload;
    payload.insert("action", JsonValue("newPage"));
    app->emit("external", JsonValue(std::move(payload)));
  } else if (id == "quit") {
    app->request_exit();
  }
}

// ---- Install kind ---------------------------------------------------------------------------

namespace {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buffer).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trim_lower(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool list_names_path(const std::filesystem::path& list, const std::string& exe) {
  auto text = read_text_file(list);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == exe) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool dpkg_claims(const std::filesystem::path& info, std::string_view package,
                 const std::string& exe) {
  std::error_code ec;
  std::filesystem::directory_iterator it(info, ec);
  if (ec) return false;
  const std::string exact = std::string(package) + ".list";
  const std::string qualified = std::string(package) + ":";
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const bool matches = name == exact || (name.starts_with(qualified) && name.ends_with(".list"));
    if (matches && list_names_path(entry.path(), exe)) return true;
  }
  return false;
}

bool rpm_claims(const InstallProbePaths& paths, const std::string& exe) {
  std::error_code ec;
  const std::filesystem::path* program = nullptr;
  for (const auto& candidate : paths.rpm_programs) {
    if (std::filesystem::exists(candidate, ec)) {
      program = &candidate;
      break;
    }
  }
  bool database = false;
  for (const auto& candidate : paths.rpm_databases) {
    if (std::filesystem::is_directory(candidate, ec)) {
      database = true;
      break;
    }
  }
  if (program == nullptr || !database) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const std::string program_text = program->string();
  const char* argv[] = {program_text.c_str(), "-qf", "--quiet", exe.c_str(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program_text.c_str(), &actions, nullptr,
                            const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

InstallProbePaths default_install_probe_paths() {
  InstallProbePaths paths;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) paths.exe = exe;
  return paths;
}

InstallProbe probe_install(std::string_view folder, std::string_view package, const EnvLookup& env,
                           const InstallProbePaths& paths) {
  InstallProbe probe;
  probe.appimage = env("APPIMAGE").has_value();
  std::error_code ec;
  probe.flatpak = env("FLATPAK_ID").has_value() || std::filesystem::exists(paths.flatpak_info, ec);
  if (probe.appimage || probe.flatpak || !paths.exe) return probe;

  const std::filesystem::path marker_file =
      paths.exe->parent_path().parent_path() / "share" / std::string(folder) / "install-kind";
  if (auto text = read_text_file(marker_file)) {
    std::string marker = trim_lower(*text);
    if (marker.size() <= 31) {
      probe.marker = std::move(marker);
      return probe;
    }
  }
  const std::string exe = paths.exe->string();
  probe.deb = dpkg_claims(paths.dpkg_info, package, exe);
  if (probe.deb) return probe;
  probe.rpm = rpm_claims(paths, exe);
  return probe;
}

std::optional<std::string> install_kind_name(const InstallProbe& probe) {
  if (probe.appimage) return "appimage";
  if (probe.flatpak) return "flatpak";
  if (probe.marker) {
    for (std::string_view kind : {"flatpak", "rpm", "deb", "appimage"}) {
      if (*probe.marker == kind) return std::string(kind);
    }
  }
  if (probe.deb) return "deb";
  if (probe.rpm) return "rpm";
  return std::nullopt;
}

std::optional<std::string> install_kind(const EnvLookup& env) {
  return install_kind_name(probe_install("vellnote", "vellnote", env));
}

std::optional<std::string> process_install_kind() {
  static const std::optional<std::string> kind = install_kind(process_env);
  return kind;
}

}  // namespace vell
