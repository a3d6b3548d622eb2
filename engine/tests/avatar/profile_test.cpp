// The own profile in a space's roster, against a loopback roster server: what is sealed for a
// new entry, and the "profile" entry that publishes a photo: appended once after the verified
// head, keeping name and colour, tried again on a conflict, and not at all when nothing
// changes or a key is missing.
#include "engine/avatar/profile.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "engine/sync/my_avatar.hpp"
#include "engine/proto/canonical.hpp"
#include "engine/repo/syncstore.hpp"
#include "engine/sync/keys_profile.hpp"
#include "engine/sync/keys_roster.hpp"
#include "engine/testing/temp_files.hpp"
#include "engine/tests/sync/transport_fixture.hpp"

namespace vell {
namespace {

using namespace vell::testing;

// Size has to be at least 12, because the second marker is written at bytes 8 to 11. Bytes 4 to 7
// keep the fill value, so only the two markers are real and the fill tells one picture from
// another.
std::vector<uint8_t> webp(size_t size, char fill) {
  std::vector<uint8_t> bytes(size, static_cast<uint8_t>(fill));
  std::memcpy(bytes.data(), "RIFF", 4);
  std::memcpy(bytes.data() + 8, "WEBP", 4);
  return bytes;
}

// The first character matters: own_photo uses it as the fill of the stored picture, so kHash goes
// with a picture of 'a' bytes and kOtherHash with one of 'b' bytes.
const std::string kHash = std::string(64, 'a');
const std::string kOtherHash = std::string(64, 'b');

// A space's roster on the server: GET answers the chain, POST appends an entry that chains on
// the head, or answers with the next queued refusal.
class RosterServer {
 public:
  RosterServer() {
    server_.on_request([this](const RecordedRequest& r) {
      if (r.target == "/v2/info") return server_.info_reply();
      std::lock_guard lock(mu_);
      // Only the full chain is served. A request with another since value falls through to the 400
      // at the end.
      if (r.method == "GET" && r.target == "/v2/spaces/S1/roster?since=0") {
        RosterResponse answer;
        answer.entries = entries_;
        // Reads the last entry, so set() must have stored a chain before a client asks for the
        // roster.
        answer.latest = entries_.back().n;
        return json_reply(200, record_to_json(answer));
      }
      if (r.method == "POST" && r.target == "/v2/spaces/S1/roster") {
        // Counted before the refusals and the chain check, so posts() is the number of attempts,
        // not of appended entries.
        ++posts_;
        // A queued refusal is used up before the body is parsed, and the chain stays as it was.
        if (!refusals_.empty()) {
          Reply reply = refusals_.front();
          refusals_.pop_front();
          return reply;
        }
        auto entry = from_json_bytes<RosterEntryDto>(r.body);
        // Accepts just the direct successor of the head: after entries 0 and 1 the next must be
        // number 2 and carry the hash of entry 1. Signatures are not looked at here; the tests
        // verify them.
        if (!entry || entry->n != entries_.back().n + 1 ||
            entry->prev != roster_entry_hash(entries_.back())) {
          return json_reply(409, R"({"code":"roster_conflict"})");
        }
        entries_.push_back(*entry);
        RosterResponse answer;
        answer.latest = entry->n;
        return json_reply(200, record_to_json(answer));
      }
      return json_reply(400, R"({"code":"bad_request"})");
    });
  }
  TestServer& server() { return server_; }
  void set(std::vector<RosterEntryDto> entries) {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
  }
  std::vector<RosterEntryDto> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void refuse(Reply reply) {
    std::lock_guard lock(mu_);
    refusals_.push_back(std::move(reply));
  }
  int posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  TestServer server_;
  std::mutex mu_;
  std::vector<RosterEntryDto> entries_;
  std::deque<Reply> refusals_;
  int posts_ = 0;
};

class Profile : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    // The repository takes its time from now_ms_, which makes the timestamp of a published entry
    // predictable.
    auto opened = repo_open(dir_.path() / "acct", std::nullopt, "Personal",
                            [this] { return now_ms_.load(); });
    ASSERT_TRUE(opened) << opened.error();
    // The user keys need opened->user_id, so they are derived before the repository is moved into
    // its guard.
    user_ = std::make_shared<UserKeys>(
        *user_keys_derive(std::vector<uint8_t>(32, 0xa1), opened->user_id));
    repo_ = std::make_shared<Guarded<Repo>>(std::move(*opened));
    cache_ = std::make_shared<KeyCache>();
    // Both epochs are cached because a profile sealed at epoch 1 has to be opened with that key
    // and sealed again with the key of epoch 2.
    cache_->put(keys(1));
    cache_->put(keys(2));
    ASSERT_TRUE(syncstore_save_space(*repo_->lock(), space_row_new("S1", "team", "owner", 2)));
  }

