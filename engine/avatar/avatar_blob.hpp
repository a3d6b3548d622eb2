// Publishing the own profile photo's large picture as an encrypted blob of one space, so the
// space's members can fetch it: the reference that names it (blob id, key, size) goes into the
// user's sealed profile in that space's roster.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/sync/avatar_ref.hpp"
#include "engine/sync/blob_upload.hpp"
#include "engine/sync/keys.hpp"

namespace vell {

// What the upload needs of the running account.
struct AvatarUploadAccount {
  SharedRepository repository;
  std::shared_ptr<const KeyCache> keys;
  BlobUploadTarget target;
};

// None, with no request, when the large picture of that hash is not on disk (or not WebP, or
// the hash is not one); KeyEpochStale "no key for space {}", with no request, when no key of
// the space is held; else the picture uploaded under the space's newest keys and its reference.
// The repository lock is held only while the picture is read.
boost::asio::awaitable<SyncResult<std::optional<AvatarBlobRef>>> upload_avatar_blob(
    AvatarUploadAccount account, std::string space_id, std::string hash);

}  // namespace vell
