// The embedded front end against the build output it was made from (VELL_WEB_DIST, beside the
// generated source in the build tree): the table, its bytes and types, the entry document's
// references, the script hashes, the policy, and the application scheme's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/shell/assets.hpp"
#include "desktop/shell/schemes.hpp"
#include "engine/crypto/primitives.hpp"
#include "vell_test_paths.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// Read from disk while the tests run, so a front end rebuilt without regenerating the embedded
// table shows up as a difference.
const fs::path kDist = VELL_WEB_DIST;

// Opened in binary mode so that the bytes can be compared and hashed unchanged. A file that cannot
// be opened reads as an empty string; the callers' comparisons have to catch that.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of the build output as "/" + its path there, sorted.
std::vector<std::string> dist_paths() {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    // The recursive walk yields directories as well, and the table has no entries for those.
    if (entry.is_regular_file()) {
      out.push_back("/" + entry.path().lexically_relative(kDist).generic_string());
    }
  }
  // Directory iteration has no specified order, so the paths are put in byte order to make them
  // comparable with the table.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes a table path with its leading slash. The slash has to go, since joining kDist with an
// absolute path would discard kDist: "/index.html" becomes "index.html" below it. An empty path
// throws from substr.
std::string file_of(std::string_view path) { return read_all(kDist / path.substr(1)); }

// Empty both when the entry is missing and when its stream does not decode, so callers assert on
// the text before searching it.
std::string index_html() {
  const Asset* index = find_asset("/index.html");
  if (index == nullptr) return {};
  return asset_bytes(*index).value_or("");
}

