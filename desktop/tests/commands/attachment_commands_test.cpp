// The attachment and file commands over a real workspace: types by extension, image sizes from
// the first bytes, adding files and bytes (the `?bytes` form too), the private copies handed to
// the opener, saving through a temporary file, and voice notes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "desktop/commands/cmd_attachments.hpp"
#include "desktop/commands/cmd_files.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "desktop/tests/commands/command_call_fixture.hpp"
#include "engine/audio/ogg_opus.hpp"
#include "engine/repo/page_attachments.hpp"

namespace vell::testing {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MimeFromExtension, Table) {
  // What counts is the text after the last dot of the final path component, in any case of
  // letters. A name that only begins with a dot, one that ends in a dot and a dot in a folder's
  // name all count as no extension and get the default type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Photo.JPG", "image/jpeg"},
      {"clip.WebM", "audio/webm"},
      {"a.tar.gz", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"notes", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {"dir.png/readme", "application/octet-stream"},
      {"dir/.png", "application/octet-stream"},
      {"voz.opus", "audio/ogg"},
      {"a.HTML", "text/html"},
      {"informe.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"s.svg", "image/svg+xml"},
      {"m.md", "text/markdown"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_from_extension(name), type) << name;
}

// The signature and the start of the IHDR chunk fill 16 bytes, and the width and height follow as
// big-endian numbers up to byte 23. The result is then padded with zeros or cut to size, so a size
// under 24 would cut into the dimensions.
Bytes png_header(size_t size, uint32_t w, uint32_t h) {
  Bytes b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h}) {
    // The highest byte goes first: 640 is written as 00 00 02 80.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  b.resize(size, 0);
  return b;
}

TEST(SniffImageSize, Formats) {
  using Size = std::optional<std::pair<uint32_t, uint32_t>>;
  // GIF stores its sizes with the low byte first, right after the six letters: 20 01 is 288 and 10
  // 00 is 16. They end at the tenth byte, yet the row with ten bytes expects no size: eleven are
  // required.
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x20, 0x01, 0x10, 0x00, 0x00};
  // JPEG: SOI, an APP0 of 16 bytes, then a baseline frame header of 1000x600.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  // The segment length of 16 counts its own two bytes, so 14 more bring the reader to the next
  // marker.
  jpeg.resize(jpeg.size() + 14, 0x4A);
  // The frame header gives the height before the width: 02 58 is 600 and 03 E8 is 1000. Mixing up
  // the two would give 600x1000.
  for (uint8_t v : {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0x58, 0x03, 0xE8, 0x03}) jpeg.push_back(v);
  jpeg.resize(jpeg.size() + 20, 0);
  // The marker FF C4 lies among the frame markers by number but defines Huffman tables, so it must
  // not be read as a frame header.
  Bytes no_frame = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0, 0xFF, 0xC4, 0x00, 0x04, 0, 0};
  Bytes riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  // Builds a WebP of 31 bytes: the RIFF header, the chunk name at offset 12, zeros, and then the
  // given bytes at their absolute offsets.
  auto webp = [&](std::string_view chunk, std::initializer_list<std::pair<size_t, uint8_t>> at) {
    Bytes b = riff;
    b.insert(b.end(), chunk.begin(), chunk.end());
    b.resize(31, 0);
    for (auto [i, v] : at) b[i] = v;
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    Size size;
  };
  // Extended and lossless WebP store each size less one, so 99 and 49 mean 100x50. The lossless
  // sizes are packed in 14 bits each: 3F 40 06 holds 63 in the low bits and 25 in the next, giving
  // 64x26. The lossy form stores the size itself, low byte first: 80 02 is 640.
  const Case cases[] = {
      {"png of 25 bytes", png_header(25, 640, 480), std::pair{640u, 480u}},
      {"png of 24 bytes", png_header(24, 640, 480), std::nullopt},
      {"gif of 11 bytes", gif, std::pair{288u, 16u}},
      {"gif of 10 bytes", Bytes(gif.begin(), gif.end() - 1), std::nullopt},
      {"jpeg after APP0", jpeg, std::pair{1000u, 600u}},
      {"jpeg without a frame", no_frame, std::nullopt},
      {"webp extended", webp("VP8X", {{24, 99}, {27, 49}}), std::pair{100u, 50u}},
      {"webp lossless", webp("VP8L", {{21, 0x3F}, {22, 0x40}, {23, 0x06}}), std::pair{64u, 26u}},
      {"webp lossy", webp("VP8 ", {{26, 0x80}, {27, 0x02}, {28, 0x40}, {29, 0x01}}),
       std::pair{640u, 320u}},
      {"webp of another chunk", webp("ALPH", {}), std::nullopt},
      {"text", Bytes(40, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_attachment_image_size(c.bytes), c.size) << c.what;
}

TEST(IpcQuery, PairsAsTheFormEncodes) {
  // A plus and %20 both become a space, and a name without an equals sign gets an empty value,
  // just like one that ends in it. The pairs keep their order.
  auto pairs = ipc_query_pairs("bytes=&account=a%2Fb&name=Mi+foto%20nueva.png&mime=&x");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bytes", ""}, {"account", "a/b"}, {"name", "Mi foto nueva.png"}, {"mime", ""}, {"x", ""}};
  EXPECT_EQ(pairs, expected);
}

// Builds the arguments exactly as given and in that order, for calls that need no account or page,
// or a different account than args() would put in.
JsonObject obj(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.push_back_unchecked(std::string(k), v);
  return o;
}

// Keeps the paths it is asked to open and accepts links without recording them. The tests take the
// same mutex when they read the list.
class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    std::lock_guard lock(mu);
    opened.push_back(path);
    return {};
  }
  std::mutex mu;
  std::vector<std::filesystem::path> opened;
};

