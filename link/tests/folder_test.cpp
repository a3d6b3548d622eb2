/*
 * Exercises the link folder from the choice of the data directory to the identification of a
 * caller, using real files and processes. Most tests let LinkDirFixture point the library at a
 * temporary directory, put manifests there through install or as raw bytes, and then read, list or
 * find them. Environment variables steer both the folder and the program a manifest names, so
 * EnvGuard puts them back after each test that changes them; the process shares one environment,
 * so these tests must not run in parallel threads.
 */
#include "link/folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "link/tests/link_test_support.hpp"

namespace vell {
namespace {

using testing::LinkDirFixture;
using testing::write_bytes;
namespace fs = std::filesystem;

// Remembers one variable and restores it on scope exit. It sets nothing itself, so the guard has
// to be created before the test's first setenv or unsetenv of that name. The name is kept as a
// bare pointer and must outlive the guard, as string literals do.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copied at once, since a later setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was unset, which is not the same as set to ""; the destructor treats
  // the two differently.
  std::optional<std::string> saved_;
};

TEST(LinkFolder, DataFolderIgnoresRelativeAndEmptyOverrides) {
  EnvGuard link("TESSARI_LINK_DIR");
  EnvGuard xdg("XDG_DATA_HOME");
  EnvGuard home("HOME");
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_DATA_HOME", "rel", 1);
  // An absolute override is taken as it stands. The other two fall through, and since
  // XDG_DATA_HOME is the relative "rel", it is passed over as well and HOME decides.
  const struct {
    const char* link_dir;
    const char* expected;
  } cases[] = {
      {"/srv/link", "/srv/link"},
      {"", "/home/u/.local/share/tessaridge"},
      {"relative/dir", "/home/u/.local/share/tessaridge"},
  };
  for (const auto& c : cases) {
    ::setenv("TESSARI_LINK_DIR", c.link_dir, 1);
    EXPECT_EQ(link_data_dir(), fs::path(c.expected)) << c.link_dir;
  }
  ::unsetenv("TESSARI_LINK_DIR");
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  // Under XDG_DATA_HOME the product folder is appended, unlike with the direct override.
  EXPECT_EQ(link_data_dir(), fs::path("/xdg/tessaridge"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With none of the three variables usable there is no folder: saving reports an io error, while
  // listing gives an empty list.
  EXPECT_FALSE(link_data_dir().has_value());
  EXPECT_EQ(save_manifest(Manifest{}).error(),
            LinkError::of(LinkErrorKind::io, "sin carpeta de datos"));
  EXPECT_TRUE(list_manifests().empty());
}

TEST(LinkFolder, OwnManifestBytes) {
  LinkDirFixture dir;
  EnvGuard flatpak("FLATPAK_ID");
  EnvGuard appimage("APPIMAGE");
  ::unsetenv("FLATPAK_ID");
  ::setenv("APPIMAGE", "/opt/Vell \"Note\".AppImage", 1);
  // FLATPAK_ID is unset, so the program recorded is the APPIMAGE path and not the test binary. Its
  // quotes and space are there to test escaping.
  auto m =
      register_manifest("note", "1.0.12",
                        {"note.create", "note.pinned", "note.search", "note.export",
                         "note.sticky.list", "note.sticky.put", "note.sticky.delete", "app.open"});
  ASSERT_TRUE(m.has_value());
  auto path = save_manifest(*m);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir.apps() / "note.json");
  // Compares the whole file: two-space indentation, fixed key order, no newline at the end, and no
  // key for the empty argument list or the absent pipe.
  EXPECT_EQ(testing::read_bytes(*path),
            "{\n"
            "  \"v\": 1,\n"
            "  \"app\": \"note\",\n"
            "  \"version\": \"1.0.12\",\n"
            "  \"actions\": [\n"
            "    \"note.create\",\n"
            "    \"note.pinned\",\n"
            "    \"note.search\",\n"
            "    \"note.export\",\n"
            "    \"note.sticky.list\",\n"
            "    \"note.sticky.put\",\n"
            "    \"note.sticky.delete\",\n"
            "    \"app.open\"\n"
            "  ],\n"
            "  \"dbus\": \"com.tessaridge.Note1\",\n"
            "  \"exe\": \"/opt/Vell \\\"Note\\\".AppImage\",\n"
            "  \"scheme\": \"vellnote\"\n"
            "}");
  auto back = read_manifest(*path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->exe, "/opt/Vell \"Note\".AppImage");
}

TEST(LinkFolder, RegisteringChecksTheTable) {
  EXPECT_EQ(register_manifest("nota", "1", {}).error(),
            LinkError::of(LinkErrorKind::unknown_app, "nota"));
  EXPECT_EQ(register_manifest("note", "1", {"mail.unread"}).error(),
            LinkError::of(LinkErrorKind::not_served, "mail.unread"));
  // dock's row has an empty action list, so even app.open is refused, while registering it with no
  // actions works.
  EXPECT_EQ(register_manifest("dock", "1", {"app.open"}).error(),
            LinkError::of(LinkErrorKind::not_served, "app.open"));
  EXPECT_TRUE(register_manifest("dock", "1", {}).has_value());
  // Inside Flatpak, an app published there is started through flatpak; one that is not keeps
  // its own program.
  EnvGuard flatpak("FLATPAK_ID");
  EnvGuard appimage("APPIMAGE");
  ::unsetenv("APPIMAGE");
  ::setenv("FLATPAK_ID", "com.tessaridge.Mail", 1);
  auto mail = register_manifest("mail", "2", {"app.open"});
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->exe, "/usr/bin/flatpak");
  // The id after "run" equals mail's Flatpak id in the app table. note has none there, so further
  // down it falls back to the running executable although FLATPAK_ID is set.
  EXPECT_EQ(mail->args, (std::vector<std::string>{"run", "com.tessaridge.Mail"}));
  EXPECT_EQ(mail->dbus, "com.tessaridge.Mail1");
  auto note = register_manifest("note", "2", {});
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->exe, fs::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(note->args.empty());
  EXPECT_FALSE(note->pipe.has_value());
}

TEST(LinkFolder, ReadingManifests) {
  LinkDirFixture dir;
  fs::create_directories(dir.apps());
  const std::string exe = "/bin/sh";
  // Extra text goes in just before the closing brace. The plain note body is 50 bytes, so extra
  // text starts at column 50, which is how ",\"actions\":null" comes to end at column 64 and a
  // second "exe" key at column 55.
  const auto body = [&](const std::string& app, const std::string& extra = "") {
    return R"({"v":1,"app":")" + app + R"(","version":"1","exe":")" + exe + "\"" + extra + "}";
  };
  // The padded cases sit on either side of the size limit. The pad's key and quotes take 9 bytes,
  // so 65536 - 50 - 9 = 65477 x's make a file of exactly 65536 bytes, which is read; one more
  // gives 65537 and is refused. A repeated unknown key is tolerated, a repeated known one is not.
  const struct {
    std::string name;
    std::string bytes;
    std::string verdict;
  } cases[] = {
      {"note.json", body("note"), "ok"},
      {"note.json", body("mail"), "bad_json: el nombre del fichero no es el de la app"},
      {"note.backup.json", body("note"), "bad_json: el nombre del fichero no es el de la app"},
      {"note.json", R"({"v":2,"app":"note","version":"1","exe":"x"})", "unsupported_version: 2"},
      {"note.json", body("note", R"(,"actions":null)"),
       "bad_json: invalid type: null, expected a sequence at line 1 column 64"},
      {"note.json", body("note", R"(,"other":1,"other":2)"), "ok"},
      {"note.json", body("note", R"(,"exe":"y")"),
       "bad_json: duplicate field `exe` at line 1 column 55"},
      {"nota.json", body("nota"), "unknown_app: nota"},
      {"note.json",
       body("note", ",\"pad\":\"" + std::string(65536 - body("note").size() - 9, 'x') + "\""),
       "ok"},
      {"note.json",
       body("note", ",\"pad\":\"" + std::string(65537 - body("note").size() - 9, 'x') + "\""),
       "too_big: 65537"},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty folder, so no file from the case before is left.
    fs::remove_all(dir.apps());
    fs::create_directories(dir.apps());
    write_bytes(dir.apps() / c.name, c.bytes);
    auto m = read_manifest(dir.apps() / c.name);
    const std::string verdict =
        m ? "ok" : std::string(link_error_code(m.error())) + ": " + m.error().detail;
    EXPECT_EQ(verdict, c.verdict) << c.name << " " << c.bytes.substr(0, 80);
  }
}

