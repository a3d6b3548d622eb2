// The profile-photo commands over real workspaces: the photo files and state `avatar_set`
// writes, the failure words the page matches, a state write that fails answered as such, the
// preview, and the avatars view over two open accounts.
#include <gtest/gtest.h>

#include <fstream>

#include "crdt/snapshot.hpp"
#include "desktop/commands/cmd_avatar.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "desktop/tests/commands/command_call_fixture.hpp"
#include "engine/sync/my_avatar.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/picture_writers.hpp"

namespace vell::testing {
namespace {

using Answer = CommandReply;

// Sends each photo command through the registry with JSON arguments, then checks the answer, the
// state read back from the account's repository and the files in its "avatars" folder. The
// commands open only paths remembered as picked, so a test registers its picture before naming it.
// The repository lock is taken inside a helper or a short inner block, so no test holds it while a
// command runs.
class AvatarCommandsTest : public CommandCallFixture {
 protected:
  void register_commands(CommandRegistry& registry) override { register_avatar_commands(registry); }
  void TearDown() override {
    // The remembered paths belong to no fixture object, so without this a path picked in one test
    // would still be accepted in the next.
    clear_picked_paths();
    CommandCallFixture::TearDown();
  }
  // A picture file as a file dialog of this run would have answered it.
  std::filesystem::path picked_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::filesystem::path path = write_file(name, bytes);
    remember_picked_path(path);
    return path;
  }

