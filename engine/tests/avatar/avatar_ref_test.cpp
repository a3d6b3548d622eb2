// Avatar reference texts: written in one order, read back to the same reference, and every
// malformed piece refused or, for an out-of-bounds blob part, dropped.
#include "engine/sync/avatar_ref.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/sync/my_avatar.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/store/kv.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

// Only the two marks at offsets 0 and 8 are real; the length field at offset 4 and the rest stay
// 'x', which is enough for the checks used here. The size must be at least 12, since the second
// memcpy writes bytes 8 to 11.
std::vector<uint8_t> webp(size_t size) {
  std::vector<uint8_t> bytes(size, 'x');
  std::memcpy(bytes.data(), "RIFF", 4);
  std::memcpy(bytes.data() + 8, "WEBP", 4);
  return bytes;
}

// Sixteen digits repeated four times: 64 lower-case hex digits, the form in which a parsed hash is
// expected back.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(AvatarRefText, WritesItsKeysInOrderAndReadsBackTheSameReference) {
  // Without a blob the text ends after s; b, k and n are written together or not at all.
  const AvatarRef bare{kHash, webp(20), std::nullopt};
  const std::string s = b64_encode(webp(20));
  EXPECT_EQ(avatar_att_ref(bare), "av1;h=" + kHash + ";s=" + s);
  const AvatarRef full{kHash, webp(20), AvatarBlobRef{"blob-1", kKey, 262144}};
  EXPECT_EQ(avatar_att_ref(full),
            "av1;h=" + kHash + ";s=" + s + ";b=blob-1;k=" + kKey + ";n=262144");
  // Goes through the writer and the parser in turn, so a piece that one of them drops or reorders
  // shows as a difference between the two structures.
  for (const AvatarRef& ref : {bare, full}) EXPECT_EQ(parse_avatar_ref(avatar_att_ref(ref)), ref);
}

