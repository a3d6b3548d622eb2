#include "engine/io/page_tree.hpp"

#include <re2/re2.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "crdt/ids.hpp"
#include "crdt/rich_text.hpp"
#include "engine/db/order.hpp"
#include "engine/io/bridge.hpp"
#include "engine/io/common.hpp"
#include "engine/io/csv.hpp"
#include "engine/io/html.hpp"
#include "engine/io/id_export.hpp"
#include "engine/io/inline.hpp"
#include "engine/io/to_blocks.hpp"
#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

std::string folder_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension_of(std::string_view name) {
  std::string base = name_of(name);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : lower_ascii(base.substr(dot + 1));
}

bool is_attachment_folder(std::string_view part) {
  static constexpr std::string_view kNames[] = {"img",        "media",       "files",
                                                "assets",     "images",      "resources",
                                                "_resources", "attachments", "_attachments"};
  std::string low = lower_ascii(part);
  for (std::string_view n : kNames) {
    if (n == low) return true;
  }
  return false;
}

// Appends the code spans of a stretch of prose (one paragraph, `from` to `to`): a run of
// backticks up to the next run of the same length. Runs are listed first, and each length's
// runs kept in order, so a text of many unmatched runs stays linear.
void add_code_spans(std::string_view text, size_t from, size_t to,
                    std::vector<std::pair<size_t, size_t>>& out) {
  std::vector<std::pair<size_t, size_t>> runs;  // start, length
  for (size_t i = from; i < to; ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != '`') continue;
    size_t j = i;
    while (j < to && text[j] == '`') ++j;
    runs.emplace_back(i, j - i);
    i = j - 1;
  }
  std::unordered_map<size_t, std::vector<size_t>> by_length;  // length -> indices into `runs`
  for (size_t r = 0; r < runs.size(); ++r) by_length[runs[r].second].push_back(r);
  std::unordered_map<size_t, size_t> cursor;
  for (size_t r = 0; r < runs.size();) {
    const std::vector<size_t>& same = by_length[runs[r].second];
    size_t& c = cursor[runs[r].second];
    while (c < same.size() && same[c] <= r) ++c;
    if (c == same.size()) {
      ++r;
      continue;
    }
    const size_t closing = same[c];
    out.emplace_back(runs[r].first, runs[closing].first + runs[closing].second);
    r = closing + 1;
  }
}

// The byte ranges of a Markdown text that are code, in order: fenced code blocks (to the end
// of the text when unclosed), indented code blocks and code spans. A line indented four
// columns after a blank line is taken for code only outside a list, where such a line
// continues an item.
std::vector<std::pair<size_t, size_t>> markdown_code_ranges(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  bool in_fence = false;
  char fence_char = 0;
  size_t fence_len = 0;
  size_t fence_start = 0;
  std::optional<size_t> indented_start;
  size_t indented_end = 0;
  std::optional<size_t> prose_start;
  bool prev_blank = true;
  bool list_open = false;
  auto end_prose = [&](size_t at) {
    if (prose_start) add_code_spans(text, *prose_start, at, out);
    prose_start.reset();
  };
  auto end_indented = [&] {
    if (indented_start) out.emplace_back(*indented_start, indented_end);
    indented_start.reset();
  };
  for (size_t pos = 0; pos <= text.size();) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    // Quote markers are not part of the line's own indentation.
    for (;;) {
      size_t q = 0;
      while (q < 3 && q < line.size() && line[q] == ' ') ++q;
      if (q >= line.size() || line[q] != '>') break;
      line.remove_prefix(q + 1);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    }
    size_t indent = 0;
    size_t lead = 0;
    for (; lead < line.size() && (line[lead] == ' ' || line[lead] == '\t'); ++lead) {
      indent = line[lead] == '\t' ? (indent / 4 + 1) * 4 : indent + 1;
    }
    const std::string_view body = line.substr(lead);
    const bool blank = is_blank_text(body);
    size_t run = 0;
    const char first = body.empty() ? '\0' : body.front();
    if (indent < 4 && (first == '`' || first == '~')) {
      while (run < body.size() && body[run] == first) ++run;
    }
    if (in_fence) {
      if (run >= fence_len && first == fence_char && is_blank_text(body.substr(run))) {
        out.emplace_back(fence_start, end);
        in_fence = false;
      } else if (lf == std::string_view::npos) {
        out.emplace_back(fence_start, end);
      }
    } else if (run >= 3 &&
               (first == '~' || body.substr(run).find('`') == std::string_view::npos)) {
      end_prose(pos);
      end_indented();
      in_fence = true;
      fence_char = first;
      fence_len = run;
      fence_start = pos;
      if (lf == std::string_view::npos) out.emplace_back(fence_start, end);
    } else if (indented_start && (blank || indent >= 4)) {
      if (!blank) indented_end = end;
    } else if (!blank && indent >= 4 && prev_blank && !list_open && !prose_start) {
      end_indented();
      indented_start = pos;
      indented_end = end;
    } else {
      end_indented();
      if (blank) {
        end_prose(pos);
      } else {
        const bool marker =
            indent < 4 && ((body.size() >= 1 && (first == '-' || first == '*' || first == '+') &&
                            (body.size() == 1 || body[1] == ' ' || body[1] == '\t')) ||
                           [&] {
                             size_t d = 0;
                             while (d < body.size() && d < 9 && body[d] >= '0' && body[d] <= '9') ++d;
                             return d > 0 && d < body.size() && (body[d] == '.' || body[d] == ')') &&
                                    (d + 1 == body.size() || body[d + 1] == ' ' || body[d + 1] == '\t');
                           }());
        if (marker) {
          list_open = true;
        } else if (indent == 0 && prev_blank) {
          list_open = false;
        }
        if (!prose_start) prose_start = pos;
      }
    }
    prev_blank = blank && !in_fence;
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  end_prose(text.size());
  end_indented();
  std::sort(out.begin(), out.end());
  return out;
}

