// Suggestions: the request's checks, the queued item and the outbox file's bytes, and delivery
// against the in-test HTTPS server (and once over plain HTTP): sent, queued, refused, passes of
// the sender and what survives a restart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <thread>

#include "desktop/shell/suggest.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/step_clock.hpp"
#include "desktop/threads/suggest.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/sync/transport_tls.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets an environment variable for one test; restores the earlier state after.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before the change, since the pointer from getenv
  // may stop being valid once setenv runs. Passing nullopt removes the variable, which is not the
  // same as setting it to an empty value.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Several instances for one variable may nest. They must end in the reverse order of their
  // creation, as block scope ensures, or an inner value would be restored last.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers in these tests pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

SuggestReq req(std::string kind, std::string text, std::optional<std::string> email = std::nullopt,
               std::string lang = "es") {
  return SuggestReq{std::move(kind), std::move(text), std::move(email), std::move(lang)};
}

// Folds both results into one string, so a table row can expect either "ok" or an error code.
std::string code_of(const SuggestReq& r) {
  auto item = pending_from_request(r, "1.0.12");
  return item ? "ok" : item.error();
}

TEST(Suggest, RequestsAreCheckedInOrder) {
  const std::string local64(64, 'a');
  // The length is 64 + 1 + 186 + 4 = 255, one over the accepted size. Dropping the first character
  // below gives 254, which passes; likewise a local part of 64 passes and one of 65 does not.
  const std::string long_address = std::string(64, 'a') + "@" + std::string(186, 'b') + ".com";
  ASSERT_EQ(long_address.size(), 255u);
  // The kind must match exactly, without trimming. The text is trimmed first, including U+3000 and
  // U+00A0, and then needs 3 to 4000 characters; a no-break space inside it counts, so a, U+00A0,
  // b makes three. An email that is blank after trimming is taken as not given rather than as a
  // bad one.
  struct Case {
    SuggestReq r;
    std::string code;
  } cases[] = {
      {req("Sugerencia", "hola hola"), "bad_kind"},
      {req(" fallo", ""), "bad_kind"},
      {req("idea", "hola hola"), "bad_kind"},
      {req("fallo", "  ab  "), "too_short"},
      {req("sugerencia", "\u3000ab\u00a0\n"), "too_short"},
      {req("sugerencia", "a\u00a0b"), "ok"},
      {req("sugerencia", "abc"), "ok"},
      {req("sugerencia", "\U0001F600\U0001F600\U0001F600"), "ok"},  // one character each
      {req("sugerencia", " " + std::string(4000, 'x') + "\n"), "ok"},
      {req("sugerencia", std::string(4001, 'x')), "too_long"},
      {req("fallo", "abc", std::string("")), "ok"},
      {req("fallo", "abc", std::string(" \t ")), "ok"},
      {req("fallo", "abc", std::string(" ana@example.org ")), "ok"},
      {req("fallo", "abc", std::string("ana@b@example.org")), "ok"},
      {req("fallo", "abc", std::string("ana@example")), "bad_email"},
      {req("fallo", "abc", std::string("ana@.example.org")), "bad_email"},
      {req("fallo", "abc", std::string("ana@example.org.")), "bad_email"},
      {req("fallo", "abc", std::string("@example.org")), "bad_email"},
      {req("fallo", "abc", std::string("an a@example.org")), "bad_email"},
      {req("fallo", "abc", std::string("<ana@example.org")), "bad_email"},
      {req("fallo", "abc", std::string("ana@exa>mple.org")), "bad_email"},
      {req("fallo", "abc", std::string("ana,b@example.org")), "bad_email"},
      {req("fallo", "abc", std::string("anaexample.org")), "bad_email"},
      {req("fallo", "abc", local64 + "@example.org"), "ok"},
      {req("fallo", "abc", local64 + "a@example.org"), "bad_email"},
      {req("fallo", "abc", long_address), "bad_email"},
      {req("fallo", "abc", long_address.substr(1)), "ok"},
      {req("fallo", "a", std::string("bad")), "too_short"},  // the text is checked first
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.r), c.code) << c.r.kind << "|" << c.r.text.size();
}

