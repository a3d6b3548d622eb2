/*
 * Checks the exact JSON text that the conversion helpers give for optionals, lists, paths, link
 * notes and join requests, and the plain text that errors become. Each test builds a small value,
 * converts it and compares the serialized form byte for byte, so a renamed member, a changed
 * member order or a null in place of an empty string fails here. Helpers that can fail return an
 * expected, and the tests look at its error text as well as its value. The tests share no state
 * and can run in any order.
 */
#include "desktop/commands/json_forms.hpp"

#include <gtest/gtest.h>

#include "engine/store/sqlite.hpp"

namespace vell {
namespace {

TEST(ResultsTest, OptionalsListsAndSets) {
  EXPECT_EQ(json_to_vec(json_opt_string_value(std::nullopt)), "null");
  EXPECT_EQ(json_to_vec(json_opt_string_value(std::string())), "\"\"");
  EXPECT_EQ(json_to_vec(json_string_value("a\"b")), R"("a\"b")");
  EXPECT_EQ(json_to_vec(json_str_value("ñ")), "\"ñ\"");
  std::vector<std::optional<int64_t>> ints = {120, std::nullopt, -1};
  EXPECT_EQ(json_to_vec(json_array_of_opt_ints(ints)), "[120,null,-1]");
  // The set comes out in byte order whatever order it was given in: B (0x42) sorts before a
  // (0x61). The vector below keeps its own order, z before a.
  EXPECT_EQ(json_to_vec(json_array_of_string_set({"b", "a", "B"})), R"(["B","a","b"])");
  std::vector<std::string> texts = {"z", "a"};
  EXPECT_EQ(json_to_vec(json_array_of_strings(texts)), R"(["z","a"])");
  std::vector<std::string_view> refs = {"q", ""};
  EXPECT_EQ(json_to_vec(json_array_of_string_refs(refs)), R"(["q",""])");
}

TEST(ResultsTest, PathsMustBeValidUtf8) {
  struct Case {
    std::string path;
    const char* want;  // null: the error
  };
  // The byte ff cannot occur in UTF-8, and c3 opens a two-byte sequence that the end of the string
  // cuts short, so both paths are refused. The complete ñ in the second path passes.
  const Case cases[] = {
      {"/home/ana/notas.md", R"("/home/ana/notas.md")"},
      {"/tmp/año", R"("/tmp/año")"},
      {std::string("/tmp/a\xff"), nullptr},
      {std::string("/tmp/\xc3"), nullptr},
  };
  for (const auto& c : cases) {
    auto got = json_path_value(std::filesystem::path(c.path));
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(json_to_vec(*got), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "path contains invalid UTF-8 characters");
    }
  }
}

TEST(ResultsTest, LinkNotesAlwaysHaveTheirThreeMembersInOrder) {
  LinkNote empty;
  EXPECT_EQ(json_to_vec(link_note_to_json(empty)), R"({"title":"","excerpt":"","link":""})");
  std::vector<LinkNote> notes = {{"T", "E", "vellnote:page/p1"}, {"", "x", ""}};
  EXPECT_EQ(json_to_vec(link_notes_to_json(notes)),
            R"([{"title":"T","excerpt":"E","link":"vellnote:page/p1"},)"
            R"({"title":"","excerpt":"x","link":""}])");
}

TEST(ResultsTest, AFailingElementEndsAnArray) {
  std::vector<int> items = {1, 2, 3, 4};
  // Counts the calls to show where conversion stops: 1 and 2 are converted, 3 fails and 4 is not
  // visited, so the count ends at 3 and the caller gets the error in place of a partial array.
  int written = 0;
  auto got = json_array_try<int>(items, [&](int i) -> std::expected<JsonValue, std::string> {
    ++written;
    if (i == 3) return std::unexpected("tres");
    return JsonValue(i);
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "tres");
  EXPECT_EQ(written, 3);
  auto ok = json_array_try<int>(
      items, [](int i) -> std::expected<JsonValue, std::string> { return JsonValue(i * 10); });
  EXPECT_EQ(json_to_vec(*ok), "[10,20,30,40]");
}

TEST(ResultsTest, JoinRequestListsKeepTheirOrderAndEveryMember) {
  // The first time needs more than 32 bits, so it also shows that times are carried as 64-bit
  // numbers.
  const std::vector<JoinRequestView> received = {
      {"inv1", "s1", "u1", "ana", 1700000000000, "editor", "pending", true},
      // Unverified: no username, and a time before 1970 stays negative.
      {"inv2", "s1", "u2", std::nullopt, -5, "reader", "refused", false},
  };
  auto got = join_requests_to_json(received);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(json_to_vec(*got),
            R"([{"requestId":"inv1","spaceId":"s1","userId":"u1","username":"ana",)"
            R"("at":1700000000000,"role":"editor","state":"pending","verified":true},)"
            R"({"requestId":"inv2","spaceId":"s1","userId":"u2","username":null,"at":-5,)"
            R"("role":"reader","state":"refused","verified":false}])");

  // The second entry is empty throughout, and still writes its five members, as empty strings and
  // 0 rather than null.
  const std::vector<MyJoinRequestView> sent = {{"inv3", "s2", "Ventas", 42, "pending"},
                                               {"", "", "", 0, ""}};
  auto mine = my_join_requests_to_json(sent);
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(json_to_vec(*mine),
            R"([{"requestId":"inv3","spaceId":"s2","title":"Ventas","at":42,"state":"pending"},)"
            R"({"requestId":"","spaceId":"","title":"","at":0,"state":""}])");

  EXPECT_EQ(json_to_vec(*join_requests_to_json({})), "[]");
  EXPECT_EQ(json_to_vec(*my_join_requests_to_json({})), "[]");
}

TEST(ResultsTest, TheOpenersTextReachesThePageUnchanged) {
  // The empty text and the one with colons would change if the conversion added a prefix or cut
  // the text at a separator.
  for (std::string text : {std::string("No se encontró ninguna aplicación para «x.odt»"),
                           std::string(), std::string("a: b: c")}) {
    EXPECT_EQ(opener_error_to_string(OpenerError{text}), text);
  }
}

TEST(ResultsTest, ThePageSeesTheOutermostMessageOnly) {
  // context() wraps the database message, so the chain holds two texts: the short form gives the
  // outer one, the long form joins both, outermost first.
  DbError db{1, "no such table: page", ""};
  ErrorChain chain = error_chain_from(db).context("no se pudo leer la página");
  EXPECT_EQ(error_to_short_text(chain), "no se pudo leer la página");
  EXPECT_EQ(chain.long_text(), "no se pudo leer la página: no such table: page");
  EXPECT_EQ(db.short_text(), "no such table: page");
  // Compared with the library's own message, because its wording differs between platforms.
  EXPECT_EQ(io_error_to_string(std::make_error_code(std::errc::permission_denied)),
            std::make_error_code(std::errc::permission_denied).message());
}

TEST(ResultsTest, JoinErrorTexts) {
  // The panic message is optional: with nullopt the text stops after "panicked", with "boom" the
  // message follows in quotes.
  EXPECT_EQ(join_error_to_string({7, JoinError::Kind::Cancelled, std::nullopt}),
            "task 7 was cancelled");
  EXPECT_EQ(join_error_to_string({8, JoinError::Kind::Panicked, std::nullopt}), "task 8 panicked");
  EXPECT_EQ(join_error_to_string({9, JoinError::Kind::Panicked, std::string("boom")}),
            "task 9 panicked with message \"boom\"");
}

}  // namespace
}  // namespace vell
