// Notes that sibling apps sent, waiting for the user: a process-wide list in memory (one mutex,
// held only for a lookup, an append, a removal or a copy), each note's attachment copies in a
// private folder "link-in/<message id>" of the data folder, and their acceptance as a page.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/json.hpp"
#include "desktop/shell/state.hpp"

namespace vell {

// Any process on the session bus may send notes: beyond these, note.create copies nothing and
// is refused.
inline constexpr size_t kPendingNotesMax = 100;
inline constexpr uint64_t kPendingCopiesMaxBytes = uint64_t{1} << 30;
inline constexpr std::string_view kTooManyPending = "demasiadas notas pendientes";

// Every pending note, in list order.
JsonArray pending_notes_copy();
// Appends unless a note of that "id" waits already (then nothing changes).
void append_pending_note(JsonValue note);
// Removes and returns the first note of that id.
std::optional<JsonValue> take_pending_note(std::string_view id);
// How many notes wait, and the bytes their copies take.
size_t pending_notes_count();
uint64_t pending_copies_bytes();
// Tests only.
void clear_pending_notes_for_tests();

// A folder of this user only (0700), made when missing; refused when it is a symbolic link,
// not a folder or someone else's.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir);
// Writes the file (0600, created anew and renamed over an earlier one) in such a folder; the
// name is one plain file name.
std::expected<std::filesystem::path, std::string> write_private_file(
    const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

// "<data folder>/link-in".
std::filesystem::path link_in_dir(const AppState& state);
// Removes "link-in/<id>" with what it holds; nothing for an id of other than ASCII letters,
// digits and "-", or before start-up.
void remove_link_in_folder(std::string_view id);

// The page made of the note, under the parent in the account: the page id, or the failure
// text. A failure before the page exists leaves the note pending in its place.
std::expected<std::string, std::string> accept_pending_note(const AppState& state,
                                                            std::string_view account,
                                                            std::string_view id,
                                                            const JsonValue& parent,
                                                            std::string_view title);
// Drops the note and its folder; null.
void dismiss_pending_note(std::string_view id);

}  // namespace vell
