// Page trees: creating them from specs, reading them back, duplicating pages and making pages
// from templates.
#include "engine/repo/page_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crdt/editor_blocks.hpp"
#include "crdt/ids.hpp"
#include "crdt/tests/small_stack.hpp"
#include "crdt/views.hpp"
#include "engine/crypto/primitives.hpp"
#include "engine/repo/listings.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/repo/tags.hpp"
#include "engine/repo/templates.hpp"
#include "engine/testing/temp_files.hpp"
#include "engine/tests/repo/page_ops_fixture.hpp"

namespace vell::testing {
namespace {

// Tests use this both as the expected "sha256" of an attachment record and as the file name under
// attachments_dir, so it must give lowercase or uppercase hex exactly as the engine does. Any text
// gives 64 characters, the empty one included.
std::string hex_sha(std::string_view text) {
  Sha256Digest d = sha256(bytes_of(text));
  std::string out;
  hex_append_bytes(std::span<const uint8_t>(d.data(), d.size()), out);
  return out;
}

// The block's "att" attribute: its text, or the compact JSON of any other value.
std::string att_of(const BlockSpec& block) {
  // The lookup is by at(), so the block must carry the attribute. A text "a1" comes back as a1
  // without quotes, the number 3 as "3".
  const JsonValue& v = block.attrs.at("att");
  return v.as_string() ? *v.as_string() : json_to_vec(v);
}

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The id is stored as given and need not belong to an attachment of the page; tests use this to
// build references that must survive a copy unchanged.
BlockSpec att_block(std::string_view type, std::string_view att) {
  return block_spec_with_attr(block_spec_with_text(std::string(type), RichText{}), "att",
                              JsonValue(att));
}

// Size and hash are left out because creating the page derives them from the data: "uno" ends up
// in the register with size 3 and its own digest.
PageSpecAttachment attachment(std::string id, std::string_view data) {
  PageSpecAttachment a;
  a.id = std::move(id);
  a.name = a.id + ".bin";
  a.mime = "application/octet-stream";
  a.data = bytes(data);
  return a;
}

// The helpers that return a value report a failure with EXPECT and hand back something empty,
// since ASSERT needs a void function. A test that can't go on with an empty value has to assert on
// it itself.
class PageTreeTest : public PageOpsTest {
 protected:
  // Without a parent the page goes to the root of the personal space. An empty id means that
  // creation failed.
  std::string create(const PageSpec& spec, bool template_page = false,
                     std::optional<ParentRef> parent = std::nullopt) {
    auto id = repo_create_page_tree(repo(), parent ? *parent : root(), spec, template_page);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : std::string();
  }
  // The view is returned by value, so references into it last only as long as the caller's own
  // variable.
  PageView view(std::string_view id) {
    auto v = repo_read_page(repo(), id);
    EXPECT_TRUE(v) << id;
    return v ? std::move(*v) : PageView{};
  }
  // Joins the page's tag ids with the workspace's tag list, in the page's order. An id without a
  // row adds no name, so a dangling tag shows up as a missing entry in the comparison.
  std::vector<std::string> tag_names(std::string_view page) {
    std::vector<std::string> out;
    for (const std::string& id : view(page).tags) {
      for (const TagRow& row : repo_tag_list(repo())) {
        if (row.id == id) out.push_back(row.name);
      }
    }
    return out;
  }
  // Pages marked as templates don't appear in index_children: in
  // FromTemplateGoesLastOrAfterTheGivenPage the saved "Modelo" is at the root, yet is not among
  // the titles. Tests that must notice hidden pages call index_all_children instead.
  std::vector<std::string> children(const ParentRef& parent) {
    return index_children(repo().page_index, parent);
  }
  std::vector<std::string> titles(const ParentRef& parent) {
    std::vector<std::string> out;
    for (const std::string& id : children(parent)) out.push_back(meta(id).title);
    return out;
  }
  // The id must be in the index, because the result of find is used without a check. The reference
  // points into the index entry itself.
  const PageMeta& meta(std::string_view id) { return repo().page_index.by_id.find(id)->second; }
  // With both optional arguments empty, blocks added to an empty page become its roots in the
  // order given; the deep restore test relies on this.
  void add_blocks(std::string_view page, std::vector<BlockSpec> blocks) {
    auto done = repo_edit_doc(repo(), DocTarget{page}, [&](PageEditor& editor) {
      editor_new_blocks(editor, std::nullopt, std::nullopt, blocks);
    });
    ASSERT_TRUE(done) << done.error();
  }
  // Sets the register directly instead of going through a page spec, so no content file is
  // written. That is how a page comes to name an attachment whose bytes are not here.
  void put_record(std::string_view page, std::string_view id, const DocAttachment& record) {
    set_registers(DocTarget{page}, {{crdt_path2("att", id), JsonValue(attachment_json(record))}});
  }
  // A record whose bytes were uploaded from another device and never fetched here.
  static DocAttachment remote_record() {
    DocAttachment a;
    a.name = "lejos.pdf";
    a.mime = "application/pdf";
    a.size = 4096;
    // Has the length of a real digest, but no test stores content under it, so a lookup by this
    // name finds no file.
    a.sha256 = std::string(64, 'c');
    a.blob = "blob-7";
    a.key = "a2V5";
    a.chunks = 3;
    // Far from the times the clock is set to, so a copy that kept the old time could be told from
    // one stamped anew.
    a.created = 11;
    return a;
  }
};

// Names are matched against existing tags and against those made earlier in the same spec. With
// "uno" present, the wanted "dos" is created and "UNO" finds "uno", which leaves two tags. "Ärger"
// does not find "ärger", because Ä lies outside A to Z, so a second tag appears.
TEST_F(PageTreeTest, TagNamesResolveWithAsciiFoldingOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::vector<std::string> wanted;
    // Written in byte order, as the test sorts the names it reads before comparing.
    std::vector<std::string> page_tags;  // names of the page's tags
    size_t tags_after;
  };
  const Case cases[] = {
      {"two spellings of an existing tag", {"WORK"}, {"Work", "work"}, {"WORK"}, 1},
      {"only A to Z fold", {"ärger"}, {"Ärger"}, {"Ärger"}, 2},
      {"a created tag serves a later name", {}, {"Plan", "plan"}, {"Plan"}, 1},
      {"distinct names", {"uno"}, {"dos", "UNO"}, {"dos", "uno"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a workspace of its own, so that no tag of an earlier case is found.
    TempDir fresh;
    // The old repository is closed before another one is opened in its place.
    repo_.reset();
    auto opened = repo_open(fresh.path() / "acct", std::nullopt, "Personal", clock_.fn());
    ASSERT_TRUE(opened) << opened.error();
    repo_.emplace(std::move(*opened));
    for (const std::string& name : c.existing) ASSERT_TRUE(repo_create_tag(repo(), name, {}));
    PageSpec spec;
    spec.title = "Etiquetada";
    spec.tags = c.wanted;
    std::string page = create(spec);
    std::vector<std::string> names = tag_names(page);
    // Sorting keeps duplicates, so a tag attached twice through two spellings would give {"WORK",
    // "WORK"} and fail.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.page_tags);
    EXPECT_EQ(repo_tag_list(repo()).size(), c.tags_after);
    for (const TagRow& row : repo_tag_list(repo())) EXPECT_EQ(row.space_id, repo().personal_space);
    // Closed while its folder still exists: `fresh` is destroyed at the end of this iteration.
    repo_.reset();
  }
  // The loop leaves repo_ empty, so the fixture gets an open repository back before the test ends.
  reopen();
}

// A field the spec lacks must leave no register behind. That differs from writing a null, which
// reg() would report as "null" instead of "absent".
TEST_F(PageTreeTest, WritesOnlyWhatTheSpecHolds) {
  PageSpec bare;
  std::string page = create(bare);
  PageView v = view(page);
  EXPECT_TRUE(v.title.empty());
  EXPECT_TRUE(v.roots.empty());
  EXPECT_EQ(v.parent, root());
  // With no time in the spec, the page takes the clock's present time and this account as its
  // author.
  EXPECT_EQ(v.created, (AuthorStamp{*clock_.now, repo().user_id}));
  for (const char* key : {"icon", "template", "cover", "source_url", "reminder", "trashed"}) {
    EXPECT_EQ(reg(page, crdt_path2("m", key)), "absent") << key;
  }
}

TEST_F(PageTreeTest, WritesEveryField) {
  PageSpec spec;
  spec.title = "Plan";
  spec.icon = IconValue{IconValue::Kind::Emoji, "📋"};
  // The register checked below holds the preset's name alone, so the 0.5 is not stored; a cover
  // with 0.5 still compares equal to the one read back.
  spec.cover = CoverValue{CoverValue::Kind::Preset, "", 0.5, "olas"};
  spec.created = 1234;
  spec.updated = 5678;
  spec.reminder = 99;
  spec.trashed = 777;
  spec.source_url = "https://example.org/x";
  spec.attachments = {attachment("a1", "uno")};
  spec.attachments[0].w = 10;
  spec.attachments[0].h = 20;
  spec.blocks = {block_spec_paragraph("hola"), att_block("image", "a1")};
  // Set before creating, so the two sources of time can be told apart: the page's own times come
  // from the spec, the attachment's "created" from the clock.
  clock_.set(1'800'000'000'000);
  std::string page = create(spec);

  // The spec gives the time alone; the author is filled in with this account.
  EXPECT_EQ(reg(page, crdt_path2("m", "created")),
            "{\"at\":1234,\"by\":\"" + repo().user_id + "\"}");
  EXPECT_EQ(reg(page, crdt_path2("m", "reminder")), "{\"at\":99,\"done\":false}");
  EXPECT_EQ(reg(page, crdt_path2("m", "trashed")), "777");
  EXPECT_EQ(reg(page, crdt_path2("m", "source_url")), "\"https://example.org/x\"");
  EXPECT_EQ(reg(page, crdt_path2("m", "cover")), "{\"preset\":\"olas\"}");
  // The record has no blob, key or chunks, as the file has only been stored locally. Width and
  // height come from the spec, size and hash from the bytes.
  EXPECT_EQ(reg(page, crdt_path2("att", "a1")),
            "{\"name\":\"a1.bin\",\"mime\":\"application/octet-stream\",\"size\":3,\"sha256\":\"" +
                hex_sha("uno") + "\",\"w\":10,\"h\":20,\"created\":1800000000000}");
  // The time in the spec wins over the time of the commit, which would be 1800000000000 here.
  EXPECT_EQ(meta(page).updated_at, 5678);
  EXPECT_EQ(meta(page).trashed_at, 777);

  // Read back, the PageSpec comes out as it went in (without the times of the commit and trash).
  auto tree = repo_page_tree(repo(), page, false);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->id, page);
  EXPECT_EQ(tree->title, "Plan");
  EXPECT_EQ(tree->icon, spec.icon);
  EXPECT_EQ(tree->cover, spec.cover);
  EXPECT_EQ(tree->created, 1234);
  EXPECT_EQ(tree->reminder, 99);
  EXPECT_FALSE(tree->reminder_done);
  EXPECT_FALSE(tree->updated);
  EXPECT_FALSE(tree->trashed);
  EXPECT_EQ(tree->source_url, spec.source_url);
  EXPECT_EQ(tree->attachments, spec.attachments);
  // Asserted, not expected: the next lines index into the blocks and would read past the end if
  // one were missing.
  ASSERT_EQ(tree->blocks.size(), 2u);
  EXPECT_EQ(plain_text(*tree->blocks[0].text), "hola");
  EXPECT_EQ(att_of(tree->blocks[1]), "a1");
}

TEST_F(PageTreeTest, TemplateMarkOnTheTopPageOnly) {
  PageSpec spec;
  spec.title = "Modelo";
  spec.children.resize(1);
  spec.children[0].title = "Hijo";
  // The flag is an argument of the call and not a field of the spec, so the child has no mark of
  // its own to bring along.
  std::string top = create(spec, true);
  ASSERT_EQ(index_all_children(repo().page_index, under(top)).size(), 1u);
  std::string child = index_all_children(repo().page_index, under(top))[0];
  EXPECT_EQ(reg(top, crdt_path2("m", "template")), "true");
  EXPECT_EQ(reg(child, crdt_path2("m", "template")), "absent");
}

TEST_F(PageTreeTest, ChildrenFollowTheirParentsInOrder) {
  PageSpec spec;
  spec.title = "Raíz";
  spec.children.resize(3);
  spec.children[0].title = "A";
  spec.children[0].children.resize(2);
  spec.children[0].children[0].title = "A1";
  spec.children[0].children[1].title = "A2";
  spec.children[1].title = "B";
  spec.children[2].title = "C";
  std::string top = create(spec);
  EXPECT_EQ(titles(under(top)), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(titles(under(children(under(top))[0])), (std::vector<std::string>{"A1", "A2"}));

  // Creating a list of specs returns one id for each top spec, three here although "A" brings two
  // children of its own. The new pages go after "Raíz", in the order of the list.
  auto ids = repo_create_pages(repo(), root(), spec.children);
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ(meta((*ids)[2]).title, "C");
  EXPECT_EQ(titles(root()), (std::vector<std::string>{"Raíz", "A", "B", "C"}));
}

// Pages are written parent first. "Padre" is already committed when "Repetida" is reached; that
// spec's file and tag are stored before its id is refused, and "Nunca" is not attempted. There is
// no rollback, so a caller must expect a partial tree after an error.
TEST_F(PageTreeTest, ATakenIdFailsAfterStoringAndLeavesEarlierPages) {
  std::string taken = make_page("Ocupada");
  PageSpec spec;
  spec.title = "Padre";
  spec.children.resize(2);
  spec.children[0].title = "Repetida";
  spec.children[0].id = taken;
  spec.children[0].tags = {"nueva"};
  spec.children[0].attachments = {attachment("x", "guardado")};
  spec.children[1].title = "Nunca";
  auto top = repo_create_page_tree(repo(), root(), spec, false);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "ya existe " + taken);
  EXPECT_EQ(titles(root()), (std::vector<std::string>{"Ocupada", "Padre"}));
  // Asked of the table by title, so the page would be found under whatever parent it had been
  // written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM page WHERE title = 'Nunca'"), 0);
  // The refused spec's file and tag stay.
  EXPECT_TRUE(std::filesystem::exists(repo().attachments_dir / hex_sha("guardado")));
  EXPECT_EQ(repo_tag_list(repo()).size(), 1u);
}

// The source stands between two siblings, so a copy placed right after it can be told from one
// appended at the end. Icon, cover and blocks all name "a1", and each of these references has to
// follow the attachment to its new id.
TEST_F(PageTreeTest, DuplicateSitsRightAfterTheSourceWithNewAttachmentIds) {
  make_page("Antes");
  PageSpec spec;
  spec.title = "Plan";
  spec.created = 42;
  spec.icon = IconValue{IconValue::Kind::Att, "a1"};
  spec.cover = CoverValue{CoverValue::Kind::Att, "a1", 0.25, ""};
  spec.tags = {"Trabajo"};
  spec.reminder = 500;
  spec.reminder_done = true;
  spec.attachments = {attachment("a1", "imagen")};
  // Nesting checks that the renaming reaches the kids of a block. "otro" is not an attachment of
  // the page, so it has no new id and must stay as it is.
  BlockSpec list = block_spec_with_text("toggle", rich_text_from_str("grupo"));
  list.kids.push_back(att_block("image", "a1"));
  list.kids.push_back(att_block("file", "otro"));
  spec.blocks = {att_block("image", "a1"), list};
  std::string source = create(spec);
  make_page("Después");

  auto copy = repo_duplicate_page(repo(), source, false);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(titles(root()), (std::vector<std::string>{"Antes", "Plan", "Plan", "Después"}));
  // Source and copy share the title "Plan", so only the id proves that the copy is the second of
  // the two.
  EXPECT_EQ(children(root())[2], *copy);

  PageView v = view(*copy);
  EXPECT_EQ(v.created, (AuthorStamp{42, repo().user_id}));
  EXPECT_EQ(v.reminder, (ReminderValue{500, true}));
  EXPECT_EQ(tag_names(*copy), std::vector<std::string>{"Trabajo"});
  ASSERT_EQ(v.attachments.size(), 1u);
  // A reference into `v`, which therefore has to stay alive until the last comparison with it.
  const std::string& fresh = v.attachments.begin()->first;
  EXPECT_NE(fresh, "a1");
  // The id is new but the content is the same, so both records name one stored file.
  EXPECT_EQ(v.attachments.begin()->second.sha256, hex_sha("imagen"));
  EXPECT_EQ(v.icon, (IconValue{IconValue::Kind::Att, fresh}));
  ASSERT_TRUE(v.cover);
  EXPECT_EQ(v.cover->id, fresh);

  auto tree = repo_page_tree(repo(), *copy, false);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->blocks.size(), 2u);
  EXPECT_EQ(att_of(tree->blocks[0]), fresh);
  ASSERT_EQ(tree->blocks[1].kids.size(), 2u);
  EXPECT_EQ(att_of(tree->blocks[1].kids[0]), fresh);
  EXPECT_EQ(att_of(tree->blocks[1].kids[1]), "otro");
  // The source is untouched.
  EXPECT_EQ(view(source).attachments.begin()->first, "a1");
}

// One subpage of each kind hangs from the page, and "Viva" with its own child is all that gets
// copied. The trashed page, the template and the page under the Db parent are left behind.
TEST_F(PageTreeTest, DuplicateWithChildrenCopiesOnlyLiveSubpages) {
  std::string top = make_page("Arriba");
  std::string live = make_page("Viva", under(top));
  make_page("Nieta", under(live));
  std::string gone = make_page("Tirada", under(top));
  mark_trashed(gone, 10);
  // This page has no trash mark itself; it is left out because the copy does not go below its
  // trashed parent.
  make_page("Bajo tirada", under(gone));
  std::string tpl = make_page("Plantilla", under(top));
  set_meta(tpl, "template", JsonValue(true));
  make_page("Fila", ParentRef{ParentKind::Db, top});

  auto copy = repo_duplicate_page(repo(), top, true);
  ASSERT_TRUE(copy) << copy.error();
  // Counted with index_all_children, so a copied template or trashed page could not hide from the
  // check.
  EXPECT_EQ(index_all_children(repo().page_index, under(*copy)).size(), 1u);
  EXPECT_EQ(titles(under(*copy)), std::vector<std::string>{"Viva"});
  EXPECT_EQ(titles(under(children(under(*copy))[0])), std::vector<std::string>{"Nieta"});
  EXPECT_TRUE(index_all_children(repo().page_index, ParentRef{ParentKind::Db, *copy}).empty());

  auto flat = repo_duplicate_page(repo(), top, false);
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_TRUE(index_all_children(repo().page_index, under(*flat)).empty());
}

TEST_F(PageTreeTest, CopiesOfAttachmentsThatAreNotHereKeepTheirRecord) {
  std::string source = make_page("Remota");
  // Both pages use the id "r1", which later shows the difference between the two ways of copying:
  // a duplicate renews it, a page from a template keeps it.
  put_record(source, "r1", remote_record());
  std::string tpl_page = make_page("Base");
  put_record(tpl_page, "r1", remote_record());
  // Templates are registered in the space's own document: the entry "t1" points to the page that
  // holds the content, and creation looks it up by that entry's id, not by the page's.
  set_registers(DocTarget{repo().personal_space, repo().personal_space, "space", true},
                {{crdt_path2("tpl", "t1"),
                  json("{\"name\":\"Base\",\"k\":\"a0\",\"page\":\"" + tpl_page + "\"}")}});
  // Moves the clock away from the record's 11, so the copies must show the time at which they were
  // made.
  clock_.set(1'900'000'000'000);

  auto dup = repo_duplicate_page(repo(), source, false);
  ASSERT_TRUE(dup) << dup.error();
  auto made = repo_create_from_template(repo(), "t1", root(), std::nullopt);
  ASSERT_TRUE(made) << made.error();

  for (const std::string& page : {*dup, *made}) {
    SCOPED_TRACE(page);
    PageView v = view(page);
    ASSERT_EQ(v.attachments.size(), 1u);
    DocAttachment expected = remote_record();
    expected.created = 1'900'000'000'000;
    EXPECT_EQ(v.attachments.begin()->second, expected);
    // The index row of the copy points to the blob already uploaded, so the content can be reached
    // without its bytes having passed through here.
    EXPECT_EQ(text("SELECT blob_id FROM attachment WHERE page_id = ?1", page), "blob-7");
  }
  EXPECT_NE(view(*dup).attachments.begin()->first, "r1");
  EXPECT_EQ(view(*made).attachments.begin()->first, "r1");
  // Nothing was written for them: no empty content file.
  EXPECT_FALSE(std::filesystem::exists(repo().attachments_dir / hex_sha("")));
}

TEST_F(PageTreeTest, ReadingAttachmentsTakesTheLocalBytesAndKeepsTheRecordOfTheRest) {
  struct Case {
    const char* id;
    std::string sha256;
    std::optional<std::string> file;  // written under the content name
    bool directory = false;           // a folder under the content name
    std::optional<std::string> data;  // none: read as a record without bytes
  };
  // The ids ascend from a to e, so the result at position i belongs to the case at position i. The
  // last case has a sha256 that is no digest; it must come back as a record with that text
  // unchanged.
  const Case cases[] = {
      {"a-here", hex_sha("hola"), "hola", false, "hola"},
      {"b-empty-file", hex_sha(""), "", false, ""},
      {"c-missing", std::string(64, 'c'), std::nullopt, false, std::nullopt},
      {"d-folder", hex_sha("carpeta"), std::nullopt, true, std::nullopt},
      {"e-no-content-name", "../../etc/passwd", std::nullopt, false, std::nullopt},
  };
  std::map<std::string, DocAttachment, std::less<>> records;
  // Added last to first: the result follows the ids.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    // Nothing has been stored yet in this test, so the folder may not exist when the first file is
    // written.
    std::filesystem::create_directories(repo().attachments_dir);
    if (c->file) write_file(repo().attachments_dir / c->sha256, *c->file);
    if (c->directory) std::filesystem::create_directories(repo().attachments_dir / c->sha256);
    DocAttachment a = remote_record();
    a.name = std::string(c->id) + ".bin";
    a.sha256 = c->sha256;
    a.w = 3;
    records.emplace(c->id, std::move(a));
  }
  std::vector<PageSpecAttachment> got = collect_page_attachments_files(records, repo());
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(got[i].id, c.id);
    EXPECT_EQ(got[i].name, std::string(c.id) + ".bin");
    EXPECT_EQ(got[i].mime, "application/pdf");
    EXPECT_EQ(got[i].w, 3);
    EXPECT_EQ(got[i].h, std::nullopt);
    EXPECT_EQ(got[i].data, bytes(c.data.value_or("")));
    // Empty data alone says nothing: "b-empty-file" and "c-missing" both have it. The remote
    // record decides, set when there were no local bytes to read and unset when a file was read,
    // even an empty one.
    EXPECT_EQ(got[i].remote.has_value(), !c.data.has_value());
    if (got[i].remote) {
      EXPECT_EQ(got[i].remote->sha256, c.sha256);
    }
  }
}

