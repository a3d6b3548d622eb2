// Sticky notes stored as pages: one root page per account (page meta "sticky_root") at the top
// level of the personal space, one child page per note with its dock id and colour in the page
// meta "sticky", and a revision computed from the note's text and colour on every listing.
// Every operation runs under the account's repository lock, held by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/page_view.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

inline constexpr std::array<std::string_view, 6> kStickyColors = {"yellow", "green", "glass",
                                                                  "purple", "pink",  "blue"};
inline constexpr std::string_view kStickyDefaultColor = "yellow";

struct StickyNote {
  std::string id;
  std::string page_id;
  std::string text;
  std::string color;
  uint64_t rev = 0;
  int64_t updated = 0;
};

struct StickyListing {
  std::vector<StickyNote> notes;
  std::vector<std::string> trashed;  // sticky ids
};

struct StickyOutcome {
  std::string text;
  std::string page_id;
  uint64_t rev = 0;
  bool conflict = false;
};

// 8 to 64 ASCII letters, digits and "-".
bool valid_sticky_id(std::string_view id);
bool is_sticky_color(std::string_view color);
// The "id" of the page's "sticky" meta when it is a valid sticky id, else the page id.
std::string sticky_id_of(const PageView& view);
// The "color" of the "sticky" meta when it is one of the six, else yellow.
std::string sticky_color_of(const PageView& view);
// FNV-1a over the text, a NUL and the colour, kept to its low 53 bits.
uint64_t sticky_rev(std::string_view text, std::string_view color);

std::optional<std::string> find_sticky_root(Repo& repo);
std::expected<std::string, std::string> ensure_sticky_root(Repo& repo, std::string_view root_title);
StickyListing sticky_list(Repo& repo, std::string_view root);
std::optional<StickyNote> sticky_find(Repo& repo, std::string_view root, std::string_view id);
// Without a revision it only creates; with one it only changes the note of that revision.
std::expected<StickyOutcome, std::string> sticky_put(Repo& repo, std::string_view root_title,
                                                     std::string_view id, std::string_view text,
                                                     std::optional<std::string_view> color,
                                                     std::optional<uint64_t> base_rev);
std::expected<StickyOutcome, std::string> sticky_delete(Repo& repo, std::string_view id,
                                                        uint64_t base_rev);
std::expected<void, std::string> set_sticky_color(Repo& repo, std::string_view page_id,
                                                  std::string_view color);
// The root itself or a direct child of it.
bool page_is_or_under(Repo& repo, std::string_view root, std::string_view page_id);

}  // namespace vell
