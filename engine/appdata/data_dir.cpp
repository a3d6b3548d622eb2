#include "engine/appdata/data_dir.hpp"

#include <sys/stat.h>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"

namespace vell {
namespace {

// The variable when it is set and valid text.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path data_dir_from(const EnvLookup& env) {
  if (std::optional<std::string> dir = env_text(env, "VELLNOTE_DATA_DIR"); dir && !is_blank(*dir)) {
    return std::filesystem::path(*dir);
  }
  std::filesystem::path base;
  if (std::optional<std::string> xdg = env_text(env, "XDG_DATA_HOME");
      xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    // Joined as text so that an empty HOME still gives an absolute path.
    base = env_text(env, "HOME").value_or(std::string()) + "/.local/share";
  }
  return base / "vellnote" / "v3";
}

std::filesystem::path data_dir() { return data_dir_from(process_env); }

bool workspace_db_exists(const std::filesystem::path& folder) {
  struct stat st;
  std::filesystem::path file = folder / "workspace.db";
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vell
