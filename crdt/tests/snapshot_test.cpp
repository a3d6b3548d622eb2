/*
 * Checks the stored form of a document: how snapshots are written as JSON, read back, refused when
 * unsound, and loaded into a live state. Most tests push a document through the same path, from
 * state to snapshot to bytes and back, and compare bytes, since the written order is fixed and
 * equal states must give equal text. Refusals are compared by their exact Spanish text, so a
 * changed message breaks the tests. Random tests use fixed seeds, so a failure repeats. The Fleet
 * class simulates several replicas exchanging changes, and the convergence, writer and
 * quick-reader tests share it as their source of varied documents.
 */
#include "crdt/snapshot.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crdt/change.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/fugue.hpp"
#include "crdt/rich_text.hpp"
#include "crdt/tests/editor_fixture.hpp"
#include "crdt/tests/outside_data.hpp"
#include "crdt/tests/test_rng.hpp"

namespace vell {
namespace {

// Actors are written as sixteen lower-case hex digits, so this one appears as 000000000000000a in
// the expected texts. It sorts before kB, which several expected orders rely on.
constexpr ActorId kA = 0xa;
constexpr ActorId kB = 0xb;
// In the stored form a path is an object key holding its own JSON text, ["title"], which is why
// the literals below carry escaped quotes.
const ContainerPath kTitle{"title"};

using test::broken;
using test::change;
using test::del_op;
using test::ins_op;
using test::mark_op;
using test::set_op;
using test::snapshot_bytes;
using test::text_at;

// Decoding failures get the prefix "decode: " while refusals by doc_from_snapshot pass through
// bare. A test that expects a bare text such as "tramos solapados" therefore also proves that the
// bytes were readable and that the loading checks refused them.
std::expected<DocState, std::string> load(std::string_view bytes) {
  auto snap = snapshot_from_json_bytes(bytes);
  if (!snap) return std::unexpected("decode: " + snap.error());
  return doc_from_snapshot(std::move(*snap));
}

// ---- Deletion masks ---------------------------------------------------------------------------

TEST(SnapshotMaskTest, MaskText) {
  // Trailing zero bytes are dropped before encoding, so {0x02, 0x00} and {0x02} both give "Ag=="
  // and an all-zero mask gives the empty text. Leading zeros stay, because a byte's position says
  // which elements its bits cover: {0x00, 0x01} gives "AAE=".
  struct Case {
    std::vector<uint8_t> mask;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0, 0}, ""},
      {{0x02}, "Ag=="},
      {{0x02, 0x02}, "AgI="},
      {{0x00, 0x01}, "AAE="},
      {{0x02, 0x00}, "Ag=="},
      {{1, 2, 3}, "AQID"},
      {{0xff, 0xfe, 0xfd, 0xfc}, "//79/A=="},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_to_text(c.mask), c.text);
}

TEST(SnapshotMaskTest, StrictMaskReading) {
  // An empty optional means the text is refused. Reading also trims trailing zero bytes, so "AAEA"
  // (0, 1, 0) comes back as {0, 1}. For the leftover bits: in "Ah==" the letters stand for 0 and
  // 33, that is 000000 100001, which gives the byte 00000010 and leaves 0001; with "Ag==" the four
  // bits left are zero.
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> mask;
  } cases[] = {
      {"", std::vector<uint8_t>{}},
      {"AAA=", std::vector<uint8_t>{}},  // two zero bytes
      {"AgI=", std::vector<uint8_t>{2, 2}},
      {"AQID", std::vector<uint8_t>{1, 2, 3}},
      {"AAEA", std::vector<uint8_t>{0, 1}},
      {"//79/A==", std::vector<uint8_t>{0xff, 0xfe, 0xfd, 0xfc}},
      {"Ag", std::nullopt},    // unpadded
      {"Ag=", std::nullopt},   // short padding
      {"Ah==", std::nullopt},  // leftover bits set
      {"AgJ=", std::nullopt},  // leftover bits set
      {"A===", std::nullopt},  // too much padding
      {"====", std::nullopt},
      {"Ag==Ag==", std::nullopt},  // padding inside
      {"A=g=", std::nullopt},
      {"AgI-", std::nullopt},  // URL-safe alphabet is not ours
      {"AgI_", std::nullopt},
      {" AQID", std::nullopt},
      {"AQID\n", std::nullopt},
      {"AQ\nID", std::nullopt},
  };
  // Comparing whole optionals checks refusal and value in one go: an accepted empty mask differs
  // from a refused text.
  for (const Case& c : cases) EXPECT_EQ(mask_from_text(c.text), c.mask) << c.text;
}

TEST(SnapshotMaskTest, Base64RoundTripsEveryLength) {
  // The fixed seed gives the same bytes on each run. Lengths from 0 to 69 cover the three possible
  // remainders by 3, hence texts with no, one and two padding characters.
  std::mt19937_64 rng(7);
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode(text), bytes) << n;
  }
}

// RFC 4648, section 10, and a padding character inside the text.
TEST(SnapshotMaskTest, Base64MatchesTheRfcVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    const std::string_view p(plain);
    const std::vector<uint8_t> bytes(p.begin(), p.end());
    EXPECT_EQ(base64_encode(bytes), encoded) << plain;
    EXPECT_EQ(base64_decode(encoded), bytes) << encoded;
  }
  // Padding may close the text but not a group in the middle, even when both halves would decode
  // alone.
  EXPECT_EQ(base64_decode("Zg==Zm9v"), std::nullopt);
  EXPECT_EQ(base64_decode("Zm9=Zm9v"), std::nullopt);
  // Where char is signed, 0x80 is a negative value, so a decoder that indexes a table with the
  // plain char would read outside it. The byte must be refused like other characters outside the
  // alphabet.
  EXPECT_EQ(base64_decode("Zm9vYmF\x80"), std::nullopt);
}

// Appending keeps what is already there, and a refused text leaves it as it was.
TEST(SnapshotMaskTest, Base64DecodeAppendsBehindWhatIsThere) {
  // The refused texts with a good first group are the telling ones: "Zm9vYmF\x80" starts with a
  // valid "foo", yet nothing of it may stay behind "P:". A decoder that appends group by group has
  // to cut the output back on failure.
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9vYmFy", "P:foobar"}, {"Zm8=", "P:fo"},      {"", "P:"},
      {"Zg==Zm9v", "P:"},       {"Zm9vYmF\x80", "P:"}, {"Zm9", "P:"},
      {"Zm9vYmE=", "P:fooba"},  {"Zm9vYh==", "P:"},
  };
  for (const auto& [text, want] : cases) {
    std::vector<uint8_t> out = {'P', ':'};
    const bool ok = base64_decode_append(text, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), want) << text;
    // The appending and the returning form must agree on what they accept, whatever the output
    // held before.
    EXPECT_EQ(ok, base64_decode(text).has_value()) << text;
  }
}

TEST(SnapshotMaskTest, DeletedElementsOfAStoredRun) {
  // Bit k of the mask, counted from the lowest bit of byte 0, stands for element k of the run.
  // Counter 10 in a run starting at 1 is element 9, so it sets bit 1 of byte 1; counter 9 is
  // element 8 and sets bit 0 of byte 1.
  struct Case {
    std::vector<int64_t> deleted;  // counters of a 10-element run
    std::vector<uint8_t> mask;
    const char* text;
  } cases[] = {
      {{2, 10}, {0x02, 0x02}, "AgI="},
      {{2}, {0x02}, "Ag=="},
      {{9}, {0x00, 0x01}, "AAE="},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    DocState doc = doc_new("d");
    doc_apply_change(doc, change(kA, 1, 1, {ins_op(kTitle, {}, "0123456789")}));
    // Each deletion goes as a change of its own by kB, whose next counter is read from the version
    // vector. Both bounds of the range are included, so one element is written with the same
    // counter twice.
    for (int64_t counter : c.deleted) {
      doc_apply_change(doc, change(kB, doc.vv.get(kB) + 1, 2,
                                   {del_op(kTitle, {IdRange{kA, counter, counter}})}));
    }
    DocSnapshot snap = doc_to_snapshot(doc);
    ASSERT_EQ(snap.sequences.size(), 1u);
    // Deleting inside a run must not split it: the ten elements stay one run and the deletions
    // live in the mask alone.
    ASSERT_EQ(snap.sequences[0].second.size(), 1u);
    const SeqRun& run = snap.sequences[0].second[0];
    EXPECT_EQ(run.deleted, c.mask);
    // The stored run lists actor, first counter, length, parent actor, parent counter, side,
    // content and mask. A run at the root writes null and 0 for its parent, and deleted characters
    // remain in the text.
    EXPECT_EQ(
        json_to_vec(encode_seq_run(run)),
        std::string(R"(["000000000000000a",1,10,null,0,"R","0123456789",")") + c.text + "\"]");
  }
}

// ---- Reading --------------------------------------------------------------------------------

