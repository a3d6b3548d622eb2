/*
 * Pins down the JSON text of the records that desktop commands answer with, and the grouping of
 * share rows by page id. Page records are checked along three routes that must agree byte for
 * byte: a JsonObject serialised by json_to_vec, text appended straight to a string, and text
 * written from a reference into the index's row. Exact literals settle key order and nulls for the
 * first route, and the other two are compared with it or with each other. The remaining tests hold
 * small views to literals, except the share rows, which are read from a real repository.
 */
#include "desktop/commands/answer_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/repo/team.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

// Keeps the order in which the object iterates and any repeated key, so comparing the result with
// a literal vector checks key set, count and order at once.
std::vector<std::string> keys_of(const JsonObject& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

TEST(PageMetaViewJson, AllEighteenKeysInOrderAbsentAsNull) {
  PageSummary bare;
  bare.id = "p1";
  bare.space_id = "s1";
  bare.parent_kind = "space";
  bare.parent_id = "s1";
  bare.title = "Título";
  bare.sort_key = "a0";
  bare.created_at = 10;
  bare.updated_at = 20;
  JsonObject o = page_meta_to_json(bare);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{
                            "id", "spaceId", "parentKind", "parentId", "title", "icon", "iconAtt",
                            "sortKey", "createdAt", "updatedAt", "updatedBy", "trashedAt", "isDb",
                            "snippet", "reminderAt", "reminderDone", "hasOpenTask", "thumbAtt"}));
  EXPECT_EQ(json_to_vec(JsonValue(std::move(o))),
            R"({"id":"p1","spaceId":"s1","parentKind":"space","parentId":"s1","title":"Título",)"
            R"("icon":null,"iconAtt":null,"sortKey":"a0","createdAt":10,"updatedAt":20,)"
            R"("updatedBy":null,"trashedAt":null,"isDb":false,"snippet":"","reminderAt":null,)"
            R"("reminderDone":false,"hasOpenTask":false,"thumbAtt":null})");

  // icon stays unset in this copy, so the record shows iconAtt filled beside a null icon: the two
  // keys are written independently. The negative trashed_at must keep its sign.
  PageSummary full = bare;
  full.icon_att = "att1";
  full.updated_by = "u1";
  full.trashed_at = -5;
  full.is_db = true;
  full.snippet = "s";
  full.reminder_at = 30;
  full.reminder_done = true;
  full.has_open_task = true;
  full.thumb_att = "th";
  EXPECT_EQ(json_to_vec(JsonValue(page_meta_to_json(full))),
            R"({"id":"p1","spaceId":"s1","parentKind":"space","parentId":"s1","title":"Título",)"
            R"("icon":null,"iconAtt":"att1","sortKey":"a0","createdAt":10,"updatedAt":20,)"
            R"("updatedBy":"u1","trashedAt":-5,"isDb":true,"snippet":"s","reminderAt":30,)"
            R"("reminderDone":true,"hasOpenTask":true,"thumbAtt":"th"})");
}

