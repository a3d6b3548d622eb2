// Every reference input still converts to the output recorded in the committed table. A
// difference is either a fault of the code that wrote the table (name it where the change is
// discussed, with the input) or of the new code; `markdown_reference --dump NAME` on both builds
// shows which.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine/testing/markdown_reference.hpp"

namespace vell::testing {
namespace {

// Unoptimised and sanitised builds take every twentieth generated text (VELL_MD_REFERENCE_EVERY sets
// another share); `markdown_reference --check` checks the whole table in an optimised build.
constexpr size_t kEvery = kMarkdownReferenceTestEvery;

TEST(MarkdownReference, EveryInputGivesItsRecordedHash) {
  const auto table = read_markdown_reference(markdown_reference_table_path());
  ASSERT_FALSE(table.empty()) << markdown_reference_table_path();
  std::vector<std::string> missing;
  size_t every = kEvery;
  if (const char* e = std::getenv("VELL_MD_REFERENCE_EVERY")) every = std::strtoul(e, nullptr, 10);
  const auto inputs = markdown_reference_inputs(every, &missing);
  if (std::getenv("CI")) {
    EXPECT_TRUE(missing.empty()) << missing.front();
  }
  size_t wrong = 0, unknown = 0;
  for (const MarkdownReferenceInput& input : inputs) {
    auto it = table.find(input.name);
    if (it == table.end()) {
      if (++unknown <= 5) ADD_FAILURE() << "not in the table: " << input.name;
      continue;
    }
    const std::string hash = markdown_reference_hash(input);
    if (hash != it->second && ++wrong <= 20)
      ADD_FAILURE() << input.name << ": " << hash << ", recorded " << it->second;
  }
  EXPECT_EQ(wrong, 0u) << "of " << inputs.size() << " inputs";
  EXPECT_EQ(unknown, 0u);
  EXPECT_GT(inputs.size(), 30000u / std::max<size_t>(every, 1));
}

}  // namespace
}  // namespace vell::testing
