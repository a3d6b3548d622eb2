/*
 * Exercises the folder through which apps pass messages and attachments, using real files under
 * the root of a LinkDirFixture. Files are put in, read back and cleaned up by age, while symbolic
 * links, a FIFO and oversized files try to lead the code elsewhere or stall it. Two tests run a
 * second thread that swaps a folder for a link during the operation. The last two cover launching
 * a program and answering incoming messages through a handler.
 */
#include "link/transit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "link/tests/link_test_support.hpp"

namespace vell {
namespace {

using testing::LinkDirFixture;
using testing::read_bytes;
using testing::write_bytes;
namespace fs = std::filesystem;

// lstat reports on a link itself rather than its target. The mask keeps the permission bits along
// with setuid, setgid and sticky, and a failed call gives 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Dates path the given number of seconds before now, in whole seconds: with now at 1000.7 and an
// age of 10, the time set is 990. The no-follow flag dates a link itself, which lets a test age a
// link without touching its target.
void set_age(const fs::path& path, std::chrono::system_clock::time_point now, long seconds) {
  const long when =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - seconds;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Counts the messages that get through, so a test can show that refused ones don't reach the
// handler.
class RecordingHandler : public LinkHandler {
 public:
  Reply handle(const Message& message, const LinkCaller& caller) override {
    ++calls;
    last_verified = caller.verified_app;
    return reply_ok(message, JsonValue("handled"));
  }
  int calls = 0;
  std::optional<std::string> last_verified;
};

TEST(LinkTransit, FilesAreOwnerOnlyAndReplaced) {
  LinkDirFixture dir;
  auto first = put_file_in_transit("abc", "f.txt", "one");
  ASSERT_TRUE(first.has_value());
  auto second = put_file_in_transit("abc", "f.txt", "two");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, dir.root() / "link" / "abc" / "f.txt");
  EXPECT_EQ(read_bytes(*second), "two");
  EXPECT_EQ(mode_of(*second), 0600u);
  EXPECT_EQ(mode_of(dir.root() / "link"), 0700u);
  EXPECT_EQ(mode_of(dir.root() / "link" / "abc"), 0700u);
  // An empty subfolder name puts the file directly in the transit folder.
  EXPECT_EQ(put_file_in_transit("", "g", "x").value(), dir.root() / "link" / "g");
  // Subfolder names are stricter than file names: a dot is refused here although f.txt is a valid
  // file name.
  for (const char* sub : {"a.b", "..", "a/b"}) {
    EXPECT_EQ(put_file_in_transit(sub, "f", "x").error(),
              LinkError::of(LinkErrorKind::bad_payload, "nombre no válido"))
        << sub;
  }
  EXPECT_EQ(put_file_in_transit("", "a/b", "x").error().detail, "nombre no válido");
  const std::string limit(kTransitFileMaxBytes, 'x');
  EXPECT_TRUE(put_file_in_transit("", "big", limit).has_value());
  EXPECT_EQ(put_file_in_transit("", "big", limit + "x").error(),
            LinkError::too_big(kTransitFileMaxBytes + 1));
}

TEST(LinkTransit, FoldersThatAreLinksOrForeignAreRefused) {
  LinkDirFixture dir;
  const fs::path outside = dir.root() / "outside";
  fs::create_directories(outside);
  // 0740 differs from the 0700 given to transit folders, so a permission change made through the
  // link would show at the end.
  fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read);
  fs::create_directory_symlink(outside, dir.root() / "link");
  EXPECT_EQ(transit_dir().error().kind, LinkErrorKind::io);
  EXPECT_EQ(put_file_in_transit("", "f", "x").error().kind, LinkErrorKind::io);
  // Removing the path deletes the link, not its target. transit_dir can then create a real folder,
  // which the next link needs as its parent.
  fs::remove(dir.root() / "link");
  ASSERT_TRUE(transit_dir().has_value());
  fs::create_directory_symlink(outside, dir.root() / "link" / "sub");
  EXPECT_EQ(put_file_in_transit("sub", "f", "x").error().kind, LinkErrorKind::io);
  // Nothing was written, nor its permissions changed, where the links pointed.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(mode_of(outside), 0740u);
}

TEST(LinkTransit, LinkFilesAreReadOnceFromInsideOnly) {
  LinkDirFixture dir;
  Message m = new_message("mail", "note.pinned", JsonValue::object());
  auto file = write_message_file(m);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, dir.root() / "link" / (m.id + ".json"));
  EXPECT_EQ(mode_of(*file), 0600u);
  Message escaping = m;
  // Used as a file name, this id would climb to escaped.json in the root, so the id is refused
  // before a file is made.
  escaping.id = "../escaped";
  EXPECT_EQ(write_message_file(escaping).error(), LinkError::of(LinkErrorKind::bad_id));
  EXPECT_FALSE(fs::exists(dir.root() / "escaped.json"));
  // Reading consumes the file: it is gone afterwards, and the bad.json case below shows that this
  // holds even when parsing fails.
  auto read = read_link_file(*file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->id, m.id);
  EXPECT_FALSE(fs::exists(*file));

