#include "crdt/change.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>

#include "crdt/path.hpp"
#include "crdt/rich_text.hpp"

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

namespace {

// The change's text is written through a pointer into a buffer. Each piece first makes room
// for its longest form and then writes without further checks: a typed character's operation
// is a handful of short pieces, and appending them one by one spent more on the checks than on
// the bytes.
class TextOut {
 public:
  explicit TextOut(size_t hint) {
    extend(std::max<size_t>(hint, 64));
    p_ = s_.data();
  }
  void room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) { *p_++ = c; }
  void put(std::string_view v) {
    std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }
  // At most 20 characters: what to_chars writes.
  void integer(int64_t v) { p_ = write_decimal(p_, v); }
  // At most 16 + 1 + 20 characters.
  void id(const char (&actor_hex)[16], int64_t counter) {
    std::memcpy(p_, actor_hex, 16);
    p_[16] = ':';
    p_ = write_decimal(p_ + 17, counter);
  }
  // The escaped text in quotes, as json_write_str writes it; room for 2 + 6 bytes per byte.
  void str(std::string_view text) {
    // A typed character or a short word, without escapes, is copied here.
    if (text.size() <= 8) {
      char* q = p_;
      *q++ = '"';
      for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == '"' || u == '\\') {
          p_ = json_write_str_to(p_, text);
          return;
        }
        *q++ = c;
      }
      *q++ = '"';
      p_ = q;
      return;
    }
    p_ = json_write_str_to(p_, text);
  }
  std::string finish() && {
    s_.resize(static_cast<size_t>(p_ - s_.data()));
    return std::move(s_);
  }

 private:
  void grow(size_t n) {
    const size_t used = static_cast<size_t>(p_ - s_.data());
    extend(std::max(s_.size() * 2, used + n));
    p_ = s_.data() + used;
  }
  // Grows the string to `n` bytes without filling them: every byte up to `p_` is written before
  // the text is handed out, and finish() cuts the rest.
  void extend(size_t n) {
    s_.resize_and_overwrite(n, [](char*, size_t size) { return size; });
    end_ = s_.data() + s_.size();
  }
  // The digits of to_chars, two at a time from the end.
  static char* write_decimal(char* out, int64_t v) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    uint64_t u = static_cast<uint64_t>(v);
    if (v < 0) {
      *out++ = '-';
      u = 0 - u;
    }
    // Counters and clocks mostly have a few digits: compared against powers of ten, not divided.
    static constexpr uint64_t kTens[] = {10ull,
                                         100ull,
                                         1000ull,
                                         10000ull,
                                         100000ull,
                                         1000000ull,
                                         10000000ull,
                                         100000000ull,
                                         1000000000ull,
                                         10000000000ull,
                                         100000000000ull,
                                         1000000000000ull,
                                         10000000000000ull,
                                         100000000000000ull,
                                         1000000000000000ull,
                                         10000000000000000ull,
                                         100000000000000000ull,
                                         1000000000000000000ull,
                                         10000000000000000000ull};
    size_t digits = 1;
    while (digits < 20 && u >= kTens[digits - 1]) ++digits;
    char* q = out + digits;
    while (u >= 100) {
      const size_t d = static_cast<size_t>(u % 100) * 2;
      u /= 100;
      q -= 2;
      q[0] = kPairs[d];
      q[1] = kPairs[d + 1];
    }
    if (u >= 10) {
      q[-2] = kPairs[u * 2];
      q[-1] = kPairs[u * 2 + 1];
    } else {
      q[-1] = static_cast<char>('0' + u);
    }
    return out + digits;
  }

  std::string s_;
  char* p_;
  char* end_;
};

// Longest forms of the pieces, for TextOut::room.
constexpr size_t kIntChars = 20;
constexpr size_t kIdChars = 16 + 1 + kIntChars + 2;  // in quotes

size_t str_room(std::string_view text) { return 2 + 6 * text.size(); }

void hex16(char (&out)[16], ActorId actor) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[i] = kHex[actor & 0xF];
    actor >>= 4;
  }
}

// The operations of a change mostly name one sequence and one actor: the path's text, with the
// heads of an insertion and a deletion around it, and the actor's digits are written once and
// copied.
struct PathText {
  const ContainerPath* path = nullptr;
  std::string text;
  std::string ins_head;  // {"o":"ins","s":PATH,"pa":
  std::string del_head;  // {"o":"del","s":PATH,"r":[
  ActorId actor = 0;
  char actor_hex[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                        '0', '0', '0', '0', '0', '0', '0', '0'};
  // Text of a JSON value written by the tree writer, before it is copied into the change.
  std::string scratch;

