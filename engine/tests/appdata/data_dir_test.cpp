/*
 * Checks how the data folder is chosen from environment values, along with the helpers around it:
 * the blank test, the millisecond clock, the UUID text and the probe for a workspace database. The
 * folder cases read a plain map through a small adapter, so their results do not depend on the
 * machine that runs them. One test compares the default call with the real process environment,
 * and the probe runs on files made in a temporary folder.
 */
#include "engine/appdata/data_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "crdt/ids.hpp"
#include "crdt/white_space.hpp"
#include "engine/base/wall_clock.hpp"
#include "engine/testing/temp_files.hpp"

namespace vell {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

using Env = std::map<std::string, std::string>;

// The returned function holds a reference to the map, not a copy, so the map must outlive it. A
// missing name gives nullopt, which keeps "unset" apart from "set to empty".
EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataDirTest, ResolvesFromTheEnvironment) {
  struct Case {
    const char* name;
    Env env;
    const char* expected;
  };
  // The order is the own variable, then an absolute XDG_DATA_HOME, then HOME. A value that is
  // blank, empty or invalid UTF-8 falls through to the next source. The own variable is taken byte
  // for byte with no suffix, while the other two gain "vellnote/v3", or ".local/share/vellnote/v3"
  // under HOME. With no usable HOME the path starts at the root.
  const Case kCases[] = {
      {"own variable", {{"VELLNOTE_DATA_DIR", "/x/y"}, {"HOME", "/h"}}, "/x/y"},
      {"blanks around are kept", {{"VELLNOTE_DATA_DIR", "  /x/y \t"}}, "  /x/y \t"},
      {"relative value used as given", {{"VELLNOTE_DATA_DIR", "rel"}}, "rel"},
      {"blank is ignored",
       {{"VELLNOTE_DATA_DIR", " \t\n "}, {"XDG_DATA_HOME", "/xdg"}},
       "/xdg/vellnote/v3"},
      {"unicode blanks are ignored",
       {{"VELLNOTE_DATA_DIR", "\xC2\xA0\xE3\x80\x80\xE2\x80\x83"}, {"HOME", "/h"}},
       "/h/.local/share/vellnote/v3"},
      {"empty is ignored",
       {{"VELLNOTE_DATA_DIR", ""}, {"HOME", "/h"}},
       "/h/.local/share/vellnote/v3"},
      {"invalid UTF-8 is ignored",
       {{"VELLNOTE_DATA_DIR", "/x\xFF"}, {"HOME", "/h"}},
       "/h/.local/share/vellnote/v3"},
      {"XDG absolute", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/vellnote/v3"},
      {"XDG relative is ignored",
       {{"XDG_DATA_HOME", "xdg/rel"}, {"HOME", "/h"}},
       "/h/.local/share/vellnote/v3"},
      {"XDG empty is ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/vellnote/v3"},
      {"XDG invalid UTF-8 is ignored",
       {{"XDG_DATA_HOME", "/x\xC3"}, {"HOME", "/h"}},
       "/h/.local/share/vellnote/v3"},
      {"home", {{"HOME", "/home/u"}}, "/home/u/.local/share/vellnote/v3"},
      {"nothing set", {}, "/.local/share/vellnote/v3"},
      {"HOME empty", {{"HOME", ""}}, "/.local/share/vellnote/v3"},
      {"HOME invalid UTF-8", {{"HOME", "/h\xFF"}}, "/.local/share/vellnote/v3"},
  };
  for (const Case& c : kCases) {
    // Comparing the native string checks exact bytes; comparing paths would go by component and
    // accept "/x//y" for "/x/y".
    EXPECT_EQ(data_dir_from(lookup(c.env)).native(), c.expected) << c.name;
  }
}

TEST(DataDirTest, ProcessEnvironmentIsTheDefault) {
  std::optional<std::string> own = process_env("VELLNOTE_DATA_DIR");
  if (own && !own->empty()) GTEST_SKIP() << "VELLNOTE_DATA_DIR is set";
  EXPECT_EQ(data_dir(), data_dir_from(process_env));
  EXPECT_EQ(process_env("VELL_SURELY_UNSET_VARIABLE_42"), std::nullopt);
}

TEST(DataDirTest, Blank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  // Multi-byte white space counts too, so a byte-by-byte ASCII check would not be enough.
  EXPECT_TRUE(is_blank("\xC2\x85\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero-width space is not white space
}

// A clock that counted seconds would be about a thousand times too small and fail here.
TEST(DataDirTest, NowIsAfter2020) { EXPECT_GT(now_ms(), int64_t{1'577'836'800'000}); }

TEST(DataDirTest, NewUuidIsVersionFourText) {
  // With all random bits set, only the fixed bits can differ from "f": the version digit becomes
  // 4, and the variant's top bits 10 turn 0xFF into 0xBF, giving the "b".
  set_thread_random_source([](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = 0xFF;
  });
  std::string id = new_uuid_v4();
  // The fixed source has to go before the last check, since it would make both UUIDs equal.
  set_thread_random_source({});
  EXPECT_EQ(id, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());
}

TEST(DataDirTest, WorkspaceDbExists) {
  TempDir dir;
  struct Case {
    const char* name;
    void (*make)(const fs::path& folder);
    bool expected;
  };
  // Links are followed, so a link to a file counts and a dangling one does not. Content is not
  // looked at: an empty file still counts, a folder of that name does not.
  const Case kCases[] = {
      {"missing", [](const fs::path&) {}, false},
      {"regular file", [](const fs::path& f) { std::ofstream(f / "workspace.db") << "x"; }, true},
      {"empty regular file", [](const fs::path& f) { std::ofstream(f / "workspace.db"); }, true},
      {"folder", [](const fs::path& f) { fs::create_directory(f / "workspace.db"); }, false},
      {"link to a file",
       [](const fs::path& f) {
         std::ofstream(f / "real") << "x";
         fs::create_symlink(f / "real", f / "workspace.db");
       },
       true},
      {"dangling link",
       [](const fs::path& f) { fs::create_symlink(f / "gone", f / "workspace.db"); }, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    // A numbered folder per case keeps one case's workspace.db from being seen by the next.
    fs::path folder = dir.path() / std::to_string(n++);
    fs::create_directory(folder);
    c.make(folder);
    EXPECT_EQ(workspace_db_exists(folder), c.expected) << c.name;
  }
  EXPECT_FALSE(workspace_db_exists(dir.path() / "no-such-folder"));
}

}  // namespace
}  // namespace vell