  const LinkError outside =
      LinkError::of(LinkErrorKind::denied, "--link fuera de la carpeta de paso");
  write_bytes(dir.root() / "secret.json", message_to_json(m));
  fs::create_symlink(dir.root() / "secret.json", dir.root() / "link" / "out.json");
  // A link leading out, the folder itself and a missing file share one denial, and the target of
  // the link is left in place.
  EXPECT_EQ(read_link_file(dir.root() / "link" / "out.json").error(), outside);
  EXPECT_EQ(read_link_file(dir.root() / "link").error(), outside);
  EXPECT_EQ(read_link_file(dir.root() / "link" / "missing.json").error(), outside);
  EXPECT_TRUE(fs::exists(dir.root() / "secret.json"));

  write_bytes(dir.root() / "link" / "bad.json", "not json");
  EXPECT_EQ(read_link_file(dir.root() / "link" / "bad.json").error().kind, LinkErrorKind::bad_json);
  EXPECT_FALSE(fs::exists(dir.root() / "link" / "bad.json"));

  // A FIFO never blocks the reader.
  ASSERT_EQ(::mkfifo((dir.root() / "link" / "fifo.json").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a blocking
  // open would hang the test.
  EXPECT_EQ(read_link_file(dir.root() / "link" / "fifo.json").error().kind, LinkErrorKind::io);
  // Over a message's size, refused without reading it all.
  write_bytes(dir.root() / "link" / "huge.json", std::string(kMessageMaxBytes + 1, ' '));
  EXPECT_EQ(read_link_file(dir.root() / "link" / "huge.json").error(),
            LinkError::too_big(kMessageMaxBytes + 1));
}

TEST(LinkTransit, AttachmentsAreBoundedAndNeverFollowedOut) {
  LinkDirFixture dir;
  auto path = put_file_in_transit("m1", "a.bin", "data");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(read_transit_attachment(*path).value(), "data");
  // Unlike a message file, an attachment stays after it is read.
  EXPECT_TRUE(fs::exists(*path));
  const fs::path sparse = dir.root() / "link" / "m1" / "sparse.bin";
  std::ofstream(sparse).close();
  // Growing an empty file sets its size to 1 GiB without writing data, so the refusal can be
  // tested cheaply.
  fs::resize_file(sparse, uint64_t{1} << 30);
  EXPECT_EQ(read_transit_attachment(sparse).error(), LinkError::too_big(uint64_t{1} << 30));
  write_bytes(dir.root() / "other.bin", "private");
  fs::create_symlink(dir.root() / "other.bin", dir.root() / "link" / "m1" / "l.bin");
  EXPECT_EQ(read_transit_attachment(dir.root() / "link" / "m1" / "l.bin").error(),
            LinkError::of(LinkErrorKind::denied, "el adjunto no está en la carpeta de paso"));
}

TEST(LinkTransit, AFolderSwappedForALinkAfterTheCheckIsNeverReadThrough) {
  LinkDirFixture dir;
  ASSERT_TRUE(put_file_in_transit("m1", "a.bin", "inside").has_value());
  const fs::path link = dir.root() / "link";
  const fs::path outside = dir.root() / "outside";
  fs::create_directories(outside);
  write_bytes(outside / "a.bin", "private");
  std::atomic<bool> stop{false};
  // Each pass moves m1 aside, puts a link to outside in its place, then restores the real folder.
  // A reader that checks the path and later opens it by name again could be led to the private
  // file between those steps.
  std::thread swapper([&] {
    while (!stop) {
      ::rename((link / "m1").c_str(), (link / "m1-real").c_str());
      ::symlink(outside.c_str(), (link / "m1").c_str());
      ::unlink((link / "m1").c_str());
      ::rename((link / "m1-real").c_str(), (link / "m1").c_str());
    }
  });
  int read_inside = 0;
  for (int i = 0; i < 3000; ++i) {
    auto bytes = read_transit_attachment(link / "m1" / "a.bin");
    // A failed read is acceptable, as m1 may be missing or a link at that moment; a successful one
    // must give the inside bytes.
    if (bytes) {
      ASSERT_EQ(*bytes, "inside");
      ++read_inside;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(read_bytes(outside / "a.bin"), "private");
  // How many reads succeed depends on thread timing, so the count is recorded and not asserted.
  RecordProperty("read_inside", read_inside);
}

TEST(LinkTransit, CleanUpRemovesOnlyWhatIsOlderAndNeverFollowsLinks) {
  LinkDirFixture dir;
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(put_file_in_transit("kept", "f", "x").has_value());
  ASSERT_TRUE(put_file_in_transit("old", "f", "x").has_value());
  ASSERT_TRUE(put_file_in_transit("", "edge.json", "x").has_value());
  const fs::path link = dir.root() / "link";
  const fs::path outside = dir.root() / "outside";
  fs::create_directories(outside);
  write_bytes(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, link / "old" / "inner-link");
  fs::create_directory_symlink(outside, link / "old-link");
  // Ages are set last because creating an entry updates the modification time of its folder. The
  // folder's own age decides: old goes although the file in it is new. The limit is exclusive, so
  // 86,400 seconds stays and 86,401 goes.
  set_age(link / "kept", now, 10);
  set_age(link / "old", now, 86'401);
  set_age(link / "edge.json", now, 86'400);
  set_age(link / "old-link", now, 86'401);
  clean_transit_dir(kTransitMaxAge, now);
  EXPECT_TRUE(fs::exists(link / "kept" / "f"));
  EXPECT_TRUE(fs::exists(link / "edge.json"));
  EXPECT_FALSE(fs::exists(link / "old"));
  // exists would follow the link and report on its target, so the link itself is asked about.
  EXPECT_FALSE(fs::is_symlink(link / "old-link"));
  EXPECT_EQ(read_bytes(outside / "keep.txt"), "mine");
}

TEST(LinkTransit, AFolderSwappedForALinkDuringCleanUpLosesOnlyTheLink) {
  LinkDirFixture dir;
  const auto now = std::chrono::system_clock::now();
  const fs::path link = dir.root() / "link";
  const fs::path outside = dir.root() / "outside";
  fs::create_directories(outside);
  for (int i = 0; i < 20; ++i) write_bytes(outside / std::to_string(i), "mine");
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(transit_dir().has_value());
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(put_file_in_transit("old", std::to_string(i), "x").has_value());
    }
    fs::create_directories(link / "old" / "sub");
    for (int i = 0; i < 20; ++i) write_bytes(link / "old" / "sub" / std::to_string(i), "x");
    set_age(link / "old", now, 86'401);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const fs::path sub = link / "old" / "sub";
      const fs::path aside = dir.root() / "aside";
      while (!stop) {
        // The rename fails once clean-up has removed sub, and then no link is planted. When it
        // succeeds, the link takes the place of sub while clean-up may be inside it.
        if (::rename(sub.c_str(), aside.c_str()) == 0) {
          ::symlink(outside.c_str(), sub.c_str());
          // The error_code overload reports failures without throwing; an exception leaving the
          // thread function would end the program.
          std::error_code ignored;
          fs::remove_all(aside, ignored);
        }
      }
    });
    clean_transit_dir(kTransitMaxAge, now);
    stop = true;
    swapper.join();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(read_bytes(outside / std::to_string(i)), "mine");
    std::error_code ec;
    // The swapper can leave sub as a link to outside. If it stayed, the next round's writes to sub
    // would land there and spoil the files being guarded.
    fs::remove_all(link / "old", ec);
  }
}

TEST(LinkTransit, LaunchNeedsARegularProgram) {
  LinkDirFixture dir;
  Manifest m;
  m.app = "mail";
  m.exe = (dir.root() / "gone").string();
  Message message = new_message("note", "app.open", JsonValue::object());
  EXPECT_EQ(launch_with_link(m, message).error(),
            LinkError::of(LinkErrorKind::not_installed, "mail"));
  // The missing program is noticed without leaving a message file behind.
  EXPECT_FALSE(fs::exists(dir.root() / "link" / (message.id + ".json")));
}

// Bad input still gets a reply, with as much of the id as can be recovered: "abc" is echoed
// although it is too short for a message, while the number 5 gives an empty re. A verified app
// must match the sender after its id is shortened; without one, the claimed sender is taken as it
// stands.
TEST(LinkTransit, IncomingMessagesAreServedOrAnswered) {
  RecordingHandler handler;
  const LinkApp& note = *find_app("note");
  const struct {
    std::string text;
    std::optional<std::string> verified;
    std::string reply;
  } cases[] = {
      {"nope", std::nullopt,
       R"({"v":1,"re":"","ok":false,"error":{"code":"bad_json","msg":"JSON no válido: invalid literal at line 1 column 2"}})"},
      {R"({"id":5})", std::nullopt,
       R"({"v":1,"re":"","ok":false,"error":{"code":"bad_json","msg":"JSON no válido: falta v"}})"},
      {R"({"id":"abc"})", std::nullopt,
       R"({"v":1,"re":"abc","ok":false,"error":{"code":"bad_json","msg":"JSON no válido: falta v"}})"},
      {R"({"v":1,"id":"abcdefgh","from":"mail","action":"mail.unread"})", std::nullopt,
       R"({"v":1,"re":"abcdefgh","ok":false,"error":{"code":"not_served","msg":"la app no atiende mail.unread"}})"},
      {R"({"v":1,"id":"abcdefgh","from":"calendar","action":"note.pinned"})", "mail",
       R"({"v":1,"re":"abcdefgh","ok":false,"error":{"code":"denied","msg":"denegado: dice venir de calendar pero es mail"}})"},
      {R"({"v":1,"id":"abcdefgh","from":"com.tessaridge.app.mail","action":"note.pinned"})", "mail",
       R"({"v":1,"re":"abcdefgh","ok":true,"result":"handled"})"},
      {R"({"v":1,"id":"abcdefgh","from":"calendar","action":"note.pinned"})", std::nullopt,
       R"({"v":1,"re":"abcdefgh","ok":true,"result":"handled"})"},
  };
  int served = 0;
  for (const auto& c : cases) {
    LinkCaller caller;
    caller.verified_app = c.verified;
    EXPECT_EQ(reply_to_json(handle_incoming_message(note, c.text, caller, handler)), c.reply)
        << c.text;
    if (c.reply.find("handled") != std::string::npos) ++served;
  }
  // Two of the seven rows expect "handled", so the handler must have run exactly twice.
  EXPECT_EQ(handler.calls, served);
}

}  // namespace
}  // namespace vell
