/*
 * Pins the JSON form of a DocChange and its operations by comparing exact bytes, then feeds the
 * readers malformed input to fix which faults reject a whole change and which are tolerated.
 * Values built in memory go through the writers, the resulting text goes back through the readers,
 * and what was read is written again, so both directions are held to one spelling. An operation
 * object that cannot be understood becomes an OpRaw that is carried along, while a bad envelope or
 * counter makes the read return an error. Smaller tables cover the parts shared by operations:
 * anchors, delete ranges and version vectors. The tests share no mutable state and can run in any
 * order.
 */
#include "crdt/change.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "crdt/doc_state.hpp"
#include "crdt/rich_text.hpp"

namespace vell {
namespace {

// Written as sixteen lower-case hex digits, 00000000000000ff, so the expected strings below also
// check the zero padding.
constexpr ActorId kFF = 0xff;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Bad input is therefore
// recorded as a failure and the caller carries on with a default JsonValue.
JsonValue parse(std::string_view text) {
  auto v = json_from_slice(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

// Comparing serialized text instead of fields makes key order and number spelling part of what is
// checked.
std::string op_bytes(const DocOp& op) { return json_to_vec(JsonValue(encode_op(op))); }

// One operation of each kind, plus the edge cases of the writer, is compared with a single
// literal. Any change to key names, key order or null handling shows up here as a different
// string.
TEST(ChangeJsonTest, GoldenChange) {
  JsonObject embed;
  embed.insert("k", "img");
  DocChange c;
  // Neither the actor nor the counter appears in the expected JSON. The reader takes both as
  // arguments, so whoever stores the bytes must keep these two alongside them.
  c.actor = kFF;
  c.ctr = 3;
  c.lamport = 7;
  c.time = 1700000000000;
  c.ops.push_back(DocOp{OpSet{{"m", "icon"}, "x"}});
  // An insert with no parent is written with an explicit "pa":null rather than leaving the key
  // out.
  c.ops.push_back(DocOp{OpIns{{"title"}, std::nullopt, Side::R, "h\xC3\xA9", std::nullopt}});
  c.ops.push_back(DocOp{OpIns{{"b", "k", "t"}, ElementId{kFF, 12}, Side::L, std::nullopt, embed}});
  // Actor 0xa checks padding in a range, and 5 to 5 is a range of one element: both bounds are
  // inclusive.
  c.ops.push_back(DocOp{OpDel{{"title"}, {IdRange{kFF, 1, 2}, IdRange{0xa, 5, 5}}}});
  // The boolean of an anchor becomes its side: false is written "b" and true is written "a".
  // END_ANCHOR_ID is written like an ordinary id, with an all-f actor and the largest int64
  // counter.
  c.ops.push_back(
      DocOp{OpMark{{"title"}, {{kFF, 1}, false}, {END_ANCHOR_ID, true}, "bold", JsonValue(true)}});
  c.ops.push_back(DocOp{OpSet{{"m", "cover"}, nullptr}});
  // An unknown kind is obtained through decode_op. The parsed value is a temporary, but it lives
  // until the end of the full expression, so the object stays valid during the call.
  c.ops.push_back(decode_op(*parse(R"({"o":"move","a":1})").as_object()));
  // With neither text nor embed the writer still emits "x":"". Reading requires one of x and e, so
  // leaving both out would make the operation come back raw.
  c.ops.push_back(DocOp{OpIns{{"title"}, std::nullopt, Side::R, std::nullopt, std::nullopt}});
  // The accented letter sits in ordinary literals between the raw ones, because a raw string would
  // keep the backslashes of the hex escapes as text.
  const std::string want =
      R"({"f":1,"l":7,"t":1700000000000,"ops":[)"
      R"({"o":"set","p":["m","icon"],"v":"x"},)"
      R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":"h)"
      "\xC3\xA9"
      R"("},)"
      R"({"o":"ins","s":["b","k","t"],"pa":"00000000000000ff:12","sd":"L","e":{"k":"img"}},)"
      R"({"o":"del","s":["title"],"r":[["00000000000000ff",1,2],["000000000000000a",5,5]]},)"
      R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","b"],)"
      R"("en":["ffffffffffffffff:9223372036854775807","a"],"k":"bold","v":true},)"
      R"({"o":"set","p":["m","cover"],"v":null},)"
      R"({"o":"move","a":1},)"
      R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":""}]})";
  EXPECT_EQ(change_to_json_bytes(c), want);

