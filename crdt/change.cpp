#include "crdt/change.hpp"

#include <type_traits>
#include <utility>

#include "crdt/path.hpp"

namespace vell {
namespace {

// Copies out of a const source, moves out of one that the caller gave up.
template <class T>
std::remove_const_t<T> take(T& value) {
  if constexpr (std::is_const_v<T>) {
    return value;
  } else {
    return std::move(value);
  }
}

JsonValue json_int(int64_t v) { return JsonValue(static_cast<long long>(v)); }

JsonValue element_id_json(const ElementId& id) { return JsonValue(element_id_to_text(id)); }

// The text of a scalar, taken out of a string without a copy when the source may be consumed.
template <class V>
std::optional<std::string> scalar_text(V& value) {
  if (auto* s = value.as_string()) return take(*s);
  return json_scalar_to_string(value);
}

template <class Obj>
DocOp decode_op_impl(Obj& object) {
  auto raw = [&object] { return DocOp{OpRaw{take(object)}}; };
  const JsonValue* kind = object.find("o");
  if (kind == nullptr || !kind->is_string()) return raw();
  const std::string& name = *kind->as_string();

  if (name == "set") {
    const JsonValue* p = object.find("p");
    if (p == nullptr) return raw();
    std::optional<ContainerPath> path = path_from_json(*p);
    if (!path) return raw();
    auto* v = object.find("v");
    return DocOp{OpSet{std::move(*path), v ? take(*v) : JsonValue()}};
  }

  if (name == "del") {
    const JsonValue* s = object.find("s");
    if (s == nullptr) return raw();
    std::optional<ContainerPath> path = path_from_json(*s);
    if (!path) return raw();
    const JsonValue* r = object.find("r");
    if (r == nullptr || !r->is_array()) return raw();
    std::optional<std::vector<IdRange>> ranges = decode_del_ranges(*r->as_array());
    if (!ranges) return raw();
    return DocOp{OpDel{std::move(*path), std::move(*ranges)}};
  }

  if (name == "ins") {
    const JsonValue* s = object.find("s");
    if (s == nullptr) return raw();
    std::optional<ContainerPath> path = path_from_json(*s);
    if (!path) return raw();
    std::optional<ElementId> parent;
    if (const JsonValue* pa = object.find("pa"); pa != nullptr && !pa->is_null()) {
      std::optional<std::string> text = json_scalar_to_string(*pa);
      if (!text) return raw();
      parent = parse_element_id(*text);
      if (!parent) return raw();
    }
    const JsonValue* sd = object.find("sd");
    if (sd == nullptr) return raw();
    std::optional<std::string> side_text = json_scalar_to_string(*sd);
    if (!side_text || (*side_text != "L" && *side_text != "R")) return raw();
    auto* x = object.find("x");
    if (x != nullptr && (x->is_array() || x->is_object())) return raw();
    auto* e = object.find("e");
    if (e != nullptr && !e->is_object()) e = nullptr;
    if ((x == nullptr) == (e == nullptr)) return raw();
    OpIns ins{std::move(*path), parent, *side_text == "L" ? Side::L : Side::R, std::nullopt,
              std::nullopt};
    if (x != nullptr) {
      ins.text = scalar_text(*x);
    } else {
      ins.embed = take(*e->as_object());
    }
    return DocOp{std::move(ins)};
  }

  if (name == "mark") {
    const JsonValue* s = object.find("s");
    if (s == nullptr) return raw();
    std::optional<ContainerPath> path = path_from_json(*s);
    if (!path) return raw();
    const JsonValue* st = object.find("st");
    const JsonValue* en = object.find("en");
    if (st == nullptr || en == nullptr) return raw();
    std::optional<MarkAnchor> start = anchor_from_json(*st);
    std::optional<MarkAnchor> end = anchor_from_json(*en);
    if (!start || !end) return raw();
    auto* k = object.find("k");
    if (k == nullptr || k->is_array() || k->is_object()) return raw();
    std::string key = *scalar_text(*k);
    auto* v = object.find("v");
    return DocOp{
        OpMark{std::move(*path), *start, *end, std::move(key), v ? take(*v) : JsonValue()}};
  }

  return raw();
}

template <class V>
std::expected<DocChange, std::string> decode_change_impl(V& value, ActorId actor, int64_t ctr) {
  auto* object = value.as_object();
  if (object == nullptr) return std::unexpected(std::string("no es un objeto"));

  std::expected<int64_t, std::string> format = json_i64(object->find("f"));
  if (!format) return std::unexpected(std::string("sin formato"));
  if (*format != 1) {
    return std::unexpected("formato de cambio no soportado: " + std::to_string(*format));
  }

  const JsonValue* l = object->find("l");
  std::optional<int64_t> lamport = l ? l->as_i64() : std::nullopt;
  if (!lamport) return std::unexpected(std::string("sin lamport"));

  std::expected<int64_t, std::string> time = json_i64(object->find("t"));

  auto* ops_value = object->find("ops");
  auto* ops = ops_value ? ops_value->as_array() : nullptr;
  if (ops == nullptr) return std::unexpected(std::string("sin ops"));

  DocChange change;
  change.ops.reserve(ops->size());
  for (auto& item : *ops) {
    auto* op = item.as_object();
    if (op == nullptr) return std::unexpected(std::string("operación no es un objeto"));
    change.ops.push_back(decode_op_impl(*op));
  }
  change.actor = actor;
  change.ctr = ctr;
  change.lamport = *lamport;
  change.time = time.value_or(0);
  change.format = 1;
  if (!counters_fit(ctr, change_counter_span(change))) {
    return std::unexpected(std::string("contador no válido"));
  }
  return change;
}

}  // namespace

JsonObject encode_op(const DocOp& op) {
  struct Visitor {
    JsonObject operator()(const OpSet& o) const {
      JsonObject out;
      out.push_back_unchecked("o", "set");
      out.push_back_unchecked("p", path_to_json(o.path));
      out.push_back_unchecked("v", o.value);
      return out;
    }
    JsonObject operator()(const OpIns& o) const {
      JsonObject out;
      out.push_back_unchecked("o", "ins");
      out.push_back_unchecked("s", path_to_json(o.path));
      out.push_back_unchecked("pa", o.parent ? element_id_json(*o.parent) : JsonValue());
      out.push_back_unchecked("sd", o.side == Side::R ? "R" : "L");
      if (o.embed) {
        out.push_back_unchecked("e", *o.embed);
      } else {
        out.push_back_unchecked("x", o.text ? *o.text : std::string());
      }
      return out;
    }
    JsonObject operator()(const OpDel& o) const {
      JsonObject out;
      out.push_back_unchecked("o", "del");
      out.push_back_unchecked("s", path_to_json(o.path));
      out.push_back_unchecked("r", id_ranges_to_json(o.ranges));
      return out;
    }
    JsonObject operator()(const OpMark& o) const {
      JsonObject out;
      out.push_back_unchecked("o", "mark");
      out.push_back_unchecked("s", path_to_json(o.path));
      out.push_back_unchecked("st", anchor_to_json(o.start));
      out.push_back_unchecked("en", anchor_to_json(o.end));
      out.push_back_unchecked("k", o.key);
      out.push_back_unchecked("v", o.value);
      return out;
    }
    JsonObject operator()(const OpRaw& o) const { return o.object; }
  };
  return std::visit(Visitor{}, op.v);
}

DocOp decode_op(const JsonObject& object) { return decode_op_impl(object); }

DocOp decode_op(JsonObject&& object) { return decode_op_impl(object); }

std::expected<DocOp, std::string> decode_op_item(const JsonValue& value) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return std::unexpected(std::string("operación no es un objeto"));
  return decode_op(*object);
}

