// The process environment as the rest of the engine reads it: through a lookup that tests
// replace with a map.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Reads one environment variable as raw bytes; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

}  // namespace vell
