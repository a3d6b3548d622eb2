// Edge cases of small collection steps that the page lists and the application file rely on:
// which attachment is a page's thumbnail, and the order of an account entry's keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/views.hpp"
#include "engine/appdata/app_file.hpp"
#include "engine/repo/indexer.hpp"

namespace vell {
namespace {

// Each case fills a bare PageView and reads the thumbnail that page_indexer picks. Order of adding
// must not count: with "b" added before "a", both image types, the answer is still "a". An
// attachment of another type is passed over even when its id is smaller.
TEST(CollectionSteps, ThumbnailIsTheSmallestIdOfAnImageType) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attachments;  // id, mime
    std::optional<std::string> thumb;
  };
  const Case cases[] = {
      {"smallest id, not first added", {{"b", "image/png"}, {"a", "image/jpeg"}}, "a"},
      {"the type is case-sensitive", {{"a", "Image/png"}, {"b", "image/gif"}}, "b"},
      {"only a capitalised type", {{"a", "Image/png"}}, std::nullopt},
      {"no slash", {{"a", "image"}, {"b", "imagex/png"}}, std::nullopt},
      {"no attachments", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    PageView view;
    view.id = "pg";
    for (const auto& [id, mime] : c.attachments) {
      DocAttachment a;
      a.mime = mime;
      view.attachments.emplace(id, std::move(a));
    }
    // The remaining arguments are fixed fillers, the same in each case. has_image has to agree
    // with thumb_att: true exactly when a thumbnail was found.
    PageIndexData d = page_indexer(view, std::nullopt, "sp", 100, std::string("u"));
    EXPECT_EQ(d.meta.thumb_att, c.thumb) << c.name;
    EXPECT_EQ(d.meta.has_image, c.thumb.has_value()) << c.name;
  }
}

// The second entry has no color and no origin, yet both keys must still be written.
TEST(CollectionSteps, AccountEntryKeysInTheirOrder) {
  AppFile file;
  file.accounts.push_back(
      AccountEntry{"0b0e7a7e-1111-4222-8333-944445555666", 7, "#aabbcc", "new"});
  file.accounts.push_back(
      AccountEntry{"1c1e7a7e-1111-4222-8333-944445555666", 0, std::nullopt, std::nullopt});
  const std::string text = app_file_to_json(file);
  for (const char* id : {"0b0e7a7e", "1c1e7a7e"}) {
    const size_t at = text.find(id);
    ASSERT_NE(at, std::string::npos);
    size_t last = at;
    // Each search starts where the previous key was found, so a key written too early is missed
    // here and found in the next entry or nowhere.
    for (const char* key : {"\"createdAt\"", "\"color\"", "\"origin\""}) {
      const size_t next = text.find(key, last);
      ASSERT_NE(next, std::string::npos) << key;
      EXPECT_LT(last, next) << key;
      last = next;
    }
    // Catches a match that slipped into the next entry, since the last key must come before this
    // entry's closing brace.
    EXPECT_LT(last, text.find('}', at));
  }
  auto back = app_file_parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->accounts, file.accounts);
}

}  // namespace
}  // namespace vell
