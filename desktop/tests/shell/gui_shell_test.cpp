// The shell in a real WebKitGTK window: the page's command bridge and its events, the origin
// rule, the att scheme, the window, bringing it to the front, the tray menu and a second
// launch. Named Gui*: they skip without DISPLAY.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "desktop/shell/activation.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/front.hpp"
#include "desktop/shell/ipc.hpp"
#include "desktop/shell/schemes.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/tray_guard.hpp"
#include "desktop/shell/window.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/shell_test_support.hpp"
#include "engine/update/feed.hpp"

// The environment of this process, copied for the spawned children at the end of the file. A
// program has to declare this variable itself to use it portably.
extern char** environ;

namespace vell {
namespace {

using shelltest::LogRecorder;
using shelltest::pump_until;
using shelltest::run_js;

// Each test starts a real shell on the built page with fake commands and hooks, which record what
// reached the back end. Tests then act through the page with run_js or on the window, and turn the
// main loop with pump_until until the effect shows.
class GuiShell : public ::testing::Test {
 protected:
  void SetUp() override {
    VELL_REQUIRE_DISPLAY();
    ready_ = true;
  }
  void TearDown() override {
    if (app_) {
      // The commands and hooks capture the fixture, so the shell goes first and the main loop is
      // drained while the members are still alive. The wait is bounded to five seconds, in case
      // events keep coming.
      app_.reset();
      pump_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    }
  }

  // The shell with a test dispatcher and the default icon; its page has loaded and called
  // app_ready.
  void start(JsonObject settings = {}, bool show_on_ready = true) {
    // Each test command except app_ready counts itself in dispatched_ on entry, before it answers,
    // so the count covers calls that get no answer too.
    auto table = std::make_shared<CommandTable>();
    table->add("ping", [this](IpcCall& call, IpcReply& reply) {
      ++dispatched_;
      auto args = call.args();
      JsonObject out;
      out.insert("pong", JsonValue(true));
      out.insert("window", JsonValue(call.window));
      out.insert("args", args ? *args : JsonValue());
      reply.resolve(JsonValue(std::move(out)));
    });
    table->add("emit_back", [this](IpcCall& call, IpcReply& reply) {
      ++dispatched_;
      // Answered and emitted from another thread, as a command task does.
      std::thread([app = call.app, args = call.args(), reply]() mutable {
        app->emit("pong-event", args ? *args : JsonValue());
        reply.resolve(JsonValue("sent"));
      }).detach();
    });
    // Returns without answering and lets go of its reply; the page then hears a rejection.
    table->add("silent", [this](IpcCall&, IpcReply&) { ++dispatched_; });
    // A text of `n` times `piece`, resolved or (with `fail`) rejected.
    table->add("repeat", [this](IpcCall& call, IpcReply& reply) {
      ++dispatched_;
      auto args = call.args();
      const JsonValue* n = args ? args->get("n") : nullptr;
      const JsonValue* piece = args ? args->get("piece") : nullptr;
      std::string text;
      // A missing or unreadable `n` counts as 0 and gives an empty text.
      for (uint64_t i = 0, count = n ? n->as_u64().value_or(0) : 0; i < count; ++i) {
        text += piece ? piece->str_or("") : "";
      }
      const JsonValue* fail = args ? args->get("fail") : nullptr;
      if (fail != nullptr && fail->as_bool().value_or(false)) {
        reply.reject(JsonValue(std::move(text)));
      } else {
        reply.resolve(JsonValue(std::move(text)));
      }
    });
    // A string of `n` "a" and the bytes `tail` (hexadecimal) written as they are, valid UTF-8
    // or not.
    table->add("raw", [this](IpcCall& call, IpcReply& reply) {
      ++dispatched_;
      auto args = call.args();
      const JsonValue* n = args ? args->get("n") : nullptr;
      const JsonValue* tail = args ? args->get("tail") : nullptr;
      // The JSON is put together by hand and passed on as text, so that bytes which are no valid
      // UTF-8 reach the page's side. With n = 2 and the tail "ff" it is a quote, "aa", the byte
      // 0xFF and a quote.
      std::string json = "\"" + std::string(n ? n->as_u64().value_or(0) : 0, 'a');
      const std::string hex(tail ? tail->str_or("") : "");
      // Takes two digits at a time; an odd last digit is left out.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        json += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      reply.resolve_json(json + "\"");
    });
    table->add("app_ready", [this, show_on_ready](IpcCall& call, IpcReply& reply) {
      ++ready_calls_;
      if (show_on_ready) {
        if (MainWindow* w = call.app->window(kMainWindowLabel)) w->show();
      }
      reply.resolve(JsonValue());
    });
    ShellOptions options = shelltest::test_shell_options(table);
    options.window_icon_rgba = default_window_icon();
    // Read here once, so a test sets early_command_ before it calls start().
    options.early_command = early_command_;
    ShellHooks hooks;
    hooks.settings_snapshot = [settings] { return settings; };
    hooks.serve_attachment = [this](AttRequest request, AttResponder responder) {
      {
        // Requests are recorded before they are answered, so a test whose fetch has finished finds
        // its request in the list.
        std::lock_guard lock(att_mu_);
        att_seen_.push_back(request);
      }
      // The map is read without the lock: a test fills it before start() and leaves it alone
      // afterwards.
      if (att_files_.count(request.attachment) != 0) {
        // A real file through the attachment server's own reading and headers.
        const auto& [path, mime] = att_files_.at(request.attachment);
        auto body = read_attachment_range(path, request.range);
        responder.respond(body ? att_body_answer(*body, mime) : att_response(500, {}));
        return;
      }
      // Answers from another thread, so the responder is also used away from the thread of the
      // request. The content is fixed: a request with any range gets 206 and the first four of ten
      // bytes, one without gets all ten.
      std::thread([request = std::move(request), responder]() mutable {
        AttAnswer answer;
        answer.status = request.range ? 206 : 200;
        answer.headers = {{"Content-Type", "text/plain"},
                          {"Accept-Ranges", "bytes"},
                          {"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Expose-Headers", "Content-Range"}};
        if (request.range) answer.headers.emplace_back("Content-Range", "bytes 0-3/10");
        answer.body = request.range ? "0123" : "0123456789";
        responder.respond(std::move(answer));
      }).detach();
    };
    hooks.store_window_state = [this](const WinState& state) { stored_ = state; };
    hooks.exit_app = [this](const AppHandle&) {
      // What the page had sent by the time the exit ran.
      dispatched_at_exit_ = dispatched_.load();
      ++exits_;
    };
    app_ = Shell::create(std::move(options), std::move(hooks));
    ASSERT_TRUE(app_->setup());
    // The page has loaded and its bridge works once app_ready arrives, so a test can run scripts
    // right after start(). A failed assertion here leaves start() but does not stop the test that
    // called it.
    ASSERT_TRUE(pump_until([this] { return ready_calls_ > 0; })) << "the page did not start";
  }