TEST(LinkFolder, ListingSkipsNamesMissingProgramsAndForeignFiles) {
  LinkDirFixture dir;
  dir.install("note", "/bin/sh");
  dir.install("mail", "/bin/sh");
  dir.install("talk", "/nonexistent/talk");
  // /tmp exists but is a directory, so being present is not enough to count as a program.
  dir.install("calendar", "/tmp");
  // A sound manifest under a hidden name; the copies below have names that do not end in exactly
  // ".json" after an app id.
  fs::copy_file(dir.apps() / "mail.json", dir.apps() / ".docs.json");
  for (const char* skipped : {"note.json.123", "note.JSON", "json"}) {
    fs::copy_file(dir.apps() / "note.json", dir.apps() / skipped);
  }
  // A manifest anyone may rewrite names a program others would run: not listed.
  dir.install("pass", "/bin/sh");
  fs::permissions(dir.apps() / "pass.json", fs::perms::others_write, fs::perm_options::add);
  std::string listed;
  for (const Manifest& m : list_manifests()) listed += m.app + " ";
  // note was installed first but comes second, so the list does not follow the order of
  // installation.
  EXPECT_EQ(listed, "mail note ");
  EXPECT_FALSE(find_manifest("talk").has_value());
  EXPECT_FALSE(find_manifest("pass").has_value());
  EXPECT_TRUE(find_manifest("note").has_value());
  // One owned by another user likewise (only root can give a file away).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir.apps() / "note.json").c_str(), 12345, 12345), 0);
    EXPECT_FALSE(find_manifest("note").has_value());
  }
  // So is everything in an apps folder that others may write.
  fs::permissions(dir.apps(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_TRUE(list_manifests().empty());
}

TEST(LinkFolder, ManifestReadsAreBoundedAndNeverBlock) {
  LinkDirFixture dir;
  fs::create_directories(dir.apps());
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir.apps() / "note.json").c_str(), 0600), 0);
  auto fifo = read_manifest(dir.apps() / "note.json");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, LinkErrorKind::io);
  fs::remove(dir.apps() / "note.json");
  // A sparse file of a gigabyte is refused from its size, not read.
  {
    std::ofstream(dir.apps() / "note.json").close();
    // Sets the length to 1,073,741,824 bytes without writing data, and the error must report that
    // very number.
    fs::resize_file(dir.apps() / "note.json", uint64_t{1} << 30);
  }
  EXPECT_EQ(read_manifest(dir.apps() / "note.json").error(), LinkError::too_big(uint64_t{1} << 30));
  fs::remove(dir.apps() / "note.json");
  // Followed, the link would lead to a readable text file and a JSON error; the io error shows it
  // was refused as a link.
  fs::create_symlink("/etc/passwd", dir.apps() / "note.json");
  EXPECT_EQ(read_manifest(dir.apps() / "note.json").error().kind, LinkErrorKind::io);
}