std::string with(std::string_view body) {
  // Wraps the given members in an object whose head is valid, so a failure can come from the body
  // alone. The body has to bring "reg" and "seq" itself, since both are required, and must not
  // begin with a comma.
  return std::string(R"({"f":1,"doc":"d","vv":{},"l":0,)") + std::string(body) + "}";
}
// Places the runs under the title's key; several runs are passed as one text with commas between
// them.
std::string with_runs(std::string_view runs) {
  return with(std::string(R"("reg":[],"seq":{"[\"title\"]":[)") + std::string(runs) + "]}");
}
std::string with_marks(std::string_view entries) {
  return with(std::string(R"("reg":[],"seq":{},"mk":{"[\"title\"]":[)") + std::string(entries) +
              "]}");
}
// Leaves registers and sequences empty, so that the waiting operations are the one part that can
// fail.
std::string with_pend(std::string_view entries) {
  return with(std::string(R"("reg":[],"seq":{},"pend":[)") + std::string(entries) + "]");
}

// A well-formed run, put before a broken one to show that the reader goes on checking after its
// first element.
constexpr std::string_view kRun = R"(["000000000000000a",1,2,null,0,"R","ab",""])";
// An anchor is an element id and a letter: "b" for the flag false and "a" for true, as the golden
// snapshot below shows.
constexpr std::string_view kAnchor = R"(["000000000000000a:1","b"])";

TEST(SnapshotReadTest, DecodeErrors) {
  const std::string anchor(kAnchor);
  // The expected error is the first one met, so the reader's order is part of the contract: "f",
  // then "reg", "seq", "mk", "pend", "doc", "vv" and "l". For example {"f":1} lacks nearly
  // everything and reports "reg", while {"f":-1} stops at the format. Inside a run the numbers are
  // read before the actor, which is why "zz" with a bad length reports the number.
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"[]", "no es un objeto"},
      {R"({"doc":"d","vv":{},"l":0,"reg":[],"seq":{}})", "falta un número"},
      {R"({"f":1.0,"doc":"d","vv":{},"l":0,"reg":[],"seq":{}})", "número"},
      {R"({"f":"x","doc":"d","vv":{},"l":0,"reg":[],"seq":{}})", "número"},
      {R"({"f":true,"doc":"d","vv":{},"l":0,"reg":[],"seq":{}})", "falta un número"},
      {R"({"f":2,"doc":"d","vv":{},"l":0,"reg":[],"seq":{}})",
       "formato de instantánea no soportado: 2"},
      {R"({"f":-1})", "formato de instantánea no soportado: -1"},
      // The order in which the parts are read decides which failure is reported.
      {R"({"f":1})", "reg"},
      {R"({"f":1,"reg":[]})", "seq"},
      {R"({"f":1,"reg":[],"seq":{},"mk":{"x":[]}})", "ruta"},
      {R"({"f":1,"reg":[],"seq":{},"pend":[5]})", "pend"},
      {R"({"f":1,"reg":[],"seq":{}})", "falta un texto"},
      {R"({"f":1,"reg":[],"seq":{},"doc":"d"})", "vv"},
      {R"({"f":1,"reg":[],"seq":{},"doc":"d","vv":{}})", "falta un número"},
      {R"({"f":1,"reg":[],"seq":{},"doc":"d","vv":{},"l":"x"})", "número"},
      {R"({"f":1,"reg":[],"seq":{},"doc":true,"vv":{},"l":0})", "falta un texto"},
      {with(R"("reg":{},"seq":{})"), "reg"},
      {with(R"("reg":[5],"seq":{})"), "reg"},
      {with(R"("reg":[[]],"seq":{})"), "reg"},
      {with(R"("reg":[[5]],"seq":{})"), "ruta"},
      {with(R"("reg":[[["title"]]],"seq":{})"), "falta un número"},
      {with(R"("reg":[[["title"],1,2]],"seq":{})"), "falta un texto"},
      {with(R"("reg":[[["title"],1,2,"ff"]],"seq":{})"), "actor"},
      {with(R"("reg":[[["title"],1,2,"000000000000000a"]],"seq":{})"), "falta un número"},
      {with(R"("reg":[[["title"],1,"x","000000000000000a",1]],"seq":{})"), "número"},
      {with(R"("reg":[],"seq":[])"), "seq"},
      {with(R"("reg":[],"seq":{"x":[]})"), "ruta"},
      {with(R"("reg":[],"seq":{"{}":[]})"), "ruta"},
      {with(R"("reg":[],"seq":{"[null]":[]})"), "ruta"},
      {with(R"("reg":[],"seq":{"[\"title\"]":5})"), "seq"},
      {with_runs("5"), "tramo"},
      {with_runs(R"(["a","b","c"])"), "tramo"},
      {with_runs(R"(["000000000000000a",1,1,"zz"])"), "actor"},
      {with_runs(R"(["000000000000000a",1,1,true])"), "falta un texto"},
      {with_runs(R"(["000000000000000a",1,1,null])"), "tramo"},
      {with_runs(R"(["000000000000000a",1,1,null,0,"R"])"), "tramo"},
      {with_runs(R"(["000000000000000a",1,1,null,0,"R","a"])"), "falta un texto"},
      {with_runs(R"(["000000000000000a",1,2,null,0,"R",{"k":1},""])"),
       "incrustación con longitud distinta de 1"},
      {with_runs(R"(["000000000000000a",1,1,null,0,"r","a",""])"), "lado"},
      {with_runs(R"(["000000000000000a",1,1,null,0,5,"a",""])"), "lado"},
      {with_runs(R"(["000000000000000a",1,1,null,0,null,"a",""])"), "falta un texto"},
      {with_runs(R"(["000000000000000a",1,1,null,0,"R","a","Ag"])"), "máscara"},
      {with_runs(R"(["000000000000000a",1,1,null,0,"R","a",5])"), "máscara"},
      {with_runs(R"(["000000000000000a",1,1,null,0,"R",[1],""])"), "falta un texto"},
      {with_runs(R"(["000000000000000a",1,"x",null,0,"R","a",""])"), "número"},
      {with_runs(R"(["zz",1,"x",null,0,"R","a",""])"), "número"},  // len before actor
      {with_runs(R"(["zz",1,1,null,0,"R","a",""])"), "actor"},
      {with_runs(R"(["000000000000000a",1.5,1,null,0,"R","a",""])"), "número"},
      {with_runs(std::string(kRun) + ",[]"), "tramo"},
      {with(R"("reg":[],"seq":{},"mk":{"[\"title\"]":5})"), "mk"},
      {with_marks("5"), "mk"},
      {with_marks("[]"), "mk"},
      {with_marks(R"(["bad"])"), "ancla"},
      {with_marks("[" + anchor + "]"), "mk"},
      {with_marks("[" + anchor + R"(,"bad"])"), "ancla"},
      {with_marks("[" + anchor + "," + anchor + "]"), "falta un texto"},
      {with_marks("[" + anchor + "," + anchor + R"(,"k"])"), "falta un número"},
      {with_marks("[" + anchor + "," + anchor + R"(,"k",1,2])"), "falta un texto"},
      {with_marks("[" + anchor + "," + anchor + R"(,"k",1,2,"ff"])"), "actor"},
      {with_marks("[" + anchor + "," + anchor + R"(,"k",1,2,"000000000000000a"])"),
       "falta un número"},
      {with_pend("5"), "pend"},
      {with_pend("[]"), "falta un texto"},
      {with_pend(R"(["000000000000000a"])"), "falta un número"},
      {with_pend(R"(["000000000000000a",1,2])"), "pend"},
      {with_pend(R"(["000000000000000a",1,2,"op"])"), "pend"},
      {with_pend(R"(["000000000000000a",1,"x",{}])"), "número"},
      {with_pend(R"(["0A",1,2,{}])"), "actor"},
  };
  for (const Case& c : cases) {
    auto got = snapshot_from_json_bytes(c.json);
    // Asserting here ends the test at once: asking for the error of a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
  // Input that is not JSON at all must report the parser's own message unchanged. The three texts
  // are cut short, empty, and complete with something left behind the end.
  for (const char* bytes : {"{", "", "{\"f\":1}x"}) {
    auto got = snapshot_from_json_bytes(bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), json_from_slice(bytes).error().text());
  }
}

TEST(SnapshotReadTest, LenientParts) {
  // The smallest readable snapshot: "mk", "pend", "authors" and "from_seq" may be left out, and
  // the two optional ones then stay unset instead of becoming empty or zero.
  auto empty = snapshot_from_json_bytes(R"({"f":1,"doc":"d","vv":{},"l":0,"reg":[],"seq":{}})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->doc, "d");
  EXPECT_TRUE(empty->registers.empty() && empty->sequences.empty() && empty->marks.empty() &&
              empty->pending.empty());
  EXPECT_FALSE(empty->authors.has_value());
  EXPECT_FALSE(empty->from_seq.has_value());

  auto snap = snapshot_from_json_bytes(
      R"({"f":"1","doc":5,"vv":[],"l":"-3","reg":[[["m","x"]]],"seq":{"[\"b\",7,\"t\"]":[]},
          "mk":{"[\"title\"]":[]},"pend":{},"authors":["a",3,"b"],"from_seq":1.5,
          "extra":true})");
  ASSERT_FALSE(snap.has_value());  // the register entry has no lamport
  // The same text as before except for an empty "reg", so its success shows that the register
  // entry alone caused the refusal.
  snap = snapshot_from_json_bytes(
      R"({"f":"1","doc":5,"vv":[],"l":"-3","reg":[],"seq":{"[\"b\",7,\"t\"]":[]},
          "mk":{"[\"title\"]":[]},"pend":{},"authors":["a",3,"b"],"from_seq":1.5,
          "extra":true})");
  ASSERT_TRUE(snap.has_value()) << snap.error();
  // Several parts bend instead of failing: a number serves as the document name, a list as an
  // empty version vector, and texts holding integers as the format and the lamport.
  EXPECT_EQ(snap->doc, "5");
  EXPECT_TRUE(snap->vv.empty());
  EXPECT_EQ(snap->lamport, -3);
  ASSERT_EQ(snap->sequences.size(), 1u);
  // The number 7 inside a path key becomes the text segment "7", so two differently written keys
  // can name one path.
  EXPECT_EQ(snap->sequences[0].first, (ContainerPath{"b", "7", "t"}));
  ASSERT_EQ(snap->marks.size(), 1u);
  EXPECT_TRUE(snap->marks[0].second.empty());
  // Entries that are not texts are skipped, so the 3 between "a" and "b" vanishes instead of
  // refusing the snapshot.
  EXPECT_EQ(snap->authors, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(snap->from_seq.has_value());

  // Unlike "l", this field takes plain integers alone: the text "3" counts as absent. So does
  // 9223372036854775808, which is one above the largest int64_t and must not wrap to a negative
  // number.
  struct FromSeq {
    const char* json;
    std::optional<int64_t> want;
  } from_seq[] = {{"-3", -3},
                  {"\"3\"", std::nullopt},
                  {"null", std::nullopt},
                  {"9223372036854775808", std::nullopt},
                  {"0", 0}};
  for (const FromSeq& c : from_seq) {
    auto s = snapshot_from_json_bytes(
        with(std::string(R"("reg":[],"seq":{},"from_seq":)") + c.json + R"(,"authors":"x")"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->from_seq, c.want) << c.json;
    EXPECT_FALSE(s->authors.has_value());
  }

  // A run's parent counter that does not read gives 0; len is taken as written.
  auto run = decode_seq_run(
      *json_from_slice(R"(["000000000000000a",3,7,"000000000000000b","x","L","ab","",9])"));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->parent, (ElementId{kB, 0}));
  EXPECT_EQ(run->len, 7u);
  EXPECT_EQ(run->side, Side::L);
  EXPECT_EQ(run->text, "ab");
  // A number in the content place is taken as its text, as with the document name. A null parent
  // actor leaves the parent unset whatever counter follows.
  auto number_text =
      decode_seq_run(*json_from_slice(R"(["000000000000000a",3,2,null,0,"R",12,""])"));
  ASSERT_TRUE(number_text.has_value());
  EXPECT_EQ(number_text->text, "12");
  EXPECT_FALSE(number_text->parent.has_value());
}

// ---- Writing --------------------------------------------------------------------------------

TEST(SnapshotWriteTest, GoldenSnapshot) {
  JsonObject img;
  img.insert("k", "img");
  JsonObject href;
  href.insert("href", "x");
  DocSnapshot s;
  s.doc = "page-1";
  s.vv.set(kA, 5);
  s.vv.set(kB, 2);
  s.lamport = 9;
  // Listed out of order on purpose. Registers sort by the JSON text of their path, so
  // ["b","x","type"] comes before ["b","x"]: at the first difference the comma is smaller than the
  // closing bracket.
  s.registers = {
      {{"m", "icon"}, LwwRegister{"x", 3, kA, 4}},
      {{"b", "x"}, LwwRegister{1, 1, kB, 1}},
      {{"b", "x", "type"}, LwwRegister{"h1", 2, kA, 2}},
  };
  SeqRun hi;
  hi.actor = kA;
  hi.counter = 1;
  hi.len = 2;
  hi.text = "hi";
  hi.deleted = {0x02};
  SeqRun embed;
  embed.actor = kB;
  embed.counter = 1;
  embed.len = 1;
  // No run here holds this parent. That is fine for a test that encodes and decodes only, because
  // parents are checked when a document is loaded.
  embed.parent = ElementId{kA, 3};
  embed.side = Side::L;
  embed.embed = img;
  s.sequences = {{kTitle, {hi}}, {{"b", "x", "t"}, {embed}}};
  // Both marks have lamport 5, so the actor decides and kA's bold is written before kB's link,
  // though the list below has them the other way round. The end anchor is written as the largest
  // actor and the largest signed counter.
  DocMark bold{"bold", true, {{kA, 1}, false}, {END_ANCHOR_ID, true}, 5, kA, 9};
  DocMark link{"link", JsonValue(href), {{kA, 2}, true}, {{kA, 2}, true}, 5, kB, 2};
  // The second path has an empty mark list and must not appear under "mk" in the output.
  s.marks = {{kTitle, {link, bold}}, {{"b", "x", "t"}, {}}};
  // An operation of a kind this code does not know is kept as its raw JSON object and written back
  // unchanged. The two are listed with kB first and must come out with kA first.
  s.pending = {
      PendingOp{set_op({"m", "z"}, 1), kB, 2, 4},
      PendingOp{DocOp{OpRaw{*json_from_slice(R"({"o":"q"})")->as_object()}}, kA, 7, 3},
  };
  s.authors = std::vector<std::string>{"u1", "u2"};
  s.from_seq = 42;
  const std::string want =
      R"({"f":1,"doc":"page-1","vv":{"000000000000000a":5,"000000000000000b":2},"l":9,)"
      R"("reg":[[["b","x","type"],"h1",2,"000000000000000a",2],)"
      R"([["b","x"],1,1,"000000000000000b",1],[["m","icon"],"x",3,"000000000000000a",4]],)"
      R"("seq":{"[\"b\",\"x\",\"t\"]":[["000000000000000b",1,1,"000000000000000a",3,"L",)"
      R"({"k":"img"},""]],"[\"title\"]":[["000000000000000a",1,2,null,0,"R","hi","Ag=="]]},)"
      R"("mk":{"[\"title\"]":[[["000000000000000a:1","b"],)"
      R"(["ffffffffffffffff:9223372036854775807","a"],"bold",true,5,"000000000000000a",9],)"
      R"([["000000000000000a:2","a"],["000000000000000a:2","a"],"link",{"href":"x"},5,)"
      R"("000000000000000b",2]]},)"
      R"("pend":[["000000000000000a",7,3,{"o":"q"}],)"
      R"(["000000000000000b",2,4,{"o":"set","p":["m","z"],"v":1}]],)"
      R"("authors":["u1","u2"],"from_seq":42})";
  EXPECT_EQ(snapshot_to_json_bytes(s), want);
  // Reading the expected bytes and writing them again must give the same bytes, so nothing in the
  // fixed text is lost or reordered by the reader.
  auto back = snapshot_from_json_bytes(want);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(snapshot_to_json_bytes(*back), want);
}

TEST(SnapshotWriteTest, EmptyPartsAndAbsentOptionalKeys) {
  // Empty "mk" and "pend" are written although the reader does not need them; "authors" and
  // "from_seq" are left out when unset.
  DocState doc = doc_new("n");
  EXPECT_EQ(snapshot_bytes(doc),
            R"({"f":1,"doc":"n","vv":{},"l":0,"reg":[],"seq":{},"mk":{},"pend":[]})");
}

TEST(SnapshotWriteTest, PathsSortByUtf16TextAndMarksByStamp) {
  DocSnapshot s;
  // The two non-ASCII keys are U+E000 and U+1F600. By UTF-8 bytes 0xEE comes before 0xF0, but in
  // UTF-16 the second starts with the surrogate 0xD83D, below 0xE000, so a plain byte comparison
  // would give the wrong order here.
  for (const char* key : {"a", "\xEE\x80\x80", "B", "\xF0\x9F\x98\x80", "ab"}) {
    s.registers.push_back({{"m", key}, LwwRegister{0, 1, kA, 1}});
  }
  std::string order;
  JsonValue out(encode_snapshot(s));
  for (const JsonValue& entry : *out.get("reg")->as_array()) {
    order += *entry.at(0)->at(1)->as_string() + " ";
  }
  // Upper case before lower case; U+1F600 (a surrogate pair) before U+E000.
  EXPECT_EQ(order, "B a ab \xF0\x9F\x98\x80 \xEE\x80\x80 ");

  DocSnapshot m;
  DocMark base{"k", true, {END_ANCHOR_ID, false}, {END_ANCHOR_ID, false}, 0, 0, 0};
  // Marks differ in their stamps alone, so the written order can come from nothing but lamport,
  // actor and counter.
  auto mark = [&](int64_t lamport, ActorId actor, int64_t counter) {
    DocMark d = base;
    d.lamport = lamport;
    d.actor = actor;
    d.counter = counter;
    return d;
  };
  // The actor with the top bit set checks that actors compare as unsigned: read as signed it would
  // come before actor 3. The mark with lamport -4 checks the opposite for lamports, which are
  // signed.
  m.marks = {{kTitle,
              {mark(2, 1, 1), mark(1, ActorId{1} << 63, 5), mark(1, 3, 9), mark(1, 3, 2),
               mark(-4, 9, 9)}}};
  JsonValue mk(encode_snapshot(m));
  std::string stamps;
  for (const JsonValue& e : *mk.get("mk")->get("[\"title\"]")->as_array()) {
    // Keeps the last two of the sixteen actor digits, which is why the actor with just its top bit
    // set shows as 00.
    stamps += json_to_vec(*e.at(4)) + "/" + e.at(5)->as_string()->substr(14) + "/" +
              json_to_vec(*e.at(6)) + " ";
  }
  EXPECT_EQ(stamps, "-4/09/9 1/03/2 1/03/9 1/00/5 2/01/1 ");

  DocSnapshot p;
  // The operations on z and w share actor and counter, so an unstable sort could swap them and
  // make the written bytes depend on the library.
  p.pending = {PendingOp{set_op({"x"}, 1), kB, 1, 0}, PendingOp{set_op({"y"}, 1), kA, 3, 0},
               PendingOp{set_op({"z"}, 1), kA, 2, 0}, PendingOp{set_op({"w"}, 1), kA, 2, 0}};
  JsonValue pend(encode_snapshot(p));
  std::string paths;
  for (const JsonValue& e : *pend.get("pend")->as_array()) {
    paths += *e.at(3)->get("p")->at(0)->as_string();
  }
  EXPECT_EQ(paths, "zwyx");  // by actor, then counter; stable among equals
}

// ---- Document state and snapshot ------------------------------------------------------------

TEST(SnapshotStateTest, RoundTripKeepsEverythingButOrder) {
  DocState doc = doc_new("page");
  JsonObject embed;
  embed.insert("k", "img");
  // "hello" takes the counters 1 to 5, so the embed hangs to the right of its last letter. The
  // register set to null is there to show that a null value is kept.
  doc_apply_change(doc,
                   change(kA, 1, 1,
                          {ins_op(kTitle, {}, "hello"), set_op({"m", "icon"}, "x"),
                           ins_op({"b", "q", "t"}, {}, "a\xF0\x9F\x98\x80"),
                           DocOp{OpIns{kTitle, ElementId{kA, 5}, Side::R, std::nullopt, embed}},
                           set_op({"b", "q", "type"}, nullptr)}));
  doc_apply_change(doc,
                   change(kB, 1, 3,
                          {del_op(kTitle, {IdRange{kA, 2, 3}}),
                           mark_op(kTitle, {{kA, 1}, false}, {END_ANCHOR_ID, false}, "b", true),
                           mark_op(kTitle, {{kA, 4}, true}, {{kA, 5}, true}, "i", "x")}));
  // Waiting operations of two actors, parked out of (actor, counter) order.
  doc_apply_change(doc, change(kB, 10, 4, {ins_op(kTitle, ElementId{0x77, 1}, "w")}));
  // Counter 20 lies beyond a gap in kA's own changes and is accepted. The operation waits because
  // the element it names, 0x77:1, is not held yet, and not because of the gap.
  doc_apply_change(doc, change(kA, 20, 5, {del_op(kTitle, {IdRange{0x77, 1, 1}})}));
  ASSERT_EQ(doc.pending.size(), 2u);

  const std::string bytes = snapshot_bytes(doc);
  auto loaded = load(bytes);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  DocState& copy = *loaded;
  EXPECT_EQ(snapshot_bytes(copy), bytes);
  EXPECT_EQ(copy.vv, doc.vv);
  EXPECT_EQ(copy.max_lamport, 5);
  // The register holding null is still a register, so both entries come back.
  EXPECT_EQ(copy.registers.size(), 2u);
  EXPECT_TRUE(rich_text_eq(seq_rich_text(copy, kTitle), seq_rich_text(doc, kTitle)));
  EXPECT_EQ(text_at(copy, {"b", "q", "t"}), "a\xF0\x9F\x98\x80");
  // Two characters span three UTF-16 units: one for the letter and a surrogate pair for the emoji.
  EXPECT_EQ(seq_char_to_utf16(copy, {"b", "q", "t"}, 2), 3u);
  ASSERT_EQ(copy.pending.size(), 2u);
  // Written by actor and counter, the waiting operations come back with kA first, though kB's was
  // parked earlier. This is the one order the round trip does not keep.
  EXPECT_EQ(copy.pending[0].actor, kA);
  EXPECT_EQ(copy.pending[1].actor, kB);
  // The view is derived data and is not stored; the stale flags make sure that blocks, metadata
  // and title are worked out again after a load.
  EXPECT_FALSE(copy.view.has_value());
  EXPECT_TRUE(copy.blocks_stale && copy.meta_stale && copy.title_stale);
  EXPECT_FALSE(broken(copy).has_value());

  // The parked operations still apply once their element arrives.
  doc_apply_change(copy, change(0x77, 1, 6, {ins_op(kTitle, {}, "z")}));
  // The arrival of 0x77:1 releases both operations: the insert that hangs from it and the deletion
  // that names it.
  EXPECT_TRUE(copy.pending.empty());
  EXPECT_FALSE(broken(copy).has_value());
}

// Loading takes the runs' order by id from the checks instead of sorting again: the indexes it
// builds must equal those of the same runs loaded alone. Three actors type into two texts at
// random parents, both sides, ASCII and wider characters, with deletions; an insert parked on
// one text claims ids there, another names a text that holds nothing.
TEST(SnapshotStateTest, LoadedIndexesEqualTheRunsLoadedAlone) {
  // One actor has its top bit set, so an index sorted with signed comparison would differ from one
  // sorted by unsigned id.
  const std::array<ActorId, 3> actors{0x5, kA, 0xff00000000000001};
  const std::array<ContainerPath, 2> paths{kTitle, ContainerPath{"b", "q", "t"}};
  const std::array<const char*, 5> texts{"a", "xyz", "\xC3\xA9", "k\xF0\x9F\x98\x80", "mn"};
  test::Rng rng{41};
  DocState doc = doc_new("page");
  // The counters run per actor across both texts, so an id stands for one element in the whole
  // document.
  std::array<int64_t, 3> next{1, 1, 1};
  int64_t lamport = 0;
  std::array<std::vector<ElementId>, 2> ids;
  for (int step = 0; step < 400; ++step) {
    const size_t a = rng.below(3);
    const size_t p = rng.below(2);
    std::vector<ElementId>& held = ids[p];
    if (!held.empty() && rng.chance(20)) {
      const ElementId gone = held[rng.below(held.size())];
      doc_apply_change(doc, change(actors[a], next[a]++, ++lamport,
                                   {del_op(paths[p], {IdRange{gone.actor, gone.counter, 1}})}));
      continue;
    }
    std::optional<ElementId> parent;
    if (!held.empty() && !rng.chance(10)) parent = held[rng.below(held.size())];
    const std::string text = texts[rng.below(texts.size())];
    const Side side = rng.chance(30) ? Side::L : Side::R;
    doc_apply_change(doc,
                     change(actors[a], next[a], ++lamport, {ins_op(paths[p], parent, text, side)}));
    // Counters advance by characters, not bytes: "k" with an emoji is five bytes but two elements.
    // Counting bytes would make later inserts name parents that do not exist.
    const uint64_t n = text_len_scalars(text);
    for (uint64_t k = 0; k < n; ++k)
      held.push_back(ElementId{actors[a], next[a] + static_cast<int64_t>(k)});
    next[a] += static_cast<int64_t>(n);
  }
  // The parent belongs to an actor that sends nothing in this test, so both inserts stay parked
  // until the snapshot is written.
  doc_apply_change(doc, change(0x6, 1, ++lamport, {ins_op(paths[0], ElementId{0x77, 1}, "w")}));
  doc_apply_change(doc,
                   change(0x6, 2, ++lamport, {ins_op({"b", "r", "t"}, ElementId{0x77, 2}, "v")}));
  ASSERT_EQ(doc.pending.size(), 2u);

  const std::string bytes = snapshot_bytes(doc);
  auto loaded = load(bytes);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(snapshot_bytes(*loaded), bytes);
  EXPECT_FALSE(broken(*loaded).has_value()) << *broken(*loaded);
  for (const ContainerPath& path : paths) {
    SCOPED_TRACE(path_text(path));
    // The reference is built from the original document's runs without the snapshot loader, so it
    // cannot share a mistake in the order the loader passes on.
    FugueSequence alone = fugue_new();
    fugue_from_runs(alone, fugue_to_runs(doc.sequences.at(path)));
    const FugueSequence& got = loaded->sequences.at(path);
    // Guards the comparison: with a single actor in the text, a wrong order between actors could
    // not show.
    EXPECT_GT(got.by_actor.size(), 1u);
    EXPECT_EQ(got.by_actor, alone.by_actor);
    EXPECT_EQ(got.with_right_children, alone.with_right_children);
    EXPECT_EQ(got.root_right, alone.root_right);
    EXPECT_EQ(got.root_left, alone.root_left);
    EXPECT_EQ(text_at(*loaded, path), text_at(doc, path));
  }
}

// The load of a changed snapshot against the rule's verdict: the named refusal when one is
// expected, else a sound document that writes the same snapshot, or the order refusal.
void expect_layout_verdict(const DocSnapshot& snap, const std::string& expected) {
  auto loaded = doc_from_snapshot(snap);
  if (!expected.empty()) {
    ASSERT_FALSE(loaded.has_value());
    // The exact text matters: a refusal for a different reason means that another check ran first
    // or that the named one missed the change.
    EXPECT_EQ(loaded.error(), expected);
  } else if (loaded) {
    // A layout that loads must be written back as it was listed. This catches a loader that
    // quietly puts runs in another place instead of refusing them.
    EXPECT_EQ(snapshot_to_json_bytes(doc_to_snapshot(*loaded)), snapshot_to_json_bytes(snap));
    EXPECT_FALSE(broken(*loaded).has_value());
  } else {
    EXPECT_EQ(loaded.error(), "tramos fuera de orden");
  }
}

// The layout check finds each run's parent near the run and each element's children by their
// parent run: on runs of random edits with one change each (two runs swapped, a parent moved to
// an id held or not), its verdict must be the one the rule gives. Swapped runs are never a
// document order; a parent no run holds is unknown; any other layout loads only as listed.
TEST(SnapshotStateTest, LayoutCheckOnChangedRuns) {
  const std::array<ActorId, 2> actors{0x5, kA};
  test::Rng rng{28};
  for (int round = 0; round < 40; ++round) {
    DocState doc = doc_new("page");
    std::array<int64_t, 2> next{1, 1};
    int64_t lamport = 0;
    std::vector<ElementId> held;
    for (int step = 0; step < 120; ++step) {
      const size_t a = rng.below(2);
      if (!held.empty() && rng.chance(15)) {
        const ElementId gone = held[rng.below(held.size())];
        doc_apply_change(doc, change(actors[a], next[a]++, ++lamport,
                                     {del_op(kTitle, {IdRange{gone.actor, gone.counter, 1}})}));
        continue;
      }
      std::optional<ElementId> parent;
      // One insert in twenty goes to the root even when there are elements, so the root gets
      // several children whose order has to be checked too.
      if (!held.empty() && !rng.chance(5)) parent = held[rng.below(held.size())];
      const Side side = rng.chance(30) ? Side::L : Side::R;
      const std::string text = rng.chance(50) ? "ab" : "c";
      doc_apply_change(doc,
                       change(actors[a], next[a], ++lamport, {ins_op(kTitle, parent, text, side)}));
      for (size_t k = 0; k < text.size(); ++k) {
        held.push_back(ElementId{actors[a], next[a] + static_cast<int64_t>(k)});
      }
      next[a] += static_cast<int64_t>(text.size());
    }
    const DocSnapshot good = doc_to_snapshot(doc);
    ASSERT_EQ(good.sequences.size(), 1u);
    const std::vector<SeqRun>& runs = good.sequences[0].second;
    // Random typing can join into very few runs, which leaves too little to change; such rounds
    // are skipped.
    if (runs.size() < 3) continue;
    for (int trial = 0; trial < 20; ++trial) {
      DocSnapshot snap = good;
      std::vector<SeqRun>& changed = snap.sequences[0].second;
      std::string expected;  // empty: loads exactly as listed, or is out of order
      if (rng.chance(40)) {
        const size_t i = rng.below(changed.size());
        // Draws from one index fewer and steps over i, so that j differs from i with equal chances
        // for the others. With five runs and i = 2, the draws 0, 1, 2, 3 give 0, 1, 3, 4. An equal
        // j would change nothing and the expected refusal would be wrong.
        size_t j = rng.below(changed.size() - 1);
        if (j >= i) ++j;
        std::swap(changed[i], changed[j]);
        expected = "tramos fuera de orden";
      } else {
        const size_t i = rng.below(changed.size());
        // The range goes a little past the highest counter used, so the draw gives held ids as
        // well as ids that no run contains.
        const ElementId moved{actors[rng.below(2)],
                              1 + static_cast<int64_t>(rng.below(
                                      static_cast<uint64_t>(std::max(next[0], next[1]) + 2)))};
        changed[i].parent = moved;
        // Searches the untouched list, which is right since changing a parent moves no ids. The
        // length is counted from the text, and the text can be read without a check because this
        // test inserts no embeds.
        const bool is_held = std::any_of(runs.begin(), runs.end(), [&](const SeqRun& r) {
          return r.actor == moved.actor && r.counter <= moved.counter &&
                 moved.counter < r.counter + static_cast<int64_t>(text_len_scalars(*r.text));
        });
        if (!is_held) expected = "padre desconocido";
      }
      SCOPED_TRACE(testing::Message() << "round " << round << " trial " << trial);
      expect_layout_verdict(snap, expected);
    }
  }
}

// One actor's long run lists (past the size where the check sorts the runs' counters by their
// digits): typed at random places with deletions, then changed once, the verdict is the rule's.
// Two runs given one counter overlap; swapped runs are out of order; a parent no run holds is
// unknown; any other change loads as listed or is out of order.
TEST(SnapshotStateTest, OneActorsLongRunListsAreCheckedByTheRule) {
  test::Rng rng{64};
  // Counts the rounds that reached the changed-list trials, so that the final check can tell a
  // passing test from one that skipped nearly everything.
  int long_lists = 0;
  for (int round = 0; round < 30; ++round) {
    DocState doc = doc_new("page");
    int64_t next = 1;
    int64_t lamport = 0;
    std::vector<ElementId> held;
    const int steps = 100 + static_cast<int>(rng.below(400));
    for (int step = 0; step < steps; ++step) {
      if (!held.empty() && rng.chance(10)) {
        const ElementId gone = held[rng.below(held.size())];
        doc_apply_change(doc, change(kA, next++, ++lamport,
                                     {del_op(kTitle, {IdRange{gone.actor, gone.counter, 1}})}));
        continue;
      }
      std::optional<ElementId> parent;
      if (!held.empty() && !rng.chance(3)) parent = held[rng.below(held.size())];
      const Side side = rng.chance(30) ? Side::L : Side::R;
      const std::string text = rng.chance(50) ? "ab" : (rng.chance(50) ? "c" : "\xF0\x9F\x98\x80");
      doc_apply_change(doc, change(kA, next, ++lamport, {ins_op(kTitle, parent, text, side)}));
      const int64_t n = static_cast<int64_t>(text_len_scalars(text));
      for (int64_t k = 0; k < n; ++k) held.push_back(ElementId{kA, next + k});
      next += n;
    }
    const DocSnapshot good = doc_to_snapshot(doc);
    ASSERT_EQ(good.sequences.size(), 1u);
    const std::vector<SeqRun>& runs = good.sequences[0].second;
    // Shorter lists do not reach the size this test is about and are left to the two-actor test
    // above.
    if (runs.size() < 64) continue;
    ++long_lists;
    {
      // The unchanged list must load first; otherwise a refusal in the trials below could not be
      // blamed on the change.
      auto loaded = doc_from_snapshot(good);
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(snapshot_bytes(*loaded), snapshot_bytes(doc));
    }
    for (int trial = 0; trial < 20; ++trial) {
      DocSnapshot snap = good;
      std::vector<SeqRun>& changed = snap.sequences[0].second;
      std::string expected;  // empty: loads exactly as listed, or is out of order
      const size_t i = rng.below(changed.size());
      size_t j = rng.below(changed.size() - 1);
      if (j >= i) ++j;
      const uint64_t roll = rng.below(3);
      if (roll == 0) {
        changed[i].counter = changed[j].counter;
        // The counter check against the version vector comes before the overlap check. If the
        // vector says 300 and a two-character run is given the counter 300, its last id is 301 and
        // the expected refusal is the first text; with the counter 200 it ends at 201 and the
        // overlap is reported.
        const int64_t last =
            changed[i].counter + static_cast<int64_t>(text_len_scalars(*changed[i].text)) - 1;
        expected = last > snap.vv.get(kA) ? "contador por encima de vv" : "tramos solapados";
      } else if (roll == 1) {
        std::swap(changed[i], changed[j]);
        expected = "tramos fuera de orden";
      } else {
        // May draw an id in the run itself or in one listed later. Such a parent is held, so the
        // verdict is left open between loading as listed and being out of order.
        const ElementId moved{kA, 1 + static_cast<int64_t>(rng.below(
                                          static_cast<uint64_t>(next + 2)))};
        changed[i].parent = moved;
        const bool is_held = std::any_of(runs.begin(), runs.end(), [&](const SeqRun& r) {
          return r.counter <= moved.counter &&
                 moved.counter < r.counter + static_cast<int64_t>(text_len_scalars(*r.text));
        });
        if (!is_held) expected = "padre desconocido";
      }
      SCOPED_TRACE(testing::Message() << "round " << round << " trial " << trial);
      expect_layout_verdict(snap, expected);
    }
  }
  EXPECT_GT(long_lists, 15);
}

TEST(SnapshotStateTest, MarkWithoutSequenceComesBackPending) {
  // The marks name a sequence that has no entry, so there is nothing to attach them to. Loading
  // must keep them as waiting operations instead of dropping or refusing them.
  const std::string bytes = with(
      R"("reg":[],"seq":{},"mk":{"[\"title\"]":[[["000000000000000a:1","b"],["000000000000000a:2","a"],"bold",true,7,"000000000000000b",3]]})");
  auto doc = load(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->pending.size(), 1u);
  const PendingOp& p = doc->pending[0];
  // The waiting operation carries the mark's own stamp, so it later competes with other marks as
  // it would have in the original document.
  EXPECT_EQ(p.actor, kB);
  EXPECT_EQ(p.counter, 3);
  EXPECT_EQ(p.lamport, 7);
  EXPECT_EQ(json_to_vec(JsonValue(encode_op(p.op))),
            R"({"o":"mark","s":["title"],"st":["000000000000000a:1","b"],)"
            R"("en":["000000000000000a:2","a"],"k":"bold","v":true})");
  // Once the sequence and the elements exist, the mark takes effect.
  doc_apply_change(*doc, change(kA, 1, 8, {ins_op(kTitle, {}, "abc")}));
  EXPECT_TRUE(doc->pending.empty());
  // The mark runs from before element 1 to after element 2, so "ab" is bold and "c" stays plain.
  RichText want{RichSegment::run("ab", MarkAttrs{{"bold", JsonValue(true)}}),
                RichSegment::run("c")};
  EXPECT_TRUE(rich_text_eq(seq_rich_text(*doc, kTitle), want));
}

TEST(SnapshotStateTest, RegisterListedTwiceKeepsTheLaterEntry) {
  // The second entry has the lower lamport, 0 against 1, and still wins: loading takes registers
  // as listed and does not compare stamps between entries of one snapshot.
  auto doc = load(with(
      R"("reg":[[["m","x"],1,1,"000000000000000a",1],[["m","x"],2,0,"000000000000000a",2]],"seq":{"[\"b\",\"x\",\"t\"]":[]})"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(reg_get(*doc, {"m", "x"})->as_i64(), 2);
  EXPECT_TRUE(doc->sequences.empty());  // an empty run list creates nothing
}

// A loaded snapshot must survive every later use: edits at both ends, deletion, a mark over
// everything, rendering and writing again.
void exercise(DocState& doc) {
  const ActorId me = 0x5eed;
  std::vector<DocOp> ops;
  // The operations are collected before any is applied, because applying them changes the
  // sequences being walked. The positions therefore refer to the state as loaded.
  for (auto& [path, seq] : doc.sequences) {
    const InsertOrigin front = fugue_anchor_at(seq, 0);
    const InsertOrigin back = fugue_anchor_at(seq, seq.visible_len);
    ops.push_back(ins_op(path, front.parent, "<", front.side));
    ops.push_back(ins_op(path, back.parent, ">", back.side));
    // A sequence may hold nothing but deleted elements; there is no first visible id to delete or
    // mark then.
    if (seq.visible_len > 0) {
      const ElementId first = fugue_id_at(seq, 0);
      ops.push_back(del_op(path, {IdRange{first.actor, first.counter, first.counter}}));
      ops.push_back(mark_op(path, {first, false}, {END_ANCHOR_ID, false}, "b", true));
    }
  }
  ops.push_back(set_op({"m", "icon"}, "e"));
  // A loaded lamport can already be the largest value, and adding one to it would overflow a
  // signed integer, which is undefined. It stays at the maximum instead.
  const int64_t lamport = doc.max_lamport < INT64_MAX ? doc.max_lamport + 1 : INT64_MAX;
  // Each op goes alone so that the next one sees it, as the editor does.
  for (DocOp& op : ops) {
    doc_apply_change(doc, change(me, doc.vv.get(me) + 1, lamport, {std::move(op)}));
  }
  // Rendering comes before the soundness check, so whatever it works out and keeps in the state is
  // checked too.
  for (auto& [path, seq] : doc.sequences) (void)seq_rich_text(doc, path);
  ASSERT_FALSE(broken(doc).has_value()) << *broken(doc);
  const std::string bytes = snapshot_bytes(doc);
  auto again = load(bytes);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(snapshot_bytes(*again), bytes);
}

TEST(SnapshotStateTest, OutsideSnapshotsAreCheckedBeforeLoading) {
  // These hold the actors as quoted JSON texts. Their order, two below A below B, decides the
  // sibling cases: in a run "ab" of A the b is a right child of a, with id A:2. A child of a by
  // two sorts before it and must split the run, giving "axb"; one by B sorts after it and gives
  // "abx".
  const std::string A = "\"000000000000000a\"", B = "\"000000000000000b\"",
                    two = "\"0000000000000002\"";
  auto snap = [](std::string vv, std::string seq, std::string extra = "") {
    return R"({"f":1,"doc":"d","vv":{)" + vv + R"(},"l":3,"reg":[],"seq":{)" + seq + "}" + extra +
           "}";
  };
  // A bound of 100 for the three actors keeps the version vector out of the way in cases that are
  // about something else.
  const std::string vv = A + ":100," + B + ":100," + two + ":100";
  auto title = [&](std::string runs) { return snap(vv, R"("[\"title\"]":[)" + runs + "]"); };
  // Writes length 1 whatever the text holds. Loading counts the characters, so the cases with "ab"
  // still stand for two elements.
  auto run = [](std::string actor, std::string counter, std::string parent, std::string side,
                std::string text) {
    return "[" + actor + "," + counter + ",1," + parent + "," + side + "," + text + ",\"\"]";
  };
  const std::string root = "null,0";
  // Builds a waiting insert to the right of the given parent. Such inserts claim their ids in the
  // text they name, so overlapping a run or another waiting insert there is refused, while the
  // same ids in another text are accepted.
  auto pend_ins = [](std::string actor, std::string counter, std::string parent, std::string text,
                     std::string path = R"(["title"])") {
    return "[" + actor + "," + counter + ",1,{\"o\":\"ins\",\"s\":" + path + ",\"pa\":" + parent +
           ",\"sd\":\"R\",\"x\":" + text + "}]";
  };
  const std::string a1 = "\"000000000000000a:1\"";
  // The error is compared without a "decode: " prefix, so each refusal here comes from the loading
  // checks. The counter cases sit around the limit: 9223372036854775806 is the last one a run may
  // hold, and the next is reserved for the end anchor.
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // none: loads
    // The visible title expected after a successful load, before the document is put to use.
    const char* text = nullptr;
  } cases[] = {
      {"runs sharing ids",
       title(run(A, "1", root, "\"R\"", "\"ab\"") + "," + run(A, "2", root, "\"R\"", "\"x\"")),
       "tramos solapados"},
      {"runs with one first id",
       title(run(A, "1", root, "\"R\"", "\"a\"") + "," + run(A, "1", root, "\"R\"", "\"b\"")),
       "tramos solapados"},
      {"the same ids in two sequences",
       snap(vv, R"("[\"title\"]":[)" + run(A, "1", root, "\"R\"", "\"ab\"") +
                    R"(],"[\"b\",\"x\",\"t\"]":[)" + run(A, "1", root, "\"R\"", "\"cd\"") + "]"),
       nullptr, "ab"},
      {"parent not held", title(run(A, "1", B + ",1", "\"R\"", "\"a\"")), "padre desconocido"},
      {"parent counter unreadable",
       title(run(B, "1", root, "\"R\"", "\"b\"") + "," +
             run(A, "1", B + ",\"x\"", "\"R\"", "\"a\"")),
       "padre desconocido"},
      {"parent past its run",
       title(run(A, "1", root, "\"R\"", "\"ab\"") + "," + run(B, "1", A + ",3", "\"R\"", "\"x\"")),
       "padre desconocido"},
      {"parent in a pending insert",
       snap(vv,
            R"("[\"title\"]":[)" + run(A, "1", root, "\"R\"", "\"a\"") + "," +
                run(B, "1", A + ",5", "\"R\"", "\"x\"") + "]",
            ",\"pend\":[" + pend_ins(A, "5", a1, "\"q\"") + "]"),
       "padre desconocido"},
      {"own parent", title(run(A, "1", A + ",2", "\"R\"", "\"ab\"")), "tramos fuera de orden"},
      {"cycle of parents",
       title(run(A, "1", B + ",1", "\"R\"", "\"a\"") + "," +
             run(B, "1", A + ",1", "\"R\"", "\"b\"")),
       "tramos fuera de orden"},
      {"root siblings out of id order",
       title(run(B, "1", root, "\"R\"", "\"b\"") + "," + run(A, "1", root, "\"R\"", "\"a\"")),
       "tramos fuera de orden"},
      {"L child after its parent",
       title(run(A, "1", root, "\"R\"", "\"a\"") + "," + run(B, "1", A + ",1", "\"L\"", "\"x\"")),
       "tramos fuera de orden"},
      {"L child before its parent",
       title(run(B, "1", A + ",1", "\"L\"", "\"x\"") + "," + run(A, "1", root, "\"R\"", "\"a\"")),
       nullptr, "xa"},
      {"child after the implicit sibling it precedes",
       title(run(A, "1", root, "\"R\"", "\"ab\"") + "," +
             run(two, "1", A + ",1", "\"R\"", "\"x\"")),
       "tramos fuera de orden"},
      {"child before the implicit sibling it precedes",
       title(run(A, "1", root, "\"R\"", "\"a\"") + "," + run(two, "1", A + ",1", "\"R\"", "\"x\"") +
             "," + run(A, "2", A + ",1", "\"R\"", "\"b\"")),
       nullptr, "axb"},
      {"child after the implicit sibling it follows",
       title(run(A, "1", root, "\"R\"", "\"ab\"") + "," + run(B, "1", A + ",1", "\"R\"", "\"x\"")),
       nullptr, "abx"},
      {"counter 0", title(run(A, "0", root, "\"R\"", "\"a\"")), "contador no válido"},
      {"negative counter", title(run(A, "-5", root, "\"R\"", "\"a\"")), "contador no válido"},
      {"counter of the end anchor",
       snap(A + ":9223372036854775807",
            R"("[\"title\"]":[)" + run(A, "9223372036854775807", root, "\"R\"", "\"a\"") + "]"),
       "contador no válido"},
      {"run overflowing",
       snap(A + ":9223372036854775807",
            R"("[\"title\"]":[)" + run(A, "9223372036854775806", root, "\"R\"", "\"ab\"") + "]"),
       "contador no válido"},
      {"run at the last counter",
       snap(A + ":9223372036854775807",
            R"("[\"title\"]":[)" + run(A, "9223372036854775806", root, "\"R\"", "\"a\"") + "]"),
       nullptr, "a"},
      {"run beyond the version vector",
       snap(A + ":1", R"("[\"title\"]":[)" + run(A, "1", root, "\"R\"", "\"ab\"") + "]"),
       "contador por encima de vv"},
      {"empty run", title(run(A, "1", root, "\"R\"", "\"\"")), "tramo vacío"},
      {"len not matching the text", title(R"(["000000000000000a",1,5,null,0,"R","ab",""])"),
       nullptr, "ab"},
      {"sequence path listed twice",
       snap(vv, R"("[\"title\"]":[)" + run(A, "1", root, "\"R\"", "\"a\"") +
                    R"(],"[ \"title\"]":[)" + run(B, "1", root, "\"R\"", "\"b\"") + "]"),
       "ruta repetida"},
      {"path listed twice through its number segment",
       snap(vv, R"("[\"b\",7,\"t\"]":[],"[\"b\",\"7\",\"t\"]":[])"), "ruta repetida"},
      {"mark path listed twice", snap(vv, "", R"(,"mk":{"[\"title\"]":[],"[\"title\" ]":[]})"),
       "ruta repetida"},
      {"mark on an element not held",
       snap(
           vv, R"("[\"title\"]":[)" + run(A, "1", root, "\"R\"", "\"a\"") + "]",
           R"(,"mk":{"[\"title\"]":[[["000000000000000a:9","b"],["000000000000000a:1","a"],"b",true,1,"000000000000000b",1]]})"),
       nullptr, "a"},
      {"mark stamped with counter 0 on an element not held",
       snap(
           vv, R"("[\"title\"]":[)" + run(A, "1", root, "\"R\"", "\"a\"") + "]",
           R"(,"mk":{"[\"title\"]":[[["000000000000001a:1","b"],["000000000000000a:1","a"],"b",true,1,"000000000000000b",0]]})"),
       nullptr, "a"},
      {"pending insert sharing ids with a run",
       snap(vv, R"("[\"title\"]":[)" + run(A, "1", root, "\"R\"", "\"abc\"") + "]",
            ",\"pend\":[" + pend_ins(A, "3", a1, "\"zz\"") + "]"),
       "tramos solapados"},
      {"pending inserts sharing ids",
       snap(vv, "",
            ",\"pend\":[" + pend_ins(A, "3", a1, "\"zz\"") + "," + pend_ins(A, "4", a1, "\"y\"") +
                "]"),
       "tramos solapados"},
      {"pending insert with the ids of another sequence's run",
       snap(vv, R"("[\"title\"]":[)" + run(A, "1", root, "\"R\"", "\"abc\"") + "]",
            ",\"pend\":[" +
                pend_ins(A, "2", "\"0000000000000009:1\"", "\"zz\"", R"(["b","x","t"])") + "]"),
       nullptr, "abc"},
      {"pending insert beyond the version vector",
       snap(A + ":3", "", ",\"pend\":[" + pend_ins(A, "3", a1, "\"zz\"") + "]"),
       "contador por encima de vv"},
      {"pending insert overflowing",
       snap(A + ":9223372036854775807", "",
            ",\"pend\":[" + pend_ins(A, "9223372036854775807", a1, "\"zz\"") + "]"),
       "contador no válido"},
      {"pending insert with counter 0",
       snap(vv, "", ",\"pend\":[" + pend_ins(A, "0", a1, "\"zz\"") + "]"), "contador no válido"},
      {"pending mark with counter 0",
       snap(
           vv, "",
           R"(,"pend":[["000000000000000a",0,1,{"o":"mark","s":["title"],"st":["000000000000000a:9","b"],"en":["000000000000000a:9","a"],"k":"b"}]])"),
       nullptr, ""},
      {"pending insert of an empty text",
       snap(vv, "", ",\"pend\":[" + pend_ins(A, "1", a1, "\"\"") + "]"), nullptr, ""},
  };
  for (const Case& c : cases) {
    auto doc = load(c.json);
    if (c.error != nullptr) {
      ASSERT_FALSE(doc.has_value()) << c.name;
      EXPECT_EQ(doc.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error();
    EXPECT_EQ(text_at(*doc, kTitle), c.text) << c.name;
    EXPECT_FALSE(broken(*doc).has_value()) << c.name << ": " << broken(*doc).value_or("");
    // Loading is half of the promise: an accepted document must also take edits and go through
    // another round trip.
    exercise(*doc);
  }
}

TEST(SnapshotStateTest, InMemorySnapshotsWithBrokenRunsAreRefused) {
  // Builds a snapshot in memory, past the JSON reader, to reach states that the reader's own
  // checks would keep out. The run's length is left unset, as loading goes by the text.
  auto base = [] {
    DocSnapshot s;
    s.vv.set(kA, 10);
    SeqRun r;
    r.actor = kA;
    r.counter = 1;
    r.text = "ab";
    s.sequences.push_back({kTitle, {r}});
    return s;
  };
  // The untouched base has to load, so each refusal below is due to its single change.
  ASSERT_TRUE(doc_from_snapshot(base()).has_value());
  DocSnapshot both = base();
  both.sequences[0].second[0].embed = JsonObject{};
  DocSnapshot neither = base();
  neither.sequences[0].second[0].text.reset();
  DocSnapshot bad_utf8 = base();
  // 0xC3 opens a two-byte character whose second byte is missing, so the text is cut in the middle
  // of a character.
  bad_utf8.sequences[0].second[0].text = "a\xC3";
  DocSnapshot bad_pending = base();
  // The waiting insert names another path and free ids, so nothing but its text can cause the
  // refusal.
  bad_pending.pending.push_back(PendingOp{ins_op({"b", "x", "t"}, {}, "\xFF"), kA, 5, 1});
  struct Case {
    const char* name;
    const DocSnapshot& snap;
    const char* error;
  } cases[] = {{"text and embed", both, "tramo sin contenido"},
               {"neither text nor embed", neither, "tramo sin contenido"},
               {"invalid UTF-8 in a run", bad_utf8, "texto no válido"},
               {"invalid UTF-8 in a pending insert", bad_pending, "texto no válido"}};
  for (const Case& c : cases) {
    auto doc = doc_from_snapshot(c.snap);
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_EQ(doc.error(), c.error) << c.name;
  }
}

// ---- Convergence --------------------------------------------------------------------------

TEST(SnapshotConvergenceTest, ThreeConcurrentChangesInEveryOrder) {
  // The ids are chosen so that the right children of "a" interleave: 2:1 comes before the typed
  // "b" at 5:2, and 9:1 after it. The base run must therefore split around kLow's text.
  constexpr ActorId kBase = 5, kLow = 2, kHigh = 9, kDel = 7;
  DocChange base = change(kBase, 1, 1, {ins_op(kTitle, {}, "ab")});
  // kDel removes the "b" as well as "yz", which it may name before kLow's insert has arrived. In
  // those orders part of the deletion must wait. The result is "a", "x" and "uv", with the mask
  // "Bg==" (bits 1 and 2) on "xyz".
  std::vector<DocChange> concurrent = {
      change(kLow, 1, 2, {ins_op(kTitle, ElementId{kBase, 1}, "xyz")}),
      change(kHigh, 1, 2, {ins_op(kTitle, ElementId{kBase, 1}, "uv")}),
      change(kDel, 1, 2, {del_op(kTitle, {IdRange{kBase, 2, 2}, IdRange{kLow, 2, 3}})}),
  };
  const std::string want =
      R"({"f":1,"doc":"d","vv":{"0000000000000002":3,"0000000000000005":2,)"
      R"("0000000000000007":1,"0000000000000009":2},"l":2,"reg":[],"seq":{"[\"title\"]":[)"
      R"(["0000000000000005",1,1,null,0,"R","a",""],)"
      R"(["0000000000000002",1,3,"0000000000000005",1,"R","xyz","Bg=="],)"
      R"(["0000000000000005",2,1,"0000000000000005",1,"R","b","AQ=="],)"
      R"(["0000000000000009",1,2,"0000000000000005",1,"R","uv",""]]},"mk":{},"pend":[]})";
  // Starts in ascending order because next_permutation ends the loop after the last permutation;
  // from another start some orders would be skipped.
  std::array<size_t, 3> order = {0, 1, 2};
  int orders = 0;
  do {
    DocState doc = doc_new("d");
    doc_apply_change(doc, base);
    for (size_t i : order) {
      // Every change travels as its JSON.
      const DocChange& c = concurrent[i];
      // The actor and the first counter travel beside the JSON, so the decoder needs them as
      // arguments.
      auto decoded = change_from_json_bytes(change_to_json_bytes(c), c.actor, c.ctr);
      ASSERT_TRUE(decoded.has_value());
      doc_apply_change(doc, *decoded);
      ASSERT_FALSE(broken(doc).has_value()) << *broken(doc);
    }
    EXPECT_EQ(text_at(doc, kTitle), "axuv");
    EXPECT_EQ(snapshot_bytes(doc), want) << order[0] << order[1] << order[2];
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  // Three changes have six orders; the count shows that the loop saw them all.
  EXPECT_EQ(orders, 6);
}

// Random edits of 3 or 4 actors, each on its own replica, exchanged as change JSON in random
// orders (causal, or any order that keeps each actor's own changes in sequence, since a change
// beyond a gap raises the version vector over it), with duplicates. Every replica must end with
// the same snapshot bytes.
class Fleet {
 public:
  // Actors are spaced 0x100 apart and shifted by the seed, so they stay distinct: with seed 8 the
  // second peer is 0x201. A peer's cursors count how many changes of each log it has taken in
  // order.
  Fleet(uint64_t seed, size_t peers, bool causal) : rng_(seed), causal_(causal) {
    for (size_t i = 0; i < peers; ++i) {
      peers_.push_back(Peer{static_cast<ActorId>(0x100 * (i + 1) + (seed % 7)), doc_new("doc"),
                            std::vector<size_t>(peers, 0)});
      log_.emplace_back();
    }
  }

  // One random action on one peer: an edit in 45 of 100 draws, a delivery in 50 and a reload in 5.
  // A failed assertion here ends this method alone, so callers that must stop have to ask for
  // fatal failures themselves.
  void step(int t) {
    const size_t who = rng_() % peers_.size();
    const uint64_t roll = rng_() % 100;
    if (roll < 45) {
      edit(who, t);
    } else if (roll < 95) {
      deliver(who);
      // Reloading while operations wait checks that a snapshot keeps them, and loads again.
      if (!peers_[who].doc.pending.empty() && rng_() % 3 == 0) reload(who);
    } else {
      reload(who);
    }
    ASSERT_FALSE(broken(peers_[who].doc).has_value()) << *broken(peers_[who].doc);
  }

  // Delivers whatever is left, log by log and without looking at dependencies, even in a causal
  // fleet. Editing does not move a peer's cursor into its own log, so each peer also receives its
  // own changes again here, as duplicates that must have no effect.
  void finish() {
    for (size_t who = 0; who < peers_.size(); ++who) {
      for (size_t from = 0; from < peers_.size(); ++from) {
        while (peers_[who].cursor[from] < log_[from].size()) {
          apply(who, log_[from][peers_[who].cursor[from]++]);
        }
      }
    }
  }

  size_t size() const { return peers_.size(); }
  DocState& doc(size_t i) { return peers_[i].doc; }
  size_t changes() const {
    size_t n = 0;
    for (const auto& l : log_) n += l.size();
    return n;
  }

 private:
  struct Sent {
    std::string bytes;
    ActorId actor;
    int64_t ctr;
    // The author's version vector from before the change: what a receiver must hold for causal
    // delivery.
    VersionVector deps;
  };
  struct Peer {
    ActorId actor;
    DocState doc;
    std::vector<size_t> cursor;  // next change of each peer to deliver
  };

  static const std::vector<ContainerPath>& seq_paths() {
    static const std::vector<ContainerPath> paths = {
        {"title"}, {"b", "x", "t"}, {"b", "r", "cell", "c"}};
    return paths;
  }

  std::string random_text() {
    static const char* const chars[] = {"a", "b", "c", "\xC3\xA9", "\xF0\x9F\x98\x80", "\n"};
    std::string s;
    for (uint64_t n = 1 + rng_() % 4; n > 0; --n) s += chars[rng_() % 6];
    return s;
  }

  // Proposes one operation against the peer's current state without applying it. Deletions and
  // marks need a visible element, so an empty or absent text gives no operation and the caller
  // moves on.
  std::optional<DocOp> random_op(DocState& doc) {
    const ContainerPath& path = seq_paths()[rng_() % seq_paths().size()];
    auto it = doc.sequences.find(path);
    FugueSequence* seq = it == doc.sequences.end() ? nullptr : &it->second;
    const uint64_t visible = seq ? seq->visible_len : 0;
    const uint64_t roll = rng_() % 10;
    if (roll < 5) {
      // A text without a sequence has no positions to ask for; the default origin then starts it
      // at the root.
      const InsertOrigin origin =
          seq ? fugue_anchor_at(*seq, rng_() % (visible + 1)) : InsertOrigin{};
      if (rng_() % 8 == 0) {
        JsonObject embed;
        embed.insert("n", static_cast<uint64_t>(rng_() % 100));
        return DocOp{OpIns{path, origin.parent, origin.side, std::nullopt, std::move(embed)}};
      }
      return ins_op(path, origin.parent, random_text(), origin.side);
    }
    if (roll < 7) {
      if (visible == 0) return std::nullopt;
      const uint64_t from = rng_() % visible;
      // Takes one to three characters without passing the end. With five visible and a start at 4,
      // the minimum is 1 and the length can only be 1; since the start is below the visible count,
      // the modulus is at least 1.
      const uint64_t len = 1 + rng_() % std::min<uint64_t>(3, visible - from);
      std::vector<ElementId> ids = fugue_ids_in_range(*seq, from, from + len);
      return del_op(path, ids_to_ranges(ids));
    }
    if (roll < 8) {
      static const ContainerPath regs[] = {{"m", "icon"}, {"b", "x", "type"}, {"zz"}};
      JsonValue value =
          rng_() % 4 == 0 ? JsonValue() : JsonValue(static_cast<uint64_t>(rng_() % 9));
      return set_op(regs[rng_() % 3], std::move(value));
    }
    if (visible == 0) return std::nullopt;
    const uint64_t s = rng_() % visible;
    // The end lies between s + 1 and the visible length, so the range holds at least one
    // character. With five visible and s = 3 it is 4 or 5.
    const uint64_t e = s + 1 + rng_() % (visible - s);
    // The start sits before its character and the end after the last one covered; one mark in
    // three runs to the end anchor instead, so it also covers text added at the end later.
    const MarkAnchor start{fugue_id_at(*seq, s), false};
    const MarkAnchor end = rng_() % 3 == 0 ? MarkAnchor{END_ANCHOR_ID, false}
                                           : MarkAnchor{fugue_id_at(*seq, e - 1), true};
    static const char* const keys[] = {"b", "i"};
    JsonValue value = rng_() % 3 == 0 ? JsonValue() : JsonValue("v" + std::to_string(rng_() % 3));
    return mark_op(path, start, end, keys[rng_() % 2], std::move(value));
  }

  void edit(size_t who, int t) {
    Peer& p = peers_[who];
    // The change that will be sent begins at the peer's next counter. The local operations below
    // take the counters that follow one another from there, so receivers that integrate the whole
    // change arrive at the same ids.
    DocChange total = change(p.actor, p.doc.vv.get(p.actor) + 1, p.doc.max_lamport + 1, {});
    total.time = t;
    // Copied before the first operation is applied; a later copy would include the change itself
    // and no receiver could satisfy it.
    VersionVector deps = p.doc.vv;
    for (uint64_t n = 1 + rng_() % 3; n > 0; --n) {
      std::optional<DocOp> op = random_op(p.doc);
      if (!op) continue;
      // Each op is integrated at once so that the next one sees it, as the editor does.
      const size_t parked = p.doc.pending.size();
      // The operations share the lamport of the whole change. Taking a new one for each would give
      // stamps here that the receivers do not see.
      doc_apply_change(p.doc, change(p.actor, p.doc.vv.get(p.actor) + 1, total.lamport, {*op}));
      ASSERT_LE(p.doc.pending.size(), parked);  // a local op never waits
      total.ops.push_back(std::move(*op));
    }
    // The draws may all have given nothing, and an empty change is not logged.
    if (total.ops.empty()) return;
    log_[who].push_back(Sent{change_to_json_bytes(total), total.actor, total.ctr, std::move(deps)});
  }

  void deliver(size_t who) {
    Peer& p = peers_[who];
    const size_t from = rng_() % peers_.size();
    if (from == who) return;
    size_t& next = p.cursor[from];
    // Picks among the changes already delivered, so the cursor stays where it is.
    if (next > 0 && rng_() % 8 == 0) {
      apply(who, log_[from][rng_() % next]);  // a duplicate
      return;
    }
    if (next >= log_[from].size()) return;
    const Sent& sent = log_[from][next];
    // If the receiver lacks something the author had seen, the change is left for a later attempt
    // without moving the cursor. In the other mode it goes in at once and its operations may have
    // to wait inside the document.
    if (causal_) {
      for (const auto& [actor, counter] : sent.deps.entries()) {
        if (p.doc.vv.get(actor) < counter) return;
      }
    }
    ++next;
    apply(who, sent);
  }

  void apply(size_t who, const Sent& sent) {
    auto decoded = change_from_json_bytes(sent.bytes, sent.actor, sent.ctr);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    doc_apply_change(peers_[who].doc, *decoded);
  }

  // Replaces the live state by its own snapshot read back. Later steps then run on the loaded
  // state, so an index restored wrongly shows up as a divergence even if the bytes matched here.
  void reload(size_t who) {
    DocState& doc = peers_[who].doc;
    const std::string bytes = snapshot_bytes(doc);
    auto loaded = load(bytes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error() << "\n" << bytes;
    doc = std::move(*loaded);
    EXPECT_EQ(snapshot_bytes(doc), bytes);
  }

  std::mt19937_64 rng_;
  bool causal_;
  std::vector<Peer> peers_;
  std::vector<std::vector<Sent>> log_;
};

TEST(SnapshotConvergenceTest, RandomEditsConvergeInAnyDeliveryOrder) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    for (bool causal : {true, false}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (causal ? " causal" : " any order"));
      // Alternates between three and four peers, and runs each seed in both delivery modes.
      Fleet fleet(seed, 3 + seed % 2, causal);
      for (int t = 0; t < 150; ++t) {
        fleet.step(t);
        // The assertions inside the fleet return from its methods alone; without this check a
        // broken peer would go on and bury the first message under later ones.
        if (testing::Test::HasFatalFailure()) return;
      }
      fleet.finish();
      ASSERT_GT(fleet.changes(), 10u);
      const std::string want = snapshot_bytes(fleet.doc(0));
      for (size_t i = 0; i < fleet.size(); ++i) {
        // Once the logs are delivered in full, the elements named by waiting operations have
        // arrived, so nothing may still be parked.
        EXPECT_TRUE(fleet.doc(i).pending.empty()) << "peer " << i;
        EXPECT_EQ(snapshot_bytes(fleet.doc(i)), want) << "peer " << i;
        EXPECT_FALSE(broken(fleet.doc(i)).has_value()) << "peer " << i;
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Honest snapshots damaged at random: whatever still loads must be sound and stay sound.
TEST(SnapshotConvergenceTest, DamagedSnapshotsAreRefusedOrLoadSound) {
  size_t loaded = 0, refused = 0;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fleet fleet(seed, 3, true);
    for (int t = 0; t < 60; ++t) fleet.step(t);
    fleet.finish();
    const DocSnapshot honest = doc_to_snapshot(fleet.doc(0));
    // The damage has its own generator, so it can be repeated for a seed independently of the
    // draws made by the fleet.
    std::mt19937_64 rng(seed * 977);
    for (int round = 0; round < 20; ++round) {
      DocSnapshot snap = honest;
      if (snap.sequences.empty()) break;
      for (uint64_t n = 1 + rng() % 2; n > 0; --n) {
        std::vector<SeqRun>& runs = snap.sequences[rng() % snap.sequences.size()].second;
        // An earlier round of damage to the same copy may have erased the last run, and the index
        // draws below need a size above zero.
        if (runs.empty()) continue;
        // The indexes may be equal. Some draws therefore change nothing, and such a snapshot has
        // to load.
        const size_t i = rng() % runs.size(), j = rng() % runs.size();
        SeqRun& r = runs[i];
        switch (rng() % 8) {
          case 0:
            std::swap(runs[i], runs[j]);
            break;
          case 1:
            if (rng() % 4 == 0) {
              r.parent.reset();
            } else {
              // Aims at the first id of another run or up to two past it, so the new parent may be
              // held or lie beyond that run.
              r.parent =
                  ElementId{runs[j].actor, runs[j].counter + static_cast<int64_t>(rng() % 3)};
            }
            break;
          case 2:
            r.side = r.side == Side::L ? Side::R : Side::L;
            break;
          case 3:
            // Shifts the run by -2 to 2. The cast comes before the subtraction, which would wrap
            // around if done on the unsigned draw.
            r.counter += static_cast<int64_t>(rng() % 5) - 2;
            break;
          case 4:
            // Children of the erased run are left with a parent that no run holds.
            runs.erase(runs.begin() + static_cast<ptrdiff_t>(i));
            break;
          case 5:
            // The element inserted lives in the same vector; this form of insert is required to
            // cope with that. It duplicates a run together with its ids.
            runs.insert(runs.begin() + static_cast<ptrdiff_t>(j), r);
            break;
          case 6:
            // One more character claims the next id, which may belong to another run or lie above
            // the version vector.
            if (r.text) *r.text += "q";
            break;
          default: {
            // The copy has to be made before the erase, after which the reference no longer names
            // this run. One is added to the size below because the vector may now be empty, and
            // because the end is a valid place too.
            SeqRun moved = r;
            runs.erase(runs.begin() + static_cast<ptrdiff_t>(i));
            runs.insert(runs.begin() + static_cast<ptrdiff_t>(rng() % (runs.size() + 1)),
                        std::move(moved));
          }
        }
      }
      auto doc = doc_from_snapshot(snap);
      if (!doc) {
        ++refused;
        continue;
      }
      ++loaded;
      ASSERT_FALSE(broken(*doc).has_value()) << *broken(*doc);
      exercise(*doc);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  // Both outcomes must turn up often; a loader that refused everything or accepted everything
  // would otherwise get through.
  EXPECT_GT(loaded, 50u);
  EXPECT_GT(refused, 200u);
}

// ---- Outside check: a recorded concurrent editing trace ------------------------------------

std::optional<std::string> gunzip_file(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  // Declared outside the loop because its last value tells the outcome: zero is the end of the
  // data and a negative number is a read error. In that case the part already read is thrown away,
  // and the file is closed either way.
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  const bool ok = n == 0;
  gzclose(f);
  if (!ok) return std::nullopt;
  return out;
}

TEST(SnapshotTraceTest, FriendsForeverReplayedByTwoActors) {
  const std::string path = test::shared_file("bench/traces/friendsforever.json.gz");
  VELL_REQUIRE_OUTSIDE_FILE(path);
  std::optional<std::string> text = gunzip_file(path);
  ASSERT_TRUE(text.has_value());
  auto trace = json_from_slice(*text);
  ASSERT_TRUE(trace.has_value()) << trace.error().text();
  const JsonArray& txns = *trace->get("txns")->as_array();
  const std::string& end_content = *trace->get("endContent")->as_string();

  struct Sent {
    std::string bytes;
    ActorId actor;
    int64_t ctr;
  };
  // Indexed by transaction number and filled as the replay goes. A transaction is looked up only
  // after it was produced, since parents come earlier in the trace.
  std::vector<Sent> sent(txns.size());
  const ActorId actors[2] = {0x7a11ce, 0xb0b};
  DocState docs[2] = {doc_new("trace"), doc_new("trace")};
  // One flag for each transaction and replica: whether it is in the replica's history, either
  // written there or received.
  std::vector<uint8_t> applied[2] = {std::vector<uint8_t>(txns.size(), 0),
                                     std::vector<uint8_t>(txns.size(), 0)};
  auto apply = [&](int who, size_t t) {
    auto c = change_from_json_bytes(sent[t].bytes, sent[t].actor, sent[t].ctr);
    ASSERT_TRUE(c.has_value()) << c.error();
    doc_apply_change(docs[who], *c);
    applied[who][t] = 1;
  };

  std::vector<size_t> stack, missing;
  for (size_t t = 0; t < txns.size(); ++t) {
    const JsonValue& txn = txns[t];
    const int who = static_cast<int>(*txn.get("agent")->as_i64());
    ASSERT_TRUE(who == 0 || who == 1);
    // Bring the replica to the merge of the parents: every change in their history it lacks.
    missing.clear();
    for (const JsonValue& p : *txn.get("parents")->as_array()) stack.push_back(*p.as_u64());
    while (!stack.empty()) {
      const size_t q = stack.back();
      stack.pop_back();
      // A transaction already held brings its whole history with it, so the walk stops there and
      // does not go back to the start each time.
      if (applied[who][q]) continue;
      // Flagged when found and not when applied, so that a transaction reached through two parents
      // enters the list once.
      applied[who][q] = 1;
      missing.push_back(q);
      for (const JsonValue& p : *txns[q].get("parents")->as_array()) stack.push_back(*p.as_u64());
    }
    // The walk collects transactions from newer to older. Ascending numbers put parents before
    // children, so nothing has to wait when they are applied.
    std::sort(missing.begin(), missing.end());
    for (size_t q : missing) apply(who, q);

    DocState& doc = docs[who];
    const ActorId me = actors[who];
    DocChange total = change(me, doc.vv.get(me) + 1, doc.max_lamport + 1, {});
    // A patch holds a position, a count to delete and a text to insert. Positions refer to the
    // text after the patches before it, so each one is applied to the replica before the next is
    // read.
    for (const JsonValue& patch : *txn.get("patches")->as_array()) {
      const uint64_t pos = *patch.at(0)->as_u64();
      const uint64_t del = *patch.at(1)->as_u64();
      const std::string& ins = *patch.at(2)->as_string();
      std::vector<DocOp> ops;
      auto it = doc.sequences.find(kTitle);
      if (del > 0) {
        ASSERT_NE(it, doc.sequences.end());
        ops.push_back(
            del_op(kTitle, ids_to_ranges(fugue_ids_in_range(it->second, pos, pos + del))));
        // Applied before the insert is prepared, because the insert's neighbours are looked up in
        // the text without the deleted characters.
        doc_apply_change(doc, change(me, doc.vv.get(me) + 1, total.lamport, {ops.back()}));
        it = doc.sequences.find(kTitle);
      }
      if (!ins.empty()) {
        const InsertOrigin origin =
            it == doc.sequences.end() ? InsertOrigin{} : fugue_anchor_at(it->second, pos);
        ops.push_back(ins_op(kTitle, origin.parent, ins, origin.side));
        doc_apply_change(doc, change(me, doc.vv.get(me) + 1, total.lamport, {ops.back()}));
      }
      for (DocOp& op : ops) total.ops.push_back(std::move(op));
    }
    // Sends one change for the whole transaction, while the writer has integrated it piece by
    // piece. Both must lead to the same ids.
    sent[t] = Sent{change_to_json_bytes(total), me, total.ctr};
    applied[who][t] = 1;
  }
  for (int who = 0; who < 2; ++who) {
    for (size_t t = 0; t < txns.size(); ++t) {
      // Brings each replica the transactions it has not seen by the end of the trace, again in
      // ascending order.
      if (!applied[who][t]) apply(who, t);
    }
    EXPECT_TRUE(docs[who].pending.empty());
    // The final text recorded in the trace is a reference that does not come from this code,
    // unlike the comparisons between replicas.
    EXPECT_EQ(text_at(docs[who], kTitle), end_content) << "replica " << who;
    EXPECT_FALSE(broken(docs[who]).has_value());
  }
  const std::string bytes = snapshot_bytes(docs[0]);
  EXPECT_EQ(snapshot_bytes(docs[1]), bytes);
  auto loaded = load(bytes);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(snapshot_bytes(*loaded), bytes);
  EXPECT_EQ(text_at(*loaded, kTitle), end_content);
}

// The stored form written straight from the state, with its per-sequence text kept between
// writes, must give the bytes of the snapshot built as a tree, after every kind of change.
TEST(SnapshotWriteTest, DirectWriterMatchesTheTreeAfterEveryStep) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fleet fleet(seed, 3, seed % 2 == 0);
    for (int t = 0; t < 150; ++t) {
      fleet.step(t);
      if (testing::Test::HasFatalFailure()) return;
      for (size_t i = 0; i < fleet.size(); ++i) {
        const std::string tree = snapshot_to_json_bytes(doc_to_snapshot(fleet.doc(i)));
        ASSERT_EQ(doc_snapshot_json(fleet.doc(i)), tree) << "peer " << i << " step " << t;
        // The same call a second time, with no change in between, is answered with the text kept
        // from the first, which must not differ from it.
        ASSERT_EQ(doc_snapshot_json(fleet.doc(i)), tree) << "peer " << i << " step " << t;
      }
    }
    fleet.finish();
    for (size_t i = 0; i < fleet.size(); ++i) {
      EXPECT_EQ(doc_snapshot_json(fleet.doc(i)),
                snapshot_to_json_bytes(doc_to_snapshot(fleet.doc(i))));
      EXPECT_FALSE(broken(fleet.doc(i)).has_value()) << "peer " << i;
    }
  }
}

// The quick reading of stored bytes against the JSON tree's, on random documents of several
// actors (marks, embeds, deletions, astral text, registers, waiting operations) and on copies of
// their bytes damaged at random: both readings give the same snapshot or the same error, and
// both snapshots load to the same state or fail with the same text.
TEST(SnapshotReadTest, QuickReadingAgreesWithTheTreeOnRandomDocuments) {
  // The reference reading: parses the whole text into a JSON tree and decodes that, leaving out
  // the shortcuts of the reader under test.
  auto tree_read = [](std::string_view text) -> std::expected<DocSnapshot, std::string> {
    std::expected<JsonValue, JsonError> parsed = json_from_slice(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return decode_snapshot(std::move(*parsed));
  };
  // Turns an outcome into one text so that two readings compare with a single equality: a prefixed
  // error, or the snapshot, a newline and the loaded state. JSON escapes newlines inside strings,
  // so the first newline is the separator. The snapshot is written before it is moved into the
  // load.
  auto loaded_text = [](std::expected<DocSnapshot, std::string> snap) -> std::string {
    if (!snap) return "read: " + snap.error();
    const std::string written = snapshot_to_json_bytes(*snap);
    std::expected<DocState, std::string> state = doc_from_snapshot(std::move(*snap));
    if (!state) return "load: " + state.error();
    return written + "\n" + doc_snapshot_json(*state);
  };
  // Damage where the quick reader takes shortcuts: actor digits, masks, quotes and commas.
  static constexpr std::string_view kBytes = "0aAfg\"\\,]=+/ Q";
  std::mt19937_64 rng(2028);
  size_t compared = 0, damaged_loads = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fleet fleet(seed, 3 + seed % 2, seed % 3 != 0);
    for (int t = 0; t < 160; ++t) {
      fleet.step(t);
      if (testing::Test::HasFatalFailure()) return;
      // Compares after one step in eight, which keeps the run time down while the documents grow.
      if (t % 8 != 7) continue;
      for (size_t i = 0; i < fleet.size(); ++i) {
        const std::string bytes = doc_snapshot_json(fleet.doc(i));
        const std::string quick = loaded_text(snapshot_from_json_bytes(bytes));
        ASSERT_EQ(quick, loaded_text(tree_read(bytes))) << "peer " << i << " step " << t;
        // The document loads back to the bytes it was written from.
        ASSERT_EQ(quick.substr(quick.find('\n') + 1), bytes);
        ++compared;
        for (int k = 0; k < 12; ++k) {
          std::string bad = bytes;
          const size_t at = rng() % bad.size();
          switch (rng() % 3) {
            case 0:
              // The new byte can equal the old one; the text is then undamaged and both readings
              // must accept it.
              bad[at] = kBytes[rng() % kBytes.size()];
              break;
            case 1:
              bad.erase(at, 1);
              break;
            default:
              bad.insert(at, 1, kBytes[rng() % kBytes.size()]);
              break;
          }
          const std::string got = loaded_text(snapshot_from_json_bytes(bad));
          ASSERT_EQ(got, loaded_text(tree_read(bad))) << "damaged at " << at << ": " << bad;
          // Searching backwards from position 0 is a test for a prefix; what has neither prefix
          // was read and loaded.
          if (got.rfind("read: ", 0) != 0 && got.rfind("load: ", 0) != 0) ++damaged_loads;
        }
      }
    }
  }
  EXPECT_GT(compared, 200u);
  EXPECT_GT(damaged_loads, 10u);  // some damage leaves a loadable snapshot
}

// The written order and register text kept by a state belong to it alone: a copy edited apart,
// the state it came from, a moved-to state and one assigned over all write what the tree gives.
TEST(SnapshotWriteTest, CopiesAndMovesWriteTheirOwnEntries) {
  auto tree = [](DocState& doc) { return snapshot_to_json_bytes(doc_to_snapshot(doc)); };
  DocState doc = doc_new("page");
  doc_apply_change(doc,
                   change(kA, 1, 1,
                          {ins_op(kTitle, {}, "hello"), set_op({"m", "icon"}, "x"),
                           ins_op({"b", "q", "t"}, {}, "abc"), set_op({"b", "q", "type"}, 1)}));
  // Writing before the copy is made lets the copy start out with the text already kept for this
  // state, which its own edits must then replace.
  const std::string first = doc_snapshot_json(doc);
  ASSERT_EQ(first, tree(doc));

  DocState copy = doc;
  doc_apply_change(copy, change(kB, 1, 2,
                                {set_op({"m", "icon"}, "y"), set_op({"b", "r", "type"}, 2),
                                 ins_op({"b", "r", "t"}, {}, "new"),
                                 mark_op(kTitle, {{kA, 1}, false}, {{kA, 3}, true}, "b", true)}));
  EXPECT_EQ(doc_snapshot_json(copy), tree(copy));
  // The original must still give its first bytes, so nothing written for the copy may have reached
  // it.
  EXPECT_EQ(doc_snapshot_json(doc), first);

  // Same counts of registers and sequences, other values: a new stamp is what tells.
  doc_apply_change(doc, change(kB, 10, 7, {set_op({"m", "icon"}, "z")}));
  EXPECT_EQ(doc_snapshot_json(doc), tree(doc));
  EXPECT_NE(doc_snapshot_json(doc), first);

  // The moved-to state is edited before it is written, so the entries it took over have to be
  // brought up to date and not merely handed on.
  DocState moved = std::move(copy);
  doc_apply_change(moved, change(kA, 5, 9, {set_op({"b", "s", "type"}, 3)}));
  EXPECT_EQ(doc_snapshot_json(moved), tree(moved));

  DocState assigned = doc_new("other");
  // Writes the state before it is assigned over. Anything kept from "other" would then show up in
  // the next comparison if the assignment left it in place.
  EXPECT_EQ(doc_snapshot_json(assigned), tree(assigned));
  assigned = moved;
  EXPECT_EQ(doc_snapshot_json(assigned), tree(assigned));
  assigned = std::move(doc);
  doc_apply_change(assigned, change(kA, 30, 20, {ins_op({"b", "t", "t"}, {}, "z")}));
  EXPECT_EQ(doc_snapshot_json(assigned), tree(assigned));
  // The state assigned from earlier has not changed since, although its copy was replaced and
  // edited.
  EXPECT_EQ(doc_snapshot_json(moved), tree(moved));
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// The run texts of the stored form against the typed text: random typing of ASCII, two-,
// three- and four-byte characters at random places (runs that extend, split and mix kinds), then
// a round trip through the runs.
TEST(SnapshotRunTextTest, MixedCharactersJoinAsTyped) {
  // The first six characters are ASCII, control characters included, and the rest take two to four
  // bytes. The ASCII draw below picks an index under 6, so the order of this list matters.
  const std::vector<char32_t> alphabet = {U'a', U'Z', U' ', U'\n', U'~', U'\x7f', U'ñ', U'€',
                                          U'語', U'\U0001F4DD', U'\U0010FFFF'};
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    test::Rng rng{0x5a7e + seed};
    FugueSequence seq = fugue_new();
    std::u32string typed;
    int64_t counter = 1;
    const ActorId actor = 7 + seed % 3;
    for (int step = 0; step < 300; ++step) {
      // Mostly going on where the last insertion ended, so that runs extend.
      const uint64_t at = rng.chance(70) ? typed.size() : rng.below(typed.size() + 1);
      std::u32string piece;
      // A long piece comes about once in ten, so runs grow by whole stretches as well as by single
      // characters.
      const uint64_t n = 1 + rng.below(rng.chance(10) ? 40 : 3);
      const bool ascii_only = rng.chance(40);
      for (uint64_t i = 0; i < n; ++i) {
        piece.push_back(alphabet[rng.below(ascii_only ? 6 : alphabet.size())]);
      }
      const InsertOrigin origin = fugue_anchor_at(seq, at);
      // The piece is passed by address and the embed as null: an insertion carries one or the
      // other.
      ASSERT_TRUE(
          fugue_integrate(seq, actor, counter, origin.parent, origin.side, &piece, nullptr));
      // In UTF-32 a character is one unit, so the size is the number of ids used; the same holds
      // for the position at which the model string takes the piece.
      counter += static_cast<int64_t>(piece.size());
      typed.insert(at, piece);
    }
    std::string want;
    for (char32_t c : typed) utf8_append(want, c);
    const std::vector<SeqRun> runs = fugue_to_runs(seq);
    std::string joined;
    for (const SeqRun& r : runs) {
      ASSERT_TRUE(r.text.has_value());
      // The stored length counts characters, while the text holds UTF-8 bytes: "ñ€" has length 2
      // and five bytes.
      EXPECT_EQ(text_len_scalars(*r.text), r.len) << "seed " << seed;
      joined += *r.text;
    }
    // Nothing is deleted in this test, so joining the runs in their listed order must give the
    // full typed text. Runs split in the middle of a character, or listed out of order, fail here.
    ASSERT_EQ(joined, want) << "seed " << seed;
    FugueSequence back = fugue_new();
    fugue_from_runs(back, runs);
    // The rebuilt sequence and the original are both rendered, which tells a fault in the stored
    // runs from one in reading them back.
    EXPECT_EQ(plain_text(fugue_render(back)), want) << "seed " << seed;
    EXPECT_EQ(plain_text(fugue_render(seq)), want) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vell