TEST(Suggest, TheItemKeepsWhatTheRequestGaveWithinItsLimits) {
  // Must be set before pending_from_request runs, since the item takes its prueba flag from the
  // environment at that moment.
  ScopedEnv test("VELL_SUGGEST_TEST", "1");
  // Each field has its own treatment: text and email lose their outer blanks, the 15-character
  // language tag is cut to 12, and the 40-character version to 32.
  auto item = pending_from_request(
      req("fallo", "  se cierra \n", std::string(" a@b.co "), "pt-BR-x-abcdefg"),
      std::string(40, 'v'));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->tipo, "fallo");
  EXPECT_EQ(item->texto, "se cierra");
  EXPECT_EQ(item->correo, std::optional<std::string>("a@b.co"));
  EXPECT_EQ(item->idioma, "pt-BR-x-abcd");
  EXPECT_EQ(item->version, std::string(32, 'v'));
  EXPECT_EQ(item->so, os_description());
  EXPECT_TRUE(item->prueba);
  // Read after the item was made, so the item's time cannot be later than this one. The one-minute
  // window allows for a slow run.
  const int64_t now = now_ms();
  EXPECT_LE(item->at, static_cast<uint64_t>(now));
  EXPECT_GT(item->at, static_cast<uint64_t>(now - 60'000));

  // Nothing but the exact text "1" turns the flag on. Each pass of the loop puts the outer "1"
  // back at its end.
  for (const char* value : {"0", "true", "1 ", ""}) {
    ScopedEnv other("VELL_SUGGEST_TEST", value);
    EXPECT_FALSE(pending_from_request(req("fallo", "abc"), "1")->prueba) << value;
  }
  // With the variable absent the flag is off, an email that was not given stays absent, and an
  // empty language is accepted as it is.
  ScopedEnv unset("VELL_SUGGEST_TEST", std::nullopt);
  auto plain = pending_from_request(req("sugerencia", "abc", std::nullopt, ""), "1.0.12");
  EXPECT_FALSE(plain->prueba);
  EXPECT_FALSE(plain->correo);
  EXPECT_EQ(plain->idioma, "");
}

TEST(Suggest, TheRequestIsReadAsAnObjectOrItsValues) {
  // An object is read by field name: unknown fields are ignored, and email and lang may be
  // missing. An array is read by position, where the first two values are enough but one alone is
  // an error. The error texts are compared word for word.
  struct Case {
    std::string json;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"kind":"fallo","text":"abc","email":null,"lang":"es","other":1})", ""},
      {R"({"kind":"fallo","text":"abc"})", ""},
      {R"(["fallo","abc",null,"es"])", ""},
      {R"(["fallo","abc"])", ""},
      {R"({"text":"abc"})", "missing field `kind`"},
      {R"({"kind":"fallo"})", "missing field `text`"},
      {R"({"kind":1,"text":"abc"})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"fallo","text":"abc","email":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"kind":"fallo","text":"abc","lang":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"(["fallo"])", "invalid length 1, expected struct SuggestReq with 4 elements"},
      {R"("fallo")", "invalid type: string \"fallo\", expected struct SuggestReq"},
  };
  // The parse result is dereferenced unchecked because each row is well-formed JSON; the errors
  // tested here come from the shape, not the syntax.
  for (const Case& c : cases) {
    auto read = suggest_req_from_json(*json_from_slice(c.json));
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.json;
  }
  auto full = suggest_req_from_json(*json_from_slice(R"(["fallo","abc","a@b.co","es"])"));
  EXPECT_EQ(full->email, std::optional<std::string>("a@b.co"));
  EXPECT_EQ(full->lang, "es");
}

