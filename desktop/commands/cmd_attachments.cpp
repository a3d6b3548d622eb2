#include "desktop/commands/cmd_attachments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "desktop/commands/commands.hpp"
#include "desktop/commands/file_names.hpp"
#include "desktop/commands/json_forms.hpp"
#include "desktop/shell/opener.hpp"
#include "desktop/shell/picked_paths.hpp"
#include "desktop/shell/utf8_lossy.hpp"
#include "engine/base/private_file.hpp"
#include "engine/repo/page_attachments.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

namespace {

std::string os_error(int error) { return std::strerror(error); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view last_component(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}
uint32_t be16(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 8) | uint32_t{b[at + 1]};
}
uint32_t le16(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8);
}
uint32_t le24(std::span<const uint8_t> b, size_t at) {
  return le16(b, at) | (uint32_t{b[at + 2]} << 16);
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return le24(b, at) | (uint32_t{b[at + 3]} << 24);
}
bool has_at(std::span<const uint8_t> b, size_t at, std::string_view text) {
  if (b.size() < at + text.size()) return false;
  return std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

std::string_view mime_from_extension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"md", "text/markdown"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"avif", "image/avif"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"webm", "audio/webm"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  constexpr std::string_view kDefault = "application/octet-stream";
  std::string_view component = last_component(name);
  const size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string ext;
  for (char c : component.substr(dot + 1)) ext.push_back(ascii_lower(c));
  for (const auto& [key, type] : kTypes) {
    if (key == ext) return type;
  }
  return kDefault;
}

std::optional<std::pair<uint32_t, uint32_t>> sniff_attachment_image_size(
    std::span<const uint8_t> b) {
  static constexpr uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 25 && std::memcmp(b.data(), kPng, 8) == 0) {
    return std::pair{be32(b, 16), be32(b, 20)};
  }
  if (b.size() >= 11 && (has_at(b, 0, "GIF87a") || has_at(b, 0, "GIF89a"))) {
    return std::pair{le16(b, 6), le16(b, 8)};
  }
  if (b.size() >= 31 && has_at(b, 0, "RIFF") && has_at(b, 8, "WEBP")) {
    if (has_at(b, 12, "VP8X")) return std::pair{1 + le24(b, 24), 1 + le24(b, 27)};
    if (has_at(b, 12, "VP8L")) {
      const uint32_t v = le32(b, 21);
      return std::pair{(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
    }
    if (has_at(b, 12, "VP8 ")) return std::pair{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    return std::nullopt;
  }
  if (b.size() >= 12 && b[0] == 0xFF && b[1] == 0xD8) {
    size_t p = 2;
    for (;;) {
      size_t next;
      if (b[p] != 0xFF) {
        next = p + 1;
      } else {
        const uint8_t m = b[p + 1];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
          return std::pair{be16(b, p + 7), be16(b, p + 5)};
        }
        next = p + 2 + be16(b, p + 2);
      }
      // Every read above stays within p + 8, so the scan goes on only while p + 9 is inside.
      if (next + 9 >= b.size()) return std::nullopt;
      p = next;
    }
  }
  return std::nullopt;
}

// ---- Making an attachment local ---------------------------------------------------------------

std::expected<LocalAttachment, std::string> make_attachment_local(const AppContext& ctx,
                                                                  std::string_view account,
                                                                  std::string_view page,
                                                                  std::string_view attachment) {
  auto session = session_for_account(*ctx.state, account);
  if (!session) return std::unexpected(session.error());
  std::optional<PageAttachmentInfo> found;
  {
    auto repo = (*session)->repository->lock();
    found = repo_find_page_attachment(*repo, page, attachment);
  }
  if (!found) return std::unexpected(std::string("no such attachment"));
  std::optional<std::filesystem::path> file;
  {
    auto repo = (*session)->repository->lock();
    file = repo_attachment_file(*repo, found->sha256);
  }
  if (file) return LocalAttachment{std::move(*file), found->name};
  std::shared_ptr<SyncHandle> engine = (*session)->sync_engine.copy();
  if (!engine || !ctx.services.download_blob || !ctx.state->runtime) {
    return std::unexpected(std::string("not downloaded"));
  }
  // The transfer runs as a task of its own on the runtime; this blocking body only waits.
  auto task = ctx.services.download_blob(*engine, std::string(page), std::string(attachment));
  JoinResult<std::optional<std::filesystem::path>> got =
      ctx.state->runtime->spawn(std::move(task)).wait();
  if (!got) return std::unexpected(join_error_to_string(got.error()));
  if (!*got) return std::unexpected(std::string("not downloaded"));
  return LocalAttachment{std::move(**got), found->name};
}

// ---- Copies handed to other programs ----------------------------------------------------------

namespace {

// A folder that only this user can enter and that is no link: ours, 0700, a real folder.
bool private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::expected<std::filesystem::path, std::string> make_private_temp(
    const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error(errno));
  return std::filesystem::path(pattern);
}

std::expected<std::filesystem::path, std::string> find_open_copies_root() {
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
      runtime_dir != nullptr && *runtime_dir == '/' && private_folder(runtime_dir)) {
    std::filesystem::path root = std::filesystem::path(runtime_dir) / "vellnote-open";
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(os_error(errno));
    if (private_folder(root)) return root;
  }
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return make_private_temp(tmp, "vellnote-open-");
}

}  // namespace

