// Blob uploads against the loopback server: the chunks, what each seals, which requests go
// out, and the reruns that find everything stored.
#include "engine/sync/blob_upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "engine/testing/temp_files.hpp"
#include "engine/tests/sync/blob_server.hpp"
#include "engine/tests/sync/transport_fixture.hpp"

namespace vell {
namespace {

using namespace vell::testing;

constexpr size_t MiB = size_t{1} << 20;

// Xorshift generator: the same size and seed give the same bytes in each run. The state must not
// be zero, since shifts and xors would keep it there and fill the buffer with zeros, so the lowest
// bit is forced on; seeds 8 and 9 therefore give the same content.
std::vector<uint8_t> content_of(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed | 1u;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

class BlobUpload : public TransportFixture {
 protected:
  // Derived for "S1", the space named in the uploads and in the expected paths.
  SpaceKeys keys_ = *space_keys_derive("S1", 3, std::vector<uint8_t>(32, 0x5a));

  // The transport is pinned to the test certificate's fingerprint; the token comes back in the
  // requests as "Bearer tok".
  BlobUploadTarget target(BlobServer& blobs) {
    return {pinned({blobs.server().base_url()}, test_certs().leaf.sha256), "tok"};
  }
  // Runs the upload coroutine to its end. The content is taken by value and moved on, so a test
  // keeps its own copy to compare with or to send again.
  SyncResult<BlobUploaded> upload(BlobServer& blobs, const BlobKeyAndId& kid,
                                  std::vector<uint8_t> content) {
    return run(blob_upload(target(blobs), "S1", kid.key, kid.id, std::move(content)));
  }
};

TEST_F(BlobUpload, NineMebibytesGoAsThreeSealedChunksAndARerunSendsNothing) {
  const std::vector<uint8_t> content = content_of(9 * MiB, 9);
  const BlobKeyAndId kid = blob_key_and_id_of(keys_, content);
  BlobServer blobs;
  auto first = upload(blobs, kid, content);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The flag tells whether this run stored something: true here, false in the rerun below, with
  // the chunk count 3 in both.
  EXPECT_EQ(*first, (BlobUploaded{3, true}));

  // The server saw a presence check before each chunk, then the chunk, in order, each with
  // the token and as raw bytes.
  const std::string base = "/v2/spaces/S1/blobs/" + percent_encode_segment(kid.id) + "/";
  EXPECT_EQ(blobs.calls(), (std::vector<std::string>{
                               "HEAD " + base + "0", "PUT " + base + "0", "HEAD " + base + "1",
                               "PUT " + base + "1", "HEAD " + base + "2", "PUT " + base + "2"}));
  for (const RecordedRequest& r : blobs.server().requests()) {
    // The probe is no blob request, so its headers are left out of the check.
    if (r.target == "/v2/info") continue;
    EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;
    if (r.method == "PUT") {
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    }
  }

  // What the server holds is three chunks of 4 MiB, 4 MiB and 1 MiB, each 28 bytes longer,
  // which open only at their own place and give the content back.
  auto stored = blobs.chunks();
  ASSERT_EQ(stored.size(), 3u);
  const size_t sizes[] = {4 * MiB, 4 * MiB, 1 * MiB};
  std::vector<uint8_t> joined;
  for (uint64_t i = 0; i < 3; ++i) {
    // A missing index makes at() throw, so the loop also proves that the chunks are numbered 0, 1
    // and 2.
    const std::string& sealed = stored.at(base + std::to_string(i));
    ASSERT_EQ(sealed.size(), sizes[i] + 28) << i;
    const ByteView bytes = bytes_of(sealed);
    auto opened = open_space_blob(kid.key, kid.id, i, 3, bytes);
    ASSERT_TRUE(opened.has_value()) << i;
    joined.insert(joined.end(), opened->begin(), opened->end());
    // The content never travels in clear.
    EXPECT_EQ(sealed.find(std::string(content.begin() + static_cast<std::ptrdiff_t>(i * 4 * MiB),
                                      content.begin() + static_cast<std::ptrdiff_t>(i * 4 * MiB + 64))),
              std::string::npos);
    // The modulo keeps the wrong index within the count (for chunk 2 it is 0), so the refusal
    // comes from the place the chunk was sealed for and not from a range check.
    EXPECT_FALSE(open_space_blob(kid.key, kid.id, (i + 1) % 3, 3, bytes).has_value());
    // The total is bound as well: chunks 0 and 1 of three cannot pass for a whole blob of two.
    EXPECT_FALSE(open_space_blob(kid.key, kid.id, i, 2, bytes).has_value());
  }
  EXPECT_EQ(joined, content);

  // Empties the request log but not the stored chunks, so the calls below are the rerun's alone.
  blobs.server().clear_requests();
  auto again = upload(blobs, kid, content);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, (BlobUploaded{3, false}));
  EXPECT_EQ(blobs.calls(), (std::vector<std::string>{"HEAD " + base + "0", "HEAD " + base + "1",
                                                     "HEAD " + base + "2"}));
  // A PUT would replace the stored body, so equal bytes show that nothing was sealed and sent
  // anew.
  EXPECT_EQ(blobs.chunks(), stored);
}

TEST_F(BlobUpload, ChunkCountsAtTheEdges) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;  // sealed sizes
  };
  // The count is the size divided by 4 MiB, rounded up, but at least one. Empty content still
  // gives a chunk of 28 bytes, exactly 4 MiB gives no empty tail, and one byte more gives a second
  // chunk of 1 + 28 = 29 bytes.
  const std::vector<Case> cases = {
      {0, {28}},
      {1, {29}},
      {4 * MiB, {4 * MiB + 28}},
      {4 * MiB + 1, {4 * MiB + 28, 29}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A new server for each case, so that the number of stored chunks is this case's own.
    BlobServer blobs;
    const std::vector<uint8_t> content = content_of(c.size, 7);
    const BlobKeyAndId kid = blob_key_and_id_of(keys_, content);
    auto r = upload(blobs, kid, content);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->chunks, c.chunks.size());
    auto stored = blobs.chunks();
    ASSERT_EQ(stored.size(), c.chunks.size());
    const std::string base = "/v2/spaces/S1/blobs/" + percent_encode_segment(kid.id) + "/";
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(stored.at(base + std::to_string(i)).size(), c.chunks[i]);
    }
  }
}