  // The "crop" key is sent even when the caller gives none; it then carries a default-made value.
  Answer set(const std::string& account, const std::filesystem::path& path,
             JsonValue crop = JsonValue()) {
    JsonObject args;
    args.push_back_unchecked("account", JsonValue(account));
    args.push_back_unchecked("path", JsonValue(path.string()));
    args.push_back_unchecked("crop", std::move(crop));
    return call("avatar_set", std::move(args));
  }
  Answer remove(const std::string& account) {
    JsonObject args;
    args.push_back_unchecked("account", JsonValue(account));
    return call("avatar_remove", std::move(args));
  }
  static JsonValue crop(double x, double y, double size) {
    JsonObject o;
    o.push_back_unchecked("x", JsonValue(x));
    o.push_back_unchecked("y", JsonValue(y));
    o.push_back_unchecked("size", JsonValue(size));
    return JsonValue(std::move(o));
  }
  // Locks only for the read and returns a copy, so a test can keep an earlier state and compare it
  // after later commands.
  MyAvatar state_of(AccountSession& session) {
    auto repo = session.repository->lock();
    return my_avatar_state(*repo);
  }
  // Takes a string answer out of its JSON quotes, so "\"not_image\"" compares as not_image.
  // Anything else comes back as raw JSON, which keeps a failed comparison readable.
  static std::string text_of(const Answer& a) {
    auto v = json_from_slice(a.json);
    return v && v->as_string() ? *v->as_string() : a.json;
  }
};

TEST_F(AvatarCommandsTest, SetWritesBothFilesAndAPendingStateNamedByTheHash) {
  const auto photo = picked_file("me.png", png_bytes(16, 16, {30, 60, 90, 255}));
  Answer set_answer = set(account_, photo);
  ASSERT_TRUE(set_answer.resolved) << set_answer.json;
  // Success carries no data, so the hash has to be read from the stored state.
  EXPECT_EQ(set_answer.json, "null");
  const MyAvatar state = state_of(*session_);
  ASSERT_TRUE(state.h);
  EXPECT_TRUE(state.pending);
  EXPECT_GT(state.at, 0);
  const auto folder = session_->folder / "avatars";
  std::ifstream large_in(folder / (*state.h + ".webp"), std::ios::binary);
  const std::vector<uint8_t> large((std::istreambuf_iterator<char>(large_in)), {});
  // The large file is named by the hash of its own bytes, so hashing what was read back checks the
  // name and the content together.
  EXPECT_EQ(sha256_hex(large), *state.h);
  // The 16 by 16 source is enlarged: the stored size does not follow a small picture's size.
  EXPECT_EQ(webp_size(large), std::make_pair(256, 256));
  // The small file carries the large file's hash, not its own, so the one hash in the state leads
  // to both.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / (*state.h + "-64.webp")));
  EXPECT_EQ(logs_.containing("foto de perfil cambiada (").size(), 1u);
  {
    auto repo = session_->repository->lock();
    auto changes = repo_take_changes(*repo);
    // Other changes may be queued as well; only the presence of the team change is required.
    EXPECT_NE(std::find(changes.begin(), changes.end(), RepoChange::team()), changes.end());
  }
  // The same picture again: the files stay, the state is written anew.
  const auto before = std::filesystem::last_write_time(folder / (*state.h + ".webp"));
  ASSERT_TRUE(set(account_, photo, crop(0, 0, 0)).resolved);  // size 0: no crop
  EXPECT_EQ(state_of(*session_).h, state.h);
  // An unchanged write time shows the second call left the existing file alone instead of writing
  // the same bytes over it.
  EXPECT_EQ(std::filesystem::last_write_time(folder / (*state.h + ".webp")), before);
}

TEST_F(AvatarCommandsTest, FailuresAnswerThePagesWordsOrTheirOwnText) {
  // The name ends in .png but the bytes are plain letters: the content decides, not the extension.
  const auto text = picked_file("photo.png", std::vector<uint8_t>(100, 'a'));
  // One short side is enough for a refusal: 15 by 400 fails, while 16 by 16 is accepted in the
  // test above.
  const auto narrow = picked_file("narrow.png", png_bytes(15, 400, {1, 1, 1, 255}));
  const auto wide = picked_file("wide.png", png_bytes(300, 100, {1, 1, 1, 255}));
  const auto missing = dir_.path() / "none.png";
  // Registered although it does not exist, so the failure comes from opening the file.
  // Unregistered, it would be answered "ruta no elegida".
  remember_picked_path(missing);
  struct Case {
    std::string what;
    std::string account;
    std::filesystem::path path;
    JsonValue crop;
    std::optional<std::string> error;  // none: accepted
  };
  // Both y and size are absent, yet the expected message names only y: the first missing field
  // ends the check.
  JsonObject partial;
  partial.push_back_unchecked("x", JsonValue(0.5));
  // The object is copied out before the temporary crop dies at the end of this statement; then y
  // alone is spoilt, leaving one fault to report.
  JsonObject wrong = *crop(0, 0, 1).as_object();
  *wrong.find("y") = JsonValue("top");
  const std::vector<Case> cases = {
      {"unknown account", "otra", wide, JsonValue(), "unknown account otra"},
      {"text", account_, text, JsonValue(), "not_image"},
      {"narrow", account_, narrow, JsonValue(), "too_small"},
      {"missing file", account_, missing, JsonValue(), "No such file or directory"},
      {"crop without y", account_, wide, JsonValue(partial),
       "invalid args `crop` for command `avatar_set`: missing field `y`"},
      {"crop with a text", account_, wide, JsonValue(wrong),
       "invalid args `crop` for command `avatar_set`: invalid type: string \"top\", expected f64"},
      {"crop past the picture", account_, wide, crop(-1, 0, 5), std::nullopt},
      {"crop inside", account_, wide, crop(0.5, 0.1, 0.2), std::nullopt},
  };
  // The last two cases are accepted and do store a photo. A crop of (-1, 0, 5), which starts
  // outside the picture, is taken rather than refused.
  for (const Case& c : cases) {
    Answer a = set(c.account, c.path, c.crop);
    if (c.error) {
      EXPECT_FALSE(a.resolved) << c.what;
      EXPECT_EQ(text_of(a), *c.error) << c.what;
    } else {
      EXPECT_TRUE(a.resolved) << c.what << ": " << a.json;
    }
  }
  EXPECT_EQ(text_of(remove("otra")), "unknown account otra");
}

// A state that could not be stored is not answered as a changed photo.
TEST_F(AvatarCommandsTest, AStateWriteThatFailsIsAnsweredAndChangesNothing) {
  const auto photo = picked_file("me.png", png_bytes(20, 20, {200, 10, 10, 255}));
  ASSERT_TRUE(set(account_, photo).resolved);
  const MyAvatar kept = state_of(*session_);
  {
    auto repo = session_->repository->lock();
    // SQLite then refuses writes on this connection but still reads, so the state can be checked
    // while the commands fail.
    ASSERT_TRUE(repo->conn.exec("PRAGMA query_only = ON"));
  }
  // Another colour gives another hash, so an unchanged hash below proves that the first photo's
  // state was kept.
  const auto other = picked_file("other.png", png_bytes(20, 20, {10, 200, 10, 255}));
  Answer set_answer = set(account_, other);
  EXPECT_FALSE(set_answer.resolved);
  EXPECT_EQ(text_of(set_answer), "attempt to write a readonly database");
  Answer removed = remove(account_);
  EXPECT_FALSE(removed.resolved);
  EXPECT_EQ(text_of(removed), "attempt to write a readonly database");
  EXPECT_EQ(state_of(*session_).h, kept.h);
  // The time is compared too, since a rewrite with the old hash would otherwise go unnoticed.
  EXPECT_EQ(state_of(*session_).at, kept.at);
  {
    auto repo = session_->repository->lock();
    ASSERT_TRUE(repo->conn.exec("PRAGMA query_only = OFF"));
  }
  // The second round removes a photo that is already gone, and must resolve and leave the same
  // pending state without a hash.
  for (int i = 0; i < 2; ++i) {
    Answer again = remove(account_);
    EXPECT_TRUE(again.resolved) << again.json;
    const MyAvatar none = state_of(*session_);
    EXPECT_FALSE(none.h);
    EXPECT_TRUE(none.pending);
  }
}

TEST_F(AvatarCommandsTest, ThePreviewAnswersAJpegDataUrlAndItsSize) {
  JsonObject args;
  args.push_back_unchecked(
      "path", JsonValue(picked_file("p.png", png_bytes(800, 600, {5, 5, 5, 255})).string()));
  Answer a = call("avatar_preview", std::move(args));
  ASSERT_TRUE(a.resolved) << a.json;
  auto v = json_from_slice(a.json);
  ASSERT_TRUE(v && v->as_object());
  const JsonObject& o = *v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.entry(0).first, "url");
  EXPECT_TRUE(o.find("url")->as_string()->starts_with("data:image/jpeg;base64,"));
  // These are the source picture's measures, 800 by 600; the JPEG in the URL is not decoded here.
  EXPECT_EQ(o.find("w")->as_i64(), 800);
  EXPECT_EQ(o.find("h")->as_i64(), 600);
  JsonObject bad;
  // The text file is picked as well, so the refusal comes from its two bytes and not from its
  // path.
  bad.push_back_unchecked("path", JsonValue(picked_file("t.txt", {'h', 'i'}).string()));
  EXPECT_EQ(text_of(call("avatar_preview", std::move(bad))), "not_image");
}

