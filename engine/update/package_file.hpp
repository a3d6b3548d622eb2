// A downloaded package on its way to the folder "updates": written to "{name}.part" (0600,
// created new, never through a symbolic link), stopped as soon as more bytes arrive than were
// signed, and renamed to its name only after its size and SHA-256 match the signed ones. A
// file that fails, or a download that breaks off, leaves nothing behind.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The part of the URL after its last "/", cut before its first "?": ASCII letters, digits, ".",
// "-" and "_" stay, every other byte becomes "_"; "", "." and ".." become "update".
std::string package_file_name(std::string_view url);

class PackageFile {
 public:
  // Creates "{dir}/{name}.part"; an old one (a run that died) is removed first.
  static std::expected<PackageFile, std::string> create(const std::filesystem::path& dir,
                                                        std::string_view name, uint64_t signed_size,
                                                        std::string signed_sha256);
  PackageFile(PackageFile&&) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  ~PackageFile();  // removes the part file unless `finish` succeeded

  // "el paquete es más grande de lo firmado" once the bytes pass the signed size (the chunk is
  // not written).
  std::expected<void, std::string> write(std::span<const uint8_t> chunk);
  uint64_t done() const { return done_; }
  // Checks size and digest ("el paquete no coincide con lo firmado") and renames the file to
  // its name; the path of the package.
  std::expected<std::filesystem::path, std::string> finish();

 private:
  PackageFile() = default;
  void discard();
  std::expected<void, std::string> flush();

  std::filesystem::path part_, target_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t done_ = 0;
  std::string sha256_;
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> digest_;
  // The pieces come as TLS records of 16 KiB: written in 1 MiB runs, not a system call each.
  std::vector<uint8_t> pending_;
  bool kept_ = false;
};

}  // namespace vell
