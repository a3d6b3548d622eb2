// Content-named attachment files, adding attachments to pages and listing them with their
// local and remote state.
#include "engine/repo/page_attachments.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crdt/ids.hpp"
#include "crdt/views.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"

namespace vell::testing {
namespace {

// The content name expected for an empty file, written out so that one check does not depend on a
// digest computed by the test.
constexpr std::string_view kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The content name a file with these bytes should get: the SHA-256 in hex, taken over the whole
// buffer in one call.
std::string hex_sha(std::span<const uint8_t> bytes) {
  Sha256Digest d = sha256(bytes);
  std::string out;
  hex_append_bytes(std::span<const uint8_t>(d.data(), d.size()), out);
  return out;
}

// Repeatable content with values from 0 to 250: the first three bytes are 7, 138 and 18 (269 %
// 251). The pattern repeats every 251 bytes, so buffers written in the wrong order would show
// unless their size is a multiple of that.
std::vector<uint8_t> patterned(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131 + 7) % 251);
  return out;
}

// A file that cannot be opened gives an empty vector, so a match with non-empty bytes also proves
// that the file exists.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A folder that does not exist counts as empty, so callers need not know whether it has been
// created yet.
size_t entries_in(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return 0;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                           std::filesystem::directory_iterator()));
}

class PageAttachmentsTest : public PageOpsTest {
 protected:
  // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
  // caller gets an empty StoredFile, and the test goes on to fail in its comparisons.
  StoredFile store(std::span<const uint8_t> bytes) {
    auto stored = repo_store_attachment_file(repo(), bytes);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : StoredFile{};
  }
  // Writes a record straight into the page document.
  void put_record(std::string_view page, std::string_view id, const DocAttachment& record) {
    // Goes around repo_add_attachment, so a test can make records with any blob, store or drive
    // id, and with no file behind them.
    set_registers(DocTarget{page}, {{crdt_path2("att", id), JsonValue(attachment_json(record))}});
  }
};

