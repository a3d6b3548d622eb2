#include "engine/appdata/app_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vell {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vell-appfile-XXXXXX").string();
    if (char* p = mkdtemp(tmpl.data())) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---- The written form -------------------------------------------------------------------------

TEST(AppFileFormTest, EmptyFile) {
  EXPECT_EQ(app_file_to_json(AppFile{}),
            "{\n"
            "  \"accounts\": [],\n"
            "  \"active\": null,\n"
            "  \"settings\": {},\n"
            "  \"legacyDone\": false\n"
            "}");
}

TEST(AppFileFormTest, FullFileByteForByte) {
  AppFile file;
  file.accounts.push_back(
      {"0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6b", 1700000000123, "#0E7C61", "new"});
  file.accounts.push_back({"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", -1, std::nullopt, std::nullopt});
  file.active = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  auto settings =
      json_from_slice(R"({"theme":"dark","window":{"x":10,"y":-20,"w":800.5,"maximized":false},)"
                      R"("list":[1,[],{},"tab\there"],"empty":{},"ñ":"é\u0007"})");
  ASSERT_TRUE(settings);
  file.settings = *settings->as_object();
  file.legacy_done = true;

  const char* expected =
      "{\n"
      "  \"accounts\": [\n"
      "    {\n"
      "      \"id\": \"0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6b\",\n"
      "      \"createdAt\": 1700000000123,\n"
      "      \"color\": \"#0E7C61\",\n"
      "      \"origin\": \"new\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\n"
      "      \"createdAt\": -1,\n"
      "      \"color\": null,\n"
      "      \"origin\": null\n"
      "    }\n"
      "  ],\n"
      "  \"active\": \"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\n"
      "  \"settings\": {\n"
      "    \"theme\": \"dark\",\n"
      "    \"window\": {\n"
      "      \"x\": 10,\n"
      "      \"y\": -20,\n"
      "      \"w\": 800.5,\n"
      "      \"maximized\": false\n"
      "    },\n"
      "    \"list\": [\n"
      "      1,\n"
      "      [],\n"
      "      {},\n"
      "      \"tab\\there\"\n"
      "    ],\n"
      "    \"empty\": {},\n"
      "    \"ñ\": \"é\\u0007\"\n"
      "  },\n"
      "  \"legacyDone\": true\n"
      "}";
  std::string text = app_file_to_json(file);
  EXPECT_EQ(text, expected);
  auto back = app_file_parse(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(app_file_identical(*back, file));
}

// ---- Reading ----------------------------------------------------------------------------------

TEST(AppFileParseTest, Cases) {
  struct Case {
    const char* name;
    const char* text;
    // Empty when the text must read; else the start of the error message.
    const char* error;
  };
  const Case kCases[] = {
      {"empty object", "{}", ""},
      {"white space around", " \n{}\n\t ", ""},
      {"unknown members", R"({"accounts":[],"future":{"a":1},"x":1})", ""},
      {"unknown member twice", R"({"x":1,"x":2})", ""},
      {"repeated settings key", R"({"settings":{"a":1,"a":2}})", ""},
      {"record names inside settings", R"({"settings":{"accounts":1,"accounts":2}})", ""},
      {"unknown entry member twice", R"({"accounts":[{"id":"a","createdAt":1,"k":1,"k":2}]})", ""},
      {"nulls",
       R"({"active":null,"accounts":[{"id":"a","createdAt":1,"color":null,"origin":null}]})", ""},
      {"negative createdAt", R"({"accounts":[{"id":"a","createdAt":-5}]})", ""},
      {"id without createdAt", R"({"accounts":[{"id":"a"}]})", "missing field `createdAt`"},
      {"createdAt without id", R"({"accounts":[{"createdAt":1}]})", "missing field `id`"},
      {"accounts twice", R"({"accounts":[],"accounts":[]})", "duplicate field `accounts`"},
      {"accounts twice, escaped", R"({"accounts":[],"acc\u006funts":[]})",
       "duplicate field `accounts`"},
      {"active twice", R"({"active":null,"active":"a"})", "duplicate field `active`"},
      {"settings twice", R"({"settings":{},"settings":{}})", "duplicate field `settings`"},
      {"legacyDone twice", R"({"legacyDone":true,"legacyDone":true})",
       "duplicate field `legacyDone`"},
      {"id twice", R"({"accounts":[{"id":"a","id":"b","createdAt":1}]})", "duplicate field `id`"},
      {"color twice in the second entry",
       R"({"accounts":[{"id":"a","createdAt":1},{"id":"b","createdAt":2,"color":null,"color":null}]})",
       "duplicate field `color`"},
      {"trailing text", "{} x", "trailing characters"},
      {"not an object", "[]", "invalid type: sequence, expected struct AppFile"},
      {"accounts null", R"({"accounts":null})", "invalid type: null, expected a sequence"},
      {"accounts object", R"({"accounts":{}})", "invalid type: map, expected a sequence"},
      {"entry not an object", R"({"accounts":[1]})", "invalid type: integer `1`"},
      {"id a number", R"({"accounts":[{"id":1,"createdAt":1}]})",
       "invalid type: integer `1`, expected a string"},
      {"createdAt a double", R"({"accounts":[{"id":"a","createdAt":1.0}]})",
       "invalid type: floating point `1.0`, expected i64"},
      {"createdAt a text", R"({"accounts":[{"id":"a","createdAt":"1"}]})",
       "invalid type: string \"1\", expected i64"},
      {"createdAt too large", R"({"accounts":[{"id":"a","createdAt":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"color a number", R"({"accounts":[{"id":"a","createdAt":1,"color":5}]})",
       "invalid type: integer `5`"},
      {"active a boolean", R"({"active":true})", "invalid type: boolean `true`"},
      {"settings null", R"({"settings":null})", "invalid type: null, expected a map"},
      {"settings array", R"({"settings":[]})", "invalid type: sequence, expected a map"},
      {"legacyDone null", R"({"legacyDone":null})", "invalid type: null, expected a boolean"},
      {"legacyDone text", R"({"legacyDone":"true"})", "invalid type: string"},
      {"not JSON", "{", "EOF"},
      {"empty text", "", "EOF"},
  };
  for (const Case& c : kCases) {
    auto file = app_file_parse(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(file) << c.name << ": " << file.error().text();
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error().message.rfind(c.error, 0), 0u)
          << c.name << ": " << file.error().text();
    }
  }
}

