/*
 * Turns the update state into two forms, a JSON object for the page and one line of text for
 * diagnostics. Both functions visit the variant and choose a branch at compile time by the type of
 * the alternative, so a change to an alternative has to be made in each. The small helpers above
 * them settle how absent optionals and special characters are written.
 */
#include "engine/update/update_state.hpp"

#include <type_traits>

#include "engine/base/fmt.hpp"

namespace vell {
namespace {

// An absent text becomes a default-built JsonValue, the null that keeps the key present in the
// object.
JsonValue opt_text(const std::optional<std::string>& t) { return t ? JsonValue(*t) : JsonValue(); }

// A text as the diagnostic form quotes it: backslash escapes for the quote, the backslash and
// control characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where `char` is signed: bytes from 0x80 up would be negative and pass
        // for control characters. As it is, they go to the branch below unchanged and UTF-8 text
        // stays intact.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Some("deb") for a present text and a bare None otherwise, so an empty text, Some(""), stays
// distinct from an absent one.
std::string opt_quoted(const std::optional<std::string>& t) {
  return t ? "Some(" + quoted(*t) + ")" : "None";
}

}  // namespace

JsonObject update_state_to_json(const UpdateState& state) {
  JsonObject o;
  // Keys are appended in the order of the calls, so each branch puts "state" first.
  auto put = [&o](const char* key, JsonValue v) { o.push_back_unchecked(key, std::move(v)); };
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, UpdateIdle>) {
          put("state", JsonValue("idle"));
        } else if constexpr (std::is_same_v<T, UpdateChecking>) {
          put("state", JsonValue("checking"));
        } else if constexpr (std::is_same_v<T, UpdateUpToDate>) {
          put("state", JsonValue("upToDate"));
          // The casts here and below pick one fixed integer type for JsonValue, whatever type the
          // platform uses for its 64-bit integers.
          put("at", JsonValue(static_cast<long long>(s.at)));
        } else if constexpr (std::is_same_v<T, UpdateAvailable>) {
          put("state", JsonValue("available"));
          put("version", JsonValue(s.version));
          put("notes", JsonValue(s.notes));
          put("kind", opt_text(s.kind));
          put("page", opt_text(s.page));
          put("size", s.size ? JsonValue(static_cast<unsigned long long>(*s.size)) : JsonValue());
        } else if constexpr (std::is_same_v<T, UpdateDownloading>) {
          put("state", JsonValue("downloading"));
          put("version", JsonValue(s.version));
          put("done", JsonValue(static_cast<unsigned long long>(s.done)));
          put("total", JsonValue(static_cast<unsigned long long>(s.total)));
        } else if constexpr (std::is_same_v<T, UpdateReady>) {
          put("state", JsonValue("ready"));
          put("version", JsonValue(s.version));
          put("path", JsonValue(s.path));
        } else {
          // A new alternative without a branch of its own stops the build here instead of being
          // sent to the page as a failure.
          static_assert(std::is_same_v<T, UpdateFailed>);
          put("state", JsonValue("failed"));
          put("error", JsonValue(s.error));
        }
      },
      state);
  return o;
}

std::string update_state_debug(const UpdateState& state) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, UpdateIdle>) {
          return "Idle";
        } else if constexpr (std::is_same_v<T, UpdateChecking>) {
          return "Checking";
        } else if constexpr (std::is_same_v<T, UpdateUpToDate>) {
          return fmt::format("UpToDate {{ at: {} }}", s.at);
        } else if constexpr (std::is_same_v<T, UpdateAvailable>) {
          // Texts go through `quoted`, so a line break in the notes shows as \n and the output
          // remains a single line.
          return fmt::format(
              "Available {{ version: {}, notes: {}, kind: {}, page: {}, size: {} }}",
              quoted(s.version), quoted(s.notes), opt_quoted(s.kind), opt_quoted(s.page),
              s.size ? fmt::format("Some({})", *s.size) : std::string("None"));
        } else if constexpr (std::is_same_v<T, UpdateDownloading>) {
          return fmt::format("Downloading {{ version: {}, done: {}, total: {} }}",
                             quoted(s.version), s.done, s.total);
        } else if constexpr (std::is_same_v<T, UpdateReady>) {
          return fmt::format("Ready {{ version: {}, path: {} }}", quoted(s.version),
                             quoted(s.path));
        } else {
          // Only UpdateFailed is left for this branch; an alternative added without a branch and
          // without an `error` member would not compile.
          return fmt::format("Failed {{ error: {} }}", quoted(s.error));
        }
      },
      state);
}

}  // namespace vell
