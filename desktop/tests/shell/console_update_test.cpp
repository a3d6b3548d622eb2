// The console's update flags against the in-test HTTPS server, with a feed signed by a key the
// test makes, and the installation step by install kind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "desktop/commands/cmd_update.hpp"
#include "desktop/shell/console.hpp"
#include "desktop/tests/shell_core_fixture.hpp"
#include "engine/base/fmt.hpp"
#include "engine/tests/update/update_fixture.hpp"

namespace vell {
namespace {

using testing::Reply;
using testing::TestServer;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the console flags in process against a local server. offer() signs a feed that describes
// package_, while the server sends served_ as the download. The two are equal until a test changes
// served_, which gives a package that does not match its signed description.
class ConsoleUpdateTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    // Every target other than the feed gets the package bytes, so the file paths named in a feed
    // can be chosen freely.
    server_.on_request([this](const testing::RecordedRequest& r) -> Reply {
      std::lock_guard lock(mu_);
      if (r.target == "/u/stable.json") return feed_;
      Reply p;
      p.body = served_;
      return p;
    });
    env_.vars["VELLNOTE_DATA_DIR"] = (dir_.path() / "data").string();
    env_.vars["VELLNOTE_UPDATE_FEED"] = server_.base_url() + "/u/stable.json";
    // The key that signs the feed is also the one the updater accepts; a test that replaces
    // deps_.keys makes the same feed fail its signature check.
    deps_.keys = signer_.keys();
  }
  // The urls text is JSON that maps an install kind to a path on the server. A kind left out of it
  // has no package in this offer.
  void offer(std::string_view version, std::string_view urls) {
    std::lock_guard lock(mu_);
    feed_.body = signer_.envelope(payload(version, package_), urls);
  }
  std::pair<int, std::string> console(std::vector<std::string> args) {
    testing_shell::Capture out;
    args.insert(args.begin(), "vellnote");
    std::optional<int> status = run_console_command(args, env_.lookup(), out.file(), deps_);
    // A run that finds no console command becomes -1, which cannot be confused with the statuses
    // 0, 2 and 3 expected here.
    return {status.value_or(-1), out.text()};
  }
  std::string heading(std::string_view kind) const {
    return fmt::format("Vell Note 1.0.12 · {}\ncanal {}/u/stable.json\n", kind,
                       server_.base_url());
  }

