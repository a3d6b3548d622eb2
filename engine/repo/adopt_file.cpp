#include "engine/repo/adopt_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "crdt/ids.hpp"
#include "engine/base/private_file.hpp"
#include "engine/repo/repo.hpp"

namespace vell {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close's own error, which for a written file can be the first sign of a lost write.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::unexpected<std::string> os_error() { return std::unexpected(os_error_text(errno)); }

// A failure only weakens durability of a rename already made; the file is in place.
void sync_folder(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

bool is_stored_file(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The source's bytes under a fresh name inside `dir`, flushed; the caller renames it.
std::expected<void, std::string> copy_into(const std::filesystem::path& source,
                                           const std::filesystem::path& tmp) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return os_error();
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return os_error();
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), buffer.data(), static_cast<size_t>(n)); !w) return w;
  }
  if (::fsync(out.get()) != 0) return os_error();
  if (!out.close()) return os_error();
  return {};
}

// `adopt_attachment_file_in` without the folder's flush after a plain rename (`renamed` then
// says the folder needs one); a copy across file systems flushes it itself.
std::expected<std::filesystem::path, std::string> adopt_one(
    const std::filesystem::path& attachments_dir, const std::filesystem::path& source,
    std::string_view content_name, bool& renamed) {
  renamed = false;
  // The name comes from documents and the network: anything else could name a path outside.
  if (!is_content_name(content_name)) {
    return std::unexpected("nombre de contenido no válido: " + std::string(content_name));
  }
  std::filesystem::path dest = attachments_dir / std::string(content_name);
  // A link at the name is not stored content: it is replaced, never followed.
  if (is_stored_file(dest)) {
    remove_quietly(source);
    return dest;
  }

  std::error_code ec;
  std::filesystem::create_directories(attachments_dir, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));

  if (::rename(source.c_str(), dest.c_str()) == 0) {
    renamed = true;
    return dest;
  }

  // Across file systems: copy under a temporary name first, so the content name never holds
  // part of a file (a later store would take it for the whole content).
  std::filesystem::path tmp = attachments_dir / (".att-" + new_uuid_v4() + ".tmp");
  if (auto copied = copy_into(source, tmp); !copied) {
    remove_quietly(tmp);
    return std::unexpected(std::move(copied.error()));
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    auto err = os_error();
    remove_quietly(tmp);
    return err;
  }
  sync_folder(attachments_dir);
  remove_quietly(source);
  return dest;
}

}  // namespace

std::expected<std::filesystem::path, std::string> adopt_attachment_file_in(
    const std::filesystem::path& attachments_dir, const std::filesystem::path& source,
    std::string_view content_name) {
  bool renamed = false;
  auto dest = adopt_one(attachments_dir, source, content_name, renamed);
  if (renamed) sync_folder(attachments_dir);
  return dest;
}

std::expected<void, std::string> adopt_attachment_files_in(
    const std::filesystem::path& attachments_dir,
    std::span<const std::pair<std::string, std::filesystem::path>> files) {
  bool any_renamed = false;
  std::optional<std::string> first_error;
  for (const auto& [content_name, source] : files) {
    bool renamed = false;
    auto dest = adopt_one(attachments_dir, source, content_name, renamed);
    any_renamed = any_renamed || renamed;
    if (!dest) {
      remove_quietly(source);
      if (!first_error) first_error = std::move(dest.error());
    }
  }
  if (any_renamed) sync_folder(attachments_dir);
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

std::expected<std::filesystem::path, std::string> repo_adopt_attachment_file(
    Repo& repo, const std::filesystem::path& source, std::string_view content_name) {
  return adopt_attachment_file_in(repo.attachments_dir, source, content_name);
}

}  // namespace vell