TEST(Suggest, IdsAre32HexDigitsAndNeverRepeat) {
  std::set<std::string> seen;
  // The set drops duplicates, so a final size of 200 means that no two ids were equal.
  for (int i = 0; i < 200; ++i) {
    std::string id = new_pending_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Suggest, SipHashMatchesThePublishedVectors) {
  // SipHash-2-4 of the reference paper (Aumasson and Bernstein, appendix A): key 00..0f,
  // message 00..0e; and the reference implementation's vectors for the empty message and 00.
  std::array<uint8_t, 16> key{};
  // Fills the key with its own indices, 00 to 0f. Later calls reuse the same key and change just
  // the message: fifteen bytes, none, and a single zero byte.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(siphash(2, 4, key, msg), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash(2, 4, key, {}), 0x726fdb47dd0e0e31ULL);
  const uint8_t zero[1] = {0};
  EXPECT_EQ(siphash(2, 4, key, zero), 0x74f839c593dc67fdULL);
}

TEST(Suggest, TheSystemIsNamedFromOsRelease) {
  TempDir dir;
  // The first PRETTY_NAME line wins and must start its line, so a leading blank hides it. Double
  // quotes and a trailing carriage return are removed, single quotes stay. A missing, absent or
  // non-UTF-8 name gives "Linux". The limit of 60 applies to the finished text, so a name of 70
  // letters pushes the architecture out altogether.
  struct Case {
    std::optional<std::string> file;
    std::string text;
  } cases[] = {
      {std::nullopt, "Linux (x86_64)"},
      {"NAME=Fedora\nPRETTY_NAME=\"Fedora Linux 40 (Workstation Edition)\"\n",
       "Fedora Linux 40 (Workstation Edition) (x86_64)"},
      {"PRETTY_NAME=\"\"Debian\"\r\nPRETTY_NAME=Other\n", "Debian (x86_64)"},
      {"PRETTY_NAME='Mint 21'\n", "'Mint 21' (x86_64)"},
      {"NAME=Arch\n", "Linux (x86_64)"},
      {" PRETTY_NAME=x\n", "Linux (x86_64)"},
      {"PRETTY_NAME=" + std::string(70, 'n') + "\n", std::string(60, 'n')},
      {"PRETTY_NAME=\xff\n", "Linux (x86_64)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets a path of its own, so the row without a file really finds none there.
    const std::filesystem::path path = dir.path() / ("os-release-" + std::to_string(n++));
    if (c.file) write_file(path, *c.file);
    EXPECT_EQ(os_description_from(path), c.text) << c.file.value_or("(none)");
  }
  // The version is passed through uncut here: 40 digits stay 40, whereas a queued item keeps 32
  // characters.
  auto info = suggest_info_json(std::string(40, '9'));
  EXPECT_EQ(json_to_vec(info), "{\"version\":\"" + std::string(40, '9') +
                                   "\",\"os\":" + json_to_vec(JsonValue(os_description())) + "}");
}

// The text holds double quotes and a line break on purpose, so that writing it exercises JSON
// escaping. The prueba flag keeps its default, which the layout test below expects to be false.
Pending sample(std::string id, std::optional<std::string> correo, uint64_t at) {
  Pending p;
  p.id = std::move(id);
  p.tipo = "sugerencia";
  p.version = "1.0.12";
  p.texto = "Modo \"oscuro\"\npor favor";
  p.correo = std::move(correo);
  p.idioma = "es";
  p.so = "Debian GNU/Linux 12 (bookworm) (x86_64)";
  p.at = at;
  return p;
}

TEST(Suggest, TheOutboxFileHasItsFixedLayout) {
  std::vector<Pending> items = {sample("0123456789abcdef0123456789abcdef", "a@b.co", 1700000000000),
                                sample("ffffffffffffffff0000000000000000", std::nullopt, 0)};
  items[1].prueba = true;
  items[1].tipo = "fallo";
  // An absent email leaves its key out completely, while prueba is written even when false. The
  // text ends at the closing bracket with no newline after it.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"0123456789abcdef0123456789abcdef\",\n"
      "    \"tipo\": \"sugerencia\",\n"
      "    \"version\": \"1.0.12\",\n"
      "    \"texto\": \"Modo \\\"oscuro\\\"\\npor favor\",\n"
      "    \"correo\": \"a@b.co\",\n"
      "    \"idioma\": \"es\",\n"
      "    \"so\": \"Debian GNU/Linux 12 (bookworm) (x86_64)\",\n"
      "    \"prueba\": false,\n"
      "    \"at\": 1700000000000\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"ffffffffffffffff0000000000000000\",\n"
      "    \"tipo\": \"fallo\",\n"
      "    \"version\": \"1.0.12\",\n"
      "    \"texto\": \"Modo \\\"oscuro\\\"\\npor favor\",\n"
      "    \"idioma\": \"es\",\n"
      "    \"so\": \"Debian GNU/Linux 12 (bookworm) (x86_64)\",\n"
      "    \"prueba\": true,\n"
      "    \"at\": 0\n"
      "  }\n"
      "]";
  EXPECT_EQ(suggestion_outbox_text(items), expected);
  // Reading the text back must give equal items, the one without an email included.
  EXPECT_EQ(parse_suggestion_outbox(expected), items);

  TempDir dir;
  // The save and load functions are called directly here, so the test holds the outbox lock itself
  // for as long as it uses them.
  std::lock_guard lock(outbox_lock());
  // An empty queue makes nothing, not even the folder.
  ASSERT_TRUE(save_suggestion_outbox(dir.path(), {}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "suggestions"));
  ASSERT_TRUE(save_suggestion_outbox(dir.path(), items));
  EXPECT_EQ(read_file(suggestion_outbox_path(dir.path())), expected);
  // No temporary file may remain beside the outbox once a save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "suggestions" / "outbox.tmp"));
  EXPECT_EQ(load_suggestion_outbox(dir.path()), items);
  // Saving an empty queue over an existing file deletes it, so the absence of the file means that
  // nothing is waiting.
  ASSERT_TRUE(save_suggestion_outbox(dir.path(), {}));
  EXPECT_FALSE(std::filesystem::exists(suggestion_outbox_path(dir.path())));
  EXPECT_TRUE(load_suggestion_outbox(dir.path()).empty());
}

TEST(Suggest, OutboxItemsReadLeniently) {
  // A null email reads as absent, a missing prueba as false, and the unknown key x is ignored.
  // Writing the item again leaves out the correo key instead of storing null.
  const std::string null_mail =
      R"( [{"id":"i","tipo":"fallo","version":"v","texto":"t","correo":null,"idioma":"","so":"s","at":5,"x":1}] )";
  auto read = parse_suggestion_outbox(null_mail);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_FALSE((*read)[0].correo);
  EXPECT_FALSE((*read)[0].prueba);
  EXPECT_EQ(suggestion_outbox_text(*read).find("correo"), std::string::npos);
  // One wrong item spoils the whole file rather than being skipped. The rows are an object instead
  // of an array, a missing time, a negative time, a flag that is not a boolean, and text after the
  // closing bracket.
  for (
      std::string bad : {
          std::string(R"({"id":"i"})"),
          std::string(
              R"([{"id":"i","tipo":"fallo","version":"v","texto":"t","idioma":"","so":"s"}])"),
          std::string(
              R"([{"id":"i","tipo":"fallo","version":"v","texto":"t","idioma":"","so":"s","at":-1}])"),
          std::string(
              R"([{"id":"i","tipo":"fallo","version":"v","texto":"t","idioma":"","so":"s","at":1,"prueba":"no"}])"),
          std::string(R"([] x)"),
      }) {
    EXPECT_FALSE(parse_suggestion_outbox(bad)) << bad;
  }
}

TEST(Suggest, AnUnreadableOutboxIsMovedAsideNotOverwritten) {
  TempDir dir;
  LogCapture log;
  const std::filesystem::path path = suggestion_outbox_path(dir.path());
  std::filesystem::create_directories(path.parent_path());
  // The array is cut off before its closing brackets, so it cannot be parsed, though it still
  // holds words a user typed.
  const std::string broken = R"([{"id":"i","tipo":"fallo","texto":"escrito a mano")";
  write_file(path, broken);
  std::lock_guard lock(outbox_lock());
  EXPECT_TRUE(load_suggestion_outbox(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  std::vector<std::filesystem::path> aside;
  // Counting the folder's entries shows that the file was renamed and nothing else was left next
  // to it.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("outbox.json.bad-"));
  EXPECT_EQ(read_file(aside[0]), broken);
  auto warned = log.containing("outbox.json ilegible");
  ASSERT_EQ(warned.size(), 1u);
  // The warning has to be the very first line logged, not merely one among others.
  EXPECT_EQ(log.lines()[0].level, LogLevel::Warn);
  // The next save writes a fresh queue beside it.
  ASSERT_TRUE(save_suggestion_outbox(dir.path(), {sample("a", std::nullopt, 1)}));
  // The set-aside copy keeps its bytes after a new queue has been saved under the usual name.
  EXPECT_EQ(read_file(aside[0]), broken);
}

TEST(Suggest, TheEndpointIsTheVariableOnlyWhenItIsSafe) {
  const std::string builtin = suggest_builtin_endpoint();
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_TRUE(builtin.ends_with("/api/app/v1/sugerencias"));
  struct Case {
    std::optional<std::string> value;
    bool used;
  } cases[] = {
      {"https://", true},
      {"https://x.example/s", true},
      {"http://localhost:8080/s", true},
      {"http://127.0.0.1:9/", true},
      {"http://127.0.0.1", false},
      {"http://localhost/s", false},
      {"http://localhost", false},
      {"http://example.org:80/", false},
      {"ftp://x.example/", false},
      {"https:/", false},
      {"", false},
      {std::nullopt, false},
      {"https://\xff", false},
  };
  for (const Case& c : cases) {
    // The value is dereferenced only for rows marked used, and each of those has one.
    EXPECT_EQ(suggest_endpoint(c.value), c.used ? *c.value : builtin)
        << c.value.value_or("(unset)");
  }
}

TEST(Suggest, StatusesAreDeliveredRetriedOrRefused) {
  using R = std::expected<uint16_t, std::string>;
  // 200 and 201 are the accepted answers. 408, 429, 500 to 599 and a failed connection are worth
  // another try. The remaining rows are final refusals, even 204, which is a success code in HTTP;
  // the edges show in 407 against 408 and in 599 against 600.
  struct Case {
    R answer;
    SendOutcome outcome;
    bool refused;
  } cases[] = {
      {200, SendOutcome::Done, false},
      {201, SendOutcome::Done, false},
      {204, SendOutcome::Done, true},
      {400, SendOutcome::Done, true},
      {404, SendOutcome::Done, true},
      {407, SendOutcome::Done, true},
      {408, SendOutcome::Retry, false},
      {429, SendOutcome::Retry, false},
      {500, SendOutcome::Retry, false},
      {599, SendOutcome::Retry, false},
      {600, SendOutcome::Done, true},
      {R(std::unexpect, "Connection refused"), SendOutcome::Retry, false},
  };
  for (const Case& c : cases) {
    SendResult got = classify_send(c.answer);
    // A connection error has no status, so it appears as 0 in a failure message.
    EXPECT_EQ(got.outcome, c.outcome) << c.answer.value_or(0);
    EXPECT_EQ(got.refused(), c.refused) << c.answer.value_or(0);
  }
  EXPECT_EQ(suggest_refusal_text(404), "HTTP 404 Not Found");
  EXPECT_EQ(suggest_refusal_text(400), "HTTP 400 Bad Request");
  // A status without a known reason phrase still yields a complete text, with a placeholder in the
  // phrase's position.
  EXPECT_EQ(suggest_refusal_text(299), "HTTP 299 <unknown status code>");
}

// The in-test server answering every request with the status the test chose.
class SuggestServerTest : public ::testing::Test {
 protected:
  // The test authority is trusted before any request is made, since the HTTPS connection would
  // fail without it. The handler reads status_ anew for each request, so a test changes the
  // server's answer just by assigning to it.
  void SetUp() override {
    tls_clear_test_anchors();
    tls_add_test_anchor(testing::test_certs().ca.cert_pem);
    server_ = std::make_unique<testing::TestServer>();
    server_->on_request([this](const testing::RecordedRequest&) {
      return testing::json_reply(status_.load(), "{}");
    });
    url_.emplace("VELL_SUGGEST_URL", server_->base_url() + "/api/app/v1/sugerencias");
  }
  // The variable is restored before the server goes away, and the anchors are cleared so that
  // later tests do not trust the test authority.
  void TearDown() override {
    url_.reset();
    server_.reset();
    tls_clear_test_anchors();
  }
  std::vector<testing::RecordedRequest> posts() const { return server_->requests(); }
  // Empty both when there is no file and when the file does not parse; a parsed queue comes back
  // with its items in file order.
  std::optional<std::vector<Pending>> outbox() {
    if (!std::filesystem::exists(suggestion_outbox_path(dir_.path()))) return std::nullopt;
    return parse_suggestion_outbox(read_file(suggestion_outbox_path(dir_.path())));
  }
  // The address has a port, as the endpoint rule for plain http demands, so it is really used and
  // the connection fails. Resetting first puts the original variable back, which is then what the
  // new object remembers.
  void point_nowhere() {
    url_.reset();
    url_.emplace("VELL_SUGGEST_URL",
                 "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/s");
  }
  std::expected<std::string, std::string> submit(const SuggestReq& r) {
    return submit_suggestion(dir_.path(), r, "1.0.12", post_json_blocking);
  }

  TempDir dir_;
  // Starts as an accepting answer. It is atomic because a test may change it while the server is
  // answering.
  std::atomic<int> status_{201};
  std::unique_ptr<testing::TestServer> server_;
  std::optional<ScopedEnv> url_;
};

TEST_F(SuggestServerTest, AnAcceptedSuggestionIsSentOnceAndLeavesNoOutbox) {
  ScopedEnv test("VELL_SUGGEST_TEST", "1");
  auto answer = submit(req("sugerencia", "  Más atajos  ", std::nullopt, "es"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "sent");
  // An accepted suggestion leaves no file behind, so a later pass has nothing to send a second
  // time.
  EXPECT_FALSE(std::filesystem::exists(suggestion_outbox_path(dir_.path())));
  auto got = posts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/app/v1/sugerencias");
  EXPECT_EQ(got[0].header("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(got[0].header("User-Agent"), std::optional<std::string>("Vell Note"));
  auto body = json_from_slice(got[0].body);
  ASSERT_TRUE(body);
  const JsonObject& o = *body->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  // The body differs from the stored item: it adds app at the front and omits the time. A missing
  // email is sent as null here, whereas the outbox file leaves the key out.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "id", "tipo", "version", "texto", "correo",
                                            "idioma", "so", "prueba"}));
  // The id is random, so it is taken from the received body; everything else is compared byte for
  // byte, the key order included.
  EXPECT_EQ(got[0].body, "{\"app\":\"note\",\"id\":" + json_to_vec(*o.find("id")) +
                             ",\"tipo\":\"sugerencia\",\"version\":\"1.0.12\",\"texto\":\"Más "
                             "atajos\",\"correo\":null,\"idioma\":\"es\",\"so\":" +
                             json_to_vec(JsonValue(os_description())) + ",\"prueba\":true}");
}

TEST_F(SuggestServerTest, PassingFailuresQueueTheSuggestion) {
  // The 0 row stands for no server at all and must come last, because from then on the address
  // leads nowhere. That is why four suggestions are queued while the server has seen three
  // requests.
  for (int status : {503, 429, 408, 0}) {
    if (status == 0) point_nowhere();
    status_ = status;
    auto answer = submit(req("fallo", "No abre " + std::to_string(status)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "queued") << status;
  }
  auto queued = outbox();
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 4u);
  EXPECT_EQ((*queued)[0].texto, "No abre 503");
  EXPECT_EQ((*queued)[3].texto, "No abre 0");
  EXPECT_EQ(posts().size(), 3u);
}

TEST_F(SuggestServerTest, ARefusedSuggestionLeavesTheOutboxWithItsStatusAsTheError) {
  LogCapture log;
  status_ = 503;
  // This item waits in the queue during both refusals. A submission sends its own item alone; if
  // it sent the queue as well, the refusals would remove this one too.
  ASSERT_EQ(submit(req("fallo", "primero")).value_or(""), "queued");
  for (auto [status, text] :
       {std::pair{400, "HTTP 400 Bad Request"}, {404, "HTTP 404 Not Found"}}) {
    status_ = status;
    auto answer = submit(req("fallo", "rechazada"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), text);
    auto left = outbox();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);  // the refused one is gone; the queued one stays
    EXPECT_EQ((*left)[0].texto, "primero");
  }
  // The prefix "HTTP 40" matches both the 400 and the 404 warning, hence two lines.
  auto warned = log.containing("sugerencia rechazada: HTTP 40");
  EXPECT_EQ(warned.size(), 2u);
  // Refused requests are not queued at all; validation refusals send nothing.
  const size_t before = posts().size();
  EXPECT_EQ(submit(req("idea", "abc")).error(), "bad_kind");
  EXPECT_EQ(posts().size(), before);
}

TEST_F(SuggestServerTest, APassDropsOldItemsAndStopsAtTheFirstRetry) {
  const uint64_t now = static_cast<uint64_t>(now_ms());
  const uint64_t day = 86'400'000;
  {
    // The inner block gives the lock back before suggest_pass runs, since the pass holds the
    // outbox itself while it works.
    std::lock_guard lock(outbox_lock());
    ASSERT_TRUE(save_suggestion_outbox(dir_.path(), {sample("old", std::nullopt, now - 31 * day),
                                                     sample("busy", std::nullopt, now - day),
                                                     sample("young", std::nullopt, now)}));
  }
  status_ = 503;
  LogCapture log;
  // The 31-day-old item is dropped unsent. "busy" is tried, gets 503 and ends the pass, so "young"
  // is not tried: one request made, two items left. The third argument is the time from which ages
  // are counted.
  EXPECT_EQ(suggest_pass(dir_.path(), post_json_blocking, now), std::optional<size_t>(2));
  EXPECT_EQ(log.containing("sugerencias: quedan 2 por enviar").size(), 1u);
  auto got = posts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("\"id\":\"busy\""), std::string::npos);
  auto left = outbox();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].id, "busy");
  EXPECT_EQ((*left)[1].id, "young");

  // Once the server answers, the next pass delivers both and deletes the file.
  status_ = 200;
  EXPECT_EQ(suggest_pass(dir_.path(), post_json_blocking, now), std::optional<size_t>(0));
  EXPECT_EQ(log.containing("sugerencias: quedan 0 por enviar").size(), 1u);
  EXPECT_FALSE(outbox());
  // One request from the first pass and two from the second make three.
  EXPECT_EQ(posts().size(), 3u);
  // Without a file a pass does nothing and says nothing.
  EXPECT_EQ(suggest_pass(dir_.path(), post_json_blocking, now), std::nullopt);
  EXPECT_EQ(log.containing("sugerencias: quedan").size(), 2u);
}

