// A pull reader over one JSON text, for readers of typed records that need exact error texts
// and positions and no value tree between the bytes and the record.
//
// The reader hands out one token at a time; the caller decides what each value must be. Faults
// are recorded once (the first one wins) with the byte count P of the input read up to and
// including the faulty byte, up to the end for an input that ends too early; `error()` turns it
// into line and column (columns count bytes after the last line feed among those P bytes).
//
// Read strings (keys and values) must be valid UTF-8; a skipped value is checked for syntax
// only, iteratively, so it may nest to any depth. Containers the caller opens count toward a
// limit of 128 levels: opening the 128th fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crdt/json.hpp"

namespace vell {

class JsonPull {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonPull(std::string_view input) : input_(input) {}

  size_t pos() const { return pos_; }
  size_t size() const { return input_.size(); }
  std::string_view input() const { return input_; }
  bool at_end() const { return pos_ >= input_.size(); }
  // The byte at the position, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(input_[pos_]); }
  void advance() { ++pos_; }
  void skip_ws() {
    while (pos_ < input_.size()) {
      char c = input_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  // skip_ws, then the byte there or -1.
  int peek_ws() {
    skip_ws();
    return peek();
  }

  // ---- Faults: each returns false so a reader can `return p.fail_...(...)`.
  // At the byte at the position (P includes it), or at the end when there is none.
  bool fail_byte(std::string message);
  // With P the bytes read so far.
  bool fail_here(std::string message);
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  JsonError error() const;

  // ---- Nesting of the containers the caller reads (not of skipped values).
  // At the opening bracket or brace: takes one level, or fails with "recursion limit exceeded".
  bool enter();
  void leave() { --depth_; }

  // ---- Steps between the members of an object or the items of a list the caller reads, each
  // with the wording of its faults. `close` is the container's closing byte, '}' or ']'.
  // At '{' or '[': enters it and takes the byte, leaving the position at the first member or
  // item; `empty` when the closing byte comes first (left for `close_container`).
  bool open_container(char close, bool& empty);
  // After a member's value or an item: takes a ',' and leaves the position at the next one
  // (`more`), or stops at the closing byte (`more` false).
  bool next_in_container(char close, bool& more);
  // At the closing byte: takes it and leaves the level.
  void close_container() {
    advance();
    leave();
  }

  // ---- Tokens. Each starts at the token's first byte (whitespace already skipped).
  // At '"': the decoded text into `out` (replacing its content).
  bool read_string(std::string& out);
  // At '"': a key; `view` points into the input when the key has no escape, else into `scratch`.
  bool read_key(std::string_view& view, std::string& scratch);
  // At the first byte of the literal (`word` is "true", "false" or "null").
  bool read_literal(std::string_view word);

  struct Number {
    enum Kind { Unsigned, Negative, Float } kind = Unsigned;
    uint64_t u = 0;  // Unsigned
    int64_t i = 0;   // Negative: within the signed range, below zero
    double d = 0;    // Float: with fraction or exponent, -0, or beyond the 64-bit integers
  };
  // At '-' or a digit.
  bool read_number(Number& out);

  // Reads the value at the position as one of the accepted kinds; the caller has found it is of
  // none. Scalars are read (and their own syntax faults win), containers are left in place, and
  // the fault is "invalid type: {found}, expected {expected}".
  bool fail_invalid_type(std::string_view expected);
  // "integer `5`", "floating point `1.0`", ...
  static std::string describe_number(const Number& n);

  // Any JSON value at the position (whitespace first allowed), checked for syntax only.
  bool skip_value();

  // Reads a signed 64-bit integer by the record rules (whitespace first allowed).
  bool read_i64(int64_t& out);
  // Unsigned integers by the same rules: a negative integer, or one above 4294967295 for u32,
  // is an invalid value; a number with a fraction or exponent an invalid type.
  bool read_u64(uint64_t& out);
  bool read_u32(uint32_t& out);
  // Reads true or false (whitespace first allowed).
  bool read_bool(bool& out);
  // Reads a string value (whitespace first allowed).
  bool read_text(std::string& out);
  // After whitespace: the exact literal null, consumed. False (with no fault) for anything else;
  // check `failed()` for a misspelt null.
  bool take_null();

 private:
  bool scan_string(std::string* out, bool check_utf8);
  bool read_escape(std::string& out);
  bool read_hex4(uint32_t& out);
  bool skip_number();
  bool skip_string() { return scan_string(nullptr, false); }

  std::string_view input_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  size_t fault_ = 0;  // P
  std::string message_;
};

// The shortest decimal form of a double that reads back as the same value, always with a
// point or exponent ("1.0", "-0.0", "1000.0", "1e20").
std::string json_float_text(double d);

// Text from bytes that may not be UTF-8: every ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vell
