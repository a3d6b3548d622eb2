// Every kind of block the editor makes goes out as Markdown (an exported archive) and comes
// back through the import; each block is compared with what came back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "crdt/block_json.hpp"
#include "crdt/json.hpp"
#include "crdt/rich_text.hpp"
#include "engine/io/export_tree.hpp"
#include "engine/io/import.hpp"
#include "engine/repo/page_tree.hpp"
#include "engine/testing/repo_fixture.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// A page's names for what ids point at: attachments by name, pages by title, so that two
// accounts' pages can be compared.
struct Names {
  std::map<std::string, std::string> atts;
  std::map<std::string, std::string> pages;
  std::string att(const std::string& id) const {
    auto it = atts.find(id);
    return it == atts.end() ? "?" + id : it->second;
  }
  std::string page(const std::string& id) const {
    auto it = pages.find(id);
    return it == pages.end() ? "?" + id : it->second;
  }
};

void collect_pages(const PageSpec& p, Names& names) {
  if (p.id) names.pages[*p.id] = p.title;
  for (const PageSpecAttachment& a : p.attachments) names.atts[a.id] = a.name;
  for (const PageSpec& k : p.children) collect_pages(k, names);
}

// An id-free text of a link target or mention id.
std::string target(const Names& n, const std::string& link) {
  if (link.starts_with("page:")) return "page:" + n.page(link.substr(5));
  if (link.starts_with("att:")) return "att:" + n.att(link.substr(4));
  return link;
}

std::string rich(const Names& n, const RichText& text) {
  std::string out;
  for (const RichSegment& seg : text) {
    std::string marks;
    for (const auto& [key, value] : seg.marks) {
      marks += (marks.empty() ? "" : ",") + key;
      if (key == "link") marks += "=" + target(n, std::string(value.str_or("")));
      if (value.as_string() && key != "link") marks += "=" + *value.as_string();
    }
    if (seg.embed()) {
      JsonObject e;
      for (const auto& [key, value] : *seg.embed()) {
        if (!value.is_null()) e.insert(key, value);  // a null member is an absent one
      }
      if (const JsonValue* id = e.find("id"); id && id->as_string()) {
        const std::string kind(e.find("m") ? e.find("m")->str_or("") : "");
        e.insert("id",
                 JsonValue(kind == "att" ? n.att(*id->as_string()) : n.page(*id->as_string())));
      }
      out += "{" + json_to_vec(JsonValue(e)) + "}";
    } else {
      out += marks.empty() ? seg.text : "<" + marks + ">" + seg.text + "</>";
    }
  }
  return out;
}

std::string describe(const Names& n, const BlockSpec& b) {
  std::string out = b.type;
  for (const auto& [key, value] : b.attrs) {
    std::string v = json_to_vec(value);
    if (key == "att" && value.as_string()) v = n.att(*value.as_string());
    if ((key == "page" || key == "db") && value.as_string()) v = n.page(*value.as_string());
    out += " " + key + "=" + v;
  }
  if (b.color != "default") out += " c=" + b.color.str();
  if (b.text) out += " «" + rich(n, *b.text) + "»";
  for (const RichText& cell : b.cells) out += " |" + rich(n, cell);
  if (!b.kids.empty()) {
    out += " [";
    for (size_t i = 0; i < b.kids.size(); ++i) out += (i ? "; " : "") + describe(n, b.kids[i]);
    out += "]";
  }
  return out;
}

// The page's own fields and those of its subpages, in order, ids replaced by names.
std::string page_fields(const Names& n, const PageSpec& p) {
  std::string out = p.title;
  if (p.icon) out += " icon=" + p.icon->text;
  for (const std::string& t : p.tags) out += " #" + t;
  if (p.created) out += " created=" + std::to_string(*p.created);
  if (p.reminder) out += " reminder=" + std::to_string(*p.reminder) + (p.reminder_done ? "!" : "");
  if (p.source_url) out += " source=" + *p.source_url;
  std::vector<std::string> atts;
  for (const PageSpecAttachment& a : p.attachments) {
    atts.push_back(a.name + ":" + std::string(a.data.begin(), a.data.end()) + ":" + a.mime);
  }
  std::sort(atts.begin(), atts.end());
  for (const std::string& a : atts) out += " @" + a;
  out += " {";
  for (const PageSpec& k : p.children) out += page_fields(n, k) + ";";
  return out + "}";
}