// A link target joined to the folder it is relative to ("/" starts at the top; ".." never
// climbs above it); none when nothing is left.
std::optional<std::string> join_tree_path(const std::string& folder, const std::string& target) {
  std::vector<std::string> parts;
  auto push_all = [&](std::string_view s) {
    size_t start = 0;
    for (;;) {
      size_t slash = s.find('/', start);
      std::string_view part =
          s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      if (slash == std::string_view::npos) return;
      start = slash + 1;
    }
  };
  if (!target.starts_with("/")) push_all(folder);
  push_all(target);
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

struct Node {
  std::optional<size_t> parent;
  std::string path;
  std::string folder;
  std::string title;
  std::string page_id;
  std::vector<size_t> children;
  std::optional<std::string> markdown_file;
  std::optional<std::string> text_file;
  std::optional<std::string> csv_file;
  bool csv_from_all = false;  // the CSV file's name ended in "_all" (the export's full table)
  bool synthetic_folder = false;
};

struct PageAttachments {
  std::vector<PageSpecAttachment> list;
  std::map<std::string, size_t, std::less<>> by_file;  // source file -> index in `list`
};

class Builder {
 public:
  Builder(const FileSource& source, const TreeImportContext& ctx) : source_(source), ctx_(ctx) {}

  ImportTree run() {
    std::vector<std::string> listed = source_.file_names();
    // After listing: a folder source learns of the links it passes over while it walks.
    for (const std::string& w : source_.warnings) warn(w);
    std::stable_sort(listed.begin(), listed.end(), [](const std::string& a, const std::string& b) {
      return compare_keys(a, b) < 0;
    });
    for (const std::string& name : listed) keep_file(name);
    outside_mode_ = tree_is_id_export(files_);
    std::vector<std::string> sorted = files_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
      return compare_keys(a, b) < 0;
    });
    for (const std::string& name : sorted) classify(name);
    const size_t present = nodes_.size();
    for (size_t i = 0; i < present; ++i) link_parent(i);
    std::vector<size_t> order(nodes_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return compare_keys(nodes_[a].path, nodes_[b].path) < 0;
    });
    for (size_t i : order) {
      Node& n = nodes_[i];
      n.title = name_of(n.path);
      std::optional<std::string> outside_id;
      if (outside_mode_) std::tie(n.title, outside_id) = split_export_name(n.title);
      n.page_id = new_id();
      if (outside_id) node_by_outside_id_.try_emplace(*outside_id, i);
      if (n.markdown_file) node_by_file_.try_emplace(*n.markdown_file, i);
      if (n.csv_file) node_by_file_.try_emplace(*n.csv_file, i);
      if (n.text_file) node_by_file_.try_emplace(*n.text_file, i);
    }
    // The shorter twin of an "_all" table still leads to the table's page.
    for (const std::string& name : files_) {
      if (!lower_ascii(name).ends_with(".csv")) continue;
      auto key = csv_table_key(name.substr(0, name.rfind('.')));
      if (auto it = node_by_path_.find(key.first); it != node_by_path_.end()) {
        node_by_file_.try_emplace(name, it->second);
      }
    }
    std::vector<std::pair<PageSpec, size_t>> roots;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].parent) roots.emplace_back(build_page(i), i);
    }
    // A file no page took (nor tried to: a failure has its own warning) is named, so the
    // import says what it left behind.
    for (const std::string& f : files_) {
      if (!ctx_.name_unused_files) break;
      if (node_by_file_.contains(f) || tried_files_.contains(f)) continue;
      const std::string ext = extension_of(f);
      if (ext == "md" || ext == "markdown" || ext == "csv" || (ext == "txt" && !outside_mode_)) {
        continue;
      }
      warn(fmt::format("{}: linked from no page, not imported", source_names_.at(f)));
    }
    ImportTree tree;
    tree.pages = sort_by_title(std::move(roots));
    tree.warnings = std::move(warnings_);
    tree.tables = std::move(tables_);
    tree.id_export = outside_mode_;
    tree.page_count = nodes_.size() - absorbed_nodes_;
    tree.attachment_count = attachment_count_;
    return tree;
  }

 private:
  std::string new_id() { return ctx_.new_id ? ctx_.new_id() : new_uuid_v4(); }

  void warn(std::string text) {
    if (warned_.insert(text).second) warnings_.push_back(std::move(text));
  }

  void keep_file(const std::string& name) {
    if (name.empty() || name.ends_with("/")) return;
    size_t parts = 0;
    size_t start = 0;
    for (;;) {
      size_t slash = name.find('/', start);
      std::string_view part(name.data() + start,
                            (slash == std::string::npos ? name.size() : slash) - start);
      if (!part.empty()) {
        ++parts;
        if (part.front() == '.' || part == "__MACOSX") return;
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts > kTreeMaxDepth) {
      warn(fmt::format("{}: nested too deep, skipped", name));
      return;
    }
    std::string normal = unicode_normalized(name);
    if (!source_names_.try_emplace(normal, name).second) return;
    files_by_folder_[folder_of(normal)].push_back(files_.size());
    for (std::string f = folder_of(normal); !f.empty() && folders_.insert(f).second;) {
      f = folder_of(f);
    }
    files_.push_back(normal);
    file_set_.insert(normal);
  }

  size_t node_for_path(const std::string& path, const std::string& folder) {
    auto it = node_by_path_.find(path);
    if (it != node_by_path_.end()) return it->second;
    Node n;
    n.path = path;
    n.folder = folder;
    nodes_.push_back(std::move(n));
    node_by_path_.emplace(path, nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  void classify(const std::string& name) {
    std::string ext = extension_of(name);
    size_t dot = name.rfind('.');
    bool has_dot = dot != std::string::npos && name.find('/', dot) == std::string::npos;
    std::string stem = has_dot ? name.substr(0, dot) : name;
    if (ext == "md" || ext == "markdown") {
      size_t i = node_for_path(stem, folder_of(stem));
      if (!nodes_[i].markdown_file) {
        nodes_[i].markdown_file = name;
      } else {
        size_t j = node_for_path(name, folder_of(stem));
        nodes_[j].markdown_file = name;
      }
    } else if (ext == "txt") {
      size_t i = node_for_path(stem, folder_of(stem));
      if (!nodes_[i].markdown_file && !nodes_[i].text_file) nodes_[i].text_file = name;
    } else if (ext == "csv") {
      auto [key, from_all] = csv_table_key(stem);
      size_t i = node_for_path(key, folder_of(key));
      // An "_all" table replaces its shorter twin, never the reverse.
      if (!nodes_[i].csv_file || (from_all && !nodes_[i].csv_from_all)) {
        nodes_[i].csv_file = name;
        nodes_[i].csv_from_all = from_all;
      }
    }
  }

  // The table key of a CSV file's stem: an export's full table "Name id_all" shares its key
  // with the shorter "Name id".
  std::pair<std::string, bool> csv_table_key(const std::string& stem) const {
    if (outside_mode_ && stem.ends_with("_all")) {
      std::string cut = stem.substr(0, stem.size() - 4);
      if (export_name_id(name_of(cut))) return {cut, true};
    }
    return {stem, false};
  }

  // The page a link names (a relation cell's target, a Markdown link): in the outside service's
  // export, an address of one of its pages names the page by its id, and only so; any other
  // target is a file path relative to the folder of the linking file.
  std::optional<std::string> resolve_import_link(const std::string& folder,
                                                 std::string_view target) const {
    if (outside_mode_) {
      if (auto id = external_page_link_id(target)) {
        auto it = node_by_outside_id_.find(*id);
        if (it == node_by_outside_id_.end()) return std::nullopt;
        return nodes_[it->second].page_id;
      }
    }
    std::optional<std::string> path = join_tree_path(folder, percent_decode_keep_plus(target));
    if (!path) return std::nullopt;
    std::string normal = unicode_normalized(*path);
    for (const std::string& candidate : {normal, normal + ".md"}) {
      auto it = node_by_file_.find(candidate);
      if (it != node_by_file_.end()) return nodes_[it->second].page_id;
    }
    return std::nullopt;
  }

  bool has_page_file(const std::string& path) const {
    auto it = node_by_path_.find(path);
    return it != node_by_path_.end() &&
           (nodes_[it->second].markdown_file || nodes_[it->second].csv_file);
  }

  void link_parent(size_t i) {
    while (!nodes_[i].parent && !nodes_[i].folder.empty()) {
      std::string candidate = nodes_[i].folder;
      while (is_attachment_folder(name_of(candidate)) && !has_page_file(candidate)) {
        size_t slash = candidate.rfind('/');
        if (slash == std::string::npos || slash == 0) return;
        candidate = candidate.substr(0, slash);
      }
      bool existed = node_by_path_.contains(candidate);
      size_t p = node_for_path(candidate, folder_of(candidate));
      if (!existed) nodes_[p].synthetic_folder = true;
      nodes_[i].parent = p;
      nodes_[p].children.push_back(i);
      i = p;
    }
  }

  std::optional<std::string> read_text(const std::string& name) {
    if (auto early = read_early_.find(name); early != read_early_.end()) {
      std::optional<std::string> text = std::move(early->second);
      read_early_.erase(early);
      return text;
    }
    auto it = source_names_.find(name);
    if (it == source_names_.end()) return std::nullopt;
    auto bytes = source_.read_file(it->second, ctx_.size_limit);
    if (!bytes) {
      warn(fmt::format("{}: {}", it->second, bytes.error()));
      return std::nullopt;
    }
    // A page file is UTF-8 (or UTF-16 with its mark); a byte that is not becomes U+FFFD, and
    // the import says so rather than guessing another code page.
    bool replaced = false;
    std::string text = decode_page_text(*bytes, replaced);
    if (replaced) warn(fmt::format("{}: not valid UTF-8, invalid bytes replaced with U+FFFD", it->second));
    // CR LF becomes LF; the text between is copied a stretch at a time.
    size_t cr = text.find('\r');
    if (cr == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (; cr != std::string::npos; cr = text.find('\r', cr + 1)) {
      if (cr + 1 < text.size() && text[cr + 1] == '\n') {
        out.append(text, from, cr - from);
        from = cr + 1;
      }
    }
    out.append(text, from, std::string::npos);
    return out;
  }

  std::optional<int64_t> file_time(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    auto it = source_names_.find(*name);
    if (it == source_names_.end()) return std::nullopt;
    return source_.modified_time(it->second);
  }

  // The attachment made from a kept file of the source, once per page; none (with a warning)
  // when the file is too large or unreadable.
  std::optional<size_t> attach(PageAttachments& atts, const std::string& file,
                               std::string_view page_file) {
    if (auto it = atts.by_file.find(file); it != atts.by_file.end()) return it->second;
    tried_files_.insert(file);
    const std::string& listed = source_names_.at(file);
    if (auto size = source_.file_size(listed); size && *size > ctx_.size_limit) {
      warn(fmt::format("{}: {} too large ({} bytes)", page_file, file, *size));
      return std::nullopt;
    }
    auto bytes = source_.read_file(listed, ctx_.size_limit);
    if (!bytes) {
      if (bytes.error() == kTooLarge) {
        warn(fmt::format("{}: {} too large", page_file, file));
      } else {
        warn(fmt::format("{}: {}", listed, bytes.error()));
      }
      return std::nullopt;
    }
    PageSpecAttachment a;
    a.id = new_id();
    a.name = name_of(file);
    a.mime = mime_for_file_name(a.name);
    a.data.resize(bytes->size());
    if (!bytes->empty()) std::memcpy(a.data.data(), bytes->data(), bytes->size());
    atts.list.push_back(std::move(a));
    atts.by_file.emplace(file, atts.list.size() - 1);
    ++attachment_count_;
    return atts.list.size() - 1;
  }

  // The kept file whose last part is `name` when it is the only one; null for none or several.
  const std::string* only_file_named(const std::string& name) {
    if (!by_name_built_) {
      for (size_t i = 0; i < files_.size(); ++i) {
        auto [it, fresh] = file_by_name_.try_emplace(name_of(files_[i]), i);
        if (!fresh) it->second = kSeveral;
      }
      by_name_built_ = true;
    }
    auto it = file_by_name_.find(name);
    if (it == file_by_name_.end() || it->second == kSeveral) return nullptr;
    return &files_[it->second];
  }

  class Links : public ImportLinkResolver {
   public:
    Links(Builder& b, std::string folder, std::string page_file, PageAttachments& atts)
        : b_(b), folder_(std::move(folder)), page_file_(std::move(page_file)), atts_(atts) {}

    std::optional<LinkTargetClass> resolve_link(std::string_view target,
                                                bool is_image) const override {
      std::string t(target);
      if (size_t hash = t.find('#'); hash != std::string::npos) t.resize(hash);
      if (t.empty()) return std::nullopt;
      if (b_.outside_mode_ && external_page_link_id(target)) {
        // A page of the export by its id; one outside the export stays a web address.
        if (auto page = b_.resolve_import_link(folder_, target)) return PageTarget{*page};
        return std::nullopt;
      }
      // Addresses with a scheme ("https:", "page:", "att:", "mailto:") follow the built-in rule.
      size_t colon = t.find(':');
      if (colon != std::string::npos && t.find('/') > colon) return std::nullopt;
      const std::string decoded = percent_decode_keep_plus(t);
      std::optional<std::string> path = join(decoded);
      if (path) {
        if (auto hit = resolve_key(unicode_normalized(*path), is_image)) return *hit;
      }
      // A bare name (a vault keeps its pictures in folders of their own and embeds them by
      // name): the one file of that name anywhere in the tree.
      if (!b_.outside_mode_ && decoded.find('/') == std::string::npos) {
        const std::string name = unicode_normalized(decoded);
        for (const std::string& candidate : {name, name + ".md"}) {
          if (const std::string* only = b_.only_file_named(candidate)) {
            if (auto hit = resolve_key(*only, is_image)) return *hit;
          }
        }
      }
      b_.warn(fmt::format("{}: link not found: {}", page_file_, target));
      return std::nullopt;
    }

   private:
    std::optional<std::string> join(const std::string& target) const {
      return join_tree_path(folder_, target);
    }

    // The page or attachment a tree key names; an empty target when the file is there but
    // cannot be taken (the warning is given); none when the key names nothing.
    std::optional<std::optional<LinkTargetClass>> resolve_key(const std::string& normal,
                                                              bool is_image) const {
      for (const std::string& candidate : {normal, normal + ".md"}) {
        auto it = b_.node_by_file_.find(candidate);
        if (it != b_.node_by_file_.end()) {
          return std::optional<LinkTargetClass>(PageTarget{b_.nodes_[it->second].page_id});
        }
      }
      if (!b_.file_set_.contains(normal)) return std::nullopt;
      auto idx = b_.attach(atts_, normal, page_file_);
      if (!idx) return std::optional<LinkTargetClass>();
      const PageSpecAttachment& a = atts_.list[*idx];
      return std::optional<LinkTargetClass>(AttachmentTarget{a.id, a.name, is_image});
    }

    Builder& b_;
    std::string folder_;
    std::string page_file_;
    PageAttachments& atts_;
  };

  // Lower-cased titles and file names, first node first, so each wiki link is one lookup
  // instead of a pass over every node (a folder of notes has thousands of both).
  const std::unordered_map<std::string, size_t>& wiki_names() {
    if (wiki_names_size_ != nodes_.size()) {
      wiki_names_.clear();
      for (size_t i = 0; i < nodes_.size(); ++i) {
        wiki_names_.try_emplace(lower_case_text(nodes_[i].title), i);
        wiki_names_.try_emplace(lower_case_text(name_of(nodes_[i].path)), i);
      }
      wiki_names_size_ = nodes_.size();
    }
    return wiki_names_;
  }

  // The node a wiki link's page name (what comes before any "#") names: by title or file
  // name, lower-cased; a name with "/" by the last parts of a node's path; each with or
  // without ".md". The first node in index order wins.
  std::optional<size_t> wiki_page(std::string_view name) {
    std::string low = lower_case_text(name);
    std::string bare = low.ends_with(".md") ? low.substr(0, low.size() - 3) : std::string();
    if (low.find('/') == std::string::npos) {
      const auto& names = wiki_names();
      for (const std::string& key : {low, bare}) {
        if (key.empty()) continue;
        if (auto it = names.find(key); it != names.end()) return it->second;
      }
      return std::nullopt;
    }
    if (wiki_tails_size_ != nodes_.size()) {
      wiki_tails_.clear();
      for (size_t i = 0; i < nodes_.size(); ++i) {
        const std::string path = lower_case_text(nodes_[i].path);
        for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
          wiki_tails_.try_emplace(path.substr(at + 1), i);
        }
        wiki_tails_.try_emplace(path, i);
      }
      wiki_tails_size_ = nodes_.size();
    }
    size_t lead = low.find_first_not_of('/');
    for (std::string key : {low, bare}) {
      if (key.empty()) continue;
      key.erase(0, std::min(lead, key.size()));
      if (auto it = wiki_tails_.find(key); it != wiki_tails_.end()) return it->second;
    }
    return std::nullopt;
  }

  // Wiki embeds become image links the link hook resolves; wiki links naming a page become
  // page links (a heading after "#" is dropped, a link to a heading of the same page becomes
  // its text). Unmatched ones, and everything inside code, stay as written.
  std::string rewrite_wiki(const std::string& text) {
    static const re2::RE2 kEmbed(R"(!\[\[([^\]|]+)(?:\|[^\]]*)?\]\])");
    static const re2::RE2 kLink(R"(\[\[([^\]|]+)(?:\|([^\]]*))?\]\])");
    const std::vector<std::pair<size_t, size_t>> code = markdown_code_ranges(text);
    size_t next_code = 0;
    std::string out;
    size_t pos = 0;  // copied up to here
    for (size_t at = text.find("[["); at != std::string::npos; at = text.find("[[", at)) {
      while (next_code < code.size() && code[next_code].second <= at) ++next_code;
      const size_t code_from = next_code < code.size() ? code[next_code].first : text.size();
      if (at >= code_from) {
        at = code[next_code].second;
        continue;
      }
      re2::StringPiece groups[3];
      const bool embed = at > 0 && text[at - 1] == '!';
      const size_t start = embed ? at - 1 : at;
      if (!(embed ? kEmbed : kLink).Match(text, start, code_from, re2::RE2::ANCHOR_START, groups,
                                          embed ? 2 : 3)) {
        ++at;
        continue;
      }
      const size_t end = start + groups[0].size();
      std::string name(trim_md_white_space(std::string_view(groups[1].data(), groups[1].size())));
      out.append(text, pos, start - pos);
      pos = end;
      at = end;
      if (embed) {
        out += "![" + name_of(name) + "](<" + name + ">)";
        continue;
      }
      std::string_view page = name;
      std::string_view heading;
      if (size_t hash = page.find('#'); hash != std::string_view::npos) {
        heading = trim_md_white_space(page.substr(hash + 1));
        page = trim_md_white_space(page.substr(0, hash));
      }
      const bool has_shown = groups[2].data() != nullptr && !groups[2].empty();
      if (page.empty()) {
        // A heading of this very page: no page to link, its text stays as plain text.
        out += escape_markdown_text(has_shown ? std::string_view(groups[2].data(), groups[2].size())
                                          : heading);
        continue;
      }
      std::optional<size_t> found = wiki_page(page);
      if (!found) {
        out.append(text, start, end - start);
        continue;
      }
      std::string_view shown = has_shown ? std::string_view(groups[2].data(), groups[2].size())
                                         : page;
      std::string label;
      for (char c : shown) {
        if (c == ']') label += "\\";
        label.push_back(c);
      }
      out += "[" + label + "](page:" + nodes_[*found].page_id + ")";
    }
    out.append(text, std::min(pos, text.size()), std::string::npos);
    return out;
  }

  static std::optional<std::string> first_heading(std::string& body) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
      size_t lf = body.find('\n', start);
      lines.emplace_back(body.data() + start, (lf == std::string::npos ? body.size() : lf) - start);
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (is_blank_text(lines[i])) continue;
      std::string_view l = lines[i];
      if (l.size() < 3 || l[0] != '#' || (l[1] != ' ' && l[1] != '\t')) return std::nullopt;
      std::string_view text = l.substr(1);
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      size_t hashes = text.size();
      while (hashes > 0 && text[hashes - 1] == '#') --hashes;
      if (hashes < text.size() && hashes > 0 &&
          (text[hashes - 1] == ' ' || text[hashes - 1] == '\t')) {
        text = text.substr(0, hashes);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      }
      if (text.empty()) return std::nullopt;
      std::string title = plain_text(markdown_inline_to_rich_text(text, no_link_resolver(), false));
      std::string rest;
      for (size_t k = i + 1; k < lines.size(); ++k) {
        if (k > i + 1) rest.push_back('\n');
        rest += lines[k];
      }
      body = std::move(rest);
      return title;
    }
    return std::nullopt;
  }

  // This application's own export puts a page's attachments and its subpages' files in one
  // folder, and writes every page as a Markdown file with the "vellnote" key in its front
  // matter. So in the folder of such a page a text or CSV file is never a page, nor is a
  // Markdown file without that key and without a folder of its own: they are the page's
  // attachments (a "notes.txt" must not come back as a subpage). Other trees keep the rule
  // by extension.
  void absorb_exported_attachments(size_t index) {
    const std::string path = nodes_[index].path;
    std::vector<size_t> kept;
    for (size_t c : nodes_[index].children) {
      Node& kid = nodes_[c];
      if (kid.folder != path) {
        kept.push_back(c);
        continue;
      }
      bool page = false;
      if (kid.markdown_file) {
        page = folders_.contains(kid.path);
        if (!page) {
          // Read now to look at its front matter; its page, if it is one, takes the text later.
          std::optional<std::string> text = read_text(*kid.markdown_file);
          page = !text || parse_front_matter(*text).first.contains("vellnote");
          read_early_.insert_or_assign(*kid.markdown_file, std::move(text));
        }
        if (!page) take_as_attachment(kid.markdown_file);
      }
      take_as_attachment(kid.csv_file);
      take_as_attachment(kid.text_file);
      if (page || folders_.contains(kid.path)) {
        kept.push_back(c);
      } else {
        ++absorbed_nodes_;  // no page: its files are its parent's attachments
      }
    }
    nodes_[index].children = std::move(kept);
  }

  void take_as_attachment(std::optional<std::string>& file) {
    if (!file) return;
    node_by_file_.erase(*file);
    read_early_.erase(*file);
    absorbed_files_.insert(*file);
    file.reset();
  }

  PageSpec build_page(size_t index) {
    // Copies: building children appends to `nodes_`, never here, but keep the node stable.
    Node node = nodes_[index];
    PageSpec spec;
    spec.id = node.page_id;
    spec.title = node.title;
    PageFrontMatter fm;
    PageAttachments atts;
    std::optional<std::string> text_file = node.markdown_file ? node.markdown_file : node.text_file;
    std::string folder = folder_of(node.path);
    if (text_file) {
      if (std::optional<std::string> text = read_text(*text_file)) {
        if (node.markdown_file) {
          auto [front, body] = parse_front_matter(*text);
          fm = std::move(front);
          if (!outside_mode_ && fm.contains("vellnote")) {
            absorb_exported_attachments(index);
            node.children = nodes_[index].children;
          }
          if (auto t = fm.find("title"); t != fm.end()) {
            spec.title = front_matter_value(t->second);
          } else if (auto h = first_heading(body)) {
            spec.title = *h;
          }
          std::set<std::string, std::less<>> child_ids;
          for (size_t c : node.children) child_ids.insert(nodes_[c].page_id);
          if (body.find("[[") != std::string::npos) body = rewrite_wiki(body);
          Links links(*this, folder, *text_file, atts);
          MarkdownImportOptions options;
          options.link_resolver = &links;
          options.child_pages = [&child_ids](std::string_view id) {
            return child_ids.contains(id);
          };
          spec.blocks = markdown_to_blocks(body, options);
        } else if (!text->empty()) {
          size_t start = 0;
          for (;;) {
            size_t lf = text->find('\n', start);
            std::string_view piece(text->data() + start,
                                   (lf == std::string::npos ? text->size() : lf) - start);
            spec.blocks.push_back(block_spec_with_text("p", rich_text_from_str(piece)));
            if (lf == std::string::npos) break;
            start = lf + 1;
          }
        }
      }
    }
    std::optional<std::vector<std::string>> row_names;
    if (node.csv_file) {
      if (std::optional<std::string> text = read_text(*node.csv_file)) {
        CsvSplit split = csv_split_records(*text);
        row_names.emplace();
        for (size_t r = 1; r < split.records.size(); ++r) {
          if (!split.records[r].empty()) row_names->push_back(split.records[r][0]);
        }
        size_t width = 0;
        for (const CsvRecord& r : split.records) width = std::max(width, r.size());
        if (width > kMaxTableColumns) {
          warn(fmt::format("{}: {}; table left out", *node.csv_file, too_many_columns(width)));
        } else if (!split.records.empty()) {
          TreeTable table;
          table.page_id = node.page_id;
          table.file = *node.csv_file;
          BlockSpec block =
              block_spec_with_attr(block_spec_new("table"), "header_row", JsonValue(true));
          block.cols.assign(width, std::nullopt);
          for (const CsvRecord& r : split.records) {
            std::vector<RichText> cells;
            cells.reserve(width);
            for (size_t c = 0; c < width; ++c) {
              cells.push_back(relation_cell_rich_text(
                  outside_mode_, c < r.size() ? std::string_view(r[c]) : std::string_view(),
                  [&](std::string_view target) { return resolve_import_link(folder, target); }));
            }
            BlockSpec row = block_spec_new("row");
            row.cells = cells;
            block.kids.push_back(std::move(row));
            table.rows.push_back(std::move(cells));
          }
          tables_.push_back(std::move(table));
          spec.blocks.push_back(std::move(block));
        }
      }
    }
    if (outside_mode_) {
      if (is_blank_text(spec.title)) {
        spec.title.clear();
      } else if (spec.title == "Untitled" && (node.title.empty() || node.title == "Untitled")) {
        spec.title.clear();
      }
    }
    std::vector<std::string> linked_ids;
    collect_child_page_ids(spec.blocks, linked_ids);
    const ListedOrder listed(linked_ids);
    // Children the page's blocks name, in the blocks' order, then the others.
    std::vector<size_t> linked = node.children;
    stable_sort_any(linked, [&](size_t a, size_t b) {
      return cmp_by_listed_order(listed, nodes_[a].page_id, nodes_[b].page_id);
    });
    std::vector<size_t> unlinked;
    while (!linked.empty() && !listed.position(nodes_[linked.back()].page_id)) {
      unlinked.push_back(linked.back());
      linked.pop_back();
    }
    std::reverse(unlinked.begin(), unlinked.end());
    if (!node.synthetic_folder) {
      // The files of the page's own folder, in listing order, from the index kept while
      // listing: a scan of every file for every page made large trees quadratic.
      auto here = files_by_folder_.find(node.path);
      const std::vector<size_t> none;
      for (size_t fi : here == files_by_folder_.end() ? none : here->second) {
        const std::string& f = files_[fi];
        if (node_by_file_.contains(f)) continue;
        std::string ext = extension_of(f);
        if ((ext == "markdown" || ext == "csv" || ext == "md") && !absorbed_files_.contains(f)) {
          continue;
        }
        attach(atts, f, text_file.value_or(node.path));
      }
    }
    std::vector<std::pair<PageSpec, size_t>> others;
    for (size_t c : unlinked) others.emplace_back(build_page(c), c);
    for (size_t c : linked) spec.children.push_back(build_page(c));
    std::vector<PageSpec> rest = sort_by_title(std::move(others));
    if (row_names) {
      // Row pages in the order of their table's rows; other pages after them.
      auto position = [&](const PageSpec& p) {
        return std::find(row_names->begin(), row_names->end(), p.title) - row_names->begin();
      };
      std::stable_sort(rest.begin(), rest.end(), [&](const PageSpec& a, const PageSpec& b) {
        return position(a) < position(b);
      });
    }
    for (PageSpec& p : rest) spec.children.push_back(std::move(p));
    spec.attachments = std::move(atts.list);
    spec.blocks = mark_audio_blocks(std::move(spec.blocks), spec.attachments);
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      auto it = fm.find(key);
      if (it == fm.end()) return std::nullopt;
      return it->second;
    };
    if (auto icon = value("icon")) {
      std::string v = front_matter_value(*icon);
      if (!is_blank_text(v)) spec.icon = IconValue{IconValue::Kind::Emoji, v};
    }
    auto tags = value("tags");
    spec.tags = front_matter_tags(tags ? std::optional<std::string_view>(*tags) : std::nullopt);
    auto time_of = [&](std::string_view key) -> std::optional<int64_t> {
      auto v = value(key);
      return v ? front_matter_time(*v, ctx_.zone) : std::nullopt;
    };
    spec.created = time_of("created");
    if (!spec.created) spec.created = file_time(text_file);
    spec.updated = time_of("updated");
    if (!spec.updated) spec.updated = file_time(text_file);
    if (auto src = value("source")) {
      std::string v = front_matter_value(*src);
      if (!is_blank_text(v)) spec.source_url = v;
    }
    spec.reminder = time_of("reminder");
    if (auto done = value("reminder_done"))
      spec.reminder_done = trim_md_white_space(*done) == "true";
    return spec;
  }

  std::vector<PageSpec> sort_by_title(std::vector<std::pair<PageSpec, size_t>> pages) {
    std::vector<std::string> keys;
    keys.reserve(pages.size());
    for (const auto& p : pages) keys.push_back(import_title_key(p.first.title));
    std::vector<size_t> order(pages.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      auto c = compare_keys(keys[a], keys[b]);
      if (c != 0) return c < 0;
      return compare_keys(nodes_[pages[a].second].path, nodes_[pages[b].second].path) < 0;
    });
    std::vector<PageSpec> out;
    out.reserve(pages.size());
    for (size_t i : order) out.push_back(std::move(pages[i].first));
    return out;
  }

  const FileSource& source_;
  const TreeImportContext& ctx_;
  std::vector<std::string> warnings_;
  std::set<std::string, std::less<>> warned_;
  std::vector<std::string> files_;
  std::set<std::string, std::less<>> file_set_;
  std::unordered_map<std::string, std::vector<size_t>> files_by_folder_;  // into `files_`
  std::unordered_set<std::string> folders_;  // every folder holding a kept file, at any depth
  std::unordered_map<std::string, std::string> source_names_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, size_t> node_by_path_;
  std::unordered_map<std::string, size_t> wiki_names_;
  size_t wiki_names_size_ = static_cast<size_t>(-1);
  std::unordered_map<std::string, size_t> wiki_tails_;  // every tail of a node's path, lowered
  size_t wiki_tails_size_ = static_cast<size_t>(-1);
  std::unordered_map<std::string, size_t> node_by_file_;
  static constexpr size_t kSeveral = static_cast<size_t>(-1);
  std::unordered_map<std::string, size_t> file_by_name_;  // last part -> file, or kSeveral
  bool by_name_built_ = false;
  std::unordered_map<std::string, size_t> node_by_outside_id_;
  std::vector<TreeTable> tables_;
  // Page files found to be attachments, and the texts read to find out, until their use.
  std::set<std::string, std::less<>> absorbed_files_;
  std::unordered_set<std::string> tried_files_;  // every file a page tried to attach
  std::unordered_map<std::string, std::optional<std::string>> read_early_;
  size_t absorbed_nodes_ = 0;
  bool outside_mode_ = false;
  uint64_t attachment_count_ = 0;
};

}  // namespace

ImportTree build_page_tree_from_files(const FileSource& source, const TreeImportContext& context) {
  return Builder(source, context).run();
}

ImportTree import_file_set_tree(std::vector<std::pair<std::string, std::string>> files,
                                const TreeImportContext& context) {
  MemoryFileSet set;
  for (auto& [name, bytes] : files) set.add(std::move(name), std::move(bytes));
  TreeImportContext loose = context;
  loose.name_unused_files = false;  // the caller lists them among the skipped paths
  return build_page_tree_from_files(set, loose);
}

std::string mime_for_file_name(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"webm", "audio/webm"},
      {"flac", "audio/flac"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  auto it = kTypes.find(extension_of(name));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace vell
