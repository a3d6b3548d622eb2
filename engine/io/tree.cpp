/*
 * Presents a folder, a zip archive and a set of files in memory through one interface that lists
 * names, gives sizes and times, and reads a file up to a byte limit. For a folder, listing walks
 * the tree, while reading resolves the name again and checks that it stays under the root. For a
 * zip import, the outer archive is opened and indexed, archives inside it are unpacked into
 * temporary files and opened the same way, and the results are stacked so that the first source
 * holding a name answers for it. One budget of unpacked bytes runs through that whole recursion.
 * An unknown name is answered with an empty optional or with an error that is the bare name, and
 * an oversized one with `kTooLarge`.
 */
#include "engine/io/tree.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <optional>
#include <unordered_map>

#include "crdt/ids.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Compares whole path components, not text, so with the root "/a/b" the path "/a/b/c" is inside
// and "/a/bc" is not. Both paths have to be canonical already, as links and ".." are not resolved
// here. The root itself counts as inside.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Each text is kept once, so listing the same folder repeatedly does not pile up copies of a
// warning.
void add_warning(std::vector<std::string>& warnings, std::string text) {
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) {
    warnings.push_back(std::move(text));
  }
}

// Reads at most `limit` bytes of an open descriptor; "too large" when there are more. `seen`
// gets the descriptor's status when given.
std::expected<std::string, std::string> read_fd_limited(int fd, std::string_view name,
                                                        uint64_t limit,
                                                        struct stat* seen = nullptr) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("{}: {}", name, os_error(errno)));
  if (seen) *seen = st;
  // The error has to be exactly `kTooLarge`, without the name in front: `open_zip_source` compares
  // against it to choose its own message.
  if (static_cast<uint64_t>(st.st_size) > limit) return std::unexpected(std::string(kTooLarge));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("{}: {}", name, os_error(errno)));
    }
    if (n == 0) break;
    // The size check above is only a first answer, as the file may grow while it is read. This one
    // holds the limit on the bytes that really arrive.
    if (out.size() + static_cast<size_t>(n) > limit) return std::unexpected(std::string(kTooLarge));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Lists by walking the tree and reads by resolving each name afresh, so a name is checked at the