class FileCommandsTest : public CommandCallFixture {
 protected:
  void register_commands(CommandRegistry& registry) override {
    register_attachment_commands(registry);
    register_file_commands(registry);
  }
  void SetUp() override {
    CommandCallFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // code below would go on with a session that may not exist.
    if (HasFatalFailure()) return;
    {
      // The repository is unlocked at the end of this block, before a test sends its first
      // command.
      auto repo = session_->repository->lock();
      page_ = open_page(*repo, "adjuntos");
      ASSERT_TRUE(repo_flush_all(*repo));
    }
    opener_ = std::make_shared<RecordingOpener>();
    // The opener and the list of picked paths are shared by the whole process. Both are reset here
    // and again in TearDown, so one test's picks cannot permit a path in the next.
    set_app_opener(opener_);
    clear_picked_paths();
  }
  void TearDown() override {
    set_app_opener(nullptr);
    clear_picked_paths();
    CommandCallFixture::TearDown();
  }
  // Puts the fixture's account and page in front of the extra arguments. The extras should not
  // name those two again, as nothing here replaces a key that is already present.
  JsonObject args(std::initializer_list<std::pair<std::string_view, JsonValue>> extra) {
    JsonObject o;
    o.push_back_unchecked("account", JsonValue(account_));
    o.push_back_unchecked("page", JsonValue(page_));
    for (const auto& [k, v] : extra) o.push_back_unchecked(std::string(k), v);
    return o;
  }
  // The form in which a plain JSON call carries bytes: a list of numbers from 0 to 255. The other
  // form, with bytes_payload set, sends them as the request's body.
  static JsonValue byte_list(const Bytes& bytes) {
    JsonArray list;
    for (uint8_t b : bytes) list.push_back(JsonValue(static_cast<int>(b)));
    return JsonValue(std::move(list));
  }
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Adds an attachment through the command itself and gives back its id, or the empty text when
  // the reply is not an object. No type is passed, so it follows from the name.
  std::string add_bytes(const std::string& name, const std::string& content) {
    CommandReply r =
        call("add_attachment", args({{"data", byte_list(Bytes(content.begin(), content.end()))},
                                     {"name", JsonValue(name)}}));
    EXPECT_TRUE(r.resolved) << r.json;
    auto v = json_from_slice(r.json);
    return v && v->as_object() ? std::string(*v->get("id")->as_string()) : "";
  }

