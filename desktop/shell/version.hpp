#pragma once

#include <string>

namespace vell {

// "Vell Note 1.0.12": what -V/--version prints.
std::string version_line();

}  // namespace vell