// The reader keeps one of two values given for a key: a setting whose value did that is not
// what was written, and reads as unset (the window record, for one, is then no saved geometry).
TEST(AppFileParseTest, ASettingWhoseValueRepeatsAKeyIsLeftOut) {
  auto file = app_file_parse(R"({"settings":{"theme":"dark",)"
                             R"("window":{"x":1,"y":2,"w":800,"h":600,"maximized":false,"x":900},)"
                             R"("deep":{"a":[{"k":1,"k":2}]},"language":"es"}})");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->settings.find("window"), nullptr);
  EXPECT_EQ(file->settings.find("deep"), nullptr);
  ASSERT_NE(file->settings.find("theme"), nullptr);
  ASSERT_NE(file->settings.find("language"), nullptr);
  EXPECT_EQ(*file->settings.find("language")->as_string(), "es");
  EXPECT_EQ(file->settings.size(), 2u);
}

TEST(AppFileParseTest, Values) {
  auto file = app_file_parse(
      R"({"legacyDone":true,"settings":{"b":1,"a":{"x":[1]},"b":2},"active":"id1",)"
      R"("accounts":[{"origin":"legacy-0.8","createdAt":42,"id":"id1","extra":1}]})");
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_EQ(file->accounts.size(), 1u);
  EXPECT_EQ(file->accounts[0].id, "id1");
  EXPECT_EQ(file->accounts[0].created_at, 42);
  EXPECT_EQ(file->accounts[0].color, std::nullopt);
  EXPECT_EQ(file->accounts[0].origin, "legacy-0.8");
  EXPECT_EQ(file->active, "id1");
  EXPECT_TRUE(file->legacy_done);
  // The last of repeated settings keys wins, in the first one's place.
  EXPECT_EQ(json_to_vec(JsonValue(file->settings)), R"({"b":2,"a":{"x":[1]}})");

  auto empty = app_file_parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(app_file_identical(*empty, AppFile{}));
}

