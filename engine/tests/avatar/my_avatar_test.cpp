#include "engine/sync/my_avatar.hpp"
#include "engine/avatar/picture.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "crdt/snapshot.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/picture_writers.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

class MyAvatarTest : public testing::RepoTest {
 protected:
  AvatarPictures photo(testing::Rgba colour) {
    auto picture = avatar_decode_bytes(testing::png_bytes(16, 16, colour));
    auto pictures = avatar_crop_encode(*picture, std::nullopt);
    EXPECT_TRUE(pictures);
    return *pictures;
  }
  std::filesystem::path file(const std::string& hash, bool small) {
    return repo().dir / "avatars" / (hash + (small ? "-64.webp" : ".webp"));
  }
  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(MyAvatarTest, PictureFilesAreWebpUnderTheirOwnHashAndNeverReplaced) {
  const AvatarPictures p = photo({9, 99, 199, 255});
  const std::string other(64, 'a');
  const std::vector<uint8_t> twelve = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  std::vector<uint8_t> not_webp = twelve;
  not_webp.push_back(0);
  not_webp[8] = 'X';
  EXPECT_EQ(write_avatar_file(repo(), p.hash, true, twelve).error(), "not webp");
  EXPECT_EQ(write_avatar_file(repo(), p.hash, true, not_webp).error(), "not webp");
  EXPECT_EQ(write_avatar_file(repo(), other, false, p.large).error(), "avatar hash mismatch");
  EXPECT_FALSE(std::filesystem::exists(file(other, false)));
  // A name that is not a hash never becomes a path.
  EXPECT_FALSE(write_avatar_file(repo(), "../../x", true, p.small));
  ASSERT_TRUE(write_avatar_file(repo(), other, true, p.small));  // small files are not checked
  ASSERT_TRUE(write_avatar_file(repo(), p.hash, false, p.large));
  EXPECT_EQ(read(file(p.hash, false)), std::string(p.large.begin(), p.large.end()));
  // Written once: the second write keeps what is there.
  const AvatarPictures q = photo({200, 1, 1, 255});
  ASSERT_TRUE(write_avatar_file(repo(), other, true, q.small));
  EXPECT_EQ(read(file(other, true)), std::string(p.small.begin(), p.small.end()));
  EXPECT_FALSE(std::filesystem::exists(repo().dir / "avatars" / (other + "-64.part")));
}

TEST_F(MyAvatarTest, SavingWritesTheFilesThenThePendingState) {
  EXPECT_FALSE(my_avatar_state(repo()).h);
  EXPECT_EQ(my_avatar_state(repo()).at, 0);
  const AvatarPictures p = photo({1, 2, 3, 255});
  clock_.set(1'800'000'000'123);
  repo_take_changes(repo());
  ASSERT_TRUE(save_my_avatar(repo(), p));
  EXPECT_EQ(kv_get(db(), "avatar.mine"), R"({"h":")" + p.hash + R"(","at":1800000000123,"pending":true})");
  EXPECT_EQ(repo_take_changes(repo()), std::vector<RepoChange>{RepoChange::team()});
  ASSERT_TRUE(save_my_avatar(repo(), std::nullopt));
  EXPECT_EQ(kv_get(db(), "avatar.mine"), R"({"h":null,"at":1800000000123,"pending":true})");
  // A small file that cannot be written: the large one stays, the state does not change.
  const AvatarPictures q = photo({220, 40, 40, 255});
  std::filesystem::create_directories(file(q.hash, true));  // a folder where the file goes
  std::filesystem::create_directories(file(q.hash, true).replace_extension("part"));
  EXPECT_FALSE(save_my_avatar(repo(), q));
  EXPECT_TRUE(std::filesystem::is_regular_file(file(q.hash, false)));
  EXPECT_FALSE(my_avatar_state(repo()).h);
  // A state write that fails is answered, and its notice still goes out.
  ASSERT_TRUE(db().exec("PRAGMA query_only = ON"));
  repo_take_changes(repo());
  auto stored = store_my_avatar(repo(), MyAvatar{p.hash, 5, true});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "attempt to write a readonly database");
  EXPECT_EQ(repo_take_changes(repo()), std::vector<RepoChange>{RepoChange::team()});
}

