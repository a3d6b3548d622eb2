/*
 * Calls the import, export and paste commands by name with JSON arguments, against a temporary
 * workspace. Calls go through io(), which finds the spec, decodes the arguments, runs the bound
 * handler and flattens a failure to text. A file path is refused until remember_picked_path has
 * recorded it, so a test records the path before the call that should get through. That record
 * lives outside the fixture and is cleared after each test.
 */
#include "desktop/commands/cmd_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/shell/picked_paths.hpp"
#include "desktop/tests/page_cmds_fixture.hpp"

namespace vell::testing {
namespace {

namespace fs = std::filesystem;

// Built on first use and kept for the whole run, so the binding reference that io() takes from it
// stays valid during the call.
const CommandRegistry& io_registry() {
  static const CommandRegistry registry = [] {
    CommandRegistry r;
    register_io_commands(r);
    return r;
  }();
  return registry;
}

class CmdImportTest : public PageCmdTest {
 protected:
  // A path left recorded here would let a later test pass the dialog check without having recorded
  // anything itself.
  void TearDown() override { clear_picked_paths(); }

  // Three stages share one error channel: an unknown name, arguments that do not decode, and the
  // handler's own refusal. A test that expects a refusal should therefore compare the text, since
  // the failure alone does not tell which stage gave it.
  std::expected<JsonValue, std::string> io(std::string_view name, const JsonValue& args) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return std::unexpected("no such command");
    auto decoded = CommandArgs::decode(*spec, args);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const CommandRegistry::Binding& binding = io_registry().binding(*spec);
    CommandResult result;
    // The account handler wins when it is set, and only that call carries the repository, as a
    // pointer to an object the fixture keeps.
    if (binding.account) {
      AccountCall call;
      call.spec = spec;
      call.args = std::move(*decoded);
      call.repo_ptr = &repo();
      result = binding.account(call);
    } else {
      CommandCall call;
      call.spec = spec;
      call.args = std::move(*decoded);
      result = binding.plain(call);
    }
    if (!result) {
      // A string error comes back without JSON quotes, so tests compare it with plain text; an
      // error of another shape is serialized instead.
      const std::string* text = result.error().value.as_string();
      return std::unexpected(text ? *text : json_to_vec(result.error().value));
    }
    return std::move(*result);
  }

  // Adds the account to the members given. The paste test builds its object by hand because it
  // passes no account.
  JsonValue args(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    JsonObject o;
    json_map_insert(o, "account", JsonValue(std::string(kAccount)));
    for (const auto& [k, v] : members) json_map_insert(o, k, v);
    return JsonValue(std::move(o));
  }