// moment of use and need not come from the listing. `read_file` is const yet fills `read_times_`
// without a lock, so calls on one source have to be kept from overlapping.
class DirectorySource : public FileSource {
 public:
  explicit DirectorySource(fs::path root) : root_(std::move(root)) {
    std::error_code ec;
    canonical_root_ = fs::canonical(root_, ec);
    // A root that cannot be resolved is kept as given. Opening it then most likely fails too,
    // `root_fd_` stays negative, and `open_inside` goes by the slow check.
    if (ec) canonical_root_ = root_;
    // `O_PATH` gives a handle that serves only as the starting point for resolving names; nothing
    // is read through it.
    root_fd_ = ::open(canonical_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~DirectorySource() override {
    if (root_fd_ >= 0) ::close(root_fd_);
  }
  DirectorySource(const DirectorySource&) = delete;
  DirectorySource& operator=(const DirectorySource&) = delete;

  std::vector<std::string> file_names() const override {
    std::vector<std::string> out;
    // Listing is const in the interface, but the walk reports links leading outside as warnings of
    // this source. They are therefore there only after the names have been asked for.
    auto& w = const_cast<std::vector<std::string>&>(warnings);
    walk_dir_files(canonical_root_, root_, "", out, w);
    return out;
  }

  std::optional<uint64_t> file_size(std::string_view name) const override {
    struct stat st{};
    if (!stat_inside(name, st)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }

  std::expected<std::string, std::string> read_file(std::string_view name,
                                                    uint64_t limit) const override {
    int fd = open_inside(name, O_RDONLY);
    // Tested before the general failure because `kOutside` comes with no meaningful `errno`.
    if (fd == kOutside) return std::unexpected(std::string(name));
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", name, os_error(errno)));
    struct stat st{};
    auto out = read_fd_limited(fd, name, limit, &st);
    ::close(fd);
    // A page's time is asked right after its text is read: the status of that very opening
    // answers it, sparing an opening, a status call and a close per page.
    if (out) read_times_.insert_or_assign(std::string(name), time_of(st));
    return out;
  }

  std::optional<int64_t> modified_time(std::string_view name) const override {
    // A file that was read keeps the time seen at that reading, even if it changes later, and even
    // if the answer was that it has no usable time.
    if (auto seen = read_times_.find(name); seen != read_times_.end()) return seen->second;
    struct stat st{};
    if (!stat_inside(name, st)) return std::nullopt;
    return time_of(st);
  }

 private:
  static constexpr int kOutside = -2;

  // Milliseconds since the epoch: 5 s and 250000000 ns give 5 * 1000 + 250 = 5250. Zero and times
  // before the epoch count as unknown.
  static std::optional<int64_t> time_of(const struct stat& st) {
    int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (ms <= 0) return std::nullopt;
    return ms;
  }

  // The file's real path when it lies inside the root; empty otherwise.
  fs::path checked(std::string_view name) const {
    // Any ".." refuses the name, also within a longer word such as "a..b". `open_inside` applies
    // the same test, so both ways in accept the same names.
    if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/') return {};
    std::error_code ec;
    // `canonical` follows all links and fails for a file that does not exist, so a missing file
    // and one outside the root both come back as the empty path.
    fs::path real = fs::canonical(root_ / fs::path(std::string(name)), ec);
    if (ec || !inside(canonical_root_, real)) return {};
    return real;
  }

  // The file opened only if it lies inside the root, following links that stay inside: one
  // call resolving beneath the root's descriptor (working out each file's real path first took
  // a system call per folder of its path, several times per page). A link the kernel will not
  // follow that way (an absolute one, say), or a kernel without the call, takes the slow check.
  // Returns a descriptor, -1 with errno, or `kOutside`.
  int open_inside(std::string_view name, int flags) const {
    if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/') {
      return kOutside;
    }
    if (root_fd_ >= 0) {
      struct open_how how{};
      how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      // The system call needs a terminated string, which a view does not promise.
      const std::string rel(name);
      long fd = ::syscall(SYS_openat2, root_fd_, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // Only these errors lead on to the slow check: the path left the root by the kernel's rules,
      // the call is missing or not permitted, or a link was refused. Others, such as a missing
      // file, are final, and `errno` is left for the caller to report.
      if (errno != EXDEV && errno != ENOSYS && errno != EPERM && errno != ELOOP) return -1;
    }
    fs::path p = checked(name);
    if (p.empty()) return kOutside;
    return ::open(p.c_str(), flags | O_CLOEXEC);
  }

  bool stat_inside(std::string_view name, struct stat& st) const {
    // `O_PATH` is enough for `fstat` and needs no permission to read the file, so size and time
    // can be told for a file that `read_file` cannot open.
    int fd = open_inside(name, O_PATH);
    if (fd < 0) return false;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    return ok;
  }

  fs::path root_;
  fs::path canonical_root_;
  int root_fd_ = -1;
  // The modification time of each file read, from the read's own opening.
  mutable std::map<std::string, std::optional<int64_t>, std::less<>> read_times_;
};

}  // namespace

// Appends names depth first, relative to the first folder and joined with "/". `root` stays the
// same through the recursion and must be canonical, as link targets are tested against it; `dir`
// and `prefix` move down together. A folder that cannot be opened adds nothing and gives no
// warning.
void walk_dir_files(const fs::path& root, const fs::path& dir, const std::string& prefix,
                    std::vector<std::string>& out, std::vector<std::string>& warnings) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // The system lists a folder in no fixed order. Sorting by the names' bytes makes the result
  // repeatable: a folder "a" is walked before the file "a.md" is listed.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& e : entries) {
    std::string name = utf8_lossy_bytewise(e.path().filename().native());
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code sec;
    // The status of the entry itself, not of a link's target. A link to a folder therefore never
    // reaches the recursion, and links forming a cycle cannot make the walk endless.
    fs::file_status st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      walk_dir_files(root, e.path(), rel, out, warnings);
    } else if (fs::is_regular_file(st)) {
      out.push_back(rel);
    } else if (fs::is_symlink(st)) {
      fs::path real = fs::canonical(e.path(), sec);
      if (sec) continue;  // a broken link
      if (!inside(root, real)) {
        add_warning(warnings, fmt::format("{}: symbolic link out of the folder, skipped", rel));
        continue;
      }
      // A link is listed under its own name when it leads to a regular file inside the root; a
      // link to a folder is left out without a warning.
      if (fs::is_regular_file(fs::status(real, sec)) && !sec) out.push_back(rel);
    }
  }
}

