/*
 * Tests start-up at two levels: single steps that adjust environment variables, and whole runs
 * through run_desktop_main. Both work on a ProcessEnv whose callbacks read and write a map, so the
 * real environment is not what the code under test changes. StartupRunTest adds recording
 * callbacks for the logger, crash hook, account opening and shell, and the tests then compare
 * those records with the files left in a temporary data folder. Together the runs pin an order:
 * the log exists before the check for a graphical session, the file dialog is chosen before the
 * crash hook is installed, and the hook is in place before the application file is read.
 */
#include "desktop/shell/startup.hpp"

#include <set>

#include <gtest/gtest.h>

#include "desktop/shell/settings.hpp"
#include "desktop/shell/version.hpp"
#include "desktop/tests/shell_core_fixture.hpp"
#include "engine/appdata/app_file.hpp"

namespace vell {
namespace {

using namespace testing_shell;
namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

// Runs one start-up step on an environment held in a map, with `present` the only path that
// exists (none when empty), and gives the environment it leaves.
Vars after_step(void (*step)(const ProcessEnv&), Vars vars, const fs::path& present) {
  // The callbacks refer to env and present by reference, so the step has to finish using them
  // before this function returns.
  FakeEnv env;
  env.vars = std::move(vars);
  ProcessEnv pe;
  pe.get = env.lookup();
  pe.set = [&](std::string_view n, std::string_view v) {
    env.vars[std::string(n)] = std::string(v);
    return true;
  };
  // The emptiness test keeps "no path exists" true even if the step asks about an empty path,
  // which would otherwise compare equal to an empty `present`.
  pe.exists = [&](const fs::path& p) { return !present.empty() && p == present; };
  step(pe);
  return env.vars;
}

// The nvidia step, on an environment held in a map.
TEST(StartupTest, RendererVariablesForTheNvidiaDriver) {
  struct Case {
    const char* name;
    bool nvidia;
    Vars before;
    Vars after;
  };
  // A variable counts as chosen once it is present, whatever its value. An empty
  // WEBKIT_DMABUF_RENDERER_FORCE_SHM stays empty while the other variable still becomes 1, and
  // WEBKIT_DISABLE_DMABUF_RENDERER, even empty, keeps both from being added.
  const Case cases[] = {
      {"no driver", false, {}, {}},
      {"driver, nothing set",
       true,
       {},
       {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}, {"__NV_DISABLE_EXPLICIT_SYNC", "1"}}},
      {"renderer disabled with a value",
       true,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
      {"renderer disabled with the empty value",
       true,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}},
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}},
      {"explicit sync already 0",
       true,
       {{"__NV_DISABLE_EXPLICIT_SYNC", "0"}},
       {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}, {"__NV_DISABLE_EXPLICIT_SYNC", "0"}}},
      {"force shm already empty",
       true,
       {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", ""}},
       {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", ""}, {"__NV_DISABLE_EXPLICIT_SYNC", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole map is compared, so a variable set beyond the expected ones fails the case just as
    // a missing one does.
    EXPECT_EQ(after_step(prepare_renderer_env, c.before, c.nvidia ? "/proc/driver/nvidia" : ""),
              c.after);
  }
}

// The painting step: CPU painting only where no GPU device exists and nobody chose.
TEST(StartupTest, CpuPaintingWithoutAGpuDevice) {
  struct Case {
    const char* name;
    bool gpu;
    Vars before;
    Vars after;
  };
  // Both "0" and the empty value are choices and are left as they were. With a device present
  // nothing is added at all.
  const Case cases[] = {
      {"no device", false, {}, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}},
      {"a device", true, {}, {}},
      {"no device, chosen 0",
       false,
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}},
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}},
      {"no device, chosen empty",
       false,
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}},
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after_step(prepare_paint_env, c.before, c.gpu ? "/dev/dri" : ""), c.after);
  }
}

