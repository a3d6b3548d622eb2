// The front end carried inside the executable: a static table from asset path to one brotli
// stream, built from the web front end's build output by tools/embed_assets, and served by the
// application scheme. The generated source defines the table, the script hashes and the
// policy; the lookup, the decompression and the default window icon are written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vell {

struct Asset {
  std::string_view path;    // begins with "/"
  std::string_view mime;    // the Content-Type it is served with
  std::string_view brotli;  // one brotli stream
  size_t size = 0;          // bytes once decompressed
};

// Sorted by path.
std::span<const Asset> asset_table();
// The CSP source expression ("'sha256-" + standard Base64 + "'") of every script asset, over
// its uncompressed bytes; sorted.
std::span<const std::string_view> asset_script_hashes();
// The Content-Security-Policy header value sent with HTML documents: its `script-src` holds
// every script hash.
std::string_view content_security_policy();

// The asset at exactly that path, or null.
const Asset* find_asset(std::string_view path);
// The asset's bytes, decompressed anew on every call; none when its stream does not decode to
// exactly `size` bytes.
std::optional<std::string> asset_bytes(const Asset& asset);

// The default window icon, also the tray's: 32 x 32 pixels, RGBA without premultiplied alpha,
// rows top to bottom (4,096 bytes).
inline constexpr int kWindowIconSide = 32;
std::span<const uint8_t> default_window_icon();

}  // namespace vell