  // Usable only after start(), while the main window exists.
  WebKitWebView* view() const { return app_->window(kMainWindowLabel)->web_view(); }

  bool ready_ = false;
  std::string early_command_;
  std::shared_ptr<Shell> app_;
  std::atomic<int> dispatched_{0};
  int ready_calls_ = 0;
  int exits_ = 0;
  // Stays at -1 until an exit runs, which no count of calls can be.
  int dispatched_at_exit_ = -1;
  std::mutex att_mu_;
  std::vector<AttRequest> att_seen_;
  // Attachment id -> file and type, served as the attachment server serves them.
  std::map<std::string, std::pair<std::filesystem::path, std::string>> att_files_;
  std::optional<WinState> stored_;
};

TEST_F(GuiShell, PageCallsACommandAndReceivesAnEvent) {
  start();
  // The listener is set up before the command that emits. The text holds a quote and a closing
  // script tag, which would break the script carrying the event to the page if they were not
  // escaped.
  std::string got = run_js(view(), R"JS(
    const event = new Promise((resolve) => {
      window.vell.listen('pong-event', (payload, name) => resolve({ payload, name }));
    });
    const answer = await window.vell.invoke('emit_back', { n: 7, text: "a\"b</script>" });
    const ping = await window.vell.invoke('ping', { x: [1, 2] });
    return JSON.stringify({ answer, ping, event: await event });
  )JS");
  EXPECT_EQ(got, R"({"answer":"sent",)"
                 R"("ping":{"pong":true,"window":"main","args":{"x":[1,2]}},)"
                 R"("event":{"payload":{"n":7,"text":"a\"b</script>"},"name":"pong-event"}})");
}