// Account entries in both forms, and bytes that are not UTF-8 where they are read and where
// they are only passed over.
TEST(AppFileParseTest, AccountEntryForms) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: reads as `entry`
    AccountEntry entry;
  };
  const std::string bad = "\xC3\x28";  // a lead byte without its continuation
  const Case kCases[] = {
      {"object without colour and origin", R"({"accounts":[{"id":"a","createdAt":7}]})", "",
       {"a", 7, std::nullopt, std::nullopt}},
      {"array of id and creation time", R"({"accounts":[["a",7]]})", "",
       {"a", 7, std::nullopt, std::nullopt}},
      {"array of three", R"({"accounts":[["a",7,"#1164CC"]]})", "", {"a", 7, "#1164CC", std::nullopt}},
      {"array of four", R"({"accounts":[["a",-7,"#1164CC","new"]]})", "", {"a", -7, "#1164CC", "new"}},
      {"array with nulls", R"({"accounts":[["a",7,null,null]]})", "",
       {"a", 7, std::nullopt, std::nullopt}},
      {"key in another case is unknown", R"({"accounts":[{"ID":"b","id":"a","createdAt":7}]})", "",
       {"a", 7, std::nullopt, std::nullopt}},
      {"not UTF-8 in an unknown entry member",
       "{\"accounts\":[{\"id\":\"a\",\"note\":\"" + bad + "\",\"createdAt\":7}]}", "",
       {"a", 7, std::nullopt, std::nullopt}},
      {"not UTF-8 in an unknown top member",
       "{\"later\":{\"x\":[\"" + bad + "\"]},\"accounts\":[{\"id\":\"a\",\"createdAt\":7}]}", "",
       {"a", 7, std::nullopt, std::nullopt}},
      {"lone surrogate escape in an unknown member",
       R"({"later":"\udc00","accounts":[{"id":"a","createdAt":7}]})", "",
       {"a", 7, std::nullopt, std::nullopt}},
      {"empty array", R"({"accounts":[[]]})", "invalid length 0, expected struct AccountEntry with 4 elements", {}},
      {"array of one", R"({"accounts":[["a"]]})",
       "invalid length 1, expected struct AccountEntry with 4 elements", {}},
      {"array of five", R"({"accounts":[["a",7,null,null,1]]})", "trailing characters", {}},
      {"array with a fractional time", R"({"accounts":[["a",7.0]]})",
       "invalid type: floating point `7.0`, expected i64", {}},
      {"array with a null time", R"({"accounts":[["a",null]]})", "invalid type: null, expected i64", {}},
      {"array with a number for id", R"({"accounts":[[1,7]]})",
       "invalid type: integer `1`, expected a string", {}},
      {"not UTF-8 in the id", "{\"accounts\":[{\"id\":\"" + bad + "\",\"createdAt\":7}]}",
       "invalid unicode code point", {}},
      {"not UTF-8 in a setting", "{\"settings\":{\"k\":\"" + bad + "\"}}", "invalid unicode code point", {}},
      {"malformed unknown member", R"({"later":[1,],"accounts":[]})", "expected value", {}},
      {"raw line feed in an unknown member", "{\"later\":\"a\nb\"}", "control character", {}},
  };
  for (const Case& c : kCases) {
    auto file = app_file_parse(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(file) << c.name << ": " << file.error().text();
      ASSERT_EQ(file->accounts.size(), 1u) << c.name;
      EXPECT_EQ(file->accounts[0], c.entry) << c.name;
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error().message.rfind(c.error, 0), 0u) << c.name << ": " << file.error().text();
    }
  }
}

TEST(AppFileParseTest, ShortFormEntryIsWrittenWithEveryKey) {
  auto file = app_file_parse(R"({"accounts":[["a",7]],"future":"\u0000"})");
  ASSERT_TRUE(file) << file.error().text();
  const std::string text = app_file_to_json(*file);
  EXPECT_NE(text.find("{\n      \"id\": \"a\",\n      \"createdAt\": 7,\n      \"color\": null,\n"
                      "      \"origin\": null\n    }"),
            std::string::npos)
      << text;
}