std::unique_ptr<FileSource> open_directory_source(const fs::path& root) {
  return std::make_unique<DirectorySource>(root);
}

// ---- Zip archives -----------------------------------------------------------------------------

namespace {

// What is kept of an archive entry. `index` is its place in the archive itself, by which it is
// opened: entries are skipped and names cleaned on the way in, so neither the position in our list
// nor `name` would find it reliably.
struct ZipEntry {
  std::string name;
  zip_uint64_t index = 0;
  uint64_t size = 0;
  uint64_t comp_size = 0;
  std::optional<int64_t> mtime;
};

// The time in milliseconds, or none when it says nothing. The test below is made in local time
// because libzip turns the zone-less DOS date into a `time_t` as local time.
std::optional<int64_t> entry_time(time_t mtime) {
  struct tm local{};
  if (localtime_r(&mtime, &local) == nullptr) return std::nullopt;
  // The zero DOS date: archivers that keep no date write it, and it says nothing.
  if (local.tm_year == 80 && local.tm_mon == 0 && local.tm_mday == 1 && local.tm_hour == 0 &&
      local.tm_min == 0 && local.tm_sec < 2) {
    return std::nullopt;
  }
  int64_t ms = static_cast<int64_t>(mtime) * 1000;
  if (ms <= 0) return std::nullopt;
  return ms;
}

// Owns `za` and closes it in the destructor; `zip_discard` drops the handle without writing
// anything back. Entries are looked up through `by_name_`, which holds positions in `entries_`, so
// that list must not be reordered or shortened after construction.
class ZipArchiveSource : public FileSource {
 public:
  ZipArchiveSource(zip_t* za, std::vector<ZipEntry> entries, ZipLimits limits)
      : za_(za), entries_(std::move(entries)), limits_(limits) {
    // Of several entries with one name, the first is the one found by name, while `file_names`
    // lists the name once per entry.
    for (size_t i = 0; i < entries_.size(); ++i) by_name_.try_emplace(entries_[i].name, i);
  }
  ~ZipArchiveSource() override { zip_discard(za_); }
  ZipArchiveSource(const ZipArchiveSource&) = delete;
  ZipArchiveSource& operator=(const ZipArchiveSource&) = delete;

  std::vector<std::string> file_names() const override {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const ZipEntry& e : entries_) out.push_back(e.name);
    return out;
  }

  std::optional<uint64_t> file_size(std::string_view name) const override {
    const ZipEntry* e = find(name);
    if (e == nullptr) return std::nullopt;
    return e->size;
  }

