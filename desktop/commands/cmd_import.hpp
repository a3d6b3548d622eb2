// The import and export commands of the page:
//
//   import_files   {account, paths, parent?}: the files and folders as pages under the parent
//                  (the personal space's root unless `parent` is a page, space or database
//                  reference); the report {pages, databases, attachments, skipped, warnings}
//   export_all     {account, dest}: every live page of the account's spaces (guest spaces left
//                  out) as one zip archive; {pages, attachments}
//   export_page    {account, id, dest, withChildren}: one Markdown file, or a zip archive with
//                  the descendants when asked or when `dest` ends in ".zip"; null
//   export_db_csv  {account, db, dest}: the database as UTF-8 CSV (byte-order mark, commas,
//                  CR LF), every property after the title column; null
//   page_markdown  {account, id}: the page as Markdown text with its front matter
//   paste_blocks   {html?, text}: the clipboard as blocks (HTML first, else the text as Markdown)
//
// A path the page sends is read or written only when a file dialog of this run answered it;
// an import path that no dialog answered is listed in "skipped", an export to such a
// destination fails.
#pragma once

#include "desktop/commands/commands.hpp"

namespace vell {

inline constexpr std::string_view kNotPicked = "not chosen in a file dialog";

void register_io_commands(CommandRegistry& registry);

}  // namespace vell