// The early command goes out once as each document starts; the page's first call of it without
// arguments takes that answer, every other call asks the back end.
TEST_F(GuiShell, EarlyCommandIsAskedOnceAndTakenByTheFirstPlainCall) {
  struct Case {
    const char* name;
    const char* early;  // the shell's early command ("" for none)
    int at_load;        // `ping` calls dispatched once the page has started
    const char* calls;  // the page's calls, in order, each awaited
    const char* args;   // the `args` each answer names, in order
    int after;          // `ping` calls dispatched in all
  };
  // In "taken once" the early call counts 1, the first plain call takes its answer, and the two
  // after it ask again: 3. In "arguments ask anew" the call with x goes to the back end and leaves
  // the early answer for the plain call after it: 1 + 1 = 2.
  const Case cases[] = {
      {"none", "", 0, "[['ping'], ['ping']]", "[{},{}]", 2},
      {"taken once", "ping", 1, "[['ping'], ['ping'], ['ping', {}]]", "[{},{},{}]", 3},
      {"arguments ask anew", "ping", 1, "[['ping', {x: 1}], ['ping']]", R"([{"x":1},{}])", 2},
      {"another command", "silent", 0, "[['ping']]", "[{}]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    early_command_ = c.early;
    // Reset before start(), because the early command is dispatched while the page loads.
    dispatched_ = 0;
    start();
    // `silent` counts too but never answers; the page's own boot calls no test command.
    const int early_silent = std::string_view(c.early) == "silent" ? 1 : 0;
    pump_until([&] { return dispatched_.load() >= early_silent + c.at_load; },
               std::chrono::seconds(5));
    EXPECT_EQ(dispatched_.load() - early_silent, c.at_load);
    std::string got = run_js(view(), std::string(R"JS(
      const out = [];
      for (const [name, args] of )JS") + c.calls + R"JS() {
        const answer = args === undefined ? await window.vell.invoke(name)
                                          : await window.vell.invoke(name, args);
        out.push(answer.args);
      }
      return JSON.stringify(out);
    )JS");
    EXPECT_EQ(got, c.args);
    EXPECT_EQ(dispatched_.load() - early_silent, c.after);
    // Each row needs a shell of its own, so what TearDown does is done here as well. Without the
    // reset of ready_calls_ the next start() would not wait for its page.
    app_.reset();
    pump_until([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(5));
    ready_calls_ = 0;
  }
}

// Answers past the size WebKit reads a scheme's response in go to the page in one message,
// which the response then names; smaller ones and refusals come as the response's body.
TEST_F(GuiShell, LargeAnswersArriveWholeAndOnlyThemOutsideTheResponse) {
  start();
  struct Case {
    uint64_t n;
    const char* piece;
    bool fail;
    bool held;
  };
  // The limit itself is already held: limit - 3 letters and two quotes make limit - 1 bytes and
  // stay in the response, while limit - 2 letters make exactly the limit and go outside it. A
  // rejection stays in the response even above the limit.
  const uint64_t limit = kIpcHeldAnswerBytes;
  // The answer's JSON text is the string in quotes: n pieces of one byte plus 2.
  for (const Case& c : {Case{1, "a", false, false}, Case{limit - 3, "a", false, false},
                        Case{limit - 2, "a", false, true}, Case{400'000, "é\"\\\n€😀<", false, true},
                        Case{limit, "b", true, false}}) {
    SCOPED_TRACE(std::to_string(c.n) + " of " + c.piece);
    JsonObject args;
    args.insert("n", JsonValue(c.n));
    args.insert("piece", JsonValue(c.piece));
    args.insert("fail", JsonValue(c.fail));
    // JSON is also a valid script expression, so the arguments are pasted into the script as they
    // are. The long mixed piece carries a quote, a backslash, a line break and characters of two,
    // three and four bytes.
    const std::string args_json = json_to_vec(JsonValue(std::move(args)));
    // The same answer is asked for twice. The page's own invoke shows the value arriving whole;
    // the bare fetch shows how it travelled, since a held answer leaves an empty body and names
    // itself in the X-Vell-Answer header.
    std::string got = run_js(view(), R"JS(
      const args = )JS" + args_json + R"JS(;
      const want = args.piece.repeat(args.n);
      let value, rejected = false;
      try { value = await window.vell.invoke('repeat', args); } catch (e) { value = e; rejected = true; }
      // What the response itself carries.
      const response = await fetch('ipc://localhost/repeat', { method: 'POST', body: JSON.stringify(args) });
      const body = await response.text();
      return JSON.stringify({ same: value === want, rejected,
                              named: response.headers.get('X-Vell-Answer') !== null,
                              empty: body === '' });
    )JS");
    auto parsed = json_from_slice(got);
    ASSERT_TRUE(parsed) << got;
    EXPECT_EQ(json_to_vec(*parsed->get("same")), "true") << got;
    EXPECT_EQ(json_to_vec(*parsed->get("rejected")), c.fail ? "true" : "false") << got;
    EXPECT_EQ(json_to_vec(*parsed->get("named")), c.held ? "true" : "false") << got;
    EXPECT_EQ(json_to_vec(*parsed->get("empty")), c.held ? "true" : "false") << got;
  }
}

// Large answers of calls in flight together settle each its own call, ahead of their responses;
// a request that names itself badly, or a name another call already took, still gets its answer
// through the response.
TEST_F(GuiShell, LargeAnswersOfCallsInFlightTogetherReachTheirOwnCalls) {
  start();
  const uint64_t n = kIpcHeldAnswerBytes;
  // Every call has its own piece and its own length, 997 pieces apart, so a value handed to the
  // wrong call cannot match. All of them exceed the limit and are therefore held. The two bad
  // names, one with a slash and a space and one of 65 characters, still get a good response that
  // names its answer.
  std::string got = run_js(view(), R"JS(
    const n = )JS" + std::to_string(n) + R"JS(;
    const pieces = ['a', 'b', 'é', '€', 'c', 'd', 'e', 'f'];
    const sizes = pieces.map((_, i) => n + 997 * i);
    const values = await Promise.all(pieces.map((piece, i) =>
      window.vell.invoke('repeat', { n: sizes[i], piece, fail: false })));
    const own = values.every((v, i) => v === pieces[i].repeat(sizes[i]));
    // By the response, as the page did before calls named themselves.
    const read = async (query) => {
      const response = await fetch('ipc://localhost/repeat' + query,
                                   { method: 'POST', body: JSON.stringify({ n, piece: 'z', fail: false }) });
      return { named: response.headers.get('X-Vell-Answer') !== null, ok: response.ok };
    };
    const bad = await read('?call=' + encodeURIComponent('no/such name'));
    const long = await read('?call=' + 'x'.repeat(65));
    return JSON.stringify({ own, bad, long });
  )JS");
  EXPECT_EQ(got, R"({"own":true,"bad":{"named":true,"ok":true},"long":{"named":true,"ok":true}})");
}

// A large answer that a script string cannot carry as it is (a byte that is no UTF-8, a cut
// sequence, a NUL) comes as the response's body, read as the page reads any body; named by a
// tag like any other.
TEST_F(GuiShell, LargeAnswersThatAreNoUtf8TextComeAsTheBody) {
  start();
  // Twice the limit, so size alone would send each of these answers outside the response; the
  // bytes at the end decide.
  const uint64_t n = kIpcHeldAnswerBytes * 2;
  struct Case {
    const char* tail;
    const char* read;  // the tail as the page reads it
  };
  // The first three tails are a byte that starts no UTF-8 sequence, the first two bytes of the
  // three that make up "€", and a NUL. The last is the whole "€" and serves as the control: it is
  // held, the others are not. The cut sequence reads as a single replacement character.
  for (const Case& c : {Case{"ff", "\\ufffd"}, Case{"e282", "\\ufffd"}, Case{"00", "\\u0000"},
                        Case{"e282ac", "\\u20ac"}}) {
    SCOPED_TRACE(c.tail);
    const bool held = std::string_view(c.tail) == "e282ac";
    // The text is checked by three ways: invokeText, a bare fetch, and invokeSince, where the
    // second call gives the tag of the first and gets null for its text.
    std::string got = run_js(view(), R"JS(
      const n = )JS" + std::to_string(n) + R"JS(, tail = ')JS" + c.tail + R"JS(', held = )JS" +
                                         (held ? "true" : "false") + R"JS(;
      const want = '"' + 'a'.repeat(n) + ')JS" + c.read + R"JS(' + '"';
      const text = await window.vell.invokeText('raw', { n, tail });
      const response = await fetch('ipc://localhost/raw',
                                   { method: 'POST', body: JSON.stringify({ n, tail }) });
      const body = await response.text();
      const first = await window.vell.invokeSince('raw', { n, tail }, '');
      const again = await window.vell.invokeSince('raw', { n, tail }, first.tag);
      return JSON.stringify({
        text: text === want,
        named: response.headers.get('X-Vell-Answer') !== null,
        body: body === (held ? '' : want),
        since: first.text === want && first.tag !== '' && again.text === null,
      });
    )JS");
    EXPECT_EQ(got, std::string(R"({"text":true,"named":)") + (held ? "true" : "false") +
                       R"(,"body":true,"since":true})");
  }
}

// A call that names the answer it holds by its tag hears "unchanged" (no text) when the answer
// is that text again; a different answer comes whole with a new tag and retires the old one.
// Small and held answers alike; refusals reject as always.
TEST_F(GuiShell, CallsNamingTheirAnswerHearOnlyOfAChange) {
  start();
  // One letter makes an answer of three bytes that stays in the response; the second size is held
  // outside it.
  for (uint64_t n : {uint64_t{1}, uint64_t{kIpcHeldAnswerBytes} * 2}) {
    SCOPED_TRACE(n);
    // The first tag names 'a'. Asking with it when the answer is 'b' brings 'b' and a second tag,
    // and retires the first, so the next 'a' comes whole under a third tag although the old one
    // once stood for the same text. The second tag was not named in that call and still holds for
    // 'b'. The refusal does not retire the third tag, as the last call shows.
    std::string got = run_js(view(), R"JS(
      const n = )JS" + std::to_string(n) + R"JS(;
      const ask = (piece, since, fail = false) =>
        window.vell.invokeSince('repeat', { n, piece, fail }, since);
      const first = await ask('a', '');
      const again = await ask('a', first.tag);
      const changed = await ask('b', first.tag);
      const retired = await ask('a', first.tag);
      const back = await ask('b', changed.tag);
      let refused = null;
      try { await ask('a', retired.tag, true); } catch (e) { refused = e; }
      const after = await ask('a', retired.tag);
      const tags = [first.tag, changed.tag, retired.tag];
      return JSON.stringify({
        first: first.text !== null && JSON.parse(first.text) === 'a'.repeat(n),
        again: again.text === null && again.tag === first.tag,
        changed: changed.text !== null && JSON.parse(changed.text) === 'b'.repeat(n),
        retired: retired.text !== null && JSON.parse(retired.text) === 'a'.repeat(n),
        back: back.text === null && back.tag === changed.tag,
        refused: refused === 'a'.repeat(n),
        after: after.text === null,
        tags: tags.every((t) => t !== '') && new Set(tags).size === 3,
      });
    )JS");
    EXPECT_EQ(got, R"({"first":true,"again":true,"changed":true,"retired":true,"back":true,)"
                   R"("refused":true,"after":true,"tags":true})");
  }
}

TEST_F(GuiShell, TheBuiltPageLoadsFromTheTableUnderItsPolicy) {
  start();
  // Both fetches go to the page's own origin. An unknown asset must answer 404, not the index
  // page, or a script missing from the build would look as if it had loaded.
  std::string got = run_js(view(), R"JS(
    const index = await fetch('/index.html');
    const missing = await fetch('/assets/no-such-file.js');
    const policy = index.headers.get('Content-Security-Policy') || '';
    return JSON.stringify({
      title: document.title,
      mounted: document.getElementById('app').childElementCount > 0,
      index: [index.status, index.headers.get('Content-Type')],
      policy: policy.includes("style-src 'self' 'unsafe-inline'"),
      missing: missing.status,
    });
  )JS");
  EXPECT_EQ(got, R"({"title":"Vell Note","mounted":true,)"
                 R"("index":[200,"text/html; charset=utf-8"],"policy":true,"missing":404})");
}

TEST_F(GuiShell, RefusalsReachThePageAsRejections) {
  start();
  // Each outcome becomes a pair, so one refusal does not end the script. Names are matched
  // exactly, so "Ping" is not found although "ping" exists. Plugin commands that are not served
  // are refused without being looked up in the test's table. The last entry is the handler that
  // dropped its reply: its promise is rejected, not left pending.
  std::string got = run_js(view(), R"JS(
    const outcome = async (p) => { try { return ['ok', await p]; } catch (e) { return ['no', e]; } };
    return JSON.stringify([
      await outcome(window.vell.invoke('nope', {})),
      await outcome(window.vell.invoke('Ping', {})),
      await outcome(window.vell.invoke('plugin:shell|ping', { a: 1 })),
      await outcome(window.vell.invoke('plugin:window|maximize', {})),
      await outcome(window.vell.invoke('plugin:opener|open_url', { url: 'https://x.org' })),
      await outcome(window.vell.invoke('plugin:path|join', { paths: ['a', 'b'] })),
      await outcome(window.vell.invoke('plugin:app|name', {})),
      await outcome(window.vell.invoke('silent', {})),
    ]);
  )JS");
  EXPECT_EQ(got, R"([["no","Command nope not found"],["no","Command Ping not found"],)"
                 R"(["no","not allowed"],["no","not allowed"],["no","not allowed"],)"
                 R"(["no","not supported"],["ok","Vell Note"],)"
                 R"(["no","ipc: la orden no respondió"]])");
}

TEST_F(GuiShell, OnlyTheMainViewMayCall) {
  start();
  LogRecorder log;
  // The main page may have dispatched calls already, so the test compares with this count and not
  // with zero.
  const int before = dispatched_.load();
  // A second view of the same context showing the same document is not the main view.
  WebKitWebView* other = app_->new_web_view();
  // A new view comes with a floating reference. Taking it here keeps the view alive beyond its
  // container, until the unref at the end.
  g_object_ref_sink(other);
  GtkWidget* holder = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(other));
  gtk_widget_show_all(holder);
  webkit_web_view_load_uri(other, std::string(kAppStartUri).c_str());
  // The second page makes calls of its own as it starts. Seeing one refused shows that its bridge
  // is loaded, so the script below finds window.vell.
  ASSERT_TRUE(pump_until([&] { return log.count_prefix("ipc: llamada rechazada de ") >= 1; }));
  std::string got = run_js(other, R"JS(
    try { await window.vell.invoke('ping', {}); return 'answered'; }
    catch (e) { return JSON.stringify(e); }
  )JS");
  EXPECT_EQ(got, "\"ipc: origen no permitido\"");
  EXPECT_EQ(dispatched_.load(), before);
  gtk_widget_destroy(holder);
  g_object_unref(other);
}

TEST_F(GuiShell, NavigationToAnotherOriginIsRefused) {
  start();
  LogRecorder log;
  run_js(view(), "location.href = 'https://example.org/x?secret=1'; return 'x';");
  ASSERT_TRUE(
      pump_until([&] { return log.has("navegación rechazada hacia https://example.org"); }));
  // The refusal leaves the page where it was: the address is the same and the bridge is still
  // there.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), kAppStartUri);
  EXPECT_EQ(run_js(view(), "return JSON.stringify(typeof window.vell.invoke);"), "\"function\"");
}

TEST_F(GuiShell, AttRangeReachesTheServerAndBadAddressesDoNot) {
  start();
  // The attachment id arrives decoded ("att%201" is "att 1") and without its query. A path with a
  // missing part, an encoded slash or a NUL is answered 400 before the hook is asked, which is why
  // five requests leave two records.
  std::string got = run_js(view(), R"JS(
    const get = async (url, headers) => {
      const r = await fetch(url, { headers });
      return [r.status, r.headers.get('Content-Range'), await r.text()];
    };
    return JSON.stringify([
      await get('att://localhost/acc/page/att%201', { Range: 'bytes=0-3' }),
      await get('att://localhost/acc/page/whole?r=2', {}),
      await get('att://localhost/acc/page', {}),
      await get('att://localhost/acc/a%2Fb/x', {}),
      await get('att://localhost/acc/%00/x', {}),
    ]);
  )JS");
  EXPECT_EQ(got, R"([[206,"bytes 0-3/10","0123"],[200,null,"0123456789"],)"
                 R"([400,null,""],[400,null,""],[400,null,""]])");
  std::lock_guard lock(att_mu_);
  ASSERT_EQ(att_seen_.size(), 2u);
  EXPECT_EQ(att_seen_[0].account, "acc");
  EXPECT_EQ(att_seen_[0].page, "page");
  EXPECT_EQ(att_seen_[0].attachment, "att 1");
  EXPECT_EQ(att_seen_[0].range, "bytes=0-3");
  EXPECT_EQ(att_seen_[1].attachment, "whole");
  EXPECT_EQ(att_seen_[1].range, std::nullopt);
}

TEST_F(GuiShell, AttStreamsWholeFilesAndSandboxesDocuments) {
  testing::TempFolder dir;
  const auto big = dir.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, 'v');
    // Ten pieces of 1 MiB, 10485760 bytes, far more than one ranged answer carries.
    for (int i = 0; i < 10; ++i) out << chunk;
  }
  const auto html = dir.path() / "evil.html";
  std::ofstream(html) << "<!doctype html><script>document.title = 'ran';</script><p>hola</p>";
  // Registered before start(), because the hook reads this map without a lock.
  att_files_["big"] = {big, "application/octet-stream"};
  att_files_["evil"] = {html, "text/html"};
  start();
  std::string got = run_js(view(), R"JS(
    const whole = await fetch('att://localhost/acc/page/big');
    const bytes = (await whole.arrayBuffer()).byteLength;
    const part = await fetch('att://localhost/acc/page/big', { headers: { Range: 'bytes=0-' } });
    const partBytes = (await part.arrayBuffer()).byteLength;
    const doc = await fetch('att://localhost/acc/page/evil');
    await doc.text();
    // Only the application's own origin may read the answers; the security headers
    // themselves are not exposed to the page (the unit tests check them).
    return JSON.stringify([whole.status, bytes, part.status, partBytes,
                           doc.headers.get('Content-Type')]);
  )JS");
  // Without a range the whole file comes with 200. The open range "bytes=0-" gets 206 and 4194304
  // bytes, 4 MiB, so a reader has to ask again for the rest.
  EXPECT_EQ(got, R"([200,10485760,206,4194304,"text/html"])");
}