  std::expected<std::string, std::string> read_file(std::string_view name,
                                                    uint64_t limit) const override {
    const ZipEntry* e = find(name);
    if (e == nullptr) return std::unexpected(std::string(name));
    if (e->size > limit) return std::unexpected(std::string(kTooLarge));
    // Refuses on the recorded sizes before unpacking anything. The division drops the remainder:
    // 3000000 bytes from 1000 give 3000, which is compared with `max_ratio`. A packed size of 0
    // counts as 1 to avoid dividing by zero, and entries up to 1 MiB are exempt.
    if (e->size > (1u << 20) && e->size / std::max<uint64_t>(1, e->comp_size) > limits_.max_ratio) {
      return std::unexpected(fmt::format("{}: compressed beyond any plausible ratio", name));
    }
    zip_file_t* f = zip_fopen_index(za_, e->index, 0);
    if (f == nullptr) return std::unexpected(fmt::format("{}: {}", name, zip_strerror(za_)));
    // Grown as bytes arrive, never to the size the entry claims, and never past the limit.
    std::string out;
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        // The message belongs to `f`, so it has to be copied out before the close.
        std::string err = fmt::format("{}: {}", name, zip_file_strerror(f));
        zip_fclose(f);
        return std::unexpected(err);
      }
      if (n == 0) break;
      // The recorded size is a bound as well as the limit: an entry that unpacks to more than it
      // declared stops here, before the excess is appended.
      if (out.size() + static_cast<uint64_t>(n) > std::min(limit, e->size)) {
        zip_fclose(f);
        return std::unexpected(std::string(kTooLarge));
      }
      out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    return out;
  }

  std::optional<int64_t> modified_time(std::string_view name) const override {
    const ZipEntry* e = find(name);
    return e == nullptr ? std::nullopt : e->mtime;
  }

 private:
  const ZipEntry* find(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : &entries_[it->second];
  }

  zip_t* za_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, size_t> by_name_;
  ZipLimits limits_;
};

// Narrows a source to the names in `keep`; any other name is answered as if the source did not
// have it. Sharing `inner` keeps the archive open for as long as the filter lives.
class FilteredSource : public FileSource {
 public:
  FilteredSource(std::shared_ptr<FileSource> inner, std::set<std::string, std::less<>> keep)
      : inner_(std::move(inner)), keep_(std::move(keep)) {}
  std::vector<std::string> file_names() const override {
    std::vector<std::string> out;
    for (std::string& n : inner_->file_names()) {
      if (keep_.contains(n)) out.push_back(std::move(n));
    }
    return out;
  }
  std::optional<uint64_t> file_size(std::string_view name) const override {
    return keep_.contains(name) ? inner_->file_size(name) : std::nullopt;
  }
  std::expected<std::string, std::string> read_file(std::string_view name,
                                                    uint64_t limit) const override {
    if (!keep_.contains(name)) return std::unexpected(std::string(name));
    return inner_->read_file(name, limit);
  }
  std::optional<int64_t> modified_time(std::string_view name) const override {
    return keep_.contains(name) ? inner_->modified_time(name) : std::nullopt;
  }

 private:
  std::shared_ptr<FileSource> inner_;
  std::set<std::string, std::less<>> keep_;
};

// Stacks sources so that the earliest one holding a name owns it; later copies are neither listed
// nor reachable. The listing is taken once, at construction, and follows the order of the sources.
class CombinedSource : public FileSource {
 public:
  explicit CombinedSource(std::vector<std::shared_ptr<FileSource>> sources)
      : sources_(std::move(sources)) {
    for (size_t s = 0; s < sources_.size(); ++s) {
      for (std::string& n : sources_[s]->file_names()) {
        // The map stores a copy of `n`, so the name can still be moved into the list afterwards.
        if (owner_.try_emplace(n, s).second) names_.push_back(std::move(n));
      }
      // Taken after `file_names`, because a source may record its warnings while it lists, as the
      // folder source does.
      for (const std::string& w : sources_[s]->warnings) add_warning(warnings, w);
    }
  }
  std::vector<std::string> file_names() const override { return names_; }
  std::optional<uint64_t> file_size(std::string_view name) const override {
    const FileSource* s = owner(name);
    return s ? s->file_size(name) : std::nullopt;
  }
  std::expected<std::string, std::string> read_file(std::string_view name,
                                                    uint64_t limit) const override {
    const FileSource* s = owner(name);
    if (s == nullptr) return std::unexpected(std::string(name));
    return s->read_file(name, limit);
  }
  std::optional<int64_t> modified_time(std::string_view name) const override {
    const FileSource* s = owner(name);
    return s ? s->modified_time(name) : std::nullopt;
  }

 private:
  const FileSource* owner(std::string_view name) const {
    auto it = owner_.find(std::string(name));
    return it == owner_.end() ? nullptr : sources_[it->second].get();
  }
  std::vector<std::shared_ptr<FileSource>> sources_;
  std::unordered_map<std::string, size_t> owner_;
  std::vector<std::string> names_;
};