class BlockRoundTrip : public testing::RepoTest {
 protected:
  ParentRef root() { return ParentRef{ParentKind::Space, repo().personal_space}; }
  // The page read back has the fields and blocks of the one that went out (with its subpages'
  // when `with_children`).
  void expect_same_page(const std::string& went, const std::string& came, bool with_children);
};

// The page: one block of each kind, in the editor's JSON form. "Sub" is its subpage.
constexpr std::string_view kBlocks = R"([
  {"t":"p","text":[{"t":"plain "},{"t":"bold","m":{"bold":true}},{"t":" "},
                   {"t":"it","m":{"italic":true}},{"t":" "},{"t":"gone","m":{"strike":true}},
                   {"t":" "},{"t":"mono","m":{"code":true}},{"t":" "},
                   {"t":"under","m":{"underline":true}},{"t":" "},
                   {"t":"red","m":{"color":"red"}},{"t":" "},{"t":"marked","m":{"bg":"yellow"}},
                   {"t":" "},{"t":"web","m":{"link":"https://example.org/a?b=1"}},{"t":" "},
                   {"t":"sub","m":{"link":"page:sub-id"}},{"t":" & <tag> *x*"}]},
  {"t":"p","text":[{"t":"see "},{"e":{"m":"page","id":"sub-id"}},{"t":" on "},
                   {"e":{"m":"date","start":"2024-03-05"}},{"t":" and "},
                   {"e":{"m":"eq","tex":"x^2"}}]},
  {"t":"h1","text":[{"t":"Title one"}]},
  {"t":"h2","text":[{"t":"Title two"}]},
  {"t":"h3","text":[{"t":"Title three"}]},
  {"t":"h2","a":{"toggle":true},"text":[{"t":"Folding title"}],
   "kids":[{"t":"p","text":[{"t":"inside the title"}]}]},
  {"t":"ul","text":[{"t":"bullet"}],"kids":[{"t":"ul","text":[{"t":"nested bullet"}]}]},
  {"t":"ol","text":[{"t":"first"}]},
  {"t":"ol","text":[{"t":"second"}]},
  {"t":"todo","a":{"checked":true},"text":[{"t":"done"}]},
  {"t":"todo","text":[{"t":"open"}]},
  {"t":"quote","text":[{"t":"a quote"}]},
  {"t":"code","a":{"lang":"cpp"},"text":[{"t":"int main() {\n  return 0;\n}"}]},
  {"t":"divider"},
  {"t":"equation","a":{"tex":"E = mc^2"}},
  {"t":"image","a":{"att":"a-img"},"text":[{"t":"a picture"}]},
  {"t":"file","a":{"att":"a-file"},"text":[{"t":"notes.pdf"}]},
  {"t":"audio","a":{"att":"a-audio"},"text":[{"t":"voice.ogg"}]},
  {"t":"bookmark","a":{"url":"https://example.org/page","title":"Example"},"text":[]},
  {"t":"toggle","text":[{"t":"more"}],"kids":[{"t":"p","text":[{"t":"hidden"}]}]},
  {"t":"callout","a":{"icon":{"emoji":"💡"}},"text":[{"t":"note this"}],
   "kids":[{"t":"p","text":[{"t":"callout body"}]}]},
  {"t":"columns","kids":[{"t":"column","kids":[{"t":"p","text":[{"t":"left"}]}]},
                         {"t":"column","kids":[{"t":"p","text":[{"t":"right"}]}]}]},
  {"t":"table","cols":[null,null],"kids":[{"t":"row","cells":[[{"t":"h1"}],[{"t":"h2"}]]},
                                          {"t":"row","cells":[[{"t":"a"}],[{"t":"b|c"}]]}]},
  {"t":"child_page","a":{"page":"sub-id"}},
  {"t":"page_link","a":{"page":"other-id"}},
  {"t":"image","a":{"url":"https://example.org/i.png"},"text":[{"t":"far"}]},
  {"t":"ol","a":{"start":4},"text":[{"t":"fourth"}],"kids":[{"t":"todo","text":[{"t":"step"}]}]},
  {"t":"h3","a":{"toggle":true},"text":[{"t":"Small fold"}],"kids":[{"t":"ul","text":[{"t":"x"}]}]},
  {"t":"raw","text":[{"t":"<div>kept as written</div>"}]},
  {"t":"p","c":"red","text":[{"t":"coloured"}]},
  {"t":"p","text":[{"t":"last"}]}
])";