TEST_F(SuggestServerTest, ThirtyDaysExactlyIsStillSentAndTheFutureIsNew) {
  // A fixed time makes the ages exact, and it is large enough to subtract 30 days, 2,592,000,000
  // ms, without wrapping below zero.
  const uint64_t now = 10'000'000'000;
  {
    // "edge" is exactly at the limit and still goes out; "past" is one millisecond older and is
    // dropped. "future" has a time after now, where a plain unsigned subtraction would wrap to a
    // huge age, so it must be treated as new.
    std::lock_guard lock(outbox_lock());
    ASSERT_TRUE(save_suggestion_outbox(dir_.path(),
                                       {sample("edge", std::nullopt, now - kSuggestMaxAgeMs),
                                        sample("past", std::nullopt, now - kSuggestMaxAgeMs - 1),
                                        sample("future", std::nullopt, now + 5)}));
  }
  status_ = 201;
  EXPECT_EQ(suggest_pass(dir_.path(), post_json_blocking, now), std::optional<size_t>(0));
  std::vector<std::string> sent;
  for (const auto& r : posts()) sent.push_back(*json_from_slice(r.body)->get("id")->as_string());
  EXPECT_EQ(sent, (std::vector<std::string>{"edge", "future"}));
}

TEST_F(SuggestServerTest, AQueuedSuggestionSurvivesARestartAndGoesOutUnchanged) {
  point_nowhere();
  ScopedEnv test("VELL_SUGGEST_TEST", "1");
  ASSERT_EQ(submit(req("sugerencia", "sin red", std::string("a@b.co"))).value_or(""), "queued");
  const std::string stored = read_file(suggestion_outbox_path(dir_.path()));
  // Taken from the stored bytes, so the comparison below covers what a later process would really
  // read.
  const Pending item = (*parse_suggestion_outbox(stored))[0];

  // A later process, with the server reachable and no test flag in its environment: the
  // outbox file is all that carries the item over.
  ScopedEnv plain("VELL_SUGGEST_TEST", std::nullopt);
  url_.reset();
  url_.emplace("VELL_SUGGEST_URL", server_->base_url() + "/api/app/v1/sugerencias");
  EXPECT_EQ(suggest_pass(dir_.path(), post_json_blocking, static_cast<uint64_t>(now_ms())),
            std::optional<size_t>(0));
  auto got = posts();
  ASSERT_EQ(got.size(), 1u);
  // The flag and the email come from the file: the body still says prueba true although the
  // variable is no longer set.
  EXPECT_EQ(got[0].body, pending_request_body(item));
  EXPECT_NE(got[0].body.find("\"correo\":\"a@b.co\""), std::string::npos);
  EXPECT_NE(got[0].body.find("\"prueba\":true"), std::string::npos);
  EXPECT_FALSE(outbox());
}