// Every path exists and no variable has a value, so the step reaches its first set call, which
// reports failure. EXPECT_DEATH runs the call in a child process and looks for the variable and
// its value in what that process writes to stderr.
TEST(StartupTest, ARendererVariableThatCannotBeSetIsFatal) {
  ProcessEnv pe;
  pe.get = [](std::string_view) { return std::nullopt; };
  pe.set = [](std::string_view, std::string_view) { return false; };
  pe.exists = [](const fs::path&) { return true; };
  EXPECT_DEATH(prepare_renderer_env(pe), "WEBKIT_DMABUF_RENDERER_FORCE_SHM=1");
}

// Runs start-up on a temporary data folder with every process effect captured.
class StartupRunTest : public ::testing::Test {
 protected:
  // Prepares an environment that reaches the shell: a display is named and the data folder is set.
  // The folder itself is not created here, which lets tests check whether start-up made it.
  void SetUp() override {
    env_.vars["VELLNOTE_DATA_DIR"] = data().string();
    env_.vars["DISPLAY"] = ":0";
    pe_.get = env_.lookup();
    pe_.set = [this](std::string_view n, std::string_view v) {
      env_.vars[std::string(n)] = std::string(v);
      return true;
    };
    pe_.exists = [](const fs::path&) { return false; };
    // The clock moves on before it answers, so the first reading is 7 ms, the second 14 ms, and
    // two consecutive readings are always 7 ms apart.
    pe_.now = [this] { return now_ += std::chrono::milliseconds(7); };
    pe_.out = out_.file();
    pe_.err = err_.file();
    pe_.err_fd = err_.fd();
    // The pointer is copied into the list before it is moved on. In the opposite order the list
    // would receive a null pointer.
    pe_.install_logger = [this](std::shared_ptr<Logger> l) {
      loggers_.push_back(l);
      swap_logger_for_test(std::move(l));
    };
    pe_.install_crash_hook = [this](const fs::path& dir) { crash_hook_dirs_.push_back(dir); };
    // The id is recorded before the failure check, so opened_ lists attempts, including those that
    // fail.
    hooks_.open_account = [this](const SharedAppState&,
                                 const std::string& id) -> std::expected<void, std::string> {
      opened_.push_back(id);
      if (failing_.contains(id)) return std::unexpected("sin llave: llavero cerrado");
      return {};
    };
    // The Startup is only lent for the call, so what the tests need later is copied into the
    // fixture. The returned 0 becomes the exit status of the run.
    hooks_.run_shell = [this](Startup& s) {
      shell_ran_ = true;
      state_ = s.state;
      has_receiver_ = s.account_changes.has_value();
      gpu_device_ = s.gpu_device;
      return 0;
    };
  }
  // The installed logger belongs to the process, not to the fixture. Without the swap it would
  // outlive this test and its temporary folder.
  void TearDown() override {
    swap_logger_for_test(nullptr);
    state_.reset();
  }

  fs::path data() const { return tmp_.path() / "data"; }
  int run_with(std::vector<std::string> args) {
    return run_desktop_main(std::move(args), pe_, hooks_);
  }
  std::string log_text() const { return read_text(data() / "vellnote.log"); }
  // A file that does not parse is recorded as a failure, but the caller still gets an empty
  // AppFile, so its own checks go on and fail too.
  AppFile app_file() const {
    auto parsed = app_file_parse(read_text(data() / "app.json"));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(AppFile{});
  }
  // An account without an origin shows up as an empty string, which keeps the list as long as the
  // account list.
  std::vector<std::string> origins() const {
    std::vector<std::string> out;
    for (const auto& a : app_file().accounts) out.push_back(a.origin.value_or(""));
    return out;
  }

  TempDir tmp_;
  FakeEnv env_;
  ProcessEnv pe_;
  StartupHooks hooks_;
  Capture out_, err_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::shared_ptr<Logger>> loggers_;
  std::vector<fs::path> crash_hook_dirs_;
  std::vector<std::string> opened_;
  // Ids placed here before a run make open_account return an error for them.
  std::set<std::string> failing_;
  bool shell_ran_ = false;
  bool has_receiver_ = false;
  bool gpu_device_ = false;
  SharedAppState state_;
};

