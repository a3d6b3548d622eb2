// What the link's tests share: a temporary link data folder named by TESSARI_LINK_DIR for the
// life of a test, and the fake sibling program built beside the test binary.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "link/folder.hpp"

namespace vell::testing {

class LinkDirFixture {
 public:
  LinkDirFixture() {
    char pattern[] = "/tmp/vell-link-XXXXXX";
    root_ = ::mkdtemp(pattern);
    const char* old = std::getenv("TESSARI_LINK_DIR");
    if (old) saved_ = old;
    ::setenv("TESSARI_LINK_DIR", root_.c_str(), 1);
  }
  ~LinkDirFixture() {
    if (saved_)
      ::setenv("TESSARI_LINK_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("TESSARI_LINK_DIR");
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  LinkDirFixture(const LinkDirFixture&) = delete;
  LinkDirFixture& operator=(const LinkDirFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path apps() const { return root_ / "apps"; }

  // A manifest for `app` whose program is `exe`, written as the library writes one.
  void install(const std::string& app, const std::filesystem::path& exe,
               std::vector<std::string> args = {}) const {
    Manifest m;
    m.app = app;
    m.version = "1.0";
    m.exe = exe.string();
    m.args = std::move(args);
    ASSERT_TRUE(write_manifest_file(m, apps()).has_value());
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::filesystem::path fake_sibling_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_sibling";
}

}  // namespace vell::testing
