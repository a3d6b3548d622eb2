// The user's own username state as the last directory sync left it: the key-value entry
// "sync2.h2.me" of the workspace, holding one `Mine` record. A missing or unreadable entry is
// no state (the entry is a cache; the next directory sync writes it again).
#pragma once

#include <optional>

#include "engine/proto/records.hpp"
#include "engine/repo/repo.hpp"

namespace vell {

// REQUIRES: the caller holds the repository's lock.
std::optional<Mine> cached_me(Repo& repo);

}  // namespace vell