  TestServer server_;
  std::mutex mu_;
  Reply feed_;
  const std::string package_ = std::string(100'000, 'a') + "new AppImage";
  // Initialised from package_, so it has to be declared after it.
  std::string served_ = package_;
  testing_shell::FakeEnv env_;
  UpdaterDeps deps_;
};

// The flags run in order of growing effect on one install: the check writes nothing, the download
// fills the updates folder and leaves the AppImage alone, and the last one replaces it.
TEST_F(ConsoleUpdateTest, TheThreeFlagsCheckDownloadAndReplaceTheAppImage) {
  const std::filesystem::path appimage = dir_.path() / "Apps" / "Vell_Note.AppImage";
  std::filesystem::create_directories(appimage.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // mode is changed.
  std::ofstream(appimage) << "old AppImage";
  ::chmod(appimage.c_str(), 0700);
  env_.vars["APPIMAGE"] = appimage.string();
  offer("1.1.0", R"({"appimage":"/files/Vell_Note-1.1.0.AppImage"})");
  const std::filesystem::path saved = dir_.path() / "data" / "updates" / "Vell_Note-1.1.0.AppImage";
  const std::string offered = "versión 1.1.0 disponible: paquete «appimage»\n";
  const std::string verified =
      fmt::format("bajado y verificado (firma, tamaño y SHA-256): {}\n", saved.string());

  EXPECT_EQ(console({"--check-update"}), std::make_pair(0, heading("appimage") + offered));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
  EXPECT_EQ(console({"--download-update"}),
            std::make_pair(0, heading("appimage") + offered + verified));
  EXPECT_EQ(read_all(saved), package_);
  EXPECT_EQ(read_all(appimage), "old AppImage");
  // --update-now wins over --check-update.
  EXPECT_EQ(console({"--check-update", "--update-now"}),
            std::make_pair(0, heading("appimage") + offered + verified +
                                  fmt::format("instalada en {}\n", appimage.string())));
  EXPECT_EQ(read_all(appimage), package_);
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The old file had mode 0700, so 0755 shows that the installation sets the mode itself and does
  // not copy it. The mask drops the file type but keeps the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(appimage_staging_path(appimage)));
  EXPECT_TRUE(std::filesystem::exists(saved));  // the download stays
}

TEST_F(ConsoleUpdateTest, UpToDateWithoutAPackageAndABadPackage) {
  env_.vars["APPIMAGE"] = (dir_.path() / "x.AppImage").string();
  // The offered version equals the running one, so a package for this kind is not enough: the run
  // ends with 0 before any download.
  offer("1.0.12", R"({"appimage":"/files/a.AppImage"})");
  EXPECT_EQ(console({"--update-now"}), std::make_pair(0, heading("appimage") + "al día\n"));

  // Only a deb is offered to an AppImage install. The version is still reported, with status 2 and
  // the page to visit.
  offer("1.1.0", R"({"deb":"/files/a.deb"})");
  EXPECT_EQ(console({"--download-update"}),
            std::make_pair(2, heading("appimage") +
                                  "versión 1.1.0 disponible SIN paquete para este equipo: "
                                  "https://example.invalid/r\n"));

  offer("1.1.0", R"({"appimage":"/files/a.AppImage"})");
  // One byte less than was signed: 100,011 instead of 100,012. The download has to be refused
  // before installation.
  served_ = package_.substr(1);
  EXPECT_EQ(console({"--update-now"}),
            std::make_pair(3, heading("appimage") +
                                  "versión 1.1.0 disponible: paquete «appimage»\n"
                                  "fallo al bajar: el paquete no coincide con lo firmado\n"));
  // is_empty throws for a missing folder, so this passes only if the folder was made and the
  // refused download was removed from it.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "data" / "updates"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.AppImage"));

  // A feed that is not signed by the build's key.
  deps_.keys = testing::FeedSigner().keys();
  auto [status, text] = console({"--check-update"});
  EXPECT_EQ(status, 3);
  EXPECT_EQ(text, heading("appimage") + "fallo: Failed { error: \"FIRMA NO VÁLIDA\" }\n");
}

// Status 2 means the user must finish by hand, 3 that the installation failed, and 0 that the file
// is in place. The missing parent folder gives the "No such file" case, while a target that does
// not exist yet in an existing folder is simply created.
TEST(ConsoleInstall, EachKindHasItsLineAndStatus) {
  testing_shell::TempDir tmp;
  const std::filesystem::path package = tmp.path() / "pkg";
  std::ofstream(package) << "package";
  struct Case {
    const char* kind;
    std::optional<std::string> appimage;
    int status;
    std::string line;
  } cases[] = {
      {"rpm", std::nullopt, 2, "instálalo con: sudo dnf install " + package.string() + "\n"},
      {"deb", std::nullopt, 2, "instálalo con: sudo apt install " + package.string() + "\n"},
      {"flatpak", std::nullopt, 2,
       "paquete «flatpak»: instálalo a mano desde " + package.string() + "\n"},
      {"appimage", std::nullopt, 3, "no es un AppImage en marcha\n"},
      {"appimage", (tmp.path() / "missing" / "a.AppImage").string(), 3,
       "no se pudo sustituir el AppImage: No such file or directory (os error 2)\n"},
      {"appimage", (tmp.path() / "VellNote").string(), 0,
       "instalada en " + (tmp.path() / "VellNote").string() + "\n"},
  };
  for (const Case& c : cases) {
    testing_shell::FakeEnv env;
    if (c.appimage) env.vars["APPIMAGE"] = *c.appimage;
    testing_shell::Capture out;
    EXPECT_EQ(install_update(c.kind, package, env.lookup(), out.file()), c.status) << c.kind;
    EXPECT_EQ(out.text(), c.line) << c.kind;
  }
  EXPECT_EQ(read_all(tmp.path() / "VellNote"), "package");
  // The staging name stays in the target's folder. Only the last extension is replaced, so
  // a.b.AppImage gives a.b.new; a name without one, or with just a leading dot, gets .new
  // appended.
  EXPECT_EQ(appimage_staging_path("/home/u/Apps/notes.AppImage"), "/home/u/Apps/notes.new");
  EXPECT_EQ(appimage_staging_path("/home/u/Apps/VellNote"), "/home/u/Apps/VellNote.new");
  EXPECT_EQ(appimage_staging_path("/home/u/.VellNote"), "/home/u/.VellNote.new");
  EXPECT_EQ(appimage_staging_path("/home/u/a.b.AppImage"), "/home/u/a.b.new");
}

}  // namespace
}  // namespace vell