TEST(AvatarRefText, ReadsOnlyWellFormedReferences) {
  const std::string s = b64_encode(webp(20));
  const std::string base = "av1;h=" + kHash + ";s=" + s;
  std::string png = b64_encode(webp(20));
  std::vector<uint8_t> png_bytes = webp(20);
  // The WEBP mark at offset 8 stays in place, so this picture can be refused only for its first
  // four bytes.
  std::memcpy(png_bytes.data(), "\x89PNG", 4);
  struct Case {
    const char* what;
    std::string text;
    // False means the whole text is refused. A blob part out of bounds is milder: the reference is
    // read and just its blob is left out.
    bool read;
    bool blob;  // when read: whether the blob part was kept
  };
  // The loop below compares every hash read with the lower-case kHash, so the parser has to lower
  // this one, not merely accept it.
  auto upper = kHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows sit on both sides of each limit: 6,144 bytes for s, 99 for b, 262,144 for n (kept in
  // the test above, dropped at 262,145). An n that is no unsigned 64-bit number refuses the text;
  // 18446744073709551616 is 2^64, one too many. With k missing, even n=abc does no harm, so n is
  // read only once the blob part is complete.
  const std::vector<Case> cases = {
      {"plain", base, true, false},
      {"upper-case hash", "av1;h=" + upper + ";s=" + s, true, false},
      {"63 digits", "av1;h=" + kHash.substr(1) + ";s=" + s, false, false},
      {"65 digits", "av1;h=" + kHash + "0;s=" + s, false, false},
      {"not hex", "av1;h=" + std::string(64, 'g') + ";s=" + s, false, false},
      {"trailing ;", base + ";", false, false},
      {"piece without =", base + ";x", false, false},
      {"av2", "av2;h=" + kHash + ";s=" + s, false, false},
      {"AV1", "AV1;h=" + kHash + ";s=" + s, false, false},
      {"no ; at all", "av1", false, false},
      {"no h", "av1;s=" + s, false, false},
      {"no s", "av1;h=" + kHash, false, false},
      {"s not canonical base64", "av1;h=" + kHash + ";s=" + s.substr(0, s.size() - 1), false,
       false},
      {"s of 12 bytes", "av1;h=" + kHash + ";s=" + b64_encode(webp(12)), false, false},
      {"s of 6,144 bytes", "av1;h=" + kHash + ";s=" + b64_encode(webp(6144)), true, false},
      {"s of 6,145 bytes", "av1;h=" + kHash + ";s=" + b64_encode(webp(6145)), false, false},
      {"s a PNG", "av1;h=" + kHash + ";s=" + b64_encode(png_bytes), false, false},
      {"later key counts", "av1;h=xyz;h=" + kHash + ";s=" + s, true, false},
      {"unknown key", base + ";q=1", true, false},
      {"blob", base + ";b=B;k=K;n=5", true, true},
      {"n with +", base + ";b=B;k=K;n=+5", true, true},
      {"n 262,145", base + ";b=B;k=K;n=262145", true, false},
      {"n 0", base + ";b=B;k=K;n=0", true, false},
      {"n abc", base + ";b=B;k=K;n=abc", false, false},
      {"n -5", base + ";b=B;k=K;n=-5", false, false},
      {"n over 64 bits", base + ";b=B;k=K;n=18446744073709551616", false, false},
      {"n empty", base + ";b=B;k=K;n=", false, false},
      {"b of 99 bytes", base + ";b=" + std::string(99, 'b') + ";k=K;n=5", true, true},
      {"b of 100 bytes", base + ";b=" + std::string(100, 'b') + ";k=K;n=5", true, false},
      {"b empty", base + ";b=;k=K;n=5", true, false},
      {"k missing", base + ";b=B;n=abc", true, false},
  };
  for (const Case& c : cases) {
    std::optional<AvatarRef> ref = parse_avatar_ref(c.text);
    // Stops at the first mismatch, because the lines below dereference the reference.
    ASSERT_EQ(ref.has_value(), c.read) << c.what;
    if (!ref) continue;
    EXPECT_EQ(ref->h, kHash) << c.what;
    EXPECT_EQ(ref->blob.has_value(), c.blob) << c.what;
  }
  // The loop checks only that a blob is there; this checks that "+5" was read as the number 5.
  EXPECT_EQ(parse_avatar_ref(base + ";b=B;k=K;n=+5")->blob, (AvatarBlobRef{"B", "K", 5}));
}

class AvatarRefStore : public testing::RepoTest {};

TEST_F(AvatarRefStore, TheStoredReferenceAndTheOwnPhoto) {
  // The row is written with plain SQL, so the test fixes the key's form, "avatar.ref:", space,
  // ":", user, apart from the code that normally writes it.
  const std::string text = "av1;h=" + kHash + ";s=" + b64_encode(webp(20)) + ";b=B;k=K;n=7";
  ASSERT_TRUE(repo().conn.run("INSERT INTO kv(key, value) VALUES (?1, ?2)",
                              "avatar.ref:S1:" + repo().user_id, text));
  ASSERT_TRUE(
      repo().conn.run("INSERT INTO kv(key, value) VALUES (?1, ?2)", "avatar.ref:S2:u", "av1;h=x"));
  EXPECT_EQ(avatar_ref_of(repo(), "S1", repo().user_id), parse_avatar_ref(text));
  EXPECT_EQ(avatar_ref_of(repo(), "S1", "someone"), std::nullopt);
  // The row exists but has no s, and an unreadable reference answers the same as a missing row.
  EXPECT_EQ(avatar_ref_of(repo(), "S2", "u"), std::nullopt);

  EXPECT_EQ(my_avatar_with_file(repo(), std::nullopt), std::nullopt);  // no photo
  // From here each step adds one thing the result needs: first a state with a hash, then the small
  // file under that hash.
  MyAvatar mine;
  mine.h = kHash;
  ASSERT_TRUE(store_my_avatar(repo(), mine));
  EXPECT_EQ(my_avatar_with_file(repo(), std::nullopt), std::nullopt);  // no small file
  // These bytes do not digest to kHash; a small picture is accepted anyway, as the hash belongs to
  // the large one.
  ASSERT_TRUE(write_avatar_file(repo(), kHash, true, webp(30)));
  const AvatarBlobRef blob{"B", "K", 9};
  // The blob argument goes into the result as given; the hash comes from the state and the picture
  // from the file.
  EXPECT_EQ(my_avatar_with_file(repo(), blob), (AvatarRef{kHash, webp(30), blob}));
  EXPECT_EQ(my_avatar_with_file(repo(), std::nullopt), (AvatarRef{kHash, webp(30), std::nullopt}));
}

TEST_F(AvatarRefStore, ASpacesReferencesFollowItsMembersAndAnUnchangedListWritesNothing) {
  // A second hash gives bo a small file of its own, and 21 bytes instead of 20 tell the two
  // pictures apart.
  const std::string h2(64, 'b');
  const std::string a = "av1;h=" + kHash + ";s=" + b64_encode(webp(20));
  const std::string b = "av1;h=" + h2 + ";s=" + b64_encode(webp(21)) + ";b=B;k=" + kKey + ";n=7";
  // Empties the queue first, so that what is taken later was caused by the update alone.
  repo_take_changes(repo());
  // Cy's text is malformed and dee has none; neither gets a row, and neither stops the rows of ann
  // and bo.
  update_avatar_refs(repo(), "S1", {{"ann", a}, {"bo", b}, {"cy", "av1;h=x"}, {"dee", std::nullopt}});
  EXPECT_EQ(kv_scan_prefix(repo().conn, "avatar.ref:S1:"),
            (KvPairs{{"avatar.ref:S1:ann", a}, {"avatar.ref:S1:bo", b}}));
  EXPECT_EQ(read_avatar_file(repo().dir, h2, true), webp(21)) << "the small picture is kept";
  // Two rows written by one update give a single notice.
  EXPECT_EQ(repo_take_changes(repo()), std::vector<RepoChange>{RepoChange::team()});

  update_avatar_refs(repo(), "S1", {{"ann", a}, {"bo", b}});
  EXPECT_TRUE(repo_take_changes(repo()).empty()) << "nothing changed";

  // The list is the whole membership: ann is no longer in it, so her row is deleted.
  update_avatar_refs(repo(), "S1", {{"bo", b}});
  EXPECT_EQ(kv_scan_prefix(repo().conn, "avatar.ref:S1:"), (KvPairs{{"avatar.ref:S1:bo", b}}));

  // The next large picture to fetch: with a blob part, not the own, once per hash.
  std::vector<AvatarRefEntry> entries = {{"S1", repo().user_id, *parse_avatar_ref(b)},
                                         {"S1", "ann", *parse_avatar_ref(a)},
                                         {"S1", "bo", *parse_avatar_ref(b)},
                                         {"S2", "bo", *parse_avatar_ref(b)}};
  std::set<std::string, std::less<>> taken;
  // Entry 0 has a blob part but is the own user's, entry 1 has none, so the search from 0 ends at
  // 2.
  EXPECT_EQ(next_avatar_to_fetch(repo(), entries, 0, repo().user_id, taken), 2u);
  // Entry 3 carries the same hash as entry 2. The test adds nothing to taken itself, so the call
  // before must have noted that hash there.
  EXPECT_EQ(next_avatar_to_fetch(repo(), entries, 3, repo().user_id, taken), std::nullopt);
}

}  // namespace
}  // namespace vell
