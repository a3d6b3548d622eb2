/*
 * Builds, hashes and converts paths whose segments live in a counted Rep shared between copies. An
 * empty path built here has no Rep, so code tests rep_ for null and segments() hands out one
 * static empty vector instead. The hash is cached in the Rep, so push, which alone changes
 * segments after construction, must first hold the Rep alone and drop that hash.
 */
#include "crdt/path.hpp"

#include <functional>

#include "crdt/panic.hpp"

namespace vell {
namespace {

// splitmix64 finaliser: spreads every input bit over the whole word.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

ContainerPath::ContainerPath(std::vector<std::string> segments) {
  if (segments.empty()) return;
  rep_ = new Rep;
  rep_->segs = std::move(segments);
}

ContainerPath::ContainerPath(std::initializer_list<std::string_view> segments) {
  if (segments.size() == 0) return;
  rep_ = new Rep;
  rep_->segs.assign(segments.begin(), segments.end());
}

void ContainerPath::index_past_end() { VELL_PANIC("segmento de ruta fuera de rango"); }

// The reference points into the Rep, so it must not outlive the last path holding it, and a push
// can move the strings under it.
const std::vector<std::string>& ContainerPath::segments() const {
  static const std::vector<std::string> kNone;
  return rep_ ? rep_->segs : kNone;
}

void ContainerPath::push(std::string segment) {
  if (rep_ == nullptr) {
    rep_ = new Rep;
  } else if (rep_->refs.load(std::memory_order_acquire) != 1) {
    // Copy before release: another holder may let go in between, and release would then delete the
    // old Rep.
    Rep* own = new Rep;
    own->segs = rep_->segs;
    release(rep_);
    rep_ = own;
  }
  rep_->hashed.store(false, std::memory_order_relaxed);
  rep_->segs.push_back(std::move(segment));
}

size_t ContainerPath::hash() const noexcept {
  if (rep_ && rep_->hashed.load(std::memory_order_acquire)) {
    return static_cast<size_t>(rep_->hash.load(std::memory_order_relaxed));
  }
  // Each step folds the previous state through the mixer, so the hash depends on segment
  // order and boundaries (["ab","c"] and ["a","bc"] differ), and the count tells [] from [""].
  const std::vector<std::string>& segs = segments();
  uint64_t h = mix64(segs.size() + 0x9E3779B97F4A7C15ull);
  for (const std::string& s : segs) {
    h = mix64(h ^ static_cast<uint64_t>(std::hash<std::string_view>{}(s)));
  }
  if (rep_) {
    // The value goes in before the flag, whose release pairs with the acquire load above, so a
    // thread that sees hashed set reads a finished hash.
    rep_->hash.store(h, std::memory_order_relaxed);
    rep_->hashed.store(true, std::memory_order_release);
  }
  return static_cast<size_t>(h);
}

ContainerPath crdt_path1(std::string_view a) { return ContainerPath{a}; }

ContainerPath crdt_path2(std::string_view a, std::string_view b) { return ContainerPath{a, b}; }

ContainerPath crdt_path3(std::string_view a, std::string_view b, std::string_view c) {
  return ContainerPath{a, b, c};
}

ContainerPath crdt_path4(std::string_view a, std::string_view b, std::string_view c,
                         std::string_view d) {
  return ContainerPath{a, b, c, d};
}

// Booleans and numbers become text, so [true] and ["true"] give equal paths. An empty array gives
// the empty path, not nullopt.
std::optional<ContainerPath> path_from_json(const JsonValue& value) {
  const JsonArray* items = value.as_array();
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> segments;
  segments.reserve(items->size());
  for (const JsonValue& item : *items) {
    switch (item.kind()) {
      case JsonKind::String:
        segments.push_back(*item.as_string());
        break;
      case JsonKind::Bool:
        segments.emplace_back(*item.as_bool() ? "true" : "false");
        break;
      case JsonKind::UInt:
      case JsonKind::Int:
      case JsonKind::Double:
        segments.push_back(json_number_text(item));
        break;
      case JsonKind::Null:
      case JsonKind::Array:
      case JsonKind::Object:
        return std::nullopt;
    }
  }
  return ContainerPath(std::move(segments));
}

JsonValue path_to_json(const ContainerPath& path) {
  JsonArray items;
  items.reserve(path.size());
  for (const std::string& s : path.segments()) items.emplace_back(s);
  return JsonValue(std::move(items));
}

std::string path_text(const ContainerPath& path) {
  // Two brackets, then two quotes and a comma per segment: ["ab","c"] reserves 2 + 5 + 4 = 11 for
  // 10 characters. Escapes can need more; the string then grows.
  size_t estimate = 2;
  for (const std::string& s : path.segments()) estimate += s.size() + 3;
  std::string out;
  out.reserve(estimate);
  out.push_back('[');
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back(',');
    json_write_str(out, path.segments()[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace vell
