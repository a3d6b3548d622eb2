// The suggestion outbox's file (suggestions/outbox.json in the data folder): the queued item and
// the file's text, written and read. The queue's lock, its loading and saving and the delivery
// belong to the desktop's suggestions (desktop/shell/suggest); the reader lives here, with the
// application's other files, so that it can be fuzzed without the desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// One queued submission; the fields in the order of the outbox file's keys.
struct Pending {
  std::string id;                     // 32 lowercase hex digits
  std::string tipo;                   // the request's kind
  std::string version;                // at most 32 characters
  std::string texto;                  // trimmed, 3 to 4,000 characters
  std::optional<std::string> correo;  // trimmed, absent when empty
  std::string idioma;                 // at most 12 characters
  std::string so;                     // at most 60 characters
  bool prueba = false;                // made with VELL_SUGGEST_TEST=1
  uint64_t at = 0;                    // ms since the epoch
  bool operator==(const Pending&) const = default;
};

// {data folder}/suggestions/outbox.json
std::filesystem::path suggestion_outbox_path(const std::filesystem::path& data_dir);

// The file's text: indented by two spaces, keys in the item's order, no `correo` when absent.
std::string suggestion_outbox_text(const std::vector<Pending>& items);
// None for text that is not a JSON array of items: each an object with the six texts and `at`
// (an unsigned integer), `correo` text, null or absent, `prueba` a boolean or absent; other
// keys are ignored.
std::optional<std::vector<Pending>> parse_suggestion_outbox(std::string_view text);

}  // namespace vell