  // Derives from 32 bytes that all equal the epoch, so two calls with one epoch work from the same
  // input. That is how a test opens what the code under test sealed with the cached keys.
  static SpaceKeys keys(uint64_t epoch) {
    return *space_keys_derive("S1", epoch, std::vector<uint8_t>(32, static_cast<uint8_t>(epoch)));
  }

  // Replays the chain as verification does for what publishing reads: each entry chained and
  // signed by its author, the members and their latest profiles, the epoch.
  RosterVerifier verifier() {
    // The chain comes in by value, so the coroutine frame owns it across suspension. The captured
    // this stays in the closure, which must live until the awaitable has finished, as must the
    // fixture.
    return [this](std::string space, std::vector<RosterEntryDto> entries)
               -> boost::asio::awaitable<SyncResult<VerifiedRoster>> {
      ++verifications_;
      VerifiedRoster roster;
      roster.space = space;
      // The genesis entry has no predecessor, so its prev is compared with a fixed start value.
      std::string prev(kGenesisPrev);
      for (const RosterEntryDto& e : entries) {
        const std::string pub = b64_encode(user_->signing_key.public_key());
        // The link is checked for each entry, the signature just for those by this user, whose key
        // is at hand. The first entry that fails ends the replay, and its number goes into the
        // message.
        if (e.prev != prev || (e.by == user_->user_id && !verify_roster_entry(e, pub))) {
          co_return std::unexpected(
              SyncError{SyncError::Kind::Tampered, {}, "bad entry " + std::to_string(e.n)});
        }
        prev = roster_entry_hash(e);
        // A rotation moves the roster's epoch but not the members' profile_epoch: after a rotation
        // to 2, a profile from genesis still needs the key of epoch 1.
        if (e.type == "rotate") roster.epoch = static_cast<uint64_t>(e.epoch);
        if (e.type == "genesis") roster.epoch = static_cast<uint64_t>(e.epoch);
        if (e.type == "genesis" || e.type == "add") {
          RosterMember& m = roster.members[e.target];
          m.user = e.target;
          m.role = e.role.value_or("");
          m.profile = e.profile;
          m.profile_epoch = static_cast<uint64_t>(e.epoch);
        }
        if (e.type == "profile") {
          // Replaces the sealed profile together with the epoch it was sealed at, since one can't
          // be opened without the other. The role is left alone.
          roster.members[e.target].profile = e.profile;
          roster.members[e.target].profile_epoch = static_cast<uint64_t>(e.epoch);
        }
        roster.head = e.n;
      }
      co_return roster;
    };
  }

  // Copies the shared pointers as they are now, so a test that swaps cache_ has to do so before
  // calling this. The transport is pinned to the test server's certificate.
  ProfileAccount account(RosterServer& roster) {
    return {repo_,
            cache_,
            user_,
            pinned({roster.server().base_url()}, test_certs().leaf.sha256),
            [] { return std::string("tok"); },
            verifier()};
  }

