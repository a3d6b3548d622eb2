#include "desktop/shell/version.hpp"

namespace vell {

std::string version_line() { return std::string("Vell Note ") + VELL_VERSION; }

}  // namespace vell
