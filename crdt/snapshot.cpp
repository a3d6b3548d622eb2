#include "crdt/snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "crdt/change.hpp"
#include "crdt/fugue_internal.hpp"
#include "crdt/rich_text.hpp"

namespace vell {
namespace {

template <class T>
std::remove_const_t<T> take(T& value) {
  if constexpr (std::is_const_v<T>) {
    return value;
  } else {
    return std::move(value);
  }
}

JsonValue json_int(int64_t v) { return JsonValue(static_cast<long long>(v)); }

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Element i of an array, or none past its end: the scalar readers then report what is missing.
template <class A>
auto* element(A& items, size_t i) {
  return i < items.size() ? &items[i] : nullptr;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The segments of a key written as the compact array of plain strings that every writer
// produces (no escapes, no control characters); none for any other text, which the full
// reader then judges.
std::optional<ContainerPath> plain_path_of_key(std::string_view key) {
  if (key.size() < 2 || key.front() != '[' || key.back() != ']') return std::nullopt;
  std::vector<std::string> segments;
  size_t i = 1;
  const size_t end = key.size() - 1;
  if (i == end) return std::nullopt;
  for (;;) {
    if (i >= end || key[i] != '"') return std::nullopt;
    const size_t from = ++i;
    while (i < end && key[i] != '"') {
      const unsigned char c = static_cast<unsigned char>(key[i]);
      if (c == '\\' || c < 0x20) return std::nullopt;
      ++i;
    }
    if (i >= end) return std::nullopt;
    const std::string_view segment = key.substr(from, i - from);
    if (!is_ascii(segment) && !is_valid_utf8(segment)) return std::nullopt;
    segments.emplace_back(segment);
    ++i;
    if (i == end) break;
    if (key[i] != ',') return std::nullopt;
    ++i;
  }
  return ContainerPath(std::move(segments));
}

std::expected<ContainerPath, std::string> path_of_key(std::string_view key) {
  if (std::optional<ContainerPath> plain = plain_path_of_key(key)) return std::move(*plain);
  std::expected<JsonValue, JsonError> parsed = json_from_slice(key);
  if (!parsed) return fail("ruta");
  std::optional<ContainerPath> path = path_from_json(*parsed);
  if (!path) return fail("ruta");
  return std::move(*path);
}

// As path_from_json, but a path given up by its caller gives up its strings too.
template <class V>
std::optional<ContainerPath> path_of_value(V& value) {
  if constexpr (!std::is_const_v<V>) {
    if (JsonArray* items = value.as_array()) {
      const bool all_text = std::all_of(items->begin(), items->end(),
                                        [](const JsonValue& item) { return item.is_string(); });
      if (all_text) {
        std::vector<std::string> segments;
        segments.reserve(items->size());
        for (JsonValue& item : *items) segments.push_back(std::move(*item.as_string()));
        return ContainerPath(std::move(segments));
      }
    }
  }
  return path_from_json(value);
}

template <class V>
std::expected<SeqRun, std::string> decode_seq_run_impl(V& value) {
  auto* items = value.as_array();
  if (items == nullptr || items->size() < 4) return fail("tramo");
  SeqRun run;
  std::optional<ActorId> parent_actor;
  if (!(*items)[3].is_null()) {
    std::expected<std::string, std::string> text = json_text(&(*items)[3]);
    if (!text) return std::unexpected(std::move(text.error()));
    parent_actor = actor_from_hex(*text);
    if (!parent_actor) return fail("actor");
  }
  if (items->size() < 7) return fail("tramo");
  auto& content = (*items)[6];
  if (auto* embed = content.as_object()) {
    run.embed = take(*embed);
  } else if (auto* s = content.as_string()) {
    run.text = take(*s);
  } else {
    std::expected<std::string, std::string> text = json_text(&content);
    if (!text) return std::unexpected(std::move(text.error()));
    run.text = std::move(*text);
  }
  std::expected<int64_t, std::string> len = json_i64(&(*items)[2]);
  if (!len) return std::unexpected(std::move(len.error()));
  if (run.embed && *len != 1) return fail("incrustación con longitud distinta de 1");
  run.len = static_cast<uint64_t>(*len);
  std::expected<ActorId, std::string> actor = json_actor(&(*items)[0]);
  if (!actor) return std::unexpected(std::move(actor.error()));
  std::expected<int64_t, std::string> counter = json_i64(&(*items)[1]);
  if (!counter) return std::unexpected(std::move(counter.error()));
  run.actor = *actor;
  run.counter = *counter;
  if (parent_actor) {
    run.parent = ElementId{*parent_actor, json_i64(&(*items)[4]).value_or(0)};
  }
  std::expected<std::string, std::string> side = json_text(&(*items)[5]);
  if (!side) return std::unexpected(std::move(side.error()));
  if (*side == "L") {
    run.side = Side::L;
  } else if (*side == "R") {
    run.side = Side::R;
  } else {
    return fail("lado");
  }
  std::expected<std::string, std::string> mask_text = json_text(element(*items, 7));
  if (!mask_text) return std::unexpected(std::move(mask_text.error()));
  std::optional<std::vector<uint8_t>> mask = mask_from_text(*mask_text);
  if (!mask) return fail("máscara");
  run.deleted = std::move(*mask);
  return run;
}

template <class A>
std::expected<std::vector<SeqRun>, std::string> decode_seq_runs_impl(A& array) {
  std::vector<SeqRun> runs;
  runs.reserve(array.size());
  for (auto& item : array) {
    std::expected<SeqRun, std::string> run = decode_seq_run_impl(item);
    if (!run) return std::unexpected(std::move(run.error()));
    runs.push_back(std::move(*run));
  }
  return runs;
}

using SeqList = std::vector<std::pair<ContainerPath, std::vector<SeqRun>>>;

// The members already read from the text, which then has no "seq" member, nor a "reg" one
// when `has_regs`, left to judge.
struct ReadParts {
  SeqList seqs;
  std::vector<std::pair<ContainerPath, LwwRegister>> regs;
  bool has_regs = false;
};

template <class V>
std::expected<DocSnapshot, std::string> decode_snapshot_impl(V& value, ReadParts* read = nullptr) {
  auto* object = value.as_object();
  if (object == nullptr) return fail("no es un objeto");
  DocSnapshot snap;

  std::expected<int64_t, std::string> format = json_i64(object->find("f"));
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format != 1) {
    return std::unexpected("formato de instantánea no soportado: " + std::to_string(*format));
  }

  if (read && read->has_regs) {
    snap.registers = std::move(read->regs);
  } else {
    auto* reg_value = object->find("reg");
    auto* regs = reg_value ? reg_value->as_array() : nullptr;
    if (regs == nullptr) return fail("reg");
    snap.registers.reserve(regs->size());
    for (auto& entry_value : *regs) {
      auto* entry = entry_value.as_array();
      if (entry == nullptr || entry->empty()) return fail("reg");
      std::optional<ContainerPath> path = path_of_value((*entry)[0]);
      if (!path) return fail("ruta");
      LwwRegister reg;
      if (entry->size() > 1) reg.value = take((*entry)[1]);
      std::expected<int64_t, std::string> lamport = json_i64(element(*entry, 2));
      if (!lamport) return std::unexpected(std::move(lamport.error()));
      std::expected<ActorId, std::string> actor = json_actor(element(*entry, 3));
      if (!actor) return std::unexpected(std::move(actor.error()));
      std::expected<int64_t, std::string> counter = json_i64(element(*entry, 4));
      if (!counter) return std::unexpected(std::move(counter.error()));
      reg.lamport = *lamport;
      reg.actor = *actor;
      reg.counter = *counter;
      snap.registers.emplace_back(std::move(*path), std::move(reg));
    }
  }

  if (read) {
    snap.sequences = std::move(read->seqs);
  } else {
    auto* seq_value = object->find("seq");
    auto* seqs = seq_value ? seq_value->as_object() : nullptr;
    if (seqs == nullptr) return fail("seq");
    snap.sequences.reserve(seqs->size());
    for (auto& [key, runs_value] : *seqs) {
      std::expected<ContainerPath, std::string> path = path_of_key(key);
      if (!path) return std::unexpected(std::move(path.error()));
      auto* runs = runs_value.as_array();
      if (runs == nullptr) return fail("seq");
      std::expected<std::vector<SeqRun>, std::string> decoded = decode_seq_runs_impl(*runs);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      snap.sequences.emplace_back(std::move(*path), std::move(*decoded));
    }
  }

  auto* mk_value = object->find("mk");
  if (auto* mks = mk_value ? mk_value->as_object() : nullptr) {
    snap.marks.reserve(mks->size());
    for (auto& [key, marks_value] : *mks) {
      std::expected<ContainerPath, std::string> path = path_of_key(key);
      if (!path) return std::unexpected(std::move(path.error()));
      auto* entries = marks_value.as_array();
      if (entries == nullptr) return fail("mk");
      std::vector<DocMark> marks;
      marks.reserve(entries->size());
      for (auto& entry_value : *entries) {
        auto* entry = entry_value.as_array();
        if (entry == nullptr || entry->empty()) return fail("mk");
        std::optional<MarkAnchor> start = anchor_from_json((*entry)[0]);
        if (!start) return fail("ancla");
        if (entry->size() < 2) return fail("mk");
        std::optional<MarkAnchor> end = anchor_from_json((*entry)[1]);
        if (!end) return fail("ancla");
        DocMark mark;
        mark.start = *start;
        mark.end = *end;
        std::expected<std::string, std::string> mark_key = json_text(element(*entry, 2));
        if (!mark_key) return std::unexpected(std::move(mark_key.error()));
        mark.key = std::move(*mark_key);
        if (entry->size() > 3) mark.value = take((*entry)[3]);
        std::expected<int64_t, std::string> lamport = json_i64(element(*entry, 4));
        if (!lamport) return std::unexpected(std::move(lamport.error()));
        std::expected<ActorId, std::string> actor = json_actor(element(*entry, 5));
        if (!actor) return std::unexpected(std::move(actor.error()));
        std::expected<int64_t, std::string> counter = json_i64(element(*entry, 6));
        if (!counter) return std::unexpected(std::move(counter.error()));
        mark.lamport = *lamport;
        mark.actor = *actor;
        mark.counter = *counter;
        marks.push_back(std::move(mark));
      }
      snap.marks.emplace_back(std::move(*path), std::move(marks));
    }
  }

  auto* pend_value = object->find("pend");
  if (auto* pend = pend_value ? pend_value->as_array() : nullptr; pend && !pend->empty()) {
    snap.pending.reserve(pend->size());
    for (auto& entry_value : *pend) {
      auto* entry = entry_value.as_array();
      if (entry == nullptr) return fail("pend");
      std::expected<ActorId, std::string> actor = json_actor(element(*entry, 0));
      if (!actor) return std::unexpected(std::move(actor.error()));
      std::expected<int64_t, std::string> counter = json_i64(element(*entry, 1));
      if (!counter) return std::unexpected(std::move(counter.error()));
      if (entry->size() < 4 || !(*entry)[3].is_object()) return fail("pend");
      std::expected<int64_t, std::string> lamport = json_i64(&(*entry)[2]);
      if (!lamport) return std::unexpected(std::move(lamport.error()));
      snap.pending.push_back(
          PendingOp{decode_op(take(*(*entry)[3].as_object())), *actor, *counter, *lamport});
    }
  }

  std::expected<std::string, std::string> doc = json_text(object->find("doc"));
  if (!doc) return std::unexpected(std::move(doc.error()));
  snap.doc = std::move(*doc);

  const JsonValue* vv = object->find("vv");
  if (vv == nullptr) return fail("vv");
  snap.vv = vv_from_json(*vv);

  std::expected<int64_t, std::string> lamport = json_i64(object->find("l"));
  if (!lamport) return std::unexpected(std::move(lamport.error()));
  snap.lamport = *lamport;

  if (const JsonValue* authors = object->find("authors"); authors && authors->is_array()) {
    snap.authors = json_strings_of_array(*authors->as_array());
  }
  if (const JsonValue* from_seq = object->find("from_seq")) snap.from_seq = from_seq->as_i64();
  snap.format = 1;
  return snap;
}

// A quick reading of a snapshot text as the writers lay it out: the runs of the sequences go
// straight into SeqRuns instead of through a tree of JSON values. Whatever this reader would
// not take exactly as the full reader does (a fault, a repeated key, a field in one of the
// lenient forms) makes it give up, and the full reader then decides, errors included.
class SnapshotText {
 public:
  explicit SnapshotText(std::string_view bytes) : s_(bytes), values_(bytes) {}