void BlockRoundTrip::expect_same_page(const std::string& went, const std::string& came,
                                      bool with_children) {
  auto before = repo_page_tree(repo(), went, with_children);
  auto after = repo_page_tree(repo(), came, with_children);
  ASSERT_TRUE(before && after);
  Names nb, na;
  collect_pages(*before, nb);
  collect_pages(*after, na);
  EXPECT_EQ(page_fields(na, *after), page_fields(nb, *before));
  std::vector<std::string> was, is;
  for (const BlockSpec& b : before->blocks) was.push_back(describe(nb, b));
  for (const BlockSpec& b : after->blocks) is.push_back(describe(na, b));
  EXPECT_EQ(is, was);
}

TEST_F(BlockRoundTrip, EveryKindThroughAnArchive) {
  PageSpec sub;
  sub.id = "sub-id";
  sub.title = "Sub";
  sub.blocks.push_back(block_spec_with_text("p", RichText{RichSegment::run("below")}));
  PageSpec page;
  page.id = "top-id";
  page.title = "Every kind";
  auto blocks = json_from_slice(kBlocks);
  ASSERT_TRUE(blocks && blocks->as_array());
  page.blocks = block_specs_from_json(*blocks->as_array());
  auto att = [](std::string id, std::string name, std::string mime, std::string bytes) {
    PageSpecAttachment a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.mime = std::move(mime);
    a.data.assign(bytes.begin(), bytes.end());
    return a;
  };
  page.attachments = {att("a-img", "pic.png", "image/png", "PNGBYTES"),
                      att("a-file", "notes.pdf", "application/pdf", "PDFBYTES"),
                      att("a-audio", "voice.ogg", "audio/ogg", "OGGBYTES")};
  // Two attachments of one name with different bytes, and a picture that only the icon shows.
  page.attachments.push_back(att("a-img2", "pic.png", "image/png", "OTHERPNG"));
  page.blocks.push_back(block_spec_with_text("image", RichText{RichSegment::run("twin")}));
  page.blocks.back().attrs["att"] = JsonValue("a-img2");
  page.icon = IconValue{IconValue::Kind::Emoji, "\U0001F9ED"};
  page.tags = {"travel", "2024"};
  page.created = 1714555800123;
  page.reminder = 1714600000000;
  page.source_url = "https://example.org/source";
  PageSpec sub2;
  sub2.id = "sub2-id";
  sub2.title = "Sub two";
  sub2.icon = IconValue{IconValue::Kind::Emoji, "\u2708"};
  sub2.reminder = 1714700000000;
  sub2.reminder_done = true;
  PageSpec deep;
  deep.id = "deep-id";
  deep.title = "Deep";
  deep.blocks.push_back(block_spec_with_text("p", RichText{RichSegment::run("down")}));
  sub2.children.push_back(deep);
  page.children.push_back(sub);
  page.children.push_back(sub2);
  PageSpec other;
  other.id = "other-id";
  other.title = "Other";
  other.blocks.push_back(block_spec_with_text("p", RichText{RichSegment::run("beside")}));
  const std::vector<PageSpec> pages{page, other};
  auto made = repo_create_pages(repo(), root(), pages);
  ASSERT_TRUE(made) << made.error();

  const fs::path archive = dir_.path() / "out.zip";
  auto counts = export_pages_tree(repo(), *made, true, archive);
  ASSERT_TRUE(counts) << counts.error();
  ImportReport back = import_files_run(repo(), root(), {archive.string()});
  ASSERT_EQ(back.pages.size(), 2u) << (back.skipped.empty() ? "" : back.skipped[0]);
  EXPECT_EQ(back.warnings, std::vector<std::string>{});

  auto before = repo_page_tree(repo(), (*made)[0], true);
  auto after = repo_page_tree(repo(), back.pages[0], true);
  ASSERT_TRUE(before && after);
  Names nb, na;
  collect_pages(*before, nb);
  collect_pages(*after, na);
  auto other_before = repo_page_tree(repo(), (*made)[1], true);
  auto other_after = repo_page_tree(repo(), back.pages[1], true);
  ASSERT_TRUE(other_before && other_after);
  collect_pages(*other_before, nb);
  collect_pages(*other_after, na);
  std::vector<std::string> was, is;
  for (const BlockSpec& b : before->blocks) was.push_back(describe(nb, b));
  for (const BlockSpec& b : after->blocks) is.push_back(describe(na, b));
  // The page's fields survive; the second "pic.png" is renamed by the export, which gives each
  // file of a folder its own name.
  std::string fields = page_fields(nb, *before);
  const std::string twin = "@pic.png:OTHERPNG:image/png @pic.png:PNGBYTES";
  ASSERT_NE(fields.find(twin), std::string::npos) << fields;
  fields.replace(fields.find(twin), twin.size(),
                 "@pic (2).png:OTHERPNG:image/png @pic.png:PNGBYTES");
  EXPECT_EQ(page_fields(na, *after), fields);
  EXPECT_EQ(page_fields(na, *other_after), page_fields(nb, *other_before));

  // What Markdown cannot say, and so comes back otherwise: colours, a bookmark's card, the
  // columns' layout, a table's unmarked first row. Every other kind comes back as it went.
  const std::map<std::string, std::vector<std::string>> lossy{
      {was[0],
       {"p «plain <bold>bold</> <italic>it</> <strike>gone</> <code>mono</> "
        "<underline>under</> red marked <link=https://example.org/a?b=1>web</> "
        "<link=page:Sub>sub</> & <tag> *x*»"}},
      {R"(bookmark title="Example" url="https://example.org/page" «»)",
       {"p «<link=https://example.org/page>Example</>»"}},
      {"columns [column [p «left»]; column [p «right»]]", {"p «left»", "p «right»"}},
      {"table [row |h1 |h2; row |a |b|c]", {"table header_row=true [row |h1 |h2; row |a |b|c]"}},
      {"p c=red «coloured»", {"p «coloured»"}},
      {"image att=pic.png «twin»", {"image att=pic (2).png «twin»"}},
  };
  std::vector<std::string> want;
  for (const std::string& d : was) {
    auto it = lossy.find(d);
    if (it == lossy.end()) {
      want.push_back(d);
    } else {
      want.insert(want.end(), it->second.begin(), it->second.end());
    }
  }
  EXPECT_EQ(is, want);
  // Every kind the fixture set out to hold is there.
  std::string kinds;
  for (const std::string& d : was) kinds += d.substr(0, d.find(' ')) + ",";
  for (std::string_view k :
       {"p",       "h1",      "h2",       "h3",         "ul",        "ol",    "todo",     "quote",
        "code",    "divider", "equation", "image",      "file",      "audio", "bookmark", "toggle",
        "callout", "columns", "table",    "child_page", "page_link", "raw"}) {
    EXPECT_NE(kinds.find(std::string(k) + ","), std::string::npos) << k;
  }
}

