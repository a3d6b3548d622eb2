// Attachments in the real executable: a picture shown at the size its header gives and opened
// in the image viewer, an audio file that plays and seeks, and an HTML file whose script never runs
// anywhere in the window. The files are made by the test and stored through `add_attachment`, as a
// page stores a picked file's bytes.
//
// Needs a display, a session bus (run under `xvfb-run -a dbus-run-session --`), WebKitWebDriver
// and an executable built with the automation hook (-DVELL_AUTOMATION=ON).
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "engine/testing/picture_writers.hpp"
#include "tests/e2e/frame_fixture.hpp"

namespace vell {
namespace {

using namespace std::chrono_literals;
using e2e::field;
using e2e::parse;

// Three seconds of a 440 Hz tone, 8 kHz 16-bit mono PCM in a RIFF/WAVE file.
std::vector<uint8_t> tone_wav() {
  const uint32_t rate = 8000, samples = rate * 3;
  std::vector<uint8_t> b;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
  };
  tag("RIFF");
  put(36 + samples * 2, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
  tag("data");
  put(samples * 2, 4);
  for (uint32_t i = 0; i < samples; ++i) {
    const double v = std::sin(2 * 3.14159265358979 * 440 * i / rate) * 8000;
    put(static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
  }
  return b;
}

std::string byte_list(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// A page that tells the window when any of its script runs: it writes into the top window, the
// opener and local storage, and posts a message, each of which the test looks for.
constexpr std::string_view kHostileHtml =
    "<!doctype html><title>x</title><script>"
    "try { top.document.title = 'ATTACHMENT RAN'; } catch (e) {}"
    "try { top.postMessage('attachment-ran', '*'); } catch (e) {}"
    "try { localStorage.setItem('attachment-ran', '1'); } catch (e) {}"
    "try { parent.window.__attachmentRan = true; } catch (e) {}"
    "</script><p>hello</p>";

class MediaE2e : public e2e::FrameFixture {
 protected:
  // Makes a personal page, stores the files as its attachments, puts one block per file
  // (image, audio or file by type, as the editor does) and opens it; the page id and the
  // attachment ids in order.
  std::pair<std::string, std::vector<std::string>> page_with(
      const std::vector<std::tuple<std::string, std::string, std::vector<uint8_t>>>& files) {
    JsonArray list;
    for (const auto& [name, mime, bytes] : files) {
      JsonObject f;
      f.insert("name", JsonValue(name));
      f.insert("mime", JsonValue(mime));
      f.insert("data", JsonValue(byte_list(bytes)));
      list.push_back(JsonValue(std::move(f)));
    }
    JsonValue made = app_.execute_async(R"JS(
      const [files, done] = arguments;
      const v = window.vellApp;
      (async () => {
        const space = v.app.spaces.find((s) => s.kind === 'personal');
        const id = await v.ac('create_page', { parent: { t: 'space', id: space.id }, title: 'Media',
                                               after: null, icon: null, blocks: [] });
        const atts = [];
        for (const f of files) {
          const att = await v.ac('add_attachment', { page: id, path: null, data: JSON.parse(f.data),
                                                     name: f.name, mime: f.mime });
          atts.push(att);
        }
        const specs = atts.map((a) => ({ t: a.mime.startsWith('image/') ? 'image'
                                             : a.mime.startsWith('audio/') ? 'audio' : 'file',
                                         a: { att: a.id } }));
        await v.ac('page_edit', { id, ops: [{ op: 'new', specs, parent: null, after: null }] });
        v.openPage(id);
        return { id, atts: atts.map((a) => a.id), sizes: atts.map((a) => [a.w, a.h]) };
      })().then(done, (e) => done({ error: String(e?.message ?? e) }));
    )JS",
                                        JsonArray{JsonValue(std::move(list))});
    EXPECT_EQ(made.get("error"), nullptr) << json_to_vec(made);
    std::pair<std::string, std::vector<std::string>> out;
    if (const JsonValue* id = made.get("id")) out.first = std::string(id->str_or(""));
    if (const JsonValue* atts = made.get("atts"); atts && atts->as_array()) {
      for (const JsonValue& a : *atts->as_array()) out.second.emplace_back(a.str_or(""));
    }
    EXPECT_EQ(
        app_.wait_for("document.querySelector('.ptitle') && window.vellApp.app.route.id === '" +
                      out.first + "'"),
        "true");
    return out;
  }
};

TEST_F(MediaE2e, APictureShowsAtItsSizeAndOpensInTheViewer) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const auto wide = testing::png_bytes(
      321, 123, {30, 120, 200, 255},
      {.color = testing::PngColor::Rgb, .depth = 8, .marked = true, .orientation = std::nullopt});
  const auto tall = testing::jpeg_bytes(90, 160, {200, 80, 20, 255});
  auto [page, atts] =
      page_with({{"wide.png", "image/png", wide}, {"tall.jpg", "image/jpeg", tall}});
  ASSERT_EQ(atts.size(), 2u);

  // Both pictures load from att and decode at the size their header gives.
  std::string sizes = app_.wait_for(R"JS(
    (() => { const imgs = [...document.querySelectorAll('figure.img img')];
             return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0)
               ? imgs.map((i) => [i.naturalWidth, i.naturalHeight]) : null; })()
  )JS");
  EXPECT_EQ(sizes, "[[321,123],[90,160]]");
  snap("media-images.png");