  // The top-level object without the members read into `parts`; "seq" must be there.
  bool read(JsonObject& rest, ReadParts& parts) {
    if (!eat('{')) return false;
    std::vector<std::string_view> keys;
    bool has_seq = false;
    if (!eat('}')) {
      for (;;) {
        std::string_view key;
        if (!plain_string(key)) return false;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
        keys.push_back(key);
        if (!eat(':')) return false;
        ws();
        const size_t at = p_;
        if (key == "seq") {
          if (!read_seqs(parts.seqs)) return false;
          has_seq = true;
        } else if (key == "reg" && read_regs(parts.regs)) {
          parts.has_regs = true;
        } else {
          // Registers in a form the quick reading does not take go through the full reader.
          if (key == "reg") {
            p_ = at;
            parts.regs.clear();
          }
          std::optional<JsonValue> value = values_.read_at(p_, 1);
          if (!value) return false;
          rest.push_back_unchecked(std::string(key), std::move(*value));
        }
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    ws();
    return has_seq && p_ == s_.size();
  }

 private:
  void ws() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  bool eat(char c) {
    ws();
    if (p_ >= s_.size() || s_[p_] != c) return false;
    ++p_;
    return true;
  }

  // A string without escapes or control characters, seen in place.
  bool plain_string(std::string_view& out) {
    if (!eat('"')) return false;
    const size_t from = p_;
    bool ascii = true;
    for (; p_ < s_.size(); ++p_) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    if (p_ >= s_.size()) return false;
    out = s_.substr(from, p_ - from);
    ++p_;
    return ascii || is_valid_utf8(out);
  }

  // Any string, escapes included; those of one character are undone here.
  bool string(std::string& out) {
    ws();
    const size_t at = p_;
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    out.clear();
    bool ascii = true;
    for (size_t q = p_ + 1; q < s_.size(); ++q) {
      const size_t from = q;
      while (q < s_.size() && s_[q] != '"' && s_[q] != '\\' &&
             static_cast<unsigned char>(s_[q]) >= 0x20) {
        if (static_cast<unsigned char>(s_[q]) >= 0x80) ascii = false;
        ++q;
      }
      if (q >= s_.size() || static_cast<unsigned char>(s_[q]) < 0x20) return false;
      out.append(s_.substr(from, q - from));
      if (s_[q] == '"') {
        if (!ascii && !is_valid_utf8(out)) return false;
        p_ = q + 1;
        return true;
      }
      if (++q >= s_.size()) return false;
      const char unescaped = simple_escape(s_[q]);
      if (unescaped == 0) break;  // \u and faults: the full reader takes them
      out.push_back(unescaped);
    }
    p_ = at;
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    std::optional<JsonValue> value = values_.read_at(p_, 0);
    if (!value || !value->is_string()) return false;
    out = std::move(*value->as_string());
    return true;
  }

  static char simple_escape(char c) {
    switch (c) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '/':
        return '/';
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return 0;
    }
  }

  // Digits alone (no sign, fraction or exponent) of a value that fits a signed 64-bit integer.
  bool integer(int64_t& out) {
    ws();
    const size_t from = p_;
    uint64_t v = 0;
    for (; p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; ++p_) {
      const uint64_t d = static_cast<uint64_t>(s_[p_] - '0');
      // Eighteen digits stay below 10^18, which fits: only longer numbers are checked.
      if (p_ - from >= 18 && v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
      v = v * 10 + d;
    }
    if (p_ == from || (s_[from] == '0' && p_ - from > 1)) return false;
    if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E')) return false;
    out = static_cast<int64_t>(v);
    return true;
  }

  bool actor(ActorId& out) {
    // Runs mostly name the actor of the run before: its 16 digits between quotes are compared
    // with that one's instead of read again.
    ws();
    if (has_last_actor_ && s_.size() - p_ >= 18 && s_[p_] == '"' && s_[p_ + 17] == '"' &&
        std::memcmp(s_.data() + p_ + 1, last_actor_text_, 16) == 0) {
      p_ += 18;
      out = last_actor_;
      return true;
    }
    std::string_view text;
    if (!plain_string(text)) return false;
    std::optional<ActorId> a = actor_from_hex(text);
    if (!a) return false;
    out = *a;
    std::memcpy(last_actor_text_, text.data(), 16);
    last_actor_ = *a;
    has_last_actor_ = true;
    return true;
  }

  // [path, value, lamport, actor, counter], the path an array of strings.
  bool read_regs(std::vector<std::pair<ContainerPath, LwwRegister>>& regs) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      std::vector<std::string> segments;
      if (!eat('[') || !eat('[')) return false;
      if (!eat(']')) {
        for (;;) {
          if (!string(segments.emplace_back())) return false;
          if (eat(',')) continue;
          if (eat(']')) break;
          return false;
        }
      }
      LwwRegister reg;
      if (!eat(',')) return false;
      ws();
      // Inside the top-level object, "reg" and the entry.
      std::optional<JsonValue> value = values_.read_at(p_, 3);
      if (!value) return false;
      reg.value = std::move(*value);
      if (!eat(',') || !integer(reg.lamport) || !eat(',') || !actor(reg.actor) || !eat(',') ||
          !integer(reg.counter) || !eat(']')) {
        return false;
      }
      regs.emplace_back(ContainerPath(std::move(segments)), std::move(reg));
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool read_seqs(SeqList& seqs) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    // Keys are path texts, so their quotation marks always come escaped.
    std::unordered_set<std::string> keys;
    std::string key;
    for (;;) {
      if (!string(key) || !eat(':')) return false;
      std::expected<ContainerPath, std::string> path = path_of_key(key);
      if (!path || !keys.insert(std::move(key)).second || !eat('[')) return false;
      std::vector<SeqRun> runs;
      if (!eat(']')) {
        for (;;) {
          if (!read_run(runs.emplace_back())) return false;
          if (eat(',')) continue;
          if (eat(']')) break;
          return false;
        }
      }
      seqs.emplace_back(std::move(*path), std::move(runs));
      if (eat(',')) continue;
      return eat('}');
    }
  }

  // [actor, counter, len, parent actor | null, parent counter, side, content, mask text].
  bool read_run(SeqRun& run) {
    int64_t len = 0;
    int64_t parent_counter = 0;
    std::optional<ActorId> parent_actor;
    if (!eat('[') || !actor(run.actor) || !eat(',') || !integer(run.counter) || !eat(',') ||
        !integer(len) || !eat(',')) {
      return false;
    }
    ws();
    if (s_.substr(p_, 4) == "null") {
      p_ += 4;
    } else if (!actor(parent_actor.emplace())) {
      return false;
    }
    std::string_view side;
    if (!eat(',') || !integer(parent_counter) || !eat(',') || !plain_string(side) || !eat(',')) {
      return false;
    }
    if (side == "L") {
      run.side = Side::L;
    } else if (side == "R") {
      run.side = Side::R;
    } else {
      return false;
    }
    ws();
    if (p_ < s_.size() && s_[p_] == '{') {
      // Inside the top-level object, "seq", the run list and the run.
      std::optional<JsonValue> embed = values_.read_at(p_, 4);
      if (!embed || !embed->is_object() || len != 1) return false;
      run.embed = std::move(*embed->as_object());
    } else if (!string(run.text.emplace())) {
      return false;
    }
    std::string_view mask_text;
    if (!eat(',') || !plain_string(mask_text) || !eat(']')) return false;
    // As mask_from_text, into the run's own (empty) mask.
    if (!mask_text.empty()) {
      if (!base64_decode_append(mask_text, run.deleted)) return false;
      while (!run.deleted.empty() && run.deleted.back() == 0) run.deleted.pop_back();
    }
    run.len = static_cast<uint64_t>(len);
    if (parent_actor) run.parent = ElementId{*parent_actor, parent_counter};
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
  JsonValueReader values_;
  char last_actor_text_[16] = {};
  ActorId last_actor_ = 0;
  bool has_last_actor_ = false;
};

// Stable order of the entries by path text, as every snapshot writer lays them out.
template <class Item>
void sort_by_text(std::vector<std::pair<std::string, Item>>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return compare_keys(a.first, b.first) < 0; });
}

bool stamp_less(const DocMark& a, const DocMark& b) { return a.stamp() < b.stamp(); }

// ---- Checks of a snapshot from outside --------------------------------------------------------

// The counters one run or one pending insert claims in a sequence.
struct Claim {
  ActorId actor;
  int64_t first;
  int64_t last;
  size_t run;   // index in the path's run list; kNoRun for a pending insert
  size_t path;  // index of the path among those checked
};
constexpr size_t kNoRun = SIZE_MAX;

// One path's part of the checker's shared arrays.
struct PathClaims {
  const std::vector<SeqRun>* runs = nullptr;
  std::span<const uint64_t> lens;  // elements of each run
  std::span<const Claim> claims;
};

// Appends the claim of ids first .. first + n - 1 after checking that they are valid ids
// that the version vector already covers.
// The version vector's counter of the actor asked for last: a snapshot's runs mostly name one
// actor, so the map is searched once per change of actor.
class VvMemo {
 public:
  explicit VvMemo(const VersionVector& vv) : vv_(vv) {}
  int64_t get(ActorId actor) {
    if (!known_ || actor != actor_) {
      actor_ = actor;
      counter_ = vv_.get(actor);
      known_ = true;
    }
    return counter_;
  }

