// A page's one reminder: the meta register ["m", "reminder"] of its document, {"at": ms} with
// an optional "done" flag, or null. Each commit of the page carries it into the page row and
// the page index, from which the reminder list and the notifications are served.
//
// REQUIRES: the caller holds the account's repository lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

struct Repo;

// {"at": at, "done": false}, which also clears a done flag; none writes null. Any time is
// taken, past ones included.
std::expected<void, std::string> repo_set_reminder(Repo& repo, std::string_view page_id,
                                                   std::optional<int64_t> at);
// Rewrites the current reminder with the flag ({"at", "done": true}, or {"at"} alone); a page
// without a reminder is left unchanged. "página {id}" for a page the index does not hold.
std::expected<void, std::string> repo_set_reminder_done(Repo& repo, std::string_view page_id,
                                                        bool done);

}  // namespace vell
