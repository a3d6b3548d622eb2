// vellnote names some of WebKitGTK's libraries first so that the dynamic loader's lookups end
// sooner (desktop/CMakeLists.txt). That may only move where a lookup stops, never what it finds:
// a symbol defined by two libraries (libm and libc share some) would otherwise bind to the other
// definition. The bindings the loader makes are compared with those of the same program linked
// in the default order (vellnote_default_order, built beside it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/tests/shell_core_fixture.hpp"

extern char** environ;

namespace vell {
namespace {

using namespace testing_shell;
namespace fs = std::filesystem;

fs::path build_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().parent_path();
}

// (object that looks up, symbol) -> the objects the symbol bound to (two for a copy relocation:
// the copy's source and the copy); the executable is "exe".
using Bindings = std::map<std::pair<std::string, std::string>, std::set<std::string>>;

std::string object_name(std::string path, const std::string& program) {
  return path == program ? std::string("exe") : path;
}

// One line of LD_DEBUG=bindings: "binding file FROM [0] to TO [0]: normal symbol `NAME' [VER]".
void parse_bindings(const fs::path& file, const std::string& program, Bindings& out) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("binding file ");
    if (at == std::string::npos) continue;
    const size_t from_begin = at + 13;
    const size_t from_end = line.find(" [", from_begin);
    const size_t to_begin = line.find("] to ", from_end);
    if (from_end == std::string::npos || to_begin == std::string::npos) continue;
    const size_t to_end = line.find(" [", to_begin + 5);
    const size_t name_begin = line.find('`', to_end);
    const size_t name_end = line.find('\'', name_begin);
    if (to_end == std::string::npos || name_begin == std::string::npos ||
        name_end == std::string::npos) {
      continue;
    }
    std::string from = object_name(line.substr(from_begin, from_end - from_begin), program);
    std::string to = object_name(line.substr(to_begin + 5, to_end - to_begin - 5), program);
    std::string name = line.substr(name_begin + 1, name_end - name_begin - 1);
    out[{std::move(from), std::move(name)}].insert(std::move(to));
  }
}

// Runs `program args` with LD_DEBUG=bindings; the bindings of every process it started.
Bindings bindings_of(const fs::path& program, std::vector<std::string> args,
                     const fs::path& out_dir) {
  fs::create_directories(out_dir);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("LD_")) continue;
    env.emplace_back(entry);
  }
  env.push_back("LD_DEBUG=bindings");
  env.push_back("LD_DEBUG_OUTPUT=" + (out_dir / "b").string());
  std::string path = program.string();
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << " ended with " << status;
  Bindings out;
  for (const auto& entry : fs::directory_iterator(out_dir)) parse_bindings(entry.path(), path, out);
  return out;
}

TEST(LibraryOrder, EverySymbolBindsWhereTheDefaultOrderBindsIt) {
  const fs::path vellnote = build_dir() / "desktop" / "vellnote";
  const fs::path reference = build_dir() / "desktop" / "vellnote_default_order";
  if (!fs::exists(vellnote) || !fs::exists(reference)) {
    GTEST_SKIP()
        << "needs vellnote and vellnote_default_order built (sanitized builds keep one order)";
  }
  TempDir tmp;
  Bindings named_first = bindings_of(vellnote, {"--version"}, tmp.path() / "named-first");
  Bindings by_default = bindings_of(reference, {"--version"}, tmp.path() / "default");
  size_t common = 0;
  std::vector<std::string> moved;
  for (const auto& [key, to] : named_first) {
    auto it = by_default.find(key);
    if (it == by_default.end()) continue;
    ++common;
    if (it->second != to) {
      moved.push_back(key.first + " " + key.second + ": " + *it->second.begin() + " -> " +
                      *to.begin());
    }
  }
  // WebKitGTK's libraries alone make tens of thousands of lookups at start.
  EXPECT_GT(common, 50000u);
  EXPECT_TRUE(moved.empty()) << moved.size() << " bindings moved, first " << moved.front();
}

}  // namespace
}  // namespace vell