TEST_F(GuiShell, WindowFollowsTheSettingsAndSavesItsGeometry) {
  auto settings = json_from_slice(R"({"titlebar":"integrated","theme":"dark",)"
                                  R"("window":{"x":40,"y":30,"w":900,"h":640,"maximized":false}})");
  start(*settings->as_object());
  MainWindow* main = app_->window(kMainWindowLabel);
  GtkWindow* window = main->gtk_window();
  // An integrated title bar is drawn by the page, so the window must come without the toolkit's
  // decoration.
  EXPECT_FALSE(gtk_window_get_decorated(window));
  // A build that trusts the public test update key says so in its title.
  EXPECT_EQ(main->title(), trusts_test_update_key() ? "Vell Note (test build)" : "Vell Note");
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), kWindowIconSide);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), kWindowIconSide);
  // The view's own background follows the dark theme. GDK gives each channel from 0 to 1, so it is
  // scaled to 255 and compared within half a step.
  GdkRGBA color;
  webkit_web_view_get_background_color(main->web_view(), &color);
  EXPECT_NEAR(color.red * 255, 22, 0.5);
  EXPECT_NEAR(color.blue * 255, 26, 0.5);
  int width = 0, height = 0;
  // The window takes its size while the main loop runs, so the test waits for the stored 900 by
  // 640 before it saves the geometry.
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return main->visible() && width == 900 && height == 640;
  }));
  save_window_state(*app_);
  ASSERT_TRUE(stored_);
  EXPECT_EQ(stored_->w, 900u);
  EXPECT_EQ(stored_->h, 640u);
  EXPECT_FALSE(stored_->maximized);
}