TEST_F(SuggestServerTest, TheSenderWaits20SecondsThenPassesEvery30Minutes) {
  status_ = 503;
  // Queued while the address leads nowhere, so the server's count still starts at zero for the
  // sender.
  point_nowhere();
  ASSERT_EQ(submit(req("sugerencia", "para luego")).value_or(""), "queued");
  url_.reset();
  url_.emplace("VELL_SUGGEST_URL", server_->base_url() + "/api/app/v1/sugerencias");
  testing::StepClock clock;
  std::atomic<bool> stop{false};
  std::thread sender(
      [&] { suggest_sender_loop(dir_.path(), clock, now_ms, post_json_blocking, stop); });
  // The sender must already be asleep on the step clock before time is moved, or the advance could
  // come before the sleep it is meant to shorten.
  clock.wait_for_sleep(1);
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(posts().size(), 0u);
  clock.advance(std::chrono::seconds(1));
  clock.wait_for_sleep(2);  // the first pass is over
  EXPECT_EQ(posts().size(), 1u);
  ASSERT_TRUE(outbox());
  status_ = 201;
  // 1799 seconds are one short of 30 minutes, so the count stays at 1; the next second completes
  // 1800 and starts the second pass.
  clock.advance(std::chrono::seconds(1799));
  EXPECT_EQ(posts().size(), 1u);
  clock.advance(std::chrono::seconds(1));
  // The third sleep begins once the second pass is done, so the counts and the outbox can be read
  // without racing it.
  clock.wait_for_sleep(3);
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_FALSE(outbox());
  // The flag is raised before the clock moves, so the woken sender sees it and ends. Without the
  // advance it would stay asleep and join would not return.
  stop = true;
  clock.advance(kSuggestPassEvery);
  sender.join();
}

