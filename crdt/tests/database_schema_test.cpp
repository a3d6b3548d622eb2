// The schema reader against a plain reading of the same registers: the record readers, maps
// of options and view fields, and stable sorts by (k, id). Random schemas cover every kind of
// register the reader takes or skips, records of every shape and keys that tie on their first
// eight bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "crdt/database.hpp"
#include "crdt/doc_state.hpp"
#include "crdt/ids.hpp"
#include "test_rng.hpp"

namespace vell {
namespace {

using test::Rng;

template <typename T>
void order_by_key_then_id(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
    auto c = compare_keys(a.k, b.k);
    if (c != 0) return c < 0;
    return compare_keys(a.id, b.id) < 0;
  });
}

// The schema read step by step, with nothing but the record readers and ordered containers.
std::optional<DbSchema> plain_read_schema(const DocState& doc) {
  const JsonValue* marker = reg_get(doc, crdt_path2("m", "db"));
  if (marker == nullptr || !marker->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, const JsonValue*>> entries;
  std::map<std::string, std::vector<SelectOption>> options;
  std::map<std::string, ViewFields, std::less<>> views;
  std::vector<DbTemplate> templates;
  for (const auto& [path, reg] : doc.registers) {
    if (reg.value.is_null() || path.empty()) continue;
    if (path[0] == "schema") {
      if (path.size() == 2) {
        entries.emplace_back(path[1], &reg.value);
      } else if (path.size() == 4 && path[2] == "opt") {
        if (auto o = read_select_option(path[3], &reg.value)) options[path[1]].push_back(*o);
      }
    } else if (path[0] == "view" && path.size() == 3) {
      views[path[1]].insert_or_assign(path[2], reg.value);
    } else if (path[0] == "tpl" && path.size() == 2) {
      if (auto t = read_template(path[1], &reg.value)) templates.push_back(*t);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PropDef> props;
  for (const auto& [id, value] : entries) {
    std::vector<SelectOption> own;
    if (auto it = options.find(id); it != options.end()) {
      own = std::move(it->second);
      options.erase(it);
    }
    order_by_key_then_id(own);
    if (auto p = read_prop_def(id, value, std::move(own))) props.push_back(std::move(*p));
  }
  std::optional<PropDef> title;
  for (const PropDef& p : props) {
    if (p.id == "title") {
      title = p;
      break;
    }
  }
  std::erase_if(props, [](const PropDef& p) { return p.id == "title"; });
  order_by_key_then_id(props);
  DbSchema s;
  s.id = doc.doc_id;
  s.props.push_back(title ? *title : default_title_prop());
  for (PropDef& p : props) s.props.push_back(std::move(p));
  s.views = db_collect_views(views);
  order_by_key_then_id(s.views);
  order_by_key_then_id(templates);
  s.templates = std::move(templates);
  if (const JsonValue* in = marker->get("inline")) s.inline_ = in->bool_or(false);
  return s;
}

template <size_t N>
std::string pick(Rng& rng, const std::string (&items)[N]) {
  return items[rng.below(N)];
}

// Ids collide often; keys tie on their first eight bytes, hold zero bytes and bytes past ASCII.
const std::string kIds[] = {"title", "p", "q", "p1", "p10", "o", "o1", "o2", "k", "", "Title",
                            "t", "name", "x", "\xc3\xa9", "a-b"};
const std::string kKeys[] = {"",          "a",          "a0",        "a1",          "a10",
                             "b",         "zz",         "a0000000",  "a00000001",   "a00000002",
                             "a0000000a", "a00000001b", std::string("a\0", 2), "\xff", "A"};
const std::string kFieldNames[] = {"name", "type", "k", "del", "filter", "sort",
                                   "group", "props", "opts", "color", "x"};

JsonValue random_scalar(Rng& rng) {
  switch (rng.below(6)) {
    case 0: return JsonValue();
    case 1: return JsonValue(rng.chance(50));
    case 2: return JsonValue(static_cast<long long>(rng.below(7)) - 3);
    case 3: return JsonValue(1.5);
    case 4: return JsonValue(pick(rng, kKeys));
    default: return JsonValue(pick(rng, kIds));
  }
}

JsonValue random_value(Rng& rng, int depth) {
  if (depth > 2 || rng.chance(60)) return random_scalar(rng);
  if (rng.chance(50)) {
    JsonArray a;
    for (uint64_t i = rng.below(4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
    return JsonValue(std::move(a));
  }
  JsonObject o;
  for (uint64_t i = rng.below(4); i > 0; --i) {
    o.insert(pick(rng, kFieldNames), random_value(rng, depth + 1));
  }
  return JsonValue(std::move(o));
}

// A record whose listed keys hold strings most of the time, in a random order among other
// keys; now and then more than sixteen keys, now and then no object at all.
JsonValue random_record(Rng& rng, std::vector<std::string> keys) {
  if (rng.chance(8)) return random_scalar(rng);
  if (rng.chance(5)) return JsonValue(JsonArray{JsonValue("name")});
  std::vector<std::pair<std::string, JsonValue>> members;
  for (const std::string& key : keys) {
    if (rng.chance(15)) continue;
    if (key == "cfg" && rng.chance(70)) {
      members.emplace_back(key, random_value(rng, 1));
      continue;
    }
    members.emplace_back(key, rng.chance(85) ? JsonValue(key == "k" ? pick(rng, kKeys)
                                                                   : pick(rng, kIds) + "!")
                                             : random_scalar(rng));
  }
  const uint64_t extra = rng.chance(10) ? 17 + rng.below(4) : rng.below(3);
  for (uint64_t i = 0; i < extra; ++i) {
    members.emplace_back("x" + std::to_string(i), random_scalar(rng));
  }
  for (size_t i = members.size(); i > 1; --i) std::swap(members[i - 1], members[rng.below(i)]);
  JsonObject o;
  for (auto& [key, value] : members) o.insert(key, std::move(value));
  return JsonValue(std::move(o));
}

JsonValue random_filter(Rng& rng, int depth) {
  if (depth < 4 && rng.chance(40)) {
    JsonArray children;
    for (uint64_t i = rng.below(4); i > 0; --i) children.push_back(random_filter(rng, depth + 1));
    JsonObject o;
    o.insert(rng.chance(50) ? "and" : "or", JsonValue(std::move(children)));
    return JsonValue(std::move(o));
  }
  if (rng.chance(10)) return random_value(rng, 1);
  JsonObject o;
  if (rng.chance(90)) o.insert("prop", JsonValue(pick(rng, kIds)));
  if (rng.chance(90)) o.insert("op", JsonValue(rng.chance(50) ? "is" : "contains"));
  if (rng.chance(70)) o.insert("v", random_value(rng, 1));
  return JsonValue(std::move(o));
}

JsonValue random_view_field(Rng& rng, const std::string& field) {
  if (rng.chance(10)) return random_value(rng, 0);
  if (field == "name" || field == "k") return JsonValue(field == "k" ? pick(rng, kKeys) : "V");
  if (field == "type") {
    static const std::string kTypes[] = {"table", "board", "list", "gallery", "calendar",
                                         "timeline", "grid", "Table"};
    return JsonValue(pick(rng, kTypes));
  }
  if (field == "del") return JsonValue(rng.chance(30));
  if (field == "filter") return random_filter(rng, 1);
  if (field == "sort") {
    JsonArray a;
    for (uint64_t i = rng.below(4); i > 0; --i) {
      JsonObject o;
      if (rng.chance(85)) o.insert("prop", JsonValue(pick(rng, kIds)));
      if (rng.chance(70)) o.insert("dir", rng.chance(50) ? JsonValue("desc") : random_scalar(rng));
      a.push_back(JsonValue(std::move(o)));
    }
    return JsonValue(std::move(a));
  }
  if (field == "group") {
    JsonObject o;
    if (rng.chance(85)) o.insert("prop", JsonValue(pick(rng, kIds)));
    if (rng.chance(50)) o.insert("by", random_scalar(rng));
    if (rng.chance(50)) o.insert("hide_empty", random_scalar(rng));
    if (rng.chance(50)) {
      o.insert("order", JsonValue(JsonArray{JsonValue("o2"), JsonValue(3), JsonValue("o1")}));
    }
    if (rng.chance(50)) o.insert("hidden", JsonValue(JsonArray{JsonValue("o"), JsonValue("a")}));
    if (rng.chance(40)) o.insert("sort", random_scalar(rng));
    return JsonValue(std::move(o));
  }
  if (field == "props") {
    JsonArray a;
    for (uint64_t i = rng.below(4); i > 0; --i) {
      JsonObject o;
      if (rng.chance(85)) o.insert("id", JsonValue(pick(rng, kIds)));
      if (rng.chance(50)) o.insert("show", random_scalar(rng));
      if (rng.chance(50)) o.insert("w", random_scalar(rng));
      a.push_back(JsonValue(std::move(o)));
    }
    return JsonValue(std::move(a));
  }
  return random_value(rng, 0);
}

DocState random_schema_doc(Rng& rng, int size) {
  DocState doc = doc_new("db" + std::to_string(rng.below(3)));
  auto put = [&](ContainerPath path, JsonValue value) {
    LwwRegister r;
    r.value = rng.chance(6) ? JsonValue() : std::move(value);
    doc.registers.insert_or_assign(std::move(path), std::move(r));
  };
  switch (rng.below(12)) {
    case 0: break;
    case 1: put(crdt_path2("m", "db"), JsonValue(true)); break;
    case 2: put(crdt_path2("m", "db"), JsonValue()); break;
    default: {
      JsonObject marker;
      if (rng.chance(60)) marker.insert("inline", random_scalar(rng));
      put(crdt_path2("m", "db"), JsonValue(std::move(marker)));
    }
  }
  const int props = static_cast<int>(rng.below(static_cast<uint64_t>(size) + 1));
  for (int i = 0; i < props; ++i) {
    const std::string id = rng.chance(50) ? pick(rng, kIds) : "p" + std::to_string(i);
    put(crdt_path2("schema", id), random_record(rng, {"name", "type", "k", "cfg"}));
    for (uint64_t o = rng.below(static_cast<uint64_t>(size) + 1); o > 0; --o) {
      const std::string oid = rng.chance(40) ? pick(rng, kIds) : "o" + std::to_string(o);
      put(crdt_path4("schema", id, "opt", oid), random_record(rng, {"name", "color", "k"}));
    }
  }
  // Options of properties without a record, and paths the reader skips.
  for (uint64_t i = rng.below(4); i > 0; --i) {
    put(crdt_path4("schema", "none" + std::to_string(i), "opt", pick(rng, kIds)),
        random_record(rng, {"name", "color", "k"}));
    put(crdt_path3("schema", pick(rng, kIds), "opt"), random_record(rng, {"name", "k"}));
    put(crdt_path4("schema", pick(rng, kIds), "tag", "o"), random_record(rng, {"name", "k"}));
    put(ContainerPath({"schema", pick(rng, kIds), "opt", "o", "x"}), random_record(rng, {"k"}));
    put(crdt_path1("schema"), random_record(rng, {"name"}));
    put(crdt_path2("schemas", pick(rng, kIds)), random_record(rng, {"name", "k"}));
    put(crdt_path2("view", pick(rng, kIds)), JsonValue("V"));
    put(crdt_path3("tpl", pick(rng, kIds), "x"), random_record(rng, {"page"}));
    put(crdt_path3("prop", pick(rng, kIds), "x"), JsonValue(true));
  }
  for (uint64_t v = rng.below(static_cast<uint64_t>(size) / 2 + 2); v > 0; --v) {
    const std::string vid = rng.chance(50) ? pick(rng, kIds) : "v" + std::to_string(v);
    for (const std::string& field : kFieldNames) {
      if (rng.chance(45)) put(crdt_path3("view", vid, field), random_view_field(rng, field));
    }
  }
  for (uint64_t t = rng.below(6); t > 0; --t) {
    put(crdt_path2("tpl", rng.chance(50) ? pick(rng, kIds) : "t" + std::to_string(t)),
        random_record(rng, {"name", "k", "page"}));
  }
  return doc;
}

void expect_same_schema(const DocState& doc, uint64_t seed) {
  auto got = read_db_schema(doc);
  auto want = plain_read_schema(doc);
  ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << seed;
  if (!got) return;
  EXPECT_TRUE(db_schema_eq(*got, *want)) << "seed " << seed;
  EXPECT_EQ(json_to_vec(db_schema_dump(*got)), json_to_vec(db_schema_dump(*want)))
      << "seed " << seed;
  // Fields the dump and the equality leave to each other: the order of every list.
  ASSERT_EQ(got->props.size(), want->props.size()) << "seed " << seed;
  for (size_t i = 0; i < got->props.size(); ++i) {
    EXPECT_EQ(got->props[i].id, want->props[i].id) << "seed " << seed;
    EXPECT_EQ(got->props[i].options, want->props[i].options) << "seed " << seed;
  }
  EXPECT_EQ(got->templates, want->templates) << "seed " << seed;
}

TEST(DbSchemaRead, MatchesThePlainReadingOfRandomSchemas) {
  for (uint64_t seed = 1; seed <= 1500; ++seed) {
    Rng rng{seed};
    const int size = seed % 10 == 0 ? 40 : 8;
    DocState doc = random_schema_doc(rng, size);
    expect_same_schema(doc, seed);
    if (HasFailure()) return;
  }
}

TEST(DbSchemaRead, MatchesThePlainReadingOfALargeSchema) {
  // Many properties of many options each, as the benchmark reads; ids and keys from a few
  // thousand so that ties on (k) are common.
  Rng rng{99};
  DocState doc = doc_new("db");
  auto put = [&](ContainerPath path, JsonValue value) {
    LwwRegister r;
    r.value = std::move(value);
    doc.registers.insert_or_assign(std::move(path), std::move(r));
  };
  put(crdt_path2("m", "db"), JsonValue(JsonObject()));
  for (int p = 0; p < 120; ++p) {
    const std::string pid = p == 7 ? "title" : "p" + std::to_string(rng.below(200));
    JsonObject prop;
    prop.insert("name", JsonValue("P"));
    prop.insert("type", JsonValue("select"));
    prop.insert("k", JsonValue("a" + std::to_string(rng.below(40))));
    put(crdt_path2("schema", pid), JsonValue(std::move(prop)));
    for (int o = 0; o < 40; ++o) {
      JsonObject option;
      option.insert("k", JsonValue("a" + std::to_string(rng.below(30))));
      option.insert("color", JsonValue("red"));
      option.insert("name", JsonValue("Opci\xc3\xb3n"));
      put(crdt_path4("schema", pid, "opt", "o" + std::to_string(rng.below(60))),
          JsonValue(std::move(option)));
    }
  }
  expect_same_schema(doc, 99);
}

}  // namespace
}  // namespace vell
