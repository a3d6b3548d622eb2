// Member profiles sealed for a roster: they open to the same profile only for their own space,
// member and epoch, and a damaged or foreign text is refused with the sealed text's error.
#include "engine/sync/keys_profile.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vell {
namespace {

// Seals member profiles under keys built from a space id, an epoch and a repeated byte, then opens
// them again with matching, foreign or damaged input. One group of checks opens the sealed text by
// hand to pin the exact JSON inside it; the others go through open_member_profile and compare its
// error. Because the keys are deterministic, a failure can be repeated, although the sealed text
// itself differs from run to run.
SpaceKeys keys_of(std::string_view space, uint64_t epoch, uint8_t fill) {
  return *space_keys_derive(space, epoch, std::vector<uint8_t>(32, fill));
}

// Opens the text without open_member_profile, building the associated data by hand, so a change
// made to both sealing and opening still shows up here. For space s1, member u-ana and epoch 4 it
// is vellnote/v2/profile|s1|u-ana|4. A failure comes back as text, which then appears in the
// comparison instead of ending the test.
std::string plain_text(const SpaceKeys& keys, std::string_view user, std::string_view sealed) {
  const std::string aad = "vellnote/v2/profile|" + keys.space_id + "|" + std::string(user) + "|" +
                          std::to_string(keys.epoch);
  auto plain = open_sealed_text(keys.meta_key, sealed, bytes_of(aad));
  if (!plain) return "error: " + plain.error().message;
  return std::string(plain->begin(), plain->end());
}

TEST(MemberProfileSeal, RoundTripsAndSealsTheCompactJson) {
  const SpaceKeys keys = keys_of("s1", 4, 0x31);
  struct Case {
    MemberProfile profile;
    const char* json;
  };
  // An absent color or avatar is left out of the JSON, not written as null, while an empty name is
  // still written. Outer spaces and non-ASCII letters stay as they are.
  const std::vector<Case> cases = {
      {{"Ana", "#aabbcc", "av1;h=ab;s=AA=="},
       R"({"name":"Ana","color":"#aabbcc","avatarAtt":"av1;h=ab;s=AA=="})"},
      {{"", std::nullopt, std::nullopt}, R"({"name":""})"},
      {{" Ñandú \"x\" ", std::nullopt, "av1;h=cd"},
       R"({"name":" Ñandú \"x\" ","avatarAtt":"av1;h=cd"})"},
  };
  for (const Case& c : cases) {
    const std::string sealed = seal_member_profile(keys, "u-ana", c.profile);
    EXPECT_EQ(plain_text(keys, "u-ana", sealed), c.json);
    CryptoResult<MemberProfile> opened = open_member_profile(keys, "u-ana", sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->name, c.profile.name);
    EXPECT_EQ(opened->color, c.profile.color);
    EXPECT_EQ(opened->avatar_att, c.profile.avatar_att);
  }
  // A fresh nonce each time: the same profile never seals to the same text.
  EXPECT_NE(seal_member_profile(keys, "u-ana", cases[0].profile),
            seal_member_profile(keys, "u-ana", cases[0].profile));
}

TEST(MemberProfileSeal, OpensOnlyForItsSpaceMemberAndEpoch) {
  const SpaceKeys keys = keys_of("s1", 4, 0x31);
  const std::string sealed = seal_member_profile(keys, "u-ana", {"Ana", "#aabbcc", std::nullopt});
  struct Case {
    const char* what;
    SpaceKeys keys;
    const char* user;
  };
  // The same secret under another epoch or space derives the same meta key: only the
  // associated data keeps the profile in its place.
  const std::vector<Case> cases = {
      {"another member", keys_of("s1", 4, 0x31), "u-bob"},
      {"another epoch", keys_of("s1", 5, 0x31), "u-ana"},
      {"another space", keys_of("s2", 4, 0x31), "u-ana"},
      {"another key", keys_of("s1", 4, 0x32), "u-ana"},
      {"an upper-case member", keys_of("s1", 4, 0x31), "U-ANA"},
  };
  for (const Case& c : cases) {
    CryptoResult<MemberProfile> opened = open_member_profile(c.keys, c.user, sealed);
    ASSERT_FALSE(opened) << c.what;
    // The message is the same whichever part is wrong, so a caller cannot learn from it whether
    // key, space, member or epoch failed to match.
    EXPECT_EQ(opened.error().kind, CryptoErrorKind::Auth) << c.what;
    EXPECT_EQ(opened.error().message, "authentication failed") << c.what;
  }
}

TEST(MemberProfileSeal, RefusesDamagedTextsAndPlaintextsThatAreNoProfile) {
  const SpaceKeys keys = keys_of("s1", 4, 0x31);
  const std::string sealed =
      seal_member_profile(keys, "u-ana", {"Ana", std::nullopt, std::nullopt});
  // The raw bytes are a 12-byte nonce, the ciphertext and a 16-byte tag. The JSON {"name":"Ana"}
  // has 14 bytes, so raw has 42 and index 14 is the third ciphertext byte.
  std::vector<uint8_t> raw = *b64_decode(sealed);
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> copy = raw;
    copy[at] ^= 0x01;
    return b64_encode(copy);
  };
  const std::string aad = "vellnote/v2/profile|s1|u-ana|4";
  // Uses the right key and associated data, so authentication passes and the refusal has to come
  // from reading the JSON.
  auto sealed_plain = [&](std::string_view json) {
    return seal_to_text(keys.meta_key, bytes_of(json), bytes_of(aad));
  };
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // Nonce and tag need 28 bytes, so 27 fails on length before any decryption, while 41 bytes pass
  // that check and fail on the tag. The JSON errors keep their position: {"color":"#fff"} is found
  // to lack a name at its closing brace, column 16.
  const std::vector<Case> cases = {
      {"nonce byte", flipped(0), "authentication failed"},
      {"ciphertext byte", flipped(14), "authentication failed"},
      {"tag byte", flipped(raw.size() - 1), "authentication failed"},
      {"cut to 27 bytes", b64_encode(std::span(raw).first(27)), "sealed data too short"},
      {"last byte cut", b64_encode(std::span(raw).first(raw.size() - 1)), "authentication failed"},
      {"not base64", "not*base64", "bad encoding"},
      {"empty", "", "sealed data too short"},
      {"no name", sealed_plain(R"({"color":"#fff"})"), "missing field `name` at line 1 column 16"},
      {"not json", sealed_plain("Ana"), "expected value at line 1 column 1"},
      {"name not text", sealed_plain(R"({"name":7})"),
       "invalid type: integer `7`, expected a string at line 1 column 9"},
  };
  for (const Case& c : cases) {
    CryptoResult<MemberProfile> opened = open_member_profile(keys, "u-ana", c.text);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind, CryptoErrorKind::Auth) << c.what;
    EXPECT_EQ(opened.error().message, c.error) << c.what;
  }
}

}  // namespace
}  // namespace vell
