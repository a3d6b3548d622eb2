// The list steps of the sync, team and device code, and the code, URL and endpoint steps they
// stand beside, held to their edge cases; the inbox payload as the page reads it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/crypto/account.hpp"
#include "engine/sync/account_lists.hpp"
#include "engine/sync/transport.hpp"

namespace vell {
namespace {

// Feeds hand-built inputs to small helpers and compares the results with literal values, so a
// change of order, separator or clean-up rule fails here. The tests share no state and may run in
// any order. No request is sent: the one transport sits on an io_context that is not run, and its
// endpoint list is simply read back.
TEST(SyncCollectionSteps, EndpointsWithAnOptionalPin) {
  auto pinned = endpoints_with_optional_pin({"https://a", "https://b"}, "ab12");
  ASSERT_EQ(pinned.size(), 2u);
  EXPECT_EQ(pinned[1].url, "https://b");
  EXPECT_EQ(pinned[1].cert_sha256, std::optional<std::string>("ab12"));
  // An empty pin becomes no pin at all, not a pin equal to the empty string.
  auto bare = endpoints_with_optional_pin({"https://a"}, "");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_FALSE(bare[0].cert_sha256);
}

TEST(SyncCollectionSteps, KeyItemsLines) {
  // Keys keep their input order, and a key without items still gives its line, colon included.
  EXPECT_EQ(key_items_lines({{"k", {"a", "b"}}, {"empty", {}}, {"one", {"x y"}}}),
            (std::vector<std::string>{"k:a,b", "empty:", "one:x y"}));
}

TEST(SyncCollectionSteps, GrantsLoseTheirProofAndNothingElse) {
  // A default ShareProof still counts as present, so the missing proof below shows a real removal.
  DocShareDto s{"d", "u", "edit", "o", 5, ShareProof{}};
  auto out = grants_without_proof({s, s});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].proof);
  EXPECT_EQ(out[0].doc_id, "d");
  EXPECT_EQ(out[0].added_at, 5);
  EXPECT_EQ(out[1].role, "edit");
}

TEST(SyncCollectionSteps, TextListsSortedByBytesWithoutRepeats) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // The repeated b is dropped and keys come out sorted. B (0x42) sorts before a (0x61), and é,
  // whose UTF-8 starts with 0xC3, after z (0x7A).
  normalize_text_lists({{"b", {"b", "a", "b", "B"}}, {"a", {}}, {"c", {"é", "z"}}}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (std::pair<std::string, std::vector<std::string>>{"a", {}}));
  EXPECT_EQ(out[1].second, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(out[2].second, (std::vector<std::string>{"z", "é"})) << "bytes, not collation";
}

TEST(SyncCollectionSteps, TypedCodesLoseSeparatorsAndReadLookalikeDigits) {
  const std::vector<uint8_t> bytes(19, 0x3c);
  const std::string code = code_base32_format(bytes);
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced;
  for (char c : code) spaced += c == '-' ? std::string(" - ") : std::string(1, c);
  std::string lookalikes = code;
  // None of 0, 1 and 8 is a base32 digit, so each can be read back as its letter without
  // ambiguity.
  for (char& c : lookalikes) c = c == 'O' ? '0' : c == 'I' ? '1' : c == 'B' ? '8' : c;
  for (const std::string& typed : {code, lower, spaced, lookalikes, "  " + code + ".\n"}) {
    auto read = code_base32_decode(typed);
    ASSERT_TRUE(read) << typed;
    EXPECT_EQ(std::vector<uint8_t>(read->data(), read->data() + read->size()), bytes) << typed;
  }
  std::string nine = code;
  nine[0] = '9';
  EXPECT_FALSE(code_base32_decode(nine)) << "9 is no base32 digit and stays 9";
}

TEST(SyncCollectionSteps, ServerUrlsCleanedAndLearned) {
  boost::asio::io_context io;
  TransportOptions o;
  // The context is declared before the transport, so it outlives the executor's user.
  o.executor = io.get_executor();
  auto t = transport_new({" https://a// ", "https://b\t"}, "", {}, o);
  EXPECT_EQ(t->endpoints(), (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_TRUE(
      t->learn({"http://c", "HTTPS://d", "https://a/", "https://e ", "https://f//"}, std::nullopt));
  EXPECT_EQ(t->endpoints(),
            (std::vector<std::string>{"https://a", "https://b", "https://e ", "https://f"}));
}

TEST(InboxPayloadJson, PresentMembersOnlyInTheFixedOrder) {
  InboxPayload p;
  p.t = "invite";
  p.from = "u-1";
  p.at = 7;
  EXPECT_EQ(inbox_payload_to_json_bytes(p), R"({"t":"invite","from":"u-1","at":7})");
  // An empty text is still a present member and is written. The members are set in the reverse of
  // their printed order, so the order can only come from the serializer.
  p.text = "";
  p.block = "b";
  p.doc = "d";
  p.link = "https://l";
  EXPECT_EQ(
      inbox_payload_to_json_bytes(p),
      R"({"t":"invite","from":"u-1","at":7,"link":"https://l","doc":"d","block":"b","text":""})");
}

}  // namespace
}  // namespace vell
