#include "engine/sync/blob_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "engine/sync/transport_api.hpp"

namespace vell {

namespace {

// Piece `i` into `buffer` (cleared and refilled), or the error text.
using PieceSource = std::function<std::expected<void, std::string>(std::vector<uint8_t>& buffer)>;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

boost::asio::awaitable<SyncResult<BlobUploaded>> upload_pieces(BlobUploadTarget target,
                                                               std::string space_id,
                                                               SecretBytes blob_key,
                                                               std::string blob_id,
                                                               uint64_t count,
                                                               PieceSource next_piece) {
  BlobUploaded out{count, false};
  std::vector<uint8_t> piece;
  piece.reserve(kBlobChunkSize);
  for (uint64_t i = 0; i < count; ++i) {
    // Read even when the server holds the chunk, so the source stays in step.
    if (auto read = next_piece(piece); !read) {
      co_return std::unexpected(SyncError::internal(std::move(read.error())));
    }
    const auto index = static_cast<int64_t>(i);
    SyncResult<bool> present =
        co_await api_blob_chunk_exists(target.transport, target.token, space_id, blob_id, index);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (*present) continue;
    std::vector<uint8_t> sealed = seal_space_blob(blob_key, blob_id, i, count, piece);
    std::string body(sealed.begin(), sealed.end());
    sealed = {};
    SyncResult<void> put = co_await api_upload_blob_chunk(target.transport, target.token, space_id,
                                                          blob_id, index, std::move(body));
    if (put) {
      out.sent = true;
    } else if (put.error().kind != SyncError::Kind::Api || put.error().code != "blob_exists") {
      co_return std::unexpected(std::move(put.error()));
    }
  }
  secure_wipe(piece);
  co_return out;
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

boost::asio::awaitable<SyncResult<BlobUploaded>> blob_upload(BlobUploadTarget target,
                                                             std::string space_id,
                                                             SecretBytes blob_key,
                                                             std::string blob_id,
                                                             std::vector<uint8_t> content) {
  const uint64_t count = blob_chunk_count(content.size());
  size_t at = 0;
  PieceSource source = [&content, &at](std::vector<uint8_t>& buffer) -> std::expected<void, std::string> {
    const size_t n = std::min(kBlobChunkSize, content.size() - at);
    buffer.assign(content.begin() + static_cast<std::ptrdiff_t>(at),
                  content.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return {};
  };
  auto result = co_await upload_pieces(std::move(target), std::move(space_id), std::move(blob_key),
                                       std::move(blob_id), count, std::move(source));
  co_return result;
}

boost::asio::awaitable<SyncResult<BlobUploaded>> blob_upload_file(BlobUploadTarget target,
                                                                  std::string space_id,
                                                                  SecretBytes blob_key,
                                                                  std::string blob_id,
                                                                  std::filesystem::path path) {
  auto file = std::make_shared<File>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file->fd() < 0) co_return std::unexpected(SyncError::internal(system_text(errno)));
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) co_return std::unexpected(SyncError::internal(system_text(errno)));
  if (!S_ISREG(st.st_mode)) co_return std::unexpected(SyncError::internal("not a regular file"));
  const uint64_t count = blob_chunk_count(static_cast<uint64_t>(st.st_size));
  // The last piece takes what is left of the size read at the start, never more.
  uint64_t left = static_cast<uint64_t>(st.st_size);
  PieceSource source = [file, left](std::vector<uint8_t>& buffer) mutable -> std::expected<void, std::string> {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlobChunkSize, left));
    buffer.resize(want);
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(file->fd(), buffer.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_text(errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buffer.resize(got);
    left -= want;
    return {};
  };
  auto result = co_await upload_pieces(std::move(target), std::move(space_id), std::move(blob_key),
                                       std::move(blob_id), count, std::move(source));
  co_return result;
}

}  // namespace vell