  std::string page_;
  std::shared_ptr<RecordingOpener> opener_;
};

TEST_F(FileCommandsTest, AddAttachmentAnswersTheStoredEntry) {
  // The type comes from the extension in spite of its capitals, and the size in pixels from the
  // first bytes of the content.
  CommandReply png = call(
      "add_attachment", args({{"data", byte_list(png_header(40, 1000, 600))}, {"name", "a.PNG"}}));
  ASSERT_TRUE(png.resolved) << png.json;
  EXPECT_TRUE(
      png.json.find(
          R"("name":"a.PNG","mime":"image/png","size":40,"w":1000,"h":600,"local":true})") !=
      std::string::npos)
      << png.json;

  // Without a name the entry is called "file", and with no extension to go by it gets the default
  // type.
  CommandReply bare = call("add_attachment", args({{"data", byte_list({1, 2, 3})}}));
  EXPECT_TRUE(
      bare.json.find(
          R"("name":"file","mime":"application/octet-stream","size":3,"w":null,"h":null)") !=
      std::string::npos)
      << bare.json;
  // A type that is given wins over the extension. The three bytes hold no picture header, so width
  // and height stay null even for an image type.
  CommandReply typed =
      call("add_attachment",
           args({{"data", byte_list({1, 2, 3})}, {"name", "x.txt"}, {"mime", "image/png"}}));
  EXPECT_TRUE(typed.json.find(R"("mime":"image/png","size":3,"w":null,"h":null)") !=
              std::string::npos)
      << typed.json;
  // An empty type counts as none given, so the extension decides again.
  CommandReply guessed =
      call("add_attachment", args({{"data", byte_list({1})}, {"name", "n.pdf"}, {"mime", ""}}));
  EXPECT_TRUE(guessed.json.find(R"("mime":"application/pdf")") != std::string::npos)
      << guessed.json;

  CommandReply nothing = call("add_attachment", args({}));
  EXPECT_FALSE(nothing.resolved);
  // A refusal is a JSON string too, so the expected text includes its quotation marks.
  EXPECT_EQ(nothing.json, "\"nothing to add\"");
  CommandReply unknown = call(
      "add_attachment",
      obj({{"account", JsonValue("otra")}, {"page", JsonValue(page_)}, {"data", byte_list({1})}}));
  EXPECT_EQ(unknown.json, "\"unknown account otra\"");
}

TEST_F(FileCommandsTest, AddAttachmentFromAPathOnlyWhenItWasPicked) {
  const auto file = write_file("Foto grande.png", png_header(2000, 16, 9));
  // Nothing has been picked yet, so the path is refused although the file exists and can be read.
  CommandReply refused = call("add_attachment", args({{"path", JsonValue(file.string())}}));
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.json, "\"ruta no elegida\"");
  remember_picked_path(file);
  // With both, the file wins.
  CommandReply added = call(
      "add_attachment", args({{"path", JsonValue(file.string())}, {"data", byte_list({1, 2})}}));
  ASSERT_TRUE(added.resolved) << added.json;
  // The size of 2000 shows that the file was stored and not the two bytes sent along with it.
  EXPECT_TRUE(
      added.json.find(R"("name":"Foto grande.png","mime":"image/png","size":2000,"w":16,"h":9)") !=
      std::string::npos)
      << added.json;
  const auto missing = dir_.path() / "nada.bin";
  // A pick permits a path but does not vouch for the file: here the permission is there and the
  // reading fails.
  remember_picked_path(missing);
  CommandReply gone = call("add_attachment", args({{"path", JsonValue(missing.string())}}));
  EXPECT_FALSE(gone.resolved);
}

