// Bytes the page holds written to files: a file the user chose (`save_bytes`), a voice note
// stored as an attachment (`save_voice`), and the preview of a bookmarked address
// (`fetch_bookmark`).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/io/bookmark_preview.hpp"

namespace vell {

class CommandRegistry;
class TlsConfig;

struct BookmarkFetchOptions {
  std::shared_ptr<const TlsConfig> tls;  // empty: the public roots
  std::chrono::milliseconds limit{8000};  // the whole exchange, redirects and body included
  bool loopback = false;  // tests: the in-test server on this machine counts as the web
};

// Whether a preview may be fetched from `url` (the first address and every redirect): http or
// https, and a host that is not this machine (localhost and its sub-names, 127.0.0.0/8 in any
// spelling inet_aton reads, 0.0.0.0, ::1, ::, and IPv4-mapped forms of those). A page's link
// must not reach the services that listen only on this machine.
bool bookmark_address_allowed(std::string_view url);
inline constexpr int kBookmarkMaxRedirects = 10;

// One GET of an allowed address (redirects too, at most 10, each allowed), as "Mozilla/5.0 (Vell
// Note)", of an HTML answer: its preview, or none for any failure. At most 400,000 bytes of the
// body are received; the transfer stops there.
boost::asio::awaitable<std::optional<BookmarkPreview>> fetch_bookmark_preview(
    std::string url, BookmarkFetchOptions options = {});

// The attachment name of a voice note: `name` without Unicode white space at its ends, or
// "Voice note", then "." and the extension.
std::string voice_note_name(std::string_view name, std::string_view ext);

// save_bytes, save_voice, fetch_bookmark.
void register_file_commands(CommandRegistry& registry);

}  // namespace vell