TEST_F(PageAttachmentsTest, StoreNamesFilesByContent) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // The sizes sit at the edges of reading in buffers: nothing at all, less than one buffer,
  // exactly one, and three full ones with 17 bytes left over.
  const Case cases[] = {
      {"empty", {}},
      {"small", {'h', 'o', 'l', 'a'}},
      {"exactly one buffer", patterned(kAttachmentChunk)},
      {"several buffers and a tail", patterned(3 * kAttachmentChunk + 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredFile stored = store(c.bytes);
    EXPECT_EQ(stored.content_name, hex_sha(c.bytes));
    EXPECT_EQ(stored.size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(file_bytes(repo().attachments_dir / stored.content_name), c.bytes);
    // Checked after every store, so a leftover temporary file is reported under the case that
    // caused it.
    EXPECT_EQ(entries_in(repo().tmp_dir), 0u);
  }
  EXPECT_EQ(store({}).content_name, kEmptySha);
}

// The name depends on the bytes alone, so the second store arrives at a name that is already
// taken. It has to return the same result and leave nothing in the temporary folder.
TEST_F(PageAttachmentsTest, SameBytesTwiceLeaveOneFileAndNoTemporaryFile) {
  std::vector<uint8_t> bytes = patterned(1000);
  StoredFile first = store(bytes);
  StoredFile second = store(bytes);
  EXPECT_EQ(first, second);
  EXPECT_EQ(entries_in(repo().attachments_dir), 1u);
  EXPECT_EQ(entries_in(repo().tmp_dir), 0u);
}

TEST_F(PageAttachmentsTest, AFailingReaderStoresNothing) {
  std::vector<uint8_t> chunk = patterned(100);
  int calls = 0;
  // Delivers 100 bytes on each of the first two calls and fails on the third, so the error comes
  // when data has already been taken in. The copy needs a buffer of at least 100 bytes.
  ByteReader reader = [&](std::span<uint8_t> out) -> std::expected<size_t, std::string> {
    if (++calls > 2) return std::unexpected("lectura rota");
    std::copy(chunk.begin(), chunk.end(), out.begin());
    return chunk.size();
  };
  auto stored = repo_store_attachment_file(repo(), reader);
  ASSERT_FALSE(stored);
  // The reader's own error text comes back unchanged.
  EXPECT_EQ(stored.error(), "lectura rota");
  EXPECT_EQ(entries_in(repo().tmp_dir), 0u);
  EXPECT_EQ(entries_in(repo().attachments_dir), 0u);
}

TEST_F(PageAttachmentsTest, StoresAFileByPath) {
  std::vector<uint8_t> bytes = patterned(70'000);
  std::filesystem::path source = dir_.path() / "picked.bin";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store reads it.
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto stored = repo_store_attachment_file(repo(), source);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->content_name, hex_sha(bytes));
  EXPECT_TRUE(std::filesystem::exists(source));  // the user's file is only read

  std::string page = make_page("Desde archivo");
  // The same path is passed as the source of an attachment, so adding accepts a file as well as a
  // reader.
  auto added = repo_add_attachment(repo(), page, "picked.bin", "application/octet-stream", source,
                                   std::nullopt, std::nullopt);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->record.sha256, hex_sha(bytes));
  EXPECT_EQ(added->record.size, 70'000);

  auto missing = repo_store_attachment_file(repo(), dir_.path() / "nope.bin");
  ASSERT_FALSE(missing);
  // Error number 2 is "no such file"; the number is checked because it does not depend on the
  // system's wording.
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

// The names of the files in `dir` with their bytes.
std::map<std::string, std::vector<uint8_t>> files_in(const std::filesystem::path& dir) {
  // A sorted map, because a directory is listed in no particular order and two results have to
  // compare equal.
  std::map<std::string, std::vector<uint8_t>> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.emplace(entry.path().filename().string(), file_bytes(entry.path()));
  }
  return out;
}

// Empties the folder but keeps it. It expects plain files: removing a subfolder that is not empty
// would throw.
void clear_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove(entry.path());
  }
}

// Seeded runs of stores, with repeated contents and contents already stored before the run:
// stored with the flush held back and then flushed, they give the same results and leave the
// same files as stored one by one, and until the flush no content name appears.
TEST_F(PageAttachmentsTest, HeldBackFlushStoresWhatImmediateStoresDo) {
  // Empty, tiny, and one byte to either side of a full buffer, where reading in chunks is most
  // likely to go wrong.
  const size_t sizes[] = {0, 1, 100, kAttachmentChunk - 1, kAttachmentChunk,
                          kAttachmentChunk + 1, 2 * kAttachmentChunk + 5};
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    // The generator's sequence is fixed by the C++ standard, and taking remainders instead of
    // using a distribution keeps the runs the same on every library. A failing seed can therefore
    // be repeated.
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> pool;
    for (size_t k = 0; k < 5; ++k) {
      std::vector<uint8_t> bytes(sizes[rng() % std::size(sizes)]);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      pool.push_back(std::move(bytes));
    }
    // Between 1 and 12 stores drawn from five contents, so a run of more than five is bound to
    // repeat one.
    std::vector<size_t> order(1 + rng() % 12);
    for (size_t& at : order) at = rng() % pool.size();
    const size_t before = rng() % pool.size();  // already stored when the run starts

    // First the reference run, with every store placed at once. The second run below starts from
    // the same folder state, so any difference comes from holding back the flush.
    clear_folder(repo().attachments_dir);
    store(pool[before]);
    std::vector<StoredFile> immediate;
    for (size_t at : order) immediate.push_back(store(pool[at]));
    const auto immediate_files = files_in(repo().attachments_dir);

    clear_folder(repo().attachments_dir);
    // Stored before the flush is deferred, so that this file is already in place under its content
    // name.
    store(pool[before]);
    ASSERT_TRUE(repo_defer_attachment_flush(repo()));
    EXPECT_FALSE(repo_defer_attachment_flush(repo()));  // the first caller owns the flush
    EXPECT_TRUE(repo_attachment_flush_deferred(repo()));
    std::vector<StoredFile> held;
    for (size_t at : order) held.push_back(store(pool[at]));
    // Just the file stored beforehand is visible, however many stores the run has made since.
    EXPECT_EQ(files_in(repo().attachments_dir).size(), 1u);
    // The flush puts the held files in place and also ends the deferral, which the next line
    // checks.
    ASSERT_TRUE(repo_flush_attachment_files(repo()));
    EXPECT_FALSE(repo_attachment_flush_deferred(repo()));

    EXPECT_EQ(held, immediate);
    EXPECT_EQ(files_in(repo().attachments_dir), immediate_files);
    EXPECT_EQ(entries_in(repo().tmp_dir), 0u);
    for (const StoredFile& f : held) {
      EXPECT_EQ(file_bytes(repo().attachments_dir / f.content_name).size(),
                static_cast<size_t>(f.size));
    }
  }
}