  void use(const ContainerPath& p) {
    if (path == nullptr || *path != p) {
      text.clear();
      text.push_back('[');
      for (size_t i = 0; i < p.size(); ++i) {
        if (i > 0) text.push_back(',');
        json_write_str(text, p[i]);
      }
      text.push_back(']');
      ins_head.clear();
      del_head.clear();
      path = &p;
    }
  }
  const std::string& path_text(const ContainerPath& p) {
    use(p);
    return text;
  }
  const std::string& ins(const ContainerPath& p) {
    use(p);
    if (ins_head.empty()) ins_head = "{\"o\":\"ins\",\"s\":" + text + ",\"pa\":";
    return ins_head;
  }
  const std::string& del(const ContainerPath& p) {
    use(p);
    if (del_head.empty()) del_head = "{\"o\":\"del\",\"s\":" + text + ",\"r\":[";
    return del_head;
  }
  const char (&hex(ActorId a))[16] {
    if (a != actor) {
      hex16(actor_hex, a);
      actor = a;
    }
    return actor_hex;
  }
  // Any JSON value, through the tree writer.
  void value(TextOut& out, const JsonValue& v) {
    scratch.clear();
    json_write(scratch, v);
    out.room(scratch.size());
    out.put(scratch);
  }
};

void write_quoted_id(TextOut& out, PathText& paths, const ElementId& id) {
  out.put('"');
  out.id(paths.hex(id.actor), id.counter);
  out.put('"');
}

// [ID,"a"] or [ID,"b"].
constexpr size_t kAnchorChars = 1 + kIdChars + 5;
void write_anchor(TextOut& out, PathText& paths, const MarkAnchor& a) {
  out.put('[');
  write_quoted_id(out, paths, a.id);
  out.put(a.after ? std::string_view(",\"a\"]") : std::string_view(",\"b\"]"));
}

// The text json_to_vec(JsonValue(encode_op(op))) gives, written without the tree.
void write_op(TextOut& out, const DocOp& op, PathText& paths) {
  struct Visitor {
    TextOut& out;
    PathText& paths;
    void operator()(const OpSet& o) const {
      const std::string& path = paths.path_text(o.path);
      out.room(16 + path.size() + 6);
      out.put("{\"o\":\"set\",\"p\":");
      out.put(path);
      out.put(",\"v\":");
      paths.value(out, o.value);
      out.room(1);
      out.put('}');
    }
    void operator()(const OpIns& o) const {
      const std::string& head = paths.ins(o.path);
      static constexpr std::string_view kTails[2][2] = {
          {",\"sd\":\"R\",\"x\":", ",\"sd\":\"L\",\"x\":"},
          {",\"sd\":\"R\",\"e\":", ",\"sd\":\"L\",\"e\":"}};
      const std::string_view tail = kTails[o.embed ? 1 : 0][o.side == Side::R ? 0 : 1];
      const std::string_view text =
          !o.embed && o.text ? std::string_view(*o.text) : std::string_view();
      out.room(head.size() + kIdChars + tail.size() + str_room(text) + 1);
      out.put(head);
      if (o.parent) {
        write_quoted_id(out, paths, *o.parent);
      } else {
        out.put("null");
      }
      out.put(tail);
      if (o.embed) {
        paths.value(out, JsonValue(*o.embed));
        out.room(1);
      } else {
        out.str(text);
      }
      out.put('}');
    }
    void operator()(const OpDel& o) const {
      const std::string& head = paths.del(o.path);
      out.room(head.size() + 2);
      out.put(head);
      for (size_t i = 0; i < o.ranges.size(); ++i) {
        const IdRange& r = o.ranges[i];
        out.room(4 + 18 + 2 * kIntChars + 2);
        if (i > 0) out.put(',');
        out.put("[\"");
        out.put(std::string_view(paths.hex(r.actor), 16));
        out.put("\",");
        out.integer(r.from);
        out.put(',');
        out.integer(r.to);
        out.put(']');
      }
      out.room(2);
      out.put("]}");
    }
    void operator()(const OpMark& o) const {
      const std::string& path = paths.path_text(o.path);
      out.room(17 + path.size() + 6 + 2 * kAnchorChars + 6 + str_room(o.key) + 5);
      out.put("{\"o\":\"mark\",\"s\":");
      out.put(path);
      out.put(",\"st\":");
      write_anchor(out, paths, o.start);
      out.put(",\"en\":");
      write_anchor(out, paths, o.end);
      out.put(",\"k\":");
      out.str(o.key);
      out.put(",\"v\":");
      paths.value(out, o.value);
      out.room(1);
      out.put('}');
    }
    void operator()(const OpRaw& o) const { paths.value(out, JsonValue(o.object)); }
  };
  std::visit(Visitor{out, paths}, op.v);
}

}  // namespace

