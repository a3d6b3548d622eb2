// The page's link commands through the dispatcher, on a real account and a temp link folder.
#include "desktop/commands/cmd_link.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/link.hpp"
#include "desktop/shell/link_pending.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "desktop/shell/settings.hpp"
#include "desktop/tests/commands/command_call_fixture.hpp"
#include "engine/repo/linked_page.hpp"
#include "link/tests/link_test_support.hpp"

namespace vell::testing {
namespace {

// Builds a command's argument object from key and value pairs. The elements of an initializer_list
// are const, so the list's own values stay as they are.
JsonObject args(std::initializer_list<std::pair<std::string, JsonValue>> list) {
  JsonObject out;
  for (const auto& [key, value] : list) json_map_insert(out, key, value);
  return out;
}

// Runs the link commands against clean shared state. The link context, the pending notes and the
// picked paths are reached through free functions and outlive a test object, so what one test
// leaves there would be seen by the next.
class LinkCommandsTest : public CommandCallFixture {
 protected:
  void register_commands(CommandRegistry& registry) override { register_link_commands(registry); }
  // The base fixture goes first because set_link_context needs its state_. The old context is
  // forgotten before the new one is set; the other way round would drop the one this test needs.
  void SetUp() override {
    CommandCallFixture::SetUp();
    forget_link_context_for_tests();
    clear_pending_notes_for_tests();
    clear_picked_paths();
    set_link_context(AppHandle(), state_);
  }
  // The context is dropped while state_ still exists, before the base fixture takes its own set-up
  // down.
  void TearDown() override {
    forget_link_context_for_tests();
    clear_picked_paths();
    CommandCallFixture::TearDown();
  }
  // Gives the reply as one string, marked with "error: " when the command was refused. The refusal
  // is itself a JSON string, which is why the expected errors below carry quotes.
  std::string answer(std::string_view command, JsonObject a) {
    CommandReply r = call(command, std::move(a));
    return (r.resolved ? "" : "error: ") + r.json;
  }
  // Creates a page in the personal space and flushes it to storage. The repository lock is held
  // until the return, so a test takes it for itself only before or after this call.
  std::string page(std::string_view title) {
    auto repo = session_->repository->lock();
    auto made = repo_create_linked_page(*repo, ParentRef{ParentKind::Space, repo->personal_space},
                                        title, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(made);
    EXPECT_TRUE(repo_flush_all(*repo));
    return *made;
  }

  // Made with the test object, so it is in place before SetUp runs and goes away after TearDown.
  LinkDirFixture link_dir_;
};

// Sends the same kind of attachment from four places: a file nobody picked, the same file once
// picked, a page the app exported, and a path that climbs out of the export folder. The error
// tells how far each got: "ruta no elegida" is the path check, "not_installed" means that the
// check was passed.
TEST_F(LinkCommandsTest, SendingCopiesOnlyFilesOfOursOrPicked) {
  // The path is spliced into the JSON below as it stands, so it must hold no quote or backslash.
  const auto secret = write_file("secret.txt", {'s'});
  // The page names a file the user never chose: nothing is read or sent.
  JsonValue payload = json_from_slice(R"({"to":[],"attachments":[{"path":")" + secret.string() +
                                      R"(","name":"secret.txt","mime":"text/plain"}]})")
                          .value();
  EXPECT_EQ(answer("link_send", args({{"app", JsonValue("mail")},
                                      {"action", JsonValue("mail.compose")},
                                      {"payload", payload}})),
            R"(error: "ruta no elegida")");
  // The refusal comes before anything is created on disk: the link folder does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(link_dir_.root() / "link"));
  // Picked, it is copied; the mail app is not installed, so the transport says so.
  remember_picked_path(secret);
  // The payload is unchanged; only the remembered path makes the answer move on from the path
  // check to the transport.
  EXPECT_EQ(answer("link_send", args({{"app", JsonValue("mail")},
                                      {"action", JsonValue("mail.compose")},
                                      {"payload", payload}})),
            R"(error: "not_installed: no instalada: mail")");
  // A page exported for sending may be attached too.
  const std::string id = page("Notas / de: hoy");
  std::string out =
      answer("link_page_out", args({{"account", JsonValue(account_)}, {"id", JsonValue(id)}}));
  auto record = json_from_slice(out);
  ASSERT_TRUE(record) << out;
  EXPECT_EQ(*record->get("title")->as_string(), "Notas / de: hoy");
  const std::string path = *record->get("path")->as_string();
  // The slash and the colon in the title each become an underscore in the file name, while the
  // title in the record keeps them.
  EXPECT_EQ(std::filesystem::path(path).filename(), "Notas _ de_ hoy.md");
  EXPECT_NE(record->get("md")->as_string()->find("Notas"), std::string::npos);
  JsonValue ours = json_from_slice(R"({"to":[],"attachments":[{"path":")" + path +
                                   R"(","name":"n.md","mime":"text/markdown"}]})")
                       .value();
  // This path was not remembered as picked; it passes because the export put it in the folder for
  // outgoing files.
  EXPECT_EQ(answer("link_send", args({{"app", JsonValue("mail")},
                                      {"action", JsonValue("mail.compose")},
                                      {"payload", ours}})),
            R"(error: "not_installed: no instalada: mail")");
  // The same folder named through "..": not ours.
  write_file("other.txt", {'o'});
  // The text of this path begins with the outgoing folder, so a check of its beginning alone would
  // let it through; the ".." step leads out of it.
  const std::string around = (link_out_dir(*state_) / ".." / "other.txt").string();
  JsonValue escape =
      json_from_slice(R"({"attachments":[{"path":")" + around + R"(","name":"o","mime":"a/b"}]})")
          .value();
  EXPECT_EQ(answer("link_send", args({{"app", JsonValue("mail")},
                                      {"action", JsonValue("mail.compose")},
                                      {"payload", escape}})),
            R"(error: "ruta no elegida")");
}