// Flushing when nothing is held back succeeds, and a store made afterwards still puts its file in
// place at once.
TEST_F(PageAttachmentsTest, FlushWithoutDeferralChangesNothing) {
  EXPECT_TRUE(repo_flush_attachment_files(repo()));
  StoredFile stored = store(patterned(10));
  EXPECT_EQ(file_bytes(repo().attachments_dir / stored.content_name), patterned(10));
}

TEST_F(PageAttachmentsTest, AddWritesTheRecordAndItsRow) {
  std::string page = make_page("Con adjuntos");
  std::vector<uint8_t> png = patterned(300);
  // A fixed clock makes the "created" value in the expected JSON exact.
  clock_.set(1'700'000'123'000);
  auto added =
      repo_add_attachment(repo(), page, "foto.png", "image/png", bytes_reader(png), 640, 480);
  ASSERT_TRUE(added) << added.error();
  // Compares the whole text, so the order of the keys counts as well as their values.
  EXPECT_EQ(reg(page, crdt_path2("att", added->id)),
            "{\"name\":\"foto.png\",\"mime\":\"image/png\",\"size\":300,\"sha256\":\"" +
                hex_sha(png) + "\",\"w\":640,\"h\":480,\"created\":1700000123000}");
  EXPECT_EQ(text("SELECT sha256 FROM attachment WHERE id = ?1 AND page_id = ?2", added->id, page),
            hex_sha(png));

  auto plain = repo_add_attachment(repo(), page, "nota.txt", "text/plain", bytes_reader({}),
                                   std::nullopt, std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  // Without dimensions the keys w and h are left out altogether rather than written as null.
  EXPECT_EQ(reg(page, crdt_path2("att", plain->id)),
            "{\"name\":\"nota.txt\",\"mime\":\"text/plain\",\"size\":0,\"sha256\":\"" +
                std::string(kEmptySha) + "\",\"created\":1700000123000}");
}

// The call fails, yet the file is there under its content name, while the outbox shows that no
// change was queued.
TEST_F(PageAttachmentsTest, AddToAnUnknownPageKeepsTheStoredFile) {
  std::vector<uint8_t> bytes = patterned(10);
  const int64_t before = outbox();
  auto added = repo_add_attachment(repo(), "nadie", "a.bin", "application/octet-stream",
                                   bytes_reader(bytes), std::nullopt, std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "página nadie");
  EXPECT_TRUE(std::filesystem::is_regular_file(repo().attachments_dir / hex_sha(bytes)));
  EXPECT_EQ(outbox(), before);
}

TEST_F(PageAttachmentsTest, ListingGivesEachRecordWithItsState) {
  std::string page = make_page("Estados");
  StoredFile here = store(patterned(5));
  struct Case {
    const char* id;
    DocAttachment record;
    bool local, in_drive, fetchable, uploaded;
  };
  // Takes just the fields that decide the state. The size is 5 throughout, which matches the one
  // file that is really stored.
  auto rec = [](std::string sha, std::optional<std::string> blob, std::optional<std::string> store,
                std::optional<std::string> drive) {
    DocAttachment a;
    a.name = "f";
    a.mime = "application/pdf";
    a.size = 5;
    a.sha256 = std::move(sha);
    a.blob = std::move(blob);
    a.store = std::move(store);
    a.drive_file_id = std::move(drive);
    return a;
  };
  // Has the length of a content name but belongs to no stored file, so these records are not
  // local.
  const std::string absent(64, 'a');
  // A blob makes a record uploaded; the store "drive" together with a file id puts it in the
  // drive. A record without a store is fetchable, while "drive" without an id and any store other
  // than "drive" are not. The last record has a sha256 that is no content name: it is reported as
  // not local, and still as fetchable.
  const Case cases[] = {
      {"a-local", rec(here.content_name, std::nullopt, std::nullopt, std::nullopt), true, false,
       true, false},
      {"b-uploaded", rec(absent, "blob-1", std::nullopt, std::nullopt), false, false, true, true},
      {"c-drive", rec(absent, std::nullopt, "drive", "file-9"), false, true, true, false},
      {"d-drive-no-id", rec(absent, std::nullopt, "drive", std::nullopt), false, false, false,
       false},
      {"e-other-store", rec(absent, std::nullopt, "s3", "x"), false, false, false, false},
      {"f-not-a-content-name", rec("../../etc/passwd", std::nullopt, std::nullopt, std::nullopt),
       false, false, true, false},
  };
  // The ids start with a to f because the listing comes in id order, which lets the loop below
  // compare by position.
  for (const Case& c : cases) put_record(page, c.id, c.record);

  std::vector<PageAttachmentInfo> listed = repo_find_attachment(repo(), page);
  // Fatal, because the loop below uses the same index for both lists.
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < listed.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(listed[i].id, c.id);  // id order
    EXPECT_EQ(listed[i].page_id, page);
    EXPECT_EQ(listed[i].sha256, c.record.sha256);
    EXPECT_EQ(listed[i].size, 5);
    EXPECT_EQ(listed[i].local, c.local);
    EXPECT_EQ(listed[i].in_drive, c.in_drive);
    EXPECT_EQ(listed[i].fetchable, c.fetchable);
    EXPECT_EQ(listed[i].uploaded, c.uploaded);
  }
  EXPECT_TRUE(repo_find_attachment(repo(), "nadie").empty());

  // One attachment by id gives what the list gives, whether the page is closed or open.
  put_record(page, "g-removed", rec(absent, std::nullopt, std::nullopt, std::nullopt));
  // Overwriting the record with an empty JsonValue removes the attachment, so the lookups below
  // have to treat it like an id that was never there.
  set_registers(DocTarget{page}, {{crdt_path2("att", "g-removed"), JsonValue()}});
  // Closed has to come first: the second round opens the page, and nothing here closes it again.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    if (open) {
      ASSERT_TRUE(repo_page_view(repo(), page));
    }
    for (const PageAttachmentInfo& info : listed) {
      EXPECT_EQ(repo_find_page_attachment(repo(), page, info.id), info) << info.id;
    }
    EXPECT_EQ(repo_find_page_attachment(repo(), page, "g-removed"), std::nullopt);
    EXPECT_EQ(repo_find_page_attachment(repo(), page, "z-none"), std::nullopt);
    EXPECT_EQ(repo_find_page_attachment(repo(), page, ""), std::nullopt);
  }
  EXPECT_EQ(repo_find_page_attachment(repo(), "nadie", "a-local"), std::nullopt);
}

}  // namespace
}  // namespace vell::testing