TEST_F(GuiShell, BringToFrontShowsTheHiddenWindowAndSpendsTheToken) {
  start({}, /*show_on_ready=*/false);
  kwin_presence_forget();
  LogRecorder log;
  MainWindow* main = app_->window(kMainWindowLabel);
  ASSERT_FALSE(main->visible());
  // Showing the window takes the stored token with it: the log says one was used, and afterwards
  // none is left to take.
  store_activation_token("tok-1");
  show_main_window(app_);
  ASSERT_TRUE(pump_until([&] { return log.count_prefix("al frente: ") >= 1; }));
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(log.has("al frente: x11, token sí, KWin no"));
  EXPECT_FALSE(take_activation_token());

  gtk_widget_hide(GTK_WIDGET(main->gtk_window()));
  // Dated 31 seconds back, the token is too old to use. The window is shown all the same, and the
  // log says there was no token.
  store_activation_token("old", MonoClock::now() - std::chrono::seconds(31));
  show_main_window(app_);
  ASSERT_TRUE(pump_until([&] { return log.count_prefix("al frente: ") >= 2; }));
  EXPECT_TRUE(main->visible());
  EXPECT_EQ(log.lines().back().message, "al frente: x11, token no, KWin no");
  EXPECT_EQ(log.lines().back().target, kFrontLogTarget);
}