// A path the page names without the user's pick is never opened: a page cannot have any file
// of the user's decoded and shown back to it, or stored as the photo.
TEST_F(AvatarCommandsTest, OnlyAPathPickedInThisRunIsRead) {
  // Written without being picked: the file exists and decodes, so the missing pick is the only
  // ground for refusal.
  const auto picture = write_file("p.png", png_bytes(40, 40, {5, 5, 5, 255}));
  const MyAvatar before = state_of(*session_);
  const std::vector<std::filesystem::path> refused = {
      picture,                         // written, never picked
      dir_.path() / "." / "p.png",     // the same, spelt otherwise
      std::filesystem::path("p.png"),  // relative
      std::filesystem::path("/etc/passwd"),
  };
  for (const auto& path : refused) {
    JsonObject args;
    args.push_back_unchecked("path", JsonValue(path.string()));
    Answer preview = call("avatar_preview", std::move(args));
    EXPECT_FALSE(preview.resolved) << path;
    EXPECT_EQ(text_of(preview), "ruta no elegida") << path;
    Answer stored = set(account_, path);
    EXPECT_FALSE(stored.resolved) << path;
    EXPECT_EQ(text_of(stored), "ruta no elegida") << path;
  }
  EXPECT_EQ(state_of(*session_).h, before.h);
  // The same file now passes both commands, which shows that the pick alone made the difference.
  remember_picked_path(picture);
  JsonObject args;
  args.push_back_unchecked("path", JsonValue(picture.string()));
  EXPECT_TRUE(call("avatar_preview", std::move(args)).resolved);
  EXPECT_TRUE(set(account_, picture).resolved);
}

