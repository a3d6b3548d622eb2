#include "engine/base/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "crdt/rich_text.hpp"

namespace vell {
namespace {

std::unexpected<std::string> os_error(int err) { return std::unexpected(os_error_text(err)); }

std::filesystem::path parent_or_current(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::string os_error_text(int err) {
  std::string out = std::strerror(err);
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

std::expected<void, std::string> write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::string> replace_file_via(const std::filesystem::path& path,
                                                  const std::filesystem::path& tmp,
                                                  const FileFiller& fill, mode_t mode) {
  const std::filesystem::path folder = parent_or_current(path);
  // A leftover (or a planted link) must not be written through: start from a fresh file.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error(errno);

  if (auto w = fill(fd.get()); !w) return w;
  if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return os_error(errno);
  if (fsync_retry(fd.get()) != 0) return os_error(errno);
  if (fd.close() != 0) return os_error(errno);

  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);

  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error(errno);
  // Some file systems cannot flush a folder; the rename itself has happened.
  if (fsync_retry(dir.get()) != 0 && errno != EINVAL) return os_error(errno);
  return {};
}

std::expected<void, std::string> write_file_private_via(const std::filesystem::path& path,
                                                        const std::filesystem::path& tmp,
                                                        std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(parent_or_current(path), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return replace_file_via(path, tmp, [bytes](int fd) {
    return write_all(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  });
}

std::expected<void, std::string> copy_regular_file_to_fd(const std::filesystem::path& source,
                                                         int out) {
  auto in = open_regular_file(source);
  if (!in) return std::unexpected(in.error());
  Fd fd(*in);
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return {};
    if (auto w = write_all(out, buffer.data(), static_cast<size_t>(n)); !w) return w;
  }
}

std::expected<int, std::string> open_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return os_error(EINVAL);
  }
  // Non-blocking only so a planted FIFO could not hang the open; reads of a file block anyway.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<void, std::string> write_file_private(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  const std::filesystem::path file_name = path.filename();
  const std::string& name = file_name.native();
  bool usable = !name.empty() && name != "." && name != ".." && is_valid_utf8(name);
  std::string tmp_name = ".";
  tmp_name += usable ? std::string_view(name) : std::string_view("f");
  tmp_name += ".tmp";
  return write_file_private_via(path, parent_or_current(path) / tmp_name, bytes);
}

}  // namespace vell