TEST_F(GuiShell, SecondLaunchBringsTheWindowUpThenSendsItsEvents) {
  start({}, /*show_on_ready=*/false);
  run_js(view(), R"JS(
    window.seen = [];
    window.vell.listen('external', (p) => window.seen.push(p));
    return 'x';
  )JS");
  // The first argument is the program's name and the token option is not passed to the page, so
  // two events remain, in the order of the command line.
  on_second_instance(app_, {"vellnote", "--search", "--vell-activation-token=t2", "--new-page"},
                     "/tmp");
  ASSERT_TRUE(pump_until([&] { return app_->window(kMainWindowLabel)->visible(); }));
  std::string got;
  // Waits for the last expected event and then compares the whole list, so that an extra event or
  // a wrong order fails as well.
  ASSERT_TRUE(pump_until([&] {
    got = run_js(view(), "return JSON.stringify(window.seen);");
    return got.find("newPage") != std::string::npos;
  }));
  EXPECT_EQ(got, R"([{"action":"search"},{"action":"newPage"}])");
}

TEST_F(GuiShell, TrayMenuItemsAct) {
  start({}, /*show_on_ready=*/false);
  run_js(view(), R"JS(
    window.seen = [];
    window.vell.listen('external', (p) => window.seen.push(p));
    return 'x';
  )JS");
  const TrayLabels labels = tray_labels("fr");
  std::vector<std::string> chosen;
  // The callback notes the id and passes it on to the real handler, so the test sees both which
  // item was chosen and what it did.
  GtkWidget* menu = build_tray_menu(labels, [&](std::string_view id) {
    chosen.emplace_back(id);
    on_tray_menu(app_, id);
  });
  // The menu hangs in no window, so the test takes the floating reference and gives it back after
  // destroying the menu.
  g_object_ref_sink(menu);
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::string> texts;
  for (GList* it = children; it != nullptr; it = it->next) {
    texts.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(it->data)));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Ouvrir Vell Note", "Nouvelle page", "Quitter"}));
  // Activates the item directly, without opening the menu on the screen.
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 1)));
  EXPECT_EQ(chosen, std::vector<std::string>{"new"});
  ASSERT_TRUE(pump_until([&] {
    return run_js(view(), "return JSON.stringify(window.seen);") == R"([{"action":"newPage"}])";
  }));
  // The window started hidden: asking for a new page from the tray must show it too.
  EXPECT_TRUE(app_->window(kMainWindowLabel)->visible());
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(children, 2)));
  ASSERT_TRUE(pump_until([&] { return exits_ == 1; }));
  // Frees the list alone; the items belong to the menu.
  g_list_free(children);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

TEST_F(GuiShell, NoTrayLibraryLeavesTheAppRunning) {
  // With an indicator library installed the missing-library path cannot be reached.
  if (tray_available()) GTEST_SKIP() << "an indicator library is installed";
  start();
  LogRecorder log;
  start_tray(app_);
  EXPECT_TRUE(tray_missing.load());
  EXPECT_TRUE(log.has(
      "sin icono en la bandeja: falta libayatana-appindicator3 (o libappindicator3); la app sigue "
      "sin él"));
  // The page still gets its answers after the tray has failed to start.
  EXPECT_EQ(
      run_js(view(), "return JSON.stringify(await window.vell.invoke('plugin:app|name', {}));"),
      "\"Vell Note\"");
}