  // The actor and counter passed here are the ones set on c, since the text cannot supply them.
  auto back = change_from_json_bytes(want, kFF, 3);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->actor, kFF);
  EXPECT_EQ(back->ctr, 3);
  EXPECT_EQ(back->lamport, 7);
  EXPECT_EQ(back->time, 1700000000000);
  EXPECT_EQ(back->format, 1);
  // Writing the decoded change again must give the same bytes, which covers every operation
  // without comparing them field by field.
  EXPECT_EQ(change_to_json_bytes(*back), want);
  // The end id holds the largest int64, so a reader that went through a double would lose it here.
  EXPECT_EQ(std::get<OpMark>(back->ops[4].v).end.id, END_ANCHOR_ID);
  EXPECT_TRUE(std::holds_alternative<OpRaw>(back->ops[6].v));

  // A default change still writes its format and an empty ops array, and negative lamport and time
  // values keep their sign.
  DocChange neg;
  neg.lamport = -3;
  neg.time = -5;
  EXPECT_EQ(change_to_json_bytes(neg), R"({"f":1,"l":-3,"t":-5,"ops":[]})");
}

// The fields are checked in the order f, l, ops, and the first fault decides the message:
// {"f":0,"l":"x"} reports the format, not the lamport. Strictness differs by field. f may be an
// integer or a string holding one, so "+1" reads as 1; l must be a JSON integer within int64; t
// accepts both forms and falls back to 0 when it is missing or unreadable.
TEST(ChangeJsonTest, DecodeChangeOutcomes) {
  struct Case {
    const char* json;
    const char* error;  // none: reads
    // lamport and time are compared only for rows without an error, so failing rows leave them at
    // 0.
    int64_t lamport = 0;
    int64_t time = 0;
  } cases[] = {
      {R"([])", "no es un objeto"},
      {R"("x")", "no es un objeto"},
      {R"({"l":4,"ops":[]})", "sin formato"},
      {R"({"f":1.0,"l":4,"ops":[]})", "sin formato"},
      {R"({"f":null,"l":4,"ops":[]})", "sin formato"},
      {R"({"f":true,"l":4,"ops":[]})", "sin formato"},
      {R"({"f":[1],"l":4,"ops":[]})", "sin formato"},
      {R"({"f":" 1","l":4,"ops":[]})", "sin formato"},
      {R"({"f":"1x","l":4,"ops":[]})", "sin formato"},
      {R"({"f":18446744073709551615,"l":4,"ops":[]})", "sin formato"},
      {R"({"f":2,"l":4,"ops":[]})", "formato de cambio no soportado: 2"},
      {R"({"f":"-7"})", "formato de cambio no soportado: -7"},
      {R"({"f":0,"l":"x"})", "formato de cambio no soportado: 0"},
      {R"({"f":1,"l":"4","ops":[]})", "sin lamport"},
      {R"({"f":1,"ops":[]})", "sin lamport"},
      {R"({"f":1,"l":4.0,"ops":[]})", "sin lamport"},
      {R"({"f":1,"l":9223372036854775808,"ops":[]})", "sin lamport"},
      {R"({"f":1,"l":null})", "sin lamport"},
      {R"({"f":1,"l":4})", "sin ops"},
      {R"({"f":1,"l":4,"ops":{}})", "sin ops"},
      {R"({"f":1,"l":4,"ops":[3]})", "operación no es un objeto"},
      {R"({"f":1,"l":4,"ops":[{"o":"set","p":["m"]},null]})", "operación no es un objeto"},
      {R"({"f":"1","l":4,"ops":[]})", nullptr, 4, 0},
      {R"({"f":"+1","l":-4,"t":"12","ops":[]})", nullptr, -4, 12},
      {R"({"f":1,"l":9223372036854775807,"t":-9,"ops":[],"x":1})", nullptr, INT64_MAX, -9},
      {R"({"f":1,"l":1,"t":"abc","ops":[]})", nullptr, 1, 0},
      {R"({"f":1,"l":1,"t":1.5,"ops":[]})", nullptr, 1, 0},
      {R"({"f":1,"l":1,"t":true,"ops":[]})", nullptr, 1, 0},
      {R"({"f":1,"l":1,"t":"-5","ops":[]})", nullptr, 1, -5},
  };
  for (const Case& c : cases) {
    auto got = change_from_json_bytes(c.json, kFF, 1);
    if (c.error != nullptr) {
      // The assertion comes before error(), which may only be asked of a failed result. Being
      // fatal, it ends the whole test, so later rows do not run after a mismatch here.
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error(), c.error) << c.json;
      // Decoding an already parsed value must give the same message as starting from bytes.
      auto direct = decode_change(parse(c.json), kFF, 1);
      ASSERT_FALSE(direct.has_value());
      EXPECT_EQ(direct.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
      EXPECT_EQ(got->lamport, c.lamport) << c.json;
      EXPECT_EQ(got->time, c.time) << c.json;
      EXPECT_EQ(got->format, 1);
      EXPECT_TRUE(got->ops.empty());
    }
  }
}

