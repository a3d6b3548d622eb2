// Roster entries, invitation records and packages, acceptances, share proofs and the text form
// of an invitation: what each builder makes verifies, and every tampered member, key or
// signature is refused.
#include "engine/sync/keys_roster.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/base/fmt.hpp"
#include "engine/proto/canonical.hpp"

namespace vell {
namespace {

// Signs roster entries, invitations and share proofs as a few fixed users, then checks them with
// public keys. Most refusal checks start from a genuine record and alter one thing on a copy, so
// the alteration is what explains the refusal. The fixture supplies the users and a ready
// invitation; an acceptance made with that invitation's keys then goes into roster entries and
// share proofs. The tests at the end need no users: they cover the text form of an invitation and
// the short codes.
std::vector<uint8_t> bytes32(uint8_t fill) { return std::vector<uint8_t>(32, fill); }
// Gives the public signing key as base64 text, the form in which the verify functions take it.
std::string pub(const UserKeys& keys) { return b64_encode(keys.signing_key.public_key()); }

// Googletest builds a new fixture for each test, so the keys are derived afresh from constant
// secrets and no test sees another's changes.
class RosterTest : public ::testing::Test {
 protected:
  UserKeys alice_ = *user_keys_derive(bytes32(0xa1), "alice");
  // Shares the user id with alice_ but not the secret, so an entry signed with it names the right
  // author under a different public key.
  UserKeys alice_old_ = *user_keys_derive(bytes32(0xa0), "alice");  // before a key change
  UserKeys bob_ = *user_keys_derive(bytes32(0xb0), "bob");
  UserKeys mallory_ = *user_keys_derive(bytes32(0x99), "mallory");  // removed from the space
  // Derived from the same 0x17 bytes as the keys inside invite(), which gives tests an independent
  // copy to compare the record's public key and the auth hash with.
  InviteKeys invite_keys_ = *invite_keys_derive(bytes32(0x17));

