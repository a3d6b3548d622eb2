/*
 * Reads settings and accounts out of an in-memory store built from JSON text, and checks that the
 * readers convert nothing and that snapshots stay apart from later changes.
 */
#include "desktop/shell/settings.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

// The text must be a JSON object, since both results are dereferenced unchecked.
AppStore store_with(std::string_view settings_json) {
  AppStore store;
  store.file.settings = *json_from_slice(settings_json)->as_object();
  return store;
}

TEST(SettingsTest, TextAndBooleanReadersMakeNoConversion) {
  AppStore store = store_with(
      R"({"language":"es","n":5,"realtime":"false","autoUpdates":false,"closeToTray":true,)"
      R"("one":1,"nil":null,"empty":""})");
  struct TextCase {
    const char* key;
    std::optional<std::string> want;
  };
  // Only a JSON string is text: a number, a boolean, null or a missing key gives nullopt, while an
  // empty string is still a value.
  const TextCase texts[] = {
      {"language", "es"},    {"n", std::nullopt},       {"autoUpdates", std::nullopt},
      {"nil", std::nullopt}, {"missing", std::nullopt}, {"empty", ""},
  };
  for (const auto& c : texts) EXPECT_EQ(setting_text(store, c.key), c.want) << c.key;

  struct BoolCase {
    const char* key;
    bool fallback;
    bool want;
  };
  // The fallback stands in for anything that is not a boolean. The text "false" with fallback true
  // gives true, and 1 with fallback false gives false.
  const BoolCase bools[] = {
      {"realtime", true, true}, {"autoUpdates", true, false}, {"closeToTray", false, true},
      {"one", false, false},    {"nil", true, true},          {"missing", false, false},
      {"missing", true, true},
  };
  for (const auto& c : bools) EXPECT_EQ(setting_bool(store, c.key, c.fallback), c.want) << c.key;
}

TEST(SettingsTest, SnapshotsAreCopiesAndSeeTheNextChange) {
  AppStore store = store_with(R"({"b":1,"a":2})");
  AppSettings copy = app_settings_snapshot(store);
  // Key b stays before a: the copy keeps the insertion order.
  EXPECT_EQ(json_to_vec(JsonValue(copy)), R"({"b":1,"a":2})");
  {
    std::lock_guard lock(store.mu);
    store.file.settings.insert("language", JsonValue("ca"));
  }
  EXPECT_FALSE(copy.contains("language"));
  EXPECT_EQ(setting_text(store, "language"), "ca");
}

TEST(SettingsTest, AccountsComeInTheFileOrder) {
  AppStore store;
  // The ids are out of alphabetical order, so sorting would show.
  for (const char* id : {"c-3", "a-1", "b-2"})
    store.file.accounts.push_back(AccountEntry{id, 1, std::nullopt, std::nullopt});
  auto accounts = app_accounts(store);
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].id, "c-3");
  EXPECT_EQ(accounts[1].id, "a-1");
  EXPECT_EQ(accounts[2].id, "b-2");
}

}  // namespace
}  // namespace vell
