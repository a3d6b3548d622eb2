// Attachment blobs: the key text and legacy chunks; an attachment made on one device arriving
// on another through the in-test server, and what a damaged or cut download leaves behind.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "engine/crypto/blobs.hpp"
#include "engine/repo/account_repo.hpp"
#include "engine/repo/page_attachments.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/store/keyring.hpp"
#include "engine/sync/account.hpp"
#include "engine/sync/engine_pass.hpp"
#include "engine/sync/exchange_blobs.hpp"
#include "engine/testing/sync_harness.hpp"
#include "engine/testing/sync_server/sync_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell::testing {
namespace {

TEST(BlobKeys, TheKeyTextIsTrimmedPaddedBase64OfThirtyTwoBytes) {
  const std::vector<uint8_t> bytes(32, 7);
  // 32 bytes encode to 44 characters, the last of them one "=" of padding; the third case below
  // cuts exactly that one off.
  const std::string good = b64_encode(bytes);
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // 31 bytes also encode to 44 characters, so the last case is well-formed text and is caught by
  // the decoded length, with a message of its own.
  const Case cases[] = {
      {good, std::nullopt},
      {"  " + good + "\n", std::nullopt},
      {good.substr(0, good.size() - 1), "bad encoding"},
      {"not base64!", "bad encoding"},
      {b64_encode(std::vector<uint8_t>(31, 7)), "bad blob key"},
  };
  for (const Case& c : cases) {
    auto key = parse_blob_key(c.text);
    if (!c.error) {
      ASSERT_TRUE(key) << c.text;
      EXPECT_TRUE(key->view().size() == 32 && std::ranges::equal(key->view(), bytes));
    } else {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error().message, *c.error);
    }
  }
}