// The inputs fail in different ways: an unclosed object, a bad token on the second line, empty
// text, and extra text after a complete value. In each case the parser's own text must reach the
// caller unchanged.
TEST(ChangeJsonTest, ParserFailureCarriesItsPosition) {
  for (const char* bytes : {"{", "{\"f\":1,\n \"l\": x}", "", "{} {}"}) {
    auto got = change_from_json_bytes(bytes, kFF, 1);
    ASSERT_FALSE(got.has_value());
    auto parsed = json_from_slice(bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(got.error(), parsed.error().text()) << bytes;
    // Only errors that have a line number are expected to mention one.
    if (parsed.error().line > 0) {
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    }
  }
}

// The text "ab" takes two counters, and the start plus that length must still fit in int64.
// INT64_MAX - 2 gives exactly INT64_MAX and is accepted; INT64_MAX - 1 would overflow and is
// refused. Counters start at 1, so 0 and negative values are refused too.
TEST(ChangeJsonTest, CountersThatCannotNameElementsAreRefused) {
  const std::string two = R"({"f":1,"l":1,"ops":[{"o":"ins","s":["title"],"sd":"R","x":"ab"}]})";
  struct Case {
    int64_t ctr;
    bool ok;
  } cases[] = {
      {1, true},         {0, false}, {-1, false}, {INT64_MAX - 2, true}, {INT64_MAX - 1, false},
      {INT64_MAX, false}};
  for (const Case& c : cases) {
    auto got = change_from_json_bytes(two, kFF, c.ctr);
    EXPECT_EQ(got.has_value(), c.ok) << c.ctr;
    if (!got) {
      EXPECT_EQ(got.error(), "contador no válido");
    }
  }
  // An empty change spans nothing: ctr 1 stays valid, ctr 0 does not.
  EXPECT_TRUE(change_from_json_bytes(R"({"f":1,"l":1,"ops":[]})", kFF, 1).has_value());
  EXPECT_FALSE(change_from_json_bytes(R"({"f":1,"l":1,"ops":[]})", kFF, 0).has_value());
}

// Each operation is decoded and written again; a raw one must come back byte for byte.
TEST(ChangeJsonTest, DecodeOpTable) {
  // These values are compared with the variant's index, so inserting or reordering alternatives in
  // DocOp requires the same change here.
  enum Kind { Set, Ins, Del, Mark, Raw };  // the order of DocOp's alternatives
  // The rows fix a few rules. A missing or unreadable required field turns the whole operation raw
  // instead of being repaired, so one bad range out of two makes the entire delete raw. Scalars
  // are accepted where text is expected and are converted, so a path item 7 becomes "7", but a
  // null path item is refused. Operations that are understood come back in canonical form: fixed
  // key order, an explicit null for an absent parent or value, and surplus range or anchor items
  // dropped.
  struct Case {
    const char* name;
    const char* in;
    Kind kind;
    const char* out;  // none: the input itself
  } cases[] = {
      {"root insert, explicit null parent",
       R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":"a"})", Ins, nullptr},
      {"root insert, no parent", R"({"o":"ins","s":["title"],"sd":"R","x":"a"})", Ins,
       R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":"a"})"},
      {"keys in another order",
       R"({"x":"a","sd":"L","pa":"00000000000000ff:+07","s":["title"],"o":"ins"})", Ins,
       R"({"o":"ins","s":["title"],"pa":"00000000000000ff:7","sd":"L","x":"a"})"},
      {"both x and e", R"({"o":"ins","s":["title"],"sd":"R","x":"a","e":{}})", Raw, nullptr},
      {"neither x nor e", R"({"o":"ins","s":["title"],"sd":"R"})", Raw, nullptr},
      {"lower-case side", R"({"o":"ins","s":["title"],"sd":"l","x":"a"})", Raw, nullptr},
      {"side missing", R"({"o":"ins","s":["title"],"x":"a"})", Raw, nullptr},
      {"side as array", R"({"o":"ins","s":["title"],"sd":["R"],"x":"a"})", Raw, nullptr},
      {"number text", R"({"o":"ins","s":["title"],"sd":"R","x":7})", Ins,
       R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":"7"})"},
      {"null text", R"({"o":"ins","s":["title"],"sd":"R","x":null})", Ins,
       R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":"null"})"},
      {"boolean text", R"({"o":"ins","s":["title"],"sd":"R","x":false})", Ins,
       R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":"false"})"},
      {"e not an object beside x", R"({"o":"ins","s":["title"],"sd":"R","x":"a","e":"text"})", Ins,
       R"({"o":"ins","s":["title"],"pa":null,"sd":"R","x":"a"})"},
      {"e not an object alone", R"({"o":"ins","s":["title"],"sd":"R","e":"text"})", Raw, nullptr},
      {"embed", R"({"o":"ins","s":["title"],"pa":null,"sd":"R","e":{"z":1,"a":[2]}})", Ins,
       nullptr},
      {"text array", R"({"o":"ins","s":["title"],"sd":"R","x":[1]})", Raw, nullptr},
      {"text object", R"({"o":"ins","s":["title"],"sd":"R","x":{}})", Raw, nullptr},
      {"parent unreadable", R"({"o":"ins","s":["title"],"pa":"zz","sd":"R","x":"a"})", Raw,
       nullptr},
      {"parent array", R"({"o":"ins","s":["title"],"pa":[],"sd":"R","x":"a"})", Raw, nullptr},
      {"parent number", R"({"o":"ins","s":["title"],"pa":5,"sd":"R","x":"a"})", Raw, nullptr},
      {"parent counter 0",
       R"({"o":"ins","s":["title"],"pa":"00000000000000ff:0","sd":"R","x":"a"})", Raw, nullptr},
      {"insert without path", R"({"o":"ins","sd":"R","x":"a"})", Raw, nullptr},
      {"path not an array", R"({"o":"ins","s":"title","sd":"R","x":"a"})", Raw, nullptr},
      {"path holding null", R"({"o":"ins","s":["a",null],"sd":"R","x":"a"})", Raw, nullptr},
      {"path of scalars", R"({"o":"ins","s":["b",7,true],"sd":"R","x":"a"})", Ins,
       R"({"o":"ins","s":["b","7","true"],"pa":null,"sd":"R","x":"a"})"},
      {"mark without value",
       R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","b"],"en":["00000000000000ff:2","a"],"k":"bold"})",
       Mark,
       R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","b"],"en":["00000000000000ff:2","a"],"k":"bold","v":null})"},
      {"mark key number, anchor extras",
       R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","b",9],"en":["00000000000000ff:2","a"],"k":5,"v":{"c":1}})",
       Mark,
       R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","b"],"en":["00000000000000ff:2","a"],"k":"5","v":{"c":1}})"},
      {"mark without key",
       R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","b"],"en":["00000000000000ff:2","a"]})",
       Raw, nullptr},
      {"mark key array",
       R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","b"],"en":["00000000000000ff:2","a"],"k":["x"]})",
       Raw, nullptr},
      {"mark anchor without side",
       R"({"o":"mark","s":["title"],"st":["00000000000000ff:1"],"en":["00000000000000ff:2","a"],"k":"b"})",
       Raw, nullptr},
      {"mark anchor side c",
       R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","c"],"en":["00000000000000ff:2","a"],"k":"b"})",
       Raw, nullptr},
      {"mark without end", R"({"o":"mark","s":["title"],"st":["00000000000000ff:1","a"],"k":"b"})",
       Raw, nullptr},
      {"unknown kind", R"({"o":"move","a":1})", Raw, nullptr},
      {"set without path", R"({"o":"set"})", Raw, nullptr},
      {"kind not a string", R"({"o":5,"p":[]})", Raw, nullptr},
      {"kind upper-case", R"({"o":"SET","p":[]})", Raw, nullptr},
      {"no kind", R"({})", Raw, nullptr},
      {"set of the empty path", R"({"o":"set","p":[],"v":[1,-2,0.5]})", Set, nullptr},
      {"set without value", R"({"o":"set","p":["m","x"]})", Set,
       R"({"o":"set","p":["m","x"],"v":null})"},
      {"del",
       R"({"o":"del","s":["title"],"r":[["00000000000000ff",1,3],["0000000000000001",2,2]]})", Del,
       nullptr},
      {"del range extras ignored",
       R"({"o":"del","s":["title"],"r":[["00000000000000ff",1,3,"x"]]})", Del,
       R"({"o":"del","s":["title"],"r":[["00000000000000ff",1,3]]})"},
      {"del without ranges", R"({"o":"del","s":["title"],"r":[]})", Del, nullptr},
      {"del from 0", R"({"o":"del","s":["title"],"r":[["00000000000000ff",0,3]]})", Raw, nullptr},
      {"del to below from", R"({"o":"del","s":["title"],"r":[["00000000000000ff",3,2]]})", Raw,
       nullptr},
      {"del two-digit actor", R"({"o":"del","s":["title"],"r":[["ff",1,1]]})", Raw, nullptr},
      {"del upper-case actor", R"({"o":"del","s":["title"],"r":[["00000000000000FF",1,1]]})", Raw,
       nullptr},
      {"del actor as number", R"({"o":"del","s":["title"],"r":[[255,1,1]]})", Raw, nullptr},
      {"del fractional bound", R"({"o":"del","s":["title"],"r":[["00000000000000ff",1.0,1]]})", Raw,
       nullptr},
      {"del bound too large",
       R"({"o":"del","s":["title"],"r":[["00000000000000ff",1,9223372036854775808]]})", Raw,
       nullptr},
      {"del short range", R"({"o":"del","s":["title"],"r":[["00000000000000ff",1]]})", Raw,
       nullptr},
      {"del one bad range of two",
       R"({"o":"del","s":["title"],"r":[["00000000000000ff",1,1],["00000000000000ff",0,1]]})", Raw,
       nullptr},
      {"del ranges not an array", R"({"o":"del","s":["title"],"r":{}})", Raw, nullptr},
      {"del without r", R"({"o":"del","s":["title"]})", Raw, nullptr},
      {"raw keeps numbers, order and text",
       R"({"z":1.5E300,"o":"zz","a":{"y":-3,"b":[true,null,"é\n"]},"n":18446744073709551615})", Raw,
       nullptr},
  };
  for (const Case& c : cases) {
    JsonValue in = parse(c.in);
    ASSERT_TRUE(in.is_object()) << c.name;
    DocOp op = decode_op(*in.as_object());
    // Checked apart from the bytes, because a raw operation and a typed one can serialize to the
    // same text.
    EXPECT_EQ(op.v.index(), static_cast<size_t>(c.kind)) << c.name;
    // Without an explicit output the input is passed through the same writer, so number formatting
    // cannot cause a difference and only decode_op is being tested.
    const std::string want = c.out ? c.out : json_to_vec(in);
    EXPECT_EQ(op_bytes(op), want) << c.name;
    // The consuming reader gives the same operation.
    JsonValue moved = parse(c.in);
    // A second parse supplies this call, because the rvalue form may take the contents of the
    // object it is given.
    EXPECT_EQ(op_bytes(decode_op(std::move(*moved.as_object()))), want) << c.name;
  }
}

// Looks at the decoded members directly, since a byte round trip would not notice two mistakes
// that cancel out, such as the anchor sides being swapped in both reader and writer.
TEST(ChangeJsonTest, DecodedFieldsOfAnInsertAndAMark) {
  DocOp ins = decode_op(*parse(R"({"o":"ins","s":["b","x","t"],"pa":"0000000000000001:3",
                                   "sd":"L","x":"ab"})")
                             .as_object());
  // std::get throws if the operation was decoded as another kind, which gtest reports as a
  // failure. The reference points into ins, which must outlive it.
  const OpIns& i = std::get<OpIns>(ins.v);
  EXPECT_EQ(i.path, (ContainerPath{"b", "x", "t"}));
  EXPECT_EQ(i.parent, (ElementId{1, 3}));
  EXPECT_EQ(i.side, Side::L);
  EXPECT_EQ(i.text, "ab");
  EXPECT_FALSE(i.embed.has_value());
  DocOp mark = decode_op(*parse(R"({"o":"mark","s":["title"],"st":["0000000000000001:1","a"],
                                    "en":["ffffffffffffffff:9223372036854775807","b"],"k":"i"})")
                              .as_object());
  const OpMark& m = std::get<OpMark>(mark.v);
  EXPECT_EQ(m.start, (MarkAnchor{{1, 1}, true}));
  EXPECT_EQ(m.end, (MarkAnchor{END_ANCHOR_ID, false}));
  // The mark has no "v", and that reads as null.
  EXPECT_TRUE(m.value.is_null());
}