// An archive export names each attachment's file instead of holding its bytes, so its memory
// does not grow with them; the archive still carries the bytes.
TEST_F(BlockRoundTrip, TheArchiveTakesAttachmentsFromTheirFiles) {
  PageSpec page;
  page.title = "Files";
  PageSpecAttachment a;
  a.id = "a1";
  a.name = "big.bin";
  a.mime = "application/octet-stream";
  a.data.assign(300000, 7);
  page.attachments.push_back(a);
  PageSpec kid;
  kid.title = "Kid";
  a.id = "a2";
  a.name = "small.dat";
  a.data = {'h', 'i'};
  kid.attachments.push_back(a);
  page.children.push_back(kid);
  auto made = repo_create_pages(repo(), root(), std::span<const PageSpec>(&page, 1));
  ASSERT_TRUE(made) << made.error();

  auto named = repo_page_tree(repo(), (*made)[0], true, AttachmentBytes::FileOnly);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->attachments.size(), 1u);
  EXPECT_TRUE(named->attachments[0].data.empty());
  ASSERT_TRUE(named->attachments[0].file);
  EXPECT_EQ(fs::file_size(*named->attachments[0].file), 300000u);
  ASSERT_EQ(named->children.size(), 1u);
  EXPECT_TRUE(named->children[0].attachments[0].file);
  auto read = repo_page_tree(repo(), (*made)[0], true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->attachments[0].data.size(), 300000u);
  EXPECT_FALSE(read->attachments[0].file);

  const fs::path archive = dir_.path() / "files.zip";
  auto counts = export_pages_tree(repo(), *made, true, archive);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->attachments, 2);
  ImportReport back = import_files_run(repo(), root(), {archive.string()});
  ASSERT_EQ(back.pages.size(), 1u);
  auto again = repo_page_tree(repo(), back.pages[0], true);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->attachments.size(), 1u);
  EXPECT_EQ(again->attachments[0].data, std::vector<uint8_t>(300000, 7));
  ASSERT_EQ(again->children.size(), 1u);
  ASSERT_EQ(again->children[0].attachments.size(), 1u);
  EXPECT_EQ(again->children[0].attachments[0].data, (std::vector<uint8_t>{'h', 'i'}));
}

