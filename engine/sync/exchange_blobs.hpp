// Attachment blobs on the sync server: fetching one into the attachments folder, and the pass's
// steps that upload pending attachments, tell the server which blobs each space's pages still
// reference, and fetch the missing ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/crypto/primitives.hpp"
#include "engine/sync/engine_pass.hpp"

namespace vell {

// Trimmed, padded standard base64 of 32 bytes. Auth "bad encoding" or "bad blob key".
CryptoResult<SecretBytes> parse_blob_key(std::string_view text);

// A legacy blob's chunk: nonce || ciphertext || tag bound to "{blob id}|{index}|{count}".
// Auth "chunk too short" at 27 bytes or fewer, "authentication failed" when it does not open.
CryptoResult<std::vector<uint8_t>> blob_open_chunk(ByteView key, std::string_view blob_id,
                                                   uint64_t index, uint64_t count,
                                                   ByteView sealed);

// Fetches the attachment's blob chunk by chunk into a private ".part" file of the account's
// "tmp" folder, and adopts it into the attachments folder only once the whole content's digest
// matches. None when the row has nothing on the sync server. `space_id` replaces the row's.
boost::asio::awaitable<SyncResult<std::optional<std::filesystem::path>>> blob_download(
    SyncHandle& handle, const AttachmentRow& row, std::optional<std::string> space_id);

// The local file of the attachment, fetched first when it is not here.
boost::asio::awaitable<SyncResult<std::optional<std::filesystem::path>>> download_blob(
    SyncHandle& handle, std::string page_id, std::string attachment_id);

boost::asio::awaitable<SyncResult<void>> upload_pending_attachments(SyncHandle& handle);
boost::asio::awaitable<SyncResult<void>> sync_blob_refs(SyncHandle& handle, const SpaceRow& space);
boost::asio::awaitable<void> download_missing_attachments(SyncHandle& handle);

// More references than this in one space send none.
inline constexpr size_t kMaxBlobRefs = 20000;
inline constexpr int64_t kBlobRefsInterval = 86400000;

}  // namespace vell
