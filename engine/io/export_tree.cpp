#include "engine/io/export_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/unistr.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>
#include <fmt/format.h>

#include "engine/io/common.hpp"
#include "engine/io/from_blocks.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/repo.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string trim_end_ws(std::string_view s) {
  std::string_view t = trim_md_white_space(s);
  // Only the end: keep what was before the trimmed part's start.
  size_t start = t.empty() ? s.size() : static_cast<size_t>(t.data() - s.data());
  return std::string(s.substr(0, start + t.size()));
}

bool is_reserved_device(std::string_view upper_stem) {
  static constexpr std::string_view kNames[] = {"CON",  "PRN",  "AUX",  "NUL",
                                                "COM1", "COM2", "LPT1", "LPT2"};
  for (std::string_view n : kNames) {
    if (n == upper_stem) return true;
  }
  return false;
}

std::string path_text(const fs::path& p) { return utf8_lossy_bytewise(p.native()); }

// Formats that carry their own compression: deflating them again gains nothing.
bool is_packed_format(std::string_view name) {
  static constexpr std::string_view kPacked[] = {
      "png", "jpg", "jpeg", "gif",  "webp", "heic", "heif", "avif", "zip",  "gz",   "tgz", "bz2",
      "xz",  "7z",  "rar",  "zst",  "mp3",  "m4a",  "aac",  "ogg",  "opus", "flac", "mp4", "m4v",
      "mov", "mkv", "webm", "docx", "xlsx", "pptx", "odt",  "ods",  "odp",  "epub"};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = lower_ascii(name.substr(dot + 1));
  for (std::string_view p : kPacked) {
    if (p == ext) return true;
  }
  return false;
}

// Reads up to `n` bytes from the start of the file at `path`; fewer when it is shorter, none
// when it cannot be opened.
std::string file_head(const fs::path& path, size_t n) {
  std::string head;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return head;
  head.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, head.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// Packed formats are stored as they are, as archive tools do, and so is anything whose first
// 16 KiB deflate, at the fastest level, to nearly their size. Deflating such bytes took most of
// a large export's time for nothing.
bool worth_deflating(const PageSpecAttachment& a, DeflateProbe& probe) {
  if (is_packed_format(a.name)) return false;
  if (a.data.empty() && a.file) return probe.worth(file_head(*a.file, kDeflateProbeHead));
  return probe.worth(std::string_view(reinterpret_cast<const char*>(a.data.data()),
                                      std::min(a.data.size(), kDeflateProbeHead)));
}

// The deflate choice of every attachment, in order, worked out ahead of the writing on a few
// threads: each choice deflates 16 KiB, which one thread did between the archive's writes.
std::vector<char> deflate_choices(std::span<const PageSpecAttachment* const> atts) {
  std::vector<char> out(atts.size(), 0);
  const size_t threads =
      std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), atts.size() / 16 + 1});
  std::atomic<size_t> next{0};
  auto work = [&] {
    DeflateProbe probe;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < atts.size();) {
      out[i] = worth_deflating(*atts[i], probe) ? 1 : 0;
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return out;
}

// ---- Large-piece sources for the archive library ------------------------------------------

constexpr size_t kIoPiece = 1 << 20;

// Pieces of memory handed from one source to the next: the library reads its sources one after
// another, so one piece is usually all there is.
struct IoPieces {
  std::vector<std::unique_ptr<char[]>> free;
  std::unique_ptr<char[]> take() {
    if (free.empty()) return std::make_unique_for_overwrite<char[]>(kIoPiece);
    std::unique_ptr<char[]> p = std::move(free.back());
    free.pop_back();
    return p;
  }
  void give(std::unique_ptr<char[]> p) {
    if (p) free.push_back(std::move(p));
  }
};

// An attachment file read a large piece at a time, answering the library as its own file
// source does (size and modification time; the entry's time and attributes are set apart).
struct FileReadSource {
  std::string path;
  IoPieces* pieces = nullptr;
  zip_error_t error{};
  int fd = -1;
  std::unique_ptr<char[]> buf;
  size_t have = 0, at = 0;

