#include "engine/io/import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <set>

#include "crdt/ids.hpp"
#include "engine/io/csv.hpp"
#include "engine/io/enex.hpp"
#include "engine/io/database.hpp"
#include "engine/io/html.hpp"
#include "engine/repo/index.hpp"
#include "engine/repo/repo.hpp"
#include "engine/repo/trash.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace fs = std::filesystem;

namespace {

std::string file_extension(const fs::path& path) {
  std::string name = utf8_lossy_bytewise(path.filename().native());
  if (name == "..") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return lower_case_text(name.substr(dot + 1));
}

std::expected<std::string, std::string> read_whole(const fs::path& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(std::string(kTooLarge));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates the pages of one path; on failure deletes what was made of them, so the path leaves
// nothing behind.
void collect_ids(const std::vector<PageSpec>& pages, std::vector<std::string>& out) {
  for (const PageSpec& p : pages) {
    if (p.id) out.push_back(*p.id);
    collect_ids(p.children, out);
  }
}

// Creates the pages of one path; on failure deletes what was made of them, so the path leaves
// nothing behind. An id already taken refuses the whole path before anything is made.
std::expected<std::vector<std::string>, std::string> create_whole(Repo& repo,
                                                                  const ParentRef& parent,
                                                                  const std::vector<PageSpec>& pages) {
  std::vector<std::string> ids;
  collect_ids(pages, ids);
  repo_ensure_page_index(repo);
  for (const std::string& id : ids) {
    if (repo.page_index.by_id.contains(id)) return std::unexpected(fmt::format("ya existe {}", id));
  }
  auto made = repo_create_pages(repo, parent, pages);
  if (made) return made;
  for (const PageSpec& p : pages) {
    if (p.id) (void)repo_delete_forever(repo, *p.id);
  }
  return std::unexpected(made.error());
}

TableImportOptions table_options(const ImportOptions& options) {
  TableImportOptions table = options.table;
  if (!table.new_page_id && options.tree.new_id) table.new_page_id = options.tree.new_id;
  if (!table.zone) table.zone = options.tree.zone;
  return table;
}

// The tree's pages, then its tables as databases, in one batch: a failure of either leaves
// nothing of the path.
void add_tree(Repo& repo, const ParentRef& parent, ImportTree tree, const std::string& shown,
              const ImportOptions& options, ImportReport& report) {
  auto batch = ImportBatch::begin(repo);
  if (!batch) {
    report.skipped.push_back(fmt::format("{}: {}", shown, batch.error()));
    return;
  }
  std::vector<std::string> ids;
  collect_ids(tree.pages, ids);
  for (const std::string& id : ids) batch->touch(id);
  auto made = create_whole(repo, parent, tree.pages);
  if (!made) {
    report.skipped.push_back(fmt::format("{}: {}", shown, batch->fail(std::move(made.error()))));
    return;
  }
  TableImportOptions table = table_options(options);
  table.strip = tree.id_export;
  auto tables = import_page_tree_tables_in(repo, *batch, tree.pages, tree.tables, table);
  if (!tables) {
    report.skipped.push_back(fmt::format("{}: {}", shown, batch->fail(std::move(tables.error()))));
    return;
  }
  if (auto done = batch->commit(); !done) {
    report.skipped.push_back(fmt::format("{}: {}", shown, done.error()));
    return;
  }
  for (std::string& id : *made) report.pages.push_back(std::move(id));
  report.databases += *tables;
  report.attachments += tree.attachment_count;
  for (std::string& w : tree.warnings) report.warnings.push_back(std::move(w));
}

void collect_attachment_names(const std::vector<PageSpec>& pages, std::set<std::string>& out) {
  for (const PageSpec& p : pages) {
    for (const PageSpecAttachment& a : p.attachments) out.insert(a.name);
    collect_attachment_names(p.children, out);
  }
}

// The notebook of an ENEX file, read through a buffer of the reader's size. Each note is
// stored under the notebook as its end tag is read, so that the import holds one note at a
// time rather than every page's blocks and bytes of the file; the whole file is one batch, and
// a failure anywhere in it leaves nothing.
void add_enex_file(Repo& repo, const ParentRef& parent, const fs::path& path,
                   const std::string& shown, const TreeImportContext& tree, ImportReport& report) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report.skipped.push_back(fmt::format("{}: {}", shown, std::strerror(errno)));
    return;
  }
  EnexByteReader read = [fd](char* buffer, size_t capacity) -> std::expected<size_t, std::string> {
    for (;;) {
      ssize_t n = ::read(fd, buffer, capacity);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
  };
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } closer{fd};