TEST(AppFileParseTest, FaultInsideAValueIsPlacedInTheWholeText) {
  auto file = app_file_parse("{\n  \"settings\": {\"k\": \"\xC3\x28\"}\n}");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().line, 2u);
  EXPECT_GT(file.error().column, 15u);
}

TEST(AppFileParseTest, DuplicatePositionIsReported) {
  auto file = app_file_parse("{\n  \"active\": null,\n  \"active\": null\n}");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().line, 3u);
}

// ---- The store --------------------------------------------------------------------------------

class AppStoreTest : public ::testing::Test {
 protected:
  AppStore open() {
    auto store = app_file_from_json(dir_.path(), [this] { return clock_; });
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(*store) : AppStore{};
  }
  fs::path app_json() const { return dir_.path() / "app.json"; }

  TempDir dir_;
  int64_t clock_ = 1'000'000;
};

TEST_F(AppStoreTest, MissingFileGivesDefaultsAndWritesNothing) {
  ::chmod(dir_.path().c_str(), 0755);
  AppStore store = open();
  EXPECT_TRUE(app_file_identical(app_file_snapshot(store), AppFile{}));
  EXPECT_FALSE(fs::exists(app_json()));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "accounts"));
  EXPECT_EQ(mode_of(dir_.path()), 0700u);
  EXPECT_EQ(store.dir, dir_.path());
}

TEST_F(AppStoreTest, FolderInPlaceOfTheFileReadsAsMissing) {
  fs::create_directory(app_json());
  AppStore store = open();
  EXPECT_TRUE(app_file_identical(app_file_snapshot(store), AppFile{}));
}

TEST_F(AppStoreTest, UnparsableFileIsAnErrorAndStays) {
  std::ofstream(app_json()) << R"({"accounts":[{"id":"a"}]})";
  auto store = app_file_from_json(dir_.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), app_json().string() + " ilegible: missing field `createdAt`");
  EXPECT_EQ(slurp(app_json()), R"({"accounts":[{"id":"a"}]})");
}

TEST_F(AppStoreTest, AccountsFolderThatCannotBeMade) {
  std::ofstream(dir_.path() / "file") << "x";
  auto store = app_file_from_json(dir_.path() / "file");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "Not a directory (os error 20)");
}

TEST_F(AppStoreTest, UnknownMemberIsDroppedByTheNextSave) {
  std::ofstream(app_json()) << R"({"accounts":[{"id":"x","createdAt":5}],"future":[1]})";
  AppStore store = open();
  std::lock_guard lock(store.mu);
  ASSERT_TRUE(app_file_save(store, store.file));
  EXPECT_EQ(slurp(app_json()),
            "{\n  \"accounts\": [\n    {\n      \"id\": \"x\",\n      \"createdAt\": 5,\n"
            "      \"color\": null,\n      \"origin\": null\n    }\n  ],\n"
            "  \"active\": null,\n  \"settings\": {},\n  \"legacyDone\": false\n}");
}

TEST_F(AppStoreTest, SaveIsPrivateAndReadsBack) {
  AppStore store = open();
  {
    std::lock_guard lock(store.mu);
    store.file.settings.insert("lang", JsonValue("es"));
    ASSERT_TRUE(app_file_save(store, store.file));
  }
  EXPECT_EQ(mode_of(app_json()), 0600u);
  EXPECT_FALSE(fs::exists(dir_.path() / "app.json.tmp"));
  AppStore again = open();
  EXPECT_TRUE(app_file_identical(app_file_snapshot(again), app_file_snapshot(store)));

  // A saved file without accounts reads back as the defaults.
  AppStore fresh_store = open();
  {
    std::lock_guard lock(fresh_store.mu);
    fresh_store.file = AppFile{};
    ASSERT_TRUE(app_file_save(fresh_store, fresh_store.file));
  }
  EXPECT_TRUE(app_file_identical(app_file_snapshot(open()), AppFile{}));
}