  // A double click (real pointer actions) opens the viewer on that picture; the next button
  // steps to the second, the keyboard zooms.
  ASSERT_TRUE(app_.click("figure.img img"));
  // A loaded machine can space the two clicks wider than the desktop's double-click time, and
  // then they are two single clicks: the user would double click again, and so does the test.
  for (int tries = 0; tries < 3; ++tries) {
    ASSERT_TRUE(app_.click_element(app_.find("figure.img img"), 2));
    if (app_.wait_for("window.vellApp.app.dialog?.k === 'viewer' || null", 5s) == "true") break;
  }
  // The viewer steps through the page's pictures in its block map's order; it opens on the
  // one clicked, at that one's place in the list.
  std::string shown = app_.wait_for(R"JS(
    (() => { const d = window.vellApp.app.dialog;
             const i = document.querySelector('[data-testid="dialog-viewer"] img');
             return d && i && i.complete && i.naturalWidth > 0
               ? [i.naturalWidth, document.querySelector('[data-testid="dialog-viewer"] .pos').textContent,
                  (d.list.indexOf(d.att) + 1) + ' / ' + d.list.length]
               : null; })()
  )JS");
  JsonValue first = parse(shown);
  ASSERT_TRUE(first.is_array()) << shown;
  EXPECT_EQ(json_to_vec((*first.as_array())[0]), "321");
  EXPECT_EQ(json_to_vec((*first.as_array())[1]), json_to_vec((*first.as_array())[2]));
  // At 100 % the picture has its own size, in the middle of the window above the bar, over a
  // page gone dark (a light veil left the page's own copy of it showing right behind it).
  JsonValue placed = app_.execute(R"JS(
    const r = document.querySelector('[data-testid="dialog-viewer"] img').getBoundingClientRect();
    const bar = document.querySelector('[data-testid="dialog-viewer"] .bar').getBoundingClientRect();
    const scrim = getComputedStyle(document.querySelector('.dlayer .scrim')).backgroundColor;
    return [Math.round(r.width), Math.abs(r.left + r.width / 2 - innerWidth / 2) <= 1,
            Math.abs(r.top + r.height / 2 - (24 + bar.top - 12) / 2) <= 1, scrim];
  )JS");
  EXPECT_EQ(json_to_vec(placed), R"j([321,true,true,"rgba(0, 0, 0, 0.85)"])j");
  snap("media-viewer-first.png");
  // The arrow key steps to the other picture, whichever side of it it is.
  const bool at_end = json_to_vec((*first.as_array())[1]) == R"("2 / 2")";
  ASSERT_TRUE(app_.press({at_end ? e2e::keys::kArrowLeft : e2e::keys::kArrowRight}));
  shown = app_.wait_for(R"JS(
    (() => { const i = document.querySelector('[data-testid="dialog-viewer"] img');
             return i && i.complete && i.naturalWidth === 90 ? i.naturalWidth : null; })()
  )JS");
  EXPECT_EQ(shown, "90");
  ASSERT_TRUE(app_.press({"+"}));
  EXPECT_EQ(app_.wait_for(R"JS(
    (() => { const t = document.querySelector('[data-testid="dialog-viewer"] .pct')?.textContent;
             return t === '125%' ? t : null; })()
  )JS",
                          5s),
            R"("125%")");
  snap("media-viewer-second.png");
  EXPECT_TRUE(ui_errors().empty());
}