 private:
  const VersionVector& vv_;
  ActorId actor_ = 0;
  int64_t counter_ = 0;
  bool known_ = false;
};

std::optional<std::string> claim(std::vector<Claim>& claims, VvMemo& vv, ActorId actor,
                                 int64_t first, uint64_t n, size_t run, size_t path) {
  if (!counters_fit(first, n)) return "contador no válido";
  const int64_t last = first + static_cast<int64_t>(n) - 1;
  if (last > vv.get(actor)) return "contador por encima de vv";
  claims.push_back(Claim{actor, first, last, run, path});
  return std::nullopt;
}

// A recorded child: the first element of `run`, child of element `offset` of `parent_run`.
struct ChildRecord {
  size_t parent_run;  // kNoRun for the root
  uint64_t offset;
  Side side;
  ElementId id;
  size_t run;
};

bool child_before(const ChildRecord& a, const ChildRecord& b) {
  if (a.parent_run != b.parent_run) return a.parent_run < b.parent_run;
  if (a.offset != b.offset) return a.offset < b.offset;
  if (a.side != b.side) return a.side < b.side;
  return a.id < b.id;
}

// Sorts by child_before: grouped by parent run in one counting pass (most runs have one child
// or none), then each group sorted. The ids are distinct (overlaps are refused before), so the
// order is the one a sort of the whole list gives. Gives where each group starts: the children
// of run r at [at[r], at[r + 1]), those of the root from at[run_count].
std::vector<size_t> sort_children(std::vector<ChildRecord>& kids, size_t run_count) {
  // Group run_count holds the children of the root, which sort last.
  const auto group = [&](const ChildRecord& c) {
    return c.parent_run == kNoRun ? run_count : c.parent_run;
  };
  std::vector<size_t> at(run_count + 2, 0);
  for (const ChildRecord& c : kids) ++at[group(c) + 1];
  for (size_t g = 0; g + 1 < at.size(); ++g) at[g + 1] += at[g];
  std::vector<ChildRecord> sorted(kids.size());
  {
    std::vector<size_t> next(at.begin(), at.end() - 1);
    for (const ChildRecord& c : kids) sorted[next[group(c)]++] = c;
  }
  for (size_t g = 0; g + 1 < at.size(); ++g) {
    if (at[g + 1] - at[g] < 2) continue;
    const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(at[g]);
    const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(at[g + 1]);
    std::sort(first, last, child_before);
  }
  kids = std::move(sorted);
  return at;
}

// The runs are laid out in list order without being integrated again, so that order must be the
// tree's document order (L subtrees, the element, R subtrees, siblings by id; an element's next
// one in its run is an R child like any other). Walks the tree a part of a run at a time: elements
// without recorded children follow one another directly.
std::optional<std::string> check_tree_layout(const PathClaims& p) {
  const std::vector<SeqRun>& runs = *p.runs;
  const std::span<const Claim> claims = p.claims;  // sorted and disjoint
  // The common case of a text typed in one go: a lone root run is its own order.
  if (runs.size() == 1 && !runs[0].parent) return std::nullopt;
  std::vector<ChildRecord> kids;
  kids.reserve(runs.size());
  // The claim of each run. A run's parent mostly has an id close to the run's own (the element
  // typed before it), so the search for the claim holding it gallops out from the run's claim:
  // the same claim as a search of all claims, in a few steps.
  std::vector<size_t> claim_of_run(runs.size(), 0);
  for (size_t c = 0; c < claims.size(); ++c) {
    if (claims[c].run != kNoRun) claim_of_run[claims[c].run] = c;
  }
  const auto before = [](const ElementId& x, const Claim& c) {
    return x < ElementId{c.actor, c.first};
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    const ElementId id{runs[i].actor, runs[i].counter};
    if (!runs[i].parent) {
      kids.push_back(ChildRecord{kNoRun, 0, runs[i].side, id, i});
      continue;
    }
    const ElementId& parent = *runs[i].parent;
    // The first claim after the parent lies in [lo, hi].
    const size_t from = claim_of_run[i];
    size_t lo = 0;
    size_t hi = claims.size();
    if (before(parent, claims[from])) {
      hi = from;
      for (size_t step = 1; step <= hi; step *= 2) {
        if (!before(parent, claims[hi - step])) {
          lo = hi - step + 1;
          break;
        }
        hi -= step;
      }
    } else {
      lo = from + 1;
      for (size_t step = 1; lo + step - 1 < claims.size(); step *= 2) {
        if (before(parent, claims[lo + step - 1])) {
          hi = lo + step - 1;
          break;
        }
        lo += step;
      }
    }
    auto it = std::upper_bound(claims.begin() + static_cast<std::ptrdiff_t>(lo),
                               claims.begin() + static_cast<std::ptrdiff_t>(hi), parent, before);
    // Pending inserts claim ids that nothing holds yet.
    if (it == claims.begin()) return "padre desconocido";
    --it;
    if (it->actor != parent.actor || parent.counter > it->last || it->run == kNoRun) {
      return "padre desconocido";
    }
    kids.push_back(ChildRecord{it->run, static_cast<uint64_t>(parent.counter - it->first),
                               runs[i].side, id, i});
  }
  const std::vector<size_t> kids_at = sort_children(kids, runs.size());

  size_t at_run = 0;
  uint64_t at_offset = 0;
  // Elements [from, to) of run r come next in the tree order: they must come next in the list.
  auto emit = [&](size_t r, uint64_t from, uint64_t to) {
    if (at_run != r || at_offset != from) return false;
    at_offset = to;
    if (at_offset == p.lens[r]) {
      ++at_run;
      at_offset = 0;
    }
    return true;
  };

  struct Task {
    size_t run;
    uint64_t offset;
    bool element_only;  // emit just this element; else walk its subtree
  };
  std::vector<Task> stack;
  stack.reserve(64);
  auto push_children = [&](auto first, auto last) {
    for (auto it = last; it != first;) {
      --it;
      stack.push_back(Task{it->run, 0, false});
    }
  };
  const auto group = [&](size_t g) {
    return kids.begin() + static_cast<std::ptrdiff_t>(kids_at[g]);
  };
  const auto roots = group(runs.size());
  push_children(roots, kids.end());  // L before R, each by id

  constexpr std::string_view kOutOfOrder = "tramos fuera de orden";
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    const size_t r = task.run;
    if (task.element_only) {
      if (!emit(r, task.offset, task.offset + 1)) return std::string(kOutOfOrder);
      continue;
    }
    const uint64_t n = p.lens[r];
    // The children of run r at or after the task's offset.
    const auto group_end = group(r + 1);
    auto first =
        std::lower_bound(group(r), group_end, task.offset,
                         [](const ChildRecord& c, uint64_t offset) { return c.offset < offset; });
    const bool has_kids = first != group_end;
    const uint64_t m = has_kids ? first->offset : n;
    if (m > task.offset && !emit(r, task.offset, m)) return std::string(kOutOfOrder);
    if (!has_kids) continue;
    auto last = first;
    while (last != group_end && last->offset == m) ++last;
    auto right = first;
    while (right != last && right->side == Side::L) ++right;
    // R children of element m, the implicit next element of its run among them by id.
    const ElementId next{runs[r].actor, runs[r].counter + static_cast<int64_t>(m) + 1};
    auto split = right;
    while (split != last && split->id < next) ++split;
    push_children(split, last);
    if (m + 1 < n) stack.push_back(Task{r, m + 1, false});
    push_children(right, split);
    if (first == right) {
      // Without L children, element m is what the walk takes next.
      if (!emit(r, m, m + 1)) return std::string(kOutOfOrder);
    } else {
      stack.push_back(Task{r, m, true});
      push_children(first, right);
    }
  }
  if (at_run != runs.size()) return std::string(kOutOfOrder);
  return std::nullopt;
}

// Paths of the snapshot by address, compared by value: the checks copy none of them.
struct PathRefHash {
  size_t operator()(const ContainerPath* p) const noexcept { return ContainerPathHash{}(*p); }
};
struct PathRefEq {
  bool operator()(const ContainerPath* a, const ContainerPath* b) const { return *a == *b; }
};

// The runs of every sequence of a checked snapshot by ascending id: those of sequence i (in
// list order) at [at[i], at[i + 1]) of `runs`.
struct RunsById {
  std::vector<size_t> runs;
  std::vector<size_t> at;
};

// Sorts (counter, index) pairs as std::sort does, the indexes distinct: a stable radix sort by
// counter over the bytes in which the counters differ (a run list's counters mostly fit in three),
// so equal counters keep their index order. Short lists go to std::sort.
void sort_counter_pairs(std::vector<std::pair<int64_t, size_t>>& items,
                        std::vector<std::pair<int64_t, size_t>>& scratch) {
  const size_t n = items.size();
  if (n < 64) {
    std::sort(items.begin(), items.end());
    return;
  }
  // Signed order as unsigned order.
  const auto key = [](int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); };
  const uint64_t k0 = key(items[0].first);
  uint64_t differ = 0;
  for (const auto& item : items) differ |= key(item.first) ^ k0;
  scratch.resize(n);
  std::array<size_t, 256> count;
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xFF) == 0) continue;
    count.fill(0);
    for (const auto& item : items) ++count[(key(item.first) >> shift) & 0xFF];
    size_t sum = 0;
    for (size_t& c : count) {
      const size_t here = c;
      c = sum;
      sum += here;
    }
    for (const auto& item : items) scratch[count[(key(item.first) >> shift) & 0xFF]++] = item;
    items.swap(scratch);
  }
}