TEST_F(AppStoreTest, AddAccounts) {
  AppStore store = open();
  std::set<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    clock_ = 1000 + i;
    auto entry = app_add_account(store, i == 0 ? "legacy-0.8" : "new");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_TRUE(is_uuid_text(entry->id));
    EXPECT_EQ(entry->id[14], '4');
    EXPECT_EQ(entry->created_at, 1000 + i);
    EXPECT_EQ(entry->color, std::string(kAccountPalette[i % 8]));
    EXPECT_TRUE(fs::is_directory(dir_.path() / "accounts" / entry->id));
    ids.insert(entry->id);
  }
  EXPECT_EQ(ids.size(), 9u);
  AppFile file = app_file_snapshot(store);
  ASSERT_EQ(file.accounts.size(), 9u);
  EXPECT_EQ(file.accounts[8].color, "#0E7C61");  // the ninth wraps round
  EXPECT_EQ(file.accounts[7].color, "#5F6670");
  EXPECT_EQ(file.accounts[0].origin, "legacy-0.8");
  EXPECT_EQ(file.active, file.accounts[0].id);
  EXPECT_TRUE(app_file_identical(app_file_snapshot(open()), file));
}

TEST_F(AppStoreTest, ColoursFollowTheCountNotTheUse) {
  AppStore store = open();
  auto a = app_add_account(store, "new");
  auto b = app_add_account(store, "new");
  auto c = app_add_account(store, "new");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(app_remove_account(store, a->id));
  auto d = app_add_account(store, "new");
  ASSERT_TRUE(d);
  // Two accounts remain, so the new one takes palette[2], the colour c already has.
  EXPECT_EQ(d->color, "#6B57E0");
  EXPECT_EQ(c->color, "#6B57E0");
}

TEST_F(AppStoreTest, FailedSaveKeepsTheEntryInMemory) {
  AppStore store = open();
  fs::create_directories(app_json() / "blocker");  // app.json cannot be replaced
  auto entry = app_add_account(store, "new");
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().find("(os error "), std::string::npos);
  AppFile file = app_file_snapshot(store);
  ASSERT_EQ(file.accounts.size(), 1u);
  EXPECT_EQ(file.active, file.accounts[0].id);
}

TEST_F(AppStoreTest, RemoveFixesTheActiveAccount) {
  AppStore store = open();
  auto a = app_add_account(store, "new");
  auto b = app_add_account(store, "new");
  auto c = app_add_account(store, "new");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(app_file_snapshot(store).active, a->id);

  clock_ = 777;
  ASSERT_TRUE(app_remove_account(store, a->id));
  EXPECT_EQ(app_file_snapshot(store).active, b->id);
  EXPECT_FALSE(fs::exists(dir_.path() / "accounts" / a->id));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "removed" / (a->id + "-777")));

  // Removing an account that is not the active one leaves the active one alone.
  ASSERT_TRUE(app_remove_account(store, c->id));
  EXPECT_EQ(app_file_snapshot(store).active, b->id);

  ASSERT_TRUE(app_remove_account(store, b->id));
  AppFile file = app_file_snapshot(store);
  EXPECT_TRUE(file.accounts.empty());
  EXPECT_EQ(file.active, std::nullopt);
  EXPECT_TRUE(app_file_identical(app_file_snapshot(open()), file));
}

TEST_F(AppStoreTest, RemoveWithTheFolderAlreadyGone) {
  AppStore store = open();
  auto a = app_add_account(store, "new");
  ASSERT_TRUE(a);
  fs::remove_all(dir_.path() / "accounts" / a->id);
  ASSERT_TRUE(app_remove_account(store, a->id));
  EXPECT_TRUE(app_file_snapshot(open()).accounts.empty());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "removed"));
}