// The shell paints without compositing only where no GPU device exists.
TEST_F(StartupRunTest, TheShellLearnsWhetherAGpuDeviceExists) {
  for (bool device : {false, true}) {
    SCOPED_TRACE(device);
    pe_.exists = [device](const fs::path& p) { return device && p == "/dev/dri"; };
    // Preset to the opposite of the expected value, so the check below cannot pass unless the
    // shell hook really wrote it.
    gpu_device_ = !device;
    EXPECT_EQ(run_with({"vellnote"}), 0);
    EXPECT_TRUE(shell_ran_);
    EXPECT_EQ(gpu_device_, device);
  }
}

TEST_F(StartupRunTest, VersionEndsBeforeAnythingIsCreated) {
  // The second row puts -V after another console command, and the version still wins. Both runs
  // write to the same capture, hence the banner is expected twice.
  for (auto args : {std::vector<std::string>{"vellnote", "--version"},
                    std::vector<std::string>{"vellnote", "--check-update", "-V"}}) {
    EXPECT_EQ(run_with(args), 0);
  }
  const std::string line = version_banner() + "\n";
  EXPECT_EQ(out_.text(), line + line);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_TRUE(loggers_.empty());
  EXPECT_TRUE(crash_hook_dirs_.empty());
  EXPECT_FALSE(shell_ran_);
}

TEST_F(StartupRunTest, WithoutAGraphicalSessionTheProcessEndsWithStatusOne) {
  // An empty DISPLAY counts as not set, and WAYLAND_DISPLAY is absent from the map, so neither
  // kind of session is found.
  env_.vars["DISPLAY"] = "";
  EXPECT_EQ(run_with({"vellnote"}), 1);
  EXPECT_EQ(err_.text(),
            "Vell Note 1.0.12: cannot open the window: no graphical session "
            "(DISPLAY/WAYLAND_DISPLAY not set)\n"
            "Console commands without a window: --version, --check-update, --download-update, "
            "--update-now\n");
  // The error is in the log file although no app.json was made and no crash hook installed:
  // logging is ready before the session check, the other two come after it.
  EXPECT_NE(
      log_text().find("ERROR vellnote::desktop::shell::console: no se puede abrir la ventana: "
                      "no graphical session (DISPLAY/WAYLAND_DISPLAY not set)"),
      std::string::npos);
  EXPECT_TRUE(crash_hook_dirs_.empty());
  EXPECT_FALSE(fs::exists(data() / "app.json"));
  EXPECT_FALSE(shell_ran_);
}

TEST_F(StartupRunTest, AnEmptyDisplayWithWaylandGoesOn) {
  env_.vars["DISPLAY"] = "";
  env_.vars["WAYLAND_DISPLAY"] = "wayland-0";
  EXPECT_EQ(run_with({"vellnote"}), 0);
  EXPECT_TRUE(shell_ran_);
}

TEST_F(StartupRunTest, AFirstRunWithoutPreviousDataCreatesOneNewAccount) {
  // The text returned by this hook is repeated in the file dialog line of the log checked below.
  hooks_.choose_file_dialog = [] {
    return std::optional<std::string>("portal (VELL_FILE_DIALOG)");
  };
  EXPECT_EQ(run_with({"vellnote"}), 0);
  EXPECT_EQ(origins(), std::vector<std::string>{"new"});
  EXPECT_TRUE(app_file().legacy_done);
  ASSERT_EQ(crash_hook_dirs_.size(), 1u);
  EXPECT_EQ(crash_hook_dirs_[0], data());
  ASSERT_TRUE(state_);
  EXPECT_EQ(state_->platform, "linux");
  EXPECT_EQ(state_->store.dir, data());
  EXPECT_FALSE(state_->quitting.load());
  EXPECT_TRUE(has_receiver_);
  // The id handed to open_account has to be the one saved in app.json, or the next start would
  // open a different account.
  EXPECT_EQ(opened_, std::vector<std::string>{app_file().accounts[0].id});
  std::string log = log_text();
  EXPECT_NE(log.find(" INFO vellnote::desktop: Vell Note 1.0.12 arrancando (linux)\n"),
            std::string::npos);
  EXPECT_NE(log.find(" INFO vellnote::desktop: diálogos de fichero: portal (VELL_FILE_DIALOG)\n"),
            std::string::npos);
  // The fake clock moves 7 ms per reading: start, then the accounts line.
  EXPECT_NE(log.find(" INFO vellnote::desktop: cuentas abiertas a los 7 ms\n"), std::string::npos);
}