TEST(ChangeJsonTest, RawOperationsTravelUnchangedAndAreNeverApplied) {
  // Four of the five operations are raw: an unknown kind, a set without a path, an insert with a
  // lower-case side and one whose kind is null. "t":0 is spelled out because the writer emits it
  // even when it is zero, and the bytes must match.
  const std::string bytes =
      R"({"f":1,"l":2,"t":0,"ops":[{"o":"move","to":["b","x"],"n":-1},)"
      R"({"o":"set"},{"o":"ins","s":["title"],"sd":"l","x":"a"},)"
      R"({"k":{"z":[],"a":{}},"o":null},{"o":"set","p":["m","icon"],"v":2}]})";
  auto change = change_from_json_bytes(bytes, kFF, 1);
  ASSERT_TRUE(change.has_value()) << change.error();
  EXPECT_EQ(change_to_json_bytes(*change), bytes);
  DocState doc = doc_new("d");
  doc_apply_change(doc, *change);
  // The raw insert names a sequence, yet nothing is created for it and nothing is queued for
  // later.
  EXPECT_TRUE(doc.sequences.empty());
  EXPECT_TRUE(doc.pending.empty());
  // Only the final set takes effect. The change starts at counter 1, the four raw operations use 1
  // to 4, and the set therefore gets 5.
  ASSERT_EQ(doc.registers.size(), 1u);
  // Each raw op still consumed one counter.
  EXPECT_EQ(doc.registers.at({"m", "icon"}).counter, 5);

  // Whitespace of the input is not kept, but everything else is.
  const std::string spaced =
      "{ \"f\" : 1, \"l\": 2, \"ops\": [ {\"o\": \"x\", \"b\": [1, 2.50]} ] }";
  auto again = change_from_json_bytes(spaced, kFF, 1);
  ASSERT_TRUE(again.has_value());
  // Numbers keep their value but not their spelling, so 2.50 is written as 2.5.
  EXPECT_EQ(op_bytes(again->ops[0]), R"({"o":"x","b":[1,2.5]})");
}