  // A roster made by the user at epoch 1, then rotated to 2 by the user.
  std::vector<RosterEntryDto> chain(std::optional<std::string> profile) {
    // The genesis entry is number 0 and the rotation number 1, so the first entry a test publishes
    // is number 2.
    RosterEntryDto genesis = build_genesis_roster_entry(*user_, "S1", 10, 1, std::move(profile));
    RosterEntryFields rotate;
    rotate.type = "rotate";
    rotate.target = user_->user_id;
    rotate.t = 11;
    rotate.epoch = 2;
    RosterEntryDto second =
        build_signed_roster_entry(*user_, 0, "S1", roster_entry_hash(genesis), rotate);
    return {genesis, second};
  }

  // Opens the last entry with the key of the epoch that the entry itself names. If it can't be
  // opened, the test is marked failed and the caller goes on with an empty profile.
  MemberProfile published(RosterServer& roster) {
    const RosterEntryDto last = roster.entries().back();
    EXPECT_EQ(last.type, "profile");
    auto opened = open_member_profile(keys(static_cast<uint64_t>(last.epoch)), user_->user_id,
                                      last.profile.value_or(""));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? *opened : MemberProfile{};
  }

  // Stores both the record naming the current photo and its picture file. The picture is 40 bytes
  // filled with the hash's first character, so a test can rebuild it for comparison.
  void own_photo(const std::string& hash) {
    auto repo = repo_->lock();
    MyAvatar mine;
    mine.h = hash;
    ASSERT_TRUE(store_my_avatar(*repo, mine));
    ASSERT_TRUE(write_avatar_file(*repo, hash, true, webp(40, hash[0])));
  }

  TempDir dir_;
  std::atomic<int64_t> now_ms_{1'700'000'000'000};
  SharedRepository repo_;
  std::shared_ptr<UserKeys> user_;
  std::shared_ptr<KeyCache> cache_;
  // One count per replay, whether it succeeds or not.
  int verifications_ = 0;
};

TEST_F(Profile, SealedProfileTakesANonBlankNameAndTheCurrentPhoto) {
  RosterServer roster;
  const ProfileAccount acct = account(roster);
  auto open = [&](const std::optional<std::string>& sealed) {
    EXPECT_TRUE(sealed);
    return *open_member_profile(keys(2), user_->user_id, sealed.value_or(""));
  };
  // Nothing to say: no name worth the name and no photo.
  EXPECT_EQ(sealed_member_profile(acct, keys(2), std::nullopt, "#123456"), std::nullopt);
  // Tabs and spaces alone count as no name, and the case before shows that a colour alone is not
  // enough either.
  EXPECT_EQ(sealed_member_profile(acct, keys(2), " \t ", std::nullopt), std::nullopt);
  // Blankness only decides whether the name counts. The name itself is sealed with its spaces.
  MemberProfile p = open(sealed_member_profile(acct, keys(2), " Ana ", "#123456"));
  EXPECT_EQ(p.name, " Ana ");
  EXPECT_EQ(p.color, "#123456");
  EXPECT_EQ(p.avatar_att, std::nullopt);

  own_photo(kHash);
  // With a photo there is something to publish, so a blank name no longer gives nullopt; it is
  // sealed as an empty string.
  p = open(sealed_member_profile(acct, keys(2), "  ", std::nullopt));
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.color, std::nullopt);
  EXPECT_EQ(p.avatar_att, avatar_att_ref({kHash, webp(40, 'a'), std::nullopt}));

  // The reference published in this space names the current photo: its blob part stays.
  const AvatarRef stored{kHash, webp(50, 'z'), AvatarBlobRef{"blob", "key", 77}};
  ASSERT_TRUE(repo_->lock()->conn.run("INSERT INTO kv(key, value) VALUES (?1, ?2)",
                                      "avatar.ref:S1:" + user_->user_id, avatar_att_ref(stored)));
  // The stored reference holds 50 bytes of 'z' while the photo's file holds 40 of 'a'. Getting the
  // 'z' picture back shows that the whole reference is reused once its hash matches.
  EXPECT_EQ(open(sealed_member_profile(acct, keys(2), "Ana", std::nullopt)).avatar_att,
            avatar_att_ref(stored));
  // Once the photo changes, the old blob is not named: the small picture alone.
  own_photo(kOtherHash);
  EXPECT_EQ(open(sealed_member_profile(acct, keys(2), "Ana", std::nullopt)).avatar_att,
            avatar_att_ref({kOtherHash, webp(40, 'b'), std::nullopt}));
}

