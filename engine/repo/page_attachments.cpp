/*
 * Stores attachment bytes under a name made from their hash, records them in a page's document and
 * reports what a page holds. The bytes are hashed while they stream into a temporary file, because
 * the final name is known only at the end; the file is then flushed and adopted under that name.
 * While a deferral is open on the calling thread, new files wait under their temporary names
 * instead, until repo_flush_attachment_files flushes and adopts them together. The page's record
 * is written by a separate document edit once the store has succeeded.
 */
#include "engine/repo/page_attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "crdt/ids.hpp"
#include "crdt/panic.hpp"
#include "crdt/path.hpp"
#include "crdt/views.hpp"
#include "engine/base/private_file.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/repo/adopt_file.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/repo_commit.hpp"
#include "engine/repo/repo_edit.hpp"

namespace vell {
namespace {

// Reads errno, so it must run before any other call that could overwrite it.
std::unexpected<std::string> os_error() { return std::unexpected(os_error_text(errno)); }

// Flushes in flight at once when a batch's attachment files are flushed together.
constexpr size_t kFlushThreads = 8;

// The files of an open deferral waiting for their flush, by content name, each under its
// temporary name. A deferral belongs to the thread that opened it (the one holding the
// repository's lock through the import): a store from any other thread flushes as usual.
struct Deferral {
  const Repo* repo = nullptr;
  std::map<std::string, std::filesystem::path, std::less<>> waiting;
};
// One thread may hold deferrals for several repositories, but at most one for each, since
// repo_defer_attachment_flush refuses a second.
thread_local std::vector<Deferral> t_deferrals;

// Matches by the repository's address. The pointer leads into t_deferrals and is good only until
// an entry is added or erased.
Deferral* deferral_of(const Repo& repo) {
  for (Deferral& d : t_deferrals) {
    if (d.repo == &repo) return &d;
  }
  return nullptr;
}

// Writes the reader's bytes to the new file `fd` while hashing them; flushed (when `flush`)
// and closed.
std::expected<StoredFile, std::string> stream_to(int fd, const ByteReader& reader, bool flush) {
  // The descriptor is closed on every return, so callers must not close it again; on an error the
  // partial file is left for them to unlink.
  Sha256Stream digest;
  std::vector<uint8_t> buffer(kAttachmentChunk);
  int64_t size = 0;
  for (;;) {
    auto n = reader(buffer);
    if (!n) {
      ::close(fd);
      return std::unexpected(std::move(n.error()));
    }
    // A count of 0 is the reader's only end mark; a short read just leads to another one.
    if (*n == 0) break;
    // A larger count would make the span below reach past the buffer.
    if (*n > buffer.size()) VELL_PANIC("byte reader overran its buffer");
    std::span<const uint8_t> chunk(buffer.data(), *n);
    digest.update(chunk);
    if (auto w = write_all(fd, chunk.data(), chunk.size()); !w) {
      ::close(fd);
      return std::unexpected(std::move(w.error()));
    }
    size += static_cast<int64_t>(*n);
  }
  // A content file is never rewritten, so a torn one would stay torn: flush before adopting.
  if (flush && ::fsync(fd) != 0) {
    // Captured before the close, which may change errno.
    auto err = os_error();
    ::close(fd);
    return err;
  }
  // A failed close can be the first report of a lost write, so it fails the store too.
  if (::close(fd) != 0) return os_error();
  return StoredFile{digest.finish(), size};
}

// Flushes every file, a few at a time from worker threads: the file system's journal then takes
// the flushes of several files in one commit instead of one commit each. The first error wins.
std::optional<std::string> flush_files(const std::vector<const std::filesystem::path*>& files) {
  // Threads draw indexes from this shared counter, so each file is flushed once however the work
  // falls out.
  std::atomic<size_t> next{0};
  std::mutex error_lock;
  std::optional<std::string> error;
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      // A fresh read-only descriptor is enough: fsync flushes the file's data, whichever
      // descriptor wrote it.
      int fd = ::open(files[i]->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int err = 0;
      if (fd < 0) {
        err = errno;
      } else {
        if (::fsync(fd) != 0) err = errno;
        ::close(fd);
      }
      if (err != 0) {
        std::lock_guard<std::mutex> hold(error_lock);
        // Later errors are dropped, and the remaining files are still tried.
        if (!error) error = os_error_text(err);
      }
    }
  };
  // The calling thread works too: 20 files give 8 threads, 7 of them started here, and 3 files
  // give 3, with 2 started.
  const size_t threads = std::min<size_t>(kFlushThreads, files.size());
  if (threads <= 1) {
    work();
    return error;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The workers use this function's locals by reference, so all must have ended before `error` is
  // read and returned.
  for (std::thread& t : pool) t.join();
  return error;
}

}  // namespace

// False means a deferral for this repository is already open on this thread; its waiting files are
// left as they are.
bool repo_defer_attachment_flush(Repo& repo) {
  if (deferral_of(repo)) return false;
  t_deferrals.push_back(Deferral{&repo, {}});
  return true;
}

bool repo_attachment_flush_deferred(const Repo& repo) { return deferral_of(repo) != nullptr; }

std::expected<void, std::string> repo_flush_attachment_files(Repo& repo) {
  Deferral* deferral = deferral_of(repo);
  if (!deferral) return {};
  // The files are taken out and the deferral closed before anything can fail, so after an error
  // the next store flushes on its own again. `deferral` dangles after the erase below.
  std::map<std::string, std::filesystem::path, std::less<>> waiting = std::move(deferral->waiting);
  std::erase_if(t_deferrals, [&](const Deferral& d) { return d.repo == &repo; });
  if (waiting.empty()) return {};
  std::vector<const std::filesystem::path*> files;
  files.reserve(waiting.size());
  for (const auto& [name, tmp] : waiting) files.push_back(&tmp);
  // One failed flush gives up the whole batch: no file is adopted and every temporary one is
  // removed.
  if (std::optional<std::string> error = flush_files(files)) {
    for (const auto& [name, tmp] : waiting) ::unlink(tmp.c_str());
    return std::unexpected(std::move(*error));
  }
  std::vector<std::pair<std::string, std::filesystem::path>> pairs(
      std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
  return adopt_attachment_files_in(repo.attachments_dir, pairs);
}

// Holds a view of the bytes, which must outlive the reader, and its own position. Ten bytes read
// through a buffer of 4 come out as 4, 4, 2 and then 0 for the end.
ByteReader bytes_reader(std::span<const uint8_t> bytes) {
  return [bytes,
          at = size_t{0}](std::span<uint8_t> out) mutable -> std::expected<size_t, std::string> {
    size_t n = std::min(out.size(), bytes.size() - at);
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(out.data(), bytes.data() + at, n);
    at += n;
    return n;
  };
}

std::expected<StoredFile, std::string> repo_store_attachment_file(Repo& repo,
                                                                  const ByteReader& reader) {
  std::error_code ec;
  std::filesystem::create_directories(repo.tmp_dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  std::filesystem::path tmp = repo.tmp_dir / ("att-" + new_uuid_v4() + ".tmp");
  // O_EXCL makes the open fail if the name exists, so no other file is ever overwritten, and mode
  // 0600 keeps the file to its owner.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error();

  Deferral* deferral = deferral_of(repo);
  // With a deferral open the flush is left to flush_files, which does it before adoption.
  auto stored = stream_to(fd, reader, deferral == nullptr);
  if (!stored) {
    ::unlink(tmp.c_str());
    return stored;
  }
  if (deferral) {
    // Flushed and adopted with the rest of the batch; equal content waits once.
    auto& waiting = deferral->waiting;
    if (waiting.contains(stored->content_name)) {
      ::unlink(tmp.c_str());
    } else {
      waiting.emplace(stored->content_name, std::move(tmp));
    }
    // The name returned here is not yet adopted; that happens only in repo_flush_attachment_files,
    // so the caller must get there before relying on the file.
    return stored;
  }
  if (auto adopted = repo_adopt_attachment_file(repo, tmp, stored->content_name); !adopted) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(adopted.error()));
  }
  return stored;
}

std::expected<StoredFile, std::string> repo_store_attachment_file(Repo& repo,
                                                                  std::span<const uint8_t> bytes) {
  return repo_store_attachment_file(repo, bytes_reader(bytes));
}

// Copies the source through the streaming overload and leaves it in place. Unlike the temporary
// file, the source may be a symbolic link.
std::expected<StoredFile, std::string> repo_store_attachment_file(
    Repo& repo, const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  ByteReader reader = [fd](std::span<uint8_t> out) -> std::expected<size_t, std::string> {
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is tried again rather than failing the whole store.
      if (errno != EINTR) return os_error();
    }
  };
  auto stored = repo_store_attachment_file(repo, reader);
  ::close(fd);
  return stored;
}