// Attachments whose names look like page files (text, CSV, Markdown) come back as
// attachments, linked or not, and a subpage named like one of them stays a subpage.
TEST_F(BlockRoundTrip, AttachmentsNamedLikePageFiles) {
  auto blocks = json_from_slice(R"([
    {"t":"file","a":{"att":"t"},"text":[{"t":"notes.txt"}]},
    {"t":"file","a":{"att":"c"},"text":[{"t":"data.csv"}]},
    {"t":"file","a":{"att":"m"},"text":[{"t":"readme.md"}]},
    {"t":"child_page","a":{"page":"kid-id"}}
  ])");
  ASSERT_TRUE(blocks && blocks->as_array());
  PageSpec page;
  page.id = "top-id";
  page.title = "Files";
  page.blocks = block_specs_from_json(*blocks->as_array());
  auto att = [](std::string id, std::string name, std::string mime, std::string bytes) {
    PageSpecAttachment a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.mime = std::move(mime);
    a.data.assign(bytes.begin(), bytes.end());
    return a;
  };
  page.attachments = {att("t", "notes.txt", "text/plain", "some notes\n"),
                      att("c", "data.csv", "text/csv", "a,b\n1,2\n"),
                      att("m", "readme.md", "text/markdown", "# Read me\n\n[x](notes.txt)\n"),
                      att("u", "log.txt", "text/plain", "not linked")};
  PageSpec kid;
  kid.id = "kid-id";
  kid.title = "readme";
  kid.blocks.push_back(block_spec_with_text("p", RichText{RichSegment::run("a page")}));
  PageSpec data;
  data.id = "data-id";
  data.title = "data";
  page.children = {kid, data};
  auto made = repo_create_pages(repo(), root(), std::span<const PageSpec>(&page, 1));
  ASSERT_TRUE(made) << made.error();

  const fs::path archive = dir_.path() / "files.zip";
  auto counts = export_pages_tree(repo(), *made, true, archive);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->pages, 3);
  EXPECT_EQ(counts->attachments, 4);
  ImportReport back = import_files_run(repo(), root(), {archive.string()});
  ASSERT_EQ(back.pages.size(), 1u) << (back.skipped.empty() ? "" : back.skipped[0]);
  EXPECT_EQ(back.warnings, std::vector<std::string>{});
  EXPECT_EQ(back.attachments, 4u);
  expect_same_page((*made)[0], back.pages[0], true);
}

// One page alone to a Markdown file with its attachment folder, and that folder imported back.
TEST_F(BlockRoundTrip, OnePageToAFileAndBack) {
  PageSpec page;
  page.id = "alone-id";
  page.title = "Alone";
  page.icon = IconValue{IconValue::Kind::Emoji, "\u2615"};
  page.tags = {"solo"};
  page.created = 1714555800000;
  page.source_url = "https://example.org/alone";
  auto blocks = json_from_slice(R"([
    {"t":"h1","text":[{"t":"Heading"}]},
    {"t":"todo","a":{"checked":true},"text":[{"t":"done"}]},
    {"t":"image","a":{"att":"i"},"text":[{"t":"pic"}]},
    {"t":"file","a":{"att":"f"},"text":[{"t":"doc.pdf"}]},
    {"t":"code","a":{"lang":"sh"},"text":[{"t":"ls -l"}]}
  ])");
  ASSERT_TRUE(blocks && blocks->as_array());
  page.blocks = block_specs_from_json(*blocks->as_array());
  PageSpecAttachment img;
  img.id = "i";
  img.name = "pic.png";
  img.mime = "image/png";
  img.data = {1, 2, 3};
  PageSpecAttachment doc = img;
  doc.id = "f";
  doc.name = "doc.pdf";
  doc.mime = "application/pdf";
  doc.data = {4, 5};
  page.attachments = {img, doc};
  auto made = repo_create_pages(repo(), root(), std::span<const PageSpec>(&page, 1));
  ASSERT_TRUE(made) << made.error();

  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  auto written = export_single_page(repo(), (*made)[0], out / "Alone.md");
  ASSERT_TRUE(written) << written.error();
  ImportReport back = import_files_run(repo(), root(), {out.string()});
  ASSERT_EQ(back.pages.size(), 1u) << (back.skipped.empty() ? "" : back.skipped[0]);
  EXPECT_EQ(back.warnings, std::vector<std::string>{});
  EXPECT_EQ(back.attachments, 2u);
  expect_same_page((*made)[0], back.pages[0], false);
}

}  // namespace
}  // namespace vell
