// The small application commands: memory_usage, open_link, open_data_folder, inspect_code; and
// the device name an enrolment gives this device.
#include <sys/utsname.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "crdt/white_space.hpp"
#include "desktop/commands/cmd_app.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/utf8_lossy.hpp"
#include "engine/crypto/pairing.hpp"
#include "engine/proto/paths.hpp"
#include "engine/sync/keys_roster.hpp"

namespace vell {

uint64_t memory_usage_bytes(std::string_view status) {
  size_t at = 0;
  while (at <= status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("VmRSS:")) {
      std::istringstream words{std::string(line)};
      std::string first, second;
      if (!(words >> first >> second)) return 0;
      std::string_view digits = second;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.empty()) return 0;
      uint64_t kib = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), kib);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
      if (kib > UINT64_MAX / 1024) return 0;
      return kib * 1024;
    }
    if (end == status.size()) break;
    at = end + 1;
  }
  return 0;
}

std::optional<std::string_view> classify_code(std::string_view text) {
  // The full invitation reader, not only the link syntax: a link whose secret or server would
  // be refused at joining is not offered as an invitation.
  if (parse_invite_text(text)) return "invite";
  std::optional<PairingPayload> pairing = pairing_open(text);
  if (!pairing || pairing->version != 2) return std::nullopt;
  if (pairing->secret) return "pair";
  return pairing->user_id ? "recover" : "bootstrap";
}

std::string device_name_or_default(std::optional<std::string_view> name) {
  if (name && !is_blank(*name)) return std::string(*name);
  struct utsname host {};
  if (uname(&host) == 0) {
    std::string node = utf8_lossy_bytewise(host.nodename);
    if (!node.empty()) return node;
  }
  return "Vell Note desktop";
}

std::expected<void, std::string> open_link_impl(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://") && !url.starts_with("mailto:")) {
    return std::unexpected(std::string("unsupported link"));
  }
  return app_opener()->open_uri(std::string(url));
}

void register_small_app_commands(CommandRegistry& registry) {
  registry.add("memory_usage", [](CommandCall&) -> CommandResult {
    std::ifstream in("/proc/self/status");
    if (!in) return JsonValue(uint64_t{0});
    std::stringstream text;
    text << in.rdbuf();
    return JsonValue(memory_usage_bytes(text.str()));
  });
  registry.add("inspect_code", [](CommandCall& call) -> CommandResult {
    std::optional<std::string_view> kind = classify_code(call.args.str("text"));
    return kind ? JsonValue(*kind) : JsonValue();
  });
  registry.add("open_link", [](CommandCall& call) -> CommandResult {
    if (auto opened = open_link_impl(call.args.str("url")); !opened) {
      return command_fail(std::move(opened.error()));
    }
    return JsonValue();
  });
  registry.add("open_data_folder", [](CommandCall& call) -> CommandResult {
    if (auto opened = app_opener()->open_path(call.st->store.dir); !opened) {
      return command_fail(std::move(opened.error()));
    }
    return JsonValue();
  });
}

}  // namespace vell
