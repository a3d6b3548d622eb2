// The application's answers to sibling apps, through `handle_link_message` and the link
// library's entry, with a shell that records what reaches the page, real accounts in a temp
// data folder and a temp link folder.
#include "desktop/shell/link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "crdt/editor_blocks.hpp"
#include "desktop/commands/cmd_link.hpp"
#include "desktop/shell/app_shell.hpp"
#include "desktop/shell/link_handler.hpp"
#include "desktop/shell/link_pending.hpp"
#include "desktop/shell/settings.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/recording_shell.hpp"
#include "engine/appdata/app_changes.hpp"
#include "engine/repo/linked_page.hpp"
#include "engine/repo/placement.hpp"
#include "link/tests/link_test_support.hpp"

namespace vell::testing {
namespace {

LinkCaller verified(std::string app) {
  LinkCaller caller;
  caller.verified_app = std::move(app);
  caller.pid = 1;
  return caller;
}
LinkCaller unverified() { return LinkCaller{}; }
LinkCaller from_file() {
  LinkCaller caller;
  caller.channel = LinkChannel::link_file;
  return caller;
}

std::string answer(const Reply& reply) {
  if (reply.ok) return json_to_vec(reply.result.value_or(JsonValue()));
  return reply.error->code + ": " + reply.error->msg;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class LinkHandlerTest : public AppFixture {
 protected:
  LinkHandlerTest() {
    forget_link_context_for_tests();
    clear_pending_notes_for_tests();
  }
  ~LinkHandlerTest() override {
    forget_link_context_for_tests();
    clear_pending_notes_for_tests();
  }
  void start() { set_link_context(AppHandle(shell_), state_); }

  Reply send(std::string_view action, std::string_view payload, const LinkCaller& caller,
             std::string from = "mail") {
    auto value = json_from_slice(payload);
    EXPECT_TRUE(value) << payload;
    Message m = new_message(from, action, value ? std::move(*value) : JsonValue());
    return handle_link_message(std::move(m), caller);
  }
  // Through the library's entry: the message read and checked first.
  Reply incoming(std::string_view action, std::string_view payload, const LinkCaller& caller) {
    auto value = json_from_slice(payload);
    EXPECT_TRUE(value) << payload;
    Message m = new_message("mail", action, value ? std::move(*value) : JsonValue());
    return handle_incoming_message(kLinkApp, message_to_json(m), caller, *note_link_handler());
  }
  std::filesystem::path in_transit(const std::string& name, const std::string& bytes) {
    auto put = put_file_in_transit("mail", name, bytes);
    EXPECT_TRUE(put) << link_error_display(put.error());
    return put ? *put : std::filesystem::path();
  }
  std::string page(const std::string& account, std::string_view title, bool dock = false) {
    auto session = find_open_session(*state_, account);
    auto repo = session->repository->lock();
    auto made = repo_create_linked_page(*repo, ParentRef{ParentKind::Space, repo->personal_space},
                                        title, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(made);
    if (dock) {
      EXPECT_TRUE(repo_set_meta(*repo, *made, "dock", JsonValue(true)));
    }
    EXPECT_TRUE(repo_flush_all(*repo));
    return *made;
  }
  std::string personal(const std::string& account) {
    return find_open_session(*state_, account)->repository->lock()->personal_space;
  }

  LinkDirFixture link_dir_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

TEST_F(LinkHandlerTest, StickyRootTitles) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> lang;
    std::string title;
  } cases[] = {
      {std::nullopt, "zh_TW.UTF-8", "便利貼"},     {std::nullopt, "zh_CN.UTF-8", "便笺"},
      {"system", "pt_BR.UTF-8", "Notas adesivas"}, {std::nullopt, "C", "Sticky notes"},
      {std::nullopt, "POSIX", "Sticky notes"},     {std::nullopt, std::nullopt, "Sticky notes"},
      {"de", "fr_FR.UTF-8", "Haftnotizen"},        {"zh-Hant", std::nullopt, "便利貼"},
      {"nb", std::nullopt, "Huskelapper"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sticky_root_title(c.language, c.lang), c.title) << c.lang.value_or("-");
  }
}

TEST_F(LinkHandlerTest, AppOpenShowsAndOpensOnlyNoteLinks) {
  EXPECT_EQ(answer(send("app.open", R"({"link":"vellnote:page/x"})", unverified())),
            R"({"shown":true})");
  EXPECT_TRUE(shell_->taken().empty()) << "nothing before start-up";
  start();
  EXPECT_EQ(answer(send("app.open", R"({"link":"vellnote:page/x"})", unverified())),
            R"({"shown":true})");
  EXPECT_EQ(answer(send("app.open", R"({"link":"https://x"})", unverified())), R"({"shown":true})");
  EXPECT_EQ(shell_->taken(),
            (std::vector<std::string>{R"(external {"action":"link","text":"vellnote:page/x"})"}));
}

TEST_F(LinkHandlerTest, AnIncomingNoteWaitsWithPrivateCopies) {
  start();
  const auto a = in_transit("a.txt", "alpha");
  const auto b = in_transit("b.bin", std::string("\0b", 2));
  const std::string payload =
      R"({"title":"  Hola  ","body_md":"cuerpo","attachments":[{"name":"a.txt","mime":"text/plain","path":")" +
      a.string() + R"("},{"name":"b.bin","mime":"x/y","path":")" + b.string() +
      R"("},{"name":"u","mime":"x/y","uri":"https://x"}]})";
  Reply reply = send("note.create", payload, from_file());
  ASSERT_TRUE(reply.ok) << answer(reply);
  JsonArray notes = pending_notes_copy();
  ASSERT_EQ(notes.size(), 1u);
  const JsonValue& note = notes[0];
  EXPECT_EQ(note.get("verified")->as_bool(), false) << "a --link file is not a verified caller";
  EXPECT_EQ(*note.get("title")->as_string(), "Hola");
  EXPECT_EQ(*note.get("kind")->as_string(), "page");
  EXPECT_EQ(json_to_vec(*note.get("source")),
            R"({"kind":"other","link":null,"label":null,"date":null})");
  const JsonArray& copies = *note.get("attachments")->as_array();
  ASSERT_EQ(copies.size(), 2u);
  const std::filesystem::path folder = link_in_dir(*state_) / reply.re;
  EXPECT_EQ(*copies[0].get("path")->as_string(), (folder / "a.txt").string());
  EXPECT_EQ(copies[1].get("size")->raw_uint(), 2u);
  EXPECT_EQ(read_bytes(folder / "a.txt"), "alpha");
  EXPECT_EQ(mode_of(link_in_dir(*state_)), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "b.bin"), 0600u);
  std::vector<std::string> events = shell_->taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"(link {"action":"note.create","id":")" + reply.re + R"("})");

  // A D-Bus caller matched to its app is verified.
  ASSERT_TRUE(send("note.create", R"({"title":"t"})", verified("mail")).ok);
  EXPECT_EQ(pending_notes_copy().at(1).get("verified")->as_bool(), true);
}

