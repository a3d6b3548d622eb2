// Storing one content on the sync server as an encrypted blob of a space: the content is cut
// into pieces of 4 MiB (at least one, so an empty content is one empty piece); each piece is
// asked for first and, when the server lacks it, sealed under the blob key (bound to the blob
// id, its index and the number of chunks) and sent. Key and id come from the content, so an
// upload that broke off half-way is resumed by the next one: chunks that arrived are found and
// not sent again.
//
// One piece and its sealed chunk are held at a time; chunks go one after another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/crypto/blobs.hpp"
#include "engine/sync/transport.hpp"

namespace vell {

struct BlobUploaded {
  uint64_t chunks = 0;
  // True when this call stored at least one chunk; false when the server held them all.
  bool sent = false;
  friend bool operator==(const BlobUploaded&, const BlobUploaded&) = default;
};

// What an upload needs of the account: its transport and the bearer token, read once.
struct BlobUploadTarget {
  TransportPtr transport;
  std::string token;
};

// The content in memory. A PUT answered "blob_exists" counts as stored (another upload of the
// same content got there first); any other refusal, or a HEAD answered other than 200 or 404,
// ends the upload with the server's error (chunks sent before stay).
boost::asio::awaitable<SyncResult<BlobUploaded>> blob_upload(BlobUploadTarget target,
                                                             std::string space_id,
                                                             SecretBytes blob_key,
                                                             std::string blob_id,
                                                             std::vector<uint8_t> content);

// The content of a file, its chunk count taken from its size at the start (bytes the file
// gains later are not sent). Failing to read it is "internal" with the system's text.
boost::asio::awaitable<SyncResult<BlobUploaded>> blob_upload_file(BlobUploadTarget target,
                                                                  std::string space_id,
                                                                  SecretBytes blob_key,
                                                                  std::string blob_id,
                                                                  std::filesystem::path path);

}  // namespace vell