TEST_F(AppStoreTest, RemoveRefusesIdsThatAreNotListedUuids) {
  // A hand-edited file may list anything; only a UUID may become a path.
  std::ofstream(app_json()) << R"({"accounts":[{"id":"../victim","createdAt":1},)"
                               R"({"id":"0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6b","createdAt":2}],)"
                               R"("active":"../victim"})";
  fs::create_directories(dir_.path() / "victim");
  AppStore store = open();
  const char* kRefused[] = {
      "../victim",
      "..",
      "",
      "/etc",
      "accounts/../../victim",
      "0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6c",  // a UUID that is not listed
      "0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6b/..",
      "0b9e6f1c3d2a4e5f8a7b1c2d3e4f5a6b",
  };
  for (const char* id : kRefused) {
    auto r = app_remove_account(store, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), std::string("cuenta desconocida: ") + id);
  }
  EXPECT_TRUE(fs::is_directory(dir_.path() / "victim"));
  EXPECT_FALSE(fs::exists(dir_.path() / "removed"));
  EXPECT_EQ(app_file_snapshot(store).accounts.size(), 2u);
  EXPECT_TRUE(app_remove_account(store, "0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6b"));
}

TEST_F(AppStoreTest, PurgeAfterThirtyDays) {
  const int64_t t = 1'700'000'000'000;
  const std::string id = "0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6b";
  struct Entry {
    std::string name;
    bool is_file;
    int64_t deleted_after;  // the clock value from which a purge deletes it; 0 = never
  };
  const Entry kEntries[] = {
      {id + "-" + std::to_string(t), false, t + kRemovedGraceMs + 1},
      {id + "-" + std::to_string(t + 5), false, t + 5 + kRemovedGraceMs + 1},
      {id + "-+" + std::to_string(t), false, t + kRemovedGraceMs + 1},
      {"12345", false, 12345 + kRemovedGraceMs + 1},              // no "-": the whole name
      {"x-" + std::to_string(t), true, t + kRemovedGraceMs + 1},  // a plain file too
      {id, false, 0},
      {id + "-abc", false, 0},
      {id + "-", false, 0},
      {id + "-+", false, 0},
      {id + "- 5", false, 0},
      {id + "-99999999999999999999", false, 0},  // out of range
  };
  const int64_t kClocks[] = {t, t + kRemovedGraceMs, t + kRemovedGraceMs + 1,
                             t + kRemovedGraceMs + 6};
  AppStore store = open();
  app_purge_removed_accounts(store);  // no removed folder yet: nothing happens
  const fs::path removed = dir_.path() / "removed";
  for (const Entry& e : kEntries) {
    if (e.is_file) {
      fs::create_directories(removed);
      std::ofstream(removed / e.name) << "x";
    } else {
      fs::create_directories(removed / e.name / "inner");
      std::ofstream(removed / e.name / "inner" / "workspace.db") << "x";
    }
  }
  for (int64_t now : kClocks) {
    clock_ = now;
    app_purge_removed_accounts(store);
    for (const Entry& e : kEntries) {
      bool gone = e.deleted_after != 0 && now >= e.deleted_after;
      EXPECT_EQ(fs::exists(removed / e.name), !gone) << e.name << " at " << now;
    }
  }
}

TEST_F(AppStoreTest, PurgeWithAClockBefore1970) {
  // The cutoff is then -2592000000, which no name can fall below (the part after the last
  // "-" never starts with another "-").
  AppStore store = open();
  fs::create_directories(dir_.path() / "removed" / "b-0");
  fs::create_directories(dir_.path() / "removed" / "0");
  clock_ = 0;
  app_purge_removed_accounts(store);
  EXPECT_TRUE(fs::exists(dir_.path() / "removed" / "b-0"));
  EXPECT_TRUE(fs::exists(dir_.path() / "removed" / "0"));
}

TEST(UuidTextTest, Forms) {
  EXPECT_TRUE(is_uuid_text("0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6b"));
  EXPECT_TRUE(is_uuid_text("0B9E6F1C-3D2A-4E5F-8A7B-1C2D3E4F5A6B"));
  EXPECT_FALSE(is_uuid_text("0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6"));
  EXPECT_FALSE(is_uuid_text("0b9e6f1c-3d2a-4e5f-8a7b-1c2d3e4f5a6g"));
  EXPECT_FALSE(is_uuid_text("0b9e6f1c3d2a-4e5f-8a7b-1c2d3e4f5a6b-"));
  EXPECT_FALSE(is_uuid_text("0b9e6f1c-3d2a-4e5f-8a7b/1c2d3e4f5a6b"));
}

}  // namespace
}  // namespace vell
