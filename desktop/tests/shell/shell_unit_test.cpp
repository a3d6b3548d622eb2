// The shell's rules that need no display: launch arguments, the att address checks, the
// ipc origin rule, answers, quoting, labels, install kind, window geometry, and the end of a
// shell whose toolkit does not start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/activation.hpp"
#include "desktop/shell/front.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/kwin.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/single_instance.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "desktop/shell/window.hpp"
#include "engine/base/log.hpp"

namespace vell {
namespace {

// Stands in for the process environment, so tests need not change it. The function owns its map
// and returns copies, and it keeps a variable set to the empty string apart from one that is not
// set.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Puts the events into one JSON array, so that a single text comparison covers their number, order
// and fields.
std::string events_text(const std::vector<JsonValue>& events) {
  return json_to_vec(JsonValue(JsonArray(events.begin(), events.end())));
}

// ---- Launch arguments -----------------------------------------------------------------------

struct LaunchCase {
  // Starts with the program path, which the readers skip: "--new-page" alone in this place gives
  // no event.
  std::vector<std::string> args;
  // Empty text and nullopt differ here: "--link=" names an empty path, while "--link" with nothing
  // after it names none.
  std::optional<std::string> link;
  std::string events;
  // Taken from the first activation token argument even if that one is empty, so a later token
  // does not replace it and the result is nullopt.
  std::optional<std::string> token;
};

TEST(LaunchArgs, Table) {
  // Flags and link prefixes match by exact case, so "--Search" and an upper-case scheme give no
  // event. A web link counts only with the i part before its code. With two "--link" pairs the
  // first path wins, and the second path is consumed as a value and does not turn into an event.
  const LaunchCase cases[] = {
      {{"vellnote"}, std::nullopt, "[]", std::nullopt},
      {{"--new-page"}, std::nullopt, "[]", std::nullopt},  // the program path is never an argument
      {{"vellnote", "--new-page"}, std::nullopt, R"([{"action":"newPage"}])", std::nullopt},
      {{"vellnote", "--search", "--new-page"},
       std::nullopt,
       R"([{"action":"search"},{"action":"newPage"}])",
       std::nullopt},
      {{"vellnote", "--link"}, std::nullopt, "[]", std::nullopt},
      {{"vellnote", "--link="}, "", "[]", std::nullopt},
      {{"vellnote", "--link=/tmp/x.json", "--search"},
       "/tmp/x.json",
       R"([{"action":"search"}])",
       std::nullopt},
      {{"vellnote", "--link", "/a", "--link", "/b", "--new-page"},
       "/a",
       R"([{"action":"newPage"}])",
       std::nullopt},
      {{"vellnote", "vellnote:invite:abc"},
       std::nullopt,
       R"([{"action":"link","text":"vellnote:invite:abc"}])",
       std::nullopt},
      {{"vellnote", "https://vell.example/i/K7Q2"},
       std::nullopt,
       R"([{"action":"link","text":"https://vell.example/i/K7Q2"}])",
       std::nullopt},
      {{"vellnote", "https://vell.example/i#K7Q2"},
       std::nullopt,
       R"([{"action":"link","text":"https://vell.example/i#K7Q2"}])",
       std::nullopt},
      {{"vellnote", "https://vell.example/K7Q2", "VELLNOTE:page/x", "--Search"},
       std::nullopt,
       "[]",
       std::nullopt},
      {{"vellnote", "--vell-activation-token=", "--vell-activation-token=late"},
       std::nullopt,
       "[]",
       std::nullopt},
      {{"vellnote", "--vell-activation-token=tok", "--new-page"},
       std::nullopt,
       R"([{"action":"newPage"}])",
       "tok"},
      // The token right after "--link" is phase 1's path; phase 2 skips it without taking it
      // as the path, so the argument after it is the path.
      {{"vellnote", "--link", "--vell-activation-token=tok", "/x", "--search"},
       "--vell-activation-token=tok",
       R"([{"action":"search"}])",
       "tok"},
  };
  // All three readers get the same full argument list, so each must skip what belongs to the
  // others.
  for (const LaunchCase& c : cases) {
    std::string label = json_to_vec(JsonValue(JsonArray(c.args.begin(), c.args.end())));
    EXPECT_EQ(launch_link_path(c.args), c.link) << label;
    EXPECT_EQ(events_text(launch_external_events(c.args)), c.events) << label;
    EXPECT_EQ(launch_activation_token(c.args), c.token) << label;
  }
}

// ---- att addresses --------------------------------------------------------------------------

struct AttCase {
  std::string_view path;
  // When false, the parser must answer 400 and the three parts below are not compared.
  bool ok;
  std::string_view account, page, attachment;
};

// A path is split at its slashes first and each part is decoded afterwards. That is why "x%2Fy" is
// one part that contains a slash, and is refused, rather than two parts. The checks for dot names
// and zero bytes look at the decoded text too, so "%2e%2E" is refused like "..", while "..x" is an
// ordinary name.
TEST(AttPath, PartsAndRefusals) {
  // Extra slashes at the start and parts after the third are ignored, but an empty part in between
  // is an error. In "/%41cc/p%20g/50%zz" the first escape becomes A, the second a space, and "%zz"
  // stays because it is not hexadecimal. A byte that is not valid UTF-8 becomes the replacement
  // character.
  const AttCase cases[] = {
      {"/a/b/c", true, "a", "b", "c"},
      {"/a/b/c/d", true, "a", "b", "c"},
      {"//a/b/c", true, "a", "b", "c"},
      {"/%41cc/p%20g/50%zz", true, "Acc", "p g", "50%zz"},
      {"/a/b/%252e%252e", true, "a", "b", "%2e%2e"},  // decoded once, never twice
      {"/a/b/caf%C3%A9", true, "a", "b", "caf\xC3\xA9"},
      {"/a/b/%FF", true, "a", "b", "\xEF\xBF\xBD"},
      {"/a/b/..x", true, "a", "b", "..x"},
      {"", false, "", "", ""},
      {"/", false, "", "", ""},
      {"/a/b", false, "", "", ""},
      {"/a//c", false, "", "", ""},
      {"/a/b/", false, "", "", ""},
      {"/./b/c", false, "", "", ""},
      {"/a/../c", false, "", "", ""},
      {"/a/%2e%2E/c", false, "", "", ""},
      {"/a/.%2e/c", false, "", "", ""},
      {"/a/%2e/c", false, "", "", ""},
      {"/a/b/x%2Fy", false, "", "", ""},
      {"/a%2f..%2fb/p/c", false, "", "", ""},
      {"/a/b/c%00", false, "", "", ""},
      {"/a/b/%00", false, "", "", ""},
  };
  for (const AttCase& c : cases) {
    auto got = att_parse_path(c.path);
    // This has to be an ASSERT: after a mismatch the code below would read a value or an error
    // that is not there.
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(got.error(), 400) << c.path;
      continue;
    }
    EXPECT_EQ(got->account, c.account) << c.path;
    EXPECT_EQ(got->page, c.page) << c.path;
    EXPECT_EQ(got->attachment, c.attachment) << c.path;
    // The range does not come from the path, so the parser leaves it empty.
    EXPECT_FALSE(got->range.has_value());
  }
}

// Tabs and visible ASCII pass. A line feed, a DEL or a byte above ASCII makes the value count as
// missing, while an empty header value is kept as an empty range.
TEST(AttPath, RangeValue) {
  EXPECT_EQ(att_range_value(std::nullopt), std::nullopt);
  EXPECT_EQ(att_range_value("bytes=0-99"), "bytes=0-99");
  EXPECT_EQ(att_range_value("bytes=0-\t99"), "bytes=0-\t99");
  EXPECT_EQ(att_range_value(""), "");
  EXPECT_EQ(att_range_value("bytes=0-99\x7F"), std::nullopt);
  EXPECT_EQ(att_range_value("bytes=\xC3\xA9"), std::nullopt);
  EXPECT_EQ(att_range_value("bytes=0\n-9"), std::nullopt);
}

// An error without a body still carries the CORS header; without it the page could not read the
// status of the answer.
TEST(AttPath, ShortAnswer) {
  AttAnswer answer = att_response(404, {});
  EXPECT_EQ(answer.status, 404);
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(answer.headers[0].second, "vell://localhost");
  EXPECT_TRUE(answer.body.empty());
}

// Copies of a responder share one answer: the first respond through any of them is delivered and
// later ones are ignored. If the last copy goes away with no answer given, a 500 is sent, so that
// the request does not stay open.
TEST(AttResponder, FirstAnswerCountsAndDroppedOneAnswers500) {
  std::vector<uint16_t> seen;
  {
    // Both copies end with this block, before the check. A second call from a destructor would
    // therefore show up in seen next to the 206.
    AttResponder responder([&](AttAnswer a) { seen.push_back(a.status); });
    AttResponder copy = responder;
    copy.respond(att_response(206, "x"));
    responder.respond(att_response(404, {}));
  }
  EXPECT_EQ(seen, std::vector<uint16_t>{206});
  seen.clear();
  {
    AttResponder dropped([&](AttAnswer a) { seen.push_back(a.status); });
  }
  EXPECT_EQ(seen, std::vector<uint16_t>{500});
}

// One pass from left to right, with broken escapes copied as they are. In "%%41" the first percent
// sign has no two hexadecimal digits after it and stays, then "%41" becomes A. "%2525" ends as
// "%25" because the output is not decoded again. The result is raw bytes: "%e9" gives a single
// byte that is not valid UTF-8.
TEST(PercentDecode, Once) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"abc", "abc"},   {"%41%62", "Ab"}, {"%4", "%4"},
      {"%", "%"},      {"%zz", "%zz"},   {"%2525", "%25"}, {"a%2Fb", "a/b"},
      {"%e9", "\xE9"}, {"100%", "100%"}, {"%%41", "%A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_once(in), out) << in;
}