// Sorts claims by path, then by id: grouped by path in one counting pass (`at` gives where each
// path's claims start), then each group sorted; a group of one actor (the usual case) by its
// counters alone, as compact pairs. Equal ids of one path (refused right after) may come in any
// order.
void sort_claims(std::vector<Claim>& claims, std::span<const size_t> at) {
  // The runs' claims come path by path; only pending inserts may name an earlier path. The
  // counting pass is stable, so claims already grouped stay as they are.
  const bool grouped_already = std::is_sorted(
      claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.path < b.path; });
  if (!grouped_already) {
    std::vector<Claim> grouped(claims.size());
    std::vector<size_t> next(at.begin(), at.end() - 1);
    for (const Claim& c : claims) grouped[next[c.path]++] = c;
    claims = std::move(grouped);
  }
  std::vector<std::pair<int64_t, size_t>> keys;
  std::vector<std::pair<int64_t, size_t>> scratch;
  std::vector<Claim> sorted;
  for (size_t k = 0; k + 1 < at.size(); ++k) {
    const auto first = claims.begin() + static_cast<std::ptrdiff_t>(at[k]);
    const auto last = claims.begin() + static_cast<std::ptrdiff_t>(at[k + 1]);
    if (last - first < 2) continue;
    const ActorId actor = first->actor;
    if (!std::all_of(first, last, [actor](const Claim& c) { return c.actor == actor; })) {
      std::sort(first, last, [](const Claim& a, const Claim& b) {
        return ElementId{a.actor, a.first} < ElementId{b.actor, b.first};
      });
      continue;
    }
    keys.clear();
    for (auto it = first; it != last; ++it) {
      keys.emplace_back(it->first, static_cast<size_t>(it - first));
    }
    sort_counter_pairs(keys, scratch);
    sorted.assign(first, last);
    for (size_t i = 0; i < keys.size(); ++i)
      first[static_cast<std::ptrdiff_t>(i)] = sorted[keys[i].second];
  }
}

