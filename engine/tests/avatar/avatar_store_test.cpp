// The own photo's files and state on a real workspace: what is refused before a byte is
// written, files never replaced, the state's reading and writing, and what a failed save
// leaves.
#include "engine/avatar/avatar_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine/avatar/files.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

// A 16-byte header followed by the body. The explicit length is needed because the header holds
// zero bytes, at which a plain C string would end. The size field is the same for every body;
// nothing tested here depends on it.
std::vector<uint8_t> webp(std::string_view body) {
  std::string s = std::string("RIFF\x20\0\0\0WEBPVP8 ", 16);
  s += body;
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Works out the expected file name on the test's side, high half of each byte first: 0x2f becomes
// "2f".
std::string hex_of(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : sha256(bytes)) {
    static constexpr char d[] = "0123456789abcdef";
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

class AvatarStore : public testing::RepoTest {
 protected:
  std::filesystem::path avatars() { return repo().dir / "avatars"; }
  // Counts every entry, ".part" files included. A folder that does not exist sets ec and gives 0
  // instead of throwing, which the first test needs as no write has succeeded there yet.
  size_t files() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(avatars(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }
};

TEST_F(AvatarStore, WritesAreCheckedBeforeAnyByteLands) {
  const std::vector<uint8_t> large = webp("large");
  const std::string hash = hex_of(large);
  struct Case {
    const char* what;
    std::string hash;
    bool small;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Both marks fit into these 12 bytes, so it is the length alone that refuses them; the 13-byte
  // row is long enough and fails on its missing mark.
  std::vector<uint8_t> twelve(large.begin(), large.begin() + 12);
  std::vector<uint8_t> no_webp = large;
  no_webp[8] = 'X';
  const std::vector<Case> cases = {
      {"12 bytes", hash, false, twelve, "not webp"},
      {"13 bytes without WEBP", hash, true, std::vector<uint8_t>(no_webp.begin(), no_webp.begin() + 13),
       "not webp"},
      {"a large picture under another hash", std::string(64, 'a'), false, large, "avatar hash mismatch"},
      {"an upper-case hash", [&] {
         // A large picture's name is compared with the digest letter for letter. Unlike the
         // reference parser, the writer does not lower the case first.
         std::string h = hash;
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       }(), false, large, "avatar hash mismatch"},
      {"a small picture under a path", "../../escape", true, webp("small"), "bad avatar hash"},
      {"a small picture under a short hash", std::string(63, 'a'), true, webp("small"), "bad avatar hash"},
  };
  for (const Case& c : cases) {
    auto r = write_avatar_file(repo(), c.hash, c.small, c.bytes);
    // Ends the test if a bad write was accepted, since error() may be read only on a failure.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Not even a ".part" file may exist, so the checks have to come before a file is opened.
  EXPECT_EQ(files(), 0u);
  // From avatars, "../../escape" leads to the parent of the workspace folder, where files() would
  // not see it.
  EXPECT_FALSE(std::filesystem::exists(repo().dir.parent_path() / "escape-64.webp"));

  // A small picture is not held to the hash; a large one is, exactly.
  ASSERT_TRUE(write_avatar_file(repo(), std::string(64, 'b'), true, webp("small")));
  ASSERT_TRUE(write_avatar_file(repo(), hash, false, large));
  EXPECT_EQ(read_avatar_file(repo().dir, hash, false), large);
  EXPECT_EQ(read_avatar_file(repo().dir, std::string(64, 'b'), true), webp("small"));
  EXPECT_EQ(files(), 2u);  // no ".part" left behind
}

TEST_F(AvatarStore, AStoredFileIsNeverReplaced) {
  const std::string hash(64, 'c');
  ASSERT_TRUE(write_avatar_file(repo(), hash, true, webp("first")));
  // The second write answers success although it stores nothing: having the file already is not an
  // error.
  ASSERT_TRUE(write_avatar_file(repo(), hash, true, webp("second")));
  EXPECT_EQ(read_avatar_file(repo().dir, hash, true), webp("first"));
  // A ".part" left by a broken write is written over by the next one.
  const std::string other(64, 'd');
  // The write above has made the folder. The stale name is the one the next write uses for its own
  // unfinished file.
  testing::write_file(avatars() / (other + "-64.part"), "stale");
  ASSERT_TRUE(write_avatar_file(repo(), other, true, webp("fresh")));
  EXPECT_EQ(read_avatar_file(repo().dir, other, true), webp("fresh"));
  EXPECT_FALSE(std::filesystem::exists(avatars() / (other + "-64.part")));
}

TEST_F(AvatarStore, StateReadsAsStoredOrAsNoPhoto) {
  struct Case {
    // No value removes the key, which stands for a workspace that never stored a photo.
    std::optional<std::string> stored;
    MyAvatar want;
  };
  const std::string h(64, 'e');
  // `at` decides whether the state counts: missing, or a string instead of a number, it gives the
  // default state even when a hash is present. A missing `pending` reads as false, and unknown
  // keys are passed over.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {R"({"h":null,"at":5})", {std::nullopt, 5, false}},
      {R"({"h":")" + h + R"(","pending":true})", {}},  // no `at`
      {R"({"h":")" + h + R"(","at":7,"pending":true,"x":1})", {h, 7, true}},
      {"not json", {}},
      {R"({"at":"5"})", {}},
  };
  for (const Case& c : cases) {
    kv_set(repo().conn, "avatar.mine", c.stored);
    EXPECT_EQ(my_avatar_state(repo()), c.want) << c.stored.value_or("(none)");
  }
}

TEST_F(AvatarStore, StoringWritesTheCompactFormAndQueuesTeam) {
  // Drops notices queued while the fixture was set up.
  take();
  ASSERT_TRUE(store_my_avatar(repo(), MyAvatar{std::nullopt, 12, true}));
  // Compared as text, so the order of the keys and the absence of spaces are part of what is fixed
  // here.
  EXPECT_EQ(kv_get(repo().conn, "avatar.mine"), R"({"h":null,"at":12,"pending":true})");
  const std::string h(64, 'f');
  ASSERT_TRUE(store_my_avatar(repo(), MyAvatar{h, 13, false}));
  EXPECT_EQ(kv_get(repo().conn, "avatar.mine"), R"({"h":")" + h + R"(","at":13,"pending":false})");
  auto notes = take();
  // Two stores came before this; how many notices they leave is open, as long as there is one and
  // all are for the team.
  ASSERT_FALSE(notes.empty());
  for (const RepoChange& change : notes) EXPECT_EQ(change, RepoChange::team());

  // A write that cannot happen is answered, and the notice still goes out.
  exec("CREATE TRIGGER no_kv BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'kv closed'); END");
  // The trigger makes the insert fail inside the database, and its message has to reach the
  // caller.
  auto refused = store_my_avatar(repo(), MyAvatar{std::nullopt, 14, true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("kv closed"), std::string::npos) << refused.error();
  EXPECT_FALSE(take().empty());
  // The state from before the refused write still stands, with 13 and not 14 as its time.
  EXPECT_EQ(my_avatar_state(repo()), (MyAvatar{h, 13, false}));
}

TEST_F(AvatarStore, SavingAPhotoAndRemovingIt) {
  const std::vector<uint8_t> large = webp("the large one");
  const std::vector<uint8_t> small = webp("small");
  // The hash has to be the large picture's digest, or the save would be refused at its first file.
  const std::string hash = hex_of(large);
  ASSERT_TRUE(save_my_avatar(repo(), AvatarPhotoFiles{large, small, hash}));
  MyAvatar saved = my_avatar_state(repo());
  EXPECT_EQ(saved.h, hash);
  EXPECT_TRUE(saved.pending);
  // Tells milliseconds from seconds: a count of seconds since 1970 would be about a thousand times
  // smaller.
  EXPECT_GT(saved.at, 1'600'000'000'000);
  EXPECT_EQ(read_avatar_file(repo().dir, hash, false), large);
  EXPECT_EQ(read_avatar_file(repo().dir, hash, true), small);

  // Saved again after publication: no file written, pending again.
  ASSERT_TRUE(store_my_avatar(repo(), MyAvatar{hash, 1, false}));
  // The state before this was marked as published with time 1, so both the flag and the time must
  // come from this save.
  ASSERT_TRUE(save_my_avatar(repo(), AvatarPhotoFiles{large, small, hash}));
  EXPECT_TRUE(my_avatar_state(repo()).pending);
  // Equality is allowed because the clock need not move between two saves.
  EXPECT_GE(my_avatar_state(repo()).at, saved.at);
  EXPECT_EQ(files(), 2u);

  // Removal is a state of its own, with no hash but pending, just as a new photo is.
  ASSERT_TRUE(save_my_avatar(repo(), std::nullopt));
  EXPECT_EQ(my_avatar_state(repo()).h, std::nullopt);
  EXPECT_TRUE(my_avatar_state(repo()).pending);
  EXPECT_EQ(files(), 2u);  // removing the photo deletes no file
}

TEST_F(AvatarStore, AFailedSaveLeavesTheStateAsItWas) {
  // The time 3 makes the old state recognisable after each failure.
  ASSERT_TRUE(store_my_avatar(repo(), MyAvatar{std::nullopt, 3, false}));
  const std::vector<uint8_t> large = webp("large");
  const std::string hash = hex_of(large);
  // The small picture is not WebP: the large file stays, the state does not change.
  auto r = save_my_avatar(repo(), AvatarPhotoFiles{large, std::vector<uint8_t>(20, 1), hash});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "not webp");
  EXPECT_EQ(read_avatar_file(repo().dir, hash, false), large);
  EXPECT_EQ(my_avatar_state(repo()), (MyAvatar{std::nullopt, 3, false}));

  // A folder that cannot be made is the file system's text.
  std::filesystem::remove_all(avatars());
  // The folder made by the failed save had to go first; a plain file in its place now keeps it
  // from being created.
  testing::write_file(avatars(), "a file where the folder goes");
  auto blocked = save_my_avatar(repo(), AvatarPhotoFiles{large, webp("s"), hash});
  ASSERT_FALSE(blocked.has_value());
  // The wording depends on the system, so the test asks only for some text.
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_EQ(my_avatar_state(repo()), (MyAvatar{std::nullopt, 3, false}));
}

}  // namespace
}  // namespace vell