// ---- ipc ------------------------------------------------------------------------------------

TEST(IpcOrigin, Table) {
  struct Case {
    // False refuses the call, even when document and origin both match.
    bool main;
    std::string_view document;
    // With nullopt the document alone decides. When an origin is given it must match as well; it
    // cannot make up for a wrong document.
    std::optional<std::string_view> origin;
    bool allowed;
  };
  // Origins are compared whole: a port, another host or a longer host name that merely begins with
  // the right one is refused. Upper case in the document's scheme and host makes no difference.
  // The text "null" is an origin like any other and does not count as a missing one.
  const Case cases[] = {
      {true, "vell://localhost/index.html", std::nullopt, true},
      {true, "vell://localhost/index.html", "vell://localhost", true},
      {true, "vell://localhost/", "vell://localhost", true},
      {true, "VELL://LocalHost/index.html", std::nullopt, true},
      {false, "vell://localhost/index.html", "vell://localhost", false},
      {true, "https://evil.example/", std::nullopt, false},
      {true, "https://evil.example/", "vell://localhost", false},
      {true, "vell://localhost/index.html", "null", false},
      {true, "vell://localhost/index.html", "https://evil.example", false},
      {true, "vell://localhost/index.html", "vell://localhost.evil", false},
      {true, "vell://localhost:8080/index.html", std::nullopt, false},
      {true, "vell://evil/index.html", std::nullopt, false},
      {true, "about:blank", std::nullopt, false},
      {true, "data:text/html,hi", std::nullopt, false},
      {true, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipc_origin_allowed(c.main, c.document, c.origin), c.allowed)
        << c.main << " " << c.document << " " << c.origin.value_or("(none)");
  }
}

