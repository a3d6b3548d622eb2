// QR codes as the page shows them: sizes by version, the level-L fallback, the length limit,
// the colours, and every drawing read back by a real scanner (rsvg-convert renders it, zbarimg
// decodes it).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <fstream>
#include <regex>

#include "engine/sync/account_qr.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

int svg_width(const std::string& svg) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("<svg[^>]* width=\"([0-9]+)\"")));
  return m.empty() ? 0 : std::stoi(m[1]);
}

// What zbarimg reads from the SVG rendered to PNG; none when it finds no code.
std::optional<std::string> scanned(const std::string& svg, const std::filesystem::path& dir) {
  const auto in = dir / "code.svg";
  const auto png = dir / "code.png";
  std::ofstream(in) << svg;
  const std::string render =
      "rsvg-convert -z 4 -o '" + png.string() + "' '" + in.string() + "' 2>&1";
  EXPECT_EQ(std::system(render.c_str()), 0) << render;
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

TEST(QrSvg, SizesFollowTheSymbolAndEveryDrawingScansBack) {
  const struct {
    std::string text;
    int width;  // pixels
    bool scans;
  } cases[] = {
      {"", 261, false},                    // version 1 at 9 px; a scanner reads no text
      {std::string(20, 'a'), 264, true},   // version 2 at 8 px
      {std::string(413, 'a'), 178, true},  // version 16, 81 modules at 2 px
      {std::string(451, 'a'), 243, true},  // version 17 at M, drawn at L: version 14
      {"vellnote:pair:eyJzIjoiaHR0cHM6Ly8xMjcuMC4wLjE6ODQ0MyIsImMiOiJBQkNEIiwicCI6Mn0", 0, true},
      {"HELLO 12345", 0, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto svg = qr_svg(c.text);
    ASSERT_TRUE(svg) << svg.error();
    if (c.width) {
      EXPECT_EQ(svg_width(*svg), c.width) << c.text.size();
    }
    EXPECT_EQ(svg->rfind("<?xml", 0), 0u);
    EXPECT_NE(svg->find("fill=\"#FFFFFF\""), std::string::npos);
    EXPECT_NE(svg->find("fill=\"#16191F\""), std::string::npos);
    EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
    auto read = scanned(*svg, dir.path());
    if (c.scans) {
      ASSERT_TRUE(read) << c.text.size();
      EXPECT_EQ(*read, c.text);
    }
  }
}

TEST(QrSvg, MoreThanLevelMHoldsIsDataTooLong) {
  auto svg = qr_svg(std::string(2332, 'a'));
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error(), "data too long");
  EXPECT_TRUE(qr_svg(std::string(2331, 'a')));
}

}  // namespace
}  // namespace vell::testing