TEST_F(BlobUpload, TheIdIsEncodedInThePathAndBoundUnchanged) {
  BlobServer blobs;
  const std::vector<uint8_t> content = content_of(100, 1);
  // Key and id are made by hand and do not come from the content: the upload takes both as given.
  // The id holds three characters that the path must escape.
  const BlobKeyAndId kid{SecretBytes(std::vector<uint8_t>(32, 7)), "a-b_c="};
  auto r = upload(blobs, kid, content);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto stored = blobs.chunks();
  // The path is spelled out here, where the other tests call percent_encode_segment themselves and
  // would follow a change in it. The chunk then opens with the plain id, so the escaped form is
  // for the path alone.
  ASSERT_TRUE(stored.contains("/v2/spaces/S1/blobs/a%2Db%5Fc%3D/0"));
  EXPECT_TRUE(open_space_blob(kid.key, "a-b_c=", 0, 1,
                              bytes_of(stored.at("/v2/spaces/S1/blobs/a%2Db%5Fc%3D/0")))
                  .has_value());
}

TEST_F(BlobUpload, ServerAnswers) {
  // An unset reply leaves the store's normal answer in place: 404 to the HEAD of a new chunk, 201
  // to its PUT. The expected result is compared whole, with the error's code and message.
  struct Case {
    const char* what;
    std::optional<Reply> head;
    std::optional<Reply> put;
    SyncResult<BlobUploaded> want;
    size_t puts;
  };
  // A 409 for a blob that exists counts as success with nothing stored by this run. For the
  // presence check a 204 is an error although it is a success status: the store says 200 for
  // present and 404 for absent.
  const std::vector<Case> cases = {
      {"another upload stored it first", std::nullopt,
       json_reply(409, R"({"code":"blob_exists","message":"exists"})"), BlobUploaded{1, false}, 1},
      {"over quota", std::nullopt, json_reply(413, R"({"code":"quota_exceeded","message":"full"})"),
       std::unexpected(SyncError::api("quota_exceeded", "full")), 1},
      {"not allowed", std::nullopt,
       json_reply(403, R"({"code":"role_forbidden","message":"readers cannot"})"),
       std::unexpected(SyncError::api("role_forbidden", "readers cannot")), 1},
      {"presence refused", json_reply(401, R"({"code":"unauthorized","message":"no"})"),
       std::nullopt, std::unexpected(SyncError::api("unauthorized", "unauthorized")), 0},  // a HEAD answer has no body
      {"presence as 204", empty_reply(204), std::nullopt,
       std::unexpected(SyncError::api("bad_request", "HTTP 204")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlobServer blobs;
    blobs.head_reply(c.head);
    blobs.put_reply(c.put);
    // 1000 bytes make a single chunk, so a count of one PUT also shows that a refused chunk is not
    // sent again, and a count of zero that a failed presence check stops the upload before the
    // content goes out.
    const std::vector<uint8_t> content = content_of(1000, 3);
    auto r = upload(blobs, blob_key_and_id_of(keys_, content), content);
    EXPECT_EQ(r, c.want);
    size_t puts = 0;
    for (const std::string& call : blobs.calls()) puts += call.starts_with("PUT ");
    EXPECT_EQ(puts, c.puts);
  }
}

TEST_F(BlobUpload, FilesAreReadAsTheyStoodAtTheStart) {
  TempDir dir;
  const std::vector<uint8_t> content = content_of(4 * MiB + 10, 5);
  const auto path = dir.path() / "photo.bin";
  {
    // The stream lives in a block of its own: it is flushed and closed before the upload reads the
    // file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  const BlobKeyAndId kid = blob_key_and_id_of(keys_, content);
  BlobServer blobs;
  auto r = run(blob_upload_file(target(blobs), "S1", kid.key, kid.id, path));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (BlobUploaded{2, true}));
  auto stored = blobs.chunks();
  const std::string base = "/v2/spaces/S1/blobs/" + percent_encode_segment(kid.id) + "/";
  auto last = open_space_blob(kid.key, kid.id, 1, 2, bytes_of(stored.at(base + "1")));
  ASSERT_TRUE(last.has_value());
  // 4 MiB + 10 bytes split into a full chunk and one of 10 bytes, the end of the file.
  EXPECT_EQ(*last, std::vector<uint8_t>(content.end() - 10, content.end()));

  // Nothing can be read here, and the failure arrives as an internal error with the system's own
  // text, not as an exception.
  auto missing = run(blob_upload_file(target(blobs), "S1", kid.key, kid.id, dir.path() / "gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, SyncError::Kind::Internal);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // For a folder the error's kind is checked and its text left open.
  auto folder = run(blob_upload_file(target(blobs), "S1", kid.key, kid.id, dir.path()));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, SyncError::Kind::Internal);
}

}  // namespace
}  // namespace vell
