#include "desktop/commands/file_names.hpp"

#include "crdt/rich_text.hpp"

namespace vell {
namespace {

template <class Keep>
std::string map_characters(std::string_view name, Keep keep) {
  std::string out;
  out.reserve(name.size());
  if (!is_valid_utf8(name)) {
    for (char byte : name) {
      const auto c = static_cast<unsigned char>(byte);
      out.push_back(c < 0x80 && keep(static_cast<char32_t>(c)) ? byte : '_');
    }
    return out;
  }
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t start = pos;
    const char32_t c = utf8_decode_at(name, pos);
    if (keep(c)) {
      out.append(name.substr(start, pos - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

bool download_keeps(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool open_keeps(char32_t c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return false;
    default:
      break;
  }
  return c > 0x1F && !(c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string sanitize_download_name(std::string_view name) {
  return map_characters(name, download_keeps);
}

std::string sanitize_open_name(std::string_view name) { return map_characters(name, open_keeps); }

bool email_part_ok(std::string_view local, std::string_view domain) {
  return !local.empty() && local.size() <= 64 && domain.find('.') != std::string_view::npos &&
         !domain.starts_with('.') && !domain.ends_with('.');
}

}  // namespace vell