std::optional<std::string> check_snapshot(const DocSnapshot& snap, RunsById& by_id) {
  // Path -> its index in `slots`. Its iteration order decides which path's fault is named.
  std::unordered_map<const ContainerPath*, size_t, PathRefHash, PathRefEq> by_path;
  struct Slot {
    const std::vector<SeqRun>* runs = nullptr;
    size_t lens_at = 0;
  };
  std::vector<Slot> slots;
  size_t total_runs = 0;
  for (const auto& entry : snap.sequences) total_runs += entry.second.size();
  by_path.reserve(snap.sequences.size());
  slots.reserve(snap.sequences.size());
  // Every path's lengths and claims in shared arrays: no allocation per path.
  std::vector<uint64_t> lens;
  std::vector<Claim> claims;
  lens.reserve(total_runs);
  claims.reserve(total_runs + snap.pending.size());
  VvMemo vv(snap.vv);
  for (const auto& [path, runs] : snap.sequences) {
    const size_t k = slots.size();
    if (!by_path.try_emplace(&path, k).second) return "ruta repetida";
    slots.push_back(Slot{&runs, lens.size()});
    for (size_t i = 0; i < runs.size(); ++i) {
      const SeqRun& run = runs[i];
      if (run.text.has_value() == run.embed.has_value()) return "tramo sin contenido";
      uint64_t n = 1;
      if (run.text) {
        // Typed text is mostly ASCII: one scan tells it is valid and gives its length.
        if (is_ascii(*run.text)) {
          n = run.text->size();
        } else {
          if (!is_valid_utf8(*run.text)) return "texto no válido";
          n = text_len_scalars_of(*run.text);
        }
      }
      if (n == 0) return "tramo vacío";
      lens.push_back(n);
      if (auto err = claim(claims, vv, run.actor, run.counter, n, i, k)) return err;
    }
  }
  {
    std::unordered_set<const ContainerPath*, PathRefHash, PathRefEq> mark_paths;
    mark_paths.reserve(snap.marks.size());
    for (const auto& entry : snap.marks) {
      if (!mark_paths.insert(&entry.first).second) return "ruta repetida";
    }
  }
  for (const PendingOp& p : snap.pending) {
    // Only an insert names elements by its counter; for other operations it is a stamp.
    const OpIns* ins = std::get_if<OpIns>(&p.op.v);
    if (ins == nullptr) continue;
    if (!ins->embed && ins->text && !is_valid_utf8(*ins->text)) return "texto no válido";
    const uint64_t span = p.op.span();
    if (!counters_fit(p.counter, span)) return "contador no válido";
    if (!ins->embed && (!ins->text || ins->text->empty())) continue;  // holds no element
    auto [it, fresh] = by_path.try_emplace(&ins->path, slots.size());
    if (fresh) slots.push_back(Slot{nullptr, lens.size()});
    if (auto err = claim(claims, vv, p.actor, p.counter, span, kNoRun, it->second)) {
      return err;
    }
  }
  std::vector<size_t> claims_at(slots.size() + 1, 0);
  for (const Claim& c : claims) ++claims_at[c.path + 1];
  for (size_t k = 0; k < slots.size(); ++k) claims_at[k + 1] += claims_at[k];
  sort_claims(claims, claims_at);
  const std::span<const Claim> all_claims(claims);
  const std::span<const uint64_t> all_lens(lens);
  for (const auto& [path, k] : by_path) {
    const std::span<const Claim> mine =
        all_claims.subspan(claims_at[k], claims_at[k + 1] - claims_at[k]);
    for (size_t i = 1; i < mine.size(); ++i) {
      if (mine[i].actor == mine[i - 1].actor && mine[i].first <= mine[i - 1].last) {
        return "tramos solapados";
      }
    }
    if (const std::vector<SeqRun>* runs = slots[k].runs) {
      const PathClaims p{runs, all_lens.subspan(slots[k].lens_at, runs->size()), mine};
      if (auto err = check_tree_layout(p)) return err;
    }
  }
  // Sequences hold the first slots, in list order; their claims are now sorted by id.
  by_id.runs.reserve(total_runs);
  by_id.at.reserve(snap.sequences.size() + 1);
  for (size_t k = 0; k < snap.sequences.size(); ++k) {
    by_id.at.push_back(by_id.runs.size());
    for (size_t c = claims_at[k]; c < claims_at[k + 1]; ++c) {
      if (claims[c].run != kNoRun) by_id.runs.push_back(claims[c].run);
    }
  }
  by_id.at.push_back(by_id.runs.size());
  return std::nullopt;
}

}  // namespace

// ---- Writers ----------------------------------------------------------------------------------

JsonValue encode_seq_run(const SeqRun& run) {
  JsonArray out;
  out.reserve(8);
  out.emplace_back(actor_to_hex(run.actor));
  out.push_back(json_int(run.counter));
  out.push_back(json_int(static_cast<int64_t>(run.len)));
  if (run.parent) {
    out.emplace_back(actor_to_hex(run.parent->actor));
    out.push_back(json_int(run.parent->counter));
  } else {
    out.emplace_back(nullptr);
    out.emplace_back(0);
  }
  out.emplace_back(run.side == Side::R ? "R" : "L");
  if (run.embed) {
    out.emplace_back(*run.embed);
  } else {
    out.emplace_back(run.text ? *run.text : std::string());
  }
  out.emplace_back(mask_to_text(run.deleted));
  return JsonValue(std::move(out));
}

JsonValue register_entry_to_json(const ContainerPath& path, const LwwRegister& reg) {
  JsonArray out;
  out.reserve(5);
  out.push_back(path_to_json(path));
  out.push_back(reg.value);
  out.push_back(json_int(reg.lamport));
  out.emplace_back(actor_to_hex(reg.actor));
  out.push_back(json_int(reg.counter));
  return JsonValue(std::move(out));
}

