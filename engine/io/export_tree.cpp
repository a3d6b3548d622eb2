#include "engine/io/export_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/unistr.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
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

// Whether an attachment is worth deflating: packed formats are stored as they are, as archive
// tools do, and so is anything whose first 16 KiB deflate, at the fastest level, to nearly
// their size. Deflating such bytes took most of a large export's time for nothing.
bool worth_deflating(const PageSpecAttachment& a) {
  if (is_packed_format(a.name)) return false;
  constexpr size_t kHead = 16 * 1024;
  std::string head;
  if (a.data.empty() && a.file) {
    std::ifstream in(*a.file, std::ios::binary);
    head.resize(kHead);
    in.read(head.data(), static_cast<std::streamsize>(kHead));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  } else {
    head.assign(reinterpret_cast<const char*>(a.data.data()), std::min(a.data.size(), kHead));
  }
  if (head.size() < 1024) return true;
  uLongf packed = compressBound(static_cast<uLong>(head.size()));
  std::string out(packed, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &packed,
                reinterpret_cast<const Bytef*>(head.data()), static_cast<uLong>(head.size()),
                1) != Z_OK) {
    return true;
  }
  return packed * 100 < head.size() * 97;
}

}  // namespace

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
                                                                 const fs::path& dest) {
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
  zip_t* za = zip_open(tmpl.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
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
      const bool deflate = worth_deflating(a);
      const bool added =
          a.data.empty() && a.file
              ? add_source(it->second, zip_source_file(za, a.file->c_str(), 0, -1), deflate)
              : add(it->second, a.data.data(), a.data.size(), deflate);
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
