// Steps of the pass that work from the me record alone: the own devices made trusted (revoked
// ones forgotten), the documents shared with the user and their guest spaces, ids the server
// sent that cannot stand in a path, and the local work kept when the server's word would erase
// a document.
#include <gtest/gtest.h>

#include "engine/repo/lookups.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/team.hpp"
#include "engine/repo/trash.hpp"
#include "engine/store/kv.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/testing/repo_fixture.hpp"
#include "engine/tests/sync/sync_engine_fixture.hpp"

namespace vell {
namespace {

using testing::bytes32;

DeviceCertDto device_cert(const std::string& device, uint8_t seed, uint8_t user_fill = 0xa1) {
  UserKeys user = *user_keys_derive(bytes32(user_fill), "alice");
  Ed25519SigningKey key = *ed25519_from_seed(bytes32(seed));
  return device_cert_to_dto(*sign_device_cert(user, device, key.public_key(), device, "linux", 7));
}

DeviceInfoV2 device_info(const std::string& id, DeviceCertDto cert,
                         std::optional<int64_t> revoked = std::nullopt) {
  DeviceInfoV2 d;
  d.id = id;
  d.cert = std::move(cert);
  d.revoked_at = revoked;
  return d;
}

SharedDoc shared(std::string doc, std::string space) {
  SharedDoc s;
  s.doc_id = std::move(doc);
  s.space_id = std::move(space);
  s.role = "editor";
  s.added_by = "bob";
  s.added_at = 1;
  return s;
}

class SyncStepsTest : public testing::SyncEngineFixture {
 protected:
  void SetUp() override {
    SyncEngineFixture::SetUp();
    repo_ = open_repo();
    h_ = handle(repo_);
  }
  SharedRepository repo_;
  std::shared_ptr<SyncHandle> h_;
};

// A device the me record lists as revoked signs nothing trusted any more; it used to stay.
TEST_F(SyncStepsTest, RevokedOwnDevicesAreForgotten) {
  KeyRing& ring = *h_->ctx->keys;
  ring.remember_device_cert(device_cert("tablet", 0x20));
  MeResponse me;
  me.devices.push_back(device_info("tablet", device_cert("tablet", 0x20), 99));
  me.devices.push_back(device_info("laptop", device_cert("laptop", 0x30)));
  // Signed by another user's key: never trusted.
  me.devices.push_back(device_info("forged", device_cert("forged", 0x40, 0xb2)));
  EXPECT_EQ(trust_own_devices(*h_, me), 1u);
  EXPECT_FALSE(ring.device_cert_cached("tablet"));
  EXPECT_TRUE(ring.device_cert_cached("laptop"));
  EXPECT_FALSE(ring.device_cert_cached("forged"));
  // Presenting the same certificates again stores nothing new.
  EXPECT_EQ(trust_own_devices(*h_, me), 0u);
}

// An id the server sent that cannot stand in a request path is dropped where it enters, where
// it used to be stored and fail every later pass.
TEST_F(SyncStepsTest, SharedDocumentsMakeGuestSpacesAndRefusedIdsAreDropped) {
  MeResponse me;
  me.shared = {shared("d2", "g2"), shared("d1", "g1"), shared("../x", "g1"),
               shared("d3", "bad/space"), shared("d4", "member")};
  SpaceMembership member;
  member.id = "member";
  member.kind = "team";
  member.role = "editor";
  me.spaces.push_back(member);
  auto guests = store_shared_docs(*h_, me);
  ASSERT_TRUE(guests);
  std::vector<std::string> ids;
  for (const SpaceRow& g : *guests) {
    ids.push_back(g.id);
    EXPECT_EQ(g.role, "guest");
    EXPECT_EQ(g.kind, "team");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"g1", "g2"}));
  auto repo = repo_->lock();
  EXPECT_EQ(
      testing::sql_rows_text(repo->conn, "SELECT doc_id, space_id FROM shared_doc ORDER BY doc_id"),
      "d1|g1\nd2|g2\n");
  EXPECT_TRUE(syncstore_space(*repo, "g1"));
  EXPECT_FALSE(syncstore_space(*repo, "bad/space"));
}

// A page no longer shared goes with its guest space, and the page hears of it.
TEST_F(SyncStepsTest, UnsharedPageLeavesWithItsGuestSpace) {
  auto events = h_->ctx->team_events.subscribe();
  MeResponse me;
  me.shared = {shared("d1", "g1")};
  ASSERT_TRUE(store_shared_docs(*h_, me));
  me.shared.clear();
  ASSERT_TRUE(store_shared_docs(*h_, me));
  {
    auto repo = repo_->lock();
    EXPECT_FALSE(syncstore_space(*repo, "g1"));
  }
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(json_to_vec(team_event_json(*event)),
            R"({"t":"pageUnshared","space":"g1","doc":"d1"})");
}

// What the server's word would erase but this device wrote and never sent is kept first as a
// copy in the personal trash; it used to be lost with the document.
TEST_F(SyncStepsTest, UnsentWorkIsKeptInTheTrashBeforeADocumentGoes) {
  auto repo = repo_->lock();
  auto created = repo_create_page_doc(*repo, ParentRef{ParentKind::Space, repo->personal_space},
                                      "p1", std::nullopt, [](PageEditor& e, const NewPage& page) {
                                        edit_init_page_meta(e, page, "Notas", std::nullopt);
                                      });
  ASSERT_TRUE(created) << created.error();
  auto kept = keep_unsent_work(*repo, "p1");
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(*kept);
  std::vector<PageSummary> trash = repo_trash(*repo);
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].id, **kept);
  auto copy = syncstore_doc_row(*repo, **kept);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->space_id, repo->personal_space);
  EXPECT_FALSE(kv_get(repo->conn, "moved:" + **kept));
}

TEST_F(SyncStepsTest, NothingIsKeptForADocumentWithoutUnsentWork) {
  auto repo = repo_->lock();
  auto created = repo_create_page_doc(*repo, ParentRef{ParentKind::Space, repo->personal_space},
                                      "p1", std::nullopt, [](PageEditor&, const NewPage&) {});
  ASSERT_TRUE(created);
  ASSERT_TRUE(repo->conn.exec("DELETE FROM outbox"));
  auto kept = keep_unsent_work(*repo, "p1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(repo_trash(*repo).empty());
}

TEST_F(SyncStepsTest, UserDisplayNames) {
  {
    auto repo = repo_->lock();
    ASSERT_TRUE(repo->conn.exec(
        "INSERT INTO member (space_id, user_id, role, name, color, sign_pub) VALUES "
        "('s1', 'bob', 'editor', '  ', '#111', 'k'), ('s2', 'bob', 'reader', 'Bob', '#222', 'k'),"
        "('s1', 'eve', 'reader', NULL, '#333', 'k')"));
    sync2_kv_set(repo->conn, "name.carol", "Carol");
    kv_set(repo->conn, "user_name", "Alicia");
  }
  struct Case {
    std::string user;
    UserDisplayInfo want;
  };
  const Case cases[] = {
      {"bob", {"bob", "Bob", "#222", std::nullopt, false, false}},
      {"eve", {"eve", "", "#333", std::nullopt, false, false}},
      {"carol", {"carol", "Carol", std::nullopt, std::nullopt, false, false}},
      {"nobody", {"nobody", "", std::nullopt, std::nullopt, false, false}},
      {"alice", {"alice", "Alicia", std::nullopt, std::nullopt, true, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(user_display_name(*h_, c.user), c.want) << c.user;
}

}  // namespace
}  // namespace vell
