// suggest_info and suggest_send: the facts the suggestion dialog shows, and the submission of
// a suggestion or problem report to the shell's outbox (desktop/shell/suggest).
#pragma once

#include "desktop/commands/commands.hpp"
#include "desktop/shell/suggest.hpp"

namespace vell {

// The two commands sending through `post`; `register_suggest_commands` uses the real one.
void register_suggest_commands_with(CommandRegistry& registry, SuggestPoster post);

}  // namespace vell
