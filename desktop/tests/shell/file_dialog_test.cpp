/*
 * Covers the file picker from the page's request to its answer: reading the request, turning it
 * into a dialog request, choosing the start folder, and running pick_paths with a fake dialog. It
 * then checks how the environment and the portal probe decide between GTK's chooser and the
 * portal. Environment, folders and dialog come in through hooks, so most tests need no display.
 * The portal test needs a session bus, and the last one drives GTK's own chooser on a real
 * display.
 */
#include "desktop/shell/file_dialog.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <future>
#include <map>

#include "desktop/commands/cmd_app.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/tests/fake_portal.hpp"
#include "desktop/tests/shell_test_support.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

// Flattens a request or its error into one line, so that a table row compares every field at once.
// An absent optional is "-", and each extension is followed by a comma: md and TXT give "md,TXT,",
// while an empty list would give nothing between the bars.
std::string req_text(const std::expected<PickReq, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out =
      r->kind + "|" + r->purpose + "|" + r->title + "|" + r->filter_name.value_or("-") + "|";
  if (r->extensions) {
    for (const auto& e : *r->extensions) out += e + ",";
  } else {
    out += "-";
  }
  return out + "|" + (r->multiple ? "m" : "1") + "|" + r->name.value_or("-");
}

// An array holds the fields in the order kind, purpose, title, filterName, extensions, multiple,
// name. It may stop after the third, and the rest take their defaults; two or eight elements are
// refused. In an object an unknown key such as "x" is ignored, and null counts as absent.
TEST(PickReqReader, ObjectsAndArrays) {
  struct Case {
    const char* json;
    const char* read;
  } cases[] = {
      {R"({"kind":"save","purpose":"save","title":"Exportar","name":"report.pdf","x":1})",
       "save|save|Exportar|-|-|1|report.pdf"},
      {R"({"kind":"open","purpose":"attach","title":"T","filterName":null,"extensions":null,"multiple":true})",
       "open|attach|T|-|-|m|-"},
      {R"(["open","attach","T"])", "open|attach|T|-|-|1|-"},
      {R"(["open","attach","T","Texto",["md","TXT"],true,null])",
       "open|attach|T|Texto|md,TXT,|m|-"},
      {R"({"kind":"open","purpose":"attach"})", "error: missing field `title`"},
      {R"({"kind":"open","purpose":"attach","title":7})",
       "error: invalid type: integer `7`, expected a string"},
      {R"({"kind":"open","purpose":"attach","title":"T","multiple":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {R"(["open","attach"])", "error: invalid length 2, expected struct PickReq with 7 elements"},
      {R"(["a","b","c",null,null,false,null,8])",
       "error: invalid length 8, expected struct PickReq with 7 elements"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(req_text(pick_req_from_json(*json_from_slice(c.json))), c.read) << c.json;
}

TEST(PickReqReader, TheDialogFollowsTheKind) {
  auto dialog = [](const char* json) {
    // Both results are dereferenced unchecked, so the texts given here must be readable requests.
    return pick_dialog_request(*pick_req_from_json(*json_from_slice(json)), "/start");
  };
  // The kind is compared exactly: "Save" with a capital and "directory" are no known kinds and
  // open files. Multiple choice is kept for opening and dropped for folders and for saving.
  EXPECT_EQ(dialog(R"(["Save","x","T",null,null,true])").action, PickAction::Open);
  EXPECT_TRUE(dialog(R"(["Save","x","T",null,null,true])").multiple);
  EXPECT_EQ(dialog(R"(["directory","x","T"])").action, PickAction::Open);
  auto folder = dialog(R"(["folder","x","T",null,null,true])");
  EXPECT_EQ(folder.action, PickAction::Folder);
  EXPECT_FALSE(folder.multiple);
  auto save = dialog(R"(["save","save","T",null,null,true,"report.pdf"])");
  EXPECT_EQ(save.action, PickAction::Save);
  EXPECT_FALSE(save.multiple);
  EXPECT_EQ(save.suggested_name, "report.pdf");
  auto filtered = dialog(R"(["open","x","T","Texto",["md","TXT"]])");
  ASSERT_TRUE(filtered.filter);
  EXPECT_EQ(filtered.filter->name, "Texto");
  // Each extension gives a lower and an upper case pattern, whichever way it was written: "TXT"
  // becomes *.txt and *.TXT.
  EXPECT_EQ(filtered.filter->patterns,
            (std::vector<std::string>{"*.md", "*.MD", "*.txt", "*.TXT"}));
  // A filter needs both a name and at least one extension; with either missing the dialog shows
  // none.
  EXPECT_FALSE(dialog(R"(["open","x","T","Texto",[]])").filter);
  EXPECT_FALSE(dialog(R"(["open","x","T","Texto"])").filter);
  EXPECT_FALSE(dialog(R"(["open","x","T",null,["md"]])").filter);
}

TEST(PickStartFolder, ByPurposeAndTheRememberedAttachment) {
  testing::TempFolder root;
  const fs::path home = root.path() / "home";
  const fs::path data = root.path() / "data";
  fs::create_directories(home / "Docs");
  fs::create_directories(home / "Descargas");
  fs::create_directories(data);
  std::ofstream(root.path() / "user-dirs.dirs")
      << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n";
  // The folders are read through this map and not from the process: XDG_CONFIG_HOME points at the
  // directory holding user-dirs.dirs, and $HOME inside that file becomes the test's home.
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"XDG_CONFIG_HOME", root.path().string()}};
  UserFolders folders = user_folders([&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
  EXPECT_EQ(folders.documents, home / "Docs");
  EXPECT_EQ(pick_start_folder("documents", data, folders), home / "Docs");
  EXPECT_EQ(pick_start_folder("save", data, folders), home / "Descargas");
  EXPECT_EQ(pick_start_folder("anything", data, folders), home / "Descargas");
  EXPECT_EQ(pick_start_folder("picture", data, folders), home) << "Pictures does not exist";
  // Nothing has been remembered yet, so attaching starts in the documents folder.
  EXPECT_EQ(pick_start_folder("attach", data, folders), home / "Docs");
  fs::create_directories(home / "Docs" / "sub");
  // The path of the chosen file is given and its parent folder is what gets remembered; a.pdf
  // itself need not exist.
  remember_attach_dir(data, home / "Docs" / "sub" / "a.pdf");
  EXPECT_EQ(pick_start_folder("attach", data, folders), home / "Docs" / "sub");
  // A remembered folder that has since been deleted is passed over, and the documents folder
  // serves again.
  fs::remove_all(home / "Docs" / "sub");
  EXPECT_EQ(pick_start_folder("attach", data, folders), home / "Docs");
  remember_attach_dir(data, "/");
  EXPECT_TRUE(fs::exists(data / "pickers.json"));
  // With no folder known at all the answer is the current directory, not an empty path.
  UserFolders none;
  EXPECT_EQ(pick_start_folder("picture", data, none), fs::path("."));
}

TEST(PickPaths, AnswersTheChosenPathsAndRemembersThem) {
  testing::TempFolder root;
  // The picked paths are shared by the whole process, so they are cleared before and after to keep
  // tests apart.
  clear_picked_paths();
  const fs::path docs = root.path() / "Docs";
  fs::create_directories(docs);
  PickerHooks hooks;
  std::vector<PickDialogRequest> shown;
  // The second name holds the byte 0xFF, which is not valid UTF-8. JSON text cannot carry it, so
  // the answer shows U+FFFD (EF BF BD) in its place.
  std::vector<fs::path> answer = {docs / "a.pdf", docs / "b\xff.pdf"};
  hooks.show = [&](const AppHandle&, std::string_view, const PickDialogRequest& request,
                   std::function<void(std::vector<fs::path>)> reply) {
    shown.push_back(request);
    reply(answer);
  };
  hooks.folders = [&] {
    UserFolders f;
    f.home = root.path();
    f.documents = docs;
    return f;
  };
  CommandRegistry registry;
  register_picker_commands(registry, hooks);
  auto run = [&](std::string_view req) -> std::string {
    const CommandSpec* spec = find_command("pick_paths");
    auto args = CommandArgs::decode(
        *spec, *json_from_slice(std::string("{\"req\":") + std::string(req) + "}"));
    if (!args) return "error: " + args.error();
    CommandCall call;
    call.spec = spec;
    call.args = std::move(*args);
    // The command runs on another thread because it waits for the dialog's answer, while this
    // thread turns the main context so that work posted there can run. Calling it here would leave
    // nobody to turn the loop.
    auto future =
        std::async(std::launch::async, [&] { return registry.binding(*spec).plain(call); });
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, FALSE);
    }
    CommandResult result = future.get();
    if (!result) return "error: " + json_to_vec(result.error().value);
    return json_to_vec(*result);
  };
  EXPECT_EQ(
      run(R"({"kind":"open","purpose":"x","title":"Adjuntar","multiple":true})"),
      "[\"" + (docs / "a.pdf").string() + "\",\"" + (docs / "b\xEF\xBF\xBD.pdf").string() + "\"]");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Adjuntar");
  EXPECT_TRUE(was_picked_path(docs / "a.pdf"));
  EXPECT_FALSE(was_picked_path(docs / "c.pdf"));
  // The hook reads this vector by reference, so emptying it plays a cancelled dialog. The command
  // answers an empty list, not an error.
  answer.clear();
  EXPECT_EQ(run(R"(["open","attach","T"])"), "[]");
  // This request passes the decoding of arguments and is refused by the command, so its error is a
  // JSON value and appears in quotes. The plain string below is refused by the decoding, before
  // the command runs, and its error has none.
  EXPECT_EQ(run(R"({"kind":"open","purpose":"attach"})"),
            "error: \"invalid args `req` for command `pick_paths`: missing field `title`\"");
  EXPECT_EQ(run(R"("x")"),
            "error: invalid args `req` for command `pick_paths`: invalid type: string \"x\", "
            "expected struct PickReq");
  clear_picked_paths();
}

TEST(DbusFileDialog, TheProbeDecidesTheBackEnd) {
  VELL_REQUIRE_SESSION_BUS();
  struct Case {
    std::optional<guint32> version;
    bool silent;
    std::string note;
    bool portal;
  } cases[] = {
      {3, false, "portal v3", true},
      {0, false, "gtk (sin portal)", false},
      {std::nullopt, false, "gtk (sin portal)", false},
      {3, true, "gtk (el portal no contesta)", false},
  };
  // The fake portal lives for one row and gives up its bus name at the end of it, so the next row
  // can own the name.
  for (const Case& c : cases) {
    std::optional<testing::FakePortal> portal;
    portal.emplace(c.version, c.silent);
    ASSERT_TRUE(portal->owned());
    std::map<std::string, std::string> env;
    FileDialogEnv fenv;
    fenv.get = [&](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    fenv.set = [&](std::string_view n, std::string_view v) { env[std::string(n)] = v; };
    // The silent portal makes the probe wait out its whole limit, hence the short one. For the
    // others five seconds is just an upper bound.
    fenv.wait = std::chrono::milliseconds(c.silent ? 300 : 5000);
    EXPECT_EQ(choose_file_dialog(fenv), c.note);
    // GTK_USE_PORTAL is set when the portal is chosen and left unset in the other rows.
    EXPECT_EQ(env.contains("GTK_USE_PORTAL"), c.portal) << c.note;
  }
  // Without any portal on the bus.
  EXPECT_EQ(probe_file_chooser_portal(), std::nullopt);
}

TEST(FileDialogChoice, TheEnvironmentComesFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string note;
    // The value GTK_USE_PORTAL has after the choice. One that was set beforehand stays as it was,
    // as in the first and third rows.
    std::optional<std::string> portal;
  } cases[] = {
      {{{"VELL_FILE_DIALOG", "gtk"}, {"GTK_USE_PORTAL", "1"}}, "gtk (VELL_FILE_DIALOG)", "1"},
      {{{"VELL_FILE_DIALOG", "portal"}}, "portal (VELL_FILE_DIALOG)", "1"},
      {{{"VELL_FILE_DIALOG", "GTK"}, {"GTK_USE_PORTAL", "0"}},
       "GTK_USE_PORTAL=0 (del entorno)",
       "0"},
      {{{"VELL_FILE_DIALOG", "GTK"}}, "portal v4", "1"},
  };
  // Not const: the choice writes into the row's own map, which is read back below.
  for (Case& c : cases) {
    FileDialogEnv fenv;
    fenv.get = [&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    fenv.set = [&](std::string_view n, std::string_view v) { c.env[std::string(n)] = v; };
    // A fixed probe, so no bus is needed. Its version shows in the last row alone: "GTK" in
    // capitals is not a recognised value, and with GTK_USE_PORTAL unset the choice falls through
    // to the probe.
    fenv.probe = [] { return std::optional<uint32_t>(4); };
    EXPECT_EQ(choose_file_dialog(fenv), c.note);
    auto it = c.env.find("GTK_USE_PORTAL");
    EXPECT_EQ(it == c.env.end() ? std::nullopt : std::optional(it->second), c.portal) << c.note;
  }
}

}  // namespace
}  // namespace vell

