// The front end carried inside the executable: a static table from asset path to bytes,
// served by the application scheme. The front-end build fills the table; what is here until
// then is a minimal page that loads, talks to the bridge once and reports back.
#pragma once

#include <span>
#include <string_view>

namespace vell {

struct Asset {
  std::string_view path;  // begins with "/"
  std::string_view mime;
  std::string_view bytes;  // as served
};

std::span<const Asset> asset_table();
// The asset at exactly that path, or null.
const Asset* find_asset(std::string_view path);
// The Content-Security-Policy header value sent with HTML documents.
std::string_view content_security_policy();

}  // namespace vell