// The messages carry the id that was asked for, the page's or the template's, so both the wording
// and the id are part of what callers see.
TEST_F(PageTreeTest, RefusalsNameWhatIsMissing) {
  auto dup = repo_duplicate_page(repo(), "nadie", false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "página nadie");
  EXPECT_FALSE(repo_page_tree(repo(), "nadie", true));

  auto made = repo_create_from_template(repo(), "sin-plantilla", root(), std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "plantilla sin-plantilla");
}

TEST_F(PageTreeTest, FromTemplateGoesLastOrAfterTheGivenPage) {
  std::string a = make_page("A");
  make_page("B");
  PageSpec spec;
  spec.title = "Modelo";
  spec.created = 7;
  spec.reminder = 70;
  spec.children.resize(1);
  spec.children[0].title = "Sub";
  // Saved at the root with the template mark, so it takes no place in the titles compared below.
  auto saved_page = repo_create_page_tree(repo(), root(), spec, true);
  ASSERT_TRUE(saved_page) << saved_page.error();
  set_registers(DocTarget{repo().personal_space, repo().personal_space, "space", true},
                {{crdt_path2("tpl", "t1"),
                  json("{\"name\":\"Modelo\",\"k\":\"a0\",\"page\":\"" + *saved_page + "\"}")}});

  auto last = repo_create_from_template(repo(), "t1", root(), std::nullopt);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(titles(root()), (std::vector<std::string>{"A", "B", "Modelo"}));
  // The last argument is the sibling to follow: with "A" the new page lands at position 1, before
  // "B"; without it the page went to the end.
  auto after_a = repo_create_from_template(repo(), "t1", root(), a);
  ASSERT_TRUE(after_a) << after_a.error();
  EXPECT_EQ(children(root())[1], *after_a);

  PageView v = view(*last);
  // The new page is an ordinary one: the mark is dropped and "Sub" is not brought along, while the
  // creation time and the reminder are kept.
  EXPECT_FALSE(v.is_template);
  EXPECT_EQ(v.created->at, 7);
  EXPECT_EQ(v.reminder, (ReminderValue{70, false}));
  EXPECT_TRUE(index_all_children(repo().page_index, under(*last)).empty());
}

