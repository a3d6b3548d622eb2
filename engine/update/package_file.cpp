/*
 * Receives a package chunk by chunk into a part file, hashing as it goes, and gives it its final
 * name only when length and SHA-256 equal the signed values. The order is `create`, then `write`
 * for the chunks in sequence, then `finish`; bytes gather in `pending_` until `flush` hands them
 * to the descriptor. `discard` is the shared way out on failure: it leaves `fd_` at -1, and both
 * `write` and `finish` refuse on that value.
 */
#include "engine/update/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "engine/base/fmt.hpp"

namespace vell {
namespace {

constexpr size_t kRun = size_t{1} << 20;

}  // namespace

// "/a/note+1.deb?x=2" gives "note+1.deb" after both cuts and "note_1.deb" after the byte filter.
std::string package_file_name(std::string_view url) {
  const size_t slash = url.rfind('/');
  std::string_view name = url.substr(slash == std::string_view::npos ? 0 : slash + 1);
  name = name.substr(0, name.find('?'));
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The 0x80 test comes first so that the locale cannot let a non-ASCII byte through `isalnum`;
    // a two-byte UTF-8 letter becomes two underscores.
    const bool keep = (byte < 0x80 && std::isalnum(byte) != 0) || c == '.' || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  // A name that means "here" or "the folder above" would not name a file in "updates".
  if (out.empty() || out == "." || out == "..") return "update";
  return out;
}

std::expected<PackageFile, std::string> PackageFile::create(const std::filesystem::path& dir,
                                                            std::string_view name,
                                                            uint64_t signed_size,
                                                            std::string signed_sha256) {
  PackageFile file;
  file.target_ = dir / std::string(name);
  file.part_ = dir / (std::string(name) + ".part");
  file.size_ = signed_size;
  // `finish` builds its hex in lower case and compares the texts exactly, so the signed digest is
  // brought to that form here.
  for (char& c : signed_sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  file.sha256_ = std::move(signed_sha256);
  ::unlink(file.part_.c_str());
  // O_EXCL makes this fail if the path still exists, which is why the old part file is unlinked
  // just before.
  file.fd_ = ::open(file.part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.fd_ < 0) {
    return std::unexpected(fmt::format("{}: {}", file.part_.string(), std::strerror(errno)));
  }
  file.digest_.reset(EVP_MD_CTX_new());
  // Returning from here destroys `file`, whose destructor closes and unlinks the part file just
  // created.
  if (!file.digest_ || EVP_DigestInit_ex(file.digest_.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("sha256"));
  }
  return file;
}

PackageFile::PackageFile(PackageFile&& o) noexcept
    : part_(std::move(o.part_)),
      target_(std::move(o.target_)),
      fd_(o.fd_),
      size_(o.size_),
      done_(o.done_),
      sha256_(std::move(o.sha256_)),
      digest_(std::move(o.digest_)),
      pending_(std::move(o.pending_)),
      kept_(o.kept_) {
  o.fd_ = -1;
  o.kept_ = true;  // the moved-from object owns no file
}

PackageFile::~PackageFile() {
  if (!kept_) discard();
}

void PackageFile::discard() {
  // The swap gives the buffer's memory back; `clear` would keep its capacity.
  std::vector<uint8_t>().swap(pending_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!part_.empty()) ::unlink(part_.c_str());
  kept_ = true;
}

std::expected<void, std::string> PackageFile::write(std::span<const uint8_t> chunk) {
  if (fd_ < 0) return std::unexpected(std::string("el paquete no coincide con lo firmado"));
  // `done_` never passes `size_`, so the subtraction cannot wrap: with 100 signed and 90 received,
  // 10 more bytes pass and 11 are refused.
  if (chunk.size() > size_ - done_) {
    discard();
    return std::unexpected(std::string("el paquete es más grande de lo firmado"));
  }
  done_ += chunk.size();
  EVP_DigestUpdate(digest_.get(), chunk.data(), chunk.size());
  // Flushing before the append keeps the buffer within `kRun`, unless one chunk alone is larger.
  if (pending_.size() + chunk.size() > kRun) {
    if (auto written = flush(); !written) return written;
  }
  if (pending_.capacity() < kRun) pending_.reserve(kRun);
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  return {};
}

std::expected<void, std::string> PackageFile::flush() {
  size_t at = 0;
  while (at < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + at, pending_.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      discard();
      return std::unexpected(why);
    }
    // A write may take only part of the run; the loop goes on from the first byte not yet taken.
    at += static_cast<size_t>(n);
  }
  pending_.clear();
  return {};
}

std::expected<std::filesystem::path, std::string> PackageFile::finish() {
  if (fd_ < 0) return std::unexpected(std::string("el paquete no coincide con lo firmado"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest_.get(), md, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  // The digest already covers the bytes still in `pending_`, so a bad package is refused before
  // its last run is written.
  if (done_ != size_ || hex != sha256_) {
    discard();
    return std::unexpected(std::string("el paquete no coincide con lo firmado"));
  }
  if (auto written = flush(); !written) return std::unexpected(std::move(written.error()));
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    std::string why = std::strerror(errno);
    discard();
    return std::unexpected(why);
  }
  fd_ = -1;
  // Both paths lie in the same folder, so the rename is one step and replaces an older file of
  // that name.
  if (::rename(part_.c_str(), target_.c_str()) != 0) {
    std::string why = std::strerror(errno);
    discard();
    return std::unexpected(why);
  }
  kept_ = true;
  return target_;
}

}  // namespace vell
