// The rule for tests whose data lies outside the repository: skip on a developer's machine,
// fail under CI.
#include "crdt/tests/outside_data.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace vell::test {
namespace {

namespace fs = std::filesystem;

TEST(OutsideDataTest, MissingDataSkipsUnlessCiIsSet) {
  // The process id in the name keeps test processes running at the same time from removing each
  // other's folder.
  const fs::path dir = fs::temp_directory_path() / ("vell-outside-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path present = dir / "trace.json.gz";
  // The temporary stream closes at the end of this statement, so the file exists before the cases
  // run.
  std::ofstream(present) << "x";
  struct Case {
    fs::path path;
    std::optional<std::string_view> ci;
    OutsideData want;
  };
  const Case cases[] = {
      {present, std::nullopt, OutsideData::Present},
      {present, "true", OutsideData::Present},
      {dir / "missing.json.gz", std::nullopt, OutsideData::Skip},
      {dir / "missing.json.gz", "", OutsideData::Skip},
      {dir / "missing.json.gz", "0", OutsideData::Skip},
      {dir / "missing.json.gz", "false", OutsideData::Skip},
      {dir / "missing.json.gz", "true", OutsideData::Fail},
      {dir / "missing.json.gz", "1", OutsideData::Fail},
      {dir / "missing.json.gz", "yes", OutsideData::Fail},
      // A folder where the file should be is no data either.
      {dir, std::nullopt, OutsideData::Skip},
      {dir, "true", OutsideData::Fail},
  };
  // EXPECT rather than ASSERT, so a failing case does not skip the others or the removal of the
  // folder.
  for (const Case& c : cases) {
    EXPECT_EQ(outside_data_state(c.path, c.ci), c.want)
        << c.path << " with CI " << (c.ci ? std::string(*c.ci) : std::string("unset"));
  }
  fs::remove_all(dir);
}

// The macro returns from the function it stands in, so it gets a void function of its own to fail
// in.
void require_missing_file() { VELL_REQUIRE_OUTSIDE_FILE("/nonexistent/vell/trace.json.gz"); }

TEST(OutsideDataTest, UnderCiTheTestFailsAndNamesThePath) {
  const char* before = std::getenv("CI");
  // Copied into a string, because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("CI", "true", 1);
  // Streaming a filesystem path puts it in quotes, hence the escaped ones in the expected text.
  EXPECT_FATAL_FAILURE(require_missing_file(),
                       "no outside data at \"/nonexistent/vell/trace.json.gz\"");
  // An unset variable is removed again rather than set to empty, so later tests find the
  // environment as it was.
  if (saved) {
    ::setenv("CI", saved->c_str(), 1);
  } else {
    ::unsetenv("CI");
  }
}

}  // namespace
}  // namespace vell::test