std::expected<std::filesystem::path, std::string> open_copies_root() {
  static std::mutex mu;
  static std::optional<std::filesystem::path> root;
  std::lock_guard lock(mu);
  if (root && private_folder(*root)) return *root;
  auto found = find_open_copies_root();
  if (!found) return found;
  root = *found;
  // Copies of earlier runs older than a day go once per run.
  sweep_open_copies(*root);
  return *root;
}

std::expected<std::filesystem::path, std::string> write_open_copy(
    const std::filesystem::path& root, const std::filesystem::path& source,
    std::string_view file_name) {
  auto folder = make_private_temp(root, "");
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path copy = *folder / std::string(file_name);
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto copied = copy_regular_file_to_fd(source, fd);
  if (copied && ::fsync(fd) != 0) copied = std::unexpected(os_error(errno));
  if (::close(fd) != 0 && copied) copied = std::unexpected(os_error(errno));
  if (!copied) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return std::unexpected(copied.error());
  }
  return copy;
}

void sweep_open_copies(const std::filesystem::path& root, std::filesystem::file_time_type now) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::error_code e;
    if (!entry.is_directory(e) || entry.is_symlink(e)) continue;
    auto changed = entry.last_write_time(e);
    if (e) continue;
    if (now - changed > std::chrono::hours(24)) std::filesystem::remove_all(entry.path(), e);
  }
}

// ---- Writing files the user chose -------------------------------------------------------------

namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(
    const std::filesystem::path& dest, const std::filesystem::path& data_dir,
    const std::function<std::expected<void, std::string>(int fd)>& fill) {
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::weakly_canonical(std::filesystem::absolute(dest, ec), ec);
  if (ec) return std::unexpected(ec.message());
  if (!data_dir.empty()) {
    std::error_code dc;
    std::filesystem::path data = std::filesystem::weakly_canonical(data_dir, dc);
    if (!dc && inside(target, data)) return std::unexpected(std::string(kDataFolderRefused));
  }
  const std::filesystem::path parent = target.parent_path();
  struct stat st {};
  mode_t mode = 0666;
  bool existed = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    mode = st.st_mode & 07777;
    existed = true;
  }
  std::string pattern = (parent / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  // mkostemp makes 0600; the new file takes the old one's mode, or 0666 less the umask.
  if (!existed) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::expected<void, std::string> result = fill(fd);
  if (result && ::fchmod(fd, mode) != 0) result = std::unexpected(os_error(errno));
  if (result && ::fsync(fd) != 0) result = std::unexpected(os_error(errno));
  if (::close(fd) != 0 && result) result = std::unexpected(os_error(errno));
  if (result && ::rename(pattern.c_str(), target.c_str()) != 0) {
    result = std::unexpected(os_error(errno));
  }
  if (!result) ::unlink(pattern.c_str());
  return result;
}

// ---- The commands -----------------------------------------------------------------------------