TEST(SpecCopyTest, RenewsIdsPerSpecAndClearsIdsAndMarks) {
  PageSpec spec;
  spec.id = "p";
  spec.trashed = 5;
  // "x" appears twice, to fix what happens to blocks that name a repeated id.
  spec.attachments = {attachment("x", "1"), attachment("x", "2"), attachment("y", "3")};
  spec.blocks = {att_block("image", "x"), att_block("image", "y"),
                 block_spec_with_attr(block_spec_new("image"), "att", JsonValue(3))};
  spec.children.resize(1);
  spec.children[0].id = "c";
  spec.children[0].trashed = 6;
  spec.children[0].attachments = {attachment("x", "4")};
  spec.children[0].blocks = {att_block("image", "x"), att_block("image", "y")};

  // Copying takes two steps. This one clears page ids and trash marks down through the children;
  // attachment ids change only in the second call, which works on the copy in place.
  PageSpec copy = spec_for_copy(spec);
  EXPECT_FALSE(copy.id);
  EXPECT_FALSE(copy.trashed);
  EXPECT_FALSE(copy.children[0].id);
  EXPECT_FALSE(copy.children[0].trashed);
  EXPECT_EQ(copy.title, spec.title);

  // Each page of the tree gets a map of its own from old to new ids. For "x" the second attachment
  // overwrites the entry of the first, so blocks naming "x" point to atts[1]. The number 3 is not
  // text and is left alone.
  spec_renew_attachment_ids(copy);
  const auto& atts = copy.attachments;
  EXPECT_NE(atts[0].id, atts[1].id);
  // A repeated old id ends up with its last new id.
  EXPECT_EQ(att_of(copy.blocks[0]), atts[1].id);
  EXPECT_EQ(att_of(copy.blocks[1]), atts[2].id);
  EXPECT_EQ(att_of(copy.blocks[2]), "3");
  // The child's own map: its "y" is not one of its attachments.
  EXPECT_EQ(att_of(copy.children[0].blocks[0]), copy.children[0].attachments[0].id);
  EXPECT_EQ(att_of(copy.children[0].blocks[1]), "y");
}

