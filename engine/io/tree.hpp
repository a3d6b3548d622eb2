// Import file sources: the named files that a page-tree import lists, reads and dates. A folder
// on disk, a zip archive, the combination of the part archives an archive holds (extracted into
// temporary files), a filtered view of another source, and loose files in memory.
//
// Every archive is outside input and may be hostile: sizes are checked before any byte is
// read, a read never goes past its limit whatever an entry declares, entries that climb out of
// the archive ("..", absolute names) or are symbolic links are not listed, and the entries and
// bytes of nested part archives are capped. A folder walk follows a symbolic link only to a
// file inside the chosen folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

inline constexpr uint64_t kImportSizeLimit = 268'435'456;  // 256 MiB per file

struct ZipLimits {
  uint64_t max_entries = 100'000;               // per archive
  uint64_t max_entry_bytes = kImportSizeLimit;  // one nested part archive
  // All part archives of one import together: the outer archive's size times the growth,
  // between the floor and the ceiling.
  uint64_t max_nested_bytes = 4ull << 30;
  uint64_t min_nested_bytes = 64ull << 20;
  uint64_t nested_growth = 16;
  uint64_t max_ratio = 10'000;                  // declared size over compressed size
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual std::vector<std::string> file_names() const = 0;
  // The size the source gives for the file, before reading it; none when unknown.
  virtual std::optional<uint64_t> file_size(std::string_view name) const = 0;
  // The bytes, or an error; a file larger than `limit` fails with "too large" unread.
  virtual std::expected<std::string, std::string> read_file(std::string_view name,
                                                            uint64_t limit) const = 0;
  virtual std::optional<int64_t> modified_time(std::string_view name) const = 0;
  // Texts about files that were passed over while listing, each once.
  std::vector<std::string> warnings;
};

inline constexpr std::string_view kTooLarge = "too large";

// Appends the relative paths ("/" between parts) of all files under `dir`, entries sorted by
// their raw names, folders in place of their files. A symbolic link counts only when it leads
// to a regular file inside `root`; one that leads out of it adds a warning naming it.
void walk_dir_files(const std::filesystem::path& root, const std::filesystem::path& dir,
                    const std::string& prefix, std::vector<std::string>& out,
                    std::vector<std::string>& warnings);

std::unique_ptr<FileSource> open_directory_source(const std::filesystem::path& root);

// "zip" errors for an unreadable archive; the path for a file that cannot be opened.
std::expected<std::unique_ptr<FileSource>, std::string> open_zip_archive(
    const std::filesystem::path& path, const ZipLimits& limits = {});

// Archives inside archives are unpacked this many levels deep; deeper ones stay files, with
// a warning.
inline constexpr int kZipMaxDepth = 3;

int64_t zip_part_number(std::string_view name);
bool is_zip_part_name(std::string_view name);

struct ZipImport {
  std::vector<std::filesystem::path> temp_files;
  std::unique_ptr<FileSource> source;
};
// The archive as a source; its part archives (or, when it holds nothing but archives, every
// archive) extracted under `temp_dir` and read in part order, up to three levels deep. On
// failure the files written so far are deleted.
std::expected<ZipImport, std::string> import_zip_archive(const std::filesystem::path& path,
                                                         const std::filesystem::path& temp_dir,
                                                         const ZipLimits& limits = {});

class MemoryFileSet : public FileSource {
 public:
  void add(std::string name, std::string bytes);
  std::vector<std::string> file_names() const override { return names_; }
  std::optional<uint64_t> file_size(std::string_view name) const override;
  std::expected<std::string, std::string> read_file(std::string_view name,
                                                    uint64_t limit) const override;
  std::optional<int64_t> modified_time(std::string_view) const override { return std::nullopt; }

 private:
  std::map<std::string, std::string, std::less<>> files_;
  std::vector<std::string> names_;
};

}  // namespace vell
