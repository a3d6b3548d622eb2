// The change reader that reads the writer's layout straight from the bytes, and the writer that
// writes without building a JSON tree, against the full reader and the tree.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crdt/change.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/json.hpp"
#include "crdt/tests/editor_fixture.hpp"
#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

using test::change;
using test::del_op;
using test::E;
using test::embed_op;
using test::ins_op;
using test::mark_op;
using test::set_op;

constexpr ActorId kA = 0xa1;

std::expected<DocChange, std::string> full_reading(std::string_view text) {
  auto parsed = json_from_slice(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  return decode_change(std::move(*parsed), kA, 5);
}

std::string tree_text(const DocChange& c) { return json_to_vec(JsonValue(encode_change(c))); }

// Reads the text straight, fully and through change_from_json_bytes: the straight reading, where
// it reads, and the public reading agree with the full one (the same change or the same refusal).
// Tells whether the text read straight.
bool readings_agree(const std::string& text) {
  SCOPED_TRACE(text.substr(0, 300));
  auto full = full_reading(text);
  std::optional<DocChange> fast = change_from_json_bytes_fast(text);
  if (fast) {
    EXPECT_TRUE(full.has_value()) << (full ? std::string() : full.error());
    if (!full) return true;
    fast->actor = kA;
    fast->ctr = 5;
    EXPECT_EQ(tree_text(*fast), tree_text(*full));
    EXPECT_EQ(fast->lamport, full->lamport);
    EXPECT_EQ(fast->time, full->time);
  }
  auto read = change_from_json_bytes(text, kA, 5);
  EXPECT_EQ(read.has_value(), full.has_value());
  if (read && full) {
    EXPECT_EQ(tree_text(*read), tree_text(*full));
  } else if (!read && !full) {
    EXPECT_EQ(read.error(), full.error());
  }
  return fast.has_value();
}

JsonValue nested(int depth) {
  JsonValue v(1);
  for (int i = 0; i < depth; ++i) {
    JsonArray a;
    a.push_back(std::move(v));
    v = JsonValue(std::move(a));
  }
  return v;
}

std::vector<DocChange> writer_changes() {
  JsonObject embed;
  embed.insert("t", "img");
  embed.insert("w", 2.5);
  JsonObject raw;
  raw.insert("o", "zap");
  raw.insert("q", JsonValue());
  JsonObject value;
  value.insert("b", true);
  value.insert("a", -0.0);
  const ContainerPath title{"title"};
  const ContainerPath block{"b", "0123456789abcdef01", "t"};
  std::vector<DocChange> out;
  out.push_back(change(kA, 5, 9, {}));
  out.push_back(change(kA, 5, 9, {ins_op(block, std::nullopt, "x")}));
  out.push_back(change(kA, 5, 9, {ins_op(block, E(0xffffffffffffffff, 1), "página 📝", Side::L)}));
  out.push_back(change(kA, 5, 9, {ins_op(title, E(3, 4), "")}));
  out.push_back(change(kA, 5, 9, {ins_op(title, E(3, 4), "comillas \" y \\ y \n")}));
  // Every byte the writer escapes, in a text, a path segment and a mark key.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\"\\/\x7f";
  out.push_back(change(kA, 5, 9, {ins_op({"b", controls, "t"}, E(3, 4), controls + "ñ")}));
  out.push_back(change(kA, 5, 9,
                       {mark_op(block, MarkAnchor{E(kA, 1), false}, MarkAnchor{E(kA, 2), true},
                                controls, JsonValue(controls))}));
  out.push_back(change(kA, 5, 9, {embed_op(block, std::nullopt, embed)}));
  {
    // An embed on the left of a parent, between operations of other paths and actors.
    DocOp left = embed_op(block, E(kA, 2), embed);
    std::get<OpIns>(left.v).side = Side::L;
    out.push_back(
        change(kA, 5, 9,
               {ins_op(title, E(7, 1), "a"), std::move(left), ins_op(block, E(7, 12), "b"),
                ins_op(block, E(kA, 123456789), "c", Side::L)}));
  }
  out.push_back(change(kA, 5, 9, {del_op(block, {IdRange{kA, 1, 3}, IdRange{7, 9, 9}})}));
  out.push_back(change(kA, 5, 9, {del_op(block, {})}));
  out.push_back(change(kA, 5, 9, {set_op({"b", "x", "type"}, JsonValue("todo"))}));
  out.push_back(change(kA, 5, 9, {set_op({"m", "icon"}, JsonValue(std::move(value)))}));
  out.push_back(change(kA, 5, 9, {set_op({"m", "n"}, JsonValue())}));
  out.push_back(change(kA, 5, 9, {set_op({"m", "deep"}, nested(124))}));
  out.push_back(change(kA, 5, 9,
                       {mark_op(block, MarkAnchor{E(kA, 1), false}, MarkAnchor{END_ANCHOR_ID, true},
                                "link", JsonValue("https://example.org/?a=1&b=2"))}));
  out.push_back(change(kA, 5, 9, {DocOp{OpRaw{raw}}}));
  DocChange many = change(kA, 5, 123456789012, {});
  many.time = 1700000000000;
  for (int i = 0; i < 50; ++i) {
    many.ops.push_back(i % 2 ? ins_op(block, E(kA, i + 1), "ab") : del_op(block, {{kA, 1, 2}}));
  }
  out.push_back(std::move(many));
  DocChange negative = change(kA, 5, -3, {ins_op(title, std::nullopt, "a")});
  negative.time = -1;
  out.push_back(std::move(negative));
  return out;
}

TEST(ChangeFastTest, WriterWritesWhatTheTreeWrites) {
  for (const DocChange& c : writer_changes()) {
    EXPECT_EQ(change_to_json_bytes(c), tree_text(c));
  }
}

TEST(ChangeFastTest, WritersLayoutReadsStraightAndAgrees) {
  for (const DocChange& c : writer_changes()) {
    const std::string text = change_to_json_bytes(c);
    SCOPED_TRACE(text.substr(0, 200));
    auto full = full_reading(text);
    ASSERT_TRUE(full.has_value()) << full.error();
    std::optional<DocChange> fast = change_from_json_bytes_fast(text);
    // Raw operations are left to the full reading.
    const bool left = text.find("zap") != std::string::npos;
    ASSERT_EQ(fast.has_value(), !left);
    auto read = change_from_json_bytes(text, kA, 5);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(tree_text(*read), tree_text(*full));
    EXPECT_EQ(read->lamport, full->lamport);
    EXPECT_EQ(read->time, full->time);
    EXPECT_EQ(read->actor, kA);
    EXPECT_EQ(read->ctr, 5);
    if (fast) {
      EXPECT_EQ(tree_text(*fast), tree_text(*full));
      EXPECT_EQ(fast->lamport, full->lamport);
      EXPECT_EQ(fast->time, full->time);
      EXPECT_EQ(fast->format, full->format);
    }
  }
}

// Texts the straight reading must leave to the full one; the outcome of change_from_json_bytes
// (the change or the error text) is the full reading's either way.
TEST(ChangeFastTest, OtherTextsGoToTheFullReading) {
  const std::string ins =
      R"({"o":"ins","s":["title"],"pa":"00000000000000a1:1","sd":"R","x":"a"})";
  const std::vector<std::string> texts = {
      R"({"f":1, "l":2,"t":3,"ops":[]})",                 // a blank
      R"({"l":2,"f":1,"t":3,"ops":[]})",                  // keys in another order
      R"({"f":1,"l":2,"ops":[]})",                        // no time
      R"({"f":2,"l":2,"t":3,"ops":[]})",                  // another format
      R"({"f":"1","l":2,"t":3,"ops":[]})",                // format as text
      R"({"f":1,"l":2.5,"t":3,"ops":[]})",                // a fraction
      R"({"f":1,"l":-0,"t":3,"ops":[]})",                 // minus zero
      R"({"f":1,"l":02,"t":3,"ops":[]})",                 // a leading zero
      R"({"f":1,"l":1e3,"t":3,"ops":[]})",                // an exponent
      R"({"f":1,"l":9223372036854775807,"t":3,"ops":[]})",  // 19 digits
      R"({"f":1,"l":2,"t":17000000700000000000,"ops":[]})",  // 20 digits: past int64
      R"({"f":1,"l":2,"t":3,"ops":[]} )",                 // a trailing blank
      R"({"f":1,"l":2,"t":3,"ops":[]}x)",                 // trailing text
      R"({"f":1,"l":2,"t":3,"ops":[)",                    // cut short
      R"({"f":1,"l":2,"t":3,"ops":[)" + ins + ",]}",      // a trailing comma
      R"({"f":1,"l":2,"t":3,"ops":[)" + ins + "," + ins + "]}",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":[],"pa":null,"sd":"R","x":"a"}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t",1],"pa":null,"sd":"R","x":"a"}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t"],"pa":"zz:1","sd":"R","x":"a"}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t"],"pa":null,"sd":"X","x":"a"}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t"],"pa":null,"sd":"R","x":"a","e":{}}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t"],"pa":null,"sd":"R","e":[1]}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t"],"pa":null,"sd":"R","x":5}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t"],"pa":null,"sd":"R","x":"\u00e9"}]})",
      "{\"f\":1,\"l\":2,\"t\":3,\"ops\":[{\"o\":\"ins\",\"s\":[\"t\"],\"pa\":null,\"sd\":\"R\","
      "\"x\":\"\xC3\"}]}",  // broken UTF-8
      "{\"f\":1,\"l\":2,\"t\":3,\"ops\":[{\"o\":\"ins\",\"s\":[\"t\"],\"pa\":null,\"sd\":\"R\","
      "\"x\":\"\xED\xA0\x80\"}]}",  // a surrogate
      "{\"f\":1,\"l\":2,\"t\":3,\"ops\":[{\"o\":\"ins\",\"s\":[\"t\"],\"pa\":null,\"sd\":\"R\","
      "\"x\":\"a\tb\"}]}",  // a control character
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"del","s":["t"],"r":[["00000000000000a1",0,2]]}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"del","s":["t"],"r":[["00000000000000a1",3,2]]}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"del","s":["t"],"r":[["a1",1,2]]}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"del","s":["t"],"r":[["00000000000000a1",1,2,9]]}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"set","p":["m"],"v":01}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"set","p":["m"],"v":{"a":1,"a":2}}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"set","p":["m"]}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"mark","s":["t"],"st":["00000000000000a1:1","b"],)"
      R"("en":["00000000000000a1:1","a","x"],"k":"b","v":true}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"mark","s":["t"],"st":["00000000000000a1:1","c"],)"
      R"("en":["00000000000000a1:1","a"],"k":"b","v":true}]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"zap"}]})",
      R"({"f":1,"l":2,"t":3,"ops":[5]})",
      R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t"],"pa":null,"sd":"R","x":"abc"}]})",
      "[1]",
      "",
  };
  for (const std::string& text : texts) readings_agree(text);
  // Only the last well-formed text of the writer's layout is read straight.
  EXPECT_TRUE(change_from_json_bytes_fast(texts[texts.size() - 3]).has_value());
  EXPECT_FALSE(change_from_json_bytes_fast(texts[0]).has_value());
}

