/*
 * Brings typed usernames to one form and tells whether such a form may be claimed. The two steps
 * run in that order, since the check strips and lowers nothing: " @Ana_1 " normalises to "ana_1",
 * which passes, while "Ana_1" handed straight to the check is invalid. Shape is tested before the
 * reserved lists are searched.
 */
#include "engine/text/username.hpp"

#include <algorithm>
#include <array>

#include "crdt/rich_text.hpp"
#include "crdt/white_space.hpp"

namespace vell {

namespace {

// Compared with the whole name, so "admin" is refused while "admin1" is not. Entries must be in
// lower case, or no normalised name could match them.
constexpr std::array<std::string_view, 58> kReservedNames = {
    "admin",     "administrator", "root",      "system",   "sysadmin",  "support",  "help",
    "helpdesk",  "info",          "security",  "abuse",    "postmaster", "webmaster", "hostmaster",
    "noreply",   "no_reply",      "no.reply",  "official", "staff",     "team",     "teams",
    "moderator", "mod",           "owner",     "billing",  "sales",     "contact",  "privacy",
    "legal",     "api",           "www",       "mail",     "email",     "ftp",      "null",
    "undefined", "none",          "nobody",    "everyone", "here",      "all",      "you",
    "anonymous", "guest",         "user",      "users",    "test",      "server",   "bot",
    "invite",    "invites",       "notes",     "note",     "status",    "settings", "account",
    "login",     "signup",
};
constexpr std::array<std::string_view, 2> kReservedParts = {"tessari", "vellnote"};

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string normalize_username(std::string_view typed) {
  std::string_view name = is_valid_utf8(typed) ? trim_white_space(typed) : typed;
  while (!name.empty() && name.front() == '@') name.remove_prefix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> validate_username(std::string_view name) {
  const std::string invalid = "username_invalid";
  if (name.size() < 3 || name.size() > 20) return invalid;
  // The length test above guarantees a first and a last character to read here.
  if (!lower_alnum(name.front()) || !lower_alnum(name.back())) return invalid;
  for (char c : name) {
    if (!lower_alnum(c) && c != '_' && c != '.') return invalid;
  }
  if (name.find("..") != std::string_view::npos) return invalid;
  if (std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end())
    return std::string("username_reserved");
  // Searched anywhere in the name, so text before or after a part does not help.
  for (std::string_view part : kReservedParts) {
    if (name.find(part) != std::string_view::npos) return std::string("username_reserved");
  }
  return std::nullopt;
}

}  // namespace vell
