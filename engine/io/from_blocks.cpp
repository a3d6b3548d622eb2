#include "engine/io/from_blocks.hpp"

#include <algorithm>

#include "crdt/block_json.hpp"
#include "crdt/views.hpp"
#include "engine/io/blocks.hpp"
#include "engine/io/inline.hpp"
#include "engine/text/md_text.hpp"

namespace vell {
namespace {

// The recursion below measures no depth: the public entries bound the tree once.
std::string render_list(const MarkdownWriteContext& ctx, std::span<const BlockSpec> blocks,
                        std::string_view indent, bool tight);
std::string render_one(const MarkdownWriteContext& ctx, const BlockSpec& b, std::string_view indent,
                       bool numbered, int64_t number);

const std::string* text_attr(const BlockSpec& b, std::string_view key) {
  auto it = b.attrs.find(key);
  return it == b.attrs.end() ? nullptr : it->second.as_string();
}

bool bool_attr(const BlockSpec& b, std::string_view key) {
  auto it = b.attrs.find(key);
  return it != b.attrs.end() && it->second.is_bool() && it->second.as_bool() == true;
}

bool is_list(std::string_view t) { return t == "ul" || t == "ol" || t == "todo"; }

bool is_empty_paragraph(const BlockSpec& b) {
  return std::string_view(b.type) == "p" && b.kids.empty() &&
         (!b.text || rich_text_len_utf16(*b.text) == 0);
}

std::string block_text_markdown(const MarkdownWriteContext& ctx,
                                const std::optional<RichText>& text) {
  std::string md = text ? rich_text_to_markdown(*text, *ctx.links, ctx.file_mode) : std::string();
  if (!ctx.file_mode) return md;
  // Line feeds become "<br>"; the text between them is copied whole.
  size_t lf = md.find('\n');
  if (lf == std::string::npos) return md;
  std::string out;
  out.reserve(md.size() + 8);
  size_t from = 0;
  for (; lf != std::string::npos; lf = md.find('\n', from)) {
    out.append(md, from, lf - from);
    out += "<br>";
    from = lf + 1;
  }
  out.append(md, from, std::string::npos);
  return out;
}

std::string md_line_prefix(const MdLine& l) {
  std::string p = l.quote + l.indent;
  switch (l.kind) {
    case MdLineKind::Plain:
      break;
    case MdLineKind::Heading:
      p += std::string(std::clamp<uint32_t>(l.level, 1, 6), '#') + " ";
      break;
    case MdLineKind::Bullet:
      p += std::string(1, l.bullet) + " ";
      break;
    case MdLineKind::Ordered:
      p += std::to_string(static_cast<int64_t>(l.number.value_or(1))) + l.delimiter + " ";
      break;
    case MdLineKind::Task:
      if (l.number)
        p += std::to_string(static_cast<int64_t>(*l.number)) + l.delimiter;
      else
        p += l.bullet;
      p += l.checked ? " [x] " : " [ ] ";
      break;
  }
  return p;
}

size_t tree_depth(std::span<const BlockSpec> blocks) {
  size_t best = 0;
  std::vector<std::pair<const BlockSpec*, size_t>> stack;
  for (const BlockSpec& b : blocks) stack.emplace_back(&b, 1);
  while (!stack.empty()) {
    auto [b, d] = stack.back();
    stack.pop_back();
    best = std::max(best, d);
    for (const BlockSpec& k : b->kids) stack.emplace_back(&k, d + 1);
  }
  return best;
}

BlockSpec head_copy(const BlockSpec& b) {
  BlockSpec s;
  s.type = b.type;
  s.text = b.text;
  s.attrs = b.attrs;
  s.color = b.color;
  s.cols = b.cols;
  s.cells = b.cells;
  return s;
}

void bounded_copy(std::span<const BlockSpec> blocks, size_t level, std::vector<BlockSpec>& out) {
  for (const BlockSpec& b : blocks) {
    BlockSpec s = head_copy(b);
    if (level < kBlockTreeMaxDepth) {
      bounded_copy(b.kids, level + 1, s.kids);
      out.push_back(std::move(s));
      continue;
    }
    out.push_back(std::move(s));
    std::vector<const BlockSpec*> pending;
    for (auto it = b.kids.rbegin(); it != b.kids.rend(); ++it) pending.push_back(&*it);
    while (!pending.empty()) {
      const BlockSpec* d = pending.back();
      pending.pop_back();
      out.push_back(head_copy(*d));
      for (auto it = d->kids.rbegin(); it != d->kids.rend(); ++it) pending.push_back(&*it);
    }
  }
}

// The file form is read with inline equations, so its labels and targets escape their dollars:
// a line that is not read as its record (indented, quoted) is read as text.
std::string escape_destination(const MarkdownWriteContext& ctx, std::string_view d) {
  return escape_link_destination(d, ctx.file_mode);
}
std::string escape_label(const MarkdownWriteContext& ctx, std::string_view text) {
  return escape_markdown_text(text, ctx.file_mode);
}

std::string details(const MarkdownWriteContext& ctx, const BlockSpec& b, std::string_view indent,
                    const std::string& summary) {
  std::string out = "<details>\n<summary>" + summary + "</summary>\n\n";
  if (!b.kids.empty()) out += render_list(ctx, b.kids, "", !ctx.file_mode) + "\n\n";
  out += "</details>";
  return join_lines(out, indent);
}

std::string render_text_line(const MarkdownWriteContext& ctx, const BlockSpec& b,
                             std::string_view indent, bool numbered, int64_t number) {
  // A view: comparing it with a literal checks the length before any byte.
  const std::string_view t = b.type;
  if (t.size() == 2 && t[0] == 'h' && bool_attr(b, "toggle")) {
    std::string summary =
        std::string(static_cast<size_t>(t[1] - '0'), '#') + " " + block_text_markdown(ctx, b.text);
    return details(ctx, b, indent, summary);
  }
  std::string text;
  if (ctx.file_mode) {
    std::string md = block_text_markdown(ctx, b.text);
    size_t k = 0;
    for (; k < md.size() && (md[k] == ' ' || md[k] == '\t'); ++k)
      text += md[k] == ' ' ? "&#32;" : "&#9;";
    text += md.substr(k);
  } else {
    text = b.text ? rich_text_to_markdown(*b.text, *ctx.links, false) : std::string();
  }
  MdLine l;
  if (t == "h1" || t == "h2" || t == "h3") {
    l.kind = MdLineKind::Heading;
    l.level = static_cast<uint32_t>(t[1] - '0');
    l.indent = indent;
  } else if (t == "ul") {
    l.kind = MdLineKind::Bullet;
    l.indent = indent;
  } else if (t == "ol") {
    l.kind = MdLineKind::Ordered;
    l.number = static_cast<uint64_t>(numbered ? number : 1);
    l.indent = indent;
  } else if (t == "todo") {
    l.kind = MdLineKind::Task;
    l.checked = bool_attr(b, "checked");
    l.indent = indent;
  } else if (t == "quote") {
    if (ctx.file_mode)
      l.quote = std::string(indent) + "> ";
    else {
      l.quote = "> ";
      l.indent = indent;
    }
  } else {
    l.indent = indent;
  }
  l.prefix = md_line_prefix(l);
  std::string out = md_render_line(l, text);
  if (b.kids.empty()) return out;
  out += '\n';
  if (is_list(t)) {
    size_t w;
    std::string num = std::to_string(numbered ? number : 1);
    if (ctx.file_mode)
      w = std::max<size_t>(t == "ol" ? num.size() + 2 : 2, 4);
    else
      w = t == "ol" ? (num.size() == 1 ? 3 : 4) : 2;
    out += render_list(ctx, b.kids, std::string(indent) + std::string(w, ' '), true);
  } else if (t == "quote" && ctx.file_mode) {
    std::string inner = render_list(ctx, b.kids, "", false);
    std::string q;
    size_t start = 0;
    for (size_t k = 0; k <= inner.size(); ++k)
      if (k == inner.size() || inner[k] == '\n') {
        std::string_view line = std::string_view(inner).substr(start, k - start);
        if (!q.empty() || start > 0) q += '\n';
        q += std::string(indent) + (line.empty() ? ">" : "> " + std::string(line));
        start = k + 1;
      }
    out += q;
  } else {
    out += render_list(ctx, b.kids, std::string(indent) + (ctx.file_mode ? "    " : "  "), true);
  }
  return out;
}

}  // namespace

std::string join_lines(std::string_view text, std::string_view indent) {
  if (indent.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  for (size_t k = 0; k <= text.size(); ++k)
    if (k == text.size() || text[k] == '\n') {
      if (start > 0) out += '\n';
      if (k > start) {
        out += indent;
        out += text.substr(start, k - start);
      }
      start = k + 1;
    }
  return out;
}

std::vector<BlockSpec> flatten_column_blocks(std::span<const BlockSpec> children) {
  std::vector<BlockSpec> out;
  for (const BlockSpec& c : children) {
    if (std::string_view(c.type) == "column")
      out.insert(out.end(), c.kids.begin(), c.kids.end());
    else
      out.push_back(c);
  }
  return out;
}

std::vector<std::string> render_table_cells_md(std::span<const RichText> cells, size_t count,
                                               const MarkdownLinkResolver& links, bool file_mode) {
  std::vector<std::string> out;
  for (size_t c = 0; c < count; ++c) {
    std::string md = c < cells.size() ? rich_text_to_markdown(cells[c], links, file_mode) : "";
    std::string esc;
    for (char ch : md) {
      if (ch == '|')
        esc += "\\|";
      else
        esc += ch;
    }
    out.push_back(std::move(esc));
  }
  return out;
}

namespace {

std::string render_one(const MarkdownWriteContext& ctx, const BlockSpec& b, std::string_view indent,
                       bool numbered, int64_t number) {
  const std::string_view t = b.type;
  const std::string* att = text_attr(b, "att");
  const std::string in(indent);
  if (t == "p" || t == "h1" || t == "h2" || t == "h3" || is_list(t) || t == "quote")
    return render_text_line(ctx, b, indent, numbered, number);
  if (t == "raw") return join_lines(b.text ? plain_text(*b.text) : "", indent);
  if (t == "code") {
    std::string body = b.text ? plain_text(*b.text) : "";
    size_t f = 3;
    for (std::string_view line : split_lines_any(body)) {
      std::string_view tr = trim_md_white_space(line);
      if (!tr.empty() && tr.find_first_not_of('`') == std::string_view::npos && tr.size() >= f)
        f = tr.size() + 1;
    }
    const std::string* lang = text_attr(b, "lang");
    std::string fence(f, '`');
    return in + fence + (lang ? *lang : "") + "\n" +
           (ctx.file_mode ? join_lines(body, indent) : body) + "\n" + in + fence;
  }
  if (t == "divider") return in + "---";
  if (t == "equation") {
    const std::string* tex = text_attr(b, "tex");
    return join_lines("$$\n" + (tex ? *tex : "") + "\n$$", indent);
  }
  if (t == "image") {
    std::optional<std::string> d;
    if (att)
      d = ctx.links->attachment_target(*att);
    else if (const std::string* url = text_attr(b, "url"))
      d = *url;
    if (d)
      return in + "![" + escape_label(ctx, b.text ? plain_text(*b.text) : "") + "](" +
             escape_destination(ctx, *d) + ")";
    return in + block_text_markdown(ctx, b.text);
  }
  if (t == "file" || t == "audio") {
    std::string out;
    if (att) {
      std::string label = b.text ? plain_text(*b.text) : "";
      if (is_blank_text(label)) label = ctx.links->attachment_name(*att).value_or(b.type);
      out = in + "[" + escape_label(ctx, label) + "](" +
            escape_destination(ctx, ctx.links->attachment_target(*att)) + ")";
    } else {
      out = in + block_text_markdown(ctx, b.text);
    }
    const std::string* tr = text_attr(b, "transcript");
    if (t == "audio" && tr && !trim_md_white_space(*tr).empty()) {
      out += ctx.file_mode ? "\n\n" : "\n";
      bool first = true;
      for (std::string_view line : split_lines_any(trim_md_white_space(*tr))) {
        if (!first) out += '\n';
        first = false;
        std::string q = in + "> " + escape_label(ctx, line);
        while (!q.empty() && (q.back() == ' ' || q.back() == '\t')) q.pop_back();
        out += q;
      }
    }
    return out;
  }
  if (t == "bookmark") {
    const std::string* url = text_attr(b, "url");
    const std::string* title = text_attr(b, "title");
    std::string label = title ? *title : url ? *url : "";
    if (url)
      return in + "[" + escape_label(ctx, label) + "](" + escape_destination(ctx, *url) + ")";
    return in + block_text_markdown(ctx, b.text);
  }
  if (t == "page_link" || t == "child_page" || t == "child_db") {
    const std::string* id = text_attr(b, "page");
    if (!id) id = text_attr(b, "db");
    if (!id) return {};
    std::optional<std::string> title = ctx.links->page_title(*id);
    std::string label = title && !is_blank_text(*title) ? *title : "Untitled";
    return in + "[" + escape_label(ctx, label) + "](" +
           escape_destination(ctx, ctx.links->page_target(*id)) + ")";
  }
  if (t == "toggle")
    return details(ctx, b, indent, md_escape_line_start(block_text_markdown(ctx, b.text)));
  if (t == "callout") {
    std::string out = "<aside>\n";
    auto it = b.attrs.find("icon");
    if (it != b.attrs.end())
      if (auto icon = icon_from_json(&it->second); icon && icon->kind == IconValue::Kind::Emoji)
        out += icon->text + " ";
    out += block_text_markdown(ctx, b.text) + "\n\n";
    if (!b.kids.empty()) out += render_list(ctx, b.kids, "", !ctx.file_mode) + "\n\n";
    out += "</aside>";
    return join_lines(out, indent);
  }
  if (t == "column") return render_list(ctx, b.kids, indent, !ctx.file_mode);
  if (t == "columns") {
    std::vector<BlockSpec> flat = flatten_column_blocks(b.kids);
    return render_list(ctx, flat, indent, !ctx.file_mode);
  }
  if (t == "table") {
    std::vector<const BlockSpec*> rows;
    size_t n = std::max<size_t>(b.cols.size(), 1);
    for (const BlockSpec& k : b.kids)
      if (std::string_view(k.type) == "row") {
        rows.push_back(&k);
        n = std::max(n, k.cells.size());
      }
    std::vector<std::string> header(n);
    std::vector<std::vector<std::string>> body;
    for (size_t r = 0; r < rows.size(); ++r) {
      auto cells = render_table_cells_md(rows[r]->cells, n, *ctx.links, ctx.file_mode);
      if (r == 0)
        header = std::move(cells);
      else
        body.push_back(std::move(cells));
    }
    return join_lines(md_render_table(header, {}, body), indent);
  }
  std::string out;
  if (b.text) out = in + block_text_markdown(ctx, b.text);
  if (!b.kids.empty()) {
    if (!out.empty()) out += ctx.file_mode ? "\n\n" : "\n";
    out += render_list(ctx, b.kids, indent, !ctx.file_mode);
  }
  return out;
}

std::string render_list(const MarkdownWriteContext& ctx, std::span<const BlockSpec> blocks,
                        std::string_view indent, bool tight) {
  std::string out;
  bool any = false;
  const BlockSpec* prev = nullptr;
  size_t pending_empty = 0;
  bool restart = false;
  int64_t last_number = 0;
  for (const BlockSpec& b : blocks) {
    if (ctx.file_mode && is_empty_paragraph(b)) {
      if (any) ++pending_empty;
      restart = true;
      continue;
    }
    bool numbered = false;
    int64_t number = 1;
    if (std::string_view(b.type) == "ol") {
      numbered = true;
      auto it = b.attrs.find("start");
      std::optional<int64_t> start;
      if (it != b.attrs.end() && !it->second.is_double()) start = it->second.as_i64();
      if (start)
        number = *start;
      else if (prev && std::string_view(prev->type) == "ol" && !restart)
        number = last_number + 1;
      last_number = number;
    }
    if (any) {
      if (!ctx.file_mode || tight)
        out += '\n';
      else if (prev && is_list(prev->type) && is_list(b.type))
        out += '\n';
      else
        out += "\n\n";
      if (ctx.file_mode && !tight) out.append(pending_empty, '\n');
    }
    pending_empty = 0;
    restart = false;
    out += render_one(ctx, b, indent, numbered, number);
    any = true;
    prev = &b;
  }
  return out;
}

}  // namespace

std::string render_blocks_markdown(const MarkdownWriteContext& ctx,
                                   std::span<const BlockSpec> blocks, std::string_view indent,
                                   bool tight) {
  if (tree_depth(blocks) > kBlockTreeMaxDepth) {
    std::vector<BlockSpec> bounded;
    bounded_copy(blocks, 1, bounded);
    return render_list(ctx, bounded, indent, tight);
  }
  return render_list(ctx, blocks, indent, tight);
}

std::string render_block_markdown(const MarkdownWriteContext& ctx, const BlockSpec& block,
                                  std::string_view indent, bool numbered, int64_t number) {
  if (tree_depth(block.kids) > kBlockTreeMaxDepth) {
    BlockSpec bounded = head_copy(block);
    bounded_copy(block.kids, 1, bounded.kids);
    return render_one(ctx, bounded, indent, numbered, number);
  }
  return render_one(ctx, block, indent, numbered, number);
}

}  // namespace vell