TEST_F(Profile, PublishingAppendsOneSignedEntryAfterTheHeadAndKeepsNameAndColour) {
  RosterServer roster;
  // Sealed at epoch 1, while the chain's head is at epoch 2, so publishing has to open with one
  // key and seal with the other.
  const std::string genesis_profile =
      seal_member_profile(keys(1), user_->user_id, {"Ana", "#123456", std::nullopt});
  roster.set(chain(genesis_profile));
  const AvatarRef ref{kHash, webp(40, 'a'), AvatarBlobRef{"blob", "key", 77}};

  auto done = run(publish_profile_entry(account(roster), "S1", ref));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(*done);
  const std::vector<RosterEntryDto> entries = roster.entries();
  ASSERT_EQ(entries.size(), 3u);
  const RosterEntryDto& e = entries[2];
  EXPECT_EQ(e.v, 1);
  EXPECT_EQ(e.space, "S1");
  EXPECT_EQ(e.n, 2);
  EXPECT_EQ(e.prev, roster_entry_hash(entries[1]));
  EXPECT_EQ(e.type, "profile");
  EXPECT_EQ(e.target, user_->user_id);
  EXPECT_EQ(e.by, user_->user_id);
  EXPECT_EQ(e.role, std::nullopt);
  // The repository's clock, not the system's.
  EXPECT_EQ(e.t, 1'700'000'000'000);
  EXPECT_EQ(e.epoch, 2);
  EXPECT_TRUE(verify_roster_entry(e, b64_encode(user_->signing_key.public_key())));
  const MemberProfile p = published(roster);
  EXPECT_EQ(p.name, "Ana");
  EXPECT_EQ(p.color, "#123456");
  EXPECT_EQ(p.avatar_att, avatar_att_ref(ref));
  // Verified again after the append, and the space's row counts the entries.
  EXPECT_EQ(verifications_, 2);
  // A count, not a number: the head is entry 2, the row says 3.
  EXPECT_EQ(syncstore_space(*repo_->lock(), "S1")->roster_n, 3);

  // The same photo again: the roster names it, nothing is sent.
  auto again = run(publish_profile_entry(account(roster), "S1", ref));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(roster.posts(), 1);

  // Removing the photo publishes a profile without it, name and colour kept.
  auto removed = run(publish_profile_entry(account(roster), "S1", std::nullopt));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  const MemberProfile q = published(roster);
  EXPECT_EQ(q.name, "Ana");
  EXPECT_EQ(q.color, "#123456");
  EXPECT_EQ(q.avatar_att, std::nullopt);
  // Absence is compared as well: with no photo in the roster, removing it again sends nothing and
  // the count stays at two posts.
  auto removed_again = run(publish_profile_entry(account(roster), "S1", std::nullopt));
  ASSERT_TRUE(removed_again);
  EXPECT_FALSE(*removed_again);
  EXPECT_EQ(roster.posts(), 2);
}

