// Compact views of converted blocks for the reader tests' expectations.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/block_spec.hpp"
#include "crdt/json.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/from_blocks.hpp"

namespace vell::test {

// "kind:text{attrs}|cells[kids]" with the plain text; a true flag shows as "{k}".
inline std::string show(const std::vector<BlockSpec>& blocks) {
  std::string out;
  for (const BlockSpec& b : blocks) {
    if (!out.empty()) out += ' ';
    out += b.type;
    if (b.text && !b.text->empty()) out.append(":").append(plain_text(*b.text));
    for (const auto& [k, v] : b.attrs) {
      out.append("{").append(k);
      if (const std::string* s = v.as_string()) out.append("=").append(*s);
      else if (v.is_bool()) out += v.as_bool() == true ? "" : "=false";
      else if (auto i = v.as_i64()) out.append("=").append(std::to_string(*i));
      else out.append("=").append(json_to_vec(v));
      out += "}";
    }
    for (const RichText& c : b.cells) out.append("|").append(plain_text(c));
    // (Appended, not concatenated: GCC 12 warns of a false overlap in "[" + string.)
    if (!b.kids.empty()) out.append("[").append(show(b.kids)).append("]");
  }
  return out;
}

// The deepest nesting of the blocks (a top-level block alone is 1).
inline size_t depth(const std::vector<BlockSpec>& blocks) {
  size_t best = 0;
  std::vector<std::pair<const BlockSpec*, size_t>> stack;
  for (const BlockSpec& b : blocks) stack.emplace_back(&b, 1);
  while (!stack.empty()) {
    auto [b, d] = stack.back();
    stack.pop_back();
    best = std::max(best, d);
    for (const BlockSpec& k : b->kids) stack.emplace_back(&k, d + 1);
  }
  return best;
}

// Under the address sanitizer the seeded tests run fewer rounds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The plain form the verified reader's promise is held to.
inline std::string plain_rendering(const std::vector<BlockSpec>& blocks) {
  MarkdownWriteContext ctx{&internal_link_resolver(), false};
  return render_blocks_markdown(ctx, blocks, "", true);
}

}  // namespace vell::test