JsonValue anchor_to_json(const MarkAnchor& anchor) {
  JsonArray out;
  out.reserve(2);
  out.push_back(element_id_json(anchor.id));
  out.emplace_back(anchor.after ? "a" : "b");
  return JsonValue(std::move(out));
}

std::optional<MarkAnchor> anchor_from_json(const JsonValue& value) {
  const JsonArray* items = value.as_array();
  if (items == nullptr || items->empty()) return std::nullopt;
  std::optional<std::string> id_text = json_scalar_to_string((*items)[0]);
  if (!id_text) return std::nullopt;
  std::optional<ElementId> id = parse_element_id(*id_text);
  if (!id) return std::nullopt;
  if (items->size() < 2) return std::nullopt;
  std::optional<std::string> side = json_scalar_to_string((*items)[1]);
  if (!side || (*side != "a" && *side != "b")) return std::nullopt;
  return MarkAnchor{*id, *side == "a"};
}

JsonValue id_range_to_json(const IdRange& range) {
  JsonArray out;
  out.reserve(3);
  out.emplace_back(actor_to_hex(range.actor));
  out.push_back(json_int(range.from));
  out.push_back(json_int(range.to));
  return JsonValue(std::move(out));
}

JsonValue id_ranges_to_json(std::span<const IdRange> ranges) {
  JsonArray out;
  out.reserve(ranges.size());
  for (const IdRange& range : ranges) out.push_back(id_range_to_json(range));
  return JsonValue(std::move(out));
}