TEST_F(StartupRunTest, TheFileDialogLineSaysGtkWhenNothingWasRecorded) {
  // choose_file_dialog is left unset here, so the line falls back to "gtk".
  EXPECT_EQ(run_with({"vellnote"}), 0);
  EXPECT_NE(log_text().find("diálogos de fichero: gtk\n"), std::string::npos);
}

// One row of the parameterised test. The name becomes part of the test's name, which GoogleTest
// limits to letters, digits and underscores; import_ok has no effect when folder_has_db is false.
struct LegacyCase {
  const char* name;
  bool folder_has_db;
  bool import_ok;
  std::vector<std::string> origins;
};

class StartupLegacyTest : public StartupRunTest,
                          public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(StartupLegacyTest, TheFirstAccountComesFromThePreviousVersionOrIsNew) {
  const LegacyCase& c = GetParam();
  fs::path legacy = tmp_.path() / "legacy";
  fs::create_directories(legacy);
  // The presence of this file decides whether an import is tried. Its content does not matter,
  // because the import hook below never opens it.
  if (c.folder_has_db) write_text(legacy / "workspace.db", "x");
  int imports = 0;
  hooks_.legacy_home_dir = [&] { return std::optional<fs::path>(legacy); };
  hooks_.import_legacy_workspace =
      [&](const fs::path& from,
          const fs::path& to) -> std::expected<LegacyImportReport, std::string> {
    ++imports;
    EXPECT_EQ(from, legacy);
    // The target must lie directly inside the accounts folder; its last component is the new
    // account's own and is not predicted here.
    EXPECT_EQ(to.parent_path(), data() / "accounts");
    if (!c.import_ok) return std::unexpected("la carpeta de destino ya tiene datos");
    // These values come back in the log line: 12 pages, 3 attachments, account true, keyring
    // false.
    return LegacyImportReport{12, 3, true, false, {}};
  };
  EXPECT_EQ(run_with({"vellnote"}), 0);
  EXPECT_EQ(origins(), c.origins);
  EXPECT_TRUE(app_file().legacy_done);
  EXPECT_EQ(imports, c.folder_has_db ? 1 : 0);
  std::string log = log_text();
  if (c.folder_has_db && c.import_ok) {
    EXPECT_NE(log.find(" INFO vellnote::desktop: 0.8.x: traídas 12 páginas, 3 adjuntos "
                       "(cuenta: true, llavero: false)\n"),
              std::string::npos);
  }
  if (c.folder_has_db && !c.import_ok) {
    EXPECT_NE(log.find(" WARN vellnote::desktop: 0.8.x: no se pudo traer: la carpeta de "
                       "destino ya tiene datos\n"),
              std::string::npos);
    // The failed account's entry is gone; the next start does not try again.
    imports = 0;
    EXPECT_EQ(run_with({"vellnote"}), 0);
    EXPECT_EQ(imports, 0);
    EXPECT_EQ(origins(), c.origins);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupLegacyTest,
                         ::testing::Values(LegacyCase{"no_previous_data", false, true, {"new"}},
                                           LegacyCase{"clean_import", true, true, {"legacy-0.8"}},
                                           LegacyCase{"failed_import", true, false, {"new"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupRunTest, AnEmptyListWithLegacyDoneGetsANewAccountUntilOneExists) {
  fs::create_directories(data());
  write_text(data() / "app.json", R"({"accounts":[],"legacyDone":true})");
  // ADD_FAILURE marks the test as failed if the hook is called at all, yet lets the run go on.
  hooks_.legacy_home_dir = [] {
    ADD_FAILURE() << "the previous version is not looked for again";
    return std::optional<fs::path>();
  };
  EXPECT_EQ(run_with({"vellnote"}), 0);
  EXPECT_EQ(origins(), std::vector<std::string>{"new"});
  // The second start finds the account made by the first and adds none, so the list still holds a
  // single "new".
  EXPECT_EQ(run_with({"vellnote"}), 0);
  EXPECT_EQ(origins(), std::vector<std::string>{"new"});
}

TEST_F(StartupRunTest, AnAccountThatCannotBeOpenedIsLoggedAndTheOthersOpen) {
  fs::create_directories(data());
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  write_text(data() / "app.json", R"({"accounts":[{"id":")" + a + R"(","createdAt":1},{"id":")" +
                                      b + R"(","createdAt":2}],"legacyDone":true})");
  // The failing account is the first in the list, so b appearing in opened_ shows that the loop
  // goes on after an error.
  failing_.insert(a);
  EXPECT_EQ(run_with({"vellnote"}), 0);
  EXPECT_EQ(opened_, (std::vector<std::string>{a, b}));
  EXPECT_NE(
      log_text().find(" ERROR vellnote::desktop: cuenta " + a + ": sin llave: llavero cerrado\n"),
      std::string::npos);
  EXPECT_TRUE(shell_ran_);
}