std::string change_to_json_bytes(const DocChange& change) {
  TextOut out(32 + change.ops.size() * 96);
  out.room(5 + 5 + 5 + 8 + 3 * kIntChars);
  out.put("{\"f\":");
  out.integer(change.format);
  out.put(",\"l\":");
  out.integer(change.lamport);
  out.put(",\"t\":");
  out.integer(change.time);
  out.put(",\"ops\":[");
  // Kept by the thread, so that its texts allocate once rather than once per change; the path
  // it last saw belongs to another change.
  thread_local PathText paths;
  paths.path = nullptr;
  for (size_t i = 0; i < change.ops.size(); ++i) {
    if (i > 0) {
      out.room(1);
      out.put(',');
    }
    write_op(out, change.ops[i], paths);
  }
  out.room(2);
  out.put("]}");
  return std::move(out).finish();
}

std::expected<DocChange, std::string> decode_change(const JsonValue& value, ActorId actor,
                                                    int64_t ctr) {
  return decode_change_impl(value, actor, ctr);
}

std::expected<DocChange, std::string> decode_change(JsonValue&& value, ActorId actor, int64_t ctr) {
  return decode_change_impl(value, actor, ctr);
}

namespace {

// Reads the text of a change laid out exactly as change_to_json_bytes writes it: no blanks, the
// keys in the writer's order, strings escaped only as the writer escapes them (ids and actors
// not at all). Anything else (or anything the full reading would refuse or keep raw) gives up,
// and the caller reads the text in full; so a text read here gives the change the full reading
// gives.
class ChangeText {
 public:
  explicit ChangeText(std::string_view s) : s_(s) {}

  std::optional<DocChange> read() {
    DocChange change;
    int64_t format = 0;
    if (!lit("{\"f\":") || !integer(format) || format != 1) return std::nullopt;
    if (!lit(",\"l\":") || !integer(change.lamport)) return std::nullopt;
    if (!lit(",\"t\":") || !integer(change.time)) return std::nullopt;
    if (!lit(",\"ops\":[")) return std::nullopt;
    // A typed character's operation takes some 90 bytes; the estimate spares most regrowth.
    change.ops.reserve((s_.size() - p_) / 80 + 1);
    if (!peek(']')) {
      for (;;) {
        if (!op(change.ops)) return std::nullopt;
        if (peek(',')) {
          ++p_;
          continue;
        }
        break;
      }
    }
    if (!lit("]}") || p_ != s_.size()) return std::nullopt;
    change.format = 1;
    return change;
  }

