/*
 * Keeps a private exchange folder on disk, checks paths that claim to lie in it, and starts
 * programs with a path into it. Writers go through open_transit, which returns a path for the
 * caller and a descriptor through which the file operations run. Readers go through open_checked,
 * which compares canonical paths and then opens the result with links refused. launch_with_link
 * joins write_message_file to a spawn, and read_link_file is the consuming end, deleting the file
 * it reads. Failures travel as LinkError values, while the cleaning functions report nothing.
 */
#include "link/transit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "link/fd.hpp"
#include "link/payload.hpp"

extern char** environ;

namespace vell {

namespace fs = std::filesystem;

namespace {

LinkError fail_io(std::string_view text) {
  return LinkError::of(LinkErrorKind::io, std::string(text));
}

// A real folder of this user, opened at `parent_fd` without following a link, created 0700 when
// missing and set to 0700.
std::expected<LinkFd, LinkError> own_folder_at(int parent_fd, const char* name) {
  // An existing entry is no error here, so two processes may race to create it; the open and the
  // owner check below judge what is there.
  if (::mkdirat(parent_fd, name, 0700) != 0 && errno != EEXIST) {
    return std::unexpected(io_error_errno(errno));
  }
  LinkFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ENOTDIR as well as
    // ELOOP, so both get the same answer.
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(fail_io("la carpeta de paso no es una carpeta propia"));
    return std::unexpected(io_error_errno(errno));
  }
  struct stat st {};
  // Owner and mode are read from the open descriptor, so they describe the folder that later calls
  // use, even if the name is rebound meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_errno(errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fail_io("la carpeta de paso no es una carpeta propia"));
  }
  // The mask covers the setuid, setgid and sticky bits too: 0755 and 02700 are both reset to 0700.
  // It also repairs a fresh folder whose mode the umask narrowed.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(io_error_errno(errno));
  }
  return fd;
}

// The path is what callers get back; the descriptor pins the checked folder, and entries are
// created, examined and removed relative to it.
struct TransitFolder {
  fs::path path;
  LinkFd fd;
};

// Creates the data folder and its parents, then applies the own-folder rule to its last step,
// "link". The parent descriptor is needed just until that step is open.
std::expected<TransitFolder, LinkError> open_transit() {
  auto data = link_data_dir();
  if (!data) return std::unexpected(fail_io("sin carpeta de datos"));
  std::error_code ec;
  fs::create_directories(*data, ec);
  if (ec) return std::unexpected(io_error(ec));
  LinkFd parent(::open(data->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return std::unexpected(io_error_errno(errno));
  auto fd = own_folder_at(parent.get(), "link");
  if (!fd) return std::unexpected(fd.error());
  return TransitFolder{*data / "link", std::move(*fd)};
}

// Fails with EEXIST when the name is taken, even by a dangling link, so callers that mean to
// replace a file unlink it first.
std::expected<void, LinkError> write_new_file_at(int dir_fd, const std::string& name,
                                                 std::string_view bytes) {
  LinkFd fd(
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(io_error_errno(errno));
  size_t done = 0;
  // A write may take fewer bytes than asked: with 10 bytes and a first write of 6, the next starts
  // at offset 6 with 4 left. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_errno(errno));
    // Zero bytes written is no progress, so it becomes an error; otherwise the loop could spin
    // forever.
    if (n == 0) return std::unexpected(io_error_errno(EIO));
    done += static_cast<size_t>(n);
  }
  // Closed by hand because some file systems report a write error this late; release() gives up
  // ownership first, so the destructor does not close the number again.
  if (::close(fd.release()) != 0) return std::unexpected(io_error_errno(errno));
  return {};
}

// The canonical path inside the transit folder, or none.
std::optional<fs::path> canonical_inside(const fs::path& path) {
  auto transit = transit_dir();
  if (!transit) return std::nullopt;
  std::error_code ec;
  // Both sides are made canonical, since the data folder may itself be reached through a link and
  // a raw comparison would then refuse valid files. Canonicalising also requires existence, so a
  // missing target gives none.
  const fs::path root = fs::canonical(*transit, ec);
  if (ec) return std::nullopt;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto t = target.begin();
  // Compared part by part, not as text: with root /d/link, the target /d/link/a matches and has
  // "a" left over, while /d/link2/a differs at the third name.
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return std::nullopt;
  }
  // Nothing left after the root means the target is the folder itself, which does not count as
  // inside.
  if (t == target.end()) return std::nullopt;
  return target;
}

struct CheckedFile {
  fs::path path;  // canonical
  LinkFd fd;
};

// Opens the checked path with no link anywhere on the way: a component swapped for a link since
// the check gives `denied` with `outside`.
std::expected<CheckedFile, LinkError> open_checked(const fs::path& path, std::string_view outside) {
  auto inside = canonical_inside(path);
  if (!inside) return std::unexpected(LinkError::of(LinkErrorKind::denied, std::string(outside)));
  // Zeroed because openat2 refuses a nonzero mode when no file is being created.
  open_how how{};
  // O_NONBLOCK keeps the open from waiting for a writer if the entry is a FIFO.
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_NOFOLLOW covers the last component alone; this extends the refusal to the whole path. A
  // canonical path holds no links, so an unchanged file still opens.
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, inside->c_str(), &how, sizeof how);
  if (fd < 0) {
    // A file that vanished after the check gets the same answer as one outside the folder.
    if (errno == ELOOP || errno == ENOENT) {
      return std::unexpected(LinkError::of(LinkErrorKind::denied, std::string(outside)));
    }
    return std::unexpected(io_error_errno(errno));
  }
  return CheckedFile{std::move(*inside), LinkFd(static_cast<int>(fd))};
}

