#include "desktop/threads/suggest.hpp"

namespace vell {

std::expected<void, std::string> spawn_suggest_sender_thread() { return {}; }

}  // namespace vell