TEST_F(LinkHandlerTest, ALinkFileIsServedUnverifiedAndRemoved) {
  start();
  Message m = new_message("mail", "note.create", json_from_slice(R"({"title":"t"})").value());
  auto file = write_message_file(m);
  ASSERT_TRUE(file) << link_error_display(file.error());
  serve_link_file(AppHandle(), file->string());
  EXPECT_FALSE(std::filesystem::exists(*file));
  JsonArray notes = pending_notes_copy();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(*notes[0].get("id")->as_string(), m.id);
  EXPECT_EQ(notes[0].get("verified")->as_bool(), false);
  EXPECT_EQ(logs_.containing("link: --link note.create → ok=true").size(), 1u);
  // A file outside the transit folder is refused and left alone.
  const std::filesystem::path outside = dir_.path() / "m.json";
  write_bytes(outside, message_to_json(m));
  serve_link_file(AppHandle(), outside.string());
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(logs_.containing("link: --link rechazado (").size(), 1u);
}

TEST_F(LinkHandlerTest, NothingASiblingSendsLandsOutsideOurFolders) {
  start();
  const std::filesystem::path outside = dir_.path() / "secret.txt";
  write_bytes(outside, "private");
  const std::string escape =
      (link_dir_.root() / "link" / ".." / ".." / outside.filename()).string();
  struct Case {
    std::string payload;
    std::string refusal;
  } cases[] = {
      {R"({"title":"t","attachments":[{"name":"s","mime":"a/b","path":")" + outside.string() +
           R"("}]})",
       "denied: denegado: el adjunto no está en la carpeta de paso"},
      {R"({"title":"t","attachments":[{"name":"s","mime":"a/b","path":")" + escape + R"("}]})",
       "denied: denegado: el adjunto no está en la carpeta de paso"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(incoming("note.create", c.payload, unverified())), c.refusal);
  // A name that names a path is refused before anything is written.
  const auto a = in_transit("a.txt", "alpha");
  Reply named = incoming("note.create",
                         R"({"title":"t","attachments":[{"name":"../../x","mime":"a/b","path":")" +
                             a.string() + R"("}]})",
                         unverified());
  EXPECT_FALSE(named.ok);
  Reply direct = send("note.create",
                      R"({"title":"t","attachments":[{"name":"../x","mime":"a/b","path":")" +
                          a.string() + R"("}]})",
                      unverified());
  EXPECT_EQ(answer(direct), "io: E/S: nombre no válido");
  EXPECT_FALSE(std::filesystem::exists(link_in_dir(*state_) / "x"));
  EXPECT_TRUE(pending_notes_copy().empty());
  EXPECT_EQ(read_bytes(outside), "private");
}