// The text writer of long lists writes every record exactly as the value writer does.
TEST(PageMetaViewJson, TheWrittenTextIsTheValuesText) {
  PageSummary bare;
  bare.id = "p1";
  bare.space_id = "s1";
  bare.parent_kind = "space";
  bare.parent_id = "s1";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    void (*change)(PageSummary&);
  };
  const Case cases[] = {
      {"bare", [](PageSummary&) {}},
      {"every optional member set",
       [](PageSummary& p) {
         p.icon = "🌵";
         p.icon_att = "att1";
         p.updated_by = "u1";
         p.trashed_at = 1700000000123;
         p.is_db = true;
         p.snippet = "s";
         // Zero is a present value here and must be written as 0; a writer that tested the number
         // instead of the optional would give null.
         p.reminder_at = 0;
         p.reminder_done = true;
         p.has_open_task = true;
         p.thumb_att = "th";
       }},
      {"texts to escape",
       [](PageSummary& p) {
         // A hex escape in C++ swallows every hex digit after it, so \x1f and \x7f are followed by
         // spaces. Without the space, a following letter such as a or e would become part of the
         // code.
         p.title = "\"Quoted\" \\ back\tslash\n\x01\x1f \x7f é € 😀";
         p.snippet = "</script> & 'x'";
         p.sort_key = "a\"0";
       }},
      {"numbers at their ends",
       [](PageSummary& p) {
         p.created_at = INT64_MIN;
         p.updated_at = INT64_MAX;
         p.trashed_at = -1;
         p.reminder_at = -9;
       }},
  };
  std::vector<PageSummary> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageSummary p = bare;
    c.change(p);
    std::string text;
    // The writer leaves the object open, without its closing brace, so a caller can add members of
    // its own. The next line does that and closes the object.
    page_meta_text_open(text, p);
    text += ",\"more\":1}";
    JsonObject value = page_meta_to_json(p);
    // Appended last, to match the place of the extra member in the text. The unchecked push suits
    // a key that the record does not already have.
    value.push_back_unchecked("more", JsonValue(1));
    EXPECT_EQ(text, json_to_vec(JsonValue(std::move(value))));
    all.push_back(std::move(p));
  }
  // The lengths are 0, 1 and 4: an empty list, a single record with no separator, and several
  // records that need commas between them.
  for (size_t n : {size_t{0}, size_t{1}, all.size()}) {
    std::span<const PageSummary> some(all.data(), n);
    EXPECT_EQ(page_metas_text(some), json_to_vec(page_metas_to_json(some))) << n;
  }
}

// The snippet is cut where the index builds the summary; the writer copies it.
TEST(PageMetaViewJson, SnippetIsTheSummaryOfTheIndex) {
  struct Case {
    size_t chars;
    size_t want;
  };
  // Lengths above, below and exactly at the cut: 200 characters shrink to 160, while 100 and 160
  // stay whole.
  for (Case c : {Case{200, 160}, Case{100, 100}, Case{160, 160}}) {
    SCOPED_TRACE(c.chars);
    PageIndex index;
    PageMeta meta;
    meta.id = "p";
    meta.space_id = "s";
    meta.parent_id = "s";
    meta.icon = IconValue{IconValue::Kind::Emoji, "🌵"};
    // Each é takes two bytes in UTF-8, so 160 characters are 320 bytes. A cut counted in bytes
    // would leave 80 of them and fail the length check.
    for (size_t i = 0; i < c.chars; ++i) meta.snippet += "é";
    index_upsert(index, meta);
    auto summary = index_page_summary(index, "p");
    ASSERT_TRUE(summary);
    JsonObject o = page_meta_to_json(*summary);
    EXPECT_EQ(text_len_scalars(*o.find("snippet")->as_string()), c.want);
    EXPECT_EQ(json_to_vec(*o.find("icon")), R"("🌵")");
    EXPECT_TRUE(o.find("iconAtt")->is_null());
  }
}