TEST_F(SuggestServerTest, ASubmissionDuringAPassWaitsForIt) {
  // The pass holds the outbox while its request is answered; the submission's own item is
  // queued only after the pass has saved, so neither overwrites the other.
  {
    std::lock_guard lock(outbox_lock());
    ASSERT_TRUE(save_suggestion_outbox(dir_.path(), {sample("first", std::nullopt, 1)}));
  }
  std::atomic<bool> in_pass{false};
  std::atomic<bool> release{false};
  // Announces that the pass is in the middle of its request and holds it there until released,
  // then sends it for real and gets the 503.
  SuggestPoster slow = [&](const std::string& url, const std::string& body) {
    in_pass = true;
    while (!release) std::this_thread::yield();
    return post_json_blocking(url, body);
  };
  status_ = 503;
  // The item's time is 1 and the pass's time is 2, so the item is far too young to be dropped and
  // is sent.
  std::thread pass([&] { suggest_pass(dir_.path(), slow, 2); });
  while (!in_pass) std::this_thread::yield();
  std::atomic<bool> submitted{false};
  std::thread submitter([&] {
    EXPECT_EQ(submit(req("fallo", "segunda")).value_or(""), "queued");
    submitted = true;
  });
  // Gives the submitter plenty of chances to finish if nothing were holding it back.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(submitted.load());
  // Has to come before the joins: the pass spins until it sees this, and the submitter waits for
  // the pass.
  release = true;
  pass.join();
  submitter.join();
  auto left = outbox();
  ASSERT_TRUE(left);
  // Both items are present, the earlier one first: the pass kept its own after the 503 and the
  // submission appended to what had been saved.
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].id, "first");
  EXPECT_EQ((*left)[1].texto, "segunda");
}

TEST(SuggestPlainHttp, ALocalHttpEndpointWithAPortIsUsed) {
  // Runs outside the fixture, since a plain server needs no certificates or trust anchors.
  testing::TestServer server(
      testing::TestServer::Options{testing::TestServer::Mode::Plain, nullptr});
  server.on_request([](const testing::RecordedRequest&) { return testing::empty_reply(200); });
  // The localhost address carries the server's port, which the endpoint rule requires; otherwise
  // the built-in address would be used and this server would see no request.
  ScopedEnv url("VELL_SUGGEST_URL", server.localhost_url() + "/s");
  TempDir dir;
  auto answer =
      submit_suggestion(dir.path(), req("fallo", "por http"), "1.0.12", post_json_blocking);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "sent");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/s");
}

}  // namespace
}  // namespace vell