  // Without arguments the invitation is for the space as a whole, with no doc; tests of page
  // shares pass "page-1" and "edit". The id inv-0001, expiry 9000 and limit of 3 uses are fixed,
  // and the tampering tables rely on changing them to something else.
  CreatedInvite invite(std::optional<std::string> doc = std::nullopt,
                       std::string role = "editor") {
    InvitePackage package;
    package.space = "sp";
    package.epoch = 2;
    package.sk = b64_encode(bytes32(0x55));
    package.by = "alice";
    package.by_sign_pub = pub(alice_);
    return create_invite_record(alice_, {"inv-0001", "sp", std::move(doc), std::move(role), 9000, 3, std::nullopt},
                                package, *invite_keys_derive(bytes32(0x17)));
  }
};

// The builder takes the number of the entry before, not the new one: passing genesis.n, which is
// 0, gives an entry with n 1. The first entry has no predecessor, so its prev is 64 zeros, the
// length of a SHA-256 digest in hex; the second carries the hash of the first.
TEST_F(RosterTest, GenesisAndNextEntryChainAndVerify) {
  RosterEntryDto genesis = build_genesis_roster_entry(alice_, "sp", 100, 0, std::nullopt);
  EXPECT_EQ(genesis.n, 0);
  EXPECT_EQ(genesis.prev, std::string(64, '0'));
  EXPECT_EQ(genesis.type, "genesis");
  EXPECT_EQ(genesis.target, "alice");
  EXPECT_EQ(genesis.by, "alice");
  EXPECT_EQ(genesis.role, std::optional<std::string>("owner"));
  EXPECT_TRUE(verify_roster_entry(genesis, pub(alice_)));

  RosterEntryDto add = build_signed_roster_entry(alice_, genesis.n, "sp", roster_entry_hash(genesis),
                                                 {"add", "bob", "editor", 200, 0, {}, {}, {}});
  EXPECT_EQ(add.n, 1);
  EXPECT_EQ(add.v, 1);
  EXPECT_EQ(add.prev, roster_entry_hash(genesis));
  EXPECT_TRUE(verify_roster_entry(add, pub(alice_)));
  EXPECT_FALSE(verify_roster_entry(add, pub(bob_)));
}

TEST_F(RosterTest, EveryChangedMemberFailsVerification) {
  CreatedInvite inv = invite();
  const std::string accept = sign_invite_accept(inv.keys, bob_);
  // The optional members are filled in as well, so the table below can change or remove them.
  // Passing 4 as the previous number makes this entry number 5.
  const RosterEntryDto signed_entry = build_signed_roster_entry(
      alice_, 4, "sp", std::string(64, 'a'),
      {"add", "bob", "editor", 300, 2, inv.record, accept, "PROFILE=="});
  ASSERT_TRUE(verify_roster_entry(signed_entry, pub(alice_)));

  // Covers the members of the nested invitation too, its own signature included: the entry's
  // signature must bind the whole invitation, not just its id. The "sig" case picks A or B
  // depending on what is there, since writing a fixed letter could leave the text unchanged.
  const std::vector<std::pair<const char*, std::function<void(RosterEntryDto&)>>> cases = {
      {"v", [](RosterEntryDto& e) { e.v = 2; }},
      {"space", [](RosterEntryDto& e) { e.space = "sq"; }},
      {"n", [](RosterEntryDto& e) { e.n += 1; }},
      {"prev", [](RosterEntryDto& e) { e.prev[0] = 'b'; }},
      {"type", [](RosterEntryDto& e) { e.type = "role"; }},
      {"target", [](RosterEntryDto& e) { e.target = "mallory"; }},
      {"role", [](RosterEntryDto& e) { e.role = "owner"; }},
      {"role left out", [](RosterEntryDto& e) { e.role.reset(); }},
      {"by", [](RosterEntryDto& e) { e.by = "bob"; }},
      {"t", [](RosterEntryDto& e) { e.t += 1; }},
      {"epoch", [](RosterEntryDto& e) { e.epoch = 3; }},
      {"invite role", [](RosterEntryDto& e) { e.invite->role = "admin"; }},
      {"invite expires", [](RosterEntryDto& e) { e.invite->expires += 1; }},
      {"invite doc", [](RosterEntryDto& e) { e.invite->doc = "d"; }},
      {"invite sig", [](RosterEntryDto& e) { e.invite->sig = b64_encode(std::vector<uint8_t>(64, 1)); }},
      {"invite left out", [](RosterEntryDto& e) { e.invite.reset(); }},
      {"inviteSig", [](RosterEntryDto& e) { e.invite_sig = "x" + *e.invite_sig; }},
      {"profile", [](RosterEntryDto& e) { e.profile = "OTHER=="; }},
      {"sig", [](RosterEntryDto& e) { e.sig[3] = e.sig[3] == 'A' ? 'B' : 'A'; }},
      {"sig empty", [](RosterEntryDto& e) { e.sig.clear(); }},
  };
  for (const auto& [name, change] : cases) {
    // A new copy for each case keeps changes from adding up; otherwise one effective change would
    // hide later ones that go unnoticed.
    RosterEntryDto e = signed_entry;
    change(e);
    EXPECT_FALSE(verify_roster_entry(e, pub(alice_))) << name;
  }
}

// The signature must not depend on the order in which members arrive. The entry is written as
// JSON, its top-level members are reversed, and the text is read back into a record, from which
// the signed message is built again.
TEST_F(RosterTest, EntryReadWithMembersInAnotherOrderVerifies) {
  const RosterEntryDto entry = build_signed_roster_entry(
      alice_, 0, "sp", std::string(64, 'c'), {"add", "bob", "reader", 5, 1, invite().record, {}, {}});
  auto value = json_from_slice(record_to_json(entry));
  ASSERT_TRUE(value);
  JsonObject reversed;
  const JsonObject& members = *value->as_object();
  // Steps back before reading, because end() points past the last member and may not be
  // dereferenced.
  for (auto it = members.end(); it != members.begin();) {
    --it;
    reversed.push_back_unchecked(it->first, it->second);
  }
  const std::string text = json_to_string(reversed);
  // Guards the test itself: sig comes first only if the reversal really reached the text. Without
  // this check, the verification below could pass on the usual order and prove nothing.
  ASSERT_TRUE(text.starts_with("{\"sig\""));
  auto read = from_json_text<RosterEntryDto>(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(verify_roster_entry(*read, pub(alice_)));
}

// The roster checker tries every key its author has held; nobody else's key passes.
TEST_F(RosterTest, EntryVerifiesOnlyUnderKeysOfItsAuthor) {
  // The old key stands first, so an entry signed with the current key passes only if the search
  // goes on after a mismatch.
  const std::vector<std::string> alice_keys = {pub(alice_old_), pub(alice_)};
  // Signs the message directly instead of calling sign_roster_entry, which aborts when the signer
  // is not the author named in by. That is the very case needed here: Bob or Mallory signing an
  // entry that claims to be Alice's.
  auto entry_signed_by = [&](const UserKeys& signer) {
    RosterEntryDto e;
    e.space = "sp";
    e.n = 3;
    e.prev = std::string(64, 'd');
    e.type = "remove";
    e.target = "bob";
    e.by = "alice";
    e.t = 7;
    e.sig = b64_encode(signer.signing_key.sign(bytes_of(roster_entry_message(e))));
    return e;
  };
  EXPECT_TRUE(verify_roster_entry_by_any(entry_signed_by(alice_), alice_keys));
  EXPECT_TRUE(verify_roster_entry_by_any(entry_signed_by(alice_old_), alice_keys));
  EXPECT_FALSE(verify_roster_entry_by_any(entry_signed_by(bob_), alice_keys));
  EXPECT_FALSE(verify_roster_entry_by_any(entry_signed_by(mallory_), alice_keys));
  // With no keys to try, the answer is a refusal, even for a genuine signature.
  EXPECT_FALSE(verify_roster_entry_by_any(entry_signed_by(alice_), {}));
  // A small-order key of the author's (never pinned, but a checker may be handed one) does not
  // turn a forged signature into a valid one here: the entry's sig is a real one of Mallory's.
  const std::vector<std::string> with_garbage = {"", "not base64", pub(bob_)};
  EXPECT_FALSE(verify_roster_entry_by_any(entry_signed_by(mallory_), with_garbage));
}

// A mismatch between signer and by ends the process instead of returning an error, so callers must
// set by to the owner of the keys before signing. EXPECT_DEATH runs the statement in a child
// process, and the other tests carry on.
TEST_F(RosterTest, SigningAnotherAuthorsEntryIsAProgrammingError) {
  RosterEntryDto e;
  e.by = "bob";
  EXPECT_DEATH(sign_roster_entry(alice_, e), "roster entry must be signed by its author");
}

TEST_F(RosterTest, InvitationRecordSignedAndEveryMemberBound) {
  const CreatedInvite inv = invite("page-1", "edit");
  const InviteRecordDto& r = inv.record;
  // Compares with the separately derived keys, which shows that the record publishes the key
  // belonging to the invitation's secret.
  EXPECT_EQ(r.inv_sign_pub, b64_encode(invite_keys_.signing_key.public_key()));
  EXPECT_EQ(r.by, "alice");
  EXPECT_EQ(r.max_uses, 3);
  EXPECT_TRUE(verify_invite_record(r, pub(alice_)));
  EXPECT_FALSE(verify_invite_record(r, pub(bob_)));
  // The auth hash is the lowercase hex SHA-256 of the auth key. The format pads to two digits, so
  // a byte 0x0a gives "0a" and the text stays 64 characters long.
  const Sha256Digest digest = sha256(invite_keys_.auth_key);
  std::string hex;
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(inv.auth_hash, hex);

  // The key handed to the check stays Alice's throughout. Even with by changed to bob, the refusal
  // therefore comes from the altered record and not from looking up another key.
  const std::vector<std::pair<const char*, std::function<void(InviteRecordDto&)>>> cases = {
      {"inviteId", [](InviteRecordDto& x) { x.invite_id = "inv-0002"; }},
      {"space", [](InviteRecordDto& x) { x.space = "sq"; }},
      {"doc", [](InviteRecordDto& x) { x.doc = "page-2"; }},
      {"doc left out", [](InviteRecordDto& x) { x.doc.reset(); }},
      {"role", [](InviteRecordDto& x) { x.role = "read"; }},
      {"invSignPub", [&](InviteRecordDto& x) { x.inv_sign_pub = pub(mallory_); }},
      {"expires", [](InviteRecordDto& x) { x.expires = 9001; }},
      {"maxUses", [](InviteRecordDto& x) { x.max_uses = 100; }},
      {"by", [](InviteRecordDto& x) { x.by = "bob"; }},
      {"mode", [](InviteRecordDto& x) { x.mode = "request"; }},
  };
  for (const auto& [name, change] : cases) {
    InviteRecordDto x = r;
    change(x);
    EXPECT_FALSE(verify_invite_record(x, pub(alice_))) << name;
  }
}

TEST_F(RosterTest, InvitationPackageOpensOnlyWithItsKeysAndId) {
  const CreatedInvite inv = invite();
  // Spaces and line breaks around the sealed text are tolerated, as they may come along when text
  // is copied.
  auto opened = open_invite_package(inv.keys, "inv-0001", "  " + inv.package_enc + "\n");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->space, std::optional<std::string>("sp"));
  EXPECT_EQ(opened->epoch, std::optional<int64_t>(2));
  EXPECT_EQ(opened->sk, b64_encode(bytes32(0x55)));

  const InviteKeys other = *invite_keys_derive(bytes32(0x18));
  std::string flipped = inv.package_enc;
  // Swaps one base64 letter for another, so the text still decodes and the damage is left for
  // authentication to find. Character 20 starts at bit 120, which puts the change in decoded byte
  // 15.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  // Sealed with the right key and id but with nothing inside: 12 bytes of nonce and 16 of tag make
  // 28, the shortest length that passes. It authenticates and is refused only by the JSON reader.
  const std::string sealed_empty =
      b64_encode(aes_gcm_seal(inv.keys.package_key, {}, bytes_of("vellnote/v2/invite|inv-0001"),
                              random_bytes(12)));
  // Holds a pointer to the keys, so inv and other have to outlive the table.
  struct Case {
    const char* name;
    const InviteKeys* keys;
    std::string id;
    std::string text;
    std::string want;
  };
  // The order of the checks shows in the messages: encoding first, then length, then
  // authentication, then JSON. Dropping the last character leaves a length that is no multiple of
  // four, which the strict decoder refuses.
  const std::vector<Case> cases = {
      {"another invitation's keys", &other, "inv-0001", inv.package_enc, "authentication failed"},
      {"another invitation id", &inv.keys, "inv-0002", inv.package_enc, "authentication failed"},
      {"one byte changed", &inv.keys, "inv-0001", flipped, "authentication failed"},
      {"not base64", &inv.keys, "inv-0001", "***", "bad encoding"},
      {"unpadded", &inv.keys, "inv-0001", inv.package_enc.substr(0, inv.package_enc.size() - 1),
       "bad encoding"},
      {"27 bytes", &inv.keys, "inv-0001", b64_encode(std::vector<uint8_t>(27, 0)),
       "sealed data too short"},
      {"empty plaintext is no JSON", &inv.keys, "inv-0001", sealed_empty,
       "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto got = open_invite_package(*c.keys, c.id, c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, CryptoErrorKind::Auth) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

// The acceptance is made with the invitation's keys and checked against the public key in its
// record, together with the user's id and signing key. Changing the id, the key or the
// invitation's secret breaks it, so an acceptance cannot be reused by another user.
TEST_F(RosterTest, AcceptanceProvesTheSecretForOneUser) {
  const CreatedInvite inv = invite();
  const std::string sig = sign_invite_accept(inv.keys, bob_);
  EXPECT_TRUE(verify_invite_accept(inv.record, "bob", pub(bob_), sig));
  EXPECT_FALSE(verify_invite_accept(inv.record, "mallory", pub(bob_), sig));
  EXPECT_FALSE(verify_invite_accept(inv.record, "bob", pub(mallory_), sig));
  const InviteKeys other = *invite_keys_derive(bytes32(0x18));
  EXPECT_FALSE(verify_invite_accept(inv.record, "bob", pub(bob_), sign_invite_accept(other, bob_)));

  // A join request is signed with the user's own key and not the invitation's. The verifier has to
  // rebuild the message from the same id, user and number.
  const std::string join = sign_join_request(bob_, "inv-0001", 77);
  EXPECT_TRUE(ed25519_verify_b64(pub(bob_), bytes_of(join_request_message("inv-0001", "bob", 77)), join));
}

class ShareProofTest : public RosterTest {
 protected:
  // Stands in for the pinned keys of known users and gives nothing for anyone else. The function
  // captures this, so it must not be used after the fixture is gone.
  PinnedKeyLookup keys() {
    return [this](std::string_view user) -> std::optional<std::string> {
      if (user == "alice") return pub(alice_);
      if (user == "bob") return pub(bob_);
      if (user == "mallory") return pub(mallory_);
      return std::nullopt;
    };
  }
  // added_by is alice even where Bob signs the proof, and such a share passes: the key is looked
  // up for the proof's by, not for added_by.
  static DocShareDto share(std::string doc, std::string user, std::string role, ShareProof proof) {
    DocShareDto s;
    s.doc_id = std::move(doc);
    s.user_id = std::move(user);
    s.role = std::move(role);
    s.added_by = "alice";
    s.proof = std::move(proof);
    return s;
  }
};

TEST_F(ShareProofTest, GrantAndGrantThroughPageInvitationVerify) {
  const DocShareDto granted = share("page-1", "bob", "edit", sign_share_proof(alice_, "page-1", "bob", "edit", 1));
  EXPECT_TRUE(verify_share_proof(granted, *granted.proof, pub(alice_)));
  EXPECT_TRUE(check_share_proof(granted, keys()));

  const CreatedInvite inv = invite("page-1", "edit");
  // Here Bob signs his own share. What entitles him to it is Alice's signed invitation for the
  // same page and role, plus his acceptance, which shows he held the invitation's secret.
  const DocShareDto accepted =
      share("page-1", "bob", "edit",
            sign_share_proof(bob_, "page-1", "bob", "edit", 1, inv.record, sign_invite_accept(inv.keys, bob_)));
  EXPECT_TRUE(check_share_proof(accepted, keys()));
}

TEST_F(ShareProofTest, ChangedProofsAreRefused) {
  const DocShareDto granted = share("page-1", "bob", "edit", sign_share_proof(alice_, "page-1", "bob", "edit", 1));
  const CreatedInvite inv = invite("page-1", "edit");
  const DocShareDto accepted =
      share("page-1", "bob", "edit",
            sign_share_proof(bob_, "page-1", "bob", "edit", 1, inv.record, sign_invite_accept(inv.keys, bob_)));
  // Another invitation to the same page, with its own secret.
  InviteKeys other_keys = *invite_keys_derive(bytes32(0x18));
  // Takes over other_keys, so later steps use other.keys. The package stays empty because only the
  // record and the keys matter here.
  const CreatedInvite other = create_invite_record(
      alice_, {"inv-0002", "sp", "page-1", "edit", 9000, 3, std::nullopt}, InvitePackage{}, std::move(other_keys));

  struct Case {
    const char* name;
    DocShareDto base;
    std::function<void(DocShareDto&)> change;
    std::string want;
  };
  // The borrowed record and acceptance are each genuine, and the other invitation even grants the
  // same role on the same page. They must still be refused, because record and acceptance have to
  // belong to one invitation. An author without a known key gets a message with the name, unlike
  // the plain "tampered" of the other cases.
  const std::vector<Case> cases = {
      {"doc", granted, [](DocShareDto& s) { s.doc_id = "page-2"; }, "tampered"},
      {"user", granted, [](DocShareDto& s) { s.user_id = "mallory"; }, "tampered"},
      {"role", granted, [](DocShareDto& s) { s.role = "read"; }, "tampered"},
      {"v", granted, [](DocShareDto& s) { s.proof->v = 2; }, "tampered"},
      {"by", granted, [](DocShareDto& s) { s.proof->by = "bob"; }, "tampered"},
      {"by unknown", granted, [](DocShareDto& s) { s.proof->by = "carol"; }, "unknown user carol"},
      {"no proof", granted, [](DocShareDto& s) { s.proof.reset(); }, "tampered"},
      {"another invitation's inviteSig", accepted,
       [&](DocShareDto& s) { s.proof->invite_sig = sign_invite_accept(other.keys, bob_); }, "tampered"},
      {"another invitation's record", accepted,
       [&](DocShareDto& s) { s.proof->invite = other.record; }, "tampered"},
      {"invitation for another page", accepted,
       [&](DocShareDto& s) { s.proof->invite->doc = "page-2"; }, "tampered"},
      {"inviteSig without invitation", accepted, [](DocShareDto& s) { s.proof->invite.reset(); },
       "tampered"},
      {"invitation record changed", accepted,
       [](DocShareDto& s) { s.proof->invite->max_uses = 50; }, "tampered"},
      {"accepted for someone else", accepted, [](DocShareDto& s) { s.user_id = "mallory"; },
       "tampered"},
  };
  for (const Case& c : cases) {
    DocShareDto s = c.base;
    c.change(s);
    auto got = check_share_proof(s, keys());
    ASSERT_FALSE(got) << c.name;
    // An unknown author is reported under the same kind as a bad signature, so code that needs to
    // tell them apart has only the message.
    EXPECT_EQ(got.error().kind, CryptoErrorKind::Signature) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
}

TEST(InviteText, TextFormRoundTripsWithoutPadding) {
  InviteLinkPayload payload;
  payload.s = "https://sync.example/";
  payload.u = std::vector<std::string>{"https://pinned.example", "https://sync.example"};
  payload.f = "ab12";
  payload.i = "inv-0001";
  payload.k = b64url_encode(std::vector<uint8_t>(32, 7));
  for (int extra = 0; extra < 3; ++extra) {
    payload.i = std::string("inv-000") + static_cast<char>('1' + extra);
    const std::string text = invite_text(payload);
    EXPECT_TRUE(text.starts_with("vellnote:invite:"));
    EXPECT_EQ(text.find('='), std::string::npos);
    auto parsed = parse_invite_text(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->servers, (std::vector<std::string>{"https://sync.example", "https://pinned.example"}));
    EXPECT_EQ(parsed->fingerprint, std::optional<std::string>("ab12"));
    EXPECT_EQ(parsed->invite_id, payload.i);
    EXPECT_EQ(parsed->secret, payload.k);
    EXPECT_EQ(parsed->version, 2);
  }
}

// Wraps any text in a valid prefix and encoding, so broken JSON gets as far as the payload reader
// instead of being refused earlier.
std::string text_of_json(std::string_view json) {
  return "vellnote:invite:" + b64url_encode(bytes_of(json));
}

TEST(InviteText, PastedInvitationsReadOrRefused) {
  // Unpadded base64url turns 32 bytes into 43 characters, so the padded link below needs exactly
  // one "=". The 31-byte secret gives 42 characters: well-formed text that must be refused for its
  // length.
  const std::string k = b64url_encode(std::vector<uint8_t>(32, 9));
  const std::string k31 = b64url_encode(std::vector<uint8_t>(31, 9));
  // The rest goes in just before the closing brace and so has to start with a comma, as in ,"p":2.
  // Doubled braces are how fmt writes a literal one.
  auto payload = [&](std::string_view s, std::string_view rest) {
    return text_of_json(fmt::format(R"({{"s":"{}","i":"inv-0001","k":"{}"{}}})", s, k, rest));
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"link", "https://h.example/i/inv-0001#" + k, true},
      {"link broken over lines", "https://h.exa\nmple/i/inv-0001#" + k.substr(0, 10) + "\n " + k.substr(10), true},
      {"link with padded secret", "https://h.example/i/inv-0001#" + k + "=", true},
      {"link secret of 31 bytes", "https://h.example/i/inv-0001#" + k31, false},
      {"plain http link", "http://h.example/i/inv-0001#" + k, false},
      {"http link to loopback", "http://127.0.0.1:8080/i/inv-0001#" + k, true},
      {"http link to localhost", "http://localhost/i/inv-0001#" + k, true},
      {"text without p", payload("https://h.example", ""), true},
      {"text p 2", payload("https://h.example", R"(,"p":2)"), true},
      {"text p 3", payload("https://h.example", R"(,"p":3)"), false},
      {"text p not an integer", payload("https://h.example", R"(,"p":"3")"), true},
      {"text over plain http", payload("http://h.example", ""), false},
      {"text over ftp", payload("ftp://h.example", ""), false},
      {"further server of another scheme", payload("https://h.example", R"(,"u":["gopher://x"])"), false},
      {"further server over plain http", payload("https://h.example", R"(,"u":["http://10.0.0.1"])"), false},
      {"blank server", payload("  ", ""), false},
      {"blank id", text_of_json(fmt::format(R"({{"s":"https://h","i":" ","k":"{}"}})", k)), false},
      {"secret of 31 bytes", text_of_json(fmt::format(R"({{"s":"https://h","i":"inv-0001","k":"{}"}})", k31)), false},
      {"no secret", text_of_json(R"({"s":"https://h","i":"inv-0001"})"), false},
      {"not an object", text_of_json("[1]"), false},
      {"not JSON", text_of_json("{"), false},
      {"fragment payload with the link's id", "https://h.example/i/inv-0001#" + b64url_encode(bytes_of(fmt::format(R"({{"s":"https://h","i":"inv-0001","k":"{}"}})", k))), true},
      {"fragment payload naming another id", "https://h.example/i/inv-0001#" + b64url_encode(bytes_of(fmt::format(R"({{"s":"https://h","i":"inv-0002","k":"{}"}})", k))), false},
      {"nothing", "", false},
      {"other text", "hello", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_invite_text(c.text).has_value(), c.ok) << c.name;
}

// The 26 letters and 10 digits without the five look-alikes 0, 1, I, L and O leave 31 characters.
// The 500 codes give 4000 draws, about 129 for each character if they are evenly spread, so one
// missing by chance is practically ruled out.
TEST(InviteCode, RandomCodesUseOnlyTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string code = random_code();
    ASSERT_EQ(code.size(), 8u);
    // A generated code must already be in normal form, or the code a user types, once normalized,
    // would not match it.
    EXPECT_EQ(normalize_invite_code(code), code);
    seen.insert(code.begin(), code.end());
  }
  for (char c : std::string("01ILO")) EXPECT_FALSE(seen.contains(c)) << c;
  EXPECT_EQ(seen.size(), 31u);
}

}  // namespace
}  // namespace vell