TEST_F(FileCommandsTest, TheBytesFormTakesItsArgumentsFromTheQuery) {
  IpcCall c;
  c.command = "add_attachment";
  c.bytes_payload = true;
  // In this form the arguments travel in the query and the body is nothing but the content.
  c.query = ipc_query_pairs("bytes=&account=" + account_ + "&page=" + page_ + "&name=grande.bin");
  // One MiB is 1048576 bytes, the size that the reply must report.
  c.body.assign(1 << 20, 'v');
  CommandReply one_mib = send(c);
  ASSERT_TRUE(one_mib.resolved) << one_mib.json;
  EXPECT_TRUE(one_mib.json.find(
                  R"("name":"grande.bin","mime":"application/octet-stream","size":1048576)") !=
              std::string::npos)
      << one_mib.json;

  c.body.clear();
  // The refusal goes by this flag and not by the length of the body, which is empty here, so the
  // test need not build a body over the limit.
  c.body_too_large = true;
  CommandReply too_big = send(c);
  EXPECT_FALSE(too_big.resolved);
  EXPECT_EQ(too_big.json, "\"el fichero pasa de 256 MiB\"");

  // Another command still refuses a bytes payload.
  IpcCall other;
  // Taking a body of bytes is a permission of the single command, and this one does not have it
  // even when all its arguments are in the query.
  other.command = "open_attachment";
  other.bytes_payload = true;
  other.query = ipc_query_pairs("bytes=&account=" + account_ + "&page=" + page_ + "&att=x");
  CommandReply refused = send(other);
  EXPECT_FALSE(refused.resolved);
  EXPECT_NE(refused.json.find("bytes payload"), std::string::npos) << refused.json;
}