// The policy's directives by name; the sources of each as written.
std::map<std::string, std::string> directives() {
  std::map<std::string, std::string> out;
  std::stringstream policy{std::string(content_security_policy())};
  for (std::string part; std::getline(policy, part, ';');) {
    // The parts after the first begin with the blank that follows the semicolon: " object-src
    // 'none'" is cut to "object-src 'none'", then split at 10 into the name and "'none'". A part
    // of blanks alone becomes an entry with an empty name, which the comparison of the whole
    // policy would reject.
    part.erase(0, part.find_first_not_of(' '));
    const size_t space = part.find(' ');
    out[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
  }
  return out;
}

// The name is compared exactly, case included, and the first match wins. "(none)" keeps an absent
// header apart from one sent with an empty value.
std::string header(const AppAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "(none)";
}

TEST(Assets, TableHoldsEveryFileOfTheBuildInPathOrder) {
  // Must come before dist_paths(), whose directory iterator throws when the directory does not
  // exist.
  ASSERT_TRUE(fs::is_directory(kDist)) << kDist;
  std::vector<std::string> table;
  for (const Asset& asset : asset_table()) table.emplace_back(asset.path);
  // Compares the sequences, not just the sets: a missing file, an extra one or an entry out of
  // byte order fails here.
  EXPECT_EQ(table, dist_paths());
}

// The table's entries by group: the entry document, the main bundle (with the English
// catalogue), its stylesheet, the page screen with the editor and its stylesheet (loaded on first
// use), the screens and dialogs the first screen does not show (a module each, most with a
// stylesheet, and four modules that several of them share), one module per other locale, the
// emoji data, the page fonts and KaTeX's fonts (20 faces in three formats, Size3's woff2 carried
// inline by the page screen's stylesheet instead). The content hashes in the names change with
// every build, so the groups are matched by shape.
TEST(Assets, TableHoldsTheGroupsOfTheFrontEnd) {
  const std::string hash = "[A-Za-z0-9_-]{8}";
  const std::string locale = "(da|de|en|es|es-MX|fr|hi|id|it|ja|ko|nb|pl|pt-BR|pt-PT|ro|ru|sv|tr|vi|zh-CN|zh-TW)";
  // The same list without "en", whose texts are in the main bundle. A new locale has to be added
  // to both lists, and the locale and emoji counts below rise with it.
  const std::string other_locale = "(da|de|es|es-MX|fr|hi|id|it|ja|ko|nb|pl|pt-BR|pt-PT|ro|ru|sv|tr|vi|zh-CN|zh-TW)";
  const std::string face =
      "(AMS-Regular|Caligraphic-Bold|Caligraphic-Regular|Fraktur-Bold|Fraktur-Regular|Main-Bold|"
      "Main-BoldItalic|Main-Italic|Main-Regular|Math-BoldItalic|Math-Italic|SansSerif-Bold|"
      "SansSerif-Italic|SansSerif-Regular|Script-Regular|Size1-Regular|Size2-Regular|"
      "Size3-Regular|Size4-Regular|Typewriter-Regular)";
  const std::string part =
      "(QuickSwitcher|ConfirmDialog|MoveDialog|TrashScreen|InboxScreen|SharedScreen|TagScreen|"
      "HistoryDialog|ImportDialog|ImageViewer|SuggestionDialog|IncomingNoteDialog|EmojiPicker|"
      "AvatarEditor|SettingsDialog)";
  // A vector rather than a map because order matters twice: a path is counted in the first group
  // that matches, and the stylesheet check further down picks "page style" by its index, 2. Insert
  // new groups after it or change that index.
  const std::vector<std::pair<std::string, std::regex>> groups = {
      {"entry", std::regex("/index\\.html")},
      {"main", std::regex("/assets/index-" + hash + "\\.js")},
      {"page style", std::regex("/assets/PageScreen-" + hash + "\\.css")},
      {"style", std::regex("/assets/index-" + hash + "\\.css")},
      {"page", std::regex("/assets/PageScreen-" + hash + "\\.js")},
      {"parts", std::regex("/assets/" + part + "-" + hash + "\\.js")},
      {"part styles", std::regex("/assets/" + part + "-" + hash + "\\.css")},
      {"shared by parts", std::regex("/assets/((reach|store)\\.svelte|help|settings)-" + hash + "\\.js")},
      {"icons", std::regex("/assets/icon-table-" + hash + "\\.js")},
      {"locale", std::regex("/assets/" + other_locale + "-" + hash + "\\.js")},
      {"emoji", std::regex("/emoji/(emoji|names-" + locale + ")\\.txt")},
      {"fonts", std::regex("/fonts/(inter-latin|inter-latin-ext|newsreader-latin|newsreader-latin-ext|"
                           "newsreader-vietnamese)\\.woff2|/fonts/Newsreader-OFL\\.txt")},
      {"katex", std::regex("/assets/KaTeX_" + face + "-" + hash + "\\.(woff2|woff|ttf)")},
  };
  std::map<std::string, int> count;
  std::vector<std::string> unmatched;
  std::set<std::string> katex_faces_formats;
  for (const Asset& asset : asset_table()) {
    const std::string path(asset.path);
    bool matched = false;
    for (const auto& [name, pattern] : groups) {
      if (std::regex_match(path, pattern)) {
        ++count[name];
        matched = true;
        break;
      }
    }
    if (!matched) unmatched.push_back(path);
    if (path.starts_with("/assets/KaTeX_")) {
      const size_t dot = path.rfind('.');
      // 14 is the length of "/assets/KaTeX_". With an eight-letter hash,
      // "/assets/KaTeX_Size3-Regular-AbCdEfGh.woff" gives "Size3-Regular.woff": the text up to the
      // last dash, then the extension.
      katex_faces_formats.insert(path.substr(14, path.rfind('-') - 14) + path.substr(dot));
    }
  }
  // Compared with an empty list rather than tested for emptiness, so that a failure prints the
  // paths no group knows.
  EXPECT_EQ(unmatched, std::vector<std::string>{});
  // Some counts follow from the patterns: 21 locales are the 22 names less "en", 59 KaTeX files
  // are 20 faces in 3 formats less one, and 22 emoji files are emoji.txt with 21 name lists, "id"
  // having none. A group without files gets no key in the count, so it fails as a missing entry.
  const std::map<std::string, int> want = {
      {"entry", 1},       {"main", 1},        {"page", 1},  {"page style", 1},
      {"style", 1},       {"parts", 15},      {"part styles", 15},
      {"shared by parts", 4}, {"icons", 1}, {"locale", 21}, {"emoji", 22}, {"fonts", 6},
      {"katex", 59},
  };
  EXPECT_EQ(count, want);
  EXPECT_FALSE(katex_faces_formats.contains("Size3-Regular.woff2"));
  EXPECT_TRUE(katex_faces_formats.contains("Size3-Regular.woff"));
  EXPECT_FALSE(find_asset("/emoji/names-id.txt") != nullptr);
  // The page screen's stylesheet carries that one font as a data address, which the policy lets
  // load.
  const Asset* style = nullptr;
  for (const Asset& asset : asset_table()) {
    if (std::regex_match(std::string(asset.path), groups[2].second)) style = &asset;
  }
  ASSERT_NE(style, nullptr);
  const std::string css = asset_bytes(*style).value_or("");
  EXPECT_NE(css.find("url(data:font/woff2;base64,"), std::string::npos);
  // If the policy had no font-src, the lookup would insert an empty string and the search would
  // fail as intended.
  EXPECT_NE(directives()["font-src"].find("data:"), std::string::npos);
}

TEST(Assets, EveryEntryDecompressesToItsFile) {
  for (const Asset& asset : asset_table()) {
    SCOPED_TRACE(std::string(asset.path));
    const std::string file = file_of(asset.path);
    // The table's size is that of the decompressed file, not of the stored stream.
    EXPECT_EQ(asset.size, file.size());
    std::optional<std::string> bytes = asset_bytes(asset);
    ASSERT_TRUE(bytes);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files.
    EXPECT_TRUE(*bytes == file);
  }
}

// The first two cases keep the valid stream and move only the stated size by one, so decoding must
// yield exactly that many bytes, neither fewer nor more. The third has a stream that is no brotli
// at all.
TEST(Assets, DamagedOrMisSizedStreamsDoNotDecode) {
  const Asset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  const Asset longer{index->path, index->mime, index->brotli, index->size + 1};
  const Asset shorter{index->path, index->mime, index->brotli, index->size - 1};
  const Asset garbage{index->path, index->mime, "not a brotli stream", 10};
  for (const Asset& bad : {longer, shorter, garbage}) EXPECT_FALSE(asset_bytes(bad));
}

TEST(Assets, TypesFollowTheExtension) {
  const std::map<std::string, std::string> types = {
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
  };
  for (const Asset& asset : asset_table()) {
    // The extension runs from the last dot, so a name such as "store.svelte-AbCdEfGh.js" counts as
    // ".js". Extensions not listed above are passed over unchecked.
    auto it = types.find(fs::path(asset.path).extension().string());
    if (it != types.end()) {
      EXPECT_EQ(asset.mime, it->second) << asset.path;
    }
  }
}

TEST(Assets, EveryAssetTheEntryDocumentNamesIsInTheTable) {
  const std::string html = index_html();
  ASSERT_FALSE(html.empty());
  // The raw string needs its "re" delimiter because the pattern itself contains a parenthesis
  // followed by a quote. The iterator below refers to both this regex and html, so both must
  // outlive the loop.
  const std::regex reference(R"re((?:src|href)="(/assets/[^"]+)")re");
  int scripts = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    EXPECT_NE(find_asset(path), nullptr) << path;
    // The pattern takes href as well as src, so a script that is merely linked for preloading
    // would raise the count too.
    if (path.ends_with(".js")) ++scripts;
  }
  // The first load is the main bundle alone; the editor and the screens not shown first come
  // later, with their stylesheets.
  EXPECT_EQ(scripts, 1);
  for (const char* later : {"/assets/PageScreen-", "/assets/QuickSwitcher-", "/assets/TrashScreen-",
                            "/assets/store.svelte-", "/assets/icon-table-", "modulepreload"}) {
    EXPECT_EQ(html.find(later), std::string::npos) << later;
  }
  EXPECT_NE(html.find("id=\"app\""), std::string::npos);
}

TEST(Assets, ScriptHashesAreTheDigestsOfTheScripts) {
  std::vector<std::string> expected;
  for (const std::string& path : dist_paths()) {
    if (!path.ends_with(".js") && !path.ends_with(".mjs")) continue;
    const std::string bytes = file_of(path);
    // A policy hash source is the base64 of the SHA-256 digest in single quotes, taken over the
    // bytes as served. The digests come from the files on disk, independently of the table.
    expected.push_back("'sha256-" + b64_encode(sha256(bytes_of(bytes))) + "'");
  }
  // Sorted by hash text, not by path, which is also the order asset_script_hashes() must keep.
  std::sort(expected.begin(), expected.end());
  // Without this, a build with no scripts would compare two empty lists and pass.
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> hashes(asset_script_hashes().begin(), asset_script_hashes().end());
  EXPECT_EQ(hashes, expected);
  // 53 is two quotes, the 7 characters of "sha256-" and 44 of padded base64 for 32 bytes.
  for (const std::string& hash : hashes) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(Assets, PolicyHasElevenDirectivesAndTheScriptHashes) {
  std::string script_src = "'self'";
  // The hashes follow 'self' in the order asset_script_hashes() gives, one blank apart, since
  // sources are compared as text.
  for (std::string_view hash : asset_script_hashes()) script_src += " " + std::string(hash);
  const std::map<std::string, std::string> expected = {
      {"default-src", "'self'"},
      {"script-src", script_src},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: blob: att: http://att.localhost"},
      {"media-src", "'self' blob: att: http://att.localhost"},
      {"font-src", "'self' data:"},
      // The origin itself too: the page fetches its data files (emoji names) from the table.
      {"connect-src", "'self' ipc: http://ipc.localhost att: http://att.localhost"},
      {"object-src", "'none'"},
      {"frame-src", "'none'"},
      {"form-action", "'none'"},
      {"base-uri", "'none'"},
  };
  // Equality of the maps rejects an added directive as well as a lost one; the order of the
  // directives is not checked.
  EXPECT_EQ(directives(), expected);
}

TEST(Assets, DefaultWindowIconIsRawRgbaOfItsSide) {
  std::span<const uint8_t> icon = default_window_icon();
  ASSERT_EQ(icon.size(), 4096u);
  // Four bytes a pixel, row by row, 32 pixels a side (32 * 32 * 4 = 4096), alpha last: pixel (16,
  // 4) has its alpha at (4 * 32 + 16) * 4 + 3 = 579.
  auto alpha = [&](int x, int y) { return icon[static_cast<size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);  // the rounded corner is transparent
  EXPECT_EQ(alpha(16, 4), 255);
}

// ---- The application scheme ------------------------------------------------------------------

TEST(AppScheme, AnswersFromTheTableOnly) {
  const std::string html = file_of("/index.html");
  const std::string policy(content_security_policy());
  struct Case {
    std::string method, path;
    uint16_t status;
    std::string type, csp, body;
  };
  // "/" and the empty path stand for the entry document, and HEAD gets its headers without the
  // body. Other paths must match exactly, so a trailing slash or a missing leading one gives 404.
  // The refused method is tried on a path that exists, so 405 cannot come from a failed lookup.
  const std::vector<Case> cases = {
      {"GET", "/index.html", 200, "text/html; charset=utf-8", policy, html},
      {"GET", "/", 200, "text/html; charset=utf-8", policy, html},
      {"GET", "", 200, "text/html; charset=utf-8", policy, html},
      {"HEAD", "/index.html", 200, "text/html; charset=utf-8", policy, ""},
      {"GET", "/assets/no-such-file.js", 404, "(none)", "(none)", ""},
      {"GET", "/index.html/", 404, "(none)", "(none)", ""},
      {"GET", "index.html", 404, "(none)", "(none)", ""},
      {"POST", "/index.html", 405, "(none)", "(none)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    AppAnswer answer = app_answer(c.method, c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(header(answer, "Content-Type"), c.type);
    EXPECT_EQ(header(answer, "Content-Security-Policy"), c.csp);
    EXPECT_TRUE(answer.body == c.body);
  }
}

// The policy goes out with the entry document; a script's answer carries only its type and the
// bytes of the file, the same bytes the policy's hashes are computed over.
TEST(AppScheme, ScriptsAreServedDecompressedWithoutThePolicy) {
  for (const Asset& asset : asset_table()) {
    if (!asset.path.ends_with(".js")) continue;
    SCOPED_TRACE(std::string(asset.path));
    AppAnswer answer = app_answer("GET", asset.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(header(answer, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(header(answer, "Content-Security-Policy"), "(none)");
    EXPECT_TRUE(answer.body == file_of(asset.path));
  }
}

}  // namespace
}  // namespace vell