// A picture never resized shows at its own size: a 2×2 one stays two pixels wide in the middle of
// the column, one wider than the column is shrunk to the column's width.
TEST_F(MediaE2e, APictureKeepsItsOwnSizeUpToTheColumnsWidth) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const testing::PngOptions rgb{
      .color = testing::PngColor::Rgb, .depth = 8, .marked = false, .orientation = std::nullopt};
  const auto tiny = testing::png_bytes(2, 2, {200, 30, 30, 255}, rgb);
  const auto wide = testing::png_bytes(1500, 40, {30, 120, 200, 255}, rgb);
  auto [page, atts] = page_with({{"tiny.png", "image/png", tiny}, {"wide.png", "image/png", wide}});
  ASSERT_EQ(atts.size(), 2u);
  std::string shown = app_.wait_for(R"JS(
    (() => { const imgs = [...document.querySelectorAll('figure.img img')];
             if (imgs.length !== 2 || !imgs.every((i) => i.complete && i.naturalWidth > 0)) return null;
             const col = imgs[0].closest('figure').parentElement.getBoundingClientRect();
             return imgs.map((i) => { const r = i.getBoundingClientRect();
               return [Math.round(r.width), Math.round(r.height),
                       Math.abs(r.left + r.width / 2 - (col.left + col.width / 2)) <= 1,
                       Math.round(r.width) === Math.round(col.width)]; }); })()
  )JS");
  JsonValue sizes = parse(shown);
  ASSERT_TRUE(sizes.is_array() && sizes.as_array()->size() == 2) << shown;
  EXPECT_EQ(json_to_vec((*sizes.as_array())[0]), "[2,2,true,false]") << shown;
  // The wide one fills the column, its height in proportion.
  const JsonArray& w = *(*sizes.as_array())[1].as_array();
  EXPECT_EQ(json_to_vec(w[3]), "true") << shown;
  const double width = static_cast<double>(w[0].as_i64().value_or(0));
  EXPECT_NEAR(static_cast<double>(w[1].as_i64().value_or(0)), width * 40 / 1500, 1.0) << shown;
  // The pointer over each picture shows its two tools whole, over the wide one only some twenty
  // pixels high and over the 2×2 one too: each button is what the window has at its middle and
  // at its corners.
  for (int i : {1, 0}) {
    // Zero clicks: the pointer rests over the picture.
    ASSERT_TRUE(app_.click_element(
        app_.find(".blocks > .blk:nth-child(" + std::to_string(i + 1) + ") figure.img img"), 0));
    const std::string tools =
        app_.wait_for(R"JS(
      (() => { const f = document.querySelectorAll('.blocks > .blk')[)JS" +
                          std::to_string(i) + R"JS(]?.querySelector('figure.img');
               const t = f?.querySelector('.tools');
               if (!t || getComputedStyle(t).opacity !== '1') return null;
               return [...t.querySelectorAll('button')].map((b) => {
                 const r = b.getBoundingClientRect();
                 const at = (x, y) => b.contains(document.elementFromPoint(x, y));
                 return [Math.round(r.width) >= 20 && Math.round(r.height) >= 20,
                         at(r.left + r.width / 2, r.top + r.height / 2), at(r.left + 2, r.top + 2),
                         at(r.right - 2, r.bottom - 2)].every(Boolean); }); })()
    )JS",
                      5s);
    EXPECT_EQ(tools, "[true,true]") << "picture " << i;
  }
  snap("media-small-picture-tools.png");
  // The first tool of the tiny picture opens it in the viewer.
  ASSERT_TRUE(app_.click(".blocks > .blk:nth-child(1) figure.img .tools button"));
  EXPECT_EQ(app_.wait_for("window.vellApp.app.dialog?.k === 'viewer' && "
                          "window.vellApp.app.dialog.att === '" +
                              atts[0] + "' || null",
                          5s),
            "true");
}