// Element ids in every form parse_element_id takes or refuses, as a parent and as a mark anchor:
// the writer's form is read in place, the others as the full reading reads them.
TEST(ChangeFastTest, ElementIdFormsAgreeWithTheFullReading) {
  const std::vector<std::string> ids = {
      "00000000000000a1:1",
      "ffffffffffffffff:123456789012345678",
      "00000000000000a1:0",
      "00000000000000a1:01",
      "00000000000000a1:+5",
      "00000000000000a1:-1",
      "00000000000000A1:1",
      "0000000000000a1:1",
      "000000000000000a1:1",
      "00000000000000a1:",
      "00000000000000a1:1x",
      "00000000000000a1:1234567890123456789",
      "00000000000000a1:99999999999999999999",
      "00000000000000a1;1",
      "00000000000000g1:1",
      "",
  };
  for (const std::string& id : ids) {
    const std::vector<std::string> texts = {
        R"({"f":1,"l":2,"t":3,"ops":[{"o":"ins","s":["t"],"pa":")" + id +
            R"(","sd":"R","x":"a"}]})",
        R"({"f":1,"l":2,"t":3,"ops":[{"o":"mark","s":["t"],"st":[")" + id + R"(","b"],"en":[")" +
            id + R"(","a"],"k":"b","v":true}]})",
    };
    for (const std::string& text : texts) {
      const bool straight = readings_agree(text);
      // Only the first two are ids the writer writes; those always read straight.
      if (id == ids[0] || id == ids[1]) {
        EXPECT_TRUE(straight) << text;
      }
    }
  }
}

