// Import and export through the page's bridge in the real executable: files chosen in the
// (fake) portal's dialog go to `import_files`, and what the back end then answers is checked:
// the pages, their subpages and their stored attachments; then `export_all`, `page_markdown`
// and `paste_blocks`.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <span>

#include "desktop/tests/fake_portal.hpp"
#include "engine/testing/picture_writers.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string digest_hex(const EVP_MD* md, std::span<const uint8_t> bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    text += kHex[out[i] >> 4];
    text += kHex[out[i] & 15];
  }
  return text;
}

std::string base64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The entry names of a zip archive, in its order.
std::vector<std::string> zip_names(const fs::path& path) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    if (const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0))
      out.emplace_back(name);
  }
  zip_discard(za);
  return out;
}

class ImportE2e : public e2e::FrameFixture {
 protected:
  // Asks `pick_paths` from the page, as its dialogs do; the paths the portal answered.
  JsonValue pick(const std::string& req) {
    return app_.execute_async(R"JS(
      const [req, done] = arguments;
      window.vellApp.callCommand('pick_paths', { req })
        .then((v) => done(v ?? null), (e) => done({ error: String(e && (e.message || e)) }));
    )JS",
                              JsonArray{e2e::parse(req)});
  }

  // The pages under `parent` as the back end answers them, each with its attachments (name and
  // SHA-256, and whether the file is stored), its block types in order and its subpages.
  JsonValue tree(const std::string& parent_json) {
    return app_.execute_async(R"JS(
      const [parent, done] = arguments;
      (async () => {
        const a = window.vellApp;
        const walk = async (parent) => {
          const out = [];
          for (const p of await a.ac('children', { parent })) {
            const view = await a.ac('page_get', { id: p.id });
            const atts = Object.entries(view.atts ?? {}).map(([id, r]) =>
              [r.name, r.sha256, (view.localAtts ?? []).includes(id)]);
            const blocks = (view.roots ?? []).map((b) => view.blocks[b]?.t);
            out.push({ id: p.id, title: p.title, atts, blocks,
                       kids: await walk({ t: p.isDb ? 'db' : 'page', id: p.id }) });
          }
          return out;
        };
        done(await walk(parent));
      })().catch((e) => done({ error: String(e) }));
    )JS",
                              JsonArray{e2e::parse(parent_json)});
  }
};

