// The own photo uploaded as a blob of a space, against the loopback server: nothing without a
// picture or without the space's keys, the reference of what was sent, and a rerun that finds
// it stored.
#include "engine/avatar/avatar_blob.hpp"

#include <gtest/gtest.h>

#include "engine/crypto/primitives.hpp"
#include "engine/testing/temp_files.hpp"
#include "engine/tests/sync/blob_server.hpp"
#include "engine/tests/sync/transport_fixture.hpp"

namespace vell {
namespace {

using namespace vell::testing;

class AvatarBlob : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    auto opened = repo_open(dir_.path() / "acct", std::nullopt, "Personal");
    ASSERT_TRUE(opened) << opened.error();
    repo_ = std::make_shared<Guarded<Repo>>(std::move(*opened));
    cache_ = std::make_shared<KeyCache>();
  }

  AvatarUploadAccount account(BlobServer& blobs) {
    return {repo_, cache_,
            {pinned({blobs.server().base_url()}, test_certs().leaf.sha256), "tok"}};
  }

  // A large picture on disk, under its own hash.
  std::pair<std::string, std::vector<uint8_t>> store_picture() {
    std::string s = std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + std::string(30000, 'p');
    std::vector<uint8_t> bytes(s.begin(), s.end());
    std::string hash;
    for (uint8_t b : sha256(bytes)) {
      static constexpr char d[] = "0123456789abcdef";
      hash += d[b >> 4];
      hash += d[b & 15];
    }
    std::filesystem::path dir = repo_->lock()->dir / "avatars";
    std::filesystem::create_directories(dir);
    write_file(dir / (hash + ".webp"), std::string_view(s));
    return {hash, bytes};
  }

  TempDir dir_;
  SharedRepository repo_;
  std::shared_ptr<KeyCache> cache_;
};

TEST_F(AvatarBlob, NothingIsSentWithoutAPictureOrWithoutKeys) {
  BlobServer blobs;
  auto none = run(upload_avatar_blob(account(blobs), "S1", std::string(64, 'a')));
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);
  auto path = run(upload_avatar_blob(account(blobs), "S1", "../../etc/passwd"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, std::nullopt);

  auto [hash, bytes] = store_picture();
  auto no_key = run(upload_avatar_blob(account(blobs), "S1", hash));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().kind, SyncError::Kind::KeyEpochStale);
  EXPECT_EQ(no_key.error().message, "no key for space S1");
  EXPECT_EQ(blobs.server().request_count(), 0u);
}

TEST_F(AvatarBlob, ThePictureGoesUnderTheNewestKeysAndARerunSendsNoChunk) {
  cache_->put(*space_keys_derive("S1", 1, std::vector<uint8_t>(32, 1)));
  const SpaceKeys newest = *space_keys_derive("S1", 2, std::vector<uint8_t>(32, 2));
  cache_->put(newest);
  auto [hash, bytes] = store_picture();
  BlobServer blobs;
  auto sent = run(upload_avatar_blob(account(blobs), "S1", hash));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  ASSERT_TRUE(sent->has_value());
  const BlobKeyAndId kid = blob_key_and_id_of(newest, bytes);
  EXPECT_EQ(**sent, (AvatarBlobRef{kid.id, b64_encode(kid.key), static_cast<int64_t>(bytes.size())}));
  EXPECT_EQ((*sent)->k.size(), 44u);

  auto stored = blobs.chunks();
  ASSERT_EQ(stored.size(), 1u);
  const std::string target = "/v2/spaces/S1/blobs/" + percent_encode_segment(kid.id) + "/0";
  auto opened = open_space_blob(kid.key, kid.id, 0, 1, bytes_of(stored.at(target)));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, bytes);

  blobs.server().clear_requests();
  auto again = run(upload_avatar_blob(account(blobs), "S1", hash));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *sent);
  EXPECT_EQ(blobs.calls(), std::vector<std::string>{"HEAD " + target});
}

}  // namespace
}  // namespace vell