namespace {

JsonValue opt_int(std::optional<int64_t> v) {
  return v ? JsonValue(static_cast<long long>(*v)) : JsonValue();
}

std::vector<uint8_t> read_head(const std::filesystem::path& path, size_t limit) {
  std::vector<uint8_t> head;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return head;
  head.resize(limit);
  size_t done = 0;
  while (done < limit) {
    ssize_t n = ::read(fd, head.data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(done);
  return head;
}

CommandResult add_attachment(CommandCall& call) {
  auto session = session_for_account(*call.st, call.args.str("account"));
  if (!session) return command_fail(session.error());
  const std::string page(call.args.str("page"));
  std::optional<std::string> name = call.args.take_opt_str("name");
  std::optional<std::string> mime_arg = call.args.take_opt_str("mime");
  std::optional<std::string> path = call.args.take_opt_str("path");
  const std::vector<uint8_t>* data = call.args.opt_bytes("data");
  if (!path && !data) return command_fail("nothing to add");
  // The page may only name a file the user chose in a dialog of this run.
  if (path && !was_picked_path(*path)) return command_fail(std::string(kPathNotPicked));

  std::string stored_name;
  if (name) {
    stored_name = *name;
  } else if (path) {
    const std::filesystem::path p(*path);
    const std::string last = p.filename().string();
    stored_name = last.empty() || last == "." || last == ".." ? "file" : utf8_lossy_bytewise(last);
  } else {
    stored_name = "file";
  }
  const std::string mime =
      mime_arg && !mime_arg->empty() ? *mime_arg : std::string(mime_from_extension(stored_name));

  std::optional<int64_t> w, h;
  if (mime.starts_with("image/")) {
    std::optional<std::pair<uint32_t, uint32_t>> size;
    if (path) {
      size = sniff_attachment_image_size(read_head(*path, kSniffHeadBytes));
    } else {
      size = sniff_attachment_image_size(*data);
    }
    if (size) {
      w = size->first;
      h = size->second;
    }
  }

  std::expected<AddedAttachment, std::string> added;
  {
    auto repo = (*session)->repository->lock();
    if (path) {
      added =
          repo_add_attachment(*repo, page, stored_name, mime, std::filesystem::path(*path), w, h);
    } else {
      added = repo_add_attachment(*repo, page, stored_name, mime, bytes_reader(*data), w, h);
    }
  }
  if (!added) return command_fail(added.error());
  JsonObject info;
  info.push_back_unchecked("id", JsonValue(added->id));
  info.push_back_unchecked("page", JsonValue(page));
  info.push_back_unchecked("name", JsonValue(added->record.name));
  info.push_back_unchecked("mime", JsonValue(added->record.mime));
  info.push_back_unchecked("size", JsonValue(static_cast<long long>(added->record.size)));
  info.push_back_unchecked("w", opt_int(added->record.w));
  info.push_back_unchecked("h", opt_int(added->record.h));
  info.push_back_unchecked("local", JsonValue(true));
  return JsonValue(std::move(info));
}

CommandResult open_attachment(CommandCall& call) {
  const AppContext ctx = app_context(call.st, call.app);
  auto local = make_attachment_local(ctx, call.args.str("account"), call.args.str("page"),
                                     call.args.str("att"));
  if (!local) return command_fail(local.error());
  std::string file_name = sanitize_open_name(local->name);
  bool blank = true;
  for (char c : file_name) {
    if (c != ' ' && (c < '\t' || c > '\r')) blank = false;
  }
  if (blank || file_name == "." || file_name == "..") file_name = "file";
  auto root = open_copies_root();
  if (!root) return command_fail(root.error());
  auto copy = write_open_copy(*root, local->path, file_name);
  if (!copy) return command_fail(copy.error());
  auto opened = app_opener()->open_path(*copy);
  if (!opened) return command_fail(opened.error());
  return JsonValue();
}

CommandResult save_attachment_as(CommandCall& call) {
  const std::filesystem::path dest{std::string(call.args.str("dest"))};
  if (!was_picked_path(dest)) return command_fail(std::string(kPathNotPicked));
  const AppContext ctx = app_context(call.st, call.app);
  auto local = make_attachment_local(ctx, call.args.str("account"), call.args.str("page"),
                                     call.args.str("att"));
  if (!local) return command_fail(local.error());
  const std::filesystem::path source = local->path;
  auto written = replace_file_atomically(
      dest, call.st->store.dir, [&](int fd) { return copy_regular_file_to_fd(source, fd); });
  if (!written) return command_fail(written.error());
  return JsonValue();
}

}  // namespace

void register_attachment_commands(CommandRegistry& registry) {
  registry.add("add_attachment", add_attachment);
  registry.add("open_attachment", open_attachment);
  registry.add("save_attachment_as", save_attachment_as);
}

}  // namespace vell