// For entries made on Unix the upper 16 bits of the attributes hold the file mode. A link with
// mode 0120777 gives 0120000 under the type mask 0170000. Entries without readable attributes
// count as ordinary files.
bool is_symlink_entry(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & 0170000) == 0120000;
}

// What the archives inside one archive may unpack to, all levels together: a few times the
// outer archive (archives hold compressed data, which does not shrink again), never less than
// a floor for small exports, never more than the ceiling. A nested zip bomb of a few kilobytes
// stops after the floor instead of filling the disk.
struct NestedBudget {
  uint64_t bytes = 0;
  uint64_t limit = 0;
};

std::expected<std::unique_ptr<FileSource>, std::string> open_zip_source(
    const fs::path& path, const fs::path& temp_dir, std::vector<fs::path>& temp_files, int depth,
    const ZipLimits& limits, NestedBudget& budget);

}  // namespace

std::expected<std::unique_ptr<FileSource>, std::string> open_zip_archive(const fs::path& path,
                                                                         const ZipLimits& limits) {
  std::string shown = utf8_lossy_bytewise(path.native());
  // Opened and closed again only to report a missing or unreadable file in the system's own words;
  // libzip then opens the path itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", shown, os_error(errno)));
  ::close(fd);
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) {
    zip_error_t zerr;
    zip_error_init_with_code(&zerr, code);
    std::string e = fmt::format("zip: {}", zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return std::unexpected(e);
  }
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    zip_discard(za);
    return std::unexpected(fmt::format("zip: more than {} entries", limits.max_entries));
  }
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag returns the name's bytes without libzip guessing their encoding; the next step
    // turns them into valid UTF-8. An entry without a name cannot be asked for and is skipped.
    if (zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      continue;
    }
    std::string name = utf8_lossy_bytewise(st.name);
    // A trailing separator of either kind marks a folder entry, which holds no bytes.
    if (name.ends_with("/") || name.ends_with("\\")) continue;
    size_t lead = name.find_first_not_of('/');
    if (lead == std::string::npos) continue;
    // Leading slashes are cut so that names are relative: "//notes/a.md" becomes "notes/a.md".
    name.erase(0, lead);
    if (name.find("..") != std::string::npos) continue;
    if (is_symlink_entry(za, idx)) continue;
    ZipEntry e;
    e.name = std::move(name);
    e.index = idx;
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.comp_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (st.valid & ZIP_STAT_MTIME) e.mtime = entry_time(st.mtime);
    entries.push_back(std::move(e));
  }
  // From here on the new source owns `za`; the early return above has to discard it by hand.
  return std::make_unique<ZipArchiveSource>(za, std::move(entries), limits);
}

