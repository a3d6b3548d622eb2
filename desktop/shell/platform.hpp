// The operating system of this build, as logged at start, written in the crash report and
// sent when a device enrols.
#pragma once

#include <string_view>

namespace vell {

inline constexpr std::string_view kPlatform = "linux";

}  // namespace vell
