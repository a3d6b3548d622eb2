// The import of files chosen by the user: each path by its kind (a folder, a zip archive, an
// HTML file, a CSV table, an ENEX file, or a loose file such as Markdown, text or a picture)
// becomes pages under one parent, and a report says what was created, passed over and warned
// about.
//
// Every path is imported whole or not at all: the ids of its pages are drawn before anything
// is created, and when creating them fails part-way, what was made for that path is deleted
// again and the path is listed in "skipped" with its error. The report always comes back.
// Nothing is written outside the account: archives are extracted under its "tmp" folder,
// which is emptied again.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "crdt/json.hpp"
#include "crdt/page_view.hpp"
#include "engine/io/database.hpp"
#include "engine/io/page_tree.hpp"
#include "engine/io/tree.hpp"

namespace vell {

struct Repo;

struct ImportReport {
  std::vector<std::string> pages;
  std::vector<std::string> skipped;
  std::vector<std::string> warnings;
  uint64_t databases = 0;
  uint64_t attachments = 0;
};

// {"pages", "databases", "attachments", "skipped", "warnings"} in that order.
JsonValue import_report_json(const ImportReport& report);

struct ImportOptions {
  ZipLimits zip;
  TreeImportContext tree;
  // Tables: the locale (the command reads it from the environment once per import), the id
  // sources (the tree's page ids when empty) and the zone (the tree's when null).
  TableImportOptions table;
};

ImportReport import_files_run(Repo& repo, const ParentRef& parent,
                              const std::vector<std::string>& paths,
                              const ImportOptions& options = {});

// The file name up to its last dot (the whole name without one, when the dot is its first
// character, or for ".."), invalid UTF-8 replaced.
std::string file_stem_text(const std::filesystem::path& path);

}  // namespace vell