// Removes what `name` at `dir_fd` is; a folder is walked by descriptors, so one swapped for a
// link on the way loses only the link.
void remove_entry_at(int dir_fd, const char* name, int depth) {
  // Tried first without asking the type: it removes files and links directly, and a folder shows
  // itself by the error, EISDIR on Linux or EPERM under POSIX.
  if (::unlinkat(dir_fd, name, 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) return;
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(dir_fd, name, 0);
    return;
  }
  // On success the stream owns fd: closedir closes it, so there is no separate close, and the
  // children must be removed before that.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  // Names are gathered before anything is deleted, because changing a folder while reading it
  // leaves open which entries readdir still returns.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  // Each level holds an open descriptor and a stack frame, so the walk is capped. Folders at
  // depths 0 to 63 are emptied; one at 64 goes just if already empty, and otherwise its ancestors
  // stay too.
  if (depth < 64) {
    for (const std::string& child : names) remove_entry_at(fd, child.c_str(), depth + 1);
  }
  ::closedir(dir);
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// Banning the dot rules out ".." and also names such as "a.b". An empty name passes and stands for
// the transit folder itself.
bool sub_folder_name_ok(std::string_view sub) {
  return sub.find_first_of("./\\") == std::string_view::npos;
}

}  // namespace

std::expected<fs::path, LinkError> transit_dir() {
  auto transit = open_transit();
  if (!transit) return std::unexpected(transit.error());
  return transit->path;
}

std::expected<fs::path, LinkError> put_file_in_transit(std::string_view sub, std::string_view name,
                                                       std::string_view bytes) {
  // Names and size are checked before the disk is touched, so a refused request creates no folder
  // and leaves an existing file alone. A size equal to the limit is accepted.
  if (!check_file_name(name) || !sub_folder_name_ok(sub)) {
    return std::unexpected(LinkError::of(LinkErrorKind::bad_payload, "nombre no válido"));
  }
  if (bytes.size() > kTransitFileMaxBytes) return std::unexpected(LinkError::too_big(bytes.size()));
  auto transit = open_transit();
  if (!transit) return std::unexpected(transit.error());
  // Declared outside the block so that the sub-folder stays open until the write is done; dir_fd
  // below merely borrows the number.
  LinkFd sub_fd;
  fs::path folder = transit->path;
  if (!sub.empty()) {
    auto opened = own_folder_at(transit->fd.get(), std::string(sub).c_str());
    if (!opened) return std::unexpected(opened.error());
    sub_fd = std::move(*opened);
    folder /= sub;
  }
  const int dir_fd = sub.empty() ? transit->fd.get() : sub_fd.get();
  // The result of the unlink is ignored: a missing file is fine, and anything that could not be
  // removed makes the exclusive creation fail.
  const std::string file(name);
  ::unlinkat(dir_fd, file.c_str(), 0);
  if (auto written = write_new_file_at(dir_fd, file, bytes); !written) {
    return std::unexpected(written.error());
  }
  return folder / file;
}

std::expected<void, LinkError> write_new_file(const fs::path& path, std::string_view bytes) {
  // A bare name such as "a.json" has no parent path and is created in the current folder. Unlike
  // the transit writers, this function does not replace an existing file.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  LinkFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(io_error_errno(errno));
  return write_new_file_at(dir.get(), path.filename().string(), bytes);
}

std::expected<fs::path, LinkError> write_message_file(const Message& message) {
  // The id "42" gives "42.json", so writing a second message with the same id replaces the first
  // file.
  const std::string name = message.id + ".json";
  // The id names a file in the folder: never one that reaches out of it.
  if (!check_file_name(name)) return std::unexpected(LinkError::of(LinkErrorKind::bad_id));
  auto transit = open_transit();
  if (!transit) return std::unexpected(transit.error());
  ::unlinkat(transit->fd.get(), name.c_str(), 0);
  if (auto written = write_new_file_at(transit->fd.get(), name, message_to_json(message));
      !written) {
    return std::unexpected(written.error());
  }
  return transit->path / name;
}

