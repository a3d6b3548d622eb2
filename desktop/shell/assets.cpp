#include "desktop/shell/assets.hpp"

#include <algorithm>
#include <array>

namespace vell {

namespace {

constexpr std::string_view kIndexHtml = R"HTML(<!doctype html>
<html lang="en" data-theme="light">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vell Note</title>
<script type="module" src="/app.js"></script>
</head>
<body><div id="app"></div></body>
</html>
)HTML";

// Asks the bridge once and tells the shell that the page is up.
constexpr std::string_view kAppJs = R"JS(const root = document.getElementById('app');
window.vell.listen('external', (payload) => {
  root.dataset.external = JSON.stringify(payload);
});
window.vell.invoke('plugin:shell|ping', { from: 'index' })
  .then((value) => { root.dataset.ping = JSON.stringify(value); })
  .catch((error) => { root.dataset.ping = 'error:' + JSON.stringify(error); })
  .finally(() => window.vell.invoke('app_ready', {}).catch(() => {}));
)JS";

// Sorted by path.
constexpr std::array<Asset, 2> kAssets = {{
    {"/app.js", "text/javascript; charset=utf-8", kAppJs},
    {"/index.html", "text/html; charset=utf-8", kIndexHtml},
}};

}  // namespace

std::span<const Asset> asset_table() { return kAssets; }

const Asset* find_asset(std::string_view path) {
  auto it = std::lower_bound(kAssets.begin(), kAssets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != kAssets.end() && it->path == path ? &*it : nullptr;
}

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: att: http://att.localhost; "
         "media-src 'self' blob: att: http://att.localhost; font-src 'self' data:; "
         "connect-src ipc: http://ipc.localhost att: http://att.localhost; object-src 'none'; "
         "frame-src 'none'; form-action 'none'; base-uri 'none'";
}

}  // namespace vell