TEST(LinkFolder, SameFileComparesComponents) {
  EXPECT_TRUE(same_file("/bin/sh", "/bin//./sh"));
  // These paths do not exist, so the match has to come from the text, with doubled slashes, "."
  // and the trailing slash ignored.
  EXPECT_TRUE(same_file("/nonexistent//a/./b/", "/nonexistent/a/b"));
  EXPECT_FALSE(same_file("/nonexistent/a", "/nonexistent/b"));
}

TEST(LinkFolder, CallerIsIdentifiedByItsExecutableOnly) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  Manifest mail;
  mail.app = "mail";
  mail.exe = self.string();
  Manifest with_args = mail;
  with_args.app = "calendar";
  // Same program as mail but with arguments, and placed first in the list below. It must be passed
  // over: a program started with arguments, as flatpak is, may stand for many apps, so its path
  // does not tell which one is calling.
  with_args.args = {"run"};
  LinkCaller caller = identify_caller(LinkChannel::dbus_call, ::getpid(), {with_args, mail});
  EXPECT_EQ(caller.verified_app, "mail");
  EXPECT_EQ(caller.exe_path, self.string());
  EXPECT_EQ(caller.pid, static_cast<uint32_t>(::getpid()));
  // A process that names another app's program in its APPIMAGE entry is not that app: its
  // environment is its own word.
  const std::string sh = fs::canonical("/bin/sh").string();
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  std::string entry = "APPIMAGE=" + sh;
  // The APPIMAGE entry is the child's whole environment, and it names the very program that the
  // pass manifest lists.
  char* envp[] = {entry.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, envp), 0);
  Manifest pass = mail;
  pass.app = "pass";
  pass.exe = sh;
  // Has to run before the kill, because the executable is looked up through the live process.
  const LinkCaller posing = identify_caller(LinkChannel::dbus_call, child, {pass});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The executable was found, so the missing verified app means that it matched no manifest, not
  // that the lookup failed.
  EXPECT_TRUE(posing.exe_path.has_value());
  EXPECT_FALSE(posing.verified_app.has_value());
  // Pid 0 names no process that could be looked up, so the result has no executable path.
  EXPECT_FALSE(identify_caller(LinkChannel::dbus_call, 0, {mail}).exe_path);
}

}  // namespace
}  // namespace vell