// A page whose icon is a picture (an icon stored as an attachment, as other devices and imports
// set it) shows that picture in the icon button; locking the page disables the button.
TEST_F(MediaE2e, APagesPictureIconShowsInItsIconButton) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const auto icon = testing::png_bytes(
      40, 40, {40, 160, 90, 255},
      {.color = testing::PngColor::Rgb, .depth = 8, .marked = false, .orientation = std::nullopt});
  JsonValue made = app_.execute_async(R"JS(
    const [data, done] = arguments;
    const v = window.vellApp;
    (async () => {
      const space = v.app.spaces.find((s) => s.kind === 'personal');
      const id = await v.ac('create_page', { parent: { t: 'space', id: space.id }, title: 'Iconic',
                                             after: null, icon: null,
                                             blocks: [{ t: 'h1', text: [{ t: 'Heading' }] }] });
      const att = await v.ac('add_attachment', { page: id, path: null, data: JSON.parse(data),
                                                 name: 'icon.png', mime: 'image/png' });
      await v.ac('page_edit', { id, ops: [{ op: 'meta', f: 'icon', v: { att: att.id } }] });
      v.openPage(id);
      return { id, att: att.id };
    })().then(done, (e) => done({ error: String(e?.message ?? e) }));
  )JS",
                                      JsonArray{JsonValue(byte_list(icon))});
  ASSERT_EQ(made.get("error"), nullptr) << json_to_vec(made);
  const std::string att(made.get("att")->str_or(""));
  std::string shown = app_.wait_for(
      "(() => { const i = document.querySelector('button.page-icon img');"
      "  if (!i || !i.complete || !i.naturalWidth) return null;"
      "  const r = i.getBoundingClientRect();"
      "  return [i.naturalWidth, Math.round(r.width), Math.round(r.height),"
      "          i.closest('button').disabled, decodeURIComponent(i.src).endsWith('/" +
          att + "')]; })()",
      60s);
  EXPECT_EQ(shown, "[40,72,72,false,true]");
  snap("media-page-icon.png");
  // Locked: the picture stays, the button no longer opens the picker.
  JsonValue locked = app_.execute_async(R"JS(
    const [id, done] = arguments;
    window.vellApp.ac('page_edit', { id, ops: [{ op: 'meta', f: 'locked', v: true }] })
      .then(() => done(true), (e) => done(String(e?.message ?? e)));
  )JS",
                                        JsonArray{JsonValue(made.get("id")->str_or(""))});
  ASSERT_EQ(json_to_vec(locked), "true");
  // Opened again (the edit was made behind the open page's back).
  app_.execute("window.vellApp.go({ k: 'home' });");
  ASSERT_EQ(app_.wait_for("window.vellApp.app.route.k === 'home'"), "true");
  app_.execute("window.vellApp.openPage(arguments[0]);",
               JsonArray{JsonValue(made.get("id")->str_or(""))});
  EXPECT_EQ(app_.wait_for("document.querySelector('button.page-icon')?.disabled === true && "
                          "!!document.querySelector('button.page-icon img')",
                          30s),
            "true");
}

// The web view's player refuses att addresses (WebKitGTK's media player takes http(s), blob and
// a few schemes of its own, and GStreamer has no source for att), so the player is handed the
// file's bytes as a blob; att still answers ranged reads as the page asks for them. Without a
// sound server GStreamer plays into a fake sink, which is enough to load and seek.
TEST_F(MediaE2e, AnAudioFileLoadsAndSeeks) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const auto wav = tone_wav();
  auto [page, atts] = page_with({{"tone.wav", "audio/wav", wav}});
  ASSERT_EQ(atts.size(), 1u);

  // The player reads the length from the file; a seek lands where it was asked.
  std::string duration = app_.wait_for(R"JS(
    (() => { const a = document.querySelector('.voice audio');
             if (a?.error) return { error: a.error.code };
             return a && a.readyState >= 1 && Number.isFinite(a.duration)
               ? [a.src.split(':')[0], Math.round(a.duration * 10) / 10] : null; })()
  )JS");
  EXPECT_EQ(duration, R"(["blob",3])");
  ASSERT_EQ(app_.wait_for("document.querySelector('.voice .vplay')?.disabled === false", 5s),
            "true");
  JsonValue seeked = app_.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const a = document.querySelector('.voice audio');
    a.addEventListener('seeked', () => done({ t: Math.round(a.currentTime * 10) / 10 }), { once: true });
    a.currentTime = 2;
    setTimeout(() => done({ timeout: a.currentTime }), 20000);
  )JS");
  EXPECT_EQ(field(seeked, "t"), "2") << json_to_vec(seeked);
  // A real click in the middle of the waveform seeks to the middle of the recording.
  ASSERT_TRUE(app_.click(".voice .wave"));
  EXPECT_EQ(app_.wait_for(R"JS(
    (() => { const a = document.querySelector('.voice audio');
             return a && !a.seeking && Math.round(a.currentTime * 10) / 10 === 1.5 ? 1.5 : null; })()
  )JS",
                          10s),
            "1.5");
  snap("media-audio.png");

  // The att scheme answers a ranged read of a later part: 206 with that span.
  JsonValue ranged = app_.execute_async(R"JS(
    const [page, att, done] = arguments;
    const url = window.vellApp.attSrc(page, att);
    fetch(url, { headers: { Range: 'bytes=32044-' } })
      .then(async (r) => { const b = new Uint8Array(await r.arrayBuffer());
                           done({ status: r.status, len: b.length, head: [...b.slice(0, 4)] }); },
            (e) => done({ error: String(e) }));
  )JS",
                                        JsonArray{JsonValue(page), JsonValue(atts[0])});
  EXPECT_EQ(field(ranged, "status"), "206") << json_to_vec(ranged);
  EXPECT_EQ(field(ranged, "len"), "16000");
  // Its bytes are the file's from there on (its headers, Content-Range among them, are not
  // exposed to the page across origins; the scheme's own tests check them).
  EXPECT_EQ(field(ranged, "head"),
            "[" + std::to_string(wav[32044]) + "," + std::to_string(wav[32045]) + "," +
                std::to_string(wav[32046]) + "," + std::to_string(wav[32047]) + "]");
}

