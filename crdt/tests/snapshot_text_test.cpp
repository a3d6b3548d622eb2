// The text reader of snapshots must give exactly what reading the whole JSON tree gives: the
// same snapshot, or the same error text, for texts as the writers lay them out and for every
// variation a hand-made or foreign text may bring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/change.hpp"
#include "crdt/json.hpp"
#include "crdt/snapshot.hpp"

namespace vell {
namespace {

// The reference path: the whole text becomes a JsonValue first, and the snapshot is decoded from
// that. Either stage may refuse the text, and both refusals leave as a plain std::string, so they
// can be set beside the errors of snapshot_from_json_bytes without knowing which stage failed.
std::expected<DocSnapshot, std::string> read_through_tree(std::string_view text) {
  std::expected<JsonValue, JsonError> parsed = json_from_slice(text);
  // The JsonError is flattened to its text here, and that wording is what the direct reader has to
  // match character for character.
  if (!parsed) return std::unexpected(parsed.error().text());
  // The tree is not needed again, so it is moved into the decoder.
  return decode_snapshot(std::move(*parsed));
}

// Adds len and the size of deleted to the encoded form, so two runs that encode alike but differ
// in those fields still give different lines.
std::string run_text(const SeqRun& r) {
  std::string out = json_to_vec(encode_seq_run(r));
  out += "|" + std::to_string(r.len) + "|" + std::to_string(r.deleted.size());
  return out;
}

// Everything a snapshot holds, in its own order (snapshot_to_json_bytes would sort).
std::string dump(const DocSnapshot& s) {
  // The single-valued members share the first line; the lists after it carry a label per line, so
  // a failed comparison shows which part differs.
  std::string out = s.doc + "|" + std::to_string(s.lamport) + "|" +
                    json_to_vec(JsonValue(vv_to_json(s.vv))) + "\n";
  for (const auto& [path, reg] : s.registers) {
    out += "reg " + json_to_vec(register_entry_to_json(path, reg)) + "\n";
  }
  // The path line is written even when its list of runs is empty, so a sequence without runs is
  // told apart from one that is absent.
  for (const auto& [path, runs] : s.sequences) {
    out += "seq " + path_text(path) + "\n";
    for (const SeqRun& r : runs) out += "  " + run_text(r) + "\n";
  }
  for (const auto& [path, marks] : s.marks) {
    out += "mk " + path_text(path) + "\n";
    for (const DocMark& m : marks) out += "  " + json_to_vec(mark_entry_to_json(m)) + "\n";
  }
  for (const PendingOp& p : s.pending)
    out += "pend " + json_to_vec(pending_entry_to_json(p)) + "\n";
  // Authors enter by their count. An absent list adds no line while an empty one adds "authors 0",
  // so the two states do not look equal.
  if (s.authors) out += "authors " + std::to_string(s.authors->size()) + "\n";
  // Tested for presence, not for value: a from_seq of 0 still gets its line.
  if (s.from_seq) out += "from_seq " + std::to_string(*s.from_seq) + "\n";
  return out;
}

// Sixteen hex digits in lower case. The JSON literals below spell the same actor out by hand, so a
// change here has to be made there too.
constexpr std::string_view kActor = "00000000000000aa";

// Pastes the given pieces into a snapshot unchecked, which is how malformed input gets in. The
// tail lands straight after the pend list, so a further member must bring its own comma:
// ',"from_seq":7' adds a member, while a bare "," leaves a trailing comma before the closing
// brace. The version vector, lamport and document name are the same for every text built here.
std::string snapshot_text(std::string_view reg, std::string_view seq, std::string_view tail = "") {
  return std::string(R"({"f":1,"doc":"d1","vv":{"00000000000000aa":9},"l":4,"reg":)") +
         std::string(reg) + R"(,"seq":)" + std::string(seq) + R"(,"mk":{},"pend":[])" +
         std::string(tail) + "}";
}

// Each entry is path, value, lamport, actor, counter. The title path stands before the b path, so
// the entries are not sorted by path text, and dump shows whether a reader kept the order it was
// given.
const std::string kReg = R"([[["title"],"T",2,"00000000000000aa",1],[["b","x","type"],"p",3,)"
                         R"("00000000000000aa",2]])";
// The eight elements are actor, counter, length, parent actor, parent counter, side, text and
// mask. A run without a parent has null and 0 in the two parent places. The length has to suit the
// text: here 2 for "hi".
const std::string kRun = R"(["00000000000000aa",3,2,null,0,"R","hi",""])";
// The key is itself a JSON array stored as a string, which is why its quotes are escaped. A reader
// has to unescape the key first and then parse the result as a path.
const std::string kSeq = R"({"[\"b\",\"x\",\"t\"]":[)" + kRun + "]}";

// Holds no expected outcome, because the tree path supplies it at run time. A new case therefore
// needs a name and a text, and nothing has to be worked out by hand.
struct Case {
  const char* name;
  std::string text;
};

// An object holding `k` nested arrays around a number.
std::string nested(int k) {
  // The depth is k + 1, as the object counts too: k = 2 gives {"x":[[1]]}, three containers deep.
  std::string out = "{\"x\":";
  for (int i = 0; i < k; ++i) out += "[";
  out += "1";
  for (int i = 0; i < k; ++i) out += "]";
  return out + "}";
}

// A text that ends inside the second of two equal actor texts.
std::string cut_in_second_actor() {
  const std::string full = snapshot_text(
      kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                R"(,["00000000000000aa",1,1,"00000000000000aa",3,"R","y",""]]})");
  // The last actor in the full text is the parent of the second run, as nothing behind it names
  // one, so rfind lands there. Adding 9 keeps nine of its sixteen digits and drops the closing
  // quote: a reader that compares with the actor read last has fewer bytes left than that actor is
  // long.
  return full.substr(0, full.rfind("00000000000000aa") + 9);
}

// The number cases walk along the edge of int64. Its largest value is 9223372036854775807, and
// 9223372036854775808 is one more with the same nineteen digits, while 1000000000000000000 has
// nineteen digits and fits. Counting digits thus settles eighteen or fewer and twenty or more, but
// at nineteen the value itself decides.
std::vector<Case> cases() {
  // A register value is read inside three containers, an embed inside four; the object that
  // holds the arrays is one more.
  const std::string reg_ok = nested(124);
  // Counted from the outside, 3 + 1 + 124 makes 128 containers for the text above and 3 + 1 + 125
  // makes 129 for this one.
  const std::string reg_bad = nested(125);
  // An embed sits one level deeper, so one array fewer reaches the same depth: 4 + 1 + 123 is 128.
  // The string that is at the limit as a register value is past it as an embed.
  const std::string embed_ok = nested(123);
  const std::string embed_bad = nested(124);
  // Puts the embed, unquoted, in the place where a run has its text. The length is a separate
  // argument so that a single embed can also claim to be two elements long.
  auto embed_run = [](const std::string& embed, int len) {
    return R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,)" + std::to_string(len) +
           R"(,null,0,"R",)" + embed + R"(,""]]})";
  };
  return {
      {"as written", snapshot_text(kReg, kSeq)},
      {"spaces between every token",
       "{ \"f\" : 1 ,\n\"doc\":\"d1\",\"vv\":{\"00000000000000aa\":9},\"l\":4,\"reg\": [ [ [ "
       "\"title\" ] , \"T\" , 2 , \"00000000000000aa\" , 1 ] ] ,\t\"seq\" : { "
       "\"[\\\"b\\\",\\\"x\\\",\\\"t\\\"]\" : [ [ \"00000000000000aa\" , 3 , 2 , null , 0 , "
       "\"R\" , \"hi\" , \"\" ] ] } }\r\n"},
      {"escapes in texts and keys",
       snapshot_text(R"([[["ti\u0074le","a\/b"],"T",2,"00000000000000aa",1]])",
                     R"({"[\"b\",\"\u00e9\",\"t\"]":[["00000000000000aa",3,4,null,0,"R",)"
                     R"("a\n\"\u00e9",""]]})")},
      {"non-ASCII raw text", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                                                 "3,3,null,0,\"R\",\"\xc3\xa9t\xc3\xa9\",\"\"]]}")},
      {"invalid UTF-8 in a text",
       snapshot_text(kReg,
                     "{\"[\\\"b\\\",\\\"x\\\",\\\"t\\\"]\":[[\"00000000000000aa\",3,2,null,"
                     "0,\"R\",\"\xc3(\",\"\"]]}")},
      {"control character in a text",
       snapshot_text(kReg,
                     "{\"[\\\"b\\\",\\\"x\\\",\\\"t\\\"]\":[[\"00000000000000aa\",3,2,null,"
                     "0,\"R\",\"a\tb\",\"\"]]}")},
      {"repeated sequence key keeps the later runs",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(],"[\"b\",\"x\",\"t\"]":[["00000000000000aa",5,2,null,0,"L",)"
                               R"("yo","AQ=="]]})")},
      {"one key written two ways",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(],"[\"b\",\"\u0078\",\"t\"]":[["00000000000000aa",5,2,null,0,)"
                               R"("L","yo",""]]})")},
      {"repeated top-level key", snapshot_text(kReg, kSeq, R"(,"seq":{})")},
      {"repeated register key", snapshot_text(kReg, kSeq, R"(,"reg":[])")},
      {"register with a negative lamport",
       snapshot_text(R"([[["title"],"T",-2,"00000000000000aa",1]])", kSeq)},
      {"register path with a number",
       snapshot_text(R"([[["b",7],"T",2,"00000000000000aa",1]])", kSeq)},
      {"register path empty", snapshot_text(R"([[[],"T",2,"00000000000000aa",1]])", kSeq)},
      {"register without its counter",
       snapshot_text(R"([[["title"],"T",2,"00000000000000aa"]])", kSeq)},
      {"register value nested to the limit",
       snapshot_text(R"([[["title"],)" + reg_ok + R"(,2,"00000000000000aa",1]])", kSeq)},
      {"register value nested past the limit",
       snapshot_text(R"([[["title"],)" + reg_bad + R"(,2,"00000000000000aa",1]])", kSeq)},
      {"embed run", snapshot_text(kReg, embed_run(R"({"image":"a1"})", 1))},
      {"embed run of length 2", snapshot_text(kReg, embed_run(R"({"image":"a1"})", 2))},
      {"embed nested to the limit", snapshot_text(kReg, embed_run(embed_ok, 1))},
      {"embed nested past the limit", snapshot_text(kReg, embed_run(embed_bad, 1))},
      {"number as run text", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                                                 R"(3,2,null,0,"R",12,""]]})")},
      {"counter as a string", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                                                  R"("3",2,null,0,"R","hi",""]]})")},
      {"counter with a fraction",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                           R"(3.0,2,null,0,"R","hi",""]]})")},
      {"counter with a leading zero",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                           R"(03,2,null,0,"R","hi",""]]})")},
      {"counter at int64's largest",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                           R"(9223372036854775807,2,null,0,"R","hi",""]]})")},
      {"counter of eighteen and nineteen digits",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                           R"(999999999999999999,2,"00000000000000aa",1000000000000000000,"R","hi",)"
                           R"(""]]})")},
      {"counter of twenty digits",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                           R"(10000000000000000000,2,null,0,"R","hi",""]]})")},
      {"length far past int64",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,)"
                           R"(99999999999999999999999,null,0,"R","hi",""]]})")},
      {"counter past int64", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                                                 R"(9223372036854775808,2,null,0,"R","hi",""]]})")},
      {"parent counter past int64",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,2,"00000000000000aa",)"
                           R"(9223372036854775808,"R","hi",""]]})")},
      {"parent present", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,2,)"
                                             R"("00000000000000bb",1,"L","hi","Ag=="]]})")},
      {"bad actor", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000AA",3,2,null,)"
                                        R"(0,"R","hi",""]]})")},
      {"bad side", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,2,null,0,)"
                                       R"("X","hi",""]]})")},
      {"bad mask", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,2,null,0,)"
                                       R"("R","hi","A"]]})")},
      // The reader compares an actor with the one read last: each of these follows a run of
      // actor ...aa with an actor text that is, or nearly is, the same.
      {"second run of the same actor and parent",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(,["00000000000000aa",1,1,"00000000000000aa",3,"R","y",""]]})")},
      {"second actor differing in its last digit",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(,["00000000000000ab",1,1,"00000000000000aa",3,"R","y",""]]})")},
      {"second actor in capitals",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(,["00000000000000AA",1,1,null,0,"R","y",""]]})")},
      {"parent actor one digit longer",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(,["00000000000000aa",1,1,"00000000000000aa0",3,"R","y",""]]})")},
      {"parent actor one digit shorter",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(,["00000000000000aa",1,1,"0000000000000aa",3,"R","y",""]]})")},
      {"parent actor with an escape",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(,["00000000000000aa",1,1,"00000000000000a\u0061",3,"R","y",)"
                               R"(""]]})")},
      {"parent actor after spaces",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[)" + kRun +
                               R"(,["00000000000000aa",1,1,  "00000000000000aa" ,3,"R","y",""]]})")},
      {"text cut inside a repeated actor", cut_in_second_actor()},
      {"mask with trailing zero bytes",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,9,null,0,)"
                           R"("R","abcdefghi","AQAA"]]})")},
      {"mask of zero bytes only",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,2,null,0,)"
                           R"("R","hi","AA=="]]})")},
      {"mask with bad padding",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,2,null,0,)"
                           R"("R","hi","AQ=A"]]})")},
      {"mask with an escape",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,2,null,0,)"
                           R"("R","hi","A\u0051=="]]})")},
      {"run with a ninth element",
       snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",3,2,null,0,"R","hi",)"
                           R"("",7]]})")},
      {"run without its mask", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[["00000000000000aa",)"
                                                   R"(3,2,null,0,"R","hi"]]})")},
      {"key that is no path", snapshot_text(kReg, R"({"[\"b\",null]":[)" + kRun + "]}")},
      {"key with spaces", snapshot_text(kReg, R"({"[ \"b\" , \"x\" ]":[)" + kRun + "]}")},
      {"empty sequence list", snapshot_text(kReg, R"({"[\"b\",\"x\",\"t\"]":[]})")},
      {"no sequences", snapshot_text(kReg, "{}")},
      {"sequences not an object", snapshot_text(kReg, "[]")},
      {"no seq member", R"({"f":1,"doc":"d1","vv":{},"l":4,"reg":[]})"},
      {"format 2", R"({"f":2,"doc":"d1","vv":{},"l":4,"reg":[],"seq":{}})"},
      {"authors and from_seq", snapshot_text(kReg, kSeq, R"(,"authors":["u1",2],"from_seq":7)")},
      {"trailing comma", snapshot_text(kReg, kSeq, ",")},
      {"trailing characters", snapshot_text(kReg, kSeq) + " x"},
      {"cut short", snapshot_text(kReg, kSeq).substr(0, 150)},
      {"not an object", "[1]"},
      {"empty text", ""},
  };
}

// Compares the two readers with each other and not with fixed results. A change that alters both
// in the same way passes here, so what a text should mean has to be pinned by other tests.
TEST(SnapshotText, ReadsAsTheJsonTreeDoes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::expected<DocSnapshot, std::string> quick = snapshot_from_json_bytes(c.text);
    std::expected<DocSnapshot, std::string> tree = read_through_tree(c.text);
    // Has to be fatal: with one reader succeeding and the other failing, the branches below would
    // take a value or an error that is not there. It also ends the loop, so the cases after the
    // first disagreement are not run.
    ASSERT_EQ(quick.has_value(), tree.has_value())
        << (quick ? std::string("quick ok") : quick.error()) << " / "
        << (tree ? std::string("tree ok") : tree.error());
    if (quick) {
      // Goes through dump because the snapshot writer sorts, which would hide a reader that
      // returns entries in another order.
      EXPECT_EQ(dump(*quick), dump(*tree));
    } else {
      // The wording is part of the contract, so a new or changed message in one reader needs the
      // same change in the other.
      EXPECT_EQ(quick.error(), tree.error());
    }
  }
}

// A text the writer produced reads back to a snapshot that writes the same text.
TEST(SnapshotText, WrittenSnapshotsRoundTrip) {
  // The registers in this text are unsorted, so the first writing may differ from it. The
  // comparison is therefore between the first and the second writing.
  const std::string text = snapshot_text(kReg, kSeq);
  std::expected<DocSnapshot, std::string> snap = snapshot_from_json_bytes(text);
  ASSERT_TRUE(snap.has_value()) << snap.error();
  // Stops the test before the indexing on the next line could go out of range.
  ASSERT_EQ(snap->sequences.size(), 1u);
  const SeqRun& run = snap->sequences[0].second.at(0);
  EXPECT_EQ(run.text, "hi");
  EXPECT_EQ(run.len, 2u);
  // The actor went from hex to its stored form in the reader; turning it back has to give the same
  // sixteen lower-case digits.
  EXPECT_EQ(actor_to_hex(run.actor), kActor);
  const std::string again = snapshot_to_json_bytes(*snap);
  std::expected<DocSnapshot, std::string> back = snapshot_from_json_bytes(again);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The writer lays registers out by path text, so only its text is compared.
  EXPECT_EQ(snapshot_to_json_bytes(*back), again);
}

}  // namespace
}  // namespace vell
