// Rich text as the rest of the system sees it: segments of text or single embeds, each with
// the marks in force over it. Positions count UTF-16 code units; an embed counts one and reads
// as U+FFFC in plain text. This file is also the system's one set of UTF-8/UTF-16 helpers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/mark_attrs.hpp"
#include "crdt/segment_text.hpp"

namespace vell {

bool attrs_equal_entries(const MarkAttrs& a, const MarkAttrs& b);
// Same keys with json_value_eq values. Sets of different sizes are told apart without a call
// (neighbouring segments of a pasted line of alternating emphasis differ so).
inline bool attrs_equal(const MarkAttrs& a, const MarkAttrs& b) {
  return a.size() == b.size() && attrs_equal_entries(a, b);
}

// An embed's object, or none, as std::optional holds it, but one pointer wide: most segments
// are text, and a pasted line can make a segment per character. Copies are deep.
class OptionalObject {
 public:
  OptionalObject() = default;
  OptionalObject(std::nullopt_t) {}
  OptionalObject(JsonObject object) : p_(std::make_unique<JsonObject>(std::move(object))) {}
  OptionalObject(const std::optional<JsonObject>& object) {
    if (object) p_ = std::make_unique<JsonObject>(*object);
  }
  OptionalObject(const OptionalObject& other)
      : p_(other.p_ ? std::make_unique<JsonObject>(*other.p_) : nullptr) {}
  OptionalObject(OptionalObject&&) noexcept = default;
  OptionalObject& operator=(const OptionalObject& other) {
    if (this != &other) {
      if (!other.p_) {
        p_.reset();
      } else if (p_) {
        *p_ = *other.p_;
      } else {
        p_ = std::make_unique<JsonObject>(*other.p_);
      }
    }
    return *this;
  }
  OptionalObject& operator=(OptionalObject&&) noexcept = default;
  OptionalObject& operator=(JsonObject object) {
    if (p_) {
      *p_ = std::move(object);
    } else {
      p_ = std::make_unique<JsonObject>(std::move(object));
    }
    return *this;
  }
  OptionalObject& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  JsonObject& operator*() { return *p_; }
  const JsonObject& operator*() const { return *p_; }
  JsonObject* operator->() { return p_.get(); }
  const JsonObject* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<JsonObject> p_;
};

struct RichSegment {
  // A text run, or an embed when `text` holds one in its place (then the text reads as empty).
  SegmentText text;
  MarkAttrs marks;

  static RichSegment run(std::string_view text, MarkAttrs marks = {});
  static RichSegment run(SegmentText text, MarkAttrs marks = {});
  static RichSegment run(const std::string& text, MarkAttrs marks = {}) {
    return run(std::string_view(text), std::move(marks));
  }
  static RichSegment run(const char* text, MarkAttrs marks = {}) {
    return run(std::string_view(text), std::move(marks));
  }
  static RichSegment make_embed(JsonObject embed, MarkAttrs marks = {});
  bool is_embed() const { return text.holds_embed(); }
  // The embed's object, or null for a text run.
  const JsonObject* embed() const { return text.embed(); }
  JsonObject* embed() { return text.embed(); }
  void set_embed(JsonObject object) { text.set_embed(std::move(object)); }
  // UTF-16 length: the text's, or 1 for an embed.
  uint64_t len_utf16() const;
};

// 24 bytes, so a million one-letter segments stay in one list below the heap's 32 MiB limit for
// memory it keeps and reuses.
static_assert(sizeof(RichSegment) == 24);

using RichText = std::vector<RichSegment>;

inline constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC

RichText rich_text_from_str(std::string_view text);
RichText rich_text_normalize(RichText r);
uint64_t rich_text_len_utf16(const RichText& r);
std::string plain_text(const RichText& r);
RichText rich_text_slice(const RichText& r, uint64_t from, uint64_t to);
RichText rich_text_concat(const RichText& r, const std::vector<RichSegment>& segments);
MarkAttrs rich_text_attrs_at(const RichText& r, uint64_t pos);
// Same segments, same texts, equal marks and embeds (json_value_eq).
bool rich_text_eq(const RichText& a, const RichText& b);

// ---- UTF-8 / UTF-16 helpers -----------------------------------------------------------------

bool is_ascii(std::string_view text);
uint64_t text_len_utf16(std::string_view text);
// Byte offset of a UTF-16 offset, at a character boundary; inside a surrogate pair it moves to
// the end of that character, past the end it gives the byte length.
size_t utf16_to_byte_offset(std::string_view text, uint64_t offset);
// UTF-16 offset of a byte offset (a byte offset inside a character counts that character).
uint64_t byte_to_utf16_offset(std::string_view text, size_t byte_offset);
// Length in Unicode scalar values.
uint64_t text_len_scalars_of(std::string_view text);
// The same; a typed character is counted without a call, since applying a change counts every
// insertion's text twice.
inline uint64_t text_len_scalars(std::string_view text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) return 1;
  return text_len_scalars_of(text);
}
// Byte offset of the n-th scalar value (the byte length past the end).
size_t scalar_to_byte_offset(std::string_view text, uint64_t n);
// Decodes one UTF-8 character at `pos` (REQUIRES: valid UTF-8), advancing `pos`.
char32_t utf8_decode_at(std::string_view text, size_t& pos);
void utf8_append(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view text);

}  // namespace vell