JsonValue mark_entry_to_json(const DocMark& mark) {
  JsonArray out;
  out.reserve(7);
  out.push_back(anchor_to_json(mark.start));
  out.push_back(anchor_to_json(mark.end));
  out.emplace_back(mark.key);
  out.push_back(mark.value);
  out.push_back(json_int(mark.lamport));
  out.emplace_back(actor_to_hex(mark.actor));
  out.push_back(json_int(mark.counter));
  return JsonValue(std::move(out));
}

JsonValue pending_entry_to_json(const PendingOp& pending) {
  JsonArray out;
  out.reserve(4);
  out.emplace_back(actor_to_hex(pending.actor));
  out.push_back(json_int(pending.counter));
  out.push_back(json_int(pending.lamport));
  out.emplace_back(encode_op(pending.op));
  return JsonValue(std::move(out));
}

std::vector<std::pair<std::string, const std::vector<DocMark>*>> collect_mark_lists(
    const std::vector<std::pair<ContainerPath, std::vector<DocMark>>>& marks) {
  std::vector<std::pair<std::string, const std::vector<DocMark>*>> out;
  out.reserve(marks.size());
  for (const auto& [path, list] : marks) {
    if (!list.empty()) out.emplace_back(path_text(path), &list);
  }
  return out;
}

JsonObject encode_snapshot(const DocSnapshot& snap) {
  JsonObject out;
  out.push_back_unchecked("f", json_int(snap.format));
  out.push_back_unchecked("doc", snap.doc);
  out.push_back_unchecked("vv", vv_to_json(snap.vv));
  out.push_back_unchecked("l", json_int(snap.lamport));

  {
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(snap.registers.size());
    for (size_t i = 0; i < snap.registers.size(); ++i) {
      order.emplace_back(path_text(snap.registers[i].first), i);
    }
    sort_by_text(order);
    JsonArray regs;
    regs.reserve(order.size());
    for (const auto& [text, i] : order) {
      regs.push_back(register_entry_to_json(snap.registers[i].first, snap.registers[i].second));
    }
    out.push_back_unchecked("reg", JsonValue(std::move(regs)));
  }

  {
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(snap.sequences.size());
    for (size_t i = 0; i < snap.sequences.size(); ++i) {
      order.emplace_back(path_text(snap.sequences[i].first), i);
    }
    sort_by_text(order);
    JsonObject seqs;
    seqs.reserve(order.size());
    for (auto& [text, i] : order) {
      const std::vector<SeqRun>& runs = snap.sequences[i].second;
      JsonArray items;
      items.reserve(runs.size());
      for (const SeqRun& run : runs) items.push_back(encode_seq_run(run));
      json_map_insert(seqs, std::move(text), JsonValue(std::move(items)));
    }
    out.push_back_unchecked("seq", JsonValue(std::move(seqs)));
  }

  {
    auto lists = collect_mark_lists(snap.marks);
    sort_by_text(lists);
    JsonObject mk;
    mk.reserve(lists.size());
    std::vector<const DocMark*> sorted;
    for (auto& [text, list] : lists) {
      sorted.clear();
      for (const DocMark& m : *list) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const DocMark* a, const DocMark* b) { return stamp_less(*a, *b); });
      JsonArray items;
      items.reserve(sorted.size());
      for (const DocMark* m : sorted) items.push_back(mark_entry_to_json(*m));
      json_map_insert(mk, std::move(text), JsonValue(std::move(items)));
    }
    out.push_back_unchecked("mk", JsonValue(std::move(mk)));
  }

  {
    std::vector<const PendingOp*> sorted;
    sorted.reserve(snap.pending.size());
    for (const PendingOp& p : snap.pending) sorted.push_back(&p);
    std::stable_sort(sorted.begin(), sorted.end(), [](const PendingOp* a, const PendingOp* b) {
      return ElementId{a->actor, a->counter} < ElementId{b->actor, b->counter};
    });
    JsonArray pend;
    pend.reserve(sorted.size());
    for (const PendingOp* p : sorted) pend.push_back(pending_entry_to_json(*p));
    out.push_back_unchecked("pend", JsonValue(std::move(pend)));
  }

  if (snap.authors) {
    JsonArray authors;
    authors.reserve(snap.authors->size());
    for (const std::string& a : *snap.authors) authors.emplace_back(a);
    out.push_back_unchecked("authors", JsonValue(std::move(authors)));
  }
  if (snap.from_seq) out.push_back_unchecked("from_seq", json_int(*snap.from_seq));
  return out;
}

std::string snapshot_to_json_bytes(const DocSnapshot& snapshot) {
  return json_to_vec(JsonValue(encode_snapshot(snapshot)));
}

// ---- The stored form of a state, written straight from the state -----------------------------
//
// The same bytes as json_to_vec(encode_snapshot(doc_to_snapshot(state))) without building the
// snapshot or its JSON tree; each sequence keeps its runs' text until it changes, so a commit
// after one keystroke writes again only the sequence it touched.

namespace {

// The decimal text json_write gives an integer, without a JsonValue.
void write_int(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// An actor's 16 digits in quotes, written in place: as a std::string they would not fit its
// short buffer, and runs name two actors each.
void write_actor(std::string& out, ActorId actor) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[18];
  buf[0] = '"';
  buf[17] = '"';
  for (int i = 16; i >= 1; --i) {
    buf[i] = kHex[actor & 0xF];
    actor >>= 4;
  }
  out.append(buf, sizeof buf);
}

// The mask's text as mask_to_text gives it, in quotes, base64 written straight into `out`.
void write_mask(std::string& out, std::span<const uint8_t> mask) {
  size_t n = mask.size();
  while (n > 0 && mask[n - 1] == 0) --n;
  out.push_back('"');
  if (n > 0) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const uint32_t v = (uint32_t{mask[i]} << 16) | (uint32_t{mask[i + 1]} << 8) | mask[i + 2];
      const char quad[4] = {kBase64Alphabet[(v >> 18) & 63], kBase64Alphabet[(v >> 12) & 63],
                            kBase64Alphabet[(v >> 6) & 63], kBase64Alphabet[v & 63]};
      out.append(quad, 4);
    }
    const size_t rest = n - i;
    if (rest > 0) {
      uint32_t v = uint32_t{mask[i]} << 16;
      if (rest == 2) v |= uint32_t{mask[i + 1]} << 8;
      const char quad[4] = {kBase64Alphabet[(v >> 18) & 63], kBase64Alphabet[(v >> 12) & 63],
                            rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=', '='};
      out.append(quad, 4);
    }
  }
  out.push_back('"');
}

void write_seq_run(std::string& out, const SeqRun& run) {
  out.push_back('[');
  write_actor(out, run.actor);
  out.push_back(',');
  write_int(out, run.counter);
  out.push_back(',');
  write_int(out, static_cast<int64_t>(run.len));
  out.push_back(',');
  if (run.parent) {
    write_actor(out, run.parent->actor);
    out.push_back(',');
    write_int(out, run.parent->counter);
  } else {
    out += "null,0";
  }
  out += run.side == Side::R ? ",\"R\"," : ",\"L\",";
  if (run.embed) {
    json_write(out, JsonValue(*run.embed));
  } else {
    json_write_str(out, run.text ? std::string_view(*run.text) : std::string_view());
  }
  out.push_back(',');
  write_mask(out, run.deleted);
  out.push_back(']');
}

void write_anchor(std::string& out, const MarkAnchor& anchor) {
  out.push_back('[');
  json_write_str(out, element_id_to_text(anchor.id));
  out += anchor.after ? ",\"a\"]" : ",\"b\"]";
}