TEST_F(FileCommandsTest, OpenAttachmentHandsOverAPrivateFreshCopy) {
  // The copies are placed under XDG_RUNTIME_DIR, so the variable points to a folder of the test's
  // own before the first attachment is opened.
  TempFolder runtime_dir;
  ::chmod(runtime_dir.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  // The slash, the colon and the question mark would be trouble in a file name; each one turns
  // into an underscore in the copy.
  const std::string att = add_bytes("a/b:c?.txt", "contenido secreto");
  CommandReply first = call("open_attachment", args({{"att", JsonValue(att)}}));
  ASSERT_TRUE(first.resolved) << first.json;
  EXPECT_EQ(first.json, "null");
  CommandReply second = call("open_attachment", args({{"att", JsonValue(att)}}));
  ASSERT_TRUE(second.resolved) << second.json;
  std::vector<std::filesystem::path> opened;
  {
    std::lock_guard lock(opener_->mu);
    opened = opener_->opened;
  }
  ASSERT_EQ(opened.size(), 2u);
  // Opening the same attachment twice makes two copies, so a program that still has the first one
  // open is not disturbed.
  EXPECT_NE(opened[0], opened[1]);
  for (const auto& copy : opened) {
    EXPECT_EQ(copy.filename(), "a_b_c_.txt");
    EXPECT_EQ(copy.string().find(att), std::string::npos) << "the attachment id names no path";
    // The layout is the runtime folder, then vellnote-open, then a folder for each copy and in it
    // the file under its cleaned name.
    EXPECT_EQ(copy.parent_path().parent_path(), runtime_dir.path() / "vellnote-open");
    EXPECT_EQ(read_text(copy), "contenido secreto");
    struct stat st {};
    // lstat reports a link as a link instead of following it, so the next check proves that the
    // copy is a real file. The file and both folders above it must be open to their owner alone.
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(copy.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(copy.parent_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A name of nothing but spaces leaves no usable file name, so the copy is called "file".
  const std::string blank = add_bytes("   ", "x");
  ASSERT_TRUE(call("open_attachment", args({{"att", JsonValue(blank)}})).resolved);
  {
    std::lock_guard lock(opener_->mu);
    EXPECT_EQ(opener_->opened.back().filename(), "file");
  }
  CommandReply none = call("open_attachment", args({{"att", JsonValue("nada")}}));
  EXPECT_EQ(none.json, "\"no such attachment\"");
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(OpenCopies, AnAttackersFileIsNeverFollowedAndOldCopiesGo) {
  TempFolder root;
  const auto source = root.path() / "src";
  std::ofstream(source) << "datos";
  // A fresh folder per copy: two copies of one name never meet.
  auto a = write_open_copy(root.path(), source, "n.txt");
  auto b = write_open_copy(root.path(), source, "n.txt");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The copies of a day ago go; today's stay.
  const auto old_folder = a->parent_path();
  // Only the time of the folder is moved back, 25 hours against the limit of a day, so it is the
  // folder's age and not the file's that the sweep goes by. The other copy's folder is fresh and
  // stays.
  std::filesystem::last_write_time(
      old_folder, std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));
  sweep_open_copies(root.path());
  EXPECT_FALSE(std::filesystem::exists(old_folder));
  EXPECT_TRUE(std::filesystem::exists(*b));
}

TEST_F(FileCommandsTest, SaveAttachmentAsOntoItsOwnFileKeepsItsContent) {
  const std::string att = add_bytes("doc.txt", "el contenido entero");
  std::filesystem::path stored;
  {
    auto repo = session_->repository->lock();
    // The list covers the whole page, so the entry is picked out by its id before its content file
    // is looked up by hash.
    for (const auto& info : repo_find_attachment(*repo, page_)) {
      if (info.id == att) stored = *repo_attachment_file(*repo, info.sha256);
    }
  }
  ASSERT_FALSE(stored.empty());
  // The stored file itself lies in the data folder: refused, and nothing is emptied.
  remember_picked_path(stored);
  // Having been picked is not enough: the rule about the data folder applies to picked paths as
  // well.
  CommandReply onto = call("save_attachment_as",
                           args({{"att", JsonValue(att)}, {"dest", JsonValue(stored.string())}}));
  EXPECT_FALSE(onto.resolved);
  EXPECT_EQ(onto.json, "\"no se puede guardar en la carpeta de datos\"");
  EXPECT_EQ(read_text(stored), "el contenido entero");

  TempFolder out;
  const auto dest = out.path() / "copia.txt";
  // The old text is longer than the new one, so writing over it without shortening the file would
  // leave a visible tail.
  std::ofstream(dest) << "lo de antes, más largo que lo nuevo";
  CommandReply not_picked = call(
      "save_attachment_as", args({{"att", JsonValue(att)}, {"dest", JsonValue(dest.string())}}));
  EXPECT_EQ(not_picked.json, "\"ruta no elegida\"");
  remember_picked_path(dest);
  CommandReply saved = call("save_attachment_as",
                            args({{"att", JsonValue(att)}, {"dest", JsonValue(dest.string())}}));
  ASSERT_TRUE(saved.resolved) << saved.json;
  EXPECT_EQ(read_text(dest), "el contenido entero");
  // Nothing else is left beside it.
  size_t entries = 0;
  // Counts what is in the folder: a temporary file left behind by the save would make it two.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // The pick of dest still holds after the save above, so this refusal is about the attachment and
  // not about the path.
  CommandReply none = call("save_attachment_as",
                           args({{"att", JsonValue("nada")}, {"dest", JsonValue(dest.string())}}));
  EXPECT_EQ(none.json, "\"no such attachment\"");
  // The page keeps its entry while the content is gone, which is a different error from an unknown
  // id. The file saved before must come through the failed attempt untouched.
  std::filesystem::remove(stored);
  CommandReply not_here = call("save_attachment_as",
                               args({{"att", JsonValue(att)}, {"dest", JsonValue(dest.string())}}));
  EXPECT_EQ(not_here.json, "\"not downloaded\"");
  EXPECT_EQ(read_text(dest), "el contenido entero");
}

TEST_F(FileCommandsTest, SaveBytesReplacesTheWholeFileOrNothing) {
  TempFolder out;
  const auto dest = out.path() / "f.bin";
  // Ten bytes are replaced by two, so leftovers of the old content would show.
  std::ofstream(dest) << "0123456789";
  ::chmod(dest.c_str(), 0640);
  remember_picked_path(dest);
  CommandReply saved = call(
      "save_bytes", obj({{"path", JsonValue(dest.string())}, {"data", byte_list({'a', 'b'})}}));
  ASSERT_TRUE(saved.resolved) << saved.json;
  EXPECT_EQ(read_text(dest), "ab");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file keeps its mode

  // The path is picked but its folder does not exist, and the save must fail without creating it.
  const auto nested = out.path() / "no-existe" / "f.bin";
  remember_picked_path(nested);
  CommandReply no_folder =
      call("save_bytes", obj({{"path", JsonValue(nested.string())}, {"data", byte_list({1})}}));
  EXPECT_FALSE(no_folder.resolved);
  EXPECT_FALSE(std::filesystem::exists(nested.parent_path()));

  const auto inside = state_->store.dir / "app.json";
  const std::string before = read_text(inside);
  // Picking the settings file does not open the data folder for saving; the content is compared to
  // make sure that nothing was written before the refusal.
  remember_picked_path(inside);
  CommandReply data_dir =
      call("save_bytes", obj({{"path", JsonValue(inside.string())}, {"data", byte_list({1})}}));
  EXPECT_EQ(data_dir.json, "\"no se puede guardar en la carpeta de datos\"");
  EXPECT_EQ(read_text(inside), before);

  CommandReply not_picked =
      call("save_bytes",
           obj({{"path", JsonValue((out.path() / "otro").string())}, {"data", byte_list({1})}}));
  EXPECT_EQ(not_picked.json, "\"ruta no elegida\"");
}

// A copy of a recording the page could not store goes to a picked file as the request's body.
TEST_F(FileCommandsTest, SaveBytesTakesItsContentAsTheBody) {
  TempFolder out;
  const auto dest = out.path() / "nota.m4a";
  remember_picked_path(dest);
  IpcCall c;
  c.command = "save_bytes";
  c.bytes_payload = true;
  c.query = ipc_query_pairs("bytes=&account=" + account_ + "&path=" + dest.string());
  // The length is given because the content begins with a zero byte, and a plain literal would end
  // there as an empty text. The eleven bytes include two for the accented letter.
  c.body = std::string("\0grabaci\xc3\xb3n", 11);
  CommandReply saved = send(c);
  ASSERT_TRUE(saved.resolved) << saved.json;
  EXPECT_EQ(read_text(dest), std::string("\0grabaci\xc3\xb3n", 11));

  // The rule about picked paths holds in this form too, and the path is read from the query.
  c.query = ipc_query_pairs("bytes=&path=" + (out.path() / "otra").string());
  CommandReply not_picked = send(c);
  EXPECT_EQ(not_picked.json, "\"ruta no elegida\"");
}

// A MediaRecorder-like WebM: EBML header, unknown-size Segment and Cluster, one Opus track.
Bytes small_webm(int blocks) {
  // The size byte 84 announces four bytes, which are one small element holding the letter w.
  Bytes b = {0x1A, 0x45, 0xDF, 0xA3, 0x84, 0x42, 0x82, 0x81, 'w'};
  for (uint8_t v : {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
    b.push_back(v);
  // The sizes nest: 8D covers the 13 bytes of the one track entry, whose 8B covers 11: three for
  // track number 1 and eight for the codec name A_OPUS. A change to the content needs both sizes
  // changed.
  const Bytes tracks = {0x16, 0x54, 0xAE, 0x6B, 0x8D, 0xAE, 0x8B, 0xD7, 0x81,
                        0x01, 0x86, 0x86, 'A',  '_',  'O',  'P',  'U',  'S'};
  b.insert(b.end(), tracks.begin(), tracks.end());
  for (uint8_t v : {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
    b.push_back(v);
  for (int i = 0; i < blocks; ++i) {
    // Each block is seven bytes long: track 1, a time of zero, flags, and an Opus packet of three
    // bytes. As all the times are zero, the length of the recording cannot be read from them and
    // has to come from counting packets.
    for (uint8_t v : {0xA3, 0x87, 0x81, 0x00, 0x00, 0x80, 0xFC, 0x01, 0x02}) b.push_back(v);
  }
  return b;
}

TEST_F(FileCommandsTest, SaveVoiceStoresTheNormalisedRecording) {
  struct Case {
    Bytes data;
    std::string mime, name;
    std::string stored_name, stored_mime, duration;
  };
  // Five bytes that are no recording of a known form: they are stored under the type given, with
  // no duration.
  const Bytes other = {'x', 'y', 'z', 'w', 1};
  // Each packet is 960 samples at 48000 a second, less 312 at the start: 100 packets give 1993 ms
  // and 50 give 993, with the half millisecond dropped by the integer division. A blank name
  // becomes "Voice note", outer spaces go while inner ones stay, and the extension follows the
  // stored type, so the WebM ends up as .ogg.
  const Case cases[] = {
      {small_webm(100), "audio/webm;codecs=opus", "   ", "Voice note.ogg", "audio/ogg",
       std::to_string((100 * 960 - 312) * 1000 / 48000)},
      {build_ogg_opus(std::nullopt, 1, std::vector<AudioBytes>(50, AudioBytes{0xFC, 1}), 1).bytes,
       "audio/ogg", "  Nota   de voz ", "Nota   de voz.ogg", "audio/ogg",
       std::to_string((50 * 960 - 312) * 1000 / 48000)},
      {other, "audio/mp4", "clip", "clip.m4a", "audio/mp4", "null"},
      {other, "", "clip", "clip.bin", "application/octet-stream", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_name);
    CommandReply r = call("save_voice", args({{"data", byte_list(c.data)},
                                              {"mime", JsonValue(c.mime)},
                                              {"name", JsonValue(c.name)}}));
    ASSERT_TRUE(r.resolved) << r.json;
    // The text searched for includes the closing brace, so these two must be the last members of
    // the reply.
    EXPECT_NE(
        r.json.find(R"(,"durationMs":)" + c.duration + R"(,"mime":")" + c.stored_mime + "\"}"),
        std::string::npos)
        << r.json;
    auto v = json_from_slice(r.json);
    ASSERT_TRUE(v);
    const std::string id(*v->get("att")->as_string());
    // The lock ends with each round of the loop, so the next save finds the repository free.
    auto repo = session_->repository->lock();
    bool found = false;
    for (const auto& info : repo_find_attachment(*repo, page_)) {
      if (info.id != id) continue;
      found = true;
      EXPECT_EQ(info.name, c.stored_name);
      EXPECT_EQ(info.mime, c.stored_mime);
    }
    // Without this flag, an id that is not on the page would skip every comparison and the round
    // would pass.
    EXPECT_TRUE(found);
  }
  // Refused before the account is looked up.
  CommandReply bad = call("save_voice", obj({{"account", JsonValue("otra")},
                                             {"page", JsonValue(page_)},
                                             {"data", byte_list({0x05, 1, 2})},
                                             {"mime", JsonValue("audio/webm")},
                                             {"name", JsonValue("x")}}));
  EXPECT_EQ(bad.json, "\"no es un fichero WebM\"");
}

}  // namespace
}  // namespace vell::testing