// The digits between "-part-" and ".zip", in any letter case. For "Export-Part-12.zip" `end` is 14
// and `start` moves back to 12, the six characters before it are "-part-", and the result is 12. 0
// stands for a name of another form, for part 0 and for a number too large for the type.
int64_t zip_part_number(std::string_view name) {
  std::string low = lower_ascii(name);
  if (!low.ends_with(".zip")) return 0;
  size_t end = low.size() - 4;
  size_t start = end;
  while (start > 0 && low[start - 1] >= '0' && low[start - 1] <= '9') --start;
  if (start == end || start < 6 || low.substr(start - 6, 6) != "-part-") return 0;
  int64_t v = 0;
  for (size_t i = start; i < end; ++i) {
    int d = low[i] - '0';
    // Tested before multiplying, as signed overflow is undefined: passing means that `v * 10 + d`
    // is at most INT64_MAX.
    if (v > (INT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// The same form as `zip_part_number` accepts, but told apart from its 0: part 0 and a number too
// long to hold are part names here too.
bool is_zip_part_name(std::string_view name) {
  std::string low = lower_ascii(name);
  if (!low.ends_with(".zip")) return false;
  size_t end = low.size() - 4;
  size_t start = end;
  while (start > 0 && low[start - 1] >= '0' && low[start - 1] <= '9') --start;
  if (start == end || start < 6 || low.substr(start - 6, 6) != "-part-") return false;
  return true;  // "[^/]*" before "-part-" always holds within the last segment or at its start
}

namespace {

// Opens one archive and decides whether it is a plain set of files or a wrapper around further
// archives, which it unpacks and opens by calling itself. Paths are added to `temp_files` also
// when the call fails, so that the caller can remove them.
std::expected<std::unique_ptr<FileSource>, std::string> open_zip_source(
    const fs::path& path, const fs::path& temp_dir, std::vector<fs::path>& temp_files, int depth,
    const ZipLimits& limits, NestedBudget& budget) {
  auto opened = open_zip_archive(path, limits);
  if (!opened) return opened;
  std::shared_ptr<FileSource> archive = std::move(*opened);
  std::vector<std::string> names;
  for (std::string& n : archive->file_names()) {
    if (!n.starts_with("__MACOSX/")) names.push_back(std::move(n));
  }
  // An archive holding nothing but archives is taken as a wrapper, and all of them are unpacked
  // whatever their names. Beside other files, "data.zip" stays an ordinary file and only names of
  // the "-part-" form are unpacked. An empty archive is no wrapper.
  bool only_archives = !names.empty();
  for (const std::string& n : names) only_archives = only_archives && lower_ascii(n).ends_with(".zip");
  std::vector<std::string> nested;
  std::vector<std::string> warnings;
  for (const std::string& n : names) {
    if (!is_zip_part_name(n) && !only_archives) continue;
    // `depth` is the same for every name in this loop, so one call fills either `nested` or
    // `warnings`, never both. That is why only the branch without nested archives passes the
    // warnings on.
    if (depth < kZipMaxDepth) {
      nested.push_back(n);
    } else {
      warnings.push_back(fmt::format("{}: archive nested more than {} deep, not unpacked", n,
                                     kZipMaxDepth));
    }
  }
  if (nested.empty()) {
    // The shared archive is the only owner left: hand it over whole.
    struct Holder : FileSource {
      std::shared_ptr<FileSource> inner;
      std::vector<std::string> file_names() const override { return inner->file_names(); }
      std::optional<uint64_t> file_size(std::string_view n) const override {
        return inner->file_size(n);
      }
      std::expected<std::string, std::string> read_file(std::string_view n,
                                                        uint64_t l) const override {
        return inner->read_file(n, l);
      }
      std::optional<int64_t> modified_time(std::string_view n) const override {
        return inner->modified_time(n);
      }
    };
    auto h = std::make_unique<Holder>();
    h->inner = archive;
    h->warnings = std::move(warnings);
    return h;
  }
  std::error_code ec;
  fs::create_directories(temp_dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", utf8_lossy_bytewise(temp_dir.native()), ec.message()));
  // By number, so that part 2 comes before part 10, which text order would reverse. Archives
  // without a part number count as 0 and come first; ties go by `compare_keys`. The order matters
  // beyond looks, as the combined source lets the earliest holder of a name win.
  std::stable_sort(nested.begin(), nested.end(), [](const std::string& a, const std::string& b) {
    int64_t pa = zip_part_number(a);
    int64_t pb = zip_part_number(b);
    if (pa != pb) return pa < pb;
    return compare_keys(a, b) < 0;
  });
  std::vector<std::shared_ptr<FileSource>> sources;
  for (const std::string& n : nested) {
    // The temporary name is made fresh and takes nothing from the entry's name, which may hold
    // folders or clash with another part.
    fs::path part = temp_dir / fmt::format("part-{}.zip", new_uuid_v4());
    // Recorded before the file exists, so a failure at any later step still leaves it on the list
    // to be removed.
    temp_files.push_back(part);
    const uint64_t room = budget.limit > budget.bytes ? budget.limit - budget.bytes : 0;
    // The smaller of the two limits applies. With a budget of 100, 70 already used and 60 allowed
    // per entry, `room` is 30 and an entry of 40 bytes is refused; as 30 is below 60, the message
    // names the budget and not the single part.
    auto bytes = archive->read_file(n, std::min(limits.max_entry_bytes, room));
    if (!bytes) {
      if (bytes.error() == kTooLarge) {
        if (room < limits.max_entry_bytes) {
          return std::unexpected(fmt::format(
              "{}: archives inside the archive unpack to more than {} bytes, the limit for this "
              "archive; nothing imported", n, budget.limit));
        }
        return std::unexpected(fmt::format("{}: part archive too large", n));
      }
      return std::unexpected(bytes.error());
    }
    // Charged before going deeper, so the archives inside this one share what is left.
    budget.bytes += bytes->size();
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", utf8_lossy_bytewise(part.native()), os_error(errno)));
    size_t done = 0;
    while (done < bytes->size()) {
      // A write may take only part of the bytes, so the loop goes on from `done`.
      ssize_t w = ::write(fd, bytes->data() + done, bytes->size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved first, because `close` may overwrite `errno`.
        int err = errno;
        ::close(fd);
        return std::unexpected(fmt::format("{}: {}", utf8_lossy_bytewise(part.native()), os_error(err)));
      }
      done += static_cast<size_t>(w);
    }
    ::close(fd);
    auto inner = open_zip_source(part, temp_dir, temp_files, depth + 1, limits, budget);
    // Each level puts its own entry name in front, so the final message shows the path through the
    // archives to the one that failed.
    if (!inner) return std::unexpected(fmt::format("{}: {}", n, inner.error()));
    sources.push_back(std::move(*inner));
  }
  std::set<std::string, std::less<>> others;
  std::set<std::string, std::less<>> nested_set(nested.begin(), nested.end());
  for (const std::string& n : names) {
    if (!nested_set.contains(n)) others.insert(n);
  }
  // Placed last, so a file found in an unpacked part hides one of the same name lying directly in
  // this archive. When nothing is left over, the outer archive is closed on return, as its parts
  // are already on disk.
  if (!others.empty()) sources.push_back(std::make_shared<FilteredSource>(archive, std::move(others)));
  return std::make_unique<CombinedSource>(std::move(sources));
}

}  // namespace

// On success the temporary files stay and their paths go to the caller with the source, which
// reads from them. On failure they are removed here.
std::expected<ZipImport, std::string> import_zip_archive(const fs::path& path,
                                                         const fs::path& temp_dir,
                                                         const ZipLimits& limits) {
  ZipImport out;
  NestedBudget budget;
  std::error_code ec;
  const uint64_t outer = fs::file_size(path, ec);
  // Growth from the outer size, raised to the floor and then cut to the ceiling. With a growth of
  // 4, a floor of 1000 and a ceiling of 5000, an archive of 100 bytes gets 1000 and one of 2000
  // bytes gets 5000. If the size cannot be read, the growth part is 0 and the floor decides.
  budget.limit = std::min(limits.max_nested_bytes,
                          std::max(limits.min_nested_bytes,
                                   ec ? 0 : outer * limits.nested_growth));
  auto src = open_zip_source(path, temp_dir, out.temp_files, 0, limits, budget);
  if (!src) {
    // The list may hold a path that was never created; unlinking it fails without effect.
    for (const fs::path& p : out.temp_files) ::unlink(p.c_str());
    return std::unexpected(src.error());
  }
  out.source = std::move(*src);
  return out;
}

// Adding a name again replaces its bytes and keeps its first place in the listing. `try_emplace`
// copies the name as its key, which leaves `name` whole for the move into `names_`.
void MemoryFileSet::add(std::string name, std::string bytes) {
  auto [it, fresh] = files_.try_emplace(name, std::string());
  it->second = std::move(bytes);
  if (fresh) names_.push_back(std::move(name));
}

std::optional<uint64_t> MemoryFileSet::file_size(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second.size();
}

std::expected<std::string, std::string> MemoryFileSet::read_file(std::string_view name,
                                                                 uint64_t limit) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::unexpected(std::string(name));
  // A file of exactly `limit` bytes is still read; the whole file is refused beyond that, never
  // cut short.
  if (it->second.size() > limit) return std::unexpected(std::string(kTooLarge));
  return it->second;
}

}  // namespace vell