void write_mark(std::string& out, const DocMark& mark) {
  out.push_back('[');
  write_anchor(out, mark.start);
  out.push_back(',');
  write_anchor(out, mark.end);
  out.push_back(',');
  json_write_str(out, mark.key);
  out.push_back(',');
  json_write(out, mark.value);
  out.push_back(',');
  write_int(out, mark.lamport);
  out.push_back(',');
  write_actor(out, mark.actor);
  out.push_back(',');
  write_int(out, mark.counter);
  out.push_back(']');
}

}  // namespace

const std::string& seq_runs_json(FugueSequence& seq) {
  if (!seq.runs_json_cache) {
    const std::vector<SeqRun>& runs = fugue_runs_ref(seq);
    std::string out;
    out.reserve(runs.size() * 64 + 2);
    out.push_back('[');
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) out.push_back(',');
      write_seq_run(out, runs[i]);
    }
    out.push_back(']');
    seq.runs_json_cache = std::move(out);
    seq.runs_json_rev = StoredOrder::next_state_id();
  }
  return *seq.runs_json_cache;
}

namespace {

// The JSON array text of the sequence's marks in stamp order, kept beside the runs' text: a
// change of the marks clears that text, whose next number then differs from the one this was
// built for.
const std::string& seq_marks_json(FugueSequence& seq) {
  seq_runs_json(seq);
  if (!seq.marks_json_cache || seq.marks_json_rev != seq.runs_json_rev) {
    std::vector<const DocMark*> sorted;
    sorted.reserve(seq.marks.size());
    for (const DocMark& m : seq.marks) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DocMark* a, const DocMark* b) { return stamp_less(*a, *b); });
    std::string out;
    out.push_back('[');
    for (size_t j = 0; j < sorted.size(); ++j) {
      if (j > 0) out.push_back(',');
      write_mark(out, *sorted[j]);
    }
    out.push_back(']');
    seq.marks_json_cache = std::move(out);
    seq.marks_json_rev = seq.runs_json_rev;
  }
  return *seq.marks_json_cache;
}

// The state's registers and sequences sorted by path text, built again only when a map has grown.
// Paths are unique, so their texts are too: the order is the same whatever the maps' order.
StoredOrder& stored_order(DocState& state) {
  StoredOrder& order = state.stored_order;
  if (order.built && order.registers.size() == state.registers.size() &&
      order.sequences.size() == state.sequences.size()) {
    return order;
  }
  order.reset();
  auto by_text = [](auto& items) {
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return compare_keys(a.first, b.first) < 0; });
  };
  order.registers.reserve(state.registers.size());
  for (auto& [path, reg] : state.registers) order.registers.emplace_back(path_text(path), &reg);
  by_text(order.registers);
  order.sequences.reserve(state.sequences.size());
  for (auto& [path, seq] : state.sequences) order.sequences.emplace_back(path_text(path), &seq);
  by_text(order.sequences);
  std::string key;
  for (auto& entry : order.sequences) {
    key.clear();
    json_write_str(key, entry.first);
    entry.first = key;
  }
  order.built = true;
  return order;
}

// The registers' entries, written again only when a register has a new stamp.
const std::string& registers_text(StoredOrder& order, const DocState& state) {
  // No register written since the text was last found current (a new register grows the map,
  // which builds the order again).
  if (order.register_stamps.size() == order.registers.size() &&
      order.register_writes == state.register_writes) {
    return order.register_text;
  }
  order.register_writes = state.register_writes;
  bool same = order.register_stamps.size() == order.registers.size();
  for (size_t i = 0; same && i < order.registers.size(); ++i) {
    same = order.register_stamps[i] == order.registers[i].second->stamp();
  }
  if (same) return order.register_text;
  std::string& out = order.register_text;
  out.clear();
  order.register_stamps.clear();
  order.register_stamps.reserve(order.registers.size());
  for (size_t i = 0; i < order.registers.size(); ++i) {
    const LwwRegister& reg = *order.registers[i].second;
    if (i > 0) out.push_back(',');
    out.push_back('[');
    out += order.registers[i].first;
    out.push_back(',');
    json_write(out, reg.value);
    out.push_back(',');
    write_int(out, reg.lamport);
    out.push_back(',');
    write_actor(out, reg.actor);
    out.push_back(',');
    write_int(out, reg.counter);
    out.push_back(']');
    order.register_stamps.push_back(reg.stamp());
  }
  order.register_rev = StoredOrder::next_state_id();
  return out;
}

void append_entry(std::string& out, const SnapshotParts::Entry& e) {
  if (!e.first) out.push_back(',');
  out += e.key;
  out.push_back(':');
  out += e.body;
}

}  // namespace

size_t SnapshotParts::size() const {
  size_t n = head.size() + registers.size() + kSeqOpen.size() + kMarksOpen.size() + tail.size();
  for (const Entry& e : seqs) n += e.size();
  for (const Entry& e : marks) n += e.size();
  return n;
}

void SnapshotParts::append_to(std::string& out) const {
  out.reserve(out.size() + size());
  out += head;
  out += registers;
  out += kSeqOpen;
  for (const Entry& e : seqs) append_entry(out, e);
  out += kMarksOpen;
  for (const Entry& e : marks) append_entry(out, e);
  out += tail;
}

void doc_snapshot_parts(DocState& state, SnapshotParts& out) {
  StoredOrder& order = stored_order(state);
  out.state_id = order.state_id;
  out.seqs.clear();
  out.marks.clear();
  const size_t n = order.sequences.size();
  order.written.resize(n);
  // The sequences lie apart in memory: their next few are asked for ahead of use.
  constexpr size_t kAhead = 8;
  for (size_t j = 0; j < std::min(n, kAhead); ++j) {
    __builtin_prefetch(&order.sequences[j].second->runs_json_cache);
  }
  for (size_t j = 0; j < n; ++j) {
    if (j + kAhead < n) __builtin_prefetch(&order.sequences[j + kAhead].second->runs_json_cache);
    const std::string& text = order.sequences[j].first;
    FugueSequence* seq = order.sequences[j].second;
    StoredOrder::SeqWritten& w = order.written[j];
    if (!seq->runs_json_cache || seq->runs_json_rev != w.rev) {
      seq_runs_json(*seq);
      w.rev = seq->runs_json_rev;
      w.runs = seq->total_len > 0;
      w.marks = !seq->marks.empty();
    }
    if (w.runs) out.seqs.push_back({seq, text, *seq->runs_json_cache, w.rev, out.seqs.empty()});
    if (w.marks) {
      const std::string& marks = seq_marks_json(*seq);
      out.marks.push_back({seq, text, marks, w.rev, out.marks.empty()});
    }
  }

  std::string& head = out.head;
  head.clear();
  head += "{\"f\":1,\"doc\":";
  json_write_str(head, state.doc_id);
  head += ",\"vv\":";
  json_write(head, JsonValue(vv_to_json(state.vv)));
  head += ",\"l\":";
  write_int(head, state.max_lamport);
  head += ",\"reg\":[";
  out.registers = registers_text(order, state);
  out.registers_rev = order.register_rev;

  std::string& tail = out.tail;
  tail.clear();
  tail += "},\"pend\":[";
  std::vector<const PendingOp*> pend;
  pend.reserve(state.pending.size());
  for (const PendingOp& p : state.pending) pend.push_back(&p);
  std::stable_sort(pend.begin(), pend.end(), [](const PendingOp* a, const PendingOp* b) {
    return ElementId{a->actor, a->counter} < ElementId{b->actor, b->counter};
  });
  for (size_t i = 0; i < pend.size(); ++i) {
    if (i > 0) tail.push_back(',');
    tail.push_back('[');
    write_actor(tail, pend[i]->actor);
    tail.push_back(',');
    write_int(tail, pend[i]->counter);
    tail.push_back(',');
    write_int(tail, pend[i]->lamport);
    tail.push_back(',');
    json_write(tail, JsonValue(encode_op(pend[i]->op)));
    tail.push_back(']');
  }
  tail += "]}";
}