TEST_F(LinkHandlerTest, PendingNotesAreBounded) {
  start();
  for (size_t i = 0; i < kPendingNotesMax; ++i) {
    ASSERT_TRUE(send("note.create", R"({"title":"t"})", unverified()).ok) << i;
  }
  EXPECT_EQ(answer(send("note.create", R"({"title":"t"})", unverified())),
            "denied: denegado: demasiadas notas pendientes");
  EXPECT_EQ(pending_notes_count(), kPendingNotesMax);
}

TEST_F(LinkHandlerTest, AcceptingBuildsThePageAndASlipLosesNothing) {
  start();
  const std::string account = add_account();
  open(account);
  const auto a = in_transit("a.txt", "alpha");
  const auto b = in_transit("b.txt", "beta");
  const auto c = in_transit("c.txt", "gamma");
  auto entry = [](const std::string& name, const std::filesystem::path& p) {
    return R"({"name":")" + name + R"(","mime":"text/plain","path":")" + p.string() + R"("})";
  };
  Reply first = send("note.create", R"({"title":"uno"})", unverified());
  Reply note = send(
      "note.create",
      R"({"title":"Lista","kind":"checklist","source":{"kind":"mail","label":"Ana"},"attachments":[)" +
          entry("a.txt", a) + "," + entry("b.txt", b) + "," + entry("c.txt", c) + "]}",
      verified("mail"));
  ASSERT_TRUE(note.ok) << answer(note);
  Reply last = send("note.create", R"({"title":"tres"})", unverified());
  const JsonValue parent =
      json_from_slice(R"({"t":"space","id":")" + personal(account) + R"("})").value();

  auto ids = [] {
    std::vector<std::string> out;
    for (const JsonValue& n : pending_notes_copy()) out.push_back(*n.get("id")->as_string());
    return out;
  };
  const std::vector<std::string> order = {first.re, note.re, last.re};
  // Refused before the page exists: the note stays, in its place.
  struct Slip {
    std::string account;
    JsonValue parent;
    std::string error;
  } slips[] = {
      {account, json_from_slice(R"({"t":"folder","id":"x"})").value(), "bad parent"},
      {account, json_from_slice(R"({"t":"space","id":7})").value(), "bad parent"},
      {"closed", parent, "unknown account closed"},
  };
  for (const Slip& s : slips) {
    auto made = accept_pending_note(*state_, s.account, note.re, s.parent, "Lista");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), s.error);
    EXPECT_EQ(ids(), order);
  }

  std::filesystem::remove(link_in_dir(*state_) / note.re / "b.txt");
  auto made = accept_pending_note(*state_, account, note.re, parent, "  Lista  ");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(ids(), (std::vector<std::string>{first.re, last.re}));
  EXPECT_FALSE(std::filesystem::exists(link_in_dir(*state_) / note.re));
  EXPECT_EQ(accept_pending_note(*state_, account, note.re, parent, "x").error(), "message gone");

  auto session = find_open_session(*state_, account);
  auto repo = session->repository->lock();
  auto view = repo_read_page(*repo, *made);
  ASSERT_TRUE(view);
  EXPECT_EQ(plain_text(view->title), "Lista");
  ASSERT_EQ(view->roots.size(), 3u);  // the to-do, then a file block per copy still there
  const ViewBlock& todo = view->blocks.at(view->roots[0]);
  EXPECT_EQ(todo.type, "todo");
  EXPECT_EQ(plain_text(*todo.text), "Lista");
  EXPECT_EQ(todo.attrs.at("checked").as_bool(), false);
  std::vector<std::string> names;
  for (size_t i = 1; i < 3; ++i) {
    const ViewBlock& file = view->blocks.at(view->roots[i]);
    EXPECT_EQ(file.type, "file");
    names.push_back(view->attachments.at(*file.attrs.at("att").as_string()).name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt"}));
  ASSERT_TRUE(view->origin);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *view->origin) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "kind", "label", "at"}));
  EXPECT_EQ(*view->origin->find("app")->as_string(), "mail");
  EXPECT_TRUE(view->origin->find("at")->kind() == JsonKind::UInt);
}