  zip_int64_t fail(int ze, int se) {
    zip_error_set(&error, ze, se);
    return -1;
  }

  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileReadSource*>(self);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) return s->fail(ZIP_ER_OPEN, errno);
        s->buf = s->pieces->take();
        s->have = s->at = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        auto* to = static_cast<char*>(data);
        zip_uint64_t done = 0;
        while (done < len) {
          if (s->at == s->have) {
            ssize_t r = ::read(s->fd, s->buf.get(), kIoPiece);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return s->fail(ZIP_ER_READ, errno);
            if (r == 0) break;
            s->have = static_cast<size_t>(r);
            s->at = 0;
          }
          const size_t n = std::min<size_t>(s->have - s->at, len - done);
          std::memcpy(to + done, s->buf.get() + s->at, n);
          s->at += n;
          done += n;
        }
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE:
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        s->pieces->give(std::move(s->buf));
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (st == nullptr) return -1;
        struct stat sb {};
        if (::stat(s->path.c_str(), &sb) != 0) return s->fail(ZIP_ER_READ, errno);
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(sb.st_size);
        st->mtime = sb.st_mtime;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
      case ZIP_SOURCE_FREE:
        if (s->fd >= 0) ::close(s->fd);
        s->pieces->give(std::move(s->buf));
        zip_error_fini(&s->error);
        delete s;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        return s->fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

zip_source_t* file_read_source(zip_t* za, const fs::path& path, IoPieces& pieces) {
  auto* s = new FileReadSource;
  s->path = path.string();
  s->pieces = &pieces;
  zip_error_init(&s->error);
  zip_source_t* src = zip_source_function(za, &FileReadSource::call, s);
  if (src == nullptr) {
    zip_error_fini(&s->error);
    delete s;
  }
  return src;
}

// The archive written into an already made (empty) file through a large buffer: the library's
// writes of 8 KiB and its seeks back to finish each entry's header land in the buffer, which
// goes to the file whole.
struct ArchiveWriteTarget {
  std::string path;
  zip_error_t error{};
  int fd = -1;
  std::unique_ptr<char[]> buf;
  size_t used = 0;     // buffered bytes, which belong at `buf_at`
  uint64_t buf_at = 0;  // the file offset of the buffer's first byte
  uint64_t size = 0;    // the file's size as written so far, the buffer included

  zip_int64_t fail(int ze, int se) {
    zip_error_set(&error, ze, se);
    return -1;
  }