// Strings of random pieces, raw and escaped in every form the grammar allows, in each place a
// change holds a string: the straight reading takes the writer's escapes and leaves every other
// form (and every fault) to the full reading, which it must agree with where it reads.
TEST(ChangeFastTest, EscapedStringsAgreeWithTheFullReading) {
  const std::vector<std::string> pieces = {
      "a",
      "Zz 9",
      "ñ",
      "📝",
      "\\n",
      "\\\"",
      "\\\\",
      "\\/",
      "\\b",
      "\\f",
      "\\r",
      "\\t",
      "\\u0000",
      "\\u001f",
      "\\u001F",
      "\\u0041",
      "\\u007f",
      "\\u0080",
      "\\u00e9",
      "\\ud83d\\ude00",
      "\\ud800",
      "\\udc00",
      "\\u12",
      "\\x",
      "\\",
      "\t",
      "\x7f",
      "\xC3",
      "\xC3\xA9",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\"",
  };
  const std::string block = R"(["b","00000000000000a1:1","t"])";
  test::Rng rng{0x5eed28};
  int straight = 0;
  for (int round = 0; round < 3000; ++round) {
    auto random_string = [&] {
      std::string out;
      const uint64_t n = rng.below(6);
      for (uint64_t i = 0; i < n; ++i) out += pieces[rng.below(pieces.size())];
      return out;
    };
    std::string ops;
    const uint64_t count = 1 + rng.below(3);
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0) ops += ",";
      const std::string path = rng.chance(30) ? "[\"b\",\"" + random_string() + "\",\"t\"]" : block;
      if (rng.chance(70)) {
        ops += R"({"o":"ins","s":)" + path + R"(,"pa":"00000000000000a1:1","sd":"R","x":")" +
               random_string() + "\"}";
      } else {
        ops += R"({"o":"mark","s":)" + path +
               R"(,"st":["00000000000000a1:1","b"],"en":["00000000000000a1:2","a"],"k":")" +
               random_string() + R"(","v":")" + random_string() + "\"}";
      }
    }
    const std::string text = R"({"f":1,"l":2,"t":3,"ops":[)" + ops + "]}";
    if (readings_agree(text)) ++straight;
    ASSERT_FALSE(HasFailure()) << text;
    // What the writer writes always reads straight.
    if (auto full = full_reading(text)) {
      ASSERT_TRUE(change_from_json_bytes_fast(change_to_json_bytes(*full)).has_value()) << text;
    }
  }
  // Both outcomes are common enough to be exercised.
  EXPECT_GT(straight, 300);
  EXPECT_LT(straight, 2700);
}