std::string doc_snapshot_json(DocState& state) {
  SnapshotParts parts;
  doc_snapshot_parts(state, parts);
  std::string out;
  parts.append_to(out);
  return out;
}

// ---- Readers ----------------------------------------------------------------------------------

std::expected<DocSnapshot, std::string> decode_snapshot(const JsonValue& value) {
  return decode_snapshot_impl(value);
}

std::expected<DocSnapshot, std::string> decode_snapshot(JsonValue&& value) {
  return decode_snapshot_impl(value);
}

std::expected<DocSnapshot, std::string> snapshot_from_json_bytes(std::string_view bytes) {
  {
    JsonObject rest;
    ReadParts parts;
    if (SnapshotText(bytes).read(rest, parts)) {
      JsonValue value(std::move(rest));
      std::expected<DocSnapshot, std::string> snap = decode_snapshot_impl(value, &parts);
      // A refusal is left to the full reading, which names it as it always has.
      if (snap) return snap;
    }
  }
  std::expected<JsonValue, JsonError> parsed = json_from_slice(bytes);
  if (!parsed) return std::unexpected(parsed.error().text());
  return decode_snapshot(std::move(*parsed));
}

std::expected<SeqRun, std::string> decode_seq_run(const JsonValue& value) {
  return decode_seq_run_impl(value);
}

std::expected<std::vector<SeqRun>, std::string> decode_seq_runs(const JsonArray& array) {
  return decode_seq_runs_impl(array);
}

std::vector<std::string> json_strings_of_array(const JsonArray& array) {
  std::vector<std::string> out;
  for (const JsonValue& item : array) {
    if (const std::string* s = item.as_string()) out.push_back(*s);
  }
  return out;
}

// ---- Deletion masks -------------------------------------------------------------------------

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(kBase64Alphabet[(n >> 6) & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(n >> 18) & 63]);
    out.push_back(kBase64Alphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool base64_decode_append(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 4 != 0) return false;
  // Every character's value, -1 for those outside the alphabet ('=' included): the quanta
  // before the last take no padding, so they are decoded four table reads at a time.
  static constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> values{};
    for (size_t c = 0; c < values.size(); ++c) {
      values[c] = static_cast<int8_t>(base64_value(static_cast<char>(c)));
    }
    return values;
  }();
  const size_t start = out.size();
  out.resize(start + text.size() / 4 * 3);
  auto refuse = [&] {
    out.resize(start);
    return false;
  };
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint8_t* to = out.data() + start;
  const size_t body = text.empty() ? 0 : text.size() - 4;
  for (size_t i = 0; i < body; i += 4) {
    const int32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]],
                  d = kValues[in[i + 3]];
    if ((a | b | c | d) < 0) return refuse();
    const uint32_t n = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    to[0] = static_cast<uint8_t>(n >> 16);
    to[1] = static_cast<uint8_t>(n >> 8);
    to[2] = static_cast<uint8_t>(n);
    to += 3;
  }
  if (text.empty()) return true;
  // The last quantum: padding may close it, in its last one or two places.
  int v[4];
  size_t pad = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = text[body + k];
    if (c == '=') {
      if (k < 2) return refuse();
      ++pad;
      v[k] = 0;
      continue;
    }
    if (pad > 0) return refuse();
    v[k] = kValues[static_cast<unsigned char>(c)];
    if (v[k] < 0) return refuse();
  }
  const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                     (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
  // Leftover bits of a padded quantum must be zero.
  if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0)) return refuse();
  to[0] = static_cast<uint8_t>(n >> 16);
  if (pad < 2) to[1] = static_cast<uint8_t>(n >> 8);
  if (pad < 1) to[2] = static_cast<uint8_t>(n);
  out.resize(out.size() - pad);
  return true;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (!base64_decode_append(text, out)) return std::nullopt;
  return out;
}

std::string mask_to_text(std::span<const uint8_t> mask) {
  size_t n = mask.size();
  while (n > 0 && mask[n - 1] == 0) --n;
  if (n == 0) return {};
  return base64_encode(mask.first(n));
}

std::optional<std::vector<uint8_t>> mask_from_text(std::string_view text) {
  if (text.empty()) return std::vector<uint8_t>{};
  std::optional<std::vector<uint8_t>> bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  while (!bytes->empty() && bytes->back() == 0) bytes->pop_back();
  return bytes;
}

// ---- Document state and snapshot --------------------------------------------------------------

namespace {

// S is DocSnapshot or const DocSnapshot: a snapshot given up by its caller is moved from.
template <class S>
std::expected<DocState, std::string> build_state(S& snapshot) {
  RunsById by_id;
  if (std::optional<std::string> err = check_snapshot(snapshot, by_id)) {
    return std::unexpected(std::move(*err));
  }
  DocState state = doc_new(take(snapshot.doc));
  state.max_lamport = snapshot.lamport;
  state.vv = take(snapshot.vv);

  state.registers.reserve(snapshot.registers.size());
  for (auto& [path, reg] : snapshot.registers) {
    state.registers.insert_or_assign(take(path), take(reg));
  }

  // Paths are not repeated (checked above); a moved-from one is not looked at again, since
  // marks look their sequences up by their own paths.
  state.sequences.reserve(snapshot.sequences.size());
  const std::span<const size_t> by_id_runs(by_id.runs);
  for (size_t i = 0; i < snapshot.sequences.size(); ++i) {
    auto& [path, runs] = snapshot.sequences[i];
    if (runs.empty()) continue;
    auto it = state.sequences.try_emplace(take(path)).first;
    fugue_internal::from_runs(it->second, runs,
                              by_id_runs.subspan(by_id.at[i], by_id.at[i + 1] - by_id.at[i]));
  }

  for (auto& [path, marks] : snapshot.marks) {
    auto it = state.sequences.find(path);
    for (auto& mark : marks) {
      if (it != state.sequences.end() && fugue_add_mark(it->second, mark)) continue;
      state.pending.push_back(PendingOp{
          DocOp{OpMark{path, mark.start, mark.end, take(mark.key), take(mark.value)}},
          mark.actor,
          mark.counter,
          mark.lamport,
      });
    }
  }

  state.pending.reserve(state.pending.size() + snapshot.pending.size());
  for (auto& p : snapshot.pending) state.pending.push_back(take(p));
  if (!state.pending.empty()) doc_retry_pending(state);
  return state;
}

}  // namespace

std::expected<DocState, std::string> doc_from_snapshot(const DocSnapshot& snapshot) {
  return build_state(snapshot);
}

std::expected<DocState, std::string> doc_from_snapshot(DocSnapshot&& snapshot) {
  return build_state(snapshot);
}

DocSnapshot doc_to_snapshot(DocState& state) {
  DocSnapshot snap;
  snap.format = 1;
  snap.doc = state.doc_id;
  snap.vv = state.vv;
  snap.lamport = state.max_lamport;
  snap.registers.reserve(state.registers.size());
  for (const auto& [path, reg] : state.registers) snap.registers.emplace_back(path, reg);
  snap.sequences.reserve(state.sequences.size());
  for (auto& [path, seq] : state.sequences) {
    if (seq.total_len > 0) snap.sequences.emplace_back(path, fugue_to_runs(seq));
    if (!seq.marks.empty()) {
      std::vector<DocMark> marks = seq.marks;
      std::stable_sort(marks.begin(), marks.end(), stamp_less);
      snap.marks.emplace_back(path, std::move(marks));
    }
  }
  snap.pending.assign(state.pending.begin(), state.pending.end());
  std::stable_sort(snap.pending.begin(), snap.pending.end(),
                   [](const PendingOp& a, const PendingOp& b) {
                     return ElementId{a.actor, a.counter} < ElementId{b.actor, b.counter};
                   });
  return snap;
}

}  // namespace vell
