#include "engine/app/data_dir.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "crdt/ids.hpp"
#include "crdt/rich_text.hpp"

namespace vell {
namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The variable when it is set and valid text.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_blank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_white_space(utf8_decode_at(text, pos))) return false;
  }
  return true;
}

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

int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string new_uuid_v4_string() { return new_uuid_v4(); }

bool workspace_db_exists(const std::filesystem::path& folder) {
  struct stat st;
  std::filesystem::path file = folder / "workspace.db";
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vell