  auto batch = ImportBatch::begin(repo);
  if (!batch) {
    report.skipped.push_back(fmt::format("{}: {}", shown, batch.error()));
    return;
  }
  EnexImportContext ctx;
  ctx.new_id = tree.new_id ? tree.new_id : [] { return new_uuid_v4(); };
  ctx.size_limit = tree.size_limit;
  PageSpec notebook = enex_notebook_page(file_stem_text(path), ctx.new_id());
  batch->touch(*notebook.id);
  auto made = create_whole(repo, parent, {notebook});
  if (!made) {
    report.skipped.push_back(fmt::format("{}: {}", shown, batch->fail(std::move(made.error()))));
    return;
  }
  const ParentRef inside{ParentKind::Page, *notebook.id};
  std::optional<std::string> failed;
  auto done = enex_read_notes(read, tree.size_limit, [&](EnexNote note) {
    if (failed) return;
    enex_note_to_page(std::move(note), ctx);
    PageSpec page = std::move(ctx.pages.back());
    ctx.pages.clear();
    batch->touch(*page.id);
    auto stored = create_whole(repo, inside, {page});
    if (!stored) failed = std::move(stored.error());
  });
  if (!done) failed = std::move(done.error());
  if (failed) {
    report.skipped.push_back(fmt::format("{}: {}", shown, batch->fail(std::move(*failed))));
    return;
  }
  if (auto committed = batch->commit(); !committed) {
    report.skipped.push_back(fmt::format("{}: {}", shown, committed.error()));
    return;
  }
  report.pages.push_back(*notebook.id);
  report.attachments += ctx.attachment_count;
  for (std::string& w : ctx.warnings) report.warnings.push_back(std::move(w));
}

struct LooseFile {
  std::string name;
  std::string bytes;
  std::string shown;
  bool markdown = false;
};

}  // namespace

JsonValue import_report_json(const ImportReport& report) {
  auto texts = [](const std::vector<std::string>& list) {
    JsonArray a;
    for (const std::string& s : list) a.push_back(JsonValue(s));
    return JsonValue(std::move(a));
  };
  JsonObject o;
  json_map_insert(o, "pages", texts(report.pages));
  json_map_insert(o, "databases", JsonValue(static_cast<int64_t>(report.databases)));
  json_map_insert(o, "attachments", JsonValue(static_cast<int64_t>(report.attachments)));
  json_map_insert(o, "skipped", texts(report.skipped));
  json_map_insert(o, "warnings", texts(report.warnings));
  return JsonValue(std::move(o));
}

