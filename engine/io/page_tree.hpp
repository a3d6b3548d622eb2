// Import trees: the Markdown and text files of a `FileSource` (a folder, an archive, loose
// files) as pages with their front matter, titles, sub-pages by folder, links between them and
// the attachments their links reach. Hidden files and folders and "__MACOSX" are passed over;
// names are compared in Unicode normal form C.
//
// Nothing here fails: problems become warnings (each once), such as "{}: link not found: {}"
// and "{}: {} too large ({} bytes)". Attachment sizes are checked before their bytes are read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/db/date.hpp"
#include "engine/io/tree.hpp"
#include "engine/repo/page_tree.hpp"

namespace vell {

// A CSV table met beside a page of an import tree: the owning node's page id and its rows of
// cells (the first row the header), links to pages of the tree as "page:" link marks.
struct TreeTable {
  std::string page_id;
  std::string file;
  std::vector<std::vector<RichText>> rows;
};

struct ImportTree {
  std::vector<PageSpec> pages;  // top level, each with its descendants
  std::vector<std::string> warnings;
  // The CSV tables of the tree, to become databases once its pages exist.
  std::vector<TreeTable> tables;
  // Most names end in the outside service's page ids (titles and ids were split).
  bool id_export = false;
  uint64_t page_count = 0;
  uint64_t attachment_count = 0;
};

struct TreeImportContext {
  std::function<std::string()> new_id;  // empty: random version-4 UUIDs
  uint64_t size_limit = kImportSizeLimit;
  const TimeZone* zone = nullptr;  // of times without an offset; null: the process's zone
  // A warning for each file that no page links (and that is no page itself).
  bool name_unused_files = true;
};

// Paths deeper than this many parts are passed over with a warning.
inline constexpr size_t kTreeMaxDepth = 64;

ImportTree build_page_tree_from_files(const FileSource& source, const TreeImportContext& context);
// Loose files, in the order given (a later file of the same name replaces the earlier one).
ImportTree import_file_set_tree(std::vector<std::pair<std::string, std::string>> files,
                                const TreeImportContext& context);

// The MIME type of a file name by its extension; "application/octet-stream" when unknown.
std::string mime_for_file_name(std::string_view name);

}  // namespace vell