// Scheme and host become lower case, the port stays, and path, query and fragment go. An address
// without a host part, such as a data address, gives empty text, which can never equal the
// application's own origin.
TEST(IpcOrigin, UriOrigin) {
  EXPECT_EQ(uri_origin("vell://localhost/index.html?x#y"), "vell://localhost");
  EXPECT_EQ(uri_origin("HTTPS://Example.ORG:8443/a"), "https://example.org:8443");
  EXPECT_EQ(uri_origin("data:text/html,x"), "");
  EXPECT_EQ(uri_origin("not a uri"), "");
  EXPECT_EQ(app_origin(), "vell://localhost");
}

TEST(IpcCallName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A name has 1 to 64 bytes of ASCII letters, digits and hyphens. The explicit length in the last
  // case is needed: without it the string would end at the zero byte and be just "a", which is
  // allowed.
  for (const Case& c : std::vector<Case>{
           {"a", true},
           {"0f3a9c1b22e4-17", true},
           {"ABC-def-123", true},
           {std::string(64, 'x'), true},
           {std::string(65, 'x'), false},
           {"", false},
           {"a b", false},
           {"a/b", false},
           {"a_b", false},
           {"a.b", false},
           {"ñ", false},
           {std::string("a\0b", 3), false},
       }) {
    EXPECT_EQ(ipc_call_name_ok(c.name), c.ok) << c.name;
  }
}

// The leading slash goes and the rest is decoded as one name, so an encoded slash does not split
// it. A bare slash gives an empty name, but invalid UTF-8 gives nullopt; it is not repaired with a
// replacement character as in attachment paths.
TEST(IpcCommandPath, Decoding) {
  EXPECT_EQ(ipc_command_from_path("/page_get"), "page_get");
  EXPECT_EQ(ipc_command_from_path("/plugin%3Awindow%7Cminimize"), "plugin:window|minimize");
  EXPECT_EQ(ipc_command_from_path("/a%2Fb"), "a/b");
  EXPECT_EQ(ipc_command_from_path("/"), "");
  EXPECT_EQ(ipc_command_from_path("/%FF"), std::nullopt);
}

TEST(IpcReply, FirstAnswerCounts) {
  std::vector<std::pair<bool, std::string>> seen;
  IpcReply reply([&](bool ok, std::string json) { seen.emplace_back(ok, std::move(json)); });
  // The copy shares its state with the original, so an answer through one of them also closes the
  // other.
  IpcReply copy = reply;
  EXPECT_FALSE(reply.answered());
  copy.resolve(JsonValue(JsonObject{}));
  // Comes too late and is dropped without an error; the callback has already run.
  reply.reject_text("late");
  EXPECT_TRUE(reply.answered());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].first);
  EXPECT_EQ(seen[0].second, "{}");
}

// Plain text is encoded as a JSON string, with quotes and line ends escaped, because the receiver
// gets JSON for rejections as well as for results.
TEST(IpcReply, RejectionTextIsAJsonString) {
  std::string json;
  IpcReply reply([&](bool ok, std::string text) {
    EXPECT_FALSE(ok);
    json = std::move(text);
  });
  reply.reject_text("unknown account \"x\"\n");
  EXPECT_EQ(json, R"("unknown account \"x\"\n")");
}