TEST_F(AvatarCommandsTest, TheViewMergesTheOpenAccountsByUserId) {
  const std::string second_id = add_account();
  std::shared_ptr<AccountSession> second = open(second_id);
  ASSERT_TRUE(second);
  ASSERT_TRUE(set(account_, picked_file("a.png", png_bytes(16, 16, {250, 0, 0, 255}))).resolved);
  ASSERT_TRUE(set(second_id, picked_file("b.png", png_bytes(16, 16, {0, 0, 250, 255}))).resolved);
  // A member both accounts know, with a different photo in each: only the small file is here.
  const std::string member = "u-member";
  // Gives an account a member's photo without calling a command: the small file on disk and a row
  // of the form "av1;h=hash;s=base64" under the member's key. The lock ends with the call. The two
  // greens used below differ, so h1 and h2 do too and the view has a real conflict to settle.
  auto know_member = [&](AccountSession& session, Rgba colour) -> std::string {
    auto picture = avatar_decode_bytes(png_bytes(16, 16, colour));
    auto pictures = avatar_crop_encode(*picture, std::nullopt);
    auto repo = session.repository->lock();
    EXPECT_TRUE(write_avatar_file(*repo, pictures->hash, true, pictures->small));
    kv_set(repo->conn, std::string(kAvatarRefPrefix) + "space1:" + member,
           "av1;h=" + pictures->hash + ";s=" + base64_encode(pictures->small));
    return pictures->hash;
  };
  const std::string h1 = know_member(*session_, {0, 250, 0, 255});
  const std::string h2 = know_member(*second, {0, 120, 0, 255});
  std::string user1, user2;
  {
    // Each temporary lock ends with its statement, so the two repositories are never held
    // together.
    user1 = session_->repository->lock()->user_id;
    user2 = second->repository->lock()->user_id;
  }
  Answer a = call("avatars_view", JsonObject{});
  ASSERT_TRUE(a.resolved) << a.json;
  auto v = json_from_slice(a.json);
  ASSERT_TRUE(v && v->as_object());
  const JsonObject& view = *v->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, _] : view) keys.push_back(k);
  std::vector<std::string> want = {user1, user2, member};
  // Only the expected ids are sorted, so the comparison also requires the view to list its keys in
  // ascending order. Four entries give three keys, because the shared member appears once.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  const JsonValue* mine = view.find(user1);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine->get("h")->as_string(), *state_of(*session_).h);
  EXPECT_TRUE(mine->get("large")->as_string()->starts_with("data:image/webp;base64,"));
  const JsonValue* theirs = view.find(member);
  ASSERT_TRUE(theirs);
  // The first account in id order keeps its entry; without the large file "large" is null.
  const std::string first_hash = account_ < second_id ? h1 : h2;
  EXPECT_EQ(*theirs->get("h")->as_string(), first_hash);
  EXPECT_TRUE(theirs->get("large")->is_null());
  // The prefix is cut off by its length, since only the rest is base64.
  auto small = base64_decode(
      theirs->get("small")->as_string()->substr(std::string("data:image/webp;base64,").size()));
  ASSERT_TRUE(small);
  EXPECT_EQ(webp_size(*small), std::make_pair(64, 64));
  // The test still holds both sessions, so the empty object shows that the view goes by the
  // open-session map, not by which sessions are alive.
  state_->sessions.lock()->clear();
  EXPECT_EQ(call("avatars_view", JsonObject{}).json, "{}");
}

}  // namespace
}  // namespace vell::testing