TEST_F(LinkCommandsTest, OpenBackChoosesByPrefix) {
  struct Case {
    std::string link;
    std::string answer;
  } cases[] = {
      {"vellmail", R"(error: "unsupported link")"},
      {"vellcam:", R"(error: "unsupported link")"},
      {"https://x", R"(error: "unsupported link")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer("link_open_back", args({{"link", JsonValue(c.link)}})), c.answer) << c.link;
  }
}

TEST_F(LinkCommandsTest, DockPinsStickyInfoAndPending) {
  const std::string id = page("Pinned");
  const JsonObject on =
      args({{"account", JsonValue(account_)}, {"id", JsonValue(id)}, {"on", JsonValue(true)}});
  EXPECT_EQ(answer("set_dock", on), "null");
  // Pinning twice resolves both times and leaves one entry in dockPins, not two.
  EXPECT_EQ(answer("set_dock", on), "null");
  // Takes a new settings snapshot at each call, so it shows the state after the latest command. It
  // needs the dockPins setting to exist, hence its first use comes after set_dock.
  auto pins = [&] { return json_to_vec(*app_settings_snapshot(*state_).find("dockPins")); };
  EXPECT_EQ(pins(), R"([{"account":")" + account_ + R"(","id":")" + id + R"("}])");
  // The pin is kept in two places, the settings and the page's own dock flag, and set_dock must
  // change both. The lock here is a temporary that ends with the statement, leaving the repository
  // free for the next command.
  EXPECT_TRUE(repo_read_page(*session_->repository->lock(), id)->dock);
  EXPECT_EQ(answer("dock_seen", on), "null");
  EXPECT_EQ(pins(), R"([{"account":")" + account_ + R"(","id":")" + id + R"("}])");
  EXPECT_EQ(answer("set_dock", args({{"account", JsonValue(account_)},
                                     {"id", JsonValue(id)},
                                     {"on", JsonValue(false)}})),
            "null");
  EXPECT_EQ(pins(), "[]");
  EXPECT_FALSE(repo_read_page(*session_->repository->lock(), id)->dock);
  // dock_seen needs no open account.
  EXPECT_EQ(answer("dock_seen", args({{"account", JsonValue("closed")},
                                      {"id", JsonValue("p")},
                                      {"on", JsonValue(true)}})),
            "null");

  // An account that is not open gets the empty answer, not an error.
  EXPECT_EQ(answer("sticky_info", args({{"account", JsonValue("closed")}})),
            R"({"root":null,"colors":{}})");
  // Naming the sticky account is not enough: until a note has been put there is no root to report.
  set_setting("stickyAccount", JsonValue(account_));
  EXPECT_EQ(answer("sticky_info", args({{"account", JsonValue(account_)}})),
            R"({"root":null,"colors":{}})");
  std::string root;
  std::string note;
  {
    // The enclosing block gives the lock back before the commands below run. The first sticky_put
    // also makes the root, which is why find_sticky_root can be dereferenced right after it.
    auto repo = session_->repository->lock();
    auto put = sticky_put(*repo, "Sticky notes", "note-0001", "x", "pink", std::nullopt);
    ASSERT_TRUE(put);
    note = put->page_id;
    root = *find_sticky_root(*repo);
  }
  EXPECT_EQ(answer("sticky_info", args({{"account", JsonValue(account_)}})),
            R"({"root":")" + root + R"(","colors":{")" + note + R"(":"pink"}})");
  // "pink" was accepted above and "red" is not a sticky color; the error names the refused value.
  EXPECT_EQ(answer("sticky_set_color", args({{"account", JsonValue(account_)},
                                             {"id", JsonValue(note)},
                                             {"color", JsonValue("red")}})),
            R"(error: "color red")");

  EXPECT_EQ(answer("link_pending", {}), "[]");
  // Accepting an id with no pending message is an error, while dismissing one, even one shaped
  // like a path, resolves with null.
  EXPECT_EQ(answer("link_accept", args({{"account", JsonValue(account_)},
                                        {"id", JsonValue("nobody-1")},
                                        {"parent", JsonValue()},
                                        {"title", JsonValue("t")}})),
            R"(error: "message gone")");
  EXPECT_EQ(answer("link_dismiss", args({{"id", JsonValue("../x")}})), "null");
}

TEST_F(LinkCommandsTest, TheAppListSkipsUsAndMissingProgramsInTheLinkOrder) {
  // One file serves as the program of each app that should count. calendar points at a path that
  // does not exist and talk at a folder, so neither is listed; note is this app itself.
  const auto program = write_file("program", {'x'});
  link_dir_.install("dock", program);
  link_dir_.install("weather", program);
  link_dir_.install("mail", program);
  link_dir_.install("note", program);
  link_dir_.install("calendar", dir_.path() / "missing");
  link_dir_.install("talk", dir_.path());
  std::string apps = answer("link_apps", {});
  auto list = json_from_slice(apps);
  ASSERT_TRUE(list && list->as_array()) << apps;
  std::vector<std::string> ids;
  for (const JsonValue& app : *list->as_array()) ids.push_back(*app.get("app")->as_string());
  // Installed as dock, weather, mail but listed as mail, dock, weather, so the order is neither
  // that of installation nor the alphabet's.
  EXPECT_EQ(ids, (std::vector<std::string>{"mail", "dock", "weather"}));
  EXPECT_EQ(answer("link_unread", {}), "null") << "mail's manifest lists no mail.unread";
}

}  // namespace
}  // namespace vell::testing