void edit_add_attachment(PageEditor& editor, std::string_view attachment_id,
                         const JsonValue& record) {
  editor_set(editor, crdt_path2("att", attachment_id), record);
}

namespace {

std::expected<AddedAttachment, std::string> attach_stored(Repo& repo, std::string_view page_id,
                                                          std::string_view name,
                                                          std::string_view mime, StoredFile stored,
                                                          std::optional<int64_t> w,
                                                          std::optional<int64_t> h) {
  AddedAttachment added;
  // The id is new for each call while the content name depends on the bytes alone, so adding the
  // same file twice gives two records that share one content name.
  added.id = new_uuid_v4();
  DocAttachment& record = added.record;
  record.name = name;
  record.mime = mime;
  record.size = stored.size;
  record.sha256 = std::move(stored.content_name);
  record.w = w;
  record.h = h;
  record.created = repo_now_ms(repo);
  const JsonValue json(attachment_json(record));

  repo_ensure_page_index(repo);
  if (!repo.page_index.by_id.contains(page_id)) {
    return std::unexpected("página " + std::string(page_id));
  }
  DocTarget target{page_id, {}, "page", /*create=*/false};
  auto done = repo_edit_doc(
      repo, target, [&](PageEditor& editor) { edit_add_attachment(editor, added.id, json); });
  if (!done) return std::unexpected(std::move(done.error()));
  return added;
}

}  // namespace

