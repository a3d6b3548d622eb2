// The writers of app.json that start-up and the window use, and the application commands whose
// whole work is the shell's (app_ready, last_crash, keyring_retry).
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/commands/commands.hpp"
#include "desktop/shell/startup.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/shell/win_state.hpp"

namespace vell::testing {
namespace {

// A file that cannot be opened reads as the empty text, because the stream then ends at once. A
// caller that needs the file to exist must check for that itself.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An environment variable set for one test.
class ScopedEnv {
 public:
  // The old value is copied into saved_ before the variable changes, since setenv may invalidate
  // the pointer that getenv returned. A value of nullopt removes the variable for the test, and
  // the destructor restores either state through the same set().
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

class AppWritersTest : public AppFixture {
 protected:
  // Parses what was really written, as opposed to the state in memory. A file that does not parse
  // is recorded as a failure and answered with an empty AppFile, so the test goes on without
  // reading a missing value.
  AppFile on_disk() {
    auto parsed = app_file_parse(read_file(dir_.path() / "app.json"));
    EXPECT_TRUE(parsed) << parsed.error().text();
    return parsed.value_or(AppFile{});
  }
};

// The import only fills gaps: the stored theme stays dark though light is offered, while font and
// autoUpdates are added after the existing keys. The exception is welcomeDone, which goes from
// false to true. The comparison is of the exact JSON text, so key order counts as well.
TEST_F(AppWritersTest, LegacySettingsNeverReplaceAKeyAndTheWelcomeIsDone) {
  set_setting("theme", JsonValue("dark"));
  set_setting("welcomeDone", JsonValue(false));
  set_setting("language", JsonValue("es"));
  JsonObject imported;
  imported.insert("theme", JsonValue("light"));
  imported.insert("font", JsonValue("serif"));
  imported.insert("autoUpdates", JsonValue(false));
  ASSERT_TRUE(store_apply_legacy_settings(state_->store, imported));
  AppFile file = on_disk();
  EXPECT_TRUE(file.legacy_done);
  EXPECT_EQ(json_to_vec(JsonValue(file.settings)),
            R"({"theme":"dark","welcomeDone":true,"language":"es","font":"serif",)"
            R"("autoUpdates":false})");
}

TEST_F(AppWritersTest, AFailedSaveKeepsTheChangeForTheNextSave) {
  // app.json cannot be replaced while a folder of that name holds a file.
  std::filesystem::remove(dir_.path() / "app.json");
  std::filesystem::create_directories(dir_.path() / "app.json" / "x");
  const WinState geometry{-1920, 0, 1280, 840, true};
  // Both writers report the failed save, yet what they changed stays in the store's memory, which
  // the block below reads under the store's mutex.
  EXPECT_FALSE(store_set_window(state_->store, geometry));
  EXPECT_FALSE(store_mark_legacy_done(state_->store));
  {
    std::lock_guard lock(state_->store.mu);
    EXPECT_TRUE(state_->store.file.legacy_done);
    const JsonValue* window = state_->store.file.settings.find("window");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(json_to_vec(*window), R"({"x":-1920,"y":0,"w":1280,"h":840,"maximized":true})");
  }
  std::filesystem::remove_all(dir_.path() / "app.json");
  // The import is empty, so the window and the legacy mark found on disk afterwards can only come
  // from the two saves that failed earlier. Any successful save writes the whole state.
  ASSERT_TRUE(store_apply_legacy_settings(state_->store, {}));
  AppFile file = on_disk();
  EXPECT_TRUE(file.legacy_done);
  EXPECT_NE(file.settings.find("window"), nullptr);
}

class ShellCommandsTest : public AppFixture {
 protected:
  // The commands are registered in a registry of this fixture's own, and call() runs their bodies
  // directly with a hand-made CommandCall.
  ShellCommandsTest() { register_shell_commands(registry_); }

  CommandResult call(std::string_view name) {
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (spec == nullptr) return command_fail("no command");
    CommandCall call;
    call.spec = spec;
    call.st = state_;
    // An unknown command or one without a plain body becomes a recorded failure and a failed
    // result, because calling an empty function would throw in the middle of the test.
    auto body = registry_.binding(*spec).plain;
    EXPECT_TRUE(body) << name;
    return body ? body(call) : command_fail("no body");
  }

  CommandRegistry registry_;
};

TEST_F(ShellCommandsTest, TheyAreBound) {
  for (std::string_view name : {"app_ready", "last_crash", "keyring_retry"}) {
    EXPECT_TRUE(registry_.bound(name)) << name;
  }
}

TEST_F(ShellCommandsTest, AppReadyLogsAndWritesTheProbeOnlyWhenAsked) {
  const auto probe = dir_.path() / "startup-ms.txt";
  {
    // The variable is removed explicitly, so a value set in the environment of the test run cannot
    // make this half fail.
    ScopedEnv off("VELLNOTE_STARTUP_PROBE", std::nullopt);
    auto answer = call("app_ready");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_FALSE(std::filesystem::exists(probe));
  }
  {
    ScopedEnv on("VELLNOTE_STARTUP_PROBE", "");  // present with any value, the empty one too
    ASSERT_TRUE(call("app_ready"));
    // read_file gives the empty text for a missing file, so the next check covers both a probe
    // that was not written and one written empty.
    const std::string ms = read_file(probe);
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
  }
  // Both calls log the line, with the probe and without it; the variable decides only about the
  // file.
  EXPECT_EQ(logs_.containing("interfaz lista a los ").size(), 2u);
}

TEST_F(ShellCommandsTest, LastCrashIsGivenOnce) {
  auto none = call("last_crash");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  // The temporary stream is closed at the end of this statement, so the report is complete on disk
  // before the command looks for it.
  std::ofstream(dir_.path() / "crash.txt") << "Vell Note 1.0.12 (linux x86_64)\npanicked at x\n";
  auto first = call("last_crash");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str_or(""), "Vell Note 1.0.12 (linux x86_64)\npanicked at x\n");
  // Once given, the report is found under this second name, and the next call answers null.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "crash.seen.txt"));
  auto second = call("last_crash");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());
}

TEST_F(ShellCommandsTest, KeyringRetryAnswersHowManyStayLocked) {
  ScopedEnv keyring("VELLNOTE_KEYRING", "off");
  // A database whose local key is gone: it stays locked however often it is tried.
  std::string id = add_account();
  // Opening the stream for writing leaves the database file with zero bytes.
  std::ofstream(dir_.path() / "accounts" / id / "workspace.db") << "";
  // The guard that lock() returns lives only until the end of the statement, so nothing is held
  // when the command runs.
  state_->keyring_states.lock()->emplace(id, "missing");
  // This id belongs to no account. The retry drops its entry, which is why the answer is 1 and not
  // 2.
  state_->keyring_states.lock()->emplace("borrada", "unavailable");
  auto left = call("keyring_retry");
  ASSERT_TRUE(left);
  EXPECT_EQ(json_to_vec(*left), "1");
  EXPECT_EQ(state_->keyring_states.copy(), (std::map<std::string, std::string>{{id, "missing"}}));
  EXPECT_TRUE(state_->keyring_wait_until.copy()) << "the keyring wait was asked for";
  // The wait thread ends at its first wake-up.
  state_->quitting = true;
}

}  // namespace
}  // namespace vell::testing
