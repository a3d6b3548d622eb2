// The set members gathered from a row's projected values without building the row are the
// members the stored row built from the same values keeps.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/db/rows.hpp"

namespace vell {
namespace {

std::map<std::string, size_t> counted(const std::vector<std::string>& ids) {
  std::map<std::string, size_t> out;
  for (const std::string& id : ids) out[id] += 1;
  return out;
}

// The members as a set: the gathering keeps repeats and the values' order, which the callers
// (a walk over the ids with a visited set) do not depend on.
std::set<std::string> built_members(const std::vector<ProjectedValue>& values) {
  std::set<std::string> out;
  for (const auto& [prop, members] : stored_row_from_values(values).cells.members) {
    out.insert(members.begin(), members.end());
  }
  return out;
}

TEST(ValueMembers, GatheredMembersEqualTheBuiltRowsOnGeneratedValues) {
  const char* props[] = {"a", "b", "zz", "~cover", "~image", "~edited", "~preview", "~other", ""};
  const int64_t ords[] = {-2, -1, 0, 0, 1, 2, 3, 7};
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    std::vector<ProjectedValue> values;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) {
      ProjectedValue v;
      v.prop_id = props[rng() % std::size(props)];
      v.ord = ords[rng() % std::size(ords)];
      if (rng() % 5 != 0) {
        v.text_v.emplace(1, 'm');
        v.text_v->push_back(static_cast<char>('0' + rng() % 6));
      }
      if (v.ord == -2 && v.text_v) v.text_v.emplace(2, ' ');
      if (rng() % 3 == 0) v.num_v = static_cast<double>(rng() % 10);
      if (rng() % 4 == 0) v.sort_v.emplace(1, 's');
      values.push_back(std::move(v));
    }
    std::vector<std::string> gathered{"row"};
    append_value_members(values, gathered);
    ASSERT_EQ(gathered.front(), "row");
    gathered.erase(gathered.begin());
    const std::map<std::string, size_t> counts = counted(gathered);
    std::set<std::string> as_set;
    for (const auto& [id, k] : counts) as_set.insert(id);
    EXPECT_EQ(as_set, built_members(values)) << "seed " << seed;
  }
}

TEST(ValueMembers, PageValuesAndValuesWithoutTextAreNoMembers) {
  struct Case {
    const char* prop;
    int64_t ord;
    bool text;
    bool member;
  };
  const Case cases[] = {
      {"tags", 1, true, true},     {"tags", 0, true, false},     {"tags", 2, false, false},
      {"tags", -1, true, false},   {"~cover", 1, true, false},   {"~image", 3, true, false},
      {"~edited", 1, true, false}, {"~preview", 1, true, false}, {"~other", 1, true, true},
      {"", 1, true, true},
  };
  for (const Case& c : cases) {
    ProjectedValue v;
    v.prop_id = c.prop;
    v.ord = c.ord;
    if (c.text) v.text_v.emplace(1, 'x');
    std::vector<std::string> out;
    append_value_members({v}, out);
    EXPECT_EQ(out.size(), c.member ? 1u : 0u) << c.prop << " " << c.ord;
    EXPECT_EQ(built_members({v}).size(), c.member ? 1u : 0u) << c.prop << " " << c.ord;
  }
}

}  // namespace
}  // namespace vell