TEST(IpcReply, DroppedUnansweredIsRejectedOnce) {
  int calls = 0;
  std::string json;
  {
    IpcReply reply([&](bool ok, std::string text) {
      ++calls;
      EXPECT_FALSE(ok);
      json = std::move(text);
    });
    // Locals end in reverse order, so the copy goes first. It must not reject while the original
    // can still answer; only the last holder does, which makes one call and not two.
    IpcReply copy = reply;
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(json, "\"ipc: la orden no respondió\"");
}

TEST(IpcReply, AnswersFromAnotherThread) {
  std::atomic<int> calls{0};
  IpcReply reply([&](bool, std::string) { ++calls; });
  // Each thread has its own copy of the reply. Which of the two answers wins is left open, so the
  // test counts the calls and does not look at the value.
  std::thread a([reply]() mutable { reply.resolve(JsonValue(1)); });
  std::thread b([reply]() mutable { reply.resolve(JsonValue(2)); });
  a.join();
  b.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(CommandTable, ExactNames) {
  CommandTable table;
  int ran = 0;
  table.add("ping", [&](IpcCall&, IpcReply& reply) {
    ++ran;
    reply.resolve(JsonValue("pong"));
  });
  // Another case, a trailing space, an empty name and a mere prefix all miss the command.
  for (std::string_view name : {"Ping", "ping ", "", "pin"}) {
    IpcCall call;
    call.command = name;
    IpcReply reply([](bool, std::string) {});
    // An unknown name returns false and leaves the reply open, so answering it is up to the
    // caller.
    EXPECT_FALSE(table.invoke(call, reply)) << name;
    EXPECT_FALSE(reply.answered());
  }
  IpcCall call;
  call.command = "ping";
  std::string answer;
  IpcReply reply([&](bool, std::string json) { answer = std::move(json); });
  EXPECT_TRUE(table.invoke(call, reply));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(answer, "\"pong\"");
}

TEST(IpcCall, ArgsFromBody) {
  IpcCall call;
  // A call without a body has an empty object as its arguments, so a command without parameters
  // needs no special case. A broken body, as in the last check, gives no value at all.
  EXPECT_TRUE(json_value_eq(*call.args(), JsonValue(JsonObject{})));
  call.body = R"({"account":"a","n":1})";
  auto args = call.args();
  ASSERT_TRUE(args);
  EXPECT_EQ(args->get("account")->str_or(""), "a");
  call.body = "{";
  EXPECT_FALSE(call.args());
}

// ---- KWin script ----------------------------------------------------------------------------

TEST(JsQuote, Table) {
  // Control characters are written with four lower-case hexadecimal digits, the line feed
  // included. The two Unicode line separators are escaped because older JavaScript engines end a
  // string literal at them. The character just before them in Unicode, with the same first two
  // bytes, stays as it is and shows that the third byte is checked.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", R"("abc")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"a\nb", R"("a\u000ab")"},
      {"\t", R"("\u0009")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x1F", R"("\u001f")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"it's </script>", R"("it's </script>")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(js_quote(in), out) << in;
  // The size includes the surrounding quotes: three letters make 5, and one escaped quote makes 2
  // plus 2.
  EXPECT_EQ(js_quote("abc").size(), 5u);
  EXPECT_EQ(js_quote("\"").size(), 4u);
}

TEST(KWinScript, NamesFoldersAndIds) {
  // Process id and counter together keep the scripts of several processes and several calls apart.
  // The second case uses the largest 32-bit counter, which must not turn negative.
  EXPECT_EQ(kwin_script_name(4242, 0), "vell-front-4242-0");
  EXPECT_EQ(kwin_script_name(7, 4294967295u), "vell-front-7-4294967295");

  auto none = kwin_script_folder(env_of({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "sin XDG_RUNTIME_DIR");
  EXPECT_EQ(*kwin_script_folder(env_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}})),
            std::filesystem::path("/run/user/1000"));
  // Inside Flatpak the script goes to the application's own folder under the runtime directory,
  // which the host sees at the same path. The folder keeps the id's upper-case letters.
  EXPECT_EQ(*kwin_script_folder(
                env_of({{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"FLATPAK_ID", "Com.Example.App"}})),
            std::filesystem::path("/run/user/1000/app/Com.Example.App"));

  EXPECT_EQ(kwin_id_list("com.tessaridge.note", env_of({})), R"("com.tessaridge.note")");
  // The ids are lower-cased here because the script lower-cases the window's names before it looks
  // them up; an id with capitals would never be found.
  EXPECT_EQ(kwin_id_list("com.tessaridge.note", env_of({{"FLATPAK_ID", "Com.Example.App"}})),
            R"("com.tessaridge.note", "com.example.app")");
}

TEST(KWinScript, Text) {
  // The script looks for a window of this process or with one of the ids. One whose caption equals
  // the title wins at once; otherwise the first match is used. It tests for windowList because
  // KWin's scripting interface names these members differently between generations.
  const std::string expected =
      "(function () {\n"
      "var pid = 4242, title = \"Vell \\\"N\\\"\", ids = [\"com.tessaridge.note\"];\n"
      "var list = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
      "var best = null;\n"
      "for (var i = 0; i < list.length; i++) {\n"
      "  var w = list[i];\n"
      "  if (!w.normalWindow && !w.dialog) continue;\n"
      "  var mine = w.pid === pid || ids.indexOf(String(w.desktopFileName || \"\").toLowerCase()) "
      ">= 0\n"
      "    || ids.indexOf(String(w.resourceClass || \"\").toLowerCase()) >= 0;\n"
      "  if (!mine) continue;\n"
      "  if (w.caption === title) { best = w; break; }\n"
      "  if (!best) best = w;\n"
      "}\n"
      "if (!best) return;\n"
      "if (best.minimized) best.minimized = false;\n"
      "if (workspace.windowList) workspace.activeWindow = best; else workspace.activeClient = "
      "best;\n"
      "})();\n";
  // The title is quoted by this function, while the id list must arrive already quoted, as
  // kwin_id_list returns it.
  EXPECT_EQ(kwin_script_text(4242, "Vell \"N\"", R"("com.tessaridge.note")"), expected);
}

TEST(KWinScript, NoRuntimeFolderWritesNothing) {
  // The bus address leads nowhere, yet the error is the one about the runtime folder: that check
  // comes before anything is sent over the bus.
  auto done = kwin_activate("t", "com.tessaridge.note", env_of({}), "unix:path=/nonexistent");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "sin XDG_RUNTIME_DIR");
}

// ---- Front ----------------------------------------------------------------------------------

TEST(Front, LogLineAndKWinDecision) {
  EXPECT_EQ(front_log_line("x11", false, false), "al frente: x11, token no, KWin no");
  EXPECT_EQ(front_log_line("wayland", true, true), "al frente: wayland, token sí, KWin sí");
  // KWin is used only for the pair true and false; a true second argument rules it out.
  EXPECT_TRUE(use_kwin(true, false));
  EXPECT_FALSE(use_kwin(true, true));
  EXPECT_FALSE(use_kwin(false, false));
}

TEST(ActivationToken, SlotAndFreshness) {
  const auto t0 = MonoClock::now();
  // There is one slot for the process. A second store replaces the first token, and taking it
  // empties the slot, so a token is used at most once and none is left for another test.
  store_activation_token("first", t0);
  store_activation_token("second", t0);
  auto taken = take_activation_token();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token, "second");
  EXPECT_FALSE(take_activation_token());

  const ActivationToken token{"t", t0};
  // The limit itself is already too late: 29,999 ms is fresh and 30 seconds is not. The time is
  // passed in, so the test does not have to wait.
  EXPECT_TRUE(activation_token_fresh(token, t0));
  EXPECT_TRUE(activation_token_fresh(token, t0 + std::chrono::milliseconds(29'999)));
  EXPECT_FALSE(activation_token_fresh(token, t0 + std::chrono::seconds(30)));
  EXPECT_FALSE(activation_token_fresh(token, t0 + std::chrono::seconds(31)));
}

// ---- Tray -----------------------------------------------------------------------------------

TEST(TrayLabels, LanguageChoice) {
  struct Case {
    // The setting comes first and the environment's language counts only when the setting is
    // missing or empty.
    std::optional<std::string> setting, lang;
    std::string_view open;
  };
  // A region after the language is ignored, so "pt-BR" gives Portuguese. Whatever is not
  // recognized ends in English: "ES" in capitals, "C", "POSIX", "es.UTF-8" without a territory,
  // and bytes that are not text. Both "nb" and "no" give Norwegian, and "in", the old code for
  // Indonesian, still works.
  const Case cases[] = {
      {"fr", "de_DE.UTF-8", "Ouvrir Vell Note"},
      {"pt-BR", std::nullopt, "Abrir o Vell Note"},
      {"zh-TW", std::nullopt, "打开 Vell Note"},
      {"ES", std::nullopt, "Open Vell Note"},
      {std::nullopt, "de_DE.UTF-8", "Vell Note öffnen"},
      {"", "de_DE.UTF-8", "Vell Note öffnen"},
      {std::nullopt, "C.UTF-8", "Open Vell Note"},
      {std::nullopt, "POSIX", "Open Vell Note"},
      {std::nullopt, "es.UTF-8", "Open Vell Note"},
      {std::nullopt, std::nullopt, "Open Vell Note"},
      {std::nullopt, "nb_NO.UTF-8", "Åpne Vell Note"},
      {std::nullopt, "no_NO.UTF-8", "Åpne Vell Note"},
      {std::nullopt, "in_ID.UTF-8", "Buka Vell Note"},
      {std::nullopt, "\xFF\xFE", "Open Vell Note"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_labels(tray_language_code(c.setting, c.lang)).open, c.open)
        << c.setting.value_or("-") << " " << c.lang.value_or("-");
  }
  const TrayLabels fr = tray_labels("fr");
  EXPECT_EQ(fr.new_page, "Nouvelle page");
  EXPECT_EQ(fr.quit, "Quitter");
  // The order and the ids do not depend on the language; only the labels do.
  auto items = tray_menu_items(tray_labels("es"));
  EXPECT_EQ(items[0].id, "open");
  EXPECT_EQ(items[1].id, "new");
  EXPECT_EQ(items[1].label, "Página nueva");
  EXPECT_EQ(items[2].id, "quit");
}

TEST(TrayAvailability, EnvAndLibraries) {
  // These functions replace the search for the tray library, so the result does not depend on what
  // the machine has installed.
  auto none = [](const char*) { return false; };
  auto all = [](const char*) { return true; };
  auto only_legacy = [](const char* name) {
    return std::string_view(name) == "libappindicator3.so.1";
  };
  // Only the exact value "1" turns the tray off. Even "true" leaves it on, and so does an empty
  // value.
  EXPECT_FALSE(tray_available_with(env_of({{"VELL_NO_TRAY", "1"}}), all));
  for (const char* value : {"true", "0", ""}) {
    EXPECT_TRUE(tray_available_with(env_of({{"VELL_NO_TRAY", value}}), all)) << value;
  }
  // One known library is enough, the older one included.
  EXPECT_TRUE(tray_available_with(env_of({}), only_legacy));
  EXPECT_FALSE(tray_available_with(env_of({}), none));
}

// ---- Install kind ---------------------------------------------------------------------------

class InstallProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and the tests of this fixture in separate
    // folders.
    root_ = std::filesystem::temp_directory_path() /
            ("vell-install-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what a run that was cut short may have left under the same name; an old marker file
    // would change the result of the probe.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "usr/bin");
    std::filesystem::create_directories(root_ / "usr/share/vellnote");
    std::filesystem::create_directories(root_ / "dpkg");
    paths_.exe = root_ / "usr/bin/vellnote";
    // This file does not exist yet, and the rpm paths below never do, so the probe sees only what
    // a test writes and not how the machine itself was installed.
    paths_.flatpak_info = root_ / "flatpak-info";
    paths_.dpkg_info = root_ / "dpkg";
    paths_.rpm_programs[0] = paths_.rpm_programs[1] = root_ / "no-rpm";
    paths_.rpm_databases[0] = paths_.rpm_databases[1] = root_ / "no-rpmdb";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Runs a whole probe on the files as they are at that moment, so a test can write, ask, write
  // more and ask again.
  std::optional<std::string> kind(const EnvLookup& env = env_of({})) {
    return install_kind_name(probe_install("vellnote", "vellnote", env, paths_));
  }
  std::filesystem::path root_;
  InstallProbePaths paths_;
};

TEST_F(InstallProbeTest, Marker) {
  // Spaces, the line end and capitals do not matter: this text still gives "appimage".
  write(root_ / "usr/share/vellnote/install-kind", "  AppImage\n");
  EXPECT_EQ(kind(), "appimage");
  // Added before the next two markers so that their results differ: a probe that goes on to dpkg
  // finds "deb", and one that the marker ends does not.
  write(root_ / "dpkg/vellnote.list", paths_.exe->string() + "\n");
  write(root_ / "usr/share/vellnote/install-kind", "snap");
  EXPECT_EQ(kind(), std::nullopt);  // a marker ends the probe, dpkg is not asked
  write(root_ / "usr/share/vellnote/install-kind", std::string(32, 'x'));
  EXPECT_EQ(kind(), "deb");  // too long: ignored
}

// The kept kind is the probe of the process's own environment, the same from every thread,
// the first calls racing included.
TEST(InstallKind, ProcessKindIsTheProbeOfTheProcessEnvironment) {
  const std::optional<std::string> probed = install_kind();
  // Each thread writes to its own element and the elements are separate objects, so no lock is
  // needed. The joins come before the first read.
  std::vector<std::optional<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (auto& out : seen) threads.emplace_back([&out] { out = process_install_kind(); });
  for (std::thread& t : threads) t.join();
  for (const auto& kind : seen) EXPECT_EQ(kind, probed);
  EXPECT_EQ(process_install_kind(), probed);
}

TEST_F(InstallProbeTest, Environment) {
  // The variable only has to be set; its empty value still counts.
  EXPECT_EQ(kind(env_of({{"APPIMAGE", ""}})), "appimage");
  EXPECT_EQ(kind(env_of({{"FLATPAK_ID", "x"}})), "flatpak");
  // An empty file is enough, as the probe goes by its presence.
  write(paths_.flatpak_info, "");
  EXPECT_EQ(kind(), "flatpak");
}

TEST_F(InstallProbeTest, DpkgLists) {
  EXPECT_EQ(kind(), std::nullopt);
  // The list names this executable but belongs to a package whose name merely begins the same, so
  // it must not count.
  write(root_ / "dpkg/vellnote-extra.list", paths_.exe->string() + "\n");
  EXPECT_EQ(kind(), std::nullopt);
  // dpkg adds the architecture to some list names, which has to match as well. The carriage return
  // after the path shows that line ends are trimmed before the comparison.
  write(root_ / "dpkg/vellnote:amd64.list", "/usr\n" + paths_.exe->string() + "\r\n");
  EXPECT_EQ(kind(), "deb");
}

// ---- Window geometry ------------------------------------------------------------------------

JsonObject settings_with_window(std::string_view window_json, std::string_view extra = "") {
  // The window value is inserted as raw text, so a case can store something that is not an object,
  // such as a plain string.
  std::string text = "{\"window\":" + std::string(window_json) + std::string(extra) + "}";
  return *json_from_slice(text)->as_object();
}

TEST(MainWindowPlanTest, SavedStateRules) {
  struct Case {
    std::string_view window;
    int width, height;
    bool positioned;
    MainWindowPlan::Maximize maximize;
  };
  using M = MainWindowPlan::Maximize;
  // A saved size counts from 600 by 400 upwards. One pixel less on either side drops size and
  // position together and the default 1280 by 840 applies, while the saved maximized flag is still
  // used. A state without that flag, or one that is not an object, counts as absent, and then the
  // monitor's size decides about maximizing.
  const Case cases[] = {
      {R"({"x":10,"y":20,"w":600,"h":400,"maximized":false})", 600, 400, true, M::No},
      {R"({"x":10,"y":20,"w":599,"h":400,"maximized":false})", 1280, 840, false, M::No},
      {R"({"x":10,"y":20,"w":600,"h":399,"maximized":false})", 1280, 840, false, M::No},
      {R"({"x":10,"y":20,"w":300,"h":200,"maximized":true})", 1280, 840, false, M::Yes},
      {R"({"x":-1920,"y":0,"w":1280,"h":840,"maximized":true})", 1280, 840, true, M::Yes},
      {R"({"x":10,"y":10,"w":800,"h":600})", 1280, 840, false, M::IfSmallMonitor},
      {R"("nope")", 1280, 840, false, M::IfSmallMonitor},
  };
  for (const Case& c : cases) {
    MainWindowPlan plan = plan_main_window(settings_with_window(c.window));
    EXPECT_EQ(plan.width, c.width) << c.window;
    EXPECT_EQ(plan.height, c.height) << c.window;
    EXPECT_EQ(plan.position.has_value(), c.positioned) << c.window;
    EXPECT_EQ(plan.maximize, c.maximize) << c.window;
  }
  // Negative coordinates are valid, since a monitor can lie to the left of the main one or above
  // it.
  MainWindowPlan negative = plan_main_window(
      settings_with_window(R"({"x":-1920,"y":-5,"w":900,"h":700,"maximized":false})"));
  ASSERT_TRUE(negative.position);
  EXPECT_EQ(negative.position->first, -1920);
  EXPECT_EQ(negative.position->second, -5);
}

TEST(MainWindowPlanTest, LookSettings) {
  auto plan = [](std::string_view json) {
    return plan_main_window(*json_from_slice(json)->as_object());
  };
  // An ordinary frame and a light look are the defaults. Only the exact texts "integrated" and
  // "dark" change them; "Integrated", "system" and the boolean true leave them as they are.
  EXPECT_TRUE(plan("{}").decorated);
  EXPECT_FALSE(plan("{}").dark);
  EXPECT_FALSE(plan(R"({"titlebar":"integrated","theme":"dark"})").decorated);
  EXPECT_TRUE(plan(R"({"titlebar":"integrated","theme":"dark"})").dark);
  EXPECT_TRUE(plan(R"({"titlebar":"Integrated"})").decorated);
  EXPECT_FALSE(plan(R"({"theme":"light"})").dark);
  EXPECT_FALSE(plan(R"({"theme":"system"})").dark);
  EXPECT_FALSE(plan(R"({"theme":true})").dark);
}

TEST(MainWindowPlanTest, SmallMonitor) {
  EXPECT_TRUE(small_monitor(1366, 768));
  // The plain monitor size is first divided by its scale: 2560 by 1600 at scale 2 counts as 1280
  // by 800.
  EXPECT_TRUE(small_monitor(2560 / 2, 1600 / 2));
  EXPECT_FALSE(small_monitor(1920, 1080));
  // The limit is exclusive: 1400 by 900 is no longer small, while a width of 1399 is, even with a
  // height of 1200.
  EXPECT_FALSE(small_monitor(1400, 900));
  EXPECT_TRUE(small_monitor(1399, 1200));
}

TEST(SaveWindowState, Rules) {
  const WinState previous{120, 80, 1000, 700, false};
  // The last number is the scale, and the others are divided by it and cut toward zero: 301.9
  // gives 150, -41.5 gives -20 (not -21), 2000.7 gives 1000 and 1401 gives 700.
  const WindowGeometry at_scale_2{301.9, -41.5, 2000.7, 1401, 2};
  struct Case {
    std::optional<WinState> previous;
    bool maximized, minimized;
    std::optional<WindowGeometry> geometry;
    WinState expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A maximized or minimized window keeps its previous position and size, because the current ones
  // are not those to return to. With neither a previous state nor a geometry, the default size at
  // 0, 0 is saved. Values out of range stop at the limits of their type: 1e12 becomes the largest
  // number, a negative width 0, and a value that is not a number also 0.
  const Case cases[] = {
      {previous, false, false, at_scale_2, {150, -20, 1000, 700, false}},
      {previous, true, false, at_scale_2, {120, 80, 1000, 700, true}},
      {previous, false, true, at_scale_2, {120, 80, 1000, 700, false}},
      {previous, false, false, std::nullopt, {120, 80, 1000, 700, false}},
      {std::nullopt, true, false, std::nullopt, {0, 0, 1280, 840, true}},
      {std::nullopt,
       false,
       false,
       WindowGeometry{1e12, -1e12, -5, 1e12, 1},
       {2147483647, -2147483647 - 1, 0, 4294967295u, false}},
      {std::nullopt, false, false, WindowGeometry{nan, 3, nan, 4, 1}, {0, 3, 0, 4, false}},
  };
  for (const Case& c : cases) {
    WinState got = win_state_for_save(c.previous, c.maximized, c.minimized, c.geometry);
    EXPECT_EQ(got.x, c.expected.x);
    EXPECT_EQ(got.y, c.expected.y);
    EXPECT_EQ(got.w, c.expected.w);
    EXPECT_EQ(got.h, c.expected.h);
    EXPECT_EQ(got.maximized, c.expected.maximized);
  }
}

// ---- Single instance ------------------------------------------------------------------------

TEST(SingleInstanceNames, Derived) {
  // The names come from the application id alone, so two processes with the same id meet at the
  // same place on the bus.
  EXPECT_EQ(single_instance_bus_name("com.tessaridge.note"), "com.tessaridge.note.SingleInstance");
  EXPECT_EQ(single_instance_object_path("com.tessaridge.note"),
            "/com/tessaridge/note/SingleInstance");
  EXPECT_EQ(single_instance_bus_name("com.tessa-ridge.note"),
            "com.tessa-ridge.note.SingleInstance");
  // A D-Bus object path allows only letters, digits and underscores between its slashes, so the
  // hyphen is replaced here, while the bus name above may keep it.
  EXPECT_EQ(single_instance_object_path("com.tessa-ridge.note"),
            "/com/tessa_ridge/note/SingleInstance");
}

TEST(SingleInstanceNames, HandoverArgs) {
  const std::vector<std::string> args = {"/usr/bin/vellnote", "/home/u/file.md"};
  // The token travels as one more argument at the end, with the prefix that
  // launch_activation_token looks for, so the running instance reads it like its own arguments.
  EXPECT_EQ(handover_args(args, env_of({{"XDG_ACTIVATION_TOKEN", "tok"}})),
            (std::vector<std::string>{"/usr/bin/vellnote", "/home/u/file.md",
                                      "--vell-activation-token=tok"}));
  // An empty token, or one that is not valid UTF-8, adds nothing: the arguments go over unchanged.
  EXPECT_EQ(handover_args(args, env_of({{"XDG_ACTIVATION_TOKEN", ""}})), args);
  EXPECT_EQ(handover_args(args, env_of({{"XDG_ACTIVATION_TOKEN", "\xFF"}})), args);
  EXPECT_EQ(handover_args(args, env_of({})), args);
  // D-Bus strings must be valid UTF-8, so a bad byte in an argument becomes the replacement
  // character. The literal is split because a hexadecimal escape takes in all the hexadecimal
  // digits that follow, and the b would become part of it.
  EXPECT_EQ(handover_args({"p",
                           "a\xFF"
                           "b"},
                          env_of({})),
            (std::vector<std::string>{"p",
                                      "a\xEF\xBF\xBD"
                                      "b"}));
}

// ---- Running --------------------------------------------------------------------------------

// In a fresh process (the toolkit starts once per process): a display that does not exist,
// the run's logger on standard error, then the shell.
[[noreturn]] void run_shell_without_a_display() {
  setenv("DISPLAY", ":4242", 1);
  // Keeps the toolkit from choosing another backend, which might find a working display and open a
  // window.
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  // The death test compares only standard error, which is descriptor 2, so the log has to go there
  // to be matched together with the message for the user.
  swap_logger_for_test(std::make_shared<Logger>(*LogFilter::parse("info"),
                                                std::make_unique<FdLogSink>(2, false, false)));
  ShellOptions options;
  options.args = {"vellnote"};
  options.start_tray = false;
  options.install_token_filter = false;
  // Ends the process at once with the shell's result as its exit code, without running static
  // destructors or exit handlers.
  std::_Exit(run_shell(std::move(options), ShellHooks{}, nullptr));
}

TEST(RunShell, AToolkitThatCannotStartEndsWithTheNoWindowExit) {
  // The test depends on this display being absent: with a server at that number the toolkit would
  // start and the shell would not exit.
  if (std::filesystem::exists("/tmp/.X11-unix/X4242")) GTEST_SKIP() << "display :4242 exists";
  // In this style googletest runs the test binary again for the child instead of only forking, so
  // the toolkit and its threads begin from nothing there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is a regular expression, hence the escaped dots in the version. It asks for
  // the log line first and then the message with the console commands that still work, along with
  // exit code 1.
  EXPECT_EXIT(run_shell_without_a_display(), ::testing::ExitedWithCode(1),
              "ERROR vellnote::desktop::shell::console: no se puede abrir la ventana: "
              "cannot open display: :4242\n"
              ".*Vell Note 1\\.0\\.12: cannot open the window: cannot open display: :4242\n"
              "Console commands without a window: --version, --check-update, "
              "--download-update, --update-now\n");
}

}  // namespace
}  // namespace vell
