/*
 * Picks 32-digit hex ids out of file names and web links, and turns table cells of labelled
 * targets into linked rich text. The two name functions share one anchored pattern, and
 * tree_is_id_export applies it to a list of paths to judge whether they follow that naming. The
 * cell function takes such a verdict as a flag and leaves the lookup of pages to the caller's
 * resolver.
 */
#include "engine/io/id_export.hpp"

#include <re2/re2.h>

#include "engine/text/fold.hpp"
#include "engine/text/md_text.hpp"

namespace vell {

namespace {

// The title may itself hold spaces and dashes: the hex class admits neither, so the separator
// right before the id is the one that splits. Only lower-case digits match, and a title with a
// line break fails.
const re2::RE2& export_name_pattern() {
  static const re2::RE2 kPattern(
      "^(?:([^\\n\\r\\x{85}\\x{2028}\\x{2029}]*?)[ -])?([0-9a-f]{32})\\z");
  return kPattern;
}

}  // namespace

std::optional<std::string> export_name_id(std::string_view text) {
  std::string id;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), export_name_pattern(),
                           static_cast<void*>(nullptr), &id)) {
    return std::nullopt;
  }
  return id;
}

std::pair<std::string, std::optional<std::string>> split_export_name(std::string_view text) {
  re2::StringPiece title;
  std::string id;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), export_name_pattern(),
                           &title, &id)) {
    return {std::string(text), std::nullopt};
  }
  // A text that is just the id leaves the optional title group unmatched, with null data, and
  // gives an empty title.
  std::string t = title.data() ? std::string(trim_md_white_space(std::string_view(title.data(), title.size())))
                               : std::string();
  return {std::move(t), std::move(id)};
}

bool tree_is_id_export(const std::vector<std::string>& names) {
  size_t kept = 0;
  size_t with_id = 0;
  for (const std::string& name : names) {
    // Lower case serves the extension test alone; the stem is cut from the original name, so an id
    // in capitals is not counted.
    std::string low = lower_ascii(name);
    if (!low.ends_with(".md") && !low.ends_with(".csv")) continue;
    ++kept;
    std::string_view base(name);
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    size_t dot = base.rfind('.');
    std::string_view stem = dot == std::string_view::npos || dot == 0 ? std::string_view() : base.substr(0, dot);
    if (export_name_id(stem)) ++with_id;
  }
  // Of 3 kept names, 2 with ids pass (4 >= 3) and 1 does not (2 >= 3). Without the first test an
  // empty list would pass.
  return kept > 0 && 2 * with_id >= kept;
}

std::optional<std::string> external_page_link_id(std::string_view link) {
  std::string low = lower_ascii(link);
  std::string_view rest;
  if (low.starts_with("https://")) {
    rest = std::string_view(low).substr(8);
  } else if (low.starts_with("http://")) {
    rest = std::string_view(low).substr(7);
  } else {
    return std::nullopt;
  }
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (host.empty()) return std::nullopt;
  const bool ours = host == "notion.so" || host.ends_with(".notion.so") || host.ends_with(".notion.site");
  if (!ours) return std::nullopt;
  std::string path(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
  // Query and fragment go before the search, or a hex run in them could become the last match in
  // place of the path's.
  if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  if (size_t h = path.find('#'); h != std::string::npos) path.resize(h);
  static const re2::RE2 kUuid("([0-9a-f]{8})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{12})");
  re2::RE2::GlobalReplace(&path, kUuid, "\\1\\2\\3\\4\\5");
  static const re2::RE2 kId("([0-9a-f]{32})");
  re2::StringPiece input(path);
  std::string id;
  std::optional<std::string> last;
  while (re2::RE2::FindAndConsume(&input, kId, &id)) last = id;
  return last;
}

RichText relation_cell_rich_text(bool id_export, std::string_view text,
                                 const std::function<std::optional<std::string>(std::string_view)>& resolve) {
  auto plain = [&] { return text.empty() ? RichText{} : rich_text_from_str(text); };
  if (!id_export) return plain();
  const bool may_link = text.find(".md)") != std::string_view::npos ||
                        text.find(".csv)") != std::string_view::npos ||
                        text.find("notion.s") != std::string_view::npos;
  if (!may_link) return plain();
  static const re2::RE2 kItem(
      "([^\\n\\r\\x{85}\\x{2028}\\x{2029}]+?) \\(([^()]+?\\.(?:md|csv)|https?://[^\\t\\n\\f\\r "
      "()]*notion\\.(?:so|site)/[^\\t\\n\\f\\r ()]+)\\)(?:, |\\z)");
  re2::StringPiece input(text.data(), text.size());
  std::vector<std::pair<std::string, std::string>> items;
  size_t pos = 0;
  for (;;) {
    re2::StringPiece groups[3];
    if (pos >= text.size() ||
        !kItem.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 3)) {
      break;
    }
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    if (items.empty() && start != 0) return plain();
    // Items must touch. In "A (a.md), B (b.md)" the first match covers 0 to 10 with its comma and
    // space, the second must start at 10 and ends at 18, the full size. Text between or after
    // items makes the whole cell plain.
    if (!items.empty() && start != pos) return plain();
    items.emplace_back(std::string(groups[1].data(), groups[1].size()),
                       std::string(groups[2].data(), groups[2].size()));
    pos = start + groups[0].size();
    if (groups[0].empty()) break;
  }
  if (items.empty() || pos != text.size()) return plain();
  RichText out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(RichSegment::run(", "));
    MarkAttrs marks;
    // An item the resolver can't place keeps its label without a link, and its target is dropped.
    if (std::optional<std::string> id = resolve(items[i].second)) {
      marks.insert_or_assign("link", JsonValue("page:" + *id));
    }
    out.push_back(RichSegment::run(items[i].first, std::move(marks)));
  }
  return out;
}

}  // namespace vell
