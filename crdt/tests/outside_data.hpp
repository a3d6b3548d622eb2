// Tests that read data kept outside the repository (the shared traces beside it). On a
// developer's machine the data may be missing and such a test skips with its reason; under CI
// (the CI variable set) the data is part of the machine, so a missing file fails the test
// instead of letting it pass unnoticed. Header-only: the document model's tests and the
// engine's and desktop's tests all include it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vell_test_paths.hpp"

namespace vell::test {

enum class OutsideData { Present, Skip, Fail };

// `ci` is the CI variable's value, none when it is unset; empty, "0" and "false" count as unset.
inline OutsideData outside_data_state(const std::filesystem::path& path,
                                      std::optional<std::string_view> ci) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return OutsideData::Present;
  const bool under_ci = ci && !ci->empty() && *ci != "0" && *ci != "false";
  return under_ci ? OutsideData::Fail : OutsideData::Skip;
}

inline std::optional<std::string_view> ci_variable() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The file in the shared folder beside the repository (VELL_SHARED_DIR names it).
inline std::filesystem::path shared_file(std::string_view relative) {
  return std::filesystem::path(VELL_SHARED_DIR) / relative;
}

}  // namespace vell::test

// Use first in a test body: returns from the test, skipping or failing, unless the file exists.
#define VELL_REQUIRE_OUTSIDE_FILE(file)                                                            \
  do {                                                                                             \
    const std::filesystem::path vell_outside_path_ = (file);                                       \
    switch (::vell::test::outside_data_state(vell_outside_path_, ::vell::test::ci_variable())) {   \
      case ::vell::test::OutsideData::Present:                                                     \
        break;                                                                                     \
      case ::vell::test::OutsideData::Skip:                                                        \
        GTEST_SKIP() << "no outside data at " << vell_outside_path_;                               \
      case ::vell::test::OutsideData::Fail:                                                        \
        FAIL() << "no outside data at " << vell_outside_path_ << " (CI is set: it must be there)"; \
    }                                                                                              \
  } while (false)