// A page far deeper than a thread's stack could walk block by block: duplicating it, and
// writing its blocks back as a version restore does, must not recurse once per level.
constexpr size_t kDeepChain = 3'000;

using test::on_small_stack;

// Toggles nested `depth` deep, built from the bottom so that building needs no recursion.
BlockSpec toggle_chain(size_t depth) {
  BlockSpec bottom = block_spec_with_text("p", rich_text_from_str("fondo"));
  for (size_t i = 0; i < depth; ++i) {
    BlockSpec parent = block_spec_with_text("toggle", rich_text_from_str("nivel"));
    // Moved, not copied: copying would duplicate the whole chain below at every level.
    parent.kids.push_back(std::move(bottom));
    bottom = std::move(parent);
  }
  return bottom;
}

// Counts the steps down the first kids, so a block without kids has depth 0 and toggle_chain(3000)
// gives 3000. It loops because it runs on the small stack too.
size_t chain_depth(const BlockSpec& spec) {
  size_t depth = 0;
  for (const BlockSpec* at = &spec; !at->kids.empty(); at = &at->kids[0]) ++depth;
  return depth;
}

TEST_F(PageTreeTest, DeepPageDuplicatesAndRestoresOnASmallStack) {
  PageSpec spec;
  spec.title = "Hondo";
  spec.blocks.push_back(toggle_chain(kDeepChain));
  // Trees declared inside the lambda are also destroyed on the small stack, so freeing a deep
  // chain is covered as well as walking it. The spec itself is built and freed outside.
  on_small_stack([&] {
    std::string source = create(spec);
    // An assertion that fails here leaves only the lambda, which is enough to skip the steps that
    // need the page.
    ASSERT_FALSE(source.empty());

    auto copy = repo_duplicate_page(repo(), source, false);
    ASSERT_TRUE(copy) << copy.error();
    auto tree = repo_page_tree(repo(), *copy, false);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->blocks.size(), 1u);
    EXPECT_EQ(chain_depth(tree->blocks[0]), kDeepChain);

    // A restore reads the old state's view as specs and writes them into the page.
    PageView old = view(source);
    std::vector<BlockSpec> blocks = view_children_to_specs(old, old.roots);
    std::string target = make_page("Destino");
    add_blocks(target, std::move(blocks));
    auto restored = repo_page_tree(repo(), target, false);
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->blocks.size(), 1u);
    EXPECT_EQ(chain_depth(restored->blocks[0]), kDeepChain);
  });
}

}  // namespace
}  // namespace vell::testing
