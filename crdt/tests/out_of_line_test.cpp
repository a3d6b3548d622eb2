/*
 * Runs each compact block member and the plain type it stands for through the same random calls,
 * then compares what the two report. Where a step copies, moves or swaps only the compact value,
 * the plain one stays as it was, because the contents must come back unchanged. The engines have
 * fixed seeds, so a failure repeats with the same steps. The random tests assert inside their
 * loops, since later steps build on earlier state and would only repeat the first difference. The
 * last tests check attributes read from JSON and the written form of a whole block.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/block_spec.hpp"
#include "crdt/out_of_line.hpp"
#include "crdt/views.hpp"

namespace vell {
namespace {

// Keys whose byte order is their number's order.
std::string fmt_key(int k) {
  // Zero padding gives equal lengths: 9 and 10 become k000009 and k000010, which sort as numbers,
  // where k9 would sort after k10. The key must be from 0 to 999999, because with a seventh digit
  // the unsigned subtraction wraps.
  std::string s = std::to_string(k);
  return "k" + std::string(6 - s.size(), '0') + s;
}

// Seeded runs of the calls the block code makes, each applied to the out-of-line member and to
// the plain container it stands for; after every call both must read the same.
TEST(OutOfLine, VectorActsAsTheVector) {
  std::mt19937 rng(7);
  for (int run = 0; run < 300; ++run) {
    OutOfLineVector<std::optional<int64_t>> v;
    std::vector<std::optional<int64_t>> ref;
    for (int step = 0; step < 60; ++step) {
      // About one value in three is empty, so an element without a value is stored, compared and
      // moved like the others.
      const std::optional<int64_t> x =
          rng() % 3 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 50));
      switch (rng() % 12) {
        case 0: v.push_back(x), ref.push_back(x); break;
        case 1: v.emplace_back(x), ref.emplace_back(x); break;
        case 2: {
          const size_t n = rng() % 4;
          v.assign(n, x), ref.assign(n, x);
          break;
        }
        case 3: v.clear(), ref.clear(); break;
        // Growing through resize must add empty optionals, and shrinking must drop from the end,
        // as std::vector does.
        case 4: {
          const size_t n = rng() % 5;
          v.resize(n), ref.resize(n);
          break;
        }
        case 5: {
          // The parentheses mean a count and a value: zero to two copies of x. A count of zero
          // assigns an empty vector.
          std::vector<std::optional<int64_t>> w(rng() % 3, x);
          v = w, ref = w;
          break;
        }
        // A round trip through a copy; ref is not touched, because v must end with what it held.
        case 6: {
          OutOfLineVector<std::optional<int64_t>> copy = v;
          EXPECT_TRUE(copy == v);
          v = std::move(copy);
          break;
        }
        case 7:
          // pop_back, index 0 and erase at begin are undefined on an empty std::vector, so these
          // three cases do nothing while ref is empty. The wrapper agrees with ref on emptiness
          // after each step, so one test covers both.
          if (!ref.empty()) v.pop_back(), ref.pop_back();
          break;
        case 8:
          if (!ref.empty()) v[0] = x, ref[0] = x;
          break;
        case 9:
          if (!ref.empty()) v.erase(v.begin()), ref.erase(ref.begin());
          break;
        case 10: v.insert(v.begin(), x), ref.insert(ref.begin(), x); break;
        default: {
          // The source must read as empty right after the move. Moving back then restores the
          // contents, so ref needs no matching call.
          OutOfLineVector<std::optional<int64_t>> moved = std::move(v);
          EXPECT_TRUE(v.empty());
          v = std::move(moved);
          break;
        }
      }
      ASSERT_EQ(v.size(), ref.size());
      ASSERT_EQ(v.empty(), ref.empty());
      ASSERT_TRUE(v == ref);
      ASSERT_EQ(std::vector<std::optional<int64_t>>(v.begin(), v.end()), ref);
      // The wrapper must also be usable where a const reference to the plain vector is wanted.
      const std::vector<std::optional<int64_t>>& seen = v;
      ASSERT_EQ(seen, ref);
    }
  }
}

TEST(OutOfLine, MapActsAsTheMap) {
  std::mt19937 rng(11);
  // Seven keys over 60 steps make repeats common, so inserts meet keys already present and erases
  // meet both present and absent ones.
  const char* const keys[] = {"att", "checked", "icon", "lang", "start", "tex", "toggle"};
  for (int run = 0; run < 300; ++run) {
    OutOfLineMap<BlockAttrs> m;
    BlockAttrs ref;
    for (int step = 0; step < 60; ++step) {
      const std::string key = keys[rng() % std::size(keys)];
      const JsonValue value(static_cast<int64_t>(rng() % 9));
      switch (rng() % 9) {
        // emplace keeps a value already there, while the next two cases overwrite it: with "tex"
        // at 3, emplacing 5 leaves 3 and insert_or_assign makes it 5.
        case 0: m.emplace(key, value), ref.emplace(key, value); break;
        case 1: m.insert_or_assign(key, value), ref.insert_or_assign(key, value); break;
        case 2: m[key] = value, ref[key] = value; break;
        case 3: ASSERT_EQ(m.erase(key), ref.erase(key)); break;
        case 4: m.clear(), ref.clear(); break;
        case 5: {
          auto it = m.find(key);
          auto rt = ref.find(key);
          ASSERT_EQ(it == m.end(), rt == ref.end());
          // Erasing end() is undefined, so the iterators are used only when the key was found; the
          // assertion above has shown that both maps agree on that.
          if (it != m.end()) {
            it->second = value, rt->second = value;
            m.erase(it), ref.erase(rt);
          }
          break;
        }
        case 6: {
          OutOfLineMap<BlockAttrs> copy = m;
          m = std::move(copy);
          break;
        }
        case 7: m = ref; break;
        default: {
          // take hands the entries out as a plain map and must leave the wrapper empty but usable,
          // since the same entries are moved back in.
          BlockAttrs taken = m.take();
          ASSERT_TRUE(m.empty());
          m = std::move(taken);
          break;
        }
      }
      ASSERT_EQ(m.size(), ref.size());
      ASSERT_EQ(m.empty(), ref.empty());
      ASSERT_EQ(m.contains(key), ref.contains(key));
      ASSERT_EQ(m.count(key), ref.count(key));
      // Lookups and iteration go through a const reference here, so the const overloads are the
      // ones under test.
      const OutOfLineMap<BlockAttrs>& cm = m;
      ASSERT_EQ(cm.find(key) == cm.end(), ref.find(key) == ref.end());
      // The two maps are walked in step, which checks order as well as content. Testing for the
      // end before each read stops a short wrapper from being read past its end, and the last
      // check catches surplus entries.
      auto i = cm.begin();
      for (const auto& [k, v] : ref) {
        ASSERT_NE(i, cm.end());
        ASSERT_EQ(i->first, k);
        ASSERT_TRUE(json_value_eq(i->second, v));
        ++i;
      }
      ASSERT_EQ(i, cm.end());
    }
  }
}

TEST(OutOfLine, ColourReadsAsItsName) {
  // Near misses of the default name: one longer, one differing in case, and the empty string,
  // which must stay distinct from "default" although both might pass for no colour.
  const std::string names[] = {"default", "red", "", "blue_background", "defaults", "Default"};
  for (const std::string& a : names) {
    BlockColor c;
    EXPECT_EQ(c.str(), "default");
    EXPECT_TRUE(c == "default");
    c = a;
    EXPECT_EQ(c.str(), a);
    EXPECT_EQ(c.is_default(), a == "default");
    EXPECT_EQ(c.empty(), a.empty());
    EXPECT_EQ(c.size(), a.size());
    const std::string& s = c;
    EXPECT_EQ(s, a);
    // Each of the 36 ordered pairs is compared as colour with colour, with string and with C
    // string, and must agree with the plain strings.
    for (const std::string& b : names) {
      BlockColor d(b);
      EXPECT_EQ(c == d, a == b) << a << " " << b;
      EXPECT_EQ(c == b, a == b);
      EXPECT_EQ(c != b.c_str(), a != b);
      BlockColor e = d;
      EXPECT_TRUE(e == d);
      BlockColor f = std::move(e);
      EXPECT_EQ(f.str(), b);
    }
  }
}

// Seeded runs over names the system knows, near misses, long names held on the heap and the
// empty name: every way of making, setting, copying and moving a kind reads as the string it
// stands for, and compares as that string does.
TEST(OutOfLine, KindActsAsItsName) {
  // The order matters: the check after the random runs takes indexes 0 to 24 as the shared names,
  // so a new known name belongs before the empty one and the bound of 25 must grow with it.
  const std::string names[] = {"p",         "h1",          "h2",      "h3",        "ul",
                               "ol",        "raw",         "todo",    "code",      "file",
                               "quote",     "image",       "audio",   "table",     "toggle",
                               "column",    "callout",     "divider", "columns",   "equation",
                               "bookmark",  "child_db",    "row",     "page_link", "child_page",
                               "",          "P",           "pp",      "h4",        "rows",
                               "child_dbs", "a_kind_longer_than_sso", "x", "co", std::string("p\0", 2),
                               "child_page_of_a_kind_of_its_own"};
  std::mt19937 rng(23);
  auto pick = [&]() -> const std::string& { return names[rng() % std::size(names)]; };
  for (int run = 0; run < 400; ++run) {
    BlockKind k;
    std::string ref;
    for (int step = 0; step < 40; ++step) {
      const std::string& n = pick();
      switch (rng() % 9) {
        case 0: k = n, ref = n; break;
        case 1: k = std::string_view(n), ref = n; break;
        // A C string ends at its first NUL, so the two-byte name "p\0" arrives as "p"; ref is set
        // through c_str as well to be cut the same way.
        case 2: k = n.c_str(), ref = n.c_str(); break;
        case 3: {
          std::string owned = n;
          k = std::move(owned), ref = n;
          break;
        }
        case 4: {
          BlockKind copy(k);
          ASSERT_TRUE(copy == k);
          k = copy;
          break;
        }
        // The moved-from kind must read as the empty name, then take its old value back.
        case 5: {
          BlockKind moved(std::move(k));
          ASSERT_TRUE(k.empty());
          k = std::move(moved);
          break;
        }
        case 6: {
          BlockKind other(n);
          k = other;
          ref = n;
          // Changing the source after the assignment must not reach k, which has to keep n.
          other = "p";
          break;
        }
        // Assigning a kind to itself, by copy and by move, must keep its name; an assignment that
        // released its old value first would lose it.
        case 7: {
          BlockKind& self = k;
          k = self;
          k = std::move(self);
          break;
        }
        default: {
          BlockKind made = std::string(n);
          // std::swap is one move construction and two move assignments, so k ends with the name
          // of made.
          std::swap(k, made);
          ref = n;
          break;
        }
      }
      ASSERT_EQ(k.str(), ref);
      ASSERT_EQ(k.view(), ref);
      const std::string& s = k;
      ASSERT_EQ(s, ref);
      ASSERT_EQ(k.size(), ref.size());
      ASSERT_EQ(k.empty(), ref.empty());
      // Both sides are cut at the first NUL, so the name with an embedded NUL compares as "p"
      // here, while the checks above compare its full two bytes.
      ASSERT_EQ(std::string(k.c_str()), ref.c_str());
      if (!ref.empty()) {
        ASSERT_EQ(k[0], ref[0]);
      }
      // A second, independent name gives mostly unequal pairs. With ref "p" and m "p\0", the
      // string forms must be unequal but the C string form equal, since it sees just "p".
      const std::string& m = pick();
      const BlockKind other(m);
      ASSERT_EQ(k == other, ref == m) << ref << " " << m;
      ASSERT_EQ(other == k, m == ref);
      ASSERT_EQ(k == m, ref == m);
      ASSERT_EQ(k != m.c_str(), ref != m.c_str());
      ASSERT_EQ(k == std::string_view(m), ref == m);
      ASSERT_EQ(k < other, ref < m);
      ASSERT_EQ(k < m, ref < m);
      ASSERT_EQ(k.starts_with(m), ref.starts_with(m));
      ASSERT_EQ(k + m, ref + m);
      ASSERT_EQ(m + k, m + ref);
    }
  }
  // The names the system uses (the first 25) are shared: setting one allocates nothing, and
  // the others are not taken for one of them.
  for (size_t i = 0; i < std::size(names); ++i) {
    const BlockKind a(names[i]);
    const BlockKind b{std::string(names[i])};
    // str() returns a reference, so equal addresses mean that two kinds made separately read one
    // stored string. The empty name is shared as well; other names must have a string for each
    // kind.
    EXPECT_EQ(&a.str() == &b.str(), i < 25 || names[i].empty()) << names[i];
  }
  // A kind takes the room of one pointer, so a further data member would fail here.
  EXPECT_EQ(sizeof(BlockKind), sizeof(void*));
}

// Seeded runs of the calls the readers, the writer and the editor make on a block's
// attributes, against the page view's map: the same entries in the same order after every
// call, and a copy that shares its entries is not changed by a change to the other.
TEST(OutOfLine, AttrsActAsTheMap) {
  std::mt19937 rng(29);
  const char* const keys[] = {"att", "checked", "icon", "lang", "start", "tex", "toggle",
                              "a_key_longer_than_sso", "Lang", ""};
  // Returns a bool instead of asserting, so that the caller can add the run and step to the
  // message. The end is tested before each read, in case the entries run out early.
  auto same = [](const BlockSpecAttrs& m, const BlockAttrs& ref) {
    if (m.size() != ref.size() || m.empty() != ref.empty()) return false;
    auto i = m.begin();
    for (const auto& [k, v] : ref) {
      if (i == m.end() || i->first != k || !json_value_eq(i->second, v)) return false;
      ++i;
    }
    return i == m.end();
  };
  for (int run = 0; run < 300; ++run) {
    BlockSpecAttrs m;
    BlockAttrs ref;
    // kept holds an earlier copy of m and kept_ref what it should contain. Both are compared after
    // each step, so a write to m that reached shared entries shows at once.
    BlockSpecAttrs kept;
    BlockAttrs kept_ref;
    for (int step = 0; step < 60; ++step) {
      const std::string key = keys[rng() % std::size(keys)];
      // A quarter of the values are strings, a quarter booleans and half integers.
      const int shape = static_cast<int>(rng() % 4);
      const JsonValue value = shape == 0   ? JsonValue("v" + std::to_string(rng() % 5))
                              : shape == 1 ? JsonValue(rng() % 2 == 0)
                                           : JsonValue(static_cast<int64_t>(rng() % 9));
      switch (rng() % 10) {
        case 0: m.emplace(key, value), ref.emplace(key, value); break;
        case 1: m.insert_or_assign(key, value), ref.insert_or_assign(key, value); break;
        case 2: m[key] = value, ref[key] = value; break;
        case 3: ASSERT_EQ(m.erase(key), ref.erase(key)); break;
        case 4: m.clear(), ref.clear(); break;
        case 5: {
          auto it = m.find(key);
          auto rt = ref.find(key);
          ASSERT_EQ(it == m.end(), rt == ref.end());
          if (it != m.end()) {
            ASSERT_TRUE(json_value_eq(it->second, rt->second));
            m.erase(it), ref.erase(rt);
          }
          break;
        }
        case 6: {
          // Shared entries: each side changed after the copy, the other unchanged.
          kept = m, kept_ref = ref;
          break;
        }
        case 7: m = ref; break;
        // With ref empty, a map of one entry is used instead, so this case always builds from a
        // map that has entries; ref then gets the same entry.
        case 8: m = BlockSpecAttrs(ref.empty() ? BlockAttrs{{key, value}} : ref);
                if (ref.empty()) ref = {{key, value}};
                break;
        default: {
          BlockSpecAttrs moved = std::move(m);
          ASSERT_TRUE(m.empty());
          m = std::move(moved);
          break;
        }
      }
      ASSERT_TRUE(same(m, ref)) << run << " " << step;
      ASSERT_TRUE(same(kept, kept_ref)) << run << " " << step;
      ASSERT_EQ(m.contains(key), ref.contains(key));
      ASSERT_EQ(m.count(key), ref.count(key));
      // The rule must give one answer whether it is handed the compact attributes or the plain
      // map.
      ASSERT_EQ(block_accepts_children("h1", m, "p"), block_accepts_children("h1", ref, "p"));
      const BlockAttrs back = m.to_map();
      ASSERT_TRUE(same(m, back));
    }
  }
}

// Attributes read from block JSON in any key order, as the map read one key at a time gives
// them; and an object of 50,000 keys in reverse order reads (each put in its place, every one
// after it would move: 1.25e9 moves).
TEST(OutOfLine, AttrsReadFromJsonInAnyOrder) {
  std::mt19937 rng(31);
  for (int run = 0; run < 500; ++run) {
    JsonObject a;
    BlockAttrs ref;
    const size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) {
      std::string key;
      // Keys of one to three bytes from a six-byte alphabet that includes the two halves of "é",
      // so a key may be broken UTF-8 and order must go by unsigned byte: 'Z', '_', 'a', 'b', 0xA9,
      // 0xC3. Short keys can repeat within an object; the last value must then win, as
      // insert_or_assign does in ref.
      for (size_t len = 1 + rng() % 3; len > 0; --len) key += "ab\xc3\xa9Z_"[rng() % 6];
      const JsonValue v(static_cast<int64_t>(rng() % 100));
      a.insert(key, v);
      ref.insert_or_assign(key, v);
    }
    JsonObject block;
    block.insert("t", JsonValue("p"));
    block.insert("a", JsonValue(a));
    const BlockSpec spec = block_spec_from_json(JsonValue(block));
    ASSERT_EQ(spec.attrs.size(), ref.size());
    auto i = spec.attrs.begin();
    for (const auto& [k, v] : ref) {
      ASSERT_EQ(i->first, k);
      ASSERT_TRUE(json_value_eq(i->second, v));
      ++i;
    }
  }
  JsonObject many;
  // The test comes before the decrement, so k runs from 49999 down to 0 and the first key inserted
  // is the one that must end up last.
  for (int k = 50000; k-- > 0;) many.insert(fmt_key(k), JsonValue(k));
  JsonObject block;
  block.insert("a", JsonValue(std::move(many)));
  const BlockSpec spec = block_spec_from_json(JsonValue(block));
  ASSERT_EQ(spec.attrs.size(), 50000u);
  EXPECT_EQ(spec.attrs.begin()->first, fmt_key(0));
  EXPECT_TRUE(json_value_eq(spec.attrs.at(fmt_key(49999)), JsonValue(49999)));
}

// A block with every member set, copied, moved and written: the same JSON as the parts say,
// and an empty member writes nothing, as before.
TEST(OutOfLine, BlockSpecMembersCopyAndWrite) {
  BlockSpec table = block_spec_new("table");
  table.attrs.emplace("header_row", JsonValue(true));
  table.color = "red";
  // A column without a width is an empty optional and is written as null, so its position in the
  // list is kept.
  table.cols = {int64_t{120}, std::nullopt};
  BlockSpec row = block_spec_new("row");
  row.cells.push_back(rich_text_from_str("a"));
  row.cells.push_back(RichText{});
  table.kids.push_back(row);
  const std::string want =
      R"({"t":"table","a":{"header_row":true},"c":"red","kids":[{"t":"row","cells":[[{"t":"a"}],[]]}],"cols":[120,null]})";
  // Comparing whole strings makes the order of the members part of the check, not just their
  // values.
  auto json_of = [](const BlockSpec& b) {
    std::string out;
    json_write(out, JsonValue(block_spec_to_json(b)));
    return out;
  };
  EXPECT_EQ(json_of(table), want);
  BlockSpec copy = table;
  EXPECT_EQ(json_of(copy), want);
  BlockSpec moved = std::move(copy);
  EXPECT_EQ(json_of(moved), want);
  // Reading the text and writing it again must give the same bytes, so nothing is lost on the way
  // in.
  EXPECT_EQ(json_of(block_spec_from_json(json_from_slice(want).value())), want);

  BlockSpec plain = block_spec_new("divider");
  EXPECT_EQ(json_of(plain), R"({"t":"divider"})");
  EXPECT_TRUE(plain.color == "default");
  // Setting the default colour and clearing members that are already empty must leave no trace in
  // the output, just as if they had not been touched.
  plain.color = "default";
  plain.attrs.clear();
  plain.cols.clear();
  plain.cells.clear();
  EXPECT_EQ(json_of(plain), R"({"t":"divider"})");
  // A ceiling on the size of a block itself, without what it holds elsewhere; a large member
  // stored inline could break it.
  EXPECT_LT(sizeof(BlockSpec), sizeof(std::string) * 4 + sizeof(std::vector<BlockSpec>) * 2);
}

}  // namespace
}  // namespace vell