TEST_F(ImportE2e, AZipAndAnEnexFileBecomePagesWithTheirSubpagesAndAttachments) {
  VELL_REQUIRE_SESSION_BUS();
  LAUNCH({}, {"VELL_FILE_DIALOG=portal"});
  wait_window();
  if (HasFatalFailure()) return;
  testing::FakePortal portal;
  ASSERT_TRUE(portal.owned());

  // A zip of exported pages: a page, its subpage in the folder of its name, and a picture.
  const std::vector<uint8_t> photo = testing::png_bytes(3, 2, {200, 40, 40, 255});
  const fs::path zip_path = root_ / "Viaje.zip";
  {
    int err = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    const std::string trip = "# Viaje\n\nVer [Roma](Viaje/Roma.md).\n\n![foto](Viaje/foto.png)\n";
    const std::string rome = "# Roma\n\nColiseo\n";
    ASSERT_GE(zip_file_add(za, "Viaje.md", zip_source_buffer(za, trip.data(), trip.size(), 0), 0),
              0);
    ASSERT_GE(
        zip_file_add(za, "Viaje/Roma.md", zip_source_buffer(za, rome.data(), rome.size(), 0), 0),
        0);
    ASSERT_GE(
        zip_file_add(za, "Viaje/foto.png", zip_source_buffer(za, photo.data(), photo.size(), 0), 0),
        0);
    ASSERT_EQ(zip_close(za), 0);
  }
  // An ENEX notebook: a note showing a picture by its MD5, and a to-do note.
  const std::vector<uint8_t> dish = testing::png_bytes(2, 2, {20, 160, 60, 255});
  const std::string dish_md5 = digest_hex(EVP_md5(), dish);
  const fs::path enex_path = root_ / "Cuaderno.enex";
  std::ofstream(enex_path)
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<en-export><note><title>Receta</title><content><![CDATA[<en-note><div>Arroz</div>"
         "<en-media type=\"image/png\" hash=\""
      << dish_md5 << "\"/></en-note>]]></content><resource><data encoding=\"base64\">"
      << base64(dish)
      << "</data><mime>image/png</mime><resource-attributes><file-name>plato.png</file-name>"
         "</resource-attributes></resource></note>"
         "<note><title>Lista</title><content><![CDATA[<en-note><div><en-todo checked=\"true\"/>"
         "pan</div></en-note>]]></content></note></en-export>";

  portal.set_chooser_answer({0, {testing::file_uri(zip_path), testing::file_uri(enex_path)}});
  JsonValue paths = pick(R"({"kind":"open","purpose":"attach","multiple":true,"title":"Import"})");
  // The picker answers in name order.
  ASSERT_EQ(json_to_vec(paths), json_to_vec(JsonValue(JsonArray{JsonValue(enex_path.string()),
                                                                JsonValue(zip_path.string())})));
  JsonObject args;
  args.insert("paths", paths);
  args.insert("parent", JsonValue());
  JsonValue report = ac("import_files", json_to_vec(JsonValue(std::move(args))));
  ASSERT_NE(report.get("pages"), nullptr) << json_to_vec(report);
  EXPECT_EQ(e2e::field(report, "databases"), "0");
  EXPECT_EQ(e2e::field(report, "attachments"), "2");
  EXPECT_EQ(e2e::field(report, "skipped"), "[]");
  EXPECT_EQ(e2e::field(report, "warnings"), "[]");
  ASSERT_EQ(report.get("pages")->as_array()->size(), 2u) << json_to_vec(report);

  JsonValue pages =
      app_.execute(R"(return { t: 'space', id: window.vellApp.personalSpace().id };)");
  JsonValue got = tree(json_to_vec(pages));
  const JsonArray* top = got.as_array();
  ASSERT_NE(top, nullptr) << json_to_vec(got);
  ASSERT_EQ(top->size(), 2u) << json_to_vec(got);
  // The report lists the top pages in the order the paths were given.
  EXPECT_EQ(e2e::field((*top)[0], "id"), json_to_vec((*report.get("pages")->as_array())[0]));
  EXPECT_EQ(e2e::field((*top)[1], "id"), json_to_vec((*report.get("pages")->as_array())[1]));

  const JsonValue& trip = (*top)[1];
  EXPECT_EQ(e2e::field(trip, "title"), R"("Viaje")");
  EXPECT_EQ(e2e::field(trip, "atts"),
            R"([["foto.png",")" + digest_hex(EVP_sha256(), photo) + R"(",true]])");
  EXPECT_EQ(e2e::field(trip, "blocks"), R"(["p","image"])");
  const JsonArray* trip_kids = trip.get("kids")->as_array();
  ASSERT_EQ(trip_kids->size(), 1u);
  EXPECT_EQ(e2e::field((*trip_kids)[0], "title"), R"("Roma")");
  EXPECT_EQ(e2e::field((*trip_kids)[0], "kids"), "[]");
  const std::string rome_id((*trip_kids)[0].get("id")->str_or(""));

  const JsonValue& book = (*top)[0];
  EXPECT_EQ(e2e::field(book, "title"), R"("Cuaderno")");
  const JsonArray* notes = book.get("kids")->as_array();
  ASSERT_EQ(notes->size(), 2u) << json_to_vec(book);
  EXPECT_EQ(e2e::field((*notes)[0], "title"), R"("Receta")");
  EXPECT_EQ(e2e::field((*notes)[0], "atts"),
            R"([["plato.png",")" + digest_hex(EVP_sha256(), dish) + R"(",true]])");
  EXPECT_EQ(e2e::field((*notes)[0], "blocks"), R"(["p","image"])");
  EXPECT_EQ(e2e::field((*notes)[1], "title"), R"("Lista")");
  EXPECT_EQ(e2e::field((*notes)[1], "blocks"), R"(["todo"])");

  // The link of "Viaje" points at its imported subpage.
  JsonValue md = ac("page_markdown", R"({"id":)" + e2e::field(trip, "id") + "}");
  ASSERT_TRUE(md.is_string()) << json_to_vec(md);
  EXPECT_NE(std::string(md.str_or("")).find("[Roma]("), std::string::npos) << md.str_or("");
  JsonValue rome_md = ac("page_markdown", R"({"id":")" + rome_id + R"("})");
  EXPECT_NE(std::string(rome_md.str_or("")).find("Coliseo"), std::string::npos)
      << json_to_vec(rome_md);
  JsonValue trip_view = ac("page_get", R"({"id":)" + e2e::field(trip, "id") + "}");
  EXPECT_NE(json_to_vec(trip_view).find("page:" + rome_id), std::string::npos);

  // Everything goes out again as one archive to a path the save dialog answered.
  const fs::path out = root_ / "todo.zip";
  portal.set_chooser_answer({0, {testing::file_uri(out)}});
  JsonValue dest = pick(R"({"kind":"save","purpose":"export","title":"Export","name":"todo.zip"})");
  ASSERT_EQ(json_to_vec(dest), json_to_vec(JsonValue(JsonArray{JsonValue(out.string())})));
  JsonValue counts = ac("export_all", R"({"dest":)" + json_to_vec(JsonValue(out.string())) + "}");
  EXPECT_EQ(e2e::field(counts, "pages"), "5") << json_to_vec(counts);
  EXPECT_EQ(e2e::field(counts, "attachments"), "2") << json_to_vec(counts);
  std::vector<std::string> names = zip_names(out);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Cuaderno.md", "Cuaderno/Lista.md",
                                             "Cuaderno/Receta.md", "Cuaderno/Receta/plato.png",
                                             "Viaje.md", "Viaje/Roma.md", "Viaje/foto.png"}));
  // A path no dialog answered is refused.
  JsonValue refused = ac(
      "export_all", R"({"dest":)" + json_to_vec(JsonValue((root_ / "other.zip").string())) + "}");
  EXPECT_NE(e2e::field(refused, "error").find("not chosen in a file dialog"), std::string::npos)
      << json_to_vec(refused);
  EXPECT_FALSE(fs::exists(root_ / "other.zip"));

  // Pasted HTML becomes blocks; blank HTML falls back to the Markdown text.
  JsonValue pasted = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const a = window.vellApp;
    Promise.all([a.callCommand('paste_blocks', { html: '<h2>Menú</h2><ul><li>sopa</li></ul>', text: 'x' }),
                 a.callCommand('paste_blocks', { html: ' \n', text: '# Hola' })])
      .then((v) => done(v.map((blocks) => blocks.map((b) => b.t + ':' +
                                                     (b.text ?? []).map((s) => s.t).join('')))),
            (e) => done({ error: String(e) }));
  )JS");
  EXPECT_EQ(json_to_vec(pasted), R"([["h2:Menú","ul:sopa"],["h1:Hola"]])");

  // The imported note as the user sees it: its text and its picture, shown from its stored file.
  const std::string note_id(std::string((*notes)[0].get("id")->str_or("")));
  app_.execute("window.vellApp.openPage(arguments[0]);", JsonArray{JsonValue(note_id)});
  ASSERT_EQ(wait_screen(page_screen(note_id)), page_screen(note_id));
  EXPECT_EQ(app_.wait_for(R"JS(
    (() => { const img = document.querySelector('.page .blocks img');
             return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : null; })()
  )JS"),
            "2");
  EXPECT_NE(app_.wait_for(
                "document.querySelector('.page .blocks')?.textContent.includes('Arroz') ?? null"),
            "null");
  snap("import-enex-note.png");
}

}  // namespace
}  // namespace vell