  bool drain() {
    size_t done = 0;
    while (done < used) {
      ssize_t n = ::pwrite(fd, buf.get() + done, used - done,
                           static_cast<off_t>(buf_at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    buf_at += used;
    used = 0;
    return true;
  }

  uint64_t pos() const { return buf_at + used; }

  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<ArchiveWriteTarget*>(self);
    switch (cmd) {
      case ZIP_SOURCE_STAT: {
        // The file is new and empty: nothing to read from it.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_READ:
        return 0;
      case ZIP_SOURCE_SEEK:
        return 0;
      case ZIP_SOURCE_TELL:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        s->fd = ::open(s->path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        if (s->fd < 0) return s->fail(ZIP_ER_OPEN, errno);
        s->buf = std::make_unique_for_overwrite<char[]>(kIoPiece);
        s->used = 0;
        s->buf_at = s->size = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        const auto* from = static_cast<const char*>(data);
        zip_uint64_t done = 0;
        while (done < len) {
          if (s->used == kIoPiece && !s->drain()) return s->fail(ZIP_ER_WRITE, errno);
          const size_t n = std::min<size_t>(kIoPiece - s->used, len - done);
          std::memcpy(s->buf.get() + s->used, from + done, n);
          s->used += n;
          done += n;
        }
        s->size = std::max(s->size, s->pos());
        return static_cast<zip_int64_t>(len);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
        if (args == nullptr) return -1;
        int64_t base = 0;
        if (args->whence == SEEK_CUR) base = static_cast<int64_t>(s->pos());
        if (args->whence == SEEK_END) base = static_cast<int64_t>(s->size);
        const int64_t to = base + args->offset;
        if (to < 0) return s->fail(ZIP_ER_INVAL, 0);
        if (static_cast<uint64_t>(to) != s->pos()) {
          if (!s->drain()) return s->fail(ZIP_ER_WRITE, errno);
          s->buf_at = static_cast<uint64_t>(to);
        }
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(s->pos());
      case ZIP_SOURCE_COMMIT_WRITE: {
        const bool ok = s->drain();
        const int saved = errno;
        const bool closed = ::close(s->fd) == 0;
        s->fd = -1;
        s->buf.reset();
        if (!ok || !closed) return s->fail(ZIP_ER_WRITE, ok ? errno : saved);
        return 0;
      }
      case ZIP_SOURCE_ROLLBACK_WRITE:
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        s->buf.reset();
        return 0;
      case ZIP_SOURCE_REMOVE:
        // An archive left without entries: the caller removes its file.
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
      case ZIP_SOURCE_FREE:
        if (s->fd >= 0) ::close(s->fd);
        zip_error_fini(&s->error);
        delete s;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
            ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS,
            -1);
      default:
        return s->fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }
};

// A new archive whose bytes go to the (existing, empty) file at `path` through the target
// above; null when the library refuses it.
zip_t* open_buffered_archive(const std::string& path) {
  auto* t = new ArchiveWriteTarget;
  t->path = path;
  zip_error_init(&t->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&ArchiveWriteTarget::call, t, &err);
  if (src == nullptr) {
    zip_error_fini(&t->error);
    delete t;
    zip_error_fini(&err);
    return nullptr;
  }
  zip_t* za = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) zip_source_free(src);
  zip_error_fini(&err);
  return za;
}

}  // namespace

struct DeflateProbe::State {
  z_stream z{};
  bool ready = false;
  std::vector<Bytef> out;
};

DeflateProbe::DeflateProbe() : state_(std::make_unique<State>()) {
  state_->ready = deflateInit(&state_->z, 1) == Z_OK;
  state_->out.resize(compressBound(static_cast<uLong>(kDeflateProbeHead)));
}

DeflateProbe::~DeflateProbe() {
  if (state_->ready) deflateEnd(&state_->z);
}

bool DeflateProbe::worth(std::string_view head) {
  head = head.substr(0, kDeflateProbeHead);
  if (head.size() < 1024) return true;
  // A reset compressor gives the bytes a fresh one would, without making its tables again.
  State& st = *state_;
  if (!st.ready || deflateReset(&st.z) != Z_OK) return true;
  st.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  st.z.avail_in = static_cast<uInt>(head.size());
  st.z.next_out = st.out.data();
  st.z.avail_out = static_cast<uInt>(st.out.size());
  if (deflate(&st.z, Z_FINISH) != Z_STREAM_END) return true;
  return st.z.total_out * 100 < head.size() * 97;
}

std::string sanitize_file_name(std::string_view text, std::string_view default_name) {
  std::string name;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|') {
      name.push_back('_');
    } else {
      name.push_back(static_cast<char>(c));
    }
  }
  name = utf8_lossy_bytewise(name);
  name = std::string(trim_md_white_space(name));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) name = std::string(default_name);
  icu::UnicodeString upper = to_icu(name);
  upper.toUpper();
  std::string up = from_icu(upper);
  if (is_reserved_device(up.substr(0, up.find('.')))) name = "_" + name;
  icu::UnicodeString u = to_icu(name);
  if (u.length() > 80) {
    icu::UnicodeString cut(u, 0, 80);
    if (U16_IS_LEAD(cut.charAt(79))) cut.setCharAt(79, 0xFFFD);
    name = trim_end_ws(from_icu(cut));
  }
  return name;
}

std::string fold_file_name(std::string_view name) {
  icu::UnicodeString u = to_icu(name);
  u.foldCase();
  return from_icu(u);
}

std::string dedupe_file_name(std::string_view name, NameSet& taken) {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string candidate(name);
  for (int64_t n = 2; !taken.insert(fold_file_name(candidate)).second; ++n) {
    candidate = fmt::format("{} ({}){}", stem, n, ext);
  }
  return candidate;
}

