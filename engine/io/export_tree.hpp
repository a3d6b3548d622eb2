// Markdown export of pages: one page as a Markdown file with its attachments in a folder beside
// it, a page tree (or the whole account) as one ZIP archive with relative links between its
// files, and the Markdown text of one page. Every file begins with a front matter header that
// the page-tree import reads back.
//
// Files are written beside their destination under a temporary name and renamed into place
// when complete, so a failed export leaves an earlier file whole and never writes through a
// symbolic link at the destination.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/io/bridge.hpp"
#include "engine/io/export.hpp"
#include "engine/repo/page_tree.hpp"

namespace vell {

struct Repo;
struct PageIndex;

// ---- File names and links ---------------------------------------------------------------------

// A name every common file system takes: no "\/:*?"<>|" or controls, no white space at the
// ends, no dots or spaces at the end, no reserved device name, at most 80 UTF-16 units.
std::string sanitize_file_name(std::string_view text, std::string_view default_name);

// The names taken in one folder, kept lower-cased: names differing only in case would
// overwrite each other on a case-insensitive file system.
using NameSet = std::set<std::string, std::less<>>;
using FolderNames = std::map<std::string, NameSet, std::less<>>;
std::string fold_file_name(std::string_view name);
// The name, or stem + " (N)" + extension, the first one not yet in the set (which gains it).
std::string dedupe_file_name(std::string_view name, NameSet& taken);
std::string export_relative_link(std::optional<std::string_view> folder, std::string_view target);
std::vector<std::string> encode_path_segments(std::span<const std::string> segments);

// ---- Pages ------------------------------------------------------------------------------------

std::unordered_map<std::string, std::string> page_titles_from_index(const PageIndex& index);

std::string front_matter_text(const PageSpec& page);  // the export's header
// Front matter, the blocks as file Markdown, and one line feed after non-empty blocks.
std::string page_markdown_text(const PageSpec& page, const PageTitleLookup& titles);

struct ExportEntry {
  std::string path;  // of the Markdown file inside the archive
  const PageSpec* node = nullptr;
  std::map<std::string, std::string, std::less<>> attachments;  // id -> path in the archive
};

// Depth first: a page's file in its parent's folder, its attachments and its children's files
// in the folder named like its file without ".md".
void plan_export_entries(std::span<const PageSpec> nodes, std::string_view folder,
                         std::vector<ExportEntry>& entries,
                         std::unordered_map<std::string, size_t>& index, FolderNames& names);

// "página {id}" for a page that cannot be read.
std::expected<void, std::string> export_single_page(Repo& repo, std::string_view page_id,
                                                    const std::filesystem::path& dest);
struct TreeExportCounts {
  int64_t pages = 0;
  int64_t attachments = 0;
};
std::expected<TreeExportCounts, std::string> export_pages_tree(
    Repo& repo, std::span<const std::string> page_ids, bool with_children,
    const std::filesystem::path& dest);
// How the archive's bytes move. `Buffered` reads attachment files and writes the archive a
// large piece at a time (the archive library moves 8 KiB at a time, a system call each);
// `Plain` gives the library its own file sources and file. The archives are the same bytes.
enum class ArchiveIo { Buffered, Plain };

// The archive of already read trees (what `export_pages_tree` writes after reading).
std::expected<TreeExportCounts, std::string> write_pages_archive(
    std::span<const PageSpec> trees, const PageTitleLookup& titles,
    const std::filesystem::path& dest, ArchiveIo io = ArchiveIo::Buffered);

// Whether an attachment starting with `head` (its first 16 KiB at most) is worth deflating:
// anything under 1 KiB is; otherwise whether the fastest deflate level packs `head` to under
// 97 % of its size. One probe keeps its compressor's memory from one head to the next.
class DeflateProbe {
 public:
  DeflateProbe();
  ~DeflateProbe();
  DeflateProbe(const DeflateProbe&) = delete;
  DeflateProbe& operator=(const DeflateProbe&) = delete;
  bool worth(std::string_view head);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
inline constexpr size_t kDeflateProbeHead = 16 * 1024;

// Writes the bytes to `dest` through a new file beside it, renamed into place when complete;
// a symbolic link at `dest` is replaced, never followed. Errors name the destination.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& dest,
                                                      std::string_view bytes);

}  // namespace vell