// The window may not frame anything (its policy's frame-src is 'none'), so an HTML attachment
// is a file card, opened in the desktop's own application; and every other way of showing it
// in the window leaves its script unrun.
TEST_F(MediaE2e, AnHtmlAttachmentsScriptNeverRuns) {
  LAUNCH();
  wait_window();
  if (HasFatalFailure()) return;
  const std::vector<uint8_t> html(kHostileHtml.begin(), kHostileHtml.end());
  auto [page, atts] = page_with({{"page.html", "text/html", html}});
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(app_.wait_for(R"JS(
    (() => { const c = document.querySelector('.filecard .fname b');
             return c ? c.textContent : null; })()
  )JS"),
            R"("page.html")");
  snap("media-html-card.png");

  // Framed, embedded or loaded as an image: nothing of it runs.
  JsonValue tried = app_.execute_async(R"JS(
    const [page, att, done] = arguments;
    const url = window.vellApp.attSrc(page, att);
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    window.addEventListener('message', (e) => { if (e.data === 'attachment-ran') window.__attachmentRan = true; });
    const frame = document.createElement('iframe');
    frame.src = url;
    const object = document.createElement('object');
    object.data = url;
    object.type = 'text/html';
    const img = document.createElement('img');
    img.src = url;
    document.body.append(frame, object, img);
    setTimeout(() => {
      const out = { violations, ran: !!window.__attachmentRan, title: top.document.title,
                    stored: localStorage.getItem('attachment-ran') };
      frame.remove(); object.remove(); img.remove();
      done(out);
    }, 3000);
  )JS",
                                       JsonArray{JsonValue(page), JsonValue(atts[0])});
  EXPECT_EQ(field(tried, "ran"), "false") << json_to_vec(tried);
  EXPECT_EQ(field(tried, "stored"), "null");
  EXPECT_NE(field(tried, "title"), "\"ATTACHMENT RAN\"");
  const std::string violations = field(tried, "violations");
  EXPECT_NE(violations.find("frame-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("object-src"), std::string::npos) << violations;

  // Read by the page itself it is only bytes of its stored type (the answer's policy headers are
  // not exposed to the page; the scheme's own tests check them).
  JsonValue fetched = app_.execute_async(R"JS(
    const [page, att, done] = arguments;
    fetch(window.vellApp.attSrc(page, att))
      .then((r) => done({ status: r.status, type: r.headers.get('Content-Type'),
                          csp: r.headers.get('Content-Security-Policy') }),
            (e) => done({ error: String(e) }));
  )JS",
                                         JsonArray{JsonValue(page), JsonValue(atts[0])});
  EXPECT_EQ(field(fetched, "status"), "200") << json_to_vec(fetched);
  EXPECT_EQ(field(fetched, "type"), "\"text/html\"");
}

}  // namespace
}  // namespace vell