std::expected<AddedAttachment, std::string> repo_add_attachment(
    Repo& repo, std::string_view page_id, std::string_view name, std::string_view mime,
    const ByteReader& reader, std::optional<int64_t> w, std::optional<int64_t> h) {
  // The bytes are stored first, so a failed store leaves no record in the page.
  auto stored = repo_store_attachment_file(repo, reader);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return attach_stored(repo, page_id, name, mime, std::move(*stored), w, h);
}

std::expected<AddedAttachment, std::string> repo_add_attachment(
    Repo& repo, std::string_view page_id, std::string_view name, std::string_view mime,
    const std::filesystem::path& path, std::optional<int64_t> w, std::optional<int64_t> h) {
  auto stored = repo_store_attachment_file(repo, path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return attach_stored(repo, page_id, name, mime, std::move(*stored), w, h);
}

std::vector<PageAttachmentInfo> collect_page_attachments(
    const std::map<std::string, DocAttachment, std::less<>>& attachments, std::string_view page_id,
    const Repo& repo) {
  std::vector<PageAttachmentInfo> out;
  out.reserve(attachments.size());
  for (const auto& [id, a] : attachments) {
    PageAttachmentInfo info;
    info.id = id;
    info.page_id = page_id;
    info.name = a.name;
    info.mime = a.mime;
    info.sha256 = a.sha256;
    info.size = a.size;
    info.w = a.w;
    info.h = a.h;
    // Looked up at the time of the call, so the answer can change as files arrive or go.
    info.local = repo_attachment_file(repo, a.sha256).has_value();
    const bool drive = a.store && *a.store == "drive";
    info.in_drive = drive && a.drive_file_id.has_value();
    // No store gives fetchable but not in_drive; "drive" with a file id gives both; "drive"
    // without an id, or another store, gives neither.
    info.fetchable = !a.store || info.in_drive;
    info.uploaded = a.blob.has_value();
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<PageAttachmentInfo> repo_find_attachment(Repo& repo, std::string_view page_id) {
  std::optional<PageView> view = repo_read_page(repo, page_id);
  // An empty list stands both for a page that cannot be read and for one without attachments.
  if (!view) return {};
  return collect_page_attachments(view->attachments, page_id, repo);
}

// Reads the one register it needs from the document instead of building the view of the whole
// page, then reuses collect_page_attachments so both lookups report the same fields.
std::optional<PageAttachmentInfo> repo_find_page_attachment(Repo& repo, std::string_view page_id,
                                                            std::string_view attachment_id) {
  const ContainerPath path = crdt_path2("att", attachment_id);
  auto read = [&](const DocState& doc) -> std::optional<DocAttachment> {
    auto it = doc.registers.find(path);
    // A register holding null counts as no attachment, like a missing one.
    if (it == doc.registers.end() || it->second.value.is_null()) return std::nullopt;
    return attachment_from_json(&it->second.value);
  };
  std::optional<DocAttachment> found;
  // An open page is read from its editor, whose document may hold edits not yet written.
  if (auto open = repo.open_pages.find(page_id); open != repo.open_pages.end()) {
    found = read(open->second.editor.doc);
  } else {
    std::optional<DocRow> row = repo_doc_row(repo, page_id);
    if (!row || row->kind != "page") return std::nullopt;
    auto checked_out = repo_checkout_doc(repo, page_id);
    if (!checked_out || !*checked_out) return std::nullopt;
    found = read(**checked_out);
    // The document is moved back whether or not the attachment was found, so it must be read
    // before this line.
    repo_checkin_doc(repo, page_id, std::move(**checked_out));
  }
  if (!found) return std::nullopt;
  std::map<std::string, DocAttachment, std::less<>> one;
  one.emplace(std::string(attachment_id), std::move(*found));
  std::vector<PageAttachmentInfo> info = collect_page_attachments(one, page_id, repo);
  // The map holds exactly one entry, so the list is never empty here.
  return std::move(info.front());
}

}  // namespace vell