TEST_F(Profile, AMemberWithoutAProfilePublishesAnEmptyName) {
  RosterServer roster;
  roster.set(chain(std::nullopt));
  // No profile and no photo to set are the same state, so no entry with an empty profile is made.
  auto none = run(publish_profile_entry(account(roster), "S1", std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const AvatarRef ref{kHash, webp(40, 'a'), std::nullopt};
  auto done = run(publish_profile_entry(account(roster), "S1", ref));
  ASSERT_TRUE(done) << done.error().message;
  const MemberProfile p = published(roster);
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.color, std::nullopt);
  EXPECT_EQ(p.avatar_att, avatar_att_ref(ref));
}

TEST_F(Profile, ConflictsAreTriedTwiceMore) {
  const AvatarRef ref{kHash, webp(40, 'a'), std::nullopt};
  const Reply conflict = json_reply(409, R"({"code":"roster_conflict","message":"behind"})");
  {
    RosterServer roster;
    roster.set(chain(std::nullopt));
    // Two refusals use up the first two attempts, and the third reaches the chain check and is
    // appended: three posts, and three entries with the two from chain().
    roster.refuse(conflict);
    roster.refuse(conflict);
    auto done = run(publish_profile_entry(account(roster), "S1", ref));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(*done);
    EXPECT_EQ(roster.posts(), 3);
    EXPECT_EQ(roster.entries().size(), 3u);
  }
  {
    RosterServer roster;
    roster.set(chain(std::nullopt));
    // Three refusals exhaust the attempts. The server's own code reaches the caller and the chain
    // keeps its two entries.
    for (int i = 0; i < 3; ++i) roster.refuse(conflict);
    auto failed = run(publish_profile_entry(account(roster), "S1", ref));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "roster_conflict");
    EXPECT_EQ(roster.posts(), 3);
    EXPECT_EQ(roster.entries().size(), 2u);
  }
  {
    // Any other refusal ends at once.
    RosterServer roster;
    roster.set(chain(std::nullopt));
    roster.refuse(json_reply(403, R"({"code":"forbidden"})"));
    auto failed = run(publish_profile_entry(account(roster), "S1", ref));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "forbidden");
    EXPECT_EQ(roster.posts(), 1);
  }
}

TEST_F(Profile, NothingIsAppendedWithoutMembershipKeysOrAVerifiedChain) {
  const AvatarRef ref{kHash, webp(40, 'a'), std::nullopt};
  {
    // Another user's roster: not a member.
    RosterServer roster;
    UserKeys other = *user_keys_derive(std::vector<uint8_t>(32, 0xb2), "other");
    // The replay accepts this chain but finds no member entry for the user. That gives false, not
    // an error.
    roster.set({build_genesis_roster_entry(other, "S1", 10, 1, std::nullopt)});
    auto done = run(publish_profile_entry(account(roster), "S1", ref));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(*done);
    EXPECT_EQ(roster.posts(), 0);
  }
  {
    RosterServer roster;
    roster.set(chain(std::nullopt));
    // The cache is replaced before account() copies the pointer. Epoch 1 alone is not enough,
    // since the new entry is sealed at the roster's current epoch, 2.
    cache_ = std::make_shared<KeyCache>();
    cache_->put(keys(1));
    auto failed = run(publish_profile_entry(account(roster), "S1", ref));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, SyncError::Kind::KeyEpochStale);
    EXPECT_EQ(failed.error().message, "no key for epoch 2 of S1");
    EXPECT_EQ(roster.posts(), 0);
  }
  {
    RosterServer roster;
    roster.set(chain(std::nullopt));
    ProfileAccount unchecked = account(roster);
    // Without a verifier the call ends before the first request, so not even the info target is
    // asked for.
    unchecked.verify_roster = nullptr;
    auto failed = run(publish_profile_entry(unchecked, "S1", ref));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no roster verification");
    EXPECT_TRUE(roster.server().requests().empty());
  }
  {
    // A chain whose second entry was changed after signing.
    RosterServer roster;
    std::vector<RosterEntryDto> entries = chain(std::nullopt);
    // The entry's link to the genesis still holds, so it is the signature that no longer fits. The
    // entry is the second in the chain and therefore has number 1.
    entries[1].t += 1;
    roster.set(entries);
    auto failed = run(publish_profile_entry(account(roster), "S1", ref));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, SyncError::Kind::Tampered);
    EXPECT_EQ(failed.error().message, "bad entry 1");
    EXPECT_EQ(roster.posts(), 0);
  }
}

}  // namespace
}  // namespace vell
