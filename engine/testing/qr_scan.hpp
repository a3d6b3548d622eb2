// A real scanner over a QR code drawn as SVG: rsvg-convert renders it to PNG and zbarimg
// decodes it, as a phone's camera would read the screen.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vell::testing {

// What zbarimg reads from the SVG rendered to PNG in `dir`; none when the drawing does not
// render or holds no code.
inline std::optional<std::string> scanned_qr(const std::string& svg,
                                             const std::filesystem::path& dir) {
  const auto in = dir / "code.svg";
  const auto png = dir / "code.png";
  std::ofstream(in) << svg;
  const std::string render =
      "rsvg-convert -z 4 -o '" + png.string() + "' '" + in.string() + "' 2>&1";
  if (std::system(render.c_str()) != 0) return std::nullopt;
  const std::string scan = "zbarimg -q --raw '" + png.string() + "' 2>/dev/null";
  FILE* pipe = popen(scan.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vell::testing