TEST_F(LinkHandlerTest, StickyActions) {
  EXPECT_EQ(answer(send("note.sticky.list", "{}", unverified())), "io: E/S: sin ventana");
  start();
  EXPECT_EQ(answer(send("note.sticky.list", "{}", unverified())), "io: E/S: sin cuenta");
  const std::string first = add_account();
  const std::string second = add_account();
  open(second);
  set_setting("stickyAccount", JsonValue("closed-account"));
  set_setting("language", JsonValue("es"));
  // Only the identified dock writes.
  for (const LinkCaller& caller : {unverified(), verified("mail"), from_file()}) {
    EXPECT_EQ(answer(send("note.sticky.put", R"({"id":"note-0001","text":"x"})", caller)),
              "denied: denegado: solo Vell Dock");
  }
  // The first open account of the list is chosen, and saved.
  Reply put =
      send("note.sticky.put", R"({"id":"note-0001","text":"abc"})", verified("dock"), "dock");
  ASSERT_TRUE(put.ok) << answer(put);
  EXPECT_EQ(setting_text(*state_, "stickyAccount"), second);
  auto session = find_open_session(*state_, second);
  std::string root;
  {
    auto repo = session->repository->lock();
    root = *find_sticky_root(*repo);
    EXPECT_EQ(plain_text(repo_read_page(*repo, root)->title), "Notas adhesivas");
  }
  EXPECT_EQ(answer(put), R"({"conflict":false,"rev":1934592791878077,"text":"abc","space":")" +
                             second + "/" + root + R"("})");
  Reply list = send("note.sticky.list", "{}", unverified());
  ASSERT_TRUE(list.ok);
  const JsonValue& notes = *list.result->get("notes");
  ASSERT_EQ(notes.as_array()->size(), 1u);
  EXPECT_EQ(*notes.at(0)->get("text")->as_string(), "abc");
  EXPECT_EQ(notes.at(0)->get("rev")->raw_uint(), 1934592791878077u);
  EXPECT_EQ(answer(send("note.sticky.delete", R"({"id":"note-0001","base_rev":5})",
                        verified("dock"), "dock")),
            R"({"conflict":true,"rev":1934592791878077,"text":"abc","space":")" + second + "/" +
                root + R"("})");
  set_setting("dockStickies", JsonValue(false));
  EXPECT_EQ(answer(send("note.sticky.list", "{}", unverified())), "disabled: apagado en la app");
  (void)first;
}

