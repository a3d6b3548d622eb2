// Character references against the HTML Standard's own list of names: every name that the
// table or the accent rule covers gives the standard's characters, but for the few spaces and
// the soft hyphen read otherwise on purpose; names neither covers stay as written.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "crdt/json.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/enex.hpp"
#include "vell_test_paths.hpp"

namespace vell {
namespace {

std::map<std::string, std::string> standard_entries() {
  std::ifstream in(std::string(VELL_SOURCE_DIR) + "/engine/tests/io/data/entities/entities_used.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::map<std::string, std::string> out;
  auto parsed = json_from_slice(buffer.str());
  if (!parsed || !parsed->as_object()) return out;
  for (const auto& [name, value] : *parsed->as_object()) {
    out.emplace(name, *value.as_object()->find("characters")->as_string());
  }
  return out;
}

TEST(CharacterReferences, AgainstTheStandardsList) {
  const auto entries = standard_entries();
  ASSERT_EQ(entries.size(), 186u);
  // Spaces of other widths read as a plain space; the soft hyphen is dropped.
  const std::map<std::string, std::string> own{
      {"&ensp;", " "}, {"&emsp;", " "}, {"&thinsp;", " "}, {"&shy;", ""}};
  const std::set<std::string> uncovered{"&alpha;", "&rarrw;", "&NotEqualTilde;",
                                        "&fjlig;", "&Afr;",   "&bne;"};
  for (const auto& [name, characters] : entries) {
    std::string want = characters;
    if (auto it = own.find(name); it != own.end()) want = it->second;
    if (uncovered.contains(name)) want = name;
    EXPECT_EQ(decode_entities(name), want) << name;
    EXPECT_EQ(decode_entities("x" + name + "y"), "x" + want + "y") << name;
    // The ENEX reader's text for a name it does not know itself is the same.
    std::string bare = name.substr(1, name.size() - 2);
    if (bare != "lt" && bare != "gt" && bare != "amp" && bare != "quot" && bare != "apos") {
      EXPECT_EQ(enex_entity_text(bare), want) << name;
    }
  }
}

}  // namespace
}  // namespace vell