  static JsonValue strings(std::initializer_list<std::string> items) {
    JsonArray a;
    for (const std::string& s : items) a.push_back(JsonValue(s));
    return JsonValue(std::move(a));
  }
};

TEST_F(CmdImportTest, ImportOnlyWhatADialogAnswered) {
  fs::path in = dir_.path() / "in";
  fs::create_directories(in);
  std::ofstream(in / "a.md") << "# A\n\ntext";
  std::ofstream(in / "b.md") << "# B";
  // Only a.md is recorded. b.md exists but was not picked, and none.md is neither picked nor on
  // disk, which gives one page and two skipped entries.
  remember_picked_path(in / "a.md");
  auto report = io("import_files", args({{"paths", strings({(in / "a.md").string(),
                                                            (in / "b.md").string(),
                                                            (in / "none.md").string()})},
                                         {"parent", JsonValue()}}));
  // Refused paths do not fail the import: they are listed in the report, and the picked file is
  // still read.
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(key_list(*report), "pages,databases,attachments,skipped,warnings");
  EXPECT_EQ(report->get("pages")->as_array()->size(), 1u);
  const JsonArray& skipped = *report->get("skipped")->as_array();
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].str_or(""), (in / "b.md").string() + ": not chosen in a file dialog");

  // No parent is passed here, where the call above passes null; both are accepted. An empty path
  // list gives a full report of zeros, not an error.
  auto empty = io("import_files", args({{"paths", strings({})}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(json_to_vec(*empty),
            R"({"pages":[],"databases":0,"attachments":0,"skipped":[],"warnings":[]})");
}

TEST_F(CmdImportTest, ExportsAndMarkdown) {
  std::string page = make_page("Plan");
  make_page("Child", ParentRef{ParentKind::Page, page});
  fs::path zip = dir_.path() / "Out.ZIP";
  fs::path md = dir_.path() / "plan.md";
  auto refused = io("export_page", args({{"id", JsonValue(page)},
                                         {"dest", JsonValue(zip.string())},
                                         {"withChildren", JsonValue(false)}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), zip.string() + ": not chosen in a file dialog");
  // The refusal has to come before the destination is opened, or an empty file would be left
  // behind.
  EXPECT_FALSE(fs::exists(zip));

  remember_picked_path(zip);
  remember_picked_path(md);
  // This call and the next differ only in dest. For the archive only its existence is checked, for
  // the Markdown file its first lines.
  ASSERT_TRUE(io("export_page", args({{"id", JsonValue(page)},
                                      {"dest", JsonValue(zip.string())},
                                      {"withChildren", JsonValue(false)}})));
  EXPECT_TRUE(fs::exists(zip));
  ASSERT_TRUE(io("export_page", args({{"id", JsonValue(page)},
                                      {"dest", JsonValue(md.string())},
                                      {"withChildren", JsonValue(false)}})));
  std::ifstream in(md);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("---\ntitle: \"Plan\"\n")) << text;

  fs::path all = dir_.path() / "all.zip";
  remember_picked_path(all);
  auto counts = io("export_all", args({{"dest", JsonValue(all.string())}}));
  ASSERT_TRUE(counts) << counts.error();
  // Both Plan and its child are counted, although only the child has a parent page.
  EXPECT_EQ(json_to_vec(*counts), R"({"pages":2,"attachments":0})");

  auto mdtext = io("page_markdown", args({{"id", JsonValue(page)}}));
  ASSERT_TRUE(mdtext);
  EXPECT_TRUE(mdtext->str_or("").starts_with("---\ntitle: \"Plan\"\n"));
  auto missing = io("page_markdown", args({{"id", JsonValue(std::string("nope"))}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "page not found");
  // Looks in the full command table, not in io_registry(), so it catches a command that is
  // registered for these tests but not there.
  EXPECT_TRUE(all_command_bodies().bound("export_db_csv"));
}

TEST_F(CmdImportTest, CsvImportAndExportThroughTheCommands) {
  fs::path in = dir_.path() / "in";
  fs::create_directories(in);
  // Binary mode keeps the line ends as single \n bytes on Windows too, so the importer reads
  // exactly this text.
  std::ofstream(in / "Tasks.csv", std::ios::binary) << "Task,Hours\n=cmd,2\nWrite,3.5\n";
  remember_picked_path(in / "Tasks.csv");
  auto report = io("import_files", args({{"paths", strings({(in / "Tasks.csv").string()})}}));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->get("databases")->as_i64().value_or(-1), 1);
  ASSERT_EQ(report->get("pages")->as_array()->size(), 1u);
  const std::string db((*report->get("pages")->as_array())[0].str_or(""));

  fs::path out = dir_.path() / "out.csv";
  auto refused = io("export_db_csv", args({{"db", JsonValue(db)}, {"dest", JsonValue(out.string())}}));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(out));
  remember_picked_path(out);
  ASSERT_TRUE(io("export_db_csv", args({{"db", JsonValue(db)}, {"dest", JsonValue(out.string())}})));
  std::ifstream f(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The export starts with the UTF-8 byte order mark, ends its lines with CRLF and puts an
  // apostrophe before =cmd, which a spreadsheet would otherwise take for a formula. The \xBF
  // escape stops at the T because T is no hex digit; a header starting with A to F would be
  // swallowed by it.
  EXPECT_EQ(bytes, "\xEF\xBB\xBFTask,Hours\r\n'=cmd,2\r\nWrite,3.5\r\n");

  // The path is recorded but its folders do not exist, so the dialog check passes and the write
  // fails. That error is the bare path, without the refusal's suffix.
  fs::path nowhere = dir_.path() / "no" / "such" / "x.csv";
  remember_picked_path(nowhere);
  auto failed = io("export_db_csv", args({{"db", JsonValue(db)}, {"dest", JsonValue(nowhere.string())}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), nowhere.string());
  fs::path other = dir_.path() / "other.csv";
  // Recorded so that the unknown database id, not the path, is what makes the call fail.
  remember_picked_path(other);
  auto unknown = io("export_db_csv", args({{"db", JsonValue(std::string("nope"))}, {"dest", JsonValue(other.string())}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "base de datos nope");
}

TEST_F(CmdImportTest, PasteFallsBackToText) {
  JsonObject o;
  // HTML of nothing but white space counts as no HTML, so the text is used and read as Markdown:
  // "# Heading" becomes an h1 block.
  json_map_insert(o, "html", JsonValue(std::string(" \n")));
  json_map_insert(o, "text", JsonValue(std::string("# Heading")));
  auto blocks = io("paste_blocks", JsonValue(o));
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->as_array()->size(), 1u);
  EXPECT_EQ((*blocks->as_array())[0].get("t")->str_or(""), "h1");
  JsonObject h;
  json_map_insert(h, "html", JsonValue(std::string("<p>a</p><p>b</p>")));
  // With real HTML the text is left aside: two paragraphs give two blocks.
  json_map_insert(h, "text", JsonValue(std::string("ignored")));
  auto from_html = io("paste_blocks", JsonValue(h));
  ASSERT_TRUE(from_html);
  EXPECT_EQ(from_html->as_array()->size(), 2u);
}

}  // namespace
}  // namespace vell::testing