TEST_F(MyAvatarTest, TheViewPrefersStoredLargeFilesAndTakesSmallPicturesFromTheReferences) {
  const AvatarPictures mine = photo({50, 50, 50, 255});
  ASSERT_TRUE(save_my_avatar(repo(), mine));
  const AvatarPictures a = photo({10, 0, 0, 255}), b = photo({0, 10, 0, 255}), c = photo({0, 0, 10, 255});
  ASSERT_TRUE(write_avatar_file(repo(), a.hash, true, a.small));
  ASSERT_TRUE(write_avatar_file(repo(), b.hash, true, b.small));
  ASSERT_TRUE(write_avatar_file(repo(), b.hash, false, b.large));
  auto ref = [](const AvatarPictures& p, bool upper) {
    std::string h = p.hash;
    if (upper) for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "av1;h=" + h + ";s=" + base64_encode(p.small);
  };
  // "bob" has photos in two spaces; the one whose large file is here is shown.
  kv_set(db(), "avatar.ref:s1:bob", ref(a, false));
  kv_set(db(), "avatar.ref:s2:bob", ref(b, true));
  kv_set(db(), "avatar.ref:s1:cy", ref(c, false));  // no small file: its reference's picture
  kv_set(db(), "avatar.ref:s1:" + repo().user_id, ref(a, false));  // never the own entry
  kv_set(db(), "avatar.ref:s1:dee", "av2;h=" + a.hash);
  kv_set(db(), "avatar.ref:s1:eve", "av1;h=" + a.hash + ";s=x");  // no small picture: no reference
  kv_set(db(), "avatar.ref:nocolon", ref(a, false));
  const auto view = avatars_view_data(repo());
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view.at("cy").small, "data:image/webp;base64," + base64_encode(c.small));
  EXPECT_FALSE(view.at("cy").large);
  EXPECT_EQ(view.at(repo().user_id).h, mine.hash);
  EXPECT_TRUE(view.at(repo().user_id).large);
  EXPECT_EQ(view.at("bob").h, b.hash);
  EXPECT_TRUE(view.at("bob").large);
  std::filesystem::remove(file(b.hash, false));
  EXPECT_EQ(avatars_view_data(repo()).at("bob").h, std::min(a.hash, b.hash));
}

// A member naming another's hash with its own small picture used to plant that picture under
// the other's hash, and every device then showed it for the other member.
TEST_F(MyAvatarTest, AMembersSmallPictureIsTheOneItsOwnReferenceCarries) {
  const AvatarPictures victim = photo({10, 0, 0, 255}), forger = photo({0, 0, 10, 255});
  auto ref = [](const std::string& h, const AvatarPictures& small) {
    return "av1;h=" + h + ";s=" + base64_encode(small.small);
  };
  // The forger's picture reached the file of the victim's hash first.
  ASSERT_TRUE(write_avatar_file(repo(), victim.hash, true, forger.small));
  kv_set(db(), "avatar.ref:s1:mallory", ref(victim.hash, forger));
  kv_set(db(), "avatar.ref:s1:vic", ref(victim.hash, victim));
  const auto view = avatars_view_data(repo());
  EXPECT_EQ(view.at("vic").small, "data:image/webp;base64," + base64_encode(victim.small));
  EXPECT_EQ(view.at("mallory").small, "data:image/webp;base64," + base64_encode(forger.small));
}

TEST_F(MyAvatarTest, PictureFilesAreTheUsersAlone) {
  const AvatarPictures p = photo({1, 2, 3, 255});
  ASSERT_TRUE(write_avatar_file(repo(), p.hash, false, p.large));
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(file(p.hash, false).parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::status(file(p.hash, false)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vell
