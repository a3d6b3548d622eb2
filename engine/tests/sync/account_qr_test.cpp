// QR codes as the page shows them: sizes by version, the level-L fallback, the length limit,
// the colours, and every drawing read back by a real scanner (rsvg-convert renders it, zbarimg
// decodes it).
#include <gtest/gtest.h>

#include <regex>

#include "engine/sync/account_qr.hpp"
#include "engine/testing/qr_scan.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

int svg_width(const std::string& svg) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("<svg[^>]* width=\"([0-9]+)\"")));
  return m.empty() ? 0 : std::stoi(m[1]);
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
    auto read = scanned_qr(*svg, dir.path());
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