// Records written from the index's row in place equal those written from the summary copied
// out of it, over seeded random trees: missing and cyclic parents, pages at their space's root,
// both kinds of icon, absent and present optional fields, snippets of multi-byte characters on
// both sides of the summary's cut, texts to escape; unknown ids give none either way.
TEST(PageMetaViewJson, RowReadInPlaceWritesTheSummarysText) {
  // Every piece is a complete UTF-8 character or plain ASCII, one to four bytes per character, so
  // any concatenation is valid text.
  const std::vector<std::string> bits = {"a", "Z", "é", "€", "😀", "\"", "\\", "\n", "\x01",
                                         " ", "</", "ab", "0"};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    // A fresh generator per seed lets one failing seed, named by the trace, be replayed without
    // running those before it.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1; n must not be zero, since it is the divisor.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto text = [&](size_t max) {
      std::string out;
      // max bounds the number of pieces, not of characters or bytes: "ab" adds two characters and
      // "😀" adds four bytes.
      for (size_t n = pick(max + 1); n > 0; --n) out += bits[pick(bits.size())];
      return out;
    };
    // The argument is built before the coin is tossed, so its random draws are used up even when
    // the result is absent.
    auto opt = [&](std::string value) {
      return pick(2) == 0 ? std::optional<std::string>() : std::optional<std::string>(value);
    };
    PageIndex index;
    const size_t count = 5 + pick(60);
    std::vector<std::string> ids;
    // All ids exist before the first page is made, so a parent may be a page inserted later, or
    // the page itself; that is how cycles arise.
    for (size_t i = 0; i < count; ++i) {
      ids.push_back("page-" + std::to_string(seed) + "-" + std::to_string(i));
    }
    for (size_t i = 0; i < count; ++i) {
      PageMeta m;
      m.id = ids[i];
      m.space_id = pick(4) == 0 ? "space-b" : "space-a";
      // Cases 3 and 4 both reach default, so two pages in five on average hang from another listed
      // page, and one in five from each of the other kinds of parent.
      switch (pick(5)) {
        case 0:
          m.parent_kind = ParentKind::Space;
          m.parent_id = m.space_id;
          break;
        case 1:
          m.parent_kind = ParentKind::Page;
          // No page gets an id starting with "gone-", so this parent is missing for the whole run.
          m.parent_id = "gone-" + std::to_string(pick(3));
          break;
        case 2:
          m.parent_kind = ParentKind::Db;
          m.parent_id = ids[pick(count)];
          break;
        default:
          m.parent_kind = ParentKind::Page;
          m.parent_id = ids[pick(count)];
      }
      m.parent_stamp = std::to_string(pick(100));
      m.sort_key = "a" + text(3);
      m.title = text(8);
      if (pick(3) == 0) {
        m.icon = IconValue{pick(2) == 0 ? IconValue::Kind::Emoji : IconValue::Kind::Att, text(2)};
      }
      // The generator yields unsigned 32-bit numbers; widening before the subtraction lets a small
      // draw go below zero, down to -100, instead of wrapping around.
      if (pick(4) == 0) m.trashed_at = static_cast<int64_t>(rng()) - 100;
      m.created_at = static_cast<int64_t>(rng()) * (pick(2) == 0 ? -1 : 1);
      m.updated_at = pick(8) == 0 ? INT64_MAX : static_cast<int64_t>(rng());
      m.created_by = opt("u" + text(2));
      m.updated_by = opt("u" + text(2));
      m.is_db = pick(3) == 0;
      m.is_template = pick(6) == 0;
      if (pick(3) == 0) m.reminder_at = static_cast<int64_t>(rng());
      m.reminder_done = pick(2) == 0;
      // Around the summary's 160 characters, and past the index's own cut.
      m.snippet = pick(3) == 0 ? text(400) : text(40);
      m.has_open_task = pick(2) == 0;
      m.thumb_att = opt(text(2));
      index_upsert(index, std::move(m));
    }
    std::vector<std::string> asked = ids;
    asked.push_back("gone-0");
    asked.push_back("");
    for (const std::string& id : asked) {
      SCOPED_TRACE(id);
      std::optional<PageSummary> copied = index_page_summary(index, id);
      std::optional<PageSummaryRef> in_place = index_page_summary_ref(index, id);
      // Checked before the skip below: an id found by one route and not by the other must fail,
      // not be passed over.
      ASSERT_EQ(copied.has_value(), in_place.has_value());
      if (!copied) continue;
      std::string want;
      page_meta_text_open(want, *copied);
      std::string got;
      page_meta_text_open(got, *in_place);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(SearchHitJson, PageThenSnippetThenPath) {
  SearchHit hit;
  hit.page.id = "p";
  hit.snippet = "…texto…";
  hit.path = {"Raíz", "Hijo"};
  JsonObject o = search_hit_to_json(hit);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"page", "snippet", "path"}));
  // Only the page's id is set, yet the nested record still carries all eighteen keys.
  EXPECT_EQ(o.find("page")->as_object()->size(), 18u);
  EXPECT_EQ(json_to_vec(*o.find("path")), R"(["Raíz","Hijo"])");
}