std::vector<std::string> encode_path_segments(std::span<const std::string> segments) {
  std::vector<std::string> out;
  for (const std::string& s : segments) {
    std::string e = percent_encode_form(s);
    std::string r;
    for (char c : e) {
      if (c == '+') {
        r += "%20";
      } else {
        r.push_back(c);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

std::vector<std::string> split_slash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('/', start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

std::string export_relative_link(std::optional<std::string_view> folder, std::string_view target) {
  std::vector<std::string> from;
  if (folder && !folder->empty()) from = split_slash(*folder);
  std::vector<std::string> to = split_slash(target);
  size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
  std::vector<std::string> parts;
  for (size_t i = common; i < from.size(); ++i) parts.push_back("..");
  std::vector<std::string> rest(to.begin() + static_cast<ptrdiff_t>(common), to.end());
  for (std::string& s : encode_path_segments(rest)) parts.push_back(std::move(s));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

std::unordered_map<std::string, std::string> page_titles_from_index(const PageIndex& index) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [id, meta] : index.by_id) out.emplace(id, meta.title);
  return out;
}

std::string front_matter_text(const PageSpec& page) {
  std::string out = "---\ntitle: " + front_matter_quote(page.title) + "\n";
  if (page.icon && page.icon->kind == IconValue::Kind::Emoji) {
    out += "icon: " + front_matter_quote(page.icon->text) + "\n";
  }
  if (!page.tags.empty()) {
    out += "tags: [";
    for (size_t i = 0; i < page.tags.size(); ++i) {
      if (i) out += ", ";
      out += front_matter_quote(page.tags[i]);
    }
    out += "]\n";
  }
  if (page.created) out += "created: " + format_epoch_ms_iso_utc(*page.created) + "\n";
  if (page.source_url) out += "source: " + front_matter_quote(*page.source_url) + "\n";
  if (page.reminder) out += "reminder: " + format_epoch_ms_iso_utc(*page.reminder) + "\n";
  if (page.reminder_done) out += "reminder_done: true\n";
  out += "vellnote: 2\n---\n\n";
  return out;
}

namespace {

std::string file_content(const PageSpec& page, const MarkdownLinkResolver& resolver) {
  MarkdownWriteContext ctx;
  ctx.links = &resolver;
  ctx.file_mode = true;
  std::string body = render_blocks_markdown(ctx, page.blocks, "", false);
  std::string out = front_matter_text(page);
  if (!body.empty()) {
    out += body;
    out.push_back('\n');
  }
  return out;
}

std::optional<std::string> attachment_name_of(const PageSpec& page, std::string_view id) {
  for (const PageSpecAttachment& a : page.attachments) {
    if (a.id == id) return a.name;
  }
  return std::nullopt;
}

class TreeExportResolver : public MarkdownLinkResolver {
 public:
  TreeExportResolver(std::string folder, const ExportEntry& entry,
                     const std::unordered_map<std::string, size_t>& index,
                     const std::vector<ExportEntry>& entries, const PageTitleLookup& titles)
      : folder_(std::move(folder)), entry_(entry), index_(index), entries_(entries),
        titles_(titles) {}

  std::optional<std::string> page_title(std::string_view id) const override {
    auto it = index_.find(std::string(id));
    if (it != index_.end()) return entries_[it->second].node->title;
    return titles_ ? titles_(id) : std::nullopt;
  }
  std::optional<std::string> user_name(std::string_view) const override { return std::nullopt; }
  std::string page_target(std::string_view id) const override {
    auto it = index_.find(std::string(id));
    if (it == index_.end()) return "page:" + std::string(id);
    return export_relative_link(folder_, entries_[it->second].path);
  }
  std::string attachment_target(std::string_view id) const override {
    auto it = entry_.attachments.find(id);
    if (it == entry_.attachments.end()) return "att:" + std::string(id);
    return export_relative_link(folder_, it->second);
  }
  std::optional<std::string> attachment_name(std::string_view id) const override {
    return attachment_name_of(*entry_.node, id);
  }

 private:
  std::string folder_;
  const ExportEntry& entry_;
  const std::unordered_map<std::string, size_t>& index_;
  const std::vector<ExportEntry>& entries_;
  const PageTitleLookup& titles_;
};

}  // namespace

std::string page_markdown_text(const PageSpec& page, const PageTitleLookup& titles) {
  PageLinkResolver resolver(page, titles);
  return file_content(page, resolver);
}

void plan_export_entries(std::span<const PageSpec> nodes, std::string_view folder,
                         std::vector<ExportEntry>& entries,
                         std::unordered_map<std::string, size_t>& index, FolderNames& names) {
  struct Work {
    const PageSpec* node;
    std::string folder;
  };
  // Depth first without recursion: a page, its descendants, then its next sibling.
  std::vector<Work> todo;
  for (size_t i = nodes.size(); i-- > 0;) todo.push_back({&nodes[i], std::string(folder)});
  while (!todo.empty()) {
    Work w = std::move(todo.back());
    todo.pop_back();
    NameSet& taken = names[w.folder];
    std::string title = is_blank_text(w.node->title) ? std::string("Untitled") : w.node->title;
    std::string base = sanitize_file_name(title, "Untitled");
    std::string candidate = base;
    // A page takes both its name (its folder) and its name with ".md" (its file): an
    // attachment "Notes.md" beside a subpage "Notes" would otherwise give two entries of one
    // name, which the archive refuses.
    for (int64_t n = 2; taken.contains(fold_file_name(candidate)) ||
                        taken.contains(fold_file_name(candidate + ".md"));
         ++n) {
      candidate = fmt::format("{} ({})", base, n);
    }
    taken.insert(fold_file_name(candidate));
    taken.insert(fold_file_name(candidate + ".md"));
    std::string own = w.folder.empty() ? candidate : w.folder + "/" + candidate;
    ExportEntry entry;
    entry.path = own + ".md";
    entry.node = w.node;
    if (!w.node->attachments.empty()) {
      NameSet& inside = names[own];
      for (const PageSpecAttachment& a : w.node->attachments) {
        std::string name = dedupe_file_name(sanitize_file_name(a.name, "file"), inside);
        entry.attachments[a.id] = own + "/" + name;
      }
    }
    if (w.node->id) index[*w.node->id] = entries.size();
    entries.push_back(std::move(entry));
    for (size_t i = w.node->children.size(); i-- > 0;) {
      todo.push_back({&w.node->children[i], own});
    }
  }
}

std::expected<void, std::string> write_file_replacing(const fs::path& dest, std::string_view bytes) {
  const std::string where = path_text(dest);
  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + dest.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(where);
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && ::fchmod(fd, 0644) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmpl.c_str(), dest.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return std::unexpected(where);
  }
  return {};
}

std::expected<void, std::string> export_single_page(Repo& repo, std::string_view page_id,
                                                    const fs::path& dest) {
  std::optional<PageSpec> page = repo_page_tree(repo, page_id, false);
  if (!page) return std::unexpected(fmt::format("página {}", page_id));
  repo_ensure_page_index(repo);
  PageTitleLookup titles = page_title_map_lookup(page_titles_from_index(repo.page_index));
  std::string stem = dest.has_filename() ? utf8_lossy_bytewise(dest.stem().native()) : "Untitled";
  fs::path parent = dest.parent_path();
  if (parent.empty()) parent = ".";
  std::unordered_map<std::string, std::string> links;
  if (!page->attachments.empty()) {
    fs::path folder = parent / dest.stem();
    if (!dest.has_filename()) folder = parent / "Untitled";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) {
      return std::unexpected(path_text(folder) + ": symbolic link");
    }
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(path_text(folder) + ": " + ec.message());
    NameSet taken;
    for (const PageSpecAttachment& a : page->attachments) {
      std::string name = dedupe_file_name(sanitize_file_name(a.name, "file"), taken);
      std::string_view bytes(reinterpret_cast<const char*>(a.data.data()), a.data.size());
      if (auto w = write_file_replacing(folder / name, bytes); !w) return w;
      links[a.id] = export_relative_link(std::nullopt, stem + "/" + name);
    }
  }
  PageLinkResolver resolver(*page, titles, std::move(links));
  return write_file_replacing(dest, file_content(*page, resolver));
}

std::expected<TreeExportCounts, std::string> write_pages_archive(std::span<const PageSpec> trees,
                                                                 const PageTitleLookup& titles,
                                                                 const fs::path& dest, ArchiveIo io) {
  const std::string where = path_text(dest);
  std::vector<ExportEntry> entries;
  std::unordered_map<std::string, size_t> index;
  FolderNames names;
  plan_export_entries(trees, "", entries, index, names);

  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + dest.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(where);
  ::close(fd);
  int zerr = 0;
  if (entries.empty()) {
    // libzip removes an archive without entries: an empty archive is its end record alone.
    static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
    ::unlink(tmpl.c_str());
    if (auto w = write_file_replacing(dest, std::string_view(kEmptyZip, sizeof kEmptyZip)); !w) {
      return std::unexpected(w.error());
    }
    return TreeExportCounts{};
  }
  zip_t* za = io == ArchiveIo::Buffered ? open_buffered_archive(tmpl)
                                         : zip_open(tmpl.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    ::unlink(tmpl.c_str());
    return std::unexpected(where);
  }
  auto fail = [&](std::string message) -> std::unexpected<std::string> {
    zip_discard(za);
    ::unlink(tmpl.c_str());
    return std::unexpected(std::move(message));
  };
  std::deque<std::string> contents;  // libzip reads the buffers when the archive is closed
  auto add_source = [&](const std::string& name, zip_source_t* src, bool deflate = true) -> bool {
    if (src == nullptr) return false;
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return false;
    }
    auto i = static_cast<zip_uint64_t>(idx);
    const bool compressed = deflate ? zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) == 0
                                    : zip_set_file_compression(za, i, ZIP_CM_STORE, 0) == 0;
    return compressed && zip_file_set_dostime(za, i, 0, (1 << 5) | 1, 0) == 0 &&
           zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) == 0;
  };
  auto add = [&](const std::string& name, const void* data, size_t size,
                 bool deflate = true) -> bool {
    return add_source(name, zip_source_buffer(za, data, size, 0), deflate);
  };
  // The attachments in the archive's order, and whether each is deflated.
  std::vector<const PageSpecAttachment*> atts;
  for (const ExportEntry& entry : entries) {
    for (const PageSpecAttachment& a : entry.node->attachments) {
      if (entry.attachments.contains(a.id)) atts.push_back(&a);
    }
  }
  const std::vector<char> deflate = deflate_choices(atts);
  IoPieces pieces;  // outlives the archive, whose sources hand pieces back when freed
  size_t next_att = 0;
  TreeExportCounts counts;
  for (const ExportEntry& entry : entries) {
    size_t slash = entry.path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : entry.path.substr(0, slash);
    TreeExportResolver resolver(folder, entry, index, entries, titles);
    contents.push_back(file_content(*entry.node, resolver));
    if (!add(entry.path, contents.back().data(), contents.back().size())) {
      return fail(zip_strerror(za));
    }
    ++counts.pages;
    for (const PageSpecAttachment& a : entry.node->attachments) {
      auto it = entry.attachments.find(a.id);
      if (it == entry.attachments.end()) continue;
      // Bytes left in their file are read from it while the archive is written, one at a time.
      const bool deflated = deflate[next_att++] != 0;
      bool added = false;
      if (a.data.empty() && a.file) {
        zip_source_t* src = io == ArchiveIo::Buffered
                                ? file_read_source(za, *a.file, pieces)
                                : zip_source_file(za, a.file->c_str(), 0, -1);
        added = add_source(it->second, src, deflated);
      } else {
        added = add(it->second, a.data.data(), a.data.size(), deflated);
      }
      if (!added) return fail(zip_strerror(za));
      ++counts.attachments;
    }
  }
  if (zip_close(za) != 0) return fail(zip_strerror(za));
  if (::rename(tmpl.c_str(), dest.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected(where);
  }
  return counts;
}

std::expected<TreeExportCounts, std::string> export_pages_tree(Repo& repo,
                                                               std::span<const std::string> page_ids,
                                                               bool with_children,
                                                               const fs::path& dest) {
  std::vector<PageSpec> trees;
  for (const std::string& id : page_ids) {
    std::optional<PageSpec> tree =
        repo_page_tree(repo, id, with_children, AttachmentBytes::FileOnly);
    if (!tree) return std::unexpected(fmt::format("página {}", id));
    trees.push_back(std::move(*tree));
  }
  repo_ensure_page_index(repo);
  PageTitleLookup titles = page_title_map_lookup(page_titles_from_index(repo.page_index));
  return write_pages_archive(trees, titles, dest);
}

}  // namespace vell