TEST_F(GuiShell, EventsSentBeforeThePageListensAreKeptAndGivenOnce) {
  start();
  app_->emit("early", *json_from_slice(R"({"n":1})"));
  app_->emit("early", *json_from_slice(R"({"n":2})"));
  // Both events were sent with no listener in place. They are handed over when this one registers,
  // in the order they were sent.
  run_js(view(), R"JS(
    window.seen = [];
    window.vell.listen('early', (p) => window.seen.push(p));
    return 'x';
  )JS");
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    got = run_js(view(), "return JSON.stringify(window.seen);");
    return got.find("\"n\":2") != std::string::npos;
  }));
  EXPECT_EQ(got, R"([{"n":1},{"n":2}])");

  // A reload starts a page that has been given nothing: the two are not sent again, and what
  // is sent before it listens waits for it.
  const int loads = ready_calls_;
  // The reload is put off to a timer so that this script can return its value first; reloading at
  // once would destroy the document it runs in.
  run_js(view(), "setTimeout(() => location.reload(), 0); return 'x';");
  // A further app_ready shows that the new document has started, so the third event is meant for
  // it and not for the old one.
  ASSERT_TRUE(pump_until([&] { return ready_calls_ > loads; }));
  app_->emit("early", *json_from_slice(R"({"n":3})"));
  run_js(view(), R"JS(
    window.seen = [];
    window.vell.listen('early', (p) => window.seen.push(p));
    return 'x';
  )JS");
  ASSERT_TRUE(pump_until([&] {
    got = run_js(view(), "return JSON.stringify(window.seen);");
    return got.find("\"n\":3") != std::string::npos;
  }));
  EXPECT_EQ(got, R"([{"n":3}])");
}

TEST_F(GuiShell, TitleBarCommandsActOnTheWindow) {
  start();
  // A small screen maximises the first window, so the answer follows the window.
  const std::string maximized =
      gtk_window_is_maximized(app_->window(kMainWindowLabel)->gtk_window()) ? "true" : "false";
  // The calls run in order, so is_maximized answers before the toggle changes the state. Dragging
  // is refused because no button press has been seen in the view.
  std::string got = run_js(view(), R"JS(
    const outcome = async (p) => { try { return ['ok', await p]; } catch (e) { return ['no', e]; } };
    const call = (name) => outcome(window.vell.invoke('plugin:window|' + name, {}));
    return JSON.stringify([
      await call('is_maximized'),
      await call('start_dragging'),
      await call('internal_toggle_maximize'),
      await call('minimize'),
    ]);
  )JS");
  EXPECT_EQ(got, R"([["ok",)" + maximized +
                     R"(],["no","no hay pulsación que arrastrar"],["ok",null],["ok",null]])");
  // The call is sent without waiting for its answer; the exit hook shows its effect.
  run_js(view(), "window.vell.invoke('plugin:window|close', {}); return 'x';");
  ASSERT_TRUE(pump_until([&] { return exits_ == 1; }));
  EXPECT_NE(app_->window(kMainWindowLabel), nullptr);  // the exit decides, as for the WM's close
}

TEST_F(GuiShell, APressInTheViewIsWhatADragStartsFrom) {
  start();
  MainWindow* main = app_->window(kMainWindowLabel);
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  // Freeing the event releases its window, so the event needs a reference of its own; without it
  // the view's window would lose one it still needs.
  press->button.window =
      GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(main->web_view()))));
  press->button.button = 1;
  press->button.x_root = 120;
  press->button.y_root = 30;
  press->button.time = 4242;
  // GDK expects a pointer event to name its device, so the made-up press borrows the seat's
  // pointer.
  gdk_event_set_device(
      press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // Handed straight to the view, so no real pointer is needed.
  gtk_widget_event(GTK_WIDGET(main->web_view()), press);
  gdk_event_free(press);
  // Checked after the event has been freed: the window keeps the values of the press, not the
  // event.
  ASSERT_TRUE(main->last_press());
  EXPECT_EQ(main->last_press()->button, 1u);
  EXPECT_EQ(main->last_press()->x_root, 120);
  EXPECT_EQ(main->last_press()->time, 4242u);
  // The button is not held down on this display: no move starts, and the call still answers.
  EXPECT_EQ(run_js(view(), R"JS(
    return JSON.stringify(await window.vell.invoke('plugin:window|start_dragging', {}));
  )JS"),
            "null");
}

TEST_F(GuiShell, TheWindowsNewSizeReachesThePage) {
  start();
  run_js(view(), R"JS(
    window.sizes = [];
    window.vell.listen('resize', (p) => window.sizes.push(p));
    return 'x';
  )JS");
  MainWindow* main = app_->window(kMainWindowLabel);
  // A size is not kept for a page that does not listen yet.
  ASSERT_TRUE(pump_until([&] { return ipc_page_listens(view(), kResizeEvent); }));
  // The new size differs from the default geometry and arrives through the main loop, so the page
  // may hear of sizes in between.
  gtk_window_resize(main->gtk_window(), 1000, 700);
  std::string got;
  ASSERT_TRUE(pump_until([&] {
    // Looks at the latest size alone, since one resize can send several. JSON has no undefined, so
    // an empty list is read as null.
    got = run_js(view(), "return JSON.stringify(window.sizes[window.sizes.length - 1] || null);");
    return got.find("\"width\":1000") != std::string::npos;
  }));
  EXPECT_EQ(got, std::string(R"({"width":1000,"height":700,"maximized":)") +
                     (main->is_maximized() ? "true" : "false") + "}");
}

