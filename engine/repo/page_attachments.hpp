// The files of a page. Bytes live once per account in the attachments folder, in a file named
// by the SHA-256 of the content; the page document keeps one `DocAttachment` record per
// attachment under ["att", attachment id], which the page's commit projects into the
// `attachment` table for sync.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/editor.hpp"
#include "crdt/json.hpp"
#include "crdt/page_view.hpp"

namespace vell {

struct Repo;

// Fills the front of the buffer with the next bytes of a source and returns how many it wrote;
// 0 at the end.
using ByteReader = std::function<std::expected<size_t, std::string>(std::span<uint8_t>)>;

// A reader over bytes in memory; the bytes must outlive it.
ByteReader bytes_reader(std::span<const uint8_t> bytes);

// Bytes stream through one buffer of this size.
inline constexpr size_t kAttachmentChunk = 65536;

struct StoredFile {
  std::string content_name;  // 64 lowercase hexadecimal digits
  int64_t size = 0;
  friend bool operator==(const StoredFile&, const StoredFile&) = default;
};

// Streams the bytes into "tmp/att-{uuid}.tmp" (owner-only, flushed) while hashing them, then
// adopts the file under its content name. A failed store removes its temporary file.
std::expected<StoredFile, std::string> repo_store_attachment_file(Repo& repo,
                                                                  const ByteReader& reader);
std::expected<StoredFile, std::string> repo_store_attachment_file(Repo& repo,
                                                                  std::span<const uint8_t> bytes);
// Reads the file at `path` (a file the user picked).
std::expected<StoredFile, std::string> repo_store_attachment_file(
    Repo& repo, const std::filesystem::path& path);

// Between these two calls (an import's batch, one transaction) stored attachment files are
// written unflushed and keep their temporary names; the flush then flushes them all together
// and adopts them, so that a batch of thousands of files waits for the disk a few times rather
// than twice a file. It must run before the transaction that names the files commits: until
// then nothing durable refers to them, and a content name never holds an unflushed file.
// `repo_defer_attachment_flush` returns false (and changes nothing) when a deferral is already
// open, whose owner flushes. A failed flush removes the waiting files. A deferral holds on the
// thread that opened it; stores from other threads flush as they go.
bool repo_defer_attachment_flush(Repo& repo);
bool repo_attachment_flush_deferred(const Repo& repo);
std::expected<void, std::string> repo_flush_attachment_files(Repo& repo);

struct AddedAttachment {
  std::string id;
  DocAttachment record;
};

// Stores the bytes, then writes a new record (fresh id, the repository's current time) into
// the page document as a local change. "página {id}" for a page the index does not hold (the
// content file stays stored), "no existe el doc {id}", "doc {id} borrado".
std::expected<AddedAttachment, std::string> repo_add_attachment(
    Repo& repo, std::string_view page_id, std::string_view name, std::string_view mime,
    const ByteReader& reader, std::optional<int64_t> w, std::optional<int64_t> h);

// The same with the bytes of the file at `path` (a file the user picked).
std::expected<AddedAttachment, std::string> repo_add_attachment(
    Repo& repo, std::string_view page_id, std::string_view name, std::string_view mime,
    const std::filesystem::path& path, std::optional<int64_t> w, std::optional<int64_t> h);

// ["att", id] = the record's JSON form.
void edit_add_attachment(PageEditor& editor, std::string_view attachment_id,
                         const JsonValue& record);

// One attachment of a page with its local and remote state.
struct PageAttachmentInfo {
  std::string id;
  std::string page_id;
  std::string name;
  std::string mime;
  std::string sha256;
  int64_t size = 0;
  std::optional<int64_t> w;
  std::optional<int64_t> h;
  bool local = false;      // the content file is a regular file here
  bool in_drive = false;   // store "drive" with a drive file id
  bool fetchable = false;  // on the sync server (no store), or in the drive with a file id
  bool uploaded = false;   // the record has a blob id
  friend bool operator==(const PageAttachmentInfo&, const PageAttachmentInfo&) = default;
};

// Every attachment of the page in id order; empty for a page that cannot be read.
std::vector<PageAttachmentInfo> repo_find_attachment(Repo& repo, std::string_view page_id);
// The one attachment of the page with that id, read from its register alone (the attachment
// server asks for it on every range request, so it does not build the page's view); nothing
// for a page that cannot be read or an id it does not list.
std::optional<PageAttachmentInfo> repo_find_page_attachment(Repo& repo, std::string_view page_id,
                                                            std::string_view attachment_id);

// The records of a page view's attachment map, in id order.
std::vector<PageAttachmentInfo> collect_page_attachments(
    const std::map<std::string, DocAttachment, std::less<>>& attachments, std::string_view page_id,
    const Repo& repo);

}  // namespace vell