TEST_F(StartupRunTest, ALaunchHandedToTheRunningInstanceEndsWithStatusZero) {
  // Two arguments make the hook answer true and the run ends with 0. With the program name alone
  // it answers false and the shell's 9 comes through, which tells the two endings apart.
  hooks_.forward_activation_token = [](const Startup& s) { return s.args.size() > 1; };
  hooks_.run_shell = [](Startup&) { return 9; };
  EXPECT_EQ(run_with({"vellnote", "--vell-activation-token=abc"}), 0);
  EXPECT_EQ(run_with({"vellnote"}), 9);
}

TEST_F(StartupRunTest, AnUnreadableApplicationFileIsFatalWithACrashReport) {
  fs::create_directories(data());
  write_text(data() / "app.json", "{\"accounts\": 5");
  // The real hook is installed in place of the recording one, since the crash report is what is
  // checked. The child process dies, but crash.txt stays on disk where the parent can read it.
  pe_.install_crash_hook = [](const fs::path& dir) { install_crash_hook(dir); };
  EXPECT_DEATH(run_with({"vellnote"}), "no se pudo abrir la carpeta de Vell Note: \"");
  EXPECT_NE(read_text(data() / "crash.txt").find("no se pudo abrir la carpeta de Vell Note"),
            std::string::npos);
}

TEST_F(StartupRunTest, AFailingBackgroundRuntimeIsFatal) {
  hooks_.build_runtime = [] {
    // The error text has to reappear, quoted, in the message the process dies with.
    return std::expected<std::shared_ptr<Runtime>, std::string>(
        std::unexpected("Resource temporarily unavailable"));
  };
  EXPECT_DEATH(run_with({"vellnote"}), "hilos de fondo: \"Resource temporarily unavailable\"");
}

TEST_F(StartupRunTest, APanicBeforeTheCrashHookLeavesNoReport) {
  // Even with the real hook available no crash.txt appears, because the dialog is chosen, and
  // panics, before the hook is installed.
  pe_.install_crash_hook = [](const fs::path& dir) { install_crash_hook(dir); };
  hooks_.choose_file_dialog = []() -> std::optional<std::string> { VELL_PANIC("portal roto"); };
  EXPECT_DEATH(run_with({"vellnote"}), "portal roto");
  EXPECT_FALSE(fs::exists(data() / "crash.txt"));
}

TEST_F(StartupRunTest, WithoutAShellTheNoWindowExitApplies) {
  // DISPLAY is still ":0" from SetUp, so the missing shell alone leads to status 1.
  hooks_.run_shell = nullptr;
  EXPECT_EQ(run_with({"vellnote"}), 1);
  EXPECT_NE(err_.text().find("cannot open the window"), std::string::npos);
}

}  // namespace
}  // namespace vell