TEST_F(GuiShell, CloseRequestRunsTheExit) {
  start();
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // As with the press, the event takes a reference of its own because gdk_event_free releases the
  // window.
  event->any.window = GDK_WINDOW(g_object_ref(
      gtk_widget_get_window(GTK_WIDGET(app_->window(kMainWindowLabel)->gtk_window()))));
  // Goes through GTK's normal dispatch, as a close request from the window manager does. If
  // nothing handled it, GTK would destroy the window.
  gtk_main_do_event(event);
  gdk_event_free(event);
  ASSERT_TRUE(pump_until([&] { return exits_ == 1; }));
  EXPECT_NE(app_->window(kMainWindowLabel), nullptr);  // the exit decides, not the toolkit
}

TEST_F(GuiShell, TheExitWaitsForWhatThePageStillSends) {
  start();
  // The page's last call goes out 300 ms after the exit is asked for. An exit that did not wait
  // would run before it and record the old count.
  run_js(view(), R"JS(
    window.vell.onExit(async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      await window.vell.invoke('ping', {});
    });
    return 'x';
  )JS");
  const int before = dispatched_.load();
  app_->request_exit();
  // A second request while the first waits for the page runs no second exit.
  app_->request_exit();
  ASSERT_TRUE(pump_until([&] { return exits_ == 1; }));
  EXPECT_EQ(dispatched_at_exit_, before + 1);
  // The condition never holds: this just turns the loop for three seconds, so that a second exit
  // would have time to show.
  pump_until([] { return false; }, std::chrono::seconds(3));
  EXPECT_EQ(exits_, 1);
}

TEST_F(GuiShell, APageThatNeverFinishesSendingDoesNotKeepTheAppOpen) {
  start();
  // The promise never settles, so the page never reports that it is done.
  run_js(view(), "window.vell.onExit(() => new Promise(() => {})); return 'x';");
  const int before = dispatched_.load();
  app_->request_exit();
  // The limit is longer than usual because the shell first has to give up waiting for the page by
  // itself.
  ASSERT_TRUE(pump_until([&] { return exits_ == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(dispatched_at_exit_, before);
}

}  // namespace
}  // namespace vell

// ---- The whole run, in a process of its own -------------------------------------------------

namespace vell {
namespace {

// Opens and closes the file for each line, so a line is visible to the parent process as soon as
// this returns.
void append_line(const std::filesystem::path& file, std::string_view line) {
  std::ofstream(file, std::ios::app) << line << "\n";
}

// `run_shell` as start-up calls it. Runs only inside the processes spawned below.
TEST(GuiRunShellChild, Run) {
  const char* dir_text = std::getenv("VELL_RUN_SHELL_DIR");
  if (dir_text == nullptr) GTEST_SKIP() << "spawned by GuiRunShell only";
  const std::filesystem::path log = std::filesystem::path(dir_text) / "steps";
  auto table = std::make_shared<CommandTable>();
  table->add("app_ready", [log](IpcCall&, IpcReply& reply) {
    append_line(log, "ready");
    reply.resolve(JsonValue());
  });
  ShellOptions options;
  options.args = {"vellnote", "--new-page"};
  options.dispatcher = table;
  options.start_tray = false;
  options.install_token_filter = false;
  ShellHooks hooks;
  hooks.setup_before_window = [log](const AppHandle& app) {
    // The window must not exist yet at this step and must exist at the next one. A wrong order
    // writes a different word, which the parent's comparison then shows.
    append_line(log, app->window(kMainWindowLabel) == nullptr ? "before" : "before:window?");
  };
  hooks.setup_after_tray = [log](const AppHandle& app) {
    append_line(log, app->window(kMainWindowLabel) != nullptr ? "after" : "after:no-window");
  };
  hooks.exit_app = [log](const AppHandle& app) {
    append_line(log, "exit");
    // A status that the test runner does not itself return for success (0) or failure (1), so the
    // parent can tell that it came through quit.
    app->quit(7);
  };
  // Ends the process with the shell's own status. Returning would let the test runner finish and
  // replace it with its result.
  std::_Exit(run_shell(std::move(options), std::move(hooks), nullptr));
}

// A file that does not exist yet gives an empty list, so the parent can poll before the child has
// written anything.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(GuiRunShell, ExitSignalsRunTheOrderlyExit) {
  VELL_REQUIRE_DISPLAY();
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signum));
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vell-run-shell-" + std::to_string(getpid()) + "-" + std::to_string(signum));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The child is this same test program, run with a filter that picks the one test above.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=GuiRunShellChild.Run";
    std::string env_dir = "VELL_RUN_SHELL_DIR=" + dir.string();
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    // The arrays hold bare pointers into these strings, which therefore have to live until
    // posix_spawn returns. Both arrays end with a null pointer.
    envp.push_back(env_dir.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const auto steps = dir / "steps";
    // Bounds the wait for the three start-up steps; if they do not come, the comparison below
    // fails with what was written.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_lines(steps).size() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(read_lines(steps), (std::vector<std::string>{"before", "after", "ready"}));
    // Sent after "ready", when the child's shell is up and its page has called in.
    kill(pid, signum);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // True for a process that ended by itself and false for one the signal killed, so this
    // separates an orderly exit from the signal's default action.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(read_lines(steps).back(), "exit");
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace vell