// Separates the two kinds of failure: an item that is not an object is an error, which makes the
// enclosing change unreadable, while an object with an unknown kind is kept as raw.
TEST(ChangeJsonTest, DecodeOpItem) {
  for (const char* v : {"3", "null", "[]", "\"o\"", "true"}) {
    auto got = decode_op_item(parse(v));
    ASSERT_FALSE(got.has_value()) << v;
    EXPECT_EQ(got.error(), "operación no es un objeto");
  }
  auto got = decode_op_item(parse(R"({"o":"q"})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<OpRaw>(got->v));
}

// An anchor is an array of an id and a side. Items after the second are ignored, but the side must
// be exactly "a" or "b", and an id with counter 0 is refused.
TEST(ChangeJsonTest, Anchors) {
  struct Case {
    const char* json;
    // An empty optional means the anchor must be refused.
    std::optional<MarkAnchor> want;
  } cases[] = {
      {R"(["00000000000000ff:1","a"])", MarkAnchor{{kFF, 1}, true}},
      {R"(["00000000000000ff:1","b"])", MarkAnchor{{kFF, 1}, false}},
      {R"(["00000000000000ff:1","a",3,null])", MarkAnchor{{kFF, 1}, true}},
      {R"(["ffffffffffffffff:9223372036854775807","b"])", MarkAnchor{END_ANCHOR_ID, false}},
      {R"(["00000000000000ff:1"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("00000000000000ff:1")", std::nullopt},
      {R"(["00000000000000ff:1","A"])", std::nullopt},
      {R"(["00000000000000ff:1",["a"]])", std::nullopt},
      {R"(["00000000000000ff:0","a"])", std::nullopt},
      {R"([5,"a"])", std::nullopt},
      {R"([["00000000000000ff:1"],"a"])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(anchor_from_json(parse(c.json)), c.want) << c.json;
  // The writer emits exactly two items, so surplus ones accepted on reading do not come back.
  EXPECT_EQ(json_to_vec(anchor_to_json({{kFF, 12}, true})), R"(["00000000000000ff:12","a"])");
  EXPECT_EQ(json_to_vec(anchor_to_json({END_ANCHOR_ID, false})),
            R"(["ffffffffffffffff:9223372036854775807","b"])");
}

TEST(ChangeJsonTest, DelRanges) {
  // The second actor has its top bit set, so it would turn negative or fail if it were read as a
  // signed number.
  auto ranges = decode_del_ranges(*parse(R"([["0000000000000001",1,1],
                                             ["8000000000000000",2,9223372036854775807]])")
                                       .as_array());
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(*ranges,
            (std::vector<IdRange>{IdRange{1, 1, 1}, IdRange{ActorId{1} << 63, 2, INT64_MAX}}));
  EXPECT_EQ(json_to_vec(id_ranges_to_json(*ranges)),
            R"([["0000000000000001",1,1],["8000000000000000",2,9223372036854775807]])");
  EXPECT_EQ(json_to_vec(id_range_to_json(IdRange{0xab, 4, 6})), R"(["00000000000000ab",4,6])");
  // An empty list is a valid result holding no ranges, distinct from the empty optional returned
  // for unreadable input.
  EXPECT_EQ(decode_del_ranges(JsonArray{})->size(), 0u);
  // A single range starting below 1, or an item that is not an array, fails the whole list.
  EXPECT_FALSE(decode_del_ranges(*parse(R"([["0000000000000001",-1,1]])").as_array()));
  EXPECT_FALSE(decode_del_ranges(*parse(R"([5])").as_array()));
}

// The writer leaves out counters of 0 or less and orders actors as unsigned numbers. The actor
// with the top bit is set first here but must be written last; a signed order would put it in
// front.
TEST(ChangeJsonTest, VersionVectors) {
  VersionVector vv;
  vv.set(ActorId{1} << 63, 7);
  vv.set(0xa, 3);
  vv.set(0xb, 0);
  vv.set(0xc, -2);
  EXPECT_EQ(json_to_vec(JsonValue(vv_to_json(vv))),
            R"({"000000000000000a":3,"8000000000000000":7})");
  EXPECT_EQ(json_to_vec(JsonValue(vv_to_json(VersionVector{}))), "{}");

  // Here bad entries are skipped one by one instead of failing the whole read. Of the nine, only
  // cc and 11 survive: the others have a malformed or upper-case actor, or a counter that is not
  // positive, not an integer, a string, or beyond int64.
  VersionVector read = vv_from_json(parse(
      R"({"zz":5,"00000000000000aa":-1,"00000000000000bb":2.5,"00000000000000cc":4,
          "00000000000000dd":"4","00000000000000ee":0,"00000000000000EF":1,
          "00000000000000ff":9223372036854775808,"0000000000000011":9223372036854775807})"));
  VersionVector want;
  want.set(0xcc, 4);
  want.set(0x11, INT64_MAX);
  EXPECT_EQ(read, want);
  // A value that is not an object reads as an empty vector rather than as an error.
  EXPECT_TRUE(vv_from_json(parse("[1,2]")).empty());
  EXPECT_TRUE(vv_from_json(parse("null")).empty());
  // The round trip is exact because want holds only positive counters; others would be lost when
  // written.
  EXPECT_EQ(vv_from_json(JsonValue(vv_to_json(want))), want);
}

}  // namespace
}  // namespace vell