TEST_F(LinkHandlerTest, PinnedSearchAndHandOver) {
  EXPECT_EQ(answer(send("note.pinned", "{}", unverified())), R"({"notes":[]})");
  start();
  std::vector<std::string> accounts;
  for (int i = 0; i < 3; ++i) {
    accounts.push_back(add_account());
    open(accounts.back());
  }
  const std::string pinned = page(accounts[0], "Pinned apple", true);
  const std::string unmarked = page(accounts[1], "Unmarked apple");
  for (int i = 0; i < 30; ++i) page(accounts[i % 3], "apple " + std::to_string(i));
  JsonArray pins;
  auto pin = [](const std::string& account, const std::string& id) {
    return json_from_slice(R"({"account":")" + account + R"(","id":")" + id + R"("})").value();
  };
  pins.push_back(pin(accounts[0], pinned));
  pins.push_back(pin(accounts[1], unmarked));
  pins.push_back(pin("closed", pinned));
  pins.push_back(JsonValue("not an entry"));
  set_setting("dockPins", JsonValue(std::move(pins)));
  EXPECT_EQ(answer(send("note.pinned", "{}", unverified())),
            R"({"notes":[{"title":"Pinned apple","excerpt":"","link":"vellnote:page/)" + pinned +
                R"("}]})");

  struct Case {
    std::string payload;
    size_t count;
  } cases[] = {{R"({"q":"apple","limit":25})", 25}, {R"({"q":"apple"})", 20}};
  for (const Case& c : cases) {
    Reply found = send("note.search", c.payload, unverified());
    ASSERT_TRUE(found.ok) << answer(found);
    EXPECT_EQ(found.result->get("notes")->as_array()->size(), c.count) << c.payload;
  }

  struct Out {
    std::string link;
    LinkCaller caller;
    std::string refusal;
  } outs[] = {
      {"vellnote:page/" + pinned, unverified(),
       "denied: denegado: note.export solo para apps Vell verificadas"},
      {"vellnote:page/" + pinned, from_file(),
       "denied: denegado: note.export solo para apps Vell verificadas"},
      {"vellnote:Page/" + pinned, verified("mail"), "io: E/S: enlace no válido"},
      {"vellnote:page/", verified("mail"), "io: E/S: la página no está"},
  };
  for (const Out& o : outs) {
    EXPECT_EQ(answer(send("note.export", R"({"link":")" + o.link + R"("})", o.caller)), o.refusal)
        << o.link;
  }
  Reply handed =
      send("note.export", R"({"link":"vellnote:page/)" + pinned + R"("})", verified("mail"));
  ASSERT_TRUE(handed.ok) << answer(handed);
  const JsonValue& file = *handed.result->get("file");
  EXPECT_EQ(*file.get("name")->as_string(), "Pinned apple.md");
  const std::filesystem::path copy(*file.get("path")->as_string());
  EXPECT_EQ(copy.parent_path().filename(), handed.re) << "the message's own transit folder";
  EXPECT_EQ(read_bytes(copy).size(), file.get("size")->raw_uint());
  EXPECT_FALSE(std::filesystem::exists(link_out_dir(*state_) / "Pinned apple.md"));

  set_setting("dockShare", JsonValue(false));
  for (std::string_view action : {"note.pinned", "note.search", "note.export"}) {
    EXPECT_EQ(answer(send(action, R"({"q":"a","link":"x"})", verified("mail"))),
              "disabled: apagado en la app")
        << action;
  }
}

}  // namespace
}  // namespace vell::testing