std::optional<std::vector<IdRange>> decode_del_ranges(const JsonArray& array) {
  std::vector<IdRange> ranges;
  ranges.reserve(array.size());
  for (const JsonValue& item : array) {
    const JsonArray* parts = item.as_array();
    if (parts == nullptr || parts->size() < 3) return std::nullopt;
    const std::string* actor_text = (*parts)[0].as_string();
    if (actor_text == nullptr) return std::nullopt;
    std::optional<ActorId> actor = actor_from_hex(*actor_text);
    std::optional<int64_t> from = (*parts)[1].as_i64();
    std::optional<int64_t> to = (*parts)[2].as_i64();
    if (!actor || !from || !to || *from < 1 || *to < *from) return std::nullopt;
    ranges.push_back(IdRange{*actor, *from, *to});
  }
  return ranges;
}

JsonObject encode_change(const DocChange& change) {
  JsonObject out;
  out.reserve(4);
  out.push_back_unchecked("f", json_int(change.format));
  out.push_back_unchecked("l", json_int(change.lamport));
  out.push_back_unchecked("t", json_int(change.time));
  JsonArray ops;
  ops.reserve(change.ops.size());
  for (const DocOp& op : change.ops) ops.emplace_back(encode_op(op));
  out.push_back_unchecked("ops", JsonValue(std::move(ops)));
  return out;
}

std::string change_to_json_bytes(const DocChange& change) {
  return json_to_vec(JsonValue(encode_change(change)));
}

std::expected<DocChange, std::string> decode_change(const JsonValue& value, ActorId actor,
                                                    int64_t ctr) {
  return decode_change_impl(value, actor, ctr);
}

std::expected<DocChange, std::string> decode_change(JsonValue&& value, ActorId actor, int64_t ctr) {
  return decode_change_impl(value, actor, ctr);
}

std::expected<DocChange, std::string> change_from_json_bytes(std::string_view bytes, ActorId actor,
                                                             int64_t ctr) {
  std::expected<JsonValue, JsonError> parsed = json_from_slice(bytes);
  if (!parsed) return std::unexpected(parsed.error().text());
  return decode_change(std::move(*parsed), actor, ctr);
}

JsonObject vv_to_json(const VersionVector& vv) {
  JsonObject out;
  for (const auto& [actor, counter] : vv.entries()) {
    if (counter > 0) out.push_back_unchecked(actor_to_hex(actor), json_int(counter));
  }
  return out;
}

VersionVector vv_from_json(const JsonValue& value) {
  VersionVector vv;
  const JsonObject* object = value.as_object();
  if (object == nullptr) return vv;
  for (const auto& [key, counter] : *object) {
    std::optional<ActorId> actor = actor_from_hex(key);
    std::optional<int64_t> n = counter.as_i64();
    if (!actor || !n || *n <= 0) continue;
    vv.set(*actor, *n);
  }
  return vv;
}

}  // namespace vell
