/*
 * Keeps sticky notes as pages and guards writes with a revision hashed from the stored content.
 * The index says which pages sit under the root, and each page is then read for its text, colour
 * and marks. `sticky_put` and `sticky_delete` look a note up through `sticky_list`, compare the
 * caller's revision with the one just computed, and write only when they agree; a mismatch is a
 * successful outcome flagged as a conflict, not an error. After a put the page is read back, so
 * the revision returned describes what was stored.
 */
#include "engine/sticky/sticky.hpp"

#include <algorithm>
#include <set>

#include "engine/repo/index.hpp"
#include "engine/repo/placement.hpp"
#include "engine/repo/repo_edit.hpp"
#include "engine/sticky/sticky_text.hpp"

namespace vell {

namespace {

ParentRef personal_top(const Repo& repo) {
  return ParentRef{ParentKind::Space, repo.personal_space};
}

// The revision is hashed from the same two values the note carries, so a caller can send it back
// as its base. `updated` is 0 when the index has no entry for the page.
StickyNote note_of(Repo& repo, const PageView& view) {
  StickyNote note;
  note.id = sticky_id_of(view);
  note.page_id = view.id;
  note.text = sticky_text_of(view);
  note.color = sticky_color_of(view);
  note.rev = sticky_rev(note.text, note.color);
  auto meta = repo.page_index.by_id.find(view.id);
  note.updated = meta == repo.page_index.by_id.end() ? 0 : meta->second.updated_at;
  return note;
}

// With `conflict` set the caller gets the current text and revision, enough to merge and try
// again.
StickyOutcome outcome_of(const StickyNote& note, bool conflict) {
  return StickyOutcome{note.text, note.page_id, note.rev, conflict};
}

}  // namespace

// The ranges are spelled out, so the locale plays no part and a non-ASCII byte fails. The size is
// checked in bytes.
bool valid_sticky_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool is_sticky_color(std::string_view color) {
  return std::find(kStickyColors.begin(), kStickyColors.end(), color) != kStickyColors.end();
}

// A page under the root without a usable id still lists, under its own page id.
std::string sticky_id_of(const PageView& view) {
  if (view.sticky) {
    if (const JsonValue* id = view.sticky->find("id")) {
      if (const std::string* s = id->as_string(); s && valid_sticky_id(*s)) return *s;
    }
  }
  return view.id;
}

std::string sticky_color_of(const PageView& view) {
  if (view.sticky) {
    if (const JsonValue* color = view.sticky->find("color")) {
      if (const std::string* s = color->as_string(); s && is_sticky_color(*s)) return *s;
    }
  }
  return std::string(kStickyDefaultColor);
}

uint64_t sticky_rev(std::string_view text, std::string_view color) {
  uint64_t h = 14695981039346656037ull;
  auto feed = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (unsigned char c : text) feed(c);
  // The NUL marks where the text ends: without it "ab" + "c" and "a" + "bc" would feed the same
  // bytes.
  feed(0);
  for (unsigned char c : color) feed(c);
  // The mask is 2^53 - 1; up to there a double holds integers exactly, so the revision survives a
  // JSON reader that keeps numbers as doubles.
  return h & 9007199254740991ull;
}

// The first live root in index order wins. A trashed root is passed over, so `ensure_sticky_root`
// then creates a new one.
std::optional<std::string> find_sticky_root(Repo& repo) {
  repo_ensure_page_index(repo);
  // A copy: reading a page may refresh the index's lists.
  const std::vector<std::string> top = index_children(repo.page_index, personal_top(repo));
  for (const std::string& id : top) {
    std::optional<PageView> view = repo_read_page(repo, id);
    if (view && view->sticky_root && !view->trashed) return id;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> ensure_sticky_root(Repo& repo,
                                                           std::string_view root_title) {
  if (auto root = find_sticky_root(repo)) return *root;
  return repo_create_sticky_root(repo, StickyPlace{personal_top(repo), std::string(root_title),
                                                   std::nullopt, std::nullopt, std::nullopt,
                                                   /*at_end=*/true, std::nullopt});
}

// Two passes, in this order: the live notes fill `seen`, then the trashed ids are gathered,
// leaving out an id that a live note already holds.
StickyListing sticky_list(Repo& repo, std::string_view root) {
  repo_ensure_page_index(repo);
  const ParentRef parent{ParentKind::Page, std::string(root)};
  StickyListing out;
  const std::vector<std::string> live = index_children(repo.page_index, parent);
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : live) {
    std::optional<PageView> view = repo_read_page(repo, id);
    if (!view || view->trashed || view->is_db) continue;
    std::string sticky_id = sticky_id_of(*view);
    // When two pages claim one id the first in index order wins, and `sticky_find` therefore
    // returns that same page.
    if (!seen.insert(sticky_id).second) continue;
    out.notes.push_back(note_of(repo, *view));
  }
  const std::set<std::string, std::less<>> first_pass(live.begin(), live.end());
  const std::vector<std::string> all = index_all_children(repo.page_index, parent);
  for (const std::string& id : all) {
    if (first_pass.contains(id)) continue;
    auto meta = repo.page_index.by_id.find(id);
    if (meta == repo.page_index.by_id.end() || !meta->second.trashed_at) continue;
    std::optional<PageView> view = repo_read_page(repo, id);
    if (!view) continue;
    std::string sticky_id = sticky_id_of(*view);
    if (seen.contains(sticky_id)) continue;
    if (std::find(out.trashed.begin(), out.trashed.end(), sticky_id) != out.trashed.end()) continue;
    out.trashed.push_back(std::move(sticky_id));
  }
  return out;
}

// Costs a full listing, but resolves duplicates and skipped pages exactly as the listing does.
std::optional<StickyNote> sticky_find(Repo& repo, std::string_view root, std::string_view id) {
  StickyListing listing = sticky_list(repo, root);
  for (StickyNote& note : listing.notes) {
    if (note.id == id) return std::move(note);
  }
  return std::nullopt;
}

std::expected<StickyOutcome, std::string> sticky_put(Repo& repo, std::string_view root_title,
                                                     std::string_view id, std::string_view text,
                                                     std::optional<std::string_view> color,
                                                     std::optional<uint64_t> base_rev) {
  if (!valid_sticky_id(id)) return std::unexpected("id no válido");
  // An unknown colour is dropped, not refused: a new note gets the default and an existing one
  // keeps its own.
  if (color && !is_sticky_color(*color)) color.reset();
  auto root = ensure_sticky_root(repo, root_title);
  if (!root) return std::unexpected(std::move(root.error()));
  std::optional<StickyNote> current = sticky_find(repo, *root, id);
  std::string written;
  if (!current) {
    // The caller edited a note that is gone. The empty page id tells this conflict from one with a
    // live note.
    if (base_rev) return StickyOutcome{{}, {}, 0, true};
    auto page = repo_create_sticky_note(
        repo,
        StickyPlace{ParentRef{ParentKind::Page, *root}, "", std::nullopt, std::nullopt,
                    std::nullopt, /*at_end=*/true, std::nullopt},
        id, color ? *color : kStickyDefaultColor);
    if (!page) return std::unexpected(std::move(page.error()));
    written = *page;
    if (auto set = sticky_set_text(repo, written, text); !set) return std::unexpected(set.error());
  } else {
    // A create for an id already in use is a conflict too, so it cannot overwrite. With the note
    // at revision 5, base 4 returns the current note and base 5 writes.
    if (!base_rev || *base_rev != current->rev) return outcome_of(*current, true);
    if (auto set = sticky_set_text(repo, current->page_id, text); !set) {
      return std::unexpected(set.error());
    }
    if (color && *color != current->color) {
      if (auto set = set_sticky_color(repo, current->page_id, *color); !set) {
        return std::unexpected(set.error());
      }
    }
  }
  // The page written is the first live one with this id (a new one is the only one), so it
  // alone is read back rather than the whole listing again.
  const std::string page_id = current ? current->page_id : written;
  std::optional<PageView> after = repo_read_page(repo, page_id);
  // The stored text may differ from the one sent: "* milk" in the body is rendered as "- milk".
  // Hashing the input instead would make the caller's next put a conflict.
  if (!after || after->trashed || after->is_db || sticky_id_of(*after) != id) {
    return std::unexpected("nota " + std::string(id) + " perdida");
  }
  return outcome_of(note_of(repo, *after), false);
}

std::expected<StickyOutcome, std::string> sticky_delete(Repo& repo, std::string_view id,
                                                        uint64_t base_rev) {
  std::optional<std::string> root = find_sticky_root(repo);
  // No root or no such note means nothing is left to delete, so repeating a delete succeeds with
  // an empty outcome.
  if (!root) return StickyOutcome{};
  std::optional<StickyNote> note = sticky_find(repo, *root, id);
  if (!note) return StickyOutcome{};
  if (note->rev != base_rev) return outcome_of(*note, true);
  // A clock before 1970 is clamped to 0, so the mark is not negative.
  const int64_t now = std::max<int64_t>(0, repo_now_ms(repo));
  if (auto set = repo_set_meta(repo, note->page_id, "trashed", JsonValue(now)); !set) {
    return std::unexpected(set.error());
  }
  return StickyOutcome{{}, note->page_id, 0, false};
}

std::expected<void, std::string> set_sticky_color(Repo& repo, std::string_view page_id,
                                                  std::string_view color) {
  if (!is_sticky_color(color)) return std::unexpected("color " + std::string(color));
  std::optional<PageView> view = repo_read_page(repo, page_id);
  if (!view) return std::unexpected("página " + std::string(page_id));
  // The meta is written as one object, so the id has to go in with the colour. A page that was
  // going by its page id gets that id stored here.
  JsonObject sticky;
  json_map_insert(sticky, "id", JsonValue(sticky_id_of(*view)));
  json_map_insert(sticky, "color", JsonValue(color));
  return repo_set_meta(repo, page_id, "sticky", JsonValue(std::move(sticky)));
}

bool page_is_or_under(Repo& repo, std::string_view root, std::string_view page_id) {
  if (root == page_id) return true;
  repo_ensure_page_index(repo);
  std::optional<ParentRef> parent = index_parent_of(repo.page_index, page_id);
  return parent && parent->kind == ParentKind::Page && parent->id == root;
}

}  // namespace vell
