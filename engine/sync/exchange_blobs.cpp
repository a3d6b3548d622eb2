// Attachment blobs: download into a private part file adopted only after its digest matched,
// and the pass's upload, reference and download steps.
#include "engine/sync/exchange_blobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "crdt/ids.hpp"
#include "engine/base/private_file.hpp"
#include "engine/crypto/blobs.hpp"
#include "engine/crypto/team.hpp"
#include "engine/repo/adopt_file.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/blob_upload.hpp"
#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

// Moves attachment content between the local store and the server in encrypted form. A download
// picks the key, opens and hashes chunk by chunk into a part file, and hands that file to the repo
// only once the digest fits the row. An upload derives key and blob id from the local file, sends
// it, and records both on the row afterwards. The reference step reports which blobs each page
// uses, and a stored mark keeps it from repeating itself. The repo lock is not held while a
// request is running.
SyncError tampered(std::string message) {
  return SyncError{SyncError::Kind::Tampered, {}, std::move(message)};
}

std::string crypto_text(const CryptoError& e) {
  return fmt::format("authentication failed: {}", e.message);
}

// Accepts both cases, so text that passes here must go through lowered before it is compared with
// a computed digest or used to find a file.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A part file of one download: private to the user, removed unless it was adopted.
class PartFile {
 public:
  static std::expected<PartFile, std::string> create(const std::filesystem::path& dir) {
    // A failure here is not lost: without the directory the open below fails, and that error is
    // returned.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    PartFile f;
    f.path_ = dir / fmt::format("blob-{}.part", new_uuid_v4());
    // O_EXCL and O_NOFOLLOW make the open fail rather than write into an existing file or through
    // a link, and mode 0600 keeps the decrypted content from other users.
    f.fd_ = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd_ < 0) return std::unexpected(os_error_text(errno));
    return f;
  }
  // The source gives up its descriptor, otherwise its destructor would close the one now in use
  // here.
  PartFile(PartFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    close();
    if (!path_.empty()) {
      // After adoption the file may no longer be under this name, so a failed removal is ignored.
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  std::expected<void, std::string> write(ByteView bytes) {
    return write_all(fd_, bytes.data(), bytes.size());
  }
  // Flushed before it is adopted: a content file is never written again, so a torn one would
  // stay torn.
  std::expected<void, std::string> finish() {
    if (::fsync(fd_) != 0) return std::unexpected(os_error_text(errno));
    close();
    return {};
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  PartFile() = default;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

// Surrounding whitespace is tolerated, anything else must be base64 of exactly 32 bytes. Failures
// are authentication errors, which blob_download reports as tampered.
CryptoResult<SecretBytes> parse_blob_key(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  auto bytes = b64_decode(text);
  if (!bytes) return std::unexpected(CryptoError::auth("bad encoding"));
  if (bytes->size() != 32) return std::unexpected(CryptoError::auth("bad blob key"));
  return SecretBytes(std::move(*bytes));
}

CryptoResult<std::vector<uint8_t>> blob_open_chunk(ByteView key, std::string_view blob_id,
                                                   uint64_t index, uint64_t count,
                                                   ByteView sealed) {
  // At least 16 bytes, the length of a GCM tag, must follow the nonce. This also keeps the split
  // below within the buffer; a chunk of exactly nonce and tag is an empty one.
  if (sealed.size() <= AES_GCM_NONCE_LEN + 15) {
    return std::unexpected(CryptoError::auth("chunk too short"));
  }
  // Ties a chunk to its blob, its position and the chunk count. Chunk 1 of 3 opens only under
  // "id|1|3", so chunks that are swapped, taken from another blob or passed off as a shorter file
  // fail to open.
  const std::string aad = fmt::format("{}|{}|{}", blob_id, index, count);
  return aes_gcm_open(key, sealed.first(AES_GCM_NONCE_LEN), sealed.subspan(AES_GCM_NONCE_LEN),
                      bytes_of(aad));
}

// Gives the path of the stored file, or an empty value when the row has no blob id or key or has
// its store field set. A given space_id takes the place of the row's own space, both for the
// request and for the legacy key.
boost::asio::awaitable<SyncResult<std::optional<std::filesystem::path>>> blob_download(
    SyncHandle& h, const AttachmentRow& row, std::optional<std::string> space_id) {
  using Out = std::optional<std::filesystem::path>;
  if (!row.blob_id || !row.blob_key || row.store) co_return Out();
  // The digest names the file: a text that is not one never reaches a path or a request.
  if (!is_hex_digest(row.sha256)) {
    co_return std::unexpected(SyncError::internal(
        fmt::format("attachment {} has no usable content name", row.id)));
  }
  const std::string space = space_id.value_or(row.space_id);
  // The word "legacy" in place of a key means the key is derived from the space's epoch 0 key. It
  // also selects the function that opens the chunks.
  const bool legacy = *row.blob_key == "legacy";
  SecretBytes key;
  if (legacy) {
    auto keys = h.ctx->keys->cache().get(space, 0);
    if (!keys) {
      // A missing space key is reported as such and not as tampered, since nothing about the blob
      // has been checked yet.
      co_return std::unexpected(SyncError{SyncError::Kind::KeyEpochStale, {},
                                          fmt::format("no epoch 0 key for {}", space)});
    }
    auto derived = legacy_blob_keys(keys->sk.view());
    if (!derived) co_return std::unexpected(tampered(crypto_text(derived.error())));
    key = std::move(derived->blob_key);
  } else {
    auto parsed = parse_blob_key(*row.blob_key);
    if (!parsed) co_return std::unexpected(tampered(crypto_text(parsed.error())));
    key = std::move(*parsed);
  }
  std::filesystem::path tmp;
  {
    auto repo = h.ctx->repo->lock();
    tmp = repo->tmp_dir;
  }
  auto part = PartFile::create(tmp);
  if (!part) co_return std::unexpected(SyncError::internal(part.error()));
  // A row without a usable count is read as a single chunk; 0 and negative values become 1. The
  // count is also passed on when each chunk is opened, so a wrong one makes opening fail.
  const uint64_t chunks = row.chunks > 0 ? static_cast<uint64_t>(row.chunks) : 1;
  Sha256Stream digest;
  for (uint64_t i = 0; i < chunks; ++i) {
    auto sealed = co_await api_download_blob(h.ctx->transport, session_token(h), space,
                                             *row.blob_id, static_cast<int64_t>(i));
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    ByteView bytes = bytes_of(*sealed);
    auto plain = legacy ? blob_open_chunk(key.view(), *row.blob_id, i, chunks, bytes)
                        : open_space_blob(key.view(), *row.blob_id, i, chunks, bytes);
    if (!plain) co_return std::unexpected(tampered(crypto_text(plain.error())));
    // Hashed after decryption, in chunk order, because the row's digest is that of the plain file.
    digest.update(*plain);
    if (auto w = part->write(*plain); !w) co_return std::unexpected(SyncError::internal(w.error()));
  }
  if (auto f = part->finish(); !f) co_return std::unexpected(SyncError::internal(f.error()));
  const std::string name = digest.finish();
  // Every chunk may open correctly and still add up to a different file than the row names.
  // Returning here destroys the part file, which removes it from disk.
  if (name != lowered(row.sha256)) {
    co_return std::unexpected(tampered(fmt::format("attachment {} hash mismatch", row.id)));
  }
  std::filesystem::path stored;
  {
    auto repo = h.ctx->repo->lock();
    // Under the digest as computed: a row written in capitals still names this file.
    auto adopted = repo_adopt_attachment_file(*repo, part->path(), name);
    if (!adopted) co_return std::unexpected(SyncError::internal(adopted.error()));
    stored = *adopted;
    // Noted under the same lock as the adoption and keyed by page, so the change is recorded only
    // once the file is in place.
    repo_note_change(*repo, RepoChange::page_of("att:" + row.page_id));
  }
  co_return stored;
}

// Looks for the file locally before any request, so an attachment that was never uploaded is still
// found when its content is here. An unknown attachment gives an empty value, not an error.
boost::asio::awaitable<SyncResult<std::optional<std::filesystem::path>>> download_blob(
    SyncHandle& h, std::string page_id, std::string attachment_id) {
  using Out = std::optional<std::filesystem::path>;
  std::optional<AttachmentRow> row;
  {
    auto repo = h.ctx->repo->lock();
    row = syncstore_find_attachment(*repo, page_id, attachment_id);
    if (!row) co_return Out();
    if (is_hex_digest(row->sha256)) {
      if (auto file = repo_attachment_file(*repo, lowered(row->sha256))) co_return *file;
    }
  }
  co_return co_await blob_download(h, *row, std::nullopt);
}

// ---- the pass's steps -----------------------------------------------------------------------

boost::asio::awaitable<SyncResult<void>> upload_pending_attachments(SyncHandle& h) {
  std::vector<AttachmentRow> rows;
  {
    auto repo = h.ctx->repo->lock();
    rows = syncstore_pending_uploads(*repo);
  }
  for (const AttachmentRow& a : rows) {
    if (a.blob_key && *a.blob_key == "legacy") continue;
    std::optional<std::filesystem::path> file;
    {
      auto repo = h.ctx->repo->lock();
      auto space = syncstore_space(*repo, a.space_id);
      if (!space || !role_at_least(space->role, "editor")) continue;
      file = repo_attachment_file(*repo, a.sha256);
    }
    if (!file) continue;
    auto keys = h.ctx->keys->cache().latest(a.space_id);
    if (!keys) continue;
    auto fd = open_regular_file(*file);
    if (!fd) co_return std::unexpected(SyncError::internal(fd.error()));
    // Gives 0 at the end of the file and tries again when a signal interrupts the read, which
    // would otherwise look like a broken file.
    BlobReader reader = [fd = *fd](std::span<uint8_t> buf) -> std::expected<size_t, std::error_code> {
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
      }
    };
    // Needs the descriptor open. It is closed before the result is looked at, so the error return
    // below does not leak it; the upload is given the path instead.
    auto derived = blob_key_and_id(*keys, reader);
    ::close(*fd);
    if (!derived) co_return std::unexpected(SyncError::internal(derived.error().message()));
    // Encoded now because the key itself is moved into the upload below, while its text is needed
    // afterwards for the row.
    const std::string key_text = b64_encode(derived->key.view());
    // Named first: GCC 12 destroys a braced temporary of a co_await's call twice.
    BlobUploadTarget target{h.ctx->transport, session_token(h)};
    std::string space_id = a.space_id;
    // A copy, since derived->id is used again when the row is updated.
    std::string blob_id = derived->id;
    std::filesystem::path path = *file;
    auto up = co_await blob_upload_file(std::move(target), std::move(space_id),
                                        std::move(derived->key), blob_id, std::move(path));
    if (!up) {
      // A full quota concerns this attachment only; a smaller one may still fit, so the loop goes
      // on. Any other error ends the step.
      if (up.error().kind == SyncError::Kind::Api && up.error().code == "quota_exceeded") {
        sync_log_info(fmt::format("attachment {}/{}: server quota exceeded", a.page_id, a.id));
        continue;
      }
      co_return std::unexpected(std::move(up.error()));
    }
    auto repo = h.ctx->repo->lock();
    // Written only after the upload has succeeded, so a row never names a blob whose upload
    // failed.
    if (auto r = repo_set_attachment_blob(*repo, a.page_id, a.id, derived->id, key_text,
                                          static_cast<int64_t>(up->chunks), std::nullopt,
                                          std::nullopt);
        !r) {
      co_return std::unexpected(SyncError::internal(r.error()));
    }
  }
  co_return SyncResult<void>();
}

// Sends the list when it has changed or when the last report is old enough. Failed requests are
// logged and not returned, so they do not end the caller's work.
boost::asio::awaitable<SyncResult<void>> sync_blob_refs(SyncHandle& h, const SpaceRow& space) {
  if (!role_at_least(space.role, "editor")) co_return SyncResult<void>();
  // A map, so the pages come out in sorted order, which the digest below relies on.
  std::map<std::string, std::vector<std::string>> refs;
  size_t total = 0;
  std::optional<std::string> mark;
  {
    auto repo = h.ctx->repo->lock();
    for (AttachmentRow& a : syncstore_attachments(*repo, "")) {
      if (a.space_id != space.id || a.store || !a.blob_id) continue;
      refs[a.page_id].push_back(std::move(*a.blob_id));
      ++total;
    }
    mark = sync2_kv_get(repo->conn, "h3.refs." + space.id);
  }
  // Over the limit nothing is sent at all, rather than a list that leaves out blobs still in use.
  if (total > kMaxBlobRefs) co_return SyncResult<void>();
  // Sorted within each page too, so the digest does not follow the order rows are read in.
  std::string text;
  // Builds one line per page: page p1 with b2 and b1, and page p2 with b3, give "p1:b1,b2" and
  // "p2:b3". Without any references the text is empty, and an empty list is still sent when due.
  for (auto& [page, blobs] : refs) {
    std::ranges::sort(blobs);
    if (!text.empty()) text += '\n';
    text += page;
    text += ':';
    for (size_t i = 0; i < blobs.size(); ++i) {
      if (i) text += ',';
      text += blobs[i];
    }
  }
  Sha256Stream hash;
  hash.update(bytes_of(text));
  const std::string digest = hash.finish();
  std::string stored_digest;
  int64_t stored_at = 0;
  if (mark) {
    // The mark has the form "digest|milliseconds". When it is missing or has no bar, the stored
    // digest stays empty, which counts as changed and leads to a report.
    if (size_t bar = mark->find('|'); bar != std::string::npos) {
      stored_digest = mark->substr(0, bar);
      std::string_view at = std::string_view(*mark).substr(bar + 1);
      // from_chars does not accept a leading plus sign.
      if (!at.empty() && at.front() == '+') at.remove_prefix(1);
      auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), stored_at);
      // The whole rest must be a number: "12x" parses as 12 but stops early, so it is set back to
      // 0 and the last report counts as long past.
      if (ec != std::errc() || end != at.data() + at.size()) stored_at = 0;
    }
  }
  const int64_t now = std::max<int64_t>(0, sync_now_ms(*h.ctx));
  // After "unsupported" a changed list is no reason to ask again; such a server is tried only once
  // per interval.
  const bool changed = stored_digest != digest && stored_digest != "unsupported";
  if (!changed && now - stored_at < kBlobRefsInterval) co_return SyncResult<void>();
  BlobRefsBody body;
  for (auto& [page, blobs] : refs) body.refs.push_back(BlobRefEntry{page, blobs});
  auto put = co_await api_put_blob_refs(h.ctx->transport, session_token(h), space.id, body);
  std::optional<std::string> write;
  if (put) {
    write = fmt::format("{}|{}", digest, now);
  } else if (put.error().kind == SyncError::Kind::Api && put.error().code == "not_found") {
    // Remembered with the time, so that a server without this endpoint is not asked in every pass.
    write = fmt::format("unsupported|{}", now);
  } else {
    // No mark is written here, so the old one stays and the next call finds the report still due.
    sync_log_info(fmt::format("blob refs of {}: {}", space.id, put.error().message));
  }
  if (write) {
    auto repo = h.ctx->repo->lock();
    sync2_kv_set(repo->conn, "h3.refs." + space.id, *write);
  }
  co_return SyncResult<void>();
}

boost::asio::awaitable<void> download_missing_attachments(SyncHandle& h) {
  std::vector<AttachmentRow> rows;
  {
    auto repo = h.ctx->repo->lock();
    rows = syncstore_uploaded_attachments(*repo);
  }
  for (const AttachmentRow& a : rows) {
    // The negative case is tested before the cast, which would turn -1 into 18446744073709551615.
    // A size equal to the limit is still fetched.
    if (a.store || a.size < 0 || static_cast<uint64_t>(a.size) > h.download_limit) continue;
    // One file after the other. A failure is only logged, so a single broken attachment does not
    // keep the remaining ones from being fetched.
    auto got = co_await blob_download(h, a, std::nullopt);
    if (!got) {
      sync_log_info(fmt::format("attachment {}/{} not downloadable yet: {}", a.page_id, a.id,
                                got.error().message));
    }
  }
}

}  // namespace vell
