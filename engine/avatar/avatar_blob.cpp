#include "engine/avatar/avatar_blob.hpp"

#include <utility>

#include "engine/sync/avatar_file.hpp"

namespace vell {

boost::asio::awaitable<SyncResult<std::optional<AvatarBlobRef>>> upload_avatar_blob(
    AvatarUploadAccount account, std::string space_id, std::string hash) {
  std::optional<std::vector<uint8_t>> picture;
  {
    auto repo = account.repository->lock();
    picture = read_avatar_file(repo->dir, hash, false);
  }
  if (!picture) co_return std::optional<AvatarBlobRef>();
  std::optional<SpaceKeys> keys = account.keys->latest(space_id);
  if (!keys) {
    co_return std::unexpected(
        SyncError{SyncError::Kind::KeyEpochStale, {}, "no key for space " + space_id});
  }
  BlobKeyAndId kid = blob_key_and_id_of(*keys, *picture);
  AvatarBlobRef ref{kid.id, b64_encode(kid.key), static_cast<int64_t>(picture->size())};
  SyncResult<BlobUploaded> uploaded = co_await blob_upload(
      std::move(account.target), std::move(space_id), std::move(kid.key), std::move(kid.id),
      std::move(*picture));
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  co_return std::optional<AvatarBlobRef>(std::move(ref));
}

}  // namespace vell
