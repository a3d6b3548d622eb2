/*
 * Checks how pages are written out as Markdown files, alone or as a zip of a whole tree. The first
 * tests cover the pieces by themselves: file names, numbering of equal names, relative links and
 * front matter. The fixture tests then store pages in a repository, export them by id and read the
 * result back, zips through read_zip(). The last group is about compression and speed: whether an
 * attachment is deflated or stored, and whether the reused probe and the buffered writing give
 * what a simpler reference gives.
 */
#include "engine/io/export_tree.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/rich_text.hpp"
#include "engine/io/common.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

// Forbidden and control characters become underscores one for one, and spaces and dots at the end
// are trimmed. A reserved device name gets an underscore in front, whatever its case and even with
// an extension; the default name goes through the same check, so an empty title with the default
// con gives _con.
TEST(ExportNames, SanitizeFileName) {
  struct Case {
    std::string_view in;
    std::string_view def;
    std::string_view out;
  } cases[] = {
      {"a/b:c?", "x", "a_b_c_"},
      {"  notes. . ", "x", "notes"},
      {"...", "Untitled", "Untitled"},
      {"", "Untitled", "Untitled"},
      {"nul.md", "x", "_nul.md"},
      {"Aux", "x", "_Aux"},
      {"COM3.txt", "x", "COM3.txt"},
      {"con", "x", "_con"},
      {"", "con", "_con"},
      {"tab\there", "x", "tab_here"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_file_name(c.in, c.def), c.out) << c.in;
  EXPECT_EQ(sanitize_file_name(std::string(100, 'a'), "x"), std::string(80, 'a'));
  // The limit of 80 counts UTF-16 units, of which this emoji takes two: 79 + 2 is 81, so the cut
  // falls inside the pair and the half left over becomes U+FFFD.
  std::string pair_cut = std::string(79, 'a') + "\U0001F600";
  EXPECT_EQ(sanitize_file_name(pair_cut, "x"), std::string(79, 'a') + "\uFFFD");
}

// The set carries over from call to call, so the order matters. PHOTO.png gets 3 because, without
// regard to case, both photo.png and photo (2).png are taken by then. The number goes before the
// last dot, which for .gitignore leaves it at the very front.
TEST(ExportNames, DedupeIgnoresCase) {
  NameSet taken;
  EXPECT_EQ(dedupe_file_name("photo.png", taken), "photo.png");
  EXPECT_EQ(dedupe_file_name("photo.png", taken), "photo (2).png");
  EXPECT_EQ(dedupe_file_name("PHOTO.png", taken), "PHOTO (3).png");
  EXPECT_EQ(dedupe_file_name("archive.tar.gz", taken), "archive.tar.gz");
  EXPECT_EQ(dedupe_file_name("archive.tar.gz", taken), "archive.tar (2).gz");
  EXPECT_EQ(dedupe_file_name(".gitignore", taken), ".gitignore");
  EXPECT_EQ(dedupe_file_name(".gitignore", taken), " (2).gitignore");
}

// Folders are compared by whole path segments: A.md lies beside the folder A, not in it, so the
// link climbs out first. From A/B to C.md it climbs twice. Spaces, non-ASCII bytes and the
// parenthesis are percent-encoded, as a bare parenthesis or space could break a Markdown link
// target.
TEST(ExportNames, RelativeLinks) {
  struct Case {
    std::optional<std::string_view> folder;
    std::string_view target;
    std::string_view link;
  } cases[] = {
      {"A", "A/B.md", "B.md"},
      {"A/B", "C.md", "../../C.md"},
      {"A", "A.md", "../A.md"},
      {std::nullopt, "My Page/photo 1.png", "My%20Page/photo%201.png"},
      {std::nullopt, "Page/file.png", "Page/file.png"},
      {"A/B", "A/B/C/d.md", "C/d.md"},
      {"", "\u00FC(.md", "%C3%BC%28.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(export_relative_link(c.folder, c.target), c.link);
}

TEST(ExportFrontMatter, KeysAndQuoting) {
  PageSpec p;
  p.title = "Plan";
  p.tags = {"a", "b"};
  p.created = 1700000000000;
  EXPECT_EQ(front_matter_text(p),
            "---\ntitle: \"Plan\"\ntags: [\"a\", \"b\"]\ncreated: 2023-11-14T22:13:20Z\n"
            "vellnote: 2\n---\n\n");
  PageSpec q;
  q.title = "say \"hi\"\nnext";
  EXPECT_EQ(front_matter_text(q), "---\ntitle: \"say \\\"hi\\\" next\"\nvellnote: 2\n---\n\n");
  // A carriage return or a Unicode line break in a value never starts a key of its own.
  PageSpec r;
  // The three line breaks each turn into a space, so the parser finds two keys, title and
  // vellnote, and the would-be tags and icon stay inside the title. The double space is the one
  // after "icon:" plus the one that replaced U+0085.
  r.title = "x\rtags: [evil]\u2028icon: \u0085y";
  std::string fm = front_matter_text(r);
  auto [map, body] = parse_front_matter(fm);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(front_matter_value(map["title"]), "x tags: [evil] icon:  y");
  EXPECT_EQ(body, "");
}

// Maps entry names to their unpacked bytes. An archive that cannot be opened gives an empty map.
// The map sorts by name, which the tests that list names rely on, whatever the order in the
// archive.
std::map<std::string, std::string> read_zip(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

class ExportTreeTest : public testing::RepoTest {
 protected:
  ParentRef root() { return ParentRef{ParentKind::Space, repo().personal_space}; }
};

BlockSpec link_para(std::string_view label, std::string_view target) {
  RichSegment seg;
  seg.text = std::string(label);
  seg.marks["link"] = JsonValue(std::string(target));
  return block_spec_with_text("p", RichText{seg});
}

TEST_F(ExportTreeTest, ArchiveNamesAndLinks) {
  PageSpec page;
  page.id = "p-page";
  page.title = "Page";
  PageSpecAttachment a;
  a.id = "att1";
  a.name = "img.png";
  a.mime = "image/png";
  a.data = {1, 2, 3};
  page.attachments = {a, a};
  page.attachments[1].id = "att2";
  page.attachments[1].data = {4};
  page.blocks.push_back(link_para("child", "page:p-child"));
  page.blocks.push_back(link_para("outside", "page:elsewhere"));
  PageSpec child;
  child.id = "p-child";
  child.title = "Child";
  child.blocks.push_back(link_para("up", "page:p-page"));
  page.children.push_back(child);
  PageSpec notes1;
  notes1.id = "n1";
  notes1.title = "Notes";
  PageSpec notes2 = notes1;
  notes2.id = "n2";
  notes2.title = "NOTES";
  PageSpec notes3 = notes1;
  notes3.id = "n3";
  notes3.title = "Notes.md";
  PageSpec untitled;
  untitled.id = "u";
  untitled.title = " ";
  std::vector<PageSpec> specs{page, notes1, notes2, notes3, untitled};
  auto made = repo_create_pages(repo(), root(), specs);
  ASSERT_TRUE(made) << made.error();

  auto dest = dir_.path() / "out.zip";
  auto counts = export_pages_tree(repo(), *made, true, dest);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->pages, 6);
  EXPECT_EQ(counts->attachments, 2);
  auto files = read_zip(dest);
  std::vector<std::string> names;
  for (const auto& [k, v] : files) names.push_back(k);
  // Six pages and two attachments, in byte order, so NOTES comes before Notes. Titles that differ
  // just by case are numbered apart. The page titled "Notes.md" is numbered too, its bare title
  // being the first page's file name already. The blank title falls back to Untitled.
  EXPECT_EQ(names, (std::vector<std::string>{"NOTES (2).md", "Notes.md", "Notes.md (2).md",
                                             "Page.md", "Page/Child.md", "Page/img (2).png",
                                             "Page/img.png", "Untitled.md"}));
  // A link to a page in the same export becomes a path relative to the file that holds it, down
  // into the folder for the child and up with ../ for the parent. A page outside the export has no
  // file to point at, so its link keeps the page: form.
  EXPECT_NE(files["Page.md"].find("[child](Page/Child.md)"), std::string::npos) << files["Page.md"];
  EXPECT_NE(files["Page.md"].find("[outside](page:elsewhere)"), std::string::npos);
  EXPECT_NE(files["Page/Child.md"].find("[up](../Page.md)"), std::string::npos);
  EXPECT_EQ(files["Page/img (2).png"], "\x04");
  EXPECT_TRUE(files["Notes.md"].starts_with("---\ntitle: \"Notes\"\n"));
  // No temporary file is left beside the archive.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // the account folder and the archive
}

TEST_F(ExportTreeTest, SinglePageWithAttachmentsAndAnEmptyBody) {
  PageSpec page;
  page.title = "My Page";
  PageSpecAttachment a;
  a.id = "a1";
  a.name = "a b.png";
  a.mime = "image/png";
  a.data = {'x'};
  page.attachments = {a};
  BlockSpec img = block_spec_new("image");
  img = block_spec_with_attr(std::move(img), "att", JsonValue(std::string("a1")));
  page.blocks.push_back(img);
  PageSpec empty;
  empty.title = "Empty";
  std::vector<PageSpec> specs{page, empty};
  auto made = repo_create_pages(repo(), root(), specs);
  ASSERT_TRUE(made) << made.error();
  auto out = dir_.path() / "exp";
  std::filesystem::create_directories(out);
  ASSERT_TRUE(export_single_page(repo(), (*made)[0], out / "My Page.md"));
  std::ifstream att(out / "My Page" / "a b.png");
  std::string bytes((std::istreambuf_iterator<char>(att)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "x");
  std::ifstream md(out / "My Page.md");
  std::string text((std::istreambuf_iterator<char>(md)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("My%20Page/a%20b.png"), std::string::npos) << text;

  // The destination is a link to a file elsewhere: the link is replaced, its target untouched.
  auto victim = dir_.path() / "victim.txt";
  { std::ofstream(victim) << "keep"; }
  // Opening this path for writing would follow the link and overwrite victim.txt, so the export
  // has to replace the directory entry itself.
  std::filesystem::create_symlink(victim, out / "Empty.md");
  ASSERT_TRUE(export_single_page(repo(), (*made)[1], out / "Empty.md"));
  std::ifstream v(victim);
  std::string kept((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(out / "Empty.md"));
  std::ifstream e(out / "Empty.md");
  std::string etext((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(etext.ends_with("vellnote: 2\n---\n\n")) << etext;

  auto missing = export_single_page(repo(), "nope", out / "x.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "página nope");
}

// Attachments that would not shrink (packed formats by name, incompressible bytes by a sample)
// are stored; page files and compressible attachments are deflated. All read back alike.
TEST_F(ExportTreeTest, IncompressibleAttachmentsAreStored) {
  std::string noise(200000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    // A linear congruential generator with a fixed start gives the same noise on each run. The top
    // byte is used because the low bits of such a generator repeat after short periods and could
    // compress.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const std::string text(200000, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    int method;
  };
  const std::vector<Case> cases = {
      {"photo.JPG", text, ZIP_CM_STORE},   // by its name, even when it would shrink
      {"noise.bin", noise, ZIP_CM_STORE},  // by its bytes
      {"notes.log", text, ZIP_CM_DEFLATE},
      {"tiny.bin", noise.substr(0, 100), ZIP_CM_DEFLATE},
  };
  PageSpec page;
  page.id = "p";
  page.title = "Page";
  for (size_t i = 0; i < cases.size(); ++i) {
    PageSpecAttachment a;
    a.id = "a" + std::to_string(i);
    a.name = cases[i].name;
    a.mime = "application/octet-stream";
    a.data.assign(cases[i].bytes.begin(), cases[i].bytes.end());
    page.attachments.push_back(a);
  }
  auto made = repo_create_pages(repo(), root(), std::span<const PageSpec>(&page, 1));
  ASSERT_TRUE(made) << made.error();
  auto dest = dir_.path() / "out.zip";
  ASSERT_TRUE(export_pages_tree(repo(), *made, true, dest));
  auto files = read_zip(dest);
  int err = 0;
  zip_t* za = zip_open(dest.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  // A missing entry gives -1, which matches neither expected method, so a wrong name fails the
  // check instead of passing as stored. The cast makes both returns int, as the lambda's deduced
  // type requires.
  auto method_of = [&](const std::string& name) {
    zip_stat_t st;
    if (zip_stat(za, name.c_str(), 0, &st) != 0) return -1;
    return static_cast<int>(st.comp_method);
  };
  EXPECT_EQ(method_of("Page.md"), ZIP_CM_DEFLATE);
  for (const Case& c : cases) {
    EXPECT_EQ(method_of("Page/" + c.name), c.method) << c.name;
    EXPECT_EQ(files["Page/" + c.name], c.bytes) << c.name;
  }
  zip_close(za);
}

// By default libzip leaves no file behind when an archive without entries is closed, so an export
// of nothing needs to be checked for a file that opens.
TEST(ExportArchive, EmptyTreeListIsAnEmptyArchive) {
  testing::TempDir dir;
  auto dest = dir.path() / "none.zip";
  auto counts = write_pages_archive({}, no_page_titles(), dest);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->pages, 0);
  int err = 0;
  zip_t* za = zip_open(dest.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  EXPECT_EQ(zip_get_num_entries(za, 0), 0);
  zip_close(za);
}

// The old choice, one fresh compressor per attachment: the reference for the reused probe.
bool reference_worth_deflating(std::string_view bytes) {
  std::string_view head = bytes.substr(0, 16 * 1024);
  if (head.size() < 1024) return true;
  uLongf packed = compressBound(static_cast<uLong>(head.size()));
  std::string out(packed, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &packed,
                reinterpret_cast<const Bytef*>(head.data()), static_cast<uLong>(head.size()),
                1) != Z_OK) {
    return true;
  }
  // Deflating pays when it saves more than 3 percent of the sample. For a full sample of 16384
  // bytes the packed size must be 15892 or less; for 1024 bytes, 993 or less.
  return packed * 100 < head.size() * 97;
}

// Seeded bytes between noise and text: `text_share` of 16 is the chance of a byte from a few
// letters, the rest random.
std::string mixed_bytes(std::mt19937& rng, size_t n, unsigned text_share) {
  std::string out(n, '\0');
  for (char& c : out) {
    // A share of 0 gives pure noise and 16 gives nothing but the letters a to d. Shares in between
    // move the compressed size towards and across the limit, where two ways of deciding would be
    // most likely to differ.
    c = (rng() % 16) < text_share ? static_cast<char>('a' + rng() % 4) : static_cast<char>(rng());
  }
  return out;
}

TEST(ExportArchive, DeflateProbeAgreesWithAFreshCompressor) {
  std::mt19937 rng(77);
  std::vector<std::string> inputs = {"", std::string(1023, 'a'), std::string(1024, 'a'),
                                     std::string(16 * 1024 + 7, 'b')};
  // The sizes sit on and around both edges of the rule: 1024, below which the answer is yes
  // without compressing, and 16384, past which the rest of the bytes is not looked at.
  for (size_t n : {1023u, 1024u, 1025u, 4096u, 16383u, 16384u, 16385u, 40000u}) {
    for (unsigned share : {0u, 1u, 2u, 3u, 8u, 16u}) inputs.push_back(mixed_bytes(rng, n, share));
  }
  for (int k = 0; k < 200; ++k) {
    inputs.push_back(mixed_bytes(rng, 900 + rng() % 20000, rng() % 5));
  }
  // One probe through all of them, in an order that mixes sizes and kinds.
  std::shuffle(inputs.begin(), inputs.end(), rng);
  // The one probe is kept for the whole loop, so anything left over from one input would show up
  // as a wrong answer on a later one.
  DeflateProbe probe;
  size_t both = 0, neither = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const bool want = reference_worth_deflating(inputs[i]);
    EXPECT_EQ(probe.worth(inputs[i]), want) << "input " << i << ", " << inputs[i].size() << " bytes";
    (want ? both : neither) += 1;
  }
  // The table reaches both answers often.
  EXPECT_GT(both, 20u);
  EXPECT_GT(neither, 20u);
}

// The buffered reading and writing give the archive libzip's own file sources and file give,
// byte for byte: attachments across and around the piece size, deflated and stored, enough of
// them for the choices to be shared out between threads.
TEST_F(ExportTreeTest, BufferedArchiveEqualsPlainArchive) {
  std::mt19937 rng(2024);
  std::vector<PageSpec> specs;
  const size_t sizes[] = {0,         1,           1023,        1024,         16 * 1024,
                          65537,     (1u << 20) - 1, 1u << 20,  (1u << 20) + 1, 3 * (1u << 20) + 5};
  for (int n = 0; n < 6; ++n) {
    PageSpec page;
    page.id = "p" + std::to_string(n);
    page.title = "Page " + std::to_string(n);
    page.blocks.push_back(block_spec_paragraph("text " + std::to_string(n)));
    for (size_t k = 0; k < 7; ++k) {
      const size_t size = sizes[rng() % std::size(sizes)];
      PageSpecAttachment a;
      a.id = "a" + std::to_string(k);
      a.name = (k % 3 == 0 ? "photo" : "file") + std::to_string(k) + (k % 3 == 0 ? ".png" : ".bin");
      a.mime = "application/octet-stream";
      std::string bytes = mixed_bytes(rng, size, static_cast<unsigned>(rng() % 17));
      a.data.assign(bytes.begin(), bytes.end());
      page.attachments.push_back(std::move(a));
    }
    // Odd pages become children of the even page before them, so the archive has three roots with
    // one child each. Page 0 is pushed as a root first, so back() has an element to return.
    if (n % 2 == 1) specs.back().children.push_back(std::move(page));
    else specs.push_back(std::move(page));
  }
  auto made = repo_create_pages(repo(), root(), specs);
  ASSERT_TRUE(made) << made.error();
  std::vector<PageSpec> trees;
  for (const std::string& id : *made) {
    auto tree = repo_page_tree(repo(), id, true, AttachmentBytes::FileOnly);
    ASSERT_TRUE(tree);
    trees.push_back(std::move(*tree));
  }
  auto read_all = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto plain = dir_.path() / "plain.zip";
  auto buffered = dir_.path() / "buffered.zip";
  // Both archives come from the same trees, so a difference can lie just in how the bytes are read
  // and written. Comparing whole files also covers entry order, methods and time stamps.
  auto a = write_pages_archive(trees, no_page_titles(), plain, ArchiveIo::Plain);
  auto b = write_pages_archive(trees, no_page_titles(), buffered, ArchiveIo::Buffered);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->attachments, 42);
  EXPECT_EQ(b->attachments, 42);
  const std::string plain_bytes = read_all(plain);
  // A file that fails to open reads as an empty string, and two of those would be equal, so the
  // size is checked first.
  EXPECT_GT(plain_bytes.size(), 1000u);
  EXPECT_TRUE(plain_bytes == read_all(buffered));
  // Written again over an existing archive, still the same.
  ASSERT_TRUE(write_pages_archive(trees, no_page_titles(), buffered, ArchiveIo::Buffered));
  EXPECT_TRUE(plain_bytes == read_all(buffered));
  auto files = read_zip(buffered);
  // Six pages with seven attachments each: 6 + 42 entries.
  EXPECT_EQ(files.size(), 48u);
}

}  // namespace
}  // namespace vell