namespace vell {
namespace {

// GTK's own chooser (no portal): the test finds it among the toplevels as a user sees it, picks
// the file there and accepts, or closes it.
TEST(GuiFileDialog, GtksOwnChooserAnswersTheAcceptedFile) {
  VELL_REQUIRE_DISPLAY();
  // Through the portal no chooser dialog appears among this process's toplevels, and the search
  // below would wait in vain.
  if (const char* portal = std::getenv("GTK_USE_PORTAL"); portal != nullptr && *portal == '1') {
    GTEST_SKIP() << "GTK_USE_PORTAL=1 hands the chooser to the portal";
  }
  testing::TempFolder root;
  const fs::path wanted = root.path() / "report.md";
  std::ofstream(wanted) << "# report\n";
  std::ofstream(root.path() / "other.md") << "x\n";
  PickReq req;
  req.kind = "open";
  req.purpose = "attach";
  req.title = "Elige un informe";
  req.filter_name = "Markdown";
  req.extensions = std::vector<std::string>{"md"};
  const PickDialogRequest request = pick_dialog_request(req, root.path());

  auto chooser_shown = [&]() -> GtkFileChooserDialog* {
    GtkFileChooserDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found = GTK_FILE_CHOOSER_DIALOG(w->data);
      }
    }
    // The caller owns the list's links but not the windows in them, so only the list is freed.
    g_list_free(all);
    return found;
  };
  // Closing the window must call back too, with no paths; a caller waiting for an answer would
  // otherwise hang.
  for (gint response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_DELETE_EVENT}) {
    SCOPED_TRACE(response);
    // Empty until the callback runs, which tells "not answered yet" from "answered with no paths".
    std::optional<std::vector<fs::path>> answer;
    show_file_chooser({}, "main", request, [&](std::vector<fs::path> paths) { answer = paths; });
    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(shelltest::pump_until([&] { return (dialog = chooser_shown()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Elige un informe");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(fc);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Markdown");
    if (response == GTK_RESPONSE_ACCEPT) {
      // The selection lands once the chooser has read the folder.
      gtk_file_chooser_select_filename(fc, wanted.c_str());
      ASSERT_TRUE(shelltest::pump_until([&] {
        // Null while nothing is selected, otherwise a new string that each poll has to free.
        gchar* chosen = gtk_file_chooser_get_filename(fc);
        const bool there = chosen != nullptr && wanted == chosen;
        g_free(chosen);
        return there;
      }));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    ASSERT_TRUE(shelltest::pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, response == GTK_RESPONSE_ACCEPT ? std::vector<fs::path>{wanted}
                                                       : std::vector<fs::path>{});
    // Waits for the dialog to go, or the next round could find this one and take it for its own.
    ASSERT_TRUE(shelltest::pump_until([&] { return chooser_shown() == nullptr; }));
  }
}

}  // namespace
}  // namespace vell
