// The edit operations of the page command `page_edit`, as the back end reads them: each one a
// JSON object whose "op" names its kind, applied to the page's editor; and the reader of the
// block trees the page sends.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "crdt/block_spec.hpp"
#include "crdt/editor.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"

namespace vell {

// Never fails: what it does not understand falls back to a default. A value that is not an
// object reads as an empty one (an empty paragraph).
BlockSpec block_spec_from_json(const JsonValue& value);
std::vector<BlockSpec> block_specs_from_json(const JsonArray& values);

// A segment array: objects with "t" (text) or "e" (embed object) and optional "m" (marks);
// other elements are skipped; the result is normalised.
RichText rich_text_from_segments_json(const JsonArray& segments);

struct PageEditResult {
  JsonValue value;  // null unless the operation yields something
  // The operation may have changed the block tree or the page meta.
  bool structural = false;
};

// Applies one operation object. REQUIRES: the editor is not read-only; the command layer
// wraps all operations of one command in one `editor_batch`.
std::expected<PageEditResult, std::string> page_edit_apply_op(PageEditor& editor,
                                                              const JsonValue& op);

// All operations in order inside one `editor_batch`; the first failure stops the list (the
// operations before it stay applied) and is the result.
std::expected<std::vector<PageEditResult>, std::string> page_edit_apply_ops(PageEditor& editor,
                                                                            const JsonArray& ops);

}  // namespace vell