bool in_transit_dir(const fs::path& path) { return canonical_inside(path).has_value(); }

std::expected<Message, LinkError> read_link_file(const fs::path& path) {
  constexpr std::string_view kOutside = "--link fuera de la carpeta de paso";
  auto file = open_checked(path, kOutside);
  if (!file) return std::unexpected(file.error());
  // Gone before its content is judged, whatever it holds.
  ::unlink(file->path.c_str());
  // The open descriptor keeps the content readable after the name is gone. A message is therefore
  // used up by one read, even when reading or parsing fails.
  auto bytes = read_fd_bounded(file->fd.get(), kMessageMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_message_text(*bytes);
}

// The attachment stays in place after the read and can be read again until something removes it.
std::expected<std::string, LinkError> read_transit_attachment(const fs::path& path) {
  auto file = open_checked(path, "el adjunto no está en la carpeta de paso");
  if (!file) return std::unexpected(file.error());
  return read_fd_bounded(file->fd.get(), kTransitFileMaxBytes);
}

void clean_transit_dir(std::chrono::seconds max_age) {
  clean_transit_dir(max_age, std::chrono::system_clock::now());
}

void clean_transit_dir(std::chrono::seconds max_age, std::chrono::system_clock::time_point now) {
  auto transit = open_transit();
  if (!transit) return;
  // closedir will close the descriptor it was given, and transit->fd is still needed for the
  // removals, so the listing runs on a duplicate.
  const int dup_fd = ::dup(transit->fd.get());
  if (dup_fd < 0) return;
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    ::close(dup_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  for (const std::string& name : names) {
    struct stat st {};
    // Looks at the entry itself, so a link is aged by its own time and not its target's. An entry
    // that has disappeared is skipped.
    if (::fstatat(transit->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::chrono::seconds mtime{st.st_mtim.tv_sec};
    // Times in the future are kept. With now at 100000 and max_age 86400, an mtime of 13600 is
    // exactly at the limit and stays, while 13599 is removed.
    if (mtime > now_s || now_s - mtime <= max_age) continue;
    // An old folder goes with its contents, whose own ages are not looked at.
    remove_entry_at(transit->fd.get(), name.c_str(), 0);
  }
}

std::expected<void, LinkError> launch_with_link(const Manifest& manifest, const Message& message) {
  std::error_code ec;
  // Tested before the message file is written, so a missing program leaves no file behind. The
  // error_code overload turns a failed lookup into false instead of an exception.
  if (!fs::is_regular_file(manifest.exe, ec)) {
    return std::unexpected(LinkError::of(LinkErrorKind::not_installed, manifest.app));
  }
  auto file = write_message_file(message);
  if (!file) return std::unexpected(file.error());
  std::vector<std::string> args;
  args.push_back(manifest.exe);
  args.insert(args.end(), manifest.args.begin(), manifest.args.end());
  args.emplace_back("--link");
  args.push_back(file->string());
  // argv points into the strings of args, so args must not grow or change from here until the
  // spawn. The order is program, manifest arguments, "--link", path, then the null that ends the
  // list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets /dev/null on descriptors 0 to 2, so it neither reads from nor writes to this
  // process's terminal or pipes.
  for (int stream = 0; stream < 3; ++stream) {
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null",
                                     stream == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int err =
      ::posix_spawn(&pid, manifest.exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (err != 0) return std::unexpected(io_error_errno(err));
  // Not watched, only reaped, so that it never lingers as a zombie of this process.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Reply handle_incoming_message(const LinkApp& app, std::string_view text, const LinkCaller& caller,
                              LinkHandler& handler) {
  // The steps run from cheap to specific: parse, check that this app serves the action, compare
  // the claimed sender, then call the handler. The handler thus sees messages that passed all
  // three.
  auto message = parse_message_text(text);
  if (!message) {
    // Recovers the id from text that is JSON but no valid message, so the sender can match the
    // error to its request: {"id":"a1"} is answered with "a1", non-JSON with an empty id.
    // Oversized text is not parsed again for this.
    std::string re;
    if (text.size() <= kMessageMaxBytes) {
      if (auto raw = json_from_slice(text)) {
        if (const JsonValue* id = raw->get("id"); id && id->is_string()) re = *id->as_string();
      }
    }
    return error_reply(re, message.error());
  }
  if (auto served = check_served_action(*message, app.id); !served) {
    return error_reply(message->id, served.error());
  }
  // Refuses just a known identity that contradicts `from`. Without one, the claim stands as stated
  // and the handler receives `caller` to decide with.
  if (caller.verified_app && *caller.verified_app != message->from) {
    return error_reply(
        message->id, LinkError::of(LinkErrorKind::denied, "dice venir de " + message->from +
                                                              " pero es " + *caller.verified_app));
  }
  return handler.handle(*message, caller);
}

}  // namespace vell