std::string file_stem_text(const fs::path& path) {
  std::string name = utf8_lossy_bytewise(path.filename().native());
  if (name == "..") return name;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

ImportReport import_files_run(Repo& repo, const ParentRef& parent,
                              const std::vector<std::string>& paths, const ImportOptions& options) {
  ImportReport report;
  std::vector<LooseFile> loose;
  const uint64_t limit = options.tree.size_limit;
  for (const std::string& raw : paths) {
    const fs::path path(raw);
    const std::string shown = utf8_lossy_bytewise(raw);
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !(fs::is_directory(st) || fs::is_regular_file(st))) {
      report.skipped.push_back(shown);
      continue;
    }
    if (fs::is_directory(st)) {
      auto source = open_directory_source(path);
      add_tree(repo, parent, build_page_tree_from_files(*source, options.tree), shown, options,
               report);
      continue;
    }
    const std::string ext = file_extension(path);
    if (ext == "html" || ext == "htm") {
      auto bytes = read_whole(path, limit);
      if (!bytes) {
        report.skipped.push_back(fmt::format("{}: {}", shown, bytes.error()));
        continue;
      }
      PageSpec spec;
      spec.id = options.tree.new_id ? options.tree.new_id() : new_uuid_v4();
      spec.title = file_stem_text(path);
      spec.blocks = html_to_blocks(decode_text_bytes(*bytes));
      auto made = create_whole(repo, parent, {spec});
      if (!made) {
        report.skipped.push_back(fmt::format("{}: {}", shown, made.error()));
        continue;
      }
      for (std::string& id : *made) report.pages.push_back(std::move(id));
    } else if (ext == "csv") {
      auto bytes = read_whole(path, limit);
      if (!bytes) {
        report.skipped.push_back(fmt::format("{}: {}", shown, bytes.error()));
        continue;
      }
      std::string title = file_stem_text(path);
      if (is_blank_text(title)) title = utf8_lossy_bytewise(path.filename().native());
      if (decodes_as_windows1252(*bytes)) {
        report.warnings.push_back(fmt::format("{}: not valid UTF-8, read as Windows-1252", shown));
      }
      auto made = import_csv_file(repo, parent, title, *bytes, table_options(options));
      if (!made) {
        report.skipped.push_back(fmt::format("{}: {}", shown, made.error()));
        continue;
      }
      report.pages.push_back(std::move(*made));
      ++report.databases;
    } else if (ext == "enex") {
      add_enex_file(repo, parent, path, shown, options.tree, report);
    } else if (ext == "zip") {
      fs::path temp = repo.tmp_dir / ("import-" + new_uuid_v4());
      {
        auto zipped = import_zip_archive(path, temp, options.zip);
        if (!zipped) {
          report.skipped.push_back(fmt::format("{}: {}", shown, zipped.error()));
        } else {
          add_tree(repo, parent, build_page_tree_from_files(*zipped->source, options.tree), shown,
                   options, report);
        }
      }
      std::error_code ignored;
      fs::remove_all(temp, ignored);
    } else {
      auto bytes = read_whole(path, limit);
      if (!bytes) {
        report.skipped.push_back(fmt::format("{}: {}", shown, bytes.error()));
        continue;
      }
      LooseFile f;
      f.name = utf8_lossy_bytewise(path.filename().native());
      f.bytes = std::move(*bytes);
      f.shown = shown;
      f.markdown = ext == "md" || ext == "markdown" || ext == "txt";
      loose.push_back(std::move(f));
    }
  }
  if (loose.empty()) return report;
  bool any_text = false;
  for (const LooseFile& f : loose) {
    size_t dot = f.name.rfind('.');
    std::string after = dot == std::string::npos ? std::string() : lower_case_text(f.name.substr(dot + 1));
    any_text = any_text || after == "md" || after == "markdown" || after == "txt";
  }
  if (!any_text) {
    for (const LooseFile& f : loose) report.skipped.push_back(f.shown);
    return report;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const LooseFile& f : loose) files.emplace_back(f.name, f.bytes);
  ImportTree tree = import_file_set_tree(std::move(files), options.tree);
  std::set<std::string> used;
  collect_attachment_names(tree.pages, used);
  auto made = create_whole(repo, parent, tree.pages);
  if (!made) {
    // The loose files are one tree: none of them was imported.
    for (const LooseFile& f : loose) report.skipped.push_back(fmt::format("{}: {}", f.shown, made.error()));
    return report;
  }
  for (std::string& id : *made) report.pages.push_back(std::move(id));
  report.attachments += tree.attachment_count;
  for (std::string& w : tree.warnings) report.warnings.push_back(std::move(w));
  for (const LooseFile& f : loose) {
    if (!f.markdown && !used.contains(f.name)) report.skipped.push_back(f.shown);
  }
  return report;
}

}  // namespace vell
