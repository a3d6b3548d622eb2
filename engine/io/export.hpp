// The link resolvers that page Markdown and export hand to the block writer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crdt/page_view.hpp"
#include "engine/io/bridge.hpp"
#include "engine/repo/page_tree.hpp"

namespace vell {

// A page id to its title, or none.
using PageTitleLookup = std::function<std::optional<std::string>(std::string_view)>;

// A lookup that owns its map and answers copies of its entries.
PageTitleLookup page_title_map_lookup(std::unordered_map<std::string, std::string> titles);
// Answers nothing.
PageTitleLookup no_page_titles();

// The resolver of one rendered page: titles from the caller's lookup, no person names,
// "page:" + id for pages, the attachment's path from `attachment_paths` when it has an entry
// (else "att:" + id), and attachment names from the page's own attachment list. Ids compare
// byte for byte. Borrows `page` and `titles`: both outlive the resolver. The page is either a
// stored page or a detached one being exported; with several attachments of one id, the first
// one's name is used.
class PageLinkResolver : public MarkdownLinkResolver {
 public:
  PageLinkResolver(const PageView& page, const PageTitleLookup& titles,
                   std::unordered_map<std::string, std::string> attachment_paths = {});
  PageLinkResolver(const PageSpec& page, const PageTitleLookup& titles,
                   std::unordered_map<std::string, std::string> attachment_paths = {});

  std::optional<std::string> page_title(std::string_view id) const override;
  std::optional<std::string> user_name(std::string_view id) const override;
  std::string page_target(std::string_view id) const override;
  std::string attachment_target(std::string_view id) const override;
  std::optional<std::string> attachment_name(std::string_view id) const override;

 private:
  const PageView* view_ = nullptr;
  const PageSpec* spec_ = nullptr;
  const PageTitleLookup& titles_;
  std::unordered_map<std::string, std::string> attachment_paths_;
};

// The Markdown of a single page: the page's resolver without attachment paths.
inline PageLinkResolver page_markdown_link_resolver(const PageView& page,
                                                    const PageTitleLookup& titles) {
  return PageLinkResolver(page, titles);
}

}  // namespace vell