TEST(BlobKeys, ALegacyChunkOpensOnlyWhereItWasSealed) {
  const std::vector<uint8_t> key(32, 3);
  const std::vector<uint8_t> plain = {1, 2, 3};
  auto nonce = random_nonce();
  // Sealed by hand, with the associated data written out as id, index and count joined by "|".
  // This fixes the legacy format itself: if blob_open_chunk built that text in another way, chunks
  // already stored would no longer open.
  auto sealed = aes_gcm_seal(key, plain, bytes_of(std::string("b-1|0|2")), nonce);
  auto opened = blob_open_chunk(key, "b-1", 0, 2, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // The bytes are untouched; the index alone differs, and in the next line the count alone. Both
  // are part of the associated data, so authentication fails.
  EXPECT_EQ(blob_open_chunk(key, "b-1", 1, 2, sealed).error().message, "authentication failed");
  EXPECT_EQ(blob_open_chunk(key, "b-1", 0, 1, sealed).error().message, "authentication failed");
  // One byte less than a 12-byte nonce and a 16-byte tag need, so the length is refused before the
  // cipher runs.
  EXPECT_EQ(blob_open_chunk(key, "b-1", 0, 2, std::vector<uint8_t>(27)).error().message,
            "chunk too short");
}

class NetBlobs : public ::testing::Test {
 protected:
  NetBlobs() : server_(SyncServerOptions{dir_.path() / "server", 0, true, "test"}) {}

  // A device as an engine sees it: a data folder written from its credentials, the repository
  // opened there, and a context with key ring, account, transport and clock. Two calls with
  // different names give two separate stores, which meet through the server alone.
  std::shared_ptr<SyncHandle> engine(const HarnessDevice& d, const HarnessSpace& personal,
                                     const std::string& name) {
    std::filesystem::path folder = SyncHarness::write_data_folder(d, dir_.path() / name);
    SecretServiceOptions off;
    // The backend asks this function for its variables: the keyring one reads as off, the others
    // as unset, so the result does not depend on the machine's settings.
    off.env = [](std::string_view n) -> std::optional<std::string> {
      if (n == "VELLNOTE_KEYRING") return "off";
      return std::nullopt;
    };
    SecretServiceBackend backend(off);
    auto opened = open_account_repo_with(folder, "Personal", backend);
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    auto ctx = std::make_shared<SyncContext>();
    ctx->repo = opened->repo;
    auto ring = KeyRing::open(ctx->repo, d.credentials);
    EXPECT_TRUE(ring) << ring.error();
    ctx->keys = *ring;
    ctx->account = std::make_shared<Guarded<AccountCredentials>>(d.credentials);
    ctx->transport = h_.transport();
    ctx->clock = steady_clock_source();
    auto h = sync_handle_new(std::move(ctx), false);
    h->ctx->keys->store_space_key(personal.current());
    return h;
  }
  static std::vector<uint8_t> content(size_t n) {
    std::vector<uint8_t> out(n);
    // 31 * 256 is a multiple of 256, so the first term alone would repeat every 256 bytes. The
    // second raises the pattern by one in each block of 4096: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 31 + i / 4096) & 0xff);
    return out;
  }
  // A page with the content attached, on the device behind `h`; the attachment's digest.
  std::string attach(SyncHandle& h, const std::vector<uint8_t>& bytes, std::string& page) {
    // Locked until the return, so callers must have released the repository before.
    auto repo = h.ctx->repo->lock();
    auto id = repo_create_page_doc(*repo, ParentRef{ParentKind::Space, repo->personal_space},
                                   std::nullopt, std::nullopt,
                                   [&](PageEditor& e, const NewPage& p) {
                                     edit_init_page_meta(e, p, "Fotos", std::nullopt);
                                   });
    EXPECT_TRUE(id);
    page = *id;
    auto added = repo_add_attachment(*repo, page, "foto.bin", "application/octet-stream",
                                     bytes_reader(bytes), std::nullopt, std::nullopt);
    EXPECT_TRUE(added) << added.error();
    // The digest is read back from the stored row; the other device looks its downloaded file up
    // by the same value.
    auto row = syncstore_find_attachment(*repo, page, added->id);
    EXPECT_TRUE(row);
    return row->sha256;
  }
  static std::vector<uint8_t> read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static size_t files_in(const std::filesystem::path& dir) {
    std::error_code ec;
    // A folder that does not exist counts as empty, so the checks hold whether or not a download
    // has created it.
    if (!std::filesystem::exists(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                             std::filesystem::directory_iterator()));
  }
  SyncResult<void> pass(SyncHandle& h) { return h_.run(sync_pass(h)); }

  // The order of the members matters: the server keeps its data under dir_ and the harness refers
  // to the server, so they are built in this order and destroyed in the reverse one.
  TempDir dir_;
  SyncServer server_;
  SyncHarness h_{server_};
};

TEST_F(NetBlobs, AnAttachmentMadeOnOneDeviceArrivesOnAnother) {
  struct Case {
    size_t size;
    size_t chunks;
  };
  // Empty content still travels as one chunk, a full chunk's worth gets no empty second one, and
  // one byte more needs two.
  const Case cases[] = {{0, 1}, {kBlobChunkSize, 1}, {kBlobChunkSize + 1, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    HarnessAccount a = h_.create_account();
    HarnessDevice second = h_.add_device(a.device, "Escritorio");
    auto ha = engine(a.device, a.personal, fmt::format("a{}", n));
    auto hb = engine(second, a.personal, fmt::format("b{}", n++));
    const std::vector<uint8_t> bytes = content(c.size);
    std::string page;
    const std::string sha = attach(*ha, bytes, page);
    server_.clear_calls();
    ASSERT_TRUE(pass(*ha));
    EXPECT_EQ(server_.count("api_upload_blob_chunk"), c.chunks);
    {
      // Locked within a block, so that the next pass finds the repository free.
      auto repo = ha->ctx->repo->lock();
      auto rows = syncstore_attachments(*repo, "");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_TRUE(rows[0].blob_id);
      EXPECT_EQ(rows[0].chunks, static_cast<int64_t>(c.chunks));
    }
    server_.clear_calls();
    ASSERT_TRUE(pass(*ha));
    EXPECT_EQ(server_.count("api_upload_blob_chunk"), 0u) << "uploaded once";

    // A single pass has to learn of the page and its attachment and fetch the blob too.
    auto r = pass(*hb);
    ASSERT_TRUE(r) << r.error().message;
    auto repo = hb->ctx->repo->lock();
    auto file = repo_attachment_file(*repo, sha);
    ASSERT_TRUE(file);
    EXPECT_EQ(read(*file), bytes);
    EXPECT_EQ(files_in(repo->tmp_dir), 0u) << "no part file stays";
  }
}

// A damaged or cut chunk ends the download: nothing is adopted, no part file stays, and the
// next pass fetches it whole once the server serves it again.
TEST_F(NetBlobs, ADamagedOrCutDownloadAdoptsNothing) {
  enum class Fault { Tampered, Short, Cut };
  int n = 0;
  for (Fault f : {Fault::Tampered, Fault::Short, Fault::Cut}) {
    SCOPED_TRACE(static_cast<int>(f));
    HarnessAccount a = h_.create_account();
    HarnessDevice second = h_.add_device(a.device, "Escritorio");
    auto ha = engine(a.device, a.personal, fmt::format("a{}", n));
    auto hb = engine(second, a.personal, fmt::format("b{}", n++));
    // Three chunks, with the damage below on index 1: the first chunk arrives whole, so the
    // download has already made progress when it fails and has something to clean up.
    const std::vector<uint8_t> bytes = content(2 * kBlobChunkSize + 10);
    std::string page;
    const std::string sha = attach(*ha, bytes, page);
    ASSERT_TRUE(pass(*ha));
    std::string blob;
    {
      auto repo = ha->ctx->repo->lock();
      blob = *syncstore_attachments(*repo, "")[0].blob_id;
    }
    if (f == Fault::Cut) {
      FaultRule drop;
      drop.method = "GET";
      drop.path = "/v2/spaces/" + a.personal.id + "/blobs/*";
      drop.kind = FaultRule::Kind::Drop;
      // The rule has to outlast both the pass and the direct download further down; clear_faults
      // ends it.
      drop.times = -1;
      server_.add_fault(drop);
    } else {
      // Changes the chunk the server holds, cutting it for Short and altering it otherwise.
      ASSERT_TRUE(server_.damage_blob_chunk(a.personal.id, blob, 1, f == Fault::Short));
    }
    ASSERT_TRUE(pass(*hb)) << "a download that fails does not fail the pass";
    std::filesystem::path tmp;
    std::vector<AttachmentRow> rows;
    {
      auto repo = hb->ctx->repo->lock();
      EXPECT_FALSE(repo_attachment_file(*repo, sha));
      // The path and the rows are copied out, since the download and the file counts come after
      // the lock is released.
      tmp = repo->tmp_dir;
      rows = syncstore_attachments(*repo, "");
    }
    ASSERT_EQ(rows.size(), 1u);
    // The pass reports success in spite of the failed blob, so the download is run again directly
    // to see its error.
    auto got = h_.run(blob_download(*hb, rows[0], std::nullopt));
    ASSERT_FALSE(got);
    if (f != Fault::Cut) {
      EXPECT_EQ(got.error().kind, SyncError::Kind::Tampered);
    }
    EXPECT_EQ(files_in(tmp), 0u);
    // Recovery is tried for Cut alone: there the stored chunks are intact and go through once the
    // rule is gone, while a damaged chunk stays damaged on the server.
    if (f == Fault::Cut) {
      server_.clear_faults();
      ASSERT_TRUE(pass(*hb));
      auto repo = hb->ctx->repo->lock();
      auto file = repo_attachment_file(*repo, sha);
      ASSERT_TRUE(file) << "fetched whole by the next pass";
      EXPECT_EQ(read(*file), bytes);
    }
    EXPECT_EQ(files_in(tmp), 0u);
  }
}

}  // namespace
}  // namespace vell::testing
