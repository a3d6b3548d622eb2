#include "engine/io/export.hpp"

#include <utility>

namespace vell {

PageTitleLookup page_title_map_lookup(std::unordered_map<std::string, std::string> titles) {
  return [titles = std::move(titles)](std::string_view id) -> std::optional<std::string> {
    auto it = titles.find(std::string(id));
    if (it == titles.end()) return std::nullopt;
    return it->second;
  };
}

PageTitleLookup no_page_titles() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

PageLinkResolver::PageLinkResolver(const PageView& page, const PageTitleLookup& titles,
                                   std::unordered_map<std::string, std::string> attachment_paths)
    : view_(&page), titles_(titles), attachment_paths_(std::move(attachment_paths)) {}

PageLinkResolver::PageLinkResolver(const PageSpec& page, const PageTitleLookup& titles,
                                   std::unordered_map<std::string, std::string> attachment_paths)
    : spec_(&page), titles_(titles), attachment_paths_(std::move(attachment_paths)) {}

std::optional<std::string> PageLinkResolver::page_title(std::string_view id) const {
  return titles_ ? titles_(id) : std::nullopt;
}

std::optional<std::string> PageLinkResolver::user_name(std::string_view) const {
  return std::nullopt;
}

std::string PageLinkResolver::page_target(std::string_view id) const {
  return "page:" + std::string(id);
}

std::string PageLinkResolver::attachment_target(std::string_view id) const {
  auto it = attachment_paths_.find(std::string(id));
  if (it != attachment_paths_.end()) return it->second;
  return "att:" + std::string(id);
}

std::optional<std::string> PageLinkResolver::attachment_name(std::string_view id) const {
  if (spec_) {
    for (const PageSpecAttachment& a : spec_->attachments)
      if (a.id == id) return a.name;
    return std::nullopt;
  }
  auto it = view_->attachments.find(id);
  if (it == view_->attachments.end()) return std::nullopt;
  return it->second.name;
}

}  // namespace vell
