// Moving a finished temporary file into the account's attachments folder under its content
// name, so that equal content is stored once. The attachment store and the blob download both
// end here.
//
// The content name is checked before it touches a path: only 64 lowercase hexadecimal digits
// are accepted, so the destination always lies directly inside the attachments folder. A file
// appears under its content name only whole: when a rename is impossible the bytes are copied
// to a temporary name in the attachments folder, flushed, and renamed into place.
//
// REQUIRES: the caller holds the account's repository lock (two adoptions of one account never
// race for the same name).
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vell {

struct Repo;

// Returns the path of the stored file. When a regular file (not a link) already has the name,
// the content is already stored and the source is removed (a failed removal is ignored).
// Errors: "nombre de contenido no válido: {name}" for any other name; the file system's, with
// the source left in place.
std::expected<std::filesystem::path, std::string> repo_adopt_attachment_file(
    Repo& repo, const std::filesystem::path& source, std::string_view content_name);

// The same on a bare attachments folder.
std::expected<std::filesystem::path, std::string> adopt_attachment_file_in(
    const std::filesystem::path& attachments_dir, const std::filesystem::path& source,
    std::string_view content_name);

// Adopts each (content name, already flushed source) pair as `adopt_attachment_file_in` does,
// flushing the folder once at the end instead of after every rename. Every pair is tried; a
// source that could not be adopted is removed, and the first error is returned.
std::expected<void, std::string> adopt_attachment_files_in(
    const std::filesystem::path& attachments_dir,
    std::span<const std::pair<std::string, std::filesystem::path>> files);

}  // namespace vell