// Random changes of every kind of operation, with texts that need escapes and long enough to
// outgrow the writer's first buffer, paths and actors that change between operations, and
// integers at both ends of their range: the writer writes what the tree writes.
TEST(ChangeFastTest, RandomChangesWriteWhatTheTreeWrites) {
  const std::vector<std::string> pieces = {
      "a", "xyz", "ñ", "📝", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f", " ", "0123456789",
  };
  const std::vector<ActorId> actors = {0, 1, kA, 0x00000000a11ce002, 0xffffffffffffffff};
  const std::vector<int64_t> ints = {1, 9, 10, 12345, INT64_MAX, -1, INT64_MIN, 0};
  const std::vector<ContainerPath> paths = {
      {"title"}, {"b", "0123456789abcdef01", "t"}, {"b", "x\"y", "t"}, {"m", "icon"}, {}};
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    test::Rng rng{0xc4a7 + seed};
    auto text = [&](uint64_t most) {
      std::string out;
      const uint64_t n = rng.below(most + 1);
      for (uint64_t i = 0; i < n; ++i) out += pieces[rng.below(pieces.size())];
      return out;
    };
    auto actor = [&] { return actors[rng.below(actors.size())]; };
    auto integer = [&] { return ints[rng.below(ints.size())]; };
    auto id = [&] { return E(actor(), integer()); };
    auto path = [&] { return paths[rng.below(paths.size())]; };
    auto value = [&]() -> JsonValue {
      switch (rng.below(4)) {
        case 0:
          return JsonValue();
        case 1:
          return JsonValue(text(4));
        case 2:
          return JsonValue(static_cast<long long>(integer()));
        default: {
          JsonObject o;
          o.insert(text(2), JsonValue(text(2)));
          o.insert("k", -0.0);
          return JsonValue(std::move(o));
        }
      }
    };
    const uint64_t count = rng.below(200);
    std::vector<DocOp> ops;
    ContainerPath current = path();
    for (uint64_t i = 0; i < count; ++i) {
      if (rng.chance(10)) current = path();
      std::optional<ElementId> parent;
      if (rng.chance(80)) parent = id();
      const Side side = rng.chance(50) ? Side::R : Side::L;
      switch (rng.below(7)) {
        case 0:
        case 1:
        case 2:
          // Now and then a paste much longer than the writer's estimate per operation.
          ops.push_back(ins_op(current, parent, text(rng.chance(5) ? 400 : 3), side));
          // An insertion that carries no text is written with the empty one.
          if (rng.chance(5)) std::get<OpIns>(ops.back().v).text.reset();
          break;
        case 3: {
          JsonObject embed;
          embed.insert("t", JsonValue(text(3)));
          ops.push_back(embed_op(current, parent, std::move(embed)));
          std::get<OpIns>(ops.back().v).side = side;
          break;
        }
        case 4: {
          std::vector<IdRange> ranges;
          const uint64_t n = rng.below(4);
          for (uint64_t k = 0; k < n; ++k) ranges.push_back(IdRange{actor(), integer(), integer()});
          ops.push_back(del_op(current, std::move(ranges)));
          break;
        }
        case 5:
          ops.push_back(mark_op(current, MarkAnchor{id(), rng.chance(50)},
                                MarkAnchor{rng.chance(20) ? END_ANCHOR_ID : id(), rng.chance(50)},
                                text(3), value()));
          break;
        default:
          if (rng.chance(50)) {
            ops.push_back(set_op(current, value()));
          } else {
            JsonObject raw;
            raw.insert("o", JsonValue(text(2)));
            raw.insert("s", value());
            ops.push_back(DocOp{OpRaw{std::move(raw)}});
          }
      }
    }
    DocChange c = change(actor(), 5, integer(), std::move(ops));
    c.time = integer();
    c.format = rng.chance(90) ? 1 : integer();
    ASSERT_EQ(change_to_json_bytes(c), tree_text(c)) << "seed " << seed;
  }
}