 private:
  bool peek(char c) const { return p_ < s_.size() && s_[p_] == c; }
  // A literal of the layout; its length is known here, so the comparison is a few loads.
  template <size_t N>
  bool lit(const char (&t)[N]) {
    constexpr size_t n = N - 1;
    if (s_.size() - p_ < n || std::memcmp(s_.data() + p_, t, n) != 0) return false;
    p_ += n;
    return true;
  }
  // A plain decimal integer of at most 18 digits, no leading zero, so that it fits.
  bool integer(int64_t& out) {
    bool neg = peek('-');
    if (neg) ++p_;
    const size_t start = p_;
    int64_t v = 0;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
      // A 19th digit could overflow: the full reader takes such a number.
      if (p_ - start == 18) return false;
      v = v * 10 + (s_[p_++] - '0');
    }
    const size_t n = p_ - start;
    if (n == 0 || n > 18 || (n > 1 && s_[start] == '0')) return false;
    if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E')) return false;
    if (neg && v == 0) return false;  // "-0" reads as a double
    out = neg ? -v : v;
    return true;
  }
  // A string as the writer writes it: raw bytes but for the escapes json_write_str produces
  // (the one-letter ones and \u00XX below 0x80), valid UTF-8. Other escapes give up.
  bool text(std::string& out) {
    if (!peek('"')) return false;
    ++p_;
    out.clear();
    bool ascii = true;
    for (;;) {
      const size_t from = p_;
      const unsigned char* q = reinterpret_cast<const unsigned char*>(s_.data()) + p_;
      const unsigned char* const end =
          reinterpret_cast<const unsigned char*>(s_.data()) + s_.size();
      uint64_t high = 0;
      while (end - q >= 8) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        high |= w;
        if (uint64_t m = stop_bytes(w)) {
          q += std::countr_zero(m) / 8;
          goto stop;
        }
        q += 8;
      }
      while (q < end && *q != '"' && *q != '\\' && *q >= 0x20) {
        high |= *q;
        ++q;
      }
      if (q == end) return false;
    stop:
      // Bytes of the word past the stop may have set the high bit: that only costs a check.
      if (high & 0x8080808080808080ull) ascii = false;
      p_ = static_cast<size_t>(reinterpret_cast<const char*>(q) - s_.data());
      out.append(s_.data() + from, p_ - from);
      const char c = s_[p_];
      if (c == '"') {
        ++p_;
        return ascii || is_valid_utf8(out);
      }
      if (c != '\\' || ++p_ >= s_.size()) return false;
      const char e = s_[p_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (s_.size() - p_ < 4) return false;
          int cp = 0;
          for (size_t i = 0; i < 4; ++i) {
            const int d = hex_digit(s_[p_ + i]);
            if (d < 0) return false;
            cp = cp << 4 | d;
          }
          // Only what the writer writes; the full reader takes the rest.
          if (cp >= 0x80) return false;
          out.push_back(static_cast<char>(cp));
          p_ += 4;
          break;
        }
        default:
          return false;
      }
    }
  }
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A high bit in every byte of `w` that is '"', '\\' or below 0x20.
  static uint64_t stop_bytes(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    auto zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    return zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh);
  }
  // A string without escapes or control characters, valid UTF-8.
  bool str(std::string_view& out) {
    if (!peek('"')) return false;
    const size_t start = ++p_;
    bool ascii = true;
    while (p_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      ++p_;
    }
    if (p_ == s_.size()) return false;
    out = s_.substr(start, p_ - start);
    ++p_;
    return ascii || is_valid_utf8(out);
  }
  // The operations of a change mostly name one sequence: a path written as the previous one
  // was, byte for byte, reads as that one.
  bool path(ContainerPath& out) {
    if (last_path_len_ > 0 &&
        s_.compare(p_, last_path_len_, s_.substr(last_path_at_, last_path_len_)) == 0) {
      out = last_path_;
      p_ += last_path_len_;
      return true;
    }
    const size_t at = p_;
    if (!lit("[")) return false;
    std::vector<std::string> segs;
    for (;;) {
      if (!text(segs.emplace_back())) return false;
      if (peek(',')) {
        ++p_;
        continue;
      }
      break;
    }
    if (!lit("]")) return false;
    out = ContainerPath(std::move(segs));
    last_path_ = out;
    last_path_at_ = at;
    last_path_len_ = p_ - at;
    return true;
  }
  bool element(ElementId& out) {
    // The writer's form, read in place: 16 lowercase hex digits, ':' and a counter of 1 to 18
    // digits without a leading zero, which parse_element_id reads as the same id.
    if (s_.size() - p_ >= 20 && s_[p_] == '"' && s_[p_ + 17] == ':') {
      const char* q = s_.data() + p_ + 1;
      ActorId actor = 0;
      bool hex = true;
      for (int i = 0; i < 16 && hex; ++i) {
        const char c = q[i];
        if (c >= '0' && c <= '9') {
          actor = actor << 4 | static_cast<ActorId>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
          actor = actor << 4 | static_cast<ActorId>(c - 'a' + 10);
        } else {
          hex = false;
        }
      }
      const size_t start = p_ + 18;
      size_t k = start;
      int64_t counter = 0;
      while (hex && k < s_.size() && k - start < 18 && s_[k] >= '0' && s_[k] <= '9') {
        counter = counter * 10 + (s_[k++] - '0');
      }
      if (hex && k > start && s_[start] != '0' && k < s_.size() && s_[k] == '"') {
        out = ElementId{actor, counter};
        p_ = k + 1;
        return true;
      }
    }
    std::string_view text;
    if (!str(text)) return false;
    std::optional<ElementId> id = parse_element_id(text);
    if (!id) return false;
    out = *id;
    return true;
  }
  bool anchor(MarkAnchor& out) {
    if (!lit("[") || !element(out.id)) return false;
    if (lit(",\"a\"]")) {
      out.after = true;
    } else if (lit(",\"b\"]")) {
      out.after = false;
    } else {
      return false;
    }
    return true;
  }
  // Any value, read as the full reading reads it, two containers deep (the change and its
  // operation list) plus the operation.
  bool value(JsonValue& out) {
    if (!values_) values_.emplace(s_);
    std::optional<JsonValue> v = values_->read_at(p_, 3);
    if (!v) return false;
    out = std::move(*v);
    return true;
  }

  bool op(std::vector<DocOp>& ops) {
    if (lit("{\"o\":\"ins\",\"s\":")) {
      OpIns ins;
      if (!path(ins.path) || !lit(",\"pa\":")) return false;
      if (lit("null")) {
        ins.parent.reset();
      } else {
        ElementId parent;
        if (!element(parent)) return false;
        ins.parent = parent;
      }
      if (lit(",\"sd\":\"R\"")) {
        ins.side = Side::R;
      } else if (lit(",\"sd\":\"L\"")) {
        ins.side = Side::L;
      } else {
        return false;
      }
      if (lit(",\"x\":")) {
        if (!text(ins.text.emplace())) return false;
      } else if (lit(",\"e\":")) {
        if (!peek('{')) return false;
        JsonValue e;
        if (!value(e) || !e.is_object()) return false;
        ins.embed = std::move(*e.as_object());
      } else {
        return false;
      }
      if (!lit("}")) return false;
      ops.push_back(DocOp{std::move(ins)});
      return true;
    }
    if (lit("{\"o\":\"del\",\"s\":")) {
      OpDel del;
      if (!path(del.path) || !lit(",\"r\":[")) return false;
      if (!peek(']')) {
        for (;;) {
          std::string_view actor_text;
          IdRange range;
          if (!lit("[") || !str(actor_text) || !lit(",") || !integer(range.from) || !lit(",") ||
              !integer(range.to) || !lit("]")) {
            return false;
          }
          std::optional<ActorId> actor = actor_from_hex(actor_text);
          if (!actor || range.from < 1 || range.to < range.from) return false;
          range.actor = *actor;
          del.ranges.push_back(range);
          if (peek(',')) {
            ++p_;
            continue;
          }
          break;
        }
      }
      if (!lit("]}")) return false;
      ops.push_back(DocOp{std::move(del)});
      return true;
    }
    if (lit("{\"o\":\"set\",\"p\":")) {
      OpSet set;
      if (!path(set.path) || !lit(",\"v\":") || !value(set.value) || !lit("}")) return false;
      ops.push_back(DocOp{std::move(set)});
      return true;
    }
    if (lit("{\"o\":\"mark\",\"s\":")) {
      OpMark mark;
      if (!path(mark.path) || !lit(",\"st\":") || !anchor(mark.start) || !lit(",\"en\":") ||
          !anchor(mark.end) || !lit(",\"k\":") || !text(mark.key) || !lit(",\"v\":") ||
          !value(mark.value) || !lit("}")) {
        return false;
      }
      ops.push_back(DocOp{std::move(mark)});
      return true;
    }
    return false;
  }

  std::string_view s_;
  size_t p_ = 0;
  // Made on the first value that needs it: most changes hold none.
  std::optional<JsonValueReader> values_;
  ContainerPath last_path_;
  size_t last_path_at_ = 0;
  size_t last_path_len_ = 0;
};

}  // namespace

std::optional<DocChange> change_from_json_bytes_fast(std::string_view bytes) {
  return ChangeText(bytes).read();
}

std::expected<DocChange, std::string> change_from_json_bytes(std::string_view bytes, ActorId actor,
                                                             int64_t ctr) {
  if (std::optional<DocChange> fast = change_from_json_bytes_fast(bytes)) {
    fast->actor = actor;
    fast->ctr = ctr;
    if (counters_fit(ctr, change_counter_span(*fast))) return std::move(*fast);
    // The full reading names the refusal.
  }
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