TEST(UpdateStateJson, EachVariantTaggedFirst) {
  struct Case {
    UpdateState state;
    const char* json;
  };
  // Members left as {} are written as null, not dropped. The largest size, 18446744073709551615,
  // is 2^64 - 1 and does not fit a signed 64-bit number, so it has to be written as unsigned.
  const Case cases[] = {
      {UpdateIdle{}, R"({"state":"idle"})"},
      {UpdateChecking{}, R"({"state":"checking"})"},
      {UpdateUpToDate{1700}, R"({"state":"upToDate","at":1700})"},
      {UpdateAvailable{"3.1.0", "n", {}, {}, {}},
       R"({"state":"available","version":"3.1.0","notes":"n","kind":null,"page":null,"size":null})"},
      {UpdateAvailable{"3.1.0", "", "security", "https://p", 18446744073709551615ull},
       R"({"state":"available","version":"3.1.0","notes":"","kind":"security","page":"https://p",)"
       R"("size":18446744073709551615})"},
      {UpdateDownloading{"3.1.0", 5, 9},
       R"({"state":"downloading","version":"3.1.0","done":5,"total":9})"},
      {UpdateReady{"3.1.0", "/tmp/v.deb"},
       R"({"state":"ready","version":"3.1.0","path":"/tmp/v.deb"})"},
      {UpdateFailed{"sin red"}, R"({"state":"failed","error":"sin red"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_to_vec(JsonValue(update_state_to_json(c.state))), c.json);
  }
}

TEST(SmallViewsJson, ServerDeviceAndLockedAccounts) {
  // The fields are given by position. The two flags differ within each call and swap between the
  // two, so exchanging teams and usernames would be noticed.
  EXPECT_EQ(json_to_vec(JsonValue(server_info_to_json({{}, "invite", true, false, "2.4"}))),
            R"({"publicUrl":null,"registration":"invite","teams":true,"usernames":false,)"
            R"("serverVersion":"2.4"})");
  EXPECT_EQ(json_to_vec(JsonValue(server_info_to_json({"https://s", "open", false, true, "2"}))),
            R"({"publicUrl":"https://s","registration":"open","teams":false,"usernames":true,)"
            R"("serverVersion":"2"})");
  EXPECT_EQ(json_to_vec(JsonValue(device_to_json({"d1", "Portátil", "linux", 4, {}, true}))),
            R"({"id":"d1","name":"Portátil","platform":"linux","createdAt":4,"lastSeenAt":null,)"
            R"("current":true})");
  EXPECT_EQ(
      json_to_vec(JsonValue(device_to_json({"d2", "n", "p", 4, 8, false}))),
      R"({"id":"d2","name":"n","platform":"p","createdAt":4,"lastSeenAt":8,"current":false})");

  EXPECT_EQ(json_to_vec(locked_accounts_json({})), "[]");
  // Listed b first, but std::map iterates by key, so the answer starts with a.
  std::map<std::string, std::string> locked = {{"b", "missing"}, {"a", "unavailable"}};
  EXPECT_EQ(json_to_vec(locked_accounts_json(locked)),
            R"([{"id":"a","kind":"unavailable"},{"id":"b","kind":"missing"}])");
}

class PageShareRowsTest : public testing::RepoTest {};

TEST_F(PageShareRowsTest, OnePairPerIdInInputOrder) {
  // The two rows of p1 are separated by one of p2, so the rows must be gathered by id and not
  // merely by neighbouring position.
  exec(
      "INSERT INTO doc_share(doc_id, user_id, role, added_by, added_at) VALUES "
      "('p1', 'u1', 'edit', 'me', 5), ('p2', 'u2', 'view', 'me', 6), ('p1', 'u3', 'view', 'me', "
      "7)");
  auto none = page_share_rows({}, repo());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // Neither the insertion order nor the sorted one. "nobody" has no shares and must still get a
  // pair, with an empty list, so that answers line up with the ids asked.
  std::vector<std::string> ids = {"p2", "nobody", "p1"};
  auto rows = page_share_rows(ids, repo());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].first, "p2");
  ASSERT_EQ((*rows)[0].second.size(), 1u);
  EXPECT_EQ((*rows)[0].second[0], (DocShareRow{"p2", "u2", "view", "me", 6}));
  EXPECT_EQ((*rows)[1].first, "nobody");
  EXPECT_TRUE((*rows)[1].second.empty());
  EXPECT_EQ((*rows)[2].first, "p1");
  ASSERT_EQ((*rows)[2].second.size(), 2u);
  // Compared as a set because the order of rows within one id is not part of what is promised
  // here.
  std::set<std::string> users = {(*rows)[2].second[0].user_id, (*rows)[2].second[1].user_id};
  EXPECT_EQ(users, (std::set<std::string>{"u1", "u3"}));
}

}  // namespace
}  // namespace vell