// The string writer into a buffer against the appending one, on random bytes.
TEST(ChangeFastTest, StringWriterIntoBufferMatchesTheAppendingOne) {
  test::Rng rng{0x57a1};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const uint64_t n = rng.below(round % 10 == 0 ? 300 : 20);
    for (uint64_t i = 0; i < n; ++i) {
      // Mostly plain text, with escapes and high bytes sprinkled in.
      s.push_back(rng.chance(80) ? static_cast<char>('a' + rng.below(26))
                                 : static_cast<char>(rng.below(256)));
    }
    std::string want;
    json_write_str(want, s);
    std::string buf(2 + 6 * s.size() + 8, '#');
    char* end = json_write_str_to(buf.data() + 4, s);
    ASSERT_EQ(std::string(buf.data() + 4, end), want) << round;
    ASSERT_LE(static_cast<size_t>(end - buf.data() - 4), 2 + 6 * s.size());
  }
}

// A value nested past the reader's limit inside an operation is refused by both readings.
TEST(ChangeFastTest, NestingLimitCountsTheChangeAroundTheValue) {
  for (int depth : {124, 125, 126, 127}) {
    SCOPED_TRACE(depth);
    const std::string text = change_to_json_bytes(change(kA, 5, 9, {set_op({"m"}, nested(depth))}));
    auto full = full_reading(text);
    std::optional<DocChange> fast = change_from_json_bytes_fast(text);
    EXPECT_EQ(fast.has_value(), full.has_value());
    auto read = change_from_json_bytes(text, kA, 5);
    ASSERT_EQ(read.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(read.error(), full.error());
    }
  }
}

// Counters that do not fit are refused with the full reading's text.
TEST(ChangeFastTest, CounterRefusalKeepsItsText) {
  const std::string text = change_to_json_bytes(change(kA, 5, 9, {ins_op({"t"}, std::nullopt, "ab")}));
  auto read = change_from_json_bytes(text, kA, INT64_MAX);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "contador no válido");
}

}  // namespace
}  // namespace vell
