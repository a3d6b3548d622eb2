/*
 * Looks a variable up with getenv; one set to nothing still yields a string.
 */
#include "engine/base/env.hpp"

#include <cstdlib>

namespace vell {

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace vell
